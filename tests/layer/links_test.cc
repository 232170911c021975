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
using layer_testing::LOADER;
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

	/// brisel with `options`, running guest_probe with `commands`;
	/// GORVE_L2S_DIR set to `l2s_dir` when given.
	RunResult run(const std::vector<std::string> &options, const std::vector<std::string> &commands,
	              const std::string &l2s_dir = std::string()) const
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
		std::vector<std::string> environment = { "BRISEL_LOG_FILE=" + (launcher / "log"),
			                                     "BRISEL_TMP_DIR=" + launcher.path() };
		std::vector<std::string> unset = { "GORVE_VERBOSE" };
		if (l2s_dir.empty())
			unset.emplace_back("GORVE_L2S_DIR");
		else
			environment.push_back("GORVE_L2S_DIR=" + l2s_dir);
		return testing_support::run(argv, environment, unset, "/");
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

/// @U@ in `words` replaced by `unique`.
std::vector<std::string> with_unique(const std::vector<std::string> &words,
                                     const std::string &unique)
{
	std::vector<std::string> result;
	for (const std::string &word : words)
		result.push_back(testing_support::replace_all(word, "@U@", unique));
	return result;
}

// -l against the kernel's hard links: each sequence of calls on names of
// one file (moves within and between directories, a name renamed over
// another, two names of one file renamed onto each other, exchanges) runs
// once on real hard links and once on chains, in fresh copies of the same
// directories; the program must see the same answers, link counts and
// listings (with -H) both times, and no chain may be left behind once the
// last name is gone.
TEST(LinksLink2symlinkProcess, RenamesAndCountsAsTheKernelHas)
{
	SKIP_UNLESS_TRAPS_RUN();
	struct Case {
		const char *title;
		std::vector<std::string> commands;
	};
	const Case cases[] = {
		{ "a name moved to a deeper directory and back up",
		  { "link",    "/d/@U@a",     "/d/@U@b", "rename",      "/d/@U@b", "/d/x/y/@U@b",
		    "read",    "/d/x/y/@U@b", "nlink",   "/d/x/y/@U@b", "rename",  "/d/x/y/@U@b",
		    "/o/@U@c", "read",        "/o/@U@c", "unlink",      "/d/@U@a", "nlink",
		    "/o/@U@c", "read",        "/o/@U@c", "list",        "/d",      "list",
		    "/o",      "unlink",      "/o/@U@c", "list",        "/d",      "list",
		    "/o" } },
		{ "the first name moved away from the chain",
		  { "link",  "/d/@U@a", "/o/@U@b", "rename",  "/d/@U@a", "/d/x/@U@a", "read",   "/d/x/@U@a",
		    "nlink", "/o/@U@b", "unlink",  "/o/@U@b", "nlink",   "/d/x/@U@a", "unlink", "/d/x/@U@a",
		    "list",  "/d",      "list",    "/d/x",    "list",    "/o" } },
		{ "a name renamed over another name of the same file",
		  { "link",    "/d/@U@a", "/d/@U@b", "link",    "/d/@U@b", "/o/@U@c", "rename",
		    "/d/@U@a", "/d/@U@b", "rename",  "/o/@U@c", "/d/@U@a", "list",    "/d",
		    "list",    "/o",      "nlink",   "/d/@U@a", "nlink",   "/o/@U@c" } },
		{ "a plain file renamed over a name",
		  { "link", "/d/@U@a", "/d/@U@b", "write", "/o/@U@new", "new", "rename", "/o/@U@new",
		    "/d/@U@b", "read", "/d/@U@b", "nlink", "/d/@U@b", "nlink", "/d/@U@a", "unlink",
		    "/d/@U@a", "list", "/d" } },
		{ "a name renamed over a name of another file",
		  { "write",       "/o/@U@other",  "other",   "link",
		    "/o/@U@other", "/o/@U@other2", "link",    "/d/@U@a",
		    "/d/@U@b",     "rename",       "/d/@U@b", "/o/@U@other",
		    "read",        "/o/@U@other",  "nlink",   "/o/@U@other",
		    "nlink",       "/o/@U@other2", "nlink",   "/d/@U@a",
		    "unlink",      "/o/@U@other2", "unlink",  "/o/@U@other",
		    "nlink",       "/d/@U@a",      "list",    "/o" } },
		{ "the last name renamed over leaves nothing",
		  { "link", "/d/@U@a", "/d/@U@b", "unlink", "/d/@U@a", "write", "/d/@U@new", "new",
		    "rename", "/d/@U@new", "/d/@U@b", "read", "/d/@U@b", "nlink", "/d/@U@b", "list",
		    "/d" } },
		{ "names exchanged between directories",
		  { "link",        "/d/@U@a", "/d/@U@b",     "write",      "/d/x/y/@U@p", "plain",
		    "exchange",    "/d/@U@b", "/d/x/y/@U@p", "read",       "/d/@U@b",     "read",
		    "/d/x/y/@U@p", "nlink",   "/d/x/y/@U@p", "link",       "/o/@U@ghost", "/o/@U@ghost2",
		    "unlink",      "/d/@U@a", "nlink",       "/d/x/y/@U@p" } },
		{ "a link that follows a name",
		  { "link", "/d/@U@a", "/d/@U@b", "linkfollow", "/d/@U@b", "/o/@U@c", "nlink", "/d/@U@a",
		    "unlink", "/d/@U@a", "unlink", "/d/@U@b", "read", "/o/@U@c", "nlink", "/o/@U@c" } },
		{ "a rename that the kernel refuses",
		  { "link", "/d/@U@a", "/d/@U@b", "rename", "/d/@U@b", "/d/x", "rename", "/d/@U@b",
		    "/nowhere/@U@b", "nlink", "/d/@U@a", "read", "/d/@U@b" } },
	};
	const std::string unique = unique_name("mv");
	for (const Case &c : cases) {
		SCOPED_TRACE(c.title);
		std::string outputs[2];
		for (int chains = 0; chains < 2; chains++) {
			Guest guest;
			make_dirs(guest.root() + "/d/x/y");
			make_dirs(guest.root() + "/o");
			write_file(guest.root() + "/d/" + unique + "a", "data\n");
			const std::vector<std::string> options = chains ? std::vector<std::string>{ "-l", "-H" }
			                                                : std::vector<std::string>{};
			const RunResult run = guest.run(options, with_unique(c.commands, unique));
			EXPECT_EQ(run.status, 0) << run.err;
			EXPECT_EQ(run.err, "");
			outputs[chains] = run.out;
			if (!chains)
				continue;
			// What is left of the chains on the host: a chain for each
			// file that still has a name, and no spare names.
			for (const char *dir : { "/d", "/d/x", "/d/x/y", "/o" }) {
				for (const std::string &name : hidden_names(guest.root() + dir))
					EXPECT_EQ(name.find("rename."), std::string::npos) << dir << "/" << name;
			}
		}
		EXPECT_EQ(outputs[1], outputs[0]);
	}
	for (const std::string &host : { "/d/" + unique + "a", "/o/" + unique + "c" })
		EXPECT_FALSE(exists(host)) << host;
}

