/*
 * Keeps every Tracee record in a doubly linked list headed by `tracees`, newest first, where each
 * record's `link.prev` points at whichever pointer points at it (the head or the previous record's
 * `link.next`), so a record unlinks itself without walking the list. get_tracee creates and links
 * records as talloc roots whose destructor does that unlinking, so freeing one is enough to drop
 * it from the list.
 */
#include "tracee/tracee.h"

#include <talloc.h>

Tracee *tracees = nullptr;
uint64_t next_vpid = 1;

namespace {

int remove_tracee(Tracee *tracee)
{
	// A record that was never linked, or was already unlinked, has a null `prev` and is left
	// alone; clearing both links makes a second call harmless.
	if (tracee->link.prev != nullptr) {
		if (tracee->link.next != nullptr)
			tracee->link.next->link.prev = tracee->link.prev;
		*tracee->link.prev = tracee->link.next;
		tracee->link.prev = nullptr;
		tracee->link.next = nullptr;
	}
	return 0;
}

} // namespace

Tracee *new_dummy_tracee(void *parent)
{
	Tracee *tracee = talloc_zero(parent, Tracee);
	if (tracee == nullptr)
		return nullptr;

	tracee->ctx = talloc_new(tracee);
	if (tracee->ctx == nullptr)
		goto fail;

	tracee->fs = talloc_zero(tracee, FileSystemNameSpace);
	if (tracee->fs == nullptr)
		goto fail;

	return tracee;

fail:
	talloc_free(tracee);
	return nullptr;
}

Tracee *get_tracee(const Tracee *current, pid_t pid, bool may_create)
{
	if (current != nullptr && current->pid == pid)
		return const_cast<Tracee *>(current);

	for (Tracee *tracee = tracees; tracee != nullptr; tracee = tracee->link.next) {
		if (tracee->pid == pid)
			return tracee;
	}

	if (!may_create)
		return nullptr;

	Tracee *tracee = new_dummy_tracee(nullptr);
	if (tracee == nullptr)
		return nullptr;

	talloc_set_destructor(tracee, remove_tracee);
	tracee->pid = pid;
	tracee->vpid = next_vpid++;

	tracee->link.next = tracees;
	// The new head's `prev` is the address of `tracees` itself, so unlinking the head rewrites the
	// global.
	tracee->link.prev = &tracees;
	if (tracees != nullptr)
		tracees->link.prev = &tracee->link.next;
	tracees = tracee;

	return tracee;
}
