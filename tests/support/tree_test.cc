// The removal of temporary trees: everything inside goes, nothing outside
// changes, whatever links and permissions the tree holds. The tests run as
// root in CI, where a removal that follows a link to "/" changes the host.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "support/support.h"

using testing_support::exists;
using testing_support::make_dirs;
using testing_support::make_link;
using testing_support::read_file;
using testing_support::remove_tree;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

/// What a link target must keep: mode, owner, type and content.
struct Kept {
	std::string path;
	bool present = false;
	mode_t mode = 0;
	uid_t uid = 0;
	gid_t gid = 0;
	std::string content; ///< For regular files.
};

Kept look_at(const std::string &path)
{
	Kept kept;
	kept.path = path;
	struct stat status;
	if (lstat(path.c_str(), &status) != 0)
		return kept;
	kept.present = true;
	kept.mode = status.st_mode;
	kept.uid = status.st_uid;
	kept.gid = status.st_gid;
	if (S_ISREG(status.st_mode))
		kept.content = read_file(path);
	return kept;
}

/// Records the link targets at construction and compares them at check().
/// Should a regression change a host path anyway, its mode is put back
/// (the mode is what a wrong chmod changes), so that the failure does not
/// outlive the test.
class Targets {
public:
	explicit Targets(const std::vector<std::string> &paths)
	{
		for (const std::string &path : paths)
			before_.push_back(look_at(path));
	}
	Targets(const Targets &) = delete;
	Targets &operator=(const Targets &) = delete;
	~Targets()
	{
		for (const Kept &kept : before_) {
			const Kept now = look_at(kept.path);
			if (kept.present && now.present && now.mode != kept.mode)
				(void)fchmodat(AT_FDCWD, kept.path.c_str(), kept.mode & 07777, 0);
		}
	}

	void check() const
	{
		for (const Kept &kept : before_) {
			SCOPED_TRACE(kept.path);
			const Kept now = look_at(kept.path);
			EXPECT_EQ(now.present, kept.present);
			EXPECT_EQ(now.mode, kept.mode) << std::oct << now.mode << " was " << kept.mode;
			EXPECT_EQ(now.uid, kept.uid);
			EXPECT_EQ(now.gid, kept.gid);
			EXPECT_EQ(now.content, kept.content);
		}
	}

private:
	std::vector<Kept> before_;
};

/// Where the hazards sit inside the scratch tree, and the modes of the
/// directories on the way there (applied after the hazards are in place,
/// deepest first).
struct PlacementCase {
	const char *title;
	std::vector<std::pair<const char *, mode_t>> directories;
};

const PlacementCase placement_cases[] = {
	{ "top level", {} },
	{ "in a plain directory", { { "plain", 0755 } } },
	{ "in a directory of mode 000", { { "closed", 0000 } } },
	{ "in a read-only directory", { { "readonly", 0500 } } },
	{ "in a write-only directory", { { "writeonly", 0300 } } },
	{ "two levels down, both closed", { { "outer", 0000 }, { "outer/inner", 0000 } } },
	{ "under a closed one in a read-only one", { { "ro", 0500 }, { "ro/closed", 0000 } } },
};

TEST(RemoveTree, RemovesEverythingInsideAndNoLinkTarget)
{
	TempDir outside("brisel-outside");
	write_file(outside / "file", "keep me", 0640);
	write_file(outside / "dir/content", "keep me too", 0600);
	ASSERT_EQ(fchmodat(AT_FDCWD, (outside / "dir").c_str(), 0750, 0), 0);

	for (const PlacementCase &c : placement_cases) {
		SCOPED_TRACE(c.title);
		Targets targets({ "/", "/dev/null", "/tmp", outside / "file", outside / "dir",
		                  outside / "dir/content" });
		TempDir scratch("brisel-scratch");
		std::string where = scratch.path();
		if (!c.directories.empty())
			where = scratch / c.directories.back().first;
		make_dirs(where + "/deeper");
		make_link("/", where + "/root");
		make_link("../../../../../../../../..", where + "/up");
		make_link("/dev/null", where + "/null");
		make_link("/proc/self/fd/0", where + "/fd0");
		make_link(outside / "file", where + "/file-link");
		make_link(outside / "dir", where + "/dir-link");
		make_link("/", where + "/deeper/root");
		make_link("missing", where + "/dangling");
		write_file(where + "/closed-file", "x", 0000);
		make_dirs(where + "/closed-dir/inside");
		write_file(where + "/closed-dir/inside/file", "y", 0000);
		ASSERT_EQ(fchmodat(AT_FDCWD, (where + "/closed-dir/inside").c_str(), 0000, 0), 0);
		ASSERT_EQ(fchmodat(AT_FDCWD, (where + "/closed-dir").c_str(), 0000, 0), 0);
		for (auto directory = c.directories.rbegin(); directory != c.directories.rend();
		     ++directory)
			ASSERT_EQ(fchmodat(AT_FDCWD, (scratch / directory->first).c_str(), directory->second,
			                   0),
			          0);

		EXPECT_EQ(remove_tree(scratch.path()), 0);
		EXPECT_FALSE(exists(scratch.path()));
		targets.check();
	}
	EXPECT_EQ(read_file(outside / "dir/content"), "keep me too");
}

TEST(RemoveTree, ALinkGivenAsTheTreeIsRemovedAsALink)
{
	TempDir outside("brisel-outside");
	write_file(outside / "dir/content", "keep", 0644);
	TempDir scratch("brisel-scratch");
	for (const std::string &target :
	     { outside / "dir", std::string("/"), std::string("/dev/null") }) {
		SCOPED_TRACE(target);
		Targets targets({ target, outside / "dir/content" });
		// With and without a trailing slash: the link itself is meant.
		for (const char *suffix : { "", "/" }) {
			make_link(target, scratch / "link");
			EXPECT_EQ(remove_tree(scratch / "link" + suffix), 0);
			EXPECT_FALSE(exists(scratch / "link"));
		}
		targets.check();
	}
	EXPECT_TRUE(exists(outside / "dir/content"));
}

TEST(RemoveTree, OutcomesOfEdgeCases)
{
	TempDir scratch("brisel-scratch");
	struct Case {
		const char *title;
		std::string path;
		int expected;
		bool gone; ///< The path no longer exists afterwards.
	};
	write_file(scratch / "file", "x", 0000);
	make_dirs(scratch / "kept");
	std::string deep = scratch / "deep";
	for (int level = 0; level <= testing_support::REMOVE_TREE_MAX_DEPTH; level++)
		deep += "/d";
	make_dirs(deep);
	const Case cases[] = {
		{ "missing path", scratch / "missing", 0, true },
		{ "plain file of mode 000", scratch / "file", 0, true },
		{ "\".\" as the last component", scratch / "kept/.", -EINVAL, false },
		{ "\"..\" as the last component", scratch / "kept/..", -EINVAL, false },
		{ "deeper than the bound", scratch / "deep", -ELOOP, false },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.title);
		EXPECT_EQ(remove_tree(c.path), c.expected);
		EXPECT_EQ(exists(c.path), !c.gone);
	}
	EXPECT_TRUE(exists(scratch / "kept"));
	// Within the bound from halfway down, the rest goes.
	std::string half = scratch / "deep";
	for (int level = 0; level < testing_support::REMOVE_TREE_MAX_DEPTH / 2; level++)
		half += "/d";
	EXPECT_EQ(remove_tree(half), 0);
	EXPECT_EQ(remove_tree(scratch / "deep"), 0);
	EXPECT_FALSE(exists(scratch / "deep"));
}

} // namespace
