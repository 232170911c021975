#ifndef BRISEL_LAYER_TRAP_TABLE_H
#define BRISEL_LAYER_TRAP_TABLE_H

#include <cstddef>
#include <cstdint>

#include "layer/stat_result.h"

struct sock_filter;

// The calls that the loader traps in the running program (see trap.h), and
// the seccomp filter that traps them. Free of side effects: also linked into
// the tests.

/// What the SIGSYS handler does with a trapped call beyond passing its path
/// arguments through the translation.
enum class TrapKind : uint8_t {
	Path,           ///< Takes paths (`path_args`), nothing else to do.
	Exec,           ///< execve, execveat: the execve on the stack the trap came in on.
	Getcwd,         ///< Returns a path.
	Readlink,       ///< Takes a path and returns one.
	SocketAddress,  ///< bind, connect: an AF_UNIX address may hold a path.
	SocketCall,     ///< socketcall, where the machine has it.
	SigAction,      ///< rt_sigaction.
	OldSigAction,   ///< sigaction of 32-bit ARM (one-word masks).
	SigProcMask,    ///< rt_sigprocmask.
	OldSigProcMask, ///< sigprocmask of 32-bit ARM.
	MaskPointer,    ///< A signal set at `mask_arg` (may be null), 8 bytes.
	MaskValue,      ///< sigsuspend of 32-bit ARM: a one-word set, by value, at `mask_arg`.
	Pselect,        ///< pselect6: its sixth argument points at {set, size}.
	SigAltStack,    ///< sigaltstack: passed through (README.md says why).
	Uname,          ///< uname: the record of -k (kompat_trap.h).
	Terminal,       ///< ioctl TCSETSF: the request of --tcsetsf2tcsets[w] (terminal.h).
	Identity,       ///< get*id, set*id, getgroups, setgroups: the faked ids (identity.h).
};

/// Whether the final component of a call's first path is followed when it
/// is a symbolic link. A second path (rename, link) is never followed.
enum class FinalLink : uint8_t {
	Follow,  ///< Followed (stat, chmod), unless `toggle_flag` is in the flags.
	Keep,    ///< Named itself (lstat, unlink, mkdir), unless `toggle_flag` is in the flags.
	Open,    ///< open's flags: kept with O_NOFOLLOW, or with O_CREAT and O_EXCL.
	OpenHow, ///< openat2: the same flags, in the struct open_how at `flags_arg`.
};

/// The options that need calls of their own trapped: a call of a group is
/// in the filter only when the view attaches one of the group's options
/// (trap_groups_of_view, trap.h), so that a run without them pays nothing.
enum TrapGroup : uint8_t {
	TRAP_GROUP_ALWAYS = 0,
	TRAP_GROUP_IDENTITY = 1 << 0, ///< -0, -i, --mute-setxid: ids, set*id, chown, ownership.
	TRAP_GROUP_KOMPAT = 1 << 1,   ///< -k: uname.
	TRAP_GROUP_LINKS = 1 << 2,    ///< -l, -H, -L: link chains, listings, link sizes.
	TRAP_GROUP_TERMINAL = 1 << 3, ///< --tcsetsf2tcsets: ioctl.
};

/// No such argument: a path without a directory descriptor is relative to
/// the working directory; a call without flags has the default rule.
constexpr uint8_t NO_ARG = 0xff;

struct TrapEntry {
	long number;
	TrapKind kind;
	/// Bit i set: argument i is a NUL-terminated path.
	uint8_t path_args;
	/// For MaskPointer and MaskValue: the index of the signal set.
	uint8_t mask_arg;
	/// For MaskPointer: the index of the set's size.
	uint8_t size_arg;
	/// The directory descriptor of the first and of the second path
	/// argument, or NO_ARG.
	uint8_t dirfd_arg[2] = { NO_ARG, NO_ARG };
	/// The flags that decide the first path's final link, or NO_ARG.
	uint8_t flags_arg = NO_ARG;
	FinalLink final_link = FinalLink::Follow;
	/// The flag (AT_SYMLINK_NOFOLLOW, AT_SYMLINK_FOLLOW, IN_DONT_FOLLOW)
	/// that turns Follow into Keep or Keep into Follow; 0 for none.
	uint32_t toggle_flag = 0;
	/// TRAP_GROUP_ALWAYS, or the groups (TrapGroup) that want the call.
	uint8_t groups = TRAP_GROUP_ALWAYS;
	/// The record that a call of the stat family fills, at `stat_arg`.
	StatForm stat_form = StatForm::None;
	uint8_t stat_arg = NO_ARG;
	/// NO_ARG, or the argument whose low 32 bits must be `match_value` for
	/// the call to be trapped (the filter lets the others pass).
	uint8_t match_arg = NO_ARG;
	uint32_t match_value = 0;
	/// NO_ARG, or the argument (a path) that, null, lets the call pass
	/// untrapped: it then names a descriptor, and there is nothing to
	/// translate.
	uint8_t null_passes_arg = NO_ARG;
};

/// The trapped calls of this machine, in no particular order.
extern const TrapEntry TRAPPED_CALLS[];
extern const size_t TRAPPED_CALL_COUNT;

/// The calls answered ENOSYS: io_uring would make the others behind the
/// filter's back.
extern const long REFUSED_CALLS[];
extern const size_t REFUSED_CALL_COUNT;

/// The entry of call `number`, or nullptr when it is not trapped.
[[nodiscard]] const TrapEntry *find_trapped_call(long number);

/// The SECCOMP_RET_DATA value of the loader's traps: the SIGSYS handler
/// sees it as si_errno and knows the trap for its own (another filter's
/// traps carry their own value).
constexpr uint32_t TRAP_MARK = 0x7e51;

/// Room for the filter's instructions.
constexpr size_t TRAP_FILTER_CAPACITY = 320;

/// Writes the filter into `program` (room for `capacity` instructions),
/// with the calls of TRAP_GROUP_ALWAYS and those of the groups in `groups`:
/// a call of another architecture (or an x32 call on x86-64) kills the
/// process; a refused call fails with ENOSYS; a call whose entry has a
/// `match_arg` other than its `match_value` is allowed, and so is one whose
/// `null_passes_arg` is null (all 64 bits); a trapped call whose
/// instruction pointer is `gate_return` (the address just after the gate's
/// system-call instruction) is allowed, any other traps with TRAP_MARK;
/// anything else is allowed. The number is found by binary search, so that
/// the calls that are not listed, the most frequent, pass after a handful
/// of comparisons. Returns the number of instructions, or -ENOSPC.
[[nodiscard]] long build_trap_filter(sock_filter *program, size_t capacity, uintptr_t gate_return,
                                     uint32_t groups);

#endif
