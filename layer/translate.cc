#include "layer/translate.h"

// Only the kernel's own headers, as in rt.cc: the numbers and layouts are
// those of the machine the loader is built for.
#include <asm/stat.h>
#include <asm/unistd.h>
#include <linux/fcntl.h>

#include <cerrno>

#include "contract/guest_path.h"
#include "layer/directory_cache.h"
#include "layer/format.h"
#include "layer/gate.h"
#include "layer/program_marker.h"
#include "layer/rt.h"
#include "layer/trap.h"

// The gate: the filter lets its calls pass.
using namespace gate_call;

namespace {

// The view, indexed once: every binding list's hash table has room for
// the most bindings a view carries.
const View *g_view;
GuestPaths g_paths;
constexpr size_t SLOT_COUNT = 2 * VIEW_MAX_BINDINGS;
static_assert((SLOT_COUNT & (SLOT_COUNT - 1)) == 0);
GuestBindingSlot g_slots[2][SLOT_COUNT];

// The program's guest path, empty when unknown.
char g_program[TRANSLATE_PATH_MAX];

// The test interface: with TSLAYER_TRAP_TEST_ALIAS, the path "/trap-test/x"
// stands for the file it names, so that the tests see a translation happen.
constexpr char TEST_PATH[] = "/trap-test/x";
char g_test_alias[TRANSLATE_PATH_MAX];

int copy_path(char to[TRANSLATE_PATH_MAX], const char *from)
{
	const size_t length = rt::text_length(from);
	if (length >= TRANSLATE_PATH_MAX)
		return -ENAMETOOLONG;
	rt::copy_bytes(to, from, length + 1);
	return 0;
}

// The file-system queries of the translation, through the gate.
long file_type(void *, const char *host_path)
{
	return host_file_type(host_path);
}

long read_link(void *, const char *host_path, char *buffer, size_t size)
{
	return gate(__NR_readlinkat, AT_FDCWD, word(host_path), word(buffer), size);
}

int process_id(void *)
{
	return static_cast<int>(gate(__NR_getpid));
}

GuestPathOps ops()
{
	return GuestPathOps{
		nullptr, file_type, read_link, process_id, g_program[0] != '\0' ? g_program : nullptr,
		nullptr, nullptr,   nullptr,   nullptr,    nullptr
	};
}

// The guest path of the directory that a relative path starts from: the
// working directory (AT_FDCWD) or the directory of descriptor `dirfd`,
// both read from the kernel as host paths and turned back. Returns 0, or 1
// when that directory has no place in the guest (or no path at all): the
// path then goes to the kernel as it is, relative to that directory.
int guest_base(int dirfd, char base[TRANSLATE_PATH_MAX])
{
	long length;
	if (dirfd == AT_FDCWD) {
		length = gate(__NR_getcwd, word(base), TRANSLATE_PATH_MAX);
		if (length < 0)
			return 1;
	} else {
		char link[32] = "/proc/self/fd/";
		append_number(link, sizeof(link), static_cast<unsigned>(dirfd));
		length = gate(__NR_readlinkat, AT_FDCWD, word(link), word(base), TRANSLATE_PATH_MAX - 1);
		if (length < 0)
			return 1;
		base[length] = '\0';
	}
	if (base[0] != '/')
		return 1;
	const GuestPathOps operations = ops();
	return guest_path_from_host(g_paths, operations, base, nullptr) < 0 ? 1 : 0;
}

// No binding: a path that went to the kernel as it was.
constexpr uint32_t NO_PLACE = 0xffffffff;

// Appends the components of `path[0..length)` to the guest directory
// `directory` (`*size` bytes), dropping empty ones and "."; false for a
// ".." (only a walk knows where it leads) or a directory too long to keep.
bool append_components(char directory[DIRECTORY_CACHE_TEXT_MAX], size_t *size, const char *path,
                       size_t length)
{
	size_t at = 0;
	while (at < length) {
		while (at < length && path[at] == '/')
			at++;
		size_t end = at;
		while (end < length && path[end] != '/')
			end++;
		const size_t component = end - at;
		if (component == 2 && path[at] == '.' && path[at + 1] == '.')
			return false;
		if (component > 0 && !(component == 1 && path[at] == '.')) {
			const size_t separator = *size > 1 ? 1 : 0;
			if (*size + separator + component >= DIRECTORY_CACHE_TEXT_MAX)
				return false;
			if (separator != 0)
				directory[(*size)++] = '/';
			rt::copy_bytes(directory + *size, path + at, component);
			*size += component;
		}
		at = end;
	}
	directory[*size] = '\0';
	return true;
}

bool has_slash(const char *path)
{
	for (; *path != '\0'; path++) {
		if (*path == '/')
			return true;
	}
	return false;
}

bool under_proc(const char *directory)
{
	return rt::compare_bytes(directory, "/proc", 5) == 0 &&
	       (directory[5] == '\0' || directory[5] == '/');
}

// The guest directory that the last component of `path` lies in, as
// written (relative paths from the guest directory `base`), and that
// component: false when the path has no such directory worth keeping (it
// is the root or under /proc, whose entries come and go with processes),
// ends with a slash or in "." or "..", or climbs with "..".
bool split_directory(const char *base, const char *path, char directory[DIRECTORY_CACHE_TEXT_MAX],
                     const char **name)
{
	const size_t length = rt::text_length(path);
	size_t last = length;
	while (last > 0 && path[last - 1] != '/')
		last--;
	*name = path + last;
	const size_t name_length = length - last;
	if (name_length == 0 ||
	    (name_length <= 2 && (*name)[0] == '.' && (*name)[name_length - 1] == '.'))
		return false;
	directory[0] = '/';
	size_t size = 1;
	if (path[0] != '/' && !append_components(directory, &size, base, rt::text_length(base)))
		return false;
	if (!append_components(directory, &size, path, last))
		return false;
	return size > 1 && !under_proc(directory);
}

// Keeps `directory`, walked to `canonical`, in the cache, unless that is
// under /proc too (reached through a link); in a frame of its own, so that
// its two host paths are not on the stack of the walks.
[[gnu::noinline]] void keep_directory(const char *directory, const char *canonical)
{
	if (under_proc(canonical))
		return;
	char lexical_host[TRANSLATE_PATH_MAX];
	char canonical_host[TRANSLATE_PATH_MAX];
	if (guest_host_path(g_paths, directory, lexical_host) == 0 &&
	    guest_host_path(g_paths, canonical, canonical_host) == 0)
		directory_cache_keep(directory, lexical_host, canonical, canonical_host);
}

// Walks `rest` (relative, `length` bytes, with room for two bytes more
// after its NUL) from the canonical guest directory in `canonical`, leaving
// its canonical path there. Walked with "/." after it, every component must
// be a directory (or a link to one), as in the walk of a path below it; the
// "/." is taken off both again.
int walk_directory(const GuestPathOps &operations, char *rest, size_t length,
                   char canonical[TRANSLATE_PATH_MAX])
{
	rt::copy_bytes(rest + length, "/.", 3);
	const int status = resolve_guest_path(&g_paths, operations, rest, true, canonical, 0);
	rest[length] = '\0';
	if (status < 0)
		return status;
	const size_t size = rt::text_length(canonical);
	canonical[size > 2 ? size - 2 : 1] = '\0';
	return 0;
}

// The canonical guest path of the lexical guest directory `directory`
// (with room for two bytes more) into `canonical`: the cache's, or the
// walk's from the deepest ancestor that the cache holds (from the root when
// none), which is then kept. Returns 0 or the walk's negative errno, which
// is the whole path's as well: its walk meets the directory's components
// first.
int canonical_directory(const GuestPathOps &operations, char *directory,
                        char canonical[TRANSLATE_PATH_MAX])
{
	if (directory_cache_find(directory, canonical))
		return 0;
	const size_t length = rt::text_length(directory);
	size_t rest = 0;
	for (size_t cut = length; cut > 0 && rest == 0;) {
		do
			cut--;
		while (cut > 0 && directory[cut] != '/');
		if (cut == 0)
			break;
		directory[cut] = '\0';
		if (directory_cache_find(directory, canonical))
			rest = cut + 1;
		directory[cut] = '/';
	}
	if (rest == 0) {
		canonical[0] = '/';
		canonical[1] = '\0';
		rest = 1;
	}
	// Walked one component at a time: when one is not there (a dynamic
	// linker or a shell tries every directory of a search path, each with
	// its platform subdirectories, and their siblings come next), the
	// deepest ancestor that is there is kept, so that those tries start
	// from it; else the directory itself is.
	size_t reached = 0;
	int status = 0;
	for (size_t at = rest; at < length;) {
		size_t end = at;
		while (end < length && directory[end] != '/')
			end++;
		char component[256 + 2];
		if (end - at >= sizeof(component) - 2) {
			status = -ENAMETOOLONG;
			break;
		}
		rt::copy_bytes(component, directory + at, end - at);
		component[end - at] = '\0';
		char walked[TRANSLATE_PATH_MAX];
		rt::copy_bytes(walked, canonical, rt::text_length(canonical) + 1);
		status = walk_directory(operations, component, end - at, walked);
		if (status < 0)
			break;
		rt::copy_bytes(canonical, walked, rt::text_length(walked) + 1);
		reached = end;
		at = end + 1;
	}
	if (reached > 0) {
		const char kept = directory[reached];
		directory[reached] = '\0';
		keep_directory(directory, canonical);
		directory[reached] = kept;
	}
	return status;
}

// The walk from the path's directory, known to the cache or walked and
// kept: the path's host path, or 1 when the path is walked whole instead.
int cached_to_host(const GuestPathOps &operations, const char *base, const char *path,
                   bool follow_final, char host[TRANSLATE_PATH_MAX], GuestPlace *place)
{
	char directory[DIRECTORY_CACHE_TEXT_MAX + 2];
	const char *name = nullptr;
	if (!split_directory(base, path, directory, &name))
		return 1;
	char canonical[TRANSLATE_PATH_MAX];
	const int status = canonical_directory(operations, directory, canonical);
	if (status < 0)
		return status;
	return guest_path_to_host_below(g_paths, operations, canonical, name, follow_final, host,
	                                place);
}

int to_host(int dirfd, const char *path, bool follow_final, char host[TRANSLATE_PATH_MAX],
            GuestPlace *place)
{
	place->binding = NO_PLACE;
	if (g_test_alias[0] != '\0' && rt::same_text(path, TEST_PATH))
		return copy_path(host, g_test_alias);
	if (g_view == nullptr)
		return copy_path(host, path);
	const GuestPathOps operations = ops();
	char base[TRANSLATE_PATH_MAX];
	base[0] = '\0';
	if (path[0] != '/' && guest_base(dirfd, base) != 0)
		return copy_path(host, path);
	if (path[0] != '/' && path[0] != '\0' && !has_slash(path) && !under_proc(base)) {
		// A name in the directory of a descriptor or in the working
		// directory: the kernel has just given that directory's path, so
		// the walk starts there, with nothing to check.
		return guest_path_to_host_below(g_paths, operations, base, path, follow_final, host, place);
	}
	const int status = cached_to_host(operations, base, path, follow_final, host, place);
	if (status <= 0)
		return status;
	return guest_path_to_host(g_paths, operations, path[0] == '/' ? nullptr : base, path,
	                          follow_final, host, place);
}

// The path arguments of a call, each with its own directory and rule; two
// paths in two bindings are on two file systems for the program.
int translate_paths(const TrapEntry &entry, TrapCall *call, TrapScratch *scratch)
{
	GuestPlace places[2] = { { NO_PLACE }, { NO_PLACE } };
	int which = 0;
	for (int i = 0; i < 6 && which < 2; i++) {
		if ((entry.path_args & (1u << i)) == 0)
			continue;
		const int index = which++;
		// A null path names a descriptor (utimensat): the kernel says
		// what it makes of it.
		if (call->args[i] == 0)
			continue;
		// The program's text is copied as the kernel takes it: a bad
		// address is the program's EFAULT, not a fault in the handler.
		char path[TRANSLATE_PATH_MAX];
		const long length = trap_read_program_text(path, call->args[i], sizeof(path));
		if (length < 0)
			return static_cast<int>(length);
		// An empty path names a descriptor with AT_EMPTY_PATH (glibc's
		// fstat, every time) or is the kernel's ENOENT: no work either way.
		if (length == 0)
			continue;
		const bool follow = index == 0 && first_path_follows(entry, *call);
		const int status = to_host(path_dirfd(entry, *call, index), path, follow,
		                           scratch->path[index], &places[index]);
		if (status < 0)
			return status;
		call->args[i] = word(scratch->path[index]);
	}
	if (places[0].binding != NO_PLACE && places[1].binding != NO_PLACE &&
	    places[0].binding != places[1].binding)
		return -EXDEV;
	return 0;
}

constexpr unsigned short FAMILY_UNIX = 1;
constexpr size_t SUN_PATH_SIZE = 108;

// An AF_UNIX address with a path (not an abstract one) gets the path's
// host path: the new address is written at `to` (room for 2 +
// SUN_PATH_SIZE bytes), its length in `*length`. Returns 1 when rewritten,
// 0 when the address stays, or a negative errno.
int unix_address(long address, long length, bool new_name, uint8_t *to, long *new_length)
{
	if (address == 0 || length <= 2 || length > static_cast<long>(2 + SUN_PATH_SIZE))
		return 0;
	uint8_t bytes[2 + SUN_PATH_SIZE + 1];
	if (trap_read_program(bytes, address, static_cast<size_t>(length)) < 0)
		return 0;
	const unsigned family = bytes[0] | static_cast<unsigned>(bytes[1]) << 8;
	if (family != FAMILY_UNIX || bytes[2] == 0)
		return 0;
	bytes[length] = 0;
	char host[TRANSLATE_PATH_MAX];
	GuestPlace place;
	const int status = to_host(AT_FDCWD, reinterpret_cast<const char *>(bytes + 2), !new_name, host,
	                           &place);
	if (status < 0)
		return status;
	const size_t host_length = rt::text_length(host);
	if (host_length >= SUN_PATH_SIZE)
		return -ENAMETOOLONG;
	to[0] = bytes[0];
	to[1] = bytes[1];
	rt::copy_bytes(to + 2, host, host_length + 1);
	*new_length = static_cast<long>(2 + host_length + 1);
	return 1;
}

// socketcall's calls that take an address to bind or to connect to.
constexpr long SOCKET_BIND = 2;
constexpr long SOCKET_CONNECT = 3;

int translate_socket(const TrapEntry &entry, TrapCall *call, TrapScratch *scratch)
{
	auto *address = reinterpret_cast<uint8_t *>(scratch->path[0]);
	if (entry.kind == TrapKind::SocketAddress) {
		long length = call->args[2];
		const int status = unix_address(call->args[1], call->args[2], call->number == __NR_bind,
		                                address, &length);
		if (status > 0) {
			call->args[1] = word(address);
			call->args[2] = length;
		}
		return status < 0 ? status : 0;
	}
	// socketcall(call, arguments): the arguments are words in memory.
	if (call->args[0] != SOCKET_BIND && call->args[0] != SOCKET_CONNECT)
		return 0;
	auto *words = reinterpret_cast<unsigned long *>(scratch->path[1]);
	if (trap_read_program(words, call->args[1], 3 * sizeof(unsigned long)) < 0)
		return 0;
	long length = static_cast<long>(words[2]);
	const int status = unix_address(static_cast<long>(words[1]), static_cast<long>(words[2]),
	                                call->args[0] == SOCKET_BIND, address, &length);
	if (status > 0) {
		words[1] = static_cast<unsigned long>(word(address));
		words[2] = static_cast<unsigned long>(length);
		call->args[1] = word(words);
	}
	return status < 0 ? status : 0;
}

// getcwd: the working directory's guest path, as the kernel writes one.
long guest_cwd(const TrapCall &call, long result)
{
	char path[TRANSLATE_PATH_MAX];
	const long length = gate(__NR_getcwd, word(path), sizeof(path));
	if (length < 0)
		return result;
	const GuestPathOps operations = ops();
	// A directory outside the guest keeps its host path.
	(void)guest_path_from_host(g_paths, operations, path, nullptr);
	const size_t size = rt::text_length(path) + 1;
	if (size > static_cast<size_t>(call.args[1]))
		return -ERANGE;
	const long status = trap_write_program(call.args[0], path, size);
	return status < 0 ? status : static_cast<long>(size);
}

// readlink, readlinkat: an absolute text goes back into the guest with the
// link's host path as the referrer (/proc/self/cwd, /proc/self/exe, fd
// links, links inside bindings).
long guest_link(const TrapEntry &entry, const TrapCall &call, long result)
{
	const int index = __builtin_ctz(entry.path_args);
	const auto *referrer = reinterpret_cast<const char *>(call.args[index]);
	if (referrer == nullptr || referrer[0] != '/')
		return result;
	char text[TRANSLATE_PATH_MAX];
	const long length = gate(__NR_readlinkat, AT_FDCWD, word(referrer), word(text), sizeof(text));
	if (length < 0 || length >= static_cast<long>(sizeof(text)))
		return result;
	text[length] = '\0';
	if (text[0] != '/')
		return result;
	const GuestPathOps operations = ops();
	if (!program_marker_link(referrer, text) &&
	    guest_path_from_host(g_paths, operations, text, referrer) <= 0)
		return result;
	size_t size = rt::text_length(text);
	const auto room = static_cast<size_t>(call.args[index + 2]);
	if (size > room)
		size = room;
	const long status = trap_write_program(call.args[index + 1], text, size);
	return status < 0 ? status : static_cast<long>(size);
}

} // namespace

