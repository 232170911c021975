// The loader's own run-time (layer/rt.h, layer/format.h) in this process:
// its formatter and error texts against the C library's, its reading of an
// initial stack, and its system calls against the real kernel; and the
// built loader's file, which must need no C library's start-up.

#include <elf.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "contract/handoff.h"
#include "contract/integers.h"
#include "layer/format.h"
#include "layer/rt.h"
#include "layer/stack.h"
#include "support/support.h"

namespace {

// Formats with the loader's formatter and with the C library's into buffers
// of `size` bytes and expects the same text and the same length.
template <typename... Arguments>
void expect_as_libc(size_t size, const char *format, Arguments... arguments)
{
	SCOPED_TRACE(std::string("format \"") + format + "\", size " + std::to_string(size));
	std::vector<char> ours(size + 1, '#');
	std::vector<char> theirs(size + 1, '#');
	const size_t length = format_text(ours.data(), size, format, arguments...);
	const int expected = snprintf(theirs.data(), size, format, arguments...);
	EXPECT_EQ(length, static_cast<size_t>(expected));
	EXPECT_EQ(std::string(ours.data(), size + 1), std::string(theirs.data(), size + 1));
}

template <typename... Arguments> void expect_as_libc(const char *format, Arguments... arguments)
{
	expect_as_libc(128, format, arguments...);
}

} // namespace

TEST(LayerFormat, ConversionsAsTheCLibraryMakesThem)
{
	expect_as_libc("plain text, no conversion");
	expect_as_libc("100%% sure");
	// Every conversion that the loader's messages use.
	expect_as_libc("%s: %s", "cannot open /bin/x", "No such file or directory");
	expect_as_libc("process %d", 4321);
	expect_as_libc("%u and %u", 0u, 4294967295u);
	expect_as_libc("%x %x", 0u, 0xdeadbeefu);
	expect_as_libc("0x%08x-0x%08llx", 0x10000u, 0x100001000ull);
	expect_as_libc("%08llx|%llx", 0ull, 0xffffffffffffffffull);
	expect_as_libc("%zu bytes", size_t{ 65536 });
	// Signs, the extremes and the flags.
	expect_as_libc("%d %d %d", 0, -1, INT_MIN);
	expect_as_libc("%lld %lld", LLONG_MIN, LLONG_MAX);
	expect_as_libc("%ld %lu", -123456789L, 123456789UL);
	expect_as_libc("%hhd %hhu %hd %hu", 300, 300, 70000, 70000);
	expect_as_libc("%jd %td %zd", intmax_t{ -7 }, ptrdiff_t{ -8 }, ptrdiff_t{ 9 });
	expect_as_libc("[%5d] [%-5d] [%05d] [%+d] [% d] [%+d]", 42, 42, -42, 42, 42, -42);
	expect_as_libc("[%.3d] [%8.3d] [%-8.3x] [%08.3d] [%.0d] [%.0x]", 7, -7, 0xau, 7, 0, 0u);
	expect_as_libc("[%#x] [%#X] [%#x] [%#o] [%#o] [%o] [%#.0o]", 255u, 255u, 0u, 8u, 0u, 8u, 0u);
	expect_as_libc("[%X] [%#10x] [%#010x] [%-#10x]", 0xabcdefu, 0x1fu, 0x1fu, 0x1fu);
	expect_as_libc("[%c] [%3c] [%-3c]", 'a', 'b', 'c');
	expect_as_libc("[%10s] [%-10s] [%.2s] [%5.1s] [%s]", "right", "left", "cut", "xyz", "");
	expect_as_libc("[%p] [%20p] [%-20p]", reinterpret_cast<void *>(0x7f001000),
	               reinterpret_cast<void *>(0x1234), reinterpret_cast<void *>(0x1234));
}

TEST(LayerFormat, TextCutToTheBufferAsTheCLibraryCutsIt)
{
	const char *format = "the %s's mapping 0x%08x would overlap";
	for (size_t size : { 0, 1, 2, 10, 20, 38, 39, 40 })
		expect_as_libc(size, format, "program", 0x8000000u);
	// Nothing is written into a buffer of no bytes, not even the NUL.
	char untouched = 'u';
	EXPECT_EQ(format_text(&untouched, 0, "%d", 12345), 5u);
	EXPECT_EQ(untouched, 'u');
}

