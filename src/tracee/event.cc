#include "tracee/event.h"

#include <fcntl.h>
#include <talloc.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cli/gorve.h"
#include "cli/note.h"
#include "execve/elf.h"
#include "execve/enter.h"
#include "execve/exit.h"
#include "lib/load_script.h"
#include "lib/fd.h"
#include "lib/integers.h"
#include "path/path.h"
#include "platform/android_log.h"
#include "lib/handoff.h"
#include "tracee/tracee.h"

// Every progress line of the launch goes to the device log, whatever the
// verbosity.
#define log_launch(...) android_log_print(ANDROID_LOG_DEBUG, BRISEL_LOG_TAG, __VA_ARGS__)

namespace {

// The first word of every progress line: the writing operation's name.
constexpr const char *LAUNCH_PROCESS = "launch_process";
constexpr const char *PASS_PROCESSINFO2LOADER = "pass_processinfo2loader";
constexpr int HANDOFF_ATTEMPTS = 1000;
constexpr long HANDOFF_PAUSE_MICROSECONDS = 10;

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

/// Whether the datagram waiting on `fd` is the acknowledgement, sent by the
/// process `loader_pid` as the kernel reports it. Consumes one datagram.
[[nodiscard]] bool receive_acknowledgement(int fd, pid_t loader_pid)
{
	uint8_t word[4] = {};
	HandoffReceipt receipt(word, sizeof(word));

	// A longer datagram is cut to its first four bytes; a shorter one
	// cannot hold the word at all.
	const ssize_t received = recvmsg(fd, &receipt.message, 0);
	if (received < static_cast<ssize_t>(sizeof(word)))
		return false;
	if (load_le32(word) != HANDOFF_ACK_WORD)
		return false;

	// Any local process may send to the launcher's abstract address: only
	// the child that is becoming the layer loader may end the hand-off.
	return handoff_sender(receipt) == loader_pid;
}

/// The forked child's part: set the layer's environment and become the
/// layer loader. Returns -errno only when the loader cannot be executed.
int start_layer_loader(char *const argv[])
{
	// Both paths were checked to fit before the fork.
	char library_path[LAYER_PATH_SIZE];
	char loader_path[LAYER_PATH_SIZE];
	(void) format_layer_path(library_path, sizeof(library_path), g_tessarfs, "/system/lib");
	(void) format_layer_path(loader_path, sizeof(loader_path), g_tessarfs, "/tslayer");

	setenv("LD_LIBRARY_PATH", library_path, 1);
	setenv("ANDROID_TESSAR_PATH", g_tessarfs, 1);

	log_launch("%s ------------- loader start\n", LAUNCH_PROCESS);
	const int result = execvp(loader_path, argv);
	const int error = errno;

	log_launch("%s ------------- loader start failed %d\n", LAUNCH_PROCESS, result);
	errno = error;
	perror("error");
	return -error;
}

/// Whether `path` is a regular, executable ELF file: the layer loader is
/// then started the cheap way, as its execution will not fail.
bool looks_executable(const char *path)
{
	if (access(path, X_OK) != 0)
		return false;
	UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
	struct stat status;
	if (!fd.valid() || fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode))
		return false;
	uint8_t magic[4];
	return pread(fd.get(), magic, sizeof(magic), 0) == static_cast<ssize_t>(sizeof(magic)) &&
	       memcmp(magic, "\x7f" "ELF", sizeof(magic)) == 0;
}

/// Starts the layer loader in a child that shares the launcher's memory
/// until it executes the loader (vfork): a fork copies the whole process
/// only for it to be replaced at once, and that copy is most of a launch's
/// cost on some machines. The child logs its start line and executes the
/// loader with `environment`; nothing else may run in it. Returns the
/// child's pid, or -1 when none could be created. When the execution
/// failed, the child has ended and `*exec_error` holds the errno.
///
/// The errno comes back through a close-on-exec pipe rather than the shared
/// memory: emulators such as qemu-user run a vfork as a fork.
pid_t spawn_layer_loader(const char *loader_path, char *const argv[], char *const environment[],
                         int *exec_error)
{
	*exec_error = 0;
	int result_pipe[2];
	if (pipe2(result_pipe, O_CLOEXEC) != 0)
		return -1;

	const pid_t child = vfork();
	if (child == 0) {
		close(result_pipe[0]);
		log_launch("%s ------------- loader start\n", LAUNCH_PROCESS);
		execvpe(loader_path, argv, environment);
		const int error = errno != 0 ? errno : ENOEXEC;
		(void) write(result_pipe[1], &error, sizeof(error));
		_exit(127);
	}

	const int saved_errno = errno;
	close(result_pipe[1]);
	if (child > 0) {
		int error = 0;
		ssize_t count;
		while ((count = read(result_pipe[0], &error, sizeof(error))) < 0 && errno == EINTR) {
		}
		if (count == static_cast<ssize_t>(sizeof(error)))
			*exec_error = error;
	}
	close(result_pipe[0]);
	errno = saved_errno;
	return child;
}

} // namespace