// Chains that lose their last name by rename or unlink leave nothing on
// the host.
TEST(LinksLink2symlinkProcess, LastNameGoneLeavesNoChain)
{
	SKIP_UNLESS_TRAPS_RUN();
	Guest guest;
	const std::string name = unique_name("last");
	make_dirs(guest.root() + "/d/x");
	write_file(guest.root() + "/d/" + name + "a", "data\n");
	write_file(guest.root() + "/d/" + name + "new", "new\n");
	const std::string a = "/d/" + name + "a";
	const std::string b = "/d/x/" + name + "b";
	const RunResult run = guest.run({ "-l" }, { "link", a, b, "rename", b, "/d/" + name + "c",
	                                            "unlink", a, "rename", "/d/" + name + "new",
	                                            "/d/" + name + "c", "read", "/d/" + name + "c" });
	EXPECT_EQ(run.status, 0) << run.err;
	EXPECT_EQ(run.out, "link " + a + " " + b + ": 0\nrename " + b + " /d/" + name +
	                       "c: 0\nunlink " + a + ": 0\nrename /d/" + name + "new /d/" + name +
	                       "c: 0\nread /d/" + name + "c: new\n");
	EXPECT_EQ(hidden_names(guest.root() + "/d"), std::vector<std::string>{});
	EXPECT_EQ(hidden_names(guest.root() + "/d/x"), std::vector<std::string>{});
	EXPECT_TRUE(S_ISREG(testing_support::mode_of(guest.root() + "/d/" + name + "c")));
}

