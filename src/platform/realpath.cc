#include "platform/realpath.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/device_calls.h"

char *trimmed_realpath(const char *path, char *resolved)
{
	if (path == nullptr)
		return realpath(path, resolved);

	const size_t length = strlen(path);
	size_t kept = length;
	while (kept > 1 && path[kept - 1] == '/')
		kept--;
	if (kept == length)
		return realpath(path, resolved);

	// No length limit of our own: the C library decides which paths are
	// too long, as it does without the slash.
	char *trimmed = strndup(path, kept);
	if (trimmed == nullptr)
		return nullptr;
	char *result = realpath(trimmed, resolved);
	const int error = errno;
	free(trimmed);
	if (result == nullptr) {
		errno = error;
		return nullptr;
	}

	// The trailing slash asks for a directory: "file/" fails with ENOTDIR,
	// also when a link leads to that file.
	struct stat status;
	int failure = 0;
	if (device_stat(result, &status) != 0)
		failure = errno;
	else if (!S_ISDIR(status.st_mode))
		failure = ENOTDIR;
	if (failure == 0)
		return result;
	if (resolved == nullptr)
		free(result);
	errno = failure;
	return nullptr;
}
