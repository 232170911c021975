/*
 * Checks plans built from ELF files found on the machine, first against readelf and then against
 * the load script's layout. run_readelf turns `readelf -lW` output into a ReadelfView.
 * expected_mappings derives mapping records from its LOAD lines with its own arithmetic, and
 * expect_matches compares those and the header fields with what extract_load_info stored. The
 * second test places each real program with its interpreter and reads the start statement and
 * strings back from the datagram. Absent files are skipped, and a test skips as a whole when none
 * is present.
 */
#include <gtest/gtest.h>
#include <talloc.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "contract/integers.h"
#include "execve/elf.h"
#include "execve/enter.h"
#include "execve/exit.h"
#include "execve/plan_builder.h"
#include "support/support.h"
#include "tracee/tracee.h"

using testing_support::GuestRoot;

namespace {

// PlansMatchReadelf looks for readelf only at this path and skips when it is not executable.
constexpr const char *READELF = "/usr/bin/readelf";

/// What `readelf -lW` says about a file.
struct ReadelfView {
	std::string type; // "EXEC", "DYN", ...
	uint64_t entry = 0;
	size_t phnum = 0;
	uint64_t phoff = 0;
	struct Load {
		uint64_t offset, vaddr, filesz, memsz;
		std::string flags;
	};
	std::vector<Load> loads;
	std::string interpreter;
	bool has_gnu_stack = false;
	std::string gnu_stack_flags;
};

// Base 16 accepts readelf's "0x" prefix; parsing stops at the first non-hex character, and text
// with no digits yields 0.
uint64_t hex(const std::string &text)
{
	return strtoull(text.c_str(), nullptr, 16);
}

bool run_readelf(const std::string &path, ReadelfView &view)
{
	// LC_ALL=C keeps readelf's sentences in the form that the prefix matching below relies on.
	const auto result = testing_support::run({ READELF, "-lW", path }, { "LC_ALL=C" });
	if (result.status != 0)
		return false;

	std::istringstream lines(result.out);
	std::string line;
	while (std::getline(lines, line)) {
		std::istringstream words(line);
		std::vector<std::string> tokens;
		for (std::string token; words >> token;)
			tokens.push_back(token);
		if (tokens.empty())
			continue;

		if (line.rfind("Elf file type is ", 0) == 0) {
			// In "Elf file type is DYN (...)" the type is the fifth word.
			view.type = tokens[4];
		} else if (line.rfind("Entry point ", 0) == 0) {
			view.entry = hex(tokens[2]);
		} else if (line.rfind("There are ", 0) == 0) {
			// "There are N program headers, starting at offset X"
			view.phnum = strtoul(tokens[2].c_str(), nullptr, 10);
			// Base 0 reads the offset whether it is printed in decimal or in 0x form.
			view.phoff = strtoull(tokens.back().c_str(), nullptr, 0);
		} else if (tokens[0] == "[Requesting") {
			const size_t colon = line.find(": ");
			// Takes the text between ": " and the closing bracket of the "[Requesting program
			// interpreter: ...]" line.
			view.interpreter = line.substr(colon + 2, line.rfind(']') - colon - 2);
		} else if ((tokens[0] == "LOAD" || tokens[0] == "GNU_STACK") && tokens.size() >= 8) {
			// Type Offset VirtAddr PhysAddr FileSiz MemSiz Flg... Align;
			// the flags may contain a blank ("R E").
			std::string flags;
			// The words between MemSiz and the final Align are all flags, so "R E" split over two
			// words becomes "RE".
			for (size_t i = 6; i + 1 < tokens.size(); i++)
				flags += tokens[i];
			if (tokens[0] == "LOAD") {
				view.loads.push_back(
					{ hex(tokens[1]), hex(tokens[2]), hex(tokens[4]), hex(tokens[5]), flags });
			} else {
				view.has_gnu_stack = true;
				view.gnu_stack_flags = flags;
			}
		}
	}
	return true;
}

/// The mappings that readelf's LOAD lines call for, worked out
/// independently of the plan's code from the layer loader's rules.
std::vector<Mapping> expected_mappings(const ReadelfView &view)
{
	const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
	std::vector<Mapping> mappings;
	for (const auto &load : view.loads) {
		// Addresses and sizes are cut to 32 bits, since the word_t records hold them that way.
		const uint64_t v = load.vaddr & 0xffffffff;
		const uint64_t f = load.filesz & 0xffffffff;
		const uint64_t m = load.memsz & 0xffffffff;
		const uint64_t start = v / page * page;
		// The end rounds v + f + page down to a page; for example, v 0x1f00 and f 0x200 give
		// 0x3000, masked to 32 bits like the rest.
		const uint64_t end = ((v + f + page) / page * page) & 0xffffffff;
		// Bit 2 is set for every segment, R adds 1 and E adds 4, so an "RE" segment gets 7 and
		// "RW" gets 3.
		word_t prot = 2;
		if (load.flags.find('R') != std::string::npos)
			prot |= 1;
		if (load.flags.find('E') != std::string::npos)
			prot |= 4;
		Mapping file{};
		file.addr = static_cast<word_t>(start);
		file.length = static_cast<word_t>(end - start);
		file.prot = prot;
		file.flags = 0x12;
		file.fd = -1;
		// The file offset is rounded down to its page, like the address; for example, 0xf00
		// becomes 0.
		file.offset = static_cast<word_t>((load.offset & 0xffffffff) / page * page);
		if (load.memsz > load.filesz) {
			// Zero fill runs from the end of the file data to the mapped end; for example, 0x3000
			// - 0x1f00 - 0x200 = 0xf00.
			file.zero_fill = static_cast<word_t>(end - v - f);
			mappings.push_back(file);
			// An anonymous mapping follows only when memsz reaches past the last file-backed page;
			// for example, v 0x1f00 and m 0x1400 give 0x4000, so one page is added at 0x3000.
			const uint64_t anonymous_end = ((v + m + page) / page * page) & 0xffffffff;
			if (anonymous_end > end)
				mappings.push_back(plan_builder::anonymous_mapping(
					static_cast<word_t>(end), static_cast<word_t>(anonymous_end - end), prot));
		} else {
			mappings.push_back(file);
		}
	}
	return mappings;
}

/// Checks a plan against readelf's view of the same file.
void expect_matches(const LoadInfo *plan, const ReadelfView &view, const std::string &name)
{
	const std::vector<Mapping> actual(plan->mappings, plan->mappings + mapping_count(plan));
	EXPECT_EQ(actual, expected_mappings(view)) << name;
	// Every readelf type other than DYN is expected as ET_EXEC.
	EXPECT_EQ(elf_type(plan->elf_header), view.type == "DYN" ? ET_DYN : ET_EXEC) << name;
	EXPECT_EQ(elf_entry(plan->elf_header), view.entry) << name;
	EXPECT_EQ(elf_phnum(plan->elf_header), view.phnum) << name;
	EXPECT_EQ(elf_phoff(plan->elf_header), view.phoff) << name;
	// The stack counts as executable only when GNU_STACK is present with an E flag; a file without
	// it expects false.
	EXPECT_EQ(plan->executable_stack,
	          view.has_gnu_stack && view.gnu_stack_flags.find('E') != std::string::npos)
		<< name;
	if (view.interpreter.empty()) {
		EXPECT_EQ(plan->interpreter, nullptr) << name;
	} else {
		ASSERT_NE(plan->interpreter, nullptr) << name;
		// The plan's user_path must equal the name written in the file, as readelf prints it.
		EXPECT_EQ(std::string(plan->interpreter->user_path), view.interpreter) << name;
	}
}

struct RealFile {
	const char *root;  // Guest root.
	const char *guest; // Guest path of the file.
};

// Each ARM file is read under its own guest root, so the interpreter name it carries is looked up
// there.
constexpr RealFile real_files[] = {
	{ "/", "/bin/ls" },
	{ "/", "/lib/x86_64-linux-gnu/libc.so.6" },
	{ "/", "/lib64/ld-linux-x86-64.so.2" },
	// The ARM files name their interpreter as the target system sees it.
	{ "/usr/arm-linux-gnueabihf", "/lib/ld-linux-armhf.so.3" },
	{ "/usr/arm-linux-gnueabihf", "/lib/libc.so.6" },
};

std::string host_path_of(const RealFile &file)
{
	// A root of "/" is left out, so the host path is the guest path itself rather than one
	// starting with "//".
	return std::string(file.root) == "/" ? file.guest : std::string(file.root) + file.guest;
}

TEST(RealElfFiles, PlansMatchReadelf)
{
	if (access(READELF, X_OK) != 0)
		GTEST_SKIP() << "readelf is missing: nothing to compare the plans with";

	size_t checked = 0;
	for (const RealFile &file : real_files) {
		const std::string host = host_path_of(file);
		if (access(host.c_str(), R_OK) != 0) {
			std::cout << "not on this machine: " << host << "\n";
			continue;
		}
		GuestRoot guest(file.root);
		ASSERT_EQ(guest.status(), 0);
		ReadelfView view;
		ASSERT_TRUE(run_readelf(host, view)) << host;
		ASSERT_FALSE(view.loads.empty()) << host;

		LoadInfo *plan = talloc_zero(guest.tracee(), LoadInfo);
		plan->host_path = talloc_strdup(plan, host.c_str());
		plan->user_path = talloc_strdup(plan, file.guest);
		ASSERT_EQ(extract_load_info(guest.tracee(), plan), 0) << host;
		expect_matches(plan, view, host);

		// The interpreter's plan is filled by its own call and checked against readelf's view of
		// its host file.
		if (plan->interpreter != nullptr) {
			ASSERT_EQ(extract_load_info(guest.tracee(), plan->interpreter), 0) << host;
			ReadelfView interpreter_view;
			ASSERT_TRUE(run_readelf(plan->interpreter->host_path, interpreter_view));
			expect_matches(plan->interpreter, interpreter_view, plan->interpreter->host_path);
		}
		checked++;
	}
	if (checked == 0)
		GTEST_SKIP() << "none of the sample ELF files is on this machine";
}

TEST(RealElfFiles, LoadScriptOfARealProgramAndItsInterpreter)
{
	size_t checked = 0;
	for (const RealFile &file : real_files) {
		const std::string host = host_path_of(file);
		if (access(host.c_str(), R_OK) != 0)
			continue;
		checked++;
		GuestRoot guest(file.root);
		ASSERT_EQ(guest.status(), 0);
		Tracee *tracee = guest.tracee();

		LoadInfo *plan = talloc_zero(tracee, LoadInfo);
		plan->host_path = talloc_strdup(plan, host.c_str());
		plan->user_path = talloc_strdup(plan, file.guest);
		tracee->load_info = plan;
		ASSERT_EQ(extract_load_info(tracee, plan), 0) << host;
		if (plan->interpreter != nullptr) {
			ASSERT_EQ(extract_load_info(tracee, plan->interpreter), 0) << host;
		}

		const uint64_t program_entry = elf_entry(plan->elf_header);
		// A position-independent file whose first mapping sits at 0 is expected to be moved to a
		// base; one with a fixed first address keeps it.
		const bool program_moves = elf_type(plan->elf_header) == ET_DYN &&
		                           plan->mappings[0].addr == 0;
		const LoadInfo *interpreter = plan->interpreter;
		const uint64_t interpreter_entry = interpreter != nullptr
		                                       ? elf_entry(interpreter->elf_header)
		                                       : 0;
		const bool interpreter_moves = interpreter != nullptr &&
		                               elf_type(interpreter->elf_header) == ET_DYN &&
		                               interpreter->mappings[0].addr == 0;

		ASSERT_EQ(compute_load_addresses(tracee), 0) << host;
		PUX_DGRAM dgram{};
		ASSERT_EQ(transfer_load_script(tracee, &dgram), 0) << host;

		// The start statement closes the statements, right before the strings.
		const size_t strings = load_le32(dgram.bytes + 1060 + 4) + 1060;
		const uint8_t *start = dgram.bytes + strings - 32;
		// These are the bases 0x08000000 and 0x1f000000 that the load script test also shows for a
		// moved program and a moved interpreter.
		const word_t program_base = program_moves ? 0x08000000 : 0;
		// Control starts at the interpreter's entry when there is one, otherwise at the program's
		// own entry.
		const word_t expected_entry =
			interpreter != nullptr
				? static_cast<word_t>(interpreter_entry + (interpreter_moves ? 0x1f000000 : 0))
				: static_cast<word_t>(program_entry + program_base);
		EXPECT_EQ(load_le32(start), 6u) << host;
		EXPECT_EQ(load_le32(start + 8), expected_entry) << host;
		const word_t phoff = static_cast<word_t>(elf_phoff(plan->elf_header));
		// The header address is the program's placed first mapping plus phoff, so its low 12 bits
		// keep phoff's page offset.
		EXPECT_EQ(load_le32(start + 12), plan->mappings[0].addr + phoff) << host;
		EXPECT_EQ(load_le32(start + 12) & 0xfff, elf_phoff(plan->elf_header) & 0xfff) << host;
		EXPECT_EQ(load_le32(start + 16), elf_phentsize(plan->elf_header)) << host;
		EXPECT_EQ(load_le32(start + 20), elf_phnum(plan->elf_header)) << host;
		// The program's own entry is passed separately, moved by the program base.
		EXPECT_EQ(load_le32(start + 24), static_cast<word_t>(program_entry + program_base)) << host;
		// The strings start with the program's host path and its NUL, followed by the
		// interpreter's host path.
		EXPECT_EQ(std::string(reinterpret_cast<char *>(dgram.bytes) + strings), host) << host;
		if (interpreter != nullptr) {
			EXPECT_EQ(std::string(reinterpret_cast<char *>(dgram.bytes) + strings + host.size() +
			                      1),
			          interpreter->host_path)
				<< host;
		}
	}
	if (checked == 0)
		GTEST_SKIP() << "none of the sample ELF files is on this machine";
}

} // namespace
