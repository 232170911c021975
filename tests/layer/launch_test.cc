// brisel and tslayer together, end to end: the real launcher resolves the
// command, hands the load script to the real loader from a layer directory,
// and the program runs. Each launch costs the launcher's five-second pause,
// so every case is a test of its own (CTest runs them side by side).

#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "layer/layer_support.h"
#include "support/support.h"

using namespace layer_testing;
using testing_support::LayerDirectory;
using testing_support::RunResult;
using testing_support::TempDir;

namespace {

/// What one launch left: its outputs and status, and the launcher's
/// progress lines (the Android log stand-in), which tell how the hand-off
/// went when a launch fails.
struct Launched {
	RunResult result;
	std::string log;
};

// Runs brisel with `arguments` after "--tessar <layer>", once: the launcher
// keeps offering the load script for five seconds while the loader lives,
// which covers a loader slow to start on a busy or emulated machine.
Launched launch(const std::vector<std::string> &arguments,
                const std::vector<std::string> &set_env = {})
{
	const LayerDirectory layer(TSLAYER_EXE, 0755);
	TempDir logs("tslayer-log");
	const std::string log = logs / "android.log";
	std::vector<std::string> argv = { BRISEL_EXE, "--tessar", layer.path() };
	argv.insert(argv.end(), arguments.begin(), arguments.end());
	std::vector<std::string> env = set_env;
	env.push_back("BRISEL_LOG_FILE=" + log);
	Launched launched;
	launched.result = testing_support::run(argv, env);
	launched.log = testing_support::read_file(log);
	return launched;
}

// The hand-off went through, and nothing of the loader's and no error of
// the launcher's is on standard error (talloc's report of what is left at
// exit is the launcher's to print).
void expect_quiet(const Launched &launched)
{
	EXPECT_NE(launched.log.find("pass_processinfo2loader =========count is "), std::string::npos)
		<< launched.log;
	EXPECT_EQ(launched.log.find("sendto failed"), std::string::npos) << launched.log;
	const std::string &err = launched.result.err;
	EXPECT_EQ(err.find("tslayer:"), std::string::npos) << err;
	EXPECT_EQ(err.find("error"), std::string::npos) << err;
	EXPECT_EQ(err.find("Warning"), std::string::npos) << err;
}

} // namespace

class LaunchFixtureProcess : public testing::TestWithParam<FixtureCase> {};

TEST_P(LaunchFixtureProcess, ProgramSeesItsArgumentsAndStart)
{
	const FixtureCase &c = GetParam();
	const std::string skip = fixture_skip_reason(c);
	if (!skip.empty())
		GTEST_SKIP() << skip;
	const std::string path = fixture(c.name);
	const std::vector<std::string> command = { path, "first", "two words", "" };
	std::vector<std::string> arguments = { "-r", "/" };
	arguments.insert(arguments.end(), command.begin(), command.end());
	const Launched launched = launch(arguments, { "TSLAYER_FIXTURE=seen" });
	EXPECT_EQ(launched.result.status, 0) << launched.log;
	expect_start_seen(path, c, launched.result.out, command);
	expect_quiet(launched);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, LaunchFixtureProcess, testing::ValuesIn(FIXTURE_CASES),
                         [](const testing::TestParamInfo<FixtureCase> &param) {
							 return std::string(param.param.name);
						 });

TEST(LaunchEchoProcess, DynamicSystemProgramInTheHostRoot)
{
	if (testing_support::under_emulation())
		GTEST_SKIP() << "/bin/echo is a program of the host machine, not of the emulated one";
	const Launched launched = launch({ "-r", "/", "/bin/echo", "hello" });
	EXPECT_EQ(launched.result.status, 0) << launched.log;
	EXPECT_EQ(launched.result.out, "hello\n");
	expect_quiet(launched);
}

// A guest root holding only a static busybox and its /bin/sh link.
class LaunchBusyboxProcess : public testing::TestWithParam<const char *> {};

TEST_P(LaunchBusyboxProcess, ShellComputes)
{
	if (testing_support::under_emulation() || access("/bin/busybox", X_OK) != 0)
		GTEST_SKIP() << "needs the host's static busybox (busybox-static), runnable natively";
	TempDir root("tslayer-root");
	testing_support::copy_file("/bin/busybox", root / "bin/busybox", 0755);
	ASSERT_EQ(symlink("busybox", (root / "bin/sh").c_str()), 0);
	const Launched launched = launch({ "-r", root.path(), GetParam(), "-c", "echo $((6*7))" },
	                                 { "PATH=/usr/local/bin:/usr/bin:/bin" });
	EXPECT_EQ(launched.result.status, 0) << launched.log;
	EXPECT_EQ(launched.result.out, "42\n");
	expect_quiet(launched);
}

// "sh" is found through the guest PATH; "/bin/sh" is named directly. Both
// lead through the guest's link to busybox, which picks its shell by argv[0].
INSTANTIATE_TEST_SUITE_P(Commands, LaunchBusyboxProcess, testing::Values("sh", "/bin/sh"),
                         [](const testing::TestParamInfo<const char *> &param) {
							 return std::string(param.param[0] == '/' ? "AbsolutePath"
	                                                                  : "GuestPath");
						 });
