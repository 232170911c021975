// The shared translation core (contract/guest_path.h) on a view against the
// launcher's translate_path and detranslate_path, which run the same core on
// the tracee's records: for the same guest tree and bindings, both give the
// same host path (or the same error) and the expected one, with the binding
// lists indexed and walked, and the same guest path back. Then the core's
// own rules: /proc links and the hooks.

#include "contract/guest_path.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "path/path_support.h"
#include "support/guest_paths.h"
#include "support/support.h"

using testing_support::CoreView;
using testing_support::GuestRoot;
using testing_support::launcher_guest_path;
using testing_support::launcher_host_path;
using testing_support::make_dirs;
using testing_support::make_link;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

/// `text` with a leading letter of `prefixes` replaced by its directory and
/// every "<pid>" by this process's identifier.
std::string expand_names(const std::string &text,
                         const std::vector<std::pair<char, std::string>> &prefixes)
{
	std::string result = text;
	for (const auto &[letter, directory] : prefixes) {
		if (!result.empty() && result[0] == letter) {
			result = directory + result.substr(1);
			break;
		}
	}
	const std::string pid = std::to_string(getpid());
	for (size_t at = result.find("<pid>"); at != std::string::npos; at = result.find("<pid>"))
		result.replace(at, 5, pid);
	return result;
}

class GuestPathCore : public path_support::PathTest {
protected:
	GuestPathCore()
	{
		const std::string r = root_.path();
		const std::string o = outside_.path();
		make_dirs(r + "/a/b/c");
		make_dirs(r + "/bin");
		make_dirs(r + "/mnt/inroot");
		make_dirs(r + "/proc");
		make_dirs(o + "/data/deep");
		make_dirs(o + "/inner");
		write_file(r + "/bin/file", "x", 0644);
		write_file(o + "/data/deep/file", "x", 0644);
		write_file(o + "/inner/f", "x", 0644);
		make_link("/a/b", r + "/abs");
		make_link("../a/b/c", r + "/bin/rel");
		make_link("../../../../..", r + "/a/b/up");
		make_link("/loop2", r + "/loop1");
		make_link("/loop1", r + "/loop2");
		make_link(".", r + "/a/self");
		make_link("/mnt/host/deep", r + "/a/into-binding");
		make_link("file/x", r + "/bin/through-file");
		make_link("missing-target", r + "/a/dangling");
		make_link("missing/target", r + "/a/dangling-deep");
		for (int i = 0; i < 10; i++)
			make_link("/a/chain" + std::to_string(i + 1), r + "/a/chain" + std::to_string(i));
		make_link("/bin/file", r + "/a/chain10");
		make_link(std::string(255, 'n'), r + "/a/long");
		// Inside a binding: an absolute host path of that binding, and a
		// relative text that climbs out of it in the guest.
		make_link(o + "/data/deep", o + "/data/abs-in-binding");
		make_link("../../..", o + "/data/up");
		guest_.emplace(r, std::vector<std::pair<std::string, std::string>>{
							  { o + "/data", "/mnt/host" },
							  { o + "/data/deep/file", "/a/b/c/bound-file" },
							  { o + "/inner", "/mnt/host/inner" },
							  // A host directory inside the guest root.
							  { r + "/a/b", "/mnt/inroot" } });
	}

	/// "R" and "O" at the start of an expected path stand for the root and
	/// the outside directory, "<pid>" for this process's identifier.
	std::string expand(const std::string &text) const
	{
		return expand_names(text, { { 'R', root_.path() }, { 'O', outside_.path() } });
	}

	TempDir outside_{ "brisel-outside" };
	std::optional<GuestRoot> guest_;
};

struct HostCase {
	const char *cwd;
	const char *path;
	bool follow;
	const char *expected;
};

