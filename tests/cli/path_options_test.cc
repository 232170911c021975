/*
 * Tests the launcher's root and binding options in two ways: through the option parser on an
 * in-process tracee record, and by running the built executable. In-process cases parse a
 * CommandLine against a TestTracee, then check the guest root, the pending binding list and the
 * text captured from standard error. Process cases check the exit status and both output streams.
 * The pending list comes back newest first, so expectations list the bindings in reverse option
 * order. A missing root makes parsing return -1, while a missing binding host path only warns.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "cli/cli_support.h"
#include "path/binding.h"
#include "path/path_support.h"
#include "support/support.h"
#include "tracee/tracee.h"

using cli_testing::CommandLine;
using path_support::pending_list;
using testing_support::CapturedFd;
using testing_support::run;
using testing_support::TempDir;
using testing_support::TestTracee;

namespace {

TEST(RootOption, BindsTheGuestRoot)
{
	TempDir root;
	for (const std::vector<std::string> &arguments :
	     { std::vector<std::string>{ "-r", root.path(), "cmd" },
	       std::vector<std::string>{ "--rootfs=" + root.path(), "cmd" },
	       std::vector<std::string>{ "-r " + root.path(), "cmd" } }) {
		TestTracee tracee;
		// parse returns the index of the first command word, with the program name at index 0, so
		// it equals arguments.size(): "-r", path, "cmd" gives 3, and the single argument "-r
		// <path>" followed by "cmd" gives 2.
		EXPECT_EQ(CommandLine(arguments).parse(tracee), static_cast<int>(arguments.size()));
		EXPECT_EQ(std::string(get_root(tracee)), root.path());
		// Pending bindings are written "host:guest"; -r alone adds exactly one, its directory at
		// the guest "/".
		EXPECT_EQ(pending_list(tracee), std::vector<std::string>{ root.path() + ":/" });
	}
}

TEST(RootOption, MissingRootStopsStartUp)
{
	TestTracee tracee;
	CapturedFd capture(2);
	// The warning names the refused path, and -1 tells the caller that start-up cannot go on.
	EXPECT_EQ(CommandLine({ "-r", "/nonexistent-root", "cmd" }).parse(tracee), -1);
	EXPECT_EQ(capture.finish(), "brisel warning: can't sanitize binding \"/nonexistent-root\": No "
	                            "such file or directory\n");
}

TEST(BindOption, SplitsAtTheFirstColon)
{
	TempDir host;
	const std::string h = host.path();
	TestTracee tracee;
	const CommandLine command_line({ "-b", h + ":/b:/c", "-b", h, "--bind=" + h + ":/x", "-m",
	                                 h + ":/y", "--mount=" + h + ":/z", "cmd" });
	EXPECT_EQ(command_line.parse(tracee), 9);
	// Newest first. "h:/b:/c" splits at its first colon, giving the guest "/b:/c". A bare "h" is
	// bound at its own place as "h:h". -m and --mount give the same entries as -b and --bind.
	EXPECT_EQ(pending_list(tracee), (std::vector<std::string>{ h + ":/z", h + ":/y", h + ":/x",
	                                                           h + ":" + h, h + ":/b:/c" }));
}

TEST(BindOption, MissingHostPathIsOnlyAWarning)
{
	TempDir host;
	TestTracee tracee;
	CapturedFd capture(2);
	// 5 is still the index of "cmd": the refused binding is dropped, and the options after it are
	// parsed as usual.
	EXPECT_EQ(CommandLine({ "-b", "/nonexistent-host:/x", "-b", host.path(), "cmd" }).parse(tracee),
	          5);
	EXPECT_EQ(capture.finish(), "brisel warning: can't sanitize binding \"/nonexistent-host\": No "
	                            "such file or directory\n");
	EXPECT_EQ(pending_list(tracee), std::vector<std::string>{ host.path() + ":" + host.path() });
}

// Starts the launcher itself, hence "Process" in the suite name.
TEST(PathOptionsProcess, RealExecutable)
{
	// With a missing root and no command, the run ends with status 1, the warning and the help
	// hint on standard error.
	const auto missing_root = run({ BRISEL_EXE, "-r", "/nonexistent-root" });
	EXPECT_EQ(missing_root.status, 1);
	EXPECT_EQ(missing_root.out, "");
	EXPECT_EQ(missing_root.err, "brisel warning: can't sanitize binding \"/nonexistent-root\": No "
	                            "such file or directory\n"
	                            "fatal error: see `brisel --help`.\n");

	// A refused binding does not stop the options that follow.
	const auto missing_bind = run({ BRISEL_EXE, "-b", "/nonexistent-host", "-h" });
	EXPECT_EQ(missing_bind.status, 0);
	EXPECT_EQ(missing_bind.out, "");
	EXPECT_EQ(missing_bind.err, "brisel warning: can't sanitize binding \"/nonexistent-host\": No "
	                            "such file or directory\n");

	// The second argument of run is extra environment; with this variable set, the missing binding
	// gives no warning at all.
	const auto ignored = run({ BRISEL_EXE, "-b", "/nonexistent-host", "-h" },
	                         { "GORVE_IGNORE_MISSING_BINDINGS=1" });
	EXPECT_EQ(ignored.status, 0);
	EXPECT_EQ(ignored.err, "");
}

// Starts the launcher itself, hence "Process" in the suite name.
TEST(ProgramLookupProcess, EveryLineOfAFailedLookupIsAnError)
{
	TempDir root_dir;
	// The root holds an empty usr/bin and an executable home/user/local, so "local" exists only in
	// the working directory given by -w.
	testing_support::make_dirs(root_dir / "usr/bin");
	testing_support::write_file(root_dir / "home/user/local", "", 0755);
	char root[PATH_MAX];
	// The report prints the resolved root, so the expected text is built from realpath rather than
	// the temporary directory's own spelling.
	ASSERT_NE(realpath(root_dir.path().c_str(), root), nullptr);
	const std::string context = std::string(" not found (root = ") + root +
	                            ", cwd = /home/user, $PATH=";
	const std::string hint = "fatal error: see `brisel --help`.\n";

	const struct {
		const char *command;
		std::string err;
	} cases[] = {
		// Found only in the working directory: the report and its hint.
		{ "local", "brisel error: 'local'" + context + "/usr/bin)\n" +
		               "brisel error: to execute a local program, use the './' prefix, "
		               "for example: ./local\n" +
		               hint },
		// A command with a slash is not searched for: no search list.
		{ "/bin/nothing", "brisel error: '/bin/nothing'" + context + "(null))\n" + hint },
	};
	// Verbosity -1 must hide none of these lines, so each case is checked at both 0 and -1.
	for (const char *verbose : { "0", "-1" }) {
		for (const auto &c : cases) {
			// PATH=/usr/bin is the search list printed in the report; the root directory's usr/bin
			// is empty, so no search finds either command.
			const auto result = run({ BRISEL_EXE, "-r", root, "-w", "/home/user", c.command },
			                        { "PATH=/usr/bin", std::string("GORVE_VERBOSE=") + verbose,
			                          "GORVE_F2FS_WORKAROUND=0" });
			EXPECT_EQ(result.status, 1) << c.command << " at verbosity " << verbose;
			EXPECT_EQ(result.out, "");
			EXPECT_EQ(result.err, c.err) << c.command << " at verbosity " << verbose;
		}
	}
}

} // namespace
