/*
 * Tests extract_load_info, which reads a guest program's ELF file and fills its LoadInfo plan. The
 * PT_LOAD entries become a list of page mappings, PT_GNU_STACK sets the executable-stack flag, and
 * PT_INTERP gets a child plan whose path is resolved in the guest. Each test writes an elf_builder
 * image into a GuestRoot, makes a bare plan the way the launch sequence does, and checks the
 * filled fields, the talloc ownership and the errors. The interpreter's own mappings come only
 * from a later extraction of its plan.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <talloc.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "execve/elf.h"
#include "execve/elf_builder.h"
#include "execve/enter.h"
#include "execve/plan_builder.h"
#include "support/support.h"
#include "tracee/tracee.h"

using elf_builder::Image;
using elf_builder::Segment;
using plan_builder::anonymous_mapping;
using plan_builder::file_mapping;
using plan_builder::mappings_of;
using testing_support::GuestRoot;

namespace {

/// A plan for the guest file `guest_path`, child of the tracee, as the
/// launch sequence makes it.
LoadInfo *new_plan(const GuestRoot &guest, const std::string &guest_path)
{
	// Zeroed, so mappings, interpreter and flags start empty; both paths hang from the plan and
	// are freed with it.
	LoadInfo *plan = talloc_zero(guest.tracee(), LoadInfo);
	plan->host_path = talloc_strdup(plan, guest.host(guest_path).c_str());
	plan->user_path = talloc_strdup(plan, guest_path.c_str());
	guest.tracee()->load_info = plan;
	return plan;
}

struct Extracted {
	int status;
	LoadInfo *plan;
};

Extracted extract(const GuestRoot &guest, const Image &image,
                  const std::string &guest_path = "/bin/prog")
{
	// The image is written to the host file behind guest_path before the plan names it.
	image.write(guest.host(guest_path));
	LoadInfo *plan = new_plan(guest, guest_path);
	return { extract_load_info(guest.tracee(), plan), plan };
}

// The examples below are worked out for 4096-byte pages.
#define REQUIRE_4K_PAGES()                                                                         \
	do {                                                                                           \
		if (sysconf(_SC_PAGESIZE) != 4096)                                                         \
			GTEST_SKIP() << "the expected mappings are worked out for 4096-byte pages";            \
	} while (0)

TEST(ExtractLoadInfo, LoadSegmentsBecomeMappings)
{
	REQUIRE_4K_PAGES();
	// Protection always includes write: PF_R gives 3, PF_W 2, PF_X 6, PF_R | PF_X 7 and no flags
	// 2. Bytes are cleared only when memory is larger than the file data.
	struct Case {
		const char *name;
		uint8_t elf_class;
		Segment segment;
		std::vector<Mapping> expected;
	};
	// In these expectations each mapping starts at its address rounded down to a page. The file
	// mapping ends at the file end rounded down plus one page, and the anonymous one at the memory
	// end rounded down plus one page. Worked example: 0x12f00 + 0x1200 = 0x14100 gives
	// 0x12000..0x15000 at offset 0x2000, clearing 0xf00 bytes. Then 0x12f00 + 0x3000 = 0x15f00
	// gives anonymous memory 0x15000..0x16000.
	const Case cases[] = {
		{ "worked example",
		  ELFCLASS32,
		  elf_builder::load(0x12f00, 0x1200, 0x3000, PF_R | PF_W, 0x2f00),
		  { file_mapping(0x12000, 0x3000, 3, 0x2000, 0xf00),
		    anonymous_mapping(0x15000, 0x1000, 3) } },
		{ "worked example, 64-bit",
		  ELFCLASS64,
		  elf_builder::load(0x12f00, 0x1200, 0x3000, PF_R | PF_W, 0x2f00),
		  { file_mapping(0x12000, 0x3000, 3, 0x2000, 0xf00),
		    anonymous_mapping(0x15000, 0x1000, 3) } },
		{ "aligned file end gets one more page",
		  ELFCLASS32,
		  elf_builder::load(0x10000, 0x1000, 0x1000, PF_R | PF_X),
		  { file_mapping(0x10000, 0x2000, 7, 0) } },
		{ "aligned file end with memory beyond: a whole page of zero fill",
		  ELFCLASS32,
		  elf_builder::load(0x10000, 0x1000, 0x1800, PF_R | PF_W, 0x3000),
		  { file_mapping(0x10000, 0x2000, 3, 0x3000, 0x1000) } },
		{ "memory ends in the page of the file end",
		  ELFCLASS32,
		  elf_builder::load(0x10100, 0x200, 0x300, PF_R | PF_W, 0x100),
		  { file_mapping(0x10000, 0x1000, 3, 0, 0xd00) } },
		{ "memory one page beyond",
		  ELFCLASS32,
		  elf_builder::load(0x10100, 0x200, 0x1000, PF_R | PF_W, 0x100),
		  { file_mapping(0x10000, 0x1000, 3, 0, 0xd00), anonymous_mapping(0x11000, 0x1000, 3) } },
		{ "no file data at all",
		  ELFCLASS32,
		  elf_builder::load(0x20000, 0, 0x2000, PF_R | PF_W, 0x1000),
		  { file_mapping(0x20000, 0x1000, 3, 0x1000, 0x1000),
		    anonymous_mapping(0x21000, 0x2000, 3) } },
		{ "read only is still writable",
		  ELFCLASS32,
		  elf_builder::load(0x10000, 0x10, 0x10, PF_R),
		  { file_mapping(0x10000, 0x1000, 3, 0) } },
		{ "write only",
		  ELFCLASS32,
		  elf_builder::load(0x10000, 0x10, 0x10, PF_W),
		  { file_mapping(0x10000, 0x1000, 2, 0) } },
		{ "execute only",
		  ELFCLASS32,
		  elf_builder::load(0x10000, 0x10, 0x10, PF_X),
		  { file_mapping(0x10000, 0x1000, 6, 0) } },
		{ "no flags",
		  ELFCLASS32,
		  elf_builder::load(0x10000, 0x10, 0x10, 0),
		  { file_mapping(0x10000, 0x1000, 2, 0) } },
		// Sizes are compared at full width: 2^32 bytes of file data are
		// more than 0x2000 of memory although their low words say 0.
		{ "64-bit sizes compared at full width",
		  ELFCLASS64,
		  elf_builder::load(0x10000, 0x1'0000'0000, 0x2000, PF_R),
		  { file_mapping(0x10000, 0x1000, 3, 0) } },
		{ "64-bit sizes compared at full width, memory larger",
		  ELFCLASS64,
		  elf_builder::load(0x10000, 0x1000, 0x1'0000'0000, PF_R),
		  { file_mapping(0x10000, 0x2000, 3, 0, 0x1000) } },
		{ "64-bit address and offset cut to words",
		  ELFCLASS64,
		  elf_builder::load(0x7f'0001'2000, 0x100, 0x100, PF_R | PF_X, 0x5'0000'2000),
		  { file_mapping(0x12000, 0x1000, 7, 0x2000) } },
	};

	for (const Case &c : cases) {
		GuestRoot guest;
		ASSERT_EQ(guest.status(), 0);
		Image image;
		image.elf_class = c.elf_class;
		// For the 64-bit cut case, the address 0x7f'0001'2000 and offset 0x5'0000'2000 keep their
		// low words 0x12000 and 0x2000.
		image.segments = { c.segment };
		const Extracted result = extract(guest, image);
		ASSERT_EQ(result.status, 0) << c.name;
		// With file data of 2^32 above 0x2000 of memory, the single page has nothing to clear.
		// With memory of 2^32, the memory end's low word 0x10000 falls below the file mapping's
		// end, so no anonymous mapping follows.
		EXPECT_EQ(mappings_of(result.plan), c.expected) << c.name;
		// The mapping array is a talloc array named Mapping owned by the plan.
		EXPECT_STREQ(talloc_get_name(result.plan->mappings), "Mapping") << c.name;
		EXPECT_EQ(talloc_parent(result.plan->mappings), result.plan) << c.name;
	}
}

TEST(ExtractLoadInfo, KeepsProgramHeaderOrderAndIgnoresOtherTypes)
{
	REQUIRE_4K_PAGES();
	GuestRoot guest;
	ASSERT_EQ(guest.status(), 0);
	Image image;
	image.type = ET_DYN;
	image.entry = 0x1234;
	// Only the two PT_LOAD entries give mappings, in table order. The other types are skipped even
	// where their addresses fall inside the loads.
	image.segments = { elf_builder::other(PT_PHDR, PF_R, 0x34),
		               elf_builder::load(0, 0x1800, 0x1800, PF_R | PF_X),
		               elf_builder::other(PT_DYNAMIC, PF_R | PF_W, 0x3f00),
		               elf_builder::load(0x2f00, 0x200, 0x2000, PF_R | PF_W, 0x1f00),
		               elf_builder::other(PT_NOTE),
		               elf_builder::other(PT_GNU_RELRO, PF_R, 0x2f00) };
	const Extracted result = extract(guest, image);
	ASSERT_EQ(result.status, 0);
	// The first load's file data ends at 0x1800, so its mapping ends at 0x2000 with nothing to
	// clear. The second load starts at 0x2000 from offset 0x1000, and its data ends at 0x3100, so
	// 0xf00 bytes are cleared up to 0x4000. Its memory end 0x4f00 then adds anonymous memory at
	// 0x4000..0x5000.
	const std::vector<Mapping> expected = {
		file_mapping(0, 0x2000, 7, 0),
		file_mapping(0x2000, 0x2000, 3, 0x1000, 0xf00),
		anonymous_mapping(0x4000, 0x1000, 3),
	};
	EXPECT_EQ(mappings_of(result.plan), expected);
	EXPECT_FALSE(result.plan->executable_stack);
	EXPECT_EQ(result.plan->interpreter, nullptr);
	// The header exactly as the file holds it, for a 32-bit file the first
	// program-header bytes included.
	EXPECT_EQ(std::string(reinterpret_cast<char *>(result.plan->elf_header), 64),
	          image.bytes().substr(0, 64));
}

TEST(ExtractLoadInfo, ExecutableStack)
{
	struct Case {
		const char *name;
		std::vector<Segment> segments;
		bool executable;
	};
	// Only PF_X on a PT_GNU_STACK entry counts; its other flags are ignored, and PF_X on any other
	// type has no effect.
	const Case cases[] = {
		{ "PT_GNU_STACK with PF_X",
		  { elf_builder::other(PT_GNU_STACK, PF_R | PF_W | PF_X) },
		  true },
		{ "PF_X alone", { elf_builder::other(PT_GNU_STACK, PF_X) }, true },
		{ "PT_GNU_STACK without PF_X", { elf_builder::other(PT_GNU_STACK, PF_R | PF_W) }, false },
		{ "no PT_GNU_STACK", { elf_builder::load(0x10000, 0x10, 0x10, PF_R | PF_X) }, false },
		{ "PF_X on another type", { elf_builder::other(PT_NOTE, PF_X) }, false },
	};
	for (const Case &c : cases) {
		for (uint8_t elf_class : { ELFCLASS32, ELFCLASS64 }) {
			GuestRoot guest;
			ASSERT_EQ(guest.status(), 0);
			Image image;
			image.elf_class = elf_class;
			image.segments = c.segments;
			const Extracted result = extract(guest, image);
			ASSERT_EQ(result.status, 0) << c.name;
			EXPECT_EQ(result.plan->executable_stack, c.executable)
				<< c.name << " class " << int(elf_class);
		}
	}
}

TEST(ExtractLoadInfo, FileTypesAndEmptyTables)
{
	struct Case {
		const char *name;
		uint16_t type;
		size_t segments;
		int status;
	};
	// Only ET_EXEC and ET_DYN are accepted, and any other e_type gets -EINVAL. A file with no
	// program headers is accepted with zero mappings.
	constexpr Case cases[] = {
		{ "executable", ET_EXEC, 1, 0 },
		{ "shared object", ET_DYN, 1, 0 },
		{ "relocatable object", ET_REL, 1, -EINVAL },
		{ "core file", ET_CORE, 1, -EINVAL },
		{ "no type", ET_NONE, 1, -EINVAL },
		{ "no program headers", ET_EXEC, 0, 0 },
	};
	for (const Case &c : cases) {
		GuestRoot guest;
		ASSERT_EQ(guest.status(), 0);
		Image image;
		image.type = c.type;
		if (c.segments > 0)
			image.segments = { elf_builder::load(0x10000, 0x10, 0x10) };
		const Extracted result = extract(guest, image);
		EXPECT_EQ(result.status, c.status) << c.name;
		if (c.status == 0) {
			EXPECT_EQ(mapping_count(result.plan), c.segments) << c.name;
		}
	}
}

TEST(ExtractLoadInfo, OpenFailuresAndDescriptorIsClosed)
{
	GuestRoot guest;
	ASSERT_EQ(guest.status(), 0);
	guest.write("/short", std::string(52, '\0'));
	guest.make_dir("/dir");

	// Count open descriptors before and after each extraction.
	auto open_descriptors = [] {
		int count = 0;
		for (int fd = 0; fd < 1024; fd++)
			count += fcntl(fd, F_GETFD) != -1;
		return count;
	};
	const int before = open_descriptors();

	Image elf32_short;
	// 63 bytes are one short of the 64 that open_elf requires.
	elf32_short.size = 63;
	EXPECT_EQ(extract(guest, elf32_short).status, -ENOEXEC);
	EXPECT_EQ(extract_load_info(guest.tracee(), new_plan(guest, "/missing")), -ENOENT);
	EXPECT_EQ(extract_load_info(guest.tracee(), new_plan(guest, "/dir")), -EISDIR);
	Image relocatable;
	relocatable.type = ET_REL;
	EXPECT_EQ(extract(guest, relocatable).status, -EINVAL);
	Image big;
	big.segments = { elf_builder::load(0x10000, 0x10, 0x10) };
	big.phnum = PN_XNUM;
	// The warning about the oversized table goes to standard error, which is captured here so its
	// text can be checked.
	testing_support::CapturedFd capture(2);
	EXPECT_EQ(extract(guest, big).status, -EOPNOTSUPP);
	EXPECT_NE(capture.finish().find(": big PH tables are not yet supported.\n"), std::string::npos);
	Image fine;
	fine.segments = { elf_builder::load(0x10000, 0x10, 0x10) };
	EXPECT_EQ(extract(guest, fine).status, 0);

	// Every failure above, from the open to the walk of the table, must have closed the file
	// again.
	EXPECT_EQ(open_descriptors(), before);
}

// The PT_INTERP bytes are used exactly as given, so each caller decides whether a NUL ends them.
Image program_with_interpreter(const std::string &interpreter, uint8_t elf_class = ELFCLASS32)
{
	Image image;
	image.elf_class = elf_class;
	image.type = ET_DYN;
	image.segments = { elf_builder::other(PT_PHDR), elf_builder::interp(interpreter),
		               elf_builder::load(0, 0x100, 0x100, PF_R | PF_X) };
	return image;
}

TEST(ExtractLoadInfo, InterpreterIsFoundInTheGuest)
{
	for (uint8_t elf_class : { ELFCLASS32, ELFCLASS64 }) {
		GuestRoot guest;
		ASSERT_EQ(guest.status(), 0);
		guest.write("/lib/real-ld.so", "x", 0755);
		// The guest's ld.so is a link that is followed inside the guest. host_path names
		// real-ld.so, while user_path keeps the name from PT_INTERP.
		testing_support::make_link("/lib/real-ld.so", guest.host("/lib/ld.so"));

		const Extracted result = extract(guest,
		                                 program_with_interpreter(std::string("/lib/ld.so\0", 11),
		                                                          elf_class));
		ASSERT_EQ(result.status, 0);
		const LoadInfo *interpreter = result.plan->interpreter;
		ASSERT_NE(interpreter, nullptr);
		EXPECT_STREQ(interpreter->host_path, guest.host("/lib/real-ld.so").c_str());
		EXPECT_STREQ(interpreter->user_path, "/lib/ld.so");
		EXPECT_EQ(mapping_count(interpreter), 0u); // Filled by its own extraction.
		// The interpreter plan is a LoadInfo child of the program's plan and owns both its paths.
		EXPECT_STREQ(talloc_get_name(interpreter), "LoadInfo");
		EXPECT_EQ(talloc_parent(interpreter), result.plan);
		EXPECT_EQ(talloc_parent(interpreter->host_path), interpreter);
		EXPECT_EQ(talloc_parent(interpreter->user_path), interpreter);
		// The PT_INTERP entry does not stop the walk.
		EXPECT_EQ(mapping_count(result.plan), 1u);
	}
}

TEST(ExtractLoadInfo, InterpreterPathWithoutNulAndRelative)
{
	GuestRoot guest;
	ASSERT_EQ(guest.status(), 0);
	guest.write("/lib/ld.so", "x", 0755);
	// With the guest working directory at /lib, the relative ld.so resolves to /lib/ld.so; the
	// PT_INTERP bytes carry no NUL and are still taken whole.
	guest.tracee()->fs->cwd = talloc_strdup(guest.tracee()->fs, "/lib");
	const Extracted result = extract(guest, program_with_interpreter("ld.so"));
	ASSERT_EQ(result.status, 0);
	ASSERT_NE(result.plan->interpreter, nullptr);
	EXPECT_STREQ(result.plan->interpreter->host_path, guest.host("/lib/ld.so").c_str());
	EXPECT_STREQ(result.plan->interpreter->user_path, "ld.so");
}

TEST(ExtractLoadInfo, InterpreterFailures)
{
	struct Case {
		const char *name;
		std::string interpreter;
		int status;
	};
	// Each PT_INTERP path fails its lookup: a missing file, a 0644 file, an empty string, and a
	// path through a regular file.
	const Case cases[] = {
		{ "missing", std::string("/lib/missing.so\0", 16), -ENOENT },
		{ "not executable", std::string("/lib/data.so\0", 13), -EACCES },
		{ "empty", std::string("\0", 1), -ENOEXEC },
		{ "below a file", std::string("/lib/data.so/x\0", 15), -ENOTDIR },
	};
	for (const Case &c : cases) {
		GuestRoot guest;
		ASSERT_EQ(guest.status(), 0);
		guest.write("/lib/data.so", "x", 0644);
		const Extracted result = extract(guest, program_with_interpreter(c.interpreter));
		EXPECT_EQ(result.status, c.status) << c.name;
		// The interpreter's record stays attached, without paths.
		ASSERT_NE(result.plan->interpreter, nullptr) << c.name;
		EXPECT_EQ(result.plan->interpreter->host_path, nullptr) << c.name;
	}
}

TEST(ExtractLoadInfo, InterpreterPathThatCannotBeReadWhole)
{
	struct Case {
		const char *name;
		uint64_t offset;
		uint64_t filesz;
		int status;
	};
	// The file is cut to 0x100 bytes. An entry with no bytes gives -ENOEXEC, and an entry that
	// cannot be read whole gives -EACCES, even at an offset no seek reaches. UINT64_MAX + 1 is 0
	// in 64 bits and UINT32_MAX + 1 is 0 in 32 bits; both sizes must give -ENOMEM instead.
	constexpr Case cases[] = {
		{ "no bytes at all", 0, 0, -ENOEXEC },
		{ "past the end of the file", 0x10000, 8, -EACCES },
		{ "running past the end", 0x80, 0x1000, -EACCES },
		{ "beyond any offset", 0x8000'0000'0000'0000, 8, -EACCES },
		// One more byte for the NUL must not wrap around to a tiny buffer.
		{ "size of all ones", 0x80, UINT64_MAX, -ENOMEM },
		{ "size of 32 ones", 0x80, UINT32_MAX, -ENOMEM },
	};
	for (const Case &c : cases) {
		GuestRoot guest;
		ASSERT_EQ(guest.status(), 0);
		Image image;
		image.elf_class = ELFCLASS64;
		Segment interp = elf_builder::other(PT_INTERP);
		interp.offset = c.offset;
		interp.filesz = c.filesz;
		image.segments = { interp };
		// 0x100 bytes hold the 64-byte header and one 56-byte entry, so the 0x80 offset lies
		// inside the file, just past them.
		image.size = 0x100;
		EXPECT_EQ(extract(guest, image).status, c.status) << c.name;
	}
}

TEST(ExtractLoadInfo, SecondInterpreterIsRefused)
{
	GuestRoot guest;
	ASSERT_EQ(guest.status(), 0);
	guest.write("/lib/ld.so", "x", 0755);
	Image image = program_with_interpreter(std::string("/lib/ld.so\0", 11));
	// A second PT_INTERP makes the extraction fail with -EINVAL after the first has already been
	// resolved and attached.
	image.segments.push_back(elf_builder::interp(std::string("/lib/ld.so\0", 11)));
	const Extracted result = extract(guest, image);
	EXPECT_EQ(result.status, -EINVAL);
	ASSERT_NE(result.plan->interpreter, nullptr);
	EXPECT_STREQ(result.plan->interpreter->user_path, "/lib/ld.so"); // The first one.
}

TEST(ExtractLoadInfo, DirectoryInterpreterFailsOnlyWhenItsPlanIsExtracted)
{
	GuestRoot guest;
	ASSERT_EQ(guest.status(), 0);
	// A directory passes the execute check made while the program is extracted. Only opening it as
	// an ELF file, when its own plan is extracted, gives -EISDIR.
	guest.make_dir("/lib/ld.so");
	const Extracted result = extract(guest,
	                                 program_with_interpreter(std::string("/lib/ld.so\0", 11)));
	ASSERT_EQ(result.status, 0);
	ASSERT_NE(result.plan->interpreter, nullptr);
	EXPECT_EQ(extract_load_info(guest.tracee(), result.plan->interpreter), -EISDIR);
}

TEST(ExtractLoadInfo, QemuLooksAbsoluteInterpretersUpBelowTheHostRoot)
{
	struct Case {
		const char *interpreter;
		const char *user_path;
	};
	constexpr Case cases[] = {
		{ "/system/bin/linker", "/host-rootfs/system/bin/linker" },
		{ "system/bin/linker", "system/bin/linker" }, // Relative: not prefixed.
	};
	for (const Case &c : cases) {
		GuestRoot guest;
		ASSERT_EQ(guest.status(), 0);
		// Both files exist, so either lookup succeeds and only the paths tell which one was
		// chosen.
		guest.write("/host-rootfs/system/bin/linker", "x", 0755);
		guest.write("/system/bin/linker", "x", 0755);
		Tracee *tracee = guest.tracee();
		// A qemu list ending in a null entry makes absolute interpreter paths be looked up below
		// /host-rootfs in the guest.
		tracee->qemu = talloc_array(tracee, char *, 2);
		tracee->qemu[0] = talloc_strdup(tracee->qemu, "/usr/bin/qemu-arm");
		tracee->qemu[1] = nullptr;

		const Extracted result = extract(guest, program_with_interpreter(
													std::string(c.interpreter) + '\0'));
		ASSERT_EQ(result.status, 0) << c.interpreter;
		ASSERT_NE(result.plan->interpreter, nullptr);
		EXPECT_STREQ(result.plan->interpreter->user_path, c.user_path);
		// A relative user_path resolves against the guest working directory, here the guest root,
		// so a slash is prepended for the comparison.
		EXPECT_EQ(std::string(result.plan->interpreter->host_path),
		          guest.host(c.user_path[0] == '/' ? c.user_path : std::string("/") + c.user_path));
	}
}

} // namespace
