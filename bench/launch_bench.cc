// A launch through brisel and the layer loader against what the machine
// does without them, in one run:
//   launch       every repetition starts the static stamp program once
//                directly (fork + exec) and once through each launcher: the
//                build's own, the fully static one (when built) and the one
//                with every library shared. The program prints
//                CLOCK_MONOTONIC as its first act. Counters per launcher:
//                the latency, the overhead over the direct start and their
//                ratio. These launches write no progress lines: the
//                Android-log stand-in (a file opened and closed for every
//                line) costs more than a device's log. One more launch by
//                the build's own launcher writes them, for the hand-off
//                attempt that was acknowledged; its latency is kept apart.
//                Beside them, in the idle round only: the stamp program
//                linked dynamically, started directly and through brisel;
//                through bubblewrap (--bwrap=PATH: bwrap --bind / / --dev
//                /dev --proc /proc, a mount namespace) against the direct
//                start of the static program; and through fakechroot
//                (--fakechroot=PATH: its script sets LD_PRELOAD, which only
//                a dynamic program loads) against the direct start of the
//                dynamic one. Without those options their figures are not
//                taken.
//   launch_busy  the same while two spinning processes keep both cores busy.
//   bindings/N   the build's launcher with N bindings (-b LAYER:/b/i, guest
//                locations present in a guest root of their own, so no
//                placeholders), N = 0, 100, 1000: the latency.
//   memory       one launch with the -R binding list, waited for: the
//                launcher's peak resident size and the bytes talloc still
//                holds at its exit (the leak report's total).
// The launcher's five-second pause after the hand-off is never part of a
// figure: the program's line is read as soon as it comes, and the launchers
// are reaped later.
//
// --launches=N sets the repetitions of every launch figure (1: each figure
// once, as CI runs it); --bwrap=PATH and --fakechroot=PATH add those tools'
// launches.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/support.h"

extern char **environ;

using testing_support::TempDir;

