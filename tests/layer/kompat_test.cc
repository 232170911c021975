// The kernel identity of -k as the loader presents it (layer/kompat.{h,cc}):
// the uname record, the hardware word, the texts of the files of /proc that
// name the kernel and the descriptor they are read from; and the terminal
// request of --tcsetsf2tcsets[w] (layer/terminal.{h,cc}), made through the
// gate on a pseudo-terminal of the test's own.

#include <fcntl.h>
#include <linux/seccomp.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "contract/view.h"
#include "layer/kompat.h"
#include "layer/terminal.h"
#include "lib/fd.h"
#include "support/seccomp.h"
#include "support/support.h"

namespace {

/// A view that carries -k with the six `fields` and `hwcap`, or nothing
/// of -k when `fields` is null.
struct KompatView {
	explicit KompatView(const char *const *fields, int32_t hwcap = -1)
	{
		if (fields == nullptr)
			return;
		view.extensions = 1u << (VIEW_KOMPAT - VIEW_KOMPAT);
		view.kompat.hwcap = hwcap;
		for (int i = 0; i < 6; i++)
			view.kompat.fields[i] = fields[i];
	}
	View view = {};
};

const char *const FIELDS[6] = { "Linux2",      "nodeX",  "5.4.3-brisel",
	                            "#7 SMP test", "armv7l", "example.org" };

/// A uname record of the kernel with these fields.
std::string record(const char *const *fields)
{
	std::string bytes(KOMPAT_UTSNAME_SIZE, '\0');
	for (int i = 0; i < 6; i++)
		memcpy(bytes.data() + i * VIEW_UTSNAME_FIELD, fields[i], strlen(fields[i]));
	return bytes;
}

std::string text_of(const ViewKompat &kompat, KompatFile file, const char *real = nullptr,
                    const std::string &real_uname = {})
{
	char out[KOMPAT_TEXT_MAX];
	const size_t length = kompat_text(kompat, file, real, real != nullptr ? strlen(real) : 0,
	                                  real_uname.empty() ? nullptr : real_uname.data(), out);
	return std::string(out, length);
}

std::string read_all(int fd)
{
	std::string text;
	char buffer[256];
	for (;;) {
		const ssize_t count = read(fd, buffer, sizeof(buffer));
		if (count <= 0)
			return text;
		text.append(buffer, static_cast<size_t>(count));
	}
}

} // namespace

TEST(Kompat, ViewWithoutTheOptionPresentsNothing)
{
	const KompatView without(nullptr);
	uintptr_t value = 7;
	EXPECT_EQ(kompat_of(nullptr), nullptr);
	EXPECT_EQ(kompat_of(&without.view), nullptr);
	EXPECT_FALSE(kompat_hwcap(&without.view, &value));
	EXPECT_FALSE(kompat_hwcap(nullptr, &value));
	EXPECT_EQ(value, 7u);
}

TEST(Kompat, HardwareWordOnlyWhenGiven)
{
	struct Case {
		int32_t hwcap;
		bool given;
		uintptr_t value;
	};
	const Case cases[] = {
		{ -1, false, 0 },
		{ 0, true, 0 },
		{ 0x1f, true, 0x1f },
		{ 0x7fffffff, true, 0x7fffffff },
		// Another negative word is the record's 32 bits, not sign-extended.
		{ -2, true, 0xfffffffeu },
	};
	for (const Case &c : cases) {
		const KompatView with(FIELDS, c.hwcap);
		uintptr_t value = 12345;
		EXPECT_EQ(kompat_hwcap(&with.view, &value), c.given) << c.hwcap;
		EXPECT_EQ(value, c.given ? c.value : 12345u) << c.hwcap;
	}
}

TEST(Kompat, UnameRecordIsTheFieldsPaddedWithZeros)
{
	const KompatView with(FIELDS);
	std::string bytes(KOMPAT_UTSNAME_SIZE, 'x');
	kompat_utsname(with.view.kompat, bytes.data());
	EXPECT_EQ(bytes, record(FIELDS));
	static_assert(KOMPAT_UTSNAME_SIZE == sizeof(struct utsname));

	// Fields of 64 characters fill their 65 bytes with the NUL last; empty
	// ones are all zeros.
	const std::string longest(64, 'L');
	const char *const edges[6] = { longest.c_str(), "", longest.c_str(), "", "", longest.c_str() };
	const KompatView edge(edges);
	kompat_utsname(edge.view.kompat, bytes.data());
	EXPECT_EQ(bytes, record(edges));
}

