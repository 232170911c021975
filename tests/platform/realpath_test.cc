/*
 * Checks trimmed_realpath against the C library's realpath over a set of paths, with and without
 * trailing slashes, both into a caller's PATH_MAX buffer and with a null buffer so the result is
 * allocated. Each call is reduced to an Outcome, the resolved text or the errno, so two calls
 * compare and print as one value. A temporary tree with a directory, a file and three links
 * becomes the working directory, so relative paths resolve inside it. A second test pins the
 * expected outcomes of the trailing-slash paths.
 */
#include "platform/realpath.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include "support/support.h"

using testing_support::make_dirs;
using testing_support::ScopedCwd;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

/// One outcome of a realpath call: the resolved text, or the errno.
struct Outcome {
	std::string text;
	int error = 0;

	bool operator==(const Outcome &) const = default;
};

std::ostream &operator<<(std::ostream &os, const Outcome &outcome)
{
	if (outcome.error != 0)
		return os << "errno " << outcome.error;
	return os << '"' << outcome.text << '"';
}

Outcome outcome_of(const char *result)
{
	// errno is read only when the result is null, so a success compares by its text alone.
	return result != nullptr ? Outcome{ result, 0 } : Outcome{ "", errno };
}

Outcome into_buffer(char *(*function)(const char *, char *), const char *path)
{
	char buffer[PATH_MAX];
	// Zeroed first so that a failure which sets no errno shows as 0 rather than an earlier call's
	// value.
	errno = 0;
	return outcome_of(function(path, buffer));
}

Outcome allocated(char *(*function)(const char *, char *), const char *path)
{
	errno = 0;
	char *result = function(path, nullptr);
	const Outcome outcome = outcome_of(result);
	// On failure result is null, and free of a null pointer does nothing.
	free(result);
	return outcome;
}

// Gives the C library's realpath a plain function of the same shape as trimmed_realpath, so both
// pass through into_buffer and allocated.
char *libc_realpath(const char *path, char *resolved)
{
	return realpath(path, resolved);
}

// Every path, with and without trailing slashes, resolves as the C library
// resolves it, failures and their errno included.
TEST(TrimmedRealpath, SameResultsAsTheCLibrary)
{
	TempDir dir;
	make_dirs(dir / "x/sub");
	write_file(dir / "file", "");
	ASSERT_EQ(symlink("x", (dir / "to-dir").c_str()), 0);
	ASSERT_EQ(symlink("file", (dir / "to-file").c_str()), 0);
	ASSERT_EQ(symlink("missing", (dir / "dangling").c_str()), 0);
	ScopedCwd cwd(dir.path());

	// A single 300-character component, to compare how both fail on an overlong name.
	const std::string long_name(300, 'n');
	const char *const paths[] = {
		"/dev/",    "/tmp/",   "/",        "//",      "///",       "/dev",
		"/tmp",     "x/",      "x",        "x//",     "x/sub/",    "./x/",
		"x/../x/",  "to-dir/", "to-dir",   "file",    "file/",     "file//",
		"to-file/", "to-file", "missing/", "missing", "dangling/", "dangling",
		"x/file/",  "",        ".",        "./",      "../",       long_name.c_str(),
	};
	for (const char *path : paths) {
		EXPECT_EQ(into_buffer(trimmed_realpath, path), into_buffer(libc_realpath, path))
			<< '"' << path << '"';
		EXPECT_EQ(allocated(trimmed_realpath, path), allocated(libc_realpath, path))
			<< '"' << path << "\" (allocated)";
	}
}

// The cases that matter on the device, with what they must give.
TEST(TrimmedRealpath, TrailingSlashes)
{
	TempDir dir;
	make_dirs(dir / "x");
	write_file(dir / "file", "");
	ScopedCwd cwd(dir.path());
	char resolved_dir[PATH_MAX];
	ASSERT_NE(realpath(dir.path().c_str(), resolved_dir), nullptr);
	// The temporary directory is resolved first because its path may itself pass through links;
	// "x/" must then give base + "/x".
	const std::string base = resolved_dir;

	const struct {
		const char *path;
		Outcome expected;
	} cases[] = {
		{ "/dev/", { "/dev", 0 } },   { "/", { "/", 0 } },
		{ "x/", { base + "/x", 0 } }, { "x///", { base + "/x", 0 } },
		{ "file/", { "", ENOTDIR } }, { "missing/", { "", ENOENT } },
	};
	for (const auto &c : cases)
		EXPECT_EQ(into_buffer(trimmed_realpath, c.path), c.expected) << '"' << c.path << '"';
}

} // namespace
