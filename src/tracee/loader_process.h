#ifndef BRISEL_TRACEE_LOADER_PROCESS_H
#define BRISEL_TRACEE_LOADER_PROCESS_H

// The layer loader's process, from the launcher's side: its environment,
// its start, and the waits for it and for the program it becomes.

#include <sys/types.h>

struct Tracee;

/// The environment the layer loader starts with: the launcher's own, with
/// LD_LIBRARY_PATH (`library_path`), ANDROID_TESSAR_PATH
/// (`layer_directory`), when `view_fd` is a descriptor TSLAYER_VIEW_FD (its
/// number, contract/view.h), and when `trap` is given TSLAYER_TRAP (the
/// loader's switch of the translation: "1" or "0") set in that order the way
/// setenv sets them: the first entry of the name replaced, else one added at
/// the end. A
/// null-terminated talloc array under `context` (the launcher's own
/// environment is left alone), or nullptr when memory runs out.
[[nodiscard]] char **loader_environment(void *context, const char *library_path,
                                        const char *layer_directory, int view_fd = -1,
                                        const char *trap = nullptr);

/// How a child started by spawn_layer_loader fared.
struct SpawnResult {
	enum Outcome {
		STARTED,     ///< The loader runs as `child`.
		NO_CHILD,    ///< No child could be made (`error`: errno of the fork).
		EXEC_FAILED, ///< The loader could not be executed (`error`); the child is reaped.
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

/// Whether the process `pid`, a child, has ended; it stays unreaped. A
/// process that is not a child of this one never counts as ended.
[[nodiscard]] bool child_ended(pid_t pid);

/// Waits for the child `pid` to end and returns its wait status.
int reap(pid_t pid);

/// Kills a loader that is of no further use and reaps it: nothing is left
/// behind.
void stop_loader(pid_t pid);

/// Without --wait: stays five seconds, reaping the program if it ends
/// meanwhile, and ends by an ending signal that arrives meanwhile.
void linger_for_program(Tracee *tracee, pid_t program);

/// With --wait: waits for the program to end and returns its wait status,
/// or that of an exit with status 1 when it cannot be waited for. SIGINT and
/// SIGQUIT are left to the program, which the terminal sends them to as
/// well; the other ending signals (SIGTERM, SIGHUP, SIGUSR1, ...) are passed
/// on to it.
[[nodiscard]] int wait_for_program(pid_t program);

#endif
