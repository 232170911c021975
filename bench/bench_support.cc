/*
 * Provides filesystem helpers for benchmarks: a scoped directory under /tmp, made by mkdtemp and
 * deleted depth-first when the object is destroyed, plus helpers that make a directory chain and
 * write or read a whole file. Failures are returned as false or empty, except the directory's
 * creation, which aborts.
 */
#include "bench_support.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace bench_support {

TempDir::TempDir(const char *prefix)
{
	std::string pattern = std::string("/tmp/") + prefix + "-XXXXXX";
	// mkdtemp replaces the XXXXXX in place, so it needs a writable NUL-terminated copy of the
	// pattern.
	std::vector<char> buffer(pattern.begin(), pattern.end());
	buffer.push_back('\0');
	if (mkdtemp(buffer.data()) == nullptr) {
		perror("mkdtemp");
		abort();
	}
	path_ = buffer.data();
}

TempDir::~TempDir()
{
	// FTW_DEPTH visits a directory's contents before the directory itself, so rmdir finds it
	// empty; FTW_PHYS removes links instead of following them.
	nftw(
		path_.c_str(),
		[](const char *path, const struct stat *, int type, FTW *) {
			return type == FTW_DP ? rmdir(path) : unlink(path);
		},
		16, FTW_DEPTH | FTW_PHYS);
}

bool make_dirs(const std::string &path)
{
	// Searching from index 1 skips a leading slash: "/a/b" tries "/a", then the whole path, since
	// substr with npos takes all of it.
	for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
		const std::string prefix = path.substr(0, slash);
		if (mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST)
			return false;
		if (slash == std::string::npos)
			return true;
	}
}

bool write_file(const std::string &path, const std::string &content, unsigned mode)
{
	const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
	if (fd < 0)
		return false;
	const bool written = write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
	// A short write counts as failure, and so does a failing close.
	return close(fd) == 0 && written;
}

std::string read_file(const std::string &path)
{
	std::string content;
	FILE *file = fopen(path.c_str(), "re");
	if (file == nullptr)
		return content;
	char buffer[4096];
	size_t count;
	while ((count = fread(buffer, 1, sizeof(buffer), file)) > 0)
		content.append(buffer, count);
	fclose(file);
	return content;
}

} // namespace bench_support
