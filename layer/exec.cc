#include "layer/exec.h"

#include <asm/unistd.h>
#include <elf.h>
#include <linux/fcntl.h>
#include <linux/mman.h>

#include <cerrno>

#include "contract/exec_request.h"
#include "contract/load_plan.h"
#include "layer/format.h"
#include "layer/gate.h"
#include "layer/identity.h"
#include "layer/identity_rules.h"
#include "layer/memory_file.h"
#include "layer/rt.h"
#include "layer/shebang.h"
#include "layer/translate.h"

// Every call of the exec path goes through the gate, which the filter lets
// pass.
using namespace gate_call;

namespace {

// Set once before the program starts, only read afterwards: a vfork child
// shares them with its parent, and the exec path writes no static state.
char g_loader_path[EXEC_REQUEST_PATH_MAX];
char g_alias_entry[EXEC_REQUEST_PATH_MAX + 32];
const uint8_t *g_view;
size_t g_view_size;

constexpr char ALIAS_VARIABLE[] = "TSLAYER_TRAP_TEST_ALIAS";

// Bytes of the file looked at first, as the kernel does (BINPRM_BUF_SIZE).
constexpr size_t PEEK_SIZE = SCRIPT_LINE_MAX;

#if defined(__x86_64__)
constexpr uint16_t OWN_MACHINE = EM_X86_64;
constexpr uint8_t OWN_CLASS = ELFCLASS64;
#elif defined(__arm__)
constexpr uint16_t OWN_MACHINE = EM_ARM;
constexpr uint8_t OWN_CLASS = ELFCLASS32;
#else
#error "tslayer: exec is written for x86-64 and 32-bit ARM"
#endif

constexpr unsigned FILE_TYPE = 0170000;
constexpr unsigned REGULAR = 0100000;
constexpr unsigned SYMBOLIC_LINK = 0120000;
constexpr long ACCESS_EXECUTE = 1;       // X_OK
constexpr long DUPLICATE = 0;            // F_DUPFD
constexpr long EMPTY_PATH = 0x1000;      // AT_EMPTY_PATH
constexpr long SYMLINK_NOFOLLOW = 0x100; // AT_SYMLINK_NOFOLLOW

bool starts_with(const char *text, const char *prefix)
{
	for (; *prefix != '\0'; text++, prefix++)
		if (*text != *prefix)
			return false;
	return true;
}

// The file mode of `path` (relative to `dirfd`), or of `dirfd` itself when
// `path` is empty.
long file_mode(int dirfd, const char *path, long flags, unsigned *mode)
{
	rt::FileStatus status;
	const long result = path[0] == '\0' ? rt::file_status(dirfd, &status)
	                                    : host_stat(dirfd, path, flags, &status);
	if (result < 0)
		return result;
	*mode = status.mode;
	return 0;
}

// Opens `path` (from `dirfd`) for reading and reads its first bytes into
// `peek`; returns the descriptor (close-on-exec).
long open_and_peek(int dirfd, const char *path, char *peek, size_t *peeked)
{
	const long fd = gate(__NR_openat, dirfd, word(path), O_RDONLY | O_CLOEXEC | O_LARGEFILE);
	if (fd < 0)
		return fd;
	const long count = rt::pread(static_cast<int>(fd), peek, PEEK_SIZE, 0);
	if (count < 0) {
		gate(__NR_close, fd);
		return count;
	}
	*peeked = static_cast<size_t>(count);
	return fd;
}

// The file-system checks of a file to execute, as the kernel makes them:
// the path's own errors, a final link not followed (ELOOP), a file that is
// not regular or not executable (EACCES). Then opens it and reads its first
// bytes into `peek`; returns the descriptor (close-on-exec).
long open_executable(int dirfd, const char *path, long stat_flags, char *peek, size_t *peeked)
{
	unsigned mode = 0;
	long status = file_mode(dirfd, path, stat_flags, &mode);
	if (status < 0)
		return status;
	if ((mode & FILE_TYPE) == SYMBOLIC_LINK)
		return -ELOOP;
	if ((mode & FILE_TYPE) != REGULAR)
		return -EACCES;
	status = gate(__NR_faccessat, dirfd, word(path), ACCESS_EXECUTE);
	if (status < 0)
		return status;
	return open_and_peek(dirfd, path, peek, peeked);
}

// The plan's file operations on descriptors of this process, for reading
// an ELF file's headers.
int plan_open(void *, const char *)
{
	return -ENOENT;
}

long plan_pread(void *, int fd, void *buffer, size_t size, uint64_t offset)
{
	return rt::pread(fd, buffer, size, offset);
}

void plan_close(void *, int)
{
}

int plan_no_interpreter(void *, const char *, char *)
{
	return -ENOENT;
}

constexpr LoadPlanFiles PLAN_FILES = { nullptr, plan_open, plan_pread, plan_close,
	                                   plan_no_interpreter };

struct InterpreterSearch {
	int fd;
	char *path;
	bool found;
};

int find_interp(const LoadPlanSegment &segment, const uint8_t *, void *data)
{
	auto &search = *static_cast<InterpreterSearch *>(data);
	if (segment.type != PT_INTERP)
		return 0;
	search.found = true;
	return load_plan_read_interpreter(PLAN_FILES, search.fd, segment, search.path) < 0 ? -EACCES
	                                                                                   : 1;
}

// Whether the first bytes of a file are the header of an ELF program of
// this machine and class.
bool is_own_program(const char *peek, size_t peeked)
{
	if (peeked < LOAD_PLAN_HEADER_SIZE || !starts_with(peek, ELFMAG))
		return false;
	const auto *header = reinterpret_cast<const uint8_t *>(peek);
	const uint16_t type = load_le16(header + 16);
	return header[EI_CLASS] == OWN_CLASS && load_le16(header + 18) == OWN_MACHINE &&
	       (type == ET_EXEC || type == ET_DYN);
}

// The helpers with a path buffer are kept out of line, so that no two such
// buffers are on the stack unless both are needed at once.

// Opens the file at the program's path `guest` and reads its first bytes:
// checked as a program to execute when `as_program`, else only opened (as
// the kernel opens an ELF interpreter). Returns the descriptor.
__attribute__((noinline)) long open_guest(const char *guest, bool as_program, char *peek,
                                          size_t *peeked)
{
	char host[TRANSLATE_PATH_MAX];
	const long status = guest_to_host(AT_FDCWD, guest, true, host);
	if (status < 0)
		return status;
	if (as_program)
		return open_executable(AT_FDCWD, host, 0, peek, peeked);
	return open_and_peek(AT_FDCWD, host, peek, peeked);
}

// Reads the PT_INTERP text of the ELF file `fd` into `path`; returns 1 when
// there is one, 0 when not, or the error.
__attribute__((noinline)) long find_interpreter_text(int fd, const uint8_t *header, char *path)
{
	InterpreterSearch search = { fd, path, false };
	const int walked = load_plan_walk(PLAN_FILES, fd, header, find_interp, &search);
	if (walked < 0)
		return walked == -EOPNOTSUPP ? -ENOEXEC : walked;
	return search.found ? 1 : 0;
}

// Checks the ELF file open as `fd`, whose first bytes are `peek`: a program
// of this machine and class (else `not_elf`); when it names an interpreter,
// that interpreter can be opened and is an ELF file of this machine (else
// ELIBBAD).
__attribute__((noinline)) long check_elf(int fd, const char *peek, size_t peeked, long not_elf)
{
	if (!is_own_program(peek, peeked))
		return not_elf;
	char guest[LOAD_PLAN_PATH_MAX];
	long status = find_interpreter_text(fd, reinterpret_cast<const uint8_t *>(peek), guest);
	if (status <= 0)
		return status;
	char interpreter_peek[PEEK_SIZE];
	size_t interpreter_peeked = 0;
	const long interpreter = open_guest(guest, false, interpreter_peek, &interpreter_peeked);
	if (interpreter < 0)
		return interpreter;
	status = is_own_program(interpreter_peek, interpreter_peeked) ? 0 : -ELIBBAD;
	gate(__NR_close, interpreter);
	return status;
}

// Counts the entries of the program's null-terminated vector at `vector`
// into `*count`, read as the kernel reads it: 0, or -EFAULT. The entries
// are read a page's worth at most at a time.
long count_entries(long vector, size_t *count)
{
	*count = 0;
	if (vector == 0)
		return 0;
	constexpr size_t PAGE = 4096;
	long entries[64];
	for (;;) {
		const long at = vector + static_cast<long>(*count * sizeof(long));
		const size_t to_page_end = PAGE - static_cast<size_t>(at) % PAGE;
		size_t batch = to_page_end / sizeof(long);
		if (batch == 0)
			batch = 1;
		if (batch > sizeof(entries) / sizeof(entries[0]))
			batch = sizeof(entries) / sizeof(entries[0]);
		const long status = trap_read_program(entries, at, batch * sizeof(long));
		if (status < 0)
			return status;
		for (size_t i = 0; i < batch; i++) {
			if (entries[i] == 0)
				return 0;
			++*count;
		}
	}
}

// Whether the program's environment entry `entry` sets `name` ("NAME=").
// The entry is read as the kernel reads it; one that cannot be read is
// left to the kernel, which refuses it.
bool sets_variable(const char *entry, const char *name, size_t name_length, ReadablePage *known)
{
	char head[64];
	if (name_length + 1 >= sizeof(head))
		return false;
	const long length = trap_read_program_text(head, word(entry), name_length + 2, known);
	if (length < 0 && length != -ENAMETOOLONG)
		return false;
	return starts_with(head, name) && head[name_length] == '=';
}

// What the trap found: the request's parts, the new argument vector's head.
struct Found {
	char host[TRANSLATE_PATH_MAX];      ///< The program's host path for the new loader.
	char exec_path[TRANSLATE_PATH_MAX]; ///< The path as named (AT_EXECFN, a script's argument).
	int own_fd = -1;                    ///< Ours, inherited by the new loader, which closes it.
	bool opened = false;                ///< The program's file could be opened.
	bool script = false;
	char interpreter[SCRIPT_LINE_MAX];
	char argument[SCRIPT_LINE_MAX];
};

long write_request(int fd, const Found &found, uint32_t flags)
{
	const size_t host_length = rt::text_length(found.host);
	const size_t exec_length = rt::text_length(found.exec_path);
	const size_t interpreter_length = found.script ? rt::text_length(found.interpreter) : 0;
	uint8_t header[EXEC_REQUEST_HEADER_SIZE];
	write_exec_request_header(header, flags, found.own_fd, g_view_size, host_length, exec_length,
	                          interpreter_length);
	static constexpr uint8_t ZEROS[4] = {};
	const size_t texts = host_length + exec_length + interpreter_length + 3;
	// The header, the view (with the ids the program now believes it has),
	// the texts, each padded to 4 bytes: written at once.
	rt::Piece pieces[9];
	size_t count = 0;
	pieces[count++] = { header, sizeof(header) };
	const long identity = view_identity_offset(g_view, g_view_size);
	uint8_t carried[VIEW_FAKE_ID_SIZE];
	if (identity >= 0) {
		const auto at = static_cast<size_t>(identity);
		identity_carried_payload(g_view + at, carried);
		pieces[count++] = { g_view, at };
		pieces[count++] = { carried, sizeof(carried) };
		pieces[count++] = { g_view + at + sizeof(carried), g_view_size - at - sizeof(carried) };
	} else {
		pieces[count++] = { g_view, g_view_size };
	}
	pieces[count++] = { ZEROS, (4 - g_view_size % 4) % 4 };
	pieces[count++] = { found.host, host_length + 1 };
	pieces[count++] = { found.exec_path, exec_length + 1 };
	pieces[count++] = { found.script ? found.interpreter : "", interpreter_length + 1 };
	pieces[count++] = { ZEROS, (4 - texts % 4) % 4 };
	return rt::write_all_pieces(fd, pieces, count);
}

// Finds and checks the program of the call: fills `found`. Returns 0 or the
// error the kernel would give.
__attribute__((noinline)) long find_program(int dirfd, const char *path, long flags, Found *found)
{
	char peek[PEEK_SIZE];
	size_t peeked = 0;
	long fd;
	bool keep_fd = false;
	found->exec_path[0] = '\0';
	if (path[0] == '\0') {
		if ((flags & EMPTY_PATH) == 0)
			return -ENOENT;
		// The descriptor's file, reopened for reading (it may be O_PATH).
		found->host[0] = '\0';
		if (!append_text(found->host, sizeof(found->host), "/proc/self/fd/") ||
		    !append_number(found->host, sizeof(found->host), static_cast<unsigned long>(dirfd)))
			return -ENAMETOOLONG;
		unsigned mode = 0;
		const long status = file_mode(dirfd, "", 0, &mode);
		if (status < 0)
			return status;
		fd = open_executable(AT_FDCWD, found->host, 0, peek, &peeked);
		keep_fd = true;
		append_text(found->exec_path, sizeof(found->exec_path), "/dev/fd/");
		append_number(found->exec_path, sizeof(found->exec_path),
		              static_cast<unsigned long>(dirfd));
	} else {
		const bool follow = (flags & SYMLINK_NOFOLLOW) == 0;
		const long status = guest_to_host(dirfd, path, follow, found->host);
		if (status < 0)
			return status;
		const bool relative = found->host[0] != '/' && dirfd != AT_FDCWD;
		fd = open_executable(relative ? dirfd : AT_FDCWD, found->host,
		                     follow ? 0 : SYMLINK_NOFOLLOW, peek, &peeked);
		keep_fd = relative;
		if (path[0] != '/' && dirfd != AT_FDCWD) {
			append_text(found->exec_path, sizeof(found->exec_path), "/dev/fd/");
			append_number(found->exec_path, sizeof(found->exec_path),
			              static_cast<unsigned long>(dirfd));
			append_text(found->exec_path, sizeof(found->exec_path), "/");
		}
		if (!append_text(found->exec_path, sizeof(found->exec_path), path)) {
			if (fd >= 0)
				gate(__NR_close, fd);
			return -ENAMETOOLONG;
		}
	}
	if (fd < 0)
		return fd;
	found->opened = true;

	long status;
	if (peeked >= 2 && peek[0] == '#' && peek[1] == '!') {
		found->script = true;
		status = parse_script_line(peek, peeked, found->interpreter, found->argument);
		if (status == 0) {
			// The interpreter: a program of this machine, checked like
			// the script (a script as interpreter is not taken).
			char interpreter_peek[PEEK_SIZE];
			size_t interpreter_peeked = 0;
			const long interpreter = open_guest(found->interpreter, true, interpreter_peek,
			                                    &interpreter_peeked);
			status = interpreter;
			if (interpreter >= 0) {
				status = check_elf(static_cast<int>(interpreter), interpreter_peek,
				                   interpreter_peeked, -ENOEXEC);
				gate(__NR_close, interpreter);
			}
		}
		// A script reached through a close-on-exec descriptor cannot be
		// read by its interpreter: the kernel says ENOENT.
		if (status == 0 && keep_fd && path[0] == '\0' && gate(FCNTL, dirfd, F_GETFD) > 0)
			status = -ENOENT;
	} else {
		status = check_elf(static_cast<int>(fd), peek, peeked, -ENOEXEC);
	}
	if (status == 0 && keep_fd) {
		// The new loader reads the program through a descriptor of its
		// own: the caller's may be closed by the execve.
		const long own = gate(FCNTL, fd, DUPLICATE, 0);
		if (own < 0) {
			status = own;
		} else {
			found->own_fd = static_cast<int>(own);
			found->host[0] = '\0';
			append_text(found->host, sizeof(found->host), "/proc/self/fd/");
			append_number(found->host, sizeof(found->host), static_cast<unsigned long>(own));
		}
	}
	gate(__NR_close, fd);
	return status;
}

// What the first part of the exec path leaves for the second, on the
// stack the trap came in on: the request written, its descriptors, the
// counts of the program's vectors, and the texts that a #! script puts
// before its arguments. The constructor sets the small fields only: the
// buffers are filled as needed, not zeroed on a stack that may be small.
struct Prepared {
	explicit Prepared(const TrapCall &trapped) : call(&trapped) {}

