// The launch end to end: the real brisel executable, a temporary guest root
// with real programs, and the test layer loader, which records what it is
// given (see layer/README.md). Every suite here starts other programs, so
// its name ends in "Process". A successful launch without --wait costs the
// launcher's five-second wait: most launches here use --wait with a loader
// that ends at once, and the few that wait are suites of their own, so that
// ctest runs them side by side.

#include <gtest/gtest.h>
#include <talloc.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "contract/integers.h"
#include "contract/view.h"
#include "execve/elf.h"
#include "execve/elf_builder.h"
#include "execve/enter.h"
#include "execve/exit.h"
#include "layer/layer_support.h"
#include "path/binding.h"
#include "support/support.h"
#include "tracee/event.h"
#include "tracee/loader_process.h"
#include "tracee/script_sender.h"
#include "tracee/tracee.h"

using testing_support::copy_file;
using testing_support::LayerDirectory;
using testing_support::list_dir;
using testing_support::make_dirs;
using testing_support::make_link;
using testing_support::mode_bits;
using testing_support::read_file;
using testing_support::replace_all;
using testing_support::run;
using testing_support::RunResult;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

const std::string HINT = "fatal error: see `brisel --help`.\n";

/// The launcher's search path in every test: the guest roots have /bin only.
const std::string LAUNCHER_PATH = "/usr/bin:/bin";

/// The recording layer loader, linked into every layer directory that has one.
using layer_testing::LOADER;
/// For a layer directory without the loader.
const std::string NO_LOADER;

/// A guest root for the real launcher: the host's static busybox as
/// /bin/busybox with its sh and echo links, a #! script, an executable that
/// is no program, and /tmp.
class BusyboxRoot {
public:
	BusyboxRoot()
	{
		make_dirs(dir_ / "tmp");
		copy_file("/bin/busybox", dir_ / "bin/busybox", 0755);
		for (const char *link : { "sh", "echo", "sleep" })
			make_link("busybox", dir_ / (std::string("bin/") + link));
		write_file(dir_ / "bin/script", "#!/bin/sh\necho hi\n", 0755);
		write_file(dir_ / "bin/text", "just text, no program\n", 0755);
	}

	[[nodiscard]] const std::string &path() const { return dir_.path(); }
	[[nodiscard]] std::string operator/(const std::string &relative) const
	{
		return dir_ / relative;
	}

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

#define SKIP_WITHOUT_PREREQUISITES()                                                               \
	do {                                                                                           \
		std::string why;                                                                           \
		if (prerequisites_missing(&why))                                                           \
			GTEST_SKIP() << why;                                                                   \
	} while (false)

/// What the recording layer loader and the Android log saw of one launch.
struct Launch {
	RunResult result;
	std::string script;
	std::string argv;
	std::string env;
	std::string view;
	std::string log;
	/// What the launcher left in its temporary base (BRISEL_TMP_DIR).
	std::vector<std::string> temporary;
	double seconds = 0;
};

double seconds_since(const timespec &start)
{
	timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	return static_cast<double>(now.tv_sec - start.tv_sec) +
	       static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e9;
}

/// How a launch is run.
struct LaunchSettings {
	std::string cwd = "/";
	std::string verbose = {}; ///< GORVE_VERBOSE, unless empty.
	bool record_only = true;  ///< The loader records and ends; false: the program runs.
	std::vector<std::string> set_env = {};
	std::string temporary_base = {}; ///< BRISEL_TMP_DIR, when not the launch's own.
};

/// The environment of a launch: the loader's records, the Android log and
/// the temporary base in private directories.
struct LaunchDirectories {
	TempDir record{ "brisel-record" };
	TempDir log{ "brisel-log" };
	TempDir temporary{ "brisel-tmp" };

	void environment(const LaunchSettings &settings, std::vector<std::string> *set_env,
	                 std::vector<std::string> *unset_env) const
	{
		const std::string base = settings.temporary_base.empty() ? temporary.path()
		                                                         : settings.temporary_base;
		*set_env = { "BRISEL_LOG_FILE=" + (log / "log"), "BRISEL_TMP_DIR=" + base,
			         "PATH=" + LAUNCHER_PATH };
		if (settings.record_only) {
			set_env->push_back("TSLAYER_RECORD_DIR=" + record.path());
			set_env->push_back("TSLAYER_RECORD_ONLY=1");
		}
		*unset_env = { "LD_LIBRARY_PATH", "ANDROID_TESSAR_PATH", "TSLAYER_RECORD_DIR",
			           "TSLAYER_RECORD_ONLY" };
		if (settings.verbose.empty())
			unset_env->push_back("GORVE_VERBOSE");
		else
			set_env->push_back("GORVE_VERBOSE=" + settings.verbose);
		set_env->insert(set_env->end(), settings.set_env.begin(), settings.set_env.end());
	}
};

/// Runs brisel with `arguments`.
Launch launch(const std::vector<std::string> &arguments, const LaunchSettings &settings = {})
{
	LaunchDirectories directories;
	std::vector<std::string> argv = { BRISEL_EXE };
	argv.insert(argv.end(), arguments.begin(), arguments.end());
	std::vector<std::string> set_env;
	std::vector<std::string> unset_env;
	directories.environment(settings, &set_env, &unset_env);

	Launch outcome;
	timespec start;
	clock_gettime(CLOCK_MONOTONIC, &start);
	outcome.result = run(argv, set_env, unset_env, settings.cwd);
	outcome.seconds = seconds_since(start);
	outcome.script = read_file(directories.record / "script");
	outcome.argv = read_file(directories.record / "argv");
	outcome.view = read_file(directories.record / "view");
	outcome.env = read_file(directories.record / "env");
	outcome.log = read_file(directories.log / "log");
	outcome.temporary = list_dir(directories.temporary.path());
	return outcome;
}

Launch launch(const std::vector<std::string> &arguments, const std::string &cwd,
              const std::string &verbose = "")
{
	return launch(arguments, LaunchSettings{ .cwd = cwd, .verbose = verbose });
}

/// A launcher running in the background, its outputs going to files.
class BackgroundLaunch {
public:
	BackgroundLaunch(const std::vector<std::string> &arguments, const LaunchSettings &settings)
	{
		std::vector<std::string> set_env;
		std::vector<std::string> unset_env;
		directories_.environment(settings, &set_env, &unset_env);

		// Everything the child needs is made before the fork.
		const std::vector<std::string> environment = testing_support::environment_with(set_env,
		                                                                               unset_env);
		std::vector<std::string> argv = { BRISEL_EXE };
		argv.insert(argv.end(), arguments.begin(), arguments.end());
		const std::vector<char *> argv_pointers = testing_support::exec_vector(argv);
		const std::vector<char *> environment_pointers = testing_support::exec_vector(environment);
		const std::string out = outputs_ / "out";
		const std::string err = outputs_ / "err";

		fflush(nullptr);
		pid_ = fork();
		if (pid_ == 0) {
			// A group of its own: a test that fails early ends the
			// program with the launcher (see the destructor).
			setpgid(0, 0);
			// A launcher ended by SIGQUIT must not leave a core file.
			const rlimit no_core = { 0, 0 };
			setrlimit(RLIMIT_CORE, &no_core);
			// The launcher starts with the ending signals at their default
			// actions, whatever this run inherited (nohup ignores SIGHUP):
			// an ignored one it rightly leaves ignored.
			for (const int signal : { SIGHUP, SIGINT, SIGQUIT, SIGTERM })
				::signal(signal, SIG_DFL);
			const int in = open("/dev/null", O_RDONLY);
			const int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
			const int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
			if (in < 0 || out_fd < 0 || err_fd < 0 || chdir(settings.cwd.c_str()) != 0)
				_exit(126);
			dup2(in, 0);
			dup2(out_fd, 1);
			dup2(err_fd, 2);
			execve(argv_pointers[0], argv_pointers.data(), environment_pointers.data());
			_exit(127);
		}
	}
	BackgroundLaunch(const BackgroundLaunch &) = delete;
	BackgroundLaunch &operator=(const BackgroundLaunch &) = delete;
	~BackgroundLaunch()
	{
		if (pid_ > 0 && !waited_) {
			kill(pid_, SIGKILL);
			waitpid(pid_, nullptr, 0);
		}
		// A program that outlives its launcher (a test that failed before
		// it ended) must not spin on after the test.
		if (pid_ > 0)
			kill(-pid_, SIGKILL);
	}

	[[nodiscard]] pid_t pid() const { return pid_; }
	[[nodiscard]] std::string log() const { return read_file(directories_.log / "log"); }
	[[nodiscard]] std::string out() const { return read_file(outputs_ / "out"); }
	[[nodiscard]] std::string err() const { return read_file(outputs_ / "err"); }
	[[nodiscard]] std::vector<std::string> temporary() const
	{
		return list_dir(directories_.temporary.path());
	}

	/// Waits for the launcher's end: its exit status, or 128 + the signal
	/// that ended it (with `*signalled` set).
	int wait(bool *signalled = nullptr)
	{
		int status = 0;
		while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
		}
		waited_ = true;
		if (signalled != nullptr)
			*signalled = WIFSIGNALED(status);
		return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
	}

	/// Waits, at most `seconds`, until `ready` holds; whether it did.
	template <typename Predicate> bool wait_until(Predicate ready, double seconds = 30) const
	{
		timespec start;
		clock_gettime(CLOCK_MONOTONIC, &start);
		while (!ready()) {
			if (seconds_since(start) > seconds)
				return false;
			usleep(10000);
		}
		return true;
	}

