#ifndef BRISEL_LAYER_RT_H
#define BRISEL_LAYER_RT_H

#include <cstddef>
#include <cstdint>

struct msghdr;
struct pollfd;

// The loader's run-time. tslayer has no C library: it starts at its own
// _start (jump-<architecture>.cc), reaches the kernel through rt_syscall
// (syscall-<architecture>.cc) and gets memcpy and its kin from bytes.cc. The
// same code is linked into the tests, on top of the C library there.
//
// Every call returns 0 or a count on success and a negative errno on
// failure; errno is never touched. Android kills an app process that makes
// a system call outside its seccomp allowlist, so only calls that 32-bit ARM
// apps may make since Android 8.0 are used: openat, read, write, writev, pread64,
// close, fstat64, chdir, prctl, socket, setsockopt, bind, sendto, recvmsg, poll, the
// 32-bit clock_gettime, mmap2, mprotect, getrandom, getppid, the 32-bit id
// calls, the cacheflush call and exit_group (on x86-64 the calls of the
// same names, fstat and mmap).

namespace rt {

[[nodiscard]] long read(int fd, void *buffer, size_t size);
[[nodiscard]] long write(int fd, const void *data, size_t size);
/// Writes all `size` bytes, again after an interruption or a short write.
/// Returns 0, or a negative errno (-EIO when nothing more could be written).
[[nodiscard]] long write_all(int fd, const void *data, size_t size);
/// One piece of a write gathered from several places (struct iovec).
struct Piece {
	const void *data;
	size_t size;
};
/// Writes the `count` pieces one after the other with one writev where it
/// can, again after an interruption or a short write; `pieces` is used up.
/// Returns 0, or a negative errno (-EIO when nothing more could be written).
[[nodiscard]] long write_all_pieces(int fd, Piece *pieces, size_t count);
/// Reads from the file offset `offset` without moving the file position.
[[nodiscard]] long pread(int fd, void *buffer, size_t size, uint64_t offset);
/// Opens `path` relative to the working directory; returns the descriptor.
[[nodiscard]] int open(const char *path, int flags, unsigned mode = 0);
int close(int fd);
/// What the kernel says of an open file.
struct FileStatus {
	uint64_t device;
	uint64_t inode;
	uint64_t size;
	uint32_t mode;
	uint32_t uid;
};
/// The part of the kernel's `record` (a struct stat or stat64) that
/// FileStatus keeps.
template <typename Record> [[nodiscard]] FileStatus file_status_of(const Record &record)
{
	return FileStatus{ static_cast<uint64_t>(record.st_dev), static_cast<uint64_t>(record.st_ino),
		               static_cast<uint64_t>(record.st_size), static_cast<uint32_t>(record.st_mode),
		               static_cast<uint32_t>(record.st_uid) };
}
/// Stores the status of the open file `fd` in `*status`.
[[nodiscard]] int file_status(int fd, FileStatus *status);
/// Stores the size of the open file `fd` in `*size`.
[[nodiscard]] int file_size(int fd, uint64_t *size);

[[nodiscard]] int socket(int domain, int type, int protocol);
[[nodiscard]] int set_socket_option(int fd, int level, int name, const void *value,
                                    unsigned length);
[[nodiscard]] int bind(int fd, const void *address, unsigned length);
[[nodiscard]] long send_to(int fd, const void *data, size_t size, int flags, const void *address,
                           unsigned length);
[[nodiscard]] long receive_message(int fd, msghdr *message, int flags);
/// Returns the number of ready descriptors, 0 when `timeout_ms` passed first.
[[nodiscard]] int poll(pollfd *fds, unsigned long count, int timeout_ms);
/// Milliseconds of the monotonic clock, or a negative errno.
[[nodiscard]] int64_t monotonic_ms();

/// Maps `length` bytes at `address` as mmap does; `offset` is a multiple of
/// 4096. Stores the mapping's address in `*mapped` when it is not null.
[[nodiscard]] int map(uintptr_t address, size_t length, int prot, int flags, int fd,
                      uint64_t offset, uintptr_t *mapped = nullptr);
[[nodiscard]] int protect(uintptr_t address, size_t length, int prot);
/// Makes the instruction cache see what was written to [start, end): the two
/// caches are not coherent on ARM. Does nothing on other machines.
void clear_instruction_cache(uintptr_t start, uintptr_t end);
/// Fills `buffer` with `size` random bytes from getrandom, or from
/// /dev/urandom where the kernel has no getrandom.
[[nodiscard]] int random_bytes(void *buffer, size_t size);

/// Makes `path` the working directory.
[[nodiscard]] int change_directory(const char *path);

/// Names the process as the kernel names one that executes `path`: its last
/// component, cut to 15 bytes (/proc/self/comm, prctl PR_SET_NAME).
void name_process(const char *path);

[[nodiscard]] int parent_pid();
[[nodiscard]] unsigned user_id();
[[nodiscard]] unsigned effective_user_id();
[[nodiscard]] unsigned group_id();
[[nodiscard]] unsigned effective_group_id();
/// Ends the process (all of its threads) with `status`.
[[noreturn]] void exit(int status);

/// Owns one file descriptor and closes it when it goes out of scope. It may
/// hold the negative errno of a failed open instead, which get() returns.
class Fd {
public:
	Fd() = default;
	explicit Fd(int fd) : fd_(fd) {}
	Fd(const Fd &) = delete;
	Fd &operator=(const Fd &) = delete;
	~Fd() { reset(); }

