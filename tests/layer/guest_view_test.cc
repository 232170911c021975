// The loader translates the program's paths through the view (layer/
// translate.cc, contract/guest_path.h): with TSLAYER_TRAP=1 and a view of a
// temporary guest root, the program sees the guest and nothing of the host.
// guest_probe runs file-system calls and prints what it saw; a dynamic
// program of the system (/bin/cat, /bin/ls) runs over a guest root whose
// libraries are the host's, bound in.

#include <sys/stat.h>
#include <talloc.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "contract/view.h"
#include "layer/layer_support.h"
#include "support/support.h"
#include "tracee/view.h"

using namespace layer_testing;
using testing_support::make_dirs;
using testing_support::make_link;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

/// The view of the guest root `root` with the further {host, guest}
/// `bindings`, both lists in the launcher's order (every key's descendants
/// before it, the root last), the working directory "/".
Bytes guest_view(const std::string &root, const Pairs &bindings)
{
	Pairs all = bindings;
	all.push_back({ root, "/" });
	std::vector<ViewBindingSource> lists[2];
	for (int side = 0; side < 2; side++) {
		Pairs sorted = all;
		std::sort(sorted.begin(), sorted.end(), [side](const auto &a, const auto &b) {
			return side == 0 ? a.second > b.second : a.first > b.first;
		});
		for (const auto &pair : sorted)
			lists[side].push_back(
				ViewBindingSource{ strdup(pair.first.c_str()), strdup(pair.second.c_str()) });
	}
	ViewSource source = {};
	source.root = root.c_str();
	source.cwd_guest = "/";
	source.cwd_host = root.c_str();
	source.layer = "";
	for (int side = 0; side < 2; side++) {
		source.bindings[side] = lists[side].data();
		source.binding_count[side] = static_cast<uint32_t>(lists[side].size());
	}
	void *context = talloc_new(nullptr);
	uint8_t *bytes = nullptr;
	size_t size = 0;
	EXPECT_EQ(build_view(context, source, &bytes, &size), 0);
	Bytes view(bytes, bytes + size);
	talloc_free(context);
	for (auto &list : lists) {
		for (const ViewBindingSource &binding : list) {
			free(const_cast<char *>(binding.host));
			free(const_cast<char *>(binding.guest));
		}
	}
	return view;
}

LoaderRun run_in_guest(const std::string &program, const std::vector<std::string> &argv,
                       const Bytes &view)
{
	LoaderOptions options;
	options.argv = argv;
	options.set_env = { "TSLAYER_TRAP=1" };
	options.give_view = true;
	options.view = view;
	return run_loader(launcher_script_for(program), options);
}

std::string real_path(const std::string &path)
{
	char resolved[PATH_MAX];
	return realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : std::string();
}

bool exists(const std::string &path)
{
	return access(path.c_str(), F_OK) == 0;
}