TEST(Kompat, FilesAreKnownByTheirExactHostPath)
{
	struct Case {
		const char *path;
		KompatFile file;
	};
	const Case cases[] = {
		{ "/proc/version", KompatFile::Version },
		{ "/proc/sys/kernel/osrelease", KompatFile::OsRelease },
		{ "/proc/sys/kernel/ostype", KompatFile::OsType },
		{ "/proc/sys/kernel/version", KompatFile::KernelText },
		{ "/proc/sys/kernel/hostname", KompatFile::HostName },
		{ "/proc/sys/kernel/domainname", KompatFile::DomainName },
		{ "/proc/version/", KompatFile::None },
		{ "/proc/versions", KompatFile::None },
		{ "/guest/proc/version", KompatFile::None },
		{ "proc/version", KompatFile::None },
		{ "/proc/sys/kernel/osrelease2", KompatFile::None },
		{ "/proc/sys/kernel", KompatFile::None },
		{ "", KompatFile::None },
		{ nullptr, KompatFile::None },
	};
	for (const Case &c : cases)
		EXPECT_EQ(kompat_file(c.path), c.file) << (c.path != nullptr ? c.path : "(null)");
}

TEST(Kompat, KernelFilesHoldTheirFieldAndANewline)
{
	const KompatView with(FIELDS);
	struct Case {
		KompatFile file;
		const char *text;
	};
	const Case cases[] = {
		{ KompatFile::OsRelease, "5.4.3-brisel\n" }, { KompatFile::OsType, "Linux2\n" },
		{ KompatFile::KernelText, "#7 SMP test\n" }, { KompatFile::HostName, "nodeX\n" },
		{ KompatFile::DomainName, "example.org\n" },
	};
	for (const Case &c : cases)
		EXPECT_EQ(text_of(with.view.kompat, c.file), c.text) << static_cast<int>(c.file);
}

TEST(Kompat, VersionKeepsTheBuildPartOfTheRealText)
{
	const char *const real_fields[6] = { "Linux",          "vm",
		                                 "6.1.0-13-amd64", "#1 SMP Debian 6.1.55-1",
		                                 "x86_64",         "(none)" };
	const std::string real_uname = record(real_fields);
	const KompatView with(FIELDS);
	struct Case {
		const char *title;
		const char *real;
		const char *presented;
	};
	const Case cases[] = {
		{ "the kernel's form",
		  "Linux version 6.1.0-13-amd64 (debian-kernel@lists.debian.org) (gcc-12 (Debian "
		  "12.2.0-14) "
		  "12.2.0) #1 SMP Debian 6.1.55-1\n",
		  "Linux2 version 5.4.3-brisel (debian-kernel@lists.debian.org) (gcc-12 (Debian 12.2.0-14) "
		  "12.2.0) #7 SMP test\n" },
		{ "the shortest build part", "Linux version 6.1.0-13-amd64 #1 SMP Debian 6.1.55-1\n",
		  "Linux2 version 5.4.3-brisel #7 SMP test\n" },
		{ "another release", "Linux version 6.1.0-14-amd64 (b@h) (gcc) #1 SMP Debian 6.1.55-1\n",
		  "Linux2 version 5.4.3-brisel #7 SMP test\n" },
		{ "another version at the end", "Linux version 6.1.0-13-amd64 (b@h) (gcc) #2 SMP\n",
		  "Linux2 version 5.4.3-brisel #7 SMP test\n" },
		{ "no newline", "Linux version 6.1.0-13-amd64 (b@h) (gcc) #1 SMP Debian 6.1.55-1",
		  "Linux2 version 5.4.3-brisel #7 SMP test\n" },
		{ "release glued to the build part",
		  "Linux version 6.1.0-13-amd64(b@h) #1 SMP Debian 6.1.55-1\n",
		  "Linux2 version 5.4.3-brisel #7 SMP test\n" },
		{ "empty", "", "Linux2 version 5.4.3-brisel #7 SMP test\n" },
		{ "unread", nullptr, "Linux2 version 5.4.3-brisel #7 SMP test\n" },
	};
	for (const Case &c : cases)
		EXPECT_EQ(text_of(with.view.kompat, KompatFile::Version, c.real, real_uname), c.presented)
			<< c.title;

	// A release only (-k 4.19.0): the rest is the running kernel's, and so
	// the text is the real one with the release replaced.
	const char *const release_only[6] = { "Linux",  "vm",    "4.19.0", "#1 SMP Debian 6.1.55-1",
		                                  "x86_64", "(none)" };
	const KompatView release(release_only);
	EXPECT_EQ(text_of(release.view.kompat, KompatFile::Version,
	                  "Linux version 6.1.0-13-amd64 (b@h) (gcc 12) #1 SMP Debian 6.1.55-1\n",
	                  real_uname),
	          "Linux version 4.19.0 (b@h) (gcc 12) #1 SMP Debian 6.1.55-1\n");
}

