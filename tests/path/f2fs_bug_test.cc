#include "path/f2fs-bug.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "cli/note.h"
#include "path/temp.h"
#include "support/seccomp.h"
#include "support/support.h"
#include "tracee/tracee.h"

using testing_support::CapturedFd;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::TestTracee;
using testing_support::write_file;

namespace {

/// Every test decides afresh, whatever ran before it.
class F2fsBug : public testing::Test {
protected:
	F2fsBug() : saved_tool_name_(global_tool_name)
	{
		reset();
		global_tool_name = "brisel";
	}
	~F2fsBug() override
	{
		reset();
		global_tool_name = saved_tool_name_;
	}

	static void reset()
	{
		reset_f2fs_bug_decision_for_testing();
		reset_temp_directory_for_testing();
	}

	const char *saved_tool_name_;
	TempDir dir_;
};

TEST_F(F2fsBug, ForcedOnTreatsOtherLetterCaseAsMissing)
{
	ScopedEnv setting("GORVE_F2FS_WORKAROUND", "1");
	write_file(dir_ / "Makefile", "");
	TestTracee tracee(1);

	CapturedFd capture(2);
	EXPECT_TRUE(
		should_skip_file_access_due_to_f2fs_bug(tracee->verbose, (dir_ / "makefile").c_str()));
	EXPECT_FALSE(
		should_skip_file_access_due_to_f2fs_bug(tracee->verbose, (dir_ / "Makefile").c_str()));
	EXPECT_TRUE(
		should_skip_file_access_due_to_f2fs_bug(tracee->verbose, (dir_ / "MAKEFILE").c_str()));
	EXPECT_EQ(capture.finish(), "brisel info: enabling f2fs bug workaround due to env variable\n");
}

TEST_F(F2fsBug, CheckReportsFromVerbosityFour)
{
	ScopedEnv setting("GORVE_F2FS_WORKAROUND", "1");
	write_file(dir_ / "file", "");
	TestTracee tracee(4);
	const std::string found = dir_ / "file";
	const std::string missing = dir_ / "FILE";
	const std::string unlistable = dir_ / "file/below";

	CapturedFd capture(2);
	EXPECT_FALSE(should_skip_file_access_due_to_f2fs_bug(tracee->verbose, found.c_str()));
	EXPECT_TRUE(should_skip_file_access_due_to_f2fs_bug(tracee->verbose, missing.c_str()));
	// A parent that cannot be listed lets the path be examined normally.
	EXPECT_FALSE(should_skip_file_access_due_to_f2fs_bug(tracee->verbose, unlistable.c_str()));
	EXPECT_EQ(capture.finish(),
	          "brisel info: enabling f2fs bug workaround due to env variable\n"
	          "brisel info: f2fs bug workaround found file " +
	              found + "\n" + "brisel info: f2fs bug workaround did not find file " + missing +
	              "\n" + "brisel info: f2fs bug workaround cannot list directory " + dir_.path() +
	              "/file\n");
}

TEST_F(F2fsBug, ActiveCheckEdges)
{
	ScopedEnv setting("GORVE_F2FS_WORKAROUND", "1");
	testing_support::make_dirs(dir_ / "sub");
	TestTracee tracee(0);

	// The root has no entry of its own name and always exists.
	EXPECT_FALSE(should_skip_file_access_due_to_f2fs_bug(tracee->verbose, "/"));
	// Trailing slashes and finality markers name the same entry.
	EXPECT_FALSE(should_skip_file_access_due_to_f2fs_bug(tracee->verbose, (dir_ / "sub/").c_str()));
	EXPECT_TRUE(should_skip_file_access_due_to_f2fs_bug(tracee->verbose, (dir_ / "SUB/").c_str()));
	EXPECT_FALSE(
		should_skip_file_access_due_to_f2fs_bug(tracee->verbose, (dir_ / "sub/.").c_str()));
	// A relative path is looked up from the current directory.
	testing_support::ScopedCwd cwd(dir_.path());
	EXPECT_FALSE(should_skip_file_access_due_to_f2fs_bug(tracee->verbose, "sub"));
	EXPECT_TRUE(should_skip_file_access_due_to_f2fs_bug(tracee->verbose, "Sub"));

	// The longest path a buffer holds is examined normally, not refused.
	std::string longest = "/" + std::string(4094, 'x');
	EXPECT_FALSE(should_skip_file_access_due_to_f2fs_bug(tracee->verbose, longest.c_str()));
	// One character shorter is checked as usual: it does not exist.
	longest.pop_back();
	EXPECT_TRUE(should_skip_file_access_due_to_f2fs_bug(tracee->verbose, longest.c_str()));
}

TEST_F(F2fsBug, ForcedOffNeverSkips)
{
	ScopedEnv setting("GORVE_F2FS_WORKAROUND", "0");
	write_file(dir_ / "Makefile", "");
	TestTracee tracee(1);

	CapturedFd capture(2);
	EXPECT_FALSE(
		should_skip_file_access_due_to_f2fs_bug(tracee->verbose, (dir_ / "makefile").c_str()));
	EXPECT_FALSE(
		should_skip_file_access_due_to_f2fs_bug(tracee->verbose, (dir_ / "makefile").c_str()));
	EXPECT_EQ(capture.finish(), "brisel info: disabling f2fs bug workaround due to env variable\n");
}

TEST_F(F2fsBug, DecisionReportsWaitForVerbosityOne)
{
	ScopedEnv setting("GORVE_F2FS_WORKAROUND", "1");
	TestTracee tracee(0);
	CapturedFd capture(2);
	EXPECT_FALSE(should_skip_file_access_due_to_f2fs_bug(tracee->verbose, "/"));
	EXPECT_EQ(capture.finish(), "");
}

TEST_F(F2fsBug, OtherSettingsRunTheProbeOnceOnASoundFileSystem)
{
	ScopedEnv setting("GORVE_F2FS_WORKAROUND", "yes");
	ScopedEnv base("BRISEL_TMP_DIR", dir_.path().c_str());
	write_file(dir_ / "Makefile", "");
	TestTracee tracee(6);

	CapturedFd capture(2);
	EXPECT_FALSE(
		should_skip_file_access_due_to_f2fs_bug(tracee->verbose, (dir_ / "makefile").c_str()));
	EXPECT_FALSE(
		should_skip_file_access_due_to_f2fs_bug(tracee->verbose, (dir_ / "makefile").c_str()));
	EXPECT_EQ(capture.finish(), "brisel info: Checking for f2fs case sensitivity bug\n"
	                            "brisel info: f2fs bug not present on device\n");

	// The probe leaves nothing behind.
	EXPECT_EQ(testing_support::run({ "/bin/ls", "-A", dir_.path() }).out, "Makefile\n");
}

TEST_F(F2fsBug, QuietProbeWithoutVerbosity)
{
	ScopedEnv setting("GORVE_F2FS_WORKAROUND", nullptr);
	ScopedEnv base("BRISEL_TMP_DIR", dir_.path().c_str());
	TestTracee tracee(0);
	CapturedFd capture(2);
	EXPECT_FALSE(should_skip_file_access_due_to_f2fs_bug(tracee->verbose, "/tmp"));
	EXPECT_EQ(capture.finish(), "");
}

TEST_F(F2fsBug, ProbeFailuresLeaveTheWorkaroundInactiveAndRunOnce)
{
	ScopedEnv setting("GORVE_F2FS_WORKAROUND", nullptr);
	// A regular file as the temporary base: no directory can be made in it.
	write_file(dir_ / "not-a-directory", "");
	ScopedEnv base("BRISEL_TMP_DIR", (dir_ / "not-a-directory").c_str());
	write_file(dir_ / "Makefile", "");
	TestTracee tracee(0);

	CapturedFd capture(2);
	EXPECT_FALSE(
		should_skip_file_access_due_to_f2fs_bug(tracee->verbose, (dir_ / "makefile").c_str()));
	EXPECT_FALSE(
		should_skip_file_access_due_to_f2fs_bug(tracee->verbose, (dir_ / "makefile").c_str()));
	EXPECT_EQ(capture.finish(), "brisel warning: Unable to create temp directory for f2fs bug "
	                            "probe: Not a directory\n");
}

TEST_F(F2fsBug, ReportsFollowTheVerbosityGiven)
{
	ScopedEnv setting("GORVE_F2FS_WORKAROUND", "1");
	write_file(dir_ / "file", "");
	const std::string path = dir_ / "file";
	const std::string enabling = "brisel info: enabling f2fs bug workaround due to env variable\n";
	const std::string found = "brisel info: f2fs bug workaround found file " + path + "\n";

	const struct {
		int verbose;
		std::string text;
	} cases[] = {
		// Without a tracee every report is made.
		{ F2FS_REPORT_ALL, enabling + found },
		{ 4, enabling + found },
		{ 1, enabling },
		{ 0, "" },
		{ -1, "" },
	};
	for (const auto &c : cases) {
		reset();
		CapturedFd capture(2);
		EXPECT_FALSE(should_skip_file_access_due_to_f2fs_bug(c.verbose, path.c_str()));
		EXPECT_EQ(capture.finish(), c.text) << c.verbose;
	}
}

TEST_F(F2fsBug, NegativeVerbositySilencesTheProbesWarnings)
{
	ScopedEnv setting("GORVE_F2FS_WORKAROUND", nullptr);
	write_file(dir_ / "not-a-directory", "");
	ScopedEnv base("BRISEL_TMP_DIR", (dir_ / "not-a-directory").c_str());
	const std::string warning =
		"brisel warning: Unable to create temp directory for f2fs bug probe: Not a directory\n";

	const std::string checking = "brisel info: Checking for f2fs case sensitivity bug\n";
	for (const auto &[verbose, text] :
	     { std::pair<int, std::string>{ F2FS_REPORT_ALL, checking + warning },
	       { 0, warning },
	       { -1, "" } }) {
		reset();
		CapturedFd capture(2);
		EXPECT_FALSE(should_skip_file_access_due_to_f2fs_bug(verbose, "/tmp"));
		EXPECT_EQ(capture.finish(), text) << verbose;
	}
}

#ifdef __NR_open
constexpr uint32_t NR_OPEN = __NR_open;
#else
constexpr uint32_t NR_OPEN = __NR_openat;
#endif

/// The low 32 bits of system-call argument `index` (little-endian).
constexpr uint32_t argument_offset(int index)
{
	return static_cast<uint32_t>(offsetof(seccomp_data, args) + index * sizeof(uint64_t));
}

/// Makes every open of this process (and of the processes it starts) that
/// may create a file but not exclusively fail with `error`, as a file system
/// that refuses such a creation would; exclusive creations and everything
/// else go through. Returns 0, or the errno of the refusal to install it.
int refuse_shared_creation(int error)
{
	const std::vector<sock_filter> program = {
		/* 0 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
		/* 1 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, testing_support::AUDIT_ARCH_HERE, 0, 8),
		/* 2 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
		/* 3 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 0, 2),
		/* 4 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, argument_offset(2)),
		/* 5 */ BPF_STMT(BPF_JMP | BPF_JA, 2),
		/* 6 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, NR_OPEN, 0, 3),
		/* 7 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, argument_offset(1)),
		/* 8 */ BPF_STMT(BPF_ALU | BPF_AND | BPF_K, O_CREAT | O_EXCL),
		/* 9 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, O_CREAT, 1, 0),
		/* 10 */ BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
		/* 11 */
		BPF_STMT(BPF_RET | BPF_K,
		         SECCOMP_RET_ERRNO | (static_cast<uint32_t>(error) & SECCOMP_RET_DATA)),
	};
	return testing_support::install_seccomp_filter(program);
}

TEST_F(F2fsBug, ReportAfterTheProbeChildShowsTheParentsOwnError)
{
	// The probe's child cannot create its file (read-only, it is told)
	// and ends with status 2; the parent's report of that status shows the
	// parent's own last error, that of its existence test of the same
	// name, not the error the child left behind in the memory it shared.
	if (testing_support::under_valgrind())
		GTEST_SKIP() << "under Valgrind a filter would judge Valgrind's own calls, and the "
						"probe's vfork is a fork there";
	ScopedEnv setting("GORVE_F2FS_WORKAROUND", nullptr);
	ScopedEnv base("BRISEL_TMP_DIR", dir_.path().c_str());

	int pipe_fds[2];
	ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
	const pid_t child = fork();
	ASSERT_GE(child, 0);
	if (child == 0) {
		// The filter stays with this forked copy of the tests only.
		dup2(pipe_fds[1], STDERR_FILENO);
		const int refused = refuse_shared_creation(EROFS);
		if (refused != 0) {
			dprintf(STDERR_FILENO, "no filter: %s", strerror(refused));
			_exit(3);
		}
		(void)should_skip_file_access_due_to_f2fs_bug(0, "/");
		_exit(0);
	}
	close(pipe_fds[1]);
	std::string text;
	char buffer[512];
	ssize_t count;
	while ((count = read(pipe_fds[0], buffer, sizeof(buffer))) > 0)
		text.append(buffer, static_cast<size_t>(count));
	close(pipe_fds[0]);
	int status = 0;
	ASSERT_EQ(waitpid(child, &status, 0), child);
	ASSERT_TRUE(WIFEXITED(status));
	if (WEXITSTATUS(status) == 3 && testing_support::under_emulation())
		GTEST_SKIP() << "qemu-user refuses seccomp filters (" << text
					 << "), so the probe's child cannot be made to fail";
	ASSERT_EQ(WEXITSTATUS(status), 0) << text;

	EXPECT_EQ(text, "brisel warning: f2fs bug probe failed to open third file with different "
	                "errno than expected (errno=" +
	                    std::to_string(EROFS) + "): " + strerror(EROFS) + "\n" +
	                    "brisel warning: got unexpected status from f2fs bug probe process "
	                    "(wstatus=0x200): " +
	                    strerror(ENOENT) + "\n");
	// The probe leaves nothing behind.
	EXPECT_EQ(testing_support::list_dir(dir_.path()), std::vector<std::string>{});
}

TEST_F(F2fsBug, TooLongTemporaryBaseIsAWarningNotACrash)
{
	ScopedEnv setting("GORVE_F2FS_WORKAROUND", nullptr);
	// It cannot be resolved, so it is used as written: 4066 characters.
	const std::string base = "/" + std::string(4065, 'b');
	ScopedEnv base_setting("BRISEL_TMP_DIR", base.c_str());
	TestTracee tracee(0);

	CapturedFd capture(2);
	EXPECT_FALSE(should_skip_file_access_due_to_f2fs_bug(tracee->verbose, "/tmp"));
	EXPECT_EQ(capture.finish(),
	          "brisel warning: can't canonicalize " + base + ": File name too long\n" +
	              "brisel warning: Unable to create temp directory for f2fs bug probe: File name "
	              "too long\n");
}

} // namespace
