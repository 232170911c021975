// The loader's widening of a faked root's modes (layer/widen.h), called
// directly: which entries of a host path it widens, that it never goes
// through a symbolic link or touches another user's entries, that it puts
// the modes back, and that its journal lines are the launcher's, so that
// the launcher's sweep undoes a change whose process died.

#include "layer/widen.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "path/journal.h"
#include "path/temp.h"
#include "support/support.h"

using testing_support::exists;
using testing_support::make_dirs;
using testing_support::make_link;
using testing_support::mode_bits;
using testing_support::read_file;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

std::string inode_of(const std::string &path)
{
	struct stat status;
	if (lstat(path.c_str(), &status) != 0)
		return "missing";
	return std::to_string(static_cast<unsigned long long>(status.st_dev)) + " " +
	       std::to_string(static_cast<unsigned long long>(status.st_ino));
}

// What a call that creates or removes a name needs, and one that reads or
// writes the file it names.
constexpr WidenNeeds NAMES = { 0100, 0300, 0, 0 };
constexpr WidenNeeds CONTENT = { 0100, 0100, 0600, 0700 };

class Widen : public testing::Test {
protected:
	Widen()
	{
		reset_temp_directory_for_testing();
		reset_journal_for_testing();
	}
	~Widen() override
	{
		reset_journal_for_testing();
		reset_temp_directory_for_testing();
	}

	[[nodiscard]] WidenPlace place() const { return WidenPlace{ base_.path().c_str(), geteuid() }; }
	[[nodiscard]] std::string journal() const
	{
		return base_ / ("brisel-journal-" + std::to_string(geteuid()));
	}

	TempDir base_{ "brisel-widen-base" };
	ScopedEnv setting_{ "BRISEL_TMP_DIR", base_.path().c_str() };
	TempDir dir_{ "brisel-widen" };
};

// Each case: the tree's modes, the path, what the call needs, and the
// modes while widened.
struct WidenCase {
	const char *title;
	unsigned directory_mode; ///< dir_/d
	unsigned file_mode;      ///< dir_/d/f
	const char *path;        ///< below dir_
	WidenNeeds needs;
	unsigned directory_widened;
	unsigned file_widened;
	size_t changes;
};

const WidenCase WIDEN_CASES[] = {
	{ "a new name in a read-only directory", 0555, 0644, "d/new", NAMES, 0755, 0644, 1 },
	{ "a name removed from a read-only directory", 0555, 0644, "d/f", NAMES, 0755, 0644, 1 },
	{ "a write-only file read", 0755, 0200, "d/f", CONTENT, 0755, 0600, 1 },
	{ "a directory without search", 0600, 0400, "d/f", CONTENT, 0700, 0600, 2 },
	{ "a directory with every owner bit", 0755, 0644, "d", CONTENT, 0755, 0644, 0 },
	{ "set-id and sticky bits kept", 01555, 04200, "d/f", CONTENT, 01555, 04600, 1 },
	{ "nothing lacking", 0755, 0644, "d/f", CONTENT, 0755, 0644, 0 },
};

TEST_F(Widen, WidensWhatTheCallNeedsAndPutsItBack)
{
	for (const WidenCase &c : WIDEN_CASES) {
		SCOPED_TRACE(c.title);
		const std::string d = dir_ / "d";
		make_dirs(d);
		write_file(d + "/f", "x");
		ASSERT_EQ(chmod((d + "/f").c_str(), c.file_mode), 0);
		ASSERT_EQ(chmod(d.c_str(), c.directory_mode), 0);

		WidenSet set = {};
		const int added = widen_path(place(), (dir_ / c.path).c_str(), c.needs, &set);
		EXPECT_EQ(added, static_cast<int>(c.changes));
		EXPECT_EQ(set.count, c.changes);
		EXPECT_EQ(mode_bits(d), c.directory_widened);
		EXPECT_EQ(mode_bits(d + "/f"), c.file_widened);
		// Journalled, one change for each entry, with its mode before and
		// after.
		EXPECT_EQ(exists(journal()), c.changes > 0);
		if (c.changes > 0) {
			const std::string text = read_file(journal());
			EXPECT_EQ(text.rfind("brisel-journal 1\n", 0), 0u) << text;
			if (c.directory_widened != c.directory_mode) {
				char line[64];
				snprintf(line, sizeof(line), "m 40000 %o %o ", c.directory_mode,
				         c.directory_widened);
				EXPECT_NE(text.find(line + d + "\ni "), std::string::npos) << text;
			}
		}

		widen_restore(place(), &set);
		EXPECT_EQ(set.count, 0u);
		EXPECT_EQ(mode_bits(d), c.directory_mode);
		EXPECT_EQ(mode_bits(d + "/f"), c.file_mode);
		// Nothing is live any more: the journal is gone.
		EXPECT_FALSE(exists(journal()));
		ASSERT_EQ(chmod(d.c_str(), 0700), 0);
		EXPECT_EQ(testing_support::remove_tree(d), 0);
	}
}

