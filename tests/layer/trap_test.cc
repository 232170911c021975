// The trap of the program's calls (layer/trap*.{h,cc}): the table of trapped
// calls, the seccomp filter (run through a small interpreter of classic BPF
// and loaded into the kernel in a child), the kernel records the handler
// reads, and the loader starting trap_probe with TSLAYER_TRAP=1.

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/ucontext.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "execve/elf_builder.h"
#include "layer/layer_support.h"
#include "layer/rt.h"
#include "layer/trap_context.h"
#include "layer/trap_table.h"
#include "support/seccomp.h"
#include "support/support.h"

// The gate takes the call's six arguments first and its number last. In the child test it makes
// getcwd through the one place the filter lets every call pass, so the same call that is trapped
// when made through syscall() succeeds here.
extern "C" long tslayer_gate(long a1, long a2, long a3, long a4, long a5, long a6, long number);
// Its address is what build_trap_filter takes as the gate. Only a call whose instruction pointer
// equals it exactly passes: AnswersEachCallByNumberArchitectureAndPlace traps the same call one
// byte before, one byte after, and 4 GiB above it.
extern "C" char tslayer_gate_return[];

using namespace layer_testing;

namespace {

// Builds the loader's filter into a buffer sized to the largest program build_trap_filter may
// write, then shrinks it to the count returned. Groups of 0 mean that only the always-trapped
// calls are trapped. A non-positive count records a failure and gives an empty program, which
// every caller stops on with ASSERT_FALSE(program.empty()).
std::vector<sock_filter> trap_filter(uintptr_t gate_return, uint32_t groups = 0)
{
	std::vector<sock_filter> program(TRAP_FILTER_CAPACITY);
	const long count = build_trap_filter(program.data(), program.size(), gate_return, groups);
	EXPECT_GT(count, 0);
	// A negative count such as -ENOSPC must not become a huge size_t, so a failure is resized to
	// zero.
	program.resize(count > 0 ? static_cast<size_t>(count) : 0);
	return program;
}

// Runs `program` on `data` as the kernel does, for the instructions the
// filter may use: absolute 32-bit loads, jumps on a constant, returns of a
// constant. Anything else fails the test.
uint32_t run_filter(const std::vector<sock_filter> &program, const seccomp_data &data)
{
	// The one register of classic BPF that this filter uses. Loads replace it and jumps compare
	// against it; no instruction here writes memory or uses X.
	uint32_t accumulator = 0;
	// A taken jump adds jt or jf to pc, and the loop's pc++ then moves one more, so offsets count
	// from the next instruction as the kernel has them. At pc 3 with jt 2, a match goes on at pc
	// 6.
	for (size_t pc = 0; pc < program.size(); pc++) {
		const sock_filter &in = program[pc];
		switch (in.code) {
		case BPF_LD | BPF_W | BPF_ABS:
			// seccomp_data is 64 bytes: nr, arch, the instruction pointer and six 64-bit
			// arguments. A word load must be aligned and lie wholly inside it, so k of 60 is the
			// last word it accepts and 62 or 64 fails.
			if (in.k + 4 > sizeof(data) || in.k % 4 != 0) {
				ADD_FAILURE() << "load outside seccomp_data at " << in.k;
				return 0;
			}
			// Copies four bytes in host order, as the kernel presents seccomp_data. A 64-bit
			// argument is therefore read one 32-bit half at a time.
			memcpy(&accumulator, reinterpret_cast<const char *>(&data) + in.k, 4);
			break;
		case BPF_JMP | BPF_JEQ | BPF_K:
			pc += accumulator == in.k ? in.jt : in.jf;
			break;
		// JSET jumps when the accumulator and the constant share any bit, the way a flag test is
		// written.
		case BPF_JMP | BPF_JSET | BPF_K:
			pc += (accumulator & in.k) != 0 ? in.jt : in.jf;
			break;
		// Unsigned comparison, as in the kernel: a number whose top bit is set counts as larger
		// than any call number, not smaller.
		case BPF_JMP | BPF_JGE | BPF_K:
			pc += accumulator >= in.k ? in.jt : in.jf;
			break;
		// The constant is the verdict: the action in its high bits, and data such as TRAP_MARK or
		// an errno in its low 16.
		case BPF_RET | BPF_K:
			return in.k;
		// Any other opcode fails the test, so if the filter starts using instructions this
		// interpreter does not model, the test shows it instead of guessing an answer.
		default:
			ADD_FAILURE() << "instruction " << in.code << " at " << pc;
			return 0;
		}
	}
	// The kernel refuses a filter whose last instruction is not a return, so reaching the end here
	// means a jump went past the program.
	ADD_FAILURE() << "the filter runs off its end";
	return 0;
}

// All fields other than nr, arch and the instruction pointer stay zero, so every argument is 0
// unless a caller sets it. The architecture defaults to the audit value of the machine the test
// runs on.
seccomp_data call_data(long number, uint64_t ip, uint32_t arch = testing_support::AUDIT_ARCH_HERE)
{
	seccomp_data data = {};
	data.nr = static_cast<int>(number);
	data.arch = arch;
	data.instruction_pointer = ip;
	return data;
}

/// The call of `entry` with the argument that its condition looks at (if
/// any) holding what the condition asks for.
seccomp_data matching_call(const TrapEntry &entry, uint64_t ip)
{
	// Starts from the bare call and sets only the arguments that the entry's condition looks at.
	// Entries without a condition come back as call_data gave them.
	seccomp_data data = call_data(entry.number, ip);
	if (entry.match_arg != NO_ARG)
		data.args[entry.match_arg] = entry.match_value;
	// A path where a null one would let the call pass.
	if (entry.null_passes_arg != NO_ARG)
		data.args[entry.null_passes_arg] = 0x7ffc1000;
	return data;
}

// SECCOMP_RET_TRAP raises SIGSYS instead of making the call, and the kernel puts the low 16 bits,
// TRAP_MARK, into si_errno. The child test checks that value in g_trap_data.
constexpr uint32_t TRAPPED = SECCOMP_RET_TRAP | TRAP_MARK;
// The kernel fails the call with ENOSYS without making it. The child's io_uring_setup expects
// exactly errno ENOSYS.
constexpr uint32_t NO_SUCH_CALL = SECCOMP_RET_ERRNO | ENOSYS;

} // namespace

#if defined(__x86_64__)

