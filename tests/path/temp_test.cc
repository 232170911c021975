/*
 * Covers the temporary-directory support. The base is read from BRISEL_TMP_DIR, canonicalized and
 * cached. Directories created under it are named with the process id and get mode 0700. Freeing
 * their talloc owner removes them and their contents without following links, touching a directory
 * swapped into their place, or moving the working directory. clean_temp_cwd refuses to empty
 * anything outside the base, and exit removes what the exit context owns.
 */
#include "path/temp.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <talloc.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>

#include "cli/note.h"
#include "support/support.h"

using testing_support::CapturedFd;
using testing_support::exists;
using testing_support::make_dirs;
using testing_support::make_link;
using testing_support::read_file;
using testing_support::remove_tree;
using testing_support::ScopedCwd;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

std::string current_directory()
{
	char buffer[PATH_MAX];
	// Empty when getcwd fails, for example after the working directory was removed.
	return getcwd(buffer, sizeof(buffer)) != nullptr ? buffer : "";
}

/// Temporary directories made under a private base, with diagnostics
/// named after the tool.
class TempDirectory : public testing::Test {
protected:
	// base_setting_ is declared after base_, so it can name base_'s path. Each test starts with no
	// cached base and gets the tool name restored afterwards.
	TempDirectory()
		: saved_tool_name_(global_tool_name), base_setting_("BRISEL_TMP_DIR", base_.path().c_str())
	{
		reset_temp_directory_for_testing();
		global_tool_name = "brisel";
	}
	~TempDirectory() override
	{
		reset_temp_directory_for_testing();
		global_tool_name = saved_tool_name_;
	}

	const char *saved_tool_name_;
	TempDir base_;
	ScopedEnv base_setting_;
};

TEST_F(TempDirectory, BaseIsResolvedOnceAndCached)
{
	make_dirs(base_ / "real");
	make_link("real", base_ / "link");
	ScopedEnv setting("BRISEL_TMP_DIR", (base_ / "link").c_str());
	// The reset makes the next call read the setting just changed.
	reset_temp_directory_for_testing();

	EXPECT_EQ(std::string(get_temp_directory()), base_ / "real");
	ScopedEnv changed("BRISEL_TMP_DIR", "/somewhere/else");
	// The link was resolved to "real", and changing the setting has no effect because the first
	// result is cached.
	EXPECT_EQ(std::string(get_temp_directory()), base_ / "real");
}

TEST_F(TempDirectory, UnresolvableBaseIsUsedAsWritten)
{
	ScopedEnv setting("BRISEL_TMP_DIR", (base_ / "missing").c_str());
	reset_temp_directory_for_testing();

	CapturedFd capture(2);
	EXPECT_EQ(std::string(get_temp_directory()), base_ / "missing");
	// An uncanonicalizable base is kept as written, and the warning appears once although the base
	// is read twice.
	EXPECT_EQ(std::string(get_temp_directory()), base_ / "missing");
	EXPECT_EQ(capture.finish(), "brisel warning: can't canonicalize " + base_ / "missing" +
	                                ": No such file or directory\n");
}

TEST_F(TempDirectory, DefaultBaseIsTmpWhenTheSettingIsUnsetOrEmpty)
{
	char resolved[PATH_MAX];
	ASSERT_NE(realpath("/tmp/", resolved), nullptr);
	// Expected names look like <canonical /tmp>/brisel-<pid>-<suffix>.
	const std::string prefix = std::string(resolved) + "/brisel-" + std::to_string(getpid()) + "-";
	// An unset and an empty setting both fall back to /tmp.
	for (const char *value : { static_cast<const char *>(nullptr), "" }) {
		SCOPED_TRACE(value == nullptr ? "unset" : "empty");
		ScopedEnv setting("BRISEL_TMP_DIR", value);
		reset_temp_directory_for_testing();

		CapturedFd capture(2);
		EXPECT_STREQ(get_temp_directory(), resolved);
		// The directory itself goes there too, never into "/".
		char *name = create_temp_directory(nullptr, "brisel");
		ASSERT_NE(name, nullptr);
		const std::string path = name;
		EXPECT_EQ(path.substr(0, prefix.size()), prefix);
		EXPECT_TRUE(exists(path));
		// Freeing the name removes the directory, so its lifetime follows the talloc allocation.
		talloc_free(name);
		EXPECT_FALSE(exists(path));
		EXPECT_EQ(capture.finish(), "");
	}
}

