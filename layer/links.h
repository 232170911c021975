#ifndef BRISEL_LAYER_LINKS_H
#define BRISEL_LAYER_LINKS_H

#include "layer/trap.h"

// The options of TRAP_GROUP_LINKS acting on the running program, for the
// SIGSYS handler (trap.cc, `translated`): -l (hard links as chains of
// symbolic links, contract/link_chain.h), -H (the chains' hidden names left
// out of directory listings) and -L (the size of a symbolic link is the
// length of its text as the program reads it). Runs inside the handler: no
// C library, no heap, reentrant.

/// Makes the call `call` (its paths translated already) in place of the
/// handler when an attached option changes what the call does: link and
/// linkat with -l, unlink and unlinkat of a chain's name with -l,
/// getdents64 and getdents with -H. Returns true with the call's result in
/// `*result`, or false when the call is to be made as it is.
[[nodiscard]] bool links_call(const TrapEntry &entry, const TrapCall &call, long *result);

/// Called with the result of a call of the stat family (`call`, its paths
/// translated): with -l, a chain's name shows its data file with the
/// chain's number of names as its link count; with -L, a symbolic link
/// shows the length of its text as its size. Returns the result that the
/// program sees.
[[nodiscard]] long links_stat_result(const TrapEntry &entry, const TrapCall &call, long result);

#endif
