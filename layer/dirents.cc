/*
 * Walks a batch of getdents or getdents64 records, reading each record's length and name at fixed
 * offsets, and compacts in place the records that the hide callback does not select, keeping their
 * order.
 */
#include "layer/dirents.h"

#include "layer/rt.h"

namespace {

// The offsets of the records' fields on this machine.
constexpr size_t DIRENT64_RECLEN = 16;
constexpr size_t DIRENT64_NAME = 19;
constexpr size_t DIRENT_RECLEN = 2 * sizeof(unsigned long);
// With an 8-byte unsigned long the name begins at 18; with a 4-byte one, at 10.
constexpr size_t DIRENT_NAME = DIRENT_RECLEN + 2;

size_t name_length(const uint8_t *name, size_t room)
{
	size_t length = 0;
	// Bounded by `room`, so a name with no NUL inside its record stops at the record's end.
	while (length < room && name[length] != 0)
		length++;
	return length;
}

} // namespace

size_t remove_dirents(uint8_t *buffer, size_t length, DirentForm form,
                      bool (*hide)(const char *name, size_t name_length))
{
	const size_t reclen_at = form == DirentForm::Dirent64 ? DIRENT64_RECLEN : DIRENT_RECLEN;
	const size_t name_at = form == DirentForm::Dirent64 ? DIRENT64_NAME : DIRENT_NAME;
	size_t read = 0;
	size_t written = 0;
	while (read < length) {
		if (length - read < name_at)
			break;
		// Two little-endian bytes: 0x18 then 0x00 give 24.
		const size_t reclen = buffer[read + reclen_at] |
		                      static_cast<size_t>(buffer[read + reclen_at + 1]) << 8;
		if (reclen < name_at || reclen > length - read)
			break;
		const auto *name = buffer + read + name_at;
		if (hide(reinterpret_cast<const char *>(name), name_length(name, reclen - name_at))) {
			read += reclen;
			continue;
		}
		// Records overlap once one is hidden, hence move_bytes.
		if (written != read)
			rt::move_bytes(buffer + written, buffer + read, reclen);
		read += reclen;
		written += reclen;
	}
	// What the walk could not take stays, after the records kept.
	if (read < length && written != read)
		rt::move_bytes(buffer + written, buffer + read, length - read);
	// For records of 24, 24 and 40 bytes with the second hidden and 12 bytes left over, this
	// returns 64 + 12 = 76.
	return written + (length - read);
}
