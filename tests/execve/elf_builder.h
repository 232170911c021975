#ifndef BRISEL_TESTS_EXECVE_ELF_BUILDER_H
#define BRISEL_TESTS_EXECVE_ELF_BUILDER_H

#include <elf.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace elf_builder {

/// One program-header entry. When `data` is not empty, it is placed in the
/// file after the table and `offset` and `filesz` are set to where it lies.
struct Segment {
	uint32_t type = PT_LOAD;
	uint32_t flags = PF_R;
	uint64_t offset = 0;
	uint64_t vaddr = 0;
	uint64_t filesz = 0;
	uint64_t memsz = 0;
	uint64_t align = 0x1000;
	std::string data;
};

/// A PT_LOAD entry.
[[nodiscard]] Segment load(uint64_t vaddr, uint64_t filesz, uint64_t memsz, uint32_t flags = PF_R,
                           uint64_t offset = 0);
/// A PT_INTERP entry whose data is `path` as given (add the NUL yourself).
[[nodiscard]] Segment interp(const std::string &path);
/// An entry of any type with only its type, flags and address set.
[[nodiscard]] Segment other(uint32_t type, uint32_t flags = 0, uint64_t vaddr = 0);

/// A small ELF image: the file header, the program-header table right
/// after it (or at `phoff`), then the data of the segments that carry some.
struct Image {
	uint8_t elf_class = ELFCLASS32;
	uint16_t type = ET_EXEC;
	uint16_t machine = EM_ARM;
	uint64_t entry = 0;
	std::vector<Segment> segments;
	std::optional<uint64_t> phoff;     ///< Default: right after the header.
	std::optional<uint16_t> phentsize; ///< Default: the class's entry size.
	std::optional<uint16_t> phnum;     ///< Default: the number of segments.
	/// The file's exact size: the image is cut, or zero bytes are appended.
	std::optional<size_t> size;

	/// The file's bytes, every field little-endian.
	[[nodiscard]] std::string bytes() const;
	/// Writes the file with `mode`.
	void write(const std::string &path, unsigned mode = 0755) const;
};

/// The smallest executable the launcher takes: ET_EXEC with one loadable,
/// executable segment at 0x10000.
[[nodiscard]] Image tiny_executable();

} // namespace elf_builder

#endif
