/*
 * Tests canonicalize, which walks a user path against a guest root bound by a TestTracee and
 * writes the resulting guest path, and process_link_text, which answers /proc link names from
 * tracee records. The Canonicalize fixture builds a tree holding relative, guest-absolute,
 * host-absolute, dangling and looping links and binds /proc. Its canon helper starts each walk
 * from "/" or a given guest path and turns a failure into "E" plus the errno name. Other tests add
 * bindings, an extension that records HOST_COMPONENT events through file-scope state, or the
 * case-sensitivity workaround, whose decision outlives a single call and so is set and reset
 * around the test.
 */
#include "path/canon.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <talloc.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "extension/extension.h"
#include "lib/fd.h"
#include "path/binding.h"
#include "path/f2fs-bug.h"
#include "path/path_support.h"
#include "path/proc.h"
#include "support/support.h"
#include "tracee/tracee.h"

using testing_support::CapturedFd;
using testing_support::make_dirs;
using testing_support::make_link;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::TestTracee;
using testing_support::write_file;

namespace {

/// A guest root with a small tree, links of every kind and /proc bound.
class Canonicalize : public path_support::PathTest {
protected:
	Canonicalize()
	{
		make_dirs(in_root("usr/bin"));
		make_dirs(in_root("usr/lib"));
		make_dirs(in_root("home/user"));
		make_dirs(in_root("proc"));
		write_file(in_root("usr/lib/libc.so"), "");
		write_file(in_root("etc/file"), "");
		make_link("usr/lib", in_root("lib"));           // relative
		make_link("/usr/lib", in_root("lib2"));         // absolute, in the guest view
		make_link(in_root("usr/lib"), in_root("lib3")); // absolute host path of the root
		// From usr/bin, the two ".." steps reach the guest root, so up leads to /etc/file.
		make_link("../../etc/file", in_root("usr/bin/up"));
		make_link("/nowhere", in_root("dangling"));
		make_link("/etc/file", in_root("filelink"));
		// loop1 and loop2 name each other, so following either never ends; the tests expect ELOOP
		// when it must be followed.
		make_link("loop2", in_root("loop1"));
		make_link("loop1", in_root("loop2"));
		// The /proc binding is what the /proc/self and descriptor tests below rely on.
		EXPECT_EQ(tracee_.bind(root_.path(), { { "/proc", "/proc" } }), 0);
	}

	/// canonicalize from "/" (or `start`); the result, or "E<errno>".
	std::string canon(const char *user_path, bool deref_final = true, const char *start = "/")
	{
		// guest_path is both input and output: it holds the start of a relative walk, and
		// canonicalize overwrites it with the result.
		char guest_path[PATH_MAX];
		strcpy(guest_path, start);
		// The last argument is the link nesting level; 0 marks a top-level walk.
		const int status = canonicalize(tracee_, user_path, deref_final, guest_path, 0);
		if (status < 0)
			return "E" + std::string(strerrorname_np(-status));
		return guest_path;
	}

