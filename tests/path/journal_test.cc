/*
 * Tests a journal that records each filesystem change (a widened mode, a placeholder, a private
 * directory) before making it. Each change is tied to owner processes, identified by pid and start
 * time, and is undone when the last owner releases it or when a sweep finds every owner gone.
 * in_other_process stands in for a separate launch by forking and resetting the child's journal
 * state. own_start lets tests write owner lines by hand. The fixture points BRISEL_TMP_DIR at a
 * fresh base directory and resets both the temp and journal caches around each test. Later tests
 * cover shared ownership across processes and users, undo that leaves later edits alone, and
 * refusal of journals that are not this user's private file in the expected form.
 */
#include "path/journal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "path/temp.h"
#include "support/support.h"

using testing_support::CapturedFd;
using testing_support::exists;
using testing_support::list_dir;
using testing_support::make_dirs;
using testing_support::make_link;
using testing_support::mode_bits;
using testing_support::read_file;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

// Adds owner rwx for directories or rw for files, and keeps the special bits, owner execute and
// all group and other bits. 02500 gives 0700 | 02100 = 02700; a file at 04500 gives 04700.
mode_t widened(mode_t mode)
{
	return (S_ISDIR(mode) ? 0700 : 0600) | (mode & 07177);
}

/// The start time of this process as the journal writes it.
uint64_t own_start()
{
	// Relative to /proc, as the journal reads it: under an emulator,
	// "/proc/self/stat" by name is the emulator's own rendering.
	const int proc = open("/proc", O_PATH | O_DIRECTORY | O_CLOEXEC);
	const int fd = openat(proc, (std::to_string(getpid()) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
	char buffer[1024] = {};
	const ssize_t length = read(fd, buffer, sizeof(buffer) - 1);
	close(fd);
	close(proc);
	const std::string text(buffer, length > 0 ? static_cast<size_t>(length) : 0);
	// The command name can hold spaces and ')', so parsing starts after the last ')'; +2 lands on
	// field 3.
	const char *field = strrchr(text.c_str(), ')') + 2;
	// 19 hops past spaces move from field 3 to field 22, the start time.
	for (int number = 3; number < 22; number++)
		field = strchr(field, ' ') + 1;
	return strtoull(field, nullptr, 10);
}

/// Runs `body` in a child process and returns its exit status (or 128 +
/// the signal): another launch, as far as the journal can tell.
template <typename Body> int in_other_process(Body body)
{
	// Flushes stdio before forking so buffered output is not written twice.
	fflush(nullptr);
	const pid_t child = fork();
	if (child == 0) {
		// Clears the inherited journal state so the child acts as a new launch with its own
		// ownership.
		reset_journal_for_testing();
		_exit(body());
	}
	int status = 0;
	// Retries until waitpid succeeds, for example after an interruption.
	while (waitpid(child, &status, 0) < 0) {
	}
	return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class Journal : public testing::Test {
protected:
	// The members, including the BRISEL_TMP_DIR setting, are built before this body runs, so the
	// reset picks up the new base.
	Journal()
	{
		reset_temp_directory_for_testing();
		reset_journal_for_testing();
	}
	~Journal() override
	{
		reset_journal_for_testing();
		reset_temp_directory_for_testing();
	}

	[[nodiscard]] std::string journal() const { return read_file(journal_path()); }

	TempDir base_{ "brisel-base" };
	// Declared after base_ because it reads base_'s path.
	ScopedEnv setting_{ "BRISEL_TMP_DIR", base_.path().c_str() };
	TempDir dir_{ "brisel-journalled" };
};

TEST_F(Journal, ChangeIsRecordedFirstAndUndoneAtRelease)
{
	make_dirs(dir_ / "narrow");
	ASSERT_EQ(chmod((dir_ / "narrow").c_str(), 02500), 0);

	// A return of 1 means a change was made and recorded.
	ASSERT_EQ(journal_change_mode((dir_ / "narrow").c_str(), widened), 1);
	EXPECT_EQ(mode_bits(dir_ / "narrow"), 02700u);
	const std::string text = journal();
	// The journal starts with its header and a change line: id 1, kind m, type bits 40000, old
	// mode 2500, new mode 2700, then the path.
	EXPECT_EQ(text.rfind("brisel-journal 1\nc 1 m 40000 2500 2700 " + (dir_ / "narrow") + "\n", 0),
	          0u)
		<< text;
	// Asked again, nothing new: this process holds the share already.
	EXPECT_EQ(journal_change_mode((dir_ / "narrow").c_str(), widened), 0);

	// Releasing the last share restores 02500 and deletes the journal, and a second release finds
	// nothing, giving -ENOENT.
	EXPECT_EQ(journal_release(Change::MODE, (dir_ / "narrow").c_str()), 0);
	EXPECT_EQ(mode_bits(dir_ / "narrow"), 02500u);
	EXPECT_FALSE(exists(journal_path())) << "nothing live: the journal goes";
	EXPECT_EQ(journal_release(Change::MODE, (dir_ / "narrow").c_str()), -ENOENT);
	// Restores owner write so the directory can be removed when the test ends.
	ASSERT_EQ(chmod((dir_ / "narrow").c_str(), 0700), 0);
}

TEST_F(Journal, NothingIsChangedThroughALinkAtAnyComponent)
{
	TempDir host("brisel-host");
	make_dirs(host / "sub");
	ASSERT_EQ(chmod((host / "sub").c_str(), 0500), 0);
	make_link(host.path(), dir_ / "link");

	// The link sits at the last component in one path and at an inner component in the other, and
	// both must be refused.
	for (const std::string &path : { dir_ / "link", dir_ / "link/sub" }) {
		SCOPED_TRACE(path);
		EXPECT_LT(journal_change_mode(path.c_str(), widened), 0);
		EXPECT_LT(journal_make_placeholder((path + "/new").c_str(), S_IFDIR | 0), 0);
	}
	EXPECT_EQ(mode_bits(host / "sub"), 0500u);
	EXPECT_FALSE(exists(host / "new"));
	EXPECT_FALSE(exists(host / "sub/new"));
	// A refused change writes no record and so creates no journal.
	EXPECT_FALSE(exists(journal_path())) << "refused changes leave no journal behind";
	ASSERT_EQ(chmod((host / "sub").c_str(), 0700), 0);
}

TEST_F(Journal, ChangesAreSharedAndUndoneWhenTheLastOwnerIsGone)
{
	make_dirs(dir_ / "shared");
	ASSERT_EQ(chmod((dir_ / "shared").c_str(), 0500), 0);
	const std::string path = dir_ / "shared";
	ASSERT_EQ(journal_change_mode(path.c_str(), widened), 1);

	// Another launch finds the mode as it wants it, and relies on the change
	// too instead of taking 0700 for the original; it ends without
	// releasing (killed): the change stays for this process.
	struct stat status;
	// The other process passes the current device, inode and mode to journal_may_share before
	// relying on the widened mode.
	ASSERT_EQ(stat(path.c_str(), &status), 0);
	// The child ends without releasing, so its share counts as a dead owner.
	EXPECT_EQ(in_other_process([&] {
				  if (!journal_may_share(status.st_dev, status.st_ino, status.st_mode))
					  return 1;
				  return journal_change_mode(path.c_str(), widened) == 1 ? 0 : 2;
			  }),
	          0);
	EXPECT_EQ(mode_bits(path), 0700u);

	// Now this process releases: the other owner is dead, the change goes.
	ASSERT_EQ(journal_release(Change::MODE, path.c_str()), 0);
	EXPECT_EQ(mode_bits(path), 0500u);
	ASSERT_EQ(chmod(path.c_str(), 0700), 0);
}

TEST_F(Journal, LiveOwnerKeepsTheChangeAfterTheFirstRelease)
{
	make_dirs(dir_ / "shared");
	ASSERT_EQ(chmod((dir_ / "shared").c_str(), 0500), 0);
	const std::string path = dir_ / "shared";

	// The other process makes the change and hands this one a share of it,
	// as the launcher does with its program, then releases its own.
	ASSERT_EQ(in_other_process([&] {
				  // journal_share_with gives the parent a share of the child's change before the
				  // child releases its own.
				  if (journal_change_mode(path.c_str(), widened) != 1 ||
		              journal_share_with(getppid()) != 0)
					  return 1;
				  return journal_release(Change::MODE, path.c_str()) == 0 ? 0 : 2;
			  }),
	          0);
	EXPECT_EQ(mode_bits(path), 0700u) << "this process still relies on it";
	SweepCounts counts = {};
	// The sweep keeps the change because this process, a live owner, still holds it.
	ASSERT_EQ(journal_sweep(&counts), 0);
	EXPECT_EQ(counts.kept, 1u);
	EXPECT_EQ(mode_bits(path), 0700u);

	// A share handed over is released like one's own.
	ASSERT_EQ(journal_release(Change::MODE, path.c_str()), 0);
	EXPECT_EQ(mode_bits(path), 0500u);
	ASSERT_EQ(chmod(path.c_str(), 0700), 0);
}

TEST_F(Journal, UnprivilegedLaunchesShareWhatTheyNeed)
{
	// Switching to another uid needs root.
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root to act as another user";
	// The uid under which both launches run.
	constexpr uid_t user = 65534;
	// The guest's /data of mode 0000, owned by the user who launches.
	make_dirs(dir_ / "data");
	write_file(dir_ / "data/file", "x", 0600);
	// The user needs its own base for the journal and ownership of the data it widens.
	for (const std::string &path : { dir_.path(), base_.path(), dir_ / "data", dir_ / "data/file" })
		ASSERT_EQ(chown(path.c_str(), user, user), 0);
	ASSERT_EQ(chmod((dir_ / "data").c_str(), 0), 0);
	const std::string data = dir_ / "data";

	// A widens /data and keeps running; B starts, relies on it as well;
	// A ends; B still reads the file; B ends and /data is narrow again.
	int to_a[2];
	int from_a[2];
	ASSERT_EQ(pipe(to_a), 0);
	ASSERT_EQ(pipe(from_a), 0);
	fflush(nullptr);
	// A widens /data and then waits on a pipe until the parent lets it end.
	const pid_t a = fork();
	if (a == 0) {
		reset_journal_for_testing();
		// The group is set before the user, since the group can no longer be changed once root is
		// dropped.
		if (setresgid(user, user, user) != 0 || setresuid(user, user, user) != 0)
			_exit(10);
		char byte = journal_change_mode(data.c_str(), widened) == 1 ? 'w' : 'f';
		(void)!write(from_a[1], &byte, 1);
		(void)!read(to_a[0], &byte, 1);
		_exit(journal_release(Change::MODE, data.c_str()) == 0 ? 0 : 11);
	}
	char byte = 0;
	ASSERT_EQ(read(from_a[0], &byte, 1), 1);
	ASSERT_EQ(byte, 'w');

	int to_b[2];
	int from_b[2];
	ASSERT_EQ(pipe(to_b), 0);
	ASSERT_EQ(pipe(from_b), 0);
	const pid_t b = fork();
	if (b == 0) {
		reset_journal_for_testing();
		if (setresgid(user, user, user) != 0 || setresuid(user, user, user) != 0)
			_exit(10);
		// B sees the mode A left, checks it with journal_may_share, then takes its own share with
		// journal_change_mode.
		struct stat status;
		if (lstat(data.c_str(), &status) != 0 ||
		    !journal_may_share(status.st_dev, status.st_ino, status.st_mode) ||
		    journal_change_mode(data.c_str(), widened) != 1)
			_exit(12);
		char next = 's';
		(void)!write(from_b[1], &next, 1);
		(void)!read(to_b[0], &next, 1);
		// Access is tested only after A has ended, so it shows that B's share kept /data open.
		const bool readable = access((data + "/file").c_str(), R_OK) == 0;
		if (journal_release(Change::MODE, data.c_str()) != 0)
			_exit(13);
		_exit(readable ? 0 : 14);
	}
	ASSERT_EQ(read(from_b[0], &byte, 1), 1);
	ASSERT_EQ(byte, 's');

	// A ends first.
	ASSERT_EQ(write(to_a[1], "x", 1), 1);
	// A's release leaves 0700 because B still holds a share.
	int status = 0;
	ASSERT_EQ(waitpid(a, &status, 0), a);
	EXPECT_EQ(WEXITSTATUS(status), 0);
	EXPECT_EQ(mode_bits(data), 0700u);

	ASSERT_EQ(write(to_b[1], "x", 1), 1);
	ASSERT_EQ(waitpid(b, &status, 0), b);
	EXPECT_EQ(WEXITSTATUS(status), 0) << "B lost its access";
	// B's release is the last one, so /data returns to mode 0.
	EXPECT_EQ(mode_bits(data), 0u);
	for (const int fd :
	     { to_a[0], to_a[1], from_a[0], from_a[1], to_b[0], to_b[1], from_b[0], from_b[1] })
		close(fd);
	ASSERT_EQ(chmod(data.c_str(), 0700), 0);
}

/// How an entry is found at the sweep after its owner is gone.
struct UndoCase {
	// Labels the case in the trace output.
	const char *name;
	// Acts on the path after the owner's exit and before the sweep.
	void (*meanwhile)(const std::string &path);
	unsigned expected_mode; ///< Of the entry now at the path.
};

TEST_F(Journal, UndoingLeavesWhatWasChangedSince)
{
	// Only an entry that still has the recorded identity and mode is restored: a chmod by the
	// program, or a new file in its place, is left alone. 0xffffffff is the value expected once
	// nothing is left at the path.
	const UndoCase cases[] = {
		{ "untouched", [](const std::string &) {}, 04500 },
		{ "mode changed by the program",
		  [](const std::string &path) { (void)chmod(path.c_str(), 04750); }, 04750 },
		{ "replaced by a new file",
		  [](const std::string &path) {
			  write_file(path + ".new", "new", 0700);
			  (void)rename((path + ".new").c_str(), path.c_str());
		  },
		  0700 },
		{ "removed", [](const std::string &path) { (void)unlink(path.c_str()); }, 0xffffffffu },
	};
	for (const UndoCase &c : cases) {
		SCOPED_TRACE(c.name);
		const std::string path = dir_ / "program";
		write_file(path, "#", 0);
		ASSERT_EQ(chmod(path.c_str(), 04500), 0);
		// The child records the change and exits without releasing it, so its only owner is gone
		// at the sweep.
		ASSERT_EQ(in_other_process(
					  [&] { return journal_change_mode(path.c_str(), widened) == 1 ? 0 : 1; }),
		          0);
		EXPECT_EQ(mode_bits(path), 04700u);
		c.meanwhile(path);

		SweepCounts counts = {};
		ASSERT_EQ(journal_sweep(&counts), 0);
		// Each case ends with the single change either undone or dropped.
		EXPECT_EQ(counts.undone + counts.dropped, 1u);
		EXPECT_EQ(mode_bits(path), c.expected_mode);
		EXPECT_FALSE(exists(journal_path()));
		(void)unlink(path.c_str());
	}
}

// A placeholder is removed only if it is still empty and still the same entry the journal made.
TEST_F(Journal, PlaceholdersGoWhenEmptyAndStillBrisels)
{
	struct Case {
		const char *name;
		mode_t mode;
		void (*meanwhile)(const std::string &path);
		bool removed;
	};
	const Case cases[] = {
		{ "empty directory", S_IFDIR | 0, [](const std::string &) {}, true },
		{ "empty file", S_IFREG | 0, [](const std::string &) {}, true },
		{ "directory the program filled", S_IFDIR | 0,
		  [](const std::string &path) {
			  (void)chmod(path.c_str(), 0700);
			  write_file(path + "/mine", "x");
		  },
		  false },
		{ "file the program wrote", S_IFREG | 0,
		  [](const std::string &path) {
			  (void)chmod(path.c_str(), 0600);
			  write_file(path, "x");
			  (void)chmod(path.c_str(), 0);
		  },
		  false },
		{ "replaced by the program's own", S_IFDIR | 0,
		  [](const std::string &path) {
			  // Moved away rather than removed: the new one cannot get
			  // the old inode number.
			  (void)rename(path.c_str(), (path + ".old").c_str());
			  (void)mkdir(path.c_str(), 0);
		  },
		  false },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		const std::string path = dir_ / "placeholder";
		// The placeholder is made in a child that ends without releasing it, so the sweep owns it.
		ASSERT_EQ(in_other_process(
					  [&] { return journal_make_placeholder(path.c_str(), c.mode) == 0 ? 0 : 1; }),
		          0);
		ASSERT_TRUE(exists(path));
		c.meanwhile(path);
		// A null counts pointer is allowed.
		ASSERT_EQ(journal_sweep(nullptr), 0);
		EXPECT_EQ(exists(path), !c.removed);
		EXPECT_FALSE(exists(journal_path()));
		// Removes whatever the case left, including a moved-away ".old".
		ASSERT_EQ(testing_support::remove_tree(path), 0);
		ASSERT_EQ(testing_support::remove_tree(path + ".old"), 0);
	}
}

TEST_F(Journal, PlaceholderHoldingAnotherLaunchsStaysUntilThatOneIsGone)
{
	// A dead launch made /mnt, and this live process made /mnt/sd inside it.
	const std::string outer = dir_ / "mnt";
	const std::string inner = dir_ / "mnt/sd";
	// A made /mnt and is gone; B made /mnt/sd inside it and still runs
	// (this process).
	ASSERT_EQ(in_other_process(
				  [&] { return journal_make_placeholder(outer.c_str(), S_IFDIR | 0755); }),
	          0);
	ASSERT_EQ(journal_make_placeholder(inner.c_str(), S_IFDIR | 0), 0);
	SweepCounts counts = {};
	ASSERT_EQ(journal_sweep(&counts), 0);
	// Both are kept: inner has a live owner, and outer still holds inner.
	EXPECT_EQ(counts.kept, 2u);
	EXPECT_TRUE(exists(inner));

	// Releasing inner removes it, and then outer, now empty and ownerless, and then the journal.
	ASSERT_EQ(journal_release(Change::PLACEHOLDER, inner.c_str()), 0);
	EXPECT_FALSE(exists(outer));
	EXPECT_FALSE(exists(journal_path()));
}

TEST_F(Journal, PrivateDirectoryIsEmptiedWithoutFollowingLinks)
{
	TempDir host("brisel-host");
	write_file(host / "file", "keep", 0640);
	char name[PATH_MAX];
	// The XXXXXX tail is filled in place by journal_make_directory, so name must be writable.
	snprintf(name, sizeof(name), "%s/brisel-1-XXXXXX", base_.path().c_str());
	ASSERT_EQ(journal_make_directory(name), 0);
	EXPECT_EQ(mode_bits(name), 0700u);
	const std::string path = name;
	make_dirs(path + "/a/b");
	write_file(path + "/a/b/file", "", 0);
	ASSERT_EQ(chmod((path + "/a").c_str(), 0), 0);
	// Links to a host directory and a host file are put inside so the test can check that removal
	// does not follow them.
	make_link(host.path(), path + "/link");
	make_link(host / "file", path + "/file-link");

	// Release empties and removes the tree, including a directory of mode 0, and leaves the link
	// targets' contents and modes as they were.
	ASSERT_EQ(journal_release(Change::DIRECTORY, name), 0);
	EXPECT_FALSE(exists(path));
	EXPECT_EQ(read_file(host / "file"), "keep");
	EXPECT_EQ(mode_bits(host / "file"), 0640u);
	EXPECT_EQ(mode_bits(host.path()), 0700u);
	EXPECT_TRUE(list_dir(base_.path()).empty());
}

TEST_F(Journal, OwnerIsAProcessWithItsStartTime)
{
	make_dirs(dir_ / "narrow");
	ASSERT_EQ(chmod((dir_ / "narrow").c_str(), 0500), 0);
	struct stat status;
	ASSERT_EQ(stat((dir_ / "narrow").c_str(), &status), 0);

	// Written by hand: changes owned by this process, once with its own
	// start time and once with another one (a process id used again).
	for (const bool same_start : { true, false }) {
		// The owner line gives this pid with either its true start time or that time plus one, so
		// only the first counts as live.
		SCOPED_TRACE(same_start ? "this process" : "an earlier process of the same id");
		ASSERT_EQ(chmod((dir_ / "narrow").c_str(), 0700), 0);
		char text[1024];
		// Records change 1 with its identity line (device, inode, mode 700) and an owner line
		// naming a pid and start time.
		snprintf(text, sizeof(text),
		         "brisel-journal 1\nc 1 m 40000 500 700 %s\ni 1 %" PRIu64 " %" PRIu64
		         " 700\no 1 %d %" PRIu64 "\n",
		         (dir_ / "narrow").c_str(), static_cast<uint64_t>(status.st_dev),
		         static_cast<uint64_t>(status.st_ino), static_cast<int>(getpid()),
		         own_start() + (same_start ? 0 : 1));
		write_file(journal_path(), text, 0600);

		SweepCounts counts = {};
		ASSERT_EQ(journal_sweep(&counts), 0);
		// With the wrong start time the owner is taken as gone and the mode reverts to 0500.
		EXPECT_EQ(counts.kept, same_start ? 1u : 0u);
		EXPECT_EQ(mode_bits(dir_ / "narrow"), same_start ? 0700u : 0500u);
		(void)unlink(journal_path());
	}
	ASSERT_EQ(chmod((dir_ / "narrow").c_str(), 0700), 0);
}

TEST_F(Journal, LinesCutShortOrMeaninglessAreIgnored)
{
	make_dirs(dir_ / "narrow");
	struct stat status;
	ASSERT_EQ(stat((dir_ / "narrow").c_str(), &status), 0);
	ASSERT_EQ(chmod((dir_ / "narrow").c_str(), 0700), 0);
	char text[1024];
	// Among the valid lines come a meaningless line, an unknown kind, a relative path, an owner
	// for a change never recorded, and an unterminated "d 1".
	snprintf(text, sizeof(text),
	         "brisel-journal 1\nc 1 m 40000 500 700 %s\ni 1 %" PRIu64 " %" PRIu64
	         " 700\nnonsense\nc 2 x 0 0 0 /\nc 3 m 40000 500 700 relative\no 9 1 1\nd 1",
	         (dir_ / "narrow").c_str(), static_cast<uint64_t>(status.st_dev),
	         static_cast<uint64_t>(status.st_ino));
	write_file(journal_path(), text, 0600);

	// "d 1" was cut short by a kill: change 1 is still to be undone, and
	// nothing else in the file makes sense.
	SweepCounts counts = {};
	// Only change 1 is valid, so exactly one entry is undone.
	ASSERT_EQ(journal_sweep(&counts), 0);
	EXPECT_EQ(counts.undone, 1u);
	EXPECT_EQ(counts.kept + counts.dropped, 0u);
	EXPECT_EQ(mode_bits(dir_ / "narrow"), 0500u);
	ASSERT_EQ(chmod((dir_ / "narrow").c_str(), 0700), 0);
}

// Each case corrupts the journal path in its own way, and both recording and sweeping must then
// fail without touching anything.
TEST_F(Journal, AJournalThatIsNotThisUsersPrivateFileIsRefused)
{
	TempDir host("brisel-host");
	write_file(host / "target", "", 0600);
	struct Case {
		const char *name;
		void (*make)(const std::string &journal, const std::string &target);
		const char *message;
	};
	// The cases are: a journal open to others, a symbolic link to another file, and a file with an
	// unexpected header.
	const Case cases[] = {
		{ "readable by others",
		  [](const std::string &journal, const std::string &) { write_file(journal, "", 0644); },
		  "is not a private file of this user" },
		{ "a link",
		  [](const std::string &journal, const std::string &target) { make_link(target, journal); },
		  "can't open the journal" },
		{ "of another form",
		  [](const std::string &journal, const std::string &) {
			  write_file(journal, "something else\n", 0600);
		  },
		  "is not in a form this brisel reads" },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		c.make(journal_path(), host / "target");
		make_dirs(dir_ / "narrow");
		ASSERT_EQ(chmod((dir_ / "narrow").c_str(), 0500), 0);

		// Captures stderr to check which refusal message was given.
		CapturedFd err(2);
		EXPECT_LT(journal_change_mode((dir_ / "narrow").c_str(), widened), 0);
		EXPECT_LT(journal_sweep(nullptr), 0);
		const std::string text = err.finish();
		EXPECT_NE(text.find(c.message), std::string::npos) << text;
		// Without a record of the change, the mode is not changed either.
		EXPECT_EQ(mode_bits(dir_ / "narrow"), 0500u) << "no change without its record";
		EXPECT_EQ(read_file(host / "target"), "");
		// Removes the bad journal so the next case starts fresh.
		ASSERT_EQ(unlink(journal_path()), 0);
		ASSERT_EQ(chmod((dir_ / "narrow").c_str(), 0700), 0);
	}
}

} // namespace
