#ifndef BRISEL_TRACEE_EVENT_H
#define BRISEL_TRACEE_EVENT_H

// The launch: the last stage of start-up calls launch_process, which
//
//   1. builds the layer paths once (make_layer_paths) and makes the layer's
//      core tools executable (setExecutePermissions);
//   2. builds the load script (build_load_script: expand_shebang,
//      extract_load_info for the program and its interpreter,
//      compute_load_addresses, transfer_load_script), touching nothing yet;
//   3. gathers the view of the guest (tracee/view.h), starts the layer
//      loader with the view's pipe (spawn_layer_loader, in
//      tracee/loader_process.h) and hands it over (write_view and
//      pass_processinfo2loader, in tracee/script_sender.h), then waits five
//      seconds, or with --wait for the program, and ends the launcher
//      through its clean-up (tracee/cleanup.h).
//
// Failures up to the hand-off come back to start-up as negative errno
// values, after their own messages; start-up's failure path follows.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

struct Tracee;
struct PUX_DGRAM;
struct LoadRefusal;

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

/// Whether the program is to run translated, in the guest view: unless
/// --no-translate was given or BRISEL_NO_TRANSLATE is set to anything but
/// "" or "0".
[[nodiscard]] bool translation_wanted(const Tracee *tracee);

/// Builds the load script of the program `tracee->exe` into `*datagram` (a
/// buffer in the tracee's `ctx`): script recognition, the plans of the
/// program and of its interpreter (one level), their placement and the
/// serialisation, with the launch's progress lines on the Android log;
/// `argv` (the command as typed) only appears in the last of them. Changes
/// nothing outside the tracee record. Returns 0, or the first failing
/// step's negative errno (-EISDIR given as -EACCES) with its cause in
/// `reason` when one is given.
[[nodiscard]] int build_load_script(Tracee *tracee, char *const argv[], PUX_DGRAM *datagram,
                                    LoadRefusal *reason);

/// Starts the program of `tracee` (its `exe`) through the layer loader,
/// which gets `argv` (the command as typed, possibly empty). Does not return
/// after a successful hand-off: the launcher then ends with status 0 five
/// seconds later, or with --wait as the program ended: with its exit
/// status, or by the signal that ended it (end_launcher_as_program in
/// tracee/cleanup.h), the tracee record freed. Either way through its
/// clean-up. Returns a negative errno, after its own messages, when the
/// launch fails: the program cannot be loaded (with its reason at verbosity
/// 1 and more), the loader cannot be started, the load script is larger
/// than the hand-off carries (-EMSGSIZE, the loader stopped), or the loader
/// did not take it.
[[nodiscard]] int launch_process(Tracee *tracee, char *const argv[]);

#endif
