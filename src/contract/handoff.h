#ifndef BRISEL_CONTRACT_HANDOFF_H
#define BRISEL_CONTRACT_HANDOFF_H

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/un.h>

#include <cstddef>
#include <cstdint>

// What the launcher and the layer loader agree on for the hand-off of the
// load script (whose layout is in contract/load_script.h): the two abstract
// datagram addresses, the acknowledgement word, and how a receiver learns
// which process sent a datagram. Both programs include this header. It calls
// nothing of the C library, so that a loader built without one can use it.

/// First four bytes (little-endian) of the layer loader's answer.
inline constexpr uint32_t HANDOFF_ACK_WORD = 0x4b434c54; // "TLCK"

/// Every hand-off address is passed to the kernel with this length.
inline constexpr socklen_t HANDOFF_ADDRESS_LENGTH = 16;

/// The seven letters of each side's abstract name.
inline constexpr char HANDOFF_LAUNCHER_NAME[] = "vexal_c";
inline constexpr char HANDOFF_LOADER_NAME[] = "vexal_s";

/// Fills `address` with the abstract address made of `name` and the first
/// six characters of the decimal text of `pid` (the launcher's process id),
/// zero bytes after a shorter text.
inline void make_handoff_address(sockaddr_un *address, const char (&name)[8], pid_t pid)
{
	auto *bytes = reinterpret_cast<unsigned char *>(address);
	for (size_t i = 0; i < sizeof(*address); i++)
		bytes[i] = 0;
	address->sun_family = AF_UNIX;
	for (size_t i = 0; i < 7; i++)
		address->sun_path[1 + i] = name[i];

	// The text "%d" gives, written backwards first.
	char reversed[12];
	size_t length = 0;
	uint32_t value = pid < 0 ? 0u - static_cast<uint32_t>(pid) : static_cast<uint32_t>(pid);
	do {
		reversed[length++] = static_cast<char>('0' + value % 10);
		value /= 10;
	} while (value != 0);
	if (pid < 0)
		reversed[length++] = '-';
	for (size_t i = 0; i < length && i < 6; i++)
		address->sun_path[8 + i] = reversed[length - 1 - i];
}

/// A message header that receives one datagram into a caller's buffer, with
/// room for the sender's credentials that the kernel attaches when the
/// socket has SO_PASSCRED set. It points into itself: build it in place.
struct HandoffReceipt {
	HandoffReceipt(void *buffer, size_t capacity)
	{
		data.iov_base = buffer;
		data.iov_len = capacity;
		message.msg_name = nullptr;
		message.msg_namelen = 0;
		message.msg_iov = &data;
		message.msg_iovlen = 1;
		message.msg_control = control;
		message.msg_controllen = sizeof(control);
		message.msg_flags = 0;
	}
	HandoffReceipt(const HandoffReceipt &) = delete;
	HandoffReceipt &operator=(const HandoffReceipt &) = delete;

	iovec data;
	alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(ucred))];
	msghdr message;
};

/// The process id of the sender of the datagram last received into `receipt`,
/// from the credentials the kernel attached; -1 when there are none (the
/// socket did not ask for them, or they were cut).
inline pid_t handoff_sender(const HandoffReceipt &receipt)
{
	const msghdr &message = receipt.message;
	if ((message.msg_flags & MSG_CTRUNC) != 0)
		return -1;
	const auto *control = static_cast<const unsigned char *>(message.msg_control);
	size_t offset = 0;
	// The walk of CMSG_NXTHDR, written out: the C library's version of it is
	// a function that a loader without the library cannot call.
	while (offset + sizeof(cmsghdr) <= message.msg_controllen) {
		cmsghdr header;
		__builtin_memcpy(&header, control + offset, sizeof(header));
		if (header.cmsg_len < sizeof(cmsghdr) || offset + header.cmsg_len > message.msg_controllen)
			return -1;
		if (header.cmsg_level == SOL_SOCKET && header.cmsg_type == SCM_CREDENTIALS &&
		    header.cmsg_len >= CMSG_LEN(sizeof(ucred))) {
			ucred credentials;
			__builtin_memcpy(&credentials, control + offset + CMSG_LEN(0), sizeof(credentials));
			return credentials.pid;
		}
		offset += CMSG_ALIGN(header.cmsg_len);
	}
	return -1;
}

#endif
