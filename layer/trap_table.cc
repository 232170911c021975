#include "layer/trap_table.h"

// Only the kernel's own headers, as in rt.cc: the call numbers are those of
// the machine the loader is built for (the cross tool chain's for ARM).
#include <asm/unistd.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>

#include <cerrno>
#include <cstddef>

// Newer than the kernel headers of some tool chains; the number is the same
// on every machine.
#ifndef __NR_fchmodat2
#define __NR_fchmodat2 452
#endif

namespace {

constexpr uint8_t arg(int index)
{
	return static_cast<uint8_t>(1u << index);
}

// The flags of the *at calls and of inotify_add_watch, the same on every
// machine (linux/fcntl.h, linux/inotify.h).
constexpr uint32_t SYMLINK_NOFOLLOW = 0x100;
constexpr uint32_t SYMLINK_FOLLOW = 0x400;
constexpr uint32_t DONT_FOLLOW = 0x02000000;

// A call whose path `index` is relative to the working directory.
constexpr TrapEntry path(long number, int index, FinalLink rule = FinalLink::Follow,
                         TrapKind kind = TrapKind::Path)
{
	TrapEntry entry{ number, kind, arg(index), 0, 0 };
	entry.final_link = rule;
	return entry;
}

// A call whose path `index` is relative to the descriptor `dirfd`, its final
// link decided by `rule` and the flag `toggle` of argument `flags`.
constexpr TrapEntry at(long number, int dirfd, int index, FinalLink rule = FinalLink::Follow,
                       int flags = NO_ARG, uint32_t toggle = 0, TrapKind kind = TrapKind::Path)
{
	TrapEntry entry{ number, kind, arg(index), 0, 0 };
	entry.dirfd_arg[0] = static_cast<uint8_t>(dirfd);
	entry.flags_arg = static_cast<uint8_t>(flags);
	entry.final_link = rule;
	entry.toggle_flag = toggle;
	return entry;
}

// `entry` with the flags at argument `flags`, `toggle` among them.
constexpr TrapEntry flagged(TrapEntry entry, int flags, uint32_t toggle)
{
	entry.flags_arg = static_cast<uint8_t>(flags);
	entry.toggle_flag = toggle;
	return entry;
}

// rename and link: two paths, each named itself (link's first by default).
constexpr TrapEntry pair(long number, int first, int second)
{
	TrapEntry entry{ number, TrapKind::Path, static_cast<uint8_t>(arg(first) | arg(second)), 0, 0 };
	entry.final_link = FinalLink::Keep;
	return entry;
}

constexpr TrapEntry pair_at(long number, int dirfd1, int first, int dirfd2, int second,
                            int flags = NO_ARG, uint32_t toggle = 0)
{
	TrapEntry entry = pair(number, first, second);
	entry.dirfd_arg[0] = static_cast<uint8_t>(dirfd1);
	entry.dirfd_arg[1] = static_cast<uint8_t>(dirfd2);
	entry.flags_arg = static_cast<uint8_t>(flags);
	entry.toggle_flag = toggle;
	return entry;
}

constexpr TrapEntry kind(long number, TrapKind kind)
{
	return TrapEntry{ number, kind, 0, 0, 0 };
}

// A call that takes a signal set by address, and its size.
constexpr TrapEntry masked(long number, uint8_t mask_arg, uint8_t size_arg)
{
	return TrapEntry{ number, TrapKind::MaskPointer, 0, mask_arg, size_arg };
}

// `entry`, a call that fills a stat record of `form` at argument `index`.
constexpr TrapEntry filling(TrapEntry entry, StatForm form, int index)
{
	entry.stat_form = form;
	entry.stat_arg = static_cast<uint8_t>(index);
	return entry;
}

// A call that fills a stat record for a descriptor, trapped for `groups`.
constexpr TrapEntry descriptor_stat(long number, StatForm form, uint8_t groups)
{
	TrapEntry entry = filling(kind(number, TrapKind::Path), form, 1);
	entry.groups = groups;
	return entry;
}

// `entry`, trapped for `groups` only.
constexpr TrapEntry for_groups(TrapEntry entry, uint8_t groups)
{
	entry.groups = groups;
	return entry;
}

// `entry`, trapped only when the low 32 bits of argument `index` are `value`.
constexpr TrapEntry matching(TrapEntry entry, int index, uint32_t value)
{
	entry.match_arg = static_cast<uint8_t>(index);
	entry.match_value = value;
	return entry;
}

// `entry`, let pass when its path argument `index` is null.
constexpr TrapEntry null_passes(TrapEntry entry, int index)
{
	entry.null_passes_arg = static_cast<uint8_t>(index);
	return entry;
}

// The terminal request that --tcsetsf2tcsets[w] replaces (asm-generic, the
// same on every machine).
constexpr uint32_t TCSETSF_REQUEST = 0x5404;

// A call of the ids, answered from the faked identity (layer/identity.h).
constexpr TrapEntry id_call(long number)
{
	TrapEntry entry = kind(number, TrapKind::Identity);
	entry.groups = TRAP_GROUP_IDENTITY;
	return entry;
}

// fchown: no path, its result seen by the faked identity.
constexpr TrapEntry descriptor_chown(long number)
{
	TrapEntry entry = kind(number, TrapKind::Path);
	entry.groups = TRAP_GROUP_IDENTITY;
	return entry;
}

constexpr FinalLink FOLLOW = FinalLink::Follow;
constexpr FinalLink KEEP = FinalLink::Keep;

} // namespace

