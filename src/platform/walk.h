#ifndef BRISEL_PLATFORM_WALK_H
#define BRISEL_PLATFORM_WALK_H

/// Opens `relative_path` beneath the directory `dir_fd` (AT_FDCWD: the
/// working directory) without following any symbolic link on the way: the
/// path is walked one component at a time, each opened with
/// openat(..., O_PATH | O_NOFOLLOW | O_CLOEXEC) relative to the one before
/// and looked at with fstat before the next step. Empty components (repeated
/// slashes) and "." are skipped; a trailing slash asks for a directory.
///
/// The form of the path is checked before anything is opened. Returns an
/// O_PATH, close-on-exec descriptor of what the last component
/// names (a file, a directory or any other kind, but never a link), which
/// the caller closes; or a negative errno, no descriptor left open:
///   -ELOOP         a component, the last one included, is a symbolic link;
///   -EXDEV         a component is "..", which could lead out of `dir_fd`
///                  (the answer of openat2's RESOLVE_BENEATH);
///   -EINVAL        the path is absolute, or names no component at all
///                  (empty, or only "." and slashes);
///   -ENOTDIR       a component before the last, or the last one when the
///                  path ends in a slash, is not a directory;
///   -ENAMETOOLONG  a component is longer than NAME_MAX;
///   otherwise the error of openat or fstat (-ENOENT, -EACCES, ...).
///
/// An O_PATH descriptor serves openat, fstat and fchdir and, through its
/// "/proc/self/fd/N" name, fchmodat; not read, write or fchmod. Mount points
/// are crossed as the kernel crosses them. Only openat, fstat (fstat64 on
/// 32-bit ARM) and close are called, all of which Android's app filter
/// allows. A link is refused wherever it is: a caller that wants the links of
/// a prefix it trusts followed opens that prefix itself and passes it as
/// `dir_fd`.
[[nodiscard]] int open_beneath_nofollow(int dir_fd, const char *relative_path);

#endif
