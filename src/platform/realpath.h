#ifndef BRISEL_PLATFORM_REALPATH_H
#define BRISEL_PLATFORM_REALPATH_H

/// realpath(3) with the same results (and errno on failure) for every `path`,
/// but the C library is never handed a path that ends in '/'. glibc checks
/// such a path for being a directory with faccessat2, a call that Android's
/// app filter answers with SIGSYS; here the slashes are removed first ("/"
/// stays itself) and the directory check is a stat of the result. With
/// `resolved` nullptr the result is allocated with malloc.
[[nodiscard]] char *trimmed_realpath(const char *path, char *resolved);

#endif
