// --tessar binds its layer directory as the guest root as well, so a root
// given before it is replaced: the real executable warns about that, and
// gives no warning when the root comes after --tessar. Every suite here
// starts the launcher, hence "Process" in its name.

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/support.h"

using testing_support::run;
using testing_support::RunResult;
using testing_support::TempDir;

namespace {

const std::string HINT = "fatal error: see `brisel --help`.\n";
const std::string VERSION_LINES = std::string("  ") + BRISEL_VERSION +
                                  "\n\nbuilt-in accelerators: process_vm = yes, "
                                  "seccomp_filter = yes\n\n \n";
const std::string IDENTITY_REPLACED = "brisel warning: option -i/-0/-S was already specified\n"
									  "brisel info: only the last -i/-0/-S option is enabled\n";

std::string real_path(const std::string &path)
{
	char resolved[PATH_MAX];
	return realpath(path.c_str(), resolved) != nullptr ? resolved : path;
}

std::string root_replaced(const std::string &earlier_root)
{
	return "brisel warning: option --tessar replaces the guest root '" + real_path(earlier_root) +
	       "' set earlier; give -r after --tessar\n";
}

struct OrderCase {
	const char *title;
	std::vector<std::string> arguments; ///< After the program name; R, L and M are replaced.
	std::vector<std::string> environment;
	int status;
	std::string out;
	std::string err; ///< R, L and M stand for the directories' real paths here too.
};

void PrintTo(const OrderCase &c, std::ostream *os)
{
	testing_support::print_title(c.title, os);
}

/// `text` with the one-letter words R, L and M (as whole arguments, or
/// "=R") replaced by the directories.
std::string fill(const std::string &text, const std::string &root, const std::string &layer,
                 const std::string &missing)
{
	if (text == "R")
		return root;
	if (text == "L")
		return layer;
	if (text == "M")
		return missing;
	if (text == "--rootfs=R")
		return "--rootfs=" + root;
	return text;
}

// -V ends parsing right after the options, so that each case shows what the
// options alone print, without launching anything.
const OrderCase order_cases[] = {
	{ "-r before --tessar",
	  { "-r", "R", "--tessar", "L", "-V" },
	  {},
	  0,
	  VERSION_LINES,
	  "replaced R" },
	{ "--rootfs before --tessar",
	  { "--rootfs=R", "--tessar", "L", "-V" },
	  {},
	  0,
	  VERSION_LINES,
	  "replaced R" },
	{ "-R before --tessar",
	  { "-R", "R", "--tessar", "L", "-V" },
	  {},
	  0,
	  VERSION_LINES,
	  "replaced R" },
	{ "-S before --tessar",
	  { "-S", "R", "--tessar", "L", "-V" },
	  {},
	  0,
	  VERSION_LINES,
	  "identity, replaced R" },
	{ "--tessar twice",
	  { "--tessar", "R", "--tessar", "L", "-V" },
	  {},
	  0,
	  VERSION_LINES,
	  "identity, replaced R" },
	{ "-r after --tessar", { "--tessar", "L", "-r", "R", "-V" }, {}, 0, VERSION_LINES, "" },
	{ "--tessar alone", { "--tessar", "L", "-V" }, {}, 0, VERSION_LINES, "" },
	{ "same root before --tessar", { "-r", "L", "--tessar", "L", "-V" }, {}, 0, VERSION_LINES, "" },
	{ "a binding is no root", { "-b", "R", "--tessar", "L", "-V" }, {}, 0, VERSION_LINES, "" },
	{ "missing layer directory replaces nothing",
	  { "-r", "R", "--tessar", "M", "-V" },
	  {},
	  1,
	  "",
	  "missing M" },
	{ "negative verbosity silences the warning",
	  { "-r", "R", "--tessar", "L", "-V" },
	  { "GORVE_VERBOSE=-1" },
	  0,
	  VERSION_LINES,
	  "" },
};

class TessarOrderProcess : public testing::TestWithParam<OrderCase> {};

TEST_P(TessarOrderProcess, WarnsWhenAnEarlierRootIsReplaced)
{
	const OrderCase &c = GetParam();
	TempDir root("brisel-root");
	TempDir layer("brisel-layer");
	const std::string missing = layer / "missing";

	std::vector<std::string> argv = { BRISEL_EXE };
	for (const std::string &argument : c.arguments)
		argv.push_back(fill(argument, root.path(), layer.path(), missing));

	std::string expected_err;
	if (c.err == "replaced R")
		expected_err = root_replaced(root.path());
	else if (c.err == "identity, replaced R")
		expected_err = IDENTITY_REPLACED + root_replaced(root.path());
	else if (c.err == "missing M")
		expected_err = "brisel warning: can't sanitize binding \"" + missing +
		               "\": No such file or directory\n" + HINT;
	else
		ASSERT_EQ(c.err, "");

	const RunResult result = run(argv, c.environment, { "GORVE_IGNORE_MISSING_BINDINGS" });
	EXPECT_EQ(result.status, c.status);
	EXPECT_EQ(result.out, c.out);
	EXPECT_EQ(result.err, expected_err);
}

INSTANTIATE_TEST_SUITE_P(Cases, TessarOrderProcess, testing::ValuesIn(order_cases));

// The order decides which directory the program is resolved in: the list of
// bindings (verbosity 1) ends with the root, and the command is looked up
// there. The command does not exist, so nothing is launched.
TEST(TessarOrderBindingsProcess, TheLastRootOptionIsTheGuestRoot)
{
	TempDir root("brisel-root");
	TempDir layer("brisel-layer");
	const std::string r = real_path(root.path());
	const std::string l = real_path(layer.path());
	const struct {
		std::vector<std::string> arguments;
		std::string guest_root;
	} cases[] = {
		{ { "-r", root.path(), "--tessar", layer.path() }, l },
		{ { "--tessar", layer.path(), "-r", root.path() }, r },
	};
	for (const auto &c : cases) {
		std::vector<std::string> argv = { BRISEL_EXE };
		argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
		argv.push_back("/no-such-program");
		const RunResult result = run(argv, { "GORVE_VERBOSE=1", "PATH=/bin" });
		SCOPED_TRACE(c.arguments[0]);
		EXPECT_EQ(result.status, 1);
		EXPECT_NE(result.err.find("brisel info: binding = " + c.guest_root + ":/\n"),
		          std::string::npos)
			<< result.err;
		EXPECT_TRUE(result.err.ends_with(HINT)) << result.err;
	}
}

} // namespace
