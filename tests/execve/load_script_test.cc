/*
 * Drives the launch steps on ELF images written into a guest root, then compares the resulting
 * datagram with the expected bytes. Each test puts a talloc-zeroed LoadInfo under the tracee as
 * tracee->load_info. It then calls extract_load_info, compute_load_addresses and
 * transfer_load_script in that order. The last two receive only the tracee, so they reach the plan
 * through it. The first test places a position-independent program and its interpreter; the second
 * shows that a file with no load segment is refused with -ENOEXEC.
 */
#include <gtest/gtest.h>
#include <talloc.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "execve/elf.h"
#include "execve/elf_builder.h"
#include "execve/enter.h"
#include "execve/exit.h"
#include "support/support.h"
#include "tracee/tracee.h"

using elf_builder::Image;
using testing_support::GuestRoot;
using testing_support::le_words;

namespace {

// From files to datagram, in the order the launch sequence calls the steps.
TEST(LoadScriptFromFiles, PositionIndependentProgramAndInterpreter)
{
	// The expected rounding holds only for 4096-byte pages; for example, the 0x800-byte first
	// segment fills exactly one 0x1000 page.
	if (sysconf(_SC_PAGESIZE) != 4096)
		GTEST_SKIP() << "the expected mappings are worked out for 4096-byte pages";

	GuestRoot guest;
	ASSERT_EQ(guest.status(), 0);
	Tracee *tracee = guest.tracee();

	Image program;
	program.type = ET_DYN;
	program.entry = 0x400;
	// The PT_PHDR offset 0x34 reappears as the header address 0x08000034. The interpreter name
	// carries its own NUL. The second segment holds 0x200 file bytes from 0x1f00 but 0x1400 bytes
	// in memory, so it needs zero fill and an anonymous page.
	program.segments = { elf_builder::other(PT_PHDR, PF_R, 0x34),
		                 elf_builder::interp(std::string("/lib/ld.so\0", 11)),
		                 elf_builder::load(0, 0x800, 0x800, PF_R | PF_X),
		                 elf_builder::load(0x1f00, 0x200, 0x1400, PF_R | PF_W, 0xf00) };
	program.write(guest.host("/bin/prog"));

	// Only the interpreter asks for an executable stack.
	Image interpreter;
	interpreter.type = ET_DYN;
	interpreter.entry = 0x100;
	interpreter.segments = { elf_builder::load(0, 0x300, 0x300, PF_R | PF_X),
		                     elf_builder::other(PT_GNU_STACK, PF_R | PF_W | PF_X) };
	interpreter.write(guest.host("/lib/ld.so"));

	char host_path[PATH_MAX];
	char user_path[PATH_MAX] = "/bin/prog";
	ASSERT_EQ(expand_shebang(tracee, host_path, user_path), 0);
	LoadInfo *plan = talloc_zero(tracee, LoadInfo);
	// The plan must hang off the tracee before placement, because the later steps find it only
	// there; its strings are talloc children and go with it.
	tracee->load_info = plan;
	plan->host_path = talloc_strdup(plan, host_path);
	plan->user_path = talloc_strdup(plan, user_path);
	ASSERT_EQ(extract_load_info(tracee, plan), 0);
	ASSERT_NE(plan->interpreter, nullptr);
	// The interpreter's plan is filled by a second call of its own before placement.
	ASSERT_EQ(extract_load_info(tracee, plan->interpreter), 0);
	ASSERT_EQ(compute_load_addresses(tracee), 0);
	PUX_DGRAM dgram{};
	ASSERT_EQ(transfer_load_script(tracee, &dgram), 0);

	const std::string program_path = guest.host("/bin/prog");
	const std::string interpreter_path = guest.host("/lib/ld.so");
	// After the 1060-byte head come an 8-byte program-path statement, three 24-byte mappings, an
	// 8-byte interpreter-path statement, its 24-byte mapping, an 8-byte statement and the 32-byte
	// start statement. That makes program_string 152, with the strings right after the statements.
	const word_t script_size = 1060 + 8 + 3 * 24 + 8 + 24 + 8 + 32;
	const word_t program_string = script_size - 1060;
	const word_t interpreter_string = program_string + static_cast<word_t>(program_path.size()) + 1;
	const size_t strings_size = program_path.size() + interpreter_path.size() + 2;

	std::string expected(1060, '\0');
	expected.replace(0, 4, "\xaa\x55\xaa\x55");
	const size_t buffer_size = script_size + strings_size + strings_size % 16;
	expected.replace(16, 4, le_words({ static_cast<word_t>(buffer_size) }));
	// Traced: the writable segment's pages 0x1000..0x3000 map at 0x08001000 with 0x3000 - 0x2100 =
	// 0xf00 bytes of zero fill, and 0x3000..0x4000 becomes the anonymous mapping at 0x08003000.
	// The start statement carries entry 0x1f000000 + 0x100, the header address, 32-byte entries, 4
	// headers and program entry 0x08000400.
	expected += le_words({
		1,          program_string,
		2,          0x08000000,
		0x1000,     7,
		0,          0,
		2,          0x08001000,
		0x2000,     3,
		0,          0xf00,
		3,          0x08003000,
		0x1000,     3,
		0,          0,
		0,          interpreter_string,
		2,          0x1f000000,
		0x1000,     7,
		0,          0,
		4,          0,
		6,          0,
		0x1f000100, 0x08000034,
		32,         4,
		0x08000400, 0,
	});
	expected += program_path + '\0' + interpreter_path + '\0';
	expected += std::string(strings_size % 16, '\0');

	EXPECT_EQ(std::string(reinterpret_cast<char *>(dgram.bytes), dgram.size), expected);
}

TEST(LoadScriptFromFiles, FileWithoutLoadSegmentsIsRefusedBeforePlacement)
{
	GuestRoot guest;
	ASSERT_EQ(guest.status(), 0);
	Tracee *tracee = guest.tracee();
	Image program;
	program.type = ET_DYN;
	program.segments = { elf_builder::other(PT_NOTE),
		                 elf_builder::other(PT_GNU_STACK, PF_R | PF_W) };
	program.write(guest.host("/bin/prog"));

	LoadInfo *plan = talloc_zero(tracee, LoadInfo);
	tracee->load_info = plan;
	plan->host_path = talloc_strdup(plan, guest.host("/bin/prog").c_str());
	ASSERT_EQ(extract_load_info(tracee, plan), 0);
	EXPECT_EQ(plan->mappings, nullptr);
	// With nothing to place, both placement and transfer fail the same way, and the transfer
	// allocates no datagram bytes.
	EXPECT_EQ(compute_load_addresses(tracee), -ENOEXEC);
	PUX_DGRAM dgram{};
	EXPECT_EQ(transfer_load_script(tracee, &dgram), -ENOEXEC);
	EXPECT_EQ(dgram.bytes, nullptr);
}

} // namespace
