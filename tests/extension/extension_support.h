#ifndef BRISEL_TESTS_EXTENSION_EXTENSION_SUPPORT_H
#define BRISEL_TESTS_EXTENSION_EXTENSION_SUPPORT_H

#include <talloc.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "extension/extension.h"
#include "tracee/tracee.h"

namespace extension_testing {

/// Sets (or unsets, with std::nullopt) one environment variable and puts
/// the previous state back when it goes out of scope.
class ScopedEnv {
public:
	ScopedEnv(const char *name, std::optional<std::string> value) : name_(name)
	{
		if (const char *old = getenv(name))
			old_ = old;
		if (value)
			setenv(name, value->c_str(), 1);
		else
			unsetenv(name);
	}
	ScopedEnv(const ScopedEnv &) = delete;
	ScopedEnv &operator=(const ScopedEnv &) = delete;
	~ScopedEnv()
	{
		if (old_)
			setenv(name_.c_str(), old_->c_str(), 1);
		else
			unsetenv(name_.c_str());
	}

private:
	std::string name_;
	std::optional<std::string> old_;
};

struct TallocFree {
	void operator()(Tracee *tracee) const { talloc_free(tracee); }
};

/// A bare tracee record, freed (with everything under it) at scope end.
using TraceePtr = std::unique_ptr<Tracee, TallocFree>;

inline TraceePtr make_tracee()
{
	Tracee *tracee = new_dummy_tracee(nullptr);
	if (tracee == nullptr)
		abort();
	tracee->tool_name = "brisel";
	return TraceePtr(tracee);
}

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

/// Caps the memory of `context` and its children (talloc's memory limit,
/// which talloc marks as deprecated but still honours) so that the next
/// allocation under it fails.
inline int limit_memory(const void *context, size_t bytes)
{
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
	return talloc_set_memlimit(context, bytes);
#pragma GCC diagnostic pop
}

} // namespace extension_testing

#endif