char **loader_environment(void *context, const char *library_path, const char *layer_directory)
{
	size_t count = 0;
	while (environ[count] != nullptr)
		count++;
	char **entries = talloc_array(context, char *, count + 3);
	if (entries == nullptr)
		return nullptr;
	memcpy(entries, environ, count * sizeof(char *));

	const struct {
		const char *name;
		const char *value;
	} settings[] = { { "LD_LIBRARY_PATH", library_path }, { "ANDROID_TESSAR_PATH", layer_directory } };
	for (const auto &setting : settings) {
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
	for (const char *name : criticalFiles) {
		char tool[32];
		snprintf(tool, sizeof(tool), "/system/bin/%s", name);
		char path[LAYER_TOOL_PATH_SIZE];
		if (!format_layer_path(path, sizeof(path), layer_directory, tool)) {
			fprintf(stderr, "Warning: Failed to set execute permission for %s%s: %s\n",
			        layer_directory, tool, strerror(ENAMETOOLONG));
			continue;
		}
		if (chmod(path, 0755) != 0) {
			fprintf(stderr, "Warning: Failed to set execute permission for %s: %s\n", path,
			        strerror(errno));
		}
	}
}

int check_layer_paths(const Tracee *tracee, const char *layer_directory)
{
	char path[LAYER_PATH_SIZE];
	if (!format_layer_path(path, sizeof(path), layer_directory, "/system/lib")) {
		note(tracee, ERROR, USER,
		     "layer directory too long: library path \"%s/system/lib\" exceeds %zu characters",
		     layer_directory, sizeof(path) - 1);
		return -ENAMETOOLONG;
	}
	if (!format_layer_path(path, sizeof(path), layer_directory, "/tslayer")) {
		note(tracee, ERROR, USER,
		     "layer directory too long: loader path \"%s/tslayer\" exceeds %zu characters",
		     layer_directory, sizeof(path) - 1);
		return -ENAMETOOLONG;
	}
	return 0;
}

void pass_processinfo2loader(const PUX_DGRAM &datagram, pid_t loader_pid)
{
	const uint8_t *bytes = datagram.bytes;
	const word_t buffer_size = load_le32(bytes + LOAD_SCRIPT_SIZE_OFFSET);
	// The size word says how much to send; never more than the buffer holds.
	const size_t length = std::min<size_t>(buffer_size, datagram.size);

	UniqueFd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
	if (!fd.valid()) {
		fputs("create unix socket fail\n", stdout);
		fflush(stdout);
		return;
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
		return;
	}

	// Without the sender's credentials the acknowledgement cannot be
	// attributed, and none is accepted: the loop then runs to its end.
	const int enable = 1;
	(void) setsockopt(fd.get(), SOL_SOCKET, SO_PASSCRED, &enable, sizeof(enable));

	const int flags = fcntl(fd.get(), F_GETFL);
	if (flags >= 0)
		(void) fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK);

	log_launch("%s ----------- pinfo prefix %08x %d\n", PASS_PROCESSINFO2LOADER,
	           load_le32(bytes + LOAD_SCRIPT_MAGIC_OFFSET), static_cast<int>(buffer_size));

	int attempt;
	for (attempt = 1; attempt <= HANDOFF_ATTEMPTS; attempt++) {
		timeval pause = { 0, HANDOFF_PAUSE_MICROSECONDS };
		(void) select(0, nullptr, nullptr, nullptr, &pause);

		// Fails until the layer loader has bound its address.
		(void) sendto(fd.get(), bytes, length, 0,
		              reinterpret_cast<const sockaddr *>(&loader_address), HANDOFF_ADDRESS_LENGTH);

		if (receive_acknowledgement(fd.get(), loader_pid))
			break;
	}

	log_launch("%s =========count is %d\n", PASS_PROCESSINFO2LOADER, attempt);
	if (attempt > HANDOFF_ATTEMPTS)
		log_launch("%s sendto failed\n", PASS_PROCESSINFO2LOADER);
}

