// The loader's checks and its stack layout, in this process: what cannot be
// provoked from outside (the loader's own memory lies out of a script's
// reach on 64-bit machines) or is best seen byte by byte.

#include <elf.h>
#include <link.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "layer/layer_support.h"
#include "layer/memory.h"
#include "layer/script.h"
#include "layer/stack.h"

using namespace layer_testing;

namespace {

// Parses with a fixed 4096-byte page size. A failed parse is reported with the loader's reason
// text, and the script is returned anyway, so a test goes on and its later expectations fail too.
LoadScript parse(const Bytes &bytes)
{
	LoadScript script = {};
	Reason reason = {};
	EXPECT_EQ(parse_load_script(bytes.data(), bytes.size(), 4096, &script, &reason), 0)
		<< reason.text;
	return script;
}

// A program at 0x10000-0x13000 and an interpreter at 0x1f000000-0x1f002000.
Bytes two_images()
{
	// The program's file mapping covers 0x10000-0x12000 and its anonymous mapping 0x12000-0x13000.
	// The interpreter covers 0x1f000000-0x1f002000. Protections 5, 3 and 7 are the usual PROT_*
	// sums. The start statement's entry lies in the interpreter, while phdr and program_entry lie
	// in the program. Paths are given by index into the trailing name list.
	return assemble(
		{
			open_program(0),
			map_file(0x10000, 0x2000, 5, 0, 0),
			map_anon(0x12000, 0x1000, 3),
			open_interpreter(1),
			map_file(0x1f000000, 0x2000, 7, 0, 0),
			start(0x1f000100, 0x10040, sizeof(ElfW(Phdr)), 3, 0x10100),
		},
		{ "/p", "/i" });
}

} // namespace

TEST(LayerUnits, MemoryMapLines)
{
	// count is what parse_memory_map returns: the number of ranges, or a negative errno.
	struct Case {
		const char *text;
		int count;
		uint64_t first_start;
		uint64_t first_end;
	};
	// An empty text yields 0 ranges, and a last line without a newline still counts. Blank lines
	// between entries are skipped, and upper-case hex is read. A non-hex start, a missing dash, no
	// blank after the end, an end below the start, or a value past 64 bits gives -EINVAL.
	const Case cases[] = {
		{ "", 0, 0, 0 },
		{ "00400000-00452000 r-xp 00000000 08:02 173521 /usr/bin/dbus-daemon\n", 1, 0x400000,
		  0x452000 },
		{ "7ffc1000-7ffc3000 rw-p 00000000 00:00 0 [stack]", 1, 0x7ffc1000, 0x7ffc3000 },
		{ "ffffffffff600000-ffffffffff601000 --xp 00000000 00:00 0  [vsyscall]\n", 1,
		  0xffffffffff600000, 0xffffffffff601000 },
		{ "10000-11000 r-xp 0 0:0 0\n\n20000-21000 rw-p 0 0:0 0\n", 2, 0x10000, 0x11000 },
		{ "ABC000-ABD000 r--p 0 0:0 0\n", 1, 0xabc000, 0xabd000 },
		{ "zz-11000 r-xp\n", -EINVAL, 0, 0 },
		{ "10000 r-xp\n", -EINVAL, 0, 0 },
		{ "10000-11000r-xp\n", -EINVAL, 0, 0 },
		{ "11000-10000 r-xp\n", -EINVAL, 0, 0 },
		{ "10000000000000000-10000000000000001 r-xp\n", -EINVAL, 0, 0 },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.text);
		AddressRange ranges[4] = {};
		EXPECT_EQ(parse_memory_map(c.text, ranges, 4), c.count);
		if (c.count > 0) {
			EXPECT_EQ(ranges[0].start, c.first_start);
			EXPECT_EQ(ranges[0].end, c.first_end);
		}
	}
	// One slot for two lines: the parser reports -ENOBUFS instead of stopping after the first.
	AddressRange one[1];
	EXPECT_EQ(parse_memory_map("1000-2000 r\n3000-4000 r\n", one, 1), -ENOBUFS);
}

TEST(LayerUnits, SurveyFindsOwnStackAndImage)
{
	// Static storage keeps the 1024-entry array off the stack that the survey has to find.
	static AddressRange ranges[1024];
	const int count = survey_own_memory(ranges, 1024);
	ASSERT_GT(count, 0);
	// A stack local and a function's code address must each land in some surveyed range.
	int local = 0;
	EXPECT_NE(find_range(ranges, static_cast<size_t>(count), reinterpret_cast<uintptr_t>(&local)),
	          nullptr);
	EXPECT_NE(find_range(ranges, static_cast<size_t>(count),
	                     reinterpret_cast<uintptr_t>(&parse_memory_map)),
	          nullptr);
}

