#include "path/f2fs-bug.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "cli/note.h"
#include "path/path_support.h"
#include "path/temp.h"
#include "support/support.h"

using path_support::CaptureStderr;
using path_support::ScopedEnv;
using path_support::TestTracee;
using testing_support::TempDir;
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

	CaptureStderr capture;
	EXPECT_TRUE(should_skip_file_access_due_to_f2fs_bug(tracee, (dir_ / "makefile").c_str()));
	EXPECT_FALSE(should_skip_file_access_due_to_f2fs_bug(tracee, (dir_ / "Makefile").c_str()));
	EXPECT_TRUE(should_skip_file_access_due_to_f2fs_bug(tracee, (dir_ / "MAKEFILE").c_str()));
	EXPECT_EQ(capture.text(), "brisel info: enabling f2fs bug workaround due to env variable\n");
}

TEST_F(F2fsBug, CheckReportsFromVerbosityFour)
{
	ScopedEnv setting("GORVE_F2FS_WORKAROUND", "1");
	write_file(dir_ / "file", "");
	TestTracee tracee(4);
	const std::string found = dir_ / "file";
	const std::string missing = dir_ / "FILE";
	const std::string unlistable = dir_ / "file/below";

	CaptureStderr capture;
	EXPECT_FALSE(should_skip_file_access_due_to_f2fs_bug(tracee, found.c_str()));
	EXPECT_TRUE(should_skip_file_access_due_to_f2fs_bug(tracee, missing.c_str()));
	// A parent that cannot be listed lets the path be examined normally.
	EXPECT_FALSE(should_skip_file_access_due_to_f2fs_bug(tracee, unlistable.c_str()));
	EXPECT_EQ(capture.text(),
	          "brisel info: enabling f2fs bug workaround due to env variable\n"
	          "brisel info: f2fs bug workaround found file " + found + "\n" +
	          "brisel info: f2fs bug workaround did not find file " + missing + "\n" +
	          "brisel info: f2fs bug workaround cannot list directory " + dir_.path() + "/file\n");
}

TEST_F(F2fsBug, ActiveCheckEdges)
{
	ScopedEnv setting("GORVE_F2FS_WORKAROUND", "1");
	testing_support::make_dirs(dir_ / "sub");
	TestTracee tracee(0);

	// The root has no entry of its own name and always exists.
	EXPECT_FALSE(should_skip_file_access_due_to_f2fs_bug(tracee, "/"));
	// Trailing slashes and finality markers name the same entry.
	EXPECT_FALSE(should_skip_file_access_due_to_f2fs_bug(tracee, (dir_ / "sub/").c_str()));
	EXPECT_TRUE(should_skip_file_access_due_to_f2fs_bug(tracee, (dir_ / "SUB/").c_str()));
	EXPECT_FALSE(should_skip_file_access_due_to_f2fs_bug(tracee, (dir_ / "sub/.").c_str()));
	// A relative path is looked up from the current directory.
	path_support::ScopedCwd cwd(dir_.path());
	EXPECT_FALSE(should_skip_file_access_due_to_f2fs_bug(tracee, "sub"));
	EXPECT_TRUE(should_skip_file_access_due_to_f2fs_bug(tracee, "Sub"));

	// The longest path a buffer holds is examined normally, not refused.
	std::string longest = "/" + std::string(4094, 'x');
	EXPECT_FALSE(should_skip_file_access_due_to_f2fs_bug(tracee, longest.c_str()));
	// One character shorter is checked as usual: it does not exist.
	longest.pop_back();
	EXPECT_TRUE(should_skip_file_access_due_to_f2fs_bug(tracee, longest.c_str()));
}

TEST_F(F2fsBug, ForcedOffNeverSkips)
{
	ScopedEnv setting("GORVE_F2FS_WORKAROUND", "0");
	write_file(dir_ / "Makefile", "");
	TestTracee tracee(1);

	CaptureStderr capture;
	EXPECT_FALSE(should_skip_file_access_due_to_f2fs_bug(tracee, (dir_ / "makefile").c_str()));
	EXPECT_FALSE(should_skip_file_access_due_to_f2fs_bug(tracee, (dir_ / "makefile").c_str()));
	EXPECT_EQ(capture.text(), "brisel info: disabling f2fs bug workaround due to env variable\n");
}

