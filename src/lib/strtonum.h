#ifndef BRISEL_LIB_STRTONUM_H
#define BRISEL_LIB_STRTONUM_H

#include <cstdint>

// Text-to-number conversions with the ranges of the 32-bit target, where
// `long` has 32 bits. On a 64-bit host the library's strtol and strtoul
// convert to 64 bits, so values that the target reports as out of range (or
// saturates) would otherwise slip through or wrap differently.

/// strtol as the target performs it: leading white space and a sign are
/// accepted, text without digits gives 0 with `*end` at `text`. A value
/// outside [-2147483648, 2147483647] gives the nearer limit and sets
/// `*out_of_range`; otherwise `*out_of_range` is false. `end` may be nullptr.
/// errno is left unchanged.
int32_t strtol32(const char *text, char **end, int base, bool *out_of_range);

/// strtoul as the target performs it: leading white space and a sign are
/// accepted, a leading '-' negates the magnitude modulo 2^32, and a
/// magnitude above 4294967295 gives 4294967295 (whatever the sign) and sets
/// `*out_of_range`. Text without digits gives 0 with `*end` at `text`.
/// `end` may be nullptr. errno is left unchanged.
uint32_t strtoul32(const char *text, char **end, int base, bool *out_of_range);

#endif
