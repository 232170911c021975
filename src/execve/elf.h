#ifndef BRISEL_EXECVE_ELF_H
#define BRISEL_EXECVE_ELF_H

#include <elf.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "contract/arch.h"
#include "contract/integers.h"

struct Tracee;
struct LoadRefusal;

/// Bytes of the file header kept in a plan: an ELF64 header, or an ELF32
/// header followed by whatever the file holds in the next 12 bytes.
inline constexpr size_t ELF_HEADER_SIZE = 64;
/// Largest program-header entry read (the ELF64 one).
inline constexpr size_t PROGRAM_HEADER_MAX_SIZE = 56;

/// Mapping flags as the target's mmap takes them, whatever the host's values.
inline constexpr word_t MAPPING_FILE_FLAGS = 0x12;      ///< MAP_PRIVATE | MAP_FIXED
inline constexpr word_t MAPPING_ANONYMOUS = 0x20;       ///< MAP_ANONYMOUS
inline constexpr word_t MAPPING_ANONYMOUS_FLAGS = 0x32; ///< MAP_PRIVATE | MAP_FIXED | MAP_ANONYMOUS

/// One memory mapping for the layer loader.
struct Mapping {
	word_t addr;      ///< Start, page aligned.
	word_t length;    ///< Bytes to map, a multiple of the page size.
	word_t zero_fill; ///< Bytes right after the segment's file data to clear; 0 when anonymous.
	word_t prot;      ///< PROT_READ, PROT_WRITE, PROT_EXEC combined.
	word_t flags;     ///< MAPPING_FILE_FLAGS, or MAPPING_ANONYMOUS_FLAGS.
	int32_t fd;       ///< Always -1: the layer loader opens the file itself.
	word_t offset;    ///< File offset of the first mapped byte, page aligned; 0 when anonymous.
};

/// The load plan of one ELF image, talloc name "LoadInfo".
struct LoadInfo {
	char *host_path; ///< The file opened and read; child of the plan.
	char *user_path; ///< The same file as the guest names it; child of the plan.
	/// One or two entries per PT_LOAD, in program-header order; talloc name
	/// "Mapping", child of the plan; nullptr until the first PT_LOAD. The
	/// count is the talloc element count (mapping_count).
	Mapping *mappings;
	uint8_t elf_header[ELF_HEADER_SIZE]; ///< As read; class byte at EI_CLASS.
	bool executable_stack;               ///< A PT_GNU_STACK header has PF_X.
	LoadInfo *interpreter;               ///< Plan of the PT_INTERP file, child of this plan.
};

static_assert(std::is_trivially_destructible_v<Mapping>);
static_assert(std::is_trivially_destructible_v<LoadInfo>);

/// Number of entries of `load_info->mappings`.
[[nodiscard]] size_t mapping_count(const LoadInfo *load_info);

// Field access by class. Every field is read at its class's offset through
// the little-endian accessors; the header must have passed open_elf (class
// byte 1 or 2). 64-bit fields are returned at full width: callers reduce
// them to a word where the plan stores one.

[[nodiscard]] inline bool is_elf64(const uint8_t *elf_header)
{
	return elf_header[EI_CLASS] == ELFCLASS64;
}

[[nodiscard]] inline uint16_t elf_type(const uint8_t *elf_header)
{
	return load_le16(elf_header + 16);
}

[[nodiscard]] inline uint64_t elf_entry(const uint8_t *elf_header)
{
	return is_elf64(elf_header) ? load_le64(elf_header + 24) : load_le32(elf_header + 24);
}

[[nodiscard]] inline uint64_t elf_phoff(const uint8_t *elf_header)
{
	return is_elf64(elf_header) ? load_le64(elf_header + 32) : load_le32(elf_header + 28);
}

[[nodiscard]] inline uint16_t elf_phentsize(const uint8_t *elf_header)
{
	return load_le16(elf_header + (is_elf64(elf_header) ? 54 : 42));
}

[[nodiscard]] inline uint16_t elf_phnum(const uint8_t *elf_header)
{
	return load_le16(elf_header + (is_elf64(elf_header) ? 56 : 44));
}

/// Adds `base` to e_entry in place: 32-bit addition for ELFCLASS32, 64-bit
/// addition on the 8-byte field for ELFCLASS64.
void add_to_elf_entry(uint8_t *elf_header, word_t base);

/// The fields of one program-header entry that load plans use.
struct ProgramHeader {
	uint32_t type;
	uint32_t flags;
	uint64_t offset;
	uint64_t vaddr;
	uint64_t filesz;
	uint64_t memsz;
};

/// Decodes an entry of the file whose header is `elf_header`.
[[nodiscard]] ProgramHeader read_program_header(const uint8_t *elf_header,
                                                const uint8_t *program_header);

/// Opens `host_path` read-only and reads its first 64 bytes into
/// `elf_header`. Returns the descriptor, positioned after those bytes, or
/// -errno of open or read, or -ENOEXEC when fewer than 64 bytes were read,
/// the ELF magic is missing or the class is neither ELFCLASS32 nor
/// ELFCLASS64. Nothing else of the header is checked here. The cause of a
/// failure is recorded in `reason` when one is given.
[[nodiscard]] int open_elf(const char *host_path, uint8_t elf_header[ELF_HEADER_SIZE],
                           LoadRefusal *reason = nullptr);

/// One step of the program-header walk: returns 0 to go on, anything else
/// stops the walk with that status.
using ProgramHeaderStep = int (*)(const uint8_t *elf_header, const uint8_t *program_header,
                                  void *data);

/// Calls `step` for each program-header entry of the file open as `fd`, in
/// table order. Returns 0 (also for an empty table), -errno of the seek or of
/// a read, -EOPNOTSUPP for PN_XNUM, for an entry size other than the class's
/// (both with a warning) and for a short read, or the first non-zero status
/// of `step`.
[[nodiscard]] int iterate_program_headers(const Tracee *tracee, int fd, const uint8_t *elf_header,
                                          ProgramHeaderStep step, void *data);

#endif
