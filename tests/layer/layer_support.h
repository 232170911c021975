#ifndef BRISEL_TESTS_LAYER_LAYER_SUPPORT_H
#define BRISEL_TESTS_LAYER_LAYER_SUPPORT_H

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "contract/arch.h"

// Helpers for the layer loader's tests: load scripts assembled statement by
// statement or planned from a real ELF file, and a stand-in launcher that
// starts tslayer as its child and hands it a script.

namespace layer_testing {

using Bytes = std::vector<uint8_t>;

/// The layer loader built with the tests; empty text in a build without it.
#ifdef TSLAYER_EXE
inline const std::string LOADER = TSLAYER_EXE;
#else
inline const std::string LOADER;
#endif

/// One statement; an open statement's word may refer to a string by index.
struct Statement {
	word_t kind;
	std::vector<word_t> words;
	int string = -1; ///< For open statements: index into the strings, replacing words[0].
};

Statement open_program(int string = 0);
Statement open_interpreter(int string = 1);
Statement map_file(word_t addr, word_t length, word_t prot, word_t offset, word_t zero_fill);
Statement map_anon(word_t addr, word_t length, word_t prot);
Statement stack_exec();
Statement start(word_t entry, word_t phdr, word_t phent, word_t phnum, word_t program_entry);

/// Lays out a datagram: header, statements, strings (each with its NUL
/// unless `terminate` is false) and S mod 16 zero bytes of padding, with
/// the size word set to the result's length.
Bytes assemble(const std::vector<Statement> &statements, const std::vector<std::string> &strings,
               bool terminate = true);

/// The load plan of one ELF image as the launcher makes it.
struct Mapping {
	word_t addr;
	word_t length;
	word_t zero_fill;
	word_t prot;
	bool anonymous;
	word_t offset;
};

struct Image {
	std::string path;
	std::string interpreter; ///< PT_INTERP text, empty without one.
	std::vector<Mapping> mappings;
	bool executable_stack = false;
	uint16_t type = 0;
	uint64_t entry = 0;
	uint64_t phoff = 0;
	uint16_t phentsize = 0;
	uint16_t phnum = 0;
};

/// Reads the ELF file at `path` into a plan, placed as the launcher places
/// it (`base` added when it is position-independent and starts at 0).
/// Fails the current test when the file cannot be read.
Image plan_image(const std::string &path, word_t base);

/// Statements and strings of the script for `program` (and `interpreter`
/// when not null), in the launcher's order.
void script_statements(const Image &program, const Image *interpreter,
                       std::vector<Statement> *statements, std::vector<std::string> *strings);

/// The whole script for the program at `path`, with its interpreter's plan
/// when it names one (its real path as the host path), made by this file's
/// own rules.
Bytes planned_script_for(const std::string &path);

/// The script that the launcher itself makes for the program at `path`
/// (guest root "/"), through its ELF inspection, placement and serialiser.
/// Fails the current test when any step fails.
Bytes launcher_script_for(const std::string &path);

struct LoaderRun {
	int status = -1; ///< Exit status, 128 + signal, or -1.
	std::string out;
	std::string err;
	bool acknowledged = false; ///< The loader answered with the acknowledgement word.
};

/// Where run_loader puts the view's read end in the loader.
inline constexpr int VIEW_TEST_FD = 9;

struct LoaderOptions {
	std::vector<std::string> argv = { "tslayer" };
	std::vector<std::string> set_env;   ///< "NAME=value"
	std::vector<std::string> unset_env; ///< "NAME"
	bool send = true;                   ///< Send `script` at all.
	/// When not empty: sent first, once, by another process (a child of this
	/// one, so not the loader's parent), as soon as the loader's address is
	/// bound; this process sends `script` only after that copy was delivered.
	Bytes intruder_script;
	/// When `give_view`: the loader inherits the read end of a pipe at
	/// VIEW_TEST_FD, named in TSLAYER_VIEW_FD (`view_fd_text` when not
	/// empty), and this process writes `view` into it, then closes it.
	bool give_view = false;
	Bytes view;
	std::string view_fd_text;
	/// When set: called in the loader's process just before it is executed,
	/// after its standard descriptors are in place; false ends that process
	/// with status 125 instead.
	std::function<bool()> in_child;
};

/// Plays the launcher: binds "vexal_c" + this process's id, starts tslayer
/// as a child with `options`, sends `script` again and again (as the
/// launcher does) until the loader acknowledges it or ends, and waits for it
/// to end. Standard output and error are collected.
LoaderRun run_loader(const Bytes &script, const LoaderOptions &options = {});

/// A view (contract/view.h) of the guest root "/" with the working directory
/// `cwd_guest` at `cwd_host`, the layer "/layer" and `bindings` bindings of
/// 200-odd bytes in each list, made by the launcher's builder.
Bytes view_of(const std::string &cwd_guest, const std::string &cwd_host, size_t bindings = 1);

/// Path of a fixture program built with the tests ("show_start_static"...).
std::string fixture(const std::string &name);

/// Executes `path` with `argv` and the environment `envp` (as execve takes
/// it); under user-mode emulation a program for the emulated machine cannot
/// be run by the kernel itself, and is run through the emulator instead.
/// Returns only on failure.
void exec_target(const std::string &path, const std::vector<std::string> &argv, char *const envp[]);

/// The value of the "name=value" line that show_start printed, or "(absent)".
std::string field(const std::string &output, const std::string &name);

/// One fixture program: how it is linked.
struct FixtureCase {
	const char *name;
	bool position_independent;
	bool dynamic;
};

/// Names the case in test listings instead of dumping its bytes.
void PrintTo(const FixtureCase &c, std::ostream *out);

/// The fixture programs, static, static-pie, non-PIE and PIE dynamic.
extern const FixtureCase FIXTURE_CASES[4];

/// Why the fixture cannot run here (empty when it can): not built by this
/// tool chain, or dynamic under emulation without the machine's loader.
std::string fixture_skip_reason(const FixtureCase &c);

/// Checks what show_start printed in `output` against its own file at
/// `path`, placed as the launcher places it, started with `argv` and
/// TSLAYER_FIXTURE=seen.
void expect_start_seen(const std::string &path, const FixtureCase &c, const std::string &output,
                       const std::vector<std::string> &argv);

/// Why the kernel cannot run the loader's trapping filter here (qemu-user,
/// Valgrind, a container without seccomp), or empty when it can.
std::string seccomp_skip_reason();

} // namespace layer_testing

#endif
