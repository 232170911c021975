#include "platform/android_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>

#include "support/support.h"

using testing_support::CapturedFd;
using testing_support::read_file;
using testing_support::ScopedEnv;
using testing_support::TempDir;

namespace {

std::string line_of(const std::string &letter_and_tag, const std::string &text)
{
	return letter_and_tag + "(" + std::to_string(getpid()) + "): " + text + "\n";
}

TEST(AndroidLog, AppendsOneLinePerCall)
{
	TempDir dir;
	const std::string file = dir / "log";
	ScopedEnv env("BRISEL_LOG_FILE", file.c_str());

	CapturedFd out(1);
	CapturedFd err(2);
	const int written = android_log_print(ANDROID_LOG_DEBUG, BRISEL_LOG_TAG, "%s: sent %d bytes\n",
	                                      "send_dgram", 120);
	EXPECT_GT(android_log_print(ANDROID_LOG_DEBUG, BRISEL_LOG_TAG, "no newline"), 0);
	EXPECT_EQ(err.finish(), "") << "the log never goes to standard error";
	EXPECT_EQ(out.finish(), "") << "the log never goes to standard output";

	const std::string first = line_of("D/brisel-preload", "send_dgram: sent 120 bytes");
	EXPECT_EQ(read_file(file), first + line_of("D/brisel-preload", "no newline"));
	EXPECT_EQ(written, static_cast<int>(first.size()));
}

struct TextCase {
	const char *format;
	std::string text;
};

TEST(AndroidLog, TrailingNewlinesAreStripped)
{
	const TextCase cases[] = {
		{ "plain", "plain" },
		{ "one\n", "one" },
		{ "two\n\n", "two" },
		{ "inner\nline", "inner\nline" },
		{ "\n", "" },
		{ "", "" },
	};
	for (const auto &c : cases) {
		TempDir dir;
		const std::string file = dir / "log";
		ScopedEnv env("BRISEL_LOG_FILE", file.c_str());
		EXPECT_GT(android_log_print(ANDROID_LOG_DEBUG, BRISEL_LOG_TAG, "%s", c.format), 0);
		EXPECT_EQ(read_file(file), line_of("D/brisel-preload", c.text)) << '"' << c.format << '"';
	}
}

TEST(AndroidLog, PriorityLetters)
{
	const struct {
		int priority;
		char letter;
	} cases[] = {
		{ ANDROID_LOG_VERBOSE, 'V' }, { ANDROID_LOG_DEBUG, 'D' }, { ANDROID_LOG_INFO, 'I' },
		{ ANDROID_LOG_WARN, 'W' },    { ANDROID_LOG_ERROR, 'E' }, { ANDROID_LOG_FATAL, 'F' },
		{ 0, '?' },                   { 8, '?' },                 { -3, '?' },
	};
	for (const auto &c : cases) {
		TempDir dir;
		const std::string file = dir / "log";
		ScopedEnv env("BRISEL_LOG_FILE", file.c_str());
		EXPECT_GT(android_log_print(c.priority, "tag", "x"), 0);
		EXPECT_EQ(read_file(file), line_of(std::string(1, c.letter) + "/tag", "x")) << c.priority;
	}
}

TEST(AndroidLog, NothingWithoutALogFile)
{
	char original[PATH_MAX];
	ASSERT_NE(getcwd(original, sizeof(original)), nullptr);
	for (const char *value : { static_cast<const char *>(nullptr), "" }) {
		TempDir dir;
		ScopedEnv env("BRISEL_LOG_FILE", value);
		// A file with an empty name would be attempted relative to the
		// current directory: look there.
		ASSERT_EQ(chdir(dir.path().c_str()), 0);
		CapturedFd out(1);
		CapturedFd err(2);
		errno = EINTR;
		EXPECT_EQ(android_log_print(ANDROID_LOG_DEBUG, BRISEL_LOG_TAG, "text"), 0);
		EXPECT_EQ(errno, EINTR);
		EXPECT_EQ(err.finish(), "");
		EXPECT_EQ(out.finish(), "");
		EXPECT_TRUE(testing_support::list_dir(dir.path()).empty());
		ASSERT_EQ(chdir(original), 0);
	}
}

TEST(AndroidLog, ErrnoIsPreserved)
{
	TempDir dir;
	{
		const std::string file = dir / "log";
		ScopedEnv env("BRISEL_LOG_FILE", file.c_str());
		errno = EBADF;
		EXPECT_GT(android_log_print(ANDROID_LOG_DEBUG, BRISEL_LOG_TAG, "ok"), 0);
		EXPECT_EQ(errno, EBADF);
	}
	{
		// A log file that cannot be opened: the failure is the result,
		// errno stays what the caller had.
		const std::string file = dir / "missing/dir/log";
		ScopedEnv env("BRISEL_LOG_FILE", file.c_str());
		errno = EBADF;
		EXPECT_EQ(android_log_print(ANDROID_LOG_DEBUG, BRISEL_LOG_TAG, "lost"), -ENOENT);
		EXPECT_EQ(errno, EBADF);
	}
}

} // namespace
