#ifndef BRISEL_LAYER_REPORT_H
#define BRISEL_LAYER_REPORT_H

#include <cstddef>

// The loader explains each refusal in one line. Checks fill a Reason so that
// they stay free of output (and testable); main prints it.

/// Why a step failed, one line without the "tslayer: " prefix.
struct Reason {
	char text[320];
};

/// Formats `format` into `reason` (cut to its size).
void set_reason(Reason *reason, const char *format, ...) __attribute__((format(printf, 2, 3)));

/// Writes "tslayer: <formatted text>\n" to standard error with one write
/// call, without allocating: it is used after the loader's memory has been
/// surveyed, when no new mapping may appear.
void report(const char *format, ...) __attribute__((format(printf, 1, 2)));

#endif