TEST_F(TempDirectory, CreatedNamedPrivateAndRemovedWithItsContents)
{
	void *parent = talloc_new(nullptr);
	char *name = create_temp_directory(parent, "brisel");
	ASSERT_NE(name, nullptr);

	const std::string prefix = base_ / ("brisel-" + std::to_string(getpid()) + "-");
	const std::string path = name;
	// Exactly 6 characters follow the pid prefix.
	ASSERT_EQ(path.size(), prefix.size() + 6);
	EXPECT_EQ(path.substr(0, prefix.size()), prefix);
	struct stat status;
	ASSERT_EQ(stat(name, &status), 0);
	EXPECT_TRUE(S_ISDIR(status.st_mode));
	// Only the owner may read, write or enter it.
	EXPECT_EQ(status.st_mode & 07777, 0700u);

	// Contents of every kind, some of them without permissions.
	make_dirs(path + "/a/b/c");
	write_file(path + "/a/b/c/file", "x", 0);
	write_file(path + "/top", "y");
	ASSERT_EQ(mkfifo((path + "/a/fifo").c_str(), 0600), 0);
	// The content includes a file without permissions, a FIFO, and a directory with mode 0 that
	// hides its children, yet removal still succeeds with no output.
	ASSERT_EQ(chmod((path + "/a/b").c_str(), 0), 0);

	const std::string before = current_directory();
	CapturedFd capture(2);
	// Freeing the parent frees the name with it, which removes the tree; the working directory is
	// checked afterwards to be unchanged.
	talloc_free(parent);
	EXPECT_EQ(capture.finish(), "");
	EXPECT_FALSE(exists(path));
	EXPECT_EQ(current_directory(), before);
}

TEST_F(TempDirectory, LinksInsideAreRemovedWithoutTouchingTheirTargets)
{
	write_file(base_ / "outside-file", "keep", 0644);
	make_dirs(base_ / "outside-dir/content");
	char *name = create_temp_directory(nullptr, "brisel");
	ASSERT_NE(name, nullptr);
	const std::string path = name;
	make_link(base_ / "outside-file", path + "/file-link");
	// Removal must unlink these links without descending into or changing their targets.
	make_link(base_ / "outside-dir", path + "/dir-link");

	talloc_free(name);
	EXPECT_FALSE(exists(path));

	struct stat status;
	ASSERT_EQ(stat((base_ / "outside-file").c_str(), &status), 0);
	// The unchanged mode shows that nothing was changed through the file link.
	EXPECT_EQ(status.st_mode & 07777, 0644u);
	ASSERT_EQ(stat((base_ / "outside-dir").c_str(), &status), 0);
	EXPECT_EQ(status.st_mode & 07777, 0755u);
	EXPECT_TRUE(exists(base_ / "outside-dir/content"));
}

