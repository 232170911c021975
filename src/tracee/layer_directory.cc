#include "tracee/layer_directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cli/note.h"
#include "lib/fd.h"
#include "platform/chmod.h"
#include "platform/device_calls.h"
#include "platform/walk.h"

char g_tessarfs[TESSARFS_SIZE];

namespace {

/// Formats "<layer_directory><suffix>" into `buffer`; false when it does not
/// fit. A cut path would name another file than the one meant.
[[nodiscard]] bool format_layer_path(char *buffer, size_t size, const char *layer_directory,
                                     const char *suffix)
{
	const size_t directory_length = strlen(layer_directory);
	const size_t suffix_length = strlen(suffix);
	if (directory_length + suffix_length >= size)
		return false;
	memcpy(buffer, layer_directory, directory_length);
	memcpy(buffer + directory_length, suffix, suffix_length + 1);
	return true;
}

/// Adds the execute bits that `relative_path` below `layer_fd` lacks, for
/// owner, group and others, keeping every other bit (set-id and sticky
/// included); changes nothing when all three are there. A link anywhere
/// in the path is left alone (-ELOOP). Returns 0 or a negative errno.
int add_execute_bits(int layer_fd, const char *relative_path)
{
	UniqueFd fd(open_beneath_nofollow(layer_fd, relative_path));
	if (!fd.valid())
		return fd.get();
	struct stat status;
	if (device_fstat(fd.get(), &status) != 0)
		return -errno;
	constexpr mode_t EXECUTE_BITS = S_IXUSR | S_IXGRP | S_IXOTH;
	if ((status.st_mode & EXECUTE_BITS) == EXECUTE_BITS)
		return 0;
	const mode_t mode = (status.st_mode & 07777) | EXECUTE_BITS;

	// Through the descriptor: the file that was checked is the file that
	// changes, whatever happened to the names since.
	const int result = chmod_open_file(fd.get(), mode);
	if (result != -ENOENT)
		return result;
	// No /proc: the names were no links a moment ago.
	return fchmodat(layer_fd, relative_path, mode, 0) == 0 ? 0 : -errno;
}

} // namespace

int make_layer_paths(const Tracee *tracee, const char *layer_directory, LayerPaths *paths)
{
	paths->directory = layer_directory;
	// The library first: it is reported before the loader when both are too long.
	const struct {
		const char *suffix;
		char *buffer;
		size_t size;
		const char *name; ///< What the message calls it.
	} rows[] = {
		{ LAYER_LIBRARY_SUFFIX, paths->library, sizeof(paths->library), "library" },
		{ LAYER_LOADER_SUFFIX, paths->loader, sizeof(paths->loader), "loader" },
	};
	for (const auto &row : rows) {
		if (!format_layer_path(row.buffer, row.size, layer_directory, row.suffix)) {
			note(tracee, ERROR, USER,
			     "layer directory too long: %s path \"%s%s\" exceeds %zu characters", row.name,
			     layer_directory, row.suffix, row.size - 1);
			return -ENAMETOOLONG;
		}
	}
	return 0;
}

void setExecutePermissions(const char *layer_directory)
{
	// The layer directory is the user's own (--tessar): its links are
	// followed, as everywhere else it is used, and a relative one is taken
	// from the working directory. Below it nothing is followed: a link in
	// "system", "bin" or a tool's name may lead out of the layer, and what it
	// leads to is not the layer's to change. No layer directory means the
	// paths below "/", as the loader paths are then.
	const char *directory = layer_directory[0] != '\0' ? layer_directory : "/";
	UniqueFd layer(open(directory, O_PATH | O_DIRECTORY | O_CLOEXEC));
	const int layer_error = layer.valid() ? 0 : errno;

	for (const char *name : criticalFiles) {
		char tool[32];
		snprintf(tool, sizeof(tool), "/system/bin/%s", name);
		char path[LAYER_TOOL_PATH_SIZE];
		if (!format_layer_path(path, sizeof(path), layer_directory, tool)) {
			fprintf(stderr, "Warning: Failed to set execute permission for %s%s: %s\n",
			        layer_directory, tool, status_text(-ENAMETOOLONG));
			continue;
		}

		const int result = layer.valid() ? add_execute_bits(layer.get(), tool + 1) : -layer_error;
		if (result != 0 && result != -ELOOP) {
			fprintf(stderr, "Warning: Failed to set execute permission for %s: %s\n", path,
			        status_text(result));
		}
	}
}