TEST(GuestViewProcess, ProgramSeesTheGuestOnly)
{
	const std::string skip = seccomp_skip_reason();
	if (!skip.empty())
		GTEST_SKIP() << skip;
	TempDir top("tslayer-guest");
	const std::string root = top / "root";
	const std::string outside = top / "outside";
	make_dirs(root + "/dir");
	make_dirs(root + "/bin");
	make_dirs(root + "/bound");
	make_dirs(root + "/proc");
	make_dirs(outside);
	write_file(root + "/guest-only.txt", "guest only\n");
	write_file(root + "/dir/inner.txt", "inner\n");
	write_file(outside + "/shared.txt", "outside\n");
	write_file(top / "bound.txt", "bound file\n");
	make_link("/guest-only.txt", root + "/link-abs");
	make_link("../../../..", root + "/dir/up");
	// A name that exists nowhere on the host.
	const std::string name = "brisel-translate-" + std::to_string(getpid());

	// The program itself lies in the guest.
	write_file(root + "/bin/guest_probe", read_file(fixture("guest_probe")), 0755);

	const Bytes view = guest_view(root, { { outside, "/bound" },
	                                      { top / "bound.txt", "/dir/bound.txt" },
	                                      { "/proc", "/proc" } });
	// One command to a line:
	// clang-format off
	const std::vector<std::string> commands = {
		"guest_probe",
		"read", "/guest-only.txt",
		"list", "/",
		"read", "/link-abs",
		"lstat", "/link-abs",
		"readlink", "/link-abs",
		"list", "/..",
		"read", "/../../guest-only.txt",
		"read", "/dir/up/guest-only.txt",
		"read", "/etc/passwd",
		"chdir", "/dir",
		"cwd",
		"read", "../guest-only.txt",
		"read", "inner.txt",
		"readlink", "/proc/self/cwd",
		"readlink", "/proc/self/root",
		"readat", "/dir", "inner.txt",
		"readat", "/", "dir/inner.txt",
		"readat", "/", "link-abs",
		"readat", "/dir", "bound.txt",
		"read", "bound.txt",
		"read", "/bound/shared.txt",
		"rename", "/dir/inner.txt", "/bound/inner.txt",
		"rename", "/dir/inner.txt", "/dir/inner2.txt",
		"rename", "/dir/inner2.txt", "/dir/inner.txt",
		"fstat", "/guest-only.txt",
		"write", "/dir/" + name, "hello",
		"read", "/dir/" + name,
		"write", name + "-relative", "there",
		"mkdir", "/dir/" + name + "-dir",
		"symlink", "/guest-only.txt", "/dir/" + name + "-link",
		"readlink", "/dir/" + name + "-link",
		"read", "/dir/" + name + "-link",
		"bind", "/dir/" + name + "-socket",
		"connect", "/dir/" + name + "-socket",
		"fdlink", "/dir/inner.txt",
		"fdlink", "/bound/shared.txt",
		"mkfifo", "/dir/" + name + "-fifo",
		"statfs", "/dir",
		"statfs", "/etc",
		"inotify", "/dir",
		"inotify", "/etc",
		"getxattr", "/etc",
		"readlink", "/proc/self/exe",
		"execfn",
		"threads", "/link-abs",
		"chdir", "/bound",
		"cwd",
		"readlink", "/proc/self/cwd",
		"read", "shared.txt",
	};
	// clang-format on
	const LoaderRun run = run_in_guest(root + "/bin/guest_probe", commands, view);
	EXPECT_EQ(run.status, 0) << run.err;
	EXPECT_EQ(run.err, "");
	const std::string expected = "read /guest-only.txt: guest only\n"
	                             "list /: bin bound dir guest-only.txt link-abs proc\n"
	                             "read /link-abs: guest only\n"
	                             "lstat /link-abs: link\n"
	                             "readlink /link-abs: /guest-only.txt\n"
	                             "list /..: bin bound dir guest-only.txt link-abs proc\n"
	                             "read /../../guest-only.txt: guest only\n"
	                             "read /dir/up/guest-only.txt: guest only\n"
	                             "read /etc/passwd: errno 2\n"
	                             "chdir /dir: 0\n"
	                             "cwd: /dir\n"
	                             "read ../guest-only.txt: guest only\n"
	                             "read inner.txt: inner\n"
	                             "readlink /proc/self/cwd: /dir\n"
	                             "readlink /proc/self/root: /\n"
	                             "readat /dir inner.txt: inner\n"
	                             "readat / dir/inner.txt: inner\n"
	                             "readat / link-abs: guest only\n"
	                             "readat /dir bound.txt: bound file\n"
	                             "read bound.txt: bound file\n"
	                             "read /bound/shared.txt: outside\n"
	                             "rename /dir/inner.txt /bound/inner.txt: errno 18\n"
	                             "rename /dir/inner.txt /dir/inner2.txt: 0\n"
	                             "rename /dir/inner2.txt /dir/inner.txt: 0\n"
	                             "fstat /guest-only.txt: size 11\n"
	                             "write /dir/" +
	                             name +
	                             " hello: 0\n"
	                             "read /dir/" +
	                             name +
	                             ": hello\n"
	                             "write " +
	                             name +
	                             "-relative there: 0\n"
	                             "mkdir /dir/" +
	                             name +
	                             "-dir: 0\n"
	                             "symlink /guest-only.txt /dir/" +
	                             name +
	                             "-link: 0\n"
	                             "readlink /dir/" +
	                             name +
	                             "-link: /guest-only.txt\n"
	                             "read /dir/" +
	                             name +
	                             "-link: guest only\n"
	                             "bind /dir/" +
	                             name +
	                             "-socket: 0\n"
	                             "connect /dir/" +
	                             name +
	                             "-socket: 0\n"
	                             "fdlink /dir/inner.txt: /dir/inner.txt\n"
	                             "fdlink /bound/shared.txt: /bound/shared.txt\n"
	                             "mkfifo /dir/" +
	                             name +
	                             "-fifo: 0\n"
	                             "statfs /dir: 0\n"
	                             "statfs /etc: errno 2\n"
	                             "inotify /dir: 0\n"
	                             "inotify /etc: errno 2\n"
	                             "getxattr /etc: errno 2\n"
	                             "readlink /proc/self/exe: /bin/guest_probe\n"
	                             "execfn: /bin/guest_probe\n"
	                             "threads /link-abs: 800\n"
	                             "chdir /bound: 0\n"
	                             "cwd: /bound\n"
	                             "readlink /proc/self/cwd: /bound\n"
	                             "read shared.txt: outside\n";
	EXPECT_EQ(run.out, expected);
	// The writes landed in the guest, and nowhere else.
	EXPECT_EQ(read_file(root + "/dir/" + name), "hello\n");
	EXPECT_EQ(read_file(root + "/dir/" + name + "-relative"), "there\n");
	EXPECT_TRUE(exists(root + "/dir/inner.txt"));
	struct stat status;
	EXPECT_EQ(lstat((root + "/dir/" + name + "-dir").c_str(), &status), 0);
	EXPECT_TRUE(S_ISDIR(status.st_mode));
	EXPECT_EQ(lstat((root + "/dir/" + name + "-socket").c_str(), &status), 0);
	EXPECT_TRUE(S_ISSOCK(status.st_mode));
	EXPECT_EQ(lstat((root + "/dir/" + name + "-fifo").c_str(), &status), 0);
	EXPECT_TRUE(S_ISFIFO(status.st_mode));
	// The text of the new link is the program's, untranslated.
	char text[PATH_MAX] = {};
	EXPECT_EQ(readlink((root + "/dir/" + name + "-link").c_str(), text, sizeof(text) - 1), 15);
	EXPECT_STREQ(text, "/guest-only.txt");
	EXPECT_FALSE(exists(outside + "/inner.txt"));
	for (const std::string &host :
	     { "/" + name, "/dir/" + name, "/tmp/" + name, outside + "/" + name, name,
	       name + "-relative", "/" + name + "-relative", "/" + name + "-dir",
	       "/dir/" + name + "-socket", "/dir/" + name + "-link", "/dir/" + name + "-fifo" })
		EXPECT_FALSE(exists(host)) << host;
}

