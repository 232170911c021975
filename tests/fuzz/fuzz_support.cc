#include "fuzz/fuzz_support.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <talloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cli/note.h"
#include "path/binding.h"
#include "tracee/tracee.h"

namespace fuzz_support {

void quiet_streams()
{
	FILE *null_out = fopen("/dev/null", "w");
	FILE *null_err = fopen("/dev/null", "w");
	if (null_out == nullptr || null_err == nullptr)
		abort();
	stdout = null_out;
	stderr = null_err;
}

namespace {

int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
	// Identity faking may have narrowed nothing, but a fuzzed chmod-like
	// input could leave a directory unreadable: widen before removing.
	chmod(path, 0700);
	return remove(path);
}

std::string *scratch_path;

void remove_scratch()
{
	if (scratch_path != nullptr)
		nftw(scratch_path->c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

} // namespace

const std::string &scratch_dir()
{
	if (scratch_path == nullptr) {
		char templ[] = "/tmp/brisel-fuzz-XXXXXX";
		if (mkdtemp(templ) == nullptr)
			abort();
		scratch_path = new std::string(templ);
		atexit(remove_scratch);
	}
	return *scratch_path;
}

void write_file(const std::string &path, const uint8_t *data, size_t size, unsigned mode)
{
	const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
	if (fd < 0)
		abort();
	size_t done = 0;
	while (done < size) {
		const ssize_t written = write(fd, data + done, size - done);
		if (written <= 0)
			abort();
		done += static_cast<size_t>(written);
	}
	fchmod(fd, mode);
	close(fd);
}

void make_dirs(const std::string &path)
{
	for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
		mkdir(path.substr(0, slash).c_str(), 0755);
		if (slash == std::string::npos)
			break;
	}
}

void make_link(const std::string &target, const std::string &path)
{
	unlink(path.c_str());
	if (symlink(target.c_str(), path.c_str()) != 0)
		abort();
}

Tracee *new_tracee(const std::string &root, const char *const *bindings)
{
	global_tool_name = "brisel";
	Tracee *tracee = new_dummy_tracee(nullptr);
	if (tracee == nullptr)
		abort();
	tracee->pid = getpid();
	tracee->vpid = 1;
	tracee->tool_name = "brisel";
	tracee->fs->cwd = talloc_strdup(tracee->fs, "/");
	if (tracee->fs->cwd == nullptr)
		abort();
	talloc_set_name_const(tracee->fs->cwd, "$cwd");

	if (new_binding(tracee, root.c_str(), "/", true) == nullptr)
		abort();
	for (const char *const *pair = bindings; pair != nullptr && *pair != nullptr; pair++) {
		const char *colon = strchr(*pair, ':');
		if (colon == nullptr)
			abort();
		const std::string host(*pair, colon);
		if (new_binding(tracee, host.c_str(), colon + 1, true) == nullptr)
			abort();
	}
	if (initialize_bindings(tracee) != 0)
		abort();
	return tracee;
}

std::string as_text(const uint8_t *data, size_t size)
{
	const void *nul = memchr(data, '\0', size);
	const size_t length = nul != nullptr ? static_cast<size_t>(static_cast<const uint8_t *>(nul) - data) : size;
	return std::string(reinterpret_cast<const char *>(data), length);
}

} // namespace fuzz_support
