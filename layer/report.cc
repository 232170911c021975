/*
 * Formats messages without allocating. set_reason fills a Reason's fixed buffer, which a caller
 * prints later. report builds one prefixed, newline-ended line on the stack and writes it to
 * standard error.
 */
#include "layer/report.h"

#include <cstdarg>

#include "layer/format.h"
#include "layer/rt.h"

namespace {

constexpr int STANDARD_ERROR = 2;

} // namespace

void set_reason(Reason *reason, const char *format, ...)
{
	va_list arguments;
	va_start(arguments, format);
	vformat_text(reason->text, sizeof(reason->text), format, arguments);
	va_end(arguments);
}

void report(const char *format, ...)
{
	char line[512];
	size_t length = format_text(line, sizeof(line), "tslayer: ");
	va_list arguments;
	va_start(arguments, format);
	length += vformat_text(line + length, sizeof(line) - length, format, arguments);
	va_end(arguments);
	// A cut message still ends its line.
	if (length > sizeof(line) - 2)
		length = sizeof(line) - 2;
	line[length++] = '\n';
	const char *cursor = line;
	while (length > 0) {
		const long count = rt::write(STANDARD_ERROR, cursor, length);
		// An error or a zero count ends the write, and the rest of the line is dropped.
		if (count <= 0)
			return;
		cursor += count;
		length -= static_cast<size_t>(count);
	}
}
