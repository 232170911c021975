// "#!" scripts: the input is the content of "/bin/script" in a scratch guest
// root, which expand_shebang checks and reads as the launch does. The guest
// root also holds an executable "/bin/sh", so that well-formed lines reach
// the interpreter check and the argument fetch.

#include <talloc.h>

#include <climits>
#include <cstring>

#include "execve/enter.h"
#include "fuzz/fuzz_support.h"
#include "tracee/tracee.h"

namespace {

Tracee *tracee;
std::string script_path;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	fuzz_support::quiet_streams();
	const std::string root = fuzz_support::scratch_dir() + "/root";
	const std::string elf_magic = "\x7f"
								  "ELF";
	testing_support::write_file(root + "/bin/sh", elf_magic, 0755);
	testing_support::write_file(root + "/usr/bin/env", elf_magic, 0755);
	testing_support::make_link("sh", root + "/bin/bash");
	script_path = root + "/bin/script";
	tracee = fuzz_support::guest_tracee(root);
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	testing_support::write_file(script_path, fuzz_support::as_bytes(data, size), 0755);

	char host_path[PATH_MAX];
	char user_path[PATH_MAX] = "/bin/script";
	const int status = expand_shebang(tracee, host_path, user_path);
	// Whatever the outcome, both buffers must still hold terminated texts.
	if (strnlen(user_path, PATH_MAX) == PATH_MAX)
		abort();
	if (status == 0 && strnlen(host_path, PATH_MAX) == PATH_MAX)
		abort();

	talloc_free_children(tracee->ctx);
	return 0;
}