// A directory listed: the last component is a directory that cannot be
// read, and the call acts on it.
TEST_F(Widen, DirectoryItselfWhenTheCallActsOnIt)
{
	make_dirs(dir_ / "d");
	ASSERT_EQ(chmod((dir_ / "d").c_str(), 0300), 0);
	WidenSet set = {};
	EXPECT_EQ(widen_path(place(), (dir_ / "d").c_str(), CONTENT, &set), 1);
	EXPECT_EQ(mode_bits(dir_ / "d"), 0700u);
	widen_restore(place(), &set);
	EXPECT_EQ(mode_bits(dir_ / "d"), 0300u);
	ASSERT_EQ(chmod((dir_ / "d").c_str(), 0700), 0);
}

// A symbolic link ends the walk, in the middle of the path or at its end:
// what it leads to (here outside the walked tree) keeps its mode.
TEST_F(Widen, NeverThroughALink)
{
	make_dirs(dir_ / "outside");
	write_file(dir_ / "outside/secret", "s");
	ASSERT_EQ(chmod((dir_ / "outside/secret").c_str(), 0200), 0);
	ASSERT_EQ(chmod((dir_ / "outside").c_str(), 0500), 0);
	make_dirs(dir_ / "inside");
	make_link("../outside", dir_ / "inside/dir-link");
	make_link("../outside/secret", dir_ / "inside/file-link");

	for (const char *path : { "inside/dir-link/secret", "inside/file-link" }) {
		SCOPED_TRACE(path);
		WidenSet set = {};
		EXPECT_EQ(widen_path(place(), (dir_ / path).c_str(), CONTENT, &set), 0);
		EXPECT_EQ(set.count, 0u);
		EXPECT_EQ(mode_bits(dir_ / "outside"), 0500u);
		EXPECT_EQ(mode_bits(dir_ / "outside/secret"), 0200u);
		widen_restore(place(), &set);
	}
	EXPECT_FALSE(exists(journal()));
	ASSERT_EQ(chmod((dir_ / "outside").c_str(), 0700), 0);
}

// Only the real user's entries: another user's are left as they are.
TEST_F(Widen, AnotherUsersEntriesAreLeft)
{
	make_dirs(dir_ / "d");
	write_file(dir_ / "d/f", "x");
	ASSERT_EQ(chmod((dir_ / "d/f").c_str(), 0200), 0);
	ASSERT_EQ(chmod((dir_ / "d").c_str(), 0555), 0);
	const WidenPlace other = { base_.path().c_str(), geteuid() + 4242 };
	WidenSet set = {};
	EXPECT_EQ(widen_path(other, (dir_ / "d/f").c_str(), CONTENT, &set), 0);
	EXPECT_EQ(widen_path(other, (dir_ / "d/new").c_str(), NAMES, &set), 0);
	EXPECT_EQ(set.count, 0u);
	EXPECT_EQ(mode_bits(dir_ / "d"), 0555u);
	EXPECT_EQ(mode_bits(dir_ / "d/f"), 0200u);
	EXPECT_FALSE(exists(journal()));
	ASSERT_EQ(chmod((dir_ / "d").c_str(), 0700), 0);
}

