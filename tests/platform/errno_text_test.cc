// Diagnostics print glibc's errno texts whatever the C library (the musl
// launcher among them): the table against known texts on every build, and
// against the host's strerror where that is glibc's.

#include "platform/errno_text.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

TEST(ErrnoText, KnownTexts)
{
	struct Case {
		int error;
		const char *text;
	} cases[] = {
		{ 0, "Success" },
		{ EPERM, "Operation not permitted" },
		{ ENOENT, "No such file or directory" },
		{ ENOTDIR, "Not a directory" },
		{ ELOOP, "Too many levels of symbolic links" },
		{ ENAMETOOLONG, "File name too long" },
		{ EACCES, "Permission denied" },
		{ ENOEXEC, "Exec format error" },
		{ 41, "Unknown error 41" },
		{ ERRNO_TEXT_LAST, "Memory page has hardware error" },
		{ ERRNO_TEXT_LAST + 1, "Unknown error 134" },
		{ -1, "Unknown error -1" },
		{ 100000, "Unknown error 100000" },
	};
	for (const Case &c : cases)
		EXPECT_STREQ(errno_text(c.error), c.text) << c.error;
}

TEST(ErrnoText, TableIsGlibcsStrerror)
{
#ifndef __GLIBC__
	GTEST_SKIP() << "the host's C library is not glibc";
#else
	for (int error = -3; error <= ERRNO_TEXT_LAST + 3; error++)
		EXPECT_EQ(std::string(errno_text(error)), std::string(strerror(error))) << error;
#endif
}

} // namespace