// The calls that must be trapped, by their x86-64 names, and some that must
// not be.
TEST(TrapTable, TrapsThePathAndSignalCallsOfThisMachine)
{
	// Every call trapped in any group of options. The count check at the end requires this list to
	// match the table's always-trapped entries one for one, so adding such an entry to the table
	// without listing it here fails the test.
	const long trapped[] = {
		SYS_open,
		SYS_openat,
		SYS_openat2,
		SYS_creat,
		SYS_stat,
		SYS_lstat,
		SYS_newfstatat,
		SYS_statx,
		SYS_access,
		SYS_faccessat,
		SYS_faccessat2,
		SYS_readlink,
		SYS_readlinkat,
		SYS_chdir,
		SYS_chroot,
		SYS_mkdir,
		SYS_mkdirat,
		SYS_mknod,
		SYS_mknodat,
		SYS_rmdir,
		SYS_unlink,
		SYS_unlinkat,
		SYS_rename,
		SYS_renameat,
		SYS_renameat2,
		SYS_link,
		SYS_linkat,
		SYS_symlink,
		SYS_symlinkat,
		SYS_chmod,
		SYS_fchmodat,
		452 /* fchmodat2 */,
		SYS_chown,
		SYS_lchown,
		SYS_fchownat,
		SYS_utime,
		SYS_utimes,
		SYS_utimensat,
		SYS_futimesat,
		SYS_truncate,
		SYS_statfs,
		SYS_setxattr,
		SYS_lsetxattr,
		SYS_getxattr,
		SYS_lgetxattr,
		SYS_listxattr,
		SYS_llistxattr,
		SYS_removexattr,
		SYS_lremovexattr,
		SYS_inotify_add_watch,
		SYS_name_to_handle_at,
		SYS_execve,
		SYS_execveat,
		SYS_getcwd,
		SYS_bind,
		SYS_connect,
		SYS_rt_sigaction,
		SYS_rt_sigprocmask,
		SYS_sigaltstack,
		SYS_rt_sigsuspend,
		SYS_rt_sigtimedwait,
		SYS_signalfd,
		SYS_signalfd4,
		SYS_ppoll,
		SYS_pselect6,
		SYS_epoll_pwait,
		SYS_epoll_pwait2,
	};
	for (long number : trapped)
		EXPECT_NE(find_trapped_call(number), nullptr) << "call " << number;
	// These calls may appear in the table for some option's group, but never as always trapped.
	// fchdir and fchmod take a descriptor, not a path.
	const long passed[] = { SYS_rt_sigreturn, SYS_read,   SYS_write,      SYS_close,
		                    SYS_fstat,        SYS_mmap,   SYS_exit_group, SYS_clone,
		                    SYS_getpid,       SYS_fchdir, SYS_fchmod,     SYS_io_uring_setup };
	for (long number : passed) {
		const TrapEntry *entry = find_trapped_call(number);
		EXPECT_TRUE(entry == nullptr || entry->groups != TRAP_GROUP_ALWAYS) << "call " << number;
	}
	// Counts the always-trapped entries. Each listed number was found above, so with
	// ListsEachCallOnce an equal count means no unlisted entry is always trapped.
	const size_t always = static_cast<size_t>(
		std::count_if(TRAPPED_CALLS, TRAPPED_CALLS + TRAPPED_CALL_COUNT,
	                  [](const TrapEntry &entry) { return entry.groups == TRAP_GROUP_ALWAYS; }));
	EXPECT_EQ(always, std::size(trapped));
}

// Listings are trapped for -H only (TRAP_GROUP_LINKS), and take no path.
TEST(TrapTable, ListingsAreTrappedForTheLinkOptionsOnly)
{
	// The casts give the braced list one element type, since SYS_getdents64 and SYS_getdents may
	// be plain int macros.
	for (const long number :
	     { static_cast<long>(SYS_getdents64), static_cast<long>(SYS_getdents) }) {
		const TrapEntry *entry = find_trapped_call(number);
		ASSERT_NE(entry, nullptr) << "call " << number;
		EXPECT_EQ(entry->groups, TRAP_GROUP_LINKS) << "call " << number;
		// path_args of 0: the handler has no path argument to translate for a listing.
		EXPECT_EQ(entry->path_args, 0) << "call " << number;
	}
}

TEST(TrapTable, NamesThePathArgumentsAndSignalSets)
{
	// path_args is a bit mask of argument positions holding a path. renameat2's 0x2 | 0x8 names
	// arguments 1 and 3, and symlinkat's 0x4 names argument 2 only, since its target string is not
	// looked up. mask_arg and size_arg are the positions of a signal-set pointer and its size.
	struct Case {
		long number;
		TrapKind kind;
		uint8_t path_args;
		uint8_t mask_arg;
		uint8_t size_arg;
	};
	const Case cases[] = {
		{ SYS_open, TrapKind::Path, 0x1, 0, 0 },
		{ SYS_openat, TrapKind::Path, 0x2, 0, 0 },
		{ SYS_renameat2, TrapKind::Path, 0x2 | 0x8, 0, 0 },
		{ SYS_link, TrapKind::Path, 0x1 | 0x2, 0, 0 },
		{ SYS_symlinkat, TrapKind::Path, 0x4, 0, 0 },
		{ SYS_execve, TrapKind::Exec, 0x1, 0, 0 },
		{ SYS_execveat, TrapKind::Exec, 0x2, 0, 0 },
		{ SYS_readlinkat, TrapKind::Readlink, 0x2, 0, 0 },
		{ SYS_getcwd, TrapKind::Getcwd, 0, 0, 0 },
		{ SYS_rt_sigaction, TrapKind::SigAction, 0, 0, 0 },
		{ SYS_rt_sigprocmask, TrapKind::SigProcMask, 0, 0, 0 },
		{ SYS_rt_sigsuspend, TrapKind::MaskPointer, 0, 0, 1 },
		{ SYS_rt_sigtimedwait, TrapKind::MaskPointer, 0, 0, 3 },
		{ SYS_signalfd4, TrapKind::MaskPointer, 0, 1, 2 },
		{ SYS_ppoll, TrapKind::MaskPointer, 0, 3, 4 },
		{ SYS_epoll_pwait, TrapKind::MaskPointer, 0, 4, 5 },
		{ SYS_pselect6, TrapKind::Pselect, 0, 0, 0 },
	};
	for (const Case &c : cases) {
		const TrapEntry *entry = find_trapped_call(c.number);
		ASSERT_NE(entry, nullptr) << "call " << c.number;
		EXPECT_EQ(entry->kind, c.kind) << "call " << c.number;
		EXPECT_EQ(entry->path_args, c.path_args) << "call " << c.number;
		// The positions of the mask and its size mean something only for MaskPointer entries, so
		// other kinds are not checked for them.
		if (c.kind == TrapKind::MaskPointer) {
			EXPECT_EQ(entry->mask_arg, c.mask_arg) << "call " << c.number;
			EXPECT_EQ(entry->size_arg, c.size_arg) << "call " << c.number;
		}
	}
	// The refused calls are exactly the three io_uring calls, which the filter answers with
	// ENOSYS.
	EXPECT_EQ(std::set<long>(REFUSED_CALLS, REFUSED_CALLS + REFUSED_CALL_COUNT),
	          (std::set<long>{ SYS_io_uring_setup, SYS_io_uring_enter, SYS_io_uring_register }));
}

