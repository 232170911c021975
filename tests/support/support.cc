#include "support/support.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <talloc.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "lib/fd.h"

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

std::vector<std::string> list_dir(const std::string &path)
{
	std::vector<std::string> names;
	DIR *dir = opendir(path.c_str());
	if (dir == nullptr)
		return names;
	while (dirent *entry = readdir(dir)) {
		if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
			names.emplace_back(entry->d_name);
	}
	closedir(dir);
	std::sort(names.begin(), names.end());
	return names;
}

RunResult run(const std::vector<std::string> &argv, const std::vector<std::string> &set_env,
              const std::vector<std::string> &unset_env, const std::string &cwd)
{
	if (argv.empty())
		return RunResult{};
	RunRequest request;
	request.program = argv[0];
	request.argv = argv;
	request.set_env = set_env;
	request.unset_env = unset_env;
	request.cwd = cwd;
	return run_program(request);
}

namespace {

constexpr const char *child_steps[] = { "", "chdir", "ptrace", "execve" };

/// The environment of the child, built before fork so that the child only
/// makes system calls.
std::vector<std::string> child_environment(const RunRequest &request)
{
	std::vector<std::string> environment;
	for (char **entry = environ; *entry != nullptr; entry++) {
		const std::string text(*entry);
		const std::string name = text.substr(0, text.find('='));
		bool drop = false;
		for (const auto &unset : request.unset_env)
			drop = drop || unset == name;
		for (const auto &pair : request.set_env)
			drop = drop || pair.substr(0, pair.find('=')) == name;
		if (!drop)
			environment.push_back(text);
	}
	for (const auto &pair : request.set_env)
		environment.push_back(pair);
	return environment;
}

std::vector<char *> pointers(const std::vector<std::string> &texts)
{
	std::vector<char *> result;
	for (const auto &text : texts)
		result.push_back(const_cast<char *>(text.c_str()));
	result.push_back(nullptr);
	return result;
}

/// Reports a failed step to the parent and ends the child.
[[noreturn]] void child_fail(int report_fd, int step)
{
	const int message[2] = { step, errno };
	if (write(report_fd, message, sizeof(message)) < 0) {
		// Nothing left to tell anyone.
	}
	_exit(127);
}

/// Resumes a traced child that stopped, passing on any signal but the
/// trap of its exec.
void resume(pid_t pid, int status)
{
	const int signal = WSTOPSIG(status);
	ptrace(PTRACE_CONT, pid, nullptr, signal == SIGTRAP ? 0 : signal);
}

void record_status(RunResult &result, int status)
{
	if (WIFEXITED(status))
		result.status = WEXITSTATUS(status);
	else if (WIFSIGNALED(status))
		result.status = 128 + WTERMSIG(status);
}

} // namespace