constexpr HostCase HOST_CASES[] = {
	{ "/", "/bin/file", true, "R/bin/file" },
	{ "/", "/", true, "R" },
	{ "/", "/abs", true, "R/a/b" },
	{ "/", "/abs", false, "R/abs" },
	{ "/", "/abs/", false, "R/a/b/" },
	{ "/", "/abs/.", false, "R/a/b/." },
	{ "/", "/bin/rel", true, "R/a/b/c" },
	{ "/", "/a/b/up", true, "R" },
	{ "/", "/a/b/up/bin/file", true, "R/bin/file" },
	{ "/", "/../../bin/file", true, "R/bin/file" },
	{ "/", "/a/b/c/../..", true, "R/a/" },
	{ "/", "/loop1", true, "EELOOP" },
	{ "/", "/loop1", false, "R/loop1" },
	{ "/", "/loop1/x", false, "EELOOP" },
	{ "/", "/a/self/self/b", true, "R/a/b" },
	{ "/", "/a/into-binding/file", true, "O/data/deep/file" },
	{ "/", "/mnt/host/deep/file", true, "O/data/deep/file" },
	{ "/", "/mnt/host", true, "O/data" },
	{ "/", "/mnt/hostile", true, "R/mnt/hostile" },
	{ "/", "/mnt/inroot/c", true, "R/a/b/c" },
	{ "/", "/a/b/c/bound-file", true, "O/data/deep/file" },
	{ "/", "/mnt/host/inner/f", true, "O/inner/f" },
	{ "/", "/mnt/host/abs-in-binding/file", true, "O/data/deep/file" },
	{ "/", "/mnt/host/up/bin/file", true, "R/bin/file" },
	{ "/", "/bin/through-file", true, "EENOTDIR" },
	{ "/", "/bin/file/x", true, "EENOTDIR" },
	{ "/", "/a/dangling", true, "R/a/missing-target" },
	{ "/", "/a/dangling-deep", true, "EENOENT" },
	{ "/", "/a/dangling-deep", false, "R/a/dangling-deep" },
	{ "/", "/a/dangling", false, "R/a/dangling" },
	{ "/", "/a/dangling/x", true, "EENOENT" },
	{ "/", "/nowhere/x", true, "EENOENT" },
	{ "/", "/nowhere", true, "R/nowhere" },
	{ "/", "/a/chain3", true, "R/bin/file" },
	{ "/", "/a/chain2", true, "EELOOP" },
	{ "/", "/a/chain2", false, "R/a/chain2" },
	{ "/", "/a/long", true, "EENAMETOOLONG" },
	{ "/a/b", "c", true, "R/a/b/c" },
	{ "/a/b", "../../bin/file", true, "R/bin/file" },
	{ "/a/b", "up", true, "R" },
	{ "/a/b", "", true, "R/a/b/" },
	{ "/a/b", ".", true, "R/a/b/." },
	{ "/a/b", "..", true, "R/a/" },
	{ "/mnt/host", "deep/file", true, "O/data/deep/file" },
	{ "/mnt/host", "../../bin/file", true, "R/bin/file" },
};

TEST_F(GuestPathCore, GivesTheLaunchersHostPaths)
{
	ASSERT_EQ(guest_->status(), 0);
	for (const bool indexed : { true, false }) {
		const CoreView core(guest_->tracee(), indexed);
		ASSERT_EQ(core.status(), 0);
		for (const HostCase &c : HOST_CASES) {
			SCOPED_TRACE(std::string(c.cwd) + " + \"" + c.path + "\"" +
			             (c.follow ? "" : " (final kept)") + (indexed ? "" : " (lists walked)"));
			const std::string expected = expand(c.expected);
			EXPECT_EQ(launcher_host_path(guest_->tracee(), c.cwd, c.path, c.follow), expected);
			EXPECT_EQ(core.host_path(c.cwd, c.path, c.follow), expected);
			// Every directory of the table is canonical, without a link:
			// the walk may start there.
			if (c.path[0] != '/' && c.path[0] != '\0') {
				EXPECT_EQ(core.host_path_below(c.cwd, c.path, c.follow), expected);
			}
		}
		const std::string long_name(300, 'n');
		EXPECT_EQ(core.host_path("/", "/" + long_name, true), "EENAMETOOLONG");
		EXPECT_EQ(launcher_host_path(guest_->tracee(), "/", "/" + long_name, true),
		          "EENAMETOOLONG");
	}
}

