#include "tracee/event.h"

#include <fcntl.h>
#include <talloc.h>
#include <signal.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cli/note.h"
#include "execve/elf.h"
#include "execve/enter.h"
#include "execve/exit.h"
#include "execve/refusal.h"
#include "lib/fd.h"
#include "contract/handoff.h"
#include "contract/integers.h"
#include "contract/load_script.h"
#include "contract/view.h"
#include "path/journal.h"
#include "path/path.h"
#include "platform/android_log.h"
#include "platform/chmod.h"
#include "platform/device_calls.h"
#include "platform/errno_text.h"
#include "platform/walk.h"
#include "tracee/cleanup.h"
#include "tracee/tracee.h"
#include "tracee/view.h"

char g_tessarfs[TESSARFS_SIZE];

// Every progress line of the launch goes to the device log, whatever the
// verbosity.
#define log_launch(...) android_log_print(ANDROID_LOG_DEBUG, BRISEL_LOG_TAG, __VA_ARGS__)

namespace {

// The first word of every progress line: the writing operation's name.
constexpr const char *LAUNCH_PROCESS = "launch_process";
constexpr const char *PASS_PROCESSINFO2LOADER = "pass_processinfo2loader";
/// Attempts made whatever the time they take; after them the hand-off goes
/// on only while the loader is alive and the time limit is not reached.
constexpr int HANDOFF_ATTEMPTS = 1000;
constexpr long HANDOFF_PAUSE_MICROSECONDS = 10;
/// The longest pause of the back-off that follows those attempts.
constexpr long HANDOFF_MAX_PAUSE_MICROSECONDS = 1000;
/// The launcher's wait after a hand-off, without --wait.
constexpr int LINGER_SECONDS = 5;

/// Formats "<layer_directory><suffix>" into `buffer`; false when it does not
/// fit. A cut path would name another file than the one meant.
[[nodiscard]] bool format_layer_path(char *buffer, size_t size, const char *layer_directory,
                                     const char *suffix)
{
	const size_t directory_length = strlen(layer_directory);
	const size_t suffix_length = strlen(suffix);
	if (directory_length + suffix_length >= size)
		return false;
	memcpy(buffer, layer_directory, directory_length);
	memcpy(buffer + directory_length, suffix, suffix_length + 1);
	return true;
}

timespec monotonic_now()
{
	timespec now = {};
	(void)device_clock_gettime(CLOCK_MONOTONIC, &now);
	return now;
}

/// `later` - `earlier`, normalised; negative when `later` is earlier.
timespec time_between(const timespec &earlier, const timespec &later)
{
	timespec difference = { later.tv_sec - earlier.tv_sec, later.tv_nsec - earlier.tv_nsec };
	if (difference.tv_nsec < 0) {
		difference.tv_sec--;
		difference.tv_nsec += 1000000000L;
	}
	return difference;
}

/// What one receive found on the launcher's socket.
enum class Received { NOTHING, OTHER, ACKNOWLEDGEMENT };

/// Receives one datagram from `fd` without waiting: the acknowledgement
/// when it holds the word and the kernel names `loader_pid` as its sender.
Received receive_one(int fd, pid_t loader_pid)
{
	uint8_t word[4] = {};
	HandoffReceipt receipt(word, sizeof(word));

	// A longer datagram is cut to its first four bytes; a shorter one
	// cannot hold the word at all.
	const ssize_t received = recvmsg(fd, &receipt.message, 0);
	if (received < 0)
		return Received::NOTHING;
	if (received < static_cast<ssize_t>(sizeof(word)) || load_le32(word) != HANDOFF_ACK_WORD)
		return Received::OTHER;

	// Any local process may send to the launcher's abstract address: only
	// the child that is becoming the layer loader may end the hand-off.
	return handoff_sender(receipt) == loader_pid ? Received::ACKNOWLEDGEMENT : Received::OTHER;
}

/// Whether an acknowledgement is among the datagrams queued on `fd`, all
/// of which are consumed.
bool acknowledgement_queued(int fd, pid_t loader_pid)
{
	bool acknowledged = false;
	for (Received received = receive_one(fd, loader_pid); received != Received::NOTHING;
	     received = receive_one(fd, loader_pid)) {
		if (received == Received::ACKNOWLEDGEMENT)
			acknowledged = true;
	}
	return acknowledged;
}

/// Whether the process `pid`, a child, has ended; it stays unreaped. A
/// process that is not a child of this one never counts as ended.
bool child_ended(pid_t pid)
{
	siginfo_t info = {};
	return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
	       info.si_pid == pid;
}

/// Waits for the child `pid` to end and returns its wait status.
int reap(pid_t pid)
{
	int status = 0;
	while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
	}
	return status;
}

