#ifndef BRISEL_LAYER_REFUSED_H
#define BRISEL_LAYER_REFUSED_H

#include <cstddef>

#include "layer/trap.h"

// Calls that a filter below the loader's refuses (Android's app filter,
// installed before the loader starts, answers a call outside its allowlist
// with SIGSYS, SECCOMP_RET_TRAP and data 0). A program without a SIGSYS
// handler of its own would end by that signal; the loader's handler answers
// the call instead: with an allowed call that does the same (readlink by
// readlinkat, statx by fstatat64...), or with ENOSYS, which the C library
// takes as "the kernel is older" and falls back on its own. Free of side
// effects: the calls and the copies go through `RefusedOps`, so that the
// tests run the answers on the real kernel. See README.md, "Calls a filter
// below refuses".

/// How an answer reaches the kernel and the program's memory.
struct RefusedOps {
	/// Makes the allowed call `call` (in the loader: through the gate) and
	/// returns what the kernel returns.
	long (*make)(const TrapCall &call);
	/// Copies `size` bytes into the program's memory at `to`: 0, or
	/// -EFAULT for an address the program cannot use.
	long (*write)(long to, const void *from, size_t size);
};

/// Whether the refused call `number` is answered by an allowed one (false:
/// it is answered ENOSYS).
[[nodiscard]] bool refused_call_emulated(long number);

/// The answer to the refused call `call`, as its result: that of the
/// allowed call made in its place (its record converted into the
/// program's), or -ENOSYS.
[[nodiscard]] long answer_refused_call(const TrapCall &call, const RefusedOps &ops);

#endif
