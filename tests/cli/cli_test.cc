#include "cli/cli.h"
#include "cli/cli_support.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <talloc.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cli/gorve.h"
#include "cli/note.h"
#include "support/support.h"
#include "tracee/tracee.h"

using testing_support::CapturedFd;
using testing_support::ChildFailure;
using testing_support::run;
using testing_support::run_program;
using testing_support::RunRequest;
using testing_support::RunResult;
using testing_support::TempDir;
using testing_support::under_emulation;
using testing_support::under_valgrind;

namespace {

const std::string HINT = "fatal error: see `brisel --help`.\n";
const std::string VERSION_LINES = std::string("  ") + BRISEL_VERSION +
                                  "\n\nbuilt-in accelerators: process_vm = yes, "
                                  "seccomp_filter = yes\n\n \n";

std::string unknown(const std::string &argument)
{
	return "brisel error: unknown option '" + argument + "'.\n";
}

// ---------------------------------------------------------------------------
// The real executable. Every suite here starts another program, so its name
// ends in "Process" (see README: such tests are left out where the emulator
// cannot start a second ARM program).

struct CommandCase {
	const char *title;
	std::vector<std::string> arguments; ///< After the program name.
	std::vector<std::string> environment;
	int status;
	std::string out;
	std::string err;
};

void PrintTo(const CommandCase &c, std::ostream *os)
{
	testing_support::print_title(c.title, os);
}

// Cases whose outcome stays the same once the start-up stages that lead to
// the launch exist: each ends in the parser, through -V or -h, or through a
// failure before any command would be looked up.
const CommandCase command_cases[] = {
	{ "no arguments", {}, {}, 1, "", HINT },
	{ "unknown option", { "-x" }, {}, 1, "", unknown("-x") + HINT },
	{ "unknown long option", { "--bogus", "/bin/true" }, {}, 1, "", unknown("--bogus") + HINT },
	{ "lone dash", { "-" }, {}, 1, "", unknown("-") + HINT },
	{ "no end-of-options marker", { "--", "/bin/true" }, {}, 1, "", unknown("--") + HINT },
	{ "missing value",
	  { "-w" },
	  {},
	  1,
	  "",
	  "brisel error: missing value for option '-w'.\n" + HINT },
	{ "missing value after other options",
	  { "--kill-on-exit", "-w" },
	  {},
	  1,
	  "",
	  "brisel error: missing value for option '-w'.\n" + HINT },
	{ "long name needs '='", { "--pwd" }, {}, 1, "", HINT },
	{ "long name does not take the next argument", { "--cwd", "/x", "-V" }, {}, 1, "", HINT },
	{ "short name with '=' is unknown", { "-w=/x" }, {}, 1, "", unknown("-w=/x") + HINT },
	{ "value flag without separator", { "-wx" }, {}, 1, "", unknown("-wx") + HINT },
	{ "flag with trailing text", { "-hx" }, {}, 1, "", unknown("-hx") + HINT },
	{ "flag with a value", { "--kill-on-exit=1" }, {}, 1, "", unknown("--kill-on-exit=1") + HINT },
	{ "-V", { "-V" }, {}, 0, VERSION_LINES, "" },
	{ "--version", { "--version" }, {}, 0, VERSION_LINES, "" },
	{ "--about", { "--about" }, {}, 0, VERSION_LINES, "" },
	{ "-h", { "-h" }, {}, 0, "", "" },
	{ "--help", { "--help" }, {}, 0, "", "" },
	{ "--usage", { "--usage" }, {}, 0, "", "" },
	{ "nothing after -h is examined", { "-h", "--bogus", "-w" }, {}, 0, "", "" },
	{ "nothing after -V is examined", { "-V", "--bogus" }, {}, 0, VERSION_LINES, "" },
	{ "options before -h are examined", { "--bogus", "-h" }, {}, 1, "", unknown("--bogus") + HINT },
	{ "value from the next argument may begin with '-'",
	  { "-w", "-x", "-V" },
	  {},
	  0,
	  VERSION_LINES,
	  "" },
	{ "-h taken as the value of -w", { "-w", "-h", "-V" }, {}, 0, VERSION_LINES, "" },
	{ "value in the same argument after a blank", { "-w /x", "-V" }, {}, 0, VERSION_LINES, "" },
	{ "value after '='", { "--pwd=/x", "--cwd=/y", "-V" }, {}, 0, VERSION_LINES, "" },
	{ "flag option then -V", { "--kill-on-exit", "-V" }, {}, 0, VERSION_LINES, "" },
	{ "negative verbosity keeps errors",
	  { "-x" },
	  { "GORVE_VERBOSE=-1" },
	  1,
	  "",
	  unknown("-x") + HINT },
	{ "text verbosity", { "-x" }, { "GORVE_VERBOSE=loud" }, 1, "", unknown("-x") + HINT },
};

class CommandLineProcess : public testing::TestWithParam<CommandCase> {};

TEST_P(CommandLineProcess, ExitStatusAndOutputs)
{
	const CommandCase &c = GetParam();
	std::vector<std::string> argv = { BRISEL_EXE };
	argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
	// The talloc leak report is on: any memory left at exit would show up in
	// standard error and fail the comparison.
	const RunResult result = run(argv, c.environment);
	EXPECT_EQ(result.status, c.status) << c.title;
	EXPECT_EQ(result.out, c.out) << c.title;
	EXPECT_EQ(result.err, c.err) << c.title;
}

INSTANTIATE_TEST_SUITE_P(Cases, CommandLineProcess, testing::ValuesIn(command_cases));

TEST(StartUpProcess, HintUsesTheBaseNameOfTheInvokedName)
{
	TempDir dir;
	const std::string link = dir / "other-launcher";
	ASSERT_EQ(symlink(BRISEL_EXE, link.c_str()), 0);

	RunResult result = run({ link });
	EXPECT_EQ(result.status, 1);
	EXPECT_EQ(result.out, "");
	EXPECT_EQ(result.err, "fatal error: see `other-launcher --help`.\n");

	// Diagnostics keep the tool name; only the hint uses the invoked name.
	result = run({ link, "-x" });
	EXPECT_EQ(result.status, 1);
	EXPECT_EQ(result.err, unknown("-x") + "fatal error: see `other-launcher --help`.\n");
}

TEST(StartUpProcess, HintUsesTheLastComponentOfArgumentZero)
{
	// Valgrind starts a traced program with its path as argument zero (and
	// cannot start one with an empty argument vector): what this test
	// checks does not exist there.
	if (under_valgrind())
		GTEST_SKIP() << "Valgrind replaces argument zero with the program's path";
	RunRequest request;
	request.program = BRISEL_EXE;
	request.argv = { "/opt/some/dir/renamed" };
	const RunResult result = run_program(request);
	EXPECT_EQ(result.status, 1);
	EXPECT_EQ(result.out, "");
	EXPECT_EQ(result.err, "fatal error: see `renamed --help`.\n");
}

TEST(StartUpProcess, HintUsesTheBaseNameOfArgumentZeroEvenWhenEmpty)
{
	// Valgrind starts a traced program with its path as argument zero (and
	// cannot start one with an empty argument vector): what this test
	// checks does not exist there.
	if (under_valgrind())
		GTEST_SKIP() << "Valgrind replaces argument zero with the program's path";
	// An empty argv[0], or one ending in '/', has an empty base name: the
	// hint names exactly that.
	const std::string empty_name_hint = "fatal error: see ` --help`.\n";
	const struct {
		std::vector<std::string> argv;
		std::string err;
	} cases[] = {
		{ { "" }, empty_name_hint },
		{ { "/opt/dir/" }, empty_name_hint },
		{ { "/" }, empty_name_hint },
		{ { "dir/", "-x" }, unknown("-x") + empty_name_hint },
		{ { "renamed" }, "fatal error: see `renamed --help`.\n" },
	};
	for (const auto &c : cases) {
		RunRequest request;
		request.program = BRISEL_EXE;
		request.argv = c.argv;
		ChildFailure failure;
		const RunResult result = run_program(request, &failure);
		ASSERT_EQ(failure.step, "") << strerror(failure.error);
		EXPECT_EQ(result.status, 1) << c.argv[0];
		EXPECT_EQ(result.out, "");
		EXPECT_EQ(result.err, c.err) << c.argv[0];
	}
}

TEST(StartUpProcess, WithoutArgumentZeroTheHintNamesBrisel)
{
	if (under_valgrind())
		GTEST_SKIP() << "Valgrind cannot start a program with an empty argument vector";
	// An empty argument vector: kernels before 5.18 start the program with
	// argc 0, where there is no name to take and the tool's own name stands
	// in; later ones turn it into a single empty argument, whose empty base
	// name the hint then shows.
	RunRequest request;
	request.program = BRISEL_EXE;
	ChildFailure failure;
	const RunResult result = run_program(request, &failure);
	ASSERT_EQ(failure.step, "") << strerror(failure.error);
	EXPECT_EQ(result.status, 1);
	EXPECT_EQ(result.out, "");
	EXPECT_TRUE(result.err == HINT || result.err == "fatal error: see ` --help`.\n") << result.err;

	// Run directly by a kernel that makes the empty argument, the hint must
	// show the empty name (under qemu-user the emulator may put a name of
	// its own in argv[0]).
	utsname system;
	int major = 0;
	int minor = 0;
	if (!under_emulation() && uname(&system) == 0 &&
	    sscanf(system.release, "%d.%d", &major, &minor) == 2 &&
	    (major > 5 || (major == 5 && minor >= 18))) {
		EXPECT_EQ(result.err, "fatal error: see ` --help`.\n");
	}
}

TEST(StartUpProcess, RefusesToRunUnderADebugger)
{
	RunRequest request;
	request.program = BRISEL_EXE;
	request.argv = { BRISEL_EXE, "-V" };
	request.traced = true;
	// LeakSanitizer cannot inspect a process that is being traced and would
	// add its own complaint; the check under test happens before any
	// allocation anyway.
	const char *asan = getenv("ASAN_OPTIONS");
	request.set_env = { std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") +
		                ":detect_leaks=0" };

	ChildFailure failure;
	const RunResult result = run_program(request, &failure);
	if (failure.step == "ptrace" && under_emulation())
		GTEST_SKIP() << "qemu-user does not implement ptrace (" << strerror(failure.error)
					 << "), so no tracer can be attached to the launcher";
	ASSERT_EQ(failure.step, "") << strerror(failure.error);

	// The tool name is not known yet when the check runs: the prefix has an
	// empty name and the line begins with a blank. -V is never reached.
	EXPECT_EQ(result.status, 1);
	EXPECT_EQ(result.out, "");
	EXPECT_EQ(result.err, " error: debugger detected\n" + HINT);
}

// ---------------------------------------------------------------------------
// The parser itself, in this process.

struct ParseCase {
	const char *title;
	std::vector<std::string> arguments; ///< After the program name.
	int cursor;                         ///< Expected result.
	const char *cwd;                    ///< Expected working directory, or nullptr.
	std::string err;
	bool kill_on_exit = false;
	bool exit_failure = true;
	std::string out = "";
};

void PrintTo(const ParseCase &c, std::ostream *os)
{
	testing_support::print_title(c.title, os);
}

const ParseCase parse_cases[] = {
	{ "nothing to parse", {}, 1, nullptr, "" },
	{ "command first", { "cmd", "-x" }, 1, nullptr, "" },
	{ "empty argument ends parsing", { "", "-x" }, 1, nullptr, "" },
	{ "value as next argument", { "-w", "/x", "cmd", "-x" }, 3, "/x", "" },
	{ "value after a blank", { "-w /x", "cmd" }, 2, "/x", "" },
	{ "only the first blank separates", { "-w /x y", "cmd" }, 2, "/x y", "" },
	{ "value after '='", { "--pwd=/x" }, 2, "/x", "" },
	{ "second long name", { "--cwd=/y", "cmd" }, 2, "/y", "" },
	{ "empty value after '='", { "--pwd=" }, 2, "", "" },
	{ "empty next argument is a value", { "-w", "" }, 3, "", "" },
	{ "value beginning with '-'", { "-w", "-x" }, 3, "-x", "" },
	{ "last occurrence wins", { "-w", "/a", "--cwd=/b", "-w /c", "-w", "/d" }, 7, "/d", "" },
	{ "flag option", { "--kill-on-exit", "cmd" }, 2, nullptr, "", true },
	{ "'=' form of a short name", { "-w=/x" }, -1, nullptr, unknown("-w=/x") },
	{ "long name without '='", { "--pwd", "/x" }, -1, nullptr, "" },
	{ "missing value", { "-w" }, -1, nullptr, "brisel error: missing value for option '-w'.\n" },
	{ "lone dash", { "-", "cmd" }, -1, nullptr, unknown("-") },
	{ "double dash", { "--", "cmd" }, -1, nullptr, unknown("--") },
	{ "flag followed by text", { "--kill-on-exitx" }, -1, nullptr, unknown("--kill-on-exitx") },
	{ "effects before a failure stay",
	  { "-w", "/x", "--kill-on-exit", "-y" },
	  -1,
	  "/x",
	  unknown("-y"),
	  true },
	{ "-h stops parsing", { "--kill-on-exit", "-h", "--bogus" }, -1, nullptr, "", true, false },
	{ "-V prints and stops parsing",
	  { "-V", "--bogus" },
	  -1,
	  nullptr,
	  "",
	  false,
	  false,
	  VERSION_LINES },
	{ "-h as a value", { "-w", "-h" }, 3, "-h", "" },
};

class ParseConfig : public testing::TestWithParam<ParseCase> {
protected:
	void SetUp() override
	{
		saved_tool_name_ = global_tool_name;
		exit_failure = true;
	}
	void TearDown() override
	{
		global_tool_name = saved_tool_name_;
		exit_failure = true;
	}

