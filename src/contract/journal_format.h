#ifndef BRISEL_CONTRACT_JOURNAL_FORMAT_H
#define BRISEL_CONTRACT_JOURNAL_FORMAT_H

#include <cstddef>

// The form of the journal of changes to the file system (path/journal.h
// says what it is for): its name, its lines and how a path is written in
// them. The launcher and the layer loader both write it, under the same
// lock, and both include this header; it calls nothing of the C library.
//
//   brisel-journal 1                         the first line
//   c SEQ KIND TYPE ORIGINAL SET PATH        a change is about to be made
//   i SEQ DEV INO SET                        the entry the change was made to
//   o SEQ PID START                          one more owner relies on it
//   r SEQ PID START                          that owner no longer does
//   d SEQ                                    the change is undone, or dropped
//
// SEQ, DEV, INO, PID and START are decimal; TYPE, ORIGINAL and SET are
// octal modes; PATH is the absolute host path, escaped by
// journal_escape_path. Each line ends with a newline; one without it was
// cut short and never happened.

/// The first line.
inline constexpr char JOURNAL_HEADER[] = "brisel-journal 1\n";

/// The file's name in the temporary base: this and the user's id in
/// decimal ("brisel-journal-1000").
inline constexpr char JOURNAL_NAME_PREFIX[] = "brisel-journal-";

/// The letter that begins each line, a blank after it.
inline constexpr char JOURNAL_CHANGE = 'c';
inline constexpr char JOURNAL_IDENTITY = 'i';
inline constexpr char JOURNAL_OWNER = 'o';
inline constexpr char JOURNAL_RELEASE = 'r';
inline constexpr char JOURNAL_DONE = 'd';

/// KIND: what a change is.
inline constexpr char JOURNAL_KIND_MODE = 'm';        ///< The mode of an existing entry.
inline constexpr char JOURNAL_KIND_PLACEHOLDER = 'p'; ///< An empty entry made in the guest root.
inline constexpr char JOURNAL_KIND_DIRECTORY = 'g'; ///< A private directory in the temporary base.

/// Writes `path` into `out` as a journal line holds it: the bytes up to
/// the blank, '%' and DEL as "%XX" (upper-case hexadecimal digits), the
/// others as they are. `out` has room for three bytes per byte of `path`
/// and a NUL. Returns the length written, the NUL not counted.
inline size_t journal_escape_path(const char *path, char *out)
{
	constexpr char DIGITS[] = "0123456789ABCDEF";
	size_t length = 0;
	for (const auto *p = reinterpret_cast<const unsigned char *>(path); *p != 0; p++) {
		if (*p <= ' ' || *p == '%' || *p == 0x7f) {
			out[length++] = '%';
			out[length++] = DIGITS[*p >> 4];
			out[length++] = DIGITS[*p & 15];
		} else {
			out[length++] = static_cast<char>(*p);
		}
	}
	out[length] = '\0';
	return length;
}

#endif