// Four threads link and unlink names of one file at once while a fifth
// stats it: no count is lost and no call fails, as with the kernel's
// links.
TEST(LinksLink2symlinkProcess, ThreadsLinkingAtOnceLoseNoCount)
{
	SKIP_UNLESS_TRAPS_RUN();
	for (const bool chains : { false, true }) {
		SCOPED_TRACE(chains ? "chains" : "kernel");
		Guest guest;
		const std::string name = unique_name("many");
		make_dirs(guest.root() + "/d");
		write_file(guest.root() + "/d/" + name, "data\n");
		const std::vector<std::string> options = chains ? std::vector<std::string>{ "-l" }
		                                                : std::vector<std::string>{};
		const RunResult run = guest.run(options, { "linkmany", "/d/" + name });
		EXPECT_EQ(run.status, 0) << run.err;
		// 1 + 4 threads * 12 odd names kept.
		EXPECT_EQ(run.out, "linkmany /d/" + name + ": 49 0\n");
		if (chains) {
			// One intermediate and one data file, whose name holds 49.
			const std::vector<std::string> chain = hidden_names(guest.root() + "/d");
			ASSERT_EQ(chain.size(), 2u);
			EXPECT_EQ(chain[1], chain[0] + ".0049");
		}
	}
}

// -l with a faked identity: the stat record shows both the chain's count
// and the faked owner (each option adjusts the one record).
TEST(LinksLink2symlinkProcess, CountAndFakedOwnerInOneRecord)
{
	SKIP_UNLESS_TRAPS_RUN();
	Guest guest;
	const std::string name = unique_name("owner");
	make_dirs(guest.root() + "/d");
	write_file(guest.root() + "/d/" + name, "data\n");
	const std::string a = "/d/" + name;
	const RunResult run = guest.run({ "-l", "-i", "1234:1235" },
	                                { "link", a, a + "b", "owner", a + "b", "owner", a });
	EXPECT_EQ(run.status, 0) << run.err;
	EXPECT_EQ(run.out, "link " + a + " " + a + "b: 0\nowner " + a +
	                       "b: 2 2 1234 1235 1234 1235\nowner " + a +
	                       ": 2 2 1234 1235 1234 1235\n");
}

/// The text of the symbolic link `path`.
std::string text_of(const std::string &path)
{
	char text[PATH_MAX] = {};
	const ssize_t length = readlink(path.c_str(), text, sizeof(text) - 1);
	return length < 0 ? std::string() : std::string(text, static_cast<size_t>(length));
}

