// The stat family, clock and mkdtemp that stay inside the device's app
// filter. On 32-bit ARM (the arm step, under qemu-user) these are the raw
// fstatat64, fstat64 and clock_gettime calls, checked here against the C
// library's own answers; elsewhere they are the C library's calls, and the
// ARM record's layout is checked from bytes.

#include "platform/device_calls.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "contract/integers.h"
#include "support/support.h"

using testing_support::TempDir;
using testing_support::write_file;

namespace {

/// The fields a caller of the stat family relies on, equal in both records.
void expect_same_status(const struct stat &got, const struct stat &want, const std::string &what)
{
	// Only these fields are compared. Modification time is compared to the nanosecond, while
	// change and access time are compared to the second alone.
	EXPECT_EQ(got.st_dev, want.st_dev) << what;
	EXPECT_EQ(got.st_ino, want.st_ino) << what;
	EXPECT_EQ(got.st_mode, want.st_mode) << what;
	EXPECT_EQ(got.st_nlink, want.st_nlink) << what;
	EXPECT_EQ(got.st_uid, want.st_uid) << what;
	EXPECT_EQ(got.st_gid, want.st_gid) << what;
	EXPECT_EQ(got.st_rdev, want.st_rdev) << what;
	EXPECT_EQ(got.st_size, want.st_size) << what;
	EXPECT_EQ(got.st_blocks, want.st_blocks) << what;
	EXPECT_EQ(got.st_mtim.tv_sec, want.st_mtim.tv_sec) << what;
	EXPECT_EQ(got.st_mtim.tv_nsec, want.st_mtim.tv_nsec) << what;
	EXPECT_EQ(got.st_ctim.tv_sec, want.st_ctim.tv_sec) << what;
	EXPECT_EQ(got.st_atim.tv_sec, want.st_atim.tv_sec) << what;
}

TEST(DeviceCalls, StatFamilyAnswersAsTheCLibraryDoes)
{
	TempDir dir;
	write_file(dir / "file", "twelve bytes", 0640);
	ASSERT_EQ(mkdir((dir / "dir").c_str(), 0750), 0);
	ASSERT_EQ(symlink("file", (dir / "link").c_str()), 0);
	ASSERT_EQ(symlink("missing", (dir / "dangling").c_str()), 0);

	struct Case {
		const char *name;
		// The error is the errno the C library's stat gives for that name, or 0 when it succeeds.
		int error; // the error of stat; lstat differs only for "dangling"
	} cases[] = {
		{ "file", 0 },          { "dir", 0 },          { "link", 0 },
		{ "dangling", ENOENT }, { "missing", ENOENT }, { "file/below", ENOTDIR },
		{ "dir/../file", 0 },
	};
	const int dir_fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	ASSERT_GE(dir_fd, 0);
	for (const Case &c : cases) {
		const std::string path = dir / c.name;
		for (const bool follow : { true, false }) {
			const std::string what = std::string(c.name) + (follow ? " (stat)" : " (lstat)");
			// lstat of the dangling link succeeds on the link itself, so its expected error drops
			// to 0. stat follows the link to the missing target and fails with ENOENT.
			const bool dangling_lstat = !follow && strcmp(c.name, "dangling") == 0;
			const int error = dangling_lstat ? 0 : c.error;
			struct stat want = {};
			// The C library's call is the reference and must fail exactly when the expected error
			// is nonzero. This also checks that the case table matches this machine.
			ASSERT_EQ(follow ? stat(path.c_str(), &want) : lstat(path.c_str(), &want),
			          error == 0 ? 0 : -1)
				<< what;

			struct stat by_path = {};
			// errno is cleared first, so the checks below show that a device call sets errno to
			// the error on failure and leaves it at 0 on success. The result is the negated error,
			// for example -ENOENT for "missing" and -ENOTDIR for "file/below".
			errno = 0;
			const int status = follow ? device_stat(path.c_str(), &by_path)
			                          : device_lstat(path.c_str(), &by_path);
			EXPECT_EQ(status, -error) << what;
			EXPECT_EQ(errno, error) << what;

			struct stat by_dir = {};
			// The same lookup relative to dir_fd, with AT_SYMLINK_NOFOLLOW choosing the lstat
			// behaviour. "dir/../file" checks that a dot-dot component in the relative name leads
			// where the C library's does.
			EXPECT_EQ(device_fstatat(dir_fd, c.name, &by_dir, follow ? 0 : AT_SYMLINK_NOFOLLOW),
			          -error)
				<< what;
			if (error == 0) {
				expect_same_status(by_path, want, what);
				expect_same_status(by_dir, want, what + " at the directory");
			}
		}
	}
	close(dir_fd);
}

TEST(DeviceCalls, FstatAnswersAsTheCLibraryDoes)
{
	TempDir dir;
	write_file(dir / "file", "contents", 0600);
	const char *paths[] = { "/dev/null", "/", nullptr };
	const std::string file = dir / "file";
	// paths[2] points into file, which lives until the end of the test. The cases are a character
	// device, the root directory and a regular file.
	paths[2] = file.c_str();
	for (const char *path : paths) {
		const int fd = open(path, O_RDONLY | O_CLOEXEC);
		ASSERT_GE(fd, 0) << path;
		struct stat want = {};
		struct stat got = {};
		ASSERT_EQ(fstat(fd, &want), 0) << path;
		EXPECT_EQ(device_fstat(fd, &got), 0) << path;
		expect_same_status(got, want, path);
		close(fd);
	}
	struct stat got = {};
	errno = 0;
	// A descriptor of -1 gives the negated error as the result and also sets errno.
	EXPECT_EQ(device_fstat(-1, &got), -EBADF);
	EXPECT_EQ(errno, EBADF);
}

TEST(DeviceCalls, ArmStat64RecordLayout)
{
	// Each field holds a value of its own at its offset in the kernel's
	// struct stat64 for ARM; the truncated inode at 12 and the padding
	// hold values that must not be read.
	uint8_t record[ARM_STAT64_SIZE];
	// Every byte not stored below keeps this fill, so a read of padding or of the truncated inode
	// would show up as a wrong value in the checks.
	memset(record, 0xee, sizeof(record));
	store_le64(record + 0, 0x0000000100000803ULL);  // st_dev
	store_le32(record + 12, 0x11111111);            // __st_ino (truncated)
	store_le32(record + 16, 0100644);               // st_mode
	store_le32(record + 20, 3);                     // st_nlink
	store_le32(record + 24, 10123);                 // st_uid
	store_le32(record + 28, 10456);                 // st_gid
	store_le64(record + 32, 0x0000000000000103ULL); // st_rdev
	store_le64(record + 48, 0x0000000123456789ULL); // st_size, past 4 GiB
	store_le32(record + 56, 4096);                  // st_blksize
	store_le64(record + 64, 0x0000000000091a2cULL); // st_blocks
	store_le32(record + 72, 1700000001);            // st_atime
	store_le32(record + 76, 111);
	store_le32(record + 80, 1700000002); // st_mtime
	store_le32(record + 84, 222222222);
	store_le32(record + 88, 1700000003); // st_ctime
	store_le32(record + 92, 333);
	store_le64(record + 96, 0x00000002deadbeefULL); // st_ino

	struct stat status;
	// The record is filled first, so any field that stat_from_arm_stat64 leaves unwritten fails
	// its comparison instead of matching a zero.
	memset(&status, 0x55, sizeof(status));
	stat_from_arm_stat64(record, &status);
	EXPECT_EQ(static_cast<uint64_t>(status.st_dev), 0x0000000100000803ULL);
	// The 64-bit inode at offset 96 must be used. The expected value has bits above 32 that the
	// truncated copy at offset 12 cannot hold.
	EXPECT_EQ(static_cast<uint64_t>(status.st_ino), 0x00000002deadbeefULL);
	EXPECT_EQ(status.st_mode, 0100644u);
	EXPECT_EQ(status.st_nlink, 3u);
	EXPECT_EQ(status.st_uid, 10123u);
	EXPECT_EQ(status.st_gid, 10456u);
	EXPECT_EQ(static_cast<uint64_t>(status.st_rdev), 0x103u);
	EXPECT_EQ(static_cast<uint64_t>(status.st_size), 0x0000000123456789ULL);
	EXPECT_EQ(status.st_blksize, 4096);
	EXPECT_EQ(static_cast<uint64_t>(status.st_blocks), 0x91a2cu);
	EXPECT_EQ(status.st_atim.tv_sec, 1700000001);
	EXPECT_EQ(status.st_atim.tv_nsec, 111);
	EXPECT_EQ(status.st_mtim.tv_sec, 1700000002);
	EXPECT_EQ(status.st_mtim.tv_nsec, 222222222);
	EXPECT_EQ(status.st_ctim.tv_sec, 1700000003);
	EXPECT_EQ(status.st_ctim.tv_nsec, 333);
}

TEST(DeviceCalls, ClockLiesBetweenTheCLibrarysReadings)
{
	for (const clockid_t clock : { CLOCK_MONOTONIC, CLOCK_REALTIME }) {
		timespec before = {};
		timespec now = {};
		timespec after = {};
		ASSERT_EQ(clock_gettime(clock, &before), 0);
		EXPECT_EQ(device_clock_gettime(clock, &now), 0) << clock;
		ASSERT_EQ(clock_gettime(clock, &after), 0);
		// Converts a reading to nanoseconds in 64 bits, for example 2 s and 5 ns to 2000000005, so
		// readings are compared as single numbers.
		const auto ns = [](const timespec &t) {
			return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
		};
		// The device reading must lie between the two C library readings, for both the monotonic
		// and the realtime clock.
		EXPECT_LE(ns(before), ns(now)) << clock;
		EXPECT_LE(ns(now), ns(after)) << clock;
		EXPECT_GE(now.tv_nsec, 0);
		EXPECT_LT(now.tv_nsec, 1000000000L);
	}
	timespec now = {};
	// An unknown clock id gives the negated error as the result.
	EXPECT_EQ(device_clock_gettime(static_cast<clockid_t>(-1000), &now), -EINVAL);
}

TEST(DeviceCalls, MkdtempMakesPrivateDirectoriesOfNewNames)
{
	TempDir dir;
	std::string first = dir / "made-XXXXXX";
	std::string second = first;
	// device_mkdtemp returns the buffer it was given and rewrites the six trailing X characters in
	// place. The same template used twice must give two different names.
	ASSERT_EQ(device_mkdtemp(first.data()), first.data());
	ASSERT_EQ(device_mkdtemp(second.data()), second.data());
	EXPECT_NE(first, second);
	for (const std::string &made : { first, second }) {
		// Everything before the suffix stays as in the template, and the last six characters
		// become only letters and digits.
		EXPECT_EQ(made.compare(0, made.size() - 6, dir / "made-"), 0) << made;
		const std::string suffix = made.substr(made.size() - 6);
		EXPECT_NE(suffix, "XXXXXX") << made;
		EXPECT_EQ(suffix.find_first_not_of(
					  "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"),
		          std::string::npos)
			<< made;
		struct stat status = {};
		ASSERT_EQ(lstat(made.c_str(), &status), 0) << made;
		EXPECT_TRUE(S_ISDIR(status.st_mode)) << made;
		// Each name is made as a real directory, not a link, with mode exactly 0700.
		EXPECT_EQ(status.st_mode & 07777, 0700u) << made;
	}
}

TEST(DeviceCalls, MkdtempRefusals)
{
	TempDir dir;
	struct Case {
		std::string name_template;
		int error;
	} cases[] = {
		{ dir / "no-suffix", EINVAL },
		{ dir / "short-XXXXX", EINVAL },
		{ dir / "XXXXXX-inside", EINVAL },
		{ "", EINVAL },
		{ dir / "missing/deeper-XXXXXX", ENOENT },
	};
	for (Case &c : cases) {
		const std::string before = c.name_template;
		errno = 0;
		EXPECT_EQ(device_mkdtemp(c.name_template.data()), nullptr) << before;
		EXPECT_EQ(errno, c.error) << before;
		// On failure the buffer keeps its X characters. The listing after the loop checks that
		// nothing was created in dir.
		EXPECT_EQ(c.name_template, before) << "the template is left as it was";
	}
	EXPECT_EQ(testing_support::list_dir(dir.path()).size(), 0u);
}

} // namespace

