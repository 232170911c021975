#include "support/support.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

extern char **environ;

namespace testing_support {

TempDir::TempDir(const char *prefix)
{
	std::string pattern = std::string("/tmp/") + prefix + "-XXXXXX";
	std::vector<char> buffer(pattern.begin(), pattern.end());
	buffer.push_back('\0');
	if (mkdtemp(buffer.data()) == nullptr)
		abort();
	// Tests compare host paths: use the resolved form.
	char resolved[PATH_MAX];
	if (realpath(buffer.data(), resolved) == nullptr)
		abort();
	path_ = resolved;
}

TempDir::~TempDir()
{
	remove_tree(path_);
}

std::string TempDir::operator/(const std::string &relative) const
{
	return path_ + "/" + relative;
}

void remove_tree(const std::string &path)
{
	struct stat status;
	if (lstat(path.c_str(), &status) != 0)
		return;
	if (!S_ISDIR(status.st_mode)) {
		unlink(path.c_str());
		return;
	}
	chmod(path.c_str(), 0700);
	DIR *dir = opendir(path.c_str());
	if (dir != nullptr) {
		std::vector<std::string> names;
		while (dirent *entry = readdir(dir)) {
			if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
				names.emplace_back(entry->d_name);
		}
		closedir(dir);
		for (const auto &name : names)
			remove_tree(path + "/" + name);
	}
	rmdir(path.c_str());
}

void make_dirs(const std::string &path)
{
	for (size_t slash = path.find('/', 1); ; slash = path.find('/', slash + 1)) {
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
	int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
	if (fd < 0)
		abort();
	if (write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size()))
		abort();
	close(fd);
	chmod(path.c_str(), mode);
}

std::string read_file(const std::string &path)
{
	std::ifstream stream(path, std::ios::binary);
	std::stringstream content;
	content << stream.rdbuf();
	return content.str();
}

RunResult run(const std::vector<std::string> &argv, const std::vector<std::string> &set_env,
              const std::vector<std::string> &unset_env, const std::string &cwd)
{
	RunResult result;
	int out_pipe[2];
	int err_pipe[2];
	if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)
		return result;

	const pid_t pid = fork();
	if (pid < 0)
		return result;
	if (pid == 0) {
		for (const auto &name : unset_env)
			unsetenv(name.c_str());
		for (const auto &pair : set_env) {
			const size_t equal = pair.find('=');
			setenv(pair.substr(0, equal).c_str(), pair.substr(equal + 1).c_str(), 1);
		}
		if (!cwd.empty() && chdir(cwd.c_str()) != 0)
			_exit(126);
		int null_fd = open("/dev/null", O_RDONLY);
		dup2(null_fd, 0);
		dup2(out_pipe[1], 1);
		dup2(err_pipe[1], 2);
		std::vector<char *> args;
		for (const auto &arg : argv)
			args.push_back(const_cast<char *>(arg.c_str()));
		args.push_back(nullptr);
		execv(args[0], args.data());
		_exit(127);
	}
	close(out_pipe[1]);
	close(err_pipe[1]);

	pollfd fds[2] = { { out_pipe[0], POLLIN, 0 }, { err_pipe[0], POLLIN, 0 } };
	std::string *sinks[2] = { &result.out, &result.err };
	int open_count = 2;
	while (open_count > 0) {
		if (poll(fds, 2, -1) < 0) {
			if (errno == EINTR)
				continue;
			break;
		}
		for (int i = 0; i < 2; i++) {
			if (fds[i].fd < 0 || fds[i].revents == 0)
				continue;
			char buffer[4096];
			const ssize_t count = read(fds[i].fd, buffer, sizeof(buffer));
			if (count > 0) {
				sinks[i]->append(buffer, static_cast<size_t>(count));
			} else {
				close(fds[i].fd);
				fds[i].fd = -1;
				open_count--;
			}
		}
	}

	int status = 0;
	while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
	}
	if (WIFEXITED(status))
		result.status = WEXITSTATUS(status);
	else if (WIFSIGNALED(status))
		result.status = 128 + WTERMSIG(status);
	return result;
}

bool under_emulation()
{
	// qemu-user leaves its own name in the process's auxiliary data and
	// sets this variable for the guest only when asked; the most reliable
	// sign is the machine the binary was built for differing from the
	// kernel's.
#if defined(__arm__)
	std::ifstream cpuinfo("/proc/cpuinfo");
	std::string line;
	while (std::getline(cpuinfo, line)) {
		if (line.rfind("vendor_id", 0) == 0 || line.find("GenuineIntel") != std::string::npos ||
		    line.find("AuthenticAMD") != std::string::npos)
			return true;
	}
	return false;
#else
	return false;
#endif
}

} // namespace testing_support
