/*
 * Gives Mapping records equality and readable printing for gtest expectations. It also builds
 * LoadInfo plans straight from header values and mapping lists, so tests can place and script a
 * plan without an ELF file. make_plan writes only the ELF header bytes that Header names, at their
 * 32- or 64-bit offsets. It leaves every other plan field zero apart from the paths, the mappings
 * and the stack flag.
 */
#ifndef BRISEL_TESTS_EXECVE_PLAN_BUILDER_H
#define BRISEL_TESTS_EXECVE_PLAN_BUILDER_H

#include <elf.h>
#include <talloc.h>

#include <cstdint>
#include <ostream>
#include <vector>

#include "execve/elf.h"

// Comparison and printing of mapping records for expectations.

inline bool operator==(const Mapping &a, const Mapping &b)
{
	// Every field takes part, so records that differ only in fd, flags or zero fill do not compare
	// equal.
	return a.addr == b.addr && a.length == b.length && a.zero_fill == b.zero_fill &&
	       a.prot == b.prot && a.flags == b.flags && a.fd == b.fd && a.offset == b.offset;
}

inline std::ostream &operator<<(std::ostream &out, const Mapping &m)
{
	// Addresses, sizes and flags print in hex and fd in decimal; the final std::dec leaves the
	// stream in decimal for later output.
	return out << std::hex << "{addr 0x" << m.addr << " length 0x" << m.length << " zero_fill 0x"
	           << m.zero_fill << " prot " << m.prot << " flags 0x" << m.flags << " fd " << std::dec
	           << m.fd << std::hex << " offset 0x" << m.offset << "}" << std::dec;
}

namespace plan_builder {

/// The header fields a placed plan and the load script use.
struct Header {
	uint8_t elf_class = ELFCLASS32;
	uint16_t type = ET_DYN;
	uint64_t entry = 0;
	// 52 is the size of a 32-bit ELF header, so by default the program headers follow it directly.
	uint64_t phoff = 52;
	uint16_t phentsize = 32;
	uint16_t phnum = 0;
};

/// A file-backed mapping record.
[[nodiscard]] inline Mapping file_mapping(word_t addr, word_t length, word_t prot, word_t offset,
                                          word_t zero_fill = 0)
{
	return { addr, length, zero_fill, prot, 0x12, -1, offset };
}

/// An anonymous mapping record.
[[nodiscard]] inline Mapping anonymous_mapping(word_t addr, word_t length, word_t prot)
{
	return { addr, length, 0, prot, 0x32, -1, 0 };
}

/// The mapping records of `plan`, in order.
[[nodiscard]] inline std::vector<Mapping> mappings_of(const LoadInfo *plan)
{
	// The copy spans mapping_count(plan) records starting at the plan's array.
	return std::vector<Mapping>(plan->mappings, plan->mappings + mapping_count(plan));
}

/// A plan made directly, without any file: a child of `parent`.
inline LoadInfo *make_plan(void *parent, const char *host_path, const Header &header,
                           const std::vector<Mapping> &mappings, bool executable_stack = false)
{
	LoadInfo *plan = talloc_zero(parent, LoadInfo);
	plan->host_path = talloc_strdup(plan, host_path);
	plan->user_path = talloc_strdup(plan, host_path);
	// An empty list leaves mappings null, the same state that a file without load segments yields.
	if (!mappings.empty()) {
		plan->mappings = talloc_array(plan, Mapping, mappings.size());
		for (size_t i = 0; i < mappings.size(); i++)
			plan->mappings[i] = mappings[i];
	}
	plan->elf_header[0] = ELFMAG0;
	plan->elf_header[1] = ELFMAG1;
	plan->elf_header[2] = ELFMAG2;
	plan->elf_header[3] = ELFMAG3;
	plan->elf_header[EI_CLASS] = header.elf_class;
	const bool wide = header.elf_class == ELFCLASS64;
	// Offsets follow the ELF header layout: e_type at 16 and e_entry at 24, then e_phoff at 28
	// (32-bit) or 32 (64-bit), and e_phentsize/e_phnum at 42/44 or 54/56.
	store_le16(plan->elf_header + 16, header.type);
	if (wide) {
		store_le64(plan->elf_header + 24, header.entry);
		store_le64(plan->elf_header + 32, header.phoff);
	} else {
		store_le32(plan->elf_header + 24, static_cast<uint32_t>(header.entry));
		store_le32(plan->elf_header + 28, static_cast<uint32_t>(header.phoff));
	}
	store_le16(plan->elf_header + (wide ? 54 : 42), header.phentsize);
	store_le16(plan->elf_header + (wide ? 56 : 44), header.phnum);
	plan->executable_stack = executable_stack;
	return plan;
}

} // namespace plan_builder

#endif
