#ifndef BRISEL_PLATFORM_CHMOD_H
#define BRISEL_PLATFORM_CHMOD_H

#include <sys/types.h>

/// Sets the mode of `path` (relative to `dir_fd`, as fchmodat takes it) to
/// `mode`, unless `path` names a symbolic link: a link is never followed and
/// its own mode is left as it is, with -ELOOP as the answer. Returns 0 or a
/// negative errno.
///
/// This is fchmodat(..., AT_SYMLINK_NOFOLLOW) made of calls that Android's
/// app filter allows: glibc implements that flag, on kernels without
/// fchmodat2, with the chmod system call, which the filter answers with
/// SIGSYS. Here the file is opened as a path only, checked not to be a link,
/// and changed through its /proc/self/fd entry, so the file that was checked
/// is the file that changes. Without /proc the change falls back to
/// fchmodat on the name just checked.
[[nodiscard]] int chmod_unless_link(int dir_fd, const char *path, mode_t mode);

#endif
