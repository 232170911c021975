/*
 * Tests read_shebang_line, which reads the rest of a "#!" line from a descriptor and splits it
 * into an interpreter path and a single argument. Each case writes a script to a temporary
 * directory, opens it and seeks past the two-byte "#!" before parsing. The cases cover blanks,
 * carriage returns, embedded NULs, end of file, the 127-byte limit and a failing read.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>

#include "execve/shebang.h"
#include "lib/fd.h"
#include "support/support.h"

using namespace std::string_literals;
using testing_support::TempDir;

namespace {

struct Parsed {
	int status;
	std::string path;
	std::string argument;
};

/// Writes `content` to a file and parses its "#!" line.
Parsed parse(const std::string &content)
{
	TempDir dir;
	testing_support::write_file(dir / "script", content, 0755);
	UniqueFd fd(open((dir / "script").c_str(), O_RDONLY | O_CLOEXEC));
	// The parser expects the offset just after "#!". -999 marks a setup failure, so it cannot be
	// mistaken for any status the parser returns.
	if (!fd.valid() || lseek(fd.get(), 2, SEEK_SET) != 2)
		return { -999, {}, {} };

	char path[PATH_MAX];
	char argument[SHEBANG_ARGUMENT_SIZE];
	// Filling both buffers with non-NUL bytes means a result only matches when the parser wrote
	// its own terminator.
	memset(path, 'P', sizeof(path));
	memset(argument, 'A', sizeof(argument));
	const int status = read_shebang_line(fd.get(), path, argument);
	return { status, path, argument };
}

TEST(ReadShebangLine, Lines)
{
	struct Case {
		std::string line;
		int status;
		const char *path;
		const char *argument;
	};
	// The "s" suffix keeps embedded NULs in the line. Without it, "#!\0/bin/sh\n" would end at the
	// NUL. With it, that line yields an empty path and "bin/sh" as the argument.
	const Case cases[] = {
		{ "#!/bin/sh\n", 0, "/bin/sh", "" },
		{ "#! /bin/sh -e\n", 0, "/bin/sh", "-e" },
		{ "#!/usr/bin/env python -u  \n", 0, "/usr/bin/env", "python -u" },
		{ "#!/bin/sh -x", 0, "/bin/sh", "" },
		{ "#!/bin/sh", 0, "/bin/sh", "" },
		{ "#!   \n", 0, "", "" },
		{ "#!", -ENOEXEC, "", "" },
		{ "#! \t ", -ENOEXEC, "", "" },
		{ "#!\t/bin/sh\t-e\r\n", 0, "/bin/sh", "-e" },
		{ "#!/bin/sh\r\n", 0, "/bin/sh", "" },
		{ "#!/bin/sh \t \n", 0, "/bin/sh", "" },
		{ "#!/bin/sh   ", 0, "/bin/sh", "" },
		{ "#!/bin/sh  \t -e\n", 0, "/bin/sh", "-e" },
		{ "#!/bin/sh -e -x\n", 0, "/bin/sh", "-e -x" },
		{ "#!/bin/sh a \t b\t \n", 0, "/bin/sh", "a \t b" },
		{ "#!/bin/sh -e\nsecond line\n", 0, "/bin/sh", "-e" },
		{ "#!/bin/sh\0-x\n"s, 0, "/bin/sh", "-x" },
		{ "#!\0/bin/sh\n"s, 0, "", "bin/sh" },
		{ "#!x\n", 0, "x", "" },
		{ "#!x y\n", 0, "x", "y" },
	};

	for (const Case &c : cases) {
		const Parsed parsed = parse(c.line);
		EXPECT_EQ(parsed.status, c.status) << testing::PrintToString(c.line);
		// Path and argument are compared only on success; after -ENOEXEC their buffers are not
		// checked.
		if (c.status == 0) {
			EXPECT_EQ(parsed.path, c.path) << testing::PrintToString(c.line);
			EXPECT_EQ(parsed.argument, c.argument) << testing::PrintToString(c.line);
		}
	}
}

TEST(ReadShebangLine, PathReachingTheLimitIsCutThere)
{
	// 2 + 125 bytes fill the limit; the 128th byte is never used.
	const std::string path = "/" + std::string(124, 'p');
	const Parsed parsed = parse("#!" + path + "X\n");
	EXPECT_EQ(parsed.status, 0);
	EXPECT_EQ(parsed.path, path);
	EXPECT_EQ(parsed.argument, "");
}

TEST(ReadShebangLine, ArgumentReachingTheLimitKeepsItsTrailingBlanks)
{
	// "#!/bin/sh " is 10 bytes: the argument owns bytes 11 to 127.
	const std::string argument = std::string(115, 'a') + "  ";
	const Parsed parsed = parse("#!/bin/sh " + argument + "zz\n");
	EXPECT_EQ(parsed.status, 0);
	EXPECT_EQ(parsed.path, "/bin/sh");
	EXPECT_EQ(parsed.argument, argument);
}

// "#!x " is 4 bytes, and 4 + 123 = 127, so the newline lands just inside the limit.
TEST(ReadShebangLine, LongestArgumentFits)
{
	const std::string argument(123, 'a');
	const Parsed parsed = parse("#!x " + argument + "\n");
	EXPECT_EQ(parsed.status, 0);
	EXPECT_EQ(parsed.path, "x");
	EXPECT_EQ(parsed.argument, argument);
}

// 10 + 117 = 127 bytes with no newline: the file ends at the limit and the argument is dropped.
TEST(ReadShebangLine, ArgumentEndedByEndOfFileAtTheLimitIsDropped)
{
	const Parsed parsed = parse("#!/bin/sh " + std::string(117, 'a'));
	EXPECT_EQ(parsed.status, 0);
	EXPECT_EQ(parsed.path, "/bin/sh");
	EXPECT_EQ(parsed.argument, "");
}

TEST(ReadShebangLine, BlanksUpToTheLimit)
{
	const std::string blanks(125, ' ');
	// Only blanks within the limit: no interpreter.
	EXPECT_EQ(parse("#!" + blanks + "/bin/sh\n").status, 0);
	EXPECT_EQ(parse("#!" + blanks + "/bin/sh\n").path, "");
	// The file ends right at the limit, still among blanks.
	EXPECT_EQ(parse("#!" + blanks).status, -ENOEXEC);
	// One blank fewer: the interpreter path is the single 127th byte.
	EXPECT_EQ(parse("#!" + std::string(124, ' ') + "/bin/sh\n").path, "/");
}

TEST(ReadShebangLine, ReadErrorIsReturned)
{
	TempDir dir;
	// Reading a directory descriptor fails with EISDIR, which the parser returns negated.
	UniqueFd fd(open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
	ASSERT_TRUE(fd.valid());
	char path[PATH_MAX];
	char argument[SHEBANG_ARGUMENT_SIZE];
	EXPECT_EQ(read_shebang_line(fd.get(), path, argument), -EISDIR);
}

} // namespace
