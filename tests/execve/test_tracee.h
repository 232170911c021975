#ifndef BRISEL_TESTS_EXECVE_TEST_TRACEE_H
#define BRISEL_TESTS_EXECVE_TEST_TRACEE_H

#include "support/support.h"
#include "tracee/tracee.h"

namespace execve_support {

/// The shared bare tracee record for this process, under the name some
/// tests still use.
using OwnTracee = testing_support::TestTracee;

} // namespace execve_support

#endif