// A link replaced by a file or directory between its lookup and the read
// of its text (a rename over it, as -l's chains do while counts change):
// the walk takes the entry as it is now; any other failure to read a link
// stays -EPERM.
TEST_F(GuestPathCore, LinkReplacedDuringTheWalkIsTakenAsItIsNow)
{
	ASSERT_EQ(guest_->status(), 0);
	const CoreView core(guest_->tracee());
	ASSERT_EQ(core.status(), 0);
	struct Failing {
		std::string host; ///< The link whose read fails.
		long error;
	};
	struct Case {
		const char *path;
		long error;
		const char *expected; ///< A host path, or "E" and the errno's name.
	};
	const Case cases[] = {
		{ "/abs/c", -EINVAL, "R/abs/c" },
		{ "/abs", -EINVAL, "R/abs" },
		{ "/abs/c", -EIO, "EEPERM" },
		{ "/abs/c", -EACCES, "EEPERM" },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(std::string(c.path) + " with " + std::to_string(c.error));
		Failing failing = { root_.path() + "/abs", c.error };
		GuestPathOps ops = core.ops();
		ops.context = &failing;
		ops.process_id = [](void *) { return static_cast<int>(getpid()); };
		ops.read_link = [](void *context, const char *host, char *buffer, size_t size) -> long {
			const auto *f = static_cast<const Failing *>(context);
			if (f->host == host)
				return f->error;
			const ssize_t length = readlink(host, buffer, size);
			return length < 0 ? -errno : length;
		};
		char host[GUEST_PATH_MAX];
		const int status = guest_path_to_host(core.paths(), ops, "/", c.path, true, host);
		const std::string got = status == 0 ? std::string(host)
		                                    : "E" + std::string(strerrorname_np(-status));
		EXPECT_EQ(got, expand(c.expected));
	}
}

struct BackCase {
	const char *path;
	const char *referrer; ///< Expanded as the path; nullptr: none.
	const char *expected; ///< "<result> <path>"
};

constexpr BackCase BACK_CASES[] = {
	{ "R/bin/file", nullptr, "1 /bin/file" },
	{ "R", nullptr, "1 /" },
	{ "O/data/deep/file", nullptr, "1 /a/b/c/bound-file" },
	{ "O/data/deep/other", nullptr, "1 /mnt/host/deep/other" },
	{ "O/inner/f", nullptr, "1 /mnt/host/inner/f" },
	{ "/unrelated/x", nullptr, "-1 /unrelated/x" },
	{ "/usr/x", "R/link", "0 /usr/x" },
	{ "../x", "R/link", "0 ../x" },
	{ "O/data/deep", "O/data/abs-in-binding", "1 /mnt/host/deep" },
	{ "O/data", "O/data/abs-in-binding", "1 /mnt/host" },
	// A link inside one binding whose text lies in another is left as the
	// kernel reads it, nested in the guest or not, deeper on the host or
	// not.
	{ "O/inner/f", "O/data/abs-in-binding", "0 O/inner/f" },
	{ "O/data/deep", "O/inner/link", "0 O/data/deep" },
	{ "O/data/deep/file", "O/data/link", "0 O/data/deep/file" },
	{ "/usr/x", "O/data/link", "0 /usr/x" },
	// A link inside the root holds a guest path, whatever it names.
	{ "O/data/deep", "R/link", "0 O/data/deep" },
	// Host paths inside the root come back through the root alone, even
	// below a binding's host directory, whatever the referrer.
	{ "R/a/b/c", nullptr, "1 /a/b/c" },
	{ "R/a/b/c", "O/data/link", "1 /a/b/c" },
	{ "R/bin/file", "/elsewhere/link", "1 /bin/file" },
	{ "/usr/x", "/elsewhere/link", "0 /usr/x" },
	// Below /proc the own process's root is "/"; the links of another
	// process and descriptor links go through every binding and the root.
	{ "R/a", "/proc/<pid>/root", "1 /" },
	{ "R/a", "/proc/1/root", "1 /a" },
	{ "/", "/proc/1/root", "0 /" },
	{ "O/data/deep", "/proc/<pid>/fd/3", "1 /mnt/host/deep" },
	{ "/usr/x", "/proc/<pid>/fd/3", "0 /usr/x" },
	{ "R/a", "/proc/<pid>/", "1 /a" },
};

