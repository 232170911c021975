#ifndef BRISEL_EXECVE_AOXP_H
#define BRISEL_EXECVE_AOXP_H

#include <cstddef>
#include <type_traits>

#include "contract/arch.h"
#include "tracee/reg.h"

struct Tracee;

/// One pointer of an array read from the tracee's memory.
struct XPointer {
	word_t value;     ///< The pointer as read from the tracee.
	void *local_copy; ///< Local copy of the pointed-to data; none after a fetch.
};

/// An array of pointers read from the tracee's memory, talloc name
/// "ArrayOfXPointers"; `entries` (talloc name "XPointer") is its child.
struct ArrayOfXPointers {
	XPointer *entries; ///< In array order, the terminating NULL entry included.
	size_t length;     ///< Number of entries, the NULL entry included.
};

static_assert(std::is_trivially_destructible_v<ArrayOfXPointers>);

/// Reads the array of pointers whose address is in register `reg` of the
/// tracee's current register set: `nb_entries` entries, or, when it is 0, up
/// to and including the first NULL entry. The new record is allocated in the
/// tracee's `ctx` and stored in `*array` before any entry is read; on failure
/// it stays there partly filled. Returns 0, -ENOMEM, or -errno of the read
/// (peek_word).
[[nodiscard]] int fetch_array_of_xpointers(Tracee *tracee, ArrayOfXPointers **array, Reg reg,
                                           size_t nb_entries);

#endif
