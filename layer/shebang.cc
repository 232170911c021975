/*
 * Splits a script's #! line into the interpreter path and optional argument, reading only the
 * given bytes and writing into the caller's two buffers.
 */
#include "layer/shebang.h"

#include <cerrno>

namespace {

bool is_blank(char c)
{
	return c == ' ' || c == '\t';
}

} // namespace

int parse_script_line(const char *bytes, size_t size, char interpreter[SCRIPT_LINE_MAX],
                      char argument[SCRIPT_LINE_MAX])
{
	// Cleared first, so both parts are empty strings on every -ENOEXEC return.
	interpreter[0] = '\0';
	argument[0] = '\0';
	if (size > SCRIPT_LINE_MAX)
		size = SCRIPT_LINE_MAX;
	if (size < 2 || bytes[0] != '#' || bytes[1] != '!')
		return -ENOEXEC;
	size_t end = 2;
	while (end < size && bytes[end] != '\n' && bytes[end] != '\0')
		end++;
	size_t name = 2;
	while (name < end && is_blank(bytes[name]))
		name++;
	size_t name_end = name;
	while (name_end < end && !is_blank(bytes[name_end]))
		name_end++;
	// A line cut by the limit whose name reaches the limit: the name may be
	// longer than what was read.
	if (end == size && size == SCRIPT_LINE_MAX && name_end == end)
		return -ENOEXEC;
	// Trailing blanks go: for "#! /bin/sh -e \n" end stops just after "-e", giving "/bin/sh" and
	// "-e".
	while (end > name_end && is_blank(bytes[end - 1]))
		end--;
	if (name == name_end)
		return -ENOEXEC;
	size_t i = 0;
	// Fits: the name is at most size - 2 bytes, below SCRIPT_LINE_MAX.
	for (size_t at = name; at < name_end; at++)
		interpreter[i++] = bytes[at];
	interpreter[i] = '\0';
	size_t arg = name_end;
	while (arg < end && is_blank(bytes[arg]))
		arg++;
	i = 0;
	for (size_t at = arg; at < end; at++)
		argument[i++] = bytes[at];
	argument[i] = '\0';
	return 0;
}
