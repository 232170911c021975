#ifndef BRISEL_PATH_PATH_H
#define BRISEL_PATH_PATH_H

#include <climits>
#include <cstddef>
#include <initializer_list>

struct Tracee;

/// How two paths relate. Callers test "equal or ancestor" as a value below
/// PATH2_IS_PREFIX, so the numbering is part of the contract.
enum Comparison {
	PATHS_ARE_EQUAL = 0,
	PATH1_IS_PREFIX = 1,   ///< The first path is a proper ancestor of the second.
	PATH2_IS_PREFIX = 2,   ///< The second path is a proper ancestor of the first.
	PATHS_ARE_UNRELATED = 3,
};

/// How the component being resolved ends the path it belongs to.
enum Finality {
	NOT_FINAL = 0,
	FINAL_PLAIN = 1, ///< Last component, nothing after it.
	FINAL_SLASH = 2, ///< Last component followed by slashes only, or a final "..".
	FINAL_DOT = 3,   ///< The last component is ".".
};

/// Compares two absolute paths component-wise, byte-exact. Both lengths
/// must be greater than 0. One trailing slash of each path is ignored.
[[nodiscard]] Comparison compare_paths2(const char *path1, size_t length1, const char *path2,
                                        size_t length2);

/// compare_paths2 of two NUL-terminated paths.
[[nodiscard]] Comparison compare_paths(const char *path1, const char *path2);

/// Joins `pieces` (nullptr entries are skipped) into `result` with exactly
/// one '/' at each junction. The first piece may be `result` itself.
/// Returns 0, or -ENAMETOOLONG when the text would reach PATH_MAX - 1
/// characters; `result` then holds the pieces joined before the failure.
/// `count` must be the number of pieces.
[[nodiscard]] int join_path_list(size_t count, char result[PATH_MAX],
                                 std::initializer_list<const char *> pieces);

/// join_paths(count, result, piece...): `count` is the number of pieces
/// that follow, as in join_paths(2, result, directory, component).
template <typename... Pieces>
[[nodiscard]] int join_paths(size_t count, char result[PATH_MAX], Pieces... pieces)
{
	return join_path_list(count, result, { static_cast<const char *>(pieces)... });
}

/// Replaces the first `old_prefix_length` bytes of `path` by `new_prefix`.
/// Returns the new length of `path`, or -ENAMETOOLONG (path unchanged) when
/// the result would not fit in PATH_MAX bytes.
[[nodiscard]] int substitute_path_prefix(char path[PATH_MAX], size_t old_prefix_length,
                                         const char *new_prefix, size_t new_prefix_length);

/// Removes the finality marker ("/." or a trailing "/") that canonicalization
/// leaves at the end of a path.
void chop_finality(char *path);

/// Stores the host's current working directory. Returns 0 or -errno.
[[nodiscard]] int getcwd2(char result[PATH_MAX]);

/// Resolves `path` on the host, all links included. Returns 0 or -errno.
[[nodiscard]] int realpath2(char result[PATH_MAX], const char *path);

/// Translates the guest path `user_path` (relative to the tracee's guest
/// working directory) into the host path `result`, keeping the finality
/// marker. Announces TRANSLATION_START and TRANSLATION_END to the
/// extensions. Returns 0 or a negative errno (nothing is reported).
[[nodiscard]] int translate_path(Tracee *tracee, char result[PATH_MAX], const char *user_path,
                                 bool deref_final);

/// Turns the host path in `path` back into a guest path. `referrer`, when
/// given, is the host path of the symbolic link whose text `path` holds.
/// Returns the new length plus one when `path` was rewritten, 0 when it is
/// left unchanged, or a negative errno (-EPERM: a host path without a
/// place in the guest view, given no referrer).
[[nodiscard]] int detranslate_path(Tracee *tracee, char path[PATH_MAX], const char *referrer);

/// Looks `command` up as a shell would: in the guest through the tracee's
/// bindings, or on the host without a tracee. `paths` replaces $PATH when
/// given. Returns 0 with the host path in `result`, -EACCES for an
/// explicit path that is not an executable regular file, -1 when not
/// found; every failure is reported.
[[nodiscard]] int which(Tracee *tracee, const char *paths, char result[PATH_MAX],
                        const char *command);

/// Reports every descriptor of the tracee's process (the launcher itself)
/// that refers to an absolute path. Always 0.
int list_open_fd(const Tracee *tracee);

#endif