TEST_F(GuestPathCore, TurnsHostPathsBackAsTheLauncher)
{
	ASSERT_EQ(guest_->status(), 0);
	const CoreView core(guest_->tracee());
	ASSERT_EQ(core.status(), 0);
	for (const BackCase &c : BACK_CASES) {
		const std::string path = expand(c.path);
		const std::string referrer = c.referrer != nullptr ? expand(c.referrer) : "";
		const char *given = c.referrer != nullptr ? referrer.c_str() : nullptr;
		SCOPED_TRACE(path + " referred by " + (given != nullptr ? given : "(none)"));
		const std::string expected = expand(c.expected);
		const std::string status = expected.substr(0, expected.find(' '));
		const std::string rest = expected.substr(expected.find(' ') + 1);
		const std::string want = status + " " + expand(rest);
		EXPECT_EQ(launcher_guest_path(guest_->tracee(), path, given), want);
		EXPECT_EQ(core.guest_path(path, given), want);
	}
}

// Under the host's "/" as the guest root every host path lies inside the
// root: a link's text is a guest path already (kept, though rewritten in
// name), and without a referrer the host-side bindings still apply.
TEST(GuestPathCoreUnderTheHostRoot, TurnsHostPathsBackAsTheLauncher)
{
	TempDir outside("brisel-outside");
	TempDir mount("brisel-mount");
	make_dirs(outside / "data/deep");
	GuestRoot guest("/", { { outside / "data", mount.path() } });
	ASSERT_EQ(guest.status(), 0);
	const CoreView core(guest.tracee());
	ASSERT_EQ(core.status(), 0);
	const BackCase cases[] = {
		{ "O/data/deep", nullptr, "1 M/deep" },
		{ "O/data", nullptr, "1 M" },
		{ "O/data/deep", "O/data/link", "1 O/data/deep" },
		{ "O/data/deep", "/elsewhere/link", "1 O/data/deep" },
		{ "/usr/x", nullptr, "0 /usr/x" },
		{ "/usr/x", "/elsewhere/link", "1 /usr/x" },
		{ "/", nullptr, "0 /" },
		{ "/", "/elsewhere/link", "1 /" },
		{ "O/data/deep", "/proc/<pid>/root", "1 /" },
		{ "O/data/deep", "/proc/1/cwd", "1 M/deep" },
		{ "../x", "/elsewhere/link", "0 ../x" },
	};
	const std::vector<std::pair<char, std::string>> names = { { 'O', outside.path() },
		                                                      { 'M', mount.path() } };
	for (const BackCase &c : cases) {
		const std::string path = expand_names(c.path, names);
		const std::string referrer = c.referrer != nullptr ? expand_names(c.referrer, names) : "";
		const char *given = c.referrer != nullptr ? referrer.c_str() : nullptr;
		SCOPED_TRACE(path + " referred by " + (given != nullptr ? given : "(none)"));
		const std::string expected = c.expected;
		const std::string want = expected.substr(0, 2) + expand_names(expected.substr(2), names);
		EXPECT_EQ(launcher_guest_path(guest.tracee(), path, given), want);
		EXPECT_EQ(core.guest_path(path, given), want);
	}
}