TEST(LayerFormat, NumberDigits)
{
	struct Case {
		uint64_t value;
		unsigned base;
		bool upper;
		const char *digits;
	};
	const Case cases[] = {
		{ 0, 10, false, "0" },
		{ 7, 10, false, "7" },
		{ 4096, 10, false, "4096" },
		{ 18446744073709551615ull, 10, false, "18446744073709551615" },
		{ 0xdeadbeef, 16, false, "deadbeef" },
		{ 0xdeadbeef, 16, true, "DEADBEEF" },
		{ 0x8000000000000000ull, 16, false, "8000000000000000" },
		{ 8, 8, false, "10" },
		{ 5, 2, false, "101" },
		{ 18446744073709551615ull, 2, false,
		  "1111111111111111111111111111111111111111111111111111111111111111" },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.digits);
		char digits[64];
		const size_t count = number_text(c.value, c.base, c.upper, digits);
		EXPECT_EQ(std::string(digits, count), c.digits);
	}
}

// Texts and numbers put after a text in a buffer of a given size: all of
// it with its NUL, or false with the buffer's last byte left alone.
TEST(LayerFormat, AppendsWhatFits)
{
	struct Case {
		const char *start;
		const char *text; ///< nullptr: the number instead.
		uint64_t number;
		size_t size;
		bool fits;
		const char *result; ///< The buffer's first size - 1 bytes.
	};
	const Case cases[] = {
		{ "/proc/self/fd/", nullptr, 3, 32, true, "/proc/self/fd/3" },
		{ "", nullptr, 0, 2, true, "0" },
		{ "x=", nullptr, 18446744073709551615ull, 23, true, "x=18446744073709551615" },
		{ "x=", nullptr, 18446744073709551615ull, 22, false, "x=1844674407370955161" },
		{ "/dev/fd/", "/", 0, 10, true, "/dev/fd//" },
		{ "ab", "cd", 0, 5, true, "abcd" },
		{ "ab", "cde", 0, 5, false, "abcd" },
		{ "ab", "", 0, 3, true, "ab" },
		{ "", "", 0, 1, true, "" },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(std::string(c.start) + (c.text != nullptr ? c.text : "<number>"));
		char buffer[40];
		memset(buffer, '#', sizeof(buffer));
		memcpy(buffer, c.start, strlen(c.start) + 1);
		const bool fits = c.text != nullptr ? append_text(buffer, c.size, c.text)
		                                    : append_number(buffer, c.size, c.number);
		EXPECT_EQ(fits, c.fits);
		EXPECT_EQ(std::string(buffer, strnlen(buffer, c.size - 1)), c.result);
		if (fits)
			EXPECT_EQ(buffer[strlen(c.result)], '\0');
		else
			EXPECT_EQ(buffer[c.size - 1], '#');
		EXPECT_EQ(buffer[c.size], '#');
	}
}

TEST(LayerFormat, ErrorTextsAreTheCLibrarys)
{
	// Every number Linux gives an error, and some it does not.
	for (int error = -1; error <= 140; error++) {
		SCOPED_TRACE(error);
		EXPECT_STREQ(error_text(error), strerror(error));
	}
	EXPECT_STREQ(error_text(100000), "Unknown error 100000");
}

