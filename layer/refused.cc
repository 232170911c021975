#include "layer/refused.h"

// Only the kernel's own headers, as in stat_result.cc: the numbers and
// layouts are those of the machine the loader is built for.
#include <asm/stat.h>
#include <asm/unistd.h>
#include <linux/fcntl.h>
#include <linux/stat.h>

#include <cerrno>
#include <cstdint>

#include "layer/gate.h"

// Newer than some kernel headers (Linux 6.6).
#ifndef __NR_fchmodat2
#define __NR_fchmodat2 452
#endif

namespace {

/// What answers a refused call.
enum class Answer : uint8_t {
	ReadlinkAt,        ///< readlink(path, buffer, size): readlinkat(AT_FDCWD, ...).
	AccessAt,          ///< access(path, mode): faccessat(AT_FDCWD, path, mode).
	AccessAt2,         ///< faccessat2 without flags: faccessat; with flags ENOSYS.
	ClockTime64,       ///< clock_gettime64: clock_gettime, widened.
	ClockResolution64, ///< clock_getres_time64: clock_getres, widened.
	Statx,             ///< statx of the basic fields: the stat call, converted.
	ChmodAt,           ///< chmod(path, mode): fchmodat(AT_FDCWD, path, mode).
	ChmodAt2,          ///< fchmodat2 without flags: fchmodat; with flags ENOSYS.
	ChownAt,           ///< chown(path, uid, gid): fchownat(AT_FDCWD, path, uid, gid, 0).
	LchownAt,          ///< lchown: fchownat with AT_SYMLINK_NOFOLLOW.
	RmdirAt,           ///< rmdir(path): unlinkat(AT_FDCWD, path, AT_REMOVEDIR).
	LinkAt,            ///< link(old, new): linkat(AT_FDCWD, old, AT_FDCWD, new, 0).
	SymlinkAt,         ///< symlink(text, path): symlinkat(text, AT_FDCWD, path).
	MknodAt,           ///< mknod(path, mode, device): mknodat(AT_FDCWD, ...).
	ProcessGroup,      ///< getpgrp(): getpgid(0).
};

struct Emulation {
	long number;
	Answer answer;
};

// The refused calls that have an allowed equivalent: calls of a newer
// kernel than Android's filter knows (statx, faccessat2, fchmodat2, the
// time64 calls of 32-bit machines), the old path calls that newer filters
// drop (readlink, access), and the old calls that Android's filter refuses
// in every release, bionic making the *at forms instead, while the GNU C
// library makes them on 32-bit ARM (and x86-64) for its functions of the
// same name: chmod, chown32, lchown32, rmdir, link, symlink, mknod, getpgrp.
// (On 32-bit ARM chown and lchown are the 16-bit forms, which no C library
// of ours makes; they stay ENOSYS.) Any other refused call is answered
// ENOSYS: what the C library makes at start-up and Android's filter refuses
// (set_robust_list, rseq, clone3, futex_time64...) it makes again the old
// way, or goes without.
constexpr Emulation EMULATIONS[] = {
#ifdef __NR_readlink
	{ __NR_readlink, Answer::ReadlinkAt },
#endif
#ifdef __NR_access
	{ __NR_access, Answer::AccessAt },
#endif
	{ __NR_faccessat2, Answer::AccessAt2 },
#ifdef __NR_clock_gettime64
	{ __NR_clock_gettime64, Answer::ClockTime64 },
#endif
#ifdef __NR_clock_getres_time64
	{ __NR_clock_getres_time64, Answer::ClockResolution64 },
#endif
	{ __NR_statx, Answer::Statx },
#ifdef __NR_chmod
	{ __NR_chmod, Answer::ChmodAt },
#endif
	{ __NR_fchmodat2, Answer::ChmodAt2 },
#ifdef __NR_chown32
	{ __NR_chown32, Answer::ChownAt },
	{ __NR_lchown32, Answer::LchownAt },
#elif defined(__NR_chown)
	{ __NR_chown, Answer::ChownAt },        { __NR_lchown, Answer::LchownAt },
#endif
#ifdef __NR_rmdir
	{ __NR_rmdir, Answer::RmdirAt },
#endif
#ifdef __NR_link
	{ __NR_link, Answer::LinkAt },
#endif
#ifdef __NR_symlink
	{ __NR_symlink, Answer::SymlinkAt },
#endif
#ifdef __NR_mknod
	{ __NR_mknod, Answer::MknodAt },
#endif
#ifdef __NR_getpgrp
	{ __NR_getpgrp, Answer::ProcessGroup },
#endif
};

const Emulation *find_emulation(long number)
{
	for (const Emulation &emulation : EMULATIONS)
		if (emulation.number == number)
			return &emulation;
	return nullptr;
}

using gate_call::word;

template <typename... Arguments>
long make(const RefusedOps &ops, long number, Arguments... arguments)
{
	static_assert(sizeof...(Arguments) <= 6);
	TrapCall call = { number, { static_cast<long>(arguments)... } };
	return ops.make(call);
}

#if defined(__NR_clock_gettime64) || defined(__NR_clock_getres_time64)
// The 32-bit timespec that clock_gettime fills on a 32-bit machine, and the
// 64-bit one of the time64 calls (the kernel's __kernel_timespec).
struct Timespec32 {
	int32_t seconds;
	int32_t nanoseconds;
};
struct Timespec64 {
	int64_t seconds;
	int64_t nanoseconds;
};

// clock_gettime64 and clock_getres_time64 by their 32-bit calls, the time
// widened into the program's record. clock_getres takes a null record.
long clock_call(const RefusedOps &ops, long number, const TrapCall &call, bool record_optional)
{
	if (record_optional && call.args[1] == 0)
		return make(ops, number, call.args[0], 0);
	Timespec32 narrow = {};
	const long result = make(ops, number, call.args[0], word(&narrow));
	if (result < 0)
		return result;
	const Timespec64 wide = { narrow.seconds, narrow.nanoseconds };
	return ops.write(call.args[1], &wide, sizeof(wide));
}
#endif

// The stat call of this machine that statx is answered with, and its record.
#ifdef __NR_fstatat64
using StatRecord = struct stat64;
constexpr long STAT_CALL = __NR_fstatat64;
#else
using StatRecord = struct stat;
constexpr long STAT_CALL = __NR_newfstatat;
#endif

// The flags statx takes; those of them that the stat call takes too (the
// synchronisation types only say how fresh a network file system's answer
// must be).
constexpr long STATX_FLAGS = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | AT_EMPTY_PATH |
                             AT_STATX_SYNC_TYPE;
constexpr long STAT_FLAGS = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | AT_EMPTY_PATH;

// A device number of the stat records (the kernel's new_encode_dev) split.
uint32_t device_major(uint64_t device)
{
	return static_cast<uint32_t>((device & 0xfff00) >> 8);
}

uint32_t device_minor(uint64_t device)
{
	return static_cast<uint32_t>((device & 0xff) | ((device >> 12) & 0xfff00));
}

// A time of the stat records: a `long` of seconds (32 bits on 32-bit ARM,
// where the record holds it unsigned and the C library reads it signed).
statx_timestamp timestamp(unsigned long seconds, unsigned long nanoseconds)
{
	statx_timestamp time = {};
	time.tv_sec = static_cast<long>(seconds);
	time.tv_nsec = static_cast<uint32_t>(nanoseconds);
	return time;
}

// statx(dirfd, path, flags, mask, record) for the basic fields, which the
// stat call gives all of: the kernel fills what it can, and says which in
// stx_mask. A mask beyond them (birth time, mount id...) is answered
// ENOSYS: the C library then makes its own answer, or the caller learns
// that it cannot have the field.
long statx_by_stat(const RefusedOps &ops, const TrapCall &call)
{
	const long flags = call.args[2];
	const unsigned long mask = static_cast<unsigned long>(call.args[3]);
	if ((mask & ~static_cast<unsigned long>(STATX_BASIC_STATS)) != 0)
		return -ENOSYS;
	if ((flags & ~STATX_FLAGS) != 0 || (flags & AT_STATX_SYNC_TYPE) == AT_STATX_SYNC_TYPE)
		return -EINVAL;
	StatRecord status = {};
	const long result = make(ops, STAT_CALL, call.args[0], call.args[1], word(&status),
	                         flags & STAT_FLAGS);
	if (result < 0)
		return result;
	struct statx record = {};
	record.stx_mask = STATX_BASIC_STATS;
	record.stx_blksize = static_cast<uint32_t>(status.st_blksize);
	record.stx_nlink = static_cast<uint32_t>(status.st_nlink);
	record.stx_uid = static_cast<uint32_t>(status.st_uid);
	record.stx_gid = static_cast<uint32_t>(status.st_gid);
	record.stx_mode = static_cast<uint16_t>(status.st_mode);
	record.stx_ino = static_cast<uint64_t>(status.st_ino);
	record.stx_size = static_cast<uint64_t>(status.st_size);
	record.stx_blocks = static_cast<uint64_t>(status.st_blocks);
	record.stx_atime = timestamp(status.st_atime, status.st_atime_nsec);
	record.stx_mtime = timestamp(status.st_mtime, status.st_mtime_nsec);
	record.stx_ctime = timestamp(status.st_ctime, status.st_ctime_nsec);
	record.stx_rdev_major = device_major(status.st_rdev);
	record.stx_rdev_minor = device_minor(status.st_rdev);
	record.stx_dev_major = device_major(status.st_dev);
	record.stx_dev_minor = device_minor(status.st_dev);
	return ops.write(call.args[4], &record, sizeof(record));
}

} // namespace