// Where each path starts and whether its final link is followed, as the
// kernel has it for the call.
TEST(TrapTable, SaysWhereEachPathStartsAndWhetherItsFinalLinkIsFollowed)
{
	// Shorthand only, so that the table below fits one case to a line.
	constexpr uint8_t N = NO_ARG;
	// dirfd holds the directory argument for the first and second path, where NO_ARG means the
	// path is resolved from the working directory. rule is the default for the final link, and
	// toggle is the bit of the flags argument that flips it. newfstatat follows unless argument 3
	// has AT_SYMLINK_NOFOLLOW; linkat keeps the link unless argument 4 has AT_SYMLINK_FOLLOW.
	struct Case {
		long number;
		uint8_t dirfd[2];
		uint8_t flags_arg;
		FinalLink rule;
		uint32_t toggle;
	};
	const Case cases[] = {
		{ SYS_open, { N, N }, 1, FinalLink::Open, 0 },
		{ SYS_openat, { 0, N }, 2, FinalLink::Open, 0 },
		{ SYS_openat2, { 0, N }, 2, FinalLink::OpenHow, 0 },
		{ SYS_creat, { N, N }, N, FinalLink::Follow, 0 },
		{ SYS_stat, { N, N }, N, FinalLink::Follow, 0 },
		{ SYS_lstat, { N, N }, N, FinalLink::Keep, 0 },
		{ SYS_newfstatat, { 0, N }, 3, FinalLink::Follow, AT_SYMLINK_NOFOLLOW },
		{ SYS_statx, { 0, N }, 2, FinalLink::Follow, AT_SYMLINK_NOFOLLOW },
		{ SYS_faccessat, { 0, N }, N, FinalLink::Follow, 0 },
		{ SYS_faccessat2, { 0, N }, 3, FinalLink::Follow, AT_SYMLINK_NOFOLLOW },
		{ SYS_readlink, { N, N }, N, FinalLink::Keep, 0 },
		{ SYS_readlinkat, { 0, N }, N, FinalLink::Keep, 0 },
		{ SYS_mkdirat, { 0, N }, N, FinalLink::Keep, 0 },
		{ SYS_mknodat, { 0, N }, N, FinalLink::Keep, 0 },
		{ SYS_unlinkat, { 0, N }, N, FinalLink::Keep, 0 },
		{ SYS_rename, { N, N }, N, FinalLink::Keep, 0 },
		{ SYS_renameat2, { 0, 2 }, N, FinalLink::Keep, 0 },
		{ SYS_link, { N, N }, N, FinalLink::Keep, 0 },
		{ SYS_linkat, { 0, 2 }, 4, FinalLink::Keep, AT_SYMLINK_FOLLOW },
		{ SYS_symlink, { N, N }, N, FinalLink::Keep, 0 },
		{ SYS_symlinkat, { 1, N }, N, FinalLink::Keep, 0 },
		{ SYS_fchmodat, { 0, N }, N, FinalLink::Follow, 0 },
		{ SYS_fchownat, { 0, N }, 4, FinalLink::Follow, AT_SYMLINK_NOFOLLOW },
		{ SYS_lchown, { N, N }, N, FinalLink::Keep, 0 },
		{ SYS_utimensat, { 0, N }, 3, FinalLink::Follow, AT_SYMLINK_NOFOLLOW },
		{ SYS_chdir, { N, N }, N, FinalLink::Follow, 0 },
		{ SYS_getxattr, { N, N }, N, FinalLink::Follow, 0 },
		{ SYS_lgetxattr, { N, N }, N, FinalLink::Keep, 0 },
		{ SYS_inotify_add_watch, { N, N }, 2, FinalLink::Follow, IN_DONT_FOLLOW },
		{ SYS_name_to_handle_at, { 0, N }, 4, FinalLink::Keep, AT_SYMLINK_FOLLOW },
		{ SYS_execveat, { 0, N }, 4, FinalLink::Follow, AT_SYMLINK_NOFOLLOW },
	};
	for (const Case &c : cases) {
		const TrapEntry *entry = find_trapped_call(c.number);
		ASSERT_NE(entry, nullptr) << "call " << c.number;
		EXPECT_EQ(entry->dirfd_arg[0], c.dirfd[0]) << "call " << c.number;
		EXPECT_EQ(entry->dirfd_arg[1], c.dirfd[1]) << "call " << c.number;
		EXPECT_EQ(entry->flags_arg, c.flags_arg) << "call " << c.number;
		EXPECT_EQ(entry->final_link, c.rule) << "call " << c.number;
		EXPECT_EQ(entry->toggle_flag, c.toggle) << "call " << c.number;
	}
	// Every directory and flags argument lies among the call's six.
	for (size_t i = 0; i < TRAPPED_CALL_COUNT; i++) {
		const TrapEntry &entry = TRAPPED_CALLS[i];
		// An index of 6 or more would read past the six arguments that seccomp_data and the trap
		// context hold.
		for (const uint8_t index : { entry.dirfd_arg[0], entry.dirfd_arg[1], entry.flags_arg })
			EXPECT_TRUE(index == NO_ARG || index < 6) << "call " << entry.number;
		// A flags argument exists exactly when something reads it: a toggle bit, or the open
		// rules, which take the open flags. For openat, no toggle and the Open rule give true,
		// matching flags at 2. For creat, both sides are false.
		EXPECT_EQ(entry.toggle_flag != 0 || entry.final_link == FinalLink::Open ||
		              entry.final_link == FinalLink::OpenHow,
		          entry.flags_arg != NO_ARG)
			<< "call " << entry.number;
	}
}

#endif

// Trapped and refused numbers share one set. A number in both tables, or twice in one, would give
// the filter two answers for one call.
TEST(TrapTable, ListsEachCallOnce)
{
	std::set<long> seen;
	for (size_t i = 0; i < TRAPPED_CALL_COUNT; i++)
		EXPECT_TRUE(seen.insert(TRAPPED_CALLS[i].number).second)
			<< "call " << TRAPPED_CALLS[i].number;
	for (size_t i = 0; i < REFUSED_CALL_COUNT; i++)
		EXPECT_TRUE(seen.insert(REFUSED_CALLS[i]).second) << "call " << REFUSED_CALLS[i];
}

TEST(TrapFilter, SearchGivesEveryNumberItsAnswer)
{
	// Every number up to beyond the largest listed one, and the ends of
	// the range: the search's boundaries are where a wrong jump would show.
	const uint64_t elsewhere = 0x401000;
	// The largest number in either table bounds the sweep, and 64 more numbers test the search
	// just past its top.
	uint32_t largest = 0;
	for (size_t i = 0; i < TRAPPED_CALL_COUNT; i++)
		largest = std::max(largest, static_cast<uint32_t>(TRAPPED_CALLS[i].number));
	for (size_t i = 0; i < REFUSED_CALL_COUNT; i++)
		largest = std::max(largest, static_cast<uint32_t>(REFUSED_CALLS[i]));
	std::vector<long> numbers;
	for (long number = 0; number <= static_cast<long>(largest) + 64; number++)
		numbers.push_back(number);
	// These two numbers lie far above every listed one. 0x3fffffff is one below the 0x40000000 bit
	// that the x32 cases use.
	numbers.push_back(0x000f0005); // ARM's private calls
	numbers.push_back(0x3fffffff);
	// Without the calls of any option, with all of them, and with each.
	for (const uint32_t groups : { 0u, 0xffu, 1u, 2u, 4u, 8u }) {
		const auto program = trap_filter(0x70005f4a, groups);
		ASSERT_FALSE(program.empty());
		for (const long number : numbers) {
			// A number in neither table passes.
			uint32_t expected = SECCOMP_RET_ALLOW;
			// A call trapped on a condition is tested with its argument
			// as the condition asks (and otherwise in TrapsOnAnArgument).
			const TrapEntry *entry = find_trapped_call(number);
			seccomp_data data = call_data(number, elsewhere);
			if (entry != nullptr)
				data = matching_call(*entry, elsewhere);
			// A call is trapped when it is always trapped or when its groups share a bit with the
			// filter's. A TRAP_GROUP_LINKS entry such as getdents64 is expected trapped only when
			// that bit is in groups.
			if (entry != nullptr &&
			    (entry->groups == TRAP_GROUP_ALWAYS || (entry->groups & groups) != 0))
				expected = TRAPPED;
			// A refused number overrides the trapped verdict, whatever the groups.
			for (size_t i = 0; i < REFUSED_CALL_COUNT; i++) {
				if (REFUSED_CALLS[i] == number)
					expected = NO_SUCH_CALL;
			}
			EXPECT_EQ(run_filter(program, data), expected)
				<< "call " << number << ", groups " << groups;
		}
	}
}

