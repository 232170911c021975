// The launch end to end: the real brisel executable, a temporary guest root
// with real programs, and the test layer loader, which records what it is
// given (see layer/README.md). Every suite here starts other programs, so
// its name ends in "Process". A successful launch costs the launcher's
// five-second wait: those tests are few, one suite each, so that ctest runs
// them side by side.

#include <gtest/gtest.h>
#include <talloc.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "execve/elf.h"
#include "execve/enter.h"
#include "execve/exit.h"
#include "lib/integers.h"
#include "path/binding.h"
#include "support/support.h"
#include "tracee/tracee.h"

using testing_support::make_dirs;
using testing_support::read_file;
using testing_support::run;
using testing_support::RunResult;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

const std::string HINT = "fatal error: see `brisel --help`.\n";

/// The launcher's search path in every test: the guest roots have /bin only.
const std::string LAUNCHER_PATH = "/usr/bin:/bin";

void copy_file(const std::string &from, const std::string &to, unsigned mode)
{
	write_file(to, read_file(from), mode);
}

/// A layer directory: the recording layer loader and the four core tools
/// (empty files, not yet executable).
class LayerDirectory {
public:
	explicit LayerDirectory(bool with_loader = true)
	{
		for (const char *tool : { "toybox", "awk", "linker", "sh" })
			write_file(dir_ / (std::string("system/bin/") + tool), "", 0644);
		make_dirs(dir_ / "system/lib");
#ifdef TSLAYER_EXE
		if (with_loader && symlink(TSLAYER_EXE, (dir_ / "tslayer").c_str()) != 0)
			abort();
#else
		(void) with_loader;
#endif
	}

	[[nodiscard]] const std::string &path() const { return dir_.path(); }
	[[nodiscard]] std::string operator/(const std::string &relative) const { return dir_ / relative; }

private:
	TempDir dir_{ "brisel-layer" };
};

/// A guest root: static busybox as /bin/busybox with its sh and echo links,
/// a #! script, an executable that is no program, and /tmp.
class GuestRoot {
public:
	GuestRoot()
	{
		make_dirs(dir_ / "tmp");
		copy_file("/bin/busybox", dir_ / "bin/busybox", 0755);
		for (const char *link : { "sh", "echo" }) {
			if (symlink("busybox", (dir_ / (std::string("bin/") + link)).c_str()) != 0)
				abort();
		}
		write_file(dir_ / "bin/script", "#!/bin/sh\necho hi\n", 0755);
		write_file(dir_ / "bin/text", "just text, no program\n", 0755);
	}

	[[nodiscard]] const std::string &path() const { return dir_.path(); }
	[[nodiscard]] std::string operator/(const std::string &relative) const { return dir_ / relative; }

private:
	TempDir dir_{ "brisel-root" };
};

bool prerequisites_missing(std::string *why)
{
#ifndef TSLAYER_EXE
	*why = "the layer loader is not part of this build";
	return true;
#else
	if (access("/bin/busybox", R_OK) != 0) {
		*why = "/bin/busybox (Debian's busybox-static) is not installed";
		return true;
	}
	return false;
#endif
}

#define SKIP_WITHOUT_PREREQUISITES()                      \
	do {                                                  \
		std::string why;                                  \
		if (prerequisites_missing(&why))                  \
			GTEST_SKIP() << why;                          \
	} while (false)

/// What the recording layer loader and the Android log saw of one launch.
struct Launch {
	RunResult result;
	std::string script;
	std::string argv;
	std::string env;
	std::string log;
};

/// Runs brisel with `arguments`, GORVE_VERBOSE set to `verbose` unless empty.
Launch launch(const std::vector<std::string> &arguments, const std::string &cwd = "/",
              const std::string &verbose = "")
{
	TempDir record("brisel-record");
	TempDir log("brisel-log");
	std::vector<std::string> argv = { BRISEL_EXE };
	argv.insert(argv.end(), arguments.begin(), arguments.end());

	Launch outcome;
	std::vector<std::string> set_env = { "TSLAYER_RECORD_DIR=" + record.path(), "TSLAYER_RECORD_ONLY=1",
		                                 "BRISEL_LOG_FILE=" + (log / "log"), "PATH=" + LAUNCHER_PATH };
	std::vector<std::string> unset_env = { "LD_LIBRARY_PATH", "ANDROID_TESSAR_PATH" };
	if (verbose.empty())
		unset_env.push_back("GORVE_VERBOSE");
	else
		set_env.push_back("GORVE_VERBOSE=" + verbose);
	outcome.result = run(argv, set_env, unset_env, cwd);
	outcome.script = read_file(record / "script");
	outcome.argv = read_file(record / "argv");
	outcome.env = read_file(record / "env");
	outcome.log = read_file(log / "log");
	return outcome;
}