TEST(Kompat, LongTextsAreCutAtTheRoom)
{
	const std::string longest(64, 'v');
	const char *const fields[6] = {
		longest.c_str(), "n", longest.c_str(), longest.c_str(), "m", "d"
	};
	const KompatView with(fields);
	std::string build(900, 'b');
	const std::string real = "Linux version 6.1 (" + build + ") #1\n";
	const char *const real_fields[6] = { "Linux", "n", "6.1", "#1", "m", "d" };
	const std::string text = text_of(with.view.kompat, KompatFile::Version, real.c_str(),
	                                 record(real_fields));
	EXPECT_EQ(text.size(), KOMPAT_TEXT_MAX);
	EXPECT_EQ(text.substr(0, 64 + 9 + 64 + 2), longest + " version " + longest + " (");
}

TEST(Kompat, DescriptorReadsTheTextFromItsStart)
{
	for (const bool close_on_exec : { false, true }) {
		const std::string text = "5.4.3-brisel\n";
		const long fd = kompat_text_descriptor(text.data(), text.size(), close_on_exec);
		ASSERT_GE(fd, 0) << strerror(static_cast<int>(-fd));
		const UniqueFd own(static_cast<int>(fd));
		EXPECT_EQ(read_all(static_cast<int>(fd)), text);
		const int flags = fcntl(static_cast<int>(fd), F_GETFD);
		EXPECT_EQ((flags & FD_CLOEXEC) != 0, close_on_exec);
		EXPECT_EQ(fcntl(static_cast<int>(fd), F_GETFL) & O_ACCMODE, O_RDWR)
			<< "a memfd where memfd_create is allowed";
	}
	const long empty = kompat_text_descriptor("", 0, true);
	ASSERT_GE(empty, 0);
	const UniqueFd own(static_cast<int>(empty));
	EXPECT_EQ(read_all(static_cast<int>(empty)), "");
}

// Where memfd_create is refused (a filter of Android's, an old kernel), the
// text comes through a pipe whose writing end is closed: read to its end.
TEST(Kompat, DescriptorIsAPipeWhereMemfdIsRefused)
{
	const pid_t child = fork();
	ASSERT_GE(child, 0);
	if (child == 0) {
		const testing_support::CallFilter filter = {
			{ SYS_memfd_create }, SECCOMP_RET_ERRNO | EPERM, SECCOMP_RET_ALLOW, SECCOMP_RET_ALLOW
		};
		if (testing_support::install_seccomp_filter(testing_support::call_filter_program(filter)) !=
		    0)
			_exit(3);
		const std::string text = "4.19.0\n";
		const long fd = kompat_text_descriptor(text.data(), text.size(), true);
		if (fd < 0)
			_exit(4);
		struct stat status;
		if (fstat(static_cast<int>(fd), &status) != 0 || !S_ISFIFO(status.st_mode))
			_exit(5);
		if ((fcntl(static_cast<int>(fd), F_GETFD) & FD_CLOEXEC) == 0)
			_exit(6);
		// The text, then the end: the write end was closed (with it open,
		// the second read would find nothing yet, EAGAIN).
		char buffer[64];
		fcntl(static_cast<int>(fd), F_SETFL, O_NONBLOCK);
		if (read(static_cast<int>(fd), buffer, sizeof(buffer)) !=
		        static_cast<ssize_t>(text.size()) ||
		    memcmp(buffer, text.data(), text.size()) != 0)
			_exit(7);
		_exit(read(static_cast<int>(fd), buffer, sizeof(buffer)) == 0 ? 0 : 8);
	}
	int status = 0;
	ASSERT_EQ(waitpid(child, &status, 0), child);
	ASSERT_TRUE(WIFEXITED(status)) << status;
	if (WEXITSTATUS(status) == 3)
		GTEST_SKIP() << "this kernel, container or emulator takes no seccomp filter";
	EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Kompat, OpenedFileShowsTheRunningKernelsBuildPart)
{
	// The text that kompat_open_file makes from this kernel's own files.
	struct utsname host;
	ASSERT_EQ(uname(&host), 0);
	const std::string real = testing_support::read_file("/proc/version");
	if (real.empty())
		GTEST_SKIP() << "no /proc/version here";
	const char *const fields[6] = { host.sysname, host.nodename, "4.19.0",
		                            host.version, host.machine,  host.domainname };
	const KompatView with(fields);
	const long fd = kompat_open_file(with.view.kompat, KompatFile::Version, true);
	ASSERT_GE(fd, 0);
	const UniqueFd own(static_cast<int>(fd));
	std::string expected = real;
	const std::string prefix = std::string(host.sysname) + " version " + host.release;
	ASSERT_EQ(expected.compare(0, prefix.size(), prefix), 0) << real;
	expected.replace(0, prefix.size(), std::string(host.sysname) + " version 4.19.0");
	EXPECT_EQ(read_all(static_cast<int>(fd)), expected);

	const long release = kompat_open_file(with.view.kompat, KompatFile::OsRelease, false);
	ASSERT_GE(release, 0);
	const UniqueFd release_own(static_cast<int>(release));
	EXPECT_EQ(read_all(static_cast<int>(release)), "4.19.0\n");
}