TEST(TrapFilter, AnswersEachCallByNumberArchitectureAndPlace)
{
	const uint64_t gate = 0x70005f4a;
	const uint64_t elsewhere = 0x401000;
	// 0xff turns on every group, so every table entry, conditional ones included, is trapped when
	// made away from the gate.
	const auto program = trap_filter(gate, 0xff);
	ASSERT_FALSE(program.empty());

	for (size_t i = 0; i < TRAPPED_CALL_COUNT; i++) {
		const long number = TRAPPED_CALLS[i].number;
		EXPECT_EQ(run_filter(program, matching_call(TRAPPED_CALLS[i], elsewhere)), TRAPPED)
			<< "call " << number;
		// The same call from the gate address passes, which is how the handler makes the real
		// call.
		EXPECT_EQ(run_filter(program, matching_call(TRAPPED_CALLS[i], gate)), SECCOMP_RET_ALLOW)
			<< "call " << number;
	}
	for (size_t i = 0; i < REFUSED_CALL_COUNT; i++)
		EXPECT_EQ(run_filter(program, call_data(REFUSED_CALLS[i], elsewhere)), NO_SUCH_CALL);

	struct Case {
		const char *name;
		seccomp_data data;
		uint32_t expected;
	};
	// A call of another ABI on the same machine: the i386 one on x86-64, AArch64 otherwise. Its
	// number would index another table, so the filter kills the process even at the gate.
	const uint32_t other_arch = testing_support::AUDIT_ARCH_HERE == AUDIT_ARCH_X86_64
	                                ? AUDIT_ARCH_I386
	                                : AUDIT_ARCH_AARCH64;
	const Case cases[] = {
		{ "getpid", call_data(__NR_getpid, elsewhere), SECCOMP_RET_ALLOW },
		{ "rt_sigreturn", call_data(__NR_rt_sigreturn, elsewhere), SECCOMP_RET_ALLOW },
		{ "openat just before the gate", call_data(__NR_openat, gate - 1), TRAPPED },
		{ "openat just after the gate", call_data(__NR_openat, gate + 1), TRAPPED },
		{ "openat 4 GiB above the gate", call_data(__NR_openat, gate + (1ULL << 32)), TRAPPED },
		{ "getpid of another architecture", call_data(__NR_getpid, elsewhere, other_arch),
		  SECCOMP_RET_KILL_PROCESS },
		{ "another architecture at the gate", call_data(__NR_getpid, gate, other_arch),
		  SECCOMP_RET_KILL_PROCESS },
#if defined(__x86_64__)
		{ "x32 getpid", call_data(0x40000000 | __NR_getpid, elsewhere), SECCOMP_RET_KILL_PROCESS },
		{ "x32 openat at the gate", call_data(0x40000000 | __NR_openat, gate),
		  SECCOMP_RET_KILL_PROCESS },
#endif
	};
	for (const Case &c : cases)
		EXPECT_EQ(run_filter(program, c.data), c.expected) << c.name;
}

// uname for -k only; ioctl for --tcsetsf2tcsets[w] only, and then only
// with the request TCSETSF (the low 32 bits of its second argument, as the
// kernel reads the request).
TEST(TrapFilter, TrapsTheOptionsCallsOnTheirGroupAndArgumentOnly)
{
	const uint64_t gate = 0x70005f4a;
	const uint64_t elsewhere = 0x401000;
	// Descriptor 0 and the request in argument 1, the argument the TERMINAL group's condition
	// reads.
	auto ioctl = [](uint64_t request, uint64_t ip) {
		seccomp_data data = call_data(__NR_ioctl, ip);
		data.args[0] = 0;
		data.args[1] = request;
		return data;
	};
	struct Case {
		const char *name;
		uint32_t groups;
		seccomp_data data;
		uint32_t expected;
	};
	// The request is matched on its low 32 bits only. 0xffffffff00005404 is still trapped, while
	// 0x540400000000, whose low word is zero, passes.
	const Case cases[] = {
		{ "uname without -k", 0, call_data(__NR_uname, elsewhere), SECCOMP_RET_ALLOW },
		{ "uname with the other options", 0xff & ~TRAP_GROUP_KOMPAT,
		  call_data(__NR_uname, elsewhere), SECCOMP_RET_ALLOW },
		{ "uname with -k", TRAP_GROUP_KOMPAT, call_data(__NR_uname, elsewhere), TRAPPED },
		{ "uname with -k at the gate", TRAP_GROUP_KOMPAT, call_data(__NR_uname, gate),
		  SECCOMP_RET_ALLOW },
		{ "TCSETSF without the option", 0xff & ~TRAP_GROUP_TERMINAL, ioctl(0x5404, elsewhere),
		  SECCOMP_RET_ALLOW },
		{ "TCSETSF", TRAP_GROUP_TERMINAL, ioctl(0x5404, elsewhere), TRAPPED },
		{ "TCSETSF with every option", 0xff, ioctl(0x5404, elsewhere), TRAPPED },
		{ "TCSETSF with high bits the kernel drops", TRAP_GROUP_TERMINAL,
		  ioctl(0xffffffff00005404ULL, elsewhere), TRAPPED },
		{ "TCSETSF at the gate", TRAP_GROUP_TERMINAL, ioctl(0x5404, gate), SECCOMP_RET_ALLOW },
		{ "TCSETS", TRAP_GROUP_TERMINAL, ioctl(0x5402, elsewhere), SECCOMP_RET_ALLOW },
		{ "TCSETSW", TRAP_GROUP_TERMINAL, ioctl(0x5403, elsewhere), SECCOMP_RET_ALLOW },
		{ "TCGETS", TRAP_GROUP_TERMINAL, ioctl(0x5401, elsewhere), SECCOMP_RET_ALLOW },
		{ "FIONREAD", TRAP_GROUP_TERMINAL, ioctl(0x541b, elsewhere), SECCOMP_RET_ALLOW },
		{ "TCSETSF in the high word", TRAP_GROUP_TERMINAL, ioctl(0x540400000000ULL, elsewhere),
		  SECCOMP_RET_ALLOW },
		{ "openat after the check", TRAP_GROUP_TERMINAL, call_data(__NR_openat, elsewhere),
		  TRAPPED },
		{ "getpid after the check", TRAP_GROUP_TERMINAL, call_data(__NR_getpid, elsewhere),
		  SECCOMP_RET_ALLOW },
	};
	for (const Case &c : cases) {
		// Each case builds its own filter, since the groups decide which calls the filter holds.
		const auto program = trap_filter(gate, c.groups);
		ASSERT_FALSE(program.empty());
		EXPECT_EQ(run_filter(program, c.data), c.expected) << c.name;
	}
}

// utimensat with a null path works on its descriptor: nothing to translate,
// so the filter lets it pass (tar's every file, futimens). Any other path,
// even one whose low word is zero, is trapped.
TEST(TrapFilter, LetsUtimensatOnADescriptorPass)
{
	const uint64_t gate = 0x70005f4a;
	const uint64_t elsewhere = 0x401000;
	// Descriptor 3 in argument 0 and the path in argument 1, the argument whose nullness decides.
	auto utimensat = [](long number, uint64_t path, uint64_t ip) {
		seccomp_data data = call_data(number, ip);
		data.args[0] = 3;
		data.args[1] = path;
		return data;
	};
	struct Case {
		const char *name;
		long number;
		uint64_t path;
		uint64_t ip;
		uint32_t expected;
	};
	// Both halves of the 64-bit path must be zero to pass. A zero low word alone, as in
	// 0x7ffc00000000, or a zero high word alone, as in 0x1, is still trapped.
	const Case cases[] = {
		{ "null path", __NR_utimensat, 0, elsewhere, SECCOMP_RET_ALLOW },
		{ "a path", __NR_utimensat, 0x7ffc1000, elsewhere, TRAPPED },
		{ "a path with a zero low word", __NR_utimensat, 0x7ffc00000000ULL, elsewhere, TRAPPED },
		{ "a path in the low word only", __NR_utimensat, 0x1, elsewhere, TRAPPED },
		{ "a path at the gate", __NR_utimensat, 0x7ffc1000, gate, SECCOMP_RET_ALLOW },
#ifdef __NR_utimensat_time64
		{ "time64, null path", __NR_utimensat_time64, 0, elsewhere, SECCOMP_RET_ALLOW },
		{ "time64, a path", __NR_utimensat_time64, 0x7ffc1000, elsewhere, TRAPPED },
#endif
		// A null path elsewhere is trapped, and the kernel says EFAULT.
		{ "another call with a null path", __NR_fchmodat, 0, elsewhere, TRAPPED },
	};
	// The exception for a null path holds with no options and with all of them.
	for (const uint32_t groups : { 0u, 0xffu }) {
		const auto program = trap_filter(gate, groups);
		ASSERT_FALSE(program.empty());
		for (const Case &c : cases)
			EXPECT_EQ(run_filter(program, utimensat(c.number, c.path, c.ip)), c.expected)
				<< c.name << ", groups " << groups;
	}
}

