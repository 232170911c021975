#include "lib/strtonum.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

int32_t strtol32(const char *text, char **end, int base, bool *out_of_range)
{
	const int saved_errno = errno;
	errno = 0;
	const long long value = strtoll(text, end, base);
	const bool overflow = errno == ERANGE;
	errno = saved_errno;

	*out_of_range = true;
	if (overflow)
		return value < 0 ? INT32_MIN : INT32_MAX;
	if (value > INT32_MAX)
		return INT32_MAX;
	if (value < INT32_MIN)
		return INT32_MIN;
	*out_of_range = false;
	return static_cast<int32_t>(value);
}

uint32_t strtoul32(const char *text, char **end, int base, bool *out_of_range)
{
	*out_of_range = false;

	// The sign is taken here so that the magnitude alone is converted: the
	// target saturates on the magnitude before negating it.
	const char *cursor = text;
	while (isspace(static_cast<unsigned char>(*cursor)))
		cursor++;
	const bool negative = *cursor == '-';
	if (*cursor == '-' || *cursor == '+')
		cursor++;

	// strtoull would skip a second run of blanks or a second sign, which
	// strtoul does not accept after the first sign.
	if (isspace(static_cast<unsigned char>(*cursor)) || *cursor == '-' || *cursor == '+') {
		if (end != nullptr)
			*end = const_cast<char *>(text);
		return 0;
	}

	const int saved_errno = errno;
	errno = 0;
	char *stop = nullptr;
	const unsigned long long magnitude = strtoull(cursor, &stop, base);
	const bool overflow = errno == ERANGE;
	errno = saved_errno;

	if (stop == cursor) {
		if (end != nullptr)
			*end = const_cast<char *>(text);
		return 0;
	}
	if (end != nullptr)
		*end = stop;

	if (overflow || magnitude > UINT32_MAX) {
		*out_of_range = true;
		return UINT32_MAX;
	}
	const auto value = static_cast<uint32_t>(magnitude);
	return negative ? static_cast<uint32_t>(0u - value) : value;
}