TEST(LayerRuntime, ByteRoutinesAsTheCLibrarysOnes)
{
	const std::string text = "0123456789abcdefghij";
	// Overlapping moves in both directions, and a copy with itself.
	struct Move {
		size_t to;
		size_t from;
		size_t size;
	};
	for (const Move &move : { Move{ 2, 0, 10 }, Move{ 0, 2, 10 }, Move{ 5, 5, 10 },
	                          Move{ 0, 10, 10 }, Move{ 3, 1, 0 } }) {
		SCOPED_TRACE(std::to_string(move.to) + " <- " + std::to_string(move.from));
		std::string ours = text;
		std::string theirs = text;
		EXPECT_EQ(rt::move_bytes(ours.data() + move.to, ours.data() + move.from, move.size),
		          ours.data() + move.to);
		memmove(theirs.data() + move.to, theirs.data() + move.from, move.size);
		EXPECT_EQ(ours, theirs);
	}
	char copy[8] = {};
	EXPECT_EQ(rt::copy_bytes(copy, "abcdefg", 8), copy);
	EXPECT_STREQ(copy, "abcdefg");
	EXPECT_EQ(rt::fill_bytes(copy + 2, 0x100 + 'z', 3), copy + 2);
	EXPECT_STREQ(copy, "abzzzfg");

	// Bytes compare as unsigned values, as memcmp compares them.
	struct Comparison {
		const char *a;
		const char *b;
		size_t size;
		int sign;
	};
	const Comparison comparisons[] = {
		{ "abc", "abc", 3, 0 },       { "abc", "abd", 3, -1 }, { "abd", "abc", 3, 1 },
		{ "ab\x80", "ab\x01", 3, 1 }, { "xa", "ya", 0, 0 },    { "a\0b", "a\0c", 3, -1 },
	};
	for (const auto &c : comparisons) {
		const int ours = rt::compare_bytes(c.a, c.b, c.size);
		EXPECT_EQ((ours > 0) - (ours < 0), c.sign) << c.a << " " << c.b;
	}

	const char haystack[] = "key=value\0tail";
	EXPECT_EQ(rt::find_byte(haystack, '=', sizeof(haystack)), haystack + 3);
	EXPECT_EQ(rt::find_byte(haystack, 't', sizeof(haystack)), haystack + 10);
	EXPECT_EQ(rt::find_byte(haystack, 't', 9), nullptr);
	EXPECT_EQ(rt::find_byte(haystack, 0x100 + 'k', 1), haystack);
	EXPECT_EQ(rt::text_length(""), 0u);
	EXPECT_EQ(rt::text_length(haystack), 9u);
}

TEST(LayerRuntime, EnvironmentLookup)
{
	const char *entries[] = { "A=1",      "AB=2",       "PWD=/guest", "EMPTY=",
		                      "NOEQUALS", "=anonymous", nullptr };
	char *const *envp = const_cast<char *const *>(entries);
	struct Case {
		const char *name;
		const char *value; ///< nullptr: not found.
	};
	const Case cases[] = {
		{ "A", "1" },     { "AB", "2" },      { "PWD", "/guest" },     { "EMPTY", "" },
		{ "P", nullptr }, { "ABC", nullptr }, { "NOEQUALS", nullptr }, { "B", nullptr },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		const char *value = rt::find_variable(envp, c.name);
		if (c.value == nullptr) {
			EXPECT_EQ(value, nullptr);
		} else {
			EXPECT_STREQ(value, c.value);
		}
	}
	EXPECT_EQ(rt::find_variable(nullptr, "A"), nullptr);
}

TEST(LayerRuntime, VariableRemovedInPlaceOthersKeepTheirOrder)
{
	struct Case {
		std::vector<const char *> entries;
		const char *name;
		size_t removed;
		std::vector<std::string> left;
	};
	const Case cases[] = {
		{ { "A=1", "TSLAYER_VIEW_FD=4", "B=2" }, "TSLAYER_VIEW_FD", 1, { "A=1", "B=2" } },
		{ { "TSLAYER_VIEW_FD=4" }, "TSLAYER_VIEW_FD", 1, {} },
		// Every entry of the name goes, not only the first.
		{ { "V=1", "W=2", "V=3", "V" }, "V", 2, { "W=2", "V" } },
		// A longer or shorter name, or an entry without '=', stays.
		{ { "VIEW=1", "VI=2", "VIE" }, "VIE", 0, { "VIEW=1", "VI=2", "VIE" } },
		{ {}, "A", 0, {} },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		std::vector<char *> envp;
		for (const char *entry : c.entries)
			envp.push_back(const_cast<char *>(entry));
		envp.push_back(nullptr);
		const size_t length = envp.size();
		EXPECT_EQ(rt::remove_variable(envp.data(), c.name), c.removed);
		std::vector<std::string> left;
		for (char **entry = envp.data(); *entry != nullptr; entry++)
			left.emplace_back(*entry);
		EXPECT_EQ(left, c.left);
		EXPECT_EQ(envp.size(), length);
	}
	EXPECT_EQ(rt::remove_variable(nullptr, "A"), 0u);
}