namespace {

/// Every name that DirectoryEntries gives for the directory open as `fd`,
/// sorted, and its error.
std::pair<std::vector<std::string>, int> names_of(int fd)
{
	// next() gives names until it returns null. error() then gives 0, or a negated errno when the
	// directory could not be read.
	DirectoryEntries entries(fd);
	std::vector<std::string> names;
	while (const char *name = entries.next())
		names.emplace_back(name);
	// Sorted because entries come back in the file system's order, which the comparison must not
	// depend on.
	std::sort(names.begin(), names.end());
	return { names, entries.error() };
}

TEST(DeviceCalls, DirectoryEntriesListEveryNameFromTheStart)
{
	TempDir dir;
	// Enough entries for several reads of the 1 KiB buffer, and names of
	// every length up to the longest a file system takes.
	std::vector<std::string> expected = { ".", ".." };
	for (int i = 0; i < 300; i++)
		expected.push_back("entry-" + std::to_string(i));
	expected.push_back(std::string(255, 'n'));
	expected.push_back("d");
	for (const std::string &name : expected) {
		if (name == "." || name == "..")
			continue;
		if (name == "d")
			ASSERT_EQ(mkdir((dir / name).c_str(), 0700), 0);
		else
			write_file(dir / name, "");
	}
	// The expected names are sorted the same way as names_of sorts what it reads, so the two lists
	// compare element by element.
	std::sort(expected.begin(), expected.end());

	const int fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	ASSERT_GE(fd, 0);
	// The pair compares both the full list of names and an error of 0.
	EXPECT_EQ(names_of(fd), std::make_pair(expected, 0));
	// A second reading starts again from the first entry.
	EXPECT_EQ(names_of(fd), std::make_pair(expected, 0));
	const int empty_fd = open((dir / "d").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	ASSERT_GE(empty_fd, 0);
	// A freshly made empty directory still lists exactly "." and "..".
	EXPECT_EQ(names_of(empty_fd), std::make_pair(std::vector<std::string>{ ".", ".." }, 0));
	close(empty_fd);
	close(fd);
}

TEST(DeviceCalls, DirectoryEntriesErrors)
{
	TempDir dir;
	write_file(dir / "file", "x");
	const int file_fd = open((dir / "file").c_str(), O_RDONLY | O_CLOEXEC);
	ASSERT_GE(file_fd, 0);
	struct Case {
		const char *what;
		int fd;
		int error;
	} cases[] = {
		{ "closed descriptor", -1, -EBADF },
		{ "regular file", file_fd, -ENOTDIR },
	};
	for (const Case &c : cases) {
		// Both cases give no names. The error is -EBADF for the descriptor -1 and -ENOTDIR for a
		// descriptor open on a regular file.
		const auto [names, error] = names_of(c.fd);
		EXPECT_TRUE(names.empty()) << c.what;
		EXPECT_EQ(error, c.error) << c.what;
	}
	close(file_fd);
}

} // namespace
