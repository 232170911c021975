#include "tracee/script_sender.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "contract/handoff.h"
#include "contract/integers.h"
#include "contract/load_script.h"
#include "execve/exit.h"
#include "lib/clock.h"
#include "lib/fd.h"
#include "tracee/cleanup.h"
#include "tracee/launch_log.h"
#include "tracee/loader_process.h"

namespace {

/// Attempts made whatever the time they take; after them the hand-off goes
/// on only while the loader is alive and the time limit is not reached.
constexpr int HANDOFF_ATTEMPTS = 1000;
constexpr long HANDOFF_PAUSE_MICROSECONDS = 10;
/// The longest pause of the back-off that follows those attempts.
constexpr long HANDOFF_MAX_PAUSE_MICROSECONDS = 1000;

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

} // namespace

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
