/*
 * Formats diagnostic lines on standard error: note and note_error both pass through write_note,
 * differing only in whether the appended error code is the saved errno or a given value. The tool
 * name and verbosity come from the tracee, or from the two globals when it is null. Both restore
 * errno afterward, since the printing calls may change it.
 */
#include "cli/note.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/errno_text.h"
#include "tracee/tracee.h"

const char *global_tool_name = nullptr;
int global_verbose_level = 0;

namespace {

/// Writes one line, ended with the text of the errno value `error` when
/// `with_error`.
void write_note(const Tracee *tracee, Severity severity, bool with_error, int error,
                const char *format, va_list arguments)
{
	const char *tool_name = tracee != nullptr ? tracee->tool_name : global_tool_name;
	const int verbose = tracee != nullptr ? tracee->verbose : global_verbose_level;
	if (tool_name == nullptr)
		tool_name = "";

	// A negative verbosity drops warnings and information; errors are always written.
	if (verbose < 0 && severity != ERROR)
		return;

	const char *prefix = severity == ERROR ? "error" : severity == WARNING ? "warning" : "info";

	// Holding the stream lock keeps the pieces of one line together when several threads write at
	// once.
	flockfile(stderr);
	fprintf(stderr, "%s %s: ", tool_name, prefix);
	vfprintf(stderr, format, arguments);
	if (with_error)
		fprintf(stderr, ": %s\n", errno_text(error));
	else
		fputc('\n', stderr);
	funlockfile(stderr);
}

} // namespace

void note(const Tracee *tracee, Severity severity, Origin origin, const char *format, ...)
{
	// Read errno first: a SYSTEM message reports the failure of the call
	// made right before this one.
	const int saved_errno = errno;
	va_list arguments;
	va_start(arguments, format);
	write_note(tracee, severity, origin == SYSTEM, saved_errno, format, arguments);
	va_end(arguments);
	errno = saved_errno;
}

void note_error(const Tracee *tracee, Severity severity, int error, const char *format, ...)
{
	const int saved_errno = errno;
	va_list arguments;
	va_start(arguments, format);
	write_note(tracee, severity, true, error, format, arguments);
	va_end(arguments);
	errno = saved_errno;
}

const char *status_text(int status)
{
	return errno_text(-status);
}
