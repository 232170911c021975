#ifndef BRISEL_LAYER_HOST_STAT_H
#define BRISEL_LAYER_HOST_STAT_H

#include "layer/rt.h"

/// The status of `host_path` (relative ones from directory descriptor
/// `dirfd`, AT_FDCWD: the working directory) into `*status`, as fstatat
/// with `flags` (AT_SYMLINK_NOFOLLOW or 0) gives it. Returns 0 or a
/// negative errno: the translation's own query, through the gate, so that
/// the SIGSYS handler may make it.
[[nodiscard]] long host_stat(int dirfd, const char *host_path, long flags, rt::FileStatus *status);

#endif