TEST(TrapFilter, RefusesTooSmallARoom)
{
	// Eight instructions cannot hold the filter. It answers -ENOSPC instead of writing a partial
	// program.
	sock_filter program[8];
	EXPECT_EQ(build_trap_filter(program, std::size(program), 0x1000, 0), -ENOSPC);
}

// The records that the handler reads, against the C library's.
TEST(TrapContext, LaysOutTheKernelRecordsAsTheCLibrary)
{
	// The handler reads the kernel's ucontext through trap::Context and its siginfo through
	// trap::SignalInfo. Any offset that differs from the C library's would make it read the wrong
	// words.
	EXPECT_EQ(offsetof(trap::Context, machine), offsetof(ucontext_t, uc_mcontext));
	EXPECT_EQ(offsetof(trap::Context, mask), offsetof(ucontext_t, uc_sigmask));
	EXPECT_EQ(offsetof(trap::SignalInfo, error), offsetof(siginfo_t, si_errno));
	EXPECT_EQ(offsetof(trap::SignalInfo, code), offsetof(siginfo_t, si_code));
	EXPECT_EQ(trap::SIGNAL_SYS, SIGSYS);
	EXPECT_EQ(trap::ACTION_SIGINFO, static_cast<unsigned long>(SA_SIGINFO));
	EXPECT_EQ(trap::ACTION_NODEFER, static_cast<unsigned long>(SA_NODEFER));
	EXPECT_EQ(trap::ACTION_RESETHAND, static_cast<unsigned long>(SA_RESETHAND));
	EXPECT_EQ(trap::ACTION_ONSTACK, static_cast<unsigned long>(SA_ONSTACK));

	// Zeroed, so any register the test does not set reads as 0, not as stack contents.
	ucontext_t context = {};
	// words[0] is the call number and words[1] to words[6] are its six arguments, distinct so that
	// a wrong register shows.
	const long words[7] = { 101, 1, 2, 3, 4, 5, 6 };
#if defined(__x86_64__)
	// The x86-64 system call convention: the number in rax, then rdi, rsi, rdx, r10, r8, r9. r10
	// takes the place of rcx, which the syscall instruction overwrites.
	const int registers[7] = { REG_RAX, REG_RDI, REG_RSI, REG_RDX, REG_R10, REG_R8, REG_R9 };
	for (int i = 0; i < 7; i++)
		context.uc_mcontext.gregs[registers[i]] = words[i];
#else
	// The ARM EABI convention: the number in r7 and the arguments in r0 to r5.
	context.uc_mcontext.arm_r7 = words[0];
	unsigned long *arguments[6] = { &context.uc_mcontext.arm_r0, &context.uc_mcontext.arm_r1,
		                            &context.uc_mcontext.arm_r2, &context.uc_mcontext.arm_r3,
		                            &context.uc_mcontext.arm_r4, &context.uc_mcontext.arm_r5 };
	for (int i = 0; i < 6; i++)
		*arguments[i] = words[i + 1];
#endif
	auto *seen = reinterpret_cast<trap::Context *>(&context);
	EXPECT_EQ(trap::call_number(*seen), 101);
	for (int i = 0; i < 6; i++)
		EXPECT_EQ(trap::call_argument(*seen, i), words[i + 1]) << "argument " << i;
	// On both machines the result goes into the register the call returns in. On ARM that is r0,
	// which also held argument 0.
	trap::set_call_result(seen, -EPERM);
#if defined(__x86_64__)
	EXPECT_EQ(context.uc_mcontext.gregs[REG_RAX], -EPERM);
#else
	EXPECT_EQ(static_cast<long>(context.uc_mcontext.arm_r0), -EPERM);
#endif
	// Sets SIGSYS in the saved mask through the C library, then reads and clears it through trap's
	// helpers, which checks that both sides use the same bit. The kernel restores this mask when
	// the handler returns.
	sigaddset(&context.uc_sigmask, SIGSYS);
	EXPECT_TRUE(trap::has_signal(seen->mask, SIGSYS));
	trap::remove_signal(&seen->mask, SIGSYS);
	EXPECT_FALSE(sigismember(&context.uc_sigmask, SIGSYS));
}

// Every "TSLAYER_TRAP=" entry goes, the first and the fourth, while later entries move down in
// order. Names that merely begin the same way and a bare name without '=' stay, so six entries
// leave four, still ended by a null.
TEST(TrapEnvironment, RemovesEveryEntryOfAVariableKeepingTheOrder)
{
	char a[] = "TSLAYER_TRAP=1", b[] = "PATH=/bin", c[] = "TSLAYER_TRAP_TEST_ALIAS=/x",
		 d[] = "TSLAYER_TRAP=0", e[] = "TSLAYER_TRAPS=1", f[] = "TSLAYER_TRAP";
	char *envp[] = { a, b, c, d, e, f, nullptr };
	rt::remove_variable(envp, "TSLAYER_TRAP");
	std::vector<std::string> left;
	for (char **entry = envp; *entry != nullptr; entry++)
		left.emplace_back(*entry);
	EXPECT_EQ(left, (std::vector<std::string>{ "PATH=/bin", "TSLAYER_TRAP_TEST_ALIAS=/x",
	                                           "TSLAYER_TRAPS=1", "TSLAYER_TRAP" }));
}

namespace {

// Set by the handler and read by the child after each call. -1 means no trap was seen, so the
// child resets it before the gate call.
volatile sig_atomic_t g_trap_data = -1;
volatile sig_atomic_t g_trap_call = -1;

// si_errno carries the low 16 bits of the filter's return, the loader's mark, and si_syscall
// carries the trapped number.
void record_trap(int, siginfo_t *info, void *)
{
	g_trap_data = info->si_errno;
	g_trap_call = info->si_syscall;
}

} // namespace

