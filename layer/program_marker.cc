#include "layer/program_marker.h"

// Only the kernel's own headers: the numbers and layouts are those of the
// machine the loader is built for.
#include <asm/unistd.h>
#include <linux/fcntl.h>
#include <linux/mman.h>

#include <cerrno>

#include "contract/load_script.h"
#include "layer/exec.h"
#include "layer/format.h"
#include "layer/gate.h"
#include "layer/maps_line.h"
#include "layer/rt.h"

// Everything after the placing runs in the SIGSYS handler, through the gate.
using namespace gate_call;

namespace {

/// The bytes of the maps text read at once; a longer line (a path of
/// thousands of bytes) is given up on.
constexpr size_t MAPS_CHUNK = 8192;

/// The inode of `path` (its final link followed), or 0.
uint64_t inode_of(const char *path)
{
	rt::FileStatus status;
	return host_stat(AT_FDCWD, path, 0, &status) < 0 ? 0 : status.inode;
}

/// The host path of the program marked in the maps text of process `pid`
/// into `host`, with `*deleted`; false when there is no sure one.
bool marked_program(const char *pid, char host[TRANSLATE_PATH_MAX], bool *deleted)
{
	char maps_path[48] = "/proc/";
	size_t length = 6;
	rt::copy_bytes(maps_path + length, pid, rt::text_length(pid));
	length += rt::text_length(pid);
	rt::copy_bytes(maps_path + length, "/maps", 6);
	int fd = static_cast<int>(
		gate(__NR_openat, AT_FDCWD, word(maps_path), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
	if (fd < 0)
		return false;
	char buffer[MAPS_CHUNK];
	const long line_length = find_maps_line(read_maps_descriptor, &fd, PROGRAM_MARKER_ADDRESS,
	                                        buffer, sizeof(buffer));
	gate(__NR_close, fd);
	MapsLine line;
	if (line_length <= 0 || !parse_maps_line(buffer, static_cast<size_t>(line_length), &line))
		return false;
	// The loader's mark: the first page of a file, PROT_NONE.
	if (rt::compare_bytes(line.perms, "---p", 4) != 0 || line.offset != 0)
		return false;
	const long decoded = maps_file_path(line, true, host, TRANSLATE_PATH_MAX, deleted);
	if (decoded < 0)
		return false;
	const long raw = maps_file_path(line, false, host + decoded + 1,
	                                TRANSLATE_PATH_MAX - static_cast<size_t>(decoded) - 1, deleted);
	if (raw == decoded)
		return true;
	// A newline and the four bytes "\012" look alike in maps: the file
	// that is there with the line's inode decides, when there is one.
	if (*deleted || line.inode == 0)
		return false;
	if (inode_of(host) == line.inode)
		return true;
	if (raw < 0 || inode_of(host + decoded + 1) != line.inode)
		return false;
	rt::move_bytes(host, host + decoded + 1, static_cast<size_t>(raw) + 1);
	return true;
}

} // namespace

int program_marker_place(int fd, size_t page_size)
{
	uintptr_t mapped = 0;
	// No MAP_FIXED: an address already taken is left alone (the kernel
	// picks another one, given back at once).
	const int status = rt::map(PROGRAM_MARKER_ADDRESS, page_size, PROT_NONE, MAP_PRIVATE, fd, 0,
	                           &mapped);
	if (status < 0)
		return status;
	if (mapped != PROGRAM_MARKER_ADDRESS) {
		(void)gate(__NR_munmap, static_cast<long>(mapped), page_size);
		return -EEXIST;
	}
	return 0;
}

bool program_marker_link(const char *host_link, char text[TRANSLATE_PATH_MAX])
{
	char pid[16];
	bool task = false;
	if (!proc_process_file(host_link, "exe", pid, &task))
		return false;
	// The own program's link is answered by the translation already.
	char own[16] = "";
	append_number(own, sizeof(own), static_cast<uint64_t>(gate(__NR_getpid)));
	if (!task && rt::same_text(pid, own))
		return false;

	// Only a process that runs this very loader.
	if (!rt::same_text(exec_loader_path(), text))
		return false;

	char host[TRANSLATE_PATH_MAX];
	bool deleted = false;
	if (!marked_program(pid, host, &deleted))
		return false;
	char guest[TRANSLATE_PATH_MAX];
	if (translate_to_guest(host, guest) < 0)
		return false;
	constexpr char DELETED[] = " (deleted)";
	const size_t length = rt::text_length(guest);
	if (deleted && length + sizeof(DELETED) > TRANSLATE_PATH_MAX)
		return false;
	rt::copy_bytes(text, guest, length + 1);
	if (deleted)
		rt::copy_bytes(text + length, DELETED, sizeof(DELETED));
	return true;
}
