// The kernel and terminal options as the running program sees them: brisel
// with the layer loader starts host programs over the host's own root
// (-r /, so that /proc is the kernel's and the expected texts come from the
// host itself) with -k in its two forms, without it, and with
// --tcsetsf2tcsets[w]: uname, the files of /proc that name the kernel, the
// auxiliary vector's AT_HWCAP (LD_SHOW_AUXV of the C library's dynamic
// loader), and a probe made by the test that sets terminal attributes with
// TCSAFLUSH on a pseudo-terminal of its own.

#include <sys/utsname.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "layer/layer_support.h"
#include "support/support.h"

using testing_support::LayerDirectory;
using testing_support::read_file;
using testing_support::RunResult;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

using layer_testing::LOADER;

const std::string UNAME = "/bin/uname";
const std::string CAT = "/bin/cat";
const std::string SH = "/bin/sh";
const std::string TRUE = "/bin/true";
const std::string ENV = "/usr/bin/env";
const std::string CC = "/usr/bin/cc";

/// Why these programs cannot run trapped here, or empty.
std::string cannot_run()
{
	if (LOADER.empty())
		return "the layer loader is not part of this build";
	std::string why = layer_testing::seccomp_skip_reason();
	if (!why.empty())
		return why;
	for (const std::string &tool : { UNAME, CAT, SH, TRUE, ENV }) {
		if (access(tool.c_str(), X_OK) != 0)
			return tool + " is not installed";
	}
	return {};
}

#define SKIP_UNLESS_PROGRAMS_RUN()                                                                 \
	do {                                                                                           \
		const std::string why = cannot_run();                                                      \
		if (!why.empty())                                                                          \
			GTEST_SKIP() << why;                                                                   \
	} while (false)

/// Runs `command` through brisel and the loader over the host's root with
/// `options` before it, the translation on (or off with --no-translate
/// among the options).
RunResult through_brisel(const std::vector<std::string> &options,
                         const std::vector<std::string> &command,
                         const std::vector<std::string> &environment = {},
                         const std::string &cwd = "/")
{
	const LayerDirectory layer(LOADER);
	std::vector<std::string> argv = { BRISEL_EXE, "--wait", "--tessar", layer.path(),
		                              "-r",       "/",      "-w",       cwd };
	argv.insert(argv.end(), options.begin(), options.end());
	argv.insert(argv.end(), command.begin(), command.end());
	std::vector<std::string> set_env = { "PATH=/usr/bin:/bin" };
	set_env.insert(set_env.end(), environment.begin(), environment.end());
	return testing_support::run(argv, set_env, { "GORVE_VERBOSE", "BRISEL_NO_TRANSLATE" });
}

/// What the host itself shows, without brisel.
struct Host {
	struct utsname names;
	std::string uname_all; ///< uname -a
	std::string version;   ///< /proc/version
	std::string hwcap;     ///< The value of LD_SHOW_AUXV's AT_HWCAP line.
};

/// The value on the last line of `name` in LD_SHOW_AUXV's output ("AT_HWCAP:   1f"): the
/// launcher, a dynamic program itself, prints its own vector first.
std::string auxv_value(const std::string &out, const std::string &name)
{
	const std::string key = name + ":";
	size_t at = out.rfind("\n" + key);
	if (at != std::string::npos)
		at++;
	else if (out.starts_with(key))
		at = 0;
	else
		return "(none)";
	const size_t start = out.find_first_not_of(' ', at + key.size());
	const size_t end = out.find('\n', at);
	return out.substr(start, end - start);
}

Host host()
{
	Host h = {};
	EXPECT_EQ(uname(&h.names), 0);
	h.uname_all = testing_support::run({ UNAME, "-a" }).out;
	h.version = read_file("/proc/version");
	h.hwcap = auxv_value(testing_support::run({ TRUE }, { "LD_SHOW_AUXV=1" }).out, "AT_HWCAP");
	return h;
}

/// `text` with the first `from` replaced by `to`.
std::string replace_first(std::string text, const std::string &from, const std::string &to)
{
	const size_t at = text.find(from);
	if (at != std::string::npos)
		text.replace(at, from.size(), to);
	return text;
}

const std::string FULL_FORM =
	"\\Linux2\\nodeX\\5.4.3-brisel\\#7 SMP test\\armv7l\\example.org\\1f\\";

struct IdentityCase {
	const char *title;
	std::vector<std::string> options;
	std::vector<std::string> command;
	/// The standard output the program must give.
	std::function<std::string(const Host &)> expected;
	std::string cwd = "/";
	std::vector<std::string> environment = {};
	/// The output is LD_SHOW_AUXV's: only its AT_HWCAP line is compared.
	bool auxv = false;
};

void PrintTo(const IdentityCase &c, std::ostream *os)
{
	testing_support::print_title(c.title, os);
}

std::string line(const std::string &text)
{
	return text + "\n";
}

