// A loader executed in place of a program (layer/exec.h, main.cc): the #!
// line as the kernel reads it, the exec request's layout and checks
// (contract/exec_request.h), and the loader started in exec mode with a request
// made here, outside of any trap.

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "contract/exec_request.h"
#include "layer/layer_support.h"
#include "layer/shebang.h"
#include "lib/fd.h"
#include "support/support.h"

using namespace layer_testing;

namespace {

// A case for parse_script_line: the head of a file, the status expected, and on success the
// interpreter and the argument expected.
struct LineCase {
	const char *name;
	std::string bytes;
	int status;
	std::string interpreter;
	std::string argument;
};

// Makes gtest print a failing case by its name rather than by its bytes.
void PrintTo(const LineCase &c, std::ostream *out)
{
	*out << c.name;
}

// In only_the_first_256_bytes, "#!/bin/sh " takes 10 bytes, so 246 of the 300 'a's fall within the
// 256 bytes read. In path_cut_by_the_limit, the path has no end within those bytes, which gives
// -ENOEXEC. Only blanks and tabs separate words, so a carriage return stays in the path.
// nul_ends_the_line passes an explicit length of 14 so that the NUL and what follows it are part
// of the bytes.
const LineCase LINE_CASES[] = {
	{ "plain", "#!/bin/sh\necho\n", 0, "/bin/sh", "" },
	{ "blanks_around", "#! \t/bin/sh  \t\nx", 0, "/bin/sh", "" },
	{ "argument", "#!/bin/sh -e\n", 0, "/bin/sh", "-e" },
	{ "argument_keeps_inner_blanks", "#!/usr/bin/env  python3 -u  \n", 0, "/usr/bin/env",
	  "python3 -u" },
	{ "tab_separates", "#!/bin/sh\t-x\n", 0, "/bin/sh", "-x" },
	{ "carriage_return_is_kept", "#!/bin/sh\r\n", 0, "/bin/sh\r", "" },
	{ "no_line_end", "#!/bin/sh", 0, "/bin/sh", "" },
	{ "nul_ends_the_line", std::string("#!/bin/sh\0 -e\n", 14), 0, "/bin/sh", "" },
	{ "only_the_first_256_bytes", "#!/bin/sh " + std::string(300, 'a'), 0, "/bin/sh",
	  std::string(246, 'a') },
	{ "no_interpreter", "#!\n", -ENOEXEC, "", "" },
	{ "only_blanks", "#! \t \n", -ENOEXEC, "", "" },
	{ "not_a_script", "\177ELF", -ENOEXEC, "", "" },
	{ "one_byte", "#", -ENOEXEC, "", "" },
	{ "path_cut_by_the_limit", "#!/" + std::string(300, 'p'), -ENOEXEC, "", "" },
};

} // namespace

class ScriptLine : public testing::TestWithParam<LineCase> {};

// Interpreter and argument are only compared on success; on -ENOEXEC their contents are not
// checked.
TEST_P(ScriptLine, ReadsAsTheKernelDoes)
{
	const LineCase &c = GetParam();
	char interpreter[SCRIPT_LINE_MAX];
	char argument[SCRIPT_LINE_MAX];
	ASSERT_EQ(parse_script_line(c.bytes.data(), c.bytes.size(), interpreter, argument), c.status);
	if (c.status == 0) {
		EXPECT_EQ(interpreter, c.interpreter);
		EXPECT_EQ(argument, c.argument);
	}
}

// Each case name becomes the test name, so names must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Lines, ScriptLine, testing::ValuesIn(LINE_CASES),
                         [](const testing::TestParamInfo<LineCase> &param) {
							 return std::string(param.param.name);
						 });

namespace {

using Bytes = std::vector<uint8_t>;

// By default a request has no flags, no descriptor to close (-1), an empty view and no
// interpreter, and runs /bin/true.
struct RequestParts {
	uint32_t flags = 0;
	int close_fd = -1;
	Bytes view;
	std::string host = "/bin/true";
	std::string exec = "/bin/true";
	std::string interpreter;
};

// Lays a request out by hand: the header, then the view padded to a multiple of 4, then the host,
// exec and interpreter paths. Each path is followed by one zero byte that the vector's zero fill
// supplies. A 5-byte view, for example, occupies (5 + 3) & ~3 = 8 bytes.
Bytes request_bytes(const RequestParts &parts)
{
	Bytes bytes(exec_request_size(parts.view.size(), parts.host.size(), parts.exec.size(),
	                              parts.interpreter.size()));
	write_exec_request_header(bytes.data(), parts.flags, parts.close_fd, parts.view.size(),
	                          parts.host.size(), parts.exec.size(), parts.interpreter.size());
	size_t at = EXEC_REQUEST_HEADER_SIZE;
	std::copy(parts.view.begin(), parts.view.end(), bytes.begin() + static_cast<long>(at));
	at += (parts.view.size() + 3) & ~size_t{ 3 };
	for (const std::string *text : { &parts.host, &parts.exec, &parts.interpreter }) {
		std::copy(text->begin(), text->end(), bytes.begin() + static_cast<long>(at));
		// The extra byte skipped is the path's terminating NUL, left zero from the vector's
		// construction.
		at += text->size() + 1;
	}
	return bytes;
}

} // namespace

