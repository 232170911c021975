#ifndef BRISEL_TESTS_SUPPORT_H
#define BRISEL_TESTS_SUPPORT_H

// The one test-support layer of the tests, the fuzz targets and the
// benchmarks: temporary trees and their link-safe removal, files, scoped
// environment and working directory, captured descriptors, child processes,
// talloc limits, byte helpers and the tracee fixtures. Nothing here depends
// on GoogleTest, so that the fuzz targets and the benchmarks link it too
// (the brisel_test_support library).

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

struct Tracee;

namespace testing_support {

// Temporary trees and files.

/// A private temporary directory under /tmp (its resolved path), removed
/// with everything below it by remove_tree when the object goes out of scope.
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

/// Deepest directory level remove_tree descends to below its argument.
inline constexpr int REMOVE_TREE_MAX_DEPTH = 128;

/// Removes `path` and, when it is a directory, everything below it, without
/// ever following a symbolic link: a link is removed as a link, and a
/// directory is only opened with O_NOFOLLOW | O_DIRECTORY and emptied
/// through its descriptor. A directory without the owner's permissions is
/// widened first, through its descriptor or, when it cannot be opened, with
/// fchmodat on a name that was just seen to be a directory itself. The
/// walk stays on the file system of `path` and stops REMOVE_TREE_MAX_DEPTH
/// levels down. The components before the last one of `path` are the
/// caller's and are resolved as usual.
/// Returns 0 (also when `path` does not exist) or the first failure as a
/// negative errno: -EXDEV for a mount point inside, -ELOOP for a tree too
/// deep, -ESTALE for a directory replaced while it was being opened,
/// -EINVAL for a path ending in "." or "..". Removes what it can either
/// way.
[[nodiscard]] int remove_tree(const std::string &path);

/// Creates every missing directory of `path` (mode 0755).
void make_dirs(const std::string &path);
/// Writes `content` to `path` (creating its directory; a file or link
/// already there is replaced) with `mode`. Aborts when it cannot.
void write_file(const std::string &path, const std::string &content, unsigned mode = 0644);
/// The whole content of a file, or an empty text when it cannot be read.
std::string read_file(const std::string &path);
/// The names in a directory, sorted, without "." and "..".
std::vector<std::string> list_dir(const std::string &path);
/// Whether `path` exists (a dangling link does).
bool exists(const std::string &path);
/// st_mode of `path` itself (a link is not followed), or 0 when it does not
/// exist.
mode_t mode_of(const std::string &path);
/// The permission bits (07777) of `path` itself, or 0xffffffff, which no
/// mode has, when it does not exist.
unsigned mode_bits(const std::string &path);
/// Creates the symbolic link `path` with the text `target`, replacing a
/// file or link already there. Aborts when it cannot.
void make_link(const std::string &target, const std::string &path);
/// Writes the content of `from` (read as read_file does) to `to` with
/// `mode`, as write_file does.
void copy_file(const std::string &from, const std::string &to, unsigned mode);

/// Fills `dir` as a layer directory: the core tools system/bin/toybox,
/// awk, linker and sh (empty files of mode `tool_mode`), system/lib, and,
/// when `loader` is not empty, the link "tslayer" to it.
void make_layer_directory(const std::string &dir, const std::string &loader,
                          unsigned tool_mode = 0644);

/// A layer directory of its own: a fresh TempDir filled by
/// make_layer_directory with `loader` (none when empty) and `tool_mode`.
class LayerDirectory {
public:
	explicit LayerDirectory(const std::string &loader, unsigned tool_mode = 0644);

	[[nodiscard]] const std::string &path() const { return dir_.path(); }
	/// path() + "/" + relative.
	[[nodiscard]] std::string operator/(const std::string &relative) const
	{
		return dir_ / relative;
	}

private:
	TempDir dir_{ "brisel-layer" };
};

// Process state.

/// Sets an environment variable for the life of the object and restores its
/// value (or absence) at construction when it goes out of scope.
class ScopedEnv {
public:
	/// Sets `name` to `value`, or removes it when `value` is nullptr.
	ScopedEnv(const char *name, const char *value);
	/// Sets `name` to `value`.
	ScopedEnv(const char *name, const std::string &value) : ScopedEnv(name, value.c_str()) {}
	/// Removes `name`.
	ScopedEnv(const char *name, std::nullopt_t)
		: ScopedEnv(name, static_cast<const char *>(nullptr))
	{
	}
	ScopedEnv(const ScopedEnv &) = delete;
	ScopedEnv &operator=(const ScopedEnv &) = delete;
	~ScopedEnv();

private:
	std::string name_;
	std::string old_value_;
	bool was_set_;
};

/// Changes the working directory for the life of the object; aborts when
/// either change fails.
class ScopedCwd {
public:
	explicit ScopedCwd(const std::string &path);
	ScopedCwd(const ScopedCwd &) = delete;
	ScopedCwd &operator=(const ScopedCwd &) = delete;
	~ScopedCwd();

private:
	std::string previous_;
};

/// Redirects one file descriptor (1 or 2) to a temporary file until
/// `finish` or destruction, flushing the C streams around the switch, so
/// that a test can see what a function writes there.
class CapturedFd {
public:
	explicit CapturedFd(int fd);
	CapturedFd(const CapturedFd &) = delete;
	CapturedFd &operator=(const CapturedFd &) = delete;
	~CapturedFd();

