/*
 * Keeps a tracee's extensions in an intrusive, talloc-owned list, newest first, and delivers
 * events to them. initialize_extension creates the list head on demand, links a new record at the
 * head and installs remove_extension as its talloc destructor, so freeing a record unlinks it and
 * sends EXTENSION_RELEASE. Lookup and dispatch walk forward from the head.
 */
#include "extension/extension.h"

#include <talloc.h>

#include <cstring>

#include "cli/note.h"
#include "tracee/tracee.h"

int remove_extension(Extension *extension)
{
	// A null prev means the record is not linked, for example after the memset below, so a second
	// call leaves the list alone.
	if (extension->link.prev != nullptr) {
		if (extension->link.next != nullptr)
			extension->link.next->link.prev = extension->link.prev;
		*extension->link.prev = extension->link.next;
	}

	// The configuration block is a child of the record: talloc releases it
	// only after this destructor, so the callback can still read it.
	if (extension->callback != nullptr)
		extension->callback(extension, EXTENSION_RELEASE, 0, 0);

	memset(extension, 0, sizeof(*extension));
	return 0;
}

int initialize_extension(Tracee *tracee, ExtensionCallback callback, const char *configuration)
{
	if (tracee->extensions == nullptr) {
		tracee->extensions = talloc_zero(tracee, Extensions);
		if (tracee->extensions == nullptr) {
			note(tracee, WARNING, INTERNAL, "can't create a new extension");
			return -1;
		}
	}

	Extension *extension = talloc_zero(tracee->extensions, Extension);
	if (extension == nullptr) {
		note(tracee, WARNING, INTERNAL, "can't create a new extension");
		return -1;
	}

	extension->callback = callback;
	extension->link.next = tracee->extensions->first;
	// prev holds the address of the forward pointer leading here, so unlinking the head needs no
	// special case.
	extension->link.prev = &tracee->extensions->first;
	if (extension->link.next != nullptr)
		extension->link.next->link.prev = &extension->link.next;
	tracee->extensions->first = extension;
	// The destructor is set before EXTENSION_INIT, so the talloc_free after a failed INIT still
	// unlinks the record and sends EXTENSION_RELEASE.
	talloc_set_destructor(extension, remove_extension);

	const int status = callback(extension, EXTENSION_INIT,
	                            reinterpret_cast<intptr_t>(configuration), 0);
	if (status < 0) {
		talloc_free(extension);
		return status;
	}
	return 0;
}

Extension *get_extension(const Tracee *tracee, ExtensionCallback callback)
{
	if (tracee->extensions == nullptr)
		return nullptr;

	for (Extension *extension = tracee->extensions->first; extension != nullptr;
	     extension = extension->link.next) {
		if (extension->callback == callback)
			return extension;
	}
	return nullptr;
}

int dispatch_extension_event(Tracee *tracee, ExtensionEventKind event, intptr_t data1,
                             intptr_t data2)
{
	if (tracee->extensions == nullptr)
		return 0;

	// Read the next link before the call: a callback never releases its
	// own record during an event, but stay safe if one ever does.
	Extension *extension = tracee->extensions->first;
	while (extension != nullptr) {
		Extension *next = extension->link.next;
		const int status = extension->callback(extension, event, data1, data2);
		// A positive "handled" result also stops delivery: older extensions do not see the event.
		if (status != 0)
			return status;
		extension = next;
	}
	return 0;
}

Tracee *extension_tracee(Extension *extension)
{
	void *list = talloc_parent(extension);
	// Record, then the Extensions head, then the tracee; talloc_get_type_abort aborts when the
	// grandparent is not named "Tracee".
	return talloc_get_type_abort(talloc_parent(list), Tracee);
}
