/*
 * Tests chmod_open_file, which changes the mode of the object held by an O_PATH descriptor. Each
 * case opens its path with O_PATH and O_NOFOLLOW, so the descriptor holds the object itself rather
 * than what a link points to. It then changes the mode through the descriptor and reads it back
 * with lstat. The change follows the object opened, not whatever its old name leads to later, and
 * a symbolic link opened as itself is refused with its target untouched.
 */
#include "platform/chmod.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "support/support.h"

using testing_support::TempDir;
using testing_support::write_file;

namespace {

// Reads the mode of the path itself, not of a link's target, masked to the permission bits plus
// setuid, setgid and sticky, so those bits can be compared exactly.
mode_t mode_at(const std::string &path)
{
	struct stat status;
	EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
	return status.st_mode & 07777;
}

TEST(ChmodOpenFile, ChangesFilesAndDirectoriesKeepingSetIdAndStickyBits)
{
	TempDir dir;
	const std::string file = dir.path() + "/file";
	const std::string sub = dir.path() + "/sub";
	write_file(file, "x");
	ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);

	// Each case refers to file or sub; both outlive the loop. The modes 04755, 02555 and 01777
	// check that setuid, setgid and sticky are set as given and not dropped, and 0 checks that
	// every bit can be cleared.
	struct Case {
		const std::string &path;
		mode_t mode;
	} cases[] = { { file, 04755 }, { file, 02555 }, { file, 0 },
		          { sub, 01777 },  { sub, 0500 },   { sub, 0700 } };
	for (const Case &c : cases) {
		const int fd = open(c.path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
		ASSERT_GE(fd, 0) << c.path;
		EXPECT_EQ(chmod_open_file(fd, c.mode), 0) << c.path;
		EXPECT_EQ(mode_at(c.path), c.mode) << c.path;
		close(fd);
	}
}

TEST(ChmodOpenFile, ChangesTheFileOpenedWhateverHappenedToItsName)
{
	TempDir dir;
	const std::string file = dir.path() + "/file";
	const std::string other = dir.path() + "/other";
	write_file(file, "x", 0600);
	write_file(other, "y", 0600);
	const int fd = open(file.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
	ASSERT_GE(fd, 0);

	// The name now leads to a link to another file.
	ASSERT_EQ(rename(file.c_str(), (dir.path() + "/moved").c_str()), 0);
	// The descriptor still refers to the file now named "moved". The symbolic link at the old name
	// points to "other", whose 0600 must be left as it was.
	ASSERT_EQ(symlink("other", file.c_str()), 0);
	EXPECT_EQ(chmod_open_file(fd, 0640), 0);
	EXPECT_EQ(mode_at(dir.path() + "/moved"), 0640u);
	EXPECT_EQ(mode_at(other), 0600u);
	close(fd);
}

TEST(ChmodOpenFile, ALinkOpenedAsItselfIsNotChanged)
{
	TempDir dir;
	const std::string target = dir.path() + "/target";
	const std::string link = dir.path() + "/link";
	write_file(target, "x", 0600);
	ASSERT_EQ(symlink("target", link.c_str()), 0);
	const int fd = open(link.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
	ASSERT_GE(fd, 0);

	// A negative result is expected, and the target must keep 0600, so the change did not pass
	// through the link.
	EXPECT_LT(chmod_open_file(fd, 0755), 0);
	EXPECT_EQ(mode_at(target), 0600u);
	close(fd);
}

} // namespace
