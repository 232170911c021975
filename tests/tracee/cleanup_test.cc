#include "tracee/cleanup.h"

#include <gtest/gtest.h>
#include <talloc.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "extension/extension.h"
#include "extension/fake_id0/fake_id0.h"
#include "path/glue.h"
#include "path/journal.h"
#include "path/temp.h"
#include "support/support.h"
#include "tracee/tracee.h"

using testing_support::mode_of;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

/// Runs `body` in a forked child (whose signal state and exit-time objects
/// the test may change freely) and returns its wait status.
template <typename Body> int in_child(Body body)
{
	fflush(nullptr);
	const pid_t child = fork();
	if (child < 0)
		return -1;
	if (child == 0) {
		// A signal ending must not leave a core file behind.
		const rlimit no_core = { 0, 0 };
		setrlimit(RLIMIT_CORE, &no_core);
		body();
		_exit(0);
	}
	int status = 0;
	while (waitpid(child, &status, 0) < 0) {
	}
	return status;
}

TEST(LauncherSignals, GuardBlocksTheEndingSignalsButNotIgnoredOnes)
{
	// The kernel's own masks and pending sets are what is checked here.
	if (testing_support::under_valgrind())
		GTEST_SKIP() << "Valgrind keeps the signal masks and pending signals itself; in a long run "
						"its view of a forked child's was seen to differ from the kernel's";
	const int status = in_child([] {
		signal(SIGHUP, SIG_IGN);
		guard_launcher_signals();

		sigset_t mask;
		sigprocmask(SIG_BLOCK, nullptr, &mask);
		const sigset_t &guarded = launcher_signals();
		int failures = 0;
		for (const int blocked : { SIGINT, SIGQUIT, SIGTERM, SIGCHLD })
			failures += sigismember(&mask, blocked) == 1 && sigismember(&guarded, blocked) == 1 ? 0
			                                                                                    : 1;
		failures += sigismember(&mask, SIGHUP) == 0 && sigismember(&guarded, SIGHUP) == 0 ? 0 : 1;

		// Nothing pending yet; an ignored SIGHUP is dropped as before.
		failures += pending_ending_signal() == 0 ? 0 : 1;
		raise(SIGHUP);
		failures += pending_ending_signal() == 0 ? 0 : 1;
		// Pending signals wait, lowest number first, and stay pending.
		raise(SIGQUIT);
		failures += pending_ending_signal() == SIGQUIT ? 0 : 1;
		raise(SIGINT);
		failures += pending_ending_signal() == SIGINT ? 0 : 1;
		failures += pending_ending_signal() == SIGINT ? 0 : 1;
		_exit(failures);
	});
	EXPECT_TRUE(WIFEXITED(status)) << status;
	EXPECT_EQ(WEXITSTATUS(status), 0) << "checks that failed";
}

TEST(LauncherSignals, EndingSignals)
{
	for (const int signal : { SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM,
	                          SIGVTALRM, SIGPROF, SIGIO, SIGXCPU, SIGXFSZ, SIGRTMIN, SIGRTMAX })
		EXPECT_TRUE(is_ending_signal(signal)) << signal;
	// SIGPIPE is ignored instead; faults and SIGKILL cannot be waited for;
	// the others do not end a process.
	for (const int signal : { 0, SIGCHLD, SIGKILL, SIGPIPE, SIGTSTP, SIGCONT, SIGWINCH, SIGURG,
	                          SIGSEGV, SIGBUS, SIGABRT })
		EXPECT_FALSE(is_ending_signal(signal)) << signal;
}

/// What the launcher leaves to its clean-up: a directory whose mode
/// identity faking widened, a placeholder, and an object of the
/// process-exit context that notes the directory's mode when it goes.
class LauncherLeftovers {
public:
	LauncherLeftovers()
	{
		testing_support::make_dirs(locked_);
		chmod(locked_.c_str(), 0500);
	}
	~LauncherLeftovers() { chmod(locked_.c_str(), 0700); }

