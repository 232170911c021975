#ifndef BRISEL_TESTS_SUPPORT_APP_POLICY_H
#define BRISEL_TESTS_SUPPORT_APP_POLICY_H

// Android's app system-call filter for 32-bit ARM, from the project's
// allowlist (scripts/android-app-syscalls-arm.txt: call names, each with
// the first and maybe the last release that allows it, and the releases'
// API levels), for the machine the tests are built for. On 32-bit ARM the
// names are the device's calls. On another machine the filter mimics the
// policy: each name maps to the call of the same name here, or through
// ARM_EQUIVALENTS for names that exist only on ARM; what the list does not
// allow gets SECCOMP_RET_TRAP, as on the device. One filter builder for the
// ARM kernel's runs (tests/armvm/app_sandbox) and the native ones. Part of
// the brisel_app_policy library, which app_sandbox links without the rest
// of the test support (statically on ARM, for the ARM system without a C
// library).

#include <linux/filter.h>

#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

/// One call of the list: the API levels that allow it.
struct PolicyCall {
	std::string name; ///< The ARM name, as <asm/unistd.h> spells it.
	int first_api;
	int last_api; ///< POLICY_STILL_ALLOWED when no last release is named.
};

inline constexpr int POLICY_STILL_ALLOWED = 1000;

/// The list, read: every call, whatever the level.
struct AppPolicy {
	std::vector<PolicyCall> calls;
};

/// Reads the list at `path`. Returns false, with the reason in `error`,
/// for a list that cannot be read, has no releases or calls, has a line
/// that is not "NAME FIRST [LAST]", or names a release without an API
/// level.
[[nodiscard]] bool read_app_policy(const std::string &path, AppPolicy *policy, std::string *error);

/// Whether the machine the tests are built for is 32-bit ARM, whose calls
/// the list names.
#if defined(__arm__)
inline constexpr bool MACHINE_IS_ARM = true;
#else
inline constexpr bool MACHINE_IS_ARM = false;
#endif

/// What stands on a machine other than 32-bit ARM for an allowed ARM name
/// that the machine has no call of.
struct ArmEquivalent {
	std::string_view arm;    ///< The list's name.
	std::string_view here;   ///< This machine's call; empty: none is needed.
	std::string_view reason; ///< Why that call, or why none.
};