// The /proc link rules on their own: the own process's (root "/", the
// program when given) or the caller's records, descriptor links kept, every
// other name left to the host. Each case is answered without the hook and
// with one that knows process 77's cwd and process 78's program; the result
// is written "<answer> <text>" ("-" for no text).
TEST(GuestProcLink, AnswersTheLinksOfKnownProcesses)
{
	struct Records {
		std::string long_text = "/" + std::string(GUEST_PATH_MAX, 'e');
	} records;
	GuestPathOps plain = {};
	plain.context = &records;
	plain.process_id = [](void *) { return 77; };
	plain.program = "/bin/prog";
	GuestPathOps hooked = plain;
	hooked.process_link = [](void *context, long pid, const char *name) -> const char * {
		if (pid == 77 && strcmp(name, "cwd") == 0)
			return "/home";
		if (pid == 78 && strcmp(name, "exe") == 0)
			return "/bin/other";
		if (pid == 79)
			return static_cast<const Records *>(context)->long_text.c_str();
		return nullptr;
	};
	const struct {
		const char *base;
		const char *component;
		int relation; ///< How "/proc" relates to the base.
		const char *plain;
		const char *hooked;
	} cases[] = {
		{ "/proc", "self", 0, "1 /proc/77", "1 /proc/77" },
		{ "/proc", "77", 0, "0 -", "0 -" },
		{ "/proc/77", "root", 1, "1 /", "0 -" },
		{ "/proc/77", "exe", 1, "1 /bin/prog", "0 -" },
		{ "/proc/77", "cwd", 1, "0 -", "1 /home" },
		{ "/proc/77/", "cwd", 1, "0 -", "1 /home" },
		{ "/proc/78", "exe", 1, "0 -", "1 /bin/other" },
		{ "/proc/78", "root", 1, "0 -", "0 -" },
		{ "/proc/77", "status", 1, "0 -", "0 -" },
		{ "/proc/79", "cwd", 1, "0 -", "-1 -" },
		{ "/proc/77/fd", "3", 1, "2 /proc/77/fd/3", "2 /proc/77/fd/3" },
		{ "/proc/78/fd", "3", 1, "2 /proc/78/fd/3", "2 /proc/78/fd/3" },
		{ "/proc/77/fd", "abc", 1, "-1 -", "-1 -" },
		{ "/proc/77/fd", "99999999999999999999", 1, "-1 -", "-1 -" },
		{ "/proc/77/fd/3", "x", 1, "0 -", "0 -" },
		{ "/proc/77/task", "77", 1, "0 -", "0 -" },
		// A leading zero or a huge number names no process.
		{ "/proc/077", "root", 1, "0 -", "0 -" },
		{ "/proc/99999999999999999999", "root", 1, "0 -", "0 -" },
		{ "/proc/self", "root", 1, "0 -", "0 -" },
		{ "/proc/net", "x", 1, "0 -", "0 -" },
		{ "/usr", "self", 3, "0 -", "0 -" },
		{ "/", "proc", 2, "0 -", "0 -" },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.base) + " + " + c.component);
		for (const bool with_hook : { false, true }) {
			char result[GUEST_PATH_MAX];
			const int status = guest_proc_link(with_hook ? hooked : plain, result, c.base,
			                                   c.component, c.relation);
			const std::string text = status > 0 ? result : "-";
			EXPECT_EQ(std::to_string(status) + " " + text, with_hook ? c.hooked : c.plain)
				<< (with_hook ? "with the hook" : "without");
		}
	}
}