// Another process's /proc/<pid>/exe names the loader on the host; through
// the view it names that process's program, canonical, as the kernel does:
// the child is started through /bin, a link to usr/bin, and the parent
// reads the child's link while the child reads its parent's. A program
// removed while it runs keeps " (deleted)".
TEST(GuestViewProcess, OtherProcessesNameTheirPrograms)
{
	const std::string skip = seccomp_skip_reason();
	if (!skip.empty())
		GTEST_SKIP() << skip;
	TempDir top("tslayer-procexe");
	const std::string root = top / "root";
	make_dirs(root + "/usr/bin");
	make_dirs(root + "/proc");
	make_link("usr/bin", root + "/bin");
	const std::string name = "brisel-procexe-" + std::to_string(getpid());
	const std::string probe = read_file(fixture("guest_probe"));
	write_file(root + "/usr/bin/guest_probe", probe, 0755);
	write_file(root + "/usr/bin/" + name, probe, 0755);
	// /proc/<pid>/maps writes a newline as the four bytes \012, and those
	// bytes as they are: each name is told from the other.
	const std::string newline = "new\nline";
	const std::string escape = "new\\012line";
	write_file(root + "/usr/bin/" + newline, probe, 0755);
	write_file(root + "/usr/bin/" + escape, probe, 0755);

	// The loader's parent, this test, runs no loader: its link stays the
	// kernel's (a host path, which has no place in the guest).
	const std::string own_exe = "/proc/" + std::to_string(getpid()) + "/exe";
	const std::string own_program = real_path("/proc/self/exe");

	const Bytes view = guest_view(root, { { "/proc", "/proc" } });
	const LoaderRun run = run_in_guest(root + "/usr/bin/guest_probe",
	                                   { "guest_probe", "childexe", "/bin/guest_probe", "childexe",
	                                     "/bin/" + newline, "childexe", "/bin/" + escape,
	                                     "childgone", "/bin/" + name, "readlink", own_exe },
	                                   view);
	EXPECT_EQ(run.status, 0) << run.err;
	EXPECT_EQ(run.err, "");
	const std::string parent = "parentexe: /usr/bin/guest_probe\n";
	EXPECT_EQ(run.out,
	          parent + "childexe /bin/guest_probe: /usr/bin/guest_probe /usr/bin/guest_probe\n" +
	              parent + "childexe /bin/" + newline + ": /usr/bin/" + newline + " /usr/bin/" +
	              newline + "\n" + parent + "childexe /bin/" + escape + ": /usr/bin/" + escape +
	              " /usr/bin/" + escape + "\n" + parent + "childgone /bin/" + name + ": /usr/bin/" +
	              name + " (deleted) /usr/bin/" + name + " (deleted)\n" + "readlink " + own_exe +
	              ": " + own_program + "\n");
	// Removed in the guest, and nothing of that name anywhere else.
	EXPECT_FALSE(exists(root + "/usr/bin/" + name));
	EXPECT_FALSE(exists("/usr/bin/" + name));
	EXPECT_FALSE(exists("/" + name));
}

