#include "platform/chmod.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

int chmod_unless_link(int dir_fd, const char *path, mode_t mode)
{
	const int fd = openat(dir_fd, path, O_PATH | O_NOFOLLOW | O_CLOEXEC);
	if (fd < 0)
		return -errno;

	int result = 0;
	struct stat status;
	char self[32];
	if (fstat(fd, &status) != 0) {
		result = -errno;
	} else if (S_ISLNK(status.st_mode)) {
		result = -ELOOP;
	} else {
		snprintf(self, sizeof(self), "/proc/self/fd/%d", fd);
		if (fchmodat(AT_FDCWD, self, mode, 0) != 0) {
			result = -errno;
			// No /proc: the name was a file, not a link, a moment ago.
			if (result == -ENOENT && fchmodat(dir_fd, path, mode, 0) == 0)
				result = 0;
			else if (result == -ENOENT)
				result = -errno;
		}
	}
	close(fd);
	return result;
}
