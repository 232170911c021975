#include "path/f2fs-bug.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cli/note.h"
#include "lib/fd.h"
#include "path/primitives.h"
#include "path/temp.h"
#include "platform/device_calls.h"
// Only for the transitional form that takes a record.

namespace {

bool decided = false;
bool active = false;

/// Whether reports of the verbosity `threshold` are made at `verbose`:
/// warnings need 0, information and trace lines the threshold of each.
/// Always true for F2FS_REPORT_ALL. The reports themselves go out without a
/// tracee, so this test stands for the tracee's own verbosity.
bool verbose_enough(int verbose, int threshold)
{
	return verbose >= threshold;
}

/// Room the probe needs after the base: "/gorve_f2fsbug_XXXXXX/aa" and
/// some to spare.
constexpr size_t PROBE_ROOM = 30;

bool create_exclusive(const char *path)
{
	UniqueFd fd(open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
	return fd.valid();
}

/// Creates `path` (not exclusively) in a child process and returns the
/// child's wait status: 0 when the name could be created, exit status 1 when
/// the file system answered EEXIST, 2 for any other failure. -1 when no
/// child could be started.
///
/// The child shares the parent's memory until it exits (vfork): creating a
/// process that way costs a fraction of a fork, and this runs in every
/// launch. It makes its reports (unbuffered standard error, nothing
/// allocated) and leaves through the immediate exit, which runs none of the
/// parent's exit handlers. Its errno is the parent's too: the parent's own
/// is put back once the child is gone, so that a report made afterwards
/// shows the parent's error text, not the child's.
int probe_in_child(int verbose, const char *path)
{
	const int parent_errno = errno;
	const pid_t child = vfork();
	if (child < 0)
		return -1;
	if (child == 0) {
		errno = 0;
		const int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
		if (fd >= 0) {
			close(fd);
			_exit(0);
		}
		if (errno == EEXIST) {
			if (verbose_enough(verbose, 1))
				note(nullptr, INFO, INTERNAL, "f2fs bug detected");
			_exit(1);
		}
		if (verbose_enough(verbose, 0))
			note(nullptr, WARNING, SYSTEM,
			     "f2fs bug probe failed to open third file with different errno than expected "
			     "(errno=%d)",
			     errno);
		_exit(2);
	}
	errno = parent_errno;

	// A failed wait counts as a normal exit with status 0.
	int status = 0;
	while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
	}
	return status;
}

/// The probe's verdict on the files already made in `directory`.
bool probe_files(int verbose, const char *directory, const char *upper_lower,
                 const char *lower_upper)
{
	if (!create_exclusive(upper_lower)) {
		if (verbose_enough(verbose, 0))
			note(nullptr, WARNING, SYSTEM, "Looks like there is case-insensitive file system in %s",
			     directory);
		return false;
	}

	if (access(lower_upper, F_OK) == 0) {
		if (verbose_enough(verbose, 0))
			note(nullptr, WARNING, SYSTEM,
			     "f2fs bug probe detected successful access() on non-existent file");
		return false;
	}

	const int status = probe_in_child(verbose, lower_upper);
	if (status < 0) {
		if (verbose_enough(verbose, 0))
			note(nullptr, WARNING, SYSTEM, "fork() failed for f2fs bug probe");
		return false;
	}

	switch (status & 0xff7f) {
	case 0:
		if (verbose_enough(verbose, 6))
			note(nullptr, INFO, INTERNAL, "f2fs bug not present on device");
		return false;
	case 0x100:
		if (verbose_enough(verbose, 1))
			note(nullptr, INFO, INTERNAL, "enabling f2fs bug workaround");
		return true;
	default:
		if (verbose_enough(verbose, 0))
			note(nullptr, WARNING, SYSTEM,
			     "got unexpected status from f2fs bug probe process (wstatus=0x%X)",
			     static_cast<unsigned int>(status));
		return false;
	}
}

/// Reproduces the fault in a private directory of the temporary base.
/// Returns whether the workaround is needed.
bool probe_f2fs_bug(int verbose)
{
	if (verbose_enough(verbose, 6))
		note(nullptr, INFO, INTERNAL, "Checking for f2fs case sensitivity bug");

	const char *base = get_temp_directory();
	if (strlen(base) >= PATH_MAX - PROBE_ROOM) {
		if (verbose_enough(verbose, 0))
			note_error(nullptr, WARNING, ENAMETOOLONG,
			           "Unable to create temp directory for f2fs bug probe");
		return false;
	}

	char directory[PATH_MAX];
	snprintf(directory, sizeof(directory), "%s/gorve_f2fsbug_XXXXXX", base);
	if (device_mkdtemp(directory) == nullptr) {
		if (verbose_enough(verbose, 0))
			note(nullptr, WARNING, SYSTEM, "Unable to create temp directory for f2fs bug probe");
		return false;
	}

	// The base length was checked above: each name fits.
	const size_t length = strlen(directory);
	char lower_lower[PATH_MAX];
	char upper_lower[PATH_MAX];
	char lower_upper[PATH_MAX];
	const auto name = [&](char *result, const char *entry) {
		memcpy(result, directory, length);
		memcpy(result + length, entry, 4);
	};
	name(lower_lower, "/aa");
	name(upper_lower, "/Aa");
	name(lower_upper, "/aA");

	if (!create_exclusive(lower_lower)) {
		if (verbose_enough(verbose, 0))
			note(nullptr, WARNING, SYSTEM, "Unable to create first file for f2fs bug probe");
		unlinkat(AT_FDCWD, directory, AT_REMOVEDIR);
		return false;
	}

	const bool needed = probe_files(verbose, directory, upper_lower, lower_upper);

	unlink(lower_lower);
	unlink(upper_lower);
	unlink(lower_upper);
	unlinkat(AT_FDCWD, directory, AT_REMOVEDIR);
	return needed;
}

void decide(int verbose)
{
	const char *setting = getenv("GORVE_F2FS_WORKAROUND");
	if (setting != nullptr && strcmp(setting, "1") == 0) {
		active = true;
		if (verbose_enough(verbose, 1))
			note(nullptr, INFO, INTERNAL, "enabling f2fs bug workaround due to env variable");
	} else if (setting != nullptr && strcmp(setting, "0") == 0) {
		active = false;
		if (verbose_enough(verbose, 1))
			note(nullptr, INFO, INTERNAL, "disabling f2fs bug workaround due to env variable");
	} else {
		active = probe_f2fs_bug(verbose);
	}
	decided = true;
}

} // namespace