/// A launch that must reach the layer loader. The hand-off gives the loader
/// about a tenth of a second (1000 attempts, 10 microseconds apart) to bind
/// its address; on a machine loaded with parallel tests it may start later
/// than that, which the log shows as a count of 1001. Such a launch is
/// repeated, at most twice, so that a lost race does not fail the test
/// while a hand-off that never works still does.
Launch launch_handed_over(const std::vector<std::string> &arguments)
{
	Launch outcome;
	for (int attempt = 0; attempt < 3; attempt++) {
		outcome = launch(arguments);
		if (outcome.log.find("=========count is 1001\n") == std::string::npos)
			break;
	}
	return outcome;
}

/// One line of the Android log stand-in: writer's pid and text.
struct LogLine {
	int pid;
	std::string text;
};

std::vector<LogLine> parse_log(const std::string &log)
{
	const std::string prefix = "D/brisel-preload(";
	std::vector<LogLine> lines;
	size_t start = 0;
	while (start < log.size()) {
		size_t end = log.find('\n', start);
		if (end == std::string::npos)
			end = log.size();
		const std::string line = log.substr(start, end - start);
		start = end + 1;

		const size_t close = line.find("): ");
		if (line.compare(0, prefix.size(), prefix) != 0 || close == std::string::npos) {
			lines.push_back({ -1, line });
			continue;
		}
		lines.push_back({ atoi(line.c_str() + prefix.size()), line.substr(close + 3) });
	}
	return lines;
}

/// Whether `text` is "0x" followed by at least one lower-case hex digit.
bool is_address(const std::string &text)
{
	return text.size() > 2 && text.compare(0, 2, "0x") == 0 &&
	       text.find_first_not_of("0123456789abcdef", 2) == std::string::npos;
}

/// The texts written by `pid`, in order.
std::vector<std::string> lines_of(const std::vector<LogLine> &lines, int pid)
{
	std::vector<std::string> texts;
	for (const LogLine &line : lines) {
		if (line.pid == pid)
			texts.push_back(line.text);
	}
	return texts;
}

/// The launcher's log lines before the fork, up to the datagram line, whose
/// address is not known in advance and is matched separately.
std::vector<std::string> launch_lines_before_fork(const std::string &host_path)
{
	return {
		"launch_process -------------- host_path is " + host_path,
		"launch_process ----------------- talloc_zero ---------",
		"launch_process ----------------- debug1 ---------",
		"launch_process ----------------- debug2 ---------",
		"launch_process ----------------- debug3 ---------",
		"launch_process ----------------- debug4 ---------",
		"launch_process ----------------- debug5 ---------",
		"launch_process ----------------------------- load info tracee",
		"launch_process ----------------- compute_load_addresses ---------",
		"launch_process ----------------- compute_load_addresses exit ---------",
		"launch_process ----------------- !!!!! Transfer_load_script---------",
	};
}

