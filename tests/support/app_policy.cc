// Android's app system-call filter, from the project's allowlist.

#include "support/app_policy.h"

#include <linux/seccomp.h>

#include <fstream>
#include <sstream>

#include "machine_syscalls.h"
#include "support/seccomp.h"

namespace testing_support {

namespace {

// A release named in the list's header, with its API level.
struct Release {
	std::string name;
	int api;
};

// A release of the list's header:
// "#   8.0      android-8.0.0_r1     <40 hex digits>  API 26".
bool read_release(const std::string &line, Release *release)
{
	// substr(1) drops the '#'; the header's example line gives name "8.0", tag "android-8.0.0_r1",
	// a 40-character commit, "API" and 26.
	std::istringstream words(line.substr(1));
	std::string name, tag, commit, api_word;
	int api = 0;
	if (!(words >> name >> tag >> commit >> api_word >> api))
		return false;
	if (tag.rfind("android-", 0) != 0 || commit.size() != 40 || api_word != "API")
		return false;
	*release = { name, api };
	return true;
}

// The first release of that name wins; -1 for an unknown name, which read_app_policy reports.
int api_of(const std::vector<Release> &releases, const std::string &name)
{
	for (const Release &release : releases)
		if (release.name == name)
			return release.api;
	return -1;
}

} // namespace

bool read_app_policy(const std::string &path, AppPolicy *policy, std::string *error)
{
	std::ifstream list(path);
	if (!list) {
		*error = "cannot open " + path;
		return false;
	}
	std::vector<Release> releases;
	std::vector<std::vector<std::string>> lines;
	std::string line;
	int line_number = 0;
	while (std::getline(list, line)) {
		line_number++;
		// Every '#' line is a comment; only those in the release format add a release, the rest
		// are skipped silently.
		if (!line.empty() && line[0] == '#') {
			Release release;
			if (read_release(line, &release))
				releases.push_back(release);
			continue;
		}
		std::istringstream words(line);
		std::vector<std::string> fields;
		for (std::string word; words >> word;)
			fields.push_back(word);
		if (fields.empty())
			continue;
		if (fields.size() > 3 || fields.size() < 2) {
			*error = path + ":" + std::to_string(line_number) + ": not \"NAME FIRST [LAST]\"";
			return false;
		}
		// Names are resolved only after the whole file is read, so a release header after a call
		// line still counts.
		lines.push_back(fields);
	}
	if (releases.empty() || lines.empty()) {
		*error = path + " holds no releases or no calls";
		return false;
	}
	// Cleared only once the file has read well; a failure in the loop below leaves the policy
	// partly filled.
	policy->calls.clear();
	for (const auto &fields : lines) {
		const int first = api_of(releases, fields[1]);
		// Without a LAST field the call stays allowed at every level up to POLICY_STILL_ALLOWED.
		const int last = fields.size() == 3 ? api_of(releases, fields[2]) : POLICY_STILL_ALLOWED;
		if (first < 0 || last < 0) {
			*error = path + ": " + fields[0] + " names a release without an API level";
			return false;
		}
		policy->calls.push_back({ fields[0], first, last });
	}
	return true;
}

const ArmEquivalent *arm_equivalent(std::string_view arm)
{
	// On 32-bit ARM the list's names are this machine's own, so nothing is mapped.
	if (MACHINE_IS_ARM)
		return nullptr;
	for (const ArmEquivalent &equivalent : ARM_EQUIVALENTS)
		if (equivalent.arm == arm)
			return &equivalent;
	return nullptr;
}

long machine_call_number(std::string_view name)
{
	for (const machine_syscall &call : MACHINE_SYSCALLS)
		if (name == call.name)
			return call.number;
	return -1;
}

const char *machine_call_name(long number)
{
	for (const machine_syscall &call : MACHINE_SYSCALLS)
		if (call.number == number)
			return call.name;
	return nullptr;
}

bool allowed_calls(const AppPolicy &policy, int api, std::vector<AllowedCall> *allowed,
                   std::string *error)
{
	allowed->clear();
	for (const PolicyCall &call : policy.calls) {
		// Both ends are inclusive: a call with first 26 and last 28 is allowed at 26, 27 and 28.
		if (call.first_api > api || call.last_api < api)
			continue;
		std::string_view name = call.name;
		if (const ArmEquivalent *equivalent = arm_equivalent(name)) {
			// An empty equivalent means this machine needs no call, so the name is dropped rather
			// than reported.
			if (equivalent->here.empty())
				continue;
			name = equivalent->here;
		}
		const long number = machine_call_number(name);
		if (number < 0) {
			*error = call.name + " is allowed at API " + std::to_string(api) +
			         " but unknown to <asm/unistd.h>";
			return false;
		}
		// Two list names can map to one call here; only the first is kept, so each number appears
		// once, in the list's order.
		bool known = false;
		for (const AllowedCall &already : *allowed)
			known = known || already.number == number;
		if (!known)
			allowed->push_back({ number, std::string(name) });
	}
	return true;
}

std::vector<sock_filter> app_filter_program(const std::vector<AllowedCall> &allowed)
{
	// Listed numbers get SECCOMP_RET_ALLOW, and the other two actions are SECCOMP_RET_TRAP, so a
	// call the list does not allow traps as on the device.
	CallFilter filter = { {}, SECCOMP_RET_ALLOW, SECCOMP_RET_TRAP, SECCOMP_RET_TRAP };
	for (const AllowedCall &call : allowed)
		filter.calls.push_back(call.number);
	return call_filter_program(filter);
}

} // namespace testing_support
