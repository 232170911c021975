#include "platform/chmod.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "support/support.h"

using testing_support::TempDir;
using testing_support::write_file;

namespace {

mode_t mode_at(const std::string &path)
{
	struct stat status;
	EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
	return status.st_mode & 07777;
}

TEST(ChmodUnlessLink, ChangesFilesAndDirectoriesKeepingSetIdAndStickyBits)
{
	TempDir dir;
	const std::string file = dir.path() + "/file";
	const std::string sub = dir.path() + "/sub";
	write_file(file, "x");
	ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);

	struct Case {
		const std::string &path;
		mode_t mode;
	} cases[] = { { file, 04755 }, { file, 02555 }, { file, 0 }, { sub, 01777 }, { sub, 0500 } };
	for (const Case &c : cases) {
		EXPECT_EQ(chmod_unless_link(AT_FDCWD, c.path.c_str(), c.mode), 0) << c.path;
		EXPECT_EQ(mode_at(c.path), c.mode) << c.path;
	}
}

TEST(ChmodUnlessLink, LeavesALinkAndItsTargetAlone)
{
	TempDir dir;
	const std::string target = dir.path() + "/target";
	const std::string link = dir.path() + "/link";
	write_file(target, "x", 0600);
	ASSERT_EQ(symlink("target", link.c_str()), 0);

	EXPECT_EQ(chmod_unless_link(AT_FDCWD, link.c_str(), 0755), -ELOOP);
	EXPECT_EQ(mode_at(target), 0600u);
}

TEST(ChmodUnlessLink, WorksRelativeToADirectoryAndReportsAMissingName)
{
	TempDir dir;
	write_file(dir.path() + "/file", "x");
	const int dir_fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	ASSERT_GE(dir_fd, 0);

	EXPECT_EQ(chmod_unless_link(dir_fd, "file", 0640), 0);
	EXPECT_EQ(mode_at(dir.path() + "/file"), 0640u);
	EXPECT_EQ(chmod_unless_link(dir_fd, "missing", 0640), -ENOENT);
	close(dir_fd);
}

} // namespace
