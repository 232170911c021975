// The loader's cache of guest directories (layer/directory_cache.h): an
// entry is kept only where the kernel reaches the directory that the walk
// reached, and is used again only while it still does. Each case keeps a
// directory of a temporary tree, changes the tree, and looks again.

#include <gtest/gtest.h>

#include <stdio.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "layer/directory_cache.h"
#include "support/support.h"

using testing_support::make_dirs;
using testing_support::make_link;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

struct CacheCase {
	const char *title;
	/// The directory as the program wrote it, its host path taken as
	/// written, its canonical guest path and that one's host path ("R"
	/// stands for the tree).
	const char *directory;
	const char *lexical_host;
	const char *canonical;
	const char *canonical_host;
	bool kept;
	/// What happens to the tree after the entry was kept.
	std::function<void(const std::string &)> change;
	bool found_after;
};

void PrintTo(const CacheCase &c, std::ostream *os)
{
	*os << c.title;
}

void rename_in(const std::string &root, const char *from, const char *to)
{
	ASSERT_EQ(rename((root + from).c_str(), (root + to).c_str()), 0) << from;
}

const CacheCase CASES[] = {
	{ "unchanged", "/a/b", "R/a/b", "/a/b", "R/a/b", true, nullptr, true },
	{ "a file written inside changes nothing", "/a/b", "R/a/b", "/a/b", "R/a/b", true,
	  [](const std::string &r) { write_file(r + "/a/b/new", "x", 0644); }, true },
	{ "an ancestor became a link with an absolute text", "/a/b", "R/a/b", "/a/b", "R/a/b", true,
	  [](const std::string &r) {
		  rename_in(r, "/a", "/a-old");
		  make_link("/c", r + "/a");
	  },
	  false },
	{ "the directory itself became a link elsewhere", "/a/b", "R/a/b", "/a/b", "R/a/b", true,
	  [](const std::string &r) {
		  rename_in(r, "/a/b", "/a/b-old");
		  make_link("../c/b", r + "/a/b");
	  },
	  false },
	{ "the directory replaced by another", "/a/b", "R/a/b", "/a/b", "R/a/b", true,
	  [](const std::string &r) {
		  rename_in(r, "/a/b", "/a/b-old");
		  make_dirs(r + "/a/b");
	  },
	  false },
	{ "the directory replaced by a file", "/a/b", "R/a/b", "/a/b", "R/a/b", true,
	  [](const std::string &r) {
		  rename_in(r, "/a/b", "/a/b-old");
		  write_file(r + "/a/b", "x", 0644);
	  },
	  false },
	{ "the directory moved away", "/a/b", "R/a/b", "/a/b", "R/a/b", true,
	  [](const std::string &r) { rename_in(r, "/a/b", "/b-moved"); }, false },
	// Through a relative link, which the kernel reads as the walk does.
	{ "a relative link read alike", "/rel/b", "R/rel/b", "/c/b", "R/c/b", true, nullptr, true },
	{ "a relative link pointed elsewhere", "/rel/b", "R/rel/b", "/c/b", "R/c/b", true,
	  [](const std::string &r) {
		  ASSERT_EQ(unlink((r + "/rel").c_str()), 0);
		  make_link("a", r + "/rel");
	  },
	  false },
	// An absolute text means the guest's file to the walk and the host's
	// to the kernel: not kept when the two are not the same directory.
	{ "an absolute link read differently", "/abs/b", "R/abs/b", "/c/b", "R/c/b", false, nullptr,
	  false },
	{ "not a directory", "/a/b/file", "R/a/b/file", "/a/b/file", "R/a/b/file", false, nullptr,
	  false },
	{ "missing", "/a/none", "R/a/none", "/a/none", "R/a/none", false, nullptr, false },
};