// /proc/version with the full form: the configured sysname, release and
// version around the running kernel's build part.
std::string full_version(const Host &h)
{
	const std::string head = std::string(h.names.sysname) + " version " + h.names.release;
	const std::string tail = std::string(" ") + h.names.version + "\n";
	if (!h.version.starts_with(head) || !h.version.ends_with(tail))
		return "(the host's /proc/version is not of the kernel's form: " + h.version + ")";
	return "Linux2 version 5.4.3-brisel" +
	       h.version.substr(head.size(), h.version.size() - head.size() - tail.size()) +
	       " #7 SMP test\n";
}

const IdentityCase IDENTITY_CASES[] = {
	{ "without -k uname is the kernel's",
	  {},
	  { UNAME, "-r" },
	  [](const Host &h) { return line(h.names.release); } },
	{ "without -k osrelease is the kernel's",
	  {},
	  { CAT, "/proc/sys/kernel/osrelease" },
	  [](const Host &h) { return line(h.names.release); } },
	{ "without -k AT_HWCAP is the kernel's",
	  {},
	  { TRUE },
	  [](const Host &h) { return line(h.hwcap); },
	  "/",
	  { "LD_SHOW_AUXV=1" },
	  true },
	{ "release: uname -r",
	  { "-k", "4.19.0" },
	  { UNAME, "-r" },
	  [](const Host &) { return line("4.19.0"); } },
	{ "release: uname -a",
	  { "-k", "4.19.0" },
	  { UNAME, "-a" },
	  [](const Host &h) { return replace_first(h.uname_all, h.names.release, "4.19.0"); } },
	{ "release: osrelease",
	  { "-k", "4.19.0" },
	  { CAT, "/proc/sys/kernel/osrelease" },
	  [](const Host &) { return line("4.19.0"); } },
	{ "release: osrelease by a relative path",
	  { "-k", "4.19.0" },
	  { CAT, "osrelease" },
	  [](const Host &) { return line("4.19.0"); },
	  "/proc/sys/kernel" },
	{ "release: /proc/version",
	  { "-k", "4.19.0" },
	  { CAT, "/proc/version" },
	  [](const Host &h) { return replace_first(h.version, h.names.release, "4.19.0"); } },
	{ "release: the other fields stay the kernel's",
	  { "-k", "4.19.0" },
	  { CAT, "/proc/sys/kernel/hostname", "/proc/sys/kernel/ostype" },
	  [](const Host &h) { return line(h.names.nodename) + line(h.names.sysname); } },
	{ "release: AT_HWCAP is the kernel's",
	  { "-k", "4.19.0" },
	  { TRUE },
	  [](const Host &h) { return line(h.hwcap); },
	  "/",
	  { "LD_SHOW_AUXV=1" },
	  true },
	{ "release: a program that a shell executes",
	  { "-k", "4.19.0" },
	  { SH, "-c", UNAME + " -r; " + CAT + " /proc/sys/kernel/osrelease" },
	  [](const Host &) { return line("4.19.0") + line("4.19.0"); } },
	{ "full form: uname -a",
	  { "-k", FULL_FORM },
	  { UNAME, "-a" },
	  [](const Host &) { return line("Linux2 nodeX 5.4.3-brisel #7 SMP test armv7l GNU/Linux"); } },
	{ "full form: each field",
	  { "-k", FULL_FORM },
	  { UNAME, "-s", "-n", "-r", "-v", "-m" },
	  [](const Host &) { return line("Linux2 nodeX 5.4.3-brisel #7 SMP test armv7l"); } },
	{ "full form: the files of /proc/sys/kernel",
	  { "-k", FULL_FORM },
	  { CAT, "/proc/sys/kernel/osrelease", "/proc/sys/kernel/ostype", "/proc/sys/kernel/version",
	    "/proc/sys/kernel/hostname", "/proc/sys/kernel/domainname" },
	  [](const Host &) {
		  return line("5.4.3-brisel") + line("Linux2") + line("#7 SMP test") + line("nodeX") +
	             line("example.org");
	  } },
	{ "full form: /proc/version", { "-k", FULL_FORM }, { CAT, "/proc/version" }, full_version },
	{ "full form: AT_HWCAP",
	  { "-k", FULL_FORM },
	  { TRUE },
	  [](const Host &) { return line("1f"); },
	  "/",
	  { "LD_SHOW_AUXV=1" },
	  true },
	{ "full form: AT_HWCAP after an execve",
	  { "-k", FULL_FORM },
	  { ENV, "LD_SHOW_AUXV=1", TRUE },
	  [](const Host &) { return line("1f"); },
	  "/",
	  {},
	  true },
	{ "no translation: -k does not act",
	  { "--no-translate", "-k", FULL_FORM },
	  { SH, "-c", UNAME + " -r; " + CAT + " /proc/sys/kernel/osrelease" },
	  [](const Host &h) { return line(h.names.release) + line(h.names.release); } },
	{ "no translation: AT_HWCAP is the kernel's",
	  { "--no-translate", "-k", FULL_FORM },
	  { TRUE },
	  [](const Host &h) { return line(h.hwcap); },
	  "/",
	  { "LD_SHOW_AUXV=1" },
	  true },
};

