/*
 * Covers guest-to-host path translation and its reverse against a fixture root that holds a small
 * tree and an absolute link. translate_path is checked for link handling, cwd-relative paths,
 * errors, verbose tracing and extensions that see and may rewrite its start and end.
 * detranslate_path is checked for its returned length and for referrers under bindings and under
 * /proc. The Which fixture covers executable lookup in the guest and on the host, and list_open_fd
 * is checked for its report of open descriptors.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <talloc.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "cli/note.h"
#include "extension/extension.h"
#include "lib/fd.h"
#include "path/binding.h"
#include "path/path.h"
#include "path/path_support.h"
#include "support/support.h"
#include "tracee/tracee.h"

using testing_support::CapturedFd;
using testing_support::make_dirs;
using testing_support::make_link;
using testing_support::ScopedCwd;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::TestTracee;
using testing_support::write_file;

namespace {

class Translate : public path_support::PathTest {
protected:
	Translate()
	{
		make_dirs(in_root("etc"));
		make_dirs(in_root("home/user"));
		make_dirs(in_root("home/usr"));
		make_dirs(in_root("usr/bin"));
		make_dirs(in_root("mnt/sd"));
		write_file(in_root("etc/passwd"), "");
		// passwd-link is an absolute link, so its target must resolve inside the guest root rather
		// than on the host.
		make_link("/etc/passwd", in_root("passwd-link"));
	}

	/// translate_path of `user_path`; the host path, or "E<errno>".
	static std::string translate(Tracee *tracee, const char *user_path, bool deref_final = true)
	{
		char result[PATH_MAX];
		const int status = translate_path(tracee, result, user_path, deref_final);
		if (status < 0)
			return "E" + std::string(strerrorname_np(-status));
		// Success must be exactly 0, not just non-negative.
		EXPECT_EQ(status, 0);
		return result;
	}

	/// detranslate_path of `path`: its result and the path afterwards.
	static std::pair<int, std::string> detranslate(Tracee *tracee, const std::string &path,
	                                               const char *referrer = nullptr)
	{
		char buffer[PATH_MAX];
		strcpy(buffer, path.c_str());
		// The buffer is rewritten in place, and the status is returned with the text.
		const int status = detranslate_path(tracee, buffer, referrer);
		return { status, buffer };
	}
};

TEST_F(Translate, GuestPathsBecomeHostPaths)
{
	TestTracee tracee;
	ASSERT_EQ(tracee.bind(root_.path()), 0);
	tracee.set_cwd("/home");

	const std::string r = root_.path();
	EXPECT_EQ(translate(tracee, "/etc/passwd"), r + "/etc/passwd");
	// The link's absolute target is taken inside the root, while with deref_final false the link
	// itself is named.
	EXPECT_EQ(translate(tracee, "/passwd-link"), r + "/etc/passwd");
	EXPECT_EQ(translate(tracee, "/passwd-link", false), r + "/passwd-link");
	// Relative input starts at the cwd "/home", and "user/.." returns to it.
	EXPECT_EQ(translate(tracee, "user/../usr/bin"), r + "/home/usr/bin");
	// A trailing "/" or "/." survives into the host path, but "/" alone maps to the bare root.
	EXPECT_EQ(translate(tracee, "/usr/"), r + "/usr/");
	EXPECT_EQ(translate(tracee, "/usr/."), r + "/usr/.");
	EXPECT_EQ(translate(tracee, "."), r + "/home/.");
	EXPECT_EQ(translate(tracee, "/"), r);
	// Passing through a regular file gives ENOTDIR, and a missing directory gives ENOENT.
	EXPECT_EQ(translate(tracee, "/etc/passwd/x"), "EENOTDIR");
	EXPECT_EQ(translate(tracee, "/nowhere/x"), "EENOENT");
}

TEST_F(Translate, TooLongWorkingDirectory)
{
	TestTracee tracee;
	ASSERT_EQ(tracee.bind(root_.path()), 0);
	// A working directory without a terminator within PATH_MAX bytes.
	char *cwd = static_cast<char *>(talloc_size(tracee->fs, PATH_MAX + 1));
	ASSERT_NE(cwd, nullptr);
	memset(cwd, 'c', PATH_MAX);
	cwd[0] = '/';
	cwd[PATH_MAX] = '\0';
	tracee->fs->cwd = cwd;
	EXPECT_EQ(translate(tracee, "x"), "EENAMETOOLONG");
	EXPECT_EQ(translate(tracee, "/etc"), root_ / "etc");
}

TEST_F(Translate, VerboseTwoTracesEveryTranslation)
{
	TestTracee tracee(2);
	ASSERT_EQ(tracee.bind(root_.path()), 0);
	tracee->vpid = 7;
	tracee.set_cwd("/home");

	CapturedFd capture(2);
	EXPECT_EQ(translate(tracee, "user"), root_ / "home/user");
	// At verbosity 2 each translation prints the cwd and the input, then the result aligned under
	// it, tagged with the vpid; at verbosity 1 nothing is printed.
	EXPECT_EQ(capture.finish(), "brisel info: vpid 7: translate(\"/home\" + \"user\")\n"
	                            "brisel info: vpid 7:          -> \"" +
	                                root_ / "home/user" + "\"\n");

	tracee->verbose = 1;
	CapturedFd quiet(2);
	EXPECT_EQ(translate(tracee, "/etc"), root_ / "etc");
	EXPECT_EQ(quiet.finish(), "");
}

/// An extension that answers the translation events as told.
int start_answer = 0;
int end_answer = 0;
std::string seen;

// Each start records the buffer and the second datum, and each end records the buffer; either may
// rewrite the buffer in place. The configured answer is returned, and every other event gets 0.
int translation_events(Extension *, ExtensionEventKind event, intptr_t data1, intptr_t data2)
{
	char *buffer = reinterpret_cast<char *>(data1);
	switch (event) {
	case TRANSLATION_START:
		seen += std::string("start ") + buffer + " " + reinterpret_cast<const char *>(data2) + ";";
		if (start_answer > 0)
			strcpy(buffer, "/written/by/extension");
		return start_answer;
	case TRANSLATION_END:
		seen += std::string("end ") + buffer + ";";
		if (end_answer > 0)
			strcat(buffer, ".rewritten");
		return end_answer;
	case HOST_COMPONENT:
	case EXTENSION_INIT:
	case EXTENSION_RELEASE:
		break;
	}
	return 0;
}

TEST_F(Translate, ExtensionsSeeTheStartAndTheEnd)
{
	TestTracee tracee;
	ASSERT_EQ(tracee.bind(root_.path()), 0);
	tracee.set_cwd("/home");
	// From here on the extension hears every translation of this tracee.
	ASSERT_EQ(initialize_extension(tracee, translation_events, nullptr), 0);
	const std::string host = root_ / "home/user";

	start_answer = 0;
	end_answer = 0;
	seen.clear();
	EXPECT_EQ(translate(tracee, "user"), host);
	// The start sees the cwd and the user path, and the end sees the finished host path.
	EXPECT_EQ(seen, "start /home user;end " + host + ";");

	// A positive end answer is a success, and the rewrite stays.
	end_answer = 1;
	EXPECT_EQ(translate(tracee, "user"), host + ".rewritten");

	// A positive start answer skips the standard steps, not the end.
	start_answer = 1;
	end_answer = 0;
	seen.clear();
	EXPECT_EQ(translate(tracee, "/nowhere/x"), "/written/by/extension");
	// For an absolute path the buffer at start holds "/" rather than the cwd, and the missing path
	// is no error once the standard steps are skipped.
	EXPECT_EQ(seen, "start / /nowhere/x;end /written/by/extension;");

	start_answer = -EACCES;
	// A negative answer at either point fails the translation with that errno.
	EXPECT_EQ(translate(tracee, "user"), "EEACCES");
	start_answer = 0;
	end_answer = -EROFS;
	EXPECT_EQ(translate(tracee, "user"), "EEROFS");
	// The globals are cleared so that they do not affect later translations.
	end_answer = 0;
}

TEST_F(Translate, HostPathsBackIntoTheGuestUnderARoot)
{
	TestTracee tracee;
	ASSERT_EQ(tracee.bind(root_.path()), 0);
	const std::string r = root_.path();

	EXPECT_EQ(detranslate(tracee, r + "/etc/passwd"),
	          std::make_pair(12, std::string("/etc/passwd")));
	EXPECT_EQ(detranslate(tracee, r), std::make_pair(2, std::string("/")));
	EXPECT_EQ(detranslate(tracee, r + "/"), std::make_pair(2, std::string("/")));
	// Outside every binding and without a referrer, the result is -EPERM with the text kept; with
	// an absolute referrer under the root it is 0 with the text kept.
	EXPECT_EQ(detranslate(tracee, "/system/bin/sh"),
	          std::make_pair(-EPERM, std::string("/system/bin/sh")));
	EXPECT_EQ(detranslate(tracee, "/system/bin/sh", (r + "/link").c_str()),
	          std::make_pair(0, std::string("/system/bin/sh")));
	// A relative referrer counts as none.
	EXPECT_EQ(detranslate(tracee, "/system/bin/sh", "link"),
	          std::make_pair(-EPERM, std::string("/system/bin/sh")));
	// Relative texts are left alone.
	EXPECT_EQ(detranslate(tracee, "../x", (r + "/link").c_str()),
	          std::make_pair(0, std::string("../x")));

	char unterminated[PATH_MAX];
	memset(unterminated, 'u', sizeof(unterminated));
	// With no NUL within PATH_MAX, the result is -ENAMETOOLONG.
	EXPECT_EQ(detranslate_path(tracee, unterminated, nullptr), -ENAMETOOLONG);
}

TEST_F(Translate, HostPathsUnderTheHostRoot)
{
	TestTracee tracee;
	ASSERT_EQ(tracee.bind("/"), 0);
	// With the host root as the guest root the text never changes: 0 without a referrer, but the
	// length with an absolute one.
	EXPECT_EQ(detranslate(tracee, "/etc/passwd"), std::make_pair(0, std::string("/etc/passwd")));
	EXPECT_EQ(detranslate(tracee, "/etc/passwd", "/usr/lib/link"),
	          std::make_pair(12, std::string("/etc/passwd")));
	EXPECT_EQ(detranslate(tracee, "/", "/usr/lib/link"), std::make_pair(2, std::string("/")));
}

TEST_F(Translate, LinksInsideABindingAreMappedOnlyThroughIt)
{
	TempDir sdcard;
	TempDir other;
	make_dirs(in_root("mnt/other"));
	TestTracee tracee;
	ASSERT_EQ(tracee.bind(root_.path(),
	                      { { sdcard.path(), "/mnt/sd" }, { other.path(), "/mnt/other" } }),
	          0);
	const std::string link = sdcard / "link";

	// A referrer inside the sdcard binding maps targets within it ("/mnt/sd/a", length 10), while
	// a target in the other binding stays a host path with 0.
	EXPECT_EQ(detranslate(tracee, sdcard / "a", link.c_str()),
	          std::make_pair(10, std::string("/mnt/sd/a")));
	EXPECT_EQ(detranslate(tracee, sdcard.path(), link.c_str()),
	          std::make_pair(8, std::string("/mnt/sd")));
	EXPECT_EQ(detranslate(tracee, other / "a", link.c_str()), std::make_pair(0, other / "a"));
	// The guest root's host paths are still found under another binding.
	EXPECT_EQ(detranslate(tracee, root_ / "etc", link.c_str()),
	          std::make_pair(5, std::string("/etc")));
	// Without a referrer every binding is tried.
	EXPECT_EQ(detranslate(tracee, other / "a"), std::make_pair(13, std::string("/mnt/other/a")));
}

// Below /proc the records answer for the processes they know and the values
// they hold: every other link goes through the bindings and the root.
TEST_F(Translate, ProcLinksOfTheTraceeAreAnsweredFromIt)
{
	make_dirs(in_root("proc"));
	TestTracee tracee;
	ASSERT_EQ(tracee.bind(root_.path(), { { "/proc", "/proc" } }), 0);
	tracee.set_cwd("/home/user");
	constexpr pid_t OTHER = 0x7ffffff0;
	// The second tracee's cwd "/srv" answers for its /proc cwd link.
	Tracee *other = get_tracee(nullptr, OTHER, true);
	ASSERT_NE(other, nullptr);
	other->fs->cwd = talloc_strdup(other->fs, "/srv");
	// The dummy tracee's pid is the test process, so this is its own /proc entry.
	const std::string self = "/proc/" + std::to_string(getpid());
	const std::string r = root_.path();
	// For the cwd and root links of known tracees the record replaces the target whatever the host
	// text was, with the length counting the NUL ("/home/user" gives 11).
	const struct {
		std::string path;
		std::string referrer;
		int status;
		std::string expected;
	} cases[] = {
		{ "/host/cwd", self + "/cwd", 11, "/home/user" },
		{ "/host/root", self + "/root", 2, "/" },
		{ "/srv/x", "/proc/" + std::to_string(OTHER) + "/cwd", 5, "/srv" },
		// The program is not known yet: the host's text comes back.
		{ r + "/usr/bin/sh", self + "/exe", 12, "/usr/bin/sh" },
		// Another process, descriptors and names without a process.
		{ r + "/etc", "/proc/1/cwd", 5, "/etc" },
		{ r + "/etc", "/proc/" + std::to_string(OTHER) + "/root", 5, "/etc" },
		{ "/proc/1/x", self + "/fd/3", 0, "/proc/1/x" },
		{ r + "/etc", self + "/fd/3", 5, "/etc" },
		{ "/system", self + "/fd/3", 0, "/system" },
		{ r + "/etc", self + "/", 5, "/etc" },
		{ r + "/etc", "/proc/self/cwd", 5, "/etc" },
		{ r + "/etc", "/proc/mounts", 5, "/etc" },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.path + " referred by " + c.referrer);
		EXPECT_EQ(detranslate(tracee, c.path, c.referrer.c_str()),
		          std::make_pair(c.status, c.expected));
	}

	// A record that does not fit, or is empty, is no answer either.
	other->fs->cwd = talloc_strdup(other->fs, ("/" + std::string(PATH_MAX, 'c')).c_str());
	EXPECT_EQ(detranslate(tracee, r + "/etc", ("/proc/" + std::to_string(OTHER) + "/cwd").c_str()),
	          std::make_pair(5, std::string("/etc")));
	other->fs->cwd = talloc_strdup(other->fs, "");
	EXPECT_EQ(detranslate(tracee, r + "/etc", ("/proc/" + std::to_string(OTHER) + "/cwd").c_str()),
	          std::make_pair(5, std::string("/etc")));
	talloc_free(other);

	const std::string long_referrer = "/proc/1/" + std::string(PATH_MAX, 'x');
	// A referrer longer than PATH_MAX fails before the path is touched.
	EXPECT_EQ(detranslate(tracee, r + "/etc", long_referrer.c_str()),
	          std::make_pair(-ENAMETOOLONG, r + "/etc"));
}

TEST_F(Translate, VerboseFiveTracesDetranslation)
{
	TestTracee tracee(5);
	ASSERT_EQ(tracee.bind(root_.path()), 0);
	CapturedFd capture(2);
	EXPECT_EQ(detranslate(tracee, root_ / "etc").first, 5);
	EXPECT_EQ(detranslate(tracee, "/x", in_root("y").c_str()).first, 0);
	// At verbosity 5 every call prints its path and referrer, with null shown as "(null)"; the
	// new-path line appears only when the path changed.
	EXPECT_EQ(capture.finish(),
	          "brisel info: detranslate_path(): path=[" + root_ / "etc" + "] ref=[(null)]\n" +
	              "brisel info: detranslate_path(): new path=[/etc]\n" +
	              "brisel info: detranslate_path(): path=[/x] ref=[" + in_root("y") + "]\n");
}

class Which : public Translate {
protected:
	// /usr/bin/ls lacks the execute bit, so searches fall through to /bin/ls. bin/sh links to
	// busybox, and the cwd /home/user holds an executable "local" and a non-executable "plain".
	Which()
	{
		make_dirs(in_root("bin"));
		write_file(in_root("usr/bin/ls"), "", 0644);
		write_file(in_root("bin/ls"), "", 0755);
		write_file(in_root("bin/busybox"), "", 0755);
		make_link("busybox", in_root("bin/sh"));
		write_file(in_root("home/user/local"), "", 0755);
		write_file(in_root("home/user/plain"), "", 0644);
		EXPECT_EQ(tracee_.bind(root_.path()), 0);
		tracee_.set_cwd("/home/user");
	}

	/// which in the guest; the host path, or the result in brackets.
	std::string lookup(const char *paths, const char *command)
	{
		char result[PATH_MAX];
		const int status = which(tracee_, paths, result, command);
		// Statuses are shown in brackets so that they compare as text.
		return status == 0 ? std::string(result) : "[" + std::to_string(status) + "]";
	}

	TestTracee tracee_;
};

TEST_F(Which, SearchesTheListForAnExecutableRegularFile)
{
	CapturedFd capture(2);
	// /usr/bin/ls is not executable, so the /bin entry wins.
	EXPECT_EQ(lookup("/usr/bin:/bin", "ls"), in_root("bin/ls"));
	// A final link is named itself, not its target.
	EXPECT_EQ(lookup("/usr/bin:/bin", "sh"), in_root("bin/sh"));
	// An empty entry searches the working directory, which finds "local"; with ":/bin" the cwd has
	// no ls, so /bin serves.
	EXPECT_EQ(lookup("/nowhere::/bin", "local"), in_root("home/user/local"));
	EXPECT_EQ(lookup(":/bin", "ls"), in_root("bin/ls"));
	EXPECT_EQ(capture.finish(), "");
}

TEST_F(Which, PathOfTheEnvironmentByDefault)
{
	ScopedEnv path("PATH", "/usr/bin:/bin");
	CapturedFd capture(2);
	EXPECT_EQ(lookup(nullptr, "ls"), in_root("bin/ls"));
	EXPECT_EQ(capture.finish(), "");
}

TEST_F(Which, ExplicitPaths)
{
	// Commands with a slash are resolved against the guest root or cwd instead of being searched
	// for.
	EXPECT_EQ(lookup(nullptr, "/bin/sh"), in_root("bin/sh"));
	EXPECT_EQ(lookup(nullptr, "./local"), in_root("home/user/local"));
	EXPECT_EQ(lookup(nullptr, "../../bin/ls"), in_root("bin/ls"));

	CapturedFd capture(2);
	// A directory or a file without the execute bit gives -EACCES and one error line each.
	EXPECT_EQ(lookup(nullptr, "/bin"), "[" + std::to_string(-EACCES) + "]");
	EXPECT_EQ(lookup(nullptr, "./plain"), "[" + std::to_string(-EACCES) + "]");
	EXPECT_EQ(capture.finish(), "brisel error: '/bin' is not a regular file\n"
	                            "brisel error: './plain' is not executable\n");
}

TEST_F(Which, NotFoundIsReported)
{
	ScopedEnv path("PATH", "/usr/bin:/bin");
	const std::string not_found = "brisel error: '%s' not found (root = " + root_.path() +
	                              ", cwd = /home/user, $PATH=%s)\n";
	// The two placeholders are filled in order: first the command, then the list.
	const auto message = [&](const std::string &command, const std::string &list) {
		std::string text = not_found;
		text.replace(text.find("%s"), 2, command);
		text.replace(text.find("%s"), 2, list);
		return text;
	};

	{
		CapturedFd capture(2);
		// Every failure returns -1. The message names the root, the cwd and the list searched,
		// which is the environment PATH when no list is given.
		EXPECT_EQ(lookup(nullptr, "nothing"), "[-1]");
		EXPECT_EQ(lookup("/usr/bin", "nothing"), "[-1]");
		EXPECT_EQ(lookup(nullptr, "/bin/nothing"), "[-1]");
		// A command with a slash is not searched for: no list, given or not.
		EXPECT_EQ(lookup("/usr/bin", "/bin/nothing"), "[-1]");
		EXPECT_EQ(capture.finish(),
		          message("nothing", "/usr/bin:/bin") + message("nothing", "/usr/bin") +
		              message("/bin/nothing", "(null)") + message("/bin/nothing", "(null)"));
	}
	{
		// Only in the current directory: a hint follows.
		CapturedFd capture(2);
		EXPECT_EQ(lookup(nullptr, "local"), "[-1]");
		EXPECT_EQ(capture.finish(), message("local", "/usr/bin:/bin") +
		                                "brisel error: to execute a local program, use the "
		                                "'./' prefix, for example: ./local\n");
	}
	{
		ScopedEnv no_path("PATH", nullptr);
		CapturedFd capture(2);
		EXPECT_EQ(lookup(nullptr, "ls"), "[-1]");
		EXPECT_EQ(lookup("", "ls"), "[-1]");
		// With PATH unset the list shows as "(null)", and a given empty list as empty.
		EXPECT_EQ(capture.finish(), message("ls", "(null)") + message("ls", ""));
	}
}

TEST_F(Which, TheWholeReportIsMadeOfErrors)
{
	// Every line of a failed lookup is an error: a negative verbosity,
	// which silences warnings and information, leaves them all.
	ScopedEnv path("PATH", "/usr/bin");
	const std::string context = " not found (root = " + root_.path() + ", cwd = /home/user, ";
	const struct {
		const char *command;
		std::string report;
	} cases[] = {
		{ "local", "brisel error: 'local'" + context + "$PATH=/usr/bin)\n" +
		               "brisel error: to execute a local program, use the './' prefix, "
		               "for example: ./local\n" },
		{ "./nothing", "brisel error: './nothing'" + context + "$PATH=(null))\n" },
		{ "nothing", "brisel error: 'nothing'" + context + "$PATH=/usr/bin)\n" },
	};
	// Verbosity 0 and -1 print the same report.
	for (const int verbose : { 0, -1 }) {
		tracee_->verbose = verbose;
		for (const auto &c : cases) {
			CapturedFd capture(2);
			EXPECT_EQ(lookup(nullptr, c.command), "[-1]");
			EXPECT_EQ(capture.finish(), c.report) << c.command << " at verbosity " << verbose;
		}
	}
}

TEST_F(Which, HostLookupWithoutATracee)
{
	TempDir bin;
	write_file(bin / "tool", "", 0755);
	make_link("tool", bin / "alias");
	char result[PATH_MAX];

	CapturedFd capture(2);
	// With a null tracee the lookup happens on the host, and the report shows no root.
	ASSERT_EQ(which(nullptr, bin.path().c_str(), result, "tool"), 0);
	EXPECT_EQ(std::string(result), bin / "tool");
	// The host realpath always follows links.
	ASSERT_EQ(which(nullptr, bin.path().c_str(), result, "alias"), 0);
	EXPECT_EQ(std::string(result), bin / "tool");
	ASSERT_EQ(which(nullptr, nullptr, result, (bin / "alias").c_str()), 0);
	EXPECT_EQ(std::string(result), bin / "tool");
	EXPECT_EQ(capture.finish(), "");

	ScopedCwd cwd(bin.path());
	CapturedFd failure(2);
	EXPECT_EQ(which(nullptr, "/nowhere", result, "missing"), -1);
	// "./missing" is not searched, so its $PATH shows "(null)".
	EXPECT_EQ(which(nullptr, "/nowhere", result, "./missing"), -1);
	EXPECT_EQ(failure.finish(),
	          "brisel error: 'missing' not found (root = (null), cwd = " + bin.path() +
	              ", $PATH=/nowhere)\n" +
	              "brisel error: './missing' not found (root = (null), cwd = " + bin.path() +
	              ", $PATH=(null))\n");
}

TEST_F(Which, UnreadableHostDirectoryIsUnknown)
{
	TempDir gone;
	ScopedCwd cwd(gone.path());
	// The cwd is removed first, so the report shows "<unknown>" for it.
	ASSERT_EQ(rmdir(gone.path().c_str()), 0);
	char result[PATH_MAX];
	CapturedFd capture(2);
	EXPECT_EQ(which(nullptr, "/nowhere", result, "missing"), -1);
	EXPECT_EQ(capture.finish(), "brisel error: 'missing' not found (root = (null), cwd = "
	                            "<unknown>, $PATH=/nowhere)\n");
}

TEST_F(Which, OverlongEntriesAreSkipped)
{
	const std::string long_entry = "/" + std::string(4093, 'e');
	const std::string list = long_entry + ":/bin";
	CapturedFd capture(2);
	// 4094 + 2 + 2 characters would not fit a buffer: the entry is skipped.
	EXPECT_EQ(lookup(list.c_str(), "ls"), in_root("bin/ls"));
	EXPECT_EQ(capture.finish(), "");
}

TEST(ListOpenFd, ReportsDescriptorsWithAbsoluteTargets)
{
	TempDir dir;
	write_file(dir / "opened", "");
	// An open descriptor of this very process, to an absolute path, is what the listing must find.
	UniqueFd fd(open((dir / "opened").c_str(), O_RDONLY | O_CLOEXEC));
	ASSERT_TRUE(fd.valid());
	const std::string line = "brisel info: pid " + std::to_string(getpid()) + ": access to \"" +
	                         dir / "opened" + "\" (fd " + std::to_string(fd.get()) +
	                         ") won't be translated until closed\n";

	{
		TestTracee tracee(1);
		CapturedFd capture(2);
		// At verbosity 1 the descriptor appears as an info line, at 0 nothing is printed, and with
		// a null tracee the line still appears.
		EXPECT_EQ(list_open_fd(tracee), 0);
		EXPECT_NE(capture.finish().find(line), std::string::npos) << capture.finish();
	}
	{
		TestTracee tracee(0);
		CapturedFd capture(2);
		EXPECT_EQ(list_open_fd(tracee), 0);
		EXPECT_EQ(capture.finish(), "");
	}
	{
		const char *saved = global_tool_name;
		global_tool_name = "brisel";
		CapturedFd capture(2);
		EXPECT_EQ(list_open_fd(nullptr), 0);
		global_tool_name = saved;
		EXPECT_NE(capture.finish().find(line), std::string::npos) << capture.finish();
	}
	{
		// A process that does not exist has nothing to list.
		TestTracee tracee(1);
		// A negative pid names no process, so listing succeeds with no output.
		tracee->pid = -2;
		CapturedFd capture(2);
		EXPECT_EQ(list_open_fd(tracee), 0);
		EXPECT_EQ(capture.finish(), "");
	}
}

} // namespace