	testing_support::TestTracee tracee_;
	const char *saved_tool_name_ = nullptr;
};

TEST_P(ParseConfig, CursorEffectsAndMessages)
{
	const ParseCase &c = GetParam();
	const cli_testing::CommandLine command_line(c.arguments);

	CapturedFd out(1);
	CapturedFd err(2);
	const int cursor = command_line.parse(tracee_);
	const std::string err_text = err.finish();
	const std::string out_text = out.finish();

	EXPECT_EQ(cursor, c.cursor) << c.title;
	EXPECT_EQ(err_text, c.err) << c.title;
	EXPECT_EQ(out_text, c.out) << c.title;
	if (c.cwd == nullptr) {
		EXPECT_EQ(tracee_->fs->cwd, nullptr) << c.title;
	} else {
		ASSERT_NE(tracee_->fs->cwd, nullptr) << c.title;
		EXPECT_STREQ(tracee_->fs->cwd, c.cwd) << c.title;
		EXPECT_STREQ(talloc_get_name(tracee_->fs->cwd), "$cwd") << c.title;
		EXPECT_EQ(talloc_parent(tracee_->fs->cwd), tracee_->fs) << c.title;
	}
	EXPECT_EQ(tracee_->kill_on_exit, c.kill_on_exit) << c.title;
	EXPECT_EQ(exit_failure, c.exit_failure) << c.title;
}

INSTANTIATE_TEST_SUITE_P(Cases, ParseConfig, testing::ValuesIn(parse_cases));

TEST(GorveCli, FetchingTheTableSetsTheToolName)
{
	const char *saved = global_tool_name;
	global_tool_name = nullptr;
	const Cli *cli = get_gorve_cli(nullptr);
	ASSERT_NE(cli, nullptr);
	EXPECT_STREQ(cli->name, "brisel");
	EXPECT_STREQ(global_tool_name, "brisel");
	EXPECT_STREQ(cli->banner, " ");
	EXPECT_STREQ(cli->trailer, " ");
	EXPECT_STREQ(cli->version, BRISEL_VERSION);
	global_tool_name = saved;
}

struct VerboseCase {
	const char *text;
	int level;
};

const VerboseCase verbose_cases[] = {
	{ "0", 0 },
	{ "2", 2 },
	{ "-1", -1 },
	{ "", 0 },
	{ "loud", 0 },
	{ "3x", 3 },
	{ " 4", 4 },
	{ "+5", 5 },
	{ "0x10", 0 },
	{ "010", 10 },
	{ "2147483647", INT_MAX },
	{ "-2147483648", INT_MIN },
	{ "4294967295", INT_MAX },
	{ "99999999999999999999", INT_MAX },
	{ "-99999999999999999999", INT_MIN },
};

TEST(VerboseLevel, Base10Saturated)
{
	for (const auto &c : verbose_cases)
		EXPECT_EQ(verbose_level(c.text), c.level) << '"' << c.text << '"';
}

} // namespace
