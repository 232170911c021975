#include "path/proc.h"

#include <cassert>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "path/binding.h"
#include "tracee/tracee.h"

namespace {

/// The process identifier that `base` names right after "/proc/", or 0.
pid_t pid_of(const char *base)
{
	constexpr char prefix[] = "/proc/";
	if (strncmp(base, prefix, sizeof(prefix) - 1) != 0)
		return 0;

	long pid = 0;
	for (const char *digit = base + sizeof(prefix) - 1; *digit >= '0' && *digit <= '9'; digit++) {
		pid = pid * 10 + (*digit - '0');
		if (pid > INT_MAX)
			return 0;
	}
	return static_cast<pid_t>(pid);
}

/// Copies `value` into `result` as a guest link text still to canonicalize:
/// PROC_LINK_CANONICALIZE, or -EPERM when it does not fit.
int link_text_to_canonicalize(char result[PATH_MAX], const char *value)
{
	const size_t length = strnlen(value, PATH_MAX);
	if (length >= PATH_MAX)
		return -EPERM;
	memcpy(result, value, length + 1);
	return PROC_LINK_CANONICALIZE;
}

} // namespace

int readlink_proc(const Tracee *tracee, char result[PATH_MAX], const char *base,
                  const char *component, Comparison comparison)
{
	char proc_path[64];

	switch (comparison) {
	case PATHS_ARE_EQUAL:
		if (strcmp(component, "self") != 0)
			return PROC_LINK_NOT_HANDLED;
		snprintf(result, PATH_MAX, "/proc/%d", tracee->pid);
		return PROC_LINK_CANONICALIZE;

	case PATH1_IS_PREFIX:
		break;

	case PATH2_IS_PREFIX:
	case PATHS_ARE_UNRELATED:
		return PROC_LINK_NOT_HANDLED;
	}

	const pid_t pid = pid_of(base);
	if (pid == 0)
		return PROC_LINK_NOT_HANDLED;

	if (snprintf(proc_path, sizeof(proc_path), "/proc/%d", pid) >=
	    static_cast<int>(sizeof(proc_path)))
		return -EPERM;

	switch (compare_paths(proc_path, base)) {
	case PATHS_ARE_EQUAL: {
		const Tracee *known = get_tracee(tracee, pid, false);
		if (known == nullptr)
			return PROC_LINK_NOT_HANDLED;

		// Values not known yet (no program path before the program is
		// looked up) are left to the host.
		if (strcmp(component, "exe") == 0)
			return known->exe != nullptr ? link_text_to_canonicalize(result, known->exe)
			                             : PROC_LINK_NOT_HANDLED;
		if (strcmp(component, "cwd") == 0) {
			const char *cwd = known->fs != nullptr ? known->fs->cwd : nullptr;
			return cwd != nullptr ? link_text_to_canonicalize(result, cwd) : PROC_LINK_NOT_HANDLED;
		}
		if (strcmp(component, "root") == 0) {
			// The guest root is "/" in the guest's own view, whatever
			// host directory holds it.
			return get_root(known) != nullptr ? link_text_to_canonicalize(result, "/")
			                                  : PROC_LINK_NOT_HANDLED;
		}
		return PROC_LINK_NOT_HANDLED;
	}

	case PATH1_IS_PREFIX: {
		if (snprintf(proc_path, sizeof(proc_path), "/proc/%d/fd", pid) >=
		    static_cast<int>(sizeof(proc_path)))
			return -EPERM;
		if (compare_paths(proc_path, base) != PATHS_ARE_EQUAL)
			return PROC_LINK_NOT_HANDLED;

		char *end = nullptr;
		errno = 0;
		(void)strtol(component, &end, 10);
		if (end == component || errno != 0)
			return -EPERM;

		const int length = snprintf(result, PATH_MAX, "%s/%s", base, component);
		if (length < 0 || length >= PATH_MAX)
			return -EPERM;
		// A descriptor may be a pipe, a socket or another object
		// without a path: its link is not followed.
		return PROC_LINK_VERBATIM;
	}

	case PATH2_IS_PREFIX:
	case PATHS_ARE_UNRELATED:
		break;
	}
	return PROC_LINK_NOT_HANDLED;
}

int readlink_proc2(const Tracee *tracee, char result[PATH_MAX], const char *referrer)
{
	if (strnlen(referrer, PATH_MAX) >= PATH_MAX)
		return -ENAMETOOLONG;
	assert(compare_paths("/proc", referrer) == PATH1_IS_PREFIX);

	// A trailing slash leaves an empty last component: no link to answer.
	const size_t length = strlen(referrer);
	if (referrer[length - 1] == '/')
		return 0;

	// The base is everything before the slash that precedes the component.
	const ComponentSplit split = split_last_component({ referrer, length });
	assert(split.component_start > 1);
	char base[PATH_MAX];
	memcpy(base, referrer, split.component_start - 1);
	base[split.component_start - 1] = '\0';
	const char *component = referrer + split.component_start;

	const int status = readlink_proc(tracee, result, base, component, PATH1_IS_PREFIX);
	if (status != PROC_LINK_CANONICALIZE)
		return 0;
	return static_cast<int>(strlen(result));
}
