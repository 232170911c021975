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

constexpr TrapEntry path(long number, uint8_t path_args)
{
	return TrapEntry{ number, TrapKind::Path, path_args, 0, 0 };
}

constexpr TrapEntry kind(long number, TrapKind kind, uint8_t path_args = 0)
{
	return TrapEntry{ number, kind, path_args, 0, 0 };
}

// A call that takes a signal set by address, and its size.
constexpr TrapEntry masked(long number, uint8_t mask_arg, uint8_t size_arg)
{
	return TrapEntry{ number, TrapKind::MaskPointer, 0, mask_arg, size_arg };
}

} // namespace

// Every call that names a file by its path, the calls that start a program,
// and those that change or use signal dispositions and masks. Mounting,
// swapping, pivot_root and the like are left: an app cannot make them.
// rt_sigreturn is not here: it ends every signal handler.
const TrapEntry TRAPPED_CALLS[] = {
#ifdef __NR_open
	path(__NR_open, arg(0)),
#endif
	path(__NR_openat, arg(1)),
	path(__NR_openat2, arg(1)),
#ifdef __NR_creat
	path(__NR_creat, arg(0)),
#endif
#ifdef __NR_stat
	path(__NR_stat, arg(0)),
#endif
#ifdef __NR_lstat
	path(__NR_lstat, arg(0)),
#endif
#ifdef __NR_stat64
	path(__NR_stat64, arg(0)),
#endif
#ifdef __NR_lstat64
	path(__NR_lstat64, arg(0)),
#endif
#ifdef __NR_newfstatat
	path(__NR_newfstatat, arg(1)),
#endif
#ifdef __NR_fstatat64
	path(__NR_fstatat64, arg(1)),
#endif
	path(__NR_statx, arg(1)),
#ifdef __NR_access
	path(__NR_access, arg(0)),
#endif
	path(__NR_faccessat, arg(1)),
	path(__NR_faccessat2, arg(1)),
#ifdef __NR_readlink
	kind(__NR_readlink, TrapKind::Readlink, arg(0)),
#endif
	kind(__NR_readlinkat, TrapKind::Readlink, arg(1)),
	path(__NR_chdir, arg(0)),
	path(__NR_chroot, arg(0)),
#ifdef __NR_mkdir
	path(__NR_mkdir, arg(0)),
#endif
	path(__NR_mkdirat, arg(1)),
#ifdef __NR_mknod
	path(__NR_mknod, arg(0)),
#endif
	path(__NR_mknodat, arg(1)),
#ifdef __NR_rmdir
	path(__NR_rmdir, arg(0)),
#endif
#ifdef __NR_unlink
	path(__NR_unlink, arg(0)),
#endif
	path(__NR_unlinkat, arg(1)),
#ifdef __NR_rename
	path(__NR_rename, arg(0) | arg(1)),
#endif
#ifdef __NR_renameat
	path(__NR_renameat, arg(1) | arg(3)),
#endif
	path(__NR_renameat2, arg(1) | arg(3)),
#ifdef __NR_link
	path(__NR_link, arg(0) | arg(1)),
#endif
	path(__NR_linkat, arg(1) | arg(3)),
// The target of a symbolic link is its content, not a path to follow
// now: only the link's own path is one.
#ifdef __NR_symlink
	path(__NR_symlink, arg(1)),
#endif
	path(__NR_symlinkat, arg(2)),
#ifdef __NR_chmod
	path(__NR_chmod, arg(0)),
#endif
	path(__NR_fchmodat, arg(1)),
	path(__NR_fchmodat2, arg(1)),
#ifdef __NR_chown
	path(__NR_chown, arg(0)),
#endif
#ifdef __NR_chown32
	path(__NR_chown32, arg(0)),
#endif
#ifdef __NR_lchown
	path(__NR_lchown, arg(0)),
#endif
#ifdef __NR_lchown32
	path(__NR_lchown32, arg(0)),
#endif
	path(__NR_fchownat, arg(1)),
#ifdef __NR_utime
	path(__NR_utime, arg(0)),
#endif
#ifdef __NR_utimes
	path(__NR_utimes, arg(0)),
#endif
#ifdef __NR_futimesat
	path(__NR_futimesat, arg(1)),
#endif
	// A null path names the descriptor itself.
	path(__NR_utimensat, arg(1)),
#ifdef __NR_utimensat_time64
	path(__NR_utimensat_time64, arg(1)),
#endif
	path(__NR_truncate, arg(0)),
#ifdef __NR_truncate64
	path(__NR_truncate64, arg(0)),
#endif
	path(__NR_statfs, arg(0)),
#ifdef __NR_statfs64
	path(__NR_statfs64, arg(0)),
#endif
	path(__NR_setxattr, arg(0)),
	path(__NR_lsetxattr, arg(0)),
	path(__NR_getxattr, arg(0)),
	path(__NR_lgetxattr, arg(0)),
	path(__NR_listxattr, arg(0)),
	path(__NR_llistxattr, arg(0)),
	path(__NR_removexattr, arg(0)),
	path(__NR_lremovexattr, arg(0)),
	path(__NR_inotify_add_watch, arg(1)),
	path(__NR_name_to_handle_at, arg(1)),
	kind(__NR_execve, TrapKind::Exec, arg(0)),
	kind(__NR_execveat, TrapKind::Exec, arg(1)),
	kind(__NR_getcwd, TrapKind::Getcwd),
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

constexpr sock_filter statement(uint16_t code, uint32_t k)
{
	return sock_filter{ code, 0, 0, k };
}

constexpr sock_filter jump(uint16_t code, uint32_t k, uint8_t if_true, uint8_t if_false)
{
	return sock_filter{ code, if_true, if_false, k };
}

} // namespace

long build_trap_filter(sock_filter *program, size_t capacity, uintptr_t gate_return)
{
	// Each listed call jumps straight to the shared return at the end: the
	// distance must fit the 8 bits of a conditional jump.
	const size_t listed = TRAPPED_CALL_COUNT + REFUSED_CALL_COUNT;
	if (listed > 250)
		return -ENOSPC;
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
	// The loader's gate: the handler's own calls pass.
	add(statement(BPF_LD | BPF_W | BPF_ABS, IP_HIGH_OFFSET));
	add(jump(BPF_JMP | BPF_JEQ | BPF_K, gate_high, 0, 3));
	add(statement(BPF_LD | BPF_W | BPF_ABS, IP_LOW_OFFSET));
	add(jump(BPF_JMP | BPF_JEQ | BPF_K, gate_low, 0, 1));
	add(statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));

	add(statement(BPF_LD | BPF_W | BPF_ABS, NR_OFFSET));
	// Layout after the list: allow, trap, ENOSYS. From entry i of the
	// list, the trap is (listed - i) instructions ahead, the ENOSYS answer
	// one more.
	for (size_t i = 0; i < listed; i++) {
		const bool trapped = i < TRAPPED_CALL_COUNT;
		const long number = trapped ? TRAPPED_CALLS[i].number
		                            : REFUSED_CALLS[i - TRAPPED_CALL_COUNT];
		const auto distance = static_cast<uint8_t>(listed - i + (trapped ? 0 : 1));
		add(jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(number), distance, 0));
	}
	add(statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
	add(statement(BPF_RET | BPF_K, SECCOMP_RET_TRAP | (TRAP_MARK & SECCOMP_RET_DATA)));
	add(statement(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)));
	if (count > capacity)
		return -ENOSPC;
	return static_cast<long>(count);
}