// Two calls that need the same entry share its change: the first to end
// leaves it widened for the other. A mode the program set meanwhile stays.
TEST_F(Widen, SharedChangesAndTheProgramsOwnMode)
{
	make_dirs(dir_ / "d");
	write_file(dir_ / "d/f", "x");
	ASSERT_EQ(chmod((dir_ / "d/f").c_str(), 0200), 0);
	ASSERT_EQ(chmod((dir_ / "d").c_str(), 0555), 0);

	WidenSet first = {};
	WidenSet second = {};
	EXPECT_EQ(widen_path(place(), (dir_ / "d/new").c_str(), NAMES, &first), 1);
	EXPECT_EQ(widen_path(place(), (dir_ / "d/other").c_str(), NAMES, &second), 1);
	// A call that walks through a live change relies on it as well.
	EXPECT_EQ(widen_path(place(), (dir_ / "d/f").c_str(), CONTENT, &second), 2);
	EXPECT_EQ(mode_bits(dir_ / "d"), 0755u);
	EXPECT_EQ(mode_bits(dir_ / "d/f"), 0600u);
	// One change of the directory, recorded once.
	const std::string text = read_file(journal());
	EXPECT_EQ(text.find("c 1 m 40000 555 755 "), text.rfind("c 1 m 40000 555 755 ")) << text;
	EXPECT_NE(text.find("c 2 m 100000 200 600 "), std::string::npos) << text;

	widen_restore(place(), &first);
	EXPECT_EQ(mode_bits(dir_ / "d"), 0755u);
	ASSERT_EQ(chmod((dir_ / "d/f").c_str(), 0640), 0);
	widen_restore(place(), &second);
	EXPECT_EQ(mode_bits(dir_ / "d"), 0555u);
	EXPECT_EQ(mode_bits(dir_ / "d/f"), 0640u);
	EXPECT_FALSE(exists(journal()));
	ASSERT_EQ(chmod((dir_ / "d").c_str(), 0700), 0);
}

// A process that dies with its change live: the launcher's sweep finds the
// owner gone and puts the mode back, trusting the journal's lines that the
// loader wrote. A change the launcher holds meanwhile is numbered apart.
TEST_F(Widen, LaunchersSweepUndoesADeadProcesssChange)
{
	make_dirs(dir_ / "held");
	ASSERT_EQ(chmod((dir_ / "held").c_str(), 0500), 0);
	ASSERT_EQ(journal_change_mode((dir_ / "held").c_str(),
	                              [](mode_t mode) -> mode_t { return (mode & 07777) | 0700; }),
	          1);
	make_dirs(dir_ / "d");
	ASSERT_EQ(chmod((dir_ / "d").c_str(), 0555), 0);
	const std::string entry = inode_of(dir_ / "d");

	fflush(nullptr);
	const pid_t child = fork();
	if (child == 0) {
		WidenSet set = {};
		const int added = widen_path(place(), (dir_ / "d/new").c_str(), NAMES, &set);
		_exit(added == 1 && mode_bits(dir_ / "d") == 0755 ? 0 : 1);
	}
	int status = 0;
	ASSERT_EQ(waitpid(child, &status, 0), child);
	ASSERT_TRUE(WIFEXITED(status));
	EXPECT_EQ(WEXITSTATUS(status), 0);
	EXPECT_EQ(mode_bits(dir_ / "d"), 0755u);
	const std::string text = read_file(journal());
	EXPECT_NE(text.find("c 2 m 40000 555 755 " + (dir_ / "d") + "\ni 2 " + entry + " 755\no 2 " +
	                    std::to_string(child) + " "),
	          std::string::npos)
		<< text;

	SweepCounts counts = {};
	EXPECT_EQ(journal_sweep(&counts), 0);
	EXPECT_EQ(counts.undone, 1u);
	EXPECT_EQ(counts.kept, 1u);
	EXPECT_EQ(mode_bits(dir_ / "d"), 0555u);
	EXPECT_EQ(mode_bits(dir_ / "held"), 0700u);
	EXPECT_EQ(journal_release(Change::MODE, (dir_ / "held").c_str()), 0);
	EXPECT_EQ(mode_bits(dir_ / "held"), 0500u);
	EXPECT_FALSE(exists(journal()));
	ASSERT_EQ(chmod((dir_ / "d").c_str(), 0700), 0);
	ASSERT_EQ(chmod((dir_ / "held").c_str(), 0700), 0);
}