// The filter in the kernel, in a child: a trapped call made elsewhere
// raises SIGSYS with the loader's mark, the same call through the gate
// passes, io_uring is not there.
TEST(TrapFilterProcess, KernelTrapsOutsideTheGateOnly)
{
#if defined(__SANITIZE_ADDRESS__)
	// The filter is loaded into a child of this test binary, whose
	// sanitizer run-time makes calls of its own (sigaltstack in its signal
	// handling) that the filter traps; the loader itself is never built
	// with the sanitizers.
	GTEST_SKIP() << "the sanitizers' run-time makes calls that the filter traps";
#endif
	// Empty means the kernel can take the filter; otherwise the reason is reported as a skip.
	const std::string skip = seccomp_skip_reason();
	if (!skip.empty())
		GTEST_SKIP() << skip;
	// No option groups, and the gate's return address as the one place that passes.
	const auto program = trap_filter(reinterpret_cast<uintptr_t>(tslayer_gate_return));
	// A loaded filter cannot be removed and is inherited by children, so it goes into a child and
	// never binds the test process itself.
	const pid_t child = fork();
	if (child == 0) {
		// The handler must be in place before the filter is loaded: with SIGSYS at its default,
		// the first trapped call would end the child with a core dump.
		struct sigaction action = {};
		action.sa_sigaction = record_trap;
		action.sa_flags = SA_SIGINFO;
		sigaction(SIGSYS, &action, nullptr);
		// Exit codes 10 to 14 name the step that failed. The parent sees them through WEXITSTATUS.
		if (testing_support::install_seccomp_filter(program) != 0)
			_exit(10);
		char buffer[4096];
		// Made through syscall(), so the instruction pointer is not the gate and getcwd is
		// trapped; the handler records the mark and the number.
		syscall(SYS_getcwd, buffer, sizeof(buffer));
		if (g_trap_data != static_cast<int>(TRAP_MARK) || g_trap_call != SYS_getcwd)
			_exit(11);
		g_trap_data = -1;
		// The same getcwd through the gate passes: it returns a positive length, fills a path
		// starting with '/', and leaves g_trap_data at -1 because no SIGSYS arrived.
		if (tslayer_gate(reinterpret_cast<long>(buffer), sizeof(buffer), 0, 0, 0, 0, SYS_getcwd) <=
		        0 ||
		    buffer[0] != '/' || g_trap_data != -1)
			_exit(12);
		errno = 0;
		// Refused by the filter with ENOSYS, without a signal.
		if (syscall(SYS_io_uring_setup, 1, buffer) != -1 || errno != ENOSYS)
			_exit(13);
		// getppid is not in the table: it passes, returns the real parent, and raises no SIGSYS.
		if (syscall(SYS_getppid) != getppid() || g_trap_data != -1)
			_exit(14);
		_exit(0);
	}
	int status = 0;
	ASSERT_EQ(waitpid(child, &status, 0), child);
	// A child killed by the kernel, for example on a seccomp kill, shows as a signal here and not
	// as an exit status.
	ASSERT_TRUE(WIFEXITED(status)) << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
	EXPECT_EQ(WEXITSTATUS(status), 0);
}

namespace {

// One mode of trap_probe. arguments follow the mode's name, with "@name" standing for a fixture's
// path. lines must appear in order among the output, and status is the expected exit status, such
// as 128 + SIGSYS for raise.
struct ProbeCase {
	const char *name;
	std::vector<std::string> arguments; ///< After the mode's name.
	std::vector<std::string> lines;     ///< Expected in its output, in this order.
	int status;
};

// gtest prints a parameter through PrintTo, so a failing case shows its name instead of raw bytes.
void PrintTo(const ProbeCase &c, std::ostream *out)
{
	*out << c.name;
}

// The first line of the aliased file. Seeing it in the output shows that the open read that file.
const std::string ALIASED = "through the trap";

// The probe's modes (tests/layer/fixtures/trap_probe.c) and what each must
// print: "x: through the trap" only when the open was trapped and its path
// translated.
const ProbeCase PROBE_CASES[] = {
	{ "open", {}, { "TSLAYER_TRAP: (unset)", "x: " + ALIASED }, 0 },
	{ "blocked",
	  {},
	  { "x: " + ALIASED, "sigsys blocked: 1", "sigsys blocked after unblocking it: 0" },
	  0 },
	{ "ignored", {}, { "x: " + ALIASED, "sigsys ignored: 1", "raised: survived" }, 0 },
	{ "handler",
	  {},
	  { "x: " + ALIASED, "handler: count 1 code -6", "disposition: own", "x again: " + ALIASED },
	  0 },
	{ "full-mask", {}, { "in handler: " + ALIASED, "sigsys blocked after it: 0" }, 0 },
	{ "suspend", {}, { "sigsuspend: -1 errno 4", "in handler: " + ALIASED }, 0 },
	// The spawned program makes a trapped call: it lives only with the
	// loader's handler back in place after the execve.
	{ "spawn", { "@trap_spawned" }, { "spawned", "spawn: 0 exit 0", "x: " + ALIASED }, 0 },
	{ "vfork", {}, { "vfork: exit 0", "x: " + ALIASED }, 0 },
	{ "threads", {}, { "threads: 1600 read" }, 0 },
	{ "own-filter",
	  {},
	  { "filter: 0", "x: " + ALIASED, "chdir: count 1 data 77 call chdir",
	    "getppid: count 2 data 77 call getppid", "mkdirat: -1 errno 1" },
	  0 },
	{ "raise", {}, { "x: " + ALIASED }, 128 + SIGSYS },
	{ "io-uring", {}, { "io_uring_setup: -1 errno 38" }, 0 },
};

std::string path_of(const std::string &argument)
{
	// "@name" becomes the fixture's path. Anything else, an empty string included, is passed as it
	// is.
	return argument[0] == '@' ? fixture(argument.substr(1)) : argument;
}

// Each expected line is in `out`, in order.
void expect_lines(const std::string &out, const std::vector<std::string> &lines)
{
	// Each search starts after the previous match, so the lines must appear in this order, with
	// other lines between them allowed.
	size_t from = 0;
	for (const auto &line : lines) {
		// The expected line must end at a newline, though it may start inside a longer line.
		const size_t at = out.find(line + "\n", from);
		ASSERT_NE(at, std::string::npos) << "no line \"" << line << "\" in order in:\n" << out;
		// Moves past the matched line and its newline, so the next search cannot find the same
		// line again.
		from = at + line.size() + 1;
	}
}

// The temporary directory lives until the loader run has ended and is removed on return.
LoaderRun run_probe(const std::vector<std::string> &arguments,
                    const std::vector<std::string> &set_env)
{
	testing_support::TempDir dir("tslayer-trap");
	const std::string aliased = dir / "aliased";
	testing_support::write_file(aliased, ALIASED + "\nsecond line\n");
	LoaderOptions options;
	// argv[0] is "trap_probe", followed by the mode and its arguments with "@" names expanded.
	options.argv = { "trap_probe" };
	for (const auto &argument : arguments)
		options.argv.push_back(path_of(argument));
	options.set_env = set_env;
	// An inherited TSLAYER_TRAP is dropped, so only set_env decides whether the trap is on.
	// OffUnlessAskedFor's unset case depends on this.
	options.unset_env = { "TSLAYER_TRAP" };
	// The probe's alias points at this run's file, whatever set_env holds.
	options.set_env.push_back("TSLAYER_TRAP_TEST_ALIAS=" + aliased);
	return run_loader(launcher_script_for(fixture("trap_probe")), options);
}

} // namespace

class TrapProbeProcess : public testing::TestWithParam<ProbeCase> {};

TEST_P(TrapProbeProcess, ProgramRunsTrapped)
{
	const std::string skip = seccomp_skip_reason();
	if (!skip.empty())
		GTEST_SKIP() << skip;
	const ProbeCase &c = GetParam();
	// The mode's name always comes first, as in "spawn @trap_spawned".
	std::vector<std::string> arguments = { c.name };
	arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
	const LoaderRun run = run_probe(arguments, { "TSLAYER_TRAP=1" });
	EXPECT_TRUE(run.acknowledged);
	// Most modes exit 0. raise must die of SIGSYS, which shows as 128 + SIGSYS.
	EXPECT_EQ(run.status, c.status) << run.err;
	EXPECT_EQ(run.err, "");
	expect_lines(run.out, c.lines);
}

INSTANTIATE_TEST_SUITE_P(Modes, TrapProbeProcess, testing::ValuesIn(PROBE_CASES),
                         [](const testing::TestParamInfo<ProbeCase> &param) {
							 // gtest names allow only letters, digits and '_', so "full-mask" is
							 // named full_mask.
							 std::string name = param.param.name;
							 std::replace(name.begin(), name.end(), '-', '_');
							 return name;
						 });

