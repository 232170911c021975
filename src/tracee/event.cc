#include "tracee/event.h"

#include <fcntl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "cli/note.h"
#include "execve/load_script.h"
#include "lib/fd.h"
#include "lib/integers.h"
#include "platform/android_log.h"
#include "tracee/handoff.h"

namespace {

constexpr int HANDOFF_ATTEMPTS = 1000;
constexpr long HANDOFF_PAUSE_MICROSECONDS = 10;

/// Formats "<layer_directory><suffix>" into `buffer`; false when it does not
/// fit. A cut path would name another file than the one meant.
[[nodiscard]] bool format_layer_path(char *buffer, size_t size, const char *layer_directory,
                                     const char *suffix)
{
	const int length = snprintf(buffer, size, "%s%s", layer_directory, suffix);
	return length >= 0 && static_cast<size_t>(length) < size;
}

/// Whether the datagram waiting on `fd` is the acknowledgement, sent by the
/// process `loader_pid` as the kernel reports it. Consumes one datagram.
[[nodiscard]] bool receive_acknowledgement(int fd, pid_t loader_pid)
{
	uint8_t word[4] = {};
	iovec data = { word, sizeof(word) };
	alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
	msghdr message = {};
	message.msg_iov = &data;
	message.msg_iovlen = 1;
	message.msg_control = control;
	message.msg_controllen = sizeof(control);

	// A longer datagram is cut to its first four bytes; a shorter one
	// cannot hold the word at all.
	const ssize_t received = recvmsg(fd, &message, 0);
	if (received < static_cast<ssize_t>(sizeof(word)))
		return false;
	if (load_le32(word) != HANDOFF_ACK_WORD)
		return false;

	// Any local process may send to the launcher's abstract address: only
	// the child that is becoming the layer loader may end the hand-off.
	for (cmsghdr *header = CMSG_FIRSTHDR(&message); header != nullptr;
	     header = CMSG_NXTHDR(&message, header)) {
		if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_CREDENTIALS ||
		    header->cmsg_len < CMSG_LEN(sizeof(ucred)))
			continue;
		ucred credentials;
		memcpy(&credentials, CMSG_DATA(header), sizeof(credentials));
		return credentials.pid == loader_pid;
	}
	return false;
}

} // namespace

void setExecutePermissions(const char *layer_directory)
{
	char directory[LAYER_TOOL_PATH_SIZE];
	const bool directory_fits =
		format_layer_path(directory, sizeof(directory), layer_directory, "/system/bin");

	for (const char *name : criticalFiles) {
		char path[LAYER_TOOL_PATH_SIZE];
		if (!directory_fits ||
		    snprintf(path, sizeof(path), "%s/%s", directory, name) >= static_cast<int>(sizeof(path))) {
			fprintf(stderr, "Warning: Failed to set execute permission for %s/system/bin/%s: %s\n",
			        layer_directory, name, strerror(ENAMETOOLONG));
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

void pass_processinfo2loader(const void *datagram, pid_t loader_pid)
{
	const auto *bytes = static_cast<const uint8_t *>(datagram);
	const word_t buffer_size = load_le32(bytes + LOAD_SCRIPT_SIZE_OFFSET);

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

	android_log_print(ANDROID_LOG_DEBUG, BRISEL_LOG_TAG, "%s ----------- pinfo prefix %08x %d\n",
	                  __func__, load_le32(bytes + LOAD_SCRIPT_MAGIC_OFFSET),
	                  static_cast<int>(buffer_size));

	int attempt;
	for (attempt = 1; attempt <= HANDOFF_ATTEMPTS; attempt++) {
		timeval pause = { 0, HANDOFF_PAUSE_MICROSECONDS };
		(void) select(0, nullptr, nullptr, nullptr, &pause);

		// Fails until the layer loader has bound its address.
		(void) sendto(fd.get(), bytes, buffer_size, 0,
		              reinterpret_cast<const sockaddr *>(&loader_address), HANDOFF_ADDRESS_LENGTH);

		if (receive_acknowledgement(fd.get(), loader_pid))
			break;
	}

	android_log_print(ANDROID_LOG_DEBUG, BRISEL_LOG_TAG, "%s =========count is %d\n", __func__,
	                  attempt);
	if (attempt > HANDOFF_ATTEMPTS)
		android_log_print(ANDROID_LOG_DEBUG, BRISEL_LOG_TAG, "%s sendto failed\n", __func__);
}