bool refused_call_emulated(long number)
{
	return find_emulation(number) != nullptr;
}

long answer_refused_call(const TrapCall &call, const RefusedOps &ops)
{
	const Emulation *emulation = find_emulation(call.number);
	if (emulation == nullptr)
		return -ENOSYS;
	const long *args = call.args;
	switch (emulation->answer) {
	case Answer::ReadlinkAt:
		return make(ops, __NR_readlinkat, AT_FDCWD, args[0], args[1], args[2]);
	case Answer::AccessAt:
		return make(ops, __NR_faccessat, AT_FDCWD, args[0], args[1]);
	case Answer::AccessAt2:
		// faccessat has no flags: the C library's own fallback for them
		// (AT_EACCESS, AT_SYMLINK_NOFOLLOW) starts at ENOSYS.
		if (args[3] != 0)
			return -ENOSYS;
		return make(ops, __NR_faccessat, args[0], args[1], args[2]);
	case Answer::ClockTime64:
#ifdef __NR_clock_gettime64
		return clock_call(ops, __NR_clock_gettime, call, false);
#else
		break;
#endif
	case Answer::ClockResolution64:
#ifdef __NR_clock_getres_time64
		return clock_call(ops, __NR_clock_getres, call, true);
#else
		break;
#endif
	case Answer::Statx:
		return statx_by_stat(ops, call);
	case Answer::ChmodAt:
		return make(ops, __NR_fchmodat, AT_FDCWD, args[0], args[1]);
	case Answer::ChmodAt2:
		// fchmodat has no flags: the C library's own answer for
		// AT_SYMLINK_NOFOLLOW starts at ENOSYS.
		if (args[3] != 0)
			return -ENOSYS;
		return make(ops, __NR_fchmodat, args[0], args[1], args[2]);
	case Answer::ChownAt:
		return make(ops, __NR_fchownat, AT_FDCWD, args[0], args[1], args[2], 0);
	case Answer::LchownAt:
		return make(ops, __NR_fchownat, AT_FDCWD, args[0], args[1], args[2], AT_SYMLINK_NOFOLLOW);
	case Answer::RmdirAt:
		return make(ops, __NR_unlinkat, AT_FDCWD, args[0], AT_REMOVEDIR);
	case Answer::LinkAt:
		return make(ops, __NR_linkat, AT_FDCWD, args[0], AT_FDCWD, args[1], 0);
	case Answer::SymlinkAt:
		return make(ops, __NR_symlinkat, args[0], AT_FDCWD, args[1]);
	case Answer::MknodAt:
		return make(ops, __NR_mknodat, AT_FDCWD, args[0], args[1], args[2]);
	case Answer::ProcessGroup:
		return make(ops, __NR_getpgid, 0);
	}
	return -ENOSYS;
}
