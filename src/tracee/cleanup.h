#ifndef BRISEL_TRACEE_CLEANUP_H
#define BRISEL_TRACEE_CLEANUP_H

#include <signal.h>

struct Tracee;

// The launcher's endings. However the launcher ends (after the wait that
// follows a hand-off, on any failure, or on a signal sent to end it) it
// first releases its share of what it changed in the file system, in one
// place, clean_up_launcher: the placeholders and the glue root (the
// process-exit context), then every mode widened by identity faking. The
// journal (path/journal.h) undoes each change once nobody relies on it any
// more: the program the launcher started keeps what it needs while it runs.
//
// The ending signals (those sent from outside whose default action ends a
// process: SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM and
// the like, and the real-time signals) are blocked from the start of start-up
// (guard_launcher_signals), so that they take effect only where the
// launcher looks for them: before it starts the layer loader, during the
// hand-off, in its waits and on the failure path. There it cleans up and
// then ends by the same signal with its default action, so that whoever
// started it still sees the signal. SIGCHLD is blocked as well and waited
// for in the same way. A signal that the launcher was started with ignored
// stays ignored and is never blocked. SIGPIPE is ignored, so that writing to
// a closed standard error fails with EPIPE instead of ending the launcher.

/// Blocks the ending signals that are not ignored and SIGCHLD, whose
/// disposition becomes the default one (an inherited "ignore" would reap
/// the layer loader before its status could be read). Remembers the
/// original mask and SIGCHLD disposition for restore_child_signals. Call
/// once, before anything else of start-up.
void guard_launcher_signals();

/// The signals that guard_launcher_signals blocked: the ending signals it
/// handles and SIGCHLD. Empty before the guard.
[[nodiscard]] const sigset_t &launcher_signals();

/// Whether `signal` is an ending signal: one sent from outside whose default
/// action ends a process (SIGPIPE, fault signals and SIGKILL excluded).
[[nodiscard]] bool is_ending_signal(int signal);

/// In a child that is about to execute another program: puts back the
/// signal mask and the SIGCHLD and SIGPIPE dispositions the launcher started
/// with. Uses
/// only async-signal-safe calls, so a vfork child may call it.
void restore_child_signals();

/// The lowest-numbered ending signal pending for the launcher, or 0. The
/// signal stays pending.
[[nodiscard]] int pending_ending_signal();

/// Releases the launcher's share of its changes to the file system: frees
/// the process-exit context's children (placeholders, the glue root) and
/// then the tracee's ModifiedNodes (newest first); each change is undone
/// unless another live process still relies on it. The tracee record itself
/// stays allocated. `tracee` may be nullptr. May be called more than once.
void clean_up_launcher(Tracee *tracee);

/// Cleans up and exits with `status` (the normal exit, with talloc's leak
/// report).
[[noreturn]] void end_launcher(Tracee *tracee, int status);

/// Cleans up and ends the process by `signal` with its default action.
[[noreturn]] void end_launcher_by_signal(Tracee *tracee, int signal);

/// Whether the default action of `signal` ends a process, with or without a
/// core dump: false for the signals it ignores (SIGCHLD, SIGCONT, SIGURG,
/// SIGWINCH) or that stop it (SIGSTOP, SIGTSTP, SIGTTIN, SIGTTOU), and for
/// numbers that name no signal.
[[nodiscard]] bool signal_ends_process(int signal);

/// With --wait, once the program has ended with `wait_status` (as waitpid
/// gives it): cleans up, then frees the tracee record (`tracee` may be
/// nullptr), so that talloc's leak report has nothing to say of it, and ends
/// the launcher as the program ended. That is with its exit status, or by
/// the same signal with the default action, so that a shell sees the
/// launcher killed and stops a loop of launches on Ctrl-C (a core dump may
/// follow, as for the program). A signal whose default action does not end
/// a process gives exit status 128 + its number instead.
[[noreturn]] void end_launcher_as_program(Tracee *tracee, int wait_status);

/// Ends the launcher by a pending ending signal, if there is one; returns
/// otherwise.
void end_launcher_if_signalled(Tracee *tracee);

#endif
