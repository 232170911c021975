#ifndef BRISEL_TESTS_EXTENSION_EXTENSION_SUPPORT_H
#define BRISEL_TESTS_EXTENSION_EXTENSION_SUPPORT_H

#include "extension/extension.h"
#include "extension/fake_id0/fake_id0.h"
#include "tracee/tracee.h"

// Helpers of the tests of extensions and of their options.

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

/// The identity that the fake_id0 extension attached to `tracee` holds, or
/// nullptr when none is attached.
inline const FakeId0Config *fake_id0_config(const Tracee *tracee)
{
	const Extension *extension = get_extension(tracee, fake_id0_callback);
	return extension != nullptr ? static_cast<const FakeId0Config *>(extension->config) : nullptr;
}

} // namespace extension_testing

#endif
