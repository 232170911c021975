#include "path/proc.h"

#include <cstring>

#include "path/binding.h"
#include "tracee/tracee.h"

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
