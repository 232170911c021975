#ifndef BRISEL_LAYER_LINKS_H
#define BRISEL_LAYER_LINKS_H

#include "layer/stat_result.h"
#include "layer/trap.h"

// The options of TRAP_GROUP_LINKS acting on the running program, for the
// SIGSYS handler (trap.cc, `translated`): -l (hard links as chains of
// symbolic links, contract/link_chain.h), -H (the chains' hidden names left
// out of directory listings) and -L (the size of a symbolic link is the
// length of its text as the program reads it). Runs inside the handler: no
// C library, no heap, reentrant.

/// What links_call found out for the stat record that follows.
struct LinksStat {
	/// The count of names of the chain whose data file a call of the stat
	/// family was made on in place of a visible name; 0 for none.
	uint32_t chain_count;
};

/// Makes the call `call` (its paths translated already) in place of the
/// handler when an attached option changes what the call does: link and
/// linkat with -l, unlink and unlinkat of a chain's name, rename,
/// renameat and renameat2 of or over one, the stat family without
/// following a chain's name (made on the data file, `stat` filled);
/// getdents64 and getdents with -H. Returns true with the call's result in
/// `*result`, or false when the call is to be made as it is.
[[nodiscard]] bool links_call(const TrapEntry &entry, const TrapCall &call, long *result,
                              LinksStat *stat);

/// Whether -l makes chains, whose counts other threads and processes
/// may change while a path through one is translated.
[[nodiscard]] bool links_make_chains();

/// Whether an attached option of this unit adjusts stat records.
[[nodiscard]] bool links_stat_wanted();

/// Adjusts the record of a successful call of the stat family (`call`, its
/// paths translated), read from the program once for every option: with
/// -l, a chain's name shows the chain's number of names as its link count;
/// with -L, a symbolic link shows the length of its text as its size.
/// Sets record->changed when it changed a field.
void links_stat_record(const TrapEntry &entry, const TrapCall &call, const LinksStat &stat,
                       StatRecord *record);

#endif
