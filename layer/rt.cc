#include "layer/rt.h"
#include "layer/gate.h"

// Only the kernel's own headers: they give the call numbers and the
// kernel's records as the kernel sees them, whatever the C library says.
#include <asm/stat.h>
#include <asm/unistd.h>
#include <linux/auxvec.h>
#include <linux/fcntl.h>
#include <linux/prctl.h>

#include <cerrno>

// The one way into the kernel, written in assembly for each machine
// (syscall-<architecture>.cc): the six arguments, then the call's number.
// Returns what the kernel returns, -4095..-1 being a negative errno.
extern "C" long rt_syscall(long a1, long a2, long a3, long a4, long a5, long a6, long number);

namespace rt {

namespace {

#if !defined(__x86_64__) && !defined(__arm__)
#error "tslayer: system calls are written for x86-64 and 32-bit ARM only"
#endif

template <typename... Arguments> long call(long number, Arguments... arguments)
{
	static_assert(sizeof...(Arguments) <= 6);
	long words[6] = { static_cast<long>(arguments)... };
	return rt_syscall(words[0], words[1], words[2], words[3], words[4], words[5], number);
}

// The calls that take a path, and those that the identity options trap
// (fstat, the ids), go through the trap's gate (gate.h), which the trap's
// filter lets through, so that a loader started under an inherited filter
// (exec mode) makes them before it has a SIGSYS handler.
using gate_call::gate;

// The kernel's error results are -4095..-1; as unsigned words they are the
// highest values, above any address or count.
bool failed(long result)
{
	return static_cast<unsigned long>(result) > static_cast<unsigned long>(-4096L);
}

int status_of(long result)
{
	return failed(result) ? static_cast<int>(result) : 0;
}

using gate_call::word;

// The record of clock_gettime: on 32-bit ARM the call of that name takes
// 32-bit seconds (its 64-bit twin, clock_gettime64, is an Android 11 call),
// on x86-64 64-bit ones; both are two C longs.
struct KernelTimespec {
	long seconds;
	long nanoseconds;
};

constexpr long CLOCK_MONOTONIC_ID = 1;
constexpr long GETRANDOM_FLAGS = 0;

ProcessStart g_start;

} // namespace

long read(int fd, void *buffer, size_t size)
{
	return call(__NR_read, fd, word(buffer), size);
}

long write(int fd, const void *data, size_t size)
{
	return call(__NR_write, fd, word(data), size);
}

long write_all(int fd, const void *data, size_t size)
{
	const auto *bytes = static_cast<const uint8_t *>(data);
	while (size > 0) {
		const long count = write(fd, bytes, size);
		if (count == -EINTR)
			continue;
		if (count <= 0)
			return count < 0 ? count : -EIO;
		bytes += count;
		size -= static_cast<size_t>(count);
	}
	return 0;
}

long write_all_pieces(int fd, Piece *pieces, size_t count)
{
	static_assert(sizeof(Piece) == 2 * sizeof(void *), "a Piece is a struct iovec");
	while (count > 0) {
		if (pieces->size == 0) {
			pieces++;
			count--;
			continue;
		}
		const long written = call(__NR_writev, fd, word(pieces), count);
		if (written == -EINTR)
			continue;
		if (written <= 0)
			return written < 0 ? written : -EIO;
		// Past the pieces written whole, into the one written in part.
		auto left = static_cast<size_t>(written);
		while (count > 0 && left >= pieces->size) {
			left -= pieces->size;
			pieces++;
			count--;
		}
		if (count > 0) {
			pieces->data = static_cast<const uint8_t *>(pieces->data) + left;
			pieces->size -= left;
		}
	}
	return 0;
}

long pread(int fd, void *buffer, size_t size, uint64_t offset)
{
#if defined(__arm__)
	// A 64-bit argument takes an even register pair on ARM EABI: r3 is skipped.
	return call(__NR_pread64, fd, word(buffer), size, 0, static_cast<uint32_t>(offset),
	            static_cast<uint32_t>(offset >> 32));
#else
	return call(__NR_pread64, fd, word(buffer), size, offset);
#endif
}

int open(const char *path, int flags, unsigned mode)
{
	// The C library adds O_LARGEFILE on 32-bit machines; without it a file
	// of 2 GiB or more cannot be opened there.
	return static_cast<int>(gate(__NR_openat, AT_FDCWD, word(path), flags | O_LARGEFILE, mode));
}

int close(int fd)
{
	return status_of(call(__NR_close, fd));
}

int file_status(int fd, FileStatus *status)
{
	// Through the gate: a loader executed in place of a trapped program
	// reads its program's status under the filter, which traps fstat for
	// the identity options.
#if defined(__arm__)
	struct stat64 record;
	const long result = gate(__NR_fstat64, fd, word(&record));
#else
	struct stat record;
	const long result = gate(__NR_fstat, fd, word(&record));
#endif
	if (failed(result))
		return static_cast<int>(result);
	*status = file_status_of(record);
	return 0;
}

int file_size(int fd, uint64_t *size)
{
	FileStatus status;
	const int result = file_status(fd, &status);
	if (result == 0)
		*size = status.size;
	return result;
}

int socket(int domain, int type, int protocol)
{
	return static_cast<int>(call(__NR_socket, domain, type, protocol));
}

int set_socket_option(int fd, int level, int name, const void *value, unsigned length)
{
	return status_of(call(__NR_setsockopt, fd, level, name, word(value), length));
}

int bind(int fd, const void *address, unsigned length)
{
	return status_of(call(__NR_bind, fd, word(address), length));
}

long send_to(int fd, const void *data, size_t size, int flags, const void *address, unsigned length)
{
	return call(__NR_sendto, fd, word(data), size, flags, word(address), length);
}

long receive_message(int fd, msghdr *message, int flags)
{
	return call(__NR_recvmsg, fd, word(message), flags);
}

int poll(pollfd *fds, unsigned long count, int timeout_ms)
{
	return static_cast<int>(call(__NR_poll, word(fds), count, timeout_ms));
}

int64_t monotonic_ms()
{
	KernelTimespec now = {};
	const long result = call(__NR_clock_gettime, CLOCK_MONOTONIC_ID, word(&now));
	if (failed(result))
		return result;
	return static_cast<int64_t>(now.seconds) * 1000 + now.nanoseconds / 1000000;
}

int map(uintptr_t address, size_t length, int prot, int flags, int fd, uint64_t offset,
        uintptr_t *mapped)
{
#if defined(__arm__)
	// mmap2 counts the offset in units of 4096 bytes, whatever the page size.
	const long result = call(__NR_mmap2, address, length, prot, flags, fd,
	                         static_cast<long>(offset / 4096));
#else
	const long result = call(__NR_mmap, address, length, prot, flags, fd, offset);
#endif
	if (failed(result))
		return static_cast<int>(result);
	if (mapped != nullptr)
		*mapped = static_cast<uintptr_t>(result);
	return 0;
}

int protect(uintptr_t address, size_t length, int prot)
{
	return status_of(call(__NR_mprotect, address, length, prot));
}

void clear_instruction_cache([[maybe_unused]] uintptr_t start, [[maybe_unused]] uintptr_t end)
{
#if defined(__arm__)
	call(__ARM_NR_cacheflush, start, end, 0);
#endif
}

int random_bytes(void *buffer, size_t size)
{
	auto *bytes = static_cast<uint8_t *>(buffer);
	size_t done = 0;
	while (done < size) {
		const long count = call(__NR_getrandom, word(bytes + done), size - done, GETRANDOM_FLAGS);
		if (count == -EINTR)
			continue;
		if (count <= 0)
			break;
		done += static_cast<size_t>(count);
	}
	if (done == size)
		return 0;
	// Kernels before 3.17 (and emulators) have no getrandom, but the device.
	Fd device(open("/dev/urandom", O_RDONLY | O_CLOEXEC));
	if (!device.valid())
		return device.get();
	while (done < size) {
		const long count = read(device.get(), bytes + done, size - done);
		if (count == -EINTR)
			continue;
		if (count <= 0)
			return count < 0 ? static_cast<int>(count) : -EIO;
		done += static_cast<size_t>(count);
	}
	return 0;
}

int change_directory(const char *path)
{
	return status_of(call(__NR_chdir, word(path)));
}

void name_process(const char *path)
{
	const char *name = path;
	for (const char *c = path; *c != '\0'; c++) {
		if (*c == '/')
			name = c + 1;
	}
	char comm[16] = {};
	for (size_t i = 0; i + 1 < sizeof(comm) && name[i] != '\0'; i++)
		comm[i] = name[i];
	(void)call(__NR_prctl, PR_SET_NAME, word(comm));
}

int parent_pid()
{
	return static_cast<int>(call(__NR_getppid));
}

// ARM's calls without the suffix 32 give 16-bit ids.
#if defined(__arm__)
unsigned user_id()
{
	return static_cast<unsigned>(gate(__NR_getuid32));
}

unsigned effective_user_id()
{
	return static_cast<unsigned>(gate(__NR_geteuid32));
}

unsigned group_id()
{
	return static_cast<unsigned>(gate(__NR_getgid32));
}

unsigned effective_group_id()
{
	return static_cast<unsigned>(gate(__NR_getegid32));
}
#else
unsigned user_id()
{
	return static_cast<unsigned>(gate(__NR_getuid));
}

unsigned effective_user_id()
{
	return static_cast<unsigned>(gate(__NR_geteuid));
}

unsigned group_id()
{
	return static_cast<unsigned>(gate(__NR_getgid));
}

unsigned effective_group_id()
{
	return static_cast<unsigned>(gate(__NR_getegid));
}
#endif

void exit(int status)
{
	for (;;)
		call(__NR_exit_group, status);
}

ProcessStart read_initial_stack(uintptr_t *sp)
{
	ProcessStart start;
	start.argc = static_cast<int>(sp[0]);
	start.argv = reinterpret_cast<char **>(sp + 1);
	start.envp = start.argv + start.argc + 1;
	char **end = start.envp;
	while (*end != nullptr)
		end++;
	start.auxv = reinterpret_cast<const uintptr_t *>(end + 1);
	return start;
}

const char *find_variable(char *const *envp, const char *name)
{
	if (envp == nullptr)
		return nullptr;
	for (; *envp != nullptr; envp++) {
		const char *entry = *envp;
		size_t i = 0;
		while (name[i] != '\0' && entry[i] == name[i])
			i++;
		if (name[i] == '\0' && entry[i] == '=')
			return entry + i + 1;
	}
	return nullptr;
}

size_t remove_variable(char **envp, const char *name)
{
	if (envp == nullptr)
		return 0;
	size_t removed = 0;
	char **kept = envp;
	for (char **entry = envp; *entry != nullptr; entry++) {
		const char *text = *entry;
		size_t i = 0;
		while (name[i] != '\0' && text[i] == name[i])
			i++;
		if (name[i] == '\0' && text[i] == '=')
			removed++;
		else
			*kept++ = *entry;
	}
	*kept = nullptr;
	return removed;
}

bool find_aux(const uintptr_t *auxv, uintptr_t type, uintptr_t *value)
{
	if (auxv == nullptr)
		return false;
	for (; auxv[0] != AT_NULL; auxv += 2) {
		if (auxv[0] == type) {
			*value = auxv[1];
			return true;
		}
	}
	return false;
}

void set_process_start(const ProcessStart &start)
{
	g_start = start;
}

const char *variable(const char *name)
{
	return find_variable(g_start.envp, name);
}

bool aux(uintptr_t type, uintptr_t *value)
{
	return find_aux(g_start.auxv, type, value);
}

size_t page_size()
{
	uintptr_t size = 0;
	return aux(AT_PAGESZ, &size) && size != 0 ? size : 4096;
}

} // namespace rt
