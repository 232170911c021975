#ifndef BRISEL_LAYER_KOMPAT_TRAP_H
#define BRISEL_LAYER_KOMPAT_TRAP_H

#include "layer/trap.h"

// The calls through which -k shows the running program its kernel identity
// (kompat.h), for the SIGSYS handler (trap.cc): reentrant, no C library, no
// heap.

/// uname (TrapKind::Uname): the view's record written at the call's
/// address; without -k in the view, the call as it was. Returns the call's
/// result (0, -EFAULT).
[[nodiscard]] long kompat_uname_call(const TrapCall &call);

/// An open of `entry` (open, openat, openat2) whose path argument the
/// translation has made the host path in `call`: when the view carries -k
/// and the path is one of the files of /proc that tell the kernel's
/// identity (kompat_file), opened for reading only, the descriptor of the
/// presented text is put in `*result` (or the negative errno of making it)
/// and the call is not made: returns true. Otherwise false.
[[nodiscard]] bool kompat_open_call(const TrapEntry &entry, const TrapCall &call, long *result);

#endif
