/*
 * Helpers for binding tests. bind adds the guest root at "/" and each host/guest pair to the
 * pending list, then initializes the lists and returns its result. guest_list and host_list render
 * each member of a list as "host:guest" in list order.
 */
#include "path/path_support.h"

#include "path/binding.h"
#include "tracee/tracee.h"

namespace path_support {

int TestTracee::bind(const std::string &root,
                     const std::vector<std::pair<std::string, std::string>> &bindings)
{
	if (new_binding(tracee_, root.c_str(), "/", true) == nullptr)
		return -1;
	for (const auto &[host, guest] : bindings) {
		// An empty guest text becomes nullptr, so the guest location defaults to the host text.
		if (new_binding(tracee_, host.c_str(), guest.empty() ? nullptr : guest.c_str(), true) ==
		    nullptr)
			return -1;
	}
	return initialize_bindings(tracee_);
}

namespace {

std::vector<std::string> list_texts(const Bindings *list)
{
	std::vector<std::string> texts;
	for (Binding *binding = first_binding(list); binding != nullptr;
	     binding = next_binding(list, binding))
		texts.push_back(std::string(binding->host.path) + ":" + binding->guest.path);
	return texts;
}

} // namespace

std::vector<std::string> guest_list(const Tracee *tracee)
{
	return list_texts(tracee->fs->bindings.guest);
}

std::vector<std::string> host_list(const Tracee *tracee)
{
	return list_texts(tracee->fs->bindings.host);
}

} // namespace path_support
