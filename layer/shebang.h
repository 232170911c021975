#ifndef BRISEL_LAYER_SHEBANG_H
#define BRISEL_LAYER_SHEBANG_H

#include <cstddef>

/// The bytes of a script that the kernel looks at for its #! line
/// (BINPRM_BUF_SIZE), and so the room of each part.
inline constexpr size_t SCRIPT_LINE_MAX = 256;

/// The #! line of a script as the kernel reads it from the first `size`
/// bytes of the file (at most SCRIPT_LINE_MAX are looked at): the line ends
/// at LF, NUL or the end of those bytes; blanks (space, tab) around it are
/// dropped; the interpreter's path is its first word, the optional argument
/// all the rest, inner blanks kept. Writes both (the argument empty when
/// there is none) and returns 0, or returns -ENOEXEC when the bytes are no
/// #! line, name no interpreter, or fill the limit with a path that may go
/// on beyond it.
[[nodiscard]] int parse_script_line(const char *bytes, size_t size,
                                    char interpreter[SCRIPT_LINE_MAX],
                                    char argument[SCRIPT_LINE_MAX]);

#endif