/// Checks the whole log of a launch that reached the hand-off: the
/// launcher's lines, the count of the hand-off, and the child's start line.
/// Returns the count logged.
int check_launch_log(const std::string &log, const std::string &host_path,
                     const std::string &first_argument, size_t script_size)
{
	const auto lines = parse_log(log);
	EXPECT_GE(lines.size(), 2u) << log;
	if (lines.empty())
		return -1;
	const int launcher = lines.front().pid;
	int child = -1;
	for (const LogLine &line : lines) {
		if (line.pid != launcher)
			child = line.pid;
	}
	EXPECT_NE(child, -1) << log;
	EXPECT_EQ(lines_of(lines, child), std::vector<std::string>{ "launch_process ------------- loader start" })
		<< log;

	auto own = lines_of(lines, launcher);
	const auto before = launch_lines_before_fork(host_path);
	EXPECT_EQ(own.size(), before.size() + 3) << log;
	if (own.size() != before.size() + 3)
		return -1;
	EXPECT_EQ(std::vector<std::string>(own.begin(), own.begin() + static_cast<long>(before.size())), before);

	// "... exit ls <address> <first argument> word_t 4---------"
	const std::string datagram_prefix = "launch_process -----------------!!!!!! transfer_load_script exit ls ";
	const std::string datagram_suffix = " " + first_argument + " word_t 4---------";
	const std::string &datagram_line = own[before.size()];
	EXPECT_TRUE(datagram_line.size() > datagram_prefix.size() + datagram_suffix.size() &&
	            datagram_line.starts_with(datagram_prefix) && datagram_line.ends_with(datagram_suffix) &&
	            is_address(datagram_line.substr(datagram_prefix.size(),
	                                            datagram_line.size() - datagram_prefix.size() -
	                                                datagram_suffix.size())))
		<< datagram_line;
	EXPECT_EQ(own[before.size() + 1],
	          "pass_processinfo2loader ----------- pinfo prefix 55aa55aa " + std::to_string(script_size));

	const std::string count_prefix = "pass_processinfo2loader =========count is ";
	const std::string &count_line = own[before.size() + 2];
	EXPECT_EQ(count_line.compare(0, count_prefix.size(), count_prefix), 0) << count_line;
	return atoi(count_line.c_str() + count_prefix.size());
}

/// talloc's leak report, printed at the launcher's exit because the tracee
/// record is still allocated then: its heading and the record's line, and
/// nothing else.
void expect_leak_report_only(const std::string &err)
{
	// talloc report on 'null_context' (total  43383 bytes in  27 blocks)
	//     Tracee                         contains  43383 bytes in  26 blocks (ref 0) 0x...
	const size_t first_end = err.find('\n');
	ASSERT_NE(first_end, std::string::npos) << err;
	const std::string heading = err.substr(0, first_end);
	EXPECT_TRUE(heading.starts_with("talloc report on 'null_context' (total ") &&
	            heading.ends_with(" blocks)"))
		<< err;

	const std::string rest = err.substr(first_end + 1);
	ASSERT_TRUE(rest.ends_with("\n")) << err;
	const std::string record = rest.substr(0, rest.size() - 1);
	EXPECT_EQ(record.find('\n'), std::string::npos) << "more than the record's line: " << err;
	const size_t name = record.find_first_not_of(' ');
	const size_t reference = record.find(" (ref 0) ");
	EXPECT_TRUE(name != std::string::npos && record.compare(name, 7, "Tracee ") == 0 &&
	            record.find(" contains ") != std::string::npos && reference != std::string::npos &&
	            is_address(record.substr(reference + 9)))
		<< err;
}

/// The load script built in this process from the same files, through the
/// same steps as the launch sequence, with `root` as the only binding.
std::string build_script(const std::string &root, const std::string &host_path,
                         const std::string &user_path)
{
	Tracee *tracee = new_dummy_tracee(nullptr);
	if (tracee == nullptr)
		return "no tracee";
	tracee->pid = getpid();
	tracee->tool_name = "brisel";
	std::string script;
	PUX_DGRAM datagram = {};

	if (new_binding(tracee, root.c_str(), "/", true) == nullptr || initialize_bindings(tracee) < 0) {
		script = "no bindings";
	} else {
		LoadInfo *plan = talloc_zero(tracee, LoadInfo);
		tracee->load_info = plan;
		plan->host_path = talloc_strdup(plan, host_path.c_str());
		plan->user_path = talloc_strdup(plan, user_path.c_str());
		if (extract_load_info(tracee, plan) < 0)
			script = "program plan failed";
		else if (plan->interpreter != nullptr && extract_load_info(tracee, plan->interpreter) < 0)
			script = "interpreter plan failed";
		else if (compute_load_addresses(tracee) < 0)
			script = "placement failed";
		else if (transfer_load_script(tracee, &datagram) < 0)
			script = "serialisation failed";
		else
			script.assign(reinterpret_cast<const char *>(datagram.bytes), datagram.size);
	}
	talloc_free(tracee);
	return script;
}

/// The NUL-terminated string at string offset `offset` of a load script.
std::string script_string(const std::string &script, size_t offset)
{
	const size_t start = 1060 + offset;
	if (start >= script.size())
		return {};
	return std::string(script.c_str() + start);
}

void expect_tools_executable(const LayerDirectory &layer)
{
	for (const char *tool : { "toybox", "awk", "linker", "sh" }) {
		struct stat status;
		ASSERT_EQ(stat((layer / (std::string("system/bin/") + tool)).c_str(), &status), 0);
		EXPECT_EQ(status.st_mode & 07777, 0755u) << tool;
	}
}

