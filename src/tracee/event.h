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
//      loader with the view's pipe and hands it over (start_and_hand_over:
//      spawn_layer_loader, write_view, pass_processinfo2loader), then waits five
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

/// Buffer size of the paths of the layer's core tools.
inline constexpr size_t LAYER_TOOL_PATH_SIZE = 1024;

/// The layer's core tools under "<layer>/system/bin" that the loader runs.
inline constexpr const char *criticalFiles[] = { "toybox", "awk", "linker", "sh" };

/// The paths the launch derives from the layer directory, each whole.
struct LayerPaths {
	char loader[LAYER_PATH_SIZE];  ///< "<layer>/tslayer", the layer loader.
	char library[LAYER_PATH_SIZE]; ///< "<layer>/system/lib", its LD_LIBRARY_PATH.
};

/// Builds both layer paths from `layer_directory` into `paths`. When one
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

/// The environment the layer loader starts with: the launcher's own, with
/// LD_LIBRARY_PATH (`library_path`), ANDROID_TESSAR_PATH
/// (`layer_directory`), when `view_fd` is a descriptor TSLAYER_VIEW_FD (its
/// number, contract/view.h), and when `trap` is given TSLAYER_TRAP (the loader's
/// switch of the translation: "1" or "0") set in that order the way setenv
/// sets them: the
/// first entry of the name replaced, else one added at the end. A
/// null-terminated talloc array under `context` (the launcher's own
/// environment is left alone), or nullptr when memory runs out.
[[nodiscard]] char **loader_environment(void *context, const char *library_path,
                                        const char *layer_directory, int view_fd = -1,
                                        const char *trap = nullptr);

/// Whether the program is to run translated, in the guest view: unless
/// --no-translate was given or BRISEL_NO_TRANSLATE is set to anything but
/// "" or "0".
[[nodiscard]] bool translation_wanted(const Tracee *tracee);

/// How a child started by spawn_layer_loader fared.
struct SpawnResult {
	enum Outcome {
		STARTED,      ///< The loader runs as `child`.
		NO_CHILD,     ///< No child could be made (`error`: errno of the fork).
		EXEC_FAILED,  ///< The loader could not be executed (`error`); the child is reaped.
	} outcome;
	pid_t child; ///< The loader's process id, when STARTED.
	int error;   ///< errno of the failed step.
};

/// Starts `loader_path` with `argv` and `environment` in a new child and
/// learns whether it could be executed: vfork and execve, with a
/// close-on-exec pipe on which the child writes the errno of a failed
/// execution (emulators run a vfork as a fork, so nothing comes back through
/// shared memory). A plain fork is used only when vfork itself fails. The
/// child restores the launcher's original signal state and logs its start
/// line before it executes the loader. `view_fd`, when a descriptor, is the
/// view's read end: the child clears its close-on-exec flag, so that the
/// loader inherits it (and nothing else that the launcher opened
/// close-on-exec); failing that, the loader is not executed (EXEC_FAILED).
[[nodiscard]] SpawnResult spawn_layer_loader(const char *loader_path, char *const argv[],
                                             char *const environment[], int view_fd = -1);

/// Writes the `size` bytes of `view` into the pipe `fd` (made non-blocking
/// here) for the loader `loader_pid`, waiting while the pipe is full (a view
/// may exceed its buffer: the loader reads it as it comes) for at most
/// HANDOFF_TIME_LIMIT_SECONDS altogether. Returns 0, -EPIPE when the loader
/// closed its end or ended (it is not reaped), -ETIMEDOUT, or another
/// negative errno. SIGPIPE is ignored by the launcher: nothing else happens.
[[nodiscard]] int write_view(int fd, const uint8_t *view, size_t size, pid_t loader_pid);

/// How the hand-off ended.
struct HandoffResult {
	enum Outcome {
		ACKNOWLEDGED, ///< The loader took the load script.
		NOT_SENT,     ///< The socket could not be made or bound (reported on standard output).
		LOADER_ENDED, ///< The loader ended first; it is reaped, `wait_status` says how.
		TIMED_OUT,    ///< No answer within HANDOFF_TIME_LIMIT_SECONDS; the loader still runs.
		INTERRUPTED,  ///< An ending signal (`signal`) is pending; the loader still runs.
		TOO_LARGE,    ///< The script (`size` bytes) exceeds `capacity`; the loader still runs.
	} outcome;
	int attempts;    ///< Attempts made.
	int wait_status; ///< For LOADER_ENDED, as waitpid gives it.
	int signal;      ///< For INTERRUPTED.
	size_t size;     ///< For TOO_LARGE: the bytes the script has.
	size_t capacity; ///< For TOO_LARGE: the most the hand-off carries.
};

/// How long the hand-off keeps trying, from its first attempt, while the
/// loader is alive.
inline constexpr int HANDOFF_TIME_LIMIT_SECONDS = 5;

/// The pause before hand-off attempt `attempt` (from 1), in microseconds:
/// 10 for the first 1000 attempts, then twice the previous pause for each
/// further attempt, up to 1000 (a millisecond). A loader that is slow to
/// bind its address is caught at once; one that never answers costs little.
[[nodiscard]] long handoff_pause_microseconds(int attempt);

/// Sends the load script `datagram` (its length is its size word) from the
/// launcher's abstract address to the layer loader's, both made from this
/// process's id, pausing before each attempt (handoff_pause_microseconds),
/// until an acknowledgement comes back from `loader_pid`, the forked child
/// (datagrams of any other process are ignored). After 1000 attempts it goes
/// on while the loader is alive, up to HANDOFF_TIME_LIMIT_SECONDS from the
/// first attempt; the loader's end, or an ending signal pending for the
/// launcher (tracee/cleanup.h), stops it at any attempt. A script longer
/// than the loader takes (LOAD_SCRIPT_MAX_SIZE) is not sent at all, and one
/// that the socket refuses as too long (EMSGSIZE) ends the hand-off at that
/// attempt: both are TOO_LARGE, with the socket's send buffer size as the
/// capacity in the second case. Logs the attempt number of
/// the acknowledgement, or the attempts made plus one and "sendto failed",
/// on the Android log; reports a socket that cannot be made or bound on
/// standard output. Runs with the smallest timer slack, so that the pause
/// is not stretched, and puts the slack back afterwards.
[[nodiscard]] HandoffResult pass_processinfo2loader(const PUX_DGRAM &datagram, pid_t loader_pid);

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