// More threads in trapped calls at once than the loader keeps stacks for:
// 20 threads block in opening FIFOs, each holding a stack, while threads
// on 32 KiB stacks of their own open a path through seven nested links,
// whose translation needs more room than that. Every open succeeds, and
// the blocked ones end once the FIFOs have writers.
TEST(GuestViewProcess, CrowdedCallsAllHaveRoom)
{
	const std::string skip = seccomp_skip_reason();
	if (!skip.empty())
		GTEST_SKIP() << skip;
	TempDir top("tslayer-crowd");
	const std::string root = top / "root";
	make_dirs(root + "/bin");
	make_dirs(root + "/fifos");
	make_dirs(root + "/proc");
	write_file(root + "/bin/guest_probe", read_file(fixture("guest_probe")), 0755);
	write_file(root + "/target.txt", "target\n");
	make_link("/target.txt", root + "/l7");
	for (int level = 6; level >= 1; level--)
		make_link("/l" + std::to_string(level + 1), root + "/l" + std::to_string(level));

	const LoaderRun run = run_in_guest(root + "/bin/guest_probe",
	                                   { "guest_probe", "crowd", "/fifos", "/l1" },
	                                   guest_view(root, { { "/proc", "/proc" } }));
	EXPECT_EQ(run.status, 0) << run.err;
	EXPECT_EQ(run.err, "");
	EXPECT_EQ(run.out, "crowd /fifos /l1: opened 400 released 20\n");
}