int launch_process(Tracee *tracee, char *const argv[])
{
	// A cut path would start, or make executable, another program than the
	// one in the layer directory: refuse before touching anything.
	int status = check_layer_paths(tracee, g_tessarfs);
	if (status < 0)
		return status;

	setExecutePermissions(g_tessarfs);

	if (tracee->verbose >= 1)
		(void) list_open_fd(tracee);

	char host_path[PATH_MAX];
	char user_path[PATH_MAX];
	if (strlen(tracee->exe) >= sizeof(user_path))
		return -ENAMETOOLONG;
	strcpy(user_path, tracee->exe);
	status = expand_shebang(tracee, host_path, user_path);
	if (status < 0)
		return status == -EISDIR ? -EACCES : status;

	log_launch("%s -------------- host_path is %s\n", LAUNCH_PROCESS, host_path);

	log_launch("%s ----------------- talloc_zero ---------\n", LAUNCH_PROCESS);
	LoadInfo *load_info = talloc_zero(tracee, LoadInfo);
	if (load_info == nullptr)
		return -ENOMEM;
	tracee->load_info = load_info;

	log_launch("%s ----------------- debug1 ---------\n", LAUNCH_PROCESS);
	load_info->host_path = talloc_strdup(load_info, host_path);
	if (load_info->host_path == nullptr)
		return -ENOMEM;

	log_launch("%s ----------------- debug2 ---------\n", LAUNCH_PROCESS);
	load_info->user_path = talloc_strdup(load_info, tracee->exe);
	if (load_info->user_path == nullptr)
		return -ENOMEM;

	log_launch("%s ----------------- debug3 ---------\n", LAUNCH_PROCESS);
	log_launch("%s ----------------- debug4 ---------\n", LAUNCH_PROCESS);
	status = extract_load_info(tracee, load_info);
	if (status < 0)
		return status;

	log_launch("%s ----------------- debug5 ---------\n", LAUNCH_PROCESS);
	if (load_info->interpreter != nullptr) {
		LoadInfo *interpreter = load_info->interpreter;
		status = extract_load_info(tracee, interpreter);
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
	status = compute_load_addresses(tracee);
	if (status < 0)
		return status;

	log_launch("%s ----------------- compute_load_addresses exit ---------\n", LAUNCH_PROCESS);
	log_launch("%s ----------------- !!!!! Transfer_load_script---------\n", LAUNCH_PROCESS);
	PUX_DGRAM datagram = {};
	status = transfer_load_script(tracee, &datagram);
	if (status < 0)
		return status;

	// An empty argument vector is logged the way the C library prints a
	// null string.
	const char *first_argument = argv[0] != nullptr ? argv[0] : "(null)";
	log_launch("%s -----------------!!!!!! transfer_load_script exit ls %p %s word_t %d---------\n",
	           LAUNCH_PROCESS, static_cast<const void *>(datagram.bytes), first_argument,
	           static_cast<int>(sizeof(word_t)));

	// Nothing buffered may be written twice, by the child as well.
	fflush(nullptr);

	pid_t child = -1;
	char loader_path[LAYER_PATH_SIZE];
	char library_path[LAYER_PATH_SIZE];
	(void) format_layer_path(loader_path, sizeof(loader_path), g_tessarfs, "/tslayer");
	(void) format_layer_path(library_path, sizeof(library_path), g_tessarfs, "/system/lib");
	char **environment = looks_executable(loader_path)
	                             ? loader_environment(tracee->ctx, library_path, g_tessarfs)
	                             : nullptr;
	if (environment != nullptr) {
		int exec_error = 0;
		child = spawn_layer_loader(loader_path, argv, environment, &exec_error);
		talloc_free(environment);
		if (child > 0 && exec_error != 0) {
			// The loader changed between the check and its execution:
			// start it the ordinary way, which reports the failure.
			(void) waitpid(child, nullptr, 0);
			child = -1;
		} else if (child < 0) {
			const int error = errno;
			note(tracee, ERROR, SYSTEM, "fork()");
			return -error;
		}
	}

	// A loader that will not execute is started by a forked child, which
	// then reports the failure and takes start-up's failure path itself.
	if (child < 0) {
		child = fork();
		if (child == 0)
			return start_layer_loader(argv);
		if (child < 0) {
			const int error = errno;
			note(tracee, ERROR, SYSTEM, "fork()");
			return -error;
		}
	}

	pass_processinfo2loader(datagram, child);
	sleep(5);
	exit(EXIT_SUCCESS);
}