TEST(ExecRequest, ParsesWhatItsWriterLaysOut)
{
	RequestParts parts;
	parts.flags = EXEC_REQUEST_SIGSYS_IGNORED | EXEC_REQUEST_SIGSYS_BLOCKED;
	parts.close_fd = 7;
	parts.view = view_of("/", "/");
	parts.host = "/proc/self/fd/7";
	parts.exec = "/dev/fd/3/script";
	parts.interpreter = "/bin/sh";
	const Bytes bytes = request_bytes(parts);
	ExecRequest request = {};
	const char *error = nullptr;
	ASSERT_EQ(parse_exec_request(bytes.data(), bytes.size(), &request, &error), 0) << error;
	EXPECT_EQ(request.flags, parts.flags);
	EXPECT_EQ(request.close_fd, 7);
	ASSERT_NE(request.view, nullptr);
	EXPECT_EQ(Bytes(request.view, request.view + request.view_size), parts.view);
	EXPECT_STREQ(request.host_path, "/proc/self/fd/7");
	EXPECT_STREQ(request.exec_path, "/dev/fd/3/script");
	EXPECT_STREQ(request.interpreter_path, "/bin/sh");

	// Without a view, a descriptor or an interpreter; odd lengths padded.
	RequestParts bare;
	bare.host = "./a";
	bare.exec = "a";
	const Bytes small = request_bytes(bare);
	EXPECT_EQ(small.size() % 4, 0u);
	ASSERT_EQ(parse_exec_request(small.data(), small.size(), &request, &error), 0) << error;
	EXPECT_EQ(request.view, nullptr);
	EXPECT_EQ(request.close_fd, -1);
	EXPECT_EQ(request.interpreter_path, nullptr);
	EXPECT_STREQ(request.exec_path, "a");
}

// Each case spoils one part of a good request, and the parser must return -EINVAL and set an error
// for every one. The spoilers treat the header as little-endian words: version at 4, size at 8,
// flags at 12, descriptor at 16, view length at 20 and host length at 24.
TEST(ExecRequest, RefusesEveryByteOutOfPlace)
{
	RequestParts parts;
	parts.view = view_of("/", "/");
	const Bytes good = request_bytes(parts);
	// Offset of the first path, right after the header and the padded view; the default host
	// "/bin/true" has 9 bytes, so texts + 9 is its NUL.
	const size_t texts = EXEC_REQUEST_HEADER_SIZE + ((parts.view.size() + 3) & ~size_t{ 3 });
	struct Case {
		const char *name;
		std::function<void(Bytes &)> spoil;
	};
	const Case cases[] = {
		{ "magic", [](Bytes &b) { b[0] ^= 1; } },
		{ "version", [](Bytes &b) { store_le32(b.data() + 4, 2); } },
		{ "size word",
		  [](Bytes &b) { store_le32(b.data() + 8, static_cast<uint32_t>(b.size() + 4)); } },
		{ "fewer bytes than the size", [](Bytes &b) { b.resize(b.size() - 4); } },
		{ "unknown flag", [](Bytes &b) { store_le32(b.data() + 12, 4); } },
		{ "descriptor out of bounds", [](Bytes &b) { store_le32(b.data() + 16, 0x80000000u); } },
		{ "view larger than the request", [](Bytes &b) { store_le32(b.data() + 20, 1u << 20); } },
		{ "host path length", [&](Bytes &b) { store_le32(b.data() + 24, 3); } },
		{ "empty host path",
		  [&](Bytes &b) {
			  store_le32(b.data() + 24, 0);
			  store_le32(b.data() + 28, 19);
		  } },
		{ "NUL inside a path", [&](Bytes &b) { b[texts + 2] = 0; } },
		{ "no NUL after a path", [&](Bytes &b) { b[texts + 9] = 'x'; } },
		{ "padding after the texts", [](Bytes &b) { b.back() = 1; } },
		{ "shorter than a header", [](Bytes &b) { b.resize(EXEC_REQUEST_HEADER_SIZE - 4); } },
	};
	ExecRequest request = {};
	const char *error = nullptr;
	// The good request parses first, so each refusal below comes from its one spoilt part.
	ASSERT_EQ(parse_exec_request(good.data(), good.size(), &request, &error), 0) << error;
	for (const Case &c : cases) {
		Bytes bytes = good;
		c.spoil(bytes);
		// The error is reset so that each case shows that the parser itself set it.
		error = nullptr;
		EXPECT_EQ(parse_exec_request(bytes.data(), bytes.size(), &request, &error), -EINVAL)
			<< c.name;
		EXPECT_NE(error, nullptr) << c.name;
	}
}

