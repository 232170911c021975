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
using testing_support::RunResult;
using testing_support::TempDir;

namespace {

// A layer directory: the loader and the tools the launcher makes executable.
class LayerDirectory {
public:
	LayerDirectory() : dir_("tslayer-layer")
	{
		for (const char *tool : { "toybox", "awk", "linker", "sh" })
			testing_support::write_file(dir_ / ("system/bin/" + std::string(tool)), "", 0755);
		if (symlink(TSLAYER_EXE, (dir_ / "tslayer").c_str()) != 0)
			ADD_FAILURE() << "cannot link the loader into the layer directory";
	}
	[[nodiscard]] const std::string &path() const { return dir_.path(); }

private:
	TempDir dir_;
};

// Runs brisel with `arguments` after "--tessar <layer>". Under emulation the
// loader, itself emulated, may not be up within the launcher's 1000 short
// attempts when the machine is busy; the launcher then logs a count of 1001
// and the loader gives up. Only there, and only for that reason, the launch
// is tried again.
RunResult launch(const std::vector<std::string> &arguments, const std::vector<std::string> &set_env = {})
{
	const LayerDirectory layer;
	TempDir logs("tslayer-log");
	const std::string log = logs / "android.log";
	std::vector<std::string> argv = { BRISEL_EXE, "--tessar", layer.path() };
	argv.insert(argv.end(), arguments.begin(), arguments.end());
	std::vector<std::string> env = set_env;
	env.push_back("BRISEL_LOG_FILE=" + log);
	const int attempts = testing_support::under_emulation() ? 3 : 1;
	RunResult result;
	for (int attempt = 1; attempt <= attempts; attempt++) {
		unlink(log.c_str());
		result = testing_support::run(argv, env);
		const bool handed_off = testing_support::read_file(log).find("=========count is 1001") == std::string::npos;
		if (handed_off)
			break;
		if (attempt < attempts)
			std::printf("the hand-off window closed before the emulated loader was ready; trying again\n");
	}
	return result;
}

// Nothing of the loader's and no error of the launcher's on standard error
// (talloc's report of what is left at exit is the launcher's to print).
void expect_quiet(const RunResult &result)
{
	EXPECT_EQ(result.err.find("tslayer:"), std::string::npos) << result.err;
	EXPECT_EQ(result.err.find("error"), std::string::npos) << result.err;
	EXPECT_EQ(result.err.find("Warning"), std::string::npos) << result.err;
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
	const RunResult result = launch(arguments, { "TSLAYER_FIXTURE=seen" });
	EXPECT_EQ(result.status, 0);
	expect_start_seen(path, c, result.out, command);
	expect_quiet(result);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, LaunchFixtureProcess, testing::ValuesIn(FIXTURE_CASES),
                         [](const testing::TestParamInfo<FixtureCase> &param) { return std::string(param.param.name); });

TEST(LaunchEchoProcess, DynamicSystemProgramInTheHostRoot)
{
	if (testing_support::under_emulation())
		GTEST_SKIP() << "/bin/echo is a program of the host machine, not of the emulated one";
	const RunResult result = launch({ "-r", "/", "/bin/echo", "hello" });
	EXPECT_EQ(result.status, 0);
	EXPECT_EQ(result.out, "hello\n");
	expect_quiet(result);
}

// A guest root holding only a static busybox and its /bin/sh link.
class LaunchBusyboxProcess : public testing::TestWithParam<const char *> {};

TEST_P(LaunchBusyboxProcess, ShellComputes)
{
	if (testing_support::under_emulation() || access("/bin/busybox", X_OK) != 0)
		GTEST_SKIP() << "needs the host's static busybox (busybox-static), runnable natively";
	TempDir root("tslayer-root");
	testing_support::write_file(root / "bin/busybox", testing_support::read_file("/bin/busybox"), 0755);
	ASSERT_EQ(symlink("busybox", (root / "bin/sh").c_str()), 0);
	const RunResult result =
		launch({ "-r", root.path(), GetParam(), "-c", "echo $((6*7))" }, { "PATH=/usr/local/bin:/usr/bin:/bin" });
	EXPECT_EQ(result.status, 0);
	EXPECT_EQ(result.out, "42\n");
	expect_quiet(result);
}

// "sh" is found through the guest PATH; "/bin/sh" is named directly. Both
// lead through the guest's link to busybox, which picks its shell by argv[0].
INSTANTIATE_TEST_SUITE_P(Commands, LaunchBusyboxProcess, testing::Values("sh", "/bin/sh"),
                         [](const testing::TestParamInfo<const char *> &param) {
	                         return std::string(param.param[0] == '/' ? "AbsolutePath" : "GuestPath");
                         });
