#include "path/proc.h"

#include <cassert>
#include <cerrno>
#include <climits>
#include <cstring>

#include "contract/guest_path.h"
#include "path/binding.h"
#include "tracee/tracee.h"

static_assert(PATH_MAX == GUEST_PATH_MAX);
static_assert(int{ PROC_LINK_NOT_HANDLED } == GUEST_PROC_NOT_HANDLED &&
              int{ PROC_LINK_CANONICALIZE } == GUEST_PROC_CANONICALIZE &&
              int{ PROC_LINK_VERBATIM } == GUEST_PROC_VERBATIM);
static_assert(PATHS_ARE_EQUAL == 0 && PATH1_IS_PREFIX == 1);

namespace {

int tracee_pid(void *context)
{
	return static_cast<const Tracee *>(context)->pid;
}

const char *tracee_process_link(void *context, long pid, const char *name)
{
	return process_link_text(static_cast<const Tracee *>(context), static_cast<pid_t>(pid), name);
}

} // namespace

const char *process_link_text(const Tracee *tracee, pid_t pid, const char *name)
{
	const Tracee *known = get_tracee(tracee, pid, false);
	if (known == nullptr)
		return nullptr;

	// Values not known yet (no program path before the program is looked
	// up) are left to the host.
	if (strcmp(name, "exe") == 0)
		return known->exe;
	if (strcmp(name, "cwd") == 0)
		return known->fs != nullptr ? known->fs->cwd : nullptr;
	// The guest root is "/" in the guest's own view, whatever host
	// directory holds it.
	if (strcmp(name, "root") == 0)
		return get_root(known) != nullptr ? "/" : nullptr;
	return nullptr;
}

int readlink_proc(const Tracee *tracee, char result[PATH_MAX], const char *base,
                  const char *component, Comparison comparison)
{
	// The rules are the shared ones; the tracee records answer for the
	// processes they know.
	const GuestPathOps ops = {
		const_cast<Tracee *>(tracee), nullptr, nullptr, tracee_pid, nullptr, nullptr, nullptr,
		tracee_process_link
	};
	return guest_proc_link(ops, result, base, component, comparison);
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