TEST_F(TempDirectory, SwappedDirectoryIsNeverFollowed)
{
	// Another directory of the base, as anyone who can write the base could
	// put it in place of brisel's through a link or a rename.
	make_dirs(base_ / "victim/sub");
	write_file(base_ / "victim/file", "keep", 0640);
	write_file(base_ / "victim/sub/file", "keep", 0640);
	ASSERT_EQ(chmod((base_ / "victim").c_str(), 0750), 0);

	struct Case {
		const char *name;
		bool by_link; ///< A link in its place; else the victim renamed there.
	};
	for (const Case c : { Case{ "link", true }, Case{ "renamed directory", false } }) {
		SCOPED_TRACE(c.name);
		char *name = create_temp_directory(nullptr, "brisel");
		ASSERT_NE(name, nullptr);
		const std::string path = name;
		write_file(path + "/glue-file", "");
		// The created directory moves to "moved", and its name is taken by either a link to the
		// victim or the victim itself, before the free.
		ASSERT_EQ(rename(path.c_str(), (base_ / "moved").c_str()), 0);
		if (c.by_link)
			make_link(base_ / "victim", path);
		else
			ASSERT_EQ(rename((base_ / "victim").c_str(), path.c_str()), 0);

		talloc_free(name);

		// In the rename case the victim now sits at the created path.
		const std::string victim = c.by_link ? base_ / "victim" : path;
		EXPECT_EQ(read_file(victim + "/file"), "keep");
		EXPECT_EQ(read_file(victim + "/sub/file"), "keep");
		struct stat status;
		ASSERT_EQ(lstat(victim.c_str(), &status), 0);
		EXPECT_EQ(status.st_mode & 07777, 0750u);
		// The swap is undone and the moved original removed, so the next case starts from the same
		// base.
		if (c.by_link) {
			ASSERT_EQ(unlink(path.c_str()), 0);
		} else {
			ASSERT_EQ(rename(path.c_str(), (base_ / "victim").c_str()), 0);
		}
		ASSERT_EQ(remove_tree(base_ / "moved"), 0);
	}
}

TEST_F(TempDirectory, RemovalLeavesTheWorkingDirectoryAlone)
{
	char *name = create_temp_directory(nullptr, "brisel");
	ASSERT_NE(name, nullptr);
	const std::string path = name;
	make_dirs(path + "/sub");
	write_file(path + "/sub/file", "");

	// Even from inside the directory removed, or from one that is gone.
	make_dirs(base_ / "here");
	// The first place is unrelated, and a fresh directory is freed from it. The second is inside
	// the directory made before the loop, which is then freed from within.
	for (const std::string &place : { base_ / "here", path + "/sub" }) {
		SCOPED_TRACE(place);
		char *other = name;
		if (place != path + "/sub") {
			other = create_temp_directory(nullptr, "brisel");
			ASSERT_NE(other, nullptr);
		}
		const std::string removed = other;
		ScopedCwd cwd(place);
		CapturedFd capture(2);
		talloc_free(other);
		EXPECT_EQ(capture.finish(), "");
		EXPECT_FALSE(exists(removed));
		// Only the unrelated place can be checked afterwards, since the other one is gone.
		if (place == base_ / "here") {
			EXPECT_EQ(current_directory(), place);
		}
	}
	EXPECT_TRUE(exists(base_ / "here"));
}

TEST_F(TempDirectory, CreationFailureIsReportedWithTheHint)
{
	// A regular file as the base makes creation fail with ENOTDIR, and a hint naming the setting
	// follows the error.
	write_file(base_ / "file", "");
	ScopedEnv setting("BRISEL_TMP_DIR", (base_ / "file").c_str());
	reset_temp_directory_for_testing();

	CapturedFd capture(2);
	EXPECT_EQ(create_temp_directory(nullptr, "brisel"), nullptr);
	EXPECT_EQ(capture.finish(),
	          "brisel error: can't create temporary directory: Not a directory\n"
	          "brisel info: Please set BRISEL_TMP_DIR env. variable to an alternate location "
	          "(with write permission).\n");
}

TEST_F(TempDirectory, CleaningRefusesOutsideTheBase)
{
	TempDir elsewhere("brisel-elsewhere");
	write_file(elsewhere / "precious", "");
	ScopedCwd cwd(elsewhere.path());

	CapturedFd capture(2);
	// The working directory is outside the base, so 1 is returned, the error is printed and the
	// content is kept.
	EXPECT_EQ(clean_temp_cwd(), 1);
	EXPECT_EQ(capture.finish(), "brisel error: trying to remove a directory outside of '" +
	                                base_.path() + "', please report this error.\n");
	EXPECT_TRUE(exists(elsewhere / "precious"));
}

