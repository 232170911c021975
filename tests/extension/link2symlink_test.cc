/*
 * Tests link2symlink's TRANSLATION_END handling. When a translated host path is a link whose text
 * ends in an intermediate link named ".gorve.l2s.<name>", the buffer is replaced by that
 * intermediate's text, so the guest reaches the data file. The SetUp tree holds one valid chain
 * beside links that break each condition: link text with no slash, a wrong or short prefix, an
 * intermediate that is a regular file or dangles, missing data, or a trailing slash. Each of these
 * must leave the path unchanged.
 */
#include "extension/link2symlink/link2symlink.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "extension/extension_support.h"
#include "path/path.h"
#include "path/path_support.h"
#include "support/support.h"

using extension_testing::count_extensions;
using testing_support::make_link;
using testing_support::ScopedCwd;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::TestTracee;
using testing_support::write_file;

namespace {

/// Runs TRANSLATION_END over `host_path` and returns the rewritten buffer.
std::string after_translation(Tracee *tracee, const std::string &host_path)
{
	// The buffer is PATH_MAX bytes, the size the dispatch writes into.
	char buffer[PATH_MAX];
	snprintf(buffer, sizeof(buffer), "%s", host_path.c_str());
	EXPECT_EQ(dispatch_extension_event(tracee, TRANSLATION_END, reinterpret_cast<intptr_t>(buffer),
	                                   0),
	          0);
	return buffer;
}

class Link2symlink : public testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_EQ(initialize_extension(tracee_.get(), link2symlink_callback, nullptr), 0);
		const std::string d = dir_.path();
		testing_support::make_dirs(dir_ / "sub");
		testing_support::make_dirs(dir_ / "directory");
		write_file(dir_ / "plain", "plain");
		write_file(dir_ / "f.data", "data");
		write_file(dir_ / "sub/i.data", "data");
		write_file(dir_ / ".gorve.l2s.regular", "not a link");

		make_link(d + "/f.data", dir_ / ".gorve.l2s.f.0001");
		make_link(d + "/.gorve.l2s.f.0001", dir_ / "absolute");
		make_link(d + "/g.data", dir_ / ".gorve.l2s.g.0001");
		make_link(d + "/.gorve.l2s.g.0001", dir_ / "missing_data");
		// The text has no slash, so it is not followed, even though a matching intermediate exists
		// beside it.
		make_link(".gorve.l2s.f.0001", dir_ / "no_slash");
		make_link(d + "/.gorve.l2s.regular", dir_ / "regular_intermediate");
		make_link(d + "/.gorve.l2sf", dir_ / "short_prefix");
		make_link(d + "/gorve.l2s.f.0001", dir_ / "no_dot");
		make_link(d + "/f.data", dir_ / "gorve.l2s.f.0001");
		make_link(d + "/.gorve.l2s.nowhere", dir_ / "dangling_intermediate");
		make_link(d + "/", dir_ / "trailing_slash");

		// Relative texts are relative to the directory of their link.
		make_link("sub/i.data", dir_ / ".gorve.l2s.i.0001");
		// Resolved from dir/sub; the intermediate's own text "sub/i.data" is then resolved from
		// the intermediate's directory dir.
		make_link("../.gorve.l2s.i.0001", dir_ / "sub/relative");
		make_link("./.gorve.l2s.f.0001", dir_ / "dot_relative");

		// Data that is itself the visible link of a second chain.
		make_link(d + "/absolute", dir_ / ".gorve.l2s.c.0001");
		// The data of this chain is "absolute", itself a visible link of the first chain, so it
		// shows how far one pass goes.
		make_link(d + "/.gorve.l2s.c.0001", dir_ / "chained");
	}

	TempDir dir_;
	TestTracee tracee_;
};

TEST_F(Link2symlink, FollowsOneChain)
{
	struct Case {
		const char *name;
		const char *expected; ///< nullptr: unchanged
	};
	constexpr Case cases[] = {
		{ "plain", nullptr },
		{ "directory", nullptr },
		{ "nothing", nullptr },
		{ "absolute", "f.data" },
		{ "missing_data", nullptr },
		{ "no_slash", nullptr },
		{ "regular_intermediate", nullptr },
		{ "short_prefix", nullptr },
		{ "no_dot", nullptr },
		{ "dangling_intermediate", nullptr },
		{ "trailing_slash", nullptr },
		{ ".gorve.l2s.f.0001", nullptr }, // the intermediate itself is a plain link
		// The link's directory is put in front of a relative text as it is.
		{ "sub/relative", "sub/../sub/i.data" },
		{ "dot_relative", "f.data" },
		{ "chained", "absolute" }, // one chain per notification
	};

	// The working directory plays no part in relative texts.
	TempDir elsewhere;
	// Moves the process elsewhere so that a relative text resolved against the working directory
	// would give a different path.
	const ScopedCwd cwd(elsewhere.path());

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		const std::string path = dir_ / c.name;
		EXPECT_EQ(after_translation(tracee_.get(), path),
		          c.expected != nullptr ? dir_ / c.expected : path);
	}
}