TEST(LayerUnits, MappingsMustNotOverlapTheLoader)
{
	const Bytes bytes = two_images();
	const LoadScript script = parse(bytes);
	struct Case {
		AddressRange loader;
		int status;
		const char *reason;
	};
	// Ranges are half-open, so a loader range that ends where an image starts, or starts where it
	// ends, is clear. 0x12fff-0x13000 hits only the last byte of the anonymous mapping. The reason
	// names the first mapping found to overlap.
	const Case cases[] = {
		{ { 0x13000, 0x14000 }, 0, "" }, // touches the program's end
		{ { 0xf000, 0x10000 }, 0, "" },  // touches its start
		{ { 0x1f002000, 0x1f003000 }, 0, "" },
		{ { 0x12fff, 0x13000 },
		  -EADDRINUSE,
		  "the program's mapping 0x00012000-0x00013000 would overlap the loader's own memory at "
		  "12fff-13000" },
		{ { 0x8000, 0x10001 },
		  -EADDRINUSE,
		  "the program's mapping 0x00010000-0x00012000 would overlap the loader's own memory at "
		  "8000-10001" },
		{ { 0x1e000000, 0x20000000 },
		  -EADDRINUSE,
		  "the interpreter's mapping 0x1f000000-0x1f002000 would overlap the loader's own memory "
		  "at 1e000000-20000000" },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.reason);
		// The first range lies far from both images, so each case shows the check reads past the
		// first loader range.
		const AddressRange ranges[] = { { 0x7f0000000000, 0x7f0000001000 }, c.loader };
		Reason reason = {};
		EXPECT_EQ(check_mappings_clear(script, ranges, 2, &reason), c.status);
		if (c.status != 0) {
			EXPECT_STREQ(reason.text, c.reason);
		}
	}
}

TEST(LayerUnits, ParsedScriptKeepsEveryStatement)
{
	const Bytes bytes = two_images();
	const LoadScript script = parse(bytes);
	EXPECT_STREQ(script.program.path, "/p");
	ASSERT_TRUE(script.has_interpreter);
	EXPECT_STREQ(script.interpreter.path, "/i");
	ASSERT_EQ(script.program.map_count, 2u);
	ASSERT_EQ(script.interpreter.map_count, 1u);
	// Index 1 of the program's statements is the anonymous mapping, after the file mapping at
	// index 0.
	const MapStatement anon = map_statement(script, script.program, 1);
	EXPECT_EQ(anon.kind, LOAD_MAP_ANON);
	EXPECT_EQ(anon.addr, 0x12000u);
	EXPECT_EQ(anon.length, 0x1000u);
	EXPECT_EQ(anon.prot, 3u);
	EXPECT_EQ(map_statement(script, script.interpreter, 0).addr, 0x1f000000u);
	EXPECT_FALSE(script.stack_exec);
	EXPECT_EQ(script.start.entry, 0x1f000100u);
	EXPECT_EQ(script.start.phdr, 0x10040u);
	EXPECT_EQ(script.start.phnum, 3u);
	EXPECT_EQ(script.start.program_entry, 0x10100u);
}