// A name with the bytes a journal line escapes (a blank, '%', a newline,
// DEL; a byte above 0x7f stays as it is): the loader writes it as the
// launcher does, and the launcher's sweep finds the entry by it and puts
// its mode back.
TEST_F(Widen, EscapedNamesAreReadBackByTheLaunchersSweep)
{
	const std::string name = "brisel-widen a%b\nc\x7f\xc3\xa9";
	const std::string escaped = "brisel-widen%20a%25b%0Ac%7F\xc3\xa9";
	const std::string directory = dir_ / name;
	make_dirs(directory);
	ASSERT_EQ(chmod(directory.c_str(), 0555), 0);

	fflush(nullptr);
	const pid_t child = fork();
	if (child == 0) {
		WidenSet set = {};
		const int added = widen_path(place(), (directory + "/new").c_str(), NAMES, &set);
		_exit(added == 1 && mode_bits(directory) == 0755 ? 0 : 1);
	}
	int status = 0;
	ASSERT_EQ(waitpid(child, &status, 0), child);
	ASSERT_TRUE(WIFEXITED(status));
	EXPECT_EQ(WEXITSTATUS(status), 0);
	const std::string text = read_file(journal());
	EXPECT_NE(text.find("c 1 m 40000 555 755 " + (dir_ / escaped) + "\n"), std::string::npos)
		<< text;

	SweepCounts counts = {};
	EXPECT_EQ(journal_sweep(&counts), 0);
	EXPECT_EQ(counts.undone, 1u);
	EXPECT_EQ(counts.dropped, 0u);
	EXPECT_EQ(mode_bits(directory), 0555u);
	EXPECT_FALSE(exists(journal()));
	ASSERT_EQ(chmod(directory.c_str(), 0700), 0);
}

// Another launch that meets the widened entry while the call runs shares
// the change: the loader leaves the mode to it, and the last owner to go
// puts it back.
TEST_F(Widen, ALaunchThatSharesTheChangeKeepsIt)
{
	make_dirs(dir_ / "d");
	ASSERT_EQ(chmod((dir_ / "d").c_str(), 0555), 0);
	WidenSet set = {};
	ASSERT_EQ(widen_path(place(), (dir_ / "d/new").c_str(), NAMES, &set), 1);

	int joined[2];
	int finish[2];
	ASSERT_EQ(pipe(joined), 0);
	ASSERT_EQ(pipe(finish), 0);
	fflush(nullptr);
	const pid_t launch = fork();
	if (launch == 0) {
		reset_journal_for_testing();
		const int status = journal_change_mode((dir_ / "d").c_str(), [](mode_t mode) -> mode_t {
			return (mode & 07177) | 0700;
		});
		const char answer = status == 1 ? 'y' : 'n';
		(void)!write(joined[1], &answer, 1);
		char done;
		(void)!read(finish[0], &done, 1);
		_exit(0);
	}
	char answer = 0;
	ASSERT_EQ(read(joined[0], &answer, 1), 1);
	EXPECT_EQ(answer, 'y');

	widen_restore(place(), &set);
	EXPECT_EQ(mode_bits(dir_ / "d"), 0755u);
	const std::string text = read_file(journal());
	EXPECT_NE(text.find("\nr 1 " + std::to_string(getpid()) + " "), std::string::npos) << text;
	EXPECT_EQ(text.find("\nd 1\n"), std::string::npos) << text;

	(void)!write(finish[1], "x", 1);
	int status = 0;
	EXPECT_EQ(waitpid(launch, &status, 0), launch);
	for (const int fd : { joined[0], joined[1], finish[0], finish[1] })
		close(fd);
	SweepCounts counts = {};
	EXPECT_EQ(journal_sweep(&counts), 0);
	EXPECT_EQ(counts.undone, 1u);
	EXPECT_EQ(mode_bits(dir_ / "d"), 0555u);
	EXPECT_FALSE(exists(journal()));
	ASSERT_EQ(chmod((dir_ / "d").c_str(), 0700), 0);
}