	[[nodiscard]] int get() const { return fd_; }
	[[nodiscard]] bool valid() const { return fd_ >= 0; }
	/// Gives up ownership without closing.
	[[nodiscard]] int release()
	{
		const int fd = fd_;
		fd_ = -1;
		return fd;
	}
	void reset(int fd = -1)
	{
		if (fd_ >= 0)
			close(fd_);
		fd_ = fd;
	}

private:
	int fd_ = -1;
};

// The routines that the compiler may call by their C names (memcpy, memmove,
// memset, memcmp, memchr, strlen), as the C library defines them. In the
// loader, bytes.cc gives them those names.
void *copy_bytes(void *to, const void *from, size_t size);
void *move_bytes(void *to, const void *from, size_t size);
void *fill_bytes(void *to, int value, size_t size);
[[nodiscard]] int compare_bytes(const void *a, const void *b, size_t size);
[[nodiscard]] const void *find_byte(const void *bytes, int value, size_t size);
[[nodiscard]] size_t text_length(const char *text);
/// Whether the texts `a` and `b` are the same.
[[nodiscard]] bool same_text(const char *a, const char *b);

/// What the kernel puts on a new process's stack for it.
struct ProcessStart {
	int argc;
	char **argv;
	char **envp;           ///< Ends with a null.
	const uintptr_t *auxv; ///< Pairs of type and value, ending with AT_NULL.
};

/// Reads the initial stack whose argument count is at `sp`.
[[nodiscard]] ProcessStart read_initial_stack(uintptr_t *sp);

/// The value of the variable `name` in `envp` ("NAME=value"), or nullptr.
[[nodiscard]] const char *find_variable(char *const *envp, const char *name);

/// Removes every entry "name=..." from the null-terminated `envp` in place,
/// the others keeping their order, and returns how many went.
size_t remove_variable(char **envp, const char *name);

/// Looks `type` up in the auxiliary vector `auxv`: stores its value and
/// returns true, or returns false when it has no such entry.
[[nodiscard]] bool find_aux(const uintptr_t *auxv, uintptr_t type, uintptr_t *value);

/// Remembers the process's own start, for variable(), aux() and page_size().
void set_process_start(const ProcessStart &start);

/// The value of the process's environment variable `name`, or nullptr.
[[nodiscard]] const char *variable(const char *name);

/// Looks `type` up in the process's own auxiliary vector, as find_aux.
[[nodiscard]] bool aux(uintptr_t type, uintptr_t *value);

/// The page size that the kernel gave (AT_PAGESZ), 4096 without one.
[[nodiscard]] size_t page_size();

} // namespace rt

#endif
