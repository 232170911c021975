#include "layer/load.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "contract/integers.h"
#include "layer/format.h"
#include "layer/rt.h"

namespace {

int map_anonymous(word_t addr, uint64_t length, int prot, const char *what, Reason *reason)
{
	const int status = rt::map(addr, static_cast<size_t>(length), prot,
	                           MAP_PRIVATE | MAP_FIXED | MAP_ANONYMOUS, -1, 0);
	if (status < 0)
		set_reason(reason, "cannot map 0x%08x-0x%08llx for %s: %s", addr,
		           static_cast<unsigned long long>(addr + length), what, error_text(-status));
	return status;
}

// Maps one map_file statement. The file part ends at the file's last page:
// touching a page that lies wholly beyond the end of the file raises SIGBUS,
// and the rounding of a segment's end can reach such a page (a segment whose
// data ends at a page boundary at the end of the file gets one more page,
// and its bss lives there). That part gets anonymous zero pages instead,
// which is what the data beyond the end of the file reads as anyway.
int map_from_file(const MapStatement &map, int fd, uint64_t file_size, const char *path,
                  size_t page_size, Reason *reason)
{
	// Clearing needs write access; every mapping is writable in practice,
	// but nothing here depends on that.
	const int prot = static_cast<int>(map.prot);
	const int prot_while_clearing = map.zero_fill != 0 ? prot | PROT_WRITE : prot;

	// The page size is a power of two.
	const uint64_t file_pages = (file_size + page_size - 1) & ~static_cast<uint64_t>(page_size - 1);
	uint64_t file_length = map.length;
	if (map.offset >= file_pages)
		file_length = 0;
	else if (file_pages - map.offset < file_length)
		file_length = file_pages - map.offset;

	if (file_length > 0) {
		const int status = rt::map(map.addr, static_cast<size_t>(file_length), prot_while_clearing,
		                           MAP_PRIVATE | MAP_FIXED, fd, map.offset);
		if (status < 0) {
			set_reason(reason, "cannot map 0x%08x-0x%08llx of %s at offset 0x%x: %s", map.addr,
			           static_cast<unsigned long long>(map.addr + file_length), path, map.offset,
			           error_text(-status));
			return status;
		}
	}
	if (file_length < map.length) {
		const int status = map_anonymous(static_cast<word_t>(map.addr + file_length),
		                                 map.length - file_length, prot_while_clearing, path,
		                                 reason);
		if (status < 0)
			return status;
	}

	if (map.zero_fill == 0)
		return 0;
	const uintptr_t end = uintptr_t{ map.addr } + map.length;
	memset(reinterpret_cast<void *>(end - map.zero_fill), 0, map.zero_fill);
	// Code that shares a page with the cleared bytes must see the new
	// contents (the caches of ARM are not coherent).
	if ((prot & PROT_EXEC) != 0)
		rt::clear_instruction_cache(end - map.zero_fill, end);
	if (prot_while_clearing == prot)
		return 0;
	const int status = rt::protect(map.addr, map.length, prot);
	if (status < 0)
		set_reason(reason, "cannot protect 0x%08x-0x%08llx of %s: %s", map.addr,
		           static_cast<unsigned long long>(uint64_t{ map.addr } + map.length), path,
		           error_text(-status));
	return status;
}

// The machine this loader runs on, which is the only one it can start.
#if defined(__x86_64__)
constexpr uint16_t OWN_MACHINE = EM_X86_64;
#elif defined(__arm__)
constexpr uint16_t OWN_MACHINE = EM_ARM;
#elif defined(__aarch64__)
constexpr uint16_t OWN_MACHINE = EM_AARCH64;
#elif defined(__i386__)
constexpr uint16_t OWN_MACHINE = EM_386;
#else
#error "tslayer: unknown machine"
#endif

// Opens an image read-only and checks that it is an ELF file of this
// machine and class.
int open_image(const char *path, OpenImage *image, Reason *reason)
{
	image->fd.reset(rt::open(path, O_RDONLY | O_CLOEXEC));
	if (!image->fd.valid()) {
		const int error = image->fd.get();
		set_reason(reason, "cannot open %s: %s", path, error_text(-error));
		return error;
	}
	const int status = rt::file_size(image->fd.get(), &image->size);
	if (status < 0) {
		set_reason(reason, "cannot inspect %s: %s", path, error_text(-status));
		return status;
	}
	uint8_t header[EI_NIDENT + 4];
	const long got = rt::pread(image->fd.get(), header, sizeof(header), 0);
	if (got != static_cast<long>(sizeof(header)) || memcmp(header, ELFMAG, SELFMAG) != 0) {
		set_reason(reason, "%s is not an ELF file", path);
		return -ENOEXEC;
	}
	const uint16_t machine = load_le16(header + EI_NIDENT + 2);
	if (header[EI_CLASS] != (sizeof(void *) == 8 ? ELFCLASS64 : ELFCLASS32) ||
	    machine != OWN_MACHINE) {
		set_reason(reason, "%s is a program for another machine (class %u, machine %u)", path,
		           header[EI_CLASS], machine);
		return -ENOEXEC;
	}
	return 0;
}

int map_image(const LoadScript &script, const ImageStatements &image, const OpenImage &file,
              size_t page_size, Reason *reason)
{
	for (size_t i = 0; i < image.map_count; i++) {
		const MapStatement map = map_statement(script, image, i);
		const int result = map.kind == LOAD_MAP_ANON
		                       ? map_anonymous(map.addr, map.length, static_cast<int>(map.prot),
		                                       image.path, reason)
		                       : map_from_file(map, file.fd.get(), file.size, image.path, page_size,
		                                       reason);
		if (result < 0)
			return result;
	}
	return 0;
}

} // namespace

int open_load_images(const LoadScript &script, LoadImages *images, Reason *reason)
{
	const int status = open_image(script.program.path, &images->program, reason);
	if (status < 0 || !script.has_interpreter)
		return status;
	return open_image(script.interpreter.path, &images->interpreter, reason);
}

int map_load_script(const LoadScript &script, const LoadImages &images, size_t page_size,
                    Reason *reason)
{
	int status = map_image(script, script.program, images.program, page_size, reason);
	if (status == 0 && script.has_interpreter)
		status = map_image(script, script.interpreter, images.interpreter, page_size, reason);
	if (status < 0 || !script.stack_exec)
		return status;

	// The program starts on this very stack (see main), so that is the
	// mapping to make executable; its later growth keeps the protection. The
	// stack may have grown since the first survey: look again.
	static AddressRange ranges[1024];
	const int count = survey_own_memory(ranges, sizeof(ranges) / sizeof(ranges[0]));
	int marker = 0;
	const AddressRange *stack = count < 0 ? nullptr
	                                      : find_range(ranges, static_cast<size_t>(count),
	                                                   reinterpret_cast<uintptr_t>(&marker));
	if (stack == nullptr) {
		set_reason(reason, "cannot find the stack to make it executable");
		return count < 0 ? count : -EFAULT;
	}
	status = rt::protect(static_cast<uintptr_t>(stack->start),
	                     static_cast<size_t>(stack->end - stack->start),
	                     PROT_READ | PROT_WRITE | PROT_EXEC);
	if (status < 0)
		set_reason(reason, "cannot make the stack executable: %s", error_text(-status));
	return status;
}