TEST(LayerRuntime, AuxiliaryVectorLookup)
{
	const uintptr_t auxv[] = { AT_PHDR, 0x8000040, AT_PAGESZ, 16384,    AT_SECURE,
		                       0,       AT_NULL,   0,         AT_ENTRY, 1 };
	struct Case {
		uintptr_t type;
		bool found;
		uintptr_t value;
	};
	const Case cases[] = {
		{ AT_PHDR, true, 0x8000040 },
		{ AT_PAGESZ, true, 16384 },
		{ AT_SECURE, true, 0 },
		{ AT_BASE, false, 0 },
		// The vector ends at AT_NULL: what follows is not part of it.
		{ AT_ENTRY, false, 0 },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.type);
		uintptr_t value = 0xdead;
		EXPECT_EQ(rt::find_aux(auxv, c.type, &value), c.found);
		EXPECT_EQ(value, c.found ? c.value : 0xdead);
	}
	uintptr_t value = 0;
	EXPECT_FALSE(rt::find_aux(nullptr, AT_PHDR, &value));
}

TEST(LayerRuntime, InitialStackReadBackAsTheLoaderBuildsIt)
{
	// What build_initial_stack lays out for a program is what a process
	// finds at its start: read_initial_stack must take it apart again.
	const char *argv[] = { "prog", "two words", "" };
	const char *envp[] = { "HOME=/root", "TSLAYER_RECORD_DIR=/tmp/x", nullptr };
	const AuxEntry aux[] = { { AT_PAGESZ, 16384 }, { AT_CLKTCK, 100 } };
	const uint8_t random[16] = { 9 };
	InitialStack stack = {};
	stack.argc = 3;
	stack.argv = argv;
	stack.envp = envp;
	stack.aux = aux;
	stack.aux_count = 2;
	stack.execfn = "/bin/prog";
	stack.random = random;
	std::vector<uint8_t> memory(initial_stack_size(stack));
	const uintptr_t sp = build_initial_stack(memory.data(), memory.size(), stack);

	const rt::ProcessStart start = rt::read_initial_stack(reinterpret_cast<uintptr_t *>(sp));
	ASSERT_EQ(start.argc, 3);
	for (int i = 0; i < 3; i++)
		EXPECT_STREQ(start.argv[i], argv[i]);
	EXPECT_EQ(start.argv[3], nullptr);
	EXPECT_STREQ(start.envp[0], envp[0]);
	EXPECT_STREQ(start.envp[1], envp[1]);
	EXPECT_EQ(start.envp[2], nullptr);
	uintptr_t value = 0;
	ASSERT_TRUE(rt::find_aux(start.auxv, AT_EXECFN, &value));
	EXPECT_STREQ(reinterpret_cast<const char *>(value), "/bin/prog");

	// Once remembered, it answers for the process.
	rt::set_process_start(start);
	EXPECT_STREQ(rt::variable("TSLAYER_RECORD_DIR"), "/tmp/x");
	EXPECT_EQ(rt::variable("TSLAYER_RECORD_ONLY"), nullptr);
	EXPECT_EQ(rt::page_size(), 16384u);
	ASSERT_TRUE(rt::aux(AT_CLKTCK, &value));
	EXPECT_EQ(value, 100u);
	// Without an initial stack there is nothing, and the smallest page size.
	rt::set_process_start(rt::ProcessStart{});
	EXPECT_EQ(rt::variable("HOME"), nullptr);
	EXPECT_FALSE(rt::aux(AT_PAGESZ, &value));
	EXPECT_EQ(rt::page_size(), 4096u);
}