	/// Waits until the launcher has logged the end of its hand-off.
	bool wait_for_hand_off() const
	{
		return wait_until([this] { return log().find("=========count is ") != std::string::npos; });
	}

private:
	LaunchDirectories directories_;
	TempDir outputs_{ "brisel-outputs" };
	pid_t pid_ = -1;
	bool waited_ = false;
};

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
	EXPECT_EQ(lines_of(lines, child),
	          std::vector<std::string>{ "launch_process ------------- loader start" })
		<< log;

	auto own = lines_of(lines, launcher);
	const auto before = launch_lines_before_fork(host_path);
	EXPECT_EQ(own.size(), before.size() + 3) << log;
	if (own.size() != before.size() + 3)
		return -1;
	EXPECT_EQ(std::vector<std::string>(own.begin(), own.begin() + static_cast<long>(before.size())),
	          before);

	// "... exit ls <address> <first argument> word_t 4---------"
	const std::string datagram_prefix =
		"launch_process -----------------!!!!!! transfer_load_script exit ls ";
	const std::string datagram_suffix = " " + first_argument + " word_t 4---------";
	const std::string &datagram_line = own[before.size()];
	EXPECT_TRUE(datagram_line.size() > datagram_prefix.size() + datagram_suffix.size() &&
	            datagram_line.starts_with(datagram_prefix) &&
	            datagram_line.ends_with(datagram_suffix) &&
	            is_address(datagram_line.substr(datagram_prefix.size(),
	                                            datagram_line.size() - datagram_prefix.size() -
	                                                datagram_suffix.size())))
		<< datagram_line;
	EXPECT_EQ(own[before.size() + 1], "pass_processinfo2loader ----------- pinfo prefix 55aa55aa " +
	                                      std::to_string(script_size));

	const std::string count_prefix = "pass_processinfo2loader =========count is ";
	const std::string &count_line = own[before.size() + 2];
	EXPECT_EQ(count_line.compare(0, count_prefix.size(), count_prefix), 0) << count_line;
	return atoi(count_line.c_str() + count_prefix.size());
}

/// talloc's leak report, printed at the exit that follows the five-second
/// wait (without --wait) because the tracee record is still allocated then:
/// its heading and the record's line, and nothing else. With --wait the
/// record is freed first, and nothing is printed.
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

