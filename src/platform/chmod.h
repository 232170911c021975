#ifndef BRISEL_PLATFORM_CHMOD_H
#define BRISEL_PLATFORM_CHMOD_H

#include <sys/types.h>

/// Sets the permission, set-id and sticky bits of the file open as `fd` to
/// those of `mode`, through the descriptor's "/proc/self/fd/N" name: the
/// file changed is the file that was opened (a path-only O_PATH descriptor
/// will do), whatever has happened to its names since. A descriptor opened
/// with O_NOFOLLOW on a link stands for the link itself, whose mode the
/// kernel does not change (-EOPNOTSUPP).
///
/// Made of calls that Android's app filter allows: fchmod refuses a
/// path-only descriptor, and glibc implements fchmodat(AT_SYMLINK_NOFOLLOW)
/// with the chmod call, which the filter answers with SIGSYS. Returns 0 or
/// a negative errno; -ENOENT when /proc is not mounted.
[[nodiscard]] int chmod_open_file(int fd, mode_t mode);

#endif
