// ELF inspection: the input is a program file, optionally followed by the
// marker "#INTERP#" and the file of its interpreter. Both are written into a
// scratch guest root ("/bin/prog" and "/lib/ld.so") and run through the
// preparation the launch does: plan, interpreter plan, placement and the
// load script.

#include <talloc.h>
#include <unistd.h>

#include <cstring>
#include <string_view>

#include "contract/integers.h"
#include "contract/load_script.h"
#include "execve/elf.h"
#include "execve/enter.h"
#include "execve/exit.h"
#include "fuzz/fuzz_support.h"
#include "tracee/tracee.h"

namespace {

Tracee *tracee;
std::string program_path;
std::string interpreter_path;

constexpr std::string_view INTERP_MARKER = "#INTERP#";

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	fuzz_support::quiet_streams();
	const std::string root = fuzz_support::scratch_dir() + "/root";
	testing_support::make_dirs(root + "/bin");
	testing_support::make_dirs(root + "/lib");
	program_path = root + "/bin/prog";
	interpreter_path = root + "/lib/ld.so";
	tracee = fuzz_support::guest_tracee(root);
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	const std::string_view input(reinterpret_cast<const char *>(data), size);
	const size_t marker = input.find(INTERP_MARKER);
	const size_t program_size = marker == std::string_view::npos ? size : marker;
	testing_support::write_file(program_path, fuzz_support::as_bytes(data, program_size), 0755);
	if (marker != std::string_view::npos) {
		const size_t start = marker + INTERP_MARKER.size();
		testing_support::write_file(interpreter_path,
		                            fuzz_support::as_bytes(data + start, size - start), 0755);
	} else {
		unlink(interpreter_path.c_str());
	}

	LoadInfo *plan = talloc_zero(tracee, LoadInfo);
	if (plan == nullptr)
		abort();
	tracee->load_info = plan;
	plan->host_path = talloc_strdup(plan, program_path.c_str());
	plan->user_path = talloc_strdup(plan, "/bin/prog");

	int status = extract_load_info(tracee, plan);
	if (status == 0 && plan->interpreter != nullptr)
		status = extract_load_info(tracee, plan->interpreter);
	if (status == 0)
		status = compute_load_addresses(tracee);
	if (status == 0) {
		PUX_DGRAM dgram{};
		status = transfer_load_script(tracee, &dgram);
		if (status == 0) {
			// The datagram must be exactly as long as its header says, and
			// that long really: the sanitizers check the read of the last byte.
			if (dgram.bytes == nullptr || dgram.size < LOAD_SCRIPT_STATEMENTS ||
			    load_le32(dgram.bytes + LOAD_SCRIPT_SIZE_OFFSET) != dgram.size)
				abort();
			volatile uint8_t last = dgram.bytes[dgram.size - 1];
			(void)last;
		}
	}

	tracee->load_info = nullptr;
	talloc_free(plan);
	talloc_free_children(tracee->ctx);
	return 0;
}