long host_file_type(const char *host_path)
{
	rt::FileStatus status;
	const long result = host_stat(AT_FDCWD, host_path, AT_SYMLINK_NOFOLLOW, &status);
	return result < 0 ? result : static_cast<long>(status.mode & 0170000);
}

int path_dirfd(const TrapEntry &entry, const TrapCall &call, int which)
{
	const uint8_t index = entry.dirfd_arg[which];
	return index == NO_ARG ? AT_FDCWD : static_cast<int>(call.args[index]);
}

bool first_path_follows(const TrapEntry &entry, const TrapCall &call)
{
	const unsigned long flags = entry.flags_arg != NO_ARG
	                                ? static_cast<unsigned long>(call.args[entry.flags_arg])
	                                : 0;
	switch (entry.final_link) {
	case FinalLink::Follow:
		return (flags & entry.toggle_flag) == 0;
	case FinalLink::Keep:
		return entry.toggle_flag != 0 && (flags & entry.toggle_flag) != 0;
	case FinalLink::Open:
		return (flags & O_NOFOLLOW) == 0 && (flags & (O_CREAT | O_EXCL)) != (O_CREAT | O_EXCL);
	case FinalLink::OpenHow: {
		// struct open_how begins with its 64-bit flags; an unreadable
		// one is the kernel's to refuse.
		uint64_t how = 0;
		if (trap_read_program(&how, static_cast<long>(flags), sizeof(how)) < 0)
			return true;
		return (how & O_NOFOLLOW) == 0 && (how & (O_CREAT | O_EXCL)) != (O_CREAT | O_EXCL);
	}
	}
	return true;
}

