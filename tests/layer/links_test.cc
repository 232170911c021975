// Options -L, -H and -l acting on the running program (layer/links.cc),
// end to end: brisel starts guest_probe in a scratch guest root through the
// layer loader, with and without each option, and what the program saw is
// compared, as well as what landed on the host.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "extension/extension.h"
#include "extension/link2symlink/link2symlink.h"
#include "layer/layer_support.h"
#include "support/support.h"

using layer_testing::fixture;
using layer_testing::seccomp_skip_reason;
using testing_support::exists;
using testing_support::LayerDirectory;
using testing_support::list_dir;
using testing_support::make_dirs;
using testing_support::make_link;
using testing_support::read_file;
using testing_support::RunResult;
using testing_support::TempDir;
using testing_support::TestTracee;
using testing_support::write_file;

namespace {

#ifdef TSLAYER_EXE
const std::string LOADER = TSLAYER_EXE;
#else
const std::string LOADER;
#endif

#define SKIP_UNLESS_TRAPS_RUN()                                                                    \
	do {                                                                                           \
		const std::string why = seccomp_skip_reason();                                             \
		if (!why.empty())                                                                          \
			GTEST_SKIP() << why;                                                                   \
		if (LOADER.empty())                                                                        \
			GTEST_SKIP() << "no loader in this build";                                             \
	} while (false)

/// A scratch guest root with guest_probe as /bin/guest_probe, /proc bound,
/// and a host directory bound at /bound.
class Guest {
public:
	Guest()
	{
		make_dirs(root());
		make_dirs(root() + "/bin");
		make_dirs(root() + "/proc");
		make_dirs(root() + "/bound");
		make_dirs(bound());
		write_file(root() + "/bin/guest_probe", read_file(fixture("guest_probe")), 0755);
	}

	[[nodiscard]] std::string root() const { return top_ / "root"; }
	[[nodiscard]] std::string bound() const { return top_ / "bound-host"; }

	/// brisel with `options`, running guest_probe with `commands`.
	RunResult run(const std::vector<std::string> &options,
	              const std::vector<std::string> &commands) const
	{
		const TempDir launcher("brisel-links-launcher");
		const LayerDirectory layer(LOADER);
		std::vector<std::string> argv = {
			BRISEL_EXE, "--wait", "--tessar", layer.path(), "-r",
			root(),     "-b",     "/proc",    "-b",         bound() + ":/bound"
		};
		argv.insert(argv.end(), options.begin(), options.end());
		argv.push_back("/bin/guest_probe");
		argv.insert(argv.end(), commands.begin(), commands.end());
		return testing_support::run(argv,
		                            { "BRISEL_LOG_FILE=" + (launcher / "log"),
		                              "BRISEL_TMP_DIR=" + launcher.path() },
		                            { "GORVE_L2S_DIR", "GORVE_VERBOSE" }, "/");
	}

private:
	TempDir top_{ "brisel-links" };
};

/// A name that exists nowhere on the host.
std::string unique_name(const char *what)
{
	return std::string("brisel-links-") + what + "-" + std::to_string(getpid());
}

// -L: lstat, fstatat and statx without following show the length of the
// text that readlink shows the program. A link inside a binding whose
// absolute text is a host path is read back as a guest path, shorter here;
// links in the guest root hold guest texts already.
TEST(LinksSymlinkSizeProcess, SizeIsTheLengthOfTheProgramsText)
{
	SKIP_UNLESS_TRAPS_RUN();
	Guest guest;
	write_file(guest.root() + "/guest-only.txt", "guest only\n");
	make_link("/guest-only.txt", guest.root() + "/plain");
	make_link("guest-only.txt", guest.root() + "/relative");
	write_file(guest.bound() + "/target.txt", "bound\n");
	const std::string host_text = guest.bound() + "/target.txt";
	make_link(host_text, guest.bound() + "/abs");
	const std::string host_size = std::to_string(host_text.size());
	ASSERT_NE(host_text.size(), std::string("/bound/target.txt").size());

	const std::vector<std::string> commands = { "readlink", "/bound/abs",     "sizes", "/bound/abs",
		                                        "sizes",    "/plain",         "sizes", "/relative",
		                                        "sizes",    "/guest-only.txt" };
	struct Case {
		std::vector<std::string> options;
		std::string bound_sizes;
	};
	const Case cases[] = {
		{ {}, host_size + " " + host_size + " " + host_size },
		{ { "-L" }, "17 17 17" },
		{ { "-l" }, host_size + " " + host_size + " " + host_size },
		{ { "-L", "-H" }, "17 17 17" },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::PrintToString(c.options));
		const RunResult run = guest.run(c.options, commands);
		EXPECT_EQ(run.status, 0) << run.err;
		EXPECT_EQ(run.err, "");
		EXPECT_EQ(run.out, "readlink /bound/abs: /bound/target.txt\n"
		                   "sizes /bound/abs: " +
		                       c.bound_sizes +
		                       "\n"
		                       "sizes /plain: 15 15 15\n"
		                       "sizes /relative: 14 14 14\n"
		                       "sizes /guest-only.txt: 11 11 11\n");
	}
}