// The loader keeps the directories that calls went through, so as not to
// walk them again; a directory changed between two calls must still be
// seen as the guest has it now. Between reads of one file the program
// turns an ancestor into an absolute link, into a relative one, into a
// link whose text is a host path that exists on the host as well, moves a
// directory of a binding away and puts a file where a directory was; it
// reads through the working directory and through "." and "//" as well,
// and in directories that are missing until it makes them.
TEST(GuestViewProcess, DirectoriesChangedBetweenCallsAreSeenAsTheyAreNow)
{
	const std::string skip = seccomp_skip_reason();
	if (!skip.empty())
		GTEST_SKIP() << skip;
	TempDir top("tslayer-dircache");
	const std::string root = top / "root";
	const std::string outside = top / "outside";
	const std::string bound = top / "bound";
	// Everything the program touches lies under a name that exists nowhere
	// on the host.
	const std::string n = "/brisel-dircache-" + std::to_string(getpid());
	make_dirs(root + "/bin");
	make_dirs(root + "/proc");
	make_dirs(root + n + "/a/b");
	make_dirs(root + n + "/c/b");
	make_dirs(root + outside + "/b");
	make_dirs(outside + "/b");
	make_dirs(bound + "/d");
	write_file(root + "/bin/guest_probe", read_file(fixture("guest_probe")), 0755);
	write_file(root + n + "/a/b/file", "first\n");
	write_file(root + n + "/c/b/file", "second\n");
	write_file(root + outside + "/b/file", "guest copy\n");
	write_file(outside + "/b/file", "host copy\n");
	write_file(bound + "/d/file", "bound\n");

	// clang-format off
	const std::vector<std::string> commands = {
		"guest_probe",
		"read", n + "/a/b/file",
		"read", n + "/a/b/file",
		"rename", n + "/a", n + "/a-old",
		"symlink", n + "/c", n + "/a",
		"read", n + "/a/b/file",
		"chdir", n,
		"read", "a/b/file",
		"read", ".//a/./b/file",
		"unlink", n + "/a",
		"symlink", "a-old", n + "/a",
		"read", n + "/a/b/file",
		"read", "a/b/file",
		"unlink", n + "/a",
		"symlink", outside, n + "/a",
		"read", n + "/a/b/file",
		"read", "/bound/d/file",
		"rename", "/bound/d", "/bound/d-old",
		"mkdir", "/bound/d",
		"read", "/bound/d/file",
		"rename", n + "/c/b", n + "/c/b-old",
		"write", n + "/c/b", "x",
		"unlink", n + "/a",
		"symlink", n + "/c", n + "/a",
		"read", n + "/a/b/file",
		"read", "a/b/file",
		"read", n + "/c/b-old/x/y/file",
		"read", n + "/c/b/x/file",
		"mkdir", n + "/c/b-old/x",
		"read", n + "/c/b-old/x/y/file",
		"mkdir", n + "/c/b-old/x/y",
		"write", n + "/c/b-old/x/y/file", "late",
		"read", n + "/c/b-old/x/y/file",
	};
	// clang-format on
	const LoaderRun run = run_in_guest(root + "/bin/guest_probe", commands,
	                                   guest_view(root,
	                                              { { bound, "/bound" }, { "/proc", "/proc" } }));
	EXPECT_EQ(run.status, 0) << run.err;
	EXPECT_EQ(run.err, "");
	// clang-format off
	const std::string expected =
		"read " + n + "/a/b/file: first\n"
		"read " + n + "/a/b/file: first\n"
		"rename " + n + "/a " + n + "/a-old: 0\n"
		"symlink " + n + "/c " + n + "/a: 0\n"
		"read " + n + "/a/b/file: second\n"
		"chdir " + n + ": 0\n"
		"read a/b/file: second\n"
		"read .//a/./b/file: second\n"
		"unlink " + n + "/a: 0\n"
		"symlink a-old " + n + "/a: 0\n"
		"read " + n + "/a/b/file: first\n"
		"read a/b/file: first\n"
		"unlink " + n + "/a: 0\n"
		"symlink " + outside + " " + n + "/a: 0\n"
		"read " + n + "/a/b/file: guest copy\n"
		"read /bound/d/file: bound\n"
		"rename /bound/d /bound/d-old: 0\n"
		"mkdir /bound/d: 0\n"
		"read /bound/d/file: errno 2\n"
		"rename " + n + "/c/b " + n + "/c/b-old: 0\n"
		"write " + n + "/c/b x: 0\n"
		"unlink " + n + "/a: 0\n"
		"symlink " + n + "/c " + n + "/a: 0\n"
		"read " + n + "/a/b/file: errno 20\n"
		"read a/b/file: errno 20\n"
		"read " + n + "/c/b-old/x/y/file: errno 2\n"
		"read " + n + "/c/b/x/file: errno 20\n"
		"mkdir " + n + "/c/b-old/x: 0\n"
		"read " + n + "/c/b-old/x/y/file: errno 2\n"
		"mkdir " + n + "/c/b-old/x/y: 0\n"
		"write " + n + "/c/b-old/x/y/file late: 0\n"
		"read " + n + "/c/b-old/x/y/file: late\n";
	// clang-format on
	EXPECT_EQ(run.out, expected);
	EXPECT_EQ(read_file(outside + "/b/file"), "host copy\n");
	EXPECT_FALSE(exists(n)) << n;
}

