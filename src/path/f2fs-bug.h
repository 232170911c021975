#ifndef BRISEL_PATH_F2FS_BUG_H
#define BRISEL_PATH_F2FS_BUG_H

#include <climits>

/// The verbosity to give the check when no tracee is at hand: every report
/// is made (the process-wide verbosity still silences all but errors when
/// it is negative, as for any report without a tracee).
inline constexpr int F2FS_REPORT_ALL = INT_MAX;

/// Whether the host path `path` is to be treated as missing because the
/// file system would mistake it for an entry differing only in letter case.
/// The first call decides, once per process, whether the workaround is
/// active ($GORVE_F2FS_WORKAROUND, else a probe in the temporary base).
/// `verbose` is the verbosity of the reports: the tracee's own, or
/// F2FS_REPORT_ALL without one. Reports go out under the process-wide tool
/// name.
[[nodiscard]] bool should_skip_file_access_due_to_f2fs_bug(int verbose, const char *path);

/// Test support only: forgets the process-wide decision, so that the next
/// call decides again.
void reset_f2fs_bug_decision_for_testing();

#endif
