#ifndef BRISEL_TESTS_EXTENSION_EXTENSION_SUPPORT_H
#define BRISEL_TESTS_EXTENSION_EXTENSION_SUPPORT_H

#include <talloc.h>

#include <cstddef>

#include "extension/extension.h"
#include "support/support.h"
#include "tracee/tracee.h"

namespace extension_testing {

/// Number of attached records with this callback.
inline int count_extensions(const Tracee *tracee, ExtensionCallback callback)
{
	if (tracee->extensions == nullptr)
		return 0;
	int count = 0;
	for (Extension *extension = tracee->extensions->first; extension != nullptr;
	     extension = extension->link.next) {
		if (extension->callback == callback)
			count++;
	}
	return count;
}

// The shared helpers under the names some extension tests still use:
// TestTracee, limit_talloc_memory and ScopedEnv of support/support.h.

using testing_support::ScopedEnv;
using TraceePtr = testing_support::TestTracee;

/// A bare tracee record (TestTracee), freed at scope end.
inline testing_support::TestTracee make_tracee()
{
	return testing_support::TestTracee();
}

/// limit_talloc_memory, answering 0 as talloc_set_memlimit does.
inline int limit_memory(const void *context, size_t bytes)
{
	testing_support::limit_talloc_memory(context, bytes);
	return 0;
}

} // namespace extension_testing

#endif