/// Kills a loader that is of no further use and reaps it: nothing is left
/// behind.
void stop_loader(pid_t pid)
{
	(void)kill(pid, SIGKILL);
	(void)reap(pid);
}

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

/// Without --wait: stays five seconds, reaping the program if it ends
/// meanwhile, and ends by an ending signal that arrives meanwhile.
void linger(Tracee *tracee, pid_t program)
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

/// With --wait: waits for the program to end and returns its wait status,
/// or that of an exit with status 1 when it cannot be waited for. SIGINT and
/// SIGQUIT are left to the program, which the terminal sends them to as
/// well; the other ending signals (SIGTERM, SIGHUP, SIGUSR1, ...) are passed
/// on to it.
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

/// Adds the execute bits that `relative_path` below `layer_fd` lacks, for
/// owner, group and others, keeping every other bit (set-id and sticky
/// included); changes nothing when all three are there. A link anywhere
/// in the path is left alone (-ELOOP). Returns 0 or a negative errno.
int add_execute_bits(int layer_fd, const char *relative_path)
{
	UniqueFd fd(open_beneath_nofollow(layer_fd, relative_path));
	if (!fd.valid())
		return fd.get();
	struct stat status;
	if (device_fstat(fd.get(), &status) != 0)
		return -errno;
	constexpr mode_t EXECUTE_BITS = S_IXUSR | S_IXGRP | S_IXOTH;
	if ((status.st_mode & EXECUTE_BITS) == EXECUTE_BITS)
		return 0;
	const mode_t mode = (status.st_mode & 07777) | EXECUTE_BITS;

	// Through the descriptor: the file that was checked is the file that
	// changes, whatever happened to the names since.
	const int result = chmod_open_file(fd.get(), mode);
	if (result != -ENOENT)
		return result;
	// No /proc: the names were no links a moment ago.
	return fchmodat(layer_fd, relative_path, mode, 0) == 0 ? 0 : -errno;
}

/// Reports a layer loader that did not take the load script.
void report_refused_hand_off(const Tracee *tracee, const HandoffResult &handoff)
{
	constexpr const char *message = "the layer loader did not take the load script";
	if (handoff.outcome == HandoffResult::TIMED_OUT) {
		note(tracee, ERROR, INTERNAL, "%s (it did not answer within %d seconds)", message,
		     HANDOFF_TIME_LIMIT_SECONDS);
	} else if (WIFSIGNALED(handoff.wait_status)) {
		note(tracee, ERROR, INTERNAL, "%s (it was ended by signal %d)", message,
		     WTERMSIG(handoff.wait_status));
	} else {
		note(tracee, ERROR, INTERNAL, "%s (it ended with status %d)", message,
		     WEXITSTATUS(handoff.wait_status));
	}
}

/// Reports a loader that could not be executed, with what the user can do.
void report_loader_not_started(const Tracee *tracee, const LayerPaths &paths, int error)
{
	errno = error;
	note(tracee, ERROR, SYSTEM, "can't start the layer loader '%s'", paths.loader);
	if (g_tessarfs[0] == '\0')
		note(tracee, INFO, USER, "no layer directory was given: name it with --tessar");
	else
		note(tracee, INFO, USER,
		     "the layer directory, given with --tessar, must hold the layer loader 'tslayer'");
}

