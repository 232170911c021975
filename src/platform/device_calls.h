#ifndef BRISEL_PLATFORM_DEVICE_CALLS_H
#define BRISEL_PLATFORM_DEVICE_CALLS_H

#include <sys/stat.h>
#include <time.h>

#include <cstddef>
#include <cstdint>

// The launcher's stat family, clock and temporary directories through the
// system calls that Android's app filter lets through from API 26 on,
// whatever the C library would pick. A C library with 64-bit time on 32-bit
// ARM (musl, and glibc) stats through statx and reads the clock through
// clock_gettime64, both refused before API 30; on 32-bit ARM these functions
// make fstatat64, fstat64 and clock_gettime themselves. Elsewhere they are
// the C library's calls.
//
// Each returns 0 or a negative errno, and sets errno to that error as the C
// library's call would, so that a caller may report either.

/// fstatat(2); `flags` as there (AT_SYMLINK_NOFOLLOW).
[[nodiscard]] int device_fstatat(int dir_fd, const char *path, struct stat *status, int flags);
/// stat(2): follows a final link.
[[nodiscard]] int device_stat(const char *path, struct stat *status);
/// lstat(2): a final link is examined itself.
[[nodiscard]] int device_lstat(const char *path, struct stat *status);
/// fstat(2).
[[nodiscard]] int device_fstat(int fd, struct stat *status);
/// clock_gettime(2). The 32-bit call's seconds count is taken as unsigned,
/// which holds until 2106.
[[nodiscard]] int device_clock_gettime(clockid_t clock, struct timespec *now);

/// mkdtemp(3): replaces the final "XXXXXX" of `name_template` with letters
/// and digits and makes that directory, mode 0700. Returns `name_template`,
/// or nullptr with errno set (EINVAL: no final "XXXXXX"; EEXIST: every name
/// tried was taken). The names come from the clock above, the process id
/// and a counter, not from the C library's (clock_gettime64 in musl).
[[nodiscard]] char *device_mkdtemp(char *name_template);

/// The entries of the directory open as `fd`, read from its start with
/// getdents64: an fdopendir and readdir without their stat of the
/// descriptor (statx in musl and glibc on 32-bit ARM). The descriptor stays
/// the caller's; reading moves its offset, as readdir would.
class DirectoryEntries {
public:
	explicit DirectoryEntries(int fd);
	DirectoryEntries(const DirectoryEntries &) = delete;
	DirectoryEntries &operator=(const DirectoryEntries &) = delete;

	/// The next entry's name ("." and ".." among them), or nullptr at the
	/// end and on an error.
	[[nodiscard]] const char *next();
	/// 0, or the negative errno that ended the reading.
	[[nodiscard]] int error() const { return error_; }

private:
	int fd_;
	int error_ = 0;
	size_t position_ = 0;
	size_t end_ = 0;
	// Room for several records of the longest name (255 bytes); small, as
	// the journal's removal keeps one per directory level it descends.
	alignas(8) char buffer_[1024];
};

/// The size of 32-bit ARM's `struct stat64`, the record fstatat64 and
/// fstat64 fill.
inline constexpr size_t ARM_STAT64_SIZE = 104;

/// Fills `status` from the bytes of an ARM `struct stat64` (little-endian,
/// EABI alignment). Used on 32-bit ARM; a function of its own so that the
/// layout is checked on every machine.
void stat_from_arm_stat64(const uint8_t (&record)[ARM_STAT64_SIZE], struct stat *status);

#endif
