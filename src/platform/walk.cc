#include "platform/walk.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "lib/fd.h"
#include "platform/device_calls.h"

namespace {

/// One component of a path: where it starts and how long it is.
struct Component {
	const char *start;
	size_t length;
};

/// The component at or after `*cursor`, skipping slashes, and moves the
/// cursor past it; a zero length at the end of the path.
Component next_component(const char **cursor)
{
	const char *start = *cursor;
	while (*start == '/')
		start++;
	const char *end = strchr(start, '/');
	if (end == nullptr)
		end = start + strlen(start);
	*cursor = end;
	return { start, static_cast<size_t>(end - start) };
}

bool is_dot(const Component &component)
{
	return component.length == 1 && component.start[0] == '.';
}

bool is_dot_dot(const Component &component)
{
	return component.length == 2 && component.start[0] == '.' && component.start[1] == '.';
}

/// The form of the path, before anything is opened: 0 or a negative errno.
int check_form(const char *path)
{
	if (path[0] == '/')
		return -EINVAL;
	bool named = false;
	for (const char *cursor = path;;) {
		const Component component = next_component(&cursor);
		if (component.length == 0)
			return named ? 0 : -EINVAL;
		if (is_dot_dot(component))
			return -EXDEV;
		if (component.length > NAME_MAX)
			return -ENAMETOOLONG;
		if (!is_dot(component))
			named = true;
	}
}

} // namespace

int open_beneath_nofollow(int dir_fd, const char *relative_path)
{
	const int form = check_form(relative_path);
	if (form < 0)
		return form;

	// The directory the next component is opened in: `dir_fd` itself until
	// a first component has been opened.
	UniqueFd current;
	for (const char *cursor = relative_path;;) {
		const Component component = next_component(&cursor);
		if (component.length == 0)
			break;
		if (is_dot(component))
			continue;
		char name[NAME_MAX + 1];
		memcpy(name, component.start, component.length);
		name[component.length] = '\0';

		// A link is opened as itself, never followed: fstat then sees it.
		const int base = current.valid() ? current.get() : dir_fd;
		UniqueFd next(openat(base, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
		if (!next.valid())
			return -errno;
		struct stat status;
		if (device_fstat(next.get(), &status) != 0)
			return -errno;
		if (S_ISLNK(status.st_mode))
			return -ELOOP;

		// Only a directory may have a component, or a slash, after it.
		if (*cursor == '/' && !S_ISDIR(status.st_mode))
			return -ENOTDIR;
		current = std::move(next);
	}
	return current.release();
}
