// Android's app filter from the project's allowlist (support/app_policy.h):
// the list read, every allowed ARM name given a call of this machine or a
// reason for having none, the calls allowed at chosen levels, the lists the
// reader refuses, and the app filter's program (tests/armvm/app_sandbox)
// printing the same allowed calls and names.

#include <sys/syscall.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/app_policy.h"
#include "support/support.h"

using testing_support::AllowedCall;
using testing_support::AppPolicy;
using testing_support::TempDir;

namespace {

const std::string LIST = testing_support::app_policy_list();
const std::string SANDBOX = testing_support::app_sandbox_program();

AppPolicy project_policy()
{
	AppPolicy policy;
	std::string error;
	EXPECT_TRUE(testing_support::read_app_policy(LIST, &policy, &error)) << error;
	return policy;
}

bool has_call(const std::vector<AllowedCall> &allowed, const std::string &name)
{
	return std::any_of(allowed.begin(), allowed.end(),
	                   [&](const AllowedCall &call) { return call.name == name; });
}

TEST(AppPolicy, ListIsReadWhole)
{
	const AppPolicy policy = project_policy();
	// One entry a line that is neither a comment nor empty.
	const std::string text = testing_support::read_file(LIST);
	size_t lines = 0;
	size_t from = 0;
	while (from < text.size()) {
		const size_t end = text.find('\n', from);
		const std::string line = text.substr(from, end - from);
		if (!line.empty() && line[0] != '#')
			lines++;
		from = end == std::string::npos ? text.size() : end + 1;
	}
	EXPECT_EQ(policy.calls.size(), lines);
	ASSERT_FALSE(policy.calls.empty());
	const auto find = [&](const std::string &name) {
		return std::find_if(policy.calls.begin(), policy.calls.end(),
		                    [&](const testing_support::PolicyCall &call) {
								return call.name == name;
							});
	};
	ASSERT_NE(find("statx"), policy.calls.end());
	EXPECT_EQ(find("statx")->first_api, 30);
	EXPECT_EQ(find("statx")->last_api, testing_support::POLICY_STILL_ALLOWED);
	ASSERT_NE(find("setregid32"), policy.calls.end());
	EXPECT_EQ(find("setregid32")->first_api, 26);
	EXPECT_EQ(find("setregid32")->last_api, 28);
}

// Every name the list allows, at any level, is a call of this machine by
// the same name or has an equivalent here, or the table says why it needs
// none; and the table holds nothing else.
TEST(AppPolicy, EveryAllowedNameHasACallHereOrAReason)
{
	const AppPolicy policy = project_policy();
	for (const testing_support::PolicyCall &call : policy.calls) {
		const testing_support::ArmEquivalent *equivalent = testing_support::arm_equivalent(
			call.name);
		if (equivalent == nullptr) {
			EXPECT_GE(testing_support::machine_call_number(call.name), 0)
				<< call.name << " is not a call of this machine and has no equivalent";
			continue;
		}
		EXPECT_FALSE(equivalent->reason.empty()) << call.name;
		if (!equivalent->here.empty()) {
			EXPECT_GE(testing_support::machine_call_number(equivalent->here), 0)
				<< call.name << "'s equivalent " << equivalent->here << " is not a call here";
		}
	}
	for (const testing_support::ArmEquivalent &equivalent : testing_support::ARM_EQUIVALENTS) {
		const std::string arm(equivalent.arm);
		EXPECT_TRUE(
			std::any_of(policy.calls.begin(), policy.calls.end(),
		                [&](const testing_support::PolicyCall &call) { return call.name == arm; }))
			<< arm << " is in the table of equivalents but not in the list";
		if (!testing_support::MACHINE_IS_ARM) {
			EXPECT_LT(testing_support::machine_call_number(arm), 0)
				<< arm << " is a call of this machine: it needs no equivalent";
		}
	}
}

TEST(AppPolicy, MachineTableIsTheHeaders)
{
	EXPECT_EQ(testing_support::machine_call_number("read"), SYS_read);
	EXPECT_EQ(testing_support::machine_call_number("openat"), SYS_openat);
	EXPECT_EQ(testing_support::machine_call_number("exit_group"), SYS_exit_group);
	EXPECT_EQ(testing_support::machine_call_number("no_such_call"), -1);
	EXPECT_STREQ(testing_support::machine_call_name(SYS_getpid), "getpid");
	EXPECT_EQ(testing_support::machine_call_name(-5), nullptr);
#ifdef __arm__
	EXPECT_EQ(testing_support::machine_call_number("__ARM_NR_set_tls"), 0xf0005);
	EXPECT_EQ(testing_support::machine_call_number("sync_file_range2"), 341);
#endif
}

/// Whether the call `name` of this machine is allowed at `api`.
struct LevelCase {
	int api;
	const char *name;
	bool allowed;
};

void PrintTo(const LevelCase &c, std::ostream *out)
{
	*out << c.name << " at API " << c.api;
}

// The names are this machine's: on 32-bit ARM the list's own, elsewhere
// what they map to.
const LevelCase LEVEL_CASES[] = {
	{ 26, "read", true },
	{ 26, "openat", true },
	{ 26, "statx", false },
	{ 30, "statx", true },
	{ 26, "set_robust_list", false },
	{ 35, "set_robust_list", false },
	{ 35, "rseq", false },
	{ 34, "clone3", false },
	{ 35, "clone3", true },
	{ 35, "faccessat2", false },
	{ 35, "kcmp", false },
	{ 26, "readlink", true },
	{ 26, "access", true },
#ifdef __arm__
	{ 26, "fstatat64", true },
	{ 26, "getuid32", true },
	{ 26, "clock_gettime64", false },
	{ 30, "clock_gettime64", true },
	{ 26, "setresgid32", true },
	{ 28, "setresgid32", false },
	{ 26, "__ARM_NR_set_tls", true },
#else
	// Through the table of equivalents.
	{ 26, "newfstatat", true },
	{ 26, "fstat", true },
	{ 26, "mmap", true },
	{ 26, "lseek", true },
	{ 26, "getuid", true },
	{ 26, "arch_prctl", true },
	{ 26, "setresgid", true },
	{ 28, "setresgid", false },
	// Of the list only through its time64 form, from API 30 to 33.
	{ 29, "semtimedop", false },
	{ 30, "semtimedop", true },
	{ 34, "semtimedop", false },
#endif
};

class AppPolicyLevel : public testing::TestWithParam<LevelCase> {};

TEST_P(AppPolicyLevel, AllowsWhatTheListSays)
{
	const LevelCase &c = GetParam();
	const AppPolicy policy = project_policy();
	std::vector<AllowedCall> allowed;
	std::string error;
	ASSERT_TRUE(testing_support::allowed_calls(policy, c.api, &allowed, &error)) << error;
	EXPECT_EQ(has_call(allowed, c.name), c.allowed);
	for (const AllowedCall &call : allowed)
		EXPECT_EQ(testing_support::machine_call_number(call.name), call.number) << call.name;
	std::vector<long> numbers;
	for (const AllowedCall &call : allowed)
		numbers.push_back(call.number);
	std::sort(numbers.begin(), numbers.end());
	EXPECT_EQ(std::adjacent_find(numbers.begin(), numbers.end()), numbers.end()) << "a call twice";
}

INSTANTIATE_TEST_SUITE_P(Cases, AppPolicyLevel, testing::ValuesIn(LEVEL_CASES));

/// A list the reader refuses, and a part of the reason it gives.
struct BadListCase {
	const char *title;
	const char *text; ///< nullptr: no file at all.
	const char *reason;
};

void PrintTo(const BadListCase &c, std::ostream *out)
{
	testing_support::print_title(c.title, out);
}

#define RELEASE_26                                                                                 \
	"#   8.0      android-8.0.0_r1     f711b078b9656f7dbb52a046a7f992a450e8fa13  API 26\n"

const BadListCase BAD_LISTS[] = {
	{ "no file", nullptr, "cannot open" },
	{ "no releases", "read 8.0\n", "no releases or no calls" },
	{ "no calls", RELEASE_26, "no releases or no calls" },
	{ "a name alone", RELEASE_26 "read 8.0\nwrite\n", ":3: not \"NAME FIRST [LAST]\"" },
	{ "four fields", RELEASE_26 "read 8.0 8.0 8.0\n", ":2: not" },
	{ "unknown release", RELEASE_26 "read 9\n", "read names a release without an API level" },
	{ "short commit", "#   8.0 android-8.0.0_r1 f711b078 API 26\nread 8.0\n", "no releases" },
};

class AppPolicyBadList : public testing::TestWithParam<BadListCase> {};

TEST_P(AppPolicyBadList, IsRefusedWithTheReason)
{
	const BadListCase &c = GetParam();
	const TempDir dir("brisel-app-policy");
	if (c.text != nullptr)
		testing_support::write_file(dir / "list", c.text);
	AppPolicy policy;
	std::string error;
	EXPECT_FALSE(testing_support::read_app_policy(dir / "list", &policy, &error));
	EXPECT_NE(error.find(c.reason), std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(Cases, AppPolicyBadList, testing::ValuesIn(BAD_LISTS));

TEST(AppPolicy, UnknownAllowedNameIsRefused)
{
	AppPolicy policy;
	policy.calls = { { "read", 26, 1000 }, { "no_such_call", 30, 1000 } };
	std::vector<AllowedCall> allowed;
	std::string error;
	EXPECT_TRUE(testing_support::allowed_calls(policy, 26, &allowed, &error))
		<< "not allowed at 26";
	EXPECT_FALSE(testing_support::allowed_calls(policy, 30, &allowed, &error));
	EXPECT_EQ(error, "no_such_call is allowed at API 30 but unknown to <asm/unistd.h>");
}

// The program that installs the filter prints the same calls, and names
// and numbers calls as the table does (the ARM kernel's runs name refused
// calls with it).
TEST(AppPolicyProcess, SandboxPrintsTheAllowedCalls)
{
	const AppPolicy policy = project_policy();
	std::vector<AllowedCall> allowed;
	std::string error;
	ASSERT_TRUE(testing_support::allowed_calls(policy, 26, &allowed, &error)) << error;
	std::string expected;
	for (const AllowedCall &call : allowed)
		expected += std::to_string(call.number) + " " + call.name + "\n";
	const auto printed = testing_support::run(
		{ SANDBOX, "--api", "26", "--list", LIST, "--allowed" });
	EXPECT_EQ(printed.status, 0) << printed.err;
	EXPECT_EQ(printed.out, expected);

	const auto name = testing_support::run({ SANDBOX, "--name", std::to_string(SYS_openat) });
	EXPECT_EQ(name.out, "openat\n");
	const auto number = testing_support::run({ SANDBOX, "--number", "openat" });
	EXPECT_EQ(number.out, std::to_string(SYS_openat) + "\n");
	EXPECT_EQ(testing_support::run({ SANDBOX, "--number", "no_such_call" }).status, 1);
	const auto bad = testing_support::run(
		{ SANDBOX, "--api", "26", "--list", LIST + ".none", "--allowed" });
	EXPECT_EQ(bad.status, 127);
	EXPECT_NE(bad.err.find("app_sandbox: cannot open"), std::string::npos) << bad.err;
}

} // namespace
