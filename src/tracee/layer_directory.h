#ifndef BRISEL_TRACEE_LAYER_DIRECTORY_H
#define BRISEL_TRACEE_LAYER_DIRECTORY_H

// The layer directory (option --tessar): the paths the launch derives from
// it, and the layer's core tools made executable before the loader starts.

#include <cstddef>

struct Tracee;

/// The layer directory set by --tessar; empty text until then.
inline constexpr size_t TESSARFS_SIZE = 1024;
extern char g_tessarfs[TESSARFS_SIZE];

/// Buffer size of the library path and of the loader path built from the
/// layer directory.
inline constexpr size_t LAYER_PATH_SIZE = 256;

/// What the launch appends to the layer directory: its library path (the
/// longer) and its loader.
inline constexpr char LAYER_LIBRARY_SUFFIX[] = "/system/lib";
inline constexpr char LAYER_LOADER_SUFFIX[] = "/tslayer";
static_assert(sizeof(LAYER_LOADER_SUFFIX) <= sizeof(LAYER_LIBRARY_SUFFIX));

/// The longest layer directory that option --tessar takes: one whose
/// library path still fits its buffer whole.
inline constexpr size_t LAYER_DIRECTORY_MAX = LAYER_PATH_SIZE - sizeof(LAYER_LIBRARY_SUFFIX);
static_assert(LAYER_DIRECTORY_MAX < TESSARFS_SIZE);

/// Buffer size of the paths of the layer's core tools.
inline constexpr size_t LAYER_TOOL_PATH_SIZE = 1024;

/// The layer's core tools under "<layer>/system/bin" that the loader runs.
/// The scripts build the same layout with make_layer_dir (scripts/lib.sh).
inline constexpr const char *criticalFiles[] = { "toybox", "awk", "linker", "sh" };

/// The paths the launch derives from the layer directory, each whole.
struct LayerPaths {
	const char *directory;         ///< The layer directory itself, as given.
	char loader[LAYER_PATH_SIZE];  ///< "<layer>/tslayer", the layer loader.
	char library[LAYER_PATH_SIZE]; ///< "<layer>/system/lib", its LD_LIBRARY_PATH.
};

/// Builds both layer paths from `layer_directory` into `paths`, which
/// keeps `layer_directory` itself as well. When one
/// does not fit its buffer it reports that one (user origin) and returns
/// -ENAMETOOLONG; a cut path would name another file. Returns 0 otherwise.
[[nodiscard]] int make_layer_paths(const Tracee *tracee, const char *layer_directory,
                                   LayerPaths *paths);

/// Makes each of criticalFiles under "<layer_directory>/system/bin"
/// executable: adds the execute bits for owner, group and others that it
/// lacks, keeping its other bits (set-id and sticky included), and leaves it
/// unchanged when it has all three. A file that cannot be changed gets one
/// warning line on standard error and the others are still tried; a path
/// that does not fit its buffer is reported the same way, never cut. The
/// layer directory is the user's and is opened as given (links followed,
/// relative to the working directory; "/" when empty); below it the path is
/// walked without following any link (open_beneath_nofollow), and a tool
/// reached through a link in "system", "bin" or its own name is left alone
/// without a word: whatever the link leads to is not the layer's to change
/// (a target among the four names is changed as itself).
void setExecutePermissions(const char *layer_directory);

#endif
