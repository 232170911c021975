#include "platform/walk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "support/support.h"

using testing_support::make_dirs;
using testing_support::make_link;
using testing_support::ScopedCwd;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

/// The lowest free descriptor number: the same before and after a call
/// that leaves nothing open.
int lowest_free_descriptor()
{
	const int fd = dup(0);
	if (fd >= 0)
		close(fd);
	return fd;
}

/// A tree with a link at every place a walk could meet one.
class OpenBeneath : public testing::Test {
protected:
	void SetUp() override
	{
		make_dirs(dir_ / "a/b");
		write_file(dir_ / "a/b/file", "deep");
		write_file(dir_ / "file", "top");
		make_link("b", dir_ / "a/link-to-b");
		make_link("nowhere", dir_ / "a/dangling");
		make_link("a", dir_ / "link-to-a");
		make_link("file", dir_ / "link-to-file");
		make_link(dir_.path(), dir_ / "a/absolute");
		dir_fd_ = open(dir_.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
		ASSERT_GE(dir_fd_, 0);
	}
	void TearDown() override { close(dir_fd_); }

	/// Whether the descriptor `fd` is what `relative` names below the tree,
	/// opened path-only and close-on-exec.
	void expect_names(int fd, const std::string &relative) const
	{
		struct stat opened;
		struct stat expected;
		ASSERT_EQ(fstat(fd, &opened), 0);
		ASSERT_EQ(lstat((dir_ / relative).c_str(), &expected), 0) << relative;
		EXPECT_EQ(opened.st_dev, expected.st_dev);
		EXPECT_EQ(opened.st_ino, expected.st_ino) << relative;
		EXPECT_EQ(fcntl(fd, F_GETFL) & O_PATH, O_PATH);
		EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
	}

	TempDir dir_;
	int dir_fd_ = -1;
};

TEST_F(OpenBeneath, OpensWhatThePathNamesOrRefusesWithoutLeavingADescriptor)
{
	struct Case {
		std::string path;
		std::string names; ///< The path below the tree it opens, when it does.
		int error;         ///< The negative errno otherwise.
	};
	const std::string long_name(NAME_MAX + 1, 'x');
	const Case cases[] = {
		{ "file", "file", 0 },
		{ "a/b/file", "a/b/file", 0 },
		{ "a//b/./file", "a/b/file", 0 },
		{ "./a/b", "a/b", 0 },
		{ "a/b/", "a/b", 0 },
		{ "a", "a", 0 },
		// Links, wherever they are, and whatever they lead to.
		{ "link-to-a/b/file", "", -ELOOP },
		{ "a/link-to-b/file", "", -ELOOP },
		{ "a/link-to-b", "", -ELOOP },
		{ "a/link-to-b/", "", -ELOOP },
		{ "link-to-file", "", -ELOOP },
		{ "a/dangling", "", -ELOOP },
		{ "a/absolute/file", "", -ELOOP },
		// Ways out of the directory, and paths that name nothing in it.
		{ "..", "", -EXDEV },
		{ "a/../file", "", -EXDEV },
		{ "a/b/file/..", "", -EXDEV },
		{ dir_ / "file", "", -EINVAL },
		{ "", "", -EINVAL },
		{ ".//.", "", -EINVAL },
		// Not there, or not a directory where one is needed.
		{ "a/missing", "", -ENOENT },
		{ "missing/file", "", -ENOENT },
		{ "file/", "", -ENOTDIR },
		{ "file/anything", "", -ENOTDIR },
		{ "a/" + long_name, "", -ENAMETOOLONG },
	};
	const int free_before = lowest_free_descriptor();
	for (const Case &c : cases) {
		SCOPED_TRACE("path \"" + c.path + "\"");
		const int fd = open_beneath_nofollow(dir_fd_, c.path.c_str());
		if (c.error != 0) {
			EXPECT_EQ(fd, c.error) << strerror(-fd);
			if (fd >= 0)
				close(fd);
			continue;
		}
		ASSERT_GE(fd, 0) << strerror(-fd);
		expect_names(fd, c.names);
		close(fd);
	}
	EXPECT_EQ(lowest_free_descriptor(), free_before) << "a descriptor was left open";
}

TEST_F(OpenBeneath, StartsFromTheWorkingDirectoryOrAnyDirectoryDescriptor)
{
	{
		const ScopedCwd cwd(dir_ / "a");
		const int fd = open_beneath_nofollow(AT_FDCWD, "b/file");
		ASSERT_GE(fd, 0) << strerror(-fd);
		expect_names(fd, "a/b/file");
		close(fd);
		EXPECT_EQ(open_beneath_nofollow(AT_FDCWD, "link-to-b/file"), -ELOOP);
	}
	// A directory opened for reading serves as well as a path-only one.
	const int a_fd = open((dir_ / "a").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	ASSERT_GE(a_fd, 0);
	const int fd = open_beneath_nofollow(a_fd, "b");
	ASSERT_GE(fd, 0) << strerror(-fd);
	expect_names(fd, "a/b");
	close(fd);
	close(a_fd);
}

} // namespace