// Without TSLAYER_TRAP=1 nothing is trapped: the test path stays a path of
// the host, which has no such file; the variable reaches the program.
TEST(TrapOffProcess, OffUnlessAskedFor)
{
	// Only the value 1 turns the trap on: unset, "0" and "yes" all leave the probe's open
	// untranslated, so it fails with errno 2 (ENOENT).
	const struct {
		std::vector<std::string> env;
		const char *seen;
	} cases[] = {
		{ {}, "(unset)" },
		{ { "TSLAYER_TRAP=0" }, "(unset)" },
		{ { "TSLAYER_TRAP=yes" }, "(unset)" },
	};
	for (const auto &c : cases) {
		const LoaderRun run = run_probe({ "open" }, c.env);
		// The trace names the case, since all three run the same mode.
		SCOPED_TRACE(c.env.empty() ? "no TSLAYER_TRAP" : c.env[0]);
		EXPECT_EQ(run.status, 0) << run.err;
		EXPECT_EQ(run.err, "");
		expect_lines(run.out, { std::string("TSLAYER_TRAP: ") + c.seen, "x: errno 2" });
	}
}

// A dynamic program of the system: its dynamic loader opens the C library
// through the trap, and the program's own open is translated.
TEST(TrapDynamicProcess, SystemCatReadsTheTranslatedPath)
{
	const std::string skip = seccomp_skip_reason();
	if (!skip.empty())
		GTEST_SKIP() << skip;
	if (access("/bin/cat", X_OK) != 0)
		GTEST_SKIP() << "no /bin/cat";
	testing_support::TempDir dir("tslayer-trap");
	const std::string aliased = dir / "aliased";
	testing_support::write_file(aliased, ALIASED + "\nsecond line\n");
	LoaderOptions options;
	// cat opens /trap-test/x itself. Its whole output being the aliased file's two lines shows
	// that its open was translated.
	options.argv = { "cat", "/trap-test/x" };
	options.set_env = { "TSLAYER_TRAP=1", "TSLAYER_TRAP_TEST_ALIAS=" + aliased };
	const LoaderRun run = run_loader(launcher_script_for("/bin/cat"), options);
	EXPECT_EQ(run.status, 0) << run.err;
	EXPECT_EQ(run.out, ALIASED + "\nsecond line\n");
	EXPECT_EQ(run.err, "");
}

namespace {

// A trapped program executing others (layer/exec.h). Arguments: "@name" is
// a fixture, "%name" a file of the case's directory, which holds:
//   text      a file without execute permission
//   garbage   an executable file that is neither ELF nor #!
//   link      a symbolic link to trap_probe
//   script    "#!<trap_probe> show", executable
//   orphan    "#!/no-such-interpreter", executable
//   foreign   an ELF program of another machine
//   lost      an ELF program of this machine whose interpreter is missing
//   dir/      a directory
struct ExecCase {
	// A mode of trap_probe that executes another program. arguments and lines use "@" for a
	// fixture and "%" for a file of the case's ExecDir.
	const char *name;
	std::vector<std::string> arguments;
	std::vector<std::string> lines; ///< "%" and "@" prefixes replaced as in the arguments.
};

void PrintTo(const ExecCase &c, std::ostream *out)
{
	*out << c.name;
}

// The numbers are Linux errno values: 2 ENOENT, 7 E2BIG, 8 ENOEXEC, 13 EACCES, 20 ENOTDIR, 40
// ELOOP. In the script case the kernel's #! rule gives argv[0] the interpreter, argv[1] its
// argument "show", argv[2] the script's path, and then a and b, so "ignored-name" is dropped.
const ExecCase EXEC_CASES[] = {
	{ "elf",
	  { "exec", "@trap_probe", "probe-name", "show", "one", "two words", "" },
	  { "argc: 5", "argv[0]: probe-name", "argv[1]: show", "argv[2]: one", "argv[3]: two words",
	    "argv[4]: ", "exec fd: (unset)", "mark: kept", "sigsys ignored: 0", "sigsys default: 1",
	    "sigsys blocked: 0", "x: " + ALIASED } },
	{ "sigsys_ignored_and_blocked_stay",
	  { "exec-ignored-blocked", "@trap_probe", "trap_probe", "show" },
	  { "argv[1]: show", "sigsys ignored: 1", "sigsys blocked: 1", "x: " + ALIASED } },
	{ "sigsys_handler_resets",
	  { "exec-handler", "@trap_probe", "trap_probe", "show" },
	  { "argv[1]: show", "sigsys ignored: 0", "sigsys default: 1", "sigsys blocked: 0",
	    "x: " + ALIASED } },
	{ "script",
	  { "exec", "%script", "ignored-name", "a", "b" },
	  { "argc: 5", "argv[0]: @trap_probe", "argv[1]: show", "argv[2]: %script", "argv[3]: a",
	    "argv[4]: b", "exec fd: (unset)", "x: " + ALIASED } },
	// The request through a pipe where memfd_create is refused.
	{ "without_memfd",
	  { "exec-no-memfd", "@trap_probe", "trap_probe", "show", "piped" },
	  { "argv[2]: piped", "exec fd: (unset)", "x: " + ALIASED } },
	{ "execveat_empty_path",
	  { "execveat-fd", "@trap_probe", "trap_probe", "show", "z" },
	  { "argc: 3", "argv[1]: show", "argv[2]: z", "exec fd: (unset)", "x: " + ALIASED } },
	{ "vfork",
	  { "vfork-exec", "@trap_probe", "trap_probe", "show" },
	  { "argv[1]: show", "x: " + ALIASED, "vfork-exec: exit 0", "x: " + ALIASED } },
	{ "missing", { "exec", "%no-such-file", "x" }, { "exec: errno 2", "x: " + ALIASED } },
	{ "not_a_directory", { "exec", "%text/x", "x" }, { "exec: errno 20", "x: " + ALIASED } },
	{ "not_executable", { "exec", "%text", "x" }, { "exec: errno 13", "x: " + ALIASED } },
	{ "directory", { "exec", "%dir", "x" }, { "exec: errno 13", "x: " + ALIASED } },
	{ "neither_elf_nor_script", { "exec", "%garbage", "x" }, { "exec: errno 8", "x: " + ALIASED } },
	{ "script_without_interpreter",
	  { "exec", "%orphan", "x" },
	  { "exec: errno 2", "x: " + ALIASED } },
	{ "foreign_elf", { "exec", "%foreign", "x" }, { "exec: errno 8", "x: " + ALIASED } },
	{ "elf_interpreter_missing", { "exec", "%lost", "x" }, { "exec: errno 2", "x: " + ALIASED } },
	{ "arguments_too_long",
	  { "exec-e2big", "@trap_probe", "x" },
	  { "exec: errno 7", "x: " + ALIASED } },
	{ "link_not_followed",
	  { "execveat-nofollow", "%link", "x" },
	  { "exec: errno 40", "x: " + ALIASED } },
	{ "link_followed",
	  { "exec", "%link", "trap_probe", "show" },
	  { "argv[1]: show", "x: " + ALIASED } },
	// The loader's filter has some 90 instructions: 400 of them stacked
	// would pass the kernel's limit of 32768 (each exec must add none).
	{ "chain_of_400", { "chain", "@trap_probe", "400" }, { "chain: done", "x: " + ALIASED } },
};

// Builds the files that "%" arguments name in a fresh temporary directory and removes them with
// it. Each exec test makes its own, so no case sees another's files.
class ExecDir {
public:
	ExecDir() : dir_("tslayer-exec")
	{
		testing_support::write_file(dir_ / "text", "text\n", 0644);
		testing_support::write_file(dir_ / "garbage", "neither ELF nor a script\n", 0755);
		testing_support::write_file(dir_ / "script", "#!" + fixture("trap_probe") + " show\n",
		                            0755);
		testing_support::write_file(dir_ / "orphan", "#!/no-such-interpreter\n", 0755);
		// EXPECT rather than ASSERT: gtest's ASSERT macros need a function returning void, which a
		// constructor is not.
		EXPECT_EQ(symlink(fixture("trap_probe").c_str(), (dir_ / "link").c_str()), 0);
		EXPECT_EQ(mkdir((dir_ / "dir").c_str(), 0755), 0);
		// This machine's tiny program, moved to EM_S390, so that executing it fails as a foreign
		// ELF.
		elf_builder::Image foreign = elf_builder::tiny_executable();
		foreign.machine = EM_S390;
		foreign.write(dir_ / "foreign");
		elf_builder::Image lost = elf_builder::tiny_executable();
#if defined(__x86_64__)
		// On x86-64 the class and machine are set so that the program is this machine's. Elsewhere
		// tiny_executable's own values are kept.
		lost.elf_class = ELFCLASS64;
		lost.machine = EM_X86_64;
#endif
		// Fifteen bytes: the fourteen characters and the terminating null that an interpreter path
		// carries in the file.
		lost.segments.push_back(elf_builder::interp(std::string("/no-such-ld.so", 15)));
		lost.write(dir_ / "lost");
	}

