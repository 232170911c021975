#ifndef BRISEL_CONTRACT_INTEGERS_H
#define BRISEL_CONTRACT_INTEGERS_H

#include <cstdint>
#include <cstring>

// Explicit little-endian, unaligned-safe accessors: ELF fields and datagram
// fields are read and written through these so that the same bytes come out
// on a 64-bit host and on 32-bit ARM.

inline uint16_t load_le16(const void *p)
{
	const auto *b = static_cast<const uint8_t *>(p);
	return static_cast<uint16_t>(b[0] | (b[1] << 8));
}

inline uint32_t load_le32(const void *p)
{
	const auto *b = static_cast<const uint8_t *>(p);
	return static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
	       (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24);
}

inline uint64_t load_le64(const void *p)
{
	const auto *b = static_cast<const uint8_t *>(p);
	return static_cast<uint64_t>(load_le32(b)) | (static_cast<uint64_t>(load_le32(b + 4)) << 32);
}

inline void store_le16(void *p, uint16_t v)
{
	auto *b = static_cast<uint8_t *>(p);
	b[0] = static_cast<uint8_t>(v);
	b[1] = static_cast<uint8_t>(v >> 8);
}

inline void store_le32(void *p, uint32_t v)
{
	auto *b = static_cast<uint8_t *>(p);
	for (int i = 0; i < 4; i++)
		b[i] = static_cast<uint8_t>(v >> (8 * i));
}

inline void store_le64(void *p, uint64_t v)
{
	store_le32(p, static_cast<uint32_t>(v));
	store_le32(static_cast<uint8_t *>(p) + 4, static_cast<uint32_t>(v >> 32));
}

#endif