	/// In the child: makes the leftovers and returns the tracee holding them.
	Tracee *make() const
	{
		// The record is the launcher's to release (or the process exit's);
		// held where a leak checker sees it until the child ends.
		Tracee *tracee = testing_support::TestTracee().release();
		live_record = tracee;
		if (initialize_extension(tracee, fake_id0_callback, "0:0") != 0)
			_exit(90);
		char host_path[PATH_MAX];
		snprintf(host_path, sizeof(host_path), "%s", locked_.c_str());
		(void)dispatch_extension_event(tracee, HOST_COMPONENT,
		                               reinterpret_cast<intptr_t>(host_path), 1);
		if ((mode_of(locked_) & 07777) != 0700)
			_exit(91);

		if (journal_make_placeholder(placeholder_.c_str(), S_IFREG | 0) != 0)
			_exit(92);
		char *placeholder = talloc_strdup(exit_context(), placeholder_.c_str());
		talloc_set_destructor(placeholder, remove_placeholder);

		// Made after the placeholder, so released before it: the order
		// within the context is not what is tested.
		auto *witness = static_cast<Witness *>(talloc_zero(exit_context(), Witness));
		snprintf(witness->watched, sizeof(witness->watched), "%s", locked_.c_str());
		snprintf(witness->record, sizeof(witness->record), "%s", record_.c_str());
		talloc_set_destructor(witness, note_mode);
		return tracee;
	}

	/// The directory of the widened one and of the placeholder.
	[[nodiscard]] std::string guest() const { return dir_ / "guest"; }

	void expect_cleaned_up() const
	{
		EXPECT_EQ(mode_of(locked_) & 07777, 0500u);
		EXPECT_EQ(access(placeholder_.c_str(), F_OK), -1) << "placeholder left behind";
		// The process-exit context went first, while the mode was still wide.
		EXPECT_EQ(read_file(record_), "700");
	}

private:
	struct Witness {
		char watched[PATH_MAX];
		char record[PATH_MAX];
	};

	static int note_mode(Witness *witness)
	{
		FILE *file = fopen(witness->record, "w");
		if (file != nullptr) {
			fprintf(file, "%o", static_cast<unsigned>(mode_of(witness->watched) & 07777));
			fclose(file);
		}
		return 0;
	}

	// Written, never read: volatile keeps the store.
	static inline Tracee *volatile live_record = nullptr;

	TempDir dir_;
	std::string locked_ = dir_ / "guest/locked";
	std::string placeholder_ = dir_ / "guest/placeholder";
	std::string record_ = dir_ / "record";
};

TEST(EndLauncher, ExitsWithTheStatusAfterTheCleanUp)
{
	LauncherLeftovers leftovers;
	const int status = in_child([&leftovers] { end_launcher(leftovers.make(), 3); });
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
	leftovers.expect_cleaned_up();
}

TEST(EndLauncher, EndsByTheSignalAfterTheCleanUp)
{
	for (const int signal : { SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGALRM, SIGRTMIN }) {
		SCOPED_TRACE(strsignal(signal));
		LauncherLeftovers leftovers;
		const int status = in_child([&leftovers, signal] {
			guard_launcher_signals();
			end_launcher_by_signal(leftovers.make(), signal);
		});
		EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
		leftovers.expect_cleaned_up();
	}
}

/// Writes, when it is freed with the record, whether the clean-up had
/// already put the watched directory's mode back (its mode then).
struct RecordWitness {
	char watched[PATH_MAX];
	char record[PATH_MAX];

	static int note(RecordWitness *witness)
	{
		FILE *file = fopen(witness->record, "w");
		if (file != nullptr) {
			fprintf(file, "%o", static_cast<unsigned>(mode_of(witness->watched) & 07777));
			fclose(file);
		}
		return 0;
	}
};

