#ifndef BRISEL_PATH_PRIMITIVES_H
#define BRISEL_PATH_PRIMITIVES_H

// The small operations on path strings that every other unit of path/ is
// built from. This unit depends on nothing else of the system: bindings,
// canonicalization and translation sit on top of it. path/path.h presents
// it together with translation.

#include <climits>
#include <cstddef>
#include <initializer_list>
#include <string_view>

/// How two paths relate. Callers test "equal or ancestor" as a value below
/// PATH2_IS_PREFIX, so the numbering is part of the contract.
enum Comparison {
	PATHS_ARE_EQUAL = 0,
	PATH1_IS_PREFIX = 1, ///< The first path is a proper ancestor of the second.
	PATH2_IS_PREFIX = 2, ///< The second path is a proper ancestor of the first.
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

/// Where the last component of a path lies, as offsets into it: the path is
/// split the way dirname and basename split it, without copying or changing
/// anything.
struct ComponentSplit {
	/// Length of the directory part: the text before the last component
	/// without the slashes that end it, the root "/" kept. 0 when there is
	/// no directory part ("a", "").
	size_t directory_length;
	/// Offset of the last component. Everything between the directory part
	/// and this offset is slashes.
	size_t component_start;
	/// Length of the last component, trailing slashes excluded. 0 for a
	/// path without one: "", "/", "///".
	size_t component_length;
};

/// Splits `path` at its last component: "/usr/lib/" gives the directory
/// "/usr" and the component "lib", "/a" gives "/" and "a", "a" gives no
/// directory and "a", "/" gives "/" and no component.
[[nodiscard]] ComponentSplit split_last_component(std::string_view path);

/// Stores the host's current working directory. Returns 0 or -errno.
[[nodiscard]] int getcwd2(char result[PATH_MAX]);

/// Resolves `path` on the host, all links included. Returns 0 or -errno.
[[nodiscard]] int realpath2(char result[PATH_MAX], const char *path);

#endif