namespace {

// Starts the loader with `request` in a memfd named by TSLAYER_EXEC_FD
// (`fd_text` instead of its number when not empty); the loader inherits
// every descriptor of this process that is not close-on-exec.
testing_support::RunResult run_exec_mode(const Bytes &request, const std::vector<std::string> &argv,
                                         const std::string &fd_text = {})
{
	// The memfd is made without MFD_CLOEXEC so the loader inherits it; it closes when memfd goes
	// out of scope, after the run.
	UniqueFd memfd(static_cast<int>(syscall(SYS_memfd_create, "exec-mode-test", 0)));
	EXPECT_TRUE(memfd.valid()) << strerror(errno);
	EXPECT_EQ(write(memfd.get(), request.data(), request.size()),
	          static_cast<ssize_t>(request.size()));
	// The loader replaces argv[0], and the rest of argv follows it unchanged.
	std::vector<std::string> command = { TSLAYER_EXE };
	command.insert(command.end(), argv.begin() + 1, argv.end());
	// The loader runs with these variables added, and TSLAYER_TRAP and TSLAYER_VIEW_FD are left
	// out, so the later check finds TSLAYER_VIEW_FD unset.
	return testing_support::run(command,
	                            { "TSLAYER_EXEC_FD=" +
	                                  (fd_text.empty() ? std::to_string(memfd.get()) : fd_text),
	                              "TSLAYER_FIXTURE=seen" },
	                            { "TSLAYER_TRAP", "TSLAYER_VIEW_FD" });
}

} // namespace

// Each fixture, started by a request as a trapped execve would make it: the
// plan made by the loader, the program as the launcher would start it, the
// request's descriptors closed, the variable gone.
TEST(ExecModeProcess, StartsEachFixtureFromARequest)
{
	for (const FixtureCase &c : FIXTURE_CASES) {
		SCOPED_TRACE(c.name);
		const std::string skip = fixture_skip_reason(c);
		// Fixtures that report a reason to skip are passed over rather than failed.
		if (!skip.empty())
			continue;
		const std::string path = fixture(c.name);
		// Opened without O_CLOEXEC so the loader inherits it. The host path reaches the program
		// through this descriptor, and close_fd asks the loader to close it, which the fds check
		// below confirms.
		UniqueFd extra(open(path.c_str(), O_RDONLY));
		ASSERT_TRUE(extra.valid());
		RequestParts parts;
		parts.view = view_of("/", "/");
		parts.host = "/proc/self/fd/" + std::to_string(extra.get());
		parts.exec = path;
		parts.close_fd = extra.get();
		const std::vector<std::string> argv = { TSLAYER_EXE, "one", "two words" };
		const auto run = run_exec_mode(request_bytes(parts), argv);
		ASSERT_EQ(run.status, 0) << run.err;
		EXPECT_EQ(run.err, "");
		expect_start_seen(path, c, run.out, argv);
		EXPECT_EQ(field(run.out, "TSLAYER_VIEW_FD"), "(unset)");
		EXPECT_EQ(run.out.find("TSLAYER_EXEC_FD"), std::string::npos);
		// Neither the request's descriptor nor the program's is left open.
		const std::string fds = field(run.out, "fds");
		ASSERT_NE(fds, "unknown");
		// Wrapping the list in commas makes descriptor 7 match only a whole entry, never a part of
		// 17.
		EXPECT_EQ(("," + fds + ",").find("," + std::to_string(extra.get()) + ","),
		          std::string::npos)
			<< fds;
	}
}

// What the loader cannot take ends it with status 127 and one line.
TEST(ExecModeProcess, RefusesWhatItCannotStart)
{
	// The script text is executable but is neither ELF nor starts with #!.
	testing_support::TempDir dir("tslayer-exec-mode");
	testing_support::write_file(dir / "text", "neither ELF nor a script\n", 0755);
	RequestParts good;
	good.host = fixture("show_start_static");
	good.exec = good.host;
	Bytes bad_magic = request_bytes(good);
	bad_magic[0] ^= 1;
	RequestParts not_elf = good;
	not_elf.host = dir / "text";
	RequestParts missing = good;
	missing.host = dir / "missing";
	RequestParts no_interpreter = good;
	no_interpreter.interpreter = dir / "no-such-interpreter";
	struct Case {
		const char *name;
		Bytes request;
		std::string fd_text;
		const char *message;
	};
	const Case cases[] = {
		{ "wrong magic", bad_magic, "", "not an exec request" },
		{ "not a number", request_bytes(good), "x9", "TSLAYER_EXEC_FD is not a descriptor number" },
		{ "closed descriptor", request_bytes(good), "999", "cannot read the exec request" },
		{ "not ELF", request_bytes(not_elf), "", "not an ELF file" },
		{ "missing program", request_bytes(missing), "", "cannot be opened" },
		{ "missing interpreter", request_bytes(no_interpreter), "", "cannot be opened" },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		const auto run = run_exec_mode(c.request, { TSLAYER_EXE }, c.fd_text);
		EXPECT_EQ(run.status, 127);
		EXPECT_EQ(run.out, "");
		// rfind at position 0 returns 0 only when the message starts with the prefix.
		EXPECT_EQ(run.err.rfind("tslayer: ", 0), 0u) << run.err;
		EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
		// The refusal is a single line, so the error output holds exactly one newline.
		EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
	}
}