// The binding lists' hash tables find the deepest covering key, the first
// of equal keys, and never a key that only shares a prefix of bytes.
TEST(GuestPathBindings, IndexedLookupsMatchTheWalk)
{
	testing_support::TempDir root("brisel-root");
	std::vector<std::pair<std::string, std::string>> bindings;
	for (const char *guest : { "/x", "/x/y", "/xy", "/x/y/z", "/q/r" }) {
		make_dirs(root / ("host" + std::string(guest)));
		make_dirs(root / ("guest" + std::string(guest)));
		bindings.push_back({ root / ("host" + std::string(guest)), guest });
	}
	GuestRoot guest(root / "guest", bindings);
	ASSERT_EQ(guest.status(), 0);
	const CoreView indexed(guest.tracee(), true);
	const CoreView walked(guest.tracee(), false);
	ASSERT_EQ(indexed.status(), 0);
	ASSERT_EQ(walked.status(), 0);
	const struct {
		const char *path;
		const char *expected;
	} cases[] = {
		{ "/x/a", "host/x/a" },   { "/x/y/a", "host/x/y/a" }, { "/x/y/z/a", "host/x/y/z/a" },
		{ "/xy/a", "host/xy/a" }, { "/x/yz", "host/x/yz" },   { "/q/r/s", "host/q/r/s" },
		{ "/q/s", "guest/q/s" },  { "/xz", "guest/xz" },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.path);
		EXPECT_EQ(indexed.host_path("/", c.path, true), root / c.expected);
		EXPECT_EQ(walked.host_path("/", c.path, true), root / c.expected);
		EXPECT_EQ(launcher_host_path(guest.tracee(), "/", c.path, true), root / c.expected);
		const std::string back = "1 " + std::string(c.path);
		EXPECT_EQ(indexed.guest_path(root / c.expected, nullptr), back);
		EXPECT_EQ(walked.guest_path(root / c.expected, nullptr), back);
	}
}

// The walk with every hook given, over a made-up tree that no file system
// holds: which components the hooks are asked about (the final one even
// when it is not followed, and the place a link led to marked), which host
// path the link is read from and turned back with, and which /proc links
// the caller's records answer. Each call is written "guest:finality:level",
// ":after" for the place a link led to, "read:" and "back:" with the host
// path of a link, "proc:" with the pid and name asked.
struct HookedTree {
	/// Guest path to type; links also have their text below.
	std::map<std::string, long> types = {
		{ "/a", 0040000 },           { "/a/b", 0040000 },       { "/a/l", 0120000 },
		{ "/a/abs", 0120000 },       { "/f", 0100000 },         { "/proc", 0040000 },
		{ "/proc/77", 0040000 },     { "/proc/self", 0120000 }, { "/proc/77/cwd", 0120000 },
		{ "/proc/77/exe", 0120000 },
	};
	/// Host path ("H" and the guest path) to link text.
	std::map<std::string, std::string> links = {
		{ "H/a/l", "b" },
		{ "H/a/abs", "H/a/b" },
		{ "H/proc/77/exe", "H/f" },
	};
	std::string calls;

	void record(const std::string &call) { calls += (calls.empty() ? "" : " ") + call; }

	GuestPathOps ops()
	{
		GuestPathOps ops = {};
		ops.context = this;
		ops.process_id = [](void *) { return 77; };
		ops.lookup = [](void *context, const char *guest, int finality, unsigned level,
		                bool after_link, char host[]) -> int {
			auto *tree = static_cast<HookedTree *>(context);
			tree->record(std::string(guest) + ":" + std::to_string(finality) + ":" +
			             std::to_string(level) + (after_link ? ":after" : ""));
			strcpy(host, ("H" + std::string(guest)).c_str());
			const auto found = tree->types.find(guest);
			const long type = found != tree->types.end() ? found->second : -ENOENT;
			if (finality != GUEST_NOT_FINAL)
				return type == 0120000 ? 1 : 0;
			if (type < 0)
				return -ENOENT;
			return type == 0040000 ? 0 : type == 0120000 ? 1 : -ENOTDIR;
		};
		ops.read_link = [](void *context, const char *host, char *buffer, size_t size) -> long {
			auto *tree = static_cast<HookedTree *>(context);
			tree->record("read:" + std::string(host));
			const auto found = tree->links.find(host);
			if (found == tree->links.end())
				return -EINVAL;
			const size_t length = std::min(size, found->second.size());
			memcpy(buffer, found->second.data(), length);
			return static_cast<long>(length);
		};
		ops.link_to_guest = [](void *context, char text[], const char *referrer) -> int {
			static_cast<HookedTree *>(context)->record("back:" + std::string(referrer));
			if (text[0] != 'H')
				return 0;
			memmove(text, text + 1, strlen(text));
			return 1;
		};
		ops.process_link = [](void *context, long pid, const char *name) -> const char * {
			static_cast<HookedTree *>(context)->record("proc:" + std::to_string(pid) + ":" + name);
			return pid == 77 && strcmp(name, "cwd") == 0 ? "/a/l" : nullptr;
		};
		return ops;
	}
};

