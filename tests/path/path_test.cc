/*
 * Table tests of the path string helpers: comparing prefixes, joining pieces, replacing a leading
 * prefix, dropping a trailing "/" or "/.", and splitting off the last component, plus the host
 * getcwd and realpath wrappers. The cases pin the edge behaviour, including the exact length
 * limits near PATH_MAX and the assertion preconditions checked by death tests.
 */
#include "path/path.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "support/support.h"

using testing_support::ScopedCwd;
using testing_support::TempDir;

namespace {

// One expected outcome for an ordered pair; order matters because the two prefix results are
// distinct.
struct CompareCase {
	const char *path1;
	const char *path2;
	Comparison expected;
};

TEST(ComparePaths, Table)
{
	// Comparison is textual: one trailing slash is ignored ("/usr/" equals "/usr") but a doubled
	// one is not, "." is not resolved, and case counts. A prefix only counts at a component
	// boundary, so "/data/app" does not prefix "/data/apple".
	const CompareCase cases[] = {
		{ "/", "/", PATHS_ARE_EQUAL },
		{ "/", "/x", PATH1_IS_PREFIX },
		{ "/x", "/", PATH2_IS_PREFIX },
		{ "/usr/", "/usr", PATHS_ARE_EQUAL },
		{ "/usr", "/usr/", PATHS_ARE_EQUAL },
		{ "/usr//", "/usr", PATH2_IS_PREFIX },
		{ "/data/app", "/data/apple", PATHS_ARE_UNRELATED },
		{ "/data/apple", "/data/app", PATHS_ARE_UNRELATED },
		{ "/data/app", "/data/app/x", PATH1_IS_PREFIX },
		{ "/data/app/x", "/data/app", PATH2_IS_PREFIX },
		{ "/a/b", "/a/c", PATHS_ARE_UNRELATED },
		{ "/A", "/a", PATHS_ARE_UNRELATED },
		{ "/proc", "/proc/1/fd", PATH1_IS_PREFIX },
		{ "/a/./b", "/a/b", PATHS_ARE_UNRELATED },
	};
	for (const auto &c : cases)
		EXPECT_EQ(compare_paths(c.path1, c.path2), c.expected) << c.path1 << " vs " << c.path2;
}

TEST(ComparePaths, LengthsBoundTheComparison)
{
	// Only the given lengths count: "/ab" cut to 2 bytes is "/a".
	EXPECT_EQ(compare_paths2("/ab", 2, "/a/x", 4), PATH1_IS_PREFIX);
	// Both sides cut to 2 bytes are "/a", so whatever follows is ignored and they are equal.
	EXPECT_EQ(compare_paths2("/abc", 2, "/a", 2), PATHS_ARE_EQUAL);
	EXPECT_EQ(compare_paths2("/a", 2, "/abc", 2), PATHS_ARE_EQUAL);
	// "/a/" at length 3 equals "/a" because a single trailing slash is ignored, as in the table.
	EXPECT_EQ(compare_paths2("/a/", 3, "/abc", 2), PATHS_ARE_EQUAL);
}

TEST(ComparePathsDeathTest, ZeroLengthIsAProgrammingError)
{
	// A zero first length aborts; only the assertion text on stderr is matched.
	EXPECT_DEATH((void)compare_paths2("", 0, "/", 1), "length1 > 0");
}

struct JoinCase {
	const char *first;
	const char *second;
	const char *expected;
};

TEST(JoinPaths, Table)
{
	// At each seam one slash is removed when both sides have one and one is added when neither
	// has, so "/a//" + "//b" gives "/a///b". An empty second piece still adds the slash after
	// "/usr", and an empty first piece adds nothing, so no slash precedes "usr".
	const JoinCase cases[] = {
		{ "/", "usr", "/usr" },
		{ "/usr/", "/bin", "/usr/bin" },
		{ "/usr", "bin", "/usr/bin" },
		{ "/usr/", "bin", "/usr/bin" },
		{ "/usr", "/bin", "/usr/bin" },
		{ "/usr", "", "/usr/" },
		{ "/", "", "/" },
		{ "/", ".", "/." },
		{ "/usr", ".", "/usr/." },
		{ "/a//", "//b", "/a///b" },
		{ "", "usr", "usr" },
		{ "rel", "x", "rel/x" },
	};
	for (const auto &c : cases) {
		char result[PATH_MAX];
		// The first argument counts the pieces that follow the result buffer.
		ASSERT_EQ(join_paths(2, result, c.first, c.second), 0);
		EXPECT_STREQ(result, c.expected) << c.first << " + " << c.second;
	}
}

TEST(JoinPaths, AbsentPiecesAreSkippedAndTheFirstMayAliasTheResult)
{
	char result[PATH_MAX] = "/home";
	// result is both the output and the first piece, and a null piece is skipped without adding a
	// separator.
	ASSERT_EQ(join_paths(3, result, result, nullptr, "user"), 0);
	EXPECT_STREQ(result, "/home/user");

	ASSERT_EQ(join_paths(3, result, "/base", "dir", "."), 0);
	EXPECT_STREQ(result, "/base/dir/.");

	// A lone null piece leaves an empty string.
	ASSERT_EQ(join_paths(1, result, nullptr), 0);
	EXPECT_STREQ(result, "");
}

TEST(JoinPaths, LongestAcceptedIs4094Characters)
{
	// The head is 2001 characters; with the slash added, 2092 more reach exactly 4094.
	const std::string head = "/" + std::string(2000, 'a');
	char result[PATH_MAX];

	// 2001 + 1 + 2092 = 4094 characters.
	const std::string fits(2092, 'b');
	ASSERT_EQ(join_paths(2, result, head.c_str(), fits.c_str()), 0);
	EXPECT_EQ(strlen(result), 4094u);
	EXPECT_EQ(std::string(result), head + "/" + fits);

	// One more character fails and leaves the earlier pieces.
	const std::string too_long(2093, 'b');
	// On failure the buffer keeps what was joined so far, here only the head.
	EXPECT_EQ(join_paths(2, result, head.c_str(), too_long.c_str()), -ENAMETOOLONG);
	EXPECT_EQ(std::string(result), head);

	// A single piece of 4095 characters does not fit either.
	const std::string single = "/" + std::string(4094, 'c');
	// A first piece over the limit leaves the result empty, since nothing was joined before it.
	EXPECT_EQ(join_paths(1, result, single.c_str()), -ENAMETOOLONG);
	EXPECT_STREQ(result, "");
}

TEST(JoinPathsDeathTest, CountMustMatchThePieces)
{
	char result[PATH_MAX];
	// Three pieces are announced but two are passed, and the mismatch aborts.
	EXPECT_DEATH((void)join_paths(3, result, "/a", "b"), "count == pieces.size()");
}

struct SubstituteCase {
	const char *path;
	size_t old_prefix_length;
	const char *new_prefix;
	const char *expected;
};

TEST(SubstitutePathPrefix, Table)
{
	// The first old_prefix_length bytes are replaced by new_prefix, and the new length is
	// returned. A new "/" is not doubled: "/data/rootfs/bin" with 12 bytes replaced by "/" becomes
	// "/bin". Replacing an old lone "/" keeps it as the separator: "/bin" becomes
	// "/data/rootfs/bin".
	const SubstituteCase cases[] = {
		{ "/data/rootfs", 12, "/", "/" },
		{ "/data/rootfs/bin", 12, "/", "/bin" },
		{ "/", 1, "/data/rootfs", "/data/rootfs" },
		{ "/bin", 1, "/data/rootfs", "/data/rootfs/bin" },
		{ "/mnt/sd/a", 7, "/sdcard", "/sdcard/a" },
		{ "/sdcard/a/b", 7, "/mnt/sd", "/mnt/sd/a/b" },
		{ "/x/file", 2, "/a/much/longer/prefix", "/a/much/longer/prefix/file" },
		{ "/a/much/longer/prefix/file", 21, "/x", "/x/file" },
		{ "/same", 5, "/other", "/other" },
	};
	for (const auto &c : cases) {
		char path[PATH_MAX];
		// A PATH_MAX buffer lets a longer prefix grow the path in place.
		strcpy(path, c.path);
		const int length = substitute_path_prefix(path, c.old_prefix_length, c.new_prefix,
		                                          strlen(c.new_prefix));
		EXPECT_STREQ(path, c.expected) << c.path;
		EXPECT_EQ(length, static_cast<int>(strlen(c.expected))) << c.path;
	}
}

TEST(SubstitutePathPrefix, ResultTooLongLeavesThePathUntouched)
{
	const std::string prefix = "/" + std::string(3000, 'p'); // 3001 characters
	char path[PATH_MAX];

	// Through the root prefix: 1095 + 3001 = 4096 characters, one too many.
	const std::string under_root = "/" + std::string(1094, 'r');
	strcpy(path, under_root.c_str());
	EXPECT_EQ(substitute_path_prefix(path, 1, prefix.c_str(), prefix.size()), -ENAMETOOLONG);
	// On -ENAMETOOLONG the path is left exactly as it was.
	EXPECT_EQ(std::string(path), under_root);

	// Through a longer prefix: 1099 - 4 + 3001 = 4096.
	const std::string under_old = "/old/" + std::string(1094, 'r');
	strcpy(path, under_old.c_str());
	EXPECT_EQ(substitute_path_prefix(path, 4, prefix.c_str(), prefix.size()), -ENAMETOOLONG);
	EXPECT_EQ(std::string(path), under_old);

	// One character less fits exactly, in both cases.
	strcpy(path, under_root.substr(0, 1094).c_str());
	// "/" plus 1093 'r' is 1094 characters; the old "/" stays after the new prefix, giving 3001 +
	// 1094 = 4095. That is one more character than join_paths accepts.
	EXPECT_EQ(substitute_path_prefix(path, 1, prefix.c_str(), prefix.size()), 4095);
	EXPECT_EQ(std::string(path), prefix + under_root.substr(0, 1094));

	// "/old/" plus 1093 'r' is 1098 characters; replacing the 4 bytes of "/old" gives 3001 + 1094
	// = 4095.
	strcpy(path, under_old.substr(0, 1098).c_str());
	EXPECT_EQ(substitute_path_prefix(path, 4, prefix.c_str(), prefix.size()), 4095);
	EXPECT_EQ(std::string(path), prefix + under_old.substr(4, 1094));
}

TEST(SubstitutePathPrefix, TheRootBecomesAPrefixOfTheLongestLength)
{
	const std::string prefix = "/" + std::string(4094, 'p');
	char path[PATH_MAX] = "/";
	// A lone "/" leaves nothing after the new prefix, so the result is the 4095-character prefix
	// itself.
	EXPECT_EQ(substitute_path_prefix(path, 1, prefix.c_str(), prefix.size()), 4095);
	EXPECT_EQ(std::string(path), prefix);
}

TEST(ChopFinality, Table)
{
	// Only a trailing "/" or "/." is dropped, and never the root's own slash. "/tmp/file." keeps
	// its dot because the dot is not a component of its own, and "/usr/.." is left alone.
	const std::pair<const char *, const char *> cases[] = {
		{ "/usr/.", "/usr" },
		{ "/usr/", "/usr" },
		{ "/.", "/" },
		{ "/", "/" },
		{ "/tmp/file.", "/tmp/file." },
		{ "/usr", "/usr" },
		{ "/usr/..", "/usr/.." },
		{ "/a/.b", "/a/.b" },
		{ "", "" },
	};
	for (const auto &[input, expected] : cases) {
		char path[PATH_MAX];
		strcpy(path, input);
		chop_finality(path);
		EXPECT_STREQ(path, expected) << input;
	}
}

struct SplitCase {
	const char *path;
	const char *directory; ///< The directory part.
	const char *component; ///< The last component.
	// Offset of the component in the path; with repeated slashes it can exceed directory_length +
	// 1.
	size_t component_start;
};

TEST(SplitLastComponent, Table)
{
	// Trailing slashes are ignored when finding the last component. The directory part drops the
	// slashes before the component but keeps the root's, so "/usr//lib" gives "/usr" with the
	// component at 6. With no slash the directory is empty, and "/" and "///" give an empty
	// component after the root.
	const SplitCase cases[] = {
		{ "/", "/", "", 1 },
		{ "/a", "/", "a", 1 },
		{ "/a/", "/", "a", 1 },
		{ "a", "", "a", 0 },
		{ "", "", "", 0 },
		{ "//a//b", "//a", "b", 5 },
		{ "///", "/", "", 1 },
		{ "/usr/lib", "/usr", "lib", 5 },
		{ "/usr/lib//", "/usr", "lib", 5 },
		{ "/usr//lib", "/usr", "lib", 6 },
		{ "a/b", "a", "b", 2 },
		{ "a/", "", "a", 0 },
		{ "a//b/", "a", "b", 3 },
		{ "/usr/.", "/usr", ".", 5 },
		{ "/proc/1/fd/3", "/proc/1/fd", "3", 11 },
	};
	for (const SplitCase &c : cases) {
		const std::string_view path(c.path);
		const ComponentSplit split = split_last_component(path);
		EXPECT_EQ(path.substr(0, split.directory_length), c.directory) << c.path;
		EXPECT_EQ(path.substr(split.component_start, split.component_length), c.component)
			<< c.path;
		EXPECT_EQ(split.component_start, c.component_start) << c.path;
	}
}

TEST(SplitLastComponent, OnlyTheGivenBytesCount)
{
	// A view that ends before the NUL: "/usr/lib" seen as "/usr/l".
	const ComponentSplit split = split_last_component(std::string_view("/usr/lib", 6));
	// Only the 6 bytes of the view count: "/usr/l" splits into "/usr" and "l".
	EXPECT_EQ(split.directory_length, 4u);
	EXPECT_EQ(split.component_start, 5u);
	EXPECT_EQ(split.component_length, 1u);
}

TEST(HostPaths, GetcwdAndRealpath)
{
	TempDir dir;
	testing_support::make_dirs(dir / "real/sub");
	// The link is relative, so realpath2 must resolve it together with ".." and ".".
	testing_support::make_link("real", dir / "link");

	ScopedCwd cwd(dir / "real");
	char result[PATH_MAX];
	ASSERT_EQ(getcwd2(result), 0);
	EXPECT_EQ(std::string(result), dir / "real");

	ASSERT_EQ(realpath2(result, (dir / "link/sub/../sub/.").c_str()), 0);
	EXPECT_EQ(std::string(result), dir / "real/sub");

	// A relative argument resolves against the process's working directory.
	ASSERT_EQ(realpath2(result, "sub"), 0);
	EXPECT_EQ(std::string(result), dir / "real/sub");

	// A missing component comes back as the negated errno.
	EXPECT_EQ(realpath2(result, (dir / "missing/x").c_str()), -ENOENT);
}

TEST(HostPaths, GetcwdOfARemovedDirectoryFails)
{
	TempDir dir;
	testing_support::make_dirs(dir / "gone");
	ScopedCwd cwd(dir / "gone");
	// Once the working directory is removed, getcwd2 reports -ENOENT instead of a stale name.
	ASSERT_EQ(rmdir((dir / "gone").c_str()), 0);
	char result[PATH_MAX];
	EXPECT_EQ(getcwd2(result), -ENOENT);
}

} // namespace
