// The loader's side of the hand-off and its checks of the load script, seen
// from outside: this test process plays the launcher (tslayer's parent).

#include <elf.h>
#include <link.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "contract/handoff.h"
#include "contract/integers.h"
#include "contract/load_script.h"
#include "execve/elf_builder.h"
#include "layer/layer_support.h"
#include "lib/fd.h"
#include "support/support.h"

using namespace layer_testing;
using testing_support::read_file;
using testing_support::TempDir;

namespace {

// The size of one program header on this build, 56 bytes for 64-bit ELF and 32 for 32-bit. The
// start statement must carry exactly this value, or the loader refuses the script as being for
// another class.
constexpr word_t PHENT = sizeof(ElfW(Phdr));
// Both paths lie under a directory that does not exist. A well-formed script therefore passes
// every check and fails only when the program is opened, with ENOENT, which is the refusal the
// first and the recording tests expect.
const std::string PROGRAM = "/nonexistent/tslayer-test/program";
const std::string INTERPRETER = "/nonexistent/tslayer-test/interpreter";

// A well-formed script naming files that do not exist: the loader gets as
// far as opening the program, so any other complaint proves that it checked
// the script before opening or mapping anything. Offsets: open_program
// 1060, map_file 1068, map_anon 1092, open_interpreter 1116, map_file 1124,
// start 1148, strings from 1180 (string offsets 120 and 154).
std::vector<Statement> good_statements()
{
	// Each failing case below breaks one of the facts this list keeps. The start entry 0x1f000100
	// lies in the interpreter's mapping 0x1f000000–0x1f002000, whose protection 7 includes
	// execute. The headers at 0x10040 (three of PHENT bytes) and the program entry 0x10100 lie in
	// the program's protection-5 mapping 0x10000–0x12000. The zero_fill 0x100 does not exceed the
	// length 0x2000.
	return {
		open_program(0),
		map_file(0x10000, 0x2000, 5, 0, 0),
		map_anon(0x12000, 0x1000, 3),
		open_interpreter(1),
		map_file(0x1f000000, 0x2000, 7, 0, 0x100),
		start(0x1f000100, 0x10040, PHENT, 3, 0x10100),
	};
}

// Assembles to 1260 bytes, as asserted before the malformed cases run: a 1060-byte header, 120
// bytes of statements, the two NUL-terminated paths (34 and 38 bytes), then 8 zero bytes.
Bytes good_script()
{
	return assemble(good_statements(), { PROGRAM, INTERPRETER });
}

// The 32-bit little-endian word at offset 16 carries the script's total size. Rewriting it after a
// resize keeps the size check from firing, so only the check a case aims at fails. For example, a
// 70000-byte buffer gets 70000 here and is refused for its size limit, not for a mismatch.
Bytes with_size_word(Bytes bytes)
{
	store_le32(bytes.data() + 16, static_cast<word_t>(bytes.size()));
	return bytes;
}

// The loader prefixes every refusal on stderr with "tslayer: " and ends it with a newline. The
// tests compare the whole stream, so any extra output also fails them.
std::string refusal(const std::string &text)
{
	return "tslayer: " + text + "\n";
}

} // namespace

TEST(LayerHandoffProcess, WellFormedScriptIsOpenedBeforeItIsAcknowledged)
{
	// The files it names do not exist: the loader learns it before it
	// answers, and never answers.
	const auto run = run_loader(good_script());
	// No acknowledgement means the loader opened the named files before answering. The launcher is
	// never told yes for a script the loader cannot run.
	EXPECT_FALSE(run.acknowledged);
	EXPECT_EQ(run.status, 127);
	EXPECT_EQ(run.err, refusal("cannot open " + PROGRAM + ": No such file or directory"));
	EXPECT_EQ(run.out, "");
}