// A program executed through a path of nested links (absolute and relative
// texts, a linked directory among them) by a child on a small stack: a
// posix_spawn child, a vfork-like clone on 32 KiB, a thread of 32 KiB. The
// translation of such a path needs more room than those stacks have; the
// child must run the program all the same, or get the kernel's errno when
// the links lead nowhere, and a #! script as well. The parent, which shares
// its memory with two of those children, goes on executing more of them,
// with a small environment
// and a large one, and none of those execs leaves a mapping behind in it
// (the bytes it has mapped after the first exec and after the last are the
// same).
TEST(GuestViewProcess, SmallStacksExecuteThroughNestedLinks)
{
	const std::string skip = seccomp_skip_reason();
	if (!skip.empty())
		GTEST_SKIP() << skip;
	TempDir top("tslayer-spawn");
	const std::string root = top / "root";
	make_dirs(root + "/bin");
	make_dirs(root + "/links");
	make_dirs(root + "/proc");
	write_file(root + "/bin/guest_probe", read_file(fixture("guest_probe")), 0755);
	// /via/a1 -> a2 -> /links/a3 -> ../links/a4 -> /via/a5 -> a6 -> ../bin/guest_probe,
	// and the same for b1..b6 towards a program that is not there.
	make_link("/links", root + "/via");
	for (const char *chain : { "a", "b" }) {
		const std::string name = chain;
		const std::string texts[] = { name + "2", "/links/" + name + "3", "../links/" + name + "4",
			                          "/via/" + name + "5", name + "6" };
		for (int level = 1; level <= 5; level++)
			make_link(texts[level - 1], root + "/links/" + name + std::to_string(level));
	}
	make_link("../bin/guest_probe", root + "/links/a6");
	make_link("../bin/no-such-program", root + "/links/b6");

	// A script run by the probe, which reads the script's path as a link
	// first (it is none) and then its own.
	write_file(root + "/bin/script", "#!/bin/guest_probe readlink\n", 0755);

	struct Case {
		const char *how;
		const char *path;
		const char *result;
		const char *first_line = "";
	};
	// One case to a line:
	// clang-format off
	const Case cases[] = {
		{ "posix_spawn", "/via/a1",     "exit 0" },
		{ "clone",       "/via/a1",     "exit 0" },
		{ "thread",      "/via/a1",     "exit 0" },
		{ "posix_spawn", "via/a1",      "exit 0" },
		{ "clone",       "via/a1",      "exit 0" },
		{ "thread",      "via/a1",      "exit 0" },
		{ "posix_spawn", "/via/b1",     "errno 2" },
		{ "clone",       "/via/b1",     "errno 2" },
		{ "thread",      "/via/b1",     "errno 2" },
		{ "posix_spawn", "/bin/script", "exit 0", "readlink /bin/script: errno 22\n" },
		{ "clone",       "/bin/script", "exit 0", "readlink /bin/script: errno 22\n" },
	};
	// clang-format on
	std::vector<std::string> arguments = { "guest_probe" };
	std::string expected;
	const auto spawn = [&](const Case &c) {
		arguments.insert(arguments.end(), { "spawn", c.how, c.path });
		expected += c.first_line;
		if (std::string(c.result) == "exit 0")
			expected += "readlink /proc/self/exe: /bin/guest_probe\n";
		expected += std::string("spawn ") + c.how + " " + c.path + ": " + c.result + "\n";
	};
	for (const Case &c : cases) {
		spawn(c);
		// Once the probe's own buffers are in place.
		if (&c == &cases[0]) {
			arguments.push_back("maps");
			expected += "maps: N\n";
		}
	}
	// The same children with the environment of a desktop shell: more
	// entries than a small vector takes, still no mapping left behind.
	arguments.push_back("bigenv");
	expected += "bigenv: 120 entries\n";
	for (const Case &c : cases)
		spawn(c);
	arguments.push_back("maps");
	expected += "maps: N\n";
	const LoaderRun run = run_in_guest(root + "/bin/guest_probe", arguments,
	                                   guest_view(root, { { "/proc", "/proc" } }));
	EXPECT_EQ(run.status, 0) << run.err;
	EXPECT_EQ(run.err, "");
	std::vector<std::string> counts;
	std::string out;
	std::istringstream lines(run.out);
	for (std::string line; std::getline(lines, line);) {
		if (line.rfind("maps: ", 0) == 0) {
			counts.push_back(line.substr(6));
			line = "maps: N";
		}
		out += line + "\n";
	}
	EXPECT_EQ(out, expected);
	ASSERT_EQ(counts.size(), 2u) << run.out;
	EXPECT_EQ(counts[0], counts[1]) << run.out;

	// With every stack of the loader's taken by threads blocked in trapped
	// calls, the exec's translations work on a stack mapped for them,
	// which is gone again before the execve: the parent keeps no byte.
	make_dirs(root + "/fifos");
	const LoaderRun crowded = run_in_guest(root + "/bin/guest_probe",
	                                       { "guest_probe", "crowded-spawn", "/fifos", "clone",
	                                         "/via/a1", "crowded-spawn", "/fifos", "posix_spawn",
	                                         "via/a1" },
	                                       guest_view(root, { { "/proc", "/proc" } }));
	EXPECT_EQ(crowded.status, 0) << crowded.err;
	EXPECT_EQ(crowded.err, "");
	EXPECT_EQ(crowded.out, "readlink /proc/self/exe: /bin/guest_probe\n"
	                       "crowded-spawn /fifos clone /via/a1: exit 0, kept 0 bytes\n"
	                       "readlink /proc/self/exe: /bin/guest_probe\n"
	                       "crowded-spawn /fifos posix_spawn via/a1: exit 0, kept 0 bytes\n");
}