/// Gathers and writes the view of `tracee` into a talloc buffer under its
/// `ctx`. Returns 0, or a negative errno after its message.
int make_view(Tracee *tracee, uint8_t **bytes, size_t *size)
{
	ViewSource source;
	int status = collect_view(tracee, tracee->ctx, g_tessarfs, &source);
	if (status == 0)
		status = build_view(tracee->ctx, source, bytes, size);
	if (status == -EMSGSIZE) {
		note(tracee, ERROR, USER,
		     "the view of the guest (%u and %u bindings) is larger than the layer loader takes (%zu bytes)",
		     source.binding_count[0], source.binding_count[1], VIEW_MAX_SIZE);
	} else if (status == -E2BIG) {
		note(tracee, ERROR, USER, "more bindings than the layer loader takes (%u)", VIEW_MAX_BINDINGS);
	} else if (status < 0) {
		note(tracee, ERROR, INTERNAL, "can't make the view of the guest: %s", errno_text(-status));
	}
	return status;
}

/// Starts the layer loader, hands it the load script and waits. Does not
/// return once the loader has taken the script; returns a negative errno,
/// after its messages, when the loader cannot be started or did not take it.
int start_and_hand_over(Tracee *tracee, const LayerPaths &paths, char *const argv[],
                        const PUX_DGRAM &datagram)
{
	uint8_t *view = nullptr;
	size_t view_size = 0;
	int status = make_view(tracee, &view, &view_size);
	if (status < 0)
		return status;

	// The loader gets the read end at the number it has here; the write end
	// stays with the launcher (close-on-exec).
	int view_pipe[2];
	if (pipe2(view_pipe, O_CLOEXEC) != 0) {
		note(tracee, ERROR, SYSTEM, "pipe2()");
		return -errno;
	}
	UniqueFd view_read(view_pipe[0]);
	UniqueFd view_write(view_pipe[1]);

	char **environment = loader_environment(tracee->ctx, paths.library, g_tessarfs, view_read.get(),
	                                        translation_wanted(tracee) ? "1" : "0");
	if (environment == nullptr) {
		note(tracee, ERROR, INTERNAL, "can't allocate memory");
		return -ENOMEM;
	}

	// Nothing buffered may be written twice, by the child as well; and an
	// ending signal that came during start-up is obeyed before anything
	// is started.
	fflush(nullptr);
	end_launcher_if_signalled(tracee);

	const SpawnResult spawn = spawn_layer_loader(paths.loader, argv, environment, view_read.get());
	talloc_free(environment);
	view_read.reset();
	switch (spawn.outcome) {
	case SpawnResult::NO_CHILD:
		errno = spawn.error;
		note(tracee, ERROR, SYSTEM, "fork()");
		return -spawn.error;

	case SpawnResult::EXEC_FAILED:
		log_launch("%s ------------- loader start failed %d\n", LAUNCH_PROCESS, -1);
		report_loader_not_started(tracee, paths, spawn.error);
		return -spawn.error;

	case SpawnResult::STARTED:
		break;
	}

	// A loader that did not get its whole view refuses the script, and the
	// hand-off reports what became of it: a loader that ended or closed its
	// end (EPIPE) needs no second message. One that is still there and did
	// not read (an older loader, say) is worth a warning.
	status = write_view(view_write.get(), view, view_size, spawn.child);
	view_write.reset();
	talloc_free(view);
	if (status < 0) {
		log_launch("%s view not written: %s\n", LAUNCH_PROCESS, errno_text(-status));
		if (status != -EPIPE)
			note(tracee, WARNING, INTERNAL, "can't hand the view of the guest to the layer loader: %s",
			     errno_text(-status));
	}

	const HandoffResult handoff = pass_processinfo2loader(datagram, spawn.child);
	switch (handoff.outcome) {
	case HandoffResult::ACKNOWLEDGED:
	case HandoffResult::NOT_SENT:
		// A socket that could not be made or bound has been reported;
		// the launcher goes on as after a hand-off.
		break;

	case HandoffResult::INTERRUPTED:
		// The program never started: the loader goes with the launcher.
		stop_loader(spawn.child);
		end_launcher_by_signal(tracee, handoff.signal);

	case HandoffResult::TIMED_OUT:
		stop_loader(spawn.child);
		report_refused_hand_off(tracee, handoff);
		return -ETIMEDOUT;

	case HandoffResult::LOADER_ENDED:
		report_refused_hand_off(tracee, handoff);
		return -ECHILD;

	case HandoffResult::TOO_LARGE:
		// The loader never got a script and never will.
		stop_loader(spawn.child);
		note(tracee, ERROR, INTERNAL,
		     "the load script (%zu bytes) is larger than the hand-off socket can carry (%zu bytes)",
		     handoff.size, handoff.capacity);
		return -EMSGSIZE;
	}

	// The program relies on what the launcher changed for it: the changes
	// stay while it runs, whenever the launcher ends.
	(void)journal_share_with(spawn.child);

	if (tracee->wait_for_program)
		end_launcher_as_program(tracee, wait_for_program(spawn.child));
	linger(tracee, spawn.child);
	end_launcher(tracee, EXIT_SUCCESS);
}