TEST(LayerRuntime, FileCalls)
{
	testing_support::TempDir dir("tslayer-rt");
	EXPECT_EQ(rt::open((dir / "missing").c_str(), O_RDONLY | O_CLOEXEC), -ENOENT);
	EXPECT_EQ(rt::open((dir / "missing/below").c_str(), O_WRONLY | O_CREAT, 0600), -ENOENT);
	EXPECT_EQ(rt::close(-1), -EBADF);

	// Two pages, each filled with its own letter.
	const std::string path = dir / "file";
	rt::Fd out(rt::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640));
	ASSERT_TRUE(out.valid()) << out.get();
	const std::string pages = std::string(4096, 'a') + std::string(4096, 'b');
	EXPECT_EQ(rt::write(out.get(), pages.data(), pages.size()), static_cast<long>(pages.size()));
	EXPECT_EQ(rt::read(out.get(), nullptr, 0), -EBADF) << "a descriptor opened write-only";
	EXPECT_EQ(rt::close(out.release()), 0);
	EXPECT_EQ(testing_support::read_file(path), pages);

	rt::Fd in(rt::open(path.c_str(), O_RDONLY | O_CLOEXEC));
	ASSERT_TRUE(in.valid());
	uint64_t size = 0;
	ASSERT_EQ(rt::file_size(in.get(), &size), 0);
	EXPECT_EQ(size, pages.size());
	char buffer[8] = {};
	EXPECT_EQ(rt::pread(in.get(), buffer, 4, 4094), 4);
	EXPECT_EQ(std::string(buffer, 4), "aabb");
	// Far beyond the end: the 64-bit offset must reach the kernel whole (a
	// 32-bit machine passes it in two registers), not as its low half 4096.
	EXPECT_EQ(rt::pread(in.get(), buffer, 4, (uint64_t{ 1 } << 32) + 4096), 0);
	EXPECT_EQ(rt::read(in.get(), buffer, 3), 3) << "pread does not move the position";
	EXPECT_EQ(std::string(buffer, 3), "aaa");
	EXPECT_EQ(rt::file_size(-1, &size), -EBADF);

	// A mapping from the second page: mmap2 counts that offset in pages.
	uintptr_t mapped = 0;
	ASSERT_EQ(rt::map(0, 4096, PROT_READ, MAP_PRIVATE, in.get(), 4096, &mapped), 0);
	EXPECT_EQ(*reinterpret_cast<const char *>(mapped), 'b');
	EXPECT_EQ(munmap(reinterpret_cast<void *>(mapped), 4096), 0);
	EXPECT_EQ(rt::map(0, 4096, PROT_READ, MAP_PRIVATE, -1, 0), -EBADF);
}

namespace {

void ignore_signal(int)
{
}

} // namespace

// Pieces written with writev go out whole and in order, also when a signal
// cuts a write short in the middle of a piece (into a full pipe, its
// handler without SA_RESTART), and an empty piece anywhere changes
// nothing; a write that fails gives its errno.
TEST(LayerRuntime, PiecesAreWrittenWholeAfterShortWrites)
{
	std::vector<std::string> texts;
	const size_t sizes[] = { 1, 0, 5000, 3, 70000, 0, 17, 4096, 2 };
	std::string expected;
	for (size_t i = 0; i < std::size(sizes); i++) {
		std::string text(sizes[i], '\0');
		for (size_t j = 0; j < text.size(); j++)
			text[j] = static_cast<char>('a' + (i * 7 + j) % 26);
		expected += text;
		texts.push_back(text);
	}
	struct sigaction action = {};
	action.sa_handler = ignore_signal;
	struct sigaction saved = {};
	ASSERT_EQ(sigaction(SIGUSR1, &action, &saved), 0);

	int ends[2];
	ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
	rt::Fd reading(ends[0]);
	rt::Fd writing(ends[1]);
	long status = 1;
	std::thread writer([&] {
		std::vector<rt::Piece> pieces;
		for (const std::string &text : texts)
			pieces.push_back({ text.data(), text.size() });
		status = rt::write_all_pieces(writing.get(), pieces.data(), pieces.size());
		writing.reset();
	});
	// The pipe full, the writer blocked in the middle of the 70000 bytes.
	for (int waited = 0; waited < 500; waited++) {
		int queued = 0;
		ASSERT_EQ(ioctl(reading.get(), FIONREAD, &queued), 0);
		if (queued >= fcntl(reading.get(), F_GETPIPE_SZ))
			break;
		usleep(1000);
	}
	pthread_kill(writer.native_handle(), SIGUSR1);
	std::string read_back;
	char buffer[4096];
	for (ssize_t count; (count = read(reading.get(), buffer, sizeof(buffer))) != 0;) {
		ASSERT_GT(count, 0) << strerror(errno);
		read_back.append(buffer, static_cast<size_t>(count));
	}
	writer.join();
	ASSERT_EQ(sigaction(SIGUSR1, &saved, nullptr), 0);
	EXPECT_EQ(status, 0);
	EXPECT_EQ(read_back.size(), expected.size());
	EXPECT_TRUE(read_back == expected);

	// No reader: EPIPE (SIGPIPE ignored).
	ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
	close(ends[0]);
	rt::Fd lonely(ends[1]);
	struct sigaction ignore = {};
	ignore.sa_handler = SIG_IGN;
	ASSERT_EQ(sigaction(SIGPIPE, &ignore, &saved), 0);
	rt::Piece piece = { "x", 1 };
	EXPECT_EQ(rt::write_all_pieces(lonely.get(), &piece, 1), -EPIPE);
	ASSERT_EQ(sigaction(SIGPIPE, &saved, nullptr), 0);
	rt::Piece nothing = { nullptr, 0 };
	EXPECT_EQ(rt::write_all_pieces(lonely.get(), &nothing, 1), 0) << "nothing to write";
}

