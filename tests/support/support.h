#ifndef BRISEL_TESTS_SUPPORT_H
#define BRISEL_TESTS_SUPPORT_H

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

/// Whether this process runs under a user-mode emulator (qemu-user), where
/// ptrace and process_vm_readv may be missing.
bool under_emulation();

} // namespace testing_support

#endif