/// At verbosity 1 and more: one line naming the file that the launch
/// refused and why. `status` stands in when no step recorded a cause.
void report_refusal(const Tracee *tracee, LoadRefusal *reason, int status)
{
	if (tracee->verbose < 1)
		return;
	refuse(reason, REFUSAL_SYSTEM_ERROR, tracee->exe, nullptr, -status);
	char text[2 * PATH_MAX];
	describe_refusal(*reason, text, sizeof(text));
	note(tracee, INFO, USER, "'%s': %s", reason->file, text);
}

} // namespace

int make_layer_paths(const Tracee *tracee, const char *layer_directory, LayerPaths *paths)
{
	if (!format_layer_path(paths->library, sizeof(paths->library), layer_directory,
	                       "/system/lib")) {
		note(tracee, ERROR, USER,
		     "layer directory too long: library path \"%s/system/lib\" exceeds %zu characters",
		     layer_directory, sizeof(paths->library) - 1);
		return -ENAMETOOLONG;
	}
	if (!format_layer_path(paths->loader, sizeof(paths->loader), layer_directory, "/tslayer")) {
		note(tracee, ERROR, USER,
		     "layer directory too long: loader path \"%s/tslayer\" exceeds %zu characters",
		     layer_directory, sizeof(paths->loader) - 1);
		return -ENAMETOOLONG;
	}
	return 0;
}