namespace {

/// Whether any figure could not be measured: the exit status tells.
bool any_failure = false;

void fail(benchmark::State &state, const char *why)
{
	any_failure = true;
	state.SkipWithError(why);
}

int64_t now_ns()
{
	timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

/// A layer directory: the loader and the tools the launcher makes executable.
struct LayerDirectory {
	TempDir dir{ "brisel-bench-layer" };

	LayerDirectory() { testing_support::make_layer_directory(dir.path(), TSLAYER_EXE, 0755); }
};

LayerDirectory &layer()
{
	static LayerDirectory instance;
	return instance;
}

TempDir &logs()
{
	static TempDir instance("brisel-bench-log");
	return instance;
}

/// Numbers the log files of the launches.
int serial = 0;

/// Launchers still in their pause after the hand-off.
std::vector<pid_t> &sleeping_launchers()
{
	static std::vector<pid_t> pids;
	return pids;
}

void reap_launchers(bool wait)
{
	auto &pids = sleeping_launchers();
	for (size_t i = 0; i < pids.size();) {
		if (waitpid(pids[i], nullptr, wait ? 0 : WNOHANG) != 0) {
			pids[i] = pids.back();
			pids.pop_back();
		} else {
			i++;
		}
	}
}

struct Started {
	pid_t pid = -1;
	int64_t start_ns = 0;
	int out = -1; ///< Read end of the program's standard output.
};

/// Starts `argv` with the extra environment entries `extra_env`, standard
/// output to a pipe, standard error to `err_path` (or /dev/null).
Started start(const std::vector<std::string> &argv, const std::vector<std::string> &extra_env,
              const std::string &err_path = "/dev/null")
{
	std::vector<char *> args;
	for (const std::string &arg : argv)
		args.push_back(const_cast<char *>(arg.c_str()));
	args.push_back(nullptr);
	// An extra entry replaces one of the same name that this process has.
	const auto replaced = [&](const char *entry) {
		for (const std::string &extra : extra_env) {
			const size_t name_length = extra.find('=') + 1;
			if (strncmp(entry, extra.c_str(), name_length) == 0)
				return true;
		}
		return false;
	};
	std::vector<char *> env;
	for (char **entry = environ; *entry != nullptr; entry++) {
		if (!replaced(*entry))
			env.push_back(*entry);
	}
	for (const std::string &entry : extra_env)
		env.push_back(const_cast<char *>(entry.c_str()));
	env.push_back(nullptr);

	int pipe_fds[2];
	if (pipe2(pipe_fds, O_CLOEXEC) != 0)
		return {};
	const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);

	Started started;
	started.start_ns = now_ns();
	started.pid = fork();
	if (started.pid == 0) {
		dup2(pipe_fds[1], STDOUT_FILENO);
		dup2(err, STDERR_FILENO);
		execve(args[0], args.data(), env.data());
		_exit(127);
	}
	close(pipe_fds[1]);
	close(err);
	started.out = pipe_fds[0];
	return started;
}

/// The time the program printed, or -1 when no line came within 10 seconds.
/// Only the first line is read: the launcher keeps the pipe open during its
/// pause.
int64_t read_stamp(int fd)
{
	std::string text;
	const int64_t deadline = now_ns() + 10'000'000'000;
	while (text.find('\n') == std::string::npos) {
		const int64_t left_ms = (deadline - now_ns()) / 1'000'000;
		pollfd ready = { fd, POLLIN, 0 };
		if (left_ms <= 0 || poll(&ready, 1, static_cast<int>(left_ms)) <= 0)
			return -1;
		char buffer[64];
		const ssize_t count = read(fd, buffer, sizeof(buffer));
		if (count <= 0)
			return -1;
		text.append(buffer, static_cast<size_t>(count));
	}
	return strtoll(text.c_str(), nullptr, 10);
}

/// The acknowledged attempt from the log, waiting up to 2 seconds for the
/// line (the launcher writes it after the loader has answered, so it may
/// come just after the program's own line); -1 when it never comes.
int handoff_attempt(const std::string &log)
{
	const char *marker = "=========count is ";
	const int64_t deadline = now_ns() + 2'000'000'000;
	do {
		const std::string text = testing_support::read_file(log);
		const size_t at = text.find(marker);
		if (at != std::string::npos && text.find('\n', at) != std::string::npos)
			return atoi(text.c_str() + at + strlen(marker));
		usleep(1000);
	} while (now_ns() < deadline);
	return -1;
}

/// Latency of a fork + exec of `argv`, which ends in a stamp program (by
/// default the static one, directly), in nanoseconds; -1 when no stamp came.
int64_t launch_direct(const std::vector<std::string> &argv = { BENCH_STAMP_EXE })
{
	Started started = start(argv, {});
	const int64_t stamp = read_stamp(started.out);
	close(started.out);
	waitpid(started.pid, nullptr, 0);
	return stamp < 0 ? -1 : stamp - started.start_ns;
}

/// The other tools whose launches are measured beside brisel's (empty: not
/// measured), from --bwrap= and --fakechroot=.
std::string bwrap_path;
std::string fakechroot_path;

struct BriselLaunch {
	int64_t latency_ns = -1;
	int attempt = -1;
};

/// One launch of the stamp program by `launcher` with the options
/// `options` (the guest root, bindings...) and the command `command`. With
/// `logged`, the progress lines go to the Android-log stand-in file and the
/// acknowledged attempt is read from it; without, there is no such file.
BriselLaunch launch_brisel(const char *launcher, const std::vector<std::string> &options,
                           const std::string &command, bool logged)
{
	const std::string log = logs() / ("android-" + std::to_string(serial++) + ".log");
	std::vector<std::string> argv = { launcher, "--tessar", layer().dir.path() };
	argv.insert(argv.end(), options.begin(), options.end());
	argv.push_back(command);
	Started started = start(argv, { "BRISEL_LOG_FILE=" + (logged ? log : std::string()) });
	BriselLaunch result;
	const int64_t stamp = read_stamp(started.out);
	close(started.out);
	sleeping_launchers().push_back(started.pid);
	if (stamp >= 0)
		result.latency_ns = stamp - started.start_ns;
	if (logged) {
		result.attempt = handoff_attempt(log);
		unlink(log.c_str());
	}
	return result;
}

/// The launchers compared: the build's own first.
struct Launcher {
	const char *name; ///< Prefix of its counters ("" for the build's own).
	const char *path;
};

std::vector<Launcher> launchers()
{
	std::vector<Launcher> list = { { "", BRISEL_EXE } };
	if (BRISEL_STATIC_EXE[0] != '\0')
		list.push_back({ "static_", BRISEL_STATIC_EXE });
	list.push_back({ "shared_", BRISEL_SHARED_EXE });
	return list;
}

/// Processes that keep every core busy until destroyed.
class Spinners {
public:
	explicit Spinners(int count)
	{
		for (int i = 0; i < count; i++) {
			const pid_t pid = fork();
			if (pid == 0) {
				for (;;)
					__asm__ volatile("" ::: "memory");
			}
			pids_.push_back(pid);
		}
		// Let them reach their loops before anything is measured.
		usleep(50'000);
	}
	~Spinners()
	{
		for (const pid_t pid : pids_) {
			kill(pid, SIGKILL);
			waitpid(pid, nullptr, 0);
		}
	}

private:
	std::vector<pid_t> pids_;
};

/// The idle round's launches of the dynamic stamp program (directly and by
/// brisel), and through bwrap and fakechroot when asked: their counters.
/// False when one of them did not report its start.
bool launch_others(benchmark::State &state, const std::vector<std::string> &options, int64_t direct)
{
	const int64_t dynamic = launch_direct({ BENCH_STAMP_DYNAMIC_EXE });
	const BriselLaunch brisel = launch_brisel(BRISEL_EXE, options, BENCH_STAMP_DYNAMIC_EXE, false);
	if (dynamic < 0 || brisel.latency_ns < 0)
		return false;
	state.counters["dynamic_direct_ms"] = static_cast<double>(dynamic) / 1e6;
	state.counters["dynamic_brisel_ms"] = static_cast<double>(brisel.latency_ns) / 1e6;
	state.counters["dynamic_brisel_ratio"] = static_cast<double>(brisel.latency_ns) /
	                                         static_cast<double>(dynamic);
	const auto other = [&](const std::string &name, const std::vector<std::string> &argv,
	                       int64_t floor) {
		const int64_t latency = launch_direct(argv);
		if (latency < 0)
			return false;
		state.counters[name + "_ms"] = static_cast<double>(latency) / 1e6;
		state.counters[name + "_ratio"] = static_cast<double>(latency) / static_cast<double>(floor);
		return true;
	};
	if (!bwrap_path.empty() && !other("bwrap",
	                                  { bwrap_path, "--bind", "/", "/", "--dev", "/dev", "--proc",
	                                    "/proc", BENCH_STAMP_EXE },
	                                  direct))
		return false;
	if (!fakechroot_path.empty() &&
	    !other("fakechroot", { fakechroot_path, BENCH_STAMP_DYNAMIC_EXE }, dynamic))
		return false;
	return true;
}

void launch_round(benchmark::State &state, bool others)
{
	const std::vector<std::string> options = { "-r", "/" };
	const std::vector<Launcher> compared = launchers();
	for (auto _ : state) {
		const int64_t direct = launch_direct();
		if (direct < 0) {
			fail(state, "the program did not report its start");
			break;
		}
		state.counters["direct_ms"] = static_cast<double>(direct) / 1e6;
		bool failed = false;
		for (const Launcher &launcher : compared) {
			const BriselLaunch brisel = launch_brisel(launcher.path, options, BENCH_STAMP_EXE,
			                                          false);
			if (brisel.latency_ns < 0) {
				failed = true;
				break;
			}
			const std::string prefix = launcher.name;
			if (prefix.empty())
				state.SetIterationTime(static_cast<double>(brisel.latency_ns) / 1e9);
			state.counters[prefix + "brisel_ms"] = static_cast<double>(brisel.latency_ns) / 1e6;
			state.counters[prefix + "overhead_ms"] = static_cast<double>(brisel.latency_ns -
			                                                             direct) /
			                                         1e6;
			state.counters[prefix + "ratio"] = static_cast<double>(brisel.latency_ns) /
			                                   static_cast<double>(direct);
		}
		// The acknowledged attempt is only known from the progress lines:
		// one more launch writes them to the Android-log stand-in, a file
		// opened and closed for every line, which a device's log does not
		// cost. Its latency is kept apart.
		const BriselLaunch logged = launch_brisel(BRISEL_EXE, options, BENCH_STAMP_EXE, true);
		if (others && !failed && !launch_others(state, options, direct))
			failed = true;
		if (failed || logged.latency_ns < 0) {
			fail(state, "the program did not report its start");
			break;
		}
		state.counters["logged_ms"] = static_cast<double>(logged.latency_ns) / 1e6;
		state.counters["handoff_attempt"] = logged.attempt;
		reap_launchers(false);
	}
}

void launch(benchmark::State &state)
{
	launch_round(state, true);
}

void launch_busy(benchmark::State &state)
{
	const long cores = sysconf(_SC_NPROCESSORS_ONLN);
	Spinners spinners(cores > 0 ? static_cast<int>(cores) : 2);
	launch_round(state, false);
}

constexpr int MOST_BINDINGS = 1000;

/// The guest root of the bindings figures: b/0 ... b/999, the guest
/// locations, and bin/stamp, a copy of the stamp program. The guest
/// locations of --tessar's own bindings (dev, sys, proc) are there too: no
/// launch makes placeholders or glue.
struct BindingRoot {
	TempDir dir{ "brisel-bench-bindings" };
	std::string root = dir / "root";