RunResult run_program(const RunRequest &request, ChildFailure *failure)
{
	RunResult result;
	int out_pipe[2];
	int err_pipe[2];
	int report_pipe[2];
	if (pipe2(out_pipe, O_CLOEXEC) != 0)
		return result;
	UniqueFd out_read(out_pipe[0]), out_write(out_pipe[1]);
	if (pipe2(err_pipe, O_CLOEXEC) != 0)
		return result;
	UniqueFd err_read(err_pipe[0]), err_write(err_pipe[1]);
	if (pipe2(report_pipe, O_CLOEXEC) != 0)
		return result;
	UniqueFd report_read(report_pipe[0]), report_write(report_pipe[1]);
	UniqueFd null_fd(open("/dev/null", O_RDONLY | O_CLOEXEC));
	if (!null_fd.valid())
		return result;

	const std::vector<std::string> environment = child_environment(request);
	std::vector<char *> argv = pointers(request.argv);
	std::vector<char *> envp = pointers(environment);

	fflush(stdout);
	fflush(stderr);
	const pid_t pid = fork();
	if (pid < 0)
		return result;
	if (pid == 0) {
		if (!request.cwd.empty() && chdir(request.cwd.c_str()) != 0)
			child_fail(report_write.get(), 1);
		if (dup2(null_fd.get(), 0) < 0 || dup2(out_write.get(), 1) < 0 ||
		    dup2(err_write.get(), 2) < 0)
			_exit(127);
		if (request.traced && ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0)
			child_fail(report_write.get(), 2);
		execve(request.program.c_str(), argv.data(), envp.data());
		child_fail(report_write.get(), 3);
	}
	out_write.reset();
	err_write.reset();
	report_write.reset();

	pollfd fds[2] = { { out_read.get(), POLLIN, 0 }, { err_read.get(), POLLIN, 0 } };
	std::string *sinks[2] = { &result.out, &result.err };
	int open_count = 2;
	bool reaped = false;
	int status = 0;
	while (open_count > 0) {
		// A traced child stops without writing anything: look at it now
		// and then instead of waiting for output that cannot come.
		const int ready = poll(fds, 2, request.traced && !reaped ? 20 : -1);
		if (ready < 0 && errno != EINTR)
			break;
		for (int i = 0; ready > 0 && i < 2; i++) {
			if (fds[i].fd < 0 || fds[i].revents == 0)
				continue;
			char buffer[4096];
			const ssize_t count = read(fds[i].fd, buffer, sizeof(buffer));
			if (count > 0) {
				sinks[i]->append(buffer, static_cast<size_t>(count));
			} else {
				fds[i].fd = -1;
				open_count--;
			}
		}
		if (request.traced && !reaped) {
			const pid_t waited = waitpid(pid, &status, WNOHANG);
			if (waited == pid && WIFSTOPPED(status))
				resume(pid, status);
			else if (waited == pid)
				reaped = true;
		}
	}

	while (!reaped) {
		if (waitpid(pid, &status, 0) < 0) {
			if (errno == EINTR)
				continue;
			return result;
		}
		if (WIFSTOPPED(status))
			resume(pid, status);
		else
			reaped = true;
	}
	record_status(result, status);

	int message[2] = { 0, 0 };
	if (read(report_read.get(), message, sizeof(message)) == sizeof(message) && failure != nullptr &&
	    message[0] > 0 && message[0] < 4) {
		failure->step = child_steps[message[0]];
		failure->error = message[1];
	}
	return result;
}

CapturedFd::CapturedFd(int fd) : fd_(fd)
{
	char name[] = "/tmp/brisel-capture-XXXXXX";
	file_ = mkostemp(name, O_CLOEXEC);
	if (file_ < 0)
		abort();
	unlink(name);
	fflush(stdout);
	fflush(stderr);
	saved_ = fcntl(fd_, F_DUPFD_CLOEXEC, 10);
	if (saved_ < 0 || dup2(file_, fd_) < 0)
		abort();
}

CapturedFd::~CapturedFd()
{
	finish();
}

std::string CapturedFd::finish()
{
	if (saved_ < 0)
		return {};
	fflush(stdout);
	fflush(stderr);
	dup2(saved_, fd_);
	close(saved_);
	saved_ = -1;

	std::string content;
	char buffer[4096];
	ssize_t count;
	off_t offset = 0;
	while ((count = pread(file_, buffer, sizeof(buffer), offset)) > 0) {
		content.append(buffer, static_cast<size_t>(count));
		offset += count;
	}
	close(file_);
	file_ = -1;
	return content;
}

ScopedEnv::ScopedEnv(const char *name, const char *value) : name_(name)
{
	const char *old = getenv(name);
	was_set_ = old != nullptr;
	if (was_set_)
		old_value_ = old;
	if (value != nullptr)
		setenv(name, value, 1);
	else
		unsetenv(name);
}

ScopedEnv::~ScopedEnv()
{
	if (was_set_)
		setenv(name_.c_str(), old_value_.c_str(), 1);
	else
		unsetenv(name_.c_str());
}

void limit_talloc_memory(const void *context, size_t limit)
{
	// Deprecated in talloc, but the only way it offers to make its own
	// allocations fail.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
	if (talloc_set_memlimit(context, limit) != 0)
		abort();
#pragma GCC diagnostic pop
}

void print_title(const char *title, std::ostream *os)
{
	for (const char *c = title; *c != '\0'; c++) {
		const bool plain = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') ||
		                   (*c >= '0' && *c <= '9') || *c == '-' || *c == '_';
		*os << (plain ? *c : '_');
	}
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