bool translation_wanted(const Tracee *tracee)
{
	if (tracee->untranslated)
		return false;
	const char *setting = getenv("BRISEL_NO_TRANSLATE");
	return setting == nullptr || setting[0] == '\0' || strcmp(setting, "0") == 0;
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

void setExecutePermissions(const char *layer_directory)
{
	// The layer directory is the user's own (--tessar): its links are
	// followed, as everywhere else it is used, and a relative one is taken
	// from the working directory. Below it nothing is followed: a link in
	// "system", "bin" or a tool's name may lead out of the layer, and what it
	// leads to is not the layer's to change. No layer directory means the
	// paths below "/", as the loader paths are then.
	const char *directory = layer_directory[0] != '\0' ? layer_directory : "/";
	UniqueFd layer(open(directory, O_PATH | O_DIRECTORY | O_CLOEXEC));
	const int layer_error = layer.valid() ? 0 : errno;

	for (const char *name : criticalFiles) {
		char tool[32];
		snprintf(tool, sizeof(tool), "/system/bin/%s", name);
		char path[LAYER_TOOL_PATH_SIZE];
		if (!format_layer_path(path, sizeof(path), layer_directory, tool)) {
			fprintf(stderr, "Warning: Failed to set execute permission for %s%s: %s\n",
			        layer_directory, tool, errno_text(ENAMETOOLONG));
			continue;
		}

		const int result =
			layer.valid() ? add_execute_bits(layer.get(), tool + 1) : -layer_error;
		if (result != 0 && result != -ELOOP) {
			fprintf(stderr, "Warning: Failed to set execute permission for %s: %s\n", path,
			        errno_text(-result));
		}
	}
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

int write_view(int fd, const uint8_t *view, size_t size, pid_t loader_pid)
{
	const int flags = fcntl(fd, F_GETFL);
	if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
		return -errno;
	const timespec start = monotonic_now();
	size_t written = 0;
	while (written < size) {
		const ssize_t count = write(fd, view + written, size - written);
		if (count > 0) {
			written += static_cast<size_t>(count);
			continue;
		}
		if (count < 0 && errno != EAGAIN && errno != EINTR)
			return -errno;
		// The pipe is full: the loader reads it as it comes, unless it ended
		// or stopped reading.
		if (child_ended(loader_pid))
			return -EPIPE;
		if (time_between(start, monotonic_now()).tv_sec >= HANDOFF_TIME_LIMIT_SECONDS)
			return -ETIMEDOUT;
		pollfd ready = { fd, POLLOUT, 0 };
		(void)poll(&ready, 1, 100);
	}
	return 0;
}

long handoff_pause_microseconds(int attempt)
{
	if (attempt <= HANDOFF_ATTEMPTS)
		return HANDOFF_PAUSE_MICROSECONDS;
	// Doubled once for each attempt past the first 1000; the cap is reached
	// long before the shift could overflow.
	const int doublings = std::min(attempt - HANDOFF_ATTEMPTS, 20);
	return std::min(HANDOFF_PAUSE_MICROSECONDS << doublings, HANDOFF_MAX_PAUSE_MICROSECONDS);
}

HandoffResult pass_processinfo2loader(const PUX_DGRAM &datagram, pid_t loader_pid)
{
	HandoffResult result = { HandoffResult::NOT_SENT, 0, 0, 0, 0, 0 };
	const uint8_t *bytes = datagram.bytes;
	const word_t buffer_size = load_le32(bytes + LOAD_SCRIPT_SIZE_OFFSET);
	// The size word says how much to send; never more than the buffer holds.
	const size_t length = std::min<size_t>(buffer_size, datagram.size);

	UniqueFd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
	if (!fd.valid()) {
		fputs("create unix socket fail\n", stdout);
		fflush(stdout);
		return result;
	}

	const pid_t launcher_pid = getpid();
	sockaddr_un launcher_address;
	sockaddr_un loader_address;
	make_handoff_address(&launcher_address, HANDOFF_LAUNCHER_NAME, launcher_pid);
	make_handoff_address(&loader_address, HANDOFF_LOADER_NAME, launcher_pid);

	if (bind(fd.get(), reinterpret_cast<const sockaddr *>(&launcher_address),
	         HANDOFF_ADDRESS_LENGTH) != 0) {
		fputs("bind fail\n", stdout);
		fflush(stdout);
		return result;
	}

	// Without the sender's credentials the acknowledgement cannot be
	// attributed, and none is accepted: the loop then runs to its end.
	const int enable = 1;
	(void)setsockopt(fd.get(), SOL_SOCKET, SO_PASSCRED, &enable, sizeof(enable));

	const int flags = fcntl(fd.get(), F_GETFL);
	if (flags >= 0)
		(void)fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK);

	log_launch("%s ----------- pinfo prefix %08x %d\n", PASS_PROCESSINFO2LOADER,
	           load_le32(bytes + LOAD_SCRIPT_MAGIC_OFFSET), static_cast<int>(buffer_size));

	// The default timer slack (50 microseconds) would stretch every pause
	// fivefold. The loader has been spawned already and keeps the default.
	const int previous_slack = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
	(void)prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);

	// The loader refuses a longer script; a shorter one may still exceed
	// what the socket carries, which the first attempt learns.
	if (length > LOAD_SCRIPT_MAX_SIZE) {
		result.outcome = HandoffResult::TOO_LARGE;
		result.size = length;
		result.capacity = LOAD_SCRIPT_MAX_SIZE;
	}

	const timespec start = monotonic_now();
	for (int attempt = 1; result.outcome != HandoffResult::TOO_LARGE; attempt++) {
		timeval pause = { 0, handoff_pause_microseconds(attempt) };
		(void)select(0, nullptr, nullptr, nullptr, &pause);

		// Fails until the layer loader has bound its address; a script too
		// long for the socket fails every time.
		const ssize_t sent = sendto(fd.get(), bytes, length, 0,
		                            reinterpret_cast<const sockaddr *>(&loader_address),
		                            HANDOFF_ADDRESS_LENGTH);
		result.attempts = attempt;
		if (sent < 0 && errno == EMSGSIZE) {
			int buffer = 0;
			socklen_t buffer_length = sizeof(buffer);
			if (getsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &buffer, &buffer_length) != 0)
				buffer = 0;
			result.outcome = HandoffResult::TOO_LARGE;
			result.size = length;
			result.capacity = static_cast<size_t>(std::max(buffer, 0));
			break;
		}

		if (receive_one(fd.get(), loader_pid) == Received::ACKNOWLEDGEMENT) {
			result.outcome = HandoffResult::ACKNOWLEDGED;
			break;
		}

		// Whatever the loader sent before it ended is queued already.
		if (child_ended(loader_pid)) {
			if (acknowledgement_queued(fd.get(), loader_pid)) {
				result.outcome = HandoffResult::ACKNOWLEDGED;
			} else {
				result.outcome = HandoffResult::LOADER_ENDED;
				result.wait_status = reap(loader_pid);
			}
			break;
		}

		result.signal = pending_ending_signal();
		if (result.signal != 0) {
			result.outcome = HandoffResult::INTERRUPTED;
			break;
		}

		if (attempt >= HANDOFF_ATTEMPTS &&
		    time_between(start, monotonic_now()).tv_sec >= HANDOFF_TIME_LIMIT_SECONDS) {
			result.outcome = HandoffResult::TIMED_OUT;
			break;
		}
	}

	if (previous_slack > 0)
		(void)prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(previous_slack), 0, 0, 0);

	if (result.outcome == HandoffResult::ACKNOWLEDGED) {
		log_launch("%s =========count is %d\n", PASS_PROCESSINFO2LOADER, result.attempts);
	} else {
		log_launch("%s =========count is %d\n", PASS_PROCESSINFO2LOADER, result.attempts + 1);
		log_launch("%s sendto failed\n", PASS_PROCESSINFO2LOADER);
	}
	return result;
}

