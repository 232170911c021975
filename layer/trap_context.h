#ifndef BRISEL_LAYER_TRAP_CONTEXT_H
#define BRISEL_LAYER_TRAP_CONTEXT_H

#include <cstddef>
#include <cstdint>

// The kernel's records that the SIGSYS handler reads and writes, as the
// kernel lays them out (the loader has no C library; the tests compare
// these layouts with the C library's).

namespace trap {

constexpr int SIGNAL_SYS = 31; // SIGSYS on x86-64 and ARM
constexpr int SIGNAL_KILL = 9;
constexpr int SIGNAL_STOP = 19;

constexpr unsigned long ACTION_SIGINFO = 0x00000004;
constexpr unsigned long ACTION_ONSTACK = 0x08000000;
constexpr unsigned long ACTION_RESTORER = 0x04000000;
constexpr unsigned long ACTION_NODEFER = 0x40000000;
constexpr unsigned long ACTION_RESETHAND = 0x80000000;
constexpr uintptr_t HANDLER_DEFAULT = 0;
constexpr uintptr_t HANDLER_IGNORE = 1;

constexpr int MASK_BLOCK = 0;
constexpr int MASK_UNBLOCK = 1;
constexpr int MASK_SET = 2;

/// si_code of a SIGSYS sent by a seccomp filter.
constexpr int CODE_SECCOMP = 1;

/// The kernel's signal set of 64 signals, as rt_sigprocmask takes it.
struct SignalSet {
	unsigned long word[64 / (8 * sizeof(unsigned long))];
};
constexpr size_t SIGNAL_SET_SIZE = sizeof(SignalSet);
static_assert(SIGNAL_SET_SIZE == 8);

inline bool has_signal(const SignalSet &set, int signal)
{
	const unsigned bit = static_cast<unsigned>(signal - 1);
	return (set.word[bit / (8 * sizeof(unsigned long))] >> (bit % (8 * sizeof(unsigned long)))) & 1;
}

inline void add_signal(SignalSet *set, int signal)
{
	const unsigned bit = static_cast<unsigned>(signal - 1);
	set->word[bit / (8 * sizeof(unsigned long))] |= 1UL << (bit % (8 * sizeof(unsigned long)));
}

inline void remove_signal(SignalSet *set, int signal)
{
	const unsigned bit = static_cast<unsigned>(signal - 1);
	set->word[bit / (8 * sizeof(unsigned long))] &= ~(1UL << (bit % (8 * sizeof(unsigned long))));
}

/// What rt_sigaction takes and gives.
struct KernelAction {
	uintptr_t handler;
	unsigned long flags;
	uintptr_t restorer;
	SignalSet mask;
};

/// What the old sigaction call of 32-bit ARM takes and gives.
struct OldKernelAction {
	uintptr_t handler;
	unsigned long mask;
	unsigned long flags;
	uintptr_t restorer;
};

/// The head of siginfo_t, the same on both machines.
struct SignalInfo {
	int signal;
	int error; ///< For a seccomp trap: the filter's SECCOMP_RET_DATA.
	int code;
};

struct SignalStack {
	void *base;
	int flags;
	size_t size;
};

#if defined(__x86_64__)
/// struct sigcontext of x86-64: the general registers in the order of the
/// C library's gregs, then the pointer to the floating-point state.
struct MachineContext {
	uint64_t gregs[23];
	uint64_t fpstate;
	uint64_t reserved[8];
};
constexpr int X86_R8 = 0, X86_R9 = 1, X86_R10 = 2, X86_RDI = 8, X86_RSI = 9, X86_RDX = 12,
			  X86_RAX = 13;
#elif defined(__arm__)
/// struct sigcontext of 32-bit ARM.
struct MachineContext {
	unsigned long trap_no;
	unsigned long error_code;
	unsigned long oldmask;
	unsigned long r[11]; ///< arm_r0 .. arm_r10
	unsigned long fp, ip, sp, lr, pc, cpsr;
	unsigned long fault_address;
};
#endif

/// The head of the ucontext that the kernel hands a handler; sigreturn
/// restores the registers and the signal mask from it.
struct Context {
	unsigned long flags;
	Context *link;
	SignalStack stack;
	MachineContext machine;
	SignalSet mask;
};

/// The call number and arguments of the trapped call, and where its result goes.
inline long call_number(const Context &context)
{
#if defined(__x86_64__)
	return static_cast<long>(context.machine.gregs[X86_RAX]);
#else
	return static_cast<long>(context.machine.r[7]);
#endif
}

inline long call_argument(const Context &context, int index)
{
#if defined(__x86_64__)
	constexpr int REGISTERS[6] = { X86_RDI, X86_RSI, X86_RDX, X86_R10, X86_R8, X86_R9 };
	return static_cast<long>(context.machine.gregs[REGISTERS[index]]);
#else
	return static_cast<long>(context.machine.r[index]);
#endif
}

inline void set_call_result(Context *context, long result)
{
#if defined(__x86_64__)
	context->machine.gregs[X86_RAX] = static_cast<uint64_t>(result);
#else
	context->machine.r[0] = static_cast<unsigned long>(result);
#endif
}

} // namespace trap

#endif
