#include "layer/report.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>

void set_reason(Reason *reason, const char *format, ...)
{
	va_list arguments;
	va_start(arguments, format);
	vsnprintf(reason->text, sizeof(reason->text), format, arguments);
	va_end(arguments);
}

void report(const char *format, ...)
{
	char line[512];
	size_t length = static_cast<size_t>(snprintf(line, sizeof(line), "tslayer: "));
	va_list arguments;
	va_start(arguments, format);
	const int written = vsnprintf(line + length, sizeof(line) - length, format, arguments);
	va_end(arguments);
	if (written > 0)
		length += static_cast<size_t>(written);
	// A cut message still ends its line.
	if (length > sizeof(line) - 2)
		length = sizeof(line) - 2;
	line[length++] = '\n';
	const char *cursor = line;
	while (length > 0) {
		const ssize_t count = write(STDERR_FILENO, cursor, length);
		if (count <= 0)
			return;
		cursor += count;
		length -= static_cast<size_t>(count);
	}
}
