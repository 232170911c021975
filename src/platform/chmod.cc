/*
 * Changes the mode of an open file by naming its descriptor's /proc entry.
 */
#include "platform/chmod.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

int chmod_open_file(int fd, mode_t mode)
{
	// Fits "/proc/self/fd/" (14 bytes) plus any int, e.g. "-2147483648", and the terminator.
	char self[32];
	snprintf(self, sizeof(self), "/proc/self/fd/%d", fd);
	return fchmodat(AT_FDCWD, self, mode & 07777, 0) == 0 ? 0 : -errno;
}
