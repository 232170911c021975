#ifndef BRISEL_TRACEE_MEM_H
#define BRISEL_TRACEE_MEM_H

#include "contract/arch.h"

struct Tracee;

/// Reads the word at `address` in the tracee's process, first with
/// process_vm_readv, then with ptrace(PTRACE_PEEKDATA). Success or failure
/// is left in errno: 0 after a successful read, otherwise the error of the
/// last attempt (EIO from ptrace is reported as EFAULT). A read that
/// transfers only 1 to 3 bytes counts as success; the missing bytes are 0.
/// Callers must test errno.
[[nodiscard]] word_t peek_word(const Tracee *tracee, word_t address);

#endif