// -H: the names of link chains are left out of listings, whether a batch
// holds a few of them or nothing else (the listing goes on past batches
// of hidden names only).
TEST(LinksHiddenFilesProcess, ChainNamesLeftOutOfListings)
{
	SKIP_UNLESS_TRAPS_RUN();
	Guest guest;
	make_dirs(guest.root() + "/few");
	for (const char *name : { "a", ".gorve.l2s.a.0a1b2c3d", ".gorve.l2s.a.0a1b2c3d.0002", "b",
	                          ".gorve.l2s", ".gorve.l2sx" })
		write_file(guest.root() + "/few/" + name, "");
	make_dirs(guest.bound() + "/many");
	std::string many_all;
	for (int i = 0; i < 1500; i++) {
		char name[64];
		snprintf(name, sizeof(name), ".gorve.l2s.hidden-file-%04d.0a1b2c3d", i);
		write_file(guest.bound() + "/many/" + name, "");
	}
	write_file(guest.bound() + "/many/visible", "");

	const std::vector<std::string> commands = { "list", "/few", "list", "/bound/many" };
	RunResult run = guest.run({ "-H" }, commands);
	EXPECT_EQ(run.status, 0) << run.err;
	EXPECT_EQ(run.err, "");
	EXPECT_EQ(run.out, "list /few: .gorve.l2s .gorve.l2sx a b\n"
	                   "list /bound/many: visible\n");

	// Without -H every name shows (guest_probe lists at most 256).
	run = guest.run({}, { "list", "/few" });
	EXPECT_EQ(run.status, 0) << run.err;
	EXPECT_EQ(run.out, "list /few: .gorve.l2s .gorve.l2s.a.0a1b2c3d .gorve.l2s.a.0a1b2c3d.0002 "
	                   ".gorve.l2sx a b\n");
}

// ls -a of the system, its libraries bound from the host, lists what the
// program is shown.
TEST(LinksHiddenFilesProcess, SystemLsListsWithoutChainNames)
{
	SKIP_UNLESS_TRAPS_RUN();
	if (access("/bin/ls", X_OK) != 0)
		GTEST_SKIP() << "no /bin/ls";
	Guest guest;
	make_dirs(guest.root() + "/few");
	for (const char *name : { "a", ".gorve.l2s.a.0a1b2c3d", "b" })
		write_file(guest.root() + "/few/" + name, "");
	std::vector<std::string> bindings;
	for (const char *directory : { "/usr", "/lib", "/lib64", "/lib32", "/etc", "/bin" }) {
		char resolved[PATH_MAX];
		if (realpath(directory, resolved) == nullptr)
			continue;
		make_dirs(guest.root() + directory);
		bindings.insert(bindings.end(), { "-b", std::string(resolved) + ":" + directory });
	}
	auto run_ls = [&](const std::vector<std::string> &option) {
		const TempDir launcher("brisel-links-launcher");
		const LayerDirectory layer(LOADER);
		std::vector<std::string> argv = { BRISEL_EXE, "--wait",     "--tessar", layer.path(),
			                              "-r",       guest.root(), "-b",       "/proc" };
		argv.insert(argv.end(), bindings.begin(), bindings.end());
		argv.insert(argv.end(), option.begin(), option.end());
		argv.insert(argv.end(), { "/bin/ls", "-a", "/few" });
		return testing_support::run(argv,
		                            { "BRISEL_LOG_FILE=" + (launcher / "log"),
		                              "BRISEL_TMP_DIR=" + launcher.path(), "LC_ALL=C" },
		                            { "GORVE_L2S_DIR", "GORVE_VERBOSE" }, "/");
	};
	RunResult run = run_ls({ "-H" });
	EXPECT_EQ(run.status, 0) << run.err;
	EXPECT_EQ(run.out, ".\n..\na\nb\n");
	run = run_ls({});
	EXPECT_EQ(run.status, 0) << run.err;
	EXPECT_EQ(run.out, ".\n..\n.gorve.l2s.a.0a1b2c3d\na\nb\n");
}

/// What the launcher's translation makes of the host path `path`.
std::string launcher_follows(const std::string &path)
{
	TestTracee tracee;
	EXPECT_EQ(initialize_extension(tracee.get(), link2symlink_callback, nullptr), 0);
	char buffer[PATH_MAX];
	snprintf(buffer, sizeof(buffer), "%s", path.c_str());
	EXPECT_EQ(dispatch_extension_event(tracee.get(), TRANSLATION_END,
	                                   reinterpret_cast<intptr_t>(buffer), 0),
	          0);
	return buffer;
}

std::vector<std::string> hidden_names(const std::string &dir)
{
	std::vector<std::string> names;
	for (const std::string &name : list_dir(dir)) {
		if (name.rfind(".gorve.l2s.", 0) == 0)
			names.push_back(name);
	}
	return names;
}