TEST_F(F2fsBug, DecisionReportsWaitForVerbosityOne)
{
	ScopedEnv setting("GORVE_F2FS_WORKAROUND", "1");
	TestTracee tracee(0);
	CaptureStderr capture;
	EXPECT_FALSE(should_skip_file_access_due_to_f2fs_bug(tracee, "/"));
	EXPECT_EQ(capture.text(), "");
}

TEST_F(F2fsBug, OtherSettingsRunTheProbeOnceOnASoundFileSystem)
{
	ScopedEnv setting("GORVE_F2FS_WORKAROUND", "yes");
	ScopedEnv base("BRISEL_TMP_DIR", dir_.path().c_str());
	write_file(dir_ / "Makefile", "");
	TestTracee tracee(6);

	CaptureStderr capture;
	EXPECT_FALSE(should_skip_file_access_due_to_f2fs_bug(tracee, (dir_ / "makefile").c_str()));
	EXPECT_FALSE(should_skip_file_access_due_to_f2fs_bug(tracee, (dir_ / "makefile").c_str()));
	EXPECT_EQ(capture.text(), "brisel info: Checking for f2fs case sensitivity bug\n"
	                          "brisel info: f2fs bug not present on device\n");

	// The probe leaves nothing behind.
	EXPECT_EQ(testing_support::run({ "/bin/ls", "-A", dir_.path() }).out, "Makefile\n");
}

TEST_F(F2fsBug, QuietProbeWithoutVerbosity)
{
	ScopedEnv setting("GORVE_F2FS_WORKAROUND", nullptr);
	ScopedEnv base("BRISEL_TMP_DIR", dir_.path().c_str());
	TestTracee tracee(0);
	CaptureStderr capture;
	EXPECT_FALSE(should_skip_file_access_due_to_f2fs_bug(tracee, "/tmp"));
	EXPECT_EQ(capture.text(), "");
}

TEST_F(F2fsBug, ProbeFailuresLeaveTheWorkaroundInactiveAndRunOnce)
{
	ScopedEnv setting("GORVE_F2FS_WORKAROUND", nullptr);
	// A regular file as the temporary base: no directory can be made in it.
	write_file(dir_ / "not-a-directory", "");
	ScopedEnv base("BRISEL_TMP_DIR", (dir_ / "not-a-directory").c_str());
	write_file(dir_ / "Makefile", "");
	TestTracee tracee(0);

	CaptureStderr capture;
	EXPECT_FALSE(should_skip_file_access_due_to_f2fs_bug(tracee, (dir_ / "makefile").c_str()));
	EXPECT_FALSE(should_skip_file_access_due_to_f2fs_bug(tracee, (dir_ / "makefile").c_str()));
	EXPECT_EQ(capture.text(), "brisel warning: Unable to create temp directory for f2fs bug "
	                          "probe: Not a directory\n");
}

TEST_F(F2fsBug, TooLongTemporaryBaseIsAWarningNotACrash)
{
	ScopedEnv setting("GORVE_F2FS_WORKAROUND", nullptr);
	// It cannot be resolved, so it is used as written: 4066 characters.
	const std::string base = "/" + std::string(4065, 'b');
	ScopedEnv base_setting("BRISEL_TMP_DIR", base.c_str());
	TestTracee tracee(0);

	CaptureStderr capture;
	EXPECT_FALSE(should_skip_file_access_due_to_f2fs_bug(tracee, "/tmp"));
	EXPECT_EQ(capture.text(),
	          "brisel warning: can't canonicalize " + base + ": File name too long\n" +
	          "brisel warning: Unable to create temp directory for f2fs bug probe: File name "
	          "too long\n");
}

} // namespace
