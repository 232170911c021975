// A launch through brisel and the layer loader against what the machine
// does without them, in one run:
//   launch       every repetition starts the static stamp program once
//                directly (fork + exec) and once through brisel; the program
//                prints CLOCK_MONOTONIC as its first act. Counters: both
//                latencies, the overhead, and the hand-off attempt that was
//                acknowledged (from the Android-log stand-in file).
//   launch_busy  the same while two spinning processes keep both cores busy.
//   memory       one launch with the -R binding list, waited for: the
//                launcher's peak resident size and the bytes talloc still
//                holds at its exit (the leak report's total).
// The launcher's five-second pause after the hand-off is never part of a
// figure: the program's line is read as soon as it comes, and the launchers
// are reaped later.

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
	std::vector<char *> env;
	for (char **entry = environ; *entry != nullptr; entry++)
		env.push_back(*entry);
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

/// Latency of a direct fork + exec of the stamp program, in nanoseconds.
int64_t launch_direct()
{
	Started started = start({ BENCH_STAMP_EXE }, {});
	const int64_t stamp = read_stamp(started.out);
	close(started.out);
	waitpid(started.pid, nullptr, 0);
	return stamp < 0 ? -1 : stamp - started.start_ns;
}

struct BriselLaunch {
	int64_t latency_ns = -1;
	int attempt = -1;
};

BriselLaunch launch_brisel(int serial)
{
	const std::string log = logs() / ("android-" + std::to_string(serial) + ".log");
	unlink(log.c_str());
	Started started = start({ BRISEL_EXE, "--tessar", layer().dir.path(), "-r", "/", BENCH_STAMP_EXE },
	                        { "BRISEL_LOG_FILE=" + log });
	BriselLaunch result;
	const int64_t stamp = read_stamp(started.out);
	close(started.out);
	sleeping_launchers().push_back(started.pid);
	if (stamp >= 0)
		result.latency_ns = stamp - started.start_ns;
	result.attempt = handoff_attempt(log);
	unlink(log.c_str());
	return result;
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

int serial = 0;

void launch_pair(benchmark::State &state)
{
	for (auto _ : state) {
		const int64_t direct = launch_direct();
		const BriselLaunch brisel = launch_brisel(serial++);
		if (direct < 0 || brisel.latency_ns < 0) {
			fail(state, "the program did not report its start");
			break;
		}
		state.SetIterationTime(static_cast<double>(brisel.latency_ns) / 1e9);
		state.counters["direct_ms"] = static_cast<double>(direct) / 1e6;
		state.counters["brisel_ms"] = static_cast<double>(brisel.latency_ns) / 1e6;
		state.counters["overhead_ms"] = static_cast<double>(brisel.latency_ns - direct) / 1e6;
		state.counters["ratio"] = static_cast<double>(brisel.latency_ns) / static_cast<double>(direct);
		state.counters["handoff_attempt"] = brisel.attempt;
		reap_launchers(false);
	}
}

void launch(benchmark::State &state)
{
	launch_pair(state);
}

void launch_busy(benchmark::State &state)
{
	const long cores = sysconf(_SC_NPROCESSORS_ONLN);
	Spinners spinners(cores > 0 ? static_cast<int>(cores) : 2);
	launch_pair(state);
}

/// Peak resident size of the launcher with the -R list, and talloc's total
/// at its exit. Waits for the launcher's whole life.
void memory(benchmark::State &state)
{
	for (auto _ : state) {
		const std::string log = logs() / "memory.log";
		const std::string err = logs() / "memory.err";
		Started started = start({ BRISEL_EXE, "--tessar", layer().dir.path(), "-R", "/", BENCH_STAMP_EXE },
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
	for (int i = 1; i < argc; i++) {
		if (strncmp(argv[i], "--launches=", 11) == 0) {
			launches = atoi(argv[i] + 11);
			for (int j = i; j < argc; j++)
				argv[j] = argv[j + 1];
			argc--;
			break;
		}
	}
	benchmark::RegisterBenchmark("launch", launch)
		->Iterations(1)
		->Repetitions(launches)
		->UseManualTime()
		->Unit(benchmark::kMillisecond)
		->ReportAggregatesOnly();
	benchmark::RegisterBenchmark("launch_busy", launch_busy)
		->Iterations(1)
		->Repetitions(launches)
		->UseManualTime()
		->Unit(benchmark::kMillisecond)
		->ReportAggregatesOnly();
	benchmark::RegisterBenchmark("memory", memory)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

	benchmark::Initialize(&argc, argv);
	if (benchmark::ReportUnrecognizedArguments(argc, argv))
		return 1;
	layer();
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	reap_launchers(true);
	return any_failure ? 1 : 0;
}