	/// Restores the descriptor (the first time) and returns everything
	/// written meanwhile.
	std::string finish();

private:
	int fd_;
	int saved_ = -1;
	int file_ = -1;
	std::string text_;
};

/// Makes every talloc allocation below `context` fail once the context's
/// total would pass `limit` bytes (headers included): the way to run a
/// function out of memory at each of its allocations in turn. Aborts when
/// talloc refuses the limit.
void limit_talloc_memory(const void *context, size_t limit);

// Other programs.

struct RunResult {
	int status = -1; ///< Exit status, or 128 + signal number, or -1 when it could not run.
	std::string out; ///< Everything written to standard output.
	std::string err; ///< Everything written to standard error.
};

/// This process's environment with every variable named in `unset_env`
/// ("NAME") or `set_env` ("NAME=value") taken out and the `set_env` pairs
/// added at the end: the environment `run` gives a program. Made before a
/// fork, so that the child only has to pass it on.
std::vector<std::string> environment_with(const std::vector<std::string> &set_env,
                                          const std::vector<std::string> &unset_env);

/// The null-terminated array of pointers to `texts` that execve takes; it
/// stays valid while `texts` is unchanged.
std::vector<char *> exec_vector(const std::vector<std::string> &texts);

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

// Where the tests run.

/// Whether this process runs under a user-mode emulator (qemu-user), where
/// ptrace and process_vm_readv may be missing.
bool under_emulation();

/// Whether this process runs under Valgrind, which keeps descriptors of its
/// own, starts traced programs with their path as argument zero and counts
/// what an immediate exit leaves allocated: tests of those things skip
/// themselves there.
bool under_valgrind();

// Bytes and names.

/// Little-endian bytes of `words`, made with plain shifts so that an
/// expectation does not share the serialiser's helpers.
std::string le_words(const std::vector<uint32_t> &words);

/// `text` with every occurrence of `from` (not empty) replaced by `to`,
/// from left to right, a replacement never searched again.
std::string replace_all(std::string text, const std::string &from, const std::string &to);

/// Prints a case title as a test-name suffix: every character other than a
/// letter, a digit, '-' or '_' becomes '_'. Parameterized suites call it from
/// their PrintTo, so that test listings name cases by title, not by bytes.
void print_title(const char *title, std::ostream *os);

// Tracee fixtures.

/// A bare tracee record for this process, as start-up makes it: pid of this
/// process, virtual pid 1, tool name "brisel", verbosity `verbose`, all-zero
/// registers. It is not put in the tracee list. Freed with everything below
/// it when the object goes out of scope. Aborts when it cannot be made.
class TestTracee {
public:
	explicit TestTracee(int verbose = 0);
	TestTracee(const TestTracee &) = delete;
	TestTracee &operator=(const TestTracee &) = delete;
	~TestTracee();

	[[nodiscard]] Tracee *get() const { return tracee_; }
	Tracee *operator->() const { return tracee_; }
	operator Tracee *() const { return tracee_; }

	/// Binds `root` at "/", then each {host, guest} pair (guest may be
	/// empty: same as host), and initializes the bindings. Returns the
	/// result of initialize_bindings, or -1 when a binding was refused.
	[[nodiscard]] int bind(const std::string &root,
	                       const std::vector<std::pair<std::string, std::string>> &bindings = {});

	/// Sets the guest working directory.
	void set_cwd(const char *cwd);

	/// Frees the record now, with everything below it; get() then answers
	/// nullptr.
	void reset();

	/// Gives the record up to the caller, who frees it with talloc_free
	/// (fuzz targets and benchmarks keep one for the whole process).
	[[nodiscard]] Tracee *release();

private:
	Tracee *tracee_;
};

/// A guest root for one test: a fresh temporary directory (or `root`) bound
/// at "/" together with `bindings`, in a TestTracee whose guest working
/// directory is "/".
class GuestRoot {
public:
	GuestRoot() : GuestRoot(std::string()) {}
	explicit GuestRoot(const std::string &root,
	                   const std::vector<std::pair<std::string, std::string>> &bindings = {});

	/// 0 when the bindings were set up.
	[[nodiscard]] int status() const { return status_; }
	[[nodiscard]] Tracee *tracee() const { return tracee_.get(); }
	/// The host path of the guest root.
	[[nodiscard]] const std::string &path() const { return root_path_; }
	/// The host path of the guest path `guest` (absolute).
	[[nodiscard]] std::string host(const std::string &guest) const { return root_path_ + guest; }

	/// Writes a file at the guest path `guest`.
	void write(const std::string &guest, const std::string &content, unsigned mode = 0755) const
	{
		write_file(host(guest), content, mode);
	}
	/// Creates the directory `guest` and its missing parents.
	void make_dir(const std::string &guest) const { make_dirs(host(guest)); }

private:
	std::optional<TempDir> dir_;
	std::string root_path_;
	TestTracee tracee_;
	int status_ = -1;
};

} // namespace testing_support

#endif