// Threads that need the same directory at once: each finds it widened for
// as long as it relies on it, and the last one puts it back.
TEST_F(Widen, ThreadsShareTheirChanges)
{
	make_dirs(dir_ / "d");
	ASSERT_EQ(chmod((dir_ / "d").c_str(), 0555), 0);
	const std::string path = dir_ / "d/new";
	std::atomic<int> narrow_while_held{ 0 };
	std::atomic<int> not_added{ 0 };
	std::vector<std::thread> threads;
	for (int t = 0; t < 4; t++) {
		threads.emplace_back([&] {
			for (int i = 0; i < 100; i++) {
				WidenSet set = {};
				if (widen_path(place(), path.c_str(), NAMES, &set) != 1)
					not_added++;
				if (mode_bits(dir_ / "d") != 0755)
					narrow_while_held++;
				widen_restore(place(), &set);
			}
		});
	}
	for (std::thread &thread : threads)
		thread.join();
	EXPECT_EQ(not_added.load(), 0);
	EXPECT_EQ(narrow_while_held.load(), 0);
	EXPECT_EQ(mode_bits(dir_ / "d"), 0555u);
	EXPECT_FALSE(exists(journal()));
	ASSERT_EQ(chmod((dir_ / "d").c_str(), 0700), 0);
}

// A child of fork neither relies on nor puts back its parent's live
// change: the parent's call still finds the entry widened, and puts it back.
TEST_F(Widen, AForkChildLeavesItsParentsChanges)
{
	make_dirs(dir_ / "d");
	ASSERT_EQ(chmod((dir_ / "d").c_str(), 0555), 0);
	WidenSet set = {};
	ASSERT_EQ(widen_path(place(), (dir_ / "d/new").c_str(), NAMES, &set), 1);

	fflush(nullptr);
	const pid_t child = fork();
	if (child == 0) {
		WidenSet own = {};
		const int added = widen_path(place(), (dir_ / "d/other").c_str(), NAMES, &own);
		widen_restore(place(), &own);
		WidenSet copy = set;
		widen_restore(place(), &copy);
		_exit(added == 0 && mode_bits(dir_ / "d") == 0755 ? 0 : 1);
	}
	int status = 0;
	ASSERT_EQ(waitpid(child, &status, 0), child);
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
	EXPECT_EQ(mode_bits(dir_ / "d"), 0755u);
	// The child released nothing that was not its own.
	const std::string text = read_file(journal());
	EXPECT_EQ(text.find("\nr 1 " + std::to_string(child) + " "), std::string::npos) << text;
	widen_restore(place(), &set);
	EXPECT_EQ(mode_bits(dir_ / "d"), 0555u);
	EXPECT_FALSE(exists(journal()));
	ASSERT_EQ(chmod((dir_ / "d").c_str(), 0700), 0);
}

// A journal that is not this user's private file is not written, and
// nothing is widened.
TEST_F(Widen, ForeignJournalRefused)
{
	write_file(journal(), "brisel-journal 1\n");
	ASSERT_EQ(chmod(journal().c_str(), 0644), 0);
	make_dirs(dir_ / "d");
	ASSERT_EQ(chmod((dir_ / "d").c_str(), 0555), 0);
	WidenSet set = {};
	EXPECT_EQ(widen_path(place(), (dir_ / "d/new").c_str(), NAMES, &set), -EPERM);
	EXPECT_EQ(set.count, 0u);
	EXPECT_EQ(mode_bits(dir_ / "d"), 0555u);
	EXPECT_EQ(read_file(journal()), "brisel-journal 1\n");
	ASSERT_EQ(chmod((dir_ / "d").c_str(), 0700), 0);
}

} // namespace