bool open_for_reading(const TrapEntry &entry, const TrapCall &call, const char **path,
                      bool *close_on_exec)
{
	if (entry.path_args == 0 || entry.flags_arg == NO_ARG ||
	    (entry.final_link != FinalLink::Open && entry.final_link != FinalLink::OpenHow))
		return false;
	uint64_t flags = static_cast<unsigned long>(call.args[entry.flags_arg]);
	if (entry.final_link == FinalLink::OpenHow &&
	    trap_read_program(&flags, call.args[entry.flags_arg], sizeof(flags)) < 0)
		return false;
	// The open flags that leave the file's text aside: a directory, a
	// descriptor for its path only, or a write, which the kernel answers.
	constexpr uint64_t NOT_A_READ = O_ACCMODE | O_DIRECTORY | O_PATH | O_CREAT | O_TRUNC;
	if ((flags & NOT_A_READ) != O_RDONLY)
		return false;
	*path = reinterpret_cast<const char *>(call.args[__builtin_ctz(entry.path_args)]);
	*close_on_exec = (flags & O_CLOEXEC) != 0;
	return true;
}

const View *translate_view()
{
	return g_view;
}

void translate_use_view(const View *view)
{
	g_view = view;
	if (view == nullptr)
		return;
	GuestBindingSlot *const slots[2] = { g_slots[0], g_slots[1] };
	const size_t counts[2] = { SLOT_COUNT, SLOT_COUNT };
	guest_paths_init(&g_paths, view, slots, counts);
}

