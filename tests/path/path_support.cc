/*
 * Builds "host:guest" texts of a tracee's three binding lists for assertions, and sets up and
 * tears down the shared path-test fixture. The fixture pins the diagnostic tool name, resets the
 * cached temporary base and the f2fs decision, and afterwards releases the exit context's
 * children.
 */
#include "path/path_support.h"

#include <talloc.h>

#include "cli/note.h"
#include "path/binding.h"
#include "path/f2fs-bug.h"
#include "path/temp.h"
#include "tracee/tracee.h"

namespace path_support {

std::vector<std::pair<std::string, std::string>> binding_pairs(const Bindings *list)
{
	std::vector<std::pair<std::string, std::string>> pairs;
	for (Binding *binding = first_binding(list); binding != nullptr;
	     binding = next_binding(list, binding))
		pairs.emplace_back(binding->host.path, binding->guest.path);
	return pairs;
}

namespace {

std::vector<std::string> list_texts(const Bindings *list)
{
	std::vector<std::string> texts;
	for (const auto &[host, guest] : binding_pairs(list))
		texts.push_back(host + ":" + guest);
	return texts;
}

} // namespace

std::vector<std::string> pending_list(const Tracee *tracee)
{
	return list_texts(tracee->fs->bindings.pending);
}

std::vector<std::string> guest_list(const Tracee *tracee)
{
	return list_texts(tracee->fs->bindings.guest);
}

std::vector<std::string> host_list(const Tracee *tracee)
{
	return list_texts(tracee->fs->bindings.host);
}

PathTest::PathTest() : saved_tool_name_(global_tool_name)
{
	global_tool_name = "brisel";
	reset_temp_directory_for_testing();
	reset_f2fs_bug_decision_for_testing();
	// The setting and the stderr capture last only for the constructor, so the f2fs decision is
	// made here with the workaround off and any report it prints is swallowed.
	testing_support::ScopedEnv setting("GORVE_F2FS_WORKAROUND", "0");
	testing_support::CapturedFd quiet(2);
	(void)should_skip_file_access_due_to_f2fs_bug(F2FS_REPORT_ALL, "/");
}

PathTest::~PathTest()
{
	// Only the children are freed, so the exit context stays usable by later tests. The temp base
	// is reset again so that the next fixture resolves its own BRISEL_TMP_DIR.
	talloc_free_children(exit_context());
	reset_temp_directory_for_testing();
	global_tool_name = saved_tool_name_;
}

} // namespace path_support
