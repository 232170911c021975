// Guest paths: the input's first byte chooses the options (bit 0: follow a
// final link; bit 1: start from the guest working directory "/a/b" instead
// of "/"), the rest is the guest path. It goes through canonicalization,
// translation and back through detranslation in a small fixed guest tree
// with two bindings, absolute and relative links, loops, links that leave
// the tree and a long name.

#include <talloc.h>

#include <climits>
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "path/canon.h"
#include "path/path.h"
#include "tracee/tracee.h"

namespace {

Tracee *tracee;

void build_tree(const std::string &root, const std::string &outside)
{
	using testing_support::make_dirs;
	using testing_support::make_link;
	make_dirs(root + "/a/b/c");
	make_dirs(root + "/bin");
	make_dirs(root + "/mnt");
	make_dirs(root + "/proc");
	make_dirs(outside + "/data/deep");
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
	                                      { outside + "/data/deep/file", "/a/b/c/bound-file" } });
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size == 0)
		return 0;
	const bool deref_final = (data[0] & 1) != 0;
	const char *cwd = (data[0] & 2) != 0 ? "/a/b" : "/";
	const std::string user_path = fuzz_support::as_text(data + 1, size - 1);

	char guest_path[PATH_MAX];
	strcpy(guest_path, cwd);
	const int canonical = canonicalize(tracee, user_path.c_str(), deref_final, guest_path, 0);
	if (canonical == 0 && (guest_path[0] != '/' || strnlen(guest_path, PATH_MAX) == PATH_MAX))
		abort();

	talloc_free(tracee->fs->cwd);
	tracee->fs->cwd = talloc_strdup(tracee->fs, cwd);
	talloc_set_name_const(tracee->fs->cwd, "$cwd");

	char host_path[PATH_MAX];
	if (translate_path(tracee, host_path, user_path.c_str(), deref_final) == 0) {
		if (strnlen(host_path, PATH_MAX) == PATH_MAX)
			abort();
		(void)detranslate_path(tracee, host_path, nullptr);
		if (strnlen(host_path, PATH_MAX) == PATH_MAX)
			abort();
	}

	talloc_free_children(tracee->ctx);
	return 0;
}