// ---------------------------------------------------------------------------
// Launches that end before the fork: no loader is started, no wait.

struct RefusedCase {
	const char *title;
	/// Arguments after "--tessar <layer> -r <root>"; "@ROOT" is replaced by
	/// the guest root's host path.
	std::vector<std::string> arguments;
	/// Standard error; "@ROOT" and "@CWD" are replaced.
	std::string err;
	/// Android log texts of the launcher; "@ROOT" is replaced.
	std::vector<std::string> log = {};
};

void PrintTo(const RefusedCase &c, std::ostream *os)
{
	testing_support::print_title(c.title, os);
}

std::string replace_all(std::string text, const std::string &from, const std::string &to)
{
	for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
		text.replace(at, from.size(), to);
	return text;
}

class LaunchRefusedProcess : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(LaunchRefusedProcess, EndsWithTheHintBeforeAnythingIsStarted)
{
	SKIP_WITHOUT_PREREQUISITES();
	LayerDirectory layer;
	GuestRoot root;
	TempDir cwd("brisel-cwd");
	std::vector<std::string> arguments = { "--tessar", layer.path(), "-r", root.path() };
	for (const std::string &argument : GetParam().arguments)
		arguments.push_back(replace_all(argument, "@ROOT", root.path()));

	const Launch outcome = launch(arguments, cwd.path());

	EXPECT_EQ(outcome.result.status, 1);
	EXPECT_EQ(outcome.result.out, "");
	EXPECT_EQ(outcome.result.err,
	          replace_all(replace_all(GetParam().err, "@ROOT", root.path()), "@CWD", cwd.path()));
	EXPECT_EQ(outcome.script, "") << "a load script was handed over";
	std::vector<std::string> expected_log;
	for (const std::string &line : GetParam().log)
		expected_log.push_back(replace_all(line, "@ROOT", root.path()));
	std::vector<std::string> log;
	for (const LogLine &line : parse_log(outcome.log))
		log.push_back(line.text);
	EXPECT_EQ(log, expected_log);
}

INSTANTIATE_TEST_SUITE_P(
	Cases, LaunchRefusedProcess,
	::testing::Values(
		RefusedCase{ "missing command",
		             { "nosuch" },
		             "brisel error: 'nosuch' not found (root = @ROOT, cwd = /, $PATH=" + LAUNCHER_PATH +
		                 ")\n" + HINT },
		RefusedCase{ "directory named as the command",
		             { "/tmp", "x" },
		             "brisel error: '/tmp' is not a regular file\n" + HINT },
		// Scripts are recognised, but their interpreter cannot be given the
		// script's argument vector: the launch ends without a word of its own.
		RefusedCase{ "script", { "/bin/script" }, HINT },
		// Refused when its plan is built, after the first progress lines.
		RefusedCase{ "not a program",
		             { "/bin/text" },
		             HINT,
		             { "launch_process -------------- host_path is @ROOT/bin/text",
		               "launch_process ----------------- talloc_zero ---------",
		               "launch_process ----------------- debug1 ---------",
		               "launch_process ----------------- debug2 ---------",
		               "launch_process ----------------- debug3 ---------",
		               "launch_process ----------------- debug4 ---------" } },
		RefusedCase{ "emulator not found on the host",
		             { "-q", "nosuch-qemu -cpu any", "/bin/sh" },
		             "brisel error: 'nosuch-qemu' not found (root = (null), cwd = @CWD, $PATH=" +
		                 LAUNCHER_PATH + ")\n" + HINT }));

// The working directory is settled before the program is looked up, and a
// command that is not found names it: that shows it without a launch.
struct WorkingDirectoryCase {
	const char *title;
	std::vector<std::string> options;
	/// Messages before the not-found error; "@CWD" is the launcher's directory.
	std::string messages;
	/// The guest working directory; "@CWD" is the launcher's directory.
	std::string cwd;
};

void PrintTo(const WorkingDirectoryCase &c, std::ostream *os)
{
	testing_support::print_title(c.title, os);
}

class WorkingDirectoryProcess : public ::testing::TestWithParam<WorkingDirectoryCase> {};