// Every call that names a file by its path, the calls that start a program,
// and those that change or use signal dispositions and masks. Mounting,
// swapping, pivot_root and the like are left: an app cannot make them.
// rt_sigreturn is not here: it ends every signal handler. For each path:
// its directory descriptor, and whether its final link is followed (as the
// kernel has it: open and the calls that act on a file follow it, those
// that name the entry itself, make a new name or remove one do not).
const TrapEntry TRAPPED_CALLS[] = {
#ifdef __NR_open
	flagged(path(__NR_open, 0, FinalLink::Open), 1, 0),
#endif
	at(__NR_openat, 0, 1, FinalLink::Open, 2),
	at(__NR_openat2, 0, 1, FinalLink::OpenHow, 2),
#ifdef __NR_creat
	path(__NR_creat, 0),
#endif
#ifdef __NR_stat
	filling(path(__NR_stat, 0), StatForm::Stat, 1),
#endif
#ifdef __NR_lstat
	filling(path(__NR_lstat, 0, KEEP), StatForm::Stat, 1),
#endif
#ifdef __NR_stat64
	filling(path(__NR_stat64, 0), StatForm::Stat64, 1),
#endif
#ifdef __NR_lstat64
	filling(path(__NR_lstat64, 0, KEEP), StatForm::Stat64, 1),
#endif
#ifdef __NR_newfstatat
	filling(at(__NR_newfstatat, 0, 1, FOLLOW, 3, SYMLINK_NOFOLLOW), StatForm::Stat, 2),
#endif
#ifdef __NR_fstatat64
	filling(at(__NR_fstatat64, 0, 1, FOLLOW, 3, SYMLINK_NOFOLLOW), StatForm::Stat64, 2),
#endif
	filling(at(__NR_statx, 0, 1, FOLLOW, 2, SYMLINK_NOFOLLOW), StatForm::Statx, 4),
// The stat family for a descriptor, for the options that present
// files differently.
#ifdef __NR_fstat
	descriptor_stat(__NR_fstat, StatForm::Stat, TRAP_GROUP_IDENTITY),
#endif
#ifdef __NR_fstat64
	descriptor_stat(__NR_fstat64, StatForm::Stat64, TRAP_GROUP_IDENTITY),
#endif
#ifdef __NR_access
	path(__NR_access, 0),
#endif
	at(__NR_faccessat, 0, 1),
	at(__NR_faccessat2, 0, 1, FOLLOW, 3, SYMLINK_NOFOLLOW),
#ifdef __NR_readlink
	path(__NR_readlink, 0, KEEP, TrapKind::Readlink),
#endif
	at(__NR_readlinkat, 0, 1, KEEP, NO_ARG, 0, TrapKind::Readlink),
	path(__NR_chdir, 0),
	path(__NR_chroot, 0),
#ifdef __NR_mkdir
	path(__NR_mkdir, 0, KEEP),
#endif
	at(__NR_mkdirat, 0, 1, KEEP),
#ifdef __NR_mknod
	path(__NR_mknod, 0, KEEP),
#endif
	at(__NR_mknodat, 0, 1, KEEP),
#ifdef __NR_rmdir
	path(__NR_rmdir, 0, KEEP),
#endif
#ifdef __NR_unlink
	path(__NR_unlink, 0, KEEP),
#endif
	at(__NR_unlinkat, 0, 1, KEEP),
#ifdef __NR_rename
	pair(__NR_rename, 0, 1),
#endif
#ifdef __NR_renameat
	pair_at(__NR_renameat, 0, 1, 2, 3),
#endif
	pair_at(__NR_renameat2, 0, 1, 2, 3),
#ifdef __NR_link
	pair(__NR_link, 0, 1),
#endif
	pair_at(__NR_linkat, 0, 1, 2, 3, 4, SYMLINK_FOLLOW),
// The target of a symbolic link is its content, not a path to follow
// now: only the link's own path is one.
#ifdef __NR_symlink
	path(__NR_symlink, 1, KEEP),
#endif
	at(__NR_symlinkat, 1, 2, KEEP),
#ifdef __NR_chmod
	path(__NR_chmod, 0),
#endif
	at(__NR_fchmodat, 0, 1),
	at(__NR_fchmodat2, 0, 1, FOLLOW, 3, SYMLINK_NOFOLLOW),
#ifdef __NR_chown
	path(__NR_chown, 0),
#endif
#ifdef __NR_chown32
	path(__NR_chown32, 0),
#endif
#ifdef __NR_lchown
	path(__NR_lchown, 0, KEEP),
#endif
#ifdef __NR_lchown32
	path(__NR_lchown32, 0, KEEP),
#endif
	at(__NR_fchownat, 0, 1, FOLLOW, 4, SYMLINK_NOFOLLOW),
	descriptor_chown(__NR_fchown),
#ifdef __NR_fchown32
	descriptor_chown(__NR_fchown32),
#endif
#ifdef __NR_utime
	path(__NR_utime, 0),
#endif
#ifdef __NR_utimes
	path(__NR_utimes, 0),
#endif
#ifdef __NR_futimesat
	at(__NR_futimesat, 0, 1),
#endif
	// A null path names the descriptor itself (futimens, and tar's every
	// file): such a call is not trapped.
	null_passes(at(__NR_utimensat, 0, 1, FOLLOW, 3, SYMLINK_NOFOLLOW), 1),
#ifdef __NR_utimensat_time64
	null_passes(at(__NR_utimensat_time64, 0, 1, FOLLOW, 3, SYMLINK_NOFOLLOW), 1),
#endif
	path(__NR_truncate, 0),
#ifdef __NR_truncate64
	path(__NR_truncate64, 0),
#endif
	path(__NR_statfs, 0),
#ifdef __NR_statfs64
	path(__NR_statfs64, 0),
#endif
	path(__NR_setxattr, 0),
	path(__NR_lsetxattr, 0, KEEP),
	path(__NR_getxattr, 0),
	path(__NR_lgetxattr, 0, KEEP),
	path(__NR_listxattr, 0),
	path(__NR_llistxattr, 0, KEEP),
	path(__NR_removexattr, 0),
	path(__NR_lremovexattr, 0, KEEP),
	// The descriptor is the inotify instance's, not a directory's.
	flagged(path(__NR_inotify_add_watch, 1), 2, DONT_FOLLOW),
	at(__NR_name_to_handle_at, 0, 1, KEEP, 4, SYMLINK_FOLLOW),
	path(__NR_execve, 0, FOLLOW, TrapKind::Exec),
	at(__NR_execveat, 0, 1, FOLLOW, 4, SYMLINK_NOFOLLOW, TrapKind::Exec),
	kind(__NR_getcwd, TrapKind::Getcwd),
	// Listings, for -H: the hidden names of link chains are left out.
	for_groups(kind(__NR_getdents64, TrapKind::Path), TRAP_GROUP_LINKS),
#ifdef __NR_getdents
	for_groups(kind(__NR_getdents, TrapKind::Path), TRAP_GROUP_LINKS),
#endif
	kind(__NR_bind, TrapKind::SocketAddress),
	kind(__NR_connect, TrapKind::SocketAddress),
#ifdef __NR_socketcall
	kind(__NR_socketcall, TrapKind::SocketCall),
#endif

	kind(__NR_rt_sigaction, TrapKind::SigAction),
	kind(__NR_rt_sigprocmask, TrapKind::SigProcMask),
#ifdef __NR_sigaction
	kind(__NR_sigaction, TrapKind::OldSigAction),
#endif
#ifdef __NR_sigprocmask
	kind(__NR_sigprocmask, TrapKind::OldSigProcMask),
#endif
	kind(__NR_sigaltstack, TrapKind::SigAltStack),
	masked(__NR_rt_sigsuspend, 0, 1),
#ifdef __NR_sigsuspend
	// 32-bit ARM: sigsuspend(restart, old mask, mask), the mask by value.
	TrapEntry{ __NR_sigsuspend, TrapKind::MaskValue, 0, 2, 0 },
#endif
	masked(__NR_rt_sigtimedwait, 0, 3),
#ifdef __NR_rt_sigtimedwait_time64
	masked(__NR_rt_sigtimedwait_time64, 0, 3),
#endif
#ifdef __NR_signalfd
	masked(__NR_signalfd, 1, 2),
#endif
	masked(__NR_signalfd4, 1, 2),
	masked(__NR_ppoll, 3, 4),
#ifdef __NR_ppoll_time64
	masked(__NR_ppoll_time64, 3, 4),
#endif
	kind(__NR_pselect6, TrapKind::Pselect),
#ifdef __NR_pselect6_time64
	kind(__NR_pselect6_time64, TrapKind::Pselect),
#endif
	masked(__NR_epoll_pwait, 4, 5),
	masked(__NR_epoll_pwait2, 4, 5),

	// -k: the kernel's identity.
	for_groups(kind(__NR_uname, TrapKind::Uname), TRAP_GROUP_KOMPAT),
	// --tcsetsf2tcsets[w]: the terminal request TCSETSF only.
	matching(for_groups(kind(__NR_ioctl, TrapKind::Terminal), TRAP_GROUP_TERMINAL), 1,
	         TCSETSF_REQUEST),
	// The ids, for the faked identity: the 32-bit calls, and on 32-bit
	// ARM the 16-bit ones of the same names without "32".
	id_call(__NR_getuid),
	id_call(__NR_geteuid),
	id_call(__NR_getgid),
	id_call(__NR_getegid),
	id_call(__NR_getresuid),
	id_call(__NR_getresgid),
	id_call(__NR_getgroups),
	id_call(__NR_setuid),
	id_call(__NR_setgid),
	id_call(__NR_setreuid),
	id_call(__NR_setregid),
	id_call(__NR_setresuid),
	id_call(__NR_setresgid),
	id_call(__NR_setfsuid),
	id_call(__NR_setfsgid),
	id_call(__NR_setgroups),
#ifdef __NR_getuid32
	id_call(__NR_getuid32),
	id_call(__NR_geteuid32),
	id_call(__NR_getgid32),
	id_call(__NR_getegid32),
	id_call(__NR_getresuid32),
	id_call(__NR_getresgid32),
	id_call(__NR_getgroups32),
	id_call(__NR_setuid32),
	id_call(__NR_setgid32),
	id_call(__NR_setreuid32),
	id_call(__NR_setregid32),
	id_call(__NR_setresuid32),
	id_call(__NR_setresgid32),
	id_call(__NR_setfsuid32),
	id_call(__NR_setfsgid32),
	id_call(__NR_setgroups32),
#endif
};

