/*
 * Tests the --wait and --no-translate switches of the option parser. Each one sets its tracee flag
 * only when an argument equals the option name exactly, and only before the command; after the
 * command it belongs to the command. A longer name or an attached value is an unknown option, so
 * parse returns -1 with an error line.
 */
#include <gtest/gtest.h>
#include <talloc.h>

#include <string>
#include <vector>

#include "cli/cli.h"
#include "cli/cli_support.h"
#include "support/support.h"
#include "tracee/tracee.h"

using testing_support::CapturedFd;

namespace {

struct WaitCase {
	const char *title;
	std::vector<std::string> arguments; ///< After the program name.
	// The parser's result: the index of the first command word with the program name at 0, or -1
	// on error.
	int cursor;
	bool wait;
	std::string err;
};

void PrintTo(const WaitCase &c, std::ostream *os)
{
	testing_support::print_title(c.title, os);
}

class WaitOption : public testing::TestWithParam<WaitCase> {};

TEST_P(WaitOption, SetsTheFlagOnAnExactMatchOnly)
{
	const WaitCase &c = GetParam();
	testing_support::TestTracee tracee;
	const cli_testing::CommandLine command_line(c.arguments);
	CapturedFd err(2);
	// "--wait" given twice has no command, so the cursor ends at 3, past the last argument;
	// repeating the switch is not an error.
	EXPECT_EQ(command_line.parse(tracee), c.cursor);
	EXPECT_EQ(err.finish(), c.err);
	EXPECT_EQ(tracee->wait_for_program, c.wait);
}

INSTANTIATE_TEST_SUITE_P(
	Cases, WaitOption,
	testing::Values(
		WaitCase{ "not given", { "cmd" }, 1, false, "" },
		WaitCase{ "given", { "--wait", "cmd", "x" }, 2, true, "" },
		WaitCase{ "given twice", { "--wait", "--wait" }, 3, true, "" },
		WaitCase{ "belongs to the command after it", { "cmd", "--wait" }, 1, false, "" },
		WaitCase{
			"no value", { "--wait=1" }, -1, false, "brisel error: unknown option '--wait=1'.\n" },
		WaitCase{ "longer name",
                  { "--waitx" },
                  -1,
                  false,
                  "brisel error: unknown option '--waitx'.\n" }));

TEST(NoTranslateOption, SetsTheSwitchOnAnExactMatchOnly)
{
	const struct {
		std::vector<std::string> arguments;
		int cursor;
		bool untranslated;
	} cases[] = {
		{ { "cmd" }, 1, false },
		{ { "--no-translate", "cmd" }, 2, true },
		{ { "cmd", "--no-translate" }, 1, false },
		{ { "--no-translatex", "cmd" }, -1, false },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.arguments[0]);
		testing_support::TestTracee tracee;
		const cli_testing::CommandLine command_line(c.arguments);
		CapturedFd err(2);
		EXPECT_EQ(command_line.parse(tracee), c.cursor);
		(void)err.finish();
		EXPECT_EQ(tracee->untranslated, c.untranslated);
	}
}

} // namespace