TEST(LayerUnits, InitialStackLayout)
{
	// The empty argument must still get its own pointer to an empty string.
	const char *argv[] = { "prog", "", "last argument" };
	const char *envp[] = { "A=1", "PWD=/guest", nullptr };
	const AuxEntry aux[] = { { AT_PHDR, 0x8000040 }, { AT_ENTRY, 0x8001000 } };
	uint8_t random[16];
	// Bytes 0xa0 to 0xaf are easy to tell apart, so the memcmp below shows the copy is whole and
	// in order.
	for (int i = 0; i < 16; i++)
		random[i] = static_cast<uint8_t>(0xa0 + i);
	InitialStack stack = {};
	stack.argc = 3;
	stack.argv = argv;
	stack.envp = envp;
	stack.aux = aux;
	stack.aux_count = 2;
	stack.execfn = "/host/prog";
	stack.platform = "x86_64";
	stack.random = random;

	const size_t size = initial_stack_size(stack);
	// Guards on both sides catch writes outside the area; an odd start
	// exercises the alignment.
	std::vector<uint8_t> memory(size + 64 + 1, 0xee);
	// The offset of 33 leaves 33 guard bytes below and 32 above, and gives an odd start, so
	// build_initial_stack must round sp down to 16 itself.
	uint8_t *area = memory.data() + 33;
	const uintptr_t sp = build_initial_stack(area, size, stack);
	for (size_t i = 0; i < 33; i++)
		ASSERT_EQ(memory[i], 0xee) << "written below the area";
	for (size_t i = 33 + size; i < memory.size(); i++)
		ASSERT_EQ(memory[i], 0xee) << "written above the area";
	// At process entry the x86-64 ABI wants sp on a 16-byte boundary.
	ASSERT_EQ(sp % 16, 0u);
	ASSERT_GE(sp, reinterpret_cast<uintptr_t>(area));

	const auto *words = reinterpret_cast<const uintptr_t *>(sp);
	const uint8_t *end = area + size;
	// Strings and the random bytes must lie strictly above sp and inside the area, never in the
	// guard bytes.
	auto inside = [&](uintptr_t pointer) {
		return pointer > sp && pointer < reinterpret_cast<uintptr_t>(end);
	};
	size_t at = 0;
	// Expected order: argc, argv pointers, 0, envp pointers, 0, then auxiliary (type, value) pairs
	// ending with AT_NULL.
	ASSERT_EQ(words[at++], 3u);
	for (const char *arg : argv) {
		ASSERT_TRUE(inside(words[at]));
		EXPECT_STREQ(reinterpret_cast<const char *>(words[at++]), arg);
	}
	EXPECT_EQ(words[at++], 0u);
	// Only the two strings are compared. envp's own nullptr is not copied as a pointer; the
	// terminator checked next is the builder's.
	for (int i = 0; i < 2; i++) {
		ASSERT_TRUE(inside(words[at]));
		EXPECT_STREQ(reinterpret_cast<const char *>(words[at++]), envp[i]);
	}
	EXPECT_EQ(words[at++], 0u);

	std::vector<std::pair<uintptr_t, uintptr_t>> entries;
	// Pairs are gathered until the AT_NULL type word; the following line checks that its value
	// word is 0.
	while (words[at] != AT_NULL) {
		entries.emplace_back(words[at], words[at + 1]);
		at += 2;
	}
	EXPECT_EQ(words[at + 1], 0u);
	// An absent type fails the test and returns 0, which also makes any later pointer check on it
	// fail.
	auto value_of = [&](uintptr_t type) -> uintptr_t {
		for (const auto &entry : entries) {
			if (entry.first == type)
				return entry.second;
		}
		ADD_FAILURE() << "no auxiliary entry " << type;
		return 0;
	};
	EXPECT_EQ(value_of(AT_PHDR), 0x8000040u);
	EXPECT_EQ(value_of(AT_ENTRY), 0x8001000u);
	const uintptr_t copied_random = value_of(AT_RANDOM);
	ASSERT_TRUE(inside(copied_random));
	EXPECT_EQ(memcmp(reinterpret_cast<const void *>(copied_random), random, 16), 0);
	EXPECT_STREQ(reinterpret_cast<const char *>(value_of(AT_EXECFN)), "/host/prog");
	EXPECT_STREQ(reinterpret_cast<const char *>(value_of(AT_PLATFORM)), "x86_64");
	// Five entries: the two given plus AT_RANDOM, AT_EXECFN and AT_PLATFORM, which the builder
	// adds.
	EXPECT_EQ(entries.size(), 5u);
	// The pointer block lies below everything it points at.
	EXPECT_LT(reinterpret_cast<uintptr_t>(&words[at + 2]), copied_random + 1);
}

TEST(LayerUnits, InitialStackWithoutArgumentsOrPlatform)
{
	// No arguments, an empty envp, an empty execfn, no platform and no given auxiliary entries.
	const char *envp[] = { nullptr };
	const uint8_t random[16] = { 1 };
	InitialStack stack = {};
	stack.argv = nullptr;
	stack.envp = envp;
	stack.execfn = "";
	stack.random = random;
	const size_t size = initial_stack_size(stack);
	std::vector<uint8_t> memory(size);
	const uintptr_t sp = build_initial_stack(memory.data(), size, stack);
	const auto *words = reinterpret_cast<const uintptr_t *>(sp);
	// Word layout: 0 argc, 1 and 2 terminators, AT_RANDOM at 3-4, AT_EXECFN at 5-6, AT_NULL at 7.
	// An empty execfn still gets AT_EXECFN, and a null platform gets no AT_PLATFORM.
	EXPECT_EQ(words[0], 0u); // argc
	EXPECT_EQ(words[1], 0u); // end of argv
	EXPECT_EQ(words[2], 0u); // end of envp
	EXPECT_EQ(words[3], static_cast<uintptr_t>(AT_RANDOM));
	EXPECT_EQ(words[5], static_cast<uintptr_t>(AT_EXECFN));
	EXPECT_EQ(words[7], static_cast<uintptr_t>(AT_NULL));
}

TEST(LayerUnits, OwnPlannerAgreesWithTheLauncher)
{
	// The tests that add statements to a real program's script start from
	// this file's own planner; it must make the launcher's very bytes.
	std::vector<std::string> programs;
	// Only fixtures present on disk are used, and at least three are required.
	for (const auto &c : FIXTURE_CASES) {
		if (access(fixture(c.name).c_str(), F_OK) == 0)
			programs.push_back(fixture(c.name));
	}
	ASSERT_GE(programs.size(), 3u);
	for (const auto &path : programs) {
		SCOPED_TRACE(path);
		const Bytes launcher = launcher_script_for(path);
		ASSERT_FALSE(launcher.empty());
		// The planner must produce the launcher's bytes exactly, not just an equivalent script.
		EXPECT_EQ(planned_script_for(path), launcher);
		// And the loader accepts it.
		LoadScript script = {};
		Reason reason = {};
		// The machine's real page size is used here, unlike parse()'s fixed 4096.
		EXPECT_EQ(parse_load_script(launcher.data(), launcher.size(),
		                            static_cast<size_t>(sysconf(_SC_PAGESIZE)), &script, &reason),
		          0)
			<< reason.text;
	}
}
