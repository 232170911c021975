#include "layer/load.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "lib/fd.h"

namespace {

void *address_of(word_t addr)
{
	return reinterpret_cast<void *>(static_cast<uintptr_t>(addr));
}

int map_anonymous(word_t addr, uint64_t length, int prot, const char *what, Reason *reason)
{
	void *result = mmap(address_of(addr), static_cast<size_t>(length), prot, MAP_PRIVATE | MAP_FIXED | MAP_ANONYMOUS,
	                    -1, 0);
	if (result == MAP_FAILED) {
		const int error = errno;
		set_reason(reason, "cannot map 0x%08x-0x%08llx for %s: %s", addr,
		           static_cast<unsigned long long>(addr + length), what, strerror(error));
		return -error;
	}
	return 0;
}

// Maps one map_file statement. The file part ends at the file's last page:
// touching a page that lies wholly beyond the end of the file raises SIGBUS,
// and the rounding of a segment's end can reach such a page (a segment whose
// data ends at a page boundary at the end of the file gets one more page,
// and its bss lives there). That part gets anonymous zero pages instead,
// which is what the data beyond the end of the file reads as anyway.
int map_from_file(const MapStatement &map, int fd, off_t file_size, const char *path, size_t page_size,
                  Reason *reason)
{
	// Clearing needs write access; every mapping is writable in practice,
	// but nothing here depends on that.
	const int prot = static_cast<int>(map.prot);
	const int prot_while_clearing = map.zero_fill != 0 ? prot | PROT_WRITE : prot;

	const uint64_t file_pages = (static_cast<uint64_t>(file_size) + page_size - 1) / page_size * page_size;
	uint64_t file_length = map.length;
	if (map.offset >= file_pages)
		file_length = 0;
	else if (file_pages - map.offset < file_length)
		file_length = file_pages - map.offset;

	if (file_length > 0) {
		void *result = mmap(address_of(map.addr), static_cast<size_t>(file_length), prot_while_clearing,
		                    MAP_PRIVATE | MAP_FIXED, fd, static_cast<off_t>(map.offset));
		if (result == MAP_FAILED) {
			const int error = errno;
			set_reason(reason, "cannot map 0x%08x-0x%08llx of %s at offset 0x%x: %s", map.addr,
			           static_cast<unsigned long long>(map.addr + file_length), path, map.offset, strerror(error));
			return -error;
		}
	}
	if (file_length < map.length) {
		const int status = map_anonymous(static_cast<word_t>(map.addr + file_length), map.length - file_length,
		                                 prot_while_clearing, path, reason);
		if (status < 0)
			return status;
	}

	if (map.zero_fill == 0)
		return 0;
	auto *end = static_cast<uint8_t *>(address_of(map.addr)) + map.length;
	memset(end - map.zero_fill, 0, map.zero_fill);
#if defined(__arm__)
	// The data and instruction caches are not coherent on ARM: code that
	// shares a page with the cleared bytes must see the new contents.
	if ((prot & PROT_EXEC) != 0)
		__builtin___clear_cache(reinterpret_cast<char *>(end - map.zero_fill), reinterpret_cast<char *>(end));
#endif
	if (prot_while_clearing != prot && mprotect(address_of(map.addr), map.length, prot) != 0) {
		const int error = errno;
		set_reason(reason, "cannot protect 0x%08x-0x%08llx of %s: %s", map.addr,
		           static_cast<unsigned long long>(uint64_t{ map.addr } + map.length), path, strerror(error));
		return -error;
	}
	return 0;
}

int map_image(const LoadScript &script, const ImageStatements &image, size_t page_size, Reason *reason)
{
	UniqueFd fd(open(image.path, O_RDONLY | O_CLOEXEC));
	if (!fd.valid()) {
		const int error = errno;
		set_reason(reason, "cannot open %s: %s", image.path, strerror(error));
		return -error;
	}
	struct stat status;
	if (fstat(fd.get(), &status) != 0) {
		const int error = errno;
		set_reason(reason, "cannot inspect %s: %s", image.path, strerror(error));
		return -error;
	}
	for (size_t i = 0; i < image.map_count; i++) {
		const MapStatement map = map_statement(script, image, i);
		const int result = map.kind == LOAD_MAP_ANON
		                           ? map_anonymous(map.addr, map.length, static_cast<int>(map.prot), image.path, reason)
		                           : map_from_file(map, fd.get(), status.st_size, image.path, page_size, reason);
		if (result < 0)
			return result;
	}
	return 0;
}

} // namespace

int map_load_script(const LoadScript &script, size_t page_size, Reason *reason)
{
	int status = map_image(script, script.program, page_size, reason);
	if (status == 0 && script.has_interpreter)
		status = map_image(script, script.interpreter, page_size, reason);
	if (status < 0 || !script.stack_exec)
		return status;

	// The program starts on this very stack (see main), so that is the
	// mapping to make executable; its later growth keeps the protection. The
	// stack may have grown since the first survey: look again.
	static AddressRange ranges[1024];
	const int count = survey_own_memory(ranges, sizeof(ranges) / sizeof(ranges[0]));
	int marker = 0;
	const AddressRange *stack =
		count < 0 ? nullptr : find_range(ranges, static_cast<size_t>(count), reinterpret_cast<uintptr_t>(&marker));
	if (stack == nullptr) {
		set_reason(reason, "cannot find the stack to make it executable");
		return count < 0 ? count : -EFAULT;
	}
	if (mprotect(reinterpret_cast<void *>(static_cast<uintptr_t>(stack->start)),
	             static_cast<size_t>(stack->end - stack->start), PROT_READ | PROT_WRITE | PROT_EXEC) != 0) {
		const int error = errno;
		set_reason(reason, "cannot make the stack executable: %s", strerror(error));
		return -error;
	}
	return 0;
}
