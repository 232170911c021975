#include "execve/elf.h"

#include <fcntl.h>
#include <talloc.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "cli/note.h"
#include "contract/load_plan.h"
#include "execve/refusal.h"
#include "lib/fd.h"

namespace {

/// Where the fields of a program-header entry lie, by class.
struct ProgramHeaderLayout {
	size_t entry_size;
	size_t flags;
	size_t offset;
	size_t vaddr;
	size_t filesz;
	size_t memsz;
	bool wide; ///< Addresses, sizes and offsets are 8 bytes.
};

constexpr ProgramHeaderLayout elf32_layout = { 32, 24, 4, 8, 16, 20, false };
constexpr ProgramHeaderLayout elf64_layout = { 56, 4, 8, 16, 32, 40, true };

const ProgramHeaderLayout &layout_of(const uint8_t *elf_header)
{
	return is_elf64(elf_header) ? elf64_layout : elf32_layout;
}

uint64_t load_field(const uint8_t *entry, size_t offset, bool wide)
{
	return wide ? load_le64(entry + offset) : load_le32(entry + offset);
}

} // namespace

size_t mapping_count(const LoadInfo *load_info)
{
	return load_info->mappings == nullptr ? 0 : talloc_array_length(load_info->mappings);
}

void add_to_elf_entry(uint8_t *elf_header, word_t base)
{
	if (is_elf64(elf_header))
		store_le64(elf_header + 24, load_le64(elf_header + 24) + base);
	else
		store_le32(elf_header + 24, load_le32(elf_header + 24) + base);
}

ProgramHeader read_program_header(const uint8_t *elf_header, const uint8_t *program_header)
{
	const ProgramHeaderLayout &layout = layout_of(elf_header);
	return {
		.type = load_le32(program_header),
		.flags = load_le32(program_header + layout.flags),
		.offset = load_field(program_header, layout.offset, layout.wide),
		.vaddr = load_field(program_header, layout.vaddr, layout.wide),
		.filesz = load_field(program_header, layout.filesz, layout.wide),
		.memsz = load_field(program_header, layout.memsz, layout.wide),
	};
}

int open_elf(const char *host_path, uint8_t elf_header[ELF_HEADER_SIZE], LoadRefusal *reason)
{
	UniqueFd fd(open(host_path, O_RDONLY | O_CLOEXEC));
	if (!fd.valid()) {
		const int error = errno;
		refuse(reason, REFUSAL_SYSTEM_ERROR, host_path, nullptr, error);
		return -error;
	}

	const ssize_t count = read(fd.get(), elf_header, ELF_HEADER_SIZE);
	if (count < 0) {
		const int error = errno;
		refuse(reason, error == EISDIR ? REFUSAL_IS_DIRECTORY : REFUSAL_SYSTEM_ERROR, host_path,
		       nullptr, error);
		return -error;
	}

	// A 32-bit header would fit in 52 bytes, but the plan keeps 64. What
	// was read of the magic tells a cut ELF file from anything else.
	const size_t size = static_cast<size_t>(count);
	const bool magic = size > 0 && memcmp(elf_header, ELFMAG, std::min<size_t>(size, SELFMAG)) == 0;
	if (!magic) {
		refuse(reason, REFUSAL_NOT_ELF, host_path);
		return -ENOEXEC;
	}
	if (size < ELF_HEADER_SIZE) {
		refuse(reason, REFUSAL_TRUNCATED_HEADER, host_path);
		return -ENOEXEC;
	}
	if (elf_header[EI_CLASS] != ELFCLASS32 && elf_header[EI_CLASS] != ELFCLASS64) {
		refuse(reason, REFUSAL_UNSUPPORTED_CLASS, host_path);
		return -ENOEXEC;
	}

	return fd.release();
}

namespace {

long read_at(void *, int fd, void *buffer, size_t size, uint64_t offset)
{
	const ssize_t count = pread64(fd, buffer, size, static_cast<off64_t>(offset));
	return count < 0 ? -errno : count;
}

// The walk only reads: the other operations are never called.
int no_open(void *, const char *)
{
	return -ENOENT;
}

void no_close(void *, int)
{
}

int no_interpreter(void *, const char *, char *)
{
	return -ENOENT;
}

struct RawWalk {
	ProgramHeaderStep step;
	const uint8_t *elf_header;
	void *data;
};

int raw_step(const LoadPlanSegment &, const uint8_t *entry, void *data)
{
	const auto &walk = *static_cast<const RawWalk *>(data);
	return walk.step(walk.elf_header, entry, walk.data);
}

} // namespace

int iterate_program_headers(const Tracee *tracee, int fd, const uint8_t *elf_header,
                            ProgramHeaderStep step, void *data)
{
	// The real count of an extended table lives in the first section
	// header, which is not read here.
	if (elf_phnum(elf_header) == PN_XNUM) {
		note(tracee, WARNING, INTERNAL, "%d: big PH tables are not yet supported.", fd);
		return -EOPNOTSUPP;
	}
	if (elf_phentsize(elf_header) != layout_of(elf_header).entry_size) {
		note(tracee, WARNING, INTERNAL, "%d: unsupported size of program header.", fd);
		return -EOPNOTSUPP;
	}
	// The walk of the shared load plan (contract/load_plan.h): a few dozen
	// entries a read, the same statuses.
	static constexpr LoadPlanFiles FILES = { nullptr, no_open, read_at, no_close, no_interpreter };
	RawWalk walk = { step, elf_header, data };
	return load_plan_walk(FILES, fd, elf_header, raw_step, &walk);
}