TEST_P(WorkingDirectoryProcess, SettledInTheGuestBeforeTheProgramIsLookedUp)
{
	TempDir cwd("brisel-cwd");
	make_dirs(cwd / "sub/deeper");
	ASSERT_EQ(symlink("sub/deeper", (cwd / "link").c_str()), 0);

	std::vector<std::string> argv = { BRISEL_EXE, "-r", "/" };
	argv.insert(argv.end(), GetParam().options.begin(), GetParam().options.end());
	argv.push_back("nosuch-command");
	const RunResult result = run(argv, { "PATH=" + LAUNCHER_PATH }, { "GORVE_VERBOSE" }, cwd.path());

	EXPECT_EQ(result.status, 1);
	EXPECT_EQ(result.out, "");
	EXPECT_EQ(result.err, replace_all(GetParam().messages, "@CWD", cwd.path()) +
	                          "brisel error: 'nosuch-command' not found (root = /, cwd = " +
	                          replace_all(GetParam().cwd, "@CWD", cwd.path()) + ", $PATH=" +
	                          LAUNCHER_PATH + ")\n" + HINT);
}

INSTANTIATE_TEST_SUITE_P(
	Cases, WorkingDirectoryProcess,
	::testing::Values(
		WorkingDirectoryCase{ "default is the launcher's directory", {}, "", "@CWD" },
		WorkingDirectoryCase{ "relative to the launcher's directory", { "-w", "sub" }, "", "@CWD/sub" },
		WorkingDirectoryCase{ "links resolved in the guest", { "-w", "link/" }, "", "@CWD/sub/deeper" },
		WorkingDirectoryCase{ "dot-dot resolved", { "-w", "sub/deeper/.." }, "", "@CWD/sub" },
		WorkingDirectoryCase{ "absolute", { "-w", "/" }, "", "/" },
		WorkingDirectoryCase{ "unreachable falls back to the root",
		                      { "-w", "missing" },
		                      "brisel warning: can't chdir(\"@CWD/missing/.\") in the guest rootfs: No "
		                      "such file or directory\n"
		                      "brisel info: default working directory is now \"/\"\n",
		                      "/" }));

TEST(LaunchVerbosityProcess, OpenDescriptorsListedFromLevelOneProgressLoggedAlways)
{
	SKIP_WITHOUT_PREREQUISITES();
	LayerDirectory layer;
	GuestRoot root;
	const std::vector<std::string> arguments = { "--tessar", layer.path(), "-r", root.path(),
		                                         "/bin/text" };
	const std::string not_translated = ": access to \"/dev/null\" (fd 0) won't be translated until closed\n";

	// From level 1, the descriptors open before the launch are listed
	// (standard input is /dev/null here).
	const Launch verbose = launch(arguments, "/", "1");
	EXPECT_EQ(verbose.result.status, 1);
	EXPECT_NE(verbose.result.err.find(not_translated), std::string::npos) << verbose.result.err;
	EXPECT_TRUE(verbose.result.err.ends_with(HINT)) << verbose.result.err;

	// Silenced diagnostics do not silence the progress lines.
	const Launch quiet = launch(arguments, "/", "-1");
	EXPECT_EQ(quiet.result.status, 1);
	EXPECT_EQ(quiet.result.err, HINT);
	EXPECT_EQ(parse_log(quiet.log).size(), 6u) << quiet.log;
	EXPECT_EQ(parse_log(quiet.log).front().text,
	          "launch_process -------------- host_path is " + root.path() + "/bin/text");
}

TEST(LaunchLayerTooLongProcess, RefusedBeforeAnyToolIsTouched)
{
	// A layer directory of 245 characters: its library path
	// "<layer>/system/lib" would need 256 bytes and its loader path fits.
	// Cutting either would start or load something else than meant.
	SKIP_WITHOUT_PREREQUISITES();
	TempDir base("brisel-layer");
	std::string layer = base.path();
	while (layer.size() < 245)
		layer += "/" + std::string(std::min<size_t>(100, 245 - layer.size() - 1), 'l');
	ASSERT_EQ(layer.size(), 245u);
	write_file(layer + "/system/bin/toybox", "", 0644);
	GuestRoot root;

	const Launch outcome = launch({ "--tessar", layer, "-r", root.path(), "/bin/sh" });

	EXPECT_EQ(outcome.result.status, 1);
	EXPECT_EQ(outcome.result.out, "");
	EXPECT_EQ(outcome.result.err, "brisel error: layer directory too long: library path \"" + layer +
	                                  "/system/lib\" exceeds 255 characters\n" + HINT);
	EXPECT_EQ(outcome.log, "");
	struct stat status;
	ASSERT_EQ(stat((layer + "/system/bin/toybox").c_str(), &status), 0);
	EXPECT_EQ(status.st_mode & 07777, 0644u);
}

