#include "layer/receive_script.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>

#include "contract/handoff.h"
#include "contract/integers.h"

int open_handoff_socket(int launcher, rt::Fd *socket_fd)
{
	socket_fd->reset(rt::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
	if (!socket_fd->valid())
		return socket_fd->get();
	// With credentials on every datagram the loader can tell the launcher's
	// script from anyone else's.
	const int on = 1;
	int status = rt::set_socket_option(socket_fd->get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof(on));
	if (status < 0)
		return status;
	sockaddr_un address;
	make_handoff_address(&address, HANDOFF_LOADER_NAME, launcher);
	return rt::bind(socket_fd->get(), &address, HANDOFF_ADDRESS_LENGTH);
}

int receive_from_launcher(int socket_fd, int launcher, uint8_t *buffer, size_t capacity,
                          int timeout_ms, size_t *received)
{
	int64_t now = rt::monotonic_ms();
	if (now < 0)
		return static_cast<int>(now);
	const int64_t deadline = now + timeout_ms;
	for (;;) {
		now = rt::monotonic_ms();
		if (now < 0)
			return static_cast<int>(now);
		const int64_t left = deadline - now;
		if (left <= 0)
			return -ETIMEDOUT;
		pollfd ready = { socket_fd, POLLIN, 0 };
		const int polled = rt::poll(&ready, 1, static_cast<int>(left));
		if (polled == -EINTR || polled == 0)
			continue;
		if (polled < 0)
			return polled;

		HandoffReceipt receipt(buffer, capacity);
		// MSG_TRUNC makes the call return the datagram's real length, so a
		// script too long for the buffer is noticed rather than cut.
		const long length = rt::receive_message(socket_fd, &receipt.message,
		                                        MSG_TRUNC | MSG_DONTWAIT);
		if (length == -EINTR || length == -EAGAIN)
			continue;
		if (length < 0)
			return static_cast<int>(length);
		if (handoff_sender(receipt) != launcher)
			continue;
		*received = static_cast<size_t>(length);
		return static_cast<size_t>(length) > capacity ? -EMSGSIZE : 0;
	}
}

int acknowledge(int socket_fd, int launcher)
{
	sockaddr_un address;
	make_handoff_address(&address, HANDOFF_LAUNCHER_NAME, launcher);
	uint8_t answer[4];
	store_le32(answer, HANDOFF_ACK_WORD);
	// The launcher polls without blocking; neither may the loader wait on it.
	const long sent = rt::send_to(socket_fd, answer, sizeof(answer), MSG_DONTWAIT, &address,
	                              HANDOFF_ADDRESS_LENGTH);
	if (sent < 0)
		return static_cast<int>(sent);
	return sent == sizeof(answer) ? 0 : -EIO;
}
