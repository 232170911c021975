#include "platform/android_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "support/support.h"

using testing_support::CapturedFd;
using testing_support::read_file;
using testing_support::ScopedCwd;
using testing_support::ScopedEnv;
using testing_support::TempDir;

namespace {

static_assert(ANDROID_LOG_DEBUG == 3, "progress lines are written at the device's debug priority");

#ifndef BRISEL_ANDROID_LOG

// The stand-in of this machine: the log file named by BRISEL_LOG_FILE.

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
		{ "plain", "plain" }, { "one\n", "one" },
		{ "two\n\n", "two" }, { "inner\nline", "inner\nline" },
		{ "\n", "" },         { "", "" },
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
		{ ANDROID_LOG_VERBOSE, 'V' },
		{ ANDROID_LOG_DEBUG, 'D' },
		{ ANDROID_LOG_INFO, 'I' },
		{ ANDROID_LOG_WARN, 'W' },
		{ ANDROID_LOG_ERROR, 'E' },
		{ ANDROID_LOG_FATAL, 'F' },
		{ 0, '?' },
		{ 8, '?' },
		{ -3, '?' },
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
	for (const char *value : { static_cast<const char *>(nullptr), "" }) {
		TempDir dir;
		ScopedEnv env("BRISEL_LOG_FILE", value);
		// A file with an empty name would be attempted relative to the
		// current directory: look there.
		const ScopedCwd cwd(dir.path());
		CapturedFd out(1);
		CapturedFd err(2);
		errno = EINTR;
		EXPECT_EQ(android_log_print(ANDROID_LOG_DEBUG, BRISEL_LOG_TAG, "text"), 0);
		EXPECT_EQ(errno, EINTR);
		EXPECT_EQ(err.finish(), "");
		EXPECT_EQ(out.finish(), "");
		EXPECT_TRUE(testing_support::list_dir(dir.path()).empty());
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

#else

// The device's log. The test binary supplies the logger's entry point
// itself (a definition in the program comes before the log library's), so
// that it can see exactly what reaches the device's log.

struct LoggedLine {
	int priority = 0;
	std::string tag;
	std::string text;
};

std::vector<LoggedLine> g_logged;
int g_logger_errno = 0;

} // namespace

extern "C" int __android_log_vprint(int priority, const char *tag, const char *format,
                                    va_list arguments)
{
	char text[1024];
	const int length = vsnprintf(text, sizeof(text), format, arguments);
	g_logged.push_back({ priority, tag != nullptr ? tag : "(null)", text });
	// A logger may change errno, as a failed write to the log socket does.
	if (g_logger_errno != 0)
		errno = g_logger_errno;
	return length < 0 ? -EINVAL : length;
}

namespace {

TEST(AndroidLog, LinesGoToTheDeviceLogAndNotToTheStandIn)
{
	TempDir dir;
	const std::string file = dir / "log";
	ScopedEnv env("BRISEL_LOG_FILE", file.c_str());
	g_logged.clear();
	g_logger_errno = 0;

	CapturedFd out(1);
	CapturedFd err(2);
	EXPECT_EQ(android_log_print(ANDROID_LOG_DEBUG, BRISEL_LOG_TAG,
	                            "%s ----------- pinfo prefix %08x %d\n", "pass_processinfo2loader",
	                            0xbe15e1u, 120),
	          static_cast<int>(
				  strlen("pass_processinfo2loader ----------- pinfo prefix 00be15e1 120\n")));
	EXPECT_EQ(err.finish(), "");
	EXPECT_EQ(out.finish(), "");

	ASSERT_EQ(g_logged.size(), 1u);
	EXPECT_EQ(g_logged[0].priority, 3);
	EXPECT_EQ(g_logged[0].tag, "brisel-preload");
	EXPECT_EQ(g_logged[0].text, "pass_processinfo2loader ----------- pinfo prefix 00be15e1 120\n");
	EXPECT_TRUE(testing_support::list_dir(dir.path()).empty()) << "the stand-in file was written";
}

TEST(AndroidLog, ErrnoIsPreserved)
{
	g_logged.clear();
	g_logger_errno = EPIPE;
	errno = EBADF;
	(void)android_log_print(ANDROID_LOG_DEBUG, BRISEL_LOG_TAG, "%s sendto failed\n",
	                        "pass_processinfo2loader");
	EXPECT_EQ(errno, EBADF);
	g_logger_errno = 0;
	ASSERT_EQ(g_logged.size(), 1u);
	EXPECT_EQ(g_logged[0].text, "pass_processinfo2loader sendto failed\n");
}

// The launcher itself, linked with the log library: a launch that goes as
// far as starting the layer loader (missing from the empty layer) writes its
// progress lines before that, and none of them reaches the stand-in file.
TEST(AndroidLogProcess, LauncherWritesNoStandInFile)
{
	TempDir dir;
	TempDir layer("brisel-layer");
	const std::string file = dir / "log";
	const testing_support::RunResult result =
		testing_support::run({ BRISEL_EXE, "--tessar", layer.path(), "-r", "/", "/bin/sh" },
	                         { "BRISEL_LOG_FILE=" + file });
	EXPECT_EQ(result.status, 1) << result.err;
	EXPECT_NE(result.err.find("brisel error: can't start the layer loader '" + layer.path() +
	                          "/tslayer': No such file or directory\n"),
	          std::string::npos)
		<< result.err;
	EXPECT_TRUE(testing_support::list_dir(dir.path()).empty()) << "the stand-in file was written";
}

#endif

} // namespace