// GORVE_L2S_DIR: chains of files that reach it by the same relative text
// in the guest as on the host go there, the visible names lead there, and
// the launcher follows them; a file in a binding elsewhere, or a directory
// outside the guest, keeps its chain beside the file.
TEST(LinksLink2symlinkProcess, ChainsGoToTheL2sDirectory)
{
	SKIP_UNLESS_TRAPS_RUN();
	Guest guest;
	const std::string name = unique_name("central");
	make_dirs(guest.root() + "/d/x");
	make_dirs(guest.root() + "/l2s");
	write_file(guest.root() + "/d/" + name + "a", "central\n");
	write_file(guest.bound() + "/" + name + "p", "bound\n");
	const std::string a = "/d/" + name + "a";
	const std::string b = "/d/" + name + "b";
	const std::string p = "/bound/" + name + "p";
	const std::string q = "/bound/" + name + "q";
	RunResult run = guest.run({ "-l", "-H" },
	                          { "link", a, b, "link", p, q, "nlink", b, "read", b, "list", "/d" },
	                          guest.root() + "/l2s");
	EXPECT_EQ(run.status, 0) << run.err;
	EXPECT_EQ(run.err, "");
	EXPECT_EQ(run.out, "link " + a + " " + b + ": 0\nlink " + p + " " + q + ": 0\nnlink " + b +
	                       ": 2 2 file\nread " + b + ": central\nlist /d: " + name + "a " + name +
	                       "b x\n");
	EXPECT_EQ(hidden_names(guest.root() + "/d"), std::vector<std::string>{});
	const std::vector<std::string> chain = hidden_names(guest.root() + "/l2s");
	ASSERT_EQ(chain.size(), 2u);
	EXPECT_EQ(chain[1], chain[0] + ".0002");
	EXPECT_EQ(text_of(guest.root() + b), "../l2s/" + chain[0]);
	EXPECT_EQ(launcher_follows(guest.root() + b), guest.root() + "/d/../l2s/" + chain[1]);
	EXPECT_EQ(read_file(guest.root() + "/l2s/" + chain[1]), "central\n");
	// The binding is elsewhere on the host: its chain stays in it.
	EXPECT_EQ(hidden_names(guest.bound()).size(), 2u);

	// Moves and removals act on the chain in GORVE_L2S_DIR, which goes
	// with the last name.
	run = guest.run({ "-l" },
	                { "rename", b, "/d/x/" + name + "b", "read", "/d/x/" + name + "b", "unlink", a,
	                  "nlink", "/d/x/" + name + "b", "unlink", "/d/x/" + name + "b" },
	                guest.root() + "/l2s");
	EXPECT_EQ(run.status, 0) << run.err;
	EXPECT_EQ(run.out, "rename " + b + " /d/x/" + name + "b: 0\nread /d/x/" + name +
	                       "b: central\nunlink " + a + ": 0\nnlink /d/x/" + name +
	                       "b: 1 1 file\nunlink /d/x/" + name + "b: 0\n");
	EXPECT_EQ(list_dir(guest.root() + "/l2s"), std::vector<std::string>{});

	// A directory the guest does not reach: beside the file.
	const TempDir outside("brisel-links-l2s");
	write_file(guest.root() + "/d/" + name + "c", "c\n");
	run = guest.run({ "-l" }, { "link", "/d/" + name + "c", "/d/" + name + "e" }, outside.path());
	EXPECT_EQ(run.status, 0) << run.err;
	EXPECT_EQ(hidden_names(guest.root() + "/d").size(), 2u);
	EXPECT_EQ(list_dir(outside.path()), std::vector<std::string>{});
}

// Names that only look like a chain's are the files they name: a data
// file's name beside a link that leads elsewhere, and a name whose link
// leads to such a link.
TEST(LinksLink2symlinkProcess, NamesLikeAChainsAreLeftAlone)
{
	SKIP_UNLESS_TRAPS_RUN();
	Guest guest;
	make_dirs(guest.root() + "/d");
	write_file(guest.root() + "/d/.gorve.l2s.foo.0001", "own\n");
	write_file(guest.root() + "/d/other", "other\n");
	make_link("./other", guest.root() + "/d/.gorve.l2s.foo");
	make_link("./.gorve.l2s.foo", guest.root() + "/d/name");
	const std::vector<std::string> commands = { "read",  "/d/.gorve.l2s.foo.0001",
		                                        "nlink", "/d/.gorve.l2s.foo.0001",
		                                        "read",  "/d/name",
		                                        "nlink", "/d/name" };
	const RunResult plain = guest.run({}, commands);
	const RunResult chains = guest.run({ "-l" }, commands);
	EXPECT_EQ(plain.status, 0) << plain.err;
	EXPECT_EQ(plain.out, "read /d/.gorve.l2s.foo.0001: own\nnlink /d/.gorve.l2s.foo.0001: 1 1 "
	                     "file\nread /d/name: other\nnlink /d/name: 1 1 link\n");
	EXPECT_EQ(chains.status, 0) << chains.err;
	EXPECT_EQ(chains.out, plain.out);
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
