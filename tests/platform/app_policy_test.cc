// Android runs every app process under a seccomp filter that ends the
// process with SIGSYS on a call outside its list. The legacy path calls
// (chmod, rmdir, ...) and faccessat2 are outside it in every release, so the
// file operations of the launcher must reach the kernel through the *at
// calls. These tests run each operation under a filter that refuses those
// calls the way the device does.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/seccomp.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <talloc.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "path/f2fs-bug.h"
#include "path/glue.h"
#include "path/journal.h"
#include "path/path.h"
#include "path/temp.h"
#include "platform/realpath.h"
#include "support/seccomp.h"
#include "support/support.h"
#include "tracee/event.h"

using testing_support::list_dir;
using testing_support::make_dirs;
using testing_support::ScopedEnv;
using testing_support::TempDir;

namespace {

/// The calls that the app filter refuses in every release and that a C
/// library may use behind a path function, where this architecture has them.
std::vector<long> refused_calls()
{
	return {
#ifdef SYS_chmod
		SYS_chmod,
#endif
#ifdef SYS_rmdir
		SYS_rmdir,
#endif
#ifdef SYS_faccessat2
		SYS_faccessat2,
#endif
#ifdef SYS_mknod
		SYS_mknod,
#endif
#ifdef SYS_chown
		SYS_chown,
#endif
#ifdef SYS_lchown
		SYS_lchown,
#endif
#ifdef SYS_link
		SYS_link,
#endif
#ifdef SYS_symlink
		SYS_symlink,
#endif
#ifdef SYS_fchmodat2
		SYS_fchmodat2,
#endif
	};
}

constexpr int FILTER_REFUSED = 3;

/// Installs a filter that answers every call of refused_calls() with
/// SIGSYS and lets any other through.
bool install_app_filter()
{
	const testing_support::CallFilter filter = { refused_calls(), SECCOMP_RET_TRAP,
		                                         SECCOMP_RET_ALLOW, SECCOMP_RET_ALLOW };
	return testing_support::install_seccomp_filter(testing_support::call_filter_program(filter)) ==
	       0;
}

/// Runs `operation` in a child process under the filter; the child ends
/// with 0 when the operation says it succeeded. Returns the wait status,
/// or -1 when the child could not be made.
int run_filtered(const std::function<bool()> &operation)
{
	const pid_t child = fork();
	if (child < 0)
		return -1;
	if (child == 0) {
		// SIGSYS must end the child, whatever the test runner installed.
		signal(SIGSYS, SIG_DFL);
		if (!install_app_filter())
			_exit(FILTER_REFUSED);
		_exit(operation() ? 0 : 1);
	}
	int status = 0;
	while (waitpid(child, &status, 0) < 0) {
		if (errno != EINTR)
			return -1;
	}
	return status;
}

struct PolicyCase {
	const char *title;
	/// Runs in the child; `dir` is a fresh directory of the test.
	std::function<bool(const std::string &dir)> operation;
	/// The signal that must end the child, 0 for a normal exit with 0.
	int signal;
};

void PrintTo(const PolicyCase &c, std::ostream *os)
{
	testing_support::print_title(c.title, os);
}

bool realpath_is_directory(const char *path)
{
	char resolved[PATH_MAX];
	return trimmed_realpath(path, resolved) != nullptr;
}

const PolicyCase POLICY_CASES[] = {
	// Without this one a filter that refuses nothing would pass every case.
	{ "the filter refuses chmod itself",
	  [](const std::string &dir) { return chmod(dir.c_str(), 0700) == 0; }, SIGSYS },
	{ "realpath of directories named with a trailing slash",
	  [](const std::string &dir) {
		  make_dirs(dir + "/x");
		  return realpath_is_directory("/dev/") && realpath_is_directory("/tmp/") &&
	             realpath_is_directory("/") && realpath_is_directory((dir + "/x//").c_str());
	  },
	  0 },
	{ "binding paths of the recommended lists",
	  [](const std::string &) {
		  char result[PATH_MAX];
		  return realpath2(result, "/dev/") == 0 && realpath2(result, "/proc/") == 0;
	  },
	  0 },
	{ "temporary base with a trailing slash",
	  [](const std::string &dir) {
		  ScopedEnv base("BRISEL_TMP_DIR", (dir + "/").c_str());
		  reset_temp_directory_for_testing();
		  char resolved[PATH_MAX];
		  return realpath(dir.c_str(), resolved) != nullptr &&
	             std::string(get_temp_directory()) == resolved;
	  },
	  0 },
	{ "temporary directory removed with its contents",
	  [](const std::string &dir) {
		  ScopedEnv base("BRISEL_TMP_DIR", dir.c_str());
		  reset_temp_directory_for_testing();
		  void *context = talloc_new(nullptr);
		  const char *name = create_temp_directory(context, "policy");
		  if (name == nullptr)
			  return false;
		  const std::string path = name;
		  make_dirs(path + "/sub/deeper");
		  // Read-only, so that removal has to change its mode first.
		  const int fd = open((path + "/sub/file").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
	                          0400);
		  if (fd < 0 || close(fd) != 0)
			  return false;
		  talloc_free(context);
		  return access(path.c_str(), F_OK) != 0 && errno == ENOENT;
	  },
	  0 },
	{ "placeholder directory removed",
	  [](const std::string &dir) {
		  ScopedEnv base("BRISEL_TMP_DIR", dir.c_str());
		  reset_temp_directory_for_testing();
		  std::string path = dir + "/placeholder";
		  if (journal_make_placeholder(path.c_str(), S_IFDIR | 0) != 0)
			  return false;
		  (void)remove_placeholder(path.data());
		  return access(path.c_str(), F_OK) != 0 && errno == ENOENT;
	  },
	  0 },
	{ "layer tools made executable without following links",
	  [](const std::string &dir) {
		  testing_support::make_layer_directory(dir, "", 0640);
		  // A link below the layer directory is met, and left alone.
		  const std::string awk = dir + "/system/bin/awk";
		  if (unlink(awk.c_str()) != 0 || symlinkat("toybox", AT_FDCWD, awk.c_str()) != 0)
			  return false;
		  testing_support::CapturedFd err(2);
		  setExecutePermissions(dir.c_str());
		  struct stat status;
		  return err.finish().empty() && stat((dir + "/system/bin/sh").c_str(), &status) == 0 &&
	             (status.st_mode & 07777) == 0751;
	  },
	  0 },
	{ "case-sensitivity probe",
	  [](const std::string &dir) {
		  ScopedEnv base("BRISEL_TMP_DIR", dir.c_str());
		  ScopedEnv setting("GORVE_F2FS_WORKAROUND", nullptr);
		  reset_temp_directory_for_testing();
		  reset_f2fs_bug_decision_for_testing();
		  // Without a tracee every line of the probe is written: its verdict
		  // on this file system, or a warning when its own child failed.
		  testing_support::CapturedFd err(2);
		  (void)should_skip_file_access_due_to_f2fs_bug(F2FS_REPORT_ALL, (dir + "/name").c_str());
		  const std::string text = err.finish();
		  // The probe has removed its directory again.
		  return text.find("f2fs bug not present on device") != std::string::npos &&
	             text.find(" warning: ") == std::string::npos && list_dir(dir).empty();
	  },
	  0 },
};

class AppSyscallPolicy : public testing::TestWithParam<PolicyCase> {};

TEST_P(AppSyscallPolicy, RefusedCallsAreNeverMade)
{
	// Valgrind's own signal handling cannot take a SIGSYS from the filter.
	if (testing_support::under_valgrind())
		GTEST_SKIP() << "Valgrind cannot run a program under a seccomp filter that traps";
	const PolicyCase &c = GetParam();
	TempDir dir;
	const std::string path = dir.path();
	const int status = run_filtered([&] { return c.operation(path); });
	ASSERT_NE(status, -1) << "fork: " << strerror(errno);
	if (WIFEXITED(status) && WEXITSTATUS(status) == FILTER_REFUSED) {
		// qemu-user keeps seccomp for itself and refuses a guest's filter.
		if (testing_support::under_emulation())
			GTEST_SKIP() << "qemu-user does not let a program install a seccomp filter";
		FAIL() << "the seccomp filter could not be installed";
	}
	if (c.signal != 0) {
		EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal)
			<< "wait status 0x" << std::hex << status;
	} else {
		EXPECT_FALSE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSYS)
			<< "a call refused on the device was made";
		EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
			<< "wait status 0x" << std::hex << status;
	}
}

INSTANTIATE_TEST_SUITE_P(Cases, AppSyscallPolicy, testing::ValuesIn(POLICY_CASES));

} // namespace
