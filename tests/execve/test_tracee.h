#ifndef BRISEL_TESTS_EXECVE_TEST_TRACEE_H
#define BRISEL_TESTS_EXECVE_TEST_TRACEE_H

#include <talloc.h>
#include <unistd.h>

#include "tracee/tracee.h"

namespace execve_support {

/// A bare tracee record describing this process, as start-up makes it:
/// pid of this process, tool name "brisel", all-zero registers. Freed with
/// everything below it when the object goes out of scope.
class OwnTracee {
public:
	OwnTracee()
	{
		tracee_ = new_dummy_tracee(nullptr);
		if (tracee_ != nullptr) {
			tracee_->pid = getpid();
			tracee_->tool_name = "brisel";
		}
	}
	OwnTracee(const OwnTracee &) = delete;
	OwnTracee &operator=(const OwnTracee &) = delete;
	~OwnTracee() { talloc_free(tracee_); }

	[[nodiscard]] Tracee *get() const { return tracee_; }
	Tracee *operator->() const { return tracee_; }

private:
	Tracee *tracee_;
};

} // namespace execve_support

#endif
