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

/// Takes the decimal digits at `*at` (at least one) and moves past them.
bool take_number(const char **at)
{
	const char *start = *at;
	while (**at >= '0' && **at <= '9')
		(*at)++;
	return *at != start;
}

bool take_text(const char **at, const char *text)
{
	const size_t length = rt::text_length(text);
	if (rt::compare_bytes(*at, text, length) != 0)
		return false;
	*at += length;
	return true;
}

/// Whether the host path is /proc/<pid>/maps or /proc/<pid>/task/<tid>/maps.
bool is_maps_file(const char *path)
{
	const char *at = path;
	if (!take_text(&at, "/proc/") || !take_number(&at))
		return false;
	if (take_text(&at, "/task/") && !take_number(&at))
		return false;
	return rt::same_text(at, "/maps");
}

long write_descriptor(void *context, const char *bytes, size_t size)
{
	return rt::write_all(*static_cast<const int *>(context), bytes, size);
}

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
	if (translate_view() == nullptr || !open_for_reading(entry, call, &path, &close_on_exec) ||
	    path == nullptr || !is_maps_file(path))
		return false;
	const long made = gate(__NR_memfd_create, word("maps"), close_on_exec ? MEMFD_CLOEXEC : 0);
	if (made < 0)
		return false;
	int text = static_cast<int>(made);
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
