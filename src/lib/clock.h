#ifndef BRISEL_LIB_CLOCK_H
#define BRISEL_LIB_CLOCK_H

#include <time.h>

#include "platform/device_calls.h"

/// Now, on the monotonic clock.
inline timespec monotonic_now()
{
	timespec now = {};
	(void)device_clock_gettime(CLOCK_MONOTONIC, &now);
	return now;
}

/// `later` - `earlier`, normalised; negative when `later` is earlier.
inline timespec time_between(const timespec &earlier, const timespec &later)
{
	timespec difference = { later.tv_sec - earlier.tv_sec, later.tv_nsec - earlier.tv_nsec };
	if (difference.tv_nsec < 0) {
		difference.tv_sec--;
		difference.tv_nsec += 1000000000L;
	}
	return difference;
}

#endif