	TestTracee tracee_;
};

// Trailing slashes and a final "." are kept, ".." never climbs above the root, empty input yields
// "/", and a missing last name is no error.
TEST_F(Canonicalize, NamesWithoutLinks)
{
	const std::pair<const char *, const char *> cases[] = {
		{ "/usr/bin/../lib/./x", "/usr/lib/x" },
		{ "/usr/bin/", "/usr/bin/" },
		{ "/usr/bin//", "/usr/bin/" },
		{ "//usr///bin", "/usr/bin" },
		{ "/usr/.", "/usr/." },
		{ "/usr/bin/..", "/usr/" },
		{ "/usr/..", "/" },
		{ "/..", "/" },
		{ "/../../usr", "/usr" },
		{ "/", "/" },
		{ "/.", "/." },
		{ "", "/" },
		{ "/missing", "/missing" },
		{ "/missing/", "/missing/" },
	};
	for (const auto &[user_path, expected] : cases)
		EXPECT_EQ(canon(user_path), expected) << user_path;
}

TEST_F(Canonicalize, RelativeNamesStartFromTheGuestPath)
{
	make_dirs(in_root("home/a"));
	EXPECT_EQ(canon("user/../user/x", true, "/home"), "/home/user/x");
	EXPECT_EQ(canon("a/b", true, "/home"), "/home/a/b");
	// ".." from /home/user leaves a trailing slash: "/home/".
	EXPECT_EQ(canon("..", true, "/home/user"), "/home/");
	// An absolute user path ignores the start, but a relative one joined to a relative start is
	// refused with EINVAL.
	EXPECT_EQ(canon("/usr", true, "relative"), "/usr");
	EXPECT_EQ(canon("a/b", true, "relative"), "EEINVAL");
}

TEST_F(Canonicalize, SymbolicLinks)
{
	const std::pair<const char *, const char *> cases[] = {
		{ "/lib/libc.so", "/usr/lib/libc.so" },
		{ "/lib2/libc.so", "/usr/lib/libc.so" },
		{ "/lib3/libc.so", "/usr/lib/libc.so" },
		{ "/lib", "/usr/lib" },
		{ "/lib/", "/usr/lib/" },
		{ "/lib/.", "/usr/lib/." },
		{ "/lib/..", "/usr/" },
		{ "/usr/bin/up", "/etc/file" },
		{ "/dangling", "/nowhere" },
		{ "/home/user/../../lib2/../lib/libc.so", "/usr/lib/libc.so" },
	};
	for (const auto &[user_path, expected] : cases)
		EXPECT_EQ(canon(user_path), expected) << user_path;
}

// With deref_final false, a final link, even a dangling or looping one, is kept as written; a
// trailing slash makes it intermediate, so it is followed.
TEST_F(Canonicalize, FinalLinkIsFollowedOnlyWhenAskedOrBeforeASlash)
{
	EXPECT_EQ(canon("/lib", false), "/lib");
	EXPECT_EQ(canon("/lib/", false), "/usr/lib/");
	EXPECT_EQ(canon("/lib/libc.so", false), "/usr/lib/libc.so");
	EXPECT_EQ(canon("/dangling", false), "/dangling");
	EXPECT_EQ(canon("/loop1", false), "/loop1");
}

TEST_F(Canonicalize, UnusableIntermediateComponents)
{
	// A trailing slash after a link to a regular file is accepted, while any name after that file
	// gives ENOTDIR.
	const std::pair<const char *, const char *> cases[] = {
		{ "/etc/file/x", "EENOTDIR" },  { "/filelink/x", "EENOTDIR" },
		{ "/filelink/", "/etc/file/" }, { "/missing/x", "EENOENT" },
		{ "/dangling/x", "EENOENT" },   { "/loop1", "EELOOP" },
		{ "/loop1/x", "EELOOP" },
	};
	for (const auto &[user_path, expected] : cases)
		EXPECT_EQ(canon(user_path), expected) << user_path;
}

TEST_F(Canonicalize, LinkNestingIsLimitedToEightLevels)
{
	// chain<n>/l1 -> l2 -> ... -> l<n> -> target
	for (const int length : { 8, 9 }) {
		const std::string directory = "chain" + std::to_string(length);
		make_dirs(in_root(directory));
		write_file(in_root(directory + "/target"), "");
		for (int i = 1; i <= length; i++) {
			const std::string next = i == length ? "target" : "l" + std::to_string(i + 1);
			make_link(next, in_root(directory + "/l" + std::to_string(i)));
		}
	}
	// chain8/l1 crosses eight nested links and fits; chain9/l1 needs nine and fails, while
	// starting at l2 needs only eight.
	EXPECT_EQ(canon("/chain8/l1"), "/chain8/target");
	EXPECT_EQ(canon("/chain9/l1"), "EELOOP");
	EXPECT_EQ(canon("/chain9/l2"), "/chain9/target");

	// Links crossed one after another are not nested: no limit.
	std::string many;
	// Each "/lib/.." follows one link and leaves it before the next, so forty links pass where
	// nine nested ones fail.
	for (int i = 0; i < 40; i++)
		many += "/lib/..";
	EXPECT_EQ(canon((many + "/lib/libc.so").c_str()), "/usr/lib/libc.so");
}

TEST_F(Canonicalize, NameLengthLimits)
{
	// A component of 254 characters is accepted; 255 gives ENAMETOOLONG.
	const std::string fits = "/" + std::string(254, 'n');
	const std::string too_long = "/" + std::string(255, 'n');
	EXPECT_EQ(canon(fits.c_str()), fits);
	EXPECT_EQ(canon(too_long.c_str()), "EENAMETOOLONG");

	// Joined candidates: 4094 characters fit, 4095 do not. The root "/"
	// keeps host paths as long as guest paths.
	TestTracee host_view;
	ASSERT_EQ(host_view.bind("/"), 0);
	// One slash and 4090 characters make 4091; adding "/ab" gives 4094, which fits, while "/abc"
	// gives 4095, which is refused.
	const std::string start = "/" + std::string(4090, 's');
	char guest_path[PATH_MAX];
	strcpy(guest_path, start.c_str());
	EXPECT_EQ(canonicalize(host_view, "ab", true, guest_path, 0), 0);
	EXPECT_EQ(std::string(guest_path), start + "/ab");
	strcpy(guest_path, start.c_str());
	EXPECT_EQ(canonicalize(host_view, "abc", true, guest_path, 0), -ENAMETOOLONG);

	// A starting guest path without a terminator is refused.
	memset(guest_path, 'x', sizeof(guest_path));
	// The buffer is filled with 'x' and holds no terminator, and canonicalize reports ENAMETOOLONG
	// for it.
	EXPECT_EQ(canonicalize(tracee_, "/usr", true, guest_path, 0), -ENAMETOOLONG);
}

TEST_F(Canonicalize, DeepLevelsFailAtOnceAndAddNoMarker)
{
	char guest_path[PATH_MAX] = "/";
	// A level above MAX_LINK_NESTING fails with ELOOP before any lookup.
	EXPECT_EQ(canonicalize(tracee_, "/usr", true, guest_path, MAX_LINK_NESTING + 1), -ELOOP);
	strcpy(guest_path, "/");
	// At a nested level, the trailing slash and "/." that a top-level walk keeps are dropped, so
	// both cases give "/usr".
	EXPECT_EQ(canonicalize(tracee_, "/usr/", true, guest_path, 1), 0);
	EXPECT_STREQ(guest_path, "/usr");
	strcpy(guest_path, "/");
	EXPECT_EQ(canonicalize(tracee_, "/usr/.", true, guest_path, 1), 0);
	EXPECT_STREQ(guest_path, "/usr");
}

TEST_F(Canonicalize, BindingsAreCrossedLikeMounts)
{
	TempDir sdcard;
	make_dirs(sdcard / "music");
	// An absolute link text is read as a guest path, so this host-looking name comes back
	// unchanged as a missing guest name.
	make_link("/sdcard-host-path-is-not-visible", sdcard / "broken");
	// A host path that points inside the bound directory maps back to its guest name under
	// /mnt/sd.
	make_link(sdcard / "music", sdcard / "to-music"); // a host path inside the binding
	// ".." from the top of the binding reaches its guest parent /mnt, not the host parent of the
	// temporary directory.
	make_link("..", sdcard / "parent");
	make_dirs(in_root("mnt/sd"));

	TestTracee tracee;
	ASSERT_EQ(tracee.bind(root_.path(), { { sdcard.path(), "/mnt/sd" } }), 0);
	char guest_path[PATH_MAX];
	const auto check = [&](const char *user_path, const char *expected) {
		strcpy(guest_path, "/");
		ASSERT_EQ(canonicalize(tracee, user_path, true, guest_path, 0), 0) << user_path;
		EXPECT_STREQ(guest_path, expected) << user_path;
	};
	check("/mnt/sd/music", "/mnt/sd/music");
	check("/mnt/sd/to-music", "/mnt/sd/music");
	check("/mnt/sd/parent", "/mnt");
	check("/mnt/sd/broken", "/sdcard-host-path-is-not-visible");
}

/// Records the HOST_COMPONENT events it receives; fails on one name.
std::vector<std::string> components;
// When set, any host path containing this text makes record_components return -EACCES.
const char *failing_component = nullptr;

// data1 is the host path being looked up, and a nonzero data2 marks the final component; other
// events are ignored.
int record_components(Extension *, ExtensionEventKind event, intptr_t data1, intptr_t data2)
{
	if (event != HOST_COMPONENT)
		return 0;
	const char *host_path = reinterpret_cast<const char *>(data1);
	components.push_back(std::string(host_path) + (data2 != 0 ? " final" : ""));
	if (failing_component != nullptr && strstr(host_path, failing_component) != nullptr)
		return -EACCES;
	return 0;
}

TEST_F(Canonicalize, ExtensionsMeetEveryHostComponent)
{
	// components and failing_component live at file scope and keep values across tests, so both
	// are reset first.
	components.clear();
	failing_component = nullptr;
	ASSERT_EQ(initialize_extension(tracee_, record_components, nullptr), 0);

	EXPECT_EQ(canon("/lib/libc.so"), "/usr/lib/libc.so");
	const std::string r = root_.path();
	// The link is met as a non-final component, then the walk through its text "/usr/lib" reports
	// usr and usr/lib, then the target is checked once more before libc.so arrives as final.
	EXPECT_EQ(components, (std::vector<std::string>{
							  r + "/lib",                  // the link, not final
							  r + "/usr",                  // its target, nested
							  r + "/usr/lib",              // nested final
							  r + "/usr/lib",              // the target checked again
							  r + "/usr/lib/libc.so final" // the final component
						  }));

	failing_component = "/usr/lib";
	// An error returned by an extension ends the walk and becomes canonicalize's result.
	EXPECT_EQ(canon("/usr/lib/libc.so"), "EEACCES");
	failing_component = nullptr;
}

/// Makes the case-sensitivity workaround active for the life of the object,
/// and inactive again afterwards, as the other tests expect it.
class ActiveCaseWorkaround {
public:
	// The variable is set only inside this scope; the call on "/" makes the decision while it is
	// set, and the reset-and-decide in the destructor runs with "0" so later tests find the
	// workaround inactive.
	ActiveCaseWorkaround()
	{
		ScopedEnv setting("GORVE_F2FS_WORKAROUND", "1");
		reset_f2fs_bug_decision_for_testing();
		(void)should_skip_file_access_due_to_f2fs_bug(0, "/");
	}
	ActiveCaseWorkaround(const ActiveCaseWorkaround &) = delete;
	ActiveCaseWorkaround &operator=(const ActiveCaseWorkaround &) = delete;
	~ActiveCaseWorkaround()
	{
		ScopedEnv setting("GORVE_F2FS_WORKAROUND", "0");
		reset_f2fs_bug_decision_for_testing();
		(void)should_skip_file_access_due_to_f2fs_bug(0, "/");
	}
};

TEST_F(Canonicalize, CaseCheckRunsForEveryLookupTheTargetOfALinkIncluded)
{
	ActiveCaseWorkaround active;
	// Verbosity 4 makes the workaround print one line per check, which the cases compare.
	tracee_->verbose = 4;
	const std::string found = "brisel info: f2fs bug workaround found file " + root_.path();
	const std::string not_found = "brisel info: f2fs bug workaround did not find file " +
	                              root_.path();

	// "/USR" is missing as an intermediate component, so the walk fails; "/usr/LIB" is missing
	// only as the last name, so it is returned.
	const struct {
		const char *user_path;
		const char *expected;
		std::vector<std::string> checks;
	} cases[] = {
		// The target a link led to is checked again after the walk
		// through the link text has checked it as its last component.
		{ "/lib",
		  "/usr/lib",
		  { found + "/lib", found + "/usr", found + "/usr/lib", found + "/usr/lib" } },
		{ "/lib/libc.so",
		  "/usr/lib/libc.so",
		  { found + "/lib", found + "/usr", found + "/usr/lib", found + "/usr/lib",
		    found + "/usr/lib/libc.so" } },
		{ "/usr/bin/up",
		  "/etc/file",
		  { found + "/usr", found + "/usr/bin", found + "/usr/bin/up", found + "/etc",
		    found + "/etc/file", found + "/etc/file" } },
		// A name in another letter case is missing, whatever the host says.
		{ "/USR/lib", "EENOENT", { not_found + "/USR" } },
		{ "/usr/LIB", "/usr/LIB", { found + "/usr", not_found + "/usr/LIB" } },
	};
	for (const auto &c : cases) {
		// Each case captures its own stderr, so lines from one case cannot leak into the next.
		CapturedFd capture(2);
		EXPECT_EQ(canon(c.user_path), c.expected) << c.user_path;
		std::string expected_text;
		for (const std::string &line : c.checks)
			expected_text += line + "\n";
		EXPECT_EQ(capture.finish(), expected_text) << c.user_path;
	}
}

TEST_F(Canonicalize, NoExtensionIsNotifiedWhileBindingsAreInstalled)
{
	components.clear();
	TempDir host;
	make_dirs(in_root("mnt"));
	TestTracee tracee;
	ASSERT_EQ(initialize_extension(tracee, record_components, nullptr), 0);
	// Installing the binding after the extension checks that bind performs its lookups without
	// HOST_COMPONENT events.
	ASSERT_EQ(tracee.bind(root_.path(), { { host.path(), "/mnt/x" } }), 0);
	EXPECT_TRUE(components.empty());
}

TEST_F(Canonicalize, ProcSelfIsTheLauncherAndItsLinksComeFromTheRecord)
{
	const std::string self = "/proc/" + std::to_string(getpid());
	tracee_.set_cwd("/home/user");

	// self becomes the test process's pid only when the final link is followed.
	EXPECT_EQ(canon("/proc/self"), self);
	EXPECT_EQ(canon("/proc/self", false), "/proc/self");
	// cwd comes from the record set by set_cwd, not from the host's working directory.
	EXPECT_EQ(canon("/proc/self/cwd"), "/home/user");
	EXPECT_EQ(canon("/proc/self/cwd/../user/x"), "/home/user/x");
	EXPECT_EQ(canon((self + "/cwd").c_str()), "/home/user");
	EXPECT_EQ(canon("/proc/self/root"), "/");
	EXPECT_EQ(canon("/proc/self/root/usr/lib"), "/usr/lib");

	// The recorded exe is a guest path that itself holds a link, so it is walked again to
	// /usr/lib/libc.so.
	tracee_->exe = talloc_strdup(tracee_, "/lib/libc.so");
	EXPECT_EQ(canon("/proc/self/exe"), "/usr/lib/libc.so");
	// Even without final dereference, the intermediate self is replaced by the pid.
	EXPECT_EQ(canon("/proc/self/exe", false), self + "/exe");
}

TEST_F(Canonicalize, ProcSelfExeBeforeTheProgramIsKnownIsReadOnTheHost)
{
	// The host link names the running test program. In a guest root
	// that does not hold it, it leads nowhere...
	ASSERT_EQ(tracee_->exe, nullptr);
	// The host's exe link names a program that the temporary guest root lacks, so the walk ends in
	// ENOENT.
	EXPECT_EQ(canon("/proc/self/exe"), "EENOENT");

	// ... and with the host as the guest root it is the program itself.
	TestTracee host_view;
	ASSERT_EQ(host_view.bind("/", { { "/proc", "/proc" } }), 0);
	char expected[PATH_MAX];
	ASSERT_EQ(realpath("/proc/self/exe", expected), expected);
	char guest_path[PATH_MAX] = "/";
	ASSERT_EQ(canonicalize(host_view, "/proc/self/exe", true, guest_path, 0), 0);
	EXPECT_STREQ(guest_path, expected);
}

TEST_F(Canonicalize, DescriptorLinksAreKeptVerbatim)
{
	write_file(in_root("opened"), "");
	UniqueFd fd(open(in_root("opened").c_str(), O_RDONLY | O_CLOEXEC));
	ASSERT_TRUE(fd.valid());
	const std::string link = "/proc/" + std::to_string(getpid()) + "/fd/" +
	                         std::to_string(fd.get());

	// The descriptor link is final, so it is kept as text; only self is turned into the pid.
	EXPECT_EQ(canon(("/proc/self/fd/" + std::to_string(fd.get())).c_str()), link);
	EXPECT_EQ(canon(link.c_str(), false), link);
	// Not final: the link is read on the host and mapped into the guest.
	EXPECT_EQ(canon((link + "/").c_str()), "/opened/");
}

// The records answer for the processes they know, and only for the values
// they hold; the rest is read on the host.
TEST(ProcessLinkText, AnswersFromTheRecordsOfKnownProcesses)
{
	TempDir root;
	TestTracee tracee;
	tracee.set_cwd("/work");
	TestTracee bound;
	ASSERT_EQ(bound.bind(root.path()), 0);
	bound.set_cwd("/home");
	bound->exe = talloc_strdup(bound.get(), "/bin/sh");
	// The record of another process, found through the list of tracees.
	constexpr pid_t OTHER = 0x7ffffff0;
	// With its last argument true, get_tracee makes a record for a pid that is not the test's own;
	// talloc_free at the end releases it.
	Tracee *other = get_tracee(nullptr, OTHER, true);
	ASSERT_NE(other, nullptr);
	other->fs->cwd = talloc_strdup(other->fs, "/other");
	const pid_t own = getpid();
	const struct {
		const Tracee *asking;
		pid_t pid;
		const char *name;
		const char *expected; ///< nullptr: left to the host.
	} cases[] = {
		{ tracee, own, "cwd", "/work" },
		// Neither a program nor a root is known yet.
		{ tracee, own, "exe", nullptr },
		{ tracee, own, "root", nullptr },
		{ bound, own, "exe", "/bin/sh" },
		{ bound, own, "root", "/" },
		{ bound, own, "cwd", "/home" },
		{ tracee, own, "status", nullptr },
		{ tracee, OTHER, "cwd", "/other" },
		{ tracee, OTHER, "root", nullptr },
		{ tracee, 1, "cwd", nullptr },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::to_string(c.pid) + "/" + c.name);
		const char *text = process_link_text(c.asking, c.pid, c.name);
		// A null expectation means the records do not answer and the host link is read instead.
		if (c.expected == nullptr)
			EXPECT_EQ(text, nullptr);
		else
			EXPECT_STREQ(text, c.expected);
	}
	talloc_free(other);
}

} // namespace