TEST(LayerHandoffProcess, ForeignOrMissingImagesAreRefusedWithoutAcknowledgement)
{
#if defined(__x86_64__)
	constexpr uint16_t own_machine = EM_X86_64;
#elif defined(__arm__)
	constexpr uint16_t own_machine = EM_ARM;
#elif defined(__aarch64__)
	constexpr uint16_t own_machine = EM_AARCH64;
#else
	// Any other target is taken to be 32-bit x86; the expected messages rely on this value
	// matching the loader's own build.
	constexpr uint16_t own_machine = EM_386;
#endif
	constexpr uint8_t own_class = sizeof(void *) == 8 ? ELFCLASS64 : ELFCLASS32;
	// The opposite class lets one image differ from a good one in class alone, with the machine
	// left as the build's own.
	constexpr uint8_t other_class = own_class == ELFCLASS64 ? ELFCLASS32 : ELFCLASS64;
	TempDir dir("tslayer-images");
	// Writes a minimal executable ELF image with only the given class and machine set, and returns
	// its path.
	const auto elf = [&dir](const std::string &name, uint8_t elf_class, uint16_t machine) {
		elf_builder::Image image;
		image.elf_class = elf_class;
		image.machine = machine;
		image.write(dir / name, 0755);
		return dir / name;
	};
	const std::string own = elf("own", own_class, own_machine);
	const std::string other_machine = elf("other-machine", own_class, EM_S390);
	const std::string other_class_file = elf("other-class", other_class, own_machine);
	// Executable but not ELF: the loader must reject it by its header, not hand it to the
	// interpreter its first line names.
	testing_support::write_file(dir / "text", "#!/bin/sh\necho not a program\n", 0755);
	const std::string text = dir / "text";
	const std::string missing = dir / "missing";

	struct Case {
		const char *name;
		std::string program;
		std::string interpreter;
		std::string message;
	};
	// The refusals give the class and machine read from the file's header as decimal numbers. In
	// the interpreter cases the program is good, so these refusals show the interpreter is checked
	// after the program is accepted.
	const Case cases[] = {
		{ "program not ELF", text, own, text + " is not an ELF file" },
		{ "program of another machine", other_machine, own,
		  other_machine + " is a program for another machine (class " + std::to_string(own_class) +
		      ", machine " + std::to_string(EM_S390) + ")" },
		{ "program of another class", other_class_file, own,
		  other_class_file + " is a program for another machine (class " +
		      std::to_string(other_class) + ", machine " + std::to_string(own_machine) + ")" },
		{ "interpreter missing", own, missing,
		  "cannot open " + missing + ": No such file or directory" },
		{ "interpreter of another machine", own, other_machine,
		  other_machine + " is a program for another machine (class " + std::to_string(own_class) +
		      ", machine " + std::to_string(EM_S390) + ")" },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		// Only the two paths change between cases; the statements stay the good ones, so no script
		// check can be what fails.
		const auto run = run_loader(assemble(good_statements(), { c.program, c.interpreter }));
		EXPECT_FALSE(run.acknowledged);
		EXPECT_EQ(run.status, 127);
		EXPECT_EQ(run.err, refusal(c.message));
		EXPECT_EQ(run.out, "");
	}
}

TEST(LayerHandoffProcess, RecordsScriptArgumentsAndEnvironment)
{
	TempDir record("tslayer-record");
	const Bytes script = good_script();
	LoaderOptions options;
	// The last argument is empty, so the argv record must keep it as a lone NUL.
	options.argv = { "sh-as-typed", "-c", "two words", "" };
	// Only the last three variables appear in the env record, in this order. The two TSLAYER_
	// settings steer recording and are not recorded themselves.
	options.set_env = { "TSLAYER_RECORD_DIR=" + record.path(), "TSLAYER_RECORD_ONLY=1",
		                "LD_LIBRARY_PATH=/layer/system/lib", "ANDROID_TESSAR_PATH=/layer",
		                "PWD=/guest/dir" };
	const auto run = run_loader(script, options);
	// With recording only, the loader acknowledges and exits 0 without ever opening the
	// nonexistent program.
	EXPECT_TRUE(run.acknowledged);
	EXPECT_EQ(run.status, 0);
	EXPECT_EQ(run.err, "");
	EXPECT_EQ(read_file(record / "script"), std::string(script.begin(), script.end()));
	// Each argument is followed by a NUL: 12 + 3 + 10 + 1 gives the 26 bytes compared here.
	EXPECT_EQ(read_file(record / "argv"), std::string("sh-as-typed\0-c\0two words\0\0", 26));
	EXPECT_EQ(read_file(record / "env"),
	          "LD_LIBRARY_PATH=/layer/system/lib\nANDROID_TESSAR_PATH=/layer\nPWD=/guest/dir\n");
}