TEST(LaunchOptionProcess, TessarValueTooLongForItsBuffer)
{
	const std::string layer = "/" + std::string(1023, 'l');
	const RunResult result = run({ BRISEL_EXE, "--tessar", layer, "/bin/sh" });
	EXPECT_EQ(result.status, 1);
	EXPECT_EQ(result.out, "");
	EXPECT_EQ(result.err,
	          "brisel error: option --tessar: layer directory too long (1024 characters, at most 1023)\n" +
	              HINT);
}

// ---------------------------------------------------------------------------
// Launches that reach the layer loader.

TEST(LaunchStaticProgramProcess, CommandFoundThroughTheGuestPath)
{
	SKIP_WITHOUT_PREREQUISITES();
	LayerDirectory layer;
	GuestRoot root;

	// "sh" is found through PATH in the guest, where /bin/sh is a link to
	// busybox: the program loaded is busybox, the loader gets the command
	// as typed.
	const Launch outcome = launch_handed_over(
		{ "--tessar", layer.path(), "-r", root.path(), "-w", "/tmp", "sh", "-c", "echo hi" });

	EXPECT_EQ(outcome.result.status, 0);
	EXPECT_EQ(outcome.result.out, "");
	expect_leak_report_only(outcome.result.err);

	EXPECT_EQ(outcome.argv, std::string("sh\0-c\0echo hi\0", 14));
	EXPECT_EQ(outcome.env, "LD_LIBRARY_PATH=" + layer.path() + "/system/lib\nANDROID_TESSAR_PATH=" +
	                           layer.path() + "\nPWD=/tmp\n");

	const std::string host_path = root / "bin/busybox";
	const std::string expected = build_script(root.path(), host_path, "/bin/sh");
	EXPECT_EQ(outcome.script, expected);
	ASSERT_GE(outcome.script.size(), 1060u + 8u);
	// open_program names busybox itself: the guest's link was followed.
	EXPECT_EQ(load_le32(outcome.script.data() + 1060), 1u);
	EXPECT_EQ(script_string(outcome.script, load_le32(outcome.script.data() + 1064)), host_path);

	const int count = check_launch_log(outcome.log, host_path, "sh", outcome.script.size());
	EXPECT_GE(count, 1);
	EXPECT_LE(count, 1000);
	expect_tools_executable(layer);
}

TEST(LaunchDynamicProgramProcess, ProgramAndInterpreterFromTheGuestRoot)
{
	SKIP_WITHOUT_PREREQUISITES();
	LayerDirectory layer;
	GuestRoot root;

	// A dynamically linked program of this machine, with its interpreter
	// placed in the guest root where its PT_INTERP names it.
	char program[PATH_MAX];
	ASSERT_NE(realpath("/bin/true", program), nullptr);
	std::string interpreter;
	{
		Tracee *tracee = new_dummy_tracee(nullptr);
		ASSERT_NE(new_binding(tracee, "/", "/", true), nullptr);
		ASSERT_EQ(initialize_bindings(tracee), 0);
		LoadInfo *plan = talloc_zero(tracee, LoadInfo);
		plan->host_path = talloc_strdup(plan, program);
		ASSERT_EQ(extract_load_info(tracee, plan), 0);
		if (plan->interpreter != nullptr)
			interpreter = plan->interpreter->user_path;
		talloc_free(tracee);
	}
	if (interpreter.empty())
		GTEST_SKIP() << program << " is not dynamically linked here";
	char interpreter_file[PATH_MAX];
	ASSERT_NE(realpath(interpreter.c_str(), interpreter_file), nullptr);
	copy_file(program, root / "usr/bin/prog", 0755);
	copy_file(interpreter_file, root.path() + interpreter, 0755);

	const Launch outcome =
		launch_handed_over({ "--tessar", layer.path(), "-r", root.path(), "/usr/bin/prog", "--flag", "" });

	EXPECT_EQ(outcome.result.status, 0);
	EXPECT_EQ(outcome.result.out, "");
	expect_leak_report_only(outcome.result.err);
	EXPECT_EQ(outcome.argv, std::string("/usr/bin/prog\0--flag\0\0", 22));
	EXPECT_EQ(outcome.env, "LD_LIBRARY_PATH=" + layer.path() + "/system/lib\nANDROID_TESSAR_PATH=" +
	                           layer.path() + "\nPWD=/\n");

	const std::string host_path = root / "usr/bin/prog";
	EXPECT_EQ(outcome.script, build_script(root.path(), host_path, "/usr/bin/prog"));
	// Both strings follow the statements: the program's, then the interpreter's.
	ASSERT_GE(outcome.script.size(), 1060u + 8u);
	const word_t program_offset = load_le32(outcome.script.data() + 1064);
	EXPECT_EQ(script_string(outcome.script, program_offset), host_path);
	EXPECT_EQ(script_string(outcome.script, program_offset + host_path.size() + 1),
	          root.path() + interpreter);

	const int count = check_launch_log(outcome.log, host_path, "/usr/bin/prog", outcome.script.size());
	EXPECT_GE(count, 1);
	EXPECT_LE(count, 1000);
}

