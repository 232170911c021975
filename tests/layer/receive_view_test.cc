// The loader and the view: it reads the view from the descriptor named in
// its environment, closes it, hides the variable from the program and starts
// the program in the working directory's host path; a view it cannot take is
// refused like a bad script. This test process plays the launcher.

#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "contract/integers.h"
#include "contract/view.h"
#include "layer/layer_support.h"
#include "layer/receive_view.h"
#include "support/support.h"

using namespace layer_testing;

namespace {

std::string show_start()
{
	return fixture("show_start_static");
}

} // namespace

TEST(LayerView, DescriptorNumbers)
{
	struct Case {
		const char *text;
		int fd;
	};
	const Case cases[] = {
		{ "0", 0 },        { "9", 9 },        { "123456789", 123456789 }, { "", -EINVAL },
		{ "-1", -EINVAL }, { "9x", -EINVAL }, { " 9", -EINVAL },          { "1234567890", -EINVAL },
	};
	for (const auto &c : cases)
		EXPECT_EQ(view_descriptor(c.text), c.fd) << '"' << c.text << '"';
}

struct ViewStartCase {
	const char *title;
	bool give_view;
	size_t bindings; ///< In each list; 1000 make a view beyond a pipe's buffer.
};

void PrintTo(const ViewStartCase &c, std::ostream *os)
{
	testing_support::print_title(c.title, os);
}

class LayerViewStartProcess : public testing::TestWithParam<ViewStartCase> {};

TEST_P(LayerViewStartProcess, ProgramRunsInTheWorkingDirectoryAndSeesNoView)
{
	const ViewStartCase &c = GetParam();
	testing_support::TempDir guest("tslayer-guest");
	testing_support::make_dirs(guest / "usr");
	const std::string cwd_host = guest / "usr";
	LoaderOptions options;
	options.give_view = c.give_view;
	options.view = view_of("/usr", cwd_host, c.bindings);
	if (c.give_view && c.bindings >= 1000) {
		ASSERT_GT(options.view.size(), 65536u) << "the view must exceed a pipe's default buffer";
	}

	const auto run = run_loader(launcher_script_for(show_start()), options);

	EXPECT_TRUE(run.acknowledged);
	EXPECT_EQ(run.status, 0) << run.err;
	EXPECT_EQ(run.err, "");
	char own[4096];
	ASSERT_NE(getcwd(own, sizeof(own)), nullptr);
	EXPECT_EQ(field(run.out, "cwd"), c.give_view ? cwd_host : std::string(own));
	EXPECT_EQ(field(run.out, "TSLAYER_VIEW_FD"), "(unset)");
	// The view's descriptor was closed before the program started (others
	// that this test process leaves open may be there; without a view the
	// number is not the loader's, and a test run under Valgrind may have
	// it open).
	const std::string fds = field(run.out, "fds");
	ASSERT_NE(fds, "unknown");
	ASSERT_NE(fds, "(absent)");
	if (c.give_view) {
		EXPECT_EQ(("," + fds + ",").find("," + std::to_string(VIEW_TEST_FD) + ","),
		          std::string::npos)
			<< fds;
	}
}

INSTANTIATE_TEST_SUITE_P(Cases, LayerViewStartProcess,
                         testing::Values(ViewStartCase{ "without a view: as before", false, 0 },
                                         ViewStartCase{ "a small view", true, 1 },
                                         ViewStartCase{ "a view larger than the pipe holds", true,
                                                        1000 }));

struct ViewRefusalCase {
	const char *title;
	std::string view_fd_text;
	std::function<void(Bytes *)> change; ///< Applied to a good view, when set.
	std::string cwd_host;                ///< The view's, "@GUEST" for an existing one.
	std::string err; ///< The whole line, or its beginning when it ends in "...".
};

void PrintTo(const ViewRefusalCase &c, std::ostream *os)
{
	testing_support::print_title(c.title, os);
}

class LayerViewRefusedProcess : public testing::TestWithParam<ViewRefusalCase> {};

TEST_P(LayerViewRefusedProcess, RefusedLikeABadScript)
{
	const ViewRefusalCase &c = GetParam();
	testing_support::TempDir guest("tslayer-guest");
	LoaderOptions options;
	options.give_view = true;
	options.view_fd_text = c.view_fd_text;
	options.view = view_of("/", c.cwd_host == "@GUEST" ? guest.path() : c.cwd_host);
	if (c.change)
		c.change(&options.view);

	const auto run = run_loader(launcher_script_for(show_start()), options);

	EXPECT_FALSE(run.acknowledged);
	EXPECT_EQ(run.status, 127);
	EXPECT_EQ(run.out, "");
	if (c.err.ends_with("...")) {
		EXPECT_TRUE(run.err.starts_with(c.err.substr(0, c.err.size() - 3))) << run.err;
		EXPECT_TRUE(run.err.ends_with("\n") && run.err.find('\n') == run.err.size() - 1) << run.err;
	} else {
		EXPECT_EQ(run.err, c.err);
	}
}

INSTANTIATE_TEST_SUITE_P(
	Cases, LayerViewRefusedProcess,
	testing::Values(
		ViewRefusalCase{ "variable that is no number", "9x", nullptr, "@GUEST",
                         "tslayer: TSLAYER_VIEW_FD is not a descriptor number: \"9x\"\n" },
		ViewRefusalCase{ "descriptor that is not open", "77", nullptr, "@GUEST",
                         "tslayer: cannot read the view: Bad file descriptor\n" },
		ViewRefusalCase{ "wrong magic", "", [](Bytes *b) { (*b)[0] = 'X'; }, "@GUEST",
                         "tslayer: malformed view: not a view (wrong magic) at byte 0\n" },
		ViewRefusalCase{
			"pipe ends before the declared size", "",
			[](Bytes *b) { store_le32(b->data() + 8, static_cast<uint32_t>(b->size() + 64)); },
			"@GUEST", "tslayer: the view ended before its last byte\n" },
		ViewRefusalCase{ "working directory that is not absolute", "",
                         [](Bytes *b) {
							 // The first record is the root "/", 8 bytes; then
							 // the working directory's guest path, then its host path.
							 const size_t cwd = VIEW_HEADER_SIZE + VIEW_RECORD_HEADER_SIZE + 4;
							 (*b)[cwd + VIEW_RECORD_HEADER_SIZE + 2] = 't';
						 },
                         "@GUEST", "tslayer: malformed view: path is not absolute at byte ..." },
		ViewRefusalCase{ "working directory gone", "", nullptr, "/nonexistent-brisel-dir",
                         "tslayer: cannot enter the working directory /nonexistent-brisel-dir "
                         "(guest /): No such "
                         "file or directory\n" }));

TEST(LayerViewRecordProcess, RecordedAsReceivedAndAcknowledgedUnchecked)
{
	testing_support::TempDir record("tslayer-record");
	LoaderOptions options;
	options.give_view = true;
	// Recording alone checks nothing: not even a working directory that
	// does not exist.
	options.view = view_of("/", "/nonexistent-brisel-dir");
	options.set_env = { "TSLAYER_RECORD_DIR=" + record.path(), "TSLAYER_RECORD_ONLY=1" };

	const auto run = run_loader(launcher_script_for(show_start()), options);

	EXPECT_TRUE(run.acknowledged);
	EXPECT_EQ(run.status, 0) << run.err;
	EXPECT_EQ(testing_support::read_file(record / "view"),
	          std::string(options.view.begin(), options.view.end()));
}
