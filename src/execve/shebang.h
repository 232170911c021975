#ifndef BRISEL_EXECVE_SHEBANG_H
#define BRISEL_EXECVE_SHEBANG_H

#include <climits>
#include <cstddef>

/// At most this many bytes of a script are examined, the "#!" included: an
/// interpreter path has at most 125 characters and an argument at most 123.
inline constexpr size_t SHEBANG_LINE_MAX = 127;
/// Size of the buffer that receives the optional interpreter argument.
inline constexpr size_t SHEBANG_ARGUMENT_SIZE = 128;

/// Parses the rest of a "#!" line from `fd`, positioned right after the
/// "#!". Stores the interpreter path in `user_path` and the optional
/// argument in `argument`, both NUL-terminated; either may be empty (an
/// empty path means there is no interpreter). Returns 0, -ENOEXEC when the
/// file ends with nothing but blanks after the "#!", or -errno of a read;
/// after a failure `user_path` holds whatever had been stored.
[[nodiscard]] int read_shebang_line(int fd, char user_path[PATH_MAX],
                                    char argument[SHEBANG_ARGUMENT_SIZE]);

#endif
