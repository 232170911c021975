/*
 * Tests the ELF readers against files built with elf_builder, for both 32-bit and 64-bit classes.
 * open_elf opens a file and keeps its first 64 bytes, and the descriptor and those bytes then feed
 * read_program_header and iterate_program_headers, which hands each table entry to a callback.
 * add_to_elf_entry is checked directly on a header buffer. Each file is written to a fresh
 * temporary directory, and anything printed on standard error during a walk is captured and
 * compared as whole text.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "execve/elf.h"
#include "execve/elf_builder.h"
#include "lib/fd.h"
#include "support/support.h"
#include "tracee/tracee.h"

using elf_builder::Image;
using elf_builder::Segment;
using testing_support::CapturedFd;
using testing_support::TempDir;
using testing_support::TestTracee;

namespace {

// One loadable read-and-execute segment at address 0 is enough for open_elf; callers vary only the
// class.
Image small_image(uint8_t elf_class)
{
	Image image;
	image.elf_class = elf_class;
	image.type = ET_DYN;
	image.entry = 0x1234;
	image.segments = { elf_builder::load(0, 0x100, 0x100, PF_R | PF_X) };
	return image;
}

TEST(OpenElf, AcceptsBothClassesAndKeepsTheFirst64Bytes)
{
	// 64 bytes are read for either class, so for a 32-bit file, whose header is 52 bytes, the kept
	// bytes run 12 bytes past the header.
	for (uint8_t elf_class : { ELFCLASS32, ELFCLASS64 }) {
		TempDir dir;
		const Image image = small_image(elf_class);
		image.write(dir / "file");
		const std::string bytes = image.bytes();

		uint8_t header[ELF_HEADER_SIZE];
		const int fd = open_elf((dir / "file").c_str(), header);
		ASSERT_GE(fd, 0) << "class " << int(elf_class);
		UniqueFd guard(fd);
		// The descriptor is left just after the 64 bytes read, and it is close-on-exec and
		// read-only.
		EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 64);
		EXPECT_EQ(std::string(reinterpret_cast<char *>(header), sizeof(header)),
		          bytes.substr(0, 64));
		EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
		EXPECT_EQ(fcntl(fd, F_GETFL) & O_ACCMODE, O_RDONLY);
	}
}

TEST(OpenElf, RefusesWhatIsNotAnElfFileOfEitherClass)
{
	// Every case comes from one valid 32-bit image that is changed in a single byte or cut short,
	// so each case trips one check only.
	const std::string elf32 = small_image(ELFCLASS32).bytes();
	auto with_byte = [&](size_t index, char value) {
		std::string bytes = elf32;
		bytes[index] = value;
		return bytes;
	};
	Image big_endian = small_image(ELFCLASS32);
	big_endian.type = ET_REL; // Neither the type nor the encoding is checked here.
	// The encoding byte is patched after the file is built, so the rest of the file stays
	// little-endian and only EI_DATA says otherwise.
	std::string other_encoding = big_endian.bytes();
	other_encoding[EI_DATA] = ELFDATA2MSB;

	struct Case {
		const char *name;
		std::string content;
		int expected; // 0: accepted.
	};
	// The length limit is 64 bytes for both classes. A complete 52-byte 32-bit header still fails,
	// 63 bytes fail and exactly 64 pass. A script gets -ENOEXEC like any other file that is not
	// ELF.
	const Case cases[] = {
		{ "empty", "", -ENOEXEC },
		{ "one byte", "\x7f", -ENOEXEC },
		{ "a 32-bit header alone (52 bytes)", elf32.substr(0, 52), -ENOEXEC },
		{ "63 bytes", elf32.substr(0, 63), -ENOEXEC },
		{ "exactly 64 bytes", elf32.substr(0, 64), 0 },
		{ "wrong magic", with_byte(3, 'G'), -ENOEXEC },
		{ "class 0", with_byte(EI_CLASS, 0), -ENOEXEC },
		{ "class 3", with_byte(EI_CLASS, 3), -ENOEXEC },
		{ "script", "#!/bin/sh\n" + std::string(100, ' '), -ENOEXEC },
		{ "other encoding and type", other_encoding, 0 },
	};

	for (const Case &c : cases) {
		TempDir dir;
		testing_support::write_file(dir / "file", c.content, 0755);
		uint8_t header[ELF_HEADER_SIZE];
		const int fd = open_elf((dir / "file").c_str(), header);
		// Failures come back as negative errno values, which must not reach UniqueFd as if they
		// were descriptors.
		UniqueFd guard(fd >= 0 ? fd : -1);
		if (c.expected == 0)
			EXPECT_GE(fd, 0) << c.name;
		else
			EXPECT_EQ(fd, c.expected) << c.name;
	}
}

TEST(OpenElf, ReportsOpenAndReadErrors)
{
	TempDir dir;
	uint8_t header[ELF_HEADER_SIZE];
	EXPECT_EQ(open_elf((dir / "missing").c_str(), header), -ENOENT);
	// A directory opens for reading, and -EISDIR comes from reading its header. A path through a
	// regular file fails at the open with -ENOTDIR.
	EXPECT_EQ(open_elf(dir.path().c_str(), header), -EISDIR);
	testing_support::write_file(dir / "file", "x", 0755);
	EXPECT_EQ(open_elf((dir / "file/below").c_str(), header), -ENOTDIR);
}

TEST(ReadProgramHeader, TakesEachFieldAtItsClassOffset)
{
	// Distinct values in every field; the 64-bit ones beyond 32 bits.
	Segment segment = elf_builder::load(0x2'0000'2000, 0x3'0000'3000, 0x4'0000'4000, 0x55667788,
	                                    0x1'0000'1000);
	// The alignment is set but never checked: ProgramHeader is compared on six fields only.
	segment.type = 0x11223344;
	segment.align = 0x5'0000'5000;
	struct Case {
		uint8_t elf_class;
		ProgramHeader expected;
	};
	// elf_builder::load takes the address, file size, memory size, flags and then the offset. The
	// 32-bit row expects the low 32 bits of each value, e.g. 0x1'0000'1000 becomes 0x1000.
	const Case cases[] = {
		{ ELFCLASS64,
		  { 0x11223344, 0x55667788, 0x1'0000'1000, 0x2'0000'2000, 0x3'0000'3000, 0x4'0000'4000 } },
		{ ELFCLASS32, { 0x11223344, 0x55667788, 0x1000, 0x2000, 0x3000, 0x4000 } },
	};
	for (const Case &c : cases) {
		Image image;
		image.elf_class = c.elf_class;
		image.segments = { segment };
		const std::string bytes = image.bytes();
		const auto *data = reinterpret_cast<const uint8_t *>(bytes.data());
		// The builder puts the table right after the ELF header, at byte 64 for ELF64 and byte 52
		// for ELF32. The ELF header pointer tells read_program_header which layout to decode.
		const size_t table = c.elf_class == ELFCLASS64 ? 64 : 52;

		const ProgramHeader header = read_program_header(data, data + table);
		EXPECT_EQ(header.type, c.expected.type);
		EXPECT_EQ(header.flags, c.expected.flags);
		EXPECT_EQ(header.offset, c.expected.offset);
		EXPECT_EQ(header.vaddr, c.expected.vaddr);
		EXPECT_EQ(header.filesz, c.expected.filesz);
		EXPECT_EQ(header.memsz, c.expected.memsz);
	}
}

/// What a walk saw: the type and address of each entry, in call order.
struct Walk {
	std::vector<std::pair<uint32_t, uint64_t>> entries;
	// The default of SIZE_MAX is never reached by an entry count here, so the walk is not stopped.
	size_t stop_after = SIZE_MAX;
	// Returned by the step that reaches stop_after. A non-zero value, such as 7 below, ends the
	// walk and becomes its result.
	int stop_status = 0;
};

// Callback for iterate_program_headers. data carries the Walk, and the entry is decoded with
// read_program_header, so for ELF64 the recorded vaddr has its full width.
int record_entry(const uint8_t *elf_header, const uint8_t *program_header, void *data)
{
	auto *walk = static_cast<Walk *>(data);
	const ProgramHeader header = read_program_header(elf_header, program_header);
	walk->entries.emplace_back(header.type, header.vaddr);
	// The count is taken after the push, so a stop_after of 2 stops on the second entry.
	return walk->entries.size() == walk->stop_after ? walk->stop_status : 0;
}

struct WalkResult {
	int status;
	// Kept because each warning names the descriptor it was printed for. Only the number is used,
	// since the descriptor is closed when walk_bytes returns.
	int fd;
	std::string warnings;
};

/// Opens the file and walks its program headers with `walk`.
WalkResult walk_bytes(const std::string &bytes, Walk &walk)
{
	TempDir dir;
	testing_support::write_file(dir / "file", bytes, 0755);
	uint8_t header[ELF_HEADER_SIZE];
	UniqueFd fd(open_elf((dir / "file").c_str(), header));
	// -999 is no errno value, so a file that open_elf refuses fails every status check instead of
	// passing for a walk error.
	if (!fd.valid())
		return { -999, -1, {} };

	TestTracee tracee;
	// Standard error is captured only around the walk, so warnings holds just what the walk
	// printed.
	CapturedFd capture(2);
	const int status = iterate_program_headers(tracee.get(), fd.get(), header, record_entry, &walk);
	return { status, fd.get(), capture.finish() };
}

WalkResult walk_image(const Image &image, Walk &walk)
{
	return walk_bytes(image.bytes(), walk);
}

Image image_with_entries(uint8_t elf_class, size_t count)
{
	Image image;
	image.elf_class = elf_class;
	// Types count up from 0x60000000 and each address is the entry's index, plus 2^32 for ELF64,
	// so both the order and any cut to 32 bits would show. Offsets and flags are zero.
	for (size_t i = 0; i < count; i++)
		image.segments.push_back(elf_builder::other(static_cast<uint32_t>(0x60000000 + i), 0,
		                                            0x1'0000'0000 * (elf_class == ELFCLASS64) + i));
	return image;
}

TEST(IterateProgramHeaders, VisitsEveryEntryInTableOrder)
{
	for (uint8_t elf_class : { ELFCLASS32, ELFCLASS64 }) {
		Walk walk;
		const WalkResult result = walk_image(image_with_entries(elf_class, 3), walk);
		EXPECT_EQ(result.status, 0);
		EXPECT_EQ(result.warnings, "");
		const uint64_t high = elf_class == ELFCLASS64 ? 0x1'0000'0000 : 0;
		const std::vector<std::pair<uint32_t, uint64_t>> expected = { { 0x60000000, high + 0 },
			                                                          { 0x60000001, high + 1 },
			                                                          { 0x60000002, high + 2 } };
		EXPECT_EQ(walk.entries, expected) << "class " << int(elf_class);
	}
}

TEST(IterateProgramHeaders, EmptyTableIsNotAnError)
{
	Walk walk;
	Image image = image_with_entries(ELFCLASS32, 0);
	image.phoff = 0x7fffffff; // Never used.
	// The file is cut to its 64-byte header. With no entries nothing past it is read, so neither
	// the offset nor the missing table matters.
	image.size = 64;
	EXPECT_EQ(walk_image(image, walk).status, 0);
	EXPECT_TRUE(walk.entries.empty());
}

TEST(IterateProgramHeaders, StepStatusStopsTheWalk)
{
	Walk walk;
	// Of four entries only two are visited, and the step's 7 comes back unchanged.
	walk.stop_after = 2;
	walk.stop_status = 7;
	EXPECT_EQ(walk_image(image_with_entries(ELFCLASS64, 4), walk).status, 7);
	EXPECT_EQ(walk.entries.size(), 2u);
}

TEST(IterateProgramHeaders, RefusesTablesItCannotRead)
{
	// PN_XNUM in e_phnum means the real count is stored elsewhere. That layout is refused with a
	// warning before the entry size is looked at, as the 40-byte case shows.
	Image extended = image_with_entries(ELFCLASS32, 1);
	extended.phnum = PN_XNUM;
	Image extended_and_odd = extended;
	extended_and_odd.phentsize = 40;
	// The entry size must match the class: 32 bytes for ELF32 and 56 for ELF64. Each class is
	// tried with the other class's size.
	Image elf32_wide_entries = image_with_entries(ELFCLASS32, 1);
	elf32_wide_entries.phentsize = 56;
	Image elf64_narrow_entries = image_with_entries(ELFCLASS64, 1);
	elf64_narrow_entries.phentsize = 32;
	Image cut_table = image_with_entries(ELFCLASS32, 3);
	// 52 + 64 + 10 = 126 bytes. Two 32-bit entries fit after the header, while the third would run
	// from byte 116 to 148. So two steps happen, then the short read ends the walk with
	// -EOPNOTSUPP and no warning.
	cut_table.size = 52 + 32 * 2 + 10;
	Image table_past_end = image_with_entries(ELFCLASS64, 1);
	// A table at 0x1000 starts past the end of the 0x800-byte file, so no entry is read at all.
	table_past_end.phoff = 0x1000;
	table_past_end.size = 0x800;
	// Table offsets are used at full width: the real table at offset 64
	// must not be found through the low 32 bits of 0x1'0000'0040.
	std::string table_above_4g = image_with_entries(ELFCLASS64, 1).bytes();
	// e_phoff of an ELF64 header sits at byte 32.
	store_le64(&table_above_4g[32], 0x1'0000'0040);
	std::string unseekable_table = table_above_4g;
	// Read as a signed file offset this value is negative, and the walk returns -EINVAL for it
	// instead of the -EOPNOTSUPP of a short read.
	store_le64(&unseekable_table[32], 0x8000'0000'0000'0040);

	// Each warning follows a prefix that names the descriptor, so the expected text is finished
	// with result.fd inside the loop.
	const std::string big = ": big PH tables are not yet supported.\n";
	const std::string odd = ": unsupported size of program header.\n";
	struct Case {
		const char *name;
		std::string bytes;
		int status;
		const std::string *warning; // After "brisel warning: <fd>".
		size_t steps;
	};
	const Case cases[] = {
		{ "PN_XNUM", extended.bytes(), -EOPNOTSUPP, &big, 0 },
		{ "PN_XNUM comes before the entry size", extended_and_odd.bytes(), -EOPNOTSUPP, &big, 0 },
		{ "ELF32 with 56-byte entries", elf32_wide_entries.bytes(), -EOPNOTSUPP, &odd, 0 },
		{ "ELF64 with 32-byte entries", elf64_narrow_entries.bytes(), -EOPNOTSUPP, &odd, 0 },
		{ "table cut short", cut_table.bytes(), -EOPNOTSUPP, nullptr, 2 },
		{ "table past the end", table_past_end.bytes(), -EOPNOTSUPP, nullptr, 0 },
		{ "table above 4 GiB", table_above_4g, -EOPNOTSUPP, nullptr, 0 },
		{ "table beyond any seek", unseekable_table, -EINVAL, nullptr, 0 },
	};

	for (const Case &c : cases) {
		Walk walk;
		const WalkResult result = walk_bytes(c.bytes, walk);
		EXPECT_EQ(result.status, c.status) << c.name;
		const std::string expected = c.warning == nullptr
		                                 ? ""
		                                 : "brisel warning: " + std::to_string(result.fd) +
		                                       *c.warning;
		EXPECT_EQ(result.warnings, expected) << c.name;
		// steps counts the entries handed to the callback before the failure.
		EXPECT_EQ(walk.entries.size(), c.steps) << c.name;
	}
}

// e_entry is at byte 24 in both classes, but it is 4 bytes wide in ELF32 and 8 in ELF64.
TEST(AddToElfEntry, AddsAtTheClassWidth)
{
	uint8_t header[ELF_HEADER_SIZE] = {};
	header[EI_CLASS] = ELFCLASS32;
	store_le32(header + 24, 0xfffff000);
	// The next 32-bit word is filled to show that the ELF32 addition writes no further than its 4
	// bytes.
	store_le32(header + 28, 0xaaaaaaaa);
	add_to_elf_entry(header, 0x2000);
	EXPECT_EQ(load_le32(header + 24), 0x1000u); // Wraps at 32 bits.
	EXPECT_EQ(load_le32(header + 28), 0xaaaaaaaau);

	// Changing the class byte alone changes the width: 0xfffff000 + 0x2000 = 0x1'0000'1000 is now
	// kept whole.
	header[EI_CLASS] = ELFCLASS64;
	store_le64(header + 24, 0xfffff000);
	add_to_elf_entry(header, 0x2000);
	EXPECT_EQ(load_le64(header + 24), 0x1'0000'1000u); // Carries into the high word.
}

} // namespace
