#ifndef BRISEL_LAYER_TRAP_H
#define BRISEL_LAYER_TRAP_H

#include <cstddef>
#include <cstdint>

#include "contract/view.h"
#include "layer/trap_table.h"

// Trapping the program's calls (off unless TSLAYER_TRAP=1): a seccomp filter
// (trap_table.h) makes every call that takes a path, starts a program or
// changes signal dispositions and masks raise SIGSYS, unless it comes from
// the loader's gate; the loader's SIGSYS handler passes the call through
// the translation hook below and re-issues it through the gate. See
// README.md, "Trapping the program's calls".

/// A trapped call as the handler re-issues it.
struct TrapCall {
	long number;
	long args[6];
};

/// Room for the rewritten path arguments of one call, on the stack the
/// handler works on.
struct TrapScratch {
	char path[2][4096];
};

/// The translation hook, called before the call is re-issued: may point
/// path arguments of `call` (those of entry.path_args) at new paths written
/// into `scratch`. Returns 0, or a negative errno that becomes the call's
/// result without the call being made.
[[nodiscard]] int trap_translate_arguments(const TrapEntry &entry, TrapCall *call,
                                           TrapScratch *scratch);

/// Called with the result of the re-issued call `call`: may rewrite what a
/// call returns that carries a path (getcwd, readlink). Returns the result
/// that the program sees.
[[nodiscard]] long trap_translate_result(const TrapEntry &entry, const TrapCall &call, long result);

/// Copy `size` bytes between the program's memory and the handler's, as
/// the kernel would: 0, or -EFAULT for an address the program cannot use.
[[nodiscard]] long trap_read_program(void *to, long from, size_t size);
[[nodiscard]] long trap_write_program(long to, const void *from, size_t size);

/// The last page of the program's found readable while one call is
/// handled, so that the texts of a vector, which share a page or two, have
/// it tried once. Good for that one call only: the program may unmap the
/// page once the call is over.
struct ReadablePage {
	uintptr_t page = 0;
};

/// Copies the text at `from` in the program's memory, its NUL included,
/// into `to` (`size` bytes), as the kernel takes a path: returns its length,
/// -EFAULT when the program cannot read it up to its end, -ENAMETOOLONG when
/// `size` bytes hold no end. `known`, when given, is the page last found
/// readable during the same call, and receives the last one found now.
[[nodiscard]] long trap_read_program_text(char *to, long from, size_t size,
                                          ReadablePage *known = nullptr);

/// Runs `function(argument)` on a stack with room for translations: one of
/// the handler's own stacks, or one mapped for the call when all of those
/// are taken. The stack is given back (or unmapped) before this returns, so
/// that nothing of it outlives the call: the exec path runs its
/// translations this way and executes the new program on the stack the
/// trap came in on. Returns false, having run nothing, when no stack could
/// be had.
[[nodiscard]] bool trap_run_with_room(void (*function)(void *), void *argument);

/// Reads the trap's variables from the loader's environment (TSLAYER_TRAP,
/// and TSLAYER_TRAP_TEST_ALIAS for the tests) and removes them from it.
/// Returns whether the trap is asked for.
[[nodiscard]] bool trap_prepare(char **envp);

/// The trap groups (trap_table.h) that the options attached in `view`
/// (nullptr: none) ask for; the identity's only when identity_prepare
/// (identity.h) found that they can change anything.
[[nodiscard]] uint32_t trap_groups_of_view(const View *view);

/// Installs the SIGSYS action and then the filter on the calling thread,
/// the only one of the loader. Returns 0, or the negative errno of the
/// refusal; without a filter, SIGSYS is left as it was.
[[nodiscard]] int trap_install();

/// For a loader executed in place of a trapped program (exec.h), whose
/// filter it inherited: installs the SIGSYS action only, and takes the
/// program's view of SIGSYS that the request carried (`ignored`: its
/// disposition stays "ignore"; `blocked`: the thread believes it blocked).
/// Returns 0 or the negative errno of rt_sigaction.
[[nodiscard]] int trap_resume(bool ignored, bool blocked);

/// The program's view of SIGSYS for the calling thread, which execve is to
/// carry over as the kernel carries dispositions and masks.
void trap_sigsys_view(bool *ignored, bool *blocked);

#endif