TEST_F(TempDirectory, CleaningRefusesASiblingThatOnlySharesThePrefix)
{
	// The base "<dir>/tmp" and the current directory "<dir>/tmpfoo".
	make_dirs(base_ / "tmp");
	// "tmpfoo" begins with the bytes of "tmp", so the check must compare whole components, not a
	// string prefix.
	make_dirs(base_ / "tmpfoo");
	write_file(base_ / "tmpfoo/precious", "");
	ScopedEnv setting("BRISEL_TMP_DIR", (base_ / "tmp").c_str());
	reset_temp_directory_for_testing();
	ScopedCwd cwd(base_ / "tmpfoo");

	CapturedFd capture(2);
	EXPECT_EQ(clean_temp_cwd(), 1);
	EXPECT_NE(capture.finish().find("trying to remove a directory outside of"), std::string::npos);
	EXPECT_TRUE(exists(base_ / "tmpfoo/precious"));
}

TEST_F(TempDirectory, CleaningEmptiesTheCurrentDirectoryOnly)
{
	make_dirs(base_ / "work/keep/inner/deeper");
	write_file(base_ / "work/keep/inner/file", "", 0);
	write_file(base_ / "work/plain", "");
	ScopedCwd cwd(base_ / "work");

	CapturedFd capture(2);
	// Nested content, including a file with no permissions, is removed, while the directory itself
	// is kept and stays current.
	EXPECT_EQ(clean_temp_cwd(), 0);
	EXPECT_EQ(capture.finish(), "");
	EXPECT_TRUE(exists(base_ / "work"));
	EXPECT_FALSE(exists(base_ / "work/keep"));
	EXPECT_FALSE(exists(base_ / "work/plain"));
	EXPECT_EQ(current_directory(), base_ / "work");
}

TEST_F(TempDirectory, ExitRemovesWhatTheExitContextOwnsAndImmediateExitDoesNot)
{
	// Under Valgrind the immediate exit leaves what the exit context owns
	// allocated on purpose; memcheck counts it and its error status
	// replaces the status this test checks.
	if (testing_support::under_valgrind())
		GTEST_SKIP() << "under Valgrind the child's immediate exit is reported as a leak";
	// Each run forks a child that creates a directory, sends its name through the pipe and exits.
	// exit runs the exit-time cleanup, so the directory is gone; _exit skips it, so the directory
	// remains.
	for (const bool normal_exit : { true, false }) {
		int channel[2];
		ASSERT_EQ(pipe(channel), 0);
		const pid_t child = fork();
		ASSERT_GE(child, 0);
		if (child == 0) {
			close(channel[0]);
			char *name = create_temp_directory(nullptr, "brisel");
			// Statuses 3 and 4 tell a creation failure and a pipe failure apart from success.
			if (name == nullptr)
				_exit(3);
			write_file(std::string(name) + "/content", "");
			const std::string text = name;
			if (write(channel[1], text.c_str(), text.size()) != static_cast<ssize_t>(text.size()))
				_exit(4);
			close(channel[1]);
			if (normal_exit)
				exit(0);
			_exit(0);
		}
		close(channel[1]);
		char buffer[PATH_MAX] = {};
		// The buffer is zeroed and one byte is held back, so the name read is always terminated.
		const ssize_t count = read(channel[0], buffer, sizeof(buffer) - 1);
		close(channel[0]);
		int status = 0;
		ASSERT_EQ(waitpid(child, &status, 0), child);
		ASSERT_TRUE(WIFEXITED(status));
		ASSERT_EQ(WEXITSTATUS(status), 0);
		ASSERT_GT(count, 0);
		EXPECT_EQ(exists(buffer), !normal_exit) << (normal_exit ? "exit" : "_exit");
	}
}

} // namespace
