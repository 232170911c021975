/*
 * Tests that binding a host path onto a guest location that does not exist makes that location
 * appear, and that the creations are undone afterwards. Missing locations become placeholders in
 * the guest root, or are built inside a private glue directory under the temp base when the root
 * cannot be written or the don't-pollute setting is on. Freeing the exit context removes what a
 * run made. After an exit that skips clean-up, a journal sweep removes it. Each test binds through
 * a TestTracee against the fixture's root_ and temp_base_, checks the guest list and the modes of
 * what was made, then runs the clean-up and checks what is left.
 */
#include "path/glue.h"
#include "path/journal.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <talloc.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "path/binding.h"
#include "path/path_support.h"
#include "path/temp.h"
#include "support/support.h"
#include "tracee/tracee.h"

using path_support::guest_list;
using testing_support::CapturedFd;
using testing_support::exists;
using testing_support::list_dir;
using testing_support::make_dirs;
using testing_support::mode_of;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::TestTracee;
using testing_support::write_file;

namespace {

using Texts = std::vector<std::string>;

// The umask can only be read by setting it, so it is set to 0 and put back at once. Intermediate
// placeholders are expected with 0777 minus this mask; with a mask of 022 that is 0755.
mode_t current_umask()
{
	const mode_t mask = umask(0);
	umask(mask);
	return mask;
}

/// Runs what the process-exit context holds, as a normal exit would.
void exit_cleanup()
{
	// Only the children are freed and the context itself stays allocated, so later tests in the
	// same process can still attach to it.
	talloc_free_children(exit_context());
}

// Adds a host directory used as the source of the bindings.
class Glue : public path_support::PathTest {
protected:
	TempDir sdcard_{ "brisel-sdcard" };
};

TEST_F(Glue, MissingFinalLocationGetsAPlaceholderRemovedAtExit)
{
	make_dirs(in_root("mnt"));
	TestTracee tracee;
	// /mnt exists but /mnt/sd does not, so the binding needs a placeholder at /mnt/sd inside
	// root_.
	ASSERT_EQ(tracee.bind(root_.path(), { { sdcard_.path(), "/mnt/sd" } }), 0);

	// The newest binding comes first and the guest root's own binding comes last.
	EXPECT_EQ(guest_list(tracee), (Texts{ sdcard_.path() + ":/mnt/sd", root_.path() + ":/" }));
	// An empty directory without permission bits; no glue root needed.
	EXPECT_EQ(mode_of(in_root("mnt/sd")), S_IFDIR | 0);
	EXPECT_TRUE(list_dir(in_root("mnt/sd")).empty());
	// A glue object named "$glue" is attached even though nothing is made under the temp base.
	ASSERT_NE(tracee->glue, nullptr);
	EXPECT_STREQ(talloc_get_name(tracee->glue), "$glue");

	// The placeholder goes but the pre-existing /mnt stays, and the temp base holds neither a glue
	// directory nor a journal.
	exit_cleanup();
	EXPECT_FALSE(exists(in_root("mnt/sd")));
	EXPECT_TRUE(exists(in_root("mnt")));
	EXPECT_TRUE(list_dir(temp_base_.path()).empty());
}

// A final '!' keeps a final link unfollowed; the missing location is
// still looked up, and gets its placeholder of the host path's type.
TEST_F(Glue, MissingLocationWhoseFinalLinkIsKeptGetsAPlaceholderToo)
{
	make_dirs(in_root("mnt"));
	write_file(sdcard_ / "file", "x", 0644);
	TestTracee tracee;
	// The '!' is stripped from the guest path that is listed.
	ASSERT_EQ(tracee.bind(root_.path(), { { sdcard_ / "file", "/mnt/f!" } }), 0);

	EXPECT_EQ(guest_list(tracee), (Texts{ sdcard_ / "file" + ":/mnt/f", root_.path() + ":/" }));
	EXPECT_EQ(mode_of(in_root("mnt/f")), S_IFREG | 0);

	exit_cleanup();
	EXPECT_FALSE(exists(in_root("mnt/f")));
}

TEST_F(Glue, MissingIntermediateLocationsArePlaceholdersToo)
{
	TestTracee tracee;
	ASSERT_EQ(tracee.bind(root_.path(), { { sdcard_.path(), "/a/b/c" } }), 0);
	// Intermediate directories get 0777 minus the umask, while the final location gets no
	// permission bits at all.
	EXPECT_EQ(mode_of(in_root("a")), S_IFDIR | (0777 & ~current_umask()));
	EXPECT_EQ(mode_of(in_root("a/b")), S_IFDIR | (0777 & ~current_umask()));
	EXPECT_EQ(mode_of(in_root("a/b/c")), S_IFDIR | 0);

	exit_cleanup();
	// root_ ends up empty, so a, a/b and a/b/c were all removed.
	EXPECT_TRUE(list_dir(root_.path()).empty());
}

TEST_F(Glue, FilePlaceholderIsRemovedOnlyWhileEmpty)
{
	write_file(sdcard_ / "one", "1");
	write_file(sdcard_ / "two", "2");
	make_dirs(in_root("etc"));
	TestTracee tracee;
	ASSERT_EQ(tracee.bind(root_.path(), { { sdcard_ / "one", "/etc/one" },
	                                      { sdcard_ / "two", "/etc/two" },
	                                      { "/dev/null", "/etc/null" } }),
	          0);
	// A regular host file gets a regular-file placeholder of mode 0.
	EXPECT_EQ(mode_of(in_root("etc/one")), S_IFREG | 0);
	EXPECT_EQ(mode_of(in_root("etc/two")), S_IFREG | 0);
	// A device is given a regular file.
	EXPECT_EQ(mode_of(in_root("etc/null")), S_IFREG | 0);

	// Something wrote into one placeholder meanwhile: it stays.
	write_file(in_root("etc/two"), "content", 0600);

	exit_cleanup();
	// Only the placeholder that was written into remains; "one" and "null" were removed while
	// still empty.
	EXPECT_EQ(list_dir(in_root("etc")), Texts{ "two" });
}

TEST_F(Glue, DirectoryPlaceholderThatIsNoLongerEmptyStays)
{
	make_dirs(in_root("mnt"));
	TestTracee tracee;
	ASSERT_EQ(tracee.bind(root_.path(), { { sdcard_.path(), "/mnt/sd" } }), 0);
	// The placeholder has mode 0, so it must be opened up before anything can be written into it.
	ASSERT_EQ(chmod(in_root("mnt/sd").c_str(), 0700), 0);
	write_file(in_root("mnt/sd/left"), "");

	exit_cleanup();
	EXPECT_TRUE(exists(in_root("mnt/sd/left")));
}

TEST_F(Glue, UnwritableGuestRootIsGluedInAPrivateDirectory)
{
	// Nothing can be created in /proc, whoever asks.
	TestTracee tracee;
	// Because /proc is the guest root, the missing /a cannot be made there and a glue root has to
	// be used instead.
	ASSERT_EQ(tracee.bind("/proc", { { sdcard_.path(), "/a/b/c" } }), 0);

	ASSERT_NE(tracee->glue, nullptr);
	const std::string glue = tracee->glue;
	// The glue root is named after the temp base, "brisel-", this process id and "-", followed by
	// a six-character unique suffix.
	const std::string prefix = temp_base_ / ("brisel-" + std::to_string(getpid()) + "-");
	ASSERT_EQ(glue.size(), prefix.size() + 6);
	EXPECT_EQ(glue.substr(0, prefix.size()), prefix);

	// /a maps to the glue root, b and c are made inside it.
	EXPECT_EQ(guest_list(tracee), (Texts{ sdcard_.path() + ":/a/b/c", glue + ":/a", "/proc:/" }));
	// Inside the glue root, b and c get the umask-limited mode rather than mode 0.
	EXPECT_EQ(mode_of(glue + "/b"), S_IFDIR | (0777 & ~current_umask()));
	EXPECT_EQ(mode_of(glue + "/b/c"), S_IFDIR | (0777 & ~current_umask()));

	exit_cleanup();
	EXPECT_FALSE(exists(glue));
	EXPECT_TRUE(list_dir(temp_base_.path()).empty());
}

TEST_F(Glue, EveryMissingTopLevelComponentSharesTheGlueRoot)
{
	write_file(sdcard_ / "file", "");
	TestTracee tracee;
	ASSERT_EQ(tracee.bind("/proc", { { sdcard_.path(), "/a/x" }, { sdcard_ / "file", "/b/y" } }),
	          0);
	const std::string glue = tracee->glue;
	// Both missing top-level components, /a and /b, are bound to the same glue root, and each
	// binding's own entry precedes its glue entry.
	EXPECT_EQ(guest_list(tracee), (Texts{ sdcard_ / "file:/b/y", glue + ":/b",
	                                      sdcard_.path() + ":/a/x", glue + ":/a", "/proc:/" }));
	EXPECT_EQ(mode_of(glue + "/x"), S_IFDIR | (0777 & ~current_umask()));
	// The file placeholder inside the glue root is a regular file with the umask-limited mode.
	EXPECT_EQ(mode_of(glue + "/y"), S_IFREG | (0777 & ~current_umask()));
}

TEST_F(Glue, DontPolluteBindsTheLocationToTheGlueFirst)
{
	// With this setting on, nothing may be created in root_, even though /mnt/sd could be made
	// there.
	ScopedEnv setting("GORVE_DONT_POLLUTE_ROOTFS", "1");
	make_dirs(in_root("mnt"));
	TestTracee tracee(1);

	// Captures stderr so the warning and the info lines can be compared in full.
	CapturedFd capture(2);
	ASSERT_EQ(tracee.bind(root_.path(), { { sdcard_.path(), "/mnt/sd" } }), 0);
	ASSERT_NE(tracee->glue, nullptr);
	const std::string glue = tracee->glue;
	// The glue root is bound to /mnt/sd first and the sdcard binding replaces it, which yields the
	// duplicate-binding warning.
	EXPECT_EQ(capture.finish(), "brisel warning: both '" + glue + "' and '" + sdcard_.path() +
	                                "' are bound to '/mnt/sd', only the last binding is active.\n" +
	                                "brisel info: binding = " + sdcard_.path() + ":/mnt/sd\n" +
	                                "brisel info: binding = " + root_.path() + ":/\n");

	// The guest root is untouched and the glue root stays empty; the host list keeps only the two
	// real bindings.
	EXPECT_FALSE(exists(in_root("mnt/sd")));
	EXPECT_TRUE(list_dir(glue).empty());
	EXPECT_EQ(path_support::host_list(tracee),
	          (Texts{ sdcard_.path() + ":/mnt/sd", root_.path() + ":/" }));
}

TEST_F(Glue, DontPolluteStillBuildsInsideTheGlue)
{
	// An empty value still turns the setting on: root_ stays empty and /a is built in the glue
	// root.
	ScopedEnv setting("GORVE_DONT_POLLUTE_ROOTFS", "");
	TestTracee tracee;
	ASSERT_EQ(tracee.bind(root_.path(), { { sdcard_.path(), "/a/b" } }), 0);
	const std::string glue = tracee->glue;
	EXPECT_TRUE(list_dir(root_.path()).empty());
	EXPECT_EQ(guest_list(tracee),
	          (Texts{ sdcard_.path() + ":/a/b", glue + ":/a", root_.path() + ":/" }));
	EXPECT_EQ(mode_of(glue + "/b"), S_IFDIR | (0777 & ~current_umask()));
}

TEST_F(Glue, GlueRootThatCannotBeCreated)
{
	write_file(temp_base_ / "file", "");
	// The temp base is pointed at a regular file, so creating the glue root fails with ENOTDIR.
	ScopedEnv base("BRISEL_TMP_DIR", (temp_base_ / "file").c_str());
	// Resets the cached temp directory so the new variable is read.
	reset_temp_directory_for_testing();
	TestTracee tracee;

	CapturedFd capture(2);
	ASSERT_EQ(tracee.bind("/proc", { { sdcard_.path(), "/a/b" } }), 0);
	// When no glue root can be made, the binding of /a/b is dropped with a warning and only the
	// root binding survives.
	EXPECT_EQ(capture.finish(),
	          "brisel error: can't create temporary directory: Not a directory\n"
	          "brisel info: Please set BRISEL_TMP_DIR env. variable to an alternate location (with "
	          "write permission).\n"
	          "brisel error: can't create glue rootfs\n"
	          "brisel warning: sanitizing the guest path (binding) \"/a/b\": No such file or "
	          "directory\n");
	// The failure leaves no glue object attached.
	EXPECT_EQ(tracee->glue, nullptr);
	EXPECT_EQ(guest_list(tracee), Texts{ "/proc:/" });
}

TEST_F(Glue, TooLongGuestPathForTheGlueBinding)
{
	TestTracee tracee;
	// build_glue is called directly here, so the glue type is set by hand and cleared afterwards.
	tracee->glue_type = S_IFDIR;
	char host_path[PATH_MAX] = "/proc/missing";
	char guest_path[PATH_MAX + 8];
	memset(guest_path, 'g', sizeof(guest_path));
	guest_path[0] = '/';

	CapturedFd capture(2);
	// A guest path longer than PATH_MAX yields 0 and a warning instead of a binding.
	EXPECT_EQ(build_glue(tracee, guest_path, host_path, NOT_FINAL), 0u);
	EXPECT_EQ(capture.finish(), "brisel warning: installing the binding: guest path too long\n");
	tracee->glue_type = 0;
}

TEST_F(Glue, ExistingComponentCountsAsMade)
{
	make_dirs(in_root("there"));
	TestTracee tracee;
	ASSERT_EQ(tracee.bind(root_.path()), 0);
	tracee->glue_type = S_IFREG;
	char host_path[PATH_MAX];
	strcpy(host_path, in_root("there").c_str());
	// For an existing component the result is its actual type, S_IFDIR, not the S_IFREG glue type
	// that was asked for.
	EXPECT_EQ(build_glue(tracee, "/there", host_path, NOT_FINAL), static_cast<mode_t>(S_IFDIR));
	tracee->glue_type = 0;

	// Not made here, so not removed at exit either.
	exit_cleanup();
	EXPECT_TRUE(exists(in_root("there")));
}

TEST_F(Glue, ExitOfTheProcessRemovesGlueAndPlaceholdersAndTheNextSweepWhatAKillLeft)
{
	// Under Valgrind the immediate exit leaves what the exit context owns
	// allocated on purpose; memcheck counts it and its error status
	// replaces the status this test checks.
	if (testing_support::under_valgrind())
		GTEST_SKIP() << "under Valgrind the child's immediate exit is reported as a leak";
	make_dirs(in_root("mnt"));
	// Runs once ending with exit(), which runs the exit clean-up, and once with _exit(), which
	// skips it.
	for (const bool normal_exit : { true, false }) {
		SCOPED_TRACE(normal_exit ? "exit" : "_exit");
		const pid_t child = fork();
		ASSERT_GE(child, 0);
		// In the child, the exit codes 3, 4 and 5 tell which step failed.
		if (child == 0) {
			int status = 0;
			{
				// A placeholder in the guest root and a glue root.
				TestTracee tracee;
				if (tracee.bind(root_.path(), { { sdcard_.path(), "/mnt/sd" } }) != 0)
					_exit(3);
				TestTracee glued;
				if (glued.bind("/proc", { { sdcard_.path(), "/a/b" } }) != 0)
					_exit(4);
				// One glue root per tracee, and the journal.
				status = exists(in_root("mnt/sd")) && list_dir(temp_base_.path()).size() == 3 ? 0
				                                                                              : 5;
			}
			// The tracees are already out of scope here, so any removal must come from the exit
			// context or the sweep.
			if (normal_exit)
				exit(status);
			_exit(status);
		}
		int status = 0;
		ASSERT_EQ(waitpid(child, &status, 0), child);
		ASSERT_TRUE(WIFEXITED(status));
		ASSERT_EQ(WEXITSTATUS(status), 0);

		// After _exit the placeholder and the three temp entries are still there.
		EXPECT_EQ(exists(in_root("mnt/sd")), !normal_exit);
		EXPECT_EQ(list_dir(temp_base_.path()).size(), normal_exit ? 0u : 3u);

		// What an ending without clean-up left (SIGKILL, say) is the
		// journal's: its owner is gone, and the next sweep removes it all.
		SweepCounts counts = {};
		// The sweep finds the child dead and undoes three entries after _exit, and none after
		// exit().
		ASSERT_EQ(journal_sweep(&counts), 0);
		EXPECT_EQ(counts.undone, normal_exit ? 0u : 3u);
		EXPECT_FALSE(exists(in_root("mnt/sd")));
		EXPECT_TRUE(list_dir(temp_base_.path()).empty());
	}
}

} // namespace