const size_t TRAPPED_CALL_COUNT = sizeof(TRAPPED_CALLS) / sizeof(TRAPPED_CALLS[0]);

const long REFUSED_CALLS[] = { __NR_io_uring_setup, __NR_io_uring_enter, __NR_io_uring_register };

const size_t REFUSED_CALL_COUNT = sizeof(REFUSED_CALLS) / sizeof(REFUSED_CALLS[0]);

const TrapEntry *find_trapped_call(long number)
{
	for (size_t i = 0; i < TRAPPED_CALL_COUNT; i++) {
		if (TRAPPED_CALLS[i].number == number)
			return &TRAPPED_CALLS[i];
	}
	return nullptr;
}

namespace {

#if defined(__x86_64__)
constexpr uint32_t AUDIT_ARCH_OF_THE_LOADER = AUDIT_ARCH_X86_64;
#elif defined(__arm__)
constexpr uint32_t AUDIT_ARCH_OF_THE_LOADER = AUDIT_ARCH_ARM;
#endif

// x32 calls come with the architecture of x86-64 and this bit in their number.
constexpr uint32_t X32_SYSCALL_BIT = 0x40000000;

// The fields of seccomp_data that the filter reads. The instruction pointer
// is 64 bits wide on every machine; the machines here are little-endian.
constexpr uint32_t NR_OFFSET = offsetof(seccomp_data, nr);
constexpr uint32_t ARCH_OFFSET = offsetof(seccomp_data, arch);
constexpr uint32_t IP_LOW_OFFSET = offsetof(seccomp_data, instruction_pointer);
constexpr uint32_t IP_HIGH_OFFSET = IP_LOW_OFFSET + 4;
// An argument's low 32 bits: argument i's at ARG_LOW_OFFSET + 8 * i.
constexpr uint32_t ARG_LOW_OFFSET = offsetof(seccomp_data, args);

constexpr sock_filter statement(uint16_t code, uint32_t k)
{
	return sock_filter{ code, 0, 0, k };
}

constexpr sock_filter jump(uint16_t code, uint32_t k, uint8_t if_true, uint8_t if_false)
{
	return sock_filter{ code, if_true, if_false, k };
}

} // namespace

