#include "cli/note.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/errno_text.h"
#include "tracee/tracee.h"

const char *global_tool_name = nullptr;
int global_verbose_level = 0;

void note(const Tracee *tracee, Severity severity, Origin origin, const char *format, ...)
{
	// Read errno first: a SYSTEM message reports the failure of the call
	// made right before this one.
	const int saved_errno = errno;

	const char *tool_name = tracee != nullptr ? tracee->tool_name : global_tool_name;
	const int verbose = tracee != nullptr ? tracee->verbose : global_verbose_level;
	if (tool_name == nullptr)
		tool_name = "";

	if (verbose < 0 && severity != ERROR)
		return;

	const char *prefix = severity == ERROR ? "error" : severity == WARNING ? "warning" : "info";

	flockfile(stderr);
	fprintf(stderr, "%s %s: ", tool_name, prefix);
	va_list arguments;
	va_start(arguments, format);
	vfprintf(stderr, format, arguments);
	va_end(arguments);
	if (origin == SYSTEM)
		fprintf(stderr, ": %s\n", errno_text(saved_errno));
	else
		fputc('\n', stderr);
	funlockfile(stderr);

	errno = saved_errno;
}
