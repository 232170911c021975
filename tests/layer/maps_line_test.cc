// The loader's reading of /proc/<pid>/maps lines (layer/maps_line.h): the
// fields of a line, the file path it names (deleted, escaped, none) and the
// search for one line through a reader that hands the text out in pieces.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "layer/maps_line.h"

namespace {

// One row of the path table: a maps line, whether octal escapes in its path are decoded, and the
// expected result. On success it also holds the path written out and whether the line was marked
// deleted.
struct PathCase {
	const char *title;
	const char *line;
	bool decode;
	long result; ///< The length, or the negative errno.
	const char *path;
	bool deleted;
};

// GoogleTest calls PrintTo to print a parameter, so a failing case is named by its title rather
// than dumped as raw bytes.
void PrintTo(const PathCase &c, std::ostream *os)
{
	*os << c.title;
}

// Worked lengths: "/usr/bin/cat" gives 12. The trailing " (deleted)" is cut, giving "/tmp/prog",
// 9. Decoding "\012" turns 11 characters into 8. "\01" has too few digits and stays as it is. "
// (deleted)" followed by more text is part of the name. Lines with no path or a bracketed name
// give -ENOENT.
const PathCase PATH_CASES[] = {
	{ "normal", "6fff0000-6fff1000 ---p 00000000 08:01 1234567                    /usr/bin/cat",
	  true, 12, "/usr/bin/cat", false },
	{ "deleted",
	  "6fff0000-6fff1000 ---p 00000000 fd:00 42                         /tmp/prog (deleted)", true,
	  9, "/tmp/prog", true },
	{ "escaped newline decoded", "6fff0000-6fff1000 ---p 00000000 08:01 7 /tmp/a\\012b", true, 8,
	  "/tmp/a\nb", false },
	{ "escaped newline kept", "6fff0000-6fff1000 ---p 00000000 08:01 7 /tmp/a\\012b", false, 11,
	  "/tmp/a\\012b", false },
	{ "a lone backslash stays", "6fff0000-6fff1000 ---p 00000000 08:01 7 /tmp/a\\01", true, 9,
	  "/tmp/a\\01", false },
	{ "only the suffix is deleted", "6fff0000-6fff1000 ---p 00000000 08:01 7 /tmp/ (deleted)x",
	  true, 16, "/tmp/ (deleted)x", false },
	{ "path with spaces",
	  "6fff0000-6fff1000 ---p 00000000 08:01 7                          /a b/c d", true, 8,
	  "/a b/c d", false },
	{ "anonymous", "7f0000000000-7f0000021000 rw-p 00000000 00:00 0 ", true, -ENOENT, "", false },
	{ "anonymous without padding", "7f0000000000-7f0000021000 rw-p 00000000 00:00 0", true, -ENOENT,
	  "", false },
	{ "named region", "55d1c8a2f000-55d1c8a50000 rw-p 00000000 00:00 0          [heap]", true,
	  -ENOENT, "", false },
};

class MapsPath : public testing::TestWithParam<PathCase> {};

TEST_P(MapsPath, GivesTheFilePathOfTheLine)
{
	const PathCase &c = GetParam();
	MapsLine line;
	ASSERT_TRUE(parse_maps_line(c.line, strlen(c.line), &line));
	char out[64];
	// Starts as the opposite of the expected flag, so the check below fails if maps_file_path
	// never sets it.
	bool deleted = !c.deleted;
	const long result = maps_file_path(line, c.decode, out, sizeof(out), &deleted);
	ASSERT_EQ(result, c.result);
	// The path and the flag are compared only on success. After a negative errno their contents
	// are not checked.
	if (result >= 0) {
		EXPECT_EQ(std::string(out), c.path);
		EXPECT_EQ(deleted, c.deleted);
	}
}

INSTANTIATE_TEST_SUITE_P(Cases, MapsPath, testing::ValuesIn(PATH_CASES));

// The offset and the device numbers are read as hex, so fd:1f gives 0xfd and 0x1f. The inode is
// read as decimal, and 18446744073709551615 is accepted as UINT64_MAX, the largest value that
// fits.
TEST(MapsLine, ReadsEveryField)
{
	const char text[] = "6fff0000-6fff1000 ---p 0001a000 fd:1f 18446744073709551615   /x";
	MapsLine line;
	ASSERT_TRUE(parse_maps_line(text, strlen(text), &line));
	EXPECT_EQ(line.start, 0x6fff0000u);
	EXPECT_EQ(line.end, 0x6fff1000u);
	// perms is read as exactly four characters, with no terminating NUL.
	EXPECT_EQ(std::string(line.perms, 4), "---p");
	EXPECT_EQ(line.offset, 0x1a000u);
	EXPECT_EQ(line.major, 0xfdu);
	EXPECT_EQ(line.minor, 0x1fu);
	EXPECT_EQ(line.inode, UINT64_MAX);
	// The path is a pointer and length into the text, with the padding spaces before it already
	// skipped.
	EXPECT_EQ(std::string(line.path, line.path_length), "/x");
}

TEST(MapsLine, RefusesWhatIsNotALine)
{
	// Each of these is refused: text cut short at each field, a device without its colon, a
	// non-numeric inode, an inode run into the path, a non-hex start, and a start of 17 hex digits
	// that overflows 64 bits.
	for (const char *text :
	     { "", "6fff0000", "6fff0000-6fff1000", "6fff0000-6fff1000 ---p",
	       "6fff0000-6fff1000 ---p 0 08:01", "6fff0000-6fff1000 ---p 0 0801 7 /x",
	       "6fff0000-6fff1000 ---p 0 08:01 x /x", "6fff0000-6fff1000 ---p 0 08:01 7/x",
	       "G000-1000 ---p 0 08:01 7 /x", "10000000000000000-1 ---p 0 08:01 7 /x" }) {
		MapsLine line;
		EXPECT_FALSE(parse_maps_line(text, strlen(text), &line)) << text;
	}
}

// "/0123456789" is 11 bytes and needs 12 with its NUL. An 11-byte buffer gives -ENAMETOOLONG, and
// a 12-byte one gives the length 11.
TEST(MapsLine, PathTooLongForTheBufferIsRefused)
{
	const char text[] = "6fff0000-6fff1000 ---p 00000000 08:01 7 /0123456789";
	MapsLine line;
	ASSERT_TRUE(parse_maps_line(text, strlen(text), &line));
	char out[11];
	bool deleted = false;
	EXPECT_EQ(maps_file_path(line, true, out, sizeof(out), &deleted), -ENAMETOOLONG);
	char room[12];
	EXPECT_EQ(maps_file_path(line, true, room, sizeof(room), &deleted), 11);
}

/// A maps text handed out `piece` bytes at a time, or an error first.
struct Source {
	std::string text;
	// The most bytes handed out per call, so small values split lines across reads.
	size_t piece;
	// Offset of the next byte to hand out.
	size_t at = 0;
	// When nonzero, every call returns it and copies nothing.
	long error = 0;
};

// Copies the smallest of the caller's room, the piece and what is left, then returns 0 once the
// text is used up. For example, 10 bytes in pieces of 7 come out as 7, then 3, then 0.
long read_source(void *context, char *buffer, size_t size)
{
	auto *source = static_cast<Source *>(context);
	if (source->error != 0)
		return source->error;
	const size_t count = std::min({ size, source->piece, source->text.size() - source->at });
	memcpy(buffer, source->text.data() + source->at, count);
	source->at += count;
	return static_cast<long>(count);
}

// Builds a maps line for a 4096-byte region. For example, start 0x10000 gives "00010000-00011000
// ---p 00000000 08:01 99 " followed by the path. An empty path leaves the trailing space.
std::string line_at(uint64_t start, const std::string &path)
{
	char head[80];
	snprintf(head, sizeof(head), "%08llx-%08llx ---p 00000000 08:01 99 ",
	         static_cast<unsigned long long>(start), static_cast<unsigned long long>(start + 4096));
	return head + path;
}

struct FindCase {
	const char *title;
	std::vector<std::string> lines;
	bool final_newline;
	// The value 1 stands for found, because the real results found here are line lengths or zero
	// or negative codes.
	long expected; ///< 1: the line with the path "/marked"; else the result.
};

void PrintTo(const FindCase &c, std::ostream *os)
{
	*os << c.title;
}

// 301 bytes, so a line holding it overflows the 128-byte buffer used by the search.
const std::string LONG_PATH = "/" + std::string(300, 'l');

// The address searched for is 0x6fff0000. A region ending exactly there, 0x6ffef000 + 4096, does
// not contain it, so the end is exclusive. A too-long line is an error only when it is the one
// searched for; one beyond the address is not.
const FindCase FIND_CASES[] = {
	{ "in the middle",
	  { line_at(0x10000, "/a"), line_at(0x6fff0000, "/marked"), line_at(0x70000000, "/loader") },
	  true,
	  1 },
	{ "first", { line_at(0x6fff0000, "/marked"), line_at(0x70000000, "/l") }, true, 1 },
	{ "last without a newline",
	  { line_at(0x10000, "/a"), line_at(0x6fff0000, "/marked") },
	  false,
	  1 },
	{ "after a line longer than the buffer",
	  { line_at(0x10000, LONG_PATH), line_at(0x6fff0000, "/marked") },
	  true,
	  1 },
	{ "missing", { line_at(0x10000, "/a"), line_at(0x70000000, "/loader") }, true, 0 },
	{ "missing at the end", { line_at(0x10000, "/a") }, false, 0 },
	{ "empty text", {}, true, 0 },
	{ "a line that ends at the address", { line_at(0x6ffef000, "/a") }, true, 0 },
	{ "the line itself is too long", { line_at(0x6fff0000, LONG_PATH) }, true, -ENAMETOOLONG },
	{ "after a too long line past it", { line_at(0x70000000, LONG_PATH) }, true, 0 },
};

class MapsFind : public testing::TestWithParam<FindCase> {};

TEST_P(MapsFind, FindsTheLineInEveryPieceSize)
{
	const FindCase &c = GetParam();
	std::string text;
	// Joins the lines with newlines between them, and adds one after the last line only when
	// final_newline is set.
	for (size_t i = 0; i < c.lines.size(); i++)
		text += c.lines[i] + (i + 1 < c.lines.size() || c.final_newline ? "\n" : "");
	const std::string wanted = line_at(0x6fff0000, "/marked");
	// A piece of 1 splits every line at every byte, while 4096 hands out even the longest text
	// here in one read.
	for (size_t piece : { size_t{ 1 }, size_t{ 7 }, size_t{ 64 }, size_t{ 4096 } }) {
		Source source{ text, piece };
		char buffer[128];
		// Filled with '#' so the compared bytes can only match if find_maps_line wrote them.
		memset(buffer, '#', sizeof(buffer));
		const long result = find_maps_line(read_source, &source, 0x6fff0000, buffer,
		                                   sizeof(buffer));
		if (c.expected == 1) {
			// A found line comes back without its newline, so its length equals that of the bare
			// line.
			ASSERT_EQ(result, static_cast<long>(wanted.size())) << "pieces of " << piece;
			EXPECT_EQ(std::string(buffer, static_cast<size_t>(result)), wanted);
		} else {
			EXPECT_EQ(result, c.expected) << "pieces of " << piece;
		}
	}
}

INSTANTIATE_TEST_SUITE_P(Cases, MapsFind, testing::ValuesIn(FIND_CASES));

TEST(MapsFind, PassesOnTheReadersError)
{
	// The reader fails on its first call, and the same -EIO comes back out of find_maps_line.
	Source source{ line_at(0x6fff0000, "/marked"), 8, 0, -EIO };
	char buffer[128];
	EXPECT_EQ(find_maps_line(read_source, &source, 0x6fff0000, buffer, sizeof(buffer)), -EIO);
}

// The copy of a maps text with its file paths turned: here a path under
// "/host/root" loses that prefix, and any other stays.
int turn_host_root(void *, const char *host, char *out, size_t size)
{
	const std::string path = host;
	const std::string prefix = "/host/root";
	// Any path outside the prefix is refused, as is a guest path that with its NUL would not fit
	// in the room given.
	if (path.compare(0, prefix.size(), prefix) != 0 || path.size() - prefix.size() + 1 > size)
		return -EPERM;
	// The bare prefix becomes the root "/".
	const std::string guest = path.size() == prefix.size() ? "/" : path.substr(prefix.size());
	memcpy(out, guest.c_str(), guest.size() + 1);
	return 0;
}

// Gathers everything written; a nonzero error makes each write fail with it.
struct Sink {
	std::string text;
	long error = 0;
};

// Returns 0 on success, not a byte count.
long write_sink(void *context, const char *bytes, size_t size)
{
	auto *sink = static_cast<Sink *>(context);
	if (sink->error != 0)
		return sink->error;
	sink->text.append(bytes, size);
	return 0;
}

struct CopyCase {
	const char *title;
	std::string text;
	std::string expected;
};

void PrintTo(const CopyCase &c, std::ostream *os)
{
	*os << c.title;
}

const std::string LONG_HOST = "/host/root/" + std::string(300, 'l');

// Only the path is changed. Lines with no file, a bracketed name, a path outside the prefix,
// non-maps text, or a line longer than the 128-byte buffer pass through unchanged. The deleted
// suffix and the escaped newline are kept after the prefix is removed.
const CopyCase COPY_CASES[] = {
	{ "a file of the guest", line_at(0x10000, "/host/root/usr/bin/cat") + "\n",
	  line_at(0x10000, "/usr/bin/cat") + "\n" },
	{ "several lines, some without a file",
	  line_at(0x10000, "/host/root/bin/a") + "\n" + line_at(0x20000, "") + "\n" +
	      line_at(0x30000, "[heap]") + "\n" + line_at(0x40000, "/host/root/lib/b.so") + "\n",
	  line_at(0x10000, "/bin/a") + "\n" + line_at(0x20000, "") + "\n" + line_at(0x30000, "[heap]") +
	      "\n" + line_at(0x40000, "/lib/b.so") + "\n" },
	{ "a file with no place in the guest", line_at(0x10000, "/elsewhere/x") + "\n",
	  line_at(0x10000, "/elsewhere/x") + "\n" },
	{ "deleted", line_at(0x10000, "/host/root/tmp/gone (deleted)") + "\n",
	  line_at(0x10000, "/tmp/gone (deleted)") + "\n" },
	{ "a newline in the name", line_at(0x10000, "/host/root/tmp/a\\012b") + "\n",
	  line_at(0x10000, "/tmp/a\\012b") + "\n" },
	{ "the last line without its newline", line_at(0x10000, "/host/root/a"),
	  line_at(0x10000, "/a") },
	{ "a line that is not of the form", "not a maps line /host/root/a\n",
	  "not a maps line /host/root/a\n" },
	{ "a line longer than the buffer, copied as it is",
	  line_at(0x10000, LONG_HOST) + "\n" + line_at(0x20000, "/host/root/after") + "\n",
	  line_at(0x10000, LONG_HOST) + "\n" + line_at(0x20000, "/after") + "\n" },
	{ "empty", "", "" },
};

class MapsCopyText : public testing::TestWithParam<CopyCase> {};

TEST_P(MapsCopyText, TurnsEachFilePathInEveryPieceSize)
{
	const CopyCase &c = GetParam();
	for (size_t piece : { size_t{ 1 }, size_t{ 7 }, size_t{ 64 }, size_t{ 4096 } }) {
		Source source{ c.text, piece };
		Sink sink;
		// Filled in order: reader and its context, writer and its context, and the path turner
		// with a null context.
		const MapsCopy copy = { read_source, &source, write_sink, &sink, turn_host_root, nullptr };
		char buffer[128];
		EXPECT_EQ(copy_maps_text(copy, buffer, sizeof(buffer)), 0) << "pieces of " << piece;
		EXPECT_EQ(sink.text, c.expected) << "pieces of " << piece;
	}
}

INSTANTIATE_TEST_SUITE_P(Cases, MapsCopyText, testing::ValuesIn(COPY_CASES));

// A text longer than the writer's own buffer reaches the writer whole; the
// reader's and the writer's errors end the copy.
TEST(MapsCopyText, CopiesLongTextsAndPassesOnErrors)
{
	std::string text;
	std::string expected;
	// Each line is about 57 bytes, so 500 lines make roughly 28 KB against a 256-byte buffer.
	for (int i = 0; i < 500; i++) {
		text += line_at(0x10000 + 0x1000 * static_cast<uint64_t>(i),
		                "/host/root/lib/" + std::to_string(i)) +
		        "\n";
		expected += line_at(0x10000 + 0x1000 * static_cast<uint64_t>(i),
		                    "/lib/" + std::to_string(i)) +
		            "\n";
	}
	Source source{ text, 1000 };
	Sink sink;
	char buffer[256];
	MapsCopy copy = { read_source, &source, write_sink, &sink, turn_host_root, nullptr };
	ASSERT_EQ(copy_maps_text(copy, buffer, sizeof(buffer)), 0);
	EXPECT_EQ(sink.text, expected);

	// A reader that fails at once: copy_maps_text returns its -EIO.
	Source failing{ text, 1000, 0, -EIO };
	copy.read_context = &failing;
	EXPECT_EQ(copy_maps_text(copy, buffer, sizeof(buffer)), -EIO);
	// A fresh source, since the first one was used up, paired with a writer that fails with
	// -ENOSPC, which comes back out.
	Source again{ text, 1000 };
	Sink full{ "", -ENOSPC };
	copy.read_context = &again;
	copy.write_context = &full;
	EXPECT_EQ(copy_maps_text(copy, buffer, sizeof(buffer)), -ENOSPC);
}

// The per-process /proc files that the handler answers for.
TEST(ProcProcessFile, ReadsThePidAndTheForm)
{
	struct Case {
		const char *path;
		const char *name;
		bool matches;
		const char *pid;
		bool task;
	};
	// A task path sets task but reports the process id. The name must match exactly. "self", a
	// leading zero, an 18-digit id, a path not starting at /proc and a missing name are all
	// refused.
	const Case cases[] = {
		{ "/proc/123/maps", "maps", true, "123", false },
		{ "/proc/123/task/124/maps", "maps", true, "123", true },
		{ "/proc/7/exe", "exe", true, "7", false },
		{ "/proc/7/exe", "maps", false, "", false },
		{ "/proc/7/mapsx", "maps", false, "", false },
		{ "/proc/7/task/maps", "maps", false, "", false },
		{ "/proc/self/maps", "maps", false, "", false },
		{ "/proc/0123/maps", "maps", false, "", false },
		{ "/proc/123456789012345678/maps", "maps", false, "", false },
		{ "/tmp/proc/1/maps", "maps", false, "", false },
		{ "/proc/1", "maps", false, "", false },
	};
	for (const Case &c : cases) {
		// Room for 15 digits and the NUL.
		char pid[16] = "";
		bool task = false;
		EXPECT_EQ(proc_process_file(c.path, c.name, pid, &task), c.matches) << c.path;
		if (c.matches) {
			EXPECT_STREQ(pid, c.pid) << c.path;
			EXPECT_EQ(task, c.task) << c.path;
		}
	}
}

} // namespace
