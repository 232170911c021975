#include "tracee/loader_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <talloc.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "contract/view.h"
#include "lib/clock.h"
#include "tracee/cleanup.h"
#include "tracee/launch_log.h"

namespace {

/// The launcher's wait after a hand-off, without --wait.
constexpr int LINGER_SECONDS = 5;

/// The child's side of spawn_layer_loader; never returns.
[[noreturn]] void run_loader_child(const char *loader_path, char *const argv[],
                                   char *const environment[], int result_fd, int view_fd)
{
	restore_child_signals();
	// The one descriptor the loader inherits on purpose: the view's read end
	// (the child has a table of its own, even after vfork).
	if (view_fd >= 0 && fcntl(view_fd, F_SETFD, 0) != 0) {
		const int error = errno;
		(void)!write(result_fd, &error, sizeof(error));
		_exit(127);
	}
	log_launch("%s ------------- loader start\n", LAUNCH_PROCESS);
	execve(loader_path, argv, environment);
	const int error = errno != 0 ? errno : ENOEXEC;
	(void)!write(result_fd, &error, sizeof(error));
	_exit(127);
}

} // namespace

bool child_ended(pid_t pid)
{
	siginfo_t info = {};
	return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
	       info.si_pid == pid;
}

int reap(pid_t pid)
{
	int status = 0;
	while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
	}
	return status;
}

void stop_loader(pid_t pid)
{
	(void)kill(pid, SIGKILL);
	(void)reap(pid);
}

void linger_for_program(Tracee *tracee, pid_t program)
{
	const sigset_t &signals = launcher_signals();
	const timespec start = monotonic_now();
	const timespec deadline = { start.tv_sec + LINGER_SECONDS, start.tv_nsec };
	for (;;) {
		const timespec left = time_between(monotonic_now(), deadline);
		if (left.tv_sec < 0)
			return;
		siginfo_t info;
		const int signal = sigtimedwait(&signals, &info, &left);
		if (signal < 0) {
			if (errno == EAGAIN)
				return;
			continue;
		}
		if (signal == SIGCHLD)
			(void)waitpid(program, nullptr, WNOHANG);
		else if (is_ending_signal(signal))
			end_launcher_by_signal(tracee, signal);
	}
}

int wait_for_program(pid_t program)
{
	const sigset_t &signals = launcher_signals();
	if (sigismember(&signals, SIGCHLD) != 1)
		return reap(program);

	for (;;) {
		int status = 0;
		const pid_t ended = waitpid(program, &status, WNOHANG);
		if (ended == program)
			return status;
		if (ended < 0 && errno != EINTR)
			return EXIT_FAILURE << 8; // the wait status of exit(EXIT_FAILURE)

		// The terminal sends SIGINT and SIGQUIT to the program as well.
		siginfo_t info;
		const int signal = sigwaitinfo(&signals, &info);
		if (is_ending_signal(signal) && signal != SIGINT && signal != SIGQUIT)
			(void)kill(program, signal);
	}
}

char **loader_environment(void *context, const char *library_path, const char *layer_directory,
                          int view_fd, const char *trap)
{
	size_t count = 0;
	while (environ[count] != nullptr)
		count++;
	char **entries = talloc_array(context, char *, count + 5);
	if (entries == nullptr)
		return nullptr;
	memcpy(entries, environ, count * sizeof(char *));

	char view_fd_text[16];
	snprintf(view_fd_text, sizeof(view_fd_text), "%d", view_fd);
	const struct {
		const char *name;
		const char *value;
	} settings[] = { { "LD_LIBRARY_PATH", library_path },
		             { "ANDROID_TESSAR_PATH", layer_directory },
		             { VIEW_FD_VARIABLE, view_fd_text },
		             { TRAP_VARIABLE, trap } };
	for (const auto &setting : settings) {
		if ((setting.name == VIEW_FD_VARIABLE && view_fd < 0) || setting.value == nullptr)
			continue;
		char *entry = talloc_asprintf(entries, "%s=%s", setting.name, setting.value);
		if (entry == nullptr) {
			talloc_free(entries);
			return nullptr;
		}
		const size_t name_length = strlen(setting.name);
		size_t position = 0;
		while (position < count && !(strncmp(entries[position], setting.name, name_length) == 0 &&
		                             entries[position][name_length] == '='))
			position++;
		entries[position] = entry;
		if (position == count)
			count++;
	}
	entries[count] = nullptr;
	return entries;
}

SpawnResult spawn_layer_loader(const char *loader_path, char *const argv[],
                               char *const environment[], int view_fd)
{
	int result_pipe[2];
	if (pipe2(result_pipe, O_CLOEXEC) != 0)
		return { SpawnResult::NO_CHILD, -1, errno };

	// The child shares the launcher's memory until it executes the loader
	// (vfork): a fork would copy the whole process only for it to be
	// replaced at once, which is most of a launch's cost on some machines.
	pid_t child = vfork();
	if (child == 0)
		run_loader_child(loader_path, argv, environment, result_pipe[1], view_fd);
	if (child < 0) {
		child = fork();
		if (child == 0)
			run_loader_child(loader_path, argv, environment, result_pipe[1], view_fd);
	}
	const int fork_error = errno;
	close(result_pipe[1]);
	if (child < 0) {
		close(result_pipe[0]);
		return { SpawnResult::NO_CHILD, -1, fork_error };
	}

	// The write end closes when the loader is executed: end of file means
	// it runs; four bytes are the errno of its failed execution.
	int error = 0;
	ssize_t count;
	while ((count = read(result_pipe[0], &error, sizeof(error))) < 0 && errno == EINTR) {
	}
	close(result_pipe[0]);
	if (count == static_cast<ssize_t>(sizeof(error))) {
		(void)reap(child);
		return { SpawnResult::EXEC_FAILED, -1, error };
	}
	return { SpawnResult::STARTED, child, 0 };
}