TEST(LayerHandoffProcess, RecordsOnlyTheVariablesThatAreSet)
{
	TempDir record("tslayer-record");
	LoaderOptions options;
	options.set_env = { "TSLAYER_RECORD_DIR=" + record.path(), "TSLAYER_RECORD_ONLY=1", "PWD=/" };
	// Unsetting these two shows a variable that is absent is left out of the record entirely, not
	// written empty.
	options.unset_env = { "LD_LIBRARY_PATH", "ANDROID_TESSAR_PATH" };
	const auto run = run_loader(good_script(), options);
	EXPECT_EQ(run.status, 0);
	EXPECT_EQ(read_file(record / "env"), "PWD=/\n");
	// With argv left as run_loader sets it, the record holds "tslayer" and its NUL, 8 bytes.
	EXPECT_EQ(read_file(record / "argv"), std::string("tslayer\0", 8));
}

TEST(LayerHandoffProcess, RecordingAloneStillLoads)
{
	TempDir record("tslayer-record");
	LoaderOptions options;
	options.set_env = { "TSLAYER_RECORD_DIR=" + record.path() };
	// Without the record-only switch, the script is still recorded first, and the loader then goes
	// on to fail at opening the program as usual.
	options.unset_env = { "TSLAYER_RECORD_ONLY" };
	const Bytes script = good_script();
	const auto run = run_loader(script, options);
	EXPECT_EQ(read_file(record / "script"), std::string(script.begin(), script.end()));
	EXPECT_EQ(run.status, 127);
	EXPECT_EQ(run.err, refusal("cannot open " + PROGRAM + ": No such file or directory"));
}

TEST(LayerHandoffProcess, UnwritableRecordDirectoryIsAnError)
{
	LoaderOptions options;
	// The record directory does not exist, so writing the script record fails. The loader treats
	// that failure as a refusal with status 127, not as something to skip.
	options.set_env = { "TSLAYER_RECORD_DIR=/nonexistent/tslayer-record", "TSLAYER_RECORD_ONLY=1" };
	const auto run = run_loader(good_script(), options);
	EXPECT_EQ(run.status, 127);
	EXPECT_EQ(run.err,
	          refusal(
				  "cannot record /nonexistent/tslayer-record/script: No such file or directory"));
}

TEST(LayerHandoffProcess, IgnoresScriptsFromOtherProcesses)
{
	TempDir record("tslayer-record");
	LoaderOptions options;
	options.set_env = { "TSLAYER_RECORD_DIR=" + record.path(), "TSLAYER_RECORD_ONLY=1" };
	// Delivered first, by a sibling of the loader: it must not be taken.
	options.intruder_script = assemble(good_statements(), { "/nonexistent/intruder", INTERPRETER });
	const Bytes script = good_script();
	const auto run = run_loader(script, options);
	EXPECT_TRUE(run.acknowledged);
	EXPECT_EQ(run.status, 0);
	EXPECT_EQ(read_file(record / "script"), std::string(script.begin(), script.end()));
}