void translate_prepare(char **envp)
{
	const char *alias = rt::find_variable(envp, "TSLAYER_TRAP_TEST_ALIAS");
	if (alias != nullptr) {
		const size_t length = rt::text_length(alias);
		if (length < sizeof(g_test_alias))
			rt::copy_bytes(g_test_alias, alias, length + 1);
	}
	rt::remove_variable(envp, "TSLAYER_TRAP_TEST_ALIAS");
}

const char *translate_program(const char *host_path)
{
	if (g_view == nullptr || copy_path(g_program, host_path) < 0) {
		g_program[0] = '\0';
		return host_path;
	}
	GuestPathOps operations = ops();
	operations.program = nullptr;
	if (guest_path_from_host(g_paths, operations, g_program, nullptr) < 0) {
		g_program[0] = '\0';
		return host_path;
	}
	return g_program;
}

int translate_to_guest(const char *host, char guest[TRANSLATE_PATH_MAX])
{
	const int status = copy_path(guest, host);
	if (status < 0 || g_view == nullptr)
		return status;
	const int converted = guest_path_from_host(g_paths, ops(), guest, nullptr);
	return converted < 0 ? converted : 0;
}

int guest_to_host(int dirfd, const char *path, bool follow_final, char host[TRANSLATE_PATH_MAX])
{
	GuestPlace place;
	return to_host(dirfd, path, follow_final, host, &place);
}