	const TrapCall *call;
	long status = 0;
	long fd = -1;       ///< The request, for the new loader.
	long write_fd = -1; ///< Where it was written: `fd` itself, or a pipe's other end.
	int own_fd = -1;    ///< The program's descriptor for the new loader, or -1.
	size_t argc = 0;
	size_t envc = 0;
	bool script = false;
	char interpreter[SCRIPT_LINE_MAX];
	char argument[SCRIPT_LINE_MAX];
	/// A script's path, and after it the room of the new vectors.
	alignas(char *) char exec_path[TRANSLATE_PATH_MAX];
};

void close_request(const Prepared &prepared)
{
	if (prepared.write_fd != prepared.fd)
		gate(__NR_close, prepared.write_fd);
	gate(__NR_close, prepared.fd);
	if (prepared.own_fd >= 0)
		gate(__NR_close, prepared.own_fd);
}

// The first part of the exec path, everything that may need room: reads
// the program's path, finds and checks the program through the guest (a
// path of nested links takes a link text for each level), and writes the
// request. Fills `out`; returns 0 or the error the kernel would give, with
// nothing left open.
long prepare(const TrapCall &call, Prepared *out)
{
	const bool at = call.number == __NR_execveat;
	const int dirfd = at ? static_cast<int>(call.args[0]) : AT_FDCWD;
	const long path_address = call.args[at ? 1 : 0];
	const long flags = at ? call.args[4] : 0;
	if ((flags & ~(EMPTY_PATH | SYMLINK_NOFOLLOW)) != 0)
		return -EINVAL;
	if (path_address == 0)
		return -EFAULT;
	if (g_loader_path[0] == '\0')
		return -ENOEXEC;
	// The program's path and vectors are read as the kernel reads them: a
	// bad address is the program's EFAULT, not a fault in the handler. The
	// kernel looks at the vectors once it has found the program.
	char path[TRANSLATE_PATH_MAX];
	const long path_length = trap_read_program_text(path, path_address, sizeof(path));
	if (path_length < 0)
		return path_length;

	// The kernel reads the vectors once it has opened the program, before
	// it looks inside: a program of no known kind, or whose interpreter is
	// missing, fails after them.
	Found found;
	const long found_status = find_program(dirfd, path, flags, &found);
	if (found_status < 0 && !found.opened)
		return found_status;
	out->own_fd = found.own_fd;
	long status = count_entries(call.args[at ? 2 : 1], &out->argc);
	if (status == 0)
		status = count_entries(call.args[at ? 3 : 2], &out->envc);
	if (status == 0)
		status = found_status;
	if (status < 0) {
		if (found.own_fd >= 0)
			gate(__NR_close, found.own_fd);
		return status;
	}

	const size_t request_size = exec_request_size(g_view_size, rt::text_length(found.host),
	                                              rt::text_length(found.exec_path),
	                                              found.script ? rt::text_length(found.interpreter)
	                                                           : 0);
	// Inherited by the new loader, which reads it and closes it at once.
	out->fd = memory_file("tslayer-exec", request_size, false, &out->write_fd);
	if (out->fd < 0) {
		if (found.own_fd >= 0)
			gate(__NR_close, found.own_fd);
		return out->fd;
	}
	bool ignored = false;
	bool blocked = false;
	trap_sigsys_view(&ignored, &blocked);
	const uint32_t request_flags = (ignored ? EXEC_REQUEST_SIGSYS_IGNORED : 0) |
	                               (blocked ? EXEC_REQUEST_SIGSYS_BLOCKED : 0);
	status = write_request(static_cast<int>(out->write_fd), found, request_flags);
	if (status < 0) {
		close_request(*out);
		return status;
	}
	out->script = found.script;
	if (found.script) {
		rt::copy_bytes(out->interpreter, found.interpreter, sizeof(out->interpreter));
		rt::copy_bytes(out->argument, found.argument, sizeof(out->argument));
		rt::copy_bytes(out->exec_path, found.exec_path, rt::text_length(found.exec_path) + 1);
	}
	return 0;
}

void run_prepare(void *argument)
{
	auto &prepared = *static_cast<Prepared *>(argument);
	prepared.status = prepare(*prepared.call, &prepared);
}

// The room for the new vectors in `prepared`, on the stack the trap came
// in on: what the exec path's text leaves of its buffer (all of it for a
// program that is no script), some 500 entries on a 64-bit machine, 1000 on
// a 32-bit one, enough for the arguments and environment of nearly every
// program. Larger vectors are mapped, and such a mapping stays in the
// parent of a vfork child whose execve succeeds.
char **vector_room(Prepared &prepared, size_t *entries)
{
	constexpr size_t ALIGN = alignof(char *);
	const size_t used = prepared.script ? rt::text_length(prepared.exec_path) + 1 : 0;
	const size_t start = (used + ALIGN - 1) / ALIGN * ALIGN;
	*entries = start < sizeof(prepared.exec_path)
	               ? (sizeof(prepared.exec_path) - start) / sizeof(char *)
	               : 0;
	return reinterpret_cast<char **>(prepared.exec_path + start);
}

} // namespace