class KernelIdentityProcess : public ::testing::TestWithParam<IdentityCase> {};

TEST_P(KernelIdentityProcess, ProgramSeesTheConfiguredKernel)
{
	SKIP_UNLESS_PROGRAMS_RUN();
	const IdentityCase &c = GetParam();
	const Host h = host();
	const RunResult result = through_brisel(c.options, c.command, c.environment, c.cwd);
	EXPECT_EQ(result.status, 0) << result.err;
	// LD_SHOW_AUXV prints the whole vector: the program's line of AT_HWCAP
	// is the one looked at.
	EXPECT_EQ(c.auxv ? line(auxv_value(result.out, "AT_HWCAP")) : result.out, c.expected(h))
		<< result.out;
	EXPECT_EQ(result.err, "");
}

INSTANTIATE_TEST_SUITE_P(Cases, KernelIdentityProcess, ::testing::ValuesIn(IDENTITY_CASES));

// --tcsetsf2tcsets[w]: a probe opens a pseudo-terminal, types a line into
// it, and sets the terminal's attributes with TCSAFLUSH (the C library's
// TCSETSF) with echo off; it prints how many bytes still wait to be read
// and whether echo is off now. TCSETSF throws the line away; TCSETS and
// TCSETSW keep it, and the attributes are set either way.
constexpr char TERMINAL_PROBE[] = R"(#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

int main(void)
{
	int master = posix_openpt(O_RDWR | O_NOCTTY);
	if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
		return 2;
	int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
	if (slave < 0)
		return 3;
	if (write(master, "typed\n", 6) != 6)
		return 4;
	int pending = 0;
	for (int i = 0; i < 200 && pending != 6; i++) {
		if (ioctl(slave, FIONREAD, &pending) != 0)
			return 5;
		if (pending != 6)
			usleep(10000);
	}
	if (pending != 6)
		return 6;
	struct termios settings;
	if (tcgetattr(slave, &settings) != 0 || (settings.c_lflag & ECHO) == 0)
		return 7;
	settings.c_lflag &= ~ECHO;
	if (tcsetattr(slave, TCSAFLUSH, &settings) != 0)
		return 8;
	struct termios now;
	if (ioctl(slave, FIONREAD, &pending) != 0 || tcgetattr(slave, &now) != 0)
		return 9;
	printf("pending %d, echo %s\n", pending, (now.c_lflag & ECHO) ? "on" : "off");
	return 0;
}
)";

struct TerminalCase {
	const char *title;
	std::vector<std::string> options;
	const char *out;
	const char *err = "";
};

void PrintTo(const TerminalCase &c, std::ostream *os)
{
	testing_support::print_title(c.title, os);
}

const TerminalCase TERMINAL_CASES[] = {
	{ "without the option the input is flushed", {}, "pending 0, echo off\n" },
	{ "--tcsetsf2tcsets keeps it", { "--tcsetsf2tcsets" }, "pending 6, echo off\n" },
	{ "--tcsetsf2tcsetsw keeps it", { "--tcsetsf2tcsetsw" }, "pending 6, echo off\n" },
	{ "both options: a warning, and the input kept",
	  { "--tcsetsf2tcsetsw", "--tcsetsf2tcsets" },
	  "pending 6, echo off\n",
	  "brisel warning: option --tcsetsf2tcsets[w] was already specified\n"
	  "brisel info: only the last --tcsetsf2tcsets[w] option is enabled\n" },
	{ "no translation: the option does not act",
	  { "--no-translate", "--tcsetsf2tcsets" },
	  "pending 0, echo off\n" },
};

class TerminalRequestProcess : public ::testing::TestWithParam<TerminalCase> {};

TEST_P(TerminalRequestProcess, TcsetsfReachesTheKernelAsTheOptionSays)
{
	SKIP_UNLESS_PROGRAMS_RUN();
	if (access(CC.c_str(), X_OK) != 0)
		GTEST_SKIP() << CC << " is not installed";
	if (access("/dev/ptmx", R_OK | W_OK) != 0)
		GTEST_SKIP() << "no /dev/ptmx here";
	const TempDir dir("brisel-terminal-probe");
	write_file(dir / "probe.c", TERMINAL_PROBE);
	const RunResult built = testing_support::run({ CC, "-o", dir / "probe", dir / "probe.c" });
	ASSERT_EQ(built.status, 0) << built.err;

	const RunResult result = through_brisel(GetParam().options, { dir / "probe" });
	EXPECT_EQ(result.status, 0) << result.err;
	EXPECT_EQ(result.out, GetParam().out);
	EXPECT_EQ(result.err, GetParam().err);
}

INSTANTIATE_TEST_SUITE_P(Cases, TerminalRequestProcess, ::testing::ValuesIn(TERMINAL_CASES));

} // namespace
