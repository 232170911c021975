#include "tracee/cleanup.h"

#include <sys/wait.h>
#include <talloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "extension/fake_id0/fake_id0.h"
#include "path/temp.h"
#include "tracee/tracee.h"

namespace {

/// The signals sent from outside whose default action ends a process. The
/// real-time signals end it too. SIGPIPE is not among them: it is ignored
/// instead, so that a closed standard error cannot end the launcher before
/// its clean-up. Signals of a fault (SIGSEGV and the like) and SIGKILL
/// cannot be waited for: the journal's next sweep undoes what they leave.
constexpr int ENDING_SIGNALS[] = {
	SIGHUP,    SIGINT,  SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM,
	SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,  SIGXCPU, SIGXFSZ, SIGSTKFLT,
};

// Set once by guard_launcher_signals; a static sigset_t starts empty.
sigset_t guarded_signals;
sigset_t original_mask;
struct sigaction original_sigchld;
struct sigaction original_sigpipe;
bool guarded = false;

/// Calls `visit` with every ending signal, lowest first.
template <typename Visit> void for_each_ending_signal(Visit visit)
{
	for (int signal = 1; signal < NSIG; signal++) {
		if (is_ending_signal(signal))
			visit(signal);
	}
}

} // namespace

void guard_launcher_signals()
{
	sigemptyset(&guarded_signals);
	for_each_ending_signal([](int signal) {
		struct sigaction current = {};
		if (sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN)
			return;
		sigaddset(&guarded_signals, signal);
	});
	sigaddset(&guarded_signals, SIGCHLD);

	struct sigaction default_action = {};
	default_action.sa_handler = SIG_DFL;
	sigemptyset(&default_action.sa_mask);
	if (sigaction(SIGCHLD, &default_action, &original_sigchld) != 0)
		original_sigchld = default_action;

	// A write to a closed pipe (standard error read by `head`, say) then
	// fails with EPIPE, and the launcher goes on to its clean-up.
	struct sigaction ignore_action = {};
	ignore_action.sa_handler = SIG_IGN;
	sigemptyset(&ignore_action.sa_mask);
	if (sigaction(SIGPIPE, &ignore_action, &original_sigpipe) != 0)
		original_sigpipe = default_action;
	(void)sigprocmask(SIG_BLOCK, &guarded_signals, &original_mask);
	guarded = true;
}

const sigset_t &launcher_signals()
{
	return guarded_signals;
}

bool is_ending_signal(int signal)
{
	if (signal >= SIGRTMIN && signal <= SIGRTMAX)
		return true;
	for (const int ending : ENDING_SIGNALS) {
		if (signal == ending)
			return true;
	}
	return false;
}

void restore_child_signals()
{
	if (!guarded)
		return;
	(void)sigaction(SIGCHLD, &original_sigchld, nullptr);
	(void)sigaction(SIGPIPE, &original_sigpipe, nullptr);
	(void)sigprocmask(SIG_SETMASK, &original_mask, nullptr);
}

int pending_ending_signal()
{
	sigset_t pending;
	if (sigpending(&pending) != 0)
		return 0;
	for (int signal = 1; signal < NSIG; signal++) {
		if (is_ending_signal(signal) && sigismember(&guarded_signals, signal) == 1 &&
		    sigismember(&pending, signal) == 1)
			return signal;
	}
	return 0;
}

void clean_up_launcher(Tracee *tracee)
{
	// Placeholders first: one may lie in a directory whose mode was
	// widened, and removing it needs that directory writable.
	talloc_free_children(exit_context());
	if (tracee != nullptr) {
		// The glue root's name lived in the process-exit context.
		tracee->glue = nullptr;
		restore_modified_modes(tracee);
	}
}

void end_launcher(Tracee *tracee, int status)
{
	clean_up_launcher(tracee);
	exit(status);
}

namespace {

/// Ends the process by `signal` with its default action, which must end a
/// process; flushes the C streams first, as exit would.
[[noreturn]] void end_by_default_action(int signal)
{
	fflush(nullptr);

	struct sigaction default_action = {};
	default_action.sa_handler = SIG_DFL;
	sigemptyset(&default_action.sa_mask);
	(void)sigaction(signal, &default_action, nullptr);

	// Delivered as soon as it is unblocked: the default action ends the
	// process (SIGQUIT with a core dump where core dumps are enabled).
	sigset_t only;
	sigemptyset(&only);
	sigaddset(&only, signal);
	(void)raise(signal);
	(void)sigprocmask(SIG_UNBLOCK, &only, nullptr);

	// Not reached; the status a shell would report, should it be.
	_exit(128 + signal);
}

} // namespace

void end_launcher_by_signal(Tracee *tracee, int signal)
{
	clean_up_launcher(tracee);
	end_by_default_action(signal);
}

bool signal_ends_process(int signal)
{
	if (signal <= 0 || signal >= NSIG)
		return false;
	switch (signal) {
	case SIGCHLD:
	case SIGCONT:
	case SIGURG:
	case SIGWINCH:
	case SIGSTOP:
	case SIGTSTP:
	case SIGTTIN:
	case SIGTTOU:
		return false;
	default:
		return true;
	}
}

void end_launcher_as_program(Tracee *tracee, int wait_status)
{
	// The clean-up reads the record (its modified modes): it goes after.
	clean_up_launcher(tracee);
	if (tracee != nullptr)
		talloc_free(tracee);

	if (WIFEXITED(wait_status))
		exit(WEXITSTATUS(wait_status));
	if (!WIFSIGNALED(wait_status))
		exit(EXIT_FAILURE);
	const int signal = WTERMSIG(wait_status);
	if (signal_ends_process(signal))
		end_by_default_action(signal);
	// Raised, it would be ignored or stop the launcher: the status a shell
	// reports for it instead.
	exit(128 + signal);
}

void end_launcher_if_signalled(Tracee *tracee)
{
	const int signal = pending_ending_signal();
	if (signal != 0)
		end_launcher_by_signal(tracee, signal);
}
