// A minimal ptrace pass-through tracer: the anchor for tools that follow a
// program's calls with ptrace. It runs COMMAND, follows every fork, vfork,
// clone and exec, stops each process at the entry and at the exit of every
// system call (PTRACE_SYSCALL), reads the call's number at each stop as a
// debugger does (the registers through PTRACE_GETREGSET), and changes
// nothing: signals are delivered as they came, the exit status is the
// command's own.
//
//   tracer [--count=FILE] COMMAND [ARGUMENT...]
//
// Ends as COMMAND ended: with its exit status, or killed by the same signal
// (a signal whose default action ends no process gives 128 + N). With
// --count, writes "stops N\nprocesses M\n" to FILE at the end: the system
// call stops seen and the processes that made them (bench/run's self-check
// reads it to see that children were followed).

#include <elf.h>
#include <errno.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_set>

namespace {

#if defined(__x86_64__)
using Registers = user_regs_struct;
/// The call number at a stop: orig_rax keeps it while rax takes the result.
long number_in(const Registers &regs)
{
	return static_cast<long>(regs.orig_rax);
}
#elif defined(__arm__)
using Registers = user_regs;
/// The call number at a stop: r7 under the EABI.
long number_in(const Registers &regs)
{
	return static_cast<long>(regs.uregs[7]);
}
#else
#error "tracer: unknown machine"
#endif

/// The call number of a process at a system-call stop, or -1.
long call_number(pid_t pid)
{
	Registers regs;
	iovec vector = { &regs, sizeof(regs) };
	if (ptrace(PTRACE_GETREGSET, pid, reinterpret_cast<void *>(NT_PRSTATUS), &vector) != 0)
		return -1;
	return number_in(regs);
}

/// Ends this process as the command ended.
[[noreturn]] void end_like(int status)
{
	if (WIFEXITED(status))
		_exit(WEXITSTATUS(status));
	const int signal_number = WTERMSIG(status);
	struct sigaction action = {};
	action.sa_handler = SIG_DFL;
	sigaction(signal_number, &action, nullptr);
	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, signal_number);
	sigprocmask(SIG_UNBLOCK, &set, nullptr);
	kill(getpid(), signal_number);
	_exit(128 + signal_number);
}

} // namespace

int main(int argc, char **argv)
{
	const char *count_path = nullptr;
	int first = 1;
	if (first < argc && strncmp(argv[first], "--count=", 8) == 0)
		count_path = argv[first++] + 8;
	if (first >= argc) {
		fprintf(stderr, "usage: tracer [--count=FILE] COMMAND [ARGUMENT...]\n");
		return 2;
	}

	const pid_t command = fork();
	if (command < 0) {
		perror("tracer: fork");
		return 1;
	}
	if (command == 0) {
		if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) {
			perror("tracer: PTRACE_TRACEME");
			_exit(127);
		}
		raise(SIGSTOP);
		execvp(argv[first], argv + first);
		fprintf(stderr, "tracer: %s: %s\n", argv[first], strerror(errno));
		_exit(127);
	}

	int status = 0;
	if (waitpid(command, &status, 0) != command || !WIFSTOPPED(status)) {
		fprintf(stderr, "tracer: the command did not stop\n");
		return 1;
	}
	const long options = PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK |
	                     PTRACE_O_TRACECLONE | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL;
	if (ptrace(PTRACE_SETOPTIONS, command, nullptr, reinterpret_cast<void *>(options)) != 0) {
		perror("tracer: PTRACE_SETOPTIONS");
		kill(command, SIGKILL);
		return 1;
	}
	ptrace(PTRACE_SYSCALL, command, nullptr, nullptr);

	// Processes seen stopped at least once: the first stop of a process
	// that the kernel attached (a new child) is its SIGSTOP, swallowed.
	std::unordered_set<pid_t> seen = { command };
	std::unordered_set<pid_t> calling;
	unsigned long long stops = 0;
	int command_status = 0;
	for (;;) {
		const pid_t pid = waitpid(-1, &status, __WALL);
		if (pid < 0) {
			if (errno == EINTR)
				continue;
			break; // ECHILD: every traced process has ended.
		}
		if (WIFEXITED(status) || WIFSIGNALED(status)) {
			if (pid == command)
				command_status = status;
			seen.erase(pid);
			continue;
		}
		if (!WIFSTOPPED(status))
			continue;
		const int stop = WSTOPSIG(status);
		int deliver = 0;
		if (stop == (SIGTRAP | 0x80)) {
			if (call_number(pid) >= 0)
				stops++;
			calling.insert(pid);
		} else if (status >> 16 != 0) {
			// A fork, vfork, clone or exec event: nothing to pass on.
		} else if (seen.insert(pid).second && stop == SIGSTOP) {
			// A new child's first stop.
		} else {
			// A signal for the process, or a group stop (which has no
			// signal information): the signal goes on, a group stop ends.
			siginfo_t info;
			if (ptrace(PTRACE_GETSIGINFO, pid, nullptr, &info) == 0)
				deliver = stop;
		}
		ptrace(PTRACE_SYSCALL, pid, nullptr, reinterpret_cast<void *>(static_cast<long>(deliver)));
	}

	if (count_path != nullptr) {
		FILE *file = fopen(count_path, "we");
		if (file == nullptr) {
			perror("tracer: --count");
			return 1;
		}
		fprintf(file, "stops %llu\nprocesses %zu\n", stops, calling.size());
		fclose(file);
	}
	end_like(command_status);
}