namespace {

// A listed call: its number and what becomes of it outside the gate.
struct Listed {
	uint32_t number;
	bool trapped; ///< Else refused with ENOSYS.
	/// For a trapped call with a condition on an argument (TrapEntry's
	/// match_arg, match_value): the instruction that checks it.
	uint8_t match_arg;
	uint32_t match_value;
	/// For a trapped call that passes with a null argument (TrapEntry's
	/// null_passes_arg): that argument.
	uint8_t null_arg;
	size_t check_at;
};

// Whether the trapped call `call` is checked further after the search,
// and the instructions of its check.
constexpr bool has_check(const Listed &call)
{
	return call.trapped && (call.match_arg != NO_ARG || call.null_arg != NO_ARG);
}

constexpr size_t check_size(const Listed &call)
{
	return call.null_arg != NO_ARG ? 4 : 2;
}

constexpr size_t MAX_LISTED = 250;

// Ranges of at most this many calls are compared one by one.
constexpr size_t LEAF_SIZE = 3;

// Instructions of the search over `size` sorted calls.
size_t search_size(size_t size)
{
	if (size <= LEAF_SIZE)
		return size;
	const size_t left = size / 2;
	return 1 + search_size(left) + search_size(size - left);
}

// Where the search's answers lie, as instruction indices.
struct Answers {
	size_t allow;
	size_t trap;
	size_t refuse;
};

// Writes the binary search over `calls[0, size)` from instruction `at`: a
// listed call goes to its answer, any other number to `answers.allow`.
// Jumps go forward only, by at most 255. Returns false when one would go
// farther.
template <typename Add>
bool add_search(const Listed *calls, size_t size, size_t at, const Answers &answers, Add &add)
{
	auto offset = [&](size_t from, size_t to, uint8_t *out) {
		const size_t distance = to - (from + 1);
		*out = static_cast<uint8_t>(distance);
		return to > from && distance <= 255;
	};
	if (size <= LEAF_SIZE) {
		for (size_t i = 0; i < size; i++) {
			uint8_t if_true = 0;
			uint8_t if_false = 0;
			const size_t answer = !calls[i].trapped     ? answers.refuse
			                      : has_check(calls[i]) ? calls[i].check_at
			                                            : answers.trap;
			if (!offset(at + i, answer, &if_true))
				return false;
			if (i + 1 == size && !offset(at + i, answers.allow, &if_false))
				return false;
			add(jump(BPF_JMP | BPF_JEQ | BPF_K, calls[i].number, if_true, if_false));
		}
		return true;
	}
	const size_t left = size / 2;
	const size_t right_at = at + 1 + search_size(left);
	uint8_t if_true = 0;
	if (!offset(at, right_at, &if_true))
		return false;
	add(jump(BPF_JMP | BPF_JGE | BPF_K, calls[left].number, if_true, 0));
	return add_search(calls, left, at + 1, answers, add) &&
	       add_search(calls + left, size - left, right_at, answers, add);
}

} // namespace