TEST_F(Link2symlink, RepeatedRecordsFollowOneChainEach)
{
	ASSERT_EQ(initialize_extension(tracee_.get(), link2symlink_callback, nullptr), 0);
	// Each initialize_extension adds a separate record.
	EXPECT_EQ(count_extensions(tracee_.get(), link2symlink_callback), 2);
	// The newer record reaches "absolute", which the older one follows on.
	EXPECT_EQ(after_translation(tracee_.get(), dir_ / "chained"), dir_ / "f.data");
}

TEST_F(Link2symlink, LinkTextsThatDoNotFitAreIgnored)
{
	// A data path too long for a path buffer once the link's directory is
	// put in front of it.
	std::string long_text = std::string(PATH_MAX - dir_.path().size() - 1, 'x');
	make_link(long_text, dir_ / ".gorve.l2s.long");
	make_link(dir_ / ".gorve.l2s.long", dir_ / "long");
	EXPECT_EQ(after_translation(tracee_.get(), dir_ / "long"), dir_ / "long");
}

TEST(Link2symlinkDirectory, CanonicalFormOfTheVariable)
{
	TempDir dir;
	testing_support::make_dirs(dir / "real/l2s");
	// "via" is a link to "real", so a canonical form must differ from the text given.
	ASSERT_EQ(symlink((dir / "real").c_str(), (dir / "via").c_str()), 0);
	TestTracee tracee;

	{
		ScopedEnv variable("GORVE_L2S_DIR", dir / "via/l2s");
		ASSERT_EQ(initialize_extension(tracee.get(), link2symlink_callback, nullptr), 0);
		ASSERT_NE(env_GORVE_L2S_DIR, nullptr);
		// The stored value is the resolved path, with the "via" link replaced by "real".
		EXPECT_STREQ(env_GORVE_L2S_DIR, (dir / "real/l2s").c_str());
	}
	{
		// Unset: the earlier value stays.
		ScopedEnv variable("GORVE_L2S_DIR", std::nullopt);
		ASSERT_EQ(initialize_extension(tracee.get(), link2symlink_callback, nullptr), 0);
		ASSERT_NE(env_GORVE_L2S_DIR, nullptr);
		EXPECT_STREQ(env_GORVE_L2S_DIR, (dir / "real/l2s").c_str());
	}
	{
		ScopedEnv variable("GORVE_L2S_DIR", dir / "absent");
		ASSERT_EQ(initialize_extension(tracee.get(), link2symlink_callback, nullptr), 0);
		// A directory that does not exist clears the stored value instead of keeping the earlier
		// one.
		EXPECT_EQ(env_GORVE_L2S_DIR, nullptr);
	}
}

class Link2symlinkTranslation : public path_support::PathTest {};

TEST_F(Link2symlinkTranslation, TranslatedChainLeadsToTheData)
{
	testing_support::make_dirs(in_root("d"));
	write_file(in_root("d/f.data"), "data");
	make_link(in_root("d/f.data"), in_root("d/.gorve.l2s.f.0001"));
	make_link(in_root("d/.gorve.l2s.f.0001"), in_root("d/absolute"));
	make_link("f.data", in_root("d/.gorve.l2s.r.0001"));
	make_link("./.gorve.l2s.r.0001", in_root("d/relative"));
	make_link(in_root("d/gone.data"), in_root("d/.gorve.l2s.g.0001"));
	make_link(in_root("d/.gorve.l2s.g.0001"), in_root("d/missing_data"));

	TestTracee tracee;
	ASSERT_EQ(tracee.bind(root_.path()), 0);
	// The relative guest case below resolves from this working directory.
	tracee.set_cwd("/d");

	struct Case {
		const char *guest;
		std::string host;
	};
	const Case cases[] = {
		{ "/d/absolute", in_root("d/f.data") },
		{ "relative", in_root("d/./f.data") },
		{ "/d/missing_data", in_root("d/missing_data") },
		{ "/d/f.data", in_root("d/f.data") },
	};

	char result[PATH_MAX];
	ASSERT_EQ(translate_path(tracee, result, "/d/absolute", false), 0);
	// Shows that the rewrite comes from the extension: the plain translation stops at the visible
	// link.
	EXPECT_EQ(std::string(result), in_root("d/absolute")) << "without the extension";

	ASSERT_EQ(initialize_extension(tracee, link2symlink_callback, nullptr), 0);
	for (const Case &c : cases) {
		SCOPED_TRACE(c.guest);
		ASSERT_EQ(translate_path(tracee, result, c.guest, false), 0);
		EXPECT_EQ(std::string(result), c.host);
	}
}

} // namespace