long translate_link_text(int dirfd, const char *host_link, char text[TRANSLATE_PATH_MAX])
{
	const long length = gate(__NR_readlinkat, dirfd, word(host_link), word(text),
	                         TRANSLATE_PATH_MAX);
	if (length < 0)
		return length;
	if (length >= static_cast<long>(TRANSLATE_PATH_MAX))
		return -ENAMETOOLONG;
	text[length] = '\0';
	if (g_view == nullptr || text[0] != '/' || host_link[0] != '/')
		return length;
	const GuestPathOps operations = ops();
	if (guest_path_from_host(g_paths, operations, text, host_link) <= 0)
		return length;
	return static_cast<long>(rt::text_length(text));
}

int trap_translate_arguments(const TrapEntry &entry, TrapCall *call, TrapScratch *scratch)
{
	if (g_view == nullptr && g_test_alias[0] == '\0')
		return 0;
	if (entry.kind == TrapKind::SocketAddress || entry.kind == TrapKind::SocketCall)
		return g_view != nullptr ? translate_socket(entry, call, scratch) : 0;
	return translate_paths(entry, call, scratch);
}

long trap_translate_result(const TrapEntry &entry, const TrapCall &call, long result)
{
	if (g_view == nullptr || result < 0)
		return result;
	if (entry.kind == TrapKind::Getcwd)
		return guest_cwd(call, result);
	if (entry.kind == TrapKind::Readlink)
		return guest_link(entry, call, result);
	return result;
}