long build_trap_filter(sock_filter *program, size_t capacity, uintptr_t gate_return,
                       uint32_t groups)
{
	if (TRAPPED_CALL_COUNT + REFUSED_CALL_COUNT > MAX_LISTED)
		return -ENOSPC;
	// The listed calls sorted by number (insertion: the loader has no
	// library to sort with, and the list is short).
	Listed calls[MAX_LISTED];
	size_t listed = 0;
	for (size_t i = 0; i < TRAPPED_CALL_COUNT + REFUSED_CALL_COUNT; i++) {
		const bool trapped = i < TRAPPED_CALL_COUNT;
		if (trapped && TRAPPED_CALLS[i].groups != TRAP_GROUP_ALWAYS &&
		    (TRAPPED_CALLS[i].groups & groups) == 0)
			continue;
		Listed call = { static_cast<uint32_t>(trapped ? TRAPPED_CALLS[i].number
			                                          : REFUSED_CALLS[i - TRAPPED_CALL_COUNT]),
			            trapped,
			            trapped ? TRAPPED_CALLS[i].match_arg : NO_ARG,
			            trapped ? TRAPPED_CALLS[i].match_value : 0,
			            trapped ? TRAPPED_CALLS[i].null_passes_arg : NO_ARG,
			            0 };
		size_t j = listed++;
		for (; j > 0 && calls[j - 1].number > call.number; j--)
			calls[j] = calls[j - 1];
		calls[j] = call;
	}

	size_t count = 0;
	auto add = [&](sock_filter instruction) {
		if (count < capacity)
			program[count] = instruction;
		count++;
	};
	const auto gate_low = static_cast<uint32_t>(gate_return);
	const auto gate_high = static_cast<uint32_t>(static_cast<uint64_t>(gate_return) >> 32);

	add(statement(BPF_LD | BPF_W | BPF_ABS, ARCH_OFFSET));
	add(jump(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_OF_THE_LOADER, 1, 0));
	add(statement(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
	add(statement(BPF_LD | BPF_W | BPF_ABS, NR_OFFSET));
#if defined(__x86_64__)
	add(jump(BPF_JMP | BPF_JSET | BPF_K, X32_SYSCALL_BIT, 0, 1));
	add(statement(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
#endif
	// The call number first, by binary search: most calls are not listed
	// and pass after a handful of comparisons. Then, for a trapped call,
	// the loader's gate: the handler's own calls pass.
	// A call trapped on a condition goes on to instructions of its own,
	// after the search: its argument's low word compared (two), or both
	// words of the argument that may be null (four).
	const size_t search_at = count;
	size_t checks_at = search_at + search_size(listed);
	for (size_t i = 0; i < listed; i++) {
		if (has_check(calls[i])) {
			if ((calls[i].match_arg != NO_ARG && calls[i].null_arg != NO_ARG) ||
			    (calls[i].match_arg != NO_ARG && calls[i].match_arg >= 6) ||
			    (calls[i].null_arg != NO_ARG && calls[i].null_arg >= 6))
				return -EINVAL;
			calls[i].check_at = checks_at;
			checks_at += check_size(calls[i]);
		}
	}
	Answers answers = {};
	answers.allow = checks_at;
	answers.trap = answers.allow + 1;
	answers.refuse = answers.trap + 6;
	if (!add_search(calls, listed, search_at, answers, add))
		return -ENOSPC;
	// From the jump at `at`, the distance to `to`, which lies ahead.
	auto ahead = [](size_t at, size_t to) { return static_cast<uint8_t>(to - (at + 1)); };
	for (size_t i = 0; i < listed; i++) {
		if (!has_check(calls[i]))
			continue;
		// Every target lies ahead, past the checks that follow.
		const size_t at = calls[i].check_at + 1;
		if (answers.trap - (at + 1) > 255)
			return -ENOSPC;
		if (calls[i].match_arg != NO_ARG) {
			add(statement(BPF_LD | BPF_W | BPF_ABS, ARG_LOW_OFFSET + 8 * calls[i].match_arg));
			add(jump(BPF_JMP | BPF_JEQ | BPF_K, calls[i].match_value, ahead(at, answers.trap),
			         ahead(at, answers.allow)));
			continue;
		}
		const uint32_t low = ARG_LOW_OFFSET + 8 * calls[i].null_arg;
		add(statement(BPF_LD | BPF_W | BPF_ABS, low));
		add(jump(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, ahead(at, answers.trap)));
		add(statement(BPF_LD | BPF_W | BPF_ABS, low + 4));
		add(jump(BPF_JMP | BPF_JEQ | BPF_K, 0, ahead(at + 2, answers.allow),
		         ahead(at + 2, answers.trap)));
	}
	add(statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
	add(statement(BPF_LD | BPF_W | BPF_ABS, IP_HIGH_OFFSET));
	add(jump(BPF_JMP | BPF_JEQ | BPF_K, gate_high, 0, 3));
	add(statement(BPF_LD | BPF_W | BPF_ABS, IP_LOW_OFFSET));
	add(jump(BPF_JMP | BPF_JEQ | BPF_K, gate_low, 0, 1));
	add(statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
	add(statement(BPF_RET | BPF_K, SECCOMP_RET_TRAP | (TRAP_MARK & SECCOMP_RET_DATA)));
	add(statement(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)));
	if (count > capacity)
		return -ENOSPC;
	return static_cast<long>(count);
}
