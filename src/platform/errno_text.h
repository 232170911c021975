#ifndef BRISEL_PLATFORM_ERRNO_TEXT_H
#define BRISEL_PLATFORM_ERRNO_TEXT_H

/// The text of an errno value as glibc's strerror gives it, whatever the C
/// library of this build: every build prints the same diagnostics (musl's
/// texts differ for most codes; ELOOP reads "Symbolic link loop" there).
/// Codes outside the table read "Unknown error N", as in glibc; such a
/// text is kept per thread until the thread's next call.
[[nodiscard]] const char *errno_text(int error);

/// The highest code in the table (EHWPOISON).
inline constexpr int ERRNO_TEXT_LAST = 133;

#endif
