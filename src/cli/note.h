#ifndef BRISEL_CLI_NOTE_H
#define BRISEL_CLI_NOTE_H

struct Tracee;

enum Severity { ERROR, WARNING, INFO };

enum Origin {
	SYSTEM,   ///< A failed system call whose error code is still in errno.
	INTERNAL, ///< Failures inside the system, and trace lines.
	USER,     ///< Problems caused by the command line, environment or guest.
};

/// Tool name for diagnostics without a tracee; nullptr until the option table is fetched.
extern const char *global_tool_name;
/// Verbosity for diagnostics without a tracee.
extern int global_verbose_level;

/// Writes one diagnostic line to standard error: "<tool> error: <message>",
/// followed for SYSTEM origin by ": " and the text of the current errno.
/// A negative verbosity silences everything but errors.
void note(const Tracee *tracee, Severity severity, Origin origin, const char *format, ...)
	__attribute__((format(printf, 4, 5)));

/// Writes the line as note does for a failed system call, followed by ": "
/// and the text of `error`, an errno value given rather than read: for a
/// failure that came back as a status. errno is left alone.
void note_error(const Tracee *tracee, Severity severity, int error, const char *format, ...)
	__attribute__((format(printf, 4, 5)));

/// The text of the failure `status`, a negative errno value, for messages.
[[nodiscard]] const char *status_text(int status);

#endif