TEST(GuestPathHooks, AskTheCallerAboutEveryComponentAndLink)
{
	const struct {
		const char *path;
		bool follow;
		const char *expected; ///< A guest path, or "E" and the errno's name.
		const char *calls;
	} cases[] = {
		{ "/a/l/", true, "/a/b/", "/a:0:0 /a/l:2:0 read:H/a/l back:H/a/l /a/b:1:1 /a/b:2:0:after" },
		{ "/a/l", false, "/a/l", "/a:0:0 /a/l:1:0" },
		{ "/a/abs/x", true, "/a/b/x",
		  "/a:0:0 /a/abs:0:0 read:H/a/abs back:H/a/abs /a:0:1 /a/b:1:1 /a/b:0:0:after "
		  "/a/b/x:1:0" },
		{ "/proc/self/cwd", true, "/a/b",
		  "/proc:0:0 /proc/self:0:0 /proc:0:1 /proc/77:1:1 /proc/77:0:0:after "
		  "/proc/77/cwd:1:0 proc:77:cwd /a:0:1 /a/l:1:1 read:H/a/l back:H/a/l /a/b:1:2 "
		  "/a/b:1:1:after /a/b:1:0:after" },
		{ "/proc/77/exe", true, "/f",
		  "/proc:0:0 /proc/77:0:0 /proc/77/exe:1:0 proc:77:exe read:H/proc/77/exe "
		  "back:H/proc/77/exe /f:1:1 /f:1:0:after" },
		{ "/f/x", true, "EENOTDIR", "/f:0:0" },
		{ "/a/./b/..", true, "/a/", "/a:0:0 /a/b:0:0" },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.path) + (c.follow ? "" : " (final kept)"));
		HookedTree tree;
		const GuestPathOps ops = tree.ops();
		char guest[GUEST_PATH_MAX] = "/";
		const int status = resolve_guest_path(nullptr, ops, c.path, c.follow, guest, 0);
		EXPECT_EQ(status == 0 ? std::string(guest) : "E" + std::string(strerrorname_np(-status)),
		          c.expected);
		EXPECT_EQ(tree.calls, c.calls);
	}
}

