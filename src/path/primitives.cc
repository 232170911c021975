/*
 * Small operations on path strings that the rest of path/ builds on. They compare paths component
 * by component, join pieces with single slashes, replace a leading prefix, drop a finality marker
 * and split off the last component. The last two functions wrap getcwd and realpath so that they
 * return 0 or -errno. Every buffer is a caller-owned array of PATH_MAX bytes.
 */
#include "path/primitives.h"

#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/realpath.h"

Comparison compare_paths2(const char *path1, size_t length1, const char *path2, size_t length2)
{
	assert(length1 > 0);
	assert(length2 > 0);

	// One trailing slash does not make a path deeper; the root thereby
	// gets length 0 and is an ancestor of everything.
	if (path2[length2 - 1] == '/')
		length2--;
	if (path1[length1 - 1] == '/')
		length1--;

	// With equal lengths the bytes decide alone; looking past the end
	// would read a byte that belongs to neither path.
	if (length1 != length2) {
		// The byte just past the shorter path must start a new component: "/usr" against
		// "/usr/lib" sees '/' (prefix), but against "/usrx" it sees 'x' (unrelated). Trimmed to
		// length 0, the root always meets the '/' of the other path.
		const char separator = length1 < length2 ? path2[length1] : path1[length2];
		if (separator != '\0' && separator != '/')
			return PATHS_ARE_UNRELATED;
	}

	const size_t common = length1 < length2 ? length1 : length2;
	if (memcmp(path1, path2, common) != 0)
		return PATHS_ARE_UNRELATED;

	if (length1 == length2)
		return PATHS_ARE_EQUAL;
	return length1 < length2 ? PATH1_IS_PREFIX : PATH2_IS_PREFIX;
}

Comparison compare_paths(const char *path1, const char *path2)
{
	return compare_paths2(path1, strlen(path1), path2, strlen(path2));
}

int join_path_list(size_t count, char result[PATH_MAX], std::initializer_list<const char *> pieces)
{
	assert(count == pieces.size());

	size_t length = 0;
	int status = 0;
	for (const char *piece : pieces) {
		if (piece == nullptr)
			continue;

		// A skipped nullptr piece adds nothing; with every piece skipped, the result is "".
		const size_t piece_length = strlen(piece);
		const char *source = piece;
		size_t source_length = piece_length;
		bool add_slash = false;

		if (length > 0) {
			const bool text_has_slash = result[length - 1] == '/';
			const bool piece_has_slash = piece[0] == '/';
			// "a/" and "/b" drop one slash, "a" and "b" gain one: both give "a/b".
			if (text_has_slash && piece_has_slash) {
				source++;
				source_length--;
			} else if (!text_has_slash && !piece_has_slash) {
				add_slash = true;
			}
		}

		const size_t new_length = length + (add_slash ? 1 : 0) + source_length;
		// The limit leaves room for the NUL, so the longest joined text is PATH_MAX - 2 bytes. On
		// failure the break still reaches the terminator below, so result keeps the pieces already
		// joined.
		if (new_length >= PATH_MAX - 1) {
			status = -ENAMETOOLONG;
			break;
		}

		if (add_slash)
			result[length++] = '/';
		// The first piece may be the result buffer itself.
		if (source != result + length)
			memmove(result + length, source, source_length);
		length += source_length;
	}

	result[length] = '\0';
	return status;
}

int substitute_path_prefix(char path[PATH_MAX], size_t old_prefix_length, const char *new_prefix,
                           size_t new_prefix_length)
{
	assert(old_prefix_length < PATH_MAX);
	assert(new_prefix_length < PATH_MAX);

	const size_t path_length = strlen(path);
	assert(old_prefix_length <= path_length);

	// Mapping to the root drops the old prefix and keeps the slash after it. With old prefix "/r"
	// (length 2), "/r/usr" becomes "/usr" (length 4); "/r" alone becomes "/".
	if (new_prefix_length == 1 && new_prefix[0] == '/') {
		if (path_length == old_prefix_length) {
			path[0] = '/';
			path[1] = '\0';
			return 1;
		}
		// The remainder starts with '/' already.
		memmove(path, path + old_prefix_length, path_length - old_prefix_length + 1);
		return static_cast<int>(path_length - old_prefix_length);
	}

	// An old prefix of "/" needs the slash kept, or "/usr" under "/r" would become "/rusr". The
	// path is shifted whole instead, giving "/r/usr". A lone "/" becomes just the new prefix.
	if (old_prefix_length == 1 && path[0] == '/') {
		if (path_length == 1) {
			memcpy(path, new_prefix, new_prefix_length);
			path[new_prefix_length] = '\0';
			return static_cast<int>(new_prefix_length);
		}
		const size_t new_length = path_length + new_prefix_length;
		if (new_length >= PATH_MAX)
			return -ENAMETOOLONG;
		memmove(path + new_prefix_length, path, path_length);
		memcpy(path, new_prefix, new_prefix_length);
		path[new_length] = '\0';
		return static_cast<int>(new_length);
	}

	// In the general case, "/a/b/c" with old prefix "/a" (2) and new prefix "/x/y" (4) becomes
	// "/x/y/b/c": 6 - 2 + 4 = 8 bytes.
	const size_t new_length = path_length - old_prefix_length + new_prefix_length;
	if (new_length >= PATH_MAX)
		return -ENAMETOOLONG;
	// The tail is moved without its NUL, which is written after the prefix is copied in.
	memmove(path + new_prefix_length, path + old_prefix_length, path_length - old_prefix_length);
	memcpy(path, new_prefix, new_prefix_length);
	path[new_length] = '\0';
	return static_cast<int>(new_length);
}

void chop_finality(char *path)
{
	const size_t length = strlen(path);
	if (length == 0)
		return;

	if (length >= 2 && path[length - 2] == '/' && path[length - 1] == '.') {
		// "/." becomes "/", "/usr/." becomes "/usr".
		path[length == 2 ? 1 : length - 2] = '\0';
		return;
	}
	// Only one trailing slash goes, and "/" itself stays as it is.
	if (length > 1 && path[length - 1] == '/')
		path[length - 1] = '\0';
}

ComponentSplit split_last_component(std::string_view path)
{
	// Trailing slashes are not part of the last component; the root keeps
	// its own slash.
	size_t end = path.size();
	// For "/usr/lib/", end drops from 9 to 8. start walks back to 5, and directory_end to 4,
	// giving {4, 5, 3}. For "//a" the result is {1, 2, 1}. "/" gives {1, 1, 0}, since end and
	// directory_end never go below 1.
	while (end > 1 && path[end - 1] == '/')
		end--;
	size_t start = end;
	while (start > 0 && path[start - 1] != '/')
		start--;
	size_t directory_end = start;
	while (directory_end > 1 && path[directory_end - 1] == '/')
		directory_end--;
	return { directory_end, start, end - start };
}

int getcwd2(char result[PATH_MAX])
{
	// getcwd fails with errno set, for example ERANGE when the directory does not fit in PATH_MAX
	// bytes.
	if (getcwd(result, PATH_MAX) == nullptr)
		return -errno;
	return 0;
}

int realpath2(char result[PATH_MAX], const char *path)
{
	// trimmed_realpath reports failure as nullptr with errno set, which becomes the negative
	// return.
	if (trimmed_realpath(path, result) == nullptr)
		return -errno;
	return 0;
}
