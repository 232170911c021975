// The support layer's smaller helpers, which many tests build on: a wrong
// result here would turn their expectations wrong without a failure of
// their own.

#include <gtest/gtest.h>
#include <linux/seccomp.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/seccomp.h"
#include "support/support.h"

using testing_support::environment_with;
using testing_support::exec_vector;
using testing_support::list_dir;
using testing_support::mode_of;
using testing_support::read_file;
using testing_support::replace_all;
using testing_support::ScopedEnv;
using testing_support::TempDir;

namespace {

// Trace of "@@@" with "@@": the match at 0 becomes "x", and the search resumes at index 2, where
// only "@" is left, giving "x@".
TEST(ReplaceAll, EveryOccurrenceFromLeftToRightNeverAReplacement)
{
	struct Case {
		const char *text;
		const char *from;
		const char *to;
		const char *expected;
	};
	const Case cases[] = {
		{ "", "@", "x", "" },
		{ "no mark", "@ROOT", "/r", "no mark" },
		{ "@ROOT/bin and @ROOT/lib", "@ROOT", "/tmp/r", "/tmp/r/bin and /tmp/r/lib" },
		{ "@@@", "@@", "x", "x@" },
		// A replacement holding the searched text is not searched again.
		{ "<d>/<d>", "<d>", "<d><d>", "<d><d>/<d><d>" },
		{ "aXbXc", "X", "", "abc" },
	};
	for (const Case &c : cases)
		EXPECT_EQ(replace_all(c.text, c.from, c.to), c.expected) << c.text << " " << c.from;
}

/// The value of `name` in an environment, or "(unset)"; "(twice)" when it
/// is there more than once.
std::string value_in(const std::vector<std::string> &environment, const std::string &name)
{
	std::string value = "(unset)";
	int seen = 0;
	for (const std::string &entry : environment) {
		// The comparison includes the "=", so a name is never matched by a longer name that starts
		// with it. A shorter entry is compared in full and simply fails.
		if (entry.compare(0, name.size() + 1, name + "=") == 0) {
			value = entry.substr(name.size() + 1);
			seen++;
		}
	}
	// "(twice)" shows a duplicate, which environment_with must never produce for a replaced name.
	return seen > 1 ? "(twice)" : value;
}

TEST(EnvironmentWith, ReplacesRemovesAndKeepsTheRest)
{
	// One variable of each kind: one kept, one replaced, one removed, and one not set before the
	// call.
	const ScopedEnv kept("BRISEL_SUPPORT_KEPT", "kept");
	const ScopedEnv replaced("BRISEL_SUPPORT_REPLACED", "old");
	const ScopedEnv removed("BRISEL_SUPPORT_REMOVED", "gone");
	const ScopedEnv absent("BRISEL_SUPPORT_NEW", std::nullopt);

	// "new=value" checks that only the first "=" ends the name. "NEW=" checks that an empty value
	// differs from being unset.
	const std::vector<std::string> environment =
		environment_with({ "BRISEL_SUPPORT_REPLACED=new=value", "BRISEL_SUPPORT_NEW=" },
	                     { "BRISEL_SUPPORT_REMOVED" });

	EXPECT_EQ(value_in(environment, "BRISEL_SUPPORT_KEPT"), "kept");
	EXPECT_EQ(value_in(environment, "BRISEL_SUPPORT_REPLACED"), "new=value");
	EXPECT_EQ(value_in(environment, "BRISEL_SUPPORT_REMOVED"), "(unset)");
	EXPECT_EQ(value_in(environment, "BRISEL_SUPPORT_NEW"), "");
	// The pairs set come last, in their order.
	ASSERT_GE(environment.size(), 2u);
	EXPECT_EQ(environment[environment.size() - 2], "BRISEL_SUPPORT_REPLACED=new=value");
	EXPECT_EQ(environment.back(), "BRISEL_SUPPORT_NEW=");
	// This process's own environment is left as it was.
	EXPECT_STREQ(getenv("BRISEL_SUPPORT_REPLACED"), "old");
	EXPECT_STREQ(getenv("BRISEL_SUPPORT_REMOVED"), "gone");
	EXPECT_EQ(getenv("BRISEL_SUPPORT_NEW"), nullptr);
}

TEST(ExecVector, PointsIntoTheTextsAndEndsWithNull)
{
	const std::vector<std::string> texts = { "prog", "", "two words" };
	const std::vector<char *> pointers = exec_vector(texts);
	ASSERT_EQ(pointers.size(), texts.size() + 1);
	// Addresses are compared, not contents, so exec_vector must point into the given strings
	// rather than copy them.
	for (size_t i = 0; i < texts.size(); i++)
		EXPECT_EQ(pointers[i], texts[i].c_str()) << i;
	EXPECT_EQ(pointers.back(), nullptr);
	// An empty list still gets its terminating null.
	EXPECT_EQ(exec_vector({}), std::vector<char *>{ nullptr });
}

TEST(CopyFile, SameBytesAndTheModeAsked)
{
	TempDir dir;
	// The length is given explicitly so that the embedded NUL and the bytes after it are kept.
	// Writing to "sub/to" also expects copy_file to create the missing directory.
	const std::string bytes("binary\0data\n", 12);
	testing_support::write_file(dir / "from", bytes, 0600);
	testing_support::copy_file(dir / "from", dir / "sub/to", 0751);
	EXPECT_EQ(read_file(dir / "sub/to"), bytes);
	// mode_of includes the file type bits, hence the S_IFREG in the expected value.
	EXPECT_EQ(mode_of(dir / "sub/to"), S_IFREG | 0751u);
	EXPECT_EQ(mode_of(dir / "from"), S_IFREG | 0600u);
}

TEST(LayerDirectory, CoreToolsLibraryDirectoryAndTheLoaderLink)
{
	for (const std::string loader : { "/path/of/tslayer", "" }) {
		SCOPED_TRACE(loader);
		const testing_support::LayerDirectory layer(loader, 0755);
		EXPECT_EQ(list_dir(layer / "system/bin"),
		          (std::vector<std::string>{ "awk", "linker", "sh", "toybox" }));
		for (const char *tool : { "awk", "linker", "sh", "toybox" })
			EXPECT_EQ(mode_of(layer / (std::string("system/bin/") + tool)), S_IFREG | 0755u)
				<< tool;
		EXPECT_TRUE(list_dir(layer / "system/lib").empty());
		EXPECT_EQ(mode_of(layer / "system/lib") & S_IFMT, static_cast<mode_t>(S_IFDIR));
		// With an empty loader, no tslayer link is made, and "system" is the only entry at the
		// top.
		if (loader.empty()) {
			EXPECT_EQ(list_dir(layer.path()), std::vector<std::string>{ "system" });
		} else {
			EXPECT_EQ(mode_of(layer / "tslayer") & S_IFMT, static_cast<mode_t>(S_IFLNK));
			char target[64] = {};
			// The array is zeroed and readlink is given size - 1, so the result stays
			// NUL-terminated for EXPECT_STREQ.
			ASSERT_GT(readlink((layer / "tslayer").c_str(), target, sizeof(target) - 1), 0);
			EXPECT_STREQ(target, loader.c_str());
		}
	}
	// The default mode of the tools is the plain one the launcher widens.
	const testing_support::LayerDirectory plain("");
	EXPECT_EQ(mode_of(plain / "system/bin/sh"), S_IFREG | 0644u);
}

TEST(CallFilter, ListedCallsGetTheirAnswerOthersGoThrough)
{
	// In a child: a filter cannot be taken off again.
	const pid_t child = fork();
	ASSERT_GE(child, 0);
	// Child exit codes: 3 means the filter could not be installed, 1 means the filter behaved
	// wrongly, and 0 means both checks held.
	if (child == 0) {
		// The fields are, in order: calls, listed, otherwise, other_machine.
		const testing_support::CallFilter filter = {
			{ SYS_getppid }, SECCOMP_RET_ERRNO | EPERM, SECCOMP_RET_ALLOW, SECCOMP_RET_ALLOW
		};
		if (testing_support::install_seccomp_filter(testing_support::call_filter_program(filter)) !=
		    0)
			_exit(3);
		// errno is cleared so that an EPERM can only come from the listed call.
		errno = 0;
		const bool listed_refused = syscall(SYS_getppid) == -1 && errno == EPERM;
		const bool other_passed = syscall(SYS_getpid) == getpid();
		_exit(listed_refused && other_passed ? 0 : 1);
	}
	int status = 0;
	ASSERT_EQ(waitpid(child, &status, 0), child);
	ASSERT_TRUE(WIFEXITED(status)) << status;
	// Code 3 is checked first, so a system without filters skips the test instead of failing it.
	if (WEXITSTATUS(status) == 3)
		GTEST_SKIP() << "this kernel, container or emulator takes no seccomp filter";
	EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