bool should_skip_file_access_due_to_f2fs_bug(int verbose, const char *path)
{
	if (!decided)
		decide(verbose);
	if (!active)
		return false;

	// The longest path a PATH_MAX buffer holds is looked at normally:
	// without its terminator it cannot be a name to compare reliably.
	const size_t length = strnlen(path, PATH_MAX);
	if (length >= PATH_MAX - 1)
		return false;

	// The directory part and the last component, as dirname and basename
	// give them: trailing slashes are not part of the last component.
	const ComponentSplit split = split_last_component({ path, length });
	// The root has no last component to look for: it always exists.
	if (split.component_length == 0)
		return false;

	char directory[PATH_MAX];
	if (split.directory_length == 0) {
		strcpy(directory, ".");
	} else {
		memcpy(directory, path, split.directory_length);
		directory[split.directory_length] = '\0';
	}
	char component[PATH_MAX];
	memcpy(component, path + split.component_start, split.component_length);
	component[split.component_length] = '\0';

	UniqueDir dir(opendir(directory));
	if (!dir.valid()) {
		if (verbose_enough(verbose, 4))
			note(nullptr, INFO, INTERNAL, "f2fs bug workaround cannot list directory %s",
			     directory);
		return false;
	}

	while (const dirent *entry = readdir(dir.get())) {
		if (strcmp(entry->d_name, component) == 0) {
			if (verbose_enough(verbose, 4))
				note(nullptr, INFO, INTERNAL, "f2fs bug workaround found file %s", path);
			return false;
		}
	}

	if (verbose_enough(verbose, 4))
		note(nullptr, INFO, INTERNAL, "f2fs bug workaround did not find file %s", path);
	return true;
}

void reset_f2fs_bug_decision_for_testing()
{
	decided = false;
	active = false;
}