// --tcsetsf2tcsets[w]: the request that the kernel gets.
TEST(Terminal, OnlyTcsetsfIsReplacedAndOnlyWithTheOption)
{
	View tcsets = {};
	tcsets.extensions = 1u << (VIEW_TCSETSF2TCSETS - VIEW_KOMPAT);
	tcsets.tcsets_request = VIEW_TCSETS;
	View tcsetsw = tcsets;
	tcsetsw.tcsets_request = VIEW_TCSETSW;
	View other = {};
	other.extensions = 1u << (VIEW_KOMPAT - VIEW_KOMPAT);
	other.tcsets_request = VIEW_TCSETSW; // not attached: never looked at
	struct Case {
		const View *view;
		uint32_t request;
		uint32_t made;
	};
	const Case cases[] = {
		{ &tcsets, TCSETSF, TCSETS }, { &tcsetsw, TCSETSF, TCSETSW },
		{ &tcsets, TCSETS, TCSETS },  { &tcsetsw, TCSETSW, TCSETSW },
		{ &tcsets, TCGETS, TCGETS },  { &tcsetsw, TCSETS, TCSETS },
		{ &other, TCSETSF, TCSETSF }, { nullptr, TCSETSF, TCSETSF },
	};
	static_assert(TCSETSF == TERMINAL_TCSETSF);
	for (const Case &c : cases)
		EXPECT_EQ(terminal_request(c.view, c.request), c.made) << c.request;
}

// TCSETSF throws away the input that waits to be read; TCSETS and TCSETSW
// keep it. A line typed into a pseudo-terminal's master waits on its
// slave, and the handler's ioctl shows which request the kernel got.
TEST(Terminal, SubstituteKeepsThePendingInputThatTcsetsfDrops)
{
	int master = -1;
	int slave = -1;
	if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
		GTEST_SKIP() << "no pseudo-terminal here: " << strerror(errno);
	const UniqueFd own_master(master);
	const UniqueFd own_slave(slave);

	View tcsets = {};
	tcsets.extensions = 1u << (VIEW_TCSETSF2TCSETS - VIEW_KOMPAT);
	tcsets.tcsets_request = VIEW_TCSETS;
	View tcsetsw = tcsets;
	tcsetsw.tcsets_request = VIEW_TCSETSW;
	struct Case {
		const char *title;
		const View *view;
		int pending_after;
	};
	const Case cases[] = {
		{ "without the option: flushed", nullptr, 0 },
		{ "--tcsetsf2tcsets", &tcsets, 6 },
		{ "--tcsetsf2tcsetsw", &tcsetsw, 6 },
	};
	for (const Case &c : cases) {
		termios settings = {};
		ASSERT_EQ(tcgetattr(slave, &settings), 0);
		ASSERT_EQ(write(master, "typed\n", 6), 6);
		int pending = -1;
		// The line discipline takes the bytes over from the master a moment later.
		for (int i = 0; i < 100 && pending != 6; i++) {
			ASSERT_EQ(ioctl(slave, FIONREAD, &pending), 0);
			if (pending != 6)
				usleep(10 * 1000);
		}
		ASSERT_EQ(pending, 6) << c.title;

		// The kernel's termios for the request, as the C library passes it.
		TrapCall call = { SYS_ioctl, { slave, TCSETSF, 0, 0, 0, 0 } };
		termios copy = settings;
		call.args[2] = reinterpret_cast<long>(&copy);
		EXPECT_EQ(terminal_ioctl(c.view, call), 0) << c.title;
		ASSERT_EQ(ioctl(slave, FIONREAD, &pending), 0);
		EXPECT_EQ(pending, c.pending_after) << c.title;
		ASSERT_EQ(tcflush(slave, TCIFLUSH), 0);
	}
}