class DirectoryCacheCase : public testing::TestWithParam<CacheCase> {
protected:
	void SetUp() override
	{
		directory_cache_clear();
		const std::string r = root_.path();
		make_dirs(r + "/a/b");
		make_dirs(r + "/c/b");
		write_file(r + "/a/b/file", "x", 0644);
		make_link("c", r + "/rel");
		// An absolute text that the kernel reads on the host: there it
		// names a directory that is not the one the walk finds.
		make_link(r + "/a", r + "/abs");
	}
	void TearDown() override { directory_cache_clear(); }

	std::string expand(const char *text) const
	{
		return text[0] == 'R' ? root_.path() + (text + 1) : std::string(text);
	}

	TempDir root_{ "tslayer-directory-cache" };
};

TEST_P(DirectoryCacheCase, KeepsWhatTheKernelStillFinds)
{
	const CacheCase &c = GetParam();
	directory_cache_keep(c.directory, expand(c.lexical_host).c_str(), c.canonical,
	                     expand(c.canonical_host).c_str());
	char canonical[DIRECTORY_CACHE_TEXT_MAX] = {};
	ASSERT_EQ(directory_cache_find(c.directory, canonical), c.kept);
	if (c.kept) {
		EXPECT_STREQ(canonical, c.canonical);
	}
	if (c.change) {
		c.change(root_.path());
	}
	EXPECT_EQ(directory_cache_find(c.directory, canonical), c.found_after);
}

INSTANTIATE_TEST_SUITE_P(Cases, DirectoryCacheCase, testing::ValuesIn(CASES));

TEST(DirectoryCache, KeepsOnlyTheTextItWasGiven)
{
	directory_cache_clear();
	TempDir root("tslayer-directory-cache");
	const std::string r = root.path();
	make_dirs(r + "/a/b");
	directory_cache_keep("/a/b", (r + "/a/b").c_str(), "/a/b", (r + "/a/b").c_str());
	char canonical[DIRECTORY_CACHE_TEXT_MAX] = {};
	// Another text, even one that names the same directory, is not found;
	// the entries of many other directories may take the place of the first.
	EXPECT_FALSE(directory_cache_find("/a/b/", canonical));
	EXPECT_FALSE(directory_cache_find("/a", canonical));
	for (size_t i = 0; i < 4 * DIRECTORY_CACHE_ENTRIES; i++) {
		const std::string name = "/d" + std::to_string(i);
		make_dirs(r + name);
		directory_cache_keep(name.c_str(), (r + name).c_str(), name.c_str(), (r + name).c_str());
		ASSERT_TRUE(directory_cache_find(name.c_str(), canonical)) << name;
		EXPECT_EQ(canonical, name);
	}
	// The directories last kept are there still, but for the few that
	// share an index slot with a later one.
	size_t found = 0;
	for (size_t i = 3 * DIRECTORY_CACHE_ENTRIES; i < 4 * DIRECTORY_CACHE_ENTRIES; i++) {
		const std::string name = "/d" + std::to_string(i);
		if (directory_cache_find(name.c_str(), canonical)) {
			EXPECT_EQ(canonical, name);
			found++;
		}
	}
	EXPECT_GE(found, DIRECTORY_CACHE_ENTRIES - 4);
	// Texts longer than an entry holds are not kept: the directory's, or
	// the three together.
	const std::string deep = r + "/" + std::string(200, 'h');
	make_dirs(deep);
	directory_cache_keep("/a/b", deep.c_str(), ("/" + std::string(150, 'c')).c_str(), deep.c_str());
	EXPECT_FALSE(directory_cache_find("/a/b", canonical));
	directory_cache_keep("/a/b", deep.c_str(), "/a/b", deep.c_str());
	EXPECT_TRUE(directory_cache_find("/a/b", canonical));
	const std::string long_name = "/" + std::string(DIRECTORY_CACHE_TEXT_MAX - 1, 'n');
	directory_cache_keep(long_name.c_str(), (r + "/a").c_str(), "/a", (r + "/a").c_str());
	EXPECT_FALSE(directory_cache_find(long_name.c_str(), canonical));
	directory_cache_clear();
}

} // namespace
