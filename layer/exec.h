#ifndef BRISEL_LAYER_EXEC_H
#define BRISEL_LAYER_EXEC_H

#include <cstddef>
#include <cstdint>

#include "layer/trap.h"

// A trapped execve or execveat keeps the new program in the guest: the
// handler checks the program as the kernel would (reporting its errors to
// the caller, which goes on), then executes the loader itself in place with
// the program's arguments and environment and one more variable,
// EXEC_FD_VARIABLE, naming a memfd that holds the exec request
// (contract/exec_request.h): the view, the program, the interpreter of a #!
// script and the program's view of SIGSYS. The new loader starts in exec
// mode (main.cc): it plans and maps the program itself (contract/load_plan.h)
// and re-installs its SIGSYS handler under the inherited filter.
// See README.md, "Executing a program in place".

/// Reads what the exec path needs later, before a trapped program starts:
/// the loader's own host path (/proc/self/exe), and keeps the value of the
/// tests' translation variable (TSLAYER_TRAP_TEST_ALIAS, nullptr when
/// unset), which the new loader is to get too.
void exec_prepare(const char *alias);

/// The loader's own host path, as exec_prepare read it: empty when it
/// could not be read. Every process that runs the trap's handler has it:
/// exec_prepare runs before the handler is installed, in the first loader
/// and in every loader executed in place; a child of fork has a copy.
[[nodiscard]] const char *exec_loader_path();

/// Keeps the view's bytes (`size` 0: none) to pass on; they stay valid for
/// the life of the process.
void exec_use_view(const uint8_t *bytes, size_t size);

/// The trap's Exec kind: runs the trapped execve or execveat `call` and
/// returns only its error, a negative errno.
[[nodiscard]] long trap_exec(const TrapCall &call);

#endif
