/*
 * Reads a tracee's pointer array word by word into a talloc record, growing the entries by one per
 * word, so an array of unknown length can be read.
 */
#include "execve/aoxp.h"

#include <talloc.h>

#include <cerrno>

#include "tracee/mem.h"
#include "tracee/tracee.h"

int fetch_array_of_xpointers(Tracee *tracee, ArrayOfXPointers **array, Reg reg, size_t nb_entries)
{
	ArrayOfXPointers *result = talloc_zero(tracee->ctx, ArrayOfXPointers);
	if (result == nullptr)
		return -ENOMEM;
	*array = result;

	const word_t address = peek_reg(tracee, CURRENT, reg);

	// With nb_entries 0 the loop ends only at the first zero word, which is kept as the last
	// entry.
	for (size_t i = 0; nb_entries == 0 || i < nb_entries; i++) {
		XPointer *entries = talloc_realloc(result, result->entries, XPointer, i + 1);
		if (entries == nullptr)
			return -ENOMEM;
		result->entries = entries;

		const word_t value = peek_word(tracee, static_cast<word_t>(address + sizeof(word_t) * i));
		if (errno != 0)
			return -errno;

		entries[i].value = value;
		entries[i].local_copy = nullptr;
		// Set after the entry is filled, so on a failed read the length counts only complete
		// entries.
		result->length = i + 1;

		if (nb_entries == 0 && value == 0)
			break;
	}

	return 0;
}
