/*
 * Helpers for the layer tests that make load scripts, run the loader and check what fixture
 * programs report. A script can be built by hand from statements, planned from an ELF file's own
 * headers (plan_image, then script_statements, then assemble), or made by the launcher's own
 * functions (launcher_script_for), so the last two can be compared. run_loader starts the loader
 * in a child with its outputs in files, optionally streams it a view through a pipe, and hands it
 * the script over Unix datagram sockets whose addresses are built from this process's pid. field
 * and expect_start_seen then read the `name=value` lines a fixture prints.
 */
#include "layer/layer_support.h"

#include <elf.h>
#include <fcntl.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <talloc.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "contract/handoff.h"
#include "contract/integers.h"
#include "contract/load_script.h"
#include "execve/elf.h"
#include "execve/enter.h"
#include "execve/exit.h"
#include "lib/fd.h"
#include "path/f2fs-bug.h"
#include "path/temp.h"
#include "support/seccomp.h"
#include "support/support.h"
#include "tracee/tracee.h"
#include "tracee/view.h"

namespace layer_testing {

namespace {

// A 1 ms sleep, the polling interval of the delivery and waiting loops below.
void pause_briefly()
{
	const timespec pause = { 0, 1000 * 1000 };
	nanosleep(&pause, nullptr);
}

// A monotonic clock keeps the deadlines steady when the wall clock changes; e.g. 3 s and 250000000
// ns give 3250.
int64_t now_ms()
{
	timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Sends `script` to the loader of launcher `launcher` from a fresh socket
// until one copy is delivered (the address is bound), at most 20 s.
bool deliver_once(const Bytes &script, pid_t launcher)
{
	// The loader's address is derived from the launcher's pid. Until the loader has bound it,
	// sendto fails, so the loop retries every millisecond; a partial send also counts as a
	// failure.
	UniqueFd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
	sockaddr_un loader;
	make_handoff_address(&loader, HANDOFF_LOADER_NAME, launcher);
	const int64_t deadline = now_ms() + 20000;
	while (now_ms() < deadline) {
		if (sendto(fd.get(), script.data(), script.size(), 0,
		           reinterpret_cast<const sockaddr *>(&loader),
		           HANDOFF_ADDRESS_LENGTH) == static_cast<ssize_t>(script.size()))
			return true;
		pause_briefly();
	}
	return false;
}

} // namespace

// Word 0 is a placeholder: assemble replaces it with the offset of strings[string] in the script.
Statement open_program(int string)
{
	return Statement{ LOAD_OPEN_PROGRAM, { 0 }, string };
}

Statement open_interpreter(int string)
{
	return Statement{ LOAD_OPEN_INTERPRETER, { 0 }, string };
}

// The five words are stored in this order, each as one little-endian 32-bit word.
Statement map_file(word_t addr, word_t length, word_t prot, word_t offset, word_t zero_fill)
{
	return Statement{ LOAD_MAP_FILE, { addr, length, prot, offset, zero_fill } };
}

Statement map_anon(word_t addr, word_t length, word_t prot)
{
	return Statement{ LOAD_MAP_ANON, { addr, length, prot, 0, 0 } };
}

Statement stack_exec()
{
	return Statement{ LOAD_STACK_EXEC, { 0 } };
}

// Seven words, the first and the last zero; entry is where execution starts, program_entry the
// program's own entry point.
Statement start(word_t entry, word_t phdr, word_t phent, word_t phnum, word_t program_entry)
{
	return Statement{ LOAD_START, { 0, entry, phdr, phent, phnum, program_entry, 0 } };
}

// The layout is the header up to LOAD_SCRIPT_STATEMENTS, then each statement as its kind and its
// words (4 bytes each, little-endian), then the strings, each followed by a NUL when `terminate`
// is set. String offsets count from the start of the statements; e.g. one statement of five words
// takes 24 bytes, so terminated strings "a" and "bc" sit at offsets 24 and 26.
Bytes assemble(const std::vector<Statement> &statements, const std::vector<std::string> &strings,
               bool terminate)
{
	size_t script_size = LOAD_SCRIPT_STATEMENTS;
	for (const auto &statement : statements)
		script_size += 4 * (1 + statement.words.size());
	std::vector<word_t> string_offsets;
	size_t string_bytes = 0;
	for (const auto &text : strings) {
		string_offsets.push_back(
			static_cast<word_t>(script_size - LOAD_SCRIPT_STATEMENTS + string_bytes));
		string_bytes += text.size() + (terminate ? 1 : 0);
	}
	const size_t padding = terminate ? string_bytes % 16 : 0;
	// The buffer starts zeroed, so the NUL terminators and the padding need no writes of their
	// own.
	Bytes bytes(script_size + string_bytes + padding, 0);
	store_le32(bytes.data() + LOAD_SCRIPT_MAGIC_OFFSET, LOAD_SCRIPT_MAGIC);
	// The size word covers the whole script, header and padding included.
	store_le32(bytes.data() + LOAD_SCRIPT_SIZE_OFFSET, static_cast<word_t>(bytes.size()));
	size_t cursor = LOAD_SCRIPT_STATEMENTS;
	for (const auto &statement : statements) {
		store_le32(bytes.data() + cursor, statement.kind);
		cursor += 4;
		for (size_t i = 0; i < statement.words.size(); i++) {
			word_t word = statement.words[i];
			// Only the first word is replaced, and only when the index names an existing string;
			// an out-of-range index keeps the word as given.
			if (i == 0 && statement.string >= 0 &&
			    static_cast<size_t>(statement.string) < strings.size())
				word = string_offsets[static_cast<size_t>(statement.string)];
			store_le32(bytes.data() + cursor, word);
			cursor += 4;
		}
	}
	for (const auto &text : strings) {
		memcpy(bytes.data() + cursor, text.data(), text.size());
		// The step over the terminator leaves the zero already in the buffer.
		cursor += text.size() + (terminate ? 1 : 0);
	}
	return bytes;
}

// Reads a little-endian ELF file's header and program headers at their fixed offsets, for either
// class, and plans the pages the launcher would map. On a bad file it records a test failure and
// returns the image filled so far.
Image plan_image(const std::string &path, word_t base)
{
	Image image;
	image.path = path;
	const std::string content = testing_support::read_file(path);
	const auto *data = reinterpret_cast<const uint8_t *>(content.data());
	if (content.size() < 64 || memcmp(data, ELFMAG, SELFMAG) != 0) {
		ADD_FAILURE() << path << " is not an ELF file";
		return image;
	}
	// 64-bit headers keep phoff at 32, phentsize at 54 and phnum at 56; 32-bit ones at 28, 42 and
	// 44. e_type is at 16 and e_entry at 24 in both.
	const bool wide = data[EI_CLASS] == ELFCLASS64;
	image.type = load_le16(data + 16);
	image.entry = wide ? load_le64(data + 24) : load_le32(data + 24);
	image.phoff = wide ? load_le64(data + 32) : load_le32(data + 28);
	image.phentsize = load_le16(data + (wide ? 54 : 42));
	image.phnum = load_le16(data + (wide ? 56 : 44));

	const auto page = static_cast<word_t>(sysconf(_SC_PAGESIZE));
	const word_t mask = ~(page - 1);
	for (size_t i = 0; i < image.phnum; i++) {
		const size_t at = static_cast<size_t>(image.phoff) + i * image.phentsize;
		if (at + image.phentsize > content.size()) {
			ADD_FAILURE() << path << ": program headers run past the end";
			return image;
		}
		const uint8_t *header = data + at;
		const word_t type = load_le32(header);
		// p_flags follows p_type in Elf64_Phdr but comes near the end of Elf32_Phdr.
		const word_t flags = load_le32(header + (wide ? 4 : 24));
		const uint64_t offset = wide ? load_le64(header + 8) : load_le32(header + 4);
		const uint64_t vaddr = wide ? load_le64(header + 16) : load_le32(header + 8);
		const uint64_t filesz = wide ? load_le64(header + 32) : load_le32(header + 16);
		const uint64_t memsz = wide ? load_le64(header + 40) : load_le32(header + 20);
		if (type == PT_GNU_STACK && (flags & PF_X) != 0)
			image.executable_stack = true;
		if (type == PT_INTERP)
			image.interpreter =
				content.substr(static_cast<size_t>(offset), static_cast<size_t>(filesz)).c_str();
		if (type != PT_LOAD)
			continue;
		// The launcher's rule, modulo 2^32: the end is (x + page) & mask.
		const auto v = static_cast<word_t>(vaddr);
		const auto f = static_cast<word_t>(filesz);
		Mapping map = {};
		// With 4096-byte pages, vaddr 0x10234 and filesz 0x100 give addr 0x10000 and end (0x10334
		// + 0x1000) & mask = 0x11000, so length 0x1000.
		map.addr = v & mask;
		const word_t end = (v + f + page) & mask;
		map.length = end - map.addr;
		map.offset = static_cast<word_t>(offset) & mask;
		// Write is always granted; read and execute follow the segment's flags.
		map.prot = ((flags & PF_R) != 0 ? 1 : 0) | 2 | ((flags & PF_X) != 0 ? 4 : 0);
		if (memsz <= filesz) {
			image.mappings.push_back(map);
			continue;
		}
		// The rest of the last file-backed page past the file data, 0x11000 - 0x10334 = 0xccc in
		// the example above.
		map.zero_fill = end - v - f;
		image.mappings.push_back(map);
		// Any memory past the last file-backed page becomes a separate anonymous mapping.
		const word_t anon_end = (v + static_cast<word_t>(memsz) + page) & mask;
		if (anon_end > end)
			image.mappings.push_back(Mapping{ end, anon_end - end, 0, map.prot, true, 0 });
	}
	// An ET_DYN image whose first segment sits at 0 is moved to `base`, entry included; any other
	// image keeps its own addresses.
	if (image.type == ET_DYN && !image.mappings.empty() && image.mappings[0].addr == 0) {
		for (auto &map : image.mappings)
			map.addr += base;
		image.entry += base;
	}
	return image;
}

// Statements come in this order: open the program and map it, then open and map the interpreter if
// one is given, then stack_exec if either image asks for an executable stack, then start. String
// index 0 is the program path and 1 the interpreter path, matching the order of the pushes.
void script_statements(const Image &program, const Image *interpreter,
                       std::vector<Statement> *statements, std::vector<std::string> *strings)
{
	auto add_maps = [statements](const Image &image) {
		for (const auto &map : image.mappings) {
			statements->push_back(map.anonymous ? map_anon(map.addr, map.length, map.prot)
			                                    : map_file(map.addr, map.length, map.prot,
			                                               map.offset, map.zero_fill));
		}
	};
	statements->push_back(open_program(0));
	strings->push_back(program.path);
	add_maps(program);
	if (interpreter != nullptr) {
		statements->push_back(open_interpreter(1));
		strings->push_back(interpreter->path);
		add_maps(*interpreter);
	}
	if (program.executable_stack || (interpreter != nullptr && interpreter->executable_stack))
		statements->push_back(stack_exec());
	// Execution begins in the interpreter when there is one; the program's own entry is passed
	// separately.
	const auto entry = static_cast<word_t>(interpreter != nullptr ? interpreter->entry
	                                                              : program.entry);
	// The program headers are taken to lie in the first mapping: first 0x10000 and phoff 0x34 give
	// 0x10034.
	const word_t first = program.mappings.empty() ? 0 : program.mappings[0].addr;
	statements->push_back(start(entry, first + static_cast<word_t>(program.phoff),
	                            program.phentsize, program.phnum,
	                            static_cast<word_t>(program.entry)));
}

Bytes planned_script_for(const std::string &path)
{
	const Image program = plan_image(path, PROGRAM_LOAD_BASE);
	std::vector<Statement> statements;
	std::vector<std::string> strings;
	// A program with PT_INTERP gets its interpreter planned at INTERPRETER_LOAD_BASE.
	if (program.interpreter.empty()) {
		script_statements(program, nullptr, &statements, &strings);
	} else {
		// The launcher names the interpreter by its host path with every
		// link resolved; in the root "/" that is the real path.
		char resolved[PATH_MAX];
		const std::string host = realpath(program.interpreter.c_str(), resolved) != nullptr
		                             ? std::string(resolved)
		                             : program.interpreter;
		const Image interpreter = plan_image(host, INTERPRETER_LOAD_BASE);
		script_statements(program, &interpreter, &statements, &strings);
	}
	return assemble(statements, strings);
}

// Runs the launcher's own planning steps on a test tracee bound at "/", each step only after the
// previous one returned 0, and returns the datagram it would send, or no bytes on failure.
Bytes launcher_script_for(const std::string &path)
{
	// As the path tests set up the process: the case-insensitivity probe
	// decided without a probe directory, nothing left in the exit context.
	testing_support::ScopedEnv no_probe("GORVE_F2FS_WORKAROUND", "0");
	// Reset before the run and again after it, so that no test sees a decision made by another.
	reset_f2fs_bug_decision_for_testing();
	Bytes bytes;
	{
		// Scoped so the tracee is gone before the exit context's children are freed below.
		testing_support::TestTracee tracee;
		EXPECT_EQ(tracee.bind("/"), 0);
		tracee.set_cwd("/");
		LoadInfo *plan = talloc_zero(tracee.get(), LoadInfo);
		tracee->load_info = plan;
		plan->host_path = talloc_strdup(plan, path.c_str());
		plan->user_path = talloc_strdup(plan, path.c_str());
		int status = extract_load_info(tracee, plan);
		if (status == 0 && plan->interpreter != nullptr) {
			status = extract_load_info(tracee, plan->interpreter);
			// Only one level of interpreter is loaded.
			TALLOC_FREE(plan->interpreter->interpreter);
		}
		if (status == 0)
			status = compute_load_addresses(tracee);
		PUX_DGRAM dgram = {};
		if (status == 0)
			status = transfer_load_script(tracee, &dgram);
		EXPECT_EQ(status, 0) << "the launcher cannot make a script for " << path;
		if (status == 0)
			bytes.assign(dgram.bytes, dgram.bytes + dgram.size);
	}
	talloc_free_children(exit_context());
	reset_f2fs_bug_decision_for_testing();
	return bytes;
}

// Fixture programs are built under the build tree's layer directory.
std::string fixture(const std::string &name)
{
	return std::string(BRISEL_BINARY_DIR) + "/layer/" + name;
}

// Returns only when both execve and, under emulation, the emulator's start have failed; the caller
// then exits. Under emulation argv {"prog", "a"} becomes: emulator -0 prog path a.
void exec_target(const std::string &path, const std::vector<std::string> &argv, char *const envp[])
{
	execve(path.c_str(), testing_support::exec_vector(argv).data(), envp);
	if (errno != ENOEXEC || !testing_support::under_emulation())
		return;

	// Without binfmt_misc the emulated program's children must be started
	// through the emulator explicitly; -0 keeps their argv[0]. No -L: the
	// cross tool chain's sysroot holds another build of the dynamic loader
	// than the ARM C library installed on the host, and mixing the two
	// breaks fork() in the programs.
	const char *emulator = getenv("BRISEL_ARM_EMULATOR");
	std::vector<std::string> command = { emulator != nullptr && *emulator != '\0'
		                                     ? emulator
		                                     : "qemu-arm-static" };
	// An empty vector arrives as one empty argument, as recent kernels make it.
	command.push_back("-0");
	command.push_back(argv.empty() ? "" : argv[0]);
	command.push_back(path);
	for (size_t i = 1; i < argv.size(); i++)
		command.push_back(argv[i]);
	execvpe(command[0].c_str(), testing_support::exec_vector(command).data(), envp);
}

// One loader run: bind the launcher's address, start the loader, feed it the view and, if asked,
// let another process deliver a script first, then resend the script until acknowledged while
// waiting up to 60 s for the loader to end. On an early setup failure the returned run holds its
// default values.
LoaderRun run_loader(const Bytes &script, const LoaderOptions &options)
{
	LoaderRun run;
	const pid_t self = getpid();
	// Non-blocking, so the recv in the polling loop returns at once when no acknowledgement is
	// waiting.
	UniqueFd launcher(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
	sockaddr_un own;
	make_handoff_address(&own, HANDOFF_LAUNCHER_NAME, self);
	if (!launcher.valid() || bind(launcher.get(), reinterpret_cast<const sockaddr *>(&own),
	                              HANDOFF_ADDRESS_LENGTH) != 0) {
		ADD_FAILURE() << "cannot bind the launcher's address: " << strerror(errno);
		return run;
	}

	testing_support::TempDir outputs("tslayer-output");
	const std::string out_path = outputs / "out";
	const std::string err_path = outputs / "err";
	// The loader's environment is made before the fork: the child only
	// arranges its descriptors and executes it.
	std::vector<std::string> set_env = options.set_env;
	int view_pipe[2] = { -1, -1 };
	// The variable names VIEW_TEST_FD unless the test gives its own text; the child still puts the
	// read end at VIEW_TEST_FD.
	if (options.give_view) {
		if (pipe2(view_pipe, O_CLOEXEC) != 0) {
			ADD_FAILURE() << "pipe2: " << strerror(errno);
			return run;
		}
		set_env.push_back("TSLAYER_VIEW_FD=" + (options.view_fd_text.empty()
		                                            ? std::to_string(VIEW_TEST_FD)
		                                            : options.view_fd_text));
	}
	// Without a view both hold -1 and report themselves invalid below.
	UniqueFd view_read(view_pipe[0]);
	UniqueFd view_write(view_pipe[1]);
	const std::vector<std::string> environment =
		testing_support::environment_with(set_env, options.unset_env);
	const std::vector<char *> envp = testing_support::exec_vector(environment);
	const pid_t child = fork();
	if (child < 0) {
		ADD_FAILURE() << "fork: " << strerror(errno);
		return run;
	}
	if (child == 0) {
		const int in = open("/dev/null", O_RDONLY);
		const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
		const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
		if (in < 0 || out < 0 || err < 0)
			_exit(126);
		dup2(in, 0);
		dup2(out, 1);
		dup2(err, 2);
		// dup2 leaves the new descriptor open across the execution.
		if (view_read.valid() && dup2(view_read.get(), VIEW_TEST_FD) != VIEW_TEST_FD)
			_exit(126);
		// The hook runs after redirection and before execution; its own exit code, 125, tells it
		// apart from a setup failure (126).
		if (options.in_child && !options.in_child())
			_exit(125);
		exec_target(TSLAYER_EXE, options.argv, envp.data());
		_exit(126);
	}

	// The view is written as the loader reads it: it may be larger than the
	// pipe holds. A loader that ends first leaves the write failing (EPIPE),
	// without the signal, which only this thread blocks.
	view_read.reset();
	std::thread view_writer;
	if (view_write.valid()) {
		// The thread borrows view_write and options by reference; it is joined before run_loader
		// returns, so both outlive it.
		view_writer = std::thread([&view_write, &options] {
			sigset_t pipe_signal;
			sigemptyset(&pipe_signal);
			sigaddset(&pipe_signal, SIGPIPE);
			pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
			size_t written = 0;
			while (written < options.view.size()) {
				const ssize_t count = write(view_write.get(), options.view.data() + written,
				                            options.view.size() - written);
				if (count < 0 && errno == EINTR)
					continue;
				if (count <= 0)
					break;
				written += static_cast<size_t>(count);
			}
			// Closing the write end gives the loader end-of-file after the view.
			view_write.reset();
		});
	}

	// A forked process, whose pid differs from this one's, sends intruder_script to this
	// launcher's loader address before the launcher sends anything; its delivery must succeed.
	if (!options.intruder_script.empty()) {
		const pid_t intruder = fork();
		if (intruder == 0)
			_exit(deliver_once(options.intruder_script, self) ? 0 : 1);
		int intruder_status = 0;
		waitpid(intruder, &intruder_status, 0);
		EXPECT_TRUE(WIFEXITED(intruder_status) && WEXITSTATUS(intruder_status) == 0)
			<< "the other process could not deliver its script";
	}

	sockaddr_un loader;
	make_handoff_address(&loader, HANDOFF_LOADER_NAME, self);
	int status = 0;
	bool ended = false;
	const int64_t deadline = now_ms() + 60000;
	while (!ended) {
		// Without `send` the script never goes out and the loop only waits for the loader to end
		// or for the deadline. Otherwise it is resent on every pass, since the loader may not have
		// bound its address yet.
		if (options.send && !run.acknowledged) {
			sendto(launcher.get(), script.data(), script.size(), 0,
			       reinterpret_cast<const sockaddr *>(&loader), HANDOFF_ADDRESS_LENGTH);
			uint8_t answer[4] = {};
			const ssize_t got = recv(launcher.get(), answer, sizeof(answer), 0);
			// Only a 4-byte answer equal to HANDOFF_ACK_WORD counts.
			if (got == 4 && load_le32(answer) == HANDOFF_ACK_WORD)
				run.acknowledged = true;
		}
		const pid_t waited = waitpid(child, &status, WNOHANG);
		if (waited == child) {
			ended = true;
		} else if (now_ms() > deadline) {
			kill(child, SIGKILL);
			waitpid(child, &status, 0);
			ADD_FAILURE() << "the loader neither acknowledged nor ended";
			ended = true;
		} else {
			pause_briefly();
		}
	}
	// The loader has ended: the writer is done, or its write fails now.
	if (view_writer.joinable())
		view_writer.join();
	// A late acknowledgement (sent just before the loader ended) still counts.
	uint8_t answer[4] = {};
	if (!run.acknowledged && recv(launcher.get(), answer, sizeof(answer), 0) == 4 &&
	    load_le32(answer) == HANDOFF_ACK_WORD)
		run.acknowledged = true;

	// A loader killed by SIGKILL (e.g. at the deadline) gives 128 + 9 = 137.
	if (WIFEXITED(status))
		run.status = WEXITSTATUS(status);
	else if (WIFSIGNALED(status))
		run.status = 128 + WTERMSIG(status);
	run.out = testing_support::read_file(out_path);
	run.err = testing_support::read_file(err_path);
	return run;
}

// Builds a view whose two binding lists both hold `bindings` entries, each path 211 characters
// long ("/binding/0/" plus 200 'p'), so many bindings give a view larger than a pipe holds.
Bytes view_of(const std::string &cwd_guest, const std::string &cwd_host, size_t bindings)
{
	std::vector<std::string> paths;
	for (size_t i = 0; i < bindings; i++)
		paths.push_back("/binding/" + std::to_string(i) + "/" + std::string(200, 'p'));
	std::vector<ViewBindingSource> list;
	// The pointers are taken only after `paths` stops growing, and the strings outlive build_view.
	for (const std::string &path : paths)
		list.push_back(ViewBindingSource{ path.c_str(), path.c_str() });
	ViewSource source = {};
	source.root = "/";
	source.cwd_guest = cwd_guest.c_str();
	source.cwd_host = cwd_host.c_str();
	source.layer = "/layer";
	for (int side = 0; side < 2; side++) {
		source.bindings[side] = list.data();
		source.binding_count[side] = static_cast<uint32_t>(list.size());
	}
	void *context = talloc_new(nullptr);
	uint8_t *bytes = nullptr;
	size_t size = 0;
	EXPECT_EQ(build_view(context, source, &bytes, &size), 0);
	// The bytes belong to `context`, so they are copied before it is freed.
	Bytes result(bytes, bytes + size);
	talloc_free(context);
	return result;
}

// Returns the text after the first line that begins with "name="; e.g. "argc" in
// "argc=3\nargv[0]=x" gives "3". A missing field gives "(absent)", so the failed comparison still
// shows a readable value.
std::string field(const std::string &output, const std::string &name)
{
	const std::string key = name + "=";
	size_t at = 0;
	while (at < output.size()) {
		const size_t end = output.find('\n', at);
		const std::string line = output.substr(at, end == std::string::npos ? std::string::npos
		                                                                    : end - at);
		// rfind at position 0 is a prefix test.
		if (line.rfind(key, 0) == 0)
			return line.substr(key.size());
		if (end == std::string::npos)
			break;
		at = end + 1;
	}
	return "(absent)";
}

// Lets gtest print a fixture case by its name.
void PrintTo(const FixtureCase &c, std::ostream *out)
{
	*out << c.name;
}

// The two flags are position_independent and dynamic, in that order.
const FixtureCase FIXTURE_CASES[4] = {
	{ "show_start_static", false, false },
	{ "show_start_static_pie", true, false },
	{ "show_start_nopie", false, true },
	{ "show_start_pie", true, true },
};

// Empty when the fixture can run here, else the reason to skip it.
std::string fixture_skip_reason(const FixtureCase &c)
{
	if (access(fixture(c.name).c_str(), F_OK) != 0)
		return std::string(c.name) + " was not built: the tool chain cannot link it";
	// The fixtures' dynamic loader is the machine's own, named by its host path.
	if (c.dynamic && testing_support::under_emulation() &&
	    access("/lib/ld-linux-armhf.so.3", F_OK) != 0)
		return "under emulation without the ARM C library installed on the host (libc6:armhf), a "
			   "dynamic ARM "
			   "program has no loader at the path it names";
	return {};
}

// The expected values come from plan_image on the same file with PROGRAM_LOAD_BASE, so a
// position-independent fixture must have been placed at that base.
void expect_start_seen(const std::string &path, const FixtureCase &c, const std::string &output,
                       const std::vector<std::string> &argv)
{
	auto hex = [](uint64_t value) {
		char text[32];
		// "%#llx" prints zero as plain "0".
		snprintf(text, sizeof(text), "%#llx", static_cast<unsigned long long>(value));
		return std::string(text);
	};
	const Image image = plan_image(path, PROGRAM_LOAD_BASE);
	EXPECT_EQ(image.type, c.position_independent ? ET_DYN : ET_EXEC);
	EXPECT_EQ(field(output, "argc"), std::to_string(argv.size()));
	for (size_t i = 0; i < argv.size(); i++)
		EXPECT_EQ(field(output, "argv[" + std::to_string(i) + "]"), argv[i]);
	EXPECT_EQ(field(output, "TSLAYER_FIXTURE"), "seen");
	// AT_PHDR and AT_ENTRY as the program's own headers say, after placement.
	ASSERT_FALSE(image.mappings.empty());
	const uint64_t first = image.mappings[0].addr;
	EXPECT_EQ(field(output, "phdr"), hex(first + image.phoff) + " matches");
	EXPECT_EQ(field(output, "entry"), hex(image.entry) + " matches");
	EXPECT_EQ(field(output, "base"), c.dynamic ? hex(INTERPRETER_LOAD_BASE) : "0");
	EXPECT_EQ(field(output, "pagesize"), std::to_string(sysconf(_SC_PAGESIZE)));
	EXPECT_EQ(field(output, "execfn"), path);
	EXPECT_EQ(field(output, "random"), "set");
	EXPECT_EQ(field(output, "bss"), "zero");
	// Only the first three characters of the reported permissions are compared.
	EXPECT_EQ(field(output, "stack").substr(0, 3), "rw-");
	EXPECT_EQ(field(output, "sp_aligned"), "yes");
}

// Why the kernel cannot run a trapping filter here (empty when it can).
std::string seccomp_skip_reason()
{
	if (testing_support::under_emulation())
		return "qemu-user does not let a program install a seccomp filter";
	if (testing_support::under_valgrind())
		return "Valgrind cannot run a program under a seccomp filter that traps";
	// The probe runs in a child, because a seccomp filter stays installed once it is in place;
	// this filter allows every call.
	const pid_t probe = fork();
	if (probe == 0)
		_exit(testing_support::install_seccomp_filter(testing_support::call_filter_program(
				  { {}, SECCOMP_RET_ALLOW, SECCOMP_RET_ALLOW, SECCOMP_RET_ALLOW })) == 0
		          ? 0
		          : 1);
	int status = 0;
	waitpid(probe, &status, 0);
	if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
		return "this kernel or container takes no seccomp filter";
	return "";
}

} // namespace layer_testing
