#ifndef BRISEL_PATH_PROC_H
#define BRISEL_PATH_PROC_H

#include <sys/types.h>

struct Tracee;

/// The guest text of the link /proc/<pid>/<name> ("exe", "cwd" or "root")
/// from the records of the tracee `pid` (found from `tracee`), or nullptr
/// when no tracee has that pid or the value is not known yet. The shared
/// /proc link rules (contract/guest_path.h, guest_proc_link) ask it both
/// ways: while canonicalize walks and while detranslate_path turns a link's
/// text back.
[[nodiscard]] const char *process_link_text(const Tracee *tracee, pid_t pid, const char *name);

#endif
