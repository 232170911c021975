#ifndef BRISEL_TESTS_SUPPORT_H
#define BRISEL_TESTS_SUPPORT_H

#include <ostream>
#include <string>
#include <vector>

namespace testing_support {

/// A private temporary directory, removed with everything below it when the
/// object goes out of scope.
class TempDir {
public:
	explicit TempDir(const char *prefix = "brisel-test");
	TempDir(const TempDir &) = delete;
	TempDir &operator=(const TempDir &) = delete;
	~TempDir();

	[[nodiscard]] const std::string &path() const { return path_; }
	/// path() + "/" + relative.
	[[nodiscard]] std::string operator/(const std::string &relative) const;

private:
	std::string path_;
};

/// Removes a tree (making directories writable first); ignores errors.
void remove_tree(const std::string &path);

/// Creates every missing directory of `path` (mode 0755).
void make_dirs(const std::string &path);
/// Writes `content` to `path` (creating its directory) with `mode`.
void write_file(const std::string &path, const std::string &content, unsigned mode = 0644);
/// The whole content of a file, or an empty text when it cannot be read.
std::string read_file(const std::string &path);
/// The names in a directory, sorted, without "." and "..".
std::vector<std::string> list_dir(const std::string &path);

struct RunResult {
	int status = -1;    ///< Exit status, or 128 + signal number, or -1 when it could not run.
	std::string out;    ///< Everything written to standard output.
	std::string err;    ///< Everything written to standard error.
};

/// Runs `argv` (argv[0] is the program path, not searched) with the current
/// environment changed by `set_env` ("NAME=value") and `unset_env` ("NAME"),
/// in directory `cwd` when not empty, with standard input from /dev/null,
/// and collects its outputs and status.
RunResult run(const std::vector<std::string> &argv, const std::vector<std::string> &set_env = {},
              const std::vector<std::string> &unset_env = {}, const std::string &cwd = {});

/// Everything `run_program` needs to start a program.
struct RunRequest {
	std::string program;                ///< Path executed (not searched).
	std::vector<std::string> argv;      ///< The argument vector exactly as passed; may be empty.
	std::vector<std::string> set_env;   ///< "NAME=value" pairs added to the environment.
	std::vector<std::string> unset_env; ///< Names removed from the environment.
	std::string cwd;                    ///< Working directory, when not empty.
	/// The child asks to be traced by the runner (PTRACE_TRACEME) before it
	/// executes the program; the runner resumes it at every stop and passes
	/// its signals on.
	bool traced = false;
};

/// What went wrong in the child before the program itself ran.
struct ChildFailure {
	std::string step; ///< "ptrace", "chdir" or "execve"; empty when the program ran.
	int error = 0;    ///< The errno of that step.
};

/// Runs `request` like `run` does. A failure in the child before the program
/// runs is described in `failure` (the status is then 127).
RunResult run_program(const RunRequest &request, ChildFailure *failure = nullptr);

/// Redirects one file descriptor (1 or 2) to a temporary file until
/// `finish` or destruction, flushing the C streams around the switch, so
/// that a test can see what a function writes there.
class CapturedFd {
public:
	explicit CapturedFd(int fd);
	CapturedFd(const CapturedFd &) = delete;
	CapturedFd &operator=(const CapturedFd &) = delete;
	~CapturedFd();

	/// Restores the descriptor and returns everything written meanwhile.
	std::string finish();

private:
	int fd_;
	int saved_ = -1;
	int file_ = -1;
};

/// Restores an environment variable to its value (or absence) at
/// construction when it goes out of scope.
class ScopedEnv {
public:
	/// Sets `name` to `value`, or removes it when `value` is nullptr.
	ScopedEnv(const char *name, const char *value);
	ScopedEnv(const ScopedEnv &) = delete;
	ScopedEnv &operator=(const ScopedEnv &) = delete;
	~ScopedEnv();

private:
	std::string name_;
	std::string old_value_;
	bool was_set_;
};

/// Makes every talloc allocation below `context` fail once the context's
/// total would pass `limit` bytes (headers included): the way to run a
/// function out of memory at each of its allocations in turn.
void limit_talloc_memory(const void *context, size_t limit);

/// Prints a case title as a test-name suffix: every character other than a
/// letter, a digit, '-' or '_' becomes '_'. Parameterized suites call it from
/// their PrintTo, so that test listings name cases by title, not by bytes.
void print_title(const char *title, std::ostream *os);

/// Whether this process runs under a user-mode emulator (qemu-user), where
/// ptrace and process_vm_readv may be missing.
bool under_emulation();

} // namespace testing_support

#endif