TEST(LayerHandoffProcess, AddressInUseIsAnError)
{
	// Someone already holds the loader's address for this launcher.
	UniqueFd squatter(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
	sockaddr_un address;
	// The address is built from the loader's name and this process's pid, since the test plays the
	// loader's parent. Binding it first makes the loader's own bind fail with EADDRINUSE.
	make_handoff_address(&address, HANDOFF_LOADER_NAME, getpid());
	ASSERT_EQ(bind(squatter.get(), reinterpret_cast<const sockaddr *>(&address),
	               HANDOFF_ADDRESS_LENGTH),
	          0);
	LoaderOptions options;
	// Nothing is sent; the loader must stop at the bind, before any waiting.
	options.send = false;
	const auto run = run_loader(good_script(), options);
	EXPECT_EQ(run.status, 127);
	EXPECT_EQ(run.err, refusal("cannot bind the hand-off address of process " +
	                           std::to_string(getpid()) + ": Address already in use"));
}

TEST(LayerHandoffTimeoutProcess, GivesUpWithoutScript)
{
	LoaderOptions options;
	options.send = false;
	// With no script ever sent, the loader waits its full 10 seconds before refusing, so this case
	// takes that long to run.
	const auto run = run_loader({}, options);
	EXPECT_FALSE(run.acknowledged);
	EXPECT_EQ(run.status, 127);
	EXPECT_EQ(run.err, refusal("no load script from the launcher (process " +
	                           std::to_string(getpid()) + ") within 10 seconds"));
}

TEST(LayerScriptCheckProcess, MalformedScriptsAreRefusedBeforeAnythingIsOpened)
{
	struct Case {
		const char *name;
		std::function<Bytes()> make;
		std::string message;
	};
	const std::vector<std::string> strings = { PROGRAM, INTERPRETER };
	// Replaces one statement of the good list. A replacement of the same size leaves every later
	// offset as in the good layout.
	auto statements_with = [](size_t index, const Statement &statement) {
		auto statements = good_statements();
		statements[index] = statement;
		return statements;
	};
	auto script_with = [&](size_t index, const Statement &statement) {
		return assemble(statements_with(index, statement), strings);
	};
	// Overwrites one little-endian 32-bit word of the good script at a byte offset, leaving its
	// size word and everything else intact.
	auto patched = [](size_t offset, word_t value) {
		Bytes bytes = good_script();
		store_le32(bytes.data() + offset, value);
		return bytes;
	};
	// The header size of the class this build is not, as the refusal prints it.
	const std::string other_phent = PHENT == 56 ? "32" : "56";
	const std::vector<Case> cases = {
		// The header.
		{ "bad magic", [&] { return patched(0, 0x12345678); }, "bad load script magic 0x12345678" },
		{ "size word too large", [&] { return patched(16, 1264); },
		  "load script size 1264 does not match the 1260 bytes received" },
		{ "size word too small", [&] { return patched(16, 1060); },
		  "load script size 1060 does not match the 1260 bytes received" },
		{ "too short for a header",
		  [] {
			  // Twelve bytes carrying only the magic, shorter than any header.
			  Bytes bytes(12, 0);
			  store_le32(bytes.data() + 0, 0x55aa55aa);
			  return bytes;
		  },
		  "load script too short: 12 bytes" },
		{ "larger than any script",
		  [] {
			  // Larger than the 65536-byte limit, with a matching size word, so only the limit can
			  // be what fails.
			  Bytes bytes(70000, 0);
			  store_le32(bytes.data() + 0, 0x55aa55aa);
			  return with_size_word(bytes);
		  },
		  "load script of 70000 bytes is larger than 65536 bytes" },
		// Statements: kinds, sizes, order.
		{ "header without statements",
		  [] {
			  // A bare 1060-byte header: statements would begin at offset 1060, where the script
			  // already ends.
			  Bytes bytes(1060, 0);
			  store_le32(bytes.data() + 0, 0x55aa55aa);
			  return with_size_word(bytes);
		  },
		  "malformed load script: no start statement before the end at offset 1060" },
		{ "statement cut by the end",
		  [&] {
			  Bytes bytes = good_script();
			  // The map_file statement at 1068 spans 24 bytes, up to 1092, so keeping only 10 of
			  // them cuts it short.
			  bytes.resize(1068 + 10);
			  return with_size_word(bytes);
		  },
		  "malformed load script: map_file statement at offset 1068 is cut short by the end" },
		{ "no start statement",
		  [&] {
			  auto statements = good_statements();
			  statements.pop_back();
			  // Without start and with no strings, the script ends at 1148, where start would have
			  // been.
			  return assemble(statements, {});
		  },
		  "malformed load script: no start statement before the end at offset 1148" },
		{ "unknown kind", [&] { return patched(1092, 5); },
		  "malformed load script: unknown statement kind 5 at offset 1092" },
		{ "kind beyond the known ones", [&] { return patched(1092, 0x80000002); },
		  "malformed load script: unknown statement kind 2147483650 at offset 1092" },
		{ "map before open_program",
		  [&] {
			  auto statements = good_statements();
			  // Puts map_file first, at 1060, before any file is opened.
			  std::swap(statements[0], statements[1]);
			  return assemble(statements, strings);
		  },
		  "malformed load script: map_file statement at offset 1060 is out of order" },
		{ "interpreter first", [&] { return script_with(0, open_interpreter(0)); },
		  "malformed load script: open_interpreter statement at offset 1060 is out of order" },
		{ "second open_program", [&] { return script_with(3, open_program(1)); },
		  "malformed load script: open_program statement at offset 1116 is out of order" },
		{ "start first",
		  [&] {
			  auto statements = good_statements();
			  // Copies start to the front and then drops the original from the back.
			  statements.insert(statements.begin(), statements.back());
			  statements.pop_back();
			  return assemble(statements, strings);
		  },
		  "malformed load script: start statement at offset 1060 is out of order" },
		{ "stack_exec before the interpreter",
		  [&] {
			  auto statements = good_statements();
			  // stack_exec takes 8 bytes, so open_interpreter moves from 1116 to 1124. After
			  // stack_exec, no open may follow.
			  statements.insert(statements.begin() + 3, stack_exec());
			  return assemble(statements, strings);
		  },
		  "malformed load script: open_interpreter statement at offset 1124 is out of order" },
		{ "map after stack_exec",
		  [&] {
			  auto statements = good_statements();
			  statements.insert(statements.begin() + 5, stack_exec());
			  // stack_exec lands at 1148 and ends the mappings, so the map_anon after it, at 1156,
			  // is refused.
			  statements.insert(statements.begin() + 6, map_anon(0x1f002000, 0x1000, 3));
			  return assemble(statements, strings);
		  },
		  "malformed load script: map_anon statement at offset 1156 is out of order" },
		{ "start not last",
		  [&] {
			  auto statements = good_statements();
			  // A 24-byte map_anon after start: start must be the last statement, directly
			  // followed by the strings.
			  statements.push_back(map_anon(0x20000, 0x1000, 3));
			  return assemble(statements, strings);
		  },
		  "malformed load script: 24 bytes between the start statement and the strings" },
		{ "program without mapping",
		  [&] {
			  auto statements = good_statements();
			  // Drops both of the program's mappings, leaving open_program followed directly by
			  // open_interpreter.
			  statements.erase(statements.begin() + 1, statements.begin() + 3);
			  return assemble(statements, strings);
		  },
		  "malformed load script: the program has no map statement" },
		{ "interpreter without mapping",
		  [&] {
			  auto statements = good_statements();
			  // Drops the interpreter's only mapping.
			  statements.erase(statements.begin() + 4);
			  return assemble(statements, strings);
		  },
		  "malformed load script: the interpreter has no map statement" },
		// Map statements.
		{ "address not page aligned",
		  [&] { return script_with(1, map_file(0x10010, 0x2000, 5, 0, 0)); },
		  "malformed load script: map_file at offset 1068: address 0x00010010 is not page "
		  "aligned" },
		{ "empty mapping", [&] { return script_with(2, map_anon(0x12000, 0, 3)); },
		  "malformed load script: map_anon at offset 1092: length 0x0 is not a positive multiple "
		  "of the page size" },
		{ "length not a page multiple",
		  [&] { return script_with(1, map_file(0x10000, 0x1800, 5, 0, 0)); },
		  "malformed load script: map_file at offset 1068: length 0x1800 is not a positive "
		  "multiple of the page "
		  "size" },
		{ "mapping past 4 GiB", [&] { return script_with(2, map_anon(0xfffff000, 0x2000, 3)); },
		  "malformed load script: map_anon at offset 1092: 0xfffff000 + 0x2000 runs past 4 GiB" },
		{ "unknown protection",
		  [&] { return script_with(1, map_file(0x10000, 0x2000, 0x1000005, 0, 0)); },
		  "malformed load script: map_file at offset 1068: unknown protection bits 0x1000005" },
		{ "file offset not page aligned",
		  [&] { return script_with(1, map_file(0x10000, 0x2000, 5, 0x200, 0)); },
		  "malformed load script: map_file at offset 1068: file offset 0x200 is not page aligned" },
		{ "zero_fill beyond the mapping",
		  [&] { return script_with(4, map_file(0x1f000000, 0x2000, 7, 0, 0x2001)); },
		  "malformed load script: map_file at offset 1124: zero_fill 0x2001 exceeds the length "
		  "0x2000" },
		{ "anonymous mapping with a file offset",
		  [&] {
			  // Raw form with a file offset of 0x1000, which map_anon itself never sets.
			  return script_with(2, Statement{ LOAD_MAP_ANON, { 0x12000, 0x1000, 3, 0x1000, 0 } });
		  },
		  "malformed load script: map_anon at offset 1092: an anonymous mapping has neither file "
		  "offset nor "
		  "zero_fill" },
		// stack_exec and start.
		{ "stack_exec with an address",
		  [&] {
			  auto statements = good_statements();
			  // A stack_exec whose first word is not zero.
			  statements.insert(statements.begin() + 5, Statement{ LOAD_STACK_EXEC, { 0x7000 } });
			  return assemble(statements, strings);
		  },
		  "malformed load script: stack_exec at offset 1148 gives start address 0x00007000, not "
		  "0" },
		{ "start with a stack pointer",
		  [&] {
			  // Raw start with a non-zero leading word (0x7ff000) ahead of the values that start()
			  // takes.
			  return script_with(5, Statement{
										LOAD_START,
										{ 0x7ff000, 0x1f000100, 0x10040, PHENT, 3, 0x10100, 0 } });
		  },
		  "malformed load script: start at offset 1148 presets a stack pointer or file-name "
		  "address" },
		{ "program headers of the other class",
		  [&] {
			  // The other class's header size, keeping the count and addresses valid.
			  return script_with(5, start(0x1f000100, 0x10040, PHENT == 56 ? 32 : 56, 3, 0x10100));
		  },
		  "malformed load script: program headers of " + other_phent +
		      " bytes are not this machine's (" + std::to_string(PHENT) +
		      " bytes): the program is of another class" },
		{ "no program headers",
		  [&] { return script_with(5, start(0x1f000100, 0x10040, PHENT, 0, 0x10100)); },
		  "malformed load script: the start statement gives no program headers" },
		{ "program headers outside the program",
		  [&] { return script_with(5, start(0x1f000100, 0x1f000040, PHENT, 3, 0x10100)); },
		  "malformed load script: program headers at 0x1f000040 are outside the program's "
		  "mappings" },
		{ "program headers running past the mapping",
		  [&] { return script_with(5, start(0x1f000100, 0x11ff0, PHENT, 3, 0x10100)); },
		  "malformed load script: program headers at 0x00011ff0 are outside the program's "
		  "mappings" },
		{ "entry outside the interpreter",
		  [&] { return script_with(5, start(0x10100, 0x10040, PHENT, 3, 0x10100)); },
		  "malformed load script: entry point 0x00010100 is outside the interpreter's executable "
		  "mappings" },
		{ "program entry not executable",
		  [&] { return script_with(5, start(0x1f000100, 0x10040, PHENT, 3, 0x12010)); },
		  "malformed load script: program entry point 0x00012010 is outside the program's "
		  "executable mappings" },
		// Strings.
		{ "program path offset beyond the end", [&] { return patched(1064, 0xffffffff); },
		  "malformed load script: the program path's offset 4294967295 is outside the string "
		  "area" },
		{ "program path offset inside the statements", [&] { return patched(1064, 0); },
		  "malformed load script: the program path's offset 0 is outside the string area" },
		{ "interpreter path offset at the end", [&] { return patched(1120, 1260 - 1060); },
		  "malformed load script: the interpreter path's offset 200 is outside the string area" },
		{ "paths without NUL", [&] { return assemble(good_statements(), strings, false); },
		  "malformed load script: the program path at offset 120 is not NUL-terminated" },
		{ "empty program path",
		  [&] {
			  // The empty path is still NUL-terminated, so only the emptiness check can fail.
			  return assemble(good_statements(), { "", INTERPRETER });
		  },
		  "malformed load script: the program path is empty" },
		{ "interpreter path not after the program path", [&] { return patched(1120, 120); },
		  "malformed load script: the interpreter path does not follow the program path" },
		{ "sixteen bytes of padding",
		  [&] {
			  Bytes bytes = good_script();
			  bytes.resize(bytes.size() + 16, 0);
			  return with_size_word(bytes);
		  },
		  "malformed load script: 24 unexpected bytes after the strings" },
		{ "padding not zero",
		  [&] {
			  Bytes bytes = good_script();
			  bytes.back() = 'x';
			  return bytes;
		  },
		  "malformed load script: 8 unexpected bytes after the strings" },
	};
	// Every offset and size in the cases above is derived from this 1260-byte layout.
	ASSERT_EQ(good_script().size(), 1260u) << "the offsets in the cases assume this layout";
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		// Each case runs in a fresh loader process and must stop at status 127 with nothing on
		// stdout.
		const auto run = run_loader(c.make());
		EXPECT_EQ(run.status, 127);
		EXPECT_EQ(run.err, refusal(c.message));
		// Every check comes before the acknowledgement.
		EXPECT_FALSE(run.acknowledged);
		EXPECT_EQ(run.out, "");
	}
}
