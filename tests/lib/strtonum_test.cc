/*
 * Tests strtol32 and strtoul32, which parse text into 32-bit integers, against tables of inputs.
 * Each row checks the returned value, the out-of-range flag, how many characters were consumed and
 * that errno is left as it was. Overflowing text saturates at the type's limit and sets the flag.
 * Where long is 32 bits, the C library's strtol or strtoul must agree on value, end pointer and
 * ERANGE.
 */
#include "lib/strtonum.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>

namespace {

// One table row: the text, the base, the expected result, the expected out-of-range flag, and how
// many characters the parse should consume (0 when no number is found).
struct SignedCase {
	const char *text;
	int base;
	int32_t value;
	bool out_of_range;
	size_t consumed;
};

constexpr SignedCase signed_cases[] = {
	{ "0", 10, 0, false, 1 },
	{ "2147483647", 10, INT32_MAX, false, 10 },
	{ "2147483648", 10, INT32_MAX, true, 10 },
	{ "-2147483648", 10, INT32_MIN, false, 11 },
	{ "-2147483649", 10, INT32_MIN, true, 11 },
	{ "99999999999999999999999", 10, INT32_MAX, true, 23 },
	{ "-99999999999999999999999", 10, INT32_MIN, true, 24 },
	{ "  +12abc", 10, 12, false, 5 },
	{ "-1:-1", 10, -1, false, 2 },
	{ "abc", 10, 0, false, 0 },
	{ "", 10, 0, false, 0 },
	{ "-", 10, 0, false, 0 },
	{ "1f\\", 16, 31, false, 2 },
	{ "0x1F\\", 16, 31, false, 4 },
	{ "7fffffff", 16, INT32_MAX, false, 8 },
	{ "80000000", 16, INT32_MAX, true, 8 },
	{ "-80000000", 16, INT32_MIN, false, 9 },
	{ "0x", 16, 0, false, 1 },
};

TEST(Strtol32, TargetRanges)
{
	for (const SignedCase &c : signed_cases) {
		SCOPED_TRACE(c.text);
		char *end = nullptr;
		// Starts as the opposite of the expected flag, so a function that never writes the flag
		// fails.
		bool out_of_range = !c.out_of_range;
		// No parse sets this value, so the later check shows errno comes back unchanged.
		errno = 1234;
		EXPECT_EQ(strtol32(c.text, &end, c.base, &out_of_range), c.value);
		EXPECT_EQ(out_of_range, c.out_of_range);
		EXPECT_EQ(static_cast<size_t>(end - c.text), c.consumed);
		EXPECT_EQ(errno, 1234);

		// On the 32-bit target itself the library must agree.
		if constexpr (sizeof(long) == 4) {
			errno = 0;
			char *library_end = nullptr;
			EXPECT_EQ(strtol(c.text, &library_end, c.base), c.value);
			EXPECT_EQ(errno == ERANGE, c.out_of_range);
			EXPECT_EQ(library_end, end);
		}
	}
}

struct UnsignedCase {
	const char *text;
	uint32_t value;
	bool out_of_range;
	size_t consumed;
};

// Negative texts wrap modulo 2^32 as strtoul does: "-4294967295" gives 2^32 - 4294967295 = 1 and
// "-1" gives UINT32_MAX. "-4294967296" has a magnitude beyond UINT32_MAX, so it saturates and sets
// the flag.
constexpr UnsignedCase unsigned_cases[] = {
	{ "4294967295", UINT32_MAX, false, 10 },
	{ "4294967296", UINT32_MAX, true, 10 },
	{ "18446744073709551616", UINT32_MAX, true, 20 },
	{ "-1", UINT32_MAX, false, 2 },
	{ "-4294967295", 1, false, 11 },
	{ "-4294967296", UINT32_MAX, true, 11 },
	{ " 7.", 7, false, 2 },
	{ "+7", 7, false, 2 },
	{ "- 7", 0, false, 0 },
	{ "+-7", 0, false, 0 },
	{ "x", 0, false, 0 },
	{ ".5", 0, false, 0 },
	{ "12.3", 12, false, 2 },
};

TEST(Strtoul32, TargetRanges)
{
	for (const UnsignedCase &c : unsigned_cases) {
		SCOPED_TRACE(c.text);
		char *end = nullptr;
		bool out_of_range = !c.out_of_range;
		errno = 1234;
		EXPECT_EQ(strtoul32(c.text, &end, 10, &out_of_range), c.value);
		EXPECT_EQ(out_of_range, c.out_of_range);
		EXPECT_EQ(static_cast<size_t>(end - c.text), c.consumed);
		EXPECT_EQ(errno, 1234);

		if constexpr (sizeof(unsigned long) == 4) {
			errno = 0;
			char *library_end = nullptr;
			EXPECT_EQ(strtoul(c.text, &library_end, 10), c.value);
			EXPECT_EQ(errno == ERANGE, c.out_of_range);
			EXPECT_EQ(library_end, end);
		}
	}
}

// end may be null, and the flag is still written, here cleared from true.
TEST(Strtonum, EndMayBeOmitted)
{
	bool out_of_range = true;
	EXPECT_EQ(strtol32("-5", nullptr, 10, &out_of_range), -5);
	EXPECT_FALSE(out_of_range);
	EXPECT_EQ(strtoul32("x", nullptr, 10, &out_of_range), 0u);
	EXPECT_FALSE(out_of_range);
}

} // namespace