// -l: link makes a chain of symbolic links, both names read the data, the
// link count counts the names, and either name can go while the others
// keep working. The chain on the host is one that the launcher follows.
TEST(LinksLink2symlinkProcess, LinkMakesAChainTheLauncherFollows)
{
	SKIP_UNLESS_TRAPS_RUN();
	Guest guest;
	const std::string name = unique_name("l2s");
	make_dirs(guest.root() + "/dir");
	make_dirs(guest.root() + "/other");
	write_file(guest.root() + "/dir/" + name + "-a", "shared data\n");
	const std::string a = "/dir/" + name + "-a";
	const std::string b = "/dir/" + name + "-b";
	const std::string c = "/other/" + name + "-c";

	RunResult run = guest.run({ "-l" }, { "link", a, b, "read", b, "nlink", a, "nlink", b });
	EXPECT_EQ(run.status, 0) << run.err;
	EXPECT_EQ(run.err, "");
	EXPECT_EQ(run.out, "link " + a + " " + b + ": 0\nread " + b + ": shared data\nnlink " + a +
	                       ": 2 2 file\nnlink " + b + ": 2 2 file\n");

	// On the host: both names are links to one intermediate beside the
	// first, which leads to the data file, whose name holds the count.
	const std::vector<std::string> chain = hidden_names(guest.root() + "/dir");
	ASSERT_EQ(chain.size(), 2u);
	const std::string intermediate = chain[0];
	const std::string data = chain[1];
	EXPECT_EQ(intermediate.rfind(".gorve.l2s." + name + "-a.", 0), 0u) << intermediate;
	EXPECT_EQ(data, intermediate + ".0002");
	for (const std::string &visible : { name + "-a", name + "-b" }) {
		const std::string host = guest.root() + "/dir/" + visible;
		EXPECT_TRUE(S_ISLNK(testing_support::mode_of(host))) << host;
		char text[PATH_MAX] = {};
		ASSERT_GT(readlink(host.c_str(), text, sizeof(text) - 1), 0);
		EXPECT_EQ(std::string(text), "./" + intermediate);
		// The launcher's translation of either name reaches the data.
		EXPECT_EQ(launcher_follows(host), guest.root() + "/dir/./" + data);
	}
	EXPECT_EQ(read_file(guest.root() + "/dir/" + data), "shared data\n");

	// A third name in another directory, then the names go one by one.
	run = guest.run({ "-l", "-H" },
	                { "link", b,       c, "read",   c, "nlink", c,      "list", "/dir",  "unlink",
	                  a,      "read",  b, "read",   c, "nlink", b,      "list", "/dir",  "unlink",
	                  c,      "nlink", b, "unlink", b, "list",  "/dir", "list", "/other" });
	EXPECT_EQ(run.status, 0) << run.err;
	EXPECT_EQ(run.err, "");
	EXPECT_EQ(run.out, "link " + b + " " + c + ": 0\nread " + c + ": shared data\nnlink " + c +
	                       ": 3 3 file\nlist /dir: " + name + "-a " + name + "-b\nunlink " + a +
	                       ": 0\nread " + b + ": shared data\nread " + c + ": shared data\nnlink " +
	                       b + ": 2 2 file\nlist /dir: " + name + "-b\nunlink " + c +
	                       ": 0\nnlink " + b + ": 1 1 file\nunlink " + b +
	                       ": 0\nlist /dir: \nlist /other: \n");
	// Nothing is left of the chain, and nothing of it landed elsewhere.
	EXPECT_EQ(list_dir(guest.root() + "/dir"), std::vector<std::string>{});
	EXPECT_EQ(list_dir(guest.root() + "/other"), std::vector<std::string>{});
	for (const std::string &host : { "/" + name + "-a", "/dir/" + name + "-b",
	                                 "/tmp/" + name + "-a", "/other/" + name + "-c" })
		EXPECT_FALSE(exists(host)) << host;
}

// Without -l, link is the kernel's: a second name of one inode.
TEST(LinksLink2symlinkProcess, WithoutTheOptionLinkIsTheKernels)
{
	SKIP_UNLESS_TRAPS_RUN();
	Guest guest;
	const std::string name = unique_name("hard");
	make_dirs(guest.root() + "/dir");
	write_file(guest.root() + "/dir/" + name + "-a", "data\n");
	const RunResult run = guest.run({}, { "link", "/dir/" + name + "-a", "/dir/" + name + "-b",
	                                      "nlink", "/dir/" + name + "-b" });
	EXPECT_EQ(run.status, 0) << run.err;
	EXPECT_EQ(run.out, "link /dir/" + name + "-a /dir/" + name + "-b: 0\nnlink /dir/" + name +
	                       "-b: 2 2 file\n");
	EXPECT_TRUE(S_ISREG(testing_support::mode_of(guest.root() + "/dir/" + name + "-b")));
	EXPECT_EQ(hidden_names(guest.root() + "/dir"), std::vector<std::string>{});
}

} // namespace
