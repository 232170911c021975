/*
 * When the trapped call opens /proc/<pid>/maps or a task's maps for reading and a translation view
 * exists, the real file is opened, its text copied by copy_maps_text into a memfd with each path
 * turned by translate_to_guest, and the memfd, rewound, becomes the call's answer. False lets the
 * kernel serve the call unchanged; true carries a descriptor or a negative errno.
 */
#include "layer/proc_maps.h"

#include <asm/unistd.h>
#include <linux/fcntl.h>

#include <cerrno>

#include "layer/gate.h"
#include "layer/maps_line.h"
#include "layer/rt.h"
#include "layer/translate.h"

using namespace gate_call;

namespace {

// memfd_create's flag, the same on every machine (linux/memfd.h).
constexpr long MEMFD_CLOEXEC = 1;

// Sink of copy_maps_text: `context` points at the memfd's int descriptor.
long write_descriptor(void *context, const char *bytes, size_t size)
{
	return rt::write_all(*static_cast<const int *>(context), bytes, size);
}

// translate_to_guest takes no size, so a buffer shorter than TRANSLATE_PATH_MAX is refused.
int to_guest(void *, const char *host, char *out, size_t size)
{
	if (size < TRANSLATE_PATH_MAX)
		return -ENAMETOOLONG;
	return translate_to_guest(host, out);
}

} // namespace

bool proc_maps_open_call(const TrapEntry &entry, const TrapCall &call, long *result)
{
	const char *path = nullptr;
	bool close_on_exec = false;
	char pid[16];
	bool task = false;
	if (translate_view() == nullptr || !open_for_reading(entry, call, &path, &close_on_exec) ||
	    path == nullptr || !proc_process_file(path, "maps", pid, &task))
		return false;
	// A memfd that cannot be made returns false, leaving the call to the kernel.
	const long made = gate(__NR_memfd_create, word("maps"), close_on_exec ? MEMFD_CLOEXEC : 0);
	if (made < 0)
		return false;
	int text = static_cast<int>(made);
	// A failure to open the real file is the call's own answer, returned as its errno.
	const long opened = gate(__NR_openat, AT_FDCWD, word(path), O_RDONLY | O_CLOEXEC);
	if (opened < 0) {
		gate(__NR_close, text);
		*result = opened;
		return true;
	}
	int maps = static_cast<int>(opened);
	char buffer[8192];
	const MapsCopy copy = {
		read_maps_descriptor, &maps, write_descriptor, &text, to_guest, nullptr
	};
	long status = copy_maps_text(copy, buffer, sizeof(buffer));
	gate(__NR_close, maps);
	// Writing left the offset at the end; the reader must start at byte 0.
	if (status == 0)
		status = gate(__NR_lseek, text, 0, 0 /* SEEK_SET */);
	if (status < 0) {
		gate(__NR_close, text);
		*result = status;
		return true;
	}
	*result = text;
	return true;
}
