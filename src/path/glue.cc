#include "path/glue.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <talloc.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "cli/note.h"
#include "path/binding.h"
#include "path/journal.h"
#include "path/temp.h"
#include "tracee/tracee.h"

int remove_placeholder(char *path)
{
	// Removed once nobody relies on it, and only while it is still the
	// empty entry brisel made: whatever the program put there since is
	// left in place.
	(void)journal_release(Change::PLACEHOLDER, path);
	return 0;
}

mode_t build_glue(Tracee *tracee, const char *guest_path, char host_path[PATH_MAX],
                  Finality finality)
{
	assert(tracee->glue_type != 0);

	if (tracee->glue == nullptr) {
		const char *prefix = tracee->tool_name != nullptr ? tracee->tool_name : "brisel";
		tracee->glue = create_temp_directory(nullptr, prefix);
		if (tracee->glue == nullptr) {
			note(tracee, ERROR, INTERNAL, "can't create glue rootfs");
			return 0;
		}
		talloc_set_name_const(tracee->glue, "$glue");
	}

	const bool in_glue = compare_paths(tracee->glue, host_path) < PATH2_IS_PREFIX;

	mode_t type;
	mode_t permissions;
	if (finality != NOT_FINAL) {
		type = tracee->glue_type;
		permissions = in_glue ? 0777 : 0;
	} else {
		type = S_IFDIR;
		permissions = 0777;
	}

	const bool create = in_glue || getenv("GORVE_DONT_POLLUTE_ROOTFS") == nullptr;
	if (create) {
		int status;
		if (in_glue) {
			// The glue root is private and goes as a whole.
			status = S_ISDIR(type) ? mkdir(host_path, permissions)
			                       : mknodat(AT_FDCWD, host_path, permissions | type, 0);
			if (status < 0)
				status = -errno;
		} else {
			status = journal_make_placeholder(host_path, permissions | type);
		}
		if (status == 0 && !in_glue) {
			char *placeholder = talloc_strdup(exit_context(), host_path);
			if (placeholder != nullptr)
				talloc_set_destructor(placeholder, remove_placeholder);
		}

		// A final component is reported with the binding's type even
		// when it could not be made: the binding will cover it.
		if (status == 0 || status == -EEXIST || finality != NOT_FINAL)
			return type;

		if (in_glue) {
			note_error(tracee, WARNING, -status, "mkdir/mknod");
			return 0;
		}
	}

	// The guest root cannot (or must not) hold this component: bind it to
	// the glue root, where the components below it are made instead.
	if (strnlen(tracee->glue, PATH_MAX) >= PATH_MAX || strnlen(guest_path, PATH_MAX) >= PATH_MAX) {
		note(tracee, WARNING, INTERNAL, "installing the binding: guest path too long");
		return 0;
	}
	if (insort_binding3(tracee, tracee->glue, tracee->glue, guest_path) == nullptr)
		return 0;
	return type;
}