	BindingRoot()
	{
		for (const char *location : { "dev", "sys", "proc" })
			testing_support::make_dirs(root + "/" + location);
		for (int i = 0; i < MOST_BINDINGS; i++)
			testing_support::make_dirs(root + "/b/" + std::to_string(i));
		testing_support::make_dirs(root + "/bin");
		testing_support::write_file(root + "/bin/stamp",
		                            testing_support::read_file(BENCH_STAMP_EXE), 0755);
	}
};

BindingRoot &binding_root()
{
	static BindingRoot instance;
	return instance;
}

void bindings(benchmark::State &state)
{
	const int count = static_cast<int>(state.range(0));
	std::vector<std::string> options = { "-r", binding_root().root };
	for (int i = 0; i < count; i++) {
		options.push_back("-b");
		options.push_back(layer().dir.path() + ":/b/" + std::to_string(i));
	}
	for (auto _ : state) {
		const BriselLaunch brisel = launch_brisel(BRISEL_EXE, options, "/bin/stamp", false);
		if (brisel.latency_ns < 0) {
			fail(state, "the program did not report its start");
			break;
		}
		state.SetIterationTime(static_cast<double>(brisel.latency_ns) / 1e9);
		state.counters["brisel_ms"] = static_cast<double>(brisel.latency_ns) / 1e6;
		reap_launchers(false);
	}
}

/// Peak resident size of the launcher with the -R list, and talloc's total
/// at its exit. Waits for the launcher's whole life.
void memory(benchmark::State &state)
{
	for (auto _ : state) {
		const std::string log = logs() / "memory.log";
		const std::string err = logs() / "memory.err";
		Started started = start({ BRISEL_EXE, "--tessar", layer().dir.path(), "-R", "/",
		                          BENCH_STAMP_EXE },
		                        { "BRISEL_LOG_FILE=" + log }, err);
		const int64_t stamp = read_stamp(started.out);
		close(started.out);
		int status = 0;
		rusage usage = {};
		wait4(started.pid, &status, 0, &usage);
		if (stamp < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
			fail(state, "the launch with -R failed");
			break;
		}
		state.SetIterationTime(static_cast<double>(stamp - started.start_ns) / 1e9);

		// "talloc report on 'null_context' (total N bytes in M blocks)";
		// no report at all means nothing was left.
		const std::string text = testing_support::read_file(err);
		const char *marker = "(total ";
		const size_t at = text.find(marker);
		const double bytes = at == std::string::npos ? 0 : atof(text.c_str() + at + strlen(marker));
		state.counters["peak_rss_KiB"] = static_cast<double>(usage.ru_maxrss);
		state.counters["talloc_bytes"] = bytes;
		unlink(log.c_str());
	}
}

} // namespace

int main(int argc, char **argv)
{
	// Defaults for figures; bench/run and CI override them.
	int launches = 100;
	for (int i = 1; i < argc;) {
		const std::string_view arg = argv[i];
		if (arg.starts_with("--launches="))
			launches = atoi(argv[i] + 11);
		else if (arg.starts_with("--bwrap="))
			bwrap_path = arg.substr(8);
		else if (arg.starts_with("--fakechroot="))
			fakechroot_path = arg.substr(13);
		else {
			i++;
			continue;
		}
		for (int j = i; j < argc; j++)
			argv[j] = argv[j + 1];
		argc--;
	}
	using Figure = void (*)(benchmark::State &);
	for (const auto &[name, figure] :
	     { std::pair<const char *, Figure>{ "launch", launch },
	       std::pair<const char *, Figure>{ "launch_busy", launch_busy } })
		benchmark::RegisterBenchmark(name, figure)
			->Iterations(1)
			->Repetitions(launches)
			->UseManualTime()
			->Unit(benchmark::kMillisecond)
			->ReportAggregatesOnly();
	benchmark::RegisterBenchmark("bindings", bindings)
		->Arg(0)
		->Arg(100)
		->Arg(MOST_BINDINGS)
		->Iterations(1)
		->Repetitions(launches)
		->UseManualTime()
		->Unit(benchmark::kMillisecond)
		->ReportAggregatesOnly();
	benchmark::RegisterBenchmark("memory", memory)
		->Iterations(1)
		->UseManualTime()
		->Unit(benchmark::kMillisecond);

	benchmark::Initialize(&argc, argv);
	if (benchmark::ReportUnrecognizedArguments(argc, argv))
		return 1;
	layer();
	binding_root();
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	reap_launchers(true);
	return any_failure ? 1 : 0;
}