// The way back with the caller's bindings and records: a GuestPaths that
// holds only the root "/R", host bindings "/B" (guest "/g/b"), "/C" (guest
// "/g/c") and "/S" (onto itself), and process 77's cwd "/home". Each call
// is written "bind:" with the host path asked about, "sub:" with the one
// substituted, "proc:" with the pid and name.
TEST(GuestPathHooks, TurnBackThroughTheCallersBindings)
{
	struct Caller {
		std::string calls;
		void record(const std::string &call) { calls += (calls.empty() ? "" : " ") + call; }
		static const char *key_of(const char *host)
		{
			for (const char *key : { "/B", "/C", "/S" }) {
				const size_t length = strlen(key);
				if (strncmp(host, key, length) == 0 &&
				    (host[length] == '\0' || host[length] == '/'))
					return key;
			}
			return nullptr;
		}
	} caller;
	GuestPathOps ops = {};
	ops.context = &caller;
	ops.process_id = [](void *) { return 77; };
	ops.process_link = [](void *context, long pid, const char *name) -> const char * {
		static_cast<Caller *>(context)->record("proc:" + std::to_string(pid) + ":" + name);
		return pid == 77 && strcmp(name, "cwd") == 0 ? "/home" : nullptr;
	};
	ops.host_binding = [](void *context, const char *host) -> const char * {
		static_cast<Caller *>(context)->record("bind:" + std::string(host));
		return Caller::key_of(host);
	};
	ops.host_to_guest = [](void *context, char path[]) -> int {
		static_cast<Caller *>(context)->record("sub:" + std::string(path));
		const char *key = Caller::key_of(path);
		if (key == nullptr)
			return -ENOENT;
		if (strcmp(key, "/S") == 0)
			return 0;
		const std::string guest = (key[1] == 'B' ? "/g/b" : "/g/c") + std::string(path + 2);
		strcpy(path, guest.c_str());
		return 1;
	};
	GuestPaths paths = {};
	paths.root = ViewText{ "/R", 2 };
	const struct {
		const char *path;
		const char *referrer;
		const char *expected; ///< "<result> <path>"
		const char *calls;
	} cases[] = {
		{ "/B/f", nullptr, "1 /g/b/f", "sub:/B/f" },
		{ "/S/f", nullptr, "0 /S/f", "sub:/S/f" },
		{ "/R/f", nullptr, "1 /f", "sub:/R/f" },
		{ "/R", nullptr, "1 /", "sub:/R" },
		{ "/nowhere", nullptr, "-1 /nowhere", "sub:/nowhere" },
		{ "/B/f", "rel", "1 /g/b/f", "sub:/B/f" },
		{ "rel", "/B/l", "0 rel", "" },
		{ "/B/f", "/R/l", "0 /B/f", "" },
		{ "/B/f", "/B/l", "1 /g/b/f", "bind:/B/f bind:/B/l sub:/B/f" },
		{ "/C/f", "/B/l", "0 /C/f", "bind:/C/f bind:/B/l" },
		{ "/R/f", "/B/l", "1 /f", "bind:/R/f bind:/B/l" },
		{ "/R/f", "/elsewhere/l", "1 /f", "bind:/R/f bind:/elsewhere/l" },
		{ "/B/f", "/proc/77/cwd", "1 /home", "proc:77:cwd" },
		{ "/B/f", "/proc/77/exe", "1 /g/b/f", "proc:77:exe sub:/B/f" },
		{ "/B/f", "/proc/77/fd/1", "1 /g/b/f", "sub:/B/f" },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.path) + " referred by " +
		             (c.referrer != nullptr ? c.referrer : "(none)"));
		caller.calls.clear();
		char path[GUEST_PATH_MAX];
		strcpy(path, c.path);
		const int status = guest_path_from_host(paths, ops, path, c.referrer);
		EXPECT_EQ(std::to_string(status) + " " + path, c.expected);
		EXPECT_EQ(caller.calls, c.calls);
	}
}

// A relative path goes on from the directory given, and a nested level
// keeps no finality marker; the nesting is bounded as for any walk.
TEST(GuestPathHooks, ResolveFromTheDirectoryAndLevelGiven)
{
	HookedTree tree;
	const GuestPathOps ops = tree.ops();
	char guest[GUEST_PATH_MAX] = "/a";
	ASSERT_EQ(resolve_guest_path(nullptr, ops, "b/", true, guest, 0), 0);
	EXPECT_STREQ(guest, "/a/b/");
	strcpy(guest, "/a");
	ASSERT_EQ(resolve_guest_path(nullptr, ops, "b/.", true, guest, 1), 0);
	EXPECT_STREQ(guest, "/a/b");
	strcpy(guest, "a");
	EXPECT_EQ(resolve_guest_path(nullptr, ops, "b", true, guest, 0), -EINVAL);
	strcpy(guest, "/");
	EXPECT_EQ(resolve_guest_path(nullptr, ops, "/a", true, guest, MAX_GUEST_LINK_NESTING + 1),
	          -ELOOP);
}

} // namespace
