#ifndef BRISEL_TESTS_PATH_PATH_SUPPORT_H
#define BRISEL_TESTS_PATH_PATH_SUPPORT_H

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/support.h"

// Helpers of the path tests and of the extension tests that translate
// paths: the binding lists as texts, and the fixture PathTest.

struct Bindings;
struct Tracee;

namespace path_support {

/// {host, guest} of every binding of `list`, in list order.
std::vector<std::pair<std::string, std::string>> binding_pairs(const Bindings *list);

/// The pending list as "host:guest" texts, in list order.
std::vector<std::string> pending_list(const Tracee *tracee);
/// The guest list as "host:guest" texts, in list order.
std::vector<std::string> guest_list(const Tracee *tracee);
/// The host list as "host:guest" texts, in list order.
std::vector<std::string> host_list(const Tracee *tracee);

/// Common ground of the path tests: diagnostics named "brisel", the f2fs
/// workaround decided (inactive) without any output, a private temporary
/// base (for the glue) and a guest root directory `root_`. Whatever the
/// test left in the process-exit context (glue, placeholders) is released
/// at the end.
class PathTest : public testing::Test {
protected:
	PathTest();
	~PathTest() override;

	/// root_ / relative.
	std::string in_root(const std::string &relative) const { return root_ / relative; }

	const char *saved_tool_name_;
	testing_support::TempDir temp_base_{ "brisel-base" };
	testing_support::TempDir root_{ "brisel-root" };
	testing_support::ScopedEnv temp_setting_{ "BRISEL_TMP_DIR", temp_base_.path() };
};

} // namespace path_support

#endif
