/*
 * Tests transfer_load_script, which turns the tracee's load plan, and its interpreter's plan if
 * there is one, into a single datagram. The datagram holds a 1060-byte header with a magic and the
 * total size, then little-endian word statements, then the NUL-terminated paths, then padding.
 * Plans are built directly with plan_builder, so no file is read. Every expected byte is laid out
 * by hand, and the sizes are traced in the comments.
 */
#include <gtest/gtest.h>
#include <talloc.h>

#include <cerrno>
#include <string>
#include <vector>

#include "contract/integers.h"
#include "execve/exit.h"
#include "execve/plan_builder.h"
#include "support/support.h"
#include "tracee/tracee.h"

using plan_builder::anonymous_mapping;
using plan_builder::file_mapping;
using plan_builder::Header;
using plan_builder::make_plan;
using testing_support::le_words;
using testing_support::TestTracee;

namespace {

/// The whole datagram as expected: header, statements, strings, padding.
std::string datagram(size_t buffer_size, const std::vector<word_t> &statements,
                     const std::string &strings_and_padding)
{
	// In these examples only the first 4 bytes and the word at byte 16 of the 1060-byte header are
	// non-zero.
	std::string bytes(1060, '\0');
	bytes.replace(0, 4, "\xaa\x55\xaa\x55");
	bytes.replace(16, 4, le_words({ static_cast<word_t>(buffer_size) }));
	bytes += le_words(statements);
	bytes += strings_and_padding;
	return bytes;
}

std::string as_string(const PUX_DGRAM &dgram)
{
	return std::string(reinterpret_cast<const char *>(dgram.bytes), dgram.size);
}

TEST(TransferLoadScript, ProgramAndInterpreterWorkedExample)
{
	// 3 program mappings and a 14-character path, 2 interpreter mappings
	// and a 17-character path: script_size 1228, S = 33, buffer_size 1262.
	TestTracee tracee;
	Header program_header{ ELFCLASS32, ET_DYN, 0x08000400, 52, 32, 9 };
	// Header fields are class, type, entry, e_phoff, e_phentsize and e_phnum; the start statement
	// below repeats the last three.
	tracee->load_info = make_plan(tracee.get(), "/system/bin/sh", program_header,
	                              { file_mapping(0x08000000, 0x3000, 5, 0),
	                                file_mapping(0x08004000, 0x2000, 3, 0x3000, 0x234),
	                                anonymous_mapping(0x08006000, 0x1000, 3) });
	Header interpreter_header{ ELFCLASS32, ET_DYN, 0x1f000a00, 52, 32, 7 };
	tracee->load_info->interpreter =
		make_plan(tracee->load_info, "/system/bin/ld.so", interpreter_header,
	              { file_mapping(0x1f000000, 0x20000, 5, 0),
	                file_mapping(0x1f021000, 0x2000, 3, 0x20000, 0x10) });

	PUX_DGRAM dgram{};
	ASSERT_EQ(transfer_load_script(tracee.get(), &dgram), 0);

	// Each statement starts with its code. 1 opens the program and 0 the interpreter, each with
	// its path's offset counted from the end of the 1060-byte header: 168 is 42 words of
	// statements, and 183 is 168 + 15. 2 maps a file with address, length, protection, offset and
	// bytes to clear. 3 maps anonymous memory. 6 starts with the interpreter's entry, the
	// program's table address 0x08000000 + 52, the entry size and count, and the program's entry.
	const std::string expected =
		datagram(1262,
	             {
					 1, 168,                                                // open_program
					 2, 0x08000000, 0x3000,     5,          0,       0,     // map_file
					 2, 0x08004000, 0x2000,     3,          0x3000,  0x234, // map_file
					 3, 0x08006000, 0x1000,     3,          0,       0,     // map_anon
					 0, 183,                                                // open_interpreter
					 2, 0x1f000000, 0x20000,    5,          0,       0,     // map_file
					 2, 0x1f021000, 0x2000,     3,          0x20000, 0x10,  // map_file
					 6, 0,          0x1f000a00, 0x08000034, 32,      9,     0x08000400, 0, // start
				 },
	             std::string("/system/bin/sh\0/system/bin/ld.so\0", 33) + std::string(1, '\0'));
	// 1228 bytes of header and statements plus 33 bytes of paths make 1261. 33 % 16 = 1 byte of
	// padding gives 1262, stored at byte 16 as 0x04ee.
	ASSERT_EQ(dgram.size, 1262u);
	EXPECT_EQ(as_string(dgram), expected);
	// Pinned bytes, independent of any helper: the magic and the size.
	EXPECT_EQ(as_string(dgram).substr(0, 4), "\xaa\x55\xaa\x55");
	EXPECT_EQ(as_string(dgram).substr(16, 4), std::string("\xee\x04\x00\x00", 4));
	EXPECT_EQ(as_string(dgram).substr(1228, 15), std::string("/system/bin/sh\0", 15));

	// The buffer belongs to the tracee's talloc context and is exactly the datagram's size.
	EXPECT_EQ(talloc_parent(dgram.bytes), tracee->ctx);
	EXPECT_EQ(talloc_get_size(dgram.bytes), dgram.size);
}

TEST(TransferLoadScript, ProgramAloneWorkedExample)
{
	// A static ET_EXEC program: no open_interpreter, its own entry point;
	// 14-character path: S = 15 and 15 padding bytes.
	TestTracee tracee;
	Header header{ ELFCLASS32, ET_EXEC, 0x00010450, 52, 32, 6 };
	tracee->load_info = make_plan(tracee.get(), "/system/bin/sh", header,
	                              { file_mapping(0x00010000, 0x2000, 5, 0),
	                                file_mapping(0x00021000, 0x1000, 3, 0x1000, 0x80) });

	PUX_DGRAM dgram{};
	ASSERT_EQ(transfer_load_script(tracee.get(), &dgram), 0);
	// 22 statement words make 88 bytes. With no interpreter, no code 0 appears, and the start
	// statement carries the program's own entry 0x00010450 in both entry slots.
	const std::string expected = datagram(
		1178,
		{
			1, 88,     2,    0x00010000, 0x2000, 5,          0,          0,  2, 0x00021000, 0x1000,
			3, 0x1000, 0x80, 6,          0,      0x00010450, 0x00010034, 32, 6, 0x00010450, 0,
		},
		std::string("/system/bin/sh\0", 15) + std::string(15, '\0'));
	EXPECT_EQ(as_string(dgram), expected);
}

TEST(TransferLoadScript, ExecutableStackOfEitherImage)
{
	struct Case {
		bool program;
		bool interpreter;
	};
	// Whichever image asks for an executable stack, a single code 4 is emitted, so all three cases
	// expect the same datagram.
	constexpr Case cases[] = { { false, true }, { true, false }, { true, true } };

	for (const Case &c : cases) {
		TestTracee tracee;
		tracee->load_info = make_plan(tracee.get(), "/p",
		                              Header{ ELFCLASS32, ET_EXEC, 0x8000, 52, 32, 1 },
		                              { file_mapping(0x8000, 0x1000, 5, 0) }, c.program);
		tracee->load_info->interpreter =
			make_plan(tracee->load_info, "/i", Header{ ELFCLASS32, ET_DYN, 0x1f000100, 52, 32, 1 },
		              { file_mapping(0x1f000000, 0x1000, 5, 0) }, c.interpreter);

		PUX_DGRAM dgram{};
		ASSERT_EQ(transfer_load_script(tracee.get(), &dgram), 0);
		// 1060 + 8 + 24 + 8 + 24 + 8 + 32 = 1164; S = 6, 6 padding bytes.
		const std::
			string expected = datagram(1176,
		                               {
										   1, 104, 2,          0x8000,     0x1000, 5, 0,      0,
										   0, 107, 2,          0x1f000000, 0x1000, 5, 0,      0,
										   4, 0, // stack_exec, after the interpreter's mappings
										   6, 0,   0x1f000100, 0x8034,     32,     1, 0x8000, 0,
									   },
		                               std::string("/p\0/i\0", 6) + std::string(6, '\0'));
		EXPECT_EQ(as_string(dgram), expected) << c.program << c.interpreter;
	}
}

TEST(TransferLoadScript, PaddingIsTheRemainderOfTheStringSize)
{
	struct Case {
		size_t path_length;
		size_t padding;
	};
	// S is the path length plus its NUL.
	constexpr Case cases[] = { { 19, 4 }, { 31, 0 }, { 15, 0 }, { 16, 1 }, { 14, 15 }, { 46, 15 } };

	for (const Case &c : cases) {
		TestTracee tracee;
		const std::string path = "/" + std::string(c.path_length - 1, 'x');
		tracee->load_info = make_plan(tracee.get(), path.c_str(),
		                              Header{ ELFCLASS32, ET_EXEC, 0x8000, 52, 32, 1 },
		                              { file_mapping(0x8000, 0x1000, 5, 0) });

		PUX_DGRAM dgram{};
		ASSERT_EQ(transfer_load_script(tracee.get(), &dgram), 0);
		// Header 1060, open_program 8, one map_file 24 and start 32 bytes.
		const size_t script_size = 1060 + 8 + 24 + 32;
		EXPECT_EQ(dgram.size, script_size + c.path_length + 1 + c.padding) << c.path_length;
		EXPECT_EQ(load_le32(dgram.bytes + 16), dgram.size);
		EXPECT_EQ(std::string(reinterpret_cast<char *>(dgram.bytes) + script_size),
		          path); // NUL-terminated in place.
	}
}

TEST(TransferLoadScript, WideHeaderFieldsAreCutToWords)
{
	TestTracee tracee;
	// The entry 0x1'0800'1000 and e_phoff 0x1'0000'0040 keep only their low 32 bits in the
	// statement, so the table address is 0x08000000 + 0x40.
	Header header{ ELFCLASS64, ET_DYN, 0x1'0800'1000, 0x1'0000'0040, 56, 11 };
	tracee->load_info = make_plan(tracee.get(), "/a", header,
	                              { file_mapping(0x08000000, 0x1000, 5, 0) });

	PUX_DGRAM dgram{};
	ASSERT_EQ(transfer_load_script(tracee.get(), &dgram), 0);
	// The start statement follows the 8-byte open and the one 24-byte map_file.
	const size_t start = 1060 + 8 + 24;
	EXPECT_EQ(std::string(reinterpret_cast<char *>(dgram.bytes) + start, 32),
	          le_words({ 6, 0, 0x08001000, 0x08000040, 56, 11, 0x08001000, 0 }));
}

TEST(TransferLoadScript, RefusesPlansWithoutMappingsAndAllocatesNothing)
{
	struct Case {
		const char *name;
		bool program_mappings;
		bool interpreter;
		bool interpreter_mappings;
	};
	constexpr Case cases[] = {
		{ "program without mappings", false, false, false },
		{ "program without mappings, interpreter with", false, true, true },
		{ "interpreter without mappings", true, true, false },
	};

	for (const Case &c : cases) {
		TestTracee tracee;
		std::vector<Mapping> mappings = { file_mapping(0x8000, 0x1000, 5, 0) };
		tracee->load_info = make_plan(tracee.get(), "/p", Header{},
		                              c.program_mappings ? mappings : std::vector<Mapping>{});
		if (c.interpreter)
			tracee->load_info->interpreter = make_plan(tracee->load_info, "/i", Header{},
			                                           c.interpreter_mappings
			                                               ? mappings
			                                               : std::vector<Mapping>{});

		// The block count and the untouched size 12345 show that a refused plan leaves both the
		// caller's datagram and the talloc tree as they were.
		const size_t blocks = talloc_total_blocks(tracee->ctx);
		PUX_DGRAM dgram{ reinterpret_cast<uint8_t *>(&dgram), 12345 };
		EXPECT_EQ(transfer_load_script(tracee.get(), &dgram), -ENOEXEC) << c.name;
		EXPECT_EQ(dgram.size, 12345u) << c.name;
		EXPECT_EQ(talloc_total_blocks(tracee->ctx), blocks) << c.name;
	}

	// A tracee with no plan at all is refused the same way.
	TestTracee tracee;
	PUX_DGRAM dgram{};
	EXPECT_EQ(transfer_load_script(tracee.get(), &dgram), -ENOEXEC);
}

} // namespace
