#include "path/temp.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <talloc.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "cli/note.h"
#include "lib/fd.h"
#include "path/journal.h"
#include "path/primitives.h"
#include "platform/device_calls.h"
#include "platform/realpath.h"

namespace {

/// The cached temporary base. It lives in static storage, not in the
/// process-exit context: removing temporary directories at exit still needs
/// it while that context is being released.
const char *temp_directory = nullptr;
char resolved_temp_directory[PATH_MAX];
char *unresolved_temp_directory = nullptr;

} // namespace

void *exit_context()
{
	// talloc marks its automatically freed context as deprecated because a
	// library unloaded with dlclose() may leave destructors behind; this
	// program is never unloaded, and exit-time removal is exactly what the
	// glue and the placeholders need.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
	return talloc_autofree_context();
#pragma GCC diagnostic pop
}

const char *get_temp_directory()
{
	if (temp_directory != nullptr)
		return temp_directory;

	// An empty setting counts as none: taken as written it would put the
	// temporary directories in "/".
	const char *value = getenv("BRISEL_TMP_DIR");
	if (value == nullptr || value[0] == '\0')
		value = "/tmp/";

	if (trimmed_realpath(value, resolved_temp_directory) == nullptr) {
		note(nullptr, WARNING, SYSTEM, "can't canonicalize %s", value);
		// Keep a copy: the environment may change under a cached pointer.
		unresolved_temp_directory = strdup(value);
		temp_directory = unresolved_temp_directory != nullptr ? unresolved_temp_directory : value;
		return temp_directory;
	}
	temp_directory = resolved_temp_directory;
	return temp_directory;
}

void reset_temp_directory_for_testing()
{
	free(unresolved_temp_directory);
	unresolved_temp_directory = nullptr;
	temp_directory = nullptr;
}

char *create_temp_directory(const void *parent, const char *prefix)
{
	const char *base = get_temp_directory();
	if (parent == nullptr)
		parent = exit_context();

	char *name = talloc_asprintf(parent, "%s/%s-%d-XXXXXX", base, prefix, getpid());
	if (name == nullptr) {
		note(nullptr, ERROR, INTERNAL, "can't allocate memory");
		return nullptr;
	}

	// Journalled before it is made: a launcher killed meanwhile leaves
	// it to the next one to remove.
	const int status = journal_make_directory(name);
	if (status < 0) {
		note_error(nullptr, ERROR, -status, "can't create temporary directory");
		note(nullptr, INFO, USER,
		     "Please set BRISEL_TMP_DIR env. variable to an alternate location (with write "
		     "permission).");
		talloc_free(name);
		return nullptr;
	}

	talloc_set_destructor(name, remove_temp_directory);
	return name;
}

int remove_temp_directory(char *path)
{
	// The directory goes when nobody relies on it any more: the program
	// started from this launcher may still use it. Removal never goes by
	// its name from the base: see the journal.
	if (journal_release(Change::DIRECTORY, path) == -ENOENT)
		note(nullptr, WARNING, INTERNAL, "'%s' is not a temporary directory of this launch", path);
	return 0;
}

int clean_temp_cwd()
{
	const char *base = get_temp_directory();
	const size_t length = strlen(base);

	// One byte more than the base, to see whether the current directory
	// goes on with a new component: a sibling such as "/tmpfoo" of the
	// base "/tmp" is outside of it.
	char *cwd = static_cast<char *>(talloc_size(nullptr, length + 2));
	if (cwd == nullptr) {
		note(nullptr, WARNING, INTERNAL, "can't allocate memory");
		return 1;
	}

	const ssize_t cwd_length = readlink("/proc/self/cwd", cwd, length + 1);
	if (cwd_length < 0) {
		note(nullptr, WARNING, SYSTEM, "can't readlink '/proc/self/cwd'");
		talloc_free(cwd);
		return 1;
	}
	cwd[cwd_length] = '\0';

	// Inside: the base itself or below it, the current directory beginning
	// with the whole base text as written (so a base written with a trailing
	// slash is never its own current directory). An empty base text is the
	// beginning of every path.
	const size_t cwd_size = static_cast<size_t>(cwd_length);
	const bool inside = length == 0 ||
	                    (cwd_size >= length &&
	                     compare_paths2(base, length, cwd, cwd_size) < PATH2_IS_PREFIX);
	talloc_free(cwd);
	if (!inside) {
		note(nullptr, ERROR, INTERNAL,
		     "trying to remove a directory outside of '%s', please report this error.", base);
		return 1;
	}

	UniqueDir dir(opendir("."));
	if (!dir.valid()) {
		note(nullptr, WARNING, SYSTEM, "can't open '.'");
		return 1;
	}
	const int dir_fd = dirfd(dir.get());

	int count = 0;
	while (true) {
		errno = 0;
		const dirent *entry = readdir(dir.get());
		if (entry == nullptr)
			break;
		const char *name = entry->d_name;
		if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
			continue;

		unsigned char type = entry->d_type;
		if (type == DT_UNKNOWN) {
			struct stat status;
			if (device_fstatat(dir_fd, name, &status, AT_SYMLINK_NOFOLLOW) == 0)
				type = S_ISDIR(status.st_mode) ? DT_DIR : S_ISLNK(status.st_mode) ? DT_LNK : DT_REG;
		}

		// The program may have left symbolic links here: changing the mode
		// of one would change its target, wherever that is, and removing a
		// link needs no permission on the link itself.
		if (type != DT_LNK && fchmodat(dir_fd, name, 0700, 0) < 0) {
			note(nullptr, WARNING, SYSTEM, "cant chmod '%s'", name);
			count++;
			continue;
		}

		if (type == DT_DIR) {
			// Enter only a real directory, never a link put in its place.
			UniqueFd sub(openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
			if (!sub.valid() || fchdir(sub.get()) < 0) {
				note(nullptr, WARNING, SYSTEM, "can't chdir '%s'", name);
				count++;
				continue;
			}
			const int status = clean_temp_cwd();
			if (status < 0)
				return -1;
			if (chdir("..") < 0) {
				note(nullptr, ERROR, SYSTEM, "can't chdir to '..'");
				return -1;
			}
			count += status;
			if (unlinkat(dir_fd, name, AT_REMOVEDIR) < 0) {
				note(nullptr, WARNING, SYSTEM, "can't remove '%s'", name);
				count++;
			}
		} else if (unlinkat(dir_fd, name, 0) < 0) {
			note(nullptr, WARNING, SYSTEM, "can't remove '%s'", name);
			count++;
		}
	}

	if (errno != 0) {
		note(nullptr, WARNING, SYSTEM, "can't readdir '.'");
		count++;
	}
	return count;
}
