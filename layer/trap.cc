#include "layer/trap.h"

#include <asm/unistd.h>
#include <linux/filter.h>
#include <linux/mman.h>
#include <linux/prctl.h>
#include <linux/seccomp.h>

#include <cerrno>

#include "layer/exec.h"
#include "layer/gate.h"
#include "layer/identity.h"
#include "layer/kompat_trap.h"
#include "layer/links.h"
#include "layer/proc_maps.h"
#include "layer/refused.h"
#include "layer/rt.h"
#include "layer/terminal.h"
#include "layer/translate.h"
#include "layer/trap_context.h"
#include "layer/widen.h"

using namespace trap;

// The assembly of gate-<architecture>.cc (the gate itself: gate.h).
extern "C" void tslayer_restore_signal();
extern "C" void tslayer_run_on_stack(void *argument, void (*function)(void *), void *top);

namespace {

// Every call of the handler goes through the gate: the filter lets it pass.
using namespace gate_call;

long reissue(const TrapCall &call)
{
	return tslayer_gate(call.args[0], call.args[1], call.args[2], call.args[3], call.args[4],
	                    call.args[5], call.number);
}

int thread_id()
{
	return static_cast<int>(gate(__NR_gettid));
}

void set_mask(const SignalSet &mask)
{
	gate(__NR_rt_sigprocmask, MASK_SET, word(&mask), 0, SIGNAL_SET_SIZE);
}

SignalSet current_mask()
{
	SignalSet mask = {};
	gate(__NR_rt_sigprocmask, MASK_BLOCK, 0, word(&mask), SIGNAL_SET_SIZE);
	return mask;
}

SignalSet only(int signal)
{
	SignalSet set = {};
	add_signal(&set, signal);
	return set;
}

// The stacks the handler works on, one for each trap in progress (in any
// thread, or nested in one): a thread's own stack may be small or an
// alternate stack of a few kilobytes, and the translation needs room for
// its paths: a link text for each level of nested links
// (contract/guest_path.h) besides the two paths of a call. Bit i of
// g_stacks_busy: stack i is taken. With all of them taken, a trap that
// translates paths works on a stack mapped for it alone; the others, which
// need a few hundred bytes, work on the stack the trap came in on.
constexpr unsigned STACK_COUNT = 16;
constexpr size_t STACK_SIZE = 128 * 1024;
alignas(16) uint8_t g_stacks[STACK_COUNT][STACK_SIZE];
unsigned g_stacks_busy;

int take_stack()
{
	unsigned busy = __atomic_load_n(&g_stacks_busy, __ATOMIC_RELAXED);
	for (;;) {
		if (busy == (1u << STACK_COUNT) - 1)
			return -1;
		const unsigned index = static_cast<unsigned>(__builtin_ctz(~busy));
		if (__atomic_compare_exchange_n(&g_stacks_busy, &busy, busy | (1u << index), true,
		                                __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
			return static_cast<int>(index);
	}
}

void give_stack(int index)
{
	__atomic_fetch_and(&g_stacks_busy, ~(1u << index), __ATOMIC_RELEASE);
}

// A stack of STACK_SIZE bytes for one trap, when all of the loader's are
// taken; 0 when none can be mapped. Mapped afresh, not from the program's
// heap, and unmapped when the trap is done.
uintptr_t map_stack()
{
	uintptr_t address = 0;
	const int status = rt::map(0, STACK_SIZE, PROT_READ | PROT_WRITE,
	                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0, &address);
	return status == 0 ? address : 0;
}

// Runs `function(argument)` on one of the loader's stacks, or, when all
// are taken and `may_map` is set, on one mapped for it; the stack is free
// again when this returns. False when it ran on neither: nothing ran.
bool run_with_room(void (*function)(void *), void *argument, bool may_map)
{
	const int stack = take_stack();
	if (stack >= 0) {
		tslayer_run_on_stack(argument, function, g_stacks[stack] + STACK_SIZE);
		give_stack(stack);
		return true;
	}
	const uintptr_t mapped = may_map ? map_stack() : 0;
	if (mapped == 0)
		return false;
	tslayer_run_on_stack(argument, function, reinterpret_cast<void *>(mapped + STACK_SIZE));
	gate(__NR_munmap, static_cast<long>(mapped), STACK_SIZE);
	return true;
}

// The program's view of SIGSYS in its signal mask, for each thread that
// believes it blocked: the real mask never holds it, since a trap while
// SIGSYS is blocked ends the process. An open-addressed table of thread
// ids; an entry is claimed once and then belongs to that thread id.
struct MaskView {
	int thread;
	int blocked;
};
constexpr size_t VIEW_COUNT = 256;
MaskView g_views[VIEW_COUNT];

bool view_blocked(int thread)
{
	for (size_t probe = 0; probe < VIEW_COUNT; probe++) {
		MaskView &view = g_views[(static_cast<unsigned>(thread) + probe) % VIEW_COUNT];
		const int owner = __atomic_load_n(&view.thread, __ATOMIC_ACQUIRE);
		if (owner == thread)
			return __atomic_load_n(&view.blocked, __ATOMIC_RELAXED) != 0;
		if (owner == 0)
			return false;
	}
	return false;
}

void set_view(int thread, bool blocked)
{
	for (size_t probe = 0; probe < VIEW_COUNT; probe++) {
		MaskView &view = g_views[(static_cast<unsigned>(thread) + probe) % VIEW_COUNT];
		int owner = __atomic_load_n(&view.thread, __ATOMIC_ACQUIRE);
		if (owner == 0) {
			// A thread without an entry sees SIGSYS unblocked already.
			if (!blocked)
				return;
			if (__atomic_compare_exchange_n(&view.thread, &owner, thread, false, __ATOMIC_ACQ_REL,
			                                __ATOMIC_ACQUIRE))
				owner = thread;
		}
		if (owner == thread) {
			__atomic_store_n(&view.blocked, blocked ? 1 : 0, __ATOMIC_RELAXED);
			return;
		}
	}
	// A full table: the view is lost, SIGSYS looks unblocked to the program.
}

// The program's own SIGSYS action, as it set it: the real one stays the
// loader's. Read and written under a lock taken with the other signals
// blocked, so that a handler of the program interrupting the holder cannot
// wait for it.
KernelAction g_program_action;
int g_action_lock;

class ActionLock {
public:
	ActionLock()
	{
		SignalSet all;
		for (auto &w : all.word)
			w = ~0UL;
		remove_signal(&all, SIGNAL_SYS);
		gate(__NR_rt_sigprocmask, MASK_SET, word(&all), word(&saved_), SIGNAL_SET_SIZE);
		while (__atomic_exchange_n(&g_action_lock, 1, __ATOMIC_ACQUIRE) != 0) {
		}
	}
	ActionLock(const ActionLock &) = delete;
	ActionLock &operator=(const ActionLock &) = delete;
	~ActionLock()
	{
		__atomic_store_n(&g_action_lock, 0, __ATOMIC_RELEASE);
		set_mask(saved_);
	}

private:
	SignalSet saved_ = {};
};

// Copies between the program's memory and the handler's as the kernel
// would, so that a bad address gives -EFAULT rather than a fault in the
// handler: process_vm_readv and _writev on the process itself (allowed to
// apps since Android 8.0). Where the kernel has neither, the copy is made
// directly.
long copy_memory(long call, void *local, long remote, size_t size)
{
	struct Piece {
		long base;
		size_t length;
	};
	const Piece here = { word(local), size };
	const Piece there = { remote, size };
	const long result = gate(call, gate(__NR_getpid), word(&here), 1, word(&there), 1, 0);
	if (result == static_cast<long>(size))
		return 0;
	if (result != -ENOSYS)
		return result < 0 ? result : -EFAULT;
	if (call == __NR_process_vm_readv)
		rt::copy_bytes(local, reinterpret_cast<const void *>(remote), size);
	else
		rt::copy_bytes(reinterpret_cast<void *>(remote), local, size);
	return 0;
}

constexpr uintptr_t PAGE = 4096;

// Whether the program can read the page at `page`: rt_sigprocmask with no
// valid way to change the mask copies its set from the page's start and
// answers EFAULT where the program cannot read, EINVAL otherwise, changing
// nothing. That is as cheap as a call gets, and cheaper than copying with
// process_vm_readv (which wants getpid too). A program that unmaps the page
// while one of its threads passes it to a call is not covered. The kernel's
// own pages are no smaller than these; the first one would be no set at all
// to the call.
bool page_readable(uintptr_t page)
{
	constexpr long NO_SUCH_HOW = 99;
	constexpr long KERNEL_SET_SIZE = 8;
	return page != 0 && gate(__NR_rt_sigprocmask, NO_SUCH_HOW, static_cast<long>(page), 0,
	                         KERNEL_SET_SIZE) != -EFAULT;
}

// A read within two pages (a structure, a few words of a vector) is made
// after trying its pages; a larger one is one copy.
long read_program(void *to, long from, size_t size)
{
	const auto first = static_cast<uintptr_t>(static_cast<unsigned long>(from));
	const uintptr_t last = first + size - 1;
	if (size == 0 || last < first || (last & ~(PAGE - 1)) - (first & ~(PAGE - 1)) > PAGE)
		return copy_memory(__NR_process_vm_readv, to, from, size);
	for (uintptr_t page = first & ~(PAGE - 1); page <= last && page != 0; page += PAGE) {
		if (!page_readable(page))
			return -EFAULT;
	}
	if ((first & ~(PAGE - 1)) == 0)
		return -EFAULT;
	rt::copy_bytes(to, reinterpret_cast<const void *>(first), size);
	return 0;
}

long write_program(long to, const void *from, size_t size)
{
	return copy_memory(__NR_process_vm_writev, const_cast<void *>(from), to, size);
}

// Reads the signal set at `address`, of `size` bytes.
long read_signal_set(long address, long size, SignalSet *set)
{
	if (size != static_cast<long>(SIGNAL_SET_SIZE))
		return -EINVAL;
	return read_program(set, address, SIGNAL_SET_SIZE);
}

struct Trap {
	Context *context;
	const TrapEntry *entry;
	TrapCall call;
	long result;
};

// The stat record of `form` at the program's `address`: 0, or a negative
// errno for a form this machine lacks or an address it cannot read.
int read_stat_record(StatForm form, long address, StatRecord *record)
{
	const size_t size = stat_record_size(form);
	if (size == 0 || size > sizeof(record->bytes) || address == 0 ||
	    read_program(record->bytes, address, size) < 0)
		return -EFAULT;
	record->form = form;
	record->changed = false;
	return 0;
}

// The call with its host paths, made by the link options (which say in
// the LinksStat at `links` what the stat record needs) or as it is.
long issue(const TrapEntry &entry, const TrapCall &call, void *links)
{
	long result = 0;
	if (!links_call(entry, call, &result, static_cast<LinksStat *>(links)))
		result = reissue(call);
	return result;
}

// A faked root refused by the kernel: once more with the real user's modes
// widened (widen.h).
long widened(const TrapEntry &entry, const TrapCall &call, long result, LinksStat *links)
{
	const View *view = translate_view();
	uint32_t real_user = 0;
	if (view == nullptr || view->temp.text == nullptr || !identity_faked_root(&real_user))
		return result;
	return widen_retry(entry, call, result, WidenPlace{ view->temp.text, real_user }, issue, links);
}

// Paths in, the call, paths out.
long translated_once(const TrapEntry &entry, const TrapCall &original)
{
	TrapScratch scratch;
	TrapCall call = original;
	const int status = trap_translate_arguments(entry, &call, &scratch);
	if (status < 0)
		return status;
	long result = 0;
	if (kompat_open_call(entry, call, &result) || proc_maps_open_call(entry, call, &result))
		return result;
	LinksStat links{};
	result = issue(entry, call, &links);
	if (result == -EACCES)
		result = widened(entry, call, result, &links);
	result = trap_translate_result(entry, call, result);
	// A stat record is read once, adjusted by each option, written once.
	StatRecord record;
	StatRecord *filled = nullptr;
	if (result == 0 && entry.stat_form != StatForm::None && entry.stat_arg != NO_ARG &&
	    (links_stat_wanted() || identity_active()) &&
	    read_stat_record(entry.stat_form, call.args[entry.stat_arg], &record) == 0) {
		filled = &record;
		links_stat_record(entry, call, links, filled);
	}
	result = identity_result(call, result, filled);
	if (filled != nullptr && filled->changed &&
	    write_program(call.args[entry.stat_arg], filled->bytes, stat_record_size(filled->form)) < 0)
		return -EFAULT;
	return result;
}

// With -l, a count change renames the chain's data file over the new data
// name, a link to the old one, while another thread may be walking through
// that link: the walk finds the old name gone. The path went missing for
// that moment only, and a call that failed with ENOENT changed nothing, so
// it is translated and made once more.
long translated(const TrapEntry &entry, const TrapCall &original)
{
	const long result = translated_once(entry, original);
	if (result != -ENOENT || !links_make_chains())
		return result;
	return translated_once(entry, original);
}

// rt_sigprocmask and ARM's sigprocmask. The mask that sigreturn restores
// when the handler ends is the context's: the call's effect goes there.
// The kernel itself applies the call, to the handler's mask (which is the
// context's, SIGSYS added when the program believes it blocked), so that
// it reads the new set and writes the old one as it always does.
long change_mask(Trap &trap)
{
	const int thread = thread_id();
	if (view_blocked(thread)) {
		const SignalSet sys = only(SIGNAL_SYS);
		gate(__NR_rt_sigprocmask, MASK_BLOCK, word(&sys), 0, SIGNAL_SET_SIZE);
	}
	const long result = reissue(trap.call);
	SignalSet now = current_mask();
	if (result == 0) {
		set_view(thread, has_signal(now, SIGNAL_SYS));
		remove_signal(&now, SIGNAL_SYS);
		trap.context->mask = now;
	}
	set_mask(trap.context->mask);
	return result;
}

long sigsys_action(const KernelAction *wanted, KernelAction *old)
{
	KernelAction previous;
	{
		ActionLock lock;
		previous = g_program_action;
		if (wanted != nullptr)
			g_program_action = *wanted;
	}
	if (old != nullptr)
		*old = previous;
	return 0;
}

// rt_sigaction: SIGSYS's is the program's view only; any other signal's
// handler must not block SIGSYS while it runs.
long action(const TrapCall &original)
{
	TrapCall call = original;
	KernelAction wanted = {};
	if (call.args[1] != 0) {
		const long status = read_program(&wanted, call.args[1], sizeof(wanted));
		if (status < 0)
			return status;
	}
	if (call.args[0] == SIGNAL_SYS) {
		if (call.args[3] != static_cast<long>(SIGNAL_SET_SIZE))
			return -EINVAL;
		KernelAction previous;
		sigsys_action(call.args[1] != 0 ? &wanted : nullptr, &previous);
		return call.args[2] != 0 ? write_program(call.args[2], &previous, sizeof(previous)) : 0;
	}
	if (call.args[1] != 0) {
		remove_signal(&wanted.mask, SIGNAL_SYS);
		call.args[1] = word(&wanted);
	}
	return reissue(call);
}

// ARM's sigaction, with one-word masks.
long old_action(const TrapCall &original)
{
	TrapCall call = original;
	OldKernelAction wanted = {};
	if (call.args[1] != 0) {
		const long status = read_program(&wanted, call.args[1], sizeof(wanted));
		if (status < 0)
			return status;
	}
	if (call.args[0] == SIGNAL_SYS) {
		KernelAction converted = {};
		converted.handler = wanted.handler;
		converted.flags = wanted.flags;
		converted.restorer = wanted.restorer;
		converted.mask.word[0] = wanted.mask;
		KernelAction previous;
		sigsys_action(call.args[1] != 0 ? &converted : nullptr, &previous);
		const OldKernelAction back = { previous.handler, previous.mask.word[0], previous.flags,
			                           previous.restorer };
		return call.args[2] != 0 ? write_program(call.args[2], &back, sizeof(back)) : 0;
	}
	if (call.args[1] != 0) {
		wanted.mask &= ~(1UL << (SIGNAL_SYS - 1));
		call.args[1] = word(&wanted);
	}
	return reissue(call);
}

// A call that uses a signal set for its duration or as the set to wait
// for: SIGSYS must never be blocked, taken from the queue or read from a
// signalfd.
long masked_call(const TrapEntry &entry, const TrapCall &original)
{
	TrapCall call = original;
	const long address = call.args[entry.mask_arg];
	if (address == 0)
		return reissue(call);
	SignalSet set;
	const long status = read_signal_set(address, call.args[entry.size_arg], &set);
	if (status < 0)
		return status;
	remove_signal(&set, SIGNAL_SYS);
	call.args[entry.mask_arg] = word(&set);
	return reissue(call);
}

// pselect6: its sixth argument points at the set's address and size.
long pselect(const TrapCall &original)
{
	TrapCall call = original;
	if (call.args[5] == 0)
		return reissue(call);
	long pair[2];
	const long copied = read_program(pair, call.args[5], sizeof(pair));
	if (copied < 0)
		return copied;
	SignalSet set;
	if (pair[0] != 0) {
		const long status = read_signal_set(pair[0], pair[1], &set);
		if (status < 0)
			return status;
		remove_signal(&set, SIGNAL_SYS);
		pair[0] = word(&set);
	}
	call.args[5] = word(pair);
	return reissue(call);
}

// What the handler does with a trap of each kind.
using KindHandler = long (*)(Trap &trap);

long run_reissued(Trap &trap)
{
	return reissue(trap.call);
}

long run_translated(Trap &trap)
{
	return translated(*trap.entry, trap.call);
}

KindHandler handler_of(TrapKind kind)
{
	switch (kind) {
	case TrapKind::SigAction:
		return [](Trap &trap) { return action(trap.call); };
	case TrapKind::OldSigAction:
		return [](Trap &trap) { return old_action(trap.call); };
	case TrapKind::SigProcMask:
	case TrapKind::OldSigProcMask:
		return change_mask;
	case TrapKind::MaskPointer:
		return [](Trap &trap) { return masked_call(*trap.entry, trap.call); };
	case TrapKind::MaskValue:
		return [](Trap &trap) {
			TrapCall call = trap.call;
			call.args[trap.entry->mask_arg] &= ~(1L << (SIGNAL_SYS - 1));
			return reissue(call);
		};
	case TrapKind::Pselect:
		return [](Trap &trap) { return pselect(trap.call); };
	case TrapKind::Exec:
		return [](Trap &trap) { return trap_exec(trap.call); };
	case TrapKind::Uname:
		return [](Trap &trap) { return kompat_uname_call(trap.call); };
	case TrapKind::Terminal:
		return [](Trap &trap) { return terminal_ioctl(translate_view(), trap.call); };
	case TrapKind::Identity:
		return [](Trap &trap) { return identity_call(trap.call); };
	case TrapKind::Path:
	case TrapKind::Getcwd:
	case TrapKind::Readlink:
	case TrapKind::SocketAddress:
	case TrapKind::SocketCall:
	case TrapKind::SigAltStack:
		return run_translated;
	}
	return run_reissued;
}

// Whether the trap translates paths, and so needs room (see the stacks).
// The exec path, which translates paths too, takes its room itself
// (trap_run_with_room).
bool translates_paths(const TrapEntry *entry)
{
	return entry != nullptr && handler_of(entry->kind) == run_translated;
}

void run_trap(void *argument)
{
	Trap &trap = *static_cast<Trap *>(argument);
	trap.result = trap.entry == nullptr ? run_reissued(trap) : handler_of(trap.entry->kind)(trap);
}

// The program's SIGSYS disposition says the process ends: so it does, by
// SIGSYS with the same information, as the kernel would have ended it.
void die_by_sigsys(const SignalInfo *info)
{
	const KernelAction default_action = {};
	gate(__NR_rt_sigaction, SIGNAL_SYS, word(&default_action), 0, SIGNAL_SET_SIZE);
	const SignalSet sys = only(SIGNAL_SYS);
	gate(__NR_rt_sigprocmask, MASK_UNBLOCK, word(&sys), 0, SIGNAL_SET_SIZE);
	const long process = gate(__NR_getpid);
	const long thread = gate(__NR_gettid);
	if (gate(__NR_rt_tgsigqueueinfo, process, thread, SIGNAL_SYS, word(info)) < 0)
		gate(__NR_tgkill, process, thread, SIGNAL_SYS);
	// Delivered on the way out of that call; should it not be, still end.
	gate(__NR_exit_group, 128 + SIGNAL_SYS);
}

// The call that raised a trap, from the registers in `context`.
TrapCall trapped_call(const Context &context)
{
	TrapCall call = {};
	call.number = call_number(context);
	for (int i = 0; i < 6; i++)
		call.args[i] = call_argument(context, i);
	return call;
}

// A call that a filter below the loader's refused (refused.h), answered
// through the gate. Its arguments need no translation: either it came from
// the gate, the loader's own call or one it re-issued with the paths
// translated already; or it came from the program and is not one the
// loader traps (its filter, the newer one, would have taken it first, its
// mark winning over the other filter's), and so not one that it translates.
const RefusedOps REFUSED_OPS = { reissue, write_program };

// A SIGSYS that is not the loader's trap: sent by kill or raise, or a trap
// of another filter (Android's own, or one the program installed). It goes
// where the program's disposition says; a filter's trap that would end the
// program (default or ignored) is answered instead.
void forward(int signal, SignalInfo *info, Context *context)
{
	const bool from_filter = info->code == CODE_SECCOMP;
	const int thread = thread_id();
	const bool blocked = view_blocked(thread);
	KernelAction action;
	{
		ActionLock lock;
		action = g_program_action;
		if (action.handler > HANDLER_IGNORE && (action.flags & ACTION_RESETHAND) != 0)
			g_program_action = KernelAction{};
	}
	if (from_filter && (action.handler == HANDLER_DEFAULT || action.handler == HANDLER_IGNORE)) {
		set_call_result(context, answer_refused_call(trapped_call(*context), REFUSED_OPS));
		return;
	}
	if (action.handler == HANDLER_IGNORE)
		return;
	// Sent with the default disposition, the signal ends the process; a
	// filter's SIGSYS while the program believes it blocked does too (the
	// kernel cannot hold it back).
	if (action.handler == HANDLER_DEFAULT || (from_filter && blocked))
		die_by_sigsys(info);

	// The program's handler, with its mask as the kernel would set it, and
	// the context showing the program's view of the interrupted mask.
	if (blocked)
		add_signal(&context->mask, SIGNAL_SYS);
	SignalSet during = context->mask;
	for (size_t i = 0; i < sizeof(during.word) / sizeof(during.word[0]); i++)
		during.word[i] |= action.mask.word[i];
	const bool blocked_during = has_signal(during, SIGNAL_SYS) ||
	                            (action.flags & ACTION_NODEFER) == 0;
	remove_signal(&during, SIGNAL_SYS);
	set_mask(during);
	set_view(thread, blocked_during);
	if ((action.flags & ACTION_SIGINFO) != 0)
		reinterpret_cast<void (*)(int, SignalInfo *, void *)>(action.handler)(signal, info,
		                                                                      context);
	else
		reinterpret_cast<void (*)(int)>(action.handler)(signal);
	// The mask that sigreturn restores, perhaps changed by the handler.
	set_view(thread, has_signal(context->mask, SIGNAL_SYS));
	remove_signal(&context->mask, SIGNAL_SYS);
}

extern "C" void tslayer_sigsys(int signal, SignalInfo *info, void *raw_context)
{
	auto *context = static_cast<Context *>(raw_context);
	if (info->code != CODE_SECCOMP || static_cast<uint32_t>(info->error) != TRAP_MARK) {
		forward(signal, info, context);
		return;
	}
	Trap trap = {};
	trap.context = context;
	trap.call = trapped_call(*context);
	trap.entry = find_trapped_call(trap.call.number);
	// A successful execve never comes back to give a stack back (and a
	// vfork child shares the stacks with its parent): the exec path starts
	// on the stack the trap came in on and takes a stack only for its
	// translations, given back before the execve (trap_run_with_room).
	const bool exec = trap.entry != nullptr && trap.entry->kind == TrapKind::Exec;
	if (exec || !run_with_room(run_trap, &trap, translates_paths(trap.entry)))
		run_trap(&trap);
	set_call_result(context, trap.result);
}

} // namespace

bool trap_run_with_room(void (*function)(void *), void *argument)
{
	return run_with_room(function, argument, true);
}

long trap_read_program(void *to, long from, size_t size)
{
	return read_program(to, from, size);
}

long trap_write_program(long to, const void *from, size_t size)
{
	return write_program(to, from, size);
}

long trap_read_program_text(char *to, long from, size_t size, ReadablePage *known)
{
	const auto *text = reinterpret_cast<const char *>(from);
	uintptr_t page = known != nullptr ? known->page : 0;
	for (size_t length = 0; length < size; length++) {
		const auto at = reinterpret_cast<uintptr_t>(text + length);
		if (page == 0 || at - page >= PAGE) {
			page = at & ~(PAGE - 1);
			if (!page_readable(page))
				return -EFAULT;
			if (known != nullptr)
				known->page = page;
		}
		to[length] = text[length];
		if (to[length] == '\0')
			return static_cast<long>(length);
	}
	return -ENAMETOOLONG;
}

bool trap_prepare(char **envp)
{
	const char *wanted = rt::find_variable(envp, "TSLAYER_TRAP");
	rt::remove_variable(envp, "TSLAYER_TRAP");
	translate_prepare(envp);
	return wanted != nullptr && rt::same_text(wanted, "1");
}

uint32_t trap_groups_of_view(const View *view)
{
	if (view == nullptr)
		return 0;
	auto attached = [view](ViewTag tag) {
		return (view->extensions & (1u << (tag - VIEW_KOMPAT))) != 0;
	};
	uint32_t groups = 0;
	// Only when they can change anything (identity_prepare decided it
	// from this view): not for a faked identity that is the real one.
	if ((attached(VIEW_FAKE_ID) || attached(VIEW_MUTE_SETXID)) && identity_active())
		groups |= TRAP_GROUP_IDENTITY;
	if (attached(VIEW_KOMPAT))
		groups |= TRAP_GROUP_KOMPAT;
	if (attached(VIEW_LINK2SYMLINK) || attached(VIEW_HIDDEN_FILES) ||
	    attached(VIEW_FIX_SYMLINK_SIZE))
		groups |= TRAP_GROUP_LINKS;
	if (attached(VIEW_TCSETSF2TCSETS))
		groups |= TRAP_GROUP_TERMINAL;
	return groups;
}

namespace {

long install_action(KernelAction *inherited)
{
	KernelAction handler = {};
	handler.handler = reinterpret_cast<uintptr_t>(&tslayer_sigsys);
	handler.flags = ACTION_SIGINFO | ACTION_NODEFER | ACTION_RESTORER;
	handler.restorer = reinterpret_cast<uintptr_t>(&tslayer_restore_signal);
	return gate(__NR_rt_sigaction, SIGNAL_SYS, word(&handler), word(inherited), SIGNAL_SET_SIZE);
}

// The program starts with this view of SIGSYS; the real mask never holds it.
void adopt_view(bool ignored, bool blocked)
{
	if (ignored)
		g_program_action.handler = HANDLER_IGNORE;
	SignalSet mask = current_mask();
	if (blocked || has_signal(mask, SIGNAL_SYS)) {
		set_view(thread_id(), true);
		remove_signal(&mask, SIGNAL_SYS);
		set_mask(mask);
	}
}

} // namespace

int trap_install()
{
	// What the loader inherited becomes the program's view: an ignored
	// SIGSYS stays ignored across execve, and so does a blocked one.
	KernelAction inherited = {};
	long result = install_action(&inherited);
	if (result < 0)
		return static_cast<int>(result);

	sock_filter program[TRAP_FILTER_CAPACITY];
	const long count = build_trap_filter(program, TRAP_FILTER_CAPACITY,
	                                     reinterpret_cast<uintptr_t>(tslayer_gate_return),
	                                     trap_groups_of_view(translate_view()));
	result = count;
	if (count >= 0)
		result = gate(__NR_prctl, PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
	if (result >= 0) {
		const sock_fprog filter = { static_cast<unsigned short>(count), program };
		result = gate(__NR_seccomp, SECCOMP_SET_MODE_FILTER, 0, word(&filter));
		if (result == -ENOSYS)
			result = gate(__NR_prctl, PR_SET_SECCOMP, SECCOMP_MODE_FILTER, word(&filter), 0, 0);
	}
	if (result < 0) {
		gate(__NR_rt_sigaction, SIGNAL_SYS, word(&inherited), 0, SIGNAL_SET_SIZE);
		return static_cast<int>(result);
	}

	adopt_view(inherited.handler == HANDLER_IGNORE, false);
	return 0;
}

int trap_resume(bool ignored, bool blocked)
{
	// The filter is there already: a second one would stack on it, and
	// execve after execve would reach the kernel's limit of instructions.
	KernelAction inherited = {};
	const long result = install_action(&inherited);
	if (result < 0)
		return static_cast<int>(result);
	adopt_view(ignored, blocked);
	return 0;
}

void trap_sigsys_view(bool *ignored, bool *blocked)
{
	KernelAction action;
	{
		ActionLock lock;
		action = g_program_action;
	}
	*ignored = action.handler == HANDLER_IGNORE;
	*blocked = view_blocked(thread_id());
}
