#ifndef BRISEL_TESTS_FUZZ_FUZZ_SUPPORT_H
#define BRISEL_TESTS_FUZZ_FUZZ_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <string>

struct Tracee;

// Shared ground of the fuzz targets. Every target runs millions of inputs in
// one process: whatever one input changes (files, global flags) must be put
// back before the next, and nothing may be left behind when it exits.

namespace fuzz_support {

/// Sends the C streams stdout and stderr to /dev/null so that diagnostics do
/// not drown the fuzzer's own output. The descriptors stay as they are: the
/// sanitizers and libFuzzer write their reports there directly.
void quiet_streams();

/// A private directory under /tmp, created on first use and removed with
/// everything below it when the process exits.
const std::string &scratch_dir();

/// Writes `size` bytes to `path` (replacing it) with `mode`; aborts on failure.
void write_file(const std::string &path, const uint8_t *data, size_t size, unsigned mode);
/// Creates `path` and its missing parents (mode 0755).
void make_dirs(const std::string &path);
/// Creates the symbolic link `path` with the text `target`, replacing any.
void make_link(const std::string &target, const std::string &path);

/// A tracee record for this process, like start-up makes it, with `root`
/// bound at "/" and each further "host:guest" pair of `bindings` bound;
/// guest working directory "/". Aborts when the set-up fails: a target
/// without its tracee would test nothing.
Tracee *new_tracee(const std::string &root, const char *const *bindings = nullptr);

/// The input as a NUL-terminated text (cut at its first NUL).
std::string as_text(const uint8_t *data, size_t size);

} // namespace fuzz_support

#endif
