#ifndef BRISEL_TRACEE_HANDOFF_H
#define BRISEL_TRACEE_HANDOFF_H

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

// What the launcher and the layer loader share about the hand-off of the
// load script: the acknowledgement word and the abstract socket addresses.

/// First four bytes (little-endian) of the layer loader's answer.
inline constexpr uint32_t HANDOFF_ACK_WORD = 0x4b434c54; // "TLCK"

/// Every hand-off address is passed to the kernel with this length.
inline constexpr socklen_t HANDOFF_ADDRESS_LENGTH = 16;

inline constexpr const char *HANDOFF_LAUNCHER_NAME = "vexal_c";
inline constexpr const char *HANDOFF_LOADER_NAME = "vexal_s";

/// Fills `address` with the abstract address made of `name` (seven letters)
/// and the first six digits of `pid` (the launcher's process id).
inline void make_handoff_address(sockaddr_un *address, const char *name, pid_t pid)
{
	memset(address, 0, sizeof(*address));
	address->sun_family = AF_UNIX;
	memcpy(address->sun_path + 1, name, 7);
	char digits[16];
	int length = snprintf(digits, sizeof(digits), "%d", static_cast<int>(pid));
	if (length > 6)
		length = 6;
	if (length > 0)
		memcpy(address->sun_path + 8, digits, static_cast<size_t>(length));
}

#endif