// Paths and vectors that the program cannot read are the program's own
// failure: each call gives the errno that the kernel gives the same call
// made directly (EFAULT; ENAMETOOLONG for a text without an end within a
// path's length), and the program goes on. A text that ends right before a
// page that cannot be read is a path like any other, and so is a vector of
// more entries than one read takes: an execve of a file that is no program
// then fails as the kernel's does, with ENOEXEC, after its vectors.
TEST(GuestViewProcess, BadAddressesGiveWhatTheKernelGives)
{
	const std::string skip = seccomp_skip_reason();
	if (!skip.empty())
		GTEST_SKIP() << skip;
	TempDir top("tslayer-bad-address");
	const std::string root = top / "root";
	make_dirs(root + "/bin");
	write_file(root + "/bin/guest_probe", read_file(fixture("guest_probe")), 0755);
	write_file(root + "/bin/junk", "no program\n", 0755);

	const std::string answers = "open-null=14 open-low=14 open-unreadable=14 open-unended=36 "
								"open-at-the-edge=2 stat-low=14 rename-low=14 exec-low=14 "
								"exec-argv-low=14 exec-argument-low=14 exec-environment-low=14 "
								"exec-argv-at-the-edge=8 exec-environment-at-the-edge=8 "
								"exec-argv-over-the-edge=14 exec-environment-over-the-edge=14\n";
	const std::string program = root + "/bin/guest_probe";
	const std::string junk = root + "/bin/junk";
	const auto direct = testing_support::run({ program, "badaddress", program, junk });
	ASSERT_EQ(direct.status, 0) << direct.err;
	ASSERT_EQ(direct.out, "badaddress " + program + " " + junk + ": " + answers);

	const LoaderRun run = run_in_guest(program,
	                                   { "guest_probe", "badaddress", "/bin/guest_probe",
	                                     "/bin/junk" },
	                                   guest_view(root, {}));
	EXPECT_EQ(run.status, 0) << run.err;
	EXPECT_EQ(run.err, "");
	EXPECT_EQ(run.out, "badaddress /bin/guest_probe /bin/junk: " + answers);
}

// A dynamic program of the system: its dynamic loader finds the C library
// through the bindings of the host's library directories, and the program
// reads and lists the guest.
TEST(GuestViewDynamicProcess, SystemProgramsReadTheGuest)
{
	const std::string skip = seccomp_skip_reason();
	if (!skip.empty())
		GTEST_SKIP() << skip;
	for (const char *program : { "/bin/cat", "/bin/ls" }) {
		if (access(program, X_OK) != 0)
			GTEST_SKIP() << "no " << program;
	}
	TempDir top("tslayer-guest");
	const std::string root = top / "root";
	write_file(root + "/guest-only.txt", "only in the guest\n");
	Pairs bindings = { { "/proc", "/proc" } };
	std::vector<std::string> names = { "guest-only.txt", "proc" };
	for (const char *directory : { "/usr", "/lib", "/lib64", "/lib32", "/etc" }) {
		const std::string host = real_path(directory);
		if (host.empty())
			continue;
		bindings.push_back({ host, directory });
		make_dirs(root + directory);
		names.push_back(directory + 1);
	}
	make_dirs(root + "/proc");
	std::sort(names.begin(), names.end());
	std::string listing;
	for (const std::string &entry : names)
		listing += entry + "\n";
	const Bytes view = guest_view(root, bindings);

	LoaderRun run = run_in_guest("/bin/cat", { "cat", "/guest-only.txt" }, view);
	EXPECT_EQ(run.status, 0) << run.err;
	EXPECT_EQ(run.out, "only in the guest\n");
	EXPECT_EQ(run.err, "");

	run = run_in_guest("/bin/ls", { "ls", "-1", "/" }, view);
	EXPECT_EQ(run.status, 0) << run.err;
	EXPECT_EQ(run.out, listing);
	EXPECT_EQ(run.err, "");
}

} // namespace
