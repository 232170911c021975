#ifndef BRISEL_PATH_PROC_H
#define BRISEL_PATH_PROC_H

#include <sys/types.h>

#include <climits>

#include "path/primitives.h"

struct Tracee;

/// The answer of the /proc link rules.
enum ProcLinkResult {
	PROC_LINK_NOT_HANDLED = 0,  ///< Read the link on the host.
	PROC_LINK_CANONICALIZE = 1, ///< `result` holds a guest path still to canonicalize.
	PROC_LINK_VERBATIM = 2,     ///< `result` holds a descriptor link to use unchanged.
};

/// Answers the link `component` of the guest directory `base` from the
/// tracee records when it is one of /proc/self, /proc/<pid>/{exe,cwd,root}
/// or /proc/<pid>/fd/<n>. `comparison` is compare_paths("/proc", base).
/// Returns a ProcLinkResult or a negative errno.
[[nodiscard]] int readlink_proc(const Tracee *tracee, char result[PATH_MAX], const char *base,
                                const char *component, Comparison comparison);

/// The guest text of the link /proc/<pid>/<name> ("exe", "cwd" or "root")
/// from the records of the tracee `pid` (found from `tracee`), or nullptr
/// when no tracee has that pid or the value is not known yet.
[[nodiscard]] const char *process_link_text(const Tracee *tracee, pid_t pid, const char *name);

/// readlink_proc for the host path `referrer`, which lies strictly below
/// /proc. Returns the length of the guest path written to `result`, 0 when
/// the link is not answered here, or -ENAMETOOLONG.
[[nodiscard]] int readlink_proc2(const Tracee *tracee, char result[PATH_MAX], const char *referrer);

#endif