int build_load_script(Tracee *tracee, char *const argv[], PUX_DGRAM *datagram,
                      LoadRefusal *reason)
{
	char host_path[PATH_MAX];
	char user_path[PATH_MAX];
	if (strlen(tracee->exe) >= sizeof(user_path)) {
		refuse(reason, REFUSAL_SYSTEM_ERROR, tracee->exe, nullptr, ENAMETOOLONG);
		return -ENAMETOOLONG;
	}
	strcpy(user_path, tracee->exe);
	int status = expand_shebang(tracee, host_path, user_path, reason);
	if (status < 0)
		return status == -EISDIR ? -EACCES : status;

	log_launch("%s -------------- host_path is %s\n", LAUNCH_PROCESS, host_path);

	log_launch("%s ----------------- talloc_zero ---------\n", LAUNCH_PROCESS);
	LoadInfo *load_info = talloc_zero(tracee, LoadInfo);
	if (load_info == nullptr) {
		refuse(reason, REFUSAL_SYSTEM_ERROR, host_path, nullptr, ENOMEM);
		return -ENOMEM;
	}
	tracee->load_info = load_info;

	log_launch("%s ----------------- debug1 ---------\n", LAUNCH_PROCESS);
	load_info->host_path = talloc_strdup(load_info, host_path);
	if (load_info->host_path == nullptr) {
		refuse(reason, REFUSAL_SYSTEM_ERROR, host_path, nullptr, ENOMEM);
		return -ENOMEM;
	}

	log_launch("%s ----------------- debug2 ---------\n", LAUNCH_PROCESS);
	load_info->user_path = talloc_strdup(load_info, tracee->exe);
	if (load_info->user_path == nullptr) {
		refuse(reason, REFUSAL_SYSTEM_ERROR, host_path, nullptr, ENOMEM);
		return -ENOMEM;
	}

	log_launch("%s ----------------- debug3 ---------\n", LAUNCH_PROCESS);
	log_launch("%s ----------------- debug4 ---------\n", LAUNCH_PROCESS);
	status = extract_load_info(tracee, load_info, reason);
	if (status < 0)
		return status;

	log_launch("%s ----------------- debug5 ---------\n", LAUNCH_PROCESS);
	if (load_info->interpreter != nullptr) {
		LoadInfo *interpreter = load_info->interpreter;
		status = extract_load_info(tracee, interpreter, reason);
		if (status < 0)
			return status;
		// Only one level of interpreter is loaded.
		if (interpreter->interpreter != nullptr) {
			talloc_free(interpreter->interpreter);
			interpreter->interpreter = nullptr;
		}
	}

	log_launch("%s ----------------------------- load info tracee\n", LAUNCH_PROCESS);
	log_launch("%s ----------------- compute_load_addresses ---------\n", LAUNCH_PROCESS);
	// A plan without any mapping has nothing to load and no first mapping
	// for the program-header address: it is refused here.
	status = compute_load_addresses(tracee, reason);
	if (status < 0)
		return status;

	log_launch("%s ----------------- compute_load_addresses exit ---------\n", LAUNCH_PROCESS);
	log_launch("%s ----------------- !!!!! Transfer_load_script---------\n", LAUNCH_PROCESS);
	status = transfer_load_script(tracee, datagram);
	if (status < 0) {
		refuse(reason, REFUSAL_SYSTEM_ERROR, host_path, nullptr, -status);
		return status;
	}

	// An empty argument vector is logged the way the C library prints a
	// null string.
	const char *first_argument = argv[0] != nullptr ? argv[0] : "(null)";
	log_launch("%s -----------------!!!!!! transfer_load_script exit ls %p %s word_t %d---------\n",
	           LAUNCH_PROCESS, static_cast<const void *>(datagram->bytes), first_argument,
	           static_cast<int>(sizeof(word_t)));
	return 0;
}

int launch_process(Tracee *tracee, char *const argv[])
{
	// A cut path would start, or make executable, another program than the
	// one in the layer directory: refuse before touching anything.
	LayerPaths paths;
	int status = make_layer_paths(tracee, g_tessarfs, &paths);
	if (status < 0)
		return status;

	setExecutePermissions(g_tessarfs);

	if (tracee->verbose >= 1)
		(void)list_open_fd(tracee);

	PUX_DGRAM datagram = {};
	LoadRefusal reason = {};
	status = build_load_script(tracee, argv, &datagram, &reason);
	if (status < 0) {
		report_refusal(tracee, &reason, status);
		return status;
	}

	return start_and_hand_over(tracee, paths, argv, datagram);
}