// The 32-bit ARM calls that a 64-bit machine spells otherwise. The rule:
// the call a 64-bit program makes for the same operation, allowed when the
// ARM one is. Every name here must be in the list and every `here` must be
// a call of this machine (tests/support/app_policy_test.cc checks both, and
// that every other name of the list exists here as it is).
inline constexpr ArmEquivalent ARM_EQUIVALENTS[] = {
	{ "__ARM_NR_cacheflush", "", "the caches of a 64-bit PC are coherent: no call flushes them" },
	{ "__ARM_NR_set_tls", "arch_prctl",
	  "sets the thread pointer: the C library's start-up makes arch_prctl(ARCH_SET_FS) for it, "
	  "which Android's own x86-64 app filter allows" },
	{ "_llseek", "lseek", "64-bit offsets are the plain call's" },
	{ "_newselect", "select", "the plain select" },
	{ "arm_fadvise64_64", "fadvise64", "ARM's argument order only" },
	{ "clock_adjtime64", "clock_adjtime", "64-bit time is the plain call's" },
	{ "clock_getres_time64", "clock_getres", "64-bit time is the plain call's" },
	{ "clock_gettime64", "clock_gettime", "64-bit time is the plain call's" },
	{ "clock_nanosleep_time64", "clock_nanosleep", "64-bit time is the plain call's" },
	{ "clock_settime64", "clock_settime", "64-bit time is the plain call's" },
	{ "fchown32", "fchown", "32-bit ids are the plain call's" },
	{ "fcntl64", "fcntl", "64-bit locks are the plain call's" },
	{ "fstat64", "fstat", "the 64-bit record is the plain call's" },
	{ "fstatat64", "newfstatat", "the 64-bit record is newfstatat's" },
	{ "fstatfs64", "fstatfs", "the 64-bit record is the plain call's" },
	{ "ftruncate64", "ftruncate", "64-bit offsets are the plain call's" },
	{ "futex_time64", "futex", "64-bit time is the plain call's" },
	{ "getegid32", "getegid", "32-bit ids are the plain call's" },
	{ "geteuid32", "geteuid", "32-bit ids are the plain call's" },
	{ "getgid32", "getgid", "32-bit ids are the plain call's" },
	{ "getgroups32", "getgroups", "32-bit ids are the plain call's" },
	{ "getresgid32", "getresgid", "32-bit ids are the plain call's" },
	{ "getresuid32", "getresuid", "32-bit ids are the plain call's" },
	{ "getuid32", "getuid", "32-bit ids are the plain call's" },
	{ "lstat64", "lstat", "the 64-bit record is the plain call's" },
	{ "mmap2", "mmap", "offsets in bytes rather than pages" },
	{ "ppoll_time64", "ppoll", "64-bit time is the plain call's" },
	{ "pselect6_time64", "pselect6", "64-bit time is the plain call's" },
	{ "recvmmsg_time64", "recvmmsg", "64-bit time is the plain call's" },
	{ "rt_sigtimedwait_time64", "rt_sigtimedwait", "64-bit time is the plain call's" },
	{ "sched_rr_get_interval_time64", "sched_rr_get_interval", "64-bit time is the plain call's" },
	{ "semtimedop_time64", "semtimedop", "64-bit time is the plain call's" },
	{ "sendfile64", "sendfile", "64-bit offsets are the plain call's" },
	{ "setgid32", "setgid", "32-bit ids are the plain call's" },
	{ "setgroups32", "setgroups", "32-bit ids are the plain call's" },
	{ "setregid32", "setregid", "32-bit ids are the plain call's" },
	{ "setresgid32", "setresgid", "32-bit ids are the plain call's" },
	{ "setresuid32", "setresuid", "32-bit ids are the plain call's" },
	{ "setreuid32", "setreuid", "32-bit ids are the plain call's" },
	{ "setuid32", "setuid", "32-bit ids are the plain call's" },
	{ "sigaction", "", "a 64-bit machine has only rt_sigaction, which the list allows itself" },
	{ "sigreturn", "", "a 64-bit machine has only rt_sigreturn, which the list allows itself" },
	{ "stat64", "stat", "the 64-bit record is the plain call's" },
	{ "statfs64", "statfs", "the 64-bit record is the plain call's" },
	{ "sync_file_range2", "sync_file_range", "ARM's argument order only" },
	{ "timer_gettime64", "timer_gettime", "64-bit time is the plain call's" },
	{ "timer_settime64", "timer_settime", "64-bit time is the plain call's" },
	{ "timerfd_gettime64", "timerfd_gettime", "64-bit time is the plain call's" },
	{ "timerfd_settime64", "timerfd_settime", "64-bit time is the plain call's" },
	{ "truncate64", "truncate", "64-bit offsets are the plain call's" },
	{ "ugetrlimit", "getrlimit", "the unsigned limits are the plain call's" },
	{ "utimensat_time64", "utimensat", "64-bit time is the plain call's" },
};

/// The equivalent of the ARM name `arm` on this machine, or nullptr when it
/// has none in ARM_EQUIVALENTS (always on ARM).
[[nodiscard]] const ArmEquivalent *arm_equivalent(std::string_view arm);

/// The number of this machine's call `name` (its <asm/unistd.h>), or -1.
[[nodiscard]] long machine_call_number(std::string_view name);

/// The name of this machine's call `number`, or nullptr.
[[nodiscard]] const char *machine_call_name(long number);

/// One call the filter allows.
struct AllowedCall {
	long number;
	std::string name; ///< This machine's name of it.
};

/// The calls of this machine that the list allows at API level `api`, in
/// the list's order, each once. Returns false, with the reason in `error`,
/// when an allowed name is neither a call here nor in ARM_EQUIVALENTS (the
/// filter could not be the device's).
[[nodiscard]] bool allowed_calls(const AppPolicy &policy, int api,
                                 std::vector<AllowedCall> *allowed, std::string *error);

/// The filter allowing `allowed`: a call of another architecture, or not
/// allowed, gets SECCOMP_RET_TRAP.
[[nodiscard]] std::vector<sock_filter> app_filter_program(const std::vector<AllowedCall> &allowed);

#if defined(BRISEL_BINARY_DIR) && defined(BRISEL_SOURCE_DIR)
/// The program that runs another under the filter (tests/armvm/app_sandbox)
/// in this build tree.
inline std::string app_sandbox_program()
{
	return std::string(BRISEL_BINARY_DIR) + "/tests/armvm/app_sandbox";
}

/// The project's allowlist.
inline std::string app_policy_list()
{
	return std::string(BRISEL_SOURCE_DIR) + "/scripts/android-app-syscalls-arm.txt";
}
#endif

} // namespace testing_support

#endif
