// The ptrace pass-through tracer of the workload benchmarks (bench/tracer.cc)
// is the anchor that brisel's workloads are compared with: it must trace
// without changing what the program does. Each case runs a shell command
// under the tracer and compares output, error output and status with a
// direct run of the same command, and with the result it must have; the
// tracer's count tells which processes it saw making calls, so a tracer that
// did not follow a fork (or saw nothing) fails too.

#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "support/support.h"

namespace {

using testing_support::RunResult;
using testing_support::TempDir;

struct TracerCase {
	const char *name;
	const char *script; ///< Run by /bin/sh -c.
	const char *out;
	const char *err;    ///< nullptr: whatever the shell says (its own words for a signal).
	int status;         ///< As RunResult gives it: 128 + N for signal N.
	unsigned processes; ///< At least this many processes made calls.
};

// Only /bin/sh and /bin/echo, which busybox also provides (the ARM kernel's
// system). A shell runs a command that is not its last in a child, and each
// side of a pipe: where `processes` is 2 or more, only a tracer that
// followed the forks saw them make calls.
constexpr TracerCase TRACER_CASES[] = {
	{ "OutputsAndExitStatus", "echo out; echo err >&2; exit 7", "out\n", "err\n", 7, 1 },
	{ "ChildOfAFork", "/bin/echo child; /bin/sh -c 'exit 3'; echo parent $?", "child\nparent 3\n",
	  "", 0, 2 },
	{ "ChildrenInAPipe", "echo a b c | /bin/sh -c 'read x y z; echo $z $y $x'", "c b a\n", "", 0,
	  3 },
	{ "SignalToAHandler", "trap 'echo caught; exit 5' USR1; kill -USR1 $$; sleep 5", "caught\n", "",
	  5, 1 },
	{ "KilledBySignal", "kill -TERM $$", "", "", 128 + SIGTERM, 1 },
	{ "ChildKilledBySignal", "/bin/sh -c 'kill -KILL $$'; echo status $?", "status 137\n", nullptr,
	  0, 2 },
};

class TracerProcess : public ::testing::TestWithParam<TracerCase> {};

TEST_P(TracerProcess, PassesTheProgramThroughUnchanged)
{
	if (testing_support::under_emulation())
		GTEST_SKIP() << "ptrace is not available under the emulator";
	const TracerCase &c = GetParam();
	TempDir scratch("brisel-tracer-test");
	const std::string count = scratch / "count";

	const RunResult direct = testing_support::run({ "/bin/sh", "-c", c.script });
	const RunResult traced = testing_support::run(
		{ BENCH_TRACER_EXE, "--count=" + count, "/bin/sh", "-c", c.script });

	EXPECT_EQ(direct.out, c.out);
	EXPECT_EQ(direct.status, c.status);
	EXPECT_EQ(traced.out, c.out);
	EXPECT_EQ(traced.err, direct.err);
	if (c.err != nullptr) {
		EXPECT_EQ(traced.err, c.err);
	}
	EXPECT_EQ(traced.status, c.status);

	// "stops N\nprocesses M\n"
	unsigned long long stops = 0;
	unsigned processes = 0;
	ASSERT_EQ(sscanf(testing_support::read_file(count).c_str(), "stops %llu processes %u", &stops,
	                 &processes),
	          2);
	EXPECT_GE(processes, c.processes);
	// Every call has an entry and an exit stop; a shell makes dozens.
	EXPECT_GE(stops, 40u);
}

INSTANTIATE_TEST_SUITE_P(Cases, TracerProcess, ::testing::ValuesIn(TRACER_CASES),
                         [](const ::testing::TestParamInfo<TracerCase> &param) {
							 return param.param.name;
						 });

TEST(TracerUsageProcess, RefusesAMissingCommand)
{
	const RunResult result = testing_support::run({ BENCH_TRACER_EXE });
	EXPECT_EQ(result.status, 2);
	EXPECT_NE(result.err.find("usage"), std::string::npos);
}

TEST(TracerUsageProcess, ProgramThatCannotBeExecutedGives127)
{
	if (testing_support::under_emulation())
		GTEST_SKIP() << "ptrace is not available under the emulator";
	const RunResult result = testing_support::run(
		{ BENCH_TRACER_EXE, "/nonexistent/brisel-tracer-test" });
	EXPECT_EQ(result.status, 127);
	EXPECT_NE(result.err.find("brisel-tracer-test"), std::string::npos);
}

} // namespace
