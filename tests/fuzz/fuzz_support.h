#ifndef BRISEL_TESTS_FUZZ_FUZZ_SUPPORT_H
#define BRISEL_TESTS_FUZZ_FUZZ_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "support/support.h"

struct Tracee;

// Shared ground of the fuzz targets, on top of the tests' own support layer
// (support/support.h: files, links, tracee fixtures). Every target runs
// millions of inputs in one process: whatever one input changes (files,
// global flags) must be put back before the next, and nothing may be left
// behind when it exits.

namespace fuzz_support {

/// Sends the C streams stdout and stderr to /dev/null so that diagnostics do
/// not drown the fuzzer's own output. The descriptors stay as they are: the
/// sanitizers and libFuzzer write their reports there directly.
void quiet_streams();

/// A private directory under /tmp (a TempDir), created on first use and
/// removed with everything below it, without following any link, when the
/// process exits.
const std::string &scratch_dir();

/// The tracee of a guest root at `root` (which exists) with the further
/// {host, guest} `bindings`, as start-up makes it, guest working directory
/// "/", diagnostics named "brisel". Made once per process and kept until it
/// exits. Aborts when the set-up fails: a target without its tracee would
/// test nothing.
Tracee *guest_tracee(const std::string &root,
                     const std::vector<std::pair<std::string, std::string>> &bindings = {});

/// The input as a NUL-terminated text (cut at its first NUL).
std::string as_text(const uint8_t *data, size_t size);

/// The input as bytes, NULs included.
std::string as_bytes(const uint8_t *data, size_t size);

} // namespace fuzz_support

#endif
