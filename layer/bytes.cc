#include "layer/rt.h"

// Byte by byte: the loader copies a few kilobytes at most (the new stack,
// the cleared end of a segment), and simple loops cannot go wrong on
// alignment. The file is compiled without the optimisation that turns such
// loops back into calls of memcpy and memset, which here are these very
// functions.

namespace rt {

void *copy_bytes(void *to, const void *from, size_t size)
{
	auto *out = static_cast<unsigned char *>(to);
	const auto *in = static_cast<const unsigned char *>(from);
	for (size_t i = 0; i < size; i++)
		out[i] = in[i];
	return to;
}

void *move_bytes(void *to, const void *from, size_t size)
{
	auto *out = static_cast<unsigned char *>(to);
	const auto *in = static_cast<const unsigned char *>(from);
	// Copying downwards from the end when the destination lies above the
	// source, so that an overlapping source is read before it is written.
	if (out > in && out < in + size) {
		for (size_t i = size; i > 0; i--)
			out[i - 1] = in[i - 1];
		return to;
	}
	return copy_bytes(to, from, size);
}

void *fill_bytes(void *to, int value, size_t size)
{
	auto *out = static_cast<unsigned char *>(to);
	for (size_t i = 0; i < size; i++)
		out[i] = static_cast<unsigned char>(value);
	return to;
}

int compare_bytes(const void *a, const void *b, size_t size)
{
	const auto *left = static_cast<const unsigned char *>(a);
	const auto *right = static_cast<const unsigned char *>(b);
	for (size_t i = 0; i < size; i++) {
		if (left[i] != right[i])
			return left[i] < right[i] ? -1 : 1;
	}
	return 0;
}

const void *find_byte(const void *bytes, int value, size_t size)
{
	const auto *in = static_cast<const unsigned char *>(bytes);
	for (size_t i = 0; i < size; i++) {
		if (in[i] == static_cast<unsigned char>(value))
			return in + i;
	}
	return nullptr;
}

bool same_text(const char *a, const char *b)
{
	while (*a != '\0' && *a == *b) {
		a++;
		b++;
	}
	return *a == *b;
}

size_t text_length(const char *text)
{
	size_t length = 0;
	while (text[length] != '\0')
		length++;
	return length;
}

} // namespace rt

#if defined(TSLAYER_FREESTANDING)
// What the compiler calls for copies, clearing and comparisons of its own
// (structure assignments, zero-initialised arrays, string_view), and what
// the loader's code calls by the C names. The tests take them from the C
// library instead.
extern "C" {

void *memcpy(void *to, const void *from, size_t size)
{
	return rt::copy_bytes(to, from, size);
}

void *memmove(void *to, const void *from, size_t size)
{
	return rt::move_bytes(to, from, size);
}

void *memset(void *to, int value, size_t size)
{
	return rt::fill_bytes(to, value, size);
}

int memcmp(const void *a, const void *b, size_t size)
{
	return rt::compare_bytes(a, b, size);
}

void *memchr(const void *bytes, int value, size_t size)
{
	return const_cast<void *>(rt::find_byte(bytes, value, size));
}

size_t strlen(const char *text)
{
	return rt::text_length(text);
}

#if defined(__arm__)
// The compiler's run-time library (libgcc) ends a division by zero through
// these; its own versions would raise SIGFPE through the C library. The
// loader divides only by page sizes and constants.
int __aeabi_idiv0(int result)
{
	return result;
}

long long __aeabi_ldiv0(long long result)
{
	return result;
}
#endif

} // extern "C"
#endif
