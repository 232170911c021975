#ifndef BRISEL_PATH_F2FS_BUG_H
#define BRISEL_PATH_F2FS_BUG_H

struct Tracee;

/// Whether the host path `path` is to be treated as missing because the
/// file system would mistake it for an entry differing only in letter case.
/// The first call decides, once per process, whether the workaround is
/// active ($GORVE_F2FS_WORKAROUND, else a probe in the temporary base).
/// `tracee` (or nullptr) only selects the verbosity of the reports.
[[nodiscard]] bool should_skip_file_access_due_to_f2fs_bug(const Tracee *tracee, const char *path);

/// Test support only: forgets the process-wide decision, so that the next
/// call decides again.
void reset_f2fs_bug_decision_for_testing();

#endif
