// Other programs started by the tests: their outputs, status and the
// failures of the child before the program runs.

#include "support/support.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>

#include "lib/fd.h"

extern char **environ;

namespace testing_support {

// An empty argv returns a default RunResult and starts nothing. argv[0] is also the path given to
// execve, which does no PATH search.
RunResult run(const std::vector<std::string> &argv, const std::vector<std::string> &set_env,
              const std::vector<std::string> &unset_env, const std::string &cwd)
{
	if (argv.empty())
		return RunResult{};
	RunRequest request;
	request.program = argv[0];
	request.argv = argv;
	request.set_env = set_env;
	request.unset_env = unset_env;
	request.cwd = cwd;
	return run_program(request);
}

std::vector<std::string> environment_with(const std::vector<std::string> &set_env,
                                          const std::vector<std::string> &unset_env)
{
	std::vector<std::string> environment;
	// An entry is dropped if its name is in unset_env or is the name of a set_env pair. The pairs
	// are then appended in order. For example, with A=1 in environ and set {A=2}, A=1 is dropped
	// and A=2 comes last. An entry without "=" uses its whole text as the name.
	for (char **entry = environ; *entry != nullptr; entry++) {
		const std::string text(*entry);
		const std::string name = text.substr(0, text.find('='));
		bool drop = false;
		for (const auto &unset : unset_env)
			drop = drop || unset == name;
		for (const auto &pair : set_env)
			drop = drop || pair.substr(0, pair.find('=')) == name;
		if (!drop)
			environment.push_back(text);
	}
	environment.insert(environment.end(), set_env.begin(), set_env.end());
	return environment;
}

std::vector<char *> exec_vector(const std::vector<std::string> &texts)
{
	std::vector<char *> result;
	for (const auto &text : texts)
		result.push_back(const_cast<char *>(text.c_str()));
	result.push_back(nullptr);
	return result;
}

namespace {

// The index is the step number passed to child_fail. Index 0 is unused, so the parent treats only
// values 1 to 3 as a failure.
constexpr const char *child_steps[] = { "", "chdir", "ptrace", "execve" };

/// Reports a failed step to the parent and ends the child.
[[noreturn]] void child_fail(int report_fd, int step)
{
	// The step and errno form the 8 bytes that the parent reads after the child is reaped. _exit
	// skips the stdio and atexit work copied from the parent.
	const int message[2] = { step, errno };
	if (write(report_fd, message, sizeof(message)) < 0) {
		// Nothing left to tell anyone.
	}
	_exit(127);
}

/// Resumes a traced child that stopped, passing on any signal but the
/// trap of its exec.
void resume(pid_t pid, int status)
{
	const int signal = WSTOPSIG(status);
	// A signal of 0 suppresses the exec SIGTRAP. Any other stop signal is delivered again.
	ptrace(PTRACE_CONT, pid, nullptr, signal == SIGTRAP ? 0 : signal);
}

void record_status(RunResult &result, int status)
{
	if (WIFEXITED(status))
		result.status = WEXITSTATUS(status);
	else if (WIFSIGNALED(status))
		result.status = 128 + WTERMSIG(status);
}

} // namespace

RunResult run_program(const RunRequest &request, ChildFailure *failure)
{
	RunResult result;
	int out_pipe[2];
	int err_pipe[2];
	int report_pipe[2];
	// Every pipe is O_CLOEXEC: a successful execve closes the report pipe's write end, so the
	// parent then reads 0 bytes and records no failure.
	if (pipe2(out_pipe, O_CLOEXEC) != 0)
		return result;
	UniqueFd out_read(out_pipe[0]), out_write(out_pipe[1]);
	if (pipe2(err_pipe, O_CLOEXEC) != 0)
		return result;
	UniqueFd err_read(err_pipe[0]), err_write(err_pipe[1]);
	if (pipe2(report_pipe, O_CLOEXEC) != 0)
		return result;
	UniqueFd report_read(report_pipe[0]), report_write(report_pipe[1]);
	// stdin comes from /dev/null, so the child never reads the test's own input.
	UniqueFd null_fd(open("/dev/null", O_RDONLY | O_CLOEXEC));
	if (!null_fd.valid())
		return result;

	// Made before the fork, so that the child only makes system calls.
	const std::vector<std::string> environment = environment_with(request.set_env,
	                                                              request.unset_env);
	std::vector<char *> argv = exec_vector(request.argv);
	std::vector<char *> envp = exec_vector(environment);

	// Buffers are flushed before the fork so that pending output is not written twice.
	fflush(stdout);
	fflush(stderr);
	const pid_t pid = fork();
	if (pid < 0)
		return result;
	if (pid == 0) {
		if (!request.cwd.empty() && chdir(request.cwd.c_str()) != 0)
			child_fail(report_write.get(), 1);
		// dup2 leaves descriptors 0 to 2 without O_CLOEXEC, so they survive the exec. A dup2
		// failure exits with 127 without a report.
		if (dup2(null_fd.get(), 0) < 0 || dup2(out_write.get(), 1) < 0 ||
		    dup2(err_write.get(), 2) < 0)
			_exit(127);
		if (request.traced && ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0)
			child_fail(report_write.get(), 2);
		execve(request.program.c_str(), argv.data(), envp.data());
		child_fail(report_write.get(), 3);
	}
	// The parent closes its copies of the write ends; otherwise its reads would never see end of
	// file.
	out_write.reset();
	err_write.reset();
	report_write.reset();

	pollfd fds[2] = { { out_read.get(), POLLIN, 0 }, { err_read.get(), POLLIN, 0 } };
	std::string *sinks[2] = { &result.out, &result.err };
	int open_count = 2;
	bool reaped = false;
	int status = 0;
	while (open_count > 0) {
		// A traced child stops without writing anything: look at it now
		// and then instead of waiting for output that cannot come.
		const int ready = poll(fds, 2, request.traced && !reaped ? 20 : -1);
		if (ready < 0 && errno != EINTR)
			break;
		for (int i = 0; ready > 0 && i < 2; i++) {
			if (fds[i].fd < 0 || fds[i].revents == 0)
				continue;
			char buffer[4096];
			// A count of 0 (end of file) or an error closes that stream. An fd of -1 makes poll
			// ignore it.
			const ssize_t count = read(fds[i].fd, buffer, sizeof(buffer));
			if (count > 0) {
				sinks[i]->append(buffer, static_cast<size_t>(count));
			} else {
				fds[i].fd = -1;
				open_count--;
			}
		}
		if (request.traced && !reaped) {
			const pid_t waited = waitpid(pid, &status, WNOHANG);
			if (waited == pid && WIFSTOPPED(status))
				resume(pid, status);
			else if (waited == pid)
				reaped = true;
		}
	}

	// A blocking wait, because a traced child can still stop after both of its outputs have
	// closed.
	while (!reaped) {
		if (waitpid(pid, &status, 0) < 0) {
			if (errno == EINTR)
				continue;
			return result;
		}
		if (WIFSTOPPED(status))
			resume(pid, status);
		else
			reaped = true;
	}
	record_status(result, status);

	int message[2] = { 0, 0 };
	// The range check keeps the index within child_steps.
	if (read(report_read.get(), message, sizeof(message)) == sizeof(message) &&
	    failure != nullptr && message[0] > 0 && message[0] < 4) {
		failure->step = child_steps[message[0]];
		failure->error = message[1];
	}
	return result;
}

} // namespace testing_support
