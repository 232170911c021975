#include "layer/memory_file.h"

#include <asm/unistd.h>
#include <linux/fcntl.h>

#include <cerrno>

#include "layer/gate.h"

using namespace gate_call;

namespace {

// memfd_create's flag, the same on every machine (linux/memfd.h).
constexpr long MEMFD_CLOEXEC = 1;

// What every pipe holds, whatever the limits on pipes: one page.
constexpr size_t PIPE_ROOM_ALWAYS = 4096;

} // namespace

long memory_file(const char *name, size_t size, bool close_on_exec, long *write_fd)
{
	const long fd = gate(__NR_memfd_create, word(name), close_on_exec ? MEMFD_CLOEXEC : 0);
	if (fd >= 0) {
		*write_fd = fd;
		return fd;
	}
	if (fd != -ENOSYS && fd != -EPERM && fd != -EACCES)
		return fd;
	int ends[2];
	const long made = gate(__NR_pipe2, word(ends), O_CLOEXEC);
	if (made < 0)
		return made;
	// A pipe holds a page at the least; more is asked for. The kernel
	// rounds the room up to pages and refuses more than
	// /proc/sys/fs/pipe-max-size to an unprivileged process.
	long status = 0;
	if (size > PIPE_ROOM_ALWAYS) {
		const long room = gate(FCNTL, ends[0], F_SETPIPE_SZ, static_cast<long>(size));
		status = room >= static_cast<long>(size) ? 0 : (room < 0 ? room : -ENOMEM);
	}
	if (status == 0 && !close_on_exec)
		status = gate(FCNTL, ends[0], F_SETFD, 0);
	if (status < 0) {
		gate(__NR_close, ends[0]);
		gate(__NR_close, ends[1]);
		return status;
	}
	*write_fd = ends[1];
	return ends[0];
}
