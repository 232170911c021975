// The shared translation core (contract/guest_path.h) on the view against the
// launcher: the input's first byte chooses the options (bit 0: follow a
// final link; bit 1: start from the guest working directory "/a/b" instead
// of "/"; bit 2: the core walks the binding lists instead of their hash
// tables; bits 3 and 4: the referrer of the way back, none, a link in the
// root, one in a binding or this process's /proc/<pid>/root), the rest is
// the guest path. Both must give the same host path or the same error, the
// same guest path back from it without a referrer, and the same answer
// for the host path and for the input itself taken as a link's text with
// the referrer. The tree is path_fuzz's: bindings of a directory and a
// file, absolute and relative links, loops, links that leave the tree, a
// long name.

#include <cstdlib>
#include <optional>
#include <string>

#include "fuzz/fuzz_support.h"
#include "support/guest_paths.h"
#include "tracee/tracee.h"

namespace {

Tracee *tracee;
std::optional<testing_support::CoreView> indexed;
std::optional<testing_support::CoreView> walked;
/// The referrers that bits 3 and 4 choose from (the first: none).
std::string referrers[4];

void build_tree(const std::string &root, const std::string &outside)
{
	using testing_support::make_dirs;
	using testing_support::make_link;
	make_dirs(root + "/a/b/c");
	make_dirs(root + "/bin");
	make_dirs(root + "/mnt");
	make_dirs(root + "/proc");
	make_dirs(outside + "/data/deep");
	make_dirs(outside + "/inner");
	testing_support::write_file(root + "/bin/file", "x", 0644);
	testing_support::write_file(outside + "/data/deep/file", "x", 0644);
	make_link("/a/b", root + "/abs");
	make_link("../a/b/c", root + "/bin/rel");
	make_link("../../../../..", root + "/a/b/up");
	make_link("/loop2", root + "/loop1");
	make_link("/loop1", root + "/loop2");
	make_link(".", root + "/a/self");
	make_link("/mnt/host/deep", root + "/a/into-binding");
	make_link("file/x", root + "/bin/through-file");
	make_link("missing/target", root + "/a/dangling");
	make_link("/proc/self/fd/0", root + "/a/fd0");
	make_link("/a/chain1", root + "/a/chain0");
	for (int i = 1; i < 10; i++)
		make_link("/a/chain" + std::to_string(i + 1), root + "/a/chain" + std::to_string(i));
	make_link("/bin/file", root + "/a/chain10");
	make_link(std::string(255, 'n'), root + "/a/long");
	make_dirs(root + "/a/" + std::string(255, 'n'));
	make_link(outside + "/data/deep", outside + "/data/abs-in-binding");
	make_link("../../..", outside + "/data/up");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	fuzz_support::quiet_streams();
	const std::string root = fuzz_support::scratch_dir() + "/root";
	const std::string outside = fuzz_support::scratch_dir() + "/outside";
	build_tree(root, outside);
	tracee = fuzz_support::guest_tracee(root,
	                                    { { outside + "/data", "/mnt/host" },
	                                      { outside + "/data/deep/file", "/a/b/c/bound-file" },
	                                      { outside + "/inner", "/mnt/host/inner" } });
	referrers[1] = root + "/a/link";
	referrers[2] = outside + "/data/link";
	referrers[3] = "/proc/" + std::to_string(tracee->pid) + "/root";
	indexed.emplace(tracee, true);
	walked.emplace(tracee, false);
	if (indexed->status() != 0 || walked->status() != 0)
		abort();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size == 0)
		return 0;
	const bool follow = (data[0] & 1) != 0;
	const std::string cwd = (data[0] & 2) != 0 ? "/a/b" : "/";
	const testing_support::CoreView &core = (data[0] & 4) != 0 ? *walked : *indexed;
	const std::string path = fuzz_support::as_text(data + 1, size - 1);

	const std::string expected = testing_support::launcher_host_path(tracee, cwd, path, follow);
	const std::string host = core.host_path(cwd, path, follow);
	if (host != expected)
		abort();
	if (host[0] == '/' && core.guest_path(host, nullptr) !=
	                          testing_support::launcher_guest_path(tracee, host, nullptr))
		abort();

	const int choice = (data[0] >> 3) & 3;
	const char *referrer = choice != 0 ? referrers[choice].c_str() : nullptr;
	for (const std::string &text : { host, path }) {
		if (text.empty() || text[0] == 'E')
			continue;
		if (core.guest_path(text, referrer) !=
		    testing_support::launcher_guest_path(tracee, text, referrer))
			abort();
	}
	return 0;
}