TEST(LayerRuntime, MemoryCalls)
{
	const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
	uintptr_t mapped = 0;
	ASSERT_EQ(rt::map(0, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0,
	                  &mapped),
	          0);
	auto *bytes = reinterpret_cast<uint8_t *>(mapped);
	EXPECT_EQ(bytes[0], 0);
	bytes[page] = 1;
	// A fixed mapping replaces the second page with zeros.
	uintptr_t again = 0;
	ASSERT_EQ(rt::map(mapped + page, page, PROT_READ, MAP_PRIVATE | MAP_FIXED | MAP_ANONYMOUS, -1,
	                  0, &again),
	          0);
	EXPECT_EQ(again, mapped + page);
	EXPECT_EQ(bytes[page], 0);
	EXPECT_EQ(rt::protect(mapped, page, PROT_READ), 0);
	EXPECT_EQ(rt::protect(mapped + 1, page, PROT_READ), -EINVAL);
	rt::clear_instruction_cache(mapped, mapped + page);
	EXPECT_EQ(munmap(bytes, 2 * page), 0);
}

TEST(LayerRuntime, ProcessCalls)
{
	EXPECT_EQ(rt::parent_pid(), getppid());
	EXPECT_EQ(rt::user_id(), getuid());
	EXPECT_EQ(rt::effective_user_id(), geteuid());
	EXPECT_EQ(rt::group_id(), getgid());
	EXPECT_EQ(rt::effective_group_id(), getegid());

	// Sixteen random bytes twice: equal only if they were not random.
	uint8_t first[16] = {};
	uint8_t second[16] = {};
	ASSERT_EQ(rt::random_bytes(first, sizeof(first)), 0);
	ASSERT_EQ(rt::random_bytes(second, sizeof(second)), 0);
	EXPECT_NE(memcmp(first, second, sizeof(first)), 0);

	timespec before;
	ASSERT_EQ(clock_gettime(CLOCK_MONOTONIC, &before), 0);
	const int64_t ours = rt::monotonic_ms();
	timespec after;
	ASSERT_EQ(clock_gettime(CLOCK_MONOTONIC, &after), 0);
	EXPECT_GE(ours, static_cast<int64_t>(before.tv_sec) * 1000 + before.tv_nsec / 1000000);
	EXPECT_LE(ours, static_cast<int64_t>(after.tv_sec) * 1000 + after.tv_nsec / 1000000);
}

