#ifndef BRISEL_LAYER_FORMAT_H
#define BRISEL_LAYER_FORMAT_H

#include <cstdarg>
#include <cstddef>
#include <cstdint>

// The loader's text: its messages are formatted here rather than by a C
// library, which the loader does not have.

/// Writes the digits of `value` in `base` (2 to 16; lower-case letters, or
/// upper-case ones with `upper`) into `digits`, which holds 64 characters,
/// without a NUL. Returns their number, 1 for the value 0.
size_t number_text(uint64_t value, unsigned base, bool upper, char *digits);

/// Appends `text` to the NUL-terminated text in `buffer` of `size` bytes.
/// Returns false when it does not fit: what fits is there then, without a
/// NUL after it (a caller that knows it fits may pass over the result).
bool append_text(char *buffer, size_t size, const char *text);

/// Appends the decimal digits of `value` as append_text does.
bool append_number(char *buffer, size_t size, uint64_t value);

/// Formats as vsnprintf does for the conversions d, i, u, o, x, X, c, s, p
/// and %%, with the flags '-', '0', '+', ' ' and '#', a field width, a
/// precision (neither given as '*') and the length modifiers hh, h, l, ll,
/// j, z and t: writes at most `size` - 1 characters and a NUL into `out`
/// (nothing when `size` is 0) and returns the length of the whole text.
size_t vformat_text(char *out, size_t size, const char *format, va_list arguments);

/// vformat_text with the arguments given directly.
size_t format_text(char *out, size_t size, const char *format, ...)
	__attribute__((format(printf, 3, 4)));

/// The system's text for the error number `error`, as strerror gives it on
/// Linux ("No such file or directory"); "Unknown error <number>" for a
/// number without one, written into a buffer that the next such call reuses.
const char *error_text(int error);

#endif
