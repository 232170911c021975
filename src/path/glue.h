#ifndef BRISEL_PATH_GLUE_H
#define BRISEL_PATH_GLUE_H

#include <sys/types.h>

#include <climits>

#include "path/primitives.h"

struct Tracee;

/// Provides the missing component `host_path` (guest path `guest_path`)
/// while a binding is initialized: as a placeholder in the guest root,
/// removed at exit, or by binding it to the tracee's glue root. Returns the
/// file type of the component now present in the guest view, or 0.
[[nodiscard]] mode_t build_glue(Tracee *tracee, const char *guest_path, char host_path[PATH_MAX],
                                Finality finality);

/// Talloc destructor of a placeholder record (a copy of its host path):
/// releases this process's share of the journalled placeholder, which is
/// removed when nobody relies on it any more, if it is still the empty
/// entry brisel made. Returns 0.
int remove_placeholder(char *path);

#endif
