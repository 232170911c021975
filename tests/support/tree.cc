// Temporary trees and files of the tests, fuzz targets and benchmarks.
//
// Tests run as root in CI, and their trees hold symbolic links to "/", to
// /dev/null and out of the tree. Whatever removes such a tree must never act
// through a link: a chmod or a removal that follows one changes the host.

#include "support/support.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "lib/fd.h"

namespace testing_support {

namespace {

/// Owner permissions a directory needs to be listed and emptied.
constexpr mode_t OWNER_RWX = S_IRWXU;

bool is_dot_or_dot_dot(const char *name)
{
	return strcmp(name, ".") == 0 || strcmp(name, "..") == 0;
}

/// The names in the directory open as `fd`, without "." and "..". The
/// descriptor stays open and usable.
int read_names(int fd, std::vector<std::string> *names)
{
	// fdopendir takes the descriptor it is given: hand it a duplicate.
	const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
	if (copy < 0)
		return -errno;
	DIR *stream = fdopendir(copy);
	if (stream == nullptr) {
		const int error = errno;
		close(copy);
		return -error;
	}
	UniqueDir dir(stream);
	errno = 0;
	while (dirent *entry = readdir(dir.get())) {
		if (!is_dot_or_dot_dot(entry->d_name))
			names->emplace_back(entry->d_name);
	}
	return errno != 0 ? -errno : 0;
}

/// Keeps the first failure.
void keep_first(int *result, int status)
{
	if (*result == 0 && status < 0)
		*result = status;
}

/// Opens the directory `name` of `parent`, which fstatat showed to be the
/// directory `seen` itself (no link), without following a link. When the
/// directory refuses to be opened for want of permission it is widened by
/// name first: it was a real directory a moment ago, and the descriptor that
/// follows is checked to be that same directory.
int open_seen_directory(int parent, const char *name, const struct stat &seen, UniqueFd *dir)
{
	constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
	dir->reset(openat(parent, name, flags));
	if (!dir->valid() && errno == EACCES) {
		if (fchmodat(parent, name, (seen.st_mode & 07777) | OWNER_RWX, 0) != 0)
			return -errno;
		dir->reset(openat(parent, name, flags));
	}
	if (!dir->valid())
		return -errno;
	struct stat opened;
	if (fstat(dir->get(), &opened) != 0)
		return -errno;
	if (opened.st_dev != seen.st_dev || opened.st_ino != seen.st_ino)
		return -ESTALE;
	return 0;
}

/// Removes the entry `name` of the directory open as `parent`, and all
/// below it when it is a directory on the device `device`, `depth` levels
/// below remove_tree's argument.
int remove_entry(int parent, const char *name, dev_t device, int depth)
{
	struct stat seen;
	if (fstatat(parent, name, &seen, AT_SYMLINK_NOFOLLOW) != 0)
		return errno == ENOENT ? 0 : -errno;
	if (!S_ISDIR(seen.st_mode))
		return unlinkat(parent, name, 0) == 0 || errno == ENOENT ? 0 : -errno;
	if (seen.st_dev != device)
		return -EXDEV;
	if (depth >= REMOVE_TREE_MAX_DEPTH)
		return -ELOOP;

	UniqueFd dir;
	int result = open_seen_directory(parent, name, seen, &dir);
	if (result != 0)
		return result;
	if ((seen.st_mode & OWNER_RWX) != OWNER_RWX &&
	    fchmod(dir.get(), (seen.st_mode & 07777) | OWNER_RWX) != 0)
		return -errno;

	std::vector<std::string> names;
	keep_first(&result, read_names(dir.get(), &names));
	for (const std::string &entry : names)
		keep_first(&result, remove_entry(dir.get(), entry.c_str(), device, depth + 1));
	dir.reset();
	if (unlinkat(parent, name, AT_REMOVEDIR) != 0 && errno != ENOENT)
		keep_first(&result, -errno);
	return result;
}

} // namespace

int remove_tree(const std::string &path)
{
	std::string trimmed = path;
	while (trimmed.size() > 1 && trimmed.back() == '/')
		trimmed.pop_back();
	const size_t slash = trimmed.rfind('/');
	const std::string parent_path = slash == std::string::npos ? "."
	                                : slash == 0               ? "/"
	                                                           : trimmed.substr(0, slash);
	const std::string name = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
	if (name.empty() || is_dot_or_dot_dot(name.c_str()))
		return -EINVAL;

	UniqueFd parent(open(parent_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
	if (!parent.valid())
		return errno == ENOENT ? 0 : -errno;
	struct stat top;
	if (fstatat(parent.get(), name.c_str(), &top, AT_SYMLINK_NOFOLLOW) != 0)
		return errno == ENOENT ? 0 : -errno;
	return remove_entry(parent.get(), name.c_str(), top.st_dev, 0);
}

TempDir::TempDir(const char *prefix)
{
	std::string pattern = std::string("/tmp/") + prefix + "-XXXXXX";
	std::vector<char> buffer(pattern.begin(), pattern.end());
	buffer.push_back('\0');
	if (mkdtemp(buffer.data()) == nullptr) {
		perror("mkdtemp");
		abort();
	}
	// Tests compare host paths: use the resolved form.
	char resolved[PATH_MAX];
	if (realpath(buffer.data(), resolved) == nullptr)
		abort();
	path_ = resolved;
}

TempDir::~TempDir()
{
	// Nothing to do about a failure here: what is left stays in /tmp.
	(void)remove_tree(path_);
}

std::string TempDir::operator/(const std::string &relative) const
{
	return path_ + "/" + relative;
}

void make_dirs(const std::string &path)
{
	for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
		mkdir(path.substr(0, slash).c_str(), 0755);
		if (slash == std::string::npos)
			break;
	}
}

void write_file(const std::string &path, const std::string &content, unsigned mode)
{
	const size_t slash = path.rfind('/');
	if (slash != std::string::npos && slash > 0)
		make_dirs(path.substr(0, slash));
	unlink(path.c_str());
	// A fresh file, never one reached through a link.
	UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
	if (!fd.valid()) {
		perror(path.c_str());
		abort();
	}
	size_t done = 0;
	while (done < content.size()) {
		const ssize_t written = write(fd.get(), content.data() + done, content.size() - done);
		if (written <= 0)
			abort();
		done += static_cast<size_t>(written);
	}
	if (fchmod(fd.get(), mode) != 0)
		abort();
}

std::string read_file(const std::string &path)
{
	std::ifstream stream(path, std::ios::binary);
	std::stringstream content;
	content << stream.rdbuf();
	return content.str();
}

std::vector<std::string> list_dir(const std::string &path)
{
	std::vector<std::string> names;
	UniqueDir dir(opendir(path.c_str()));
	if (!dir.valid())
		return names;
	while (dirent *entry = readdir(dir.get())) {
		if (!is_dot_or_dot_dot(entry->d_name))
			names.emplace_back(entry->d_name);
	}
	std::sort(names.begin(), names.end());
	return names;
}

bool exists(const std::string &path)
{
	struct stat status;
	return lstat(path.c_str(), &status) == 0;
}

mode_t mode_of(const std::string &path)
{
	struct stat status;
	return lstat(path.c_str(), &status) == 0 ? status.st_mode : 0;
}

unsigned mode_bits(const std::string &path)
{
	struct stat status;
	return lstat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0xffffffffu;
}

void make_link(const std::string &target, const std::string &path)
{
	unlink(path.c_str());
	if (symlink(target.c_str(), path.c_str()) != 0) {
		perror(path.c_str());
		abort();
	}
}

void copy_file(const std::string &from, const std::string &to, unsigned mode)
{
	write_file(to, read_file(from), mode);
}

void make_layer_directory(const std::string &dir, const std::string &loader, unsigned tool_mode)
{
	for (const char *tool : { "toybox", "awk", "linker", "sh" })
		write_file(dir + "/system/bin/" + tool, "", tool_mode);
	make_dirs(dir + "/system/lib");
	if (!loader.empty())
		make_link(loader, dir + "/tslayer");
}

LayerDirectory::LayerDirectory(const std::string &loader, unsigned tool_mode)
{
	make_layer_directory(dir_.path(), loader, tool_mode);
}

} // namespace testing_support

namespace testing_support {
namespace {

/// Every test process keeps brisel's own temporary files (the journal of
/// its changes, glue roots, probe directories) in a base of its own, unless
/// the run names one: nothing of a test lands in the host's /tmp.
class ScratchTemporaryBase {
public:
	ScratchTemporaryBase()
	{
		if (getenv("BRISEL_TMP_DIR") != nullptr)
			return;
		char pattern[] = "/tmp/brisel-test-base-XXXXXX";
		if (mkdtemp(pattern) == nullptr)
			return;
		path_ = pattern;
		owner_ = getpid();
		setenv("BRISEL_TMP_DIR", path_.c_str(), 1);
	}
	~ScratchTemporaryBase()
	{
		// A forked child that exits normally runs this too: only the
		// process that made the base removes it.
		if (!path_.empty() && getpid() == owner_)
			(void)remove_tree(path_);
	}

private:
	std::string path_;
	pid_t owner_ = 0;
};

ScratchTemporaryBase scratch_temporary_base;

} // namespace
} // namespace testing_support
