#include "layer/handoff.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "lib/integers.h"
#include "lib/handoff.h"

namespace {

int64_t now_ms()
{
	timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

} // namespace

int open_handoff_socket(pid_t launcher, UniqueFd *socket_fd)
{
	UniqueFd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
	if (!fd.valid())
		return -errno;
	// With credentials on every datagram the loader can tell the launcher's
	// script from anyone else's.
	const int on = 1;
	if (setsockopt(fd.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)) != 0)
		return -errno;
	sockaddr_un address;
	make_handoff_address(&address, HANDOFF_LOADER_NAME, launcher);
	if (bind(fd.get(), reinterpret_cast<const sockaddr *>(&address), HANDOFF_ADDRESS_LENGTH) != 0)
		return -errno;
	*socket_fd = std::move(fd);
	return 0;
}

int receive_from_launcher(int socket_fd, pid_t launcher, uint8_t *buffer, size_t capacity, int timeout_ms,
                          size_t *received)
{
	const int64_t deadline = now_ms() + timeout_ms;
	for (;;) {
		const int64_t left = deadline - now_ms();
		if (left <= 0)
			return -ETIMEDOUT;
		pollfd ready = { socket_fd, POLLIN, 0 };
		const int polled = poll(&ready, 1, static_cast<int>(left));
		if (polled < 0) {
			if (errno == EINTR)
				continue;
			return -errno;
		}
		if (polled == 0)
			continue;

		HandoffReceipt receipt(buffer, capacity);
		// MSG_TRUNC makes the call return the datagram's real length, so a
		// script too long for the buffer is noticed rather than cut.
		const ssize_t length = recvmsg(socket_fd, &receipt.message, MSG_TRUNC | MSG_DONTWAIT);
		if (length < 0) {
			if (errno == EINTR || errno == EAGAIN)
				continue;
			return -errno;
		}
		if (handoff_sender(receipt) != launcher)
			continue;
		*received = static_cast<size_t>(length);
		return static_cast<size_t>(length) > capacity ? -EMSGSIZE : 0;
	}
}

int acknowledge(int socket_fd, pid_t launcher)
{
	sockaddr_un address;
	make_handoff_address(&address, HANDOFF_LAUNCHER_NAME, launcher);
	uint8_t answer[4];
	store_le32(answer, HANDOFF_ACK_WORD);
	// The launcher polls without blocking; neither may the loader wait on it.
	const ssize_t sent = sendto(socket_fd, answer, sizeof(answer), MSG_DONTWAIT,
	                            reinterpret_cast<const sockaddr *>(&address), HANDOFF_ADDRESS_LENGTH);
	if (sent < 0)
		return -errno;
	return sent == sizeof(answer) ? 0 : -EIO;
}
