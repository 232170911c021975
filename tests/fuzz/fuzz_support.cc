/*
 * Helpers shared by the fuzz targets: silencing the C streams, one scratch directory per process,
 * one guest tracee per process, and turning raw input into text or bytes.
 */
#include "fuzz/fuzz_support.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "cli/note.h"

namespace fuzz_support {

void quiet_streams()
{
	FILE *null_out = fopen("/dev/null", "w");
	FILE *null_err = fopen("/dev/null", "w");
	if (null_out == nullptr || null_err == nullptr)
		abort();
	// Only the FILE pointers are replaced. Writes through descriptors 1 and 2 still reach the
	// terminal.
	stdout = null_out;
	stderr = null_err;
}

const std::string &scratch_dir()
{
	// Destroyed at exit like any static object, after the objects made
	// later that live inside it.
	static const testing_support::TempDir dir("brisel-fuzz");
	return dir.path();
}

Tracee *guest_tracee(const std::string &root,
                     const std::vector<std::pair<std::string, std::string>> &bindings)
{
	static std::optional<testing_support::GuestRoot> guest;
	// A second call aborts instead of building a second guest, so each process gets exactly one.
	if (guest.has_value())
		abort();
	// Set before the guest is built so that diagnostics printed during set-up already carry the
	// name.
	global_tool_name = "brisel";
	guest.emplace(root, bindings);
	if (guest->status() != 0)
		abort();
	return guest->tracee();
}

std::string as_text(const uint8_t *data, size_t size)
{
	// The text ends at the first NUL, so "ab\0cd" gives "ab", and input with no NUL is kept whole.
	const void *nul = memchr(data, '\0', size);
	const size_t length = nul != nullptr
	                          ? static_cast<size_t>(static_cast<const uint8_t *>(nul) - data)
	                          : size;
	return std::string(reinterpret_cast<const char *>(data), length);
}

std::string as_bytes(const uint8_t *data, size_t size)
{
	return std::string(reinterpret_cast<const char *>(data), size);
}

} // namespace fuzz_support
