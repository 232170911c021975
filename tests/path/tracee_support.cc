/*
 * A dummy tracee that stands for the current process as vpid 1, freed with its talloc children on
 * destruction, with a setter that replaces its working directory.
 */
#include "path/path_support.h"

#include <talloc.h>
#include <unistd.h>

#include <cstdlib>

#include "tracee/tracee.h"

namespace path_support {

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

void TestTracee::set_cwd(const char *cwd)
{
	tracee_->fs->cwd = talloc_strdup(tracee_->fs, cwd);
	talloc_set_name_const(tracee_->fs->cwd, "$cwd");
}

} // namespace path_support
