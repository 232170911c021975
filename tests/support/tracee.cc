// The tracee fixtures: a bare record for this process, and a guest root
// bound in one.

#include <talloc.h>
#include <unistd.h>

#include <cstdlib>

#include "path/binding.h"
#include "support/support.h"
#include "tracee/tracee.h"

namespace testing_support {

TestTracee::TestTracee(int verbose)
{
	tracee_ = new_dummy_tracee(nullptr);
	if (tracee_ == nullptr)
		abort();
	tracee_->pid = getpid();
	tracee_->vpid = 1;
	tracee_->tool_name = "brisel";
	tracee_->verbose = verbose;
}

TestTracee::~TestTracee()
{
	talloc_free(tracee_);
}

int TestTracee::bind(const std::string &root,
                     const std::vector<std::pair<std::string, std::string>> &bindings)
{
	// The root is bound at "/" before any other binding, and initialize_bindings runs only after
	// every new_binding call succeeded; the first refusal returns -1 without initializing.
	if (new_binding(tracee_, root.c_str(), "/", true) == nullptr)
		return -1;
	for (const auto &[host, guest] : bindings) {
		// An empty guest is passed as nullptr, which binds the host path at the same guest path.
		if (new_binding(tracee_, host.c_str(), guest.empty() ? nullptr : guest.c_str(), true) ==
		    nullptr)
			return -1;
	}
	return initialize_bindings(tracee_);
}

void TestTracee::set_cwd(const char *cwd)
{
	// The copy hangs under tracee_->fs, and the old cwd is freed only once the copy exists.
	char *copy = talloc_strdup(tracee_->fs, cwd);
	if (copy == nullptr)
		abort();
	talloc_set_name_const(copy, "$cwd");
	talloc_free(tracee_->fs->cwd);
	tracee_->fs->cwd = copy;
}

void TestTracee::reset()
{
	// The destructor later hands nullptr to talloc_free, which does nothing.
	talloc_free(tracee_);
	tracee_ = nullptr;
}

Tracee *TestTracee::release()
{
	Tracee *tracee = tracee_;
	tracee_ = nullptr;
	return tracee;
}

GuestRoot::GuestRoot(const std::string &root,
                     const std::vector<std::pair<std::string, std::string>> &bindings)
{
	// Members are destroyed in reverse order, so tracee_ is freed before dir_ removes the
	// temporary tree.
	if (root.empty())
		dir_.emplace();
	root_path_ = root.empty() ? dir_->path() : root;
	tracee_.set_cwd("/");
	status_ = tracee_.bind(root_path_, bindings);
}

} // namespace testing_support