void exec_prepare(const char *alias)
{
	static constexpr char SELF[] = "/proc/self/exe";
	const long length = gate(__NR_readlinkat, AT_FDCWD, word(SELF), word(g_loader_path),
	                         sizeof(g_loader_path) - 1);
	g_loader_path[length > 0 ? length : 0] = '\0';
	g_alias_entry[0] = '\0';
	if (alias != nullptr) {
		append_text(g_alias_entry, sizeof(g_alias_entry), ALIAS_VARIABLE);
		append_text(g_alias_entry, sizeof(g_alias_entry), "=");
		if (!append_text(g_alias_entry, sizeof(g_alias_entry), alias))
			g_alias_entry[0] = '\0';
	}
}

const char *exec_loader_path()
{
	return g_loader_path;
}

void exec_use_view(const uint8_t *bytes, size_t size)
{
	g_view = bytes;
	g_view_size = bytes != nullptr ? size : 0;
}

long trap_exec(const TrapCall &call)
{
	// The translations run on a stack with room, given back before the
	// execve: a successful execve never returns to give it back, and a
	// vfork child shares the handler's stacks with its parent. What the
	// execve itself reads lies on the stack the trap came in on, which may
	// be small (posix_spawn's child has some 32 KiB, a thread's stack may
	// have little more) but holds no more than the frames below.
	Prepared prepared(call);
	// Where no stack can be had, here, as far as the room allows.
	if (!trap_run_with_room(run_prepare, &prepared))
		run_prepare(&prepared);
	if (prepared.status < 0)
		return prepared.status;
	const bool at = call.number == __NR_execveat;
	auto *const *argv = reinterpret_cast<char *const *>(call.args[at ? 2 : 1]);
	auto *const *envp = reinterpret_cast<char *const *>(call.args[at ? 3 : 2]);
	const size_t argc = prepared.argc;
	const size_t envc = prepared.envc;

	// The vectors: the script's interpreter, its argument and the script
	// before the program's arguments after the first; the program's
	// environment without this loader's variables, and them.
	const size_t entries = argc + 4 + envc + 3;
	size_t room = 0;
	char **vectors = vector_room(prepared, &room);
	size_t mapped = 0;
	long status = 0;
	if (entries > room) {
		mapped = entries * sizeof(char *);
		uintptr_t address = 0;
		status = rt::map(0, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0,
		                 &address);
		vectors = reinterpret_cast<char **>(address);
	}
	char fd_entry[sizeof(EXEC_FD_VARIABLE) + 24];
	if (status == 0) {
		char **new_argv = vectors;
		size_t n = 0;
		if (prepared.script) {
			new_argv[n++] = prepared.interpreter;
			if (prepared.argument[0] != '\0')
				new_argv[n++] = prepared.argument;
			new_argv[n++] = prepared.exec_path;
			for (size_t i = 1; i < argc; i++)
				new_argv[n++] = argv[i];
		} else {
			for (size_t i = 0; i < argc; i++)
				new_argv[n++] = argv[i];
		}
		new_argv[n++] = nullptr;
		char **new_envp = new_argv + n;
		size_t e = 0;
		ReadablePage known;
		for (size_t i = 0; i < envc; i++) {
			const char *entry = envp[i];
			if (sets_variable(entry, EXEC_FD_VARIABLE, sizeof(EXEC_FD_VARIABLE) - 1, &known))
				continue;
			if (g_alias_entry[0] != '\0' &&
			    sets_variable(entry, ALIAS_VARIABLE, sizeof(ALIAS_VARIABLE) - 1, &known))
				continue;
			new_envp[e++] = envp[i];
		}
		fd_entry[0] = '\0';
		append_text(fd_entry, sizeof(fd_entry), EXEC_FD_VARIABLE);
		append_text(fd_entry, sizeof(fd_entry), "=");
		append_number(fd_entry, sizeof(fd_entry), static_cast<unsigned long>(prepared.fd));
		new_envp[e++] = fd_entry;
		if (g_alias_entry[0] != '\0')
			new_envp[e++] = g_alias_entry;
		new_envp[e] = nullptr;
		if (prepared.write_fd != prepared.fd)
			gate(__NR_close, prepared.write_fd);
		prepared.write_fd = prepared.fd;
		// The point of no return, when it succeeds.
		status = gate(__NR_execve, word(g_loader_path), word(new_argv), word(new_envp));
	}
	if (mapped > 0 && vectors != nullptr)
		gate(__NR_munmap, word(vectors), mapped);
	close_request(prepared);
	return status;
}
