/*
 * Tests compute_load_addresses, which places the program and its interpreter. A
 * position-independent image whose mappings start at 0 is moved to a fixed base, 0x08000000 for
 * the program and 0x1f000000 for the interpreter. Its e_entry moves by the same amount, at the
 * width of its class. Plans come from plan_builder, and results are read back through mappings_of
 * and elf_entry.
 */
#include <gtest/gtest.h>
#include <talloc.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "execve/elf.h"
#include "execve/enter.h"
#include "execve/plan_builder.h"
#include "support/support.h"
#include "tracee/tracee.h"

using plan_builder::anonymous_mapping;
using plan_builder::file_mapping;
using plan_builder::Header;
using plan_builder::make_plan;
using plan_builder::mappings_of;
using testing_support::TestTracee;

namespace {

// Three mappings from address 0: code, data with a tail to clear, and anonymous memory.
const std::vector<Mapping> at_zero = {
	file_mapping(0, 0x2000, 5, 0),
	file_mapping(0x3000, 0x1000, 3, 0x2000, 0x100),
	anonymous_mapping(0x4000, 0x3000, 3),
};

// Shifts only the addresses; lengths, protections, offsets and clear sizes are expected to stay.
std::vector<Mapping> moved(const std::vector<Mapping> &mappings, word_t base)
{
	std::vector<Mapping> result = mappings;
	for (Mapping &mapping : result)
		mapping.addr += base;
	return result;
}

TEST(ComputeLoadAddresses, PlacesPositionIndependentImagesAtZero)
{
	struct Case {
		const char *name;
		Header header;
		std::vector<Mapping> mappings;
		bool moves;
		uint64_t entry_after; // Full width, as the header holds it.
	};
	const std::vector<Mapping> elsewhere = moved(at_zero, 0x40000);
	// Only ET_DYN starting at 0 moves. An ET_DYN already at 0x40000 and an ET_EXEC at 0 keep their
	// addresses and entries. In the carry cases 0xf900'0000 + 0x0800'0000 = 0x1'0100'0000, which
	// ELF64 keeps and ELF32 cuts to 0x0100'0000.
	const Case cases[] = {
		{ "ET_DYN at 0", { ELFCLASS32, ET_DYN, 0x1f00, 52, 32, 3 }, at_zero, true, 0x08001f00 },
		{ "ET_DYN at 0, 64-bit",
		  { ELFCLASS64, ET_DYN, 0x1f00, 64, 56, 3 },
		  at_zero,
		  true,
		  0x08001f00 },
		// The 64-bit addition carries into the high word; the 32-bit one wraps.
		{ "64-bit entry carries",
		  { ELFCLASS64, ET_DYN, 0xf900'0000, 64, 56, 3 },
		  at_zero,
		  true,
		  0x1'0100'0000 },
		{ "32-bit entry wraps",
		  { ELFCLASS32, ET_DYN, 0xf900'0000, 52, 32, 3 },
		  at_zero,
		  true,
		  0x0100'0000 },
		{ "ET_DYN elsewhere",
		  { ELFCLASS32, ET_DYN, 0x41f00, 52, 32, 3 },
		  elsewhere,
		  false,
		  0x41f00 },
		{ "ET_EXEC at 0", { ELFCLASS32, ET_EXEC, 0x1f00, 52, 32, 3 }, at_zero, false, 0x1f00 },
	};

	for (const Case &c : cases) {
		TestTracee tracee;
		tracee->load_info = make_plan(tracee.get(), "/p", c.header, c.mappings);
		ASSERT_EQ(compute_load_addresses(tracee.get()), 0) << c.name;
		EXPECT_EQ(mappings_of(tracee->load_info),
		          c.moves ? moved(c.mappings, 0x08000000) : c.mappings)
			<< c.name;
		EXPECT_EQ(elf_entry(tracee->load_info->elf_header), c.entry_after) << c.name;
		// Nothing but e_entry changes in the header.
		LoadInfo *fresh = make_plan(tracee.get(), "/p", c.header, c.mappings);
		// A fresh plan given the same entry shift must match byte for byte, so any other change to
		// the header would show.
		add_to_elf_entry(fresh->elf_header, static_cast<word_t>(c.entry_after - c.header.entry));
		EXPECT_EQ(memcmp(fresh->elf_header, tracee->load_info->elf_header, ELF_HEADER_SIZE), 0)
			<< c.name;
	}
}

TEST(ComputeLoadAddresses, InterpreterGetsItsOwnBase)
{
	struct Case {
		const char *name;
		uint16_t program_type;
		uint16_t interpreter_type;
		word_t program_base;
		word_t interpreter_base;
	};
	// Each image is judged on its own type: an ET_EXEC on either side keeps base 0 while the other
	// still moves.
	constexpr Case cases[] = {
		{ "both position independent", ET_DYN, ET_DYN, 0x08000000, 0x1f000000 },
		{ "fixed program", ET_EXEC, ET_DYN, 0, 0x1f000000 },
		{ "fixed interpreter", ET_DYN, ET_EXEC, 0x08000000, 0 },
	};
	for (const Case &c : cases) {
		TestTracee tracee;
		tracee->load_info = make_plan(tracee.get(), "/p",
		                              Header{ ELFCLASS32, c.program_type, 0x100, 52, 32, 3 },
		                              at_zero);
		tracee->load_info->interpreter = make_plan(tracee->load_info, "/i",
		                                           Header{ ELFCLASS32, c.interpreter_type, 0x200,
		                                                   52, 32, 3 },
		                                           at_zero);

		ASSERT_EQ(compute_load_addresses(tracee.get()), 0) << c.name;
		EXPECT_EQ(mappings_of(tracee->load_info), moved(at_zero, c.program_base)) << c.name;
		EXPECT_EQ(elf_entry(tracee->load_info->elf_header), 0x100 + c.program_base) << c.name;
		const LoadInfo *interpreter = tracee->load_info->interpreter;
		EXPECT_EQ(mappings_of(interpreter), moved(at_zero, c.interpreter_base)) << c.name;
		EXPECT_EQ(elf_entry(interpreter->elf_header), 0x200 + c.interpreter_base) << c.name;
	}
}

TEST(ComputeLoadAddresses, RefusesPlansWithoutMappingsAndChangesNothing)
{
	struct Case {
		const char *name;
		bool program_mappings;
		bool interpreter_mappings;
	};
	constexpr Case cases[] = {
		{ "program without mappings", false, true },
		{ "interpreter without mappings", true, false },
	};
	for (const Case &c : cases) {
		TestTracee tracee;
		const Header header{ ELFCLASS32, ET_DYN, 0x100, 52, 32, 3 };
		// If either plan lacks mappings, the whole computation is refused before anything moves.
		// Even when only the interpreter has none, the program's mappings and entry 0x100 stay as
		// they were.
		tracee->load_info = make_plan(tracee.get(), "/p", header,
		                              c.program_mappings ? at_zero : std::vector<Mapping>{});
		tracee->load_info->interpreter = make_plan(tracee->load_info, "/i", header,
		                                           c.interpreter_mappings ? at_zero
		                                                                  : std::vector<Mapping>{});

		EXPECT_EQ(compute_load_addresses(tracee.get()), -ENOEXEC) << c.name;
		EXPECT_EQ(mappings_of(tracee->load_info),
		          c.program_mappings ? at_zero : std::vector<Mapping>{})
			<< c.name;
		EXPECT_EQ(elf_entry(tracee->load_info->elf_header), 0x100u) << c.name;
		EXPECT_EQ(mappings_of(tracee->load_info->interpreter),
		          c.interpreter_mappings ? at_zero : std::vector<Mapping>{})
			<< c.name;
	}

	// A tracee with no plan at all is refused too.
	TestTracee tracee;
	EXPECT_EQ(compute_load_addresses(tracee.get()), -ENOEXEC);
}

} // namespace