TEST(EndLauncher, AsTheProgramEndedAfterTheCleanUpWithTheRecordFreed)
{
	struct Case {
		const char *title;
		int wait_status; ///< The program's, as waitpid gives it.
		bool signalled;  ///< How the launcher is to end...
		int code;        ///< ...with which signal or exit status.
	};
	const Case cases[] = {
		{ "exit 0", W_EXITCODE(0, 0), false, 0 },
		{ "exit 3", W_EXITCODE(3, 0), false, 3 },
		{ "SIGTERM", W_EXITCODE(0, SIGTERM), true, SIGTERM },
		{ "SIGINT", W_EXITCODE(0, SIGINT), true, SIGINT },
		{ "SIGKILL", W_EXITCODE(0, SIGKILL), true, SIGKILL },
		{ "SIGUSR1", W_EXITCODE(0, SIGUSR1), true, SIGUSR1 },
		{ "SIGPIPE", W_EXITCODE(0, SIGPIPE), true, SIGPIPE },
		{ "first real-time signal", W_EXITCODE(0, SIGRTMIN), true, SIGRTMIN },
		// Default action with a core dump (none here: the limit is 0).
		{ "SIGSEGV with a core dump", W_EXITCODE(0, SIGSEGV) | WCOREFLAG, true, SIGSEGV },
		{ "SIGQUIT", W_EXITCODE(0, SIGQUIT), true, SIGQUIT },
		// Raised, these would be ignored or stop the launcher.
		{ "SIGCHLD", W_EXITCODE(0, SIGCHLD), false, 128 + SIGCHLD },
		{ "SIGWINCH", W_EXITCODE(0, SIGWINCH), false, 128 + SIGWINCH },
		{ "SIGTSTP", W_EXITCODE(0, SIGTSTP), false, 128 + SIGTSTP },
		{ "SIGTTOU", W_EXITCODE(0, SIGTTOU), false, 128 + SIGTTOU },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.title);
		LauncherLeftovers leftovers;
		TempDir witness_dir;
		const std::string witness_file = witness_dir / "record-freed";
		fflush(nullptr);
		const pid_t child = fork();
		ASSERT_GE(child, 0);
		if (child == 0) {
			const rlimit no_core = { 0, 0 };
			setrlimit(RLIMIT_CORE, &no_core);
			guard_launcher_signals();
			Tracee *tracee = leftovers.make();
			auto *witness = static_cast<RecordWitness *>(talloc_zero(tracee, RecordWitness));
			snprintf(witness->watched, sizeof(witness->watched), "%s",
			         (leftovers.guest() + "/locked").c_str());
			snprintf(witness->record, sizeof(witness->record), "%s", witness_file.c_str());
			talloc_set_destructor(witness, RecordWitness::note);
			end_launcher_as_program(tracee, c.wait_status);
		}
		// A launcher stopped by its own signal would never end: seen as
		// stopped, it is killed.
		int status = 0;
		while (waitpid(child, &status, WUNTRACED) < 0) {
		}
		if (WIFSTOPPED(status)) {
			kill(child, SIGKILL);
			waitpid(child, nullptr, 0);
			ADD_FAILURE() << "the launcher stopped itself with signal " << WSTOPSIG(status);
			continue;
		}
		if (c.signalled)
			EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.code) << status;
		else
			EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.code) << status;
		leftovers.expect_cleaned_up();
		// The record was freed, and only once the mode was put back.
		EXPECT_EQ(read_file(witness_file), "500");
	}
}

TEST(LauncherSignals, WhichSignalsEndAProcess)
{
	for (const int signal :
	     { SIGHUP, SIGINT, SIGQUIT, SIGILL, SIGABRT, SIGBUS, SIGFPE, SIGKILL, SIGUSR1, SIGSEGV,
	       SIGPIPE, SIGALRM, SIGTERM, SIGSYS, SIGXCPU, SIGRTMIN, SIGRTMAX })
		EXPECT_TRUE(signal_ends_process(signal)) << signal;
	for (const int signal : { 0, -1, SIGCHLD, SIGCONT, SIGURG, SIGWINCH, SIGSTOP, SIGTSTP, SIGTTIN,
	                          SIGTTOU, NSIG, 1000 })
		EXPECT_FALSE(signal_ends_process(signal)) << signal;
}

TEST(EndLauncher, PendingSignalEndsItOnlyWhenThereIsOne)
{
	LauncherLeftovers leftovers;
	const int status = in_child([&leftovers] {
		guard_launcher_signals();
		Tracee *tracee = leftovers.make();
		end_launcher_if_signalled(tracee);
		raise(SIGTERM);
		end_launcher_if_signalled(tracee);
		_exit(7);
	});
	EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
	leftovers.expect_cleaned_up();
}

TEST(EndLauncher, CleanUpLeavesTheRecordAndCanBeRepeated)
{
	LauncherLeftovers leftovers;
	const int status = in_child([&leftovers] {
		Tracee *tracee = leftovers.make();
		clean_up_launcher(tracee);
		clean_up_launcher(tracee);
		clean_up_launcher(nullptr);
		_exit(talloc_get_type(tracee, Tracee) == tracee && tracee->glue == nullptr ? 0 : 1);
	});
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
	leftovers.expect_cleaned_up();
}

} // namespace