	// An argument or an expected line with its prefix replaced.
	[[nodiscard]] std::string expand(const std::string &text) const
	{
		// Only the first '@' or '%' is replaced, and the text before it is kept. "argv[2]:
		// %script" becomes "argv[2]: " followed by the directory's path and "/script".
		const size_t at = text.find_first_of("@%");
		if (at == std::string::npos)
			return text;
		const std::string head = text.substr(0, at);
		const std::string rest = text.substr(at + 1);
		return head + (text[at] == '@' ? fixture(rest) : dir_ / rest);
	}

	[[nodiscard]] const std::string &path() const
	{
		return dir_.path();
	}

private:
	testing_support::TempDir dir_;
};

// TSLAYER_TRAP and TSLAYER_EXEC_FD are removed from the inherited environment before the trap is
// set. TRAP_TEST_MARK=kept is what the probe prints as "mark: kept". give_view adds a view that
// maps "/" to "/".
LoaderRun run_exec_case(const ExecDir &dir, const std::vector<std::string> &arguments,
                        const std::string &aliased, bool give_view = false)
{
	LoaderOptions options;
	options.argv = { "trap_probe" };
	for (const auto &argument : arguments)
		options.argv.push_back(dir.expand(argument));
	options.unset_env = { "TSLAYER_TRAP", "TSLAYER_EXEC_FD" };
	options.set_env = { "TSLAYER_TRAP=1", "TRAP_TEST_MARK=kept",
		                "TSLAYER_TRAP_TEST_ALIAS=" + aliased };
	if (give_view) {
		options.give_view = true;
		options.view = view_of("/", "/");
	}
	return run_loader(launcher_script_for(fixture("trap_probe")), options);
}

std::vector<std::string> lines_starting(const std::string &out, const std::string &prefix)
{
	std::vector<std::string> found;
	size_t from = 0;
	// Splits on '\n'. A final line without a newline is still examined, and from then passes the
	// end and stops the loop.
	while (from < out.size()) {
		size_t end = out.find('\n', from);
		if (end == std::string::npos)
			end = out.size();
		const std::string line = out.substr(from, end - from);
		// rfind from position 0 matches only at the start: a starts-with test.
		if (line.rfind(prefix, 0) == 0)
			found.push_back(line);
		from = end + 1;
	}
	return found;
}

} // namespace

class TrapExecProcess : public testing::TestWithParam<ExecCase> {};

TEST_P(TrapExecProcess, ExecutedProgramStaysTrapped)
{
	const std::string skip = seccomp_skip_reason();
	if (!skip.empty())
		GTEST_SKIP() << skip;
	const ExecCase &c = GetParam();
	ExecDir dir;
	// The aliased file goes into the case's own directory, so the "%" names and the alias share
	// one lifetime.
	const std::string aliased = dir.path() + "/aliased";
	testing_support::write_file(aliased, ALIASED + "\n");
	const LoaderRun run = run_exec_case(dir, c.arguments, aliased);
	EXPECT_EQ(run.status, 0) << run.err;
	EXPECT_EQ(run.err, "");
	std::vector<std::string> lines;
	// The expected lines hold the same "@" and "%" names as the arguments, as in "argv[2]:
	// %script", so they are expanded the same way.
	for (const auto &line : c.lines)
		lines.push_back(dir.expand(line));
	expect_lines(run.out, lines);
}

INSTANTIATE_TEST_SUITE_P(Cases, TrapExecProcess, testing::ValuesIn(EXEC_CASES),
                         [](const testing::TestParamInfo<ExecCase> &param) {
							 return std::string(param.param.name);
						 });

// The environment the executed program gets is the one its caller had,
// entry for entry: the loader's variables come and go unseen.
TEST(TrapExecEnvironmentProcess, ArrivesUnchanged)
{
	const std::string skip = seccomp_skip_reason();
	if (!skip.empty())
		GTEST_SKIP() << skip;
	ExecDir dir;
	const std::string aliased = dir.path() + "/aliased";
	testing_support::write_file(aliased, ALIASED + "\n");
	// The same probe mode run directly and through one exec gives two environment listings that
	// should be identical.
	const LoaderRun direct = run_exec_case(dir, { "show" }, aliased);
	const LoaderRun executed = run_exec_case(dir, { "exec", "@trap_probe", "trap_probe", "show" },
	                                         aliased);
	ASSERT_EQ(direct.status, 0) << direct.err;
	ASSERT_EQ(executed.status, 0) << executed.err;
	const auto before = lines_starting(direct.out, "env: ");
	EXPECT_FALSE(before.empty());
	EXPECT_EQ(lines_starting(executed.out, "env: "), before);
	// The executed program sees no TSLAYER_ variable at all, so whatever the loader passes along
	// during the exec does not reach it.
	EXPECT_EQ(lines_starting(executed.out, "env: TSLAYER_"), std::vector<std::string>{});
}

// With a view, each loader of the chain reads it from the request and
// passes it on.
TEST(TrapExecViewProcess, ViewPassesAlongAChain)
{
	const std::string skip = seccomp_skip_reason();
	if (!skip.empty())
		GTEST_SKIP() << skip;
	ExecDir dir;
	const std::string aliased = dir.path() + "/aliased";
	testing_support::write_file(aliased, ALIASED + "\n");
	// Twenty programs in a chain, each run with a view, must still end in a translated open.
	const LoaderRun run = run_exec_case(dir, { "chain", "@trap_probe", "20" }, aliased, true);
	EXPECT_EQ(run.status, 0) << run.err;
	EXPECT_EQ(run.err, "");
	expect_lines(run.out, { "chain: done", "x: " + ALIASED });
}

// A dynamic shell of the system runs a dynamic program by execve: both stay
// trapped (their dynamic loaders open their libraries through the trap).
TEST(TrapExecDynamicProcess, ShellRunsEcho)
{
	const std::string skip = seccomp_skip_reason();
	if (!skip.empty())
		GTEST_SKIP() << skip;
	if (access("/bin/sh", X_OK) != 0 || access("/bin/echo", X_OK) != 0)
		GTEST_SKIP() << "no /bin/sh or /bin/echo";
	// One echo, then two in a row: the shell is still trapped after its first child, and each
	// execve gets the trap again.
	for (const char *command : { "/bin/echo hi", "/bin/echo hi; /bin/echo there" }) {
		SCOPED_TRACE(command);
		LoaderOptions options;
		options.argv = { "sh", "-c", command };
		options.set_env = { "TSLAYER_TRAP=1" };
		const LoaderRun run = run_loader(launcher_script_for("/bin/sh"), options);
		EXPECT_EQ(run.status, 0) << run.err;
		EXPECT_EQ(run.err, "");
		// The expected output follows from the command: a ';' means the second echo ran too.
		EXPECT_EQ(run.out,
		          std::string(command).find(';') == std::string::npos ? "hi\n" : "hi\nthere\n");
	}
}