/// The load script built in this process from the same files, by the
/// launch sequence's own first half, with `root` as the only binding.
std::string build_script(const std::string &root, const std::string &user_path)
{
	const testing_support::GuestRoot guest(root);
	if (guest.status() != 0)
		return "no bindings";
	Tracee *tracee = guest.tracee();
	tracee->exe = talloc_strdup(tracee, user_path.c_str());
	PUX_DGRAM datagram = {};
	char *const argv[] = { nullptr };
	if (build_load_script(tracee, argv, &datagram, nullptr) < 0)
		return "build failed";
	return std::string(reinterpret_cast<const char *>(datagram.bytes), datagram.size);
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

class LaunchRefusedProcess : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(LaunchRefusedProcess, EndsWithTheHintBeforeAnythingIsStarted)
{
	SKIP_WITHOUT_PREREQUISITES();
	LayerDirectory layer(LOADER);
	BusyboxRoot root;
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
	// The placeholders of --tessar's bindings and the glue root are gone.
	EXPECT_EQ(list_dir(root.path()), (std::vector<std::string>{ "bin", "tmp" }));
	EXPECT_TRUE(outcome.temporary.empty());
}

INSTANTIATE_TEST_SUITE_P(
	Cases, LaunchRefusedProcess,
	::testing::Values(
		RefusedCase{ "missing command",
                     { "nosuch" },
                     "brisel error: 'nosuch' not found (root = @ROOT, cwd = /, $PATH=" +
                         LAUNCHER_PATH + ")\n" + HINT },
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
	const RunResult result = run(argv, { "PATH=" + LAUNCHER_PATH }, { "GORVE_VERBOSE" },
	                             cwd.path());

	EXPECT_EQ(result.status, 1);
	EXPECT_EQ(result.out, "");
	EXPECT_EQ(result.err, replace_all(GetParam().messages, "@CWD", cwd.path()) +
	                          "brisel error: 'nosuch-command' not found (root = /, cwd = " +
	                          replace_all(GetParam().cwd, "@CWD", cwd.path()) +
	                          ", $PATH=" + LAUNCHER_PATH + ")\n" + HINT);
}

INSTANTIATE_TEST_SUITE_P(
	Cases, WorkingDirectoryProcess,
	::testing::Values(WorkingDirectoryCase{ "default is the launcher's directory", {}, "", "@CWD" },
                      WorkingDirectoryCase{
						  "relative to the launcher's directory", { "-w", "sub" }, "", "@CWD/sub" },
                      WorkingDirectoryCase{
						  "links resolved in the guest", { "-w", "link/" }, "", "@CWD/sub/deeper" },
                      WorkingDirectoryCase{
						  "dot-dot resolved", { "-w", "sub/deeper/.." }, "", "@CWD/sub" },
                      WorkingDirectoryCase{ "absolute", { "-w", "/" }, "", "/" },
                      WorkingDirectoryCase{
						  "unreachable falls back to the root",
						  { "-w", "missing" },
						  "brisel warning: can't chdir(\"@CWD/missing/.\") in the guest rootfs: No "
						  "such file or directory\n"
						  "brisel info: default working directory is now \"/\"\n",
						  "/" }));

TEST(LaunchVerbosityProcess, OpenDescriptorsListedFromLevelOneProgressLoggedAlways)
{
	SKIP_WITHOUT_PREREQUISITES();
	LayerDirectory layer(LOADER);
	BusyboxRoot root;
	const std::vector<std::string> arguments = { "--tessar", layer.path(), "-r", root.path(),
		                                         "/bin/text" };
	const std::string not_translated =
		": access to \"/dev/null\" (fd 0) won't be translated until closed\n";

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
	// Cutting either would start or load something else than meant: the
	// option is refused as it is read.
	SKIP_WITHOUT_PREREQUISITES();
	TempDir base("brisel-layer");
	std::string layer = base.path();
	while (layer.size() < 245)
		layer += "/" + std::string(std::min<size_t>(100, 245 - layer.size() - 1), 'l');
	ASSERT_EQ(layer.size(), 245u);
	write_file(layer + "/system/bin/toybox", "", 0644);
	BusyboxRoot root;

	const Launch outcome = launch({ "--tessar", layer, "-r", root.path(), "/bin/sh" });

	EXPECT_EQ(outcome.result.status, 1);
	EXPECT_EQ(outcome.result.out, "");
	EXPECT_EQ(outcome.result.err, "brisel error: option --tessar: layer directory too long (245 "
	                              "characters, at most 244)\n" +
	                                  HINT);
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
	EXPECT_EQ(result.err, "brisel error: option --tessar: layer directory too long (1024 "
	                      "characters, at most 244)\n" +
	                          HINT);
}

// ---------------------------------------------------------------------------
// Launches that reach the layer loader.

TEST(LaunchStaticProgramProcess, CommandFoundThroughTheGuestPath)
{
	SKIP_WITHOUT_PREREQUISITES();
	LayerDirectory layer(LOADER);
	BusyboxRoot root;

	// "sh" is found through PATH in the guest, where /bin/sh is a link to
	// busybox: the program loaded is busybox, the loader gets the command
	// as typed.
	const Launch outcome = launch(
		{ "--tessar", layer.path(), "-r", root.path(), "-w", "/tmp", "sh", "-c", "echo hi" });

	EXPECT_EQ(outcome.result.status, 0);
	EXPECT_EQ(outcome.result.out, "");
	expect_leak_report_only(outcome.result.err);

	EXPECT_EQ(outcome.argv, std::string("sh\0-c\0echo hi\0", 14));
	EXPECT_EQ(outcome.env, "LD_LIBRARY_PATH=" + layer.path() +
	                           "/system/lib\nANDROID_TESSAR_PATH=" + layer.path() + "\nPWD=/tmp\n");

	const std::string host_path = root / "bin/busybox";
	const std::string expected = build_script(root.path(), "/bin/sh");
	EXPECT_EQ(outcome.script, expected);
	ASSERT_GE(outcome.script.size(), 1060u + 8u);
	// open_program names busybox itself: the guest's link was followed.
	EXPECT_EQ(load_le32(outcome.script.data() + 1060), 1u);
	EXPECT_EQ(script_string(outcome.script, load_le32(outcome.script.data() + 1064)), host_path);

	EXPECT_GE(check_launch_log(outcome.log, host_path, "sh", outcome.script.size()), 1);
	expect_tools_executable(layer);
	// Without --wait the launcher stays five seconds after the hand-off,
	// then undoes what it made.
	EXPECT_GE(outcome.seconds, 5.0);
	EXPECT_EQ(list_dir(root.path()), (std::vector<std::string>{ "bin", "tmp" }));
	EXPECT_TRUE(outcome.temporary.empty());
}

TEST(LaunchDynamicProgramProcess, ProgramAndInterpreterFromTheGuestRoot)
{
	SKIP_WITHOUT_PREREQUISITES();
	LayerDirectory layer(LOADER);
	BusyboxRoot root;

	// A dynamically linked program of this machine, with its interpreter
	// placed in the guest root where its PT_INTERP names it.
	char program[PATH_MAX];
	ASSERT_NE(realpath("/bin/true", program), nullptr);
	std::string interpreter;
	{
		const testing_support::GuestRoot host("/");
		ASSERT_EQ(host.status(), 0);
		LoadInfo *plan = talloc_zero(host.tracee(), LoadInfo);
		plan->host_path = talloc_strdup(plan, program);
		ASSERT_EQ(extract_load_info(host.tracee(), plan), 0);
		if (plan->interpreter != nullptr)
			interpreter = plan->interpreter->user_path;
	}
	if (interpreter.empty())
		GTEST_SKIP() << program << " is not dynamically linked here";
	char interpreter_file[PATH_MAX];
	ASSERT_NE(realpath(interpreter.c_str(), interpreter_file), nullptr);
	copy_file(program, root / "usr/bin/prog", 0755);
	copy_file(interpreter_file, root.path() + interpreter, 0755);

	const Launch outcome = launch(
		{ "--wait", "--tessar", layer.path(), "-r", root.path(), "/usr/bin/prog", "--flag", "" });

	EXPECT_EQ(outcome.result.status, 0);
	EXPECT_EQ(outcome.result.out, "");
	// With --wait the record is freed before the exit: no leak report.
	EXPECT_EQ(outcome.result.err, "");
	EXPECT_EQ(outcome.argv, std::string("/usr/bin/prog\0--flag\0\0", 22));
	EXPECT_EQ(outcome.env, "LD_LIBRARY_PATH=" + layer.path() +
	                           "/system/lib\nANDROID_TESSAR_PATH=" + layer.path() + "\nPWD=/\n");

	const std::string host_path = root / "usr/bin/prog";
	EXPECT_EQ(outcome.script, build_script(root.path(), "/usr/bin/prog"));
	// Both strings follow the statements: the program's, then the interpreter's.
	ASSERT_GE(outcome.script.size(), 1060u + 8u);
	const word_t program_offset = load_le32(outcome.script.data() + 1064);
	EXPECT_EQ(script_string(outcome.script, program_offset), host_path);
	EXPECT_EQ(script_string(outcome.script, program_offset + host_path.size() + 1),
	          root.path() + interpreter);

	EXPECT_GE(check_launch_log(outcome.log, host_path, "/usr/bin/prog", outcome.script.size()), 1);
}

TEST(LaunchWithoutCommandProcess, GuestShellWithAnEmptyArgumentVector)
{
	SKIP_WITHOUT_PREREQUISITES();
	LayerDirectory layer(LOADER);
	BusyboxRoot root;

	const Launch outcome = launch(
		{ "--wait", "--tessar", layer.path(), "-r", root.path(), "-w", "/nonexistent" });

	EXPECT_EQ(outcome.result.status, 0);
	EXPECT_EQ(outcome.result.out, "");
	const std::string warnings = "brisel warning: can't chdir(\"/nonexistent/.\") in the guest "
								 "rootfs: No such file or directory\n"
								 "brisel info: default working directory is now \"/\"\n";
	ASSERT_EQ(outcome.result.err.compare(0, warnings.size(), warnings), 0) << outcome.result.err;
	// With --wait the record is freed before the exit: no leak report.
	EXPECT_EQ(outcome.result.err.substr(warnings.size()), "");

	// The loader is executed with an empty argument vector; since Linux
	// 5.18 the kernel gives such a program one empty argument instead.
	EXPECT_TRUE(outcome.argv == "" || outcome.argv == std::string("\0", 1)) << outcome.argv.size();
	EXPECT_EQ(outcome.env, "LD_LIBRARY_PATH=" + layer.path() +
	                           "/system/lib\nANDROID_TESSAR_PATH=" + layer.path() + "\nPWD=/\n");

	const std::string host_path = root / "bin/busybox";
	EXPECT_EQ(outcome.script, build_script(root.path(), "/bin/sh"));
	EXPECT_GE(check_launch_log(outcome.log, host_path, "(null)", outcome.script.size()), 1);
}

// ---------------------------------------------------------------------------
// A loader that cannot be started, or does not take the load script.

struct UnstartableLoaderCase {
	const char *title;
	/// What stands at "<layer>/tslayer": "missing", "plain" (mode 0644),
	/// "directory"; or "none" for a launch without --tessar.
	const char *loader;
	const char *error; ///< The system's text.
};

void PrintTo(const UnstartableLoaderCase &c, std::ostream *os)
{
	testing_support::print_title(c.title, os);
}

class LaunchLoaderUnstartableProcess : public ::testing::TestWithParam<UnstartableLoaderCase> {};

TEST_P(LaunchLoaderUnstartableProcess, FailsAtOnceAndSaysWhy)
{
	SKIP_WITHOUT_PREREQUISITES();
	const UnstartableLoaderCase &c = GetParam();
	LayerDirectory layer(NO_LOADER);
	BusyboxRoot root;
	const std::string loader = layer / "tslayer";
	if (strcmp(c.loader, "plain") == 0)
		copy_file(TSLAYER_EXE, loader, 0644);
	else if (strcmp(c.loader, "directory") == 0)
		make_dirs(loader);

	const bool without_layer = strcmp(c.loader, "none") == 0;
	std::vector<std::string> arguments = { "-r", root.path(), "/bin/sh" };
	if (!without_layer)
		arguments.insert(arguments.begin(), { "--tessar", layer.path() });
	const Launch outcome = launch(arguments);

	std::string expected;
	if (without_layer) {
		// The tools are looked for under "/system/bin" then.
		for (const char *tool : { "toybox", "awk", "linker", "sh" })
			expected += std::string("Warning: Failed to set execute permission for /system/bin/") +
			            tool + ": No such file or directory\n";
		expected += std::string("brisel error: can't start the layer loader '/tslayer': ") +
		            c.error +
		            "\nbrisel info: no layer directory was given: name it with --tessar\n";
	} else {
		expected =
			"brisel error: can't start the layer loader '" + loader + "': " + c.error +
			"\nbrisel info: the layer directory, given with --tessar, must hold the layer loader "
			"'tslayer'\n";
	}
	EXPECT_EQ(outcome.result.status, 1);
	EXPECT_EQ(outcome.result.out, "");
	EXPECT_EQ(outcome.result.err, expected + HINT);
	// Far from the five seconds the launcher waits after a hand-off: it
	// did not wait at all.
	EXPECT_LT(outcome.seconds, 4.5);
	EXPECT_EQ(outcome.script, "");
	EXPECT_TRUE(outcome.temporary.empty()) << outcome.temporary.front();
	EXPECT_EQ(list_dir(root.path()), (std::vector<std::string>{ "bin", "tmp" }));

	// The child logs its start, the launcher the failure it learned of.
	const auto lines = parse_log(outcome.log);
	ASSERT_FALSE(lines.empty());
	const int launcher = lines.front().pid;
	int child = -1;
	for (const LogLine &line : lines) {
		if (line.pid != launcher)
			child = line.pid;
	}
	EXPECT_EQ(lines_of(lines, child),
	          std::vector<std::string>{ "launch_process ------------- loader start" });
	const auto own = lines_of(lines, launcher);
	ASSERT_GE(own.size(), 2u);
	EXPECT_TRUE(own[own.size() - 2].starts_with(
		"launch_process -----------------!!!!!! transfer_load_script exit ls "))
		<< own[own.size() - 2];
	EXPECT_EQ(own.back(), "launch_process ------------- loader start failed -1");
}

INSTANTIATE_TEST_SUITE_P(
	Cases, LaunchLoaderUnstartableProcess,
	::testing::Values(UnstartableLoaderCase{ "missing", "missing", "No such file or directory" },
                      UnstartableLoaderCase{ "not executable", "plain", "Permission denied" },
                      UnstartableLoaderCase{ "directory", "directory", "Permission denied" },
                      UnstartableLoaderCase{ "no layer directory", "none",
                                             "No such file or directory" }));

struct RefusingLoaderCase {
	const char *title;
	const char *script; ///< The "loader": a shell script in the layer.
	std::string why;    ///< What the error line adds.
};

void PrintTo(const RefusingLoaderCase &c, std::ostream *os)
{
	testing_support::print_title(c.title, os);
}

class LaunchLoaderRefusesProcess : public ::testing::TestWithParam<RefusingLoaderCase> {};

TEST_P(LaunchLoaderRefusesProcess, LauncherAdmitsTheHandOffFailed)
{
	SKIP_WITHOUT_PREREQUISITES();
	const RefusingLoaderCase &c = GetParam();
	LayerDirectory layer(NO_LOADER);
	BusyboxRoot root;
	write_file(layer / "tslayer", c.script, 0755);

	const Launch outcome = launch(
		{ "--wait", "--tessar", layer.path(), "-r", root.path(), "/bin/sh" });

	EXPECT_EQ(outcome.result.status, 1);
	EXPECT_EQ(outcome.result.out, "");
	EXPECT_EQ(outcome.result.err,
	          "brisel error: the layer loader did not take the load script " + c.why + "\n" + HINT);
	EXPECT_TRUE(outcome.temporary.empty()) << outcome.temporary.front();
	EXPECT_EQ(list_dir(root.path()), (std::vector<std::string>{ "bin", "tmp" }));

	const auto lines = parse_log(outcome.log);
	ASSERT_GE(lines.size(), 2u);
	const auto own = lines_of(lines, lines.front().pid);
	ASSERT_GE(own.size(), 2u);
	const std::string count_prefix = "pass_processinfo2loader =========count is ";
	EXPECT_TRUE(own[own.size() - 2].starts_with(count_prefix)) << own[own.size() - 2];
	EXPECT_GE(atoi(own[own.size() - 2].c_str() + count_prefix.size()), 2);
	EXPECT_EQ(own.back(), "pass_processinfo2loader sendto failed");
	if (c.why.find("5 seconds") != std::string::npos) {
		// It gave the loader the whole time, and not much more.
		EXPECT_GE(outcome.seconds, 5.0);
		EXPECT_LT(outcome.seconds, 15.0);
	}
}

INSTANTIATE_TEST_SUITE_P(Cases, LaunchLoaderRefusesProcess,
                         ::testing::Values(
							 // It becomes a process that never binds the address; the launcher
							 // ends it after five seconds.
							 RefusingLoaderCase{ "never binds", "#!/bin/sh\nexec sleep 60\n",
                                                 "(it did not answer within 5 seconds)" },
							 RefusingLoaderCase{ "ends at once", "#!/bin/sh\nexit 9\n",
                                                 "(it ended with status 9)" },
							 RefusingLoaderCase{ "killed", "#!/bin/sh\nkill -KILL $$\n",
                                                 "(it was ended by signal 9)" }));

TEST(LaunchLoaderRefusesProcess, ProgramOfAnotherMachineIsRefusedBeforeTheAcknowledgement)
{
	// The launcher places any ELF program; the loader finds it foreign when
	// it opens it, before it answers, and the launcher learns it at once.
	SKIP_WITHOUT_PREREQUISITES();
	LayerDirectory layer(LOADER);
	BusyboxRoot root;
	elf_builder::Image foreign = elf_builder::tiny_executable();
	// Of this machine's class, which the script's program headers show.
	foreign.elf_class = sizeof(void *) == 8 ? ELFCLASS64 : ELFCLASS32;
	foreign.machine = EM_S390;
	foreign.entry = 0x10000;
	foreign.write(root / "bin/foreign");

	const Launch outcome = launch({ "--wait", "--tessar", layer.path(), "-r", root.path(),
	                                "/bin/foreign" },
	                              LaunchSettings{ .record_only = false });

	EXPECT_EQ(outcome.result.status, 1);
	EXPECT_EQ(outcome.result.out, "");
	EXPECT_EQ(outcome.result.err, "tslayer: " + root / "bin/foreign" +
	                                  " is a program for another machine (class " +
	                                  std::to_string(foreign.elf_class) + ", machine " +
	                                  std::to_string(EM_S390) + ")\n" +
	                                  "brisel error: the layer loader did not take the load script "
	                                  "(it ended with status 127)\n" +
	                                  HINT);
	EXPECT_LT(outcome.seconds, 3.0);
	EXPECT_TRUE(outcome.temporary.empty());
}

TEST(LaunchScriptTooLargeProcess, FailsAtOnceNamingTheSize)
{
	// Every loadable segment is a map statement: 3000 of them make a script
	// larger than the loader takes.
	SKIP_WITHOUT_PREREQUISITES();
	LayerDirectory layer(LOADER);
	BusyboxRoot root;
	elf_builder::Image program = elf_builder::tiny_executable();
	program.segments.clear();
	for (uint64_t i = 0; i < 3000; i++)
		program.segments.push_back(
			elf_builder::load(0x10000 + i * 0x1000, 0x10, 0x10, PF_R | PF_X));
	program.entry = 0x10000;
	program.write(root / "bin/large");
	const std::string script = build_script(root.path(), "/bin/large");
	ASSERT_GT(script.size(), 64u * 1024) << script;

	const Launch outcome = launch({ "--wait", "--tessar", layer.path(), "-r", root.path(),
	                                "/bin/large" },
	                              LaunchSettings{ .record_only = false });

	EXPECT_EQ(outcome.result.status, 1);
	EXPECT_EQ(outcome.result.out, "");
	EXPECT_EQ(outcome.result.err,
	          "brisel error: the load script (" + std::to_string(script.size()) +
	              " bytes) is larger than the hand-off socket can carry (65536 bytes)\n" + HINT);
	// Far from the five seconds of a loader that does not answer.
	EXPECT_LT(outcome.seconds, 3.0);
	EXPECT_TRUE(outcome.temporary.empty());
	const auto lines = parse_log(outcome.log);
	ASSERT_GE(lines.size(), 2u) << outcome.log;
	EXPECT_EQ(lines_of(lines, lines.front().pid).back(), "pass_processinfo2loader sendto failed");
}

// ---------------------------------------------------------------------------
// Programs that run: the guest's busybox is this machine's program, which
// an emulated loader cannot start. Its shell runs its own applets by
// executing /proc/self/exe, which under the loader is the loader itself:
// the shells here call host programs by their paths instead.

bool programs_cannot_run(std::string *why)
{
	if (prerequisites_missing(why))
		return true;
	if (testing_support::under_emulation()) {
		*why = "the guest's busybox is a program of the host machine, not of the emulated one";
		return true;
	}
	return false;
}

#define SKIP_UNLESS_PROGRAMS_RUN()                                                                 \
	do {                                                                                           \
		std::string why;                                                                           \
		if (programs_cannot_run(&why))                                                             \
			GTEST_SKIP() << why;                                                                   \
	} while (false)

TEST(LaunchSlowLoaderProcess, LoaderStartingLateStillGetsTheScript)
{
	SKIP_UNLESS_PROGRAMS_RUN();
	if (access("/bin/bash", X_OK) != 0)
		GTEST_SKIP() << "the slow loader is a bash script";
	LayerDirectory layer(NO_LOADER);
	BusyboxRoot root;
	// A loader that takes a third of a second to start: far beyond the
	// thousand attempts that once were all it got. The command's first
	// argument, lost to the script's own, is given back to it.
	write_file(layer / "tslayer",
	           std::string("#!/bin/bash\nsleep 0.3\nexec -a sh ") + TSLAYER_EXE + " \"$@\"\n",
	           0755);

	const Launch outcome = launch({ "--wait", "--tessar", layer.path(), "-r", root.path(), "sh",
	                                "-c", "echo slow but there" },
	                              LaunchSettings{ .record_only = false });

	EXPECT_EQ(outcome.result.status, 0) << outcome.result.err;
	EXPECT_EQ(outcome.result.out, "slow but there\n");
	// With --wait the record is freed before the exit: no leak report.
	EXPECT_EQ(outcome.result.err, "");
}

TEST(LaunchUnderLoadProcess, EveryLaunchReachesItsProgram)
{
	// Both cores are kept busy while 200 launches run, four at a time:
	// none may lose its hand-off.
	SKIP_WITHOUT_PREREQUISITES();
	const std::string fixture = std::string(BRISEL_BINARY_DIR) + "/layer/show_start_static";
	if (access(fixture.c_str(), X_OK) != 0)
		GTEST_SKIP() << fixture << " is not built";
	LayerDirectory layer(LOADER);

	std::vector<pid_t> spinners;
	for (int i = 0; i < 2; i++) {
		const pid_t spinner = fork();
		ASSERT_GE(spinner, 0);
		if (spinner == 0) {
			volatile unsigned long spin = 0;
			for (;;)
				spin = spin + 1;
		}
		spinners.push_back(spinner);
	}

	constexpr int THREADS = 4;
	constexpr int LAUNCHES = 50;
	std::vector<std::vector<std::string>> failures(THREADS);
	std::vector<std::thread> threads;
	for (int t = 0; t < THREADS; t++) {
		threads.emplace_back([&layer, &fixture, &failures, t] {
			// Each thread its own guest root: launches of one root would
			// share the placeholders that --tessar's bindings make.
			BusyboxRoot root;
			copy_file(fixture, root / "bin/show", 0755);
			for (int i = 0; i < LAUNCHES; i++) {
				const std::string mark = "--mark=" + std::to_string(t) + "-" + std::to_string(i);
				LaunchDirectories directories;
				std::vector<std::string> set_env;
				std::vector<std::string> unset_env;
				directories.environment(LaunchSettings{ .record_only = false }, &set_env,
				                        &unset_env);
				const RunResult result = run({ BRISEL_EXE, "--wait", "--tessar", layer.path(), "-r",
				                               root.path(), "/bin/show", mark },
				                             set_env, unset_env, "/");
				if (result.status != 0 ||
				    result.out.find("argv[1]=" + mark + "\n") == std::string::npos)
					failures[static_cast<size_t>(t)].push_back(
						mark + ": status " + std::to_string(result.status) + ", " + result.err);
			}
		});
	}
	for (std::thread &thread : threads)
		thread.join();
	for (const pid_t spinner : spinners) {
		kill(spinner, SIGKILL);
		waitpid(spinner, nullptr, 0);
	}
	for (const auto &list : failures)
		EXPECT_TRUE(list.empty()) << list.size() << " launches failed, the first: " << list.front();
}

// ---------------------------------------------------------------------------
// --wait: the launcher ends with its program.

struct WaitCase {
	const char *title;
	std::vector<std::string> command;
	int status;
	std::string out;
	double at_least_seconds;
};

void PrintTo(const WaitCase &c, std::ostream *os)
{
	testing_support::print_title(c.title, os);
}

class LaunchWaitProcess : public ::testing::TestWithParam<WaitCase> {};

TEST_P(LaunchWaitProcess, EndsWithTheProgramsStatus)
{
	SKIP_UNLESS_PROGRAMS_RUN();
	const WaitCase &c = GetParam();
	LayerDirectory layer(LOADER);
	BusyboxRoot root;
	std::vector<std::string> arguments = { "--wait", "--tessar", layer.path(), "-r", root.path() };
	arguments.insert(arguments.end(), c.command.begin(), c.command.end());

	const Launch outcome = launch(arguments, LaunchSettings{ .record_only = false });

	EXPECT_EQ(outcome.result.status, c.status);
	EXPECT_EQ(outcome.result.out, c.out);
	// With --wait the record is freed before the exit: no leak report.
	EXPECT_EQ(outcome.result.err, "");
	EXPECT_GE(outcome.seconds, c.at_least_seconds);
	EXPECT_TRUE(outcome.temporary.empty());
	EXPECT_EQ(list_dir(root.path()), (std::vector<std::string>{ "bin", "tmp" }));
}

INSTANTIATE_TEST_SUITE_P(
	Cases, LaunchWaitProcess,
	::testing::Values(WaitCase{ "exit status", { "sh", "-c", "exit 3" }, 3, "", 0 },
                      // Beyond the five seconds the launcher waits otherwise.
                      WaitCase{ "longer than five seconds",
                                { "sh", "-c", "/bin/sleep 6; echo late" },
                                0,
                                "late\n",
                                6 }));

class LaunchWaitKilledProcess : public ::testing::TestWithParam<int> {};

TEST_P(LaunchWaitKilledProcess, LauncherEndsByTheSameSignal)
{
	// A shell sees the launcher killed as its program was, so that Ctrl-C
	// stops a loop of launches; the clean-up has run all the same.
	SKIP_UNLESS_PROGRAMS_RUN();
	const int signal = GetParam();
	LayerDirectory layer(LOADER);
	BusyboxRoot root;
	BackgroundLaunch launcher({ "--wait", "--tessar", layer.path(), "-r", root.path(), "sh", "-c",
	                            "kill -" + std::to_string(signal) + " $$" },
	                          LaunchSettings{ .record_only = false });

	bool signalled = false;
	EXPECT_EQ(launcher.wait(&signalled), 128 + signal);
	EXPECT_TRUE(signalled);
	EXPECT_EQ(launcher.err(), "");
	EXPECT_TRUE(launcher.temporary().empty());
	EXPECT_EQ(list_dir(root.path()), (std::vector<std::string>{ "bin", "tmp" }));
}

// SIGINT and SIGTERM are among the launcher's own ending signals, SIGKILL
// and SIGUSR1 are not; SIGSEGV dumps core (the launcher's limit is 0 here).
INSTANTIATE_TEST_SUITE_P(Signals, LaunchWaitKilledProcess,
                         ::testing::Values(SIGINT, SIGTERM, SIGKILL, SIGUSR1, SIGSEGV),
                         [](const ::testing::TestParamInfo<int> &signal) {
							 return std::string(sigabbrev_np(signal.param));
						 });

TEST(LaunchWaitFixtureProcess, StatusOfAProgramOfThisMachine)
{
	// The loader's own fixture is built for the machine the tests run on,
	// emulated or not.
	SKIP_WITHOUT_PREREQUISITES();
	const std::string fixture = std::string(BRISEL_BINARY_DIR) + "/layer/show_start_static";
	if (access(fixture.c_str(), X_OK) != 0)
		GTEST_SKIP() << fixture << " is not built";
	LayerDirectory layer(LOADER);
	BusyboxRoot root;
	copy_file(fixture, root / "bin/show", 0755);

	const Launch outcome = launch({ "--wait", "--tessar", layer.path(), "-r", root.path(), "show",
	                                "--exit=42" },
	                              LaunchSettings{ .record_only = false });

	EXPECT_EQ(outcome.result.status, 42);
	EXPECT_NE(outcome.result.out.find("argv[1]=--exit=42\n"), std::string::npos)
		<< outcome.result.out;
	// With --wait the record is freed before the exit: no leak report.
	EXPECT_EQ(outcome.result.err, "");
}

TEST(LaunchWaitSignalProcess, TerminationReachesTheProgram)
{
	SKIP_UNLESS_PROGRAMS_RUN();
	LayerDirectory layer(LOADER);
	BusyboxRoot root;
	const std::string ready = root / "tmp/ready";
	// The program marks its readiness in the guest's /tmp.
	const std::string program = "trap 'echo got TERM; exit 7' TERM; echo > /tmp/ready; "
								"while :; do /bin/sleep 0.05; done";

	BackgroundLaunch launcher({ "--wait", "--tessar", layer.path(), "-r", root.path(), "sh", "-c",
	                            program },
	                          LaunchSettings{ .record_only = false });
	ASSERT_TRUE(launcher.wait_until([&ready] { return access(ready.c_str(), F_OK) == 0; }))
		<< launcher.err();
	// The terminal's signals are the program's own business: the launcher
	// lets them pass.
	kill(launcher.pid(), SIGINT);
	kill(launcher.pid(), SIGQUIT);
	kill(launcher.pid(), SIGTERM);

	bool signalled = true;
	EXPECT_EQ(launcher.wait(&signalled), 7);
	EXPECT_FALSE(signalled);
	EXPECT_EQ(launcher.out(), "got TERM\n");
	// With --wait the record is freed before the exit: no leak report.
	EXPECT_EQ(launcher.err(), "");
	EXPECT_TRUE(launcher.temporary().empty());
}

// ---------------------------------------------------------------------------
// The launcher's changes to the file system are undone at its end.

/// Every entry below `root` (not following links) with its whole mode.
std::map<std::string, unsigned> modes_below(const std::string &root)
{
	std::map<std::string, unsigned> modes;
	std::vector<std::string> pending = { "" };
	while (!pending.empty()) {
		const std::string relative = pending.back();
		pending.pop_back();
		struct stat status;
		if (lstat((root + relative).c_str(), &status) != 0)
			continue;
		modes[relative.empty() ? "." : relative] = status.st_mode;
		if (!S_ISDIR(status.st_mode))
			continue;
		for (const std::string &name : list_dir(root + relative))
			pending.push_back(relative + "/" + name);
	}
	return modes;
}

/// A guest root whose modes identity faking must widen on the way to its
/// program, with set-id and sticky bits among them, and a layer.
class NarrowGuestRoot {
public:
	NarrowGuestRoot()
	{
		make_dirs(root_ / "tmp");
		make_dirs(root_ / "work/inner");
		copy_file("/bin/busybox", root_ / "bin/prog", 0755);
		write_file(root_ / "work/inner/data", "x", 0400);
		chmod((root_ / "bin/prog").c_str(), 04555);
		chmod((root_ / "bin").c_str(), 0555);
		chmod((root_ / "tmp").c_str(), 01777);
		chmod((root_ / "work/inner").c_str(), 02500);
		chmod((root_ / "work").c_str(), 0500);
		before_ = modes_below(root_.path());
	}
	~NarrowGuestRoot()
	{
		// The temporary tree must be removable by an unprivileged owner.
		chmod((root_ / "work").c_str(), 0700);
		chmod((root_ / "work/inner").c_str(), 0700);
		chmod((root_ / "bin").c_str(), 0700);
	}

	[[nodiscard]] const std::string &path() const { return root_.path(); }
	[[nodiscard]] std::string operator/(const std::string &relative) const
	{
		return root_ / relative;
	}
	[[nodiscard]] const std::map<std::string, unsigned> &before() const { return before_; }
	/// The launcher's arguments: identity faking through --tessar, a
	/// working directory two narrow directories deep.
	[[nodiscard]] std::vector<std::string> arguments(const LayerDirectory &layer) const
	{
		return { "--tessar", layer.path(), "-r", root_.path(), "-w", "/work/inner", "/bin/prog" };
	}

private:
	TempDir root_{ "brisel-narrow" };
	std::map<std::string, unsigned> before_;
};

TEST(LaunchModesProcess, PutBackAfterASuccessfulLaunch)
{
	SKIP_WITHOUT_PREREQUISITES();
	LayerDirectory layer(LOADER);
	NarrowGuestRoot root;
	std::vector<std::string> arguments = root.arguments(layer);
	arguments.insert(arguments.begin(), "--wait");

	const Launch outcome = launch(arguments);

	EXPECT_EQ(outcome.result.status, 0) << outcome.result.err;
	EXPECT_NE(outcome.script, "");
	EXPECT_EQ(modes_below(root.path()), root.before());
	EXPECT_TRUE(outcome.temporary.empty());
}

class LaunchEndingSignalProcess : public ::testing::TestWithParam<int> {};

TEST_P(LaunchEndingSignalProcess, CleansUpAndEndsByTheSignal)
{
	SKIP_WITHOUT_PREREQUISITES();
	const int signal = GetParam();
	LayerDirectory layer(LOADER);
	NarrowGuestRoot root;

	BackgroundLaunch launcher(root.arguments(layer), LaunchSettings{});
	ASSERT_TRUE(launcher.wait_for_hand_off()) << launcher.err();
	// In the five-second wait: the modes are still wide, the placeholders
	// of --tessar's bindings and the glue root still there.
	struct stat status;
	ASSERT_EQ(stat((root / "bin").c_str(), &status), 0);
	EXPECT_EQ(status.st_mode & 07777, 0755u);
	EXPECT_FALSE(launcher.temporary().empty());
	EXPECT_EQ(access((root / "proc").c_str(), F_OK), 0);

	kill(launcher.pid(), signal);
	bool signalled = false;
	EXPECT_EQ(launcher.wait(&signalled), 128 + signal);
	EXPECT_TRUE(signalled);
	EXPECT_EQ(modes_below(root.path()), root.before());
	EXPECT_TRUE(launcher.temporary().empty());
	EXPECT_EQ(launcher.out(), "");
}

INSTANTIATE_TEST_SUITE_P(Signals, LaunchEndingSignalProcess,
                         ::testing::Values(SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2,
                                           SIGALRM),
                         [](const ::testing::TestParamInfo<int> &signal) {
							 return std::string(sigabbrev_np(signal.param));
						 });

TEST(LaunchHostLinkProcess, TargetOutsideTheGuestKeepsItsMode)
{
	// The guest's /bin/stat is a link to an absolute path. On the host that
	// path is a file of its own, outside the guest root; inside the guest
	// it names the root's copy, which identity faking widens. The program
	// sees the host file through a binding, and reports both modes while
	// it runs.
	SKIP_UNLESS_PROGRAMS_RUN();
	LayerDirectory layer(LOADER);
	BusyboxRoot root;
	TempDir host("brisel-host");
	const std::string outside = host / "stat";
	copy_file("/bin/busybox", outside, 0500);
	copy_file("/bin/busybox", root.path() + outside, 0500);
	ASSERT_EQ(symlink(outside.c_str(), (root / "bin/stat").c_str()), 0);

	const Launch outcome = launch({ "--wait", "--tessar", layer.path(), "-r", root.path(), "-b",
	                                host.path() + ":/hostview", "stat", "-c", "%a",
	                                "/hostview/stat", outside },
	                              LaunchSettings{ .record_only = false });

	EXPECT_EQ(outcome.result.status, 0) << outcome.result.err;
	EXPECT_EQ(outcome.result.out, "500\n700\n");
	struct stat status;
	ASSERT_EQ(stat(outside.c_str(), &status), 0);
	EXPECT_EQ(status.st_mode & 07777, 0500u);
	ASSERT_EQ(stat((root.path() + outside).c_str(), &status), 0);
	EXPECT_EQ(status.st_mode & 07777, 0500u);
}

TEST(LaunchLayerLinkProcess, ToolLinkedOutOfTheLayerIsLeftAlone)
{
	SKIP_WITHOUT_PREREQUISITES();
	LayerDirectory layer(LOADER);
	BusyboxRoot root;
	TempDir outside("brisel-outside");
	write_file(outside / "shell", "", 0600);
	ASSERT_EQ(unlink((layer / "system/bin/sh").c_str()), 0);
	ASSERT_EQ(symlink((outside / "shell").c_str(), (layer / "system/bin/sh").c_str()), 0);

	const Launch outcome = launch(
		{ "--wait", "--tessar", layer.path(), "-r", root.path(), "/bin/sh" });

	EXPECT_EQ(outcome.result.status, 0);
	// With --wait the record is freed before the exit: no leak report.
	EXPECT_EQ(outcome.result.err, "");
	struct stat status;
	ASSERT_EQ(stat((outside / "shell").c_str(), &status), 0);
	EXPECT_EQ(status.st_mode & 07777, 0600u);
	for (const char *tool : { "toybox", "awk", "linker" }) {
		ASSERT_EQ(stat((layer / (std::string("system/bin/") + tool)).c_str(), &status), 0);
		EXPECT_EQ(status.st_mode & 07777, 0755u) << tool;
	}
}

// ---------------------------------------------------------------------------
// Why a launch was refused, on request.

struct ReasonCase {
	const char *title;
	void (*make)(const BusyboxRoot &root);
	std::string command;
	/// The information line at verbosity 1 ("@ROOT" replaced); empty when
	/// the refusal is not the launch's (the lookup reports it itself).
	std::string reason;
	/// Standard error at the default verbosity ("@ROOT" replaced).
	std::string quiet_err;
};

void PrintTo(const ReasonCase &c, std::ostream *os)
{
	testing_support::print_title(c.title, os);
}

const ReasonCase reason_cases[] = {
	{ "not an ELF file", [](const BusyboxRoot &) {}, "/bin/text",
	  "'@ROOT/bin/text': not an ELF file", HINT },
	{ "truncated header",
	  [](const BusyboxRoot &root) {
		  write_file(root / "bin/cut", elf_builder::tiny_executable().bytes().substr(0, 30), 0755);
	  },
	  "/bin/cut", "'@ROOT/bin/cut': truncated ELF header", HINT },
	{ "wrong class",
	  [](const BusyboxRoot &root) {
		  std::string bytes = elf_builder::tiny_executable().bytes();
		  bytes[EI_CLASS] = 7;
		  write_file(root / "bin/odd", bytes, 0755);
	  },
	  "/bin/odd", "'@ROOT/bin/odd': ELF class or machine not supported", HINT },
	{ "relocatable object",
	  [](const BusyboxRoot &root) {
		  elf_builder::Image image = elf_builder::tiny_executable();
		  image.type = ET_REL;
		  image.write(root / "bin/obj");
	  },
	  "/bin/obj", "'@ROOT/bin/obj': not an executable or shared object", HINT },
	{ "missing interpreter",
	  [](const BusyboxRoot &root) {
		  elf_builder::Image image = elf_builder::tiny_executable();
		  image.segments.insert(image.segments.begin(),
	                            elf_builder::interp(std::string("/lib/ld.so\0", 11)));
		  image.write(root / "bin/dyn");
	  },
	  "/bin/dyn", "'@ROOT/bin/dyn': ELF interpreter '/lib/ld.so' not found", HINT },
	{ "directory interpreter",
	  [](const BusyboxRoot &root) {
		  elf_builder::Image image = elf_builder::tiny_executable();
		  image.segments.insert(image.segments.begin(),
	                            elf_builder::interp(std::string("/lib/ld.so\0", 11)));
		  image.write(root / "bin/dyn");
		  make_dirs(root / "lib/ld.so");
	  },
	  "/bin/dyn", "'@ROOT/lib/ld.so': is a directory", HINT },
	// The lookup refuses a directory before the launch sees it.
	{ "directory program", [](const BusyboxRoot &root) { make_dirs(root / "bin/dir"); }, "/bin/dir",
	  "", "brisel error: '/bin/dir' is not a regular file\n" + HINT },
	{ "#! script", [](const BusyboxRoot &) {}, "/bin/script",
	  "'@ROOT/bin/script': #! scripts are not launched", HINT },
};

class LaunchReasonProcess : public ::testing::TestWithParam<ReasonCase> {};

TEST_P(LaunchReasonProcess, OneInformationLineFromLevelOneNothingMoreBelow)
{
	SKIP_WITHOUT_PREREQUISITES();
	const ReasonCase &c = GetParam();
	LayerDirectory layer(LOADER);
	BusyboxRoot root;
	c.make(root);
	const std::vector<std::string> arguments = { "--tessar", layer.path(), "-r", root.path(),
		                                         c.command };

	const Launch quiet = launch(arguments, "/", "");
	EXPECT_EQ(quiet.result.status, 1);
	EXPECT_EQ(quiet.result.err, replace_all(c.quiet_err, "@ROOT", root.path()));

	const Launch verbose = launch(arguments, "/", "1");
	EXPECT_EQ(verbose.result.status, 1);
	const std::string &err = verbose.result.err;
	if (c.reason.empty()) {
		EXPECT_EQ(err.find("brisel info: '"), std::string::npos) << err;
		return;
	}
	const std::string line = "brisel info: " + replace_all(c.reason, "@ROOT", root.path()) + "\n";
	EXPECT_TRUE(err.ends_with(line + HINT)) << err;
	EXPECT_EQ(err.find(line), err.rfind(line)) << "more than once: " << err;
	EXPECT_EQ(err.find("brisel info: '"), err.find(line)) << "another reason line: " << err;
}

INSTANTIATE_TEST_SUITE_P(Cases, LaunchReasonProcess, ::testing::ValuesIn(reason_cases));

// ---------------------------------------------------------------------------
// Nothing is lost, even when the launcher is killed: every change is in the
// journal, shared by overlapping launches and undone when nobody relies on it.

/// A guest root with narrow modes that identity faking widens (as
/// NarrowGuestRoot), a shell, and a base for the launches' temporary files
/// that several launches share. The programs the shell runs are named by
/// their host paths: busybox's own applets would re-execute /proc/self/exe,
/// which is the layer loader.
class JournalledRoot {
public:
	JournalledRoot()
	{
		make_dirs(root_ / "tmp");
		make_dirs(root_ / "work/inner");
		copy_file("/bin/busybox", root_ / "bin/busybox", 0755);
		make_link("busybox", root_ / "bin/sh");
		make_link("busybox", root_ / "bin/sleep");
		write_file(root_ / "work/inner/data", "x", 0400);
		write_file(root_ / "work/inner/tool", "#", 02555);
		chmod((root_ / "bin/busybox").c_str(), 04555);
		chmod((root_ / "bin").c_str(), 0555);
		chmod((root_ / "work/inner").c_str(), 0500);
		chmod((root_ / "work").c_str(), 0500);
		before_ = modes_below(root_.path());
	}
	~JournalledRoot()
	{
		for (const char *directory : { "work.real", "work/inner", "work", "bin" })
			(void)chmod((root_ / directory).c_str(), 0700);
	}

	[[nodiscard]] const std::string &path() const { return root_.path(); }
	[[nodiscard]] std::string operator/(const std::string &relative) const
	{
		return root_ / relative;
	}
	[[nodiscard]] const std::map<std::string, unsigned> &before() const { return before_; }
	[[nodiscard]] const std::string &base() const { return base_.path(); }

	/// Launch arguments: fake root through --tessar, the working
	/// directory two narrow directories deep, then `command`.
	[[nodiscard]] std::vector<std::string> arguments(const LayerDirectory &layer,
	                                                 const std::vector<std::string> &command) const
	{
		std::vector<std::string> arguments = { "--tessar",   layer.path(), "-r",
			                                   root_.path(), "-w",         "/work/inner" };
		arguments.insert(arguments.end(), command.begin(), command.end());
		return arguments;
	}

	[[nodiscard]] LaunchSettings settings(bool record_only = true) const
	{
		return LaunchSettings{ .record_only = record_only, .temporary_base = base_.path() };
	}

	/// Runs `brisel --repair` on the shared base.
	[[nodiscard]] RunResult repair() const
	{
		return run({ BRISEL_EXE, "--repair" }, { "BRISEL_TMP_DIR=" + base_.path() }, {}, "/");
	}

	/// Everything is as before the launches: modes, no placeholder left,
	/// nothing left in the temporary base.
	void expect_untouched() const
	{
		EXPECT_EQ(modes_below(root_.path()), before_);
		EXPECT_EQ(list_dir(base_.path()), std::vector<std::string>{});
	}

private:
	TempDir root_{ "brisel-journalled" };
	TempDir base_{ "brisel-base" };
	std::map<std::string, unsigned> before_;
};

/// How the leftovers of a launcher killed with SIGKILL are put back.
enum class AfterKill { NEXT_LAUNCH, REPAIR };

class LaunchKilledProcess : public ::testing::TestWithParam<AfterKill> {};

TEST_P(LaunchKilledProcess, LeftoversArePutBackLater)
{
	SKIP_WITHOUT_PREREQUISITES();
	LayerDirectory layer(LOADER);
	JournalledRoot root;

	{
		BackgroundLaunch launcher(root.arguments(layer, { "/bin/sh" }), root.settings());
		ASSERT_TRUE(launcher.wait_for_hand_off()) << launcher.err();
		// The loader recorded the script and ended; the launcher lingers
		// with the modes widened and the placeholders of --tessar made.
		EXPECT_EQ(mode_bits(root / "work"), 0700u);
		EXPECT_EQ(access((root / "proc").c_str(), F_OK), 0);
		kill(launcher.pid(), SIGKILL);
		bool signalled = false;
		EXPECT_EQ(launcher.wait(&signalled), 128 + SIGKILL);
	}
	// A SIGKILL leaves everything behind, in the journal.
	EXPECT_EQ(mode_bits(root / "work"), 0700u);
	EXPECT_NE(list_dir(root.base()), std::vector<std::string>{});

	if (GetParam() == AfterKill::REPAIR) {
		const RunResult repaired = root.repair();
		EXPECT_EQ(repaired.status, 0) << repaired.err;
		EXPECT_NE(repaired.out.find("changes put back, 0 kept"), std::string::npos) << repaired.out;
		EXPECT_NE(repaired.out.rfind("brisel: 0 changes", 0), 0u) << repaired.out;
	} else {
		// Any launch of the same user: this one fails at its command.
		const Launch next = launch(root.arguments(layer, { "/no/such/program" }), root.settings());
		EXPECT_EQ(next.result.status, 1);
	}
	root.expect_untouched();

	// Nothing is undone twice.
	const RunResult again = root.repair();
	EXPECT_EQ(again.out, "brisel: 0 changes put back, 0 kept for programs still running, 0 found "
	                     "changed since and left as they are\n");
}

INSTANTIATE_TEST_SUITE_P(After, LaunchKilledProcess,
                         ::testing::Values(AfterKill::NEXT_LAUNCH, AfterKill::REPAIR),
                         [](const ::testing::TestParamInfo<AfterKill> &after) {
							 return std::string(after.param == AfterKill::REPAIR ? "repair"
	                                                                             : "next_launch");
						 });

TEST(LaunchJournalProcess, ClosedStandardErrorDoesNotStopTheCleanUp)
{
	SKIP_WITHOUT_PREREQUISITES();
	LayerDirectory layer(LOADER);
	JournalledRoot root;

	// Standard error is a pipe nobody reads any more, and the launcher has
	// things to say (verbosity 2).
	int pipe_fds[2];
	ASSERT_EQ(pipe(pipe_fds), 0);
	close(pipe_fds[0]);
	std::vector<std::string> argv = { BRISEL_EXE };
	const std::vector<std::string> arguments = root.arguments(layer, { "--wait", "/bin/sh" });
	argv.insert(argv.end(), arguments.begin(), arguments.end());
	const std::vector<std::string> environment = testing_support::environment_with(
		{ "GORVE_VERBOSE=2", "BRISEL_TMP_DIR=" + root.base(), "PATH=" + LAUNCHER_PATH }, {});
	const std::vector<char *> argv_pointers = testing_support::exec_vector(argv);
	const std::vector<char *> environment_pointers = testing_support::exec_vector(environment);
	fflush(nullptr);
	const pid_t child = fork();
	ASSERT_GE(child, 0);
	if (child == 0) {
		signal(SIGPIPE, SIG_DFL);
		const int null_fd = open("/dev/null", O_RDWR);
		dup2(null_fd, 0);
		dup2(null_fd, 1);
		dup2(pipe_fds[1], 2);
		execve(argv_pointers[0], argv_pointers.data(), environment_pointers.data());
		_exit(127);
	}
	close(pipe_fds[1]);
	int status = 0;
	ASSERT_EQ(waitpid(child, &status, 0), child);
	EXPECT_FALSE(WIFSIGNALED(status)) << "ended by signal " << WTERMSIG(status);
	root.expect_untouched();
}

TEST(LaunchJournalProcess, ProgramKeepsWhatItNeedsAfterTheLauncherEnds)
{
	SKIP_UNLESS_PROGRAMS_RUN();
	LayerDirectory layer(LOADER);
	JournalledRoot root;

	// Without --wait the launcher ends after five seconds; the program runs
	// on for two more and relies on the widened modes all along.
	BackgroundLaunch launcher(root.arguments(layer, { "/bin/sh", "-c", "/bin/sleep 7" }),
	                          root.settings(/*record_only=*/false));
	ASSERT_EQ(launcher.wait(), 0) << launcher.err();
	EXPECT_EQ(mode_bits(root / "work"), 0700u);
	EXPECT_EQ(mode_bits(root / "work/inner"), 0700u);
	const RunResult early = root.repair();
	EXPECT_EQ(early.out.rfind("brisel: 0 changes put back", 0), 0u) << early.out;
	EXPECT_EQ(mode_bits(root / "work"), 0700u);

	// Once the program has ended, the next sweep puts everything back.
	sleep(4);
	const RunResult repaired = root.repair();
	EXPECT_EQ(repaired.status, 0) << repaired.err;
	root.expect_untouched();
}

TEST(LaunchJournalProcess, WhatTheProgramChangedIsLeftAsItIs)
{
	SKIP_UNLESS_PROGRAMS_RUN();
	LayerDirectory layer(LOADER);
	JournalledRoot root;

	// The program changes the mode of its working directory (widened on
	// the way) itself, and replaces the widened set-user-id program with a
	// new file of its own (busybox's applets, by their guest paths).
	const std::string program = root / "bin/busybox";
	const std::string script = "B=/bin/busybox; $B chmod 0750 /work/inner && $B cp $B $B.new && "
							   "$B chmod 0755 $B.new && $B mv $B.new $B";
	const Launch outcome = launch(root.arguments(layer, { "--wait", "/bin/sh", "-c", script }),
	                              root.settings(/*record_only=*/false));
	ASSERT_EQ(outcome.result.status, 0) << outcome.result.err;

	EXPECT_EQ(mode_bits(root / "work/inner"), 0750u);
	EXPECT_EQ(mode_bits(program), 0755u) << "the old file's bits on the new file";
	// The rest is put back as it was.
	EXPECT_EQ(mode_bits(root / "work"), 0500u);
	EXPECT_EQ(mode_bits(root / "bin"), 0555u);
	EXPECT_EQ(list_dir(root.base()), std::vector<std::string>{});
}

TEST(LaunchJournalProcess, MiddleComponentSwappedForALinkLeadsNowhere)
{
	SKIP_UNLESS_PROGRAMS_RUN();
	LayerDirectory layer(LOADER);
	JournalledRoot root;
	TempDir watched("brisel-watched");
	make_dirs(watched / "inner");
	chmod((watched / "inner").c_str(), 0500);
	write_file(watched / "inner/data", "host", 0400);
	const std::map<std::string, unsigned> watched_before = modes_below(watched.path());

	// The program moves the guest's /work away and puts a link to a host
	// directory in its place (the link's text is the host path: texts of
	// links are never translated), then ends.
	const std::string script = "/bin/busybox mv /work /work.real && /bin/busybox ln -s " +
	                           watched.path() + " /work";
	const Launch outcome = launch(root.arguments(layer, { "--wait", "/bin/sh", "-c", script }),
	                              root.settings(/*record_only=*/false));
	ASSERT_EQ(outcome.result.status, 0) << outcome.result.err;

	EXPECT_EQ(modes_below(watched.path()), watched_before);
	// The real directories were found where they went, and put back.
	EXPECT_EQ(mode_bits(root / "work.real"), 0500u);
	EXPECT_EQ(mode_bits(root / "work.real/inner"), 0500u);
	ASSERT_EQ(unlink((root / "work").c_str()), 0);
	ASSERT_EQ(rename((root / "work.real").c_str(), (root / "work").c_str()), 0);
	root.expect_untouched();
	chmod((watched / "inner").c_str(), 0700);
}

TEST(LaunchJournalProcess, SwapperRacingLaunchesReachesNothingOutside)
{
	SKIP_WITHOUT_PREREQUISITES();
	LayerDirectory layer(LOADER);
	JournalledRoot root;
	TempDir watched("brisel-watched");
	make_dirs(watched / "inner");
	chmod((watched / "inner").c_str(), 0500);
	chmod(watched.path().c_str(), 0500);
	const std::map<std::string, unsigned> watched_before = modes_below(watched.path());

	// While 40 launches widen /work and /work/inner and put them back, the
	// guest's /work keeps being swapped for a link to a host directory of
	// the same shape and back.
	std::atomic<bool> stop = false;
	std::thread swapper([&] {
		const std::string work = root / "work";
		const std::string away = root / "work.away";
		while (!stop) {
			if (rename(work.c_str(), away.c_str()) != 0)
				continue;
			(void)symlink(watched.path().c_str(), work.c_str());
			std::this_thread::yield();
			(void)unlink(work.c_str());
			(void)rename(away.c_str(), work.c_str());
			std::this_thread::yield();
		}
	});
	for (int i = 0; i < 40; i++) {
		const Launch outcome = launch(root.arguments(layer, { "--wait", "/bin/sh" }),
		                              root.settings());
		// A launch may find /work missing or a link: it then fails or falls
		// back to "/"; either way it must not reach outside.
		EXPECT_TRUE(outcome.result.status == 0 || outcome.result.status == 1) << outcome.result.err;
	}
	stop = true;
	swapper.join();

	EXPECT_EQ(modes_below(watched.path()), watched_before);
	root.expect_untouched();
	chmod(watched.path().c_str(), 0700);
	chmod((watched / "inner").c_str(), 0700);
}

class LaunchOverlappingProcess : public ::testing::TestWithParam<int> {};

TEST_P(LaunchOverlappingProcess, NestedPlaceholdersAreAllRemoved)
{
	SKIP_WITHOUT_PREREQUISITES();
	LayerDirectory layer(LOADER);
	JournalledRoot root;
	TempDir host("brisel-host");

	// Each launch binds a location of its own under /mnt, which none of
	// them has: the first makes /mnt, the others make theirs inside it.
	// They end in the order they started, five seconds after their
	// hand-off, the first while the others' placeholders are still there.
	std::vector<std::unique_ptr<BackgroundLaunch>> launches;
	for (int i = 0; i < GetParam(); i++) {
		std::vector<std::string> arguments = root.arguments(layer, { "/bin/sh" });
		arguments.insert(arguments.begin() + 4,
		                 { "-b", host.path() + ":/mnt/place" + std::to_string(i) });
		launches.push_back(std::make_unique<BackgroundLaunch>(arguments, root.settings()));
		ASSERT_TRUE(launches.back()->wait_for_hand_off()) << launches.back()->err();
		EXPECT_EQ(access((root / ("mnt/place" + std::to_string(i))).c_str(), F_OK), 0);
	}
	for (auto &launcher : launches)
		EXPECT_EQ(launcher->wait(), 0) << launcher->err();

	root.expect_untouched();
}

INSTANTIATE_TEST_SUITE_P(Launches, LaunchOverlappingProcess, ::testing::Values(2, 5));

/// The host path of a directory, links resolved: the launcher names the
/// guest's directories that way.
std::string resolved(const std::string &path)
{
	char buffer[PATH_MAX];
	return realpath(path.c_str(), buffer) != nullptr ? std::string(buffer) : path;
}

struct GuestDirectoryCase {
	const char *title;
	std::vector<std::string> command; ///< "@SHOW" is the fixture's guest path.
	bool fixture;                     ///< The command is the show_start fixture.
};

void PrintTo(const GuestDirectoryCase &c, std::ostream *os)
{
	testing_support::print_title(c.title, os);
}

class LaunchViewProcess : public ::testing::TestWithParam<GuestDirectoryCase> {};

TEST_P(LaunchViewProcess, ProgramRunsInTheGuestWorkingDirectoryWithoutTheViewVariable)
{
	// The launcher settles -w /usr in the guest; the loader, told by the
	// view, starts the program in its host path, and the program sees the
	// guest path.
	const GuestDirectoryCase &c = GetParam();
	SKIP_UNLESS_PROGRAMS_RUN();
	LayerDirectory layer(LOADER);
	BusyboxRoot root;
	make_dirs(root / "usr");
	if (c.fixture) {
		const std::string fixture = std::string(BRISEL_BINARY_DIR) + "/layer/show_start_static";
		if (access(fixture.c_str(), X_OK) != 0)
			GTEST_SKIP() << fixture << " is not built";
		copy_file(fixture, root / "bin/show", 0755);
	}
	std::vector<std::string> arguments = { "--wait",    "--tessar", layer.path(), "-r",
		                                   root.path(), "-w",       "/usr" };
	arguments.insert(arguments.end(), c.command.begin(), c.command.end());

	const Launch outcome = launch(arguments, LaunchSettings{ .record_only = false });

	EXPECT_EQ(outcome.result.status, 0) << outcome.result.err;
	EXPECT_EQ(outcome.result.err, "");
	const std::string usr = "/usr";
	if (c.fixture) {
		EXPECT_EQ(layer_testing::field(outcome.result.out, "cwd"), usr) << outcome.result.out;
		EXPECT_EQ(layer_testing::field(outcome.result.out, "TSLAYER_VIEW_FD"), "(unset)");
	} else {
		// pwd and export are the shell's own: busybox applets that are not
		// would run /proc/self/exe, the loader.
		EXPECT_EQ(outcome.result.out, usr + "\n");
	}
}

INSTANTIATE_TEST_SUITE_P(
	Cases, LaunchViewProcess,
	::testing::Values(
		GuestDirectoryCase{ "show_start", { "show" }, true },
		GuestDirectoryCase{
			"the shell's pwd and environment",
			{ "sh", "-c", "pwd -P; case \"$(export -p)\" in *TSLAYER_VIEW_FD*) echo seen;; esac" },
			false }));

TEST(LaunchViewRecordProcess, EverySettingReachesTheLoader)
{
	// The recording loader keeps the view as it came: every option that
	// shapes the guest is in it.
	SKIP_WITHOUT_PREREQUISITES();
	LayerDirectory layer(LOADER);
	BusyboxRoot root;
	make_dirs(root / "usr/share");
	TempDir outside("brisel-bound");
	TempDir base("brisel-view-base");
	const Launch outcome = launch({ "--wait",
	                                "--tessar",
	                                layer.path(),
	                                "-r",
	                                root.path(),
	                                "-w",
	                                "/usr/share",
	                                "-b",
	                                outside.path() + ":/mnt/outside",
	                                "-k",
	                                "6.1.0-view",
	                                "-i",
	                                "1000:1001",
	                                "--link2symlink",
	                                "-H",
	                                "-L",
	                                "--mute-setxid",
	                                "--tcsetsf2tcsetsw",
	                                "--bind-memfd=/dev/ashmem*",
	                                "-p",
	                                "/bin/sh" },
	                              LaunchSettings{ .set_env = { "GORVE_L2S_DIR=" + outside.path() },
	                                              .temporary_base = base.path() });
	ASSERT_EQ(outcome.result.status, 0) << outcome.result.err;

	const std::string &recorded = outcome.view;
	View view;
	ViewError error = {};
	ASSERT_EQ(parse_view(reinterpret_cast<const uint8_t *>(recorded.data()), recorded.size(), &view,
	                     &error),
	          0)
		<< (error.what != nullptr ? error.what : "(no reason)") << " at " << error.offset;
	const auto text = [](const ViewText &t) {
		return t.text != nullptr ? std::string(t.text, t.length) : "(absent)";
	};
	EXPECT_EQ(text(view.root), resolved(root.path()));
	EXPECT_EQ(text(view.cwd_guest), "/usr/share");
	EXPECT_EQ(text(view.cwd_host), resolved(root / "usr/share"));
	EXPECT_EQ(text(view.layer), layer.path());
	// With an identity, the temporary base where the journal lies.
	EXPECT_EQ(text(view.temp), resolved(base.path()));

	// Both lists hold the same bindings, the -b one among them.
	for (int side = 0; side < 2; side++) {
		size_t cursor = 0;
		ViewBinding binding;
		bool found = false;
		bool root_found = false;
		while (next_view_binding(view.bindings[side], &cursor, &binding)) {
			found = found || (text(binding.host) == resolved(outside.path()) &&
			                  text(binding.guest) == "/mnt/outside");
			root_found = root_found || (text(binding.guest) == "/" &&
			                            text(binding.host) == resolved(root.path()));
		}
		EXPECT_TRUE(found) << "side " << side;
		EXPECT_TRUE(root_found) << "side " << side;
		EXPECT_EQ(view.bindings[side].count, view.bindings[0].count);
	}

	for (const ViewTag tag :
	     { VIEW_KOMPAT, VIEW_FAKE_ID, VIEW_LINK2SYMLINK, VIEW_HIDDEN_FILES, VIEW_FIX_SYMLINK_SIZE,
	       VIEW_MUTE_SETXID, VIEW_TCSETSF2TCSETS, VIEW_MEMFD, VIEW_PORT_SWITCH })
		EXPECT_TRUE(view_has(view, tag)) << "tag " << tag;
	EXPECT_STREQ(view.kompat.fields[2], "6.1.0-view");
	EXPECT_EQ(view.kompat.virtual_release, (6u << 16) | (1u << 8));
	EXPECT_EQ(view.identity.euid, 1000u);
	EXPECT_EQ(view.identity.egid, 1001u);
	EXPECT_EQ(text(view.link2symlink_dir), resolved(outside.path()));
	EXPECT_EQ(view.tcsets_request, VIEW_TCSETSW);
	EXPECT_EQ(text(view.memfd_pattern), "/dev/ashmem*");
}

TEST(LaunchViewRecordProcess, OnlyTheIdentityThatTessarAttaches)
{
	// --tessar attaches the identity 0:0 (as -0 does); nothing else is
	// attached without its option.
	SKIP_WITHOUT_PREREQUISITES();
	LayerDirectory layer(LOADER);
	BusyboxRoot root;
	const Launch outcome = launch(
		{ "--wait", "--tessar", layer.path(), "-r", root.path(), "/bin/sh" });
	ASSERT_EQ(outcome.result.status, 0) << outcome.result.err;
	const std::string &recorded = outcome.view;
	View view;
	ViewError error = {};
	ASSERT_EQ(parse_view(reinterpret_cast<const uint8_t *>(recorded.data()), recorded.size(), &view,
	                     &error),
	          0)
		<< (error.what != nullptr ? error.what : "(no reason)");
	EXPECT_EQ(view.extensions, 1u << (VIEW_FAKE_ID - VIEW_KOMPAT));
	EXPECT_EQ(view.identity.euid, 0u);
	EXPECT_EQ(view.identity.umask, 022u);
	EXPECT_EQ(std::string(view.cwd_guest.text), "/");
	EXPECT_EQ(std::string(view.cwd_host.text), resolved(root.path()));
}

TEST(LaunchViewRecordProcess, TemporaryBaseThatCannotBeResolvedIsNotSent)
{
	// The loader then widens nothing for a faked root; the launch goes on.
	SKIP_WITHOUT_PREREQUISITES();
	LayerDirectory layer(LOADER);
	BusyboxRoot root;
	const Launch outcome = launch({ "--wait", "--tessar", layer.path(), "-r", root.path(),
	                                "/bin/sh" },
	                              LaunchSettings{ .temporary_base = "brisel-no-such-base" });
	ASSERT_EQ(outcome.result.status, 0) << outcome.result.err;
	View view;
	ViewError error = {};
	ASSERT_EQ(parse_view(reinterpret_cast<const uint8_t *>(outcome.view.data()),
	                     outcome.view.size(), &view, &error),
	          0)
		<< (error.what != nullptr ? error.what : "(no reason)");
	EXPECT_TRUE(view_has(view, VIEW_FAKE_ID));
	EXPECT_EQ(view.temp.text, nullptr);
	// Taken from the working directory "/", nothing was made there.
	EXPECT_FALSE(testing_support::exists("/brisel-no-such-base"));
}

} // namespace