TEST(LayerRuntime, SocketCallsCarryTheSendersCredentials)
{
	// A receiver asking for credentials, as the loader's socket does, and a
	// sender; both at abstract addresses of this process's own.
	rt::Fd receiver(rt::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
	ASSERT_TRUE(receiver.valid()) << receiver.get();
	const int on = 1;
	ASSERT_EQ(rt::set_socket_option(receiver.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)), 0);
	EXPECT_EQ(rt::set_socket_option(receiver.get(), SOL_SOCKET, -1, &on, sizeof(on)), -ENOPROTOOPT);
	sockaddr_un address;
	make_handoff_address(&address, "tslrt_r", getpid());
	ASSERT_EQ(rt::bind(receiver.get(), &address, HANDOFF_ADDRESS_LENGTH), 0);

	pollfd ready = { receiver.get(), POLLIN, 0 };
	EXPECT_EQ(rt::poll(&ready, 1, 0), 0) << "nothing sent yet";
	uint8_t buffer[16] = {};
	HandoffReceipt empty(buffer, sizeof(buffer));
	EXPECT_EQ(rt::receive_message(receiver.get(), &empty.message, MSG_DONTWAIT), -EAGAIN);

	rt::Fd sender(rt::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
	ASSERT_TRUE(sender.valid());
	EXPECT_EQ(rt::bind(sender.get(), &address, HANDOFF_ADDRESS_LENGTH), -EADDRINUSE);
	const char message[] = "twenty bytes of text";
	EXPECT_EQ(rt::send_to(sender.get(), message, 20, 0, &address, HANDOFF_ADDRESS_LENGTH), 20);
	EXPECT_EQ(rt::poll(&ready, 1, 1000), 1);
	HandoffReceipt receipt(buffer, sizeof(buffer));
	// Cut to the buffer; MSG_TRUNC gives the real length.
	EXPECT_EQ(rt::receive_message(receiver.get(), &receipt.message, MSG_TRUNC | MSG_DONTWAIT), 20);
	EXPECT_EQ(std::string(reinterpret_cast<char *>(buffer), sizeof(buffer)), "twenty bytes of ");
	EXPECT_EQ(handoff_sender(receipt), getpid());

	sockaddr_un nobody;
	make_handoff_address(&nobody, "tslrt_n", getpid());
	EXPECT_EQ(rt::send_to(sender.get(), message, 1, MSG_DONTWAIT, &nobody, HANDOFF_ADDRESS_LENGTH),
	          -ECONNREFUSED);
}

TEST(LayerBinary, NeedsNothingRunBeforeItsStart)
{
	// Nothing runs before tslayer_start: a constructor, thread-local data or
	// a relocation would be left undone, silently. The linker gives no error
	// for any of them, so the built loader is looked at here.
	const std::string image = testing_support::read_file(TSLAYER_EXE);
	const auto *bytes = reinterpret_cast<const uint8_t *>(image.data());
	ASSERT_GE(image.size(), 64u);
	ASSERT_EQ(memcmp(bytes, ELFMAG, SELFMAG), 0);
	const bool wide = bytes[EI_CLASS] == ELFCLASS64;
	EXPECT_EQ(wide, sizeof(void *) == 8) << "the loader is of this machine's class";
	EXPECT_EQ(load_le16(bytes + 16), ET_EXEC) << "linked at a fixed address, without relocations";

	const uint64_t phoff = wide ? load_le64(bytes + 32) : load_le32(bytes + 28);
	const uint16_t phentsize = load_le16(bytes + (wide ? 54 : 42));
	const uint16_t phnum = load_le16(bytes + (wide ? 56 : 44));
	ASSERT_LE(phoff + uint64_t{ phentsize } * phnum, image.size());
	size_t loads = 0;
	for (size_t i = 0; i < phnum; i++) {
		const uint32_t type = load_le32(bytes + phoff + i * phentsize);
		EXPECT_NE(type, PT_INTERP);
		EXPECT_NE(type, PT_DYNAMIC);
		EXPECT_NE(type, PT_TLS);
		loads += type == PT_LOAD ? 1 : 0;
	}
	EXPECT_GE(loads, 1u);

	const uint64_t shoff = wide ? load_le64(bytes + 40) : load_le32(bytes + 32);
	const uint16_t shentsize = load_le16(bytes + (wide ? 58 : 46));
	const uint16_t shnum = load_le16(bytes + (wide ? 60 : 48));
	const uint16_t shstrndx = load_le16(bytes + (wide ? 62 : 50));
	ASSERT_LT(shstrndx, shnum);
	ASSERT_LE(shoff + uint64_t{ shentsize } * shnum, image.size());
	auto section = [&](size_t index) { return bytes + shoff + index * shentsize; };
	auto offset_of = [&](const uint8_t *header) {
		return wide ? load_le64(header + 24) : load_le32(header + 16);
	};
	auto size_of = [&](const uint8_t *header) {
		return wide ? load_le64(header + 32) : load_le32(header + 20);
	};
	const uint64_t names = offset_of(section(shstrndx));
	std::vector<std::string> seen;
	for (size_t i = 0; i < shnum; i++) {
		const uint8_t *header = section(i);
		const uint64_t name = names + load_le32(header);
		ASSERT_LT(name, image.size());
		const std::string section_name(reinterpret_cast<const char *>(bytes + name));
		seen.push_back(section_name);
		if (size_of(header) == 0)
			continue;
		for (const char *forbidden :
		     { ".init_array", ".preinit_array", ".ctors", ".init", ".tdata", ".tbss", ".rela.dyn",
		       ".rel.dyn", ".rela.plt", ".rel.plt", ".dynamic" })
			EXPECT_NE(section_name, forbidden)
				<< "the loader has a section that only a C library's start-up "
				   "would act on";
	}
	EXPECT_NE(std::find(seen.begin(), seen.end(), ".text"), seen.end())
		<< "the section names were read";
}
