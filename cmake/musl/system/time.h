/* samba's lib/replace/system/time.h, as far as talloc's test suite uses it. */
#ifndef BRISEL_TALLOC_SYSTEM_TIME_H
#define BRISEL_TALLOC_SYSTEM_TIME_H
#include <sys/time.h>
#include <time.h>
#endif
