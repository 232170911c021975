#ifndef BRISEL_TESTS_EXECVE_GUEST_ROOT_H
#define BRISEL_TESTS_EXECVE_GUEST_ROOT_H

#include "support/support.h"
#include "tracee/tracee.h"

namespace execve_support {

/// The shared guest root fixture under the name the execve tests know.
using testing_support::GuestRoot;

} // namespace execve_support

#endif
