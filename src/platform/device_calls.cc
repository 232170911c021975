#include "platform/device_calls.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "contract/integers.h"

namespace {

/// A negative errno, also left in errno.
int failure(int error)
{
	errno = error;
	return -error;
}

#if defined(__arm__)
// The kernel's numbers for ARM EABI (arch/arm/tools/syscall.tbl). Spelled
// out rather than taken from <sys/syscall.h>: the C library's headers may
// name them differently, or not at all.
constexpr long ARM_NR_FSTAT64 = 197;
constexpr long ARM_NR_CLOCK_GETTIME = 263;
constexpr long ARM_NR_FSTATAT64 = 327;

/// The raw call's result: 0, or a negative errno (errno set as well).
int raw_result(long status)
{
	return status == 0 ? 0 : -errno;
}
#else
/// 0, or the negative errno of a C library call that set errno.
int result_of(int status)
{
	return status == 0 ? 0 : -errno;
}
#endif

} // namespace

void stat_from_arm_stat64(const uint8_t (&record)[ARM_STAT64_SIZE], struct stat *status)
{
	// struct stat64 of arch/arm/include/uapi/asm/stat.h: 64-bit fields at
	// 8-byte offsets (EABI), the full inode number at the end (the one at
	// offset 12 is its truncated copy), 32-bit seconds and nanoseconds.
	memset(status, 0, sizeof(*status));
	status->st_dev = static_cast<dev_t>(load_le64(record + 0));
	status->st_mode = static_cast<mode_t>(load_le32(record + 16));
	status->st_nlink = static_cast<nlink_t>(load_le32(record + 20));
	status->st_uid = static_cast<uid_t>(load_le32(record + 24));
	status->st_gid = static_cast<gid_t>(load_le32(record + 28));
	status->st_rdev = static_cast<dev_t>(load_le64(record + 32));
	status->st_size = static_cast<off_t>(load_le64(record + 48));
	status->st_blksize = static_cast<blksize_t>(load_le32(record + 56));
	status->st_blocks = static_cast<blkcnt_t>(load_le64(record + 64));
	status->st_atim.tv_sec = static_cast<time_t>(load_le32(record + 72));
	status->st_atim.tv_nsec = static_cast<long>(load_le32(record + 76));
	status->st_mtim.tv_sec = static_cast<time_t>(load_le32(record + 80));
	status->st_mtim.tv_nsec = static_cast<long>(load_le32(record + 84));
	status->st_ctim.tv_sec = static_cast<time_t>(load_le32(record + 88));
	status->st_ctim.tv_nsec = static_cast<long>(load_le32(record + 92));
	status->st_ino = static_cast<ino_t>(load_le64(record + 96));
}

int device_fstatat(int dir_fd, const char *path, struct stat *status, int flags)
{
#if defined(__arm__)
	uint8_t record[ARM_STAT64_SIZE];
	const int result = raw_result(syscall(ARM_NR_FSTATAT64, dir_fd, path, record, flags));
	if (result == 0)
		stat_from_arm_stat64(record, status);
	return result;
#else
	return result_of(fstatat(dir_fd, path, status, flags));
#endif
}

int device_stat(const char *path, struct stat *status)
{
	return device_fstatat(AT_FDCWD, path, status, 0);
}

int device_lstat(const char *path, struct stat *status)
{
	return device_fstatat(AT_FDCWD, path, status, AT_SYMLINK_NOFOLLOW);
}

int device_fstat(int fd, struct stat *status)
{
#if defined(__arm__)
	uint8_t record[ARM_STAT64_SIZE];
	const int result = raw_result(syscall(ARM_NR_FSTAT64, fd, record));
	if (result == 0)
		stat_from_arm_stat64(record, status);
	return result;
#else
	return result_of(fstat(fd, status));
#endif
}

int device_clock_gettime(clockid_t clock, struct timespec *now)
{
#if defined(__arm__)
	uint8_t record[8];
	const int result = raw_result(syscall(ARM_NR_CLOCK_GETTIME, clock, record));
	if (result == 0) {
		now->tv_sec = static_cast<time_t>(load_le32(record));
		now->tv_nsec = static_cast<long>(load_le32(record + 4));
	}
	return result;
#else
	return result_of(clock_gettime(clock, now));
#endif
}

DirectoryEntries::DirectoryEntries(int fd) : fd_(fd)
{
	if (lseek(fd, 0, SEEK_SET) < 0)
		error_ = -errno;
}

const char *DirectoryEntries::next()
{
	// A record of getdents64: d_ino (8 bytes), d_off (8), d_reclen (2),
	// d_type (1), then the name and its terminating zero.
	static constexpr size_t NAME_OFFSET = 19;
	if (error_ != 0)
		return nullptr;
	if (position_ >= end_) {
		const long got = syscall(SYS_getdents64, fd_, buffer_, sizeof(buffer_));
		if (got < 0)
			error_ = -errno;
		if (got <= 0)
			return nullptr;
		position_ = 0;
		end_ = static_cast<size_t>(got);
	}
	const char *record = buffer_ + position_;
	const size_t length = load_le16(record + 16);
	if (length <= NAME_OFFSET || length > end_ - position_ ||
	    memchr(record + NAME_OFFSET, '\0', length - NAME_OFFSET) == nullptr) {
		error_ = -EIO;
		return nullptr;
	}
	position_ += length;
	return record + NAME_OFFSET;
}

char *device_mkdtemp(char *name_template)
{
	static constexpr char LETTERS[] =
		"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
	static constexpr size_t SUFFIX = 6;
	static constexpr int ATTEMPTS = 100;
	// Shared by threads without a lock: a lost update only repeats a
	// name, which mkdir refuses and the next attempt replaces.
	static uint32_t counter;

	const size_t length = strlen(name_template);
	if (length < SUFFIX || strcmp(name_template + length - SUFFIX, "XXXXXX") != 0) {
		(void)failure(EINVAL);
		return nullptr;
	}
	char *suffix = name_template + length - SUFFIX;
	for (int attempt = 0; attempt < ATTEMPTS; attempt++) {
		timespec now = {};
		(void)device_clock_gettime(CLOCK_REALTIME, &now);
		// splitmix64's finaliser over the clock, the process and the count.
		uint64_t mixed = static_cast<uint64_t>(now.tv_nsec) ^
		                 (static_cast<uint64_t>(now.tv_sec) << 30) ^
		                 (static_cast<uint64_t>(getpid()) << 20) ^
		                 (static_cast<uint64_t>(++counter) << 40);
		mixed = (mixed ^ (mixed >> 30)) * 0xbf58476d1ce4e5b9ULL;
		mixed = (mixed ^ (mixed >> 27)) * 0x94d049bb133111ebULL;
		mixed ^= mixed >> 31;
		for (size_t i = 0; i < SUFFIX; i++) {
			suffix[i] = LETTERS[mixed % (sizeof(LETTERS) - 1)];
			mixed /= sizeof(LETTERS) - 1;
		}
		if (mkdirat(AT_FDCWD, name_template, 0700) == 0)
			return name_template;
		if (errno != EEXIST)
			break;
	}
	const int error = errno;
	memcpy(suffix, "XXXXXX", SUFFIX);
	(void)failure(error);
	return nullptr;
}