TEST(LaunchWithoutCommandProcess, GuestShellWithAnEmptyArgumentVector)
{
	SKIP_WITHOUT_PREREQUISITES();
	LayerDirectory layer;
	GuestRoot root;

	const Launch outcome =
		launch_handed_over({ "--tessar", layer.path(), "-r", root.path(), "-w", "/nonexistent" });

	EXPECT_EQ(outcome.result.status, 0);
	EXPECT_EQ(outcome.result.out, "");
	const std::string warnings =
		"brisel warning: can't chdir(\"/nonexistent/.\") in the guest rootfs: No such file or directory\n"
		"brisel info: default working directory is now \"/\"\n";
	ASSERT_EQ(outcome.result.err.compare(0, warnings.size(), warnings), 0) << outcome.result.err;
	expect_leak_report_only(outcome.result.err.substr(warnings.size()));

	// The loader is executed with an empty argument vector; since Linux
	// 5.18 the kernel gives such a program one empty argument instead.
	EXPECT_TRUE(outcome.argv == "" || outcome.argv == std::string("\0", 1)) << outcome.argv.size();
	EXPECT_EQ(outcome.env, "LD_LIBRARY_PATH=" + layer.path() + "/system/lib\nANDROID_TESSAR_PATH=" +
	                           layer.path() + "\nPWD=/\n");

	const std::string host_path = root / "bin/busybox";
	EXPECT_EQ(outcome.script, build_script(root.path(), host_path, "/bin/sh"));
	const int count = check_launch_log(outcome.log, host_path, "(null)", outcome.script.size());
	EXPECT_GE(count, 1);
	EXPECT_LE(count, 1000);
}

TEST(LaunchLoaderMissingProcess, ChildFailsAndTheLauncherStillEndsWithZero)
{
	SKIP_WITHOUT_PREREQUISITES();
	LayerDirectory layer(false);
	GuestRoot root;

	const Launch outcome = launch({ "--tessar", layer.path(), "-r", root.path(), "/bin/sh" });

	// The child reports the failed execution and takes start-up's failure
	// path; the launcher gets no acknowledgement and still exits 0.
	EXPECT_EQ(outcome.result.status, 0);
	EXPECT_EQ(outcome.result.out, "");
	const std::string child_lines = "error: No such file or directory\n" + HINT;
	ASSERT_EQ(outcome.result.err.compare(0, child_lines.size(), child_lines), 0) << outcome.result.err;
	expect_leak_report_only(outcome.result.err.substr(child_lines.size()));
	EXPECT_EQ(outcome.script, "");

	const auto lines = parse_log(outcome.log);
	ASSERT_FALSE(lines.empty());
	const int launcher = lines.front().pid;
	int child = -1;
	for (const LogLine &line : lines) {
		if (line.pid != launcher)
			child = line.pid;
	}
	EXPECT_EQ(lines_of(lines, child),
	          (std::vector<std::string>{ "launch_process ------------- loader start",
	                                     "launch_process ------------- loader start failed -1" }));
	const auto own = lines_of(lines, launcher);
	ASSERT_GE(own.size(), 2u);
	EXPECT_EQ(own[own.size() - 2], "pass_processinfo2loader =========count is 1001");
	EXPECT_EQ(own[own.size() - 1], "pass_processinfo2loader sendto failed");
}

} // namespace
