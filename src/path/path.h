#ifndef BRISEL_PATH_PATH_H
#define BRISEL_PATH_PATH_H

#include <climits>

// The path primitives (comparison, joining, prefix substitution, finality,
// host working directory and realpath) come with translation.
#include "path/primitives.h"

struct Tracee;

/// Translates the guest path `user_path` (relative to the tracee's guest
/// working directory) into the host path `result`, keeping the finality
/// marker. Announces TRANSLATION_START and TRANSLATION_END to the
/// extensions. Returns 0 or a negative errno (nothing is reported).
[[nodiscard]] int translate_path(Tracee *tracee, char result[PATH_MAX], const char *user_path,
                                 bool deref_final);

/// Turns the host path in `path` back into a guest path: the shared rules
/// (contract/guest_path.h, guest_path_from_host) on the tracee's root,
/// host-side bindings and records of the processes it knows. `referrer`,
/// when given, is the host path of the symbolic link whose text `path`
/// holds.
/// Returns the new length plus one when `path` was rewritten, 0 when it is
/// left unchanged, or a negative errno (-EPERM: a host path without a
/// place in the guest view, given no referrer).
[[nodiscard]] int detranslate_path(Tracee *tracee, char path[PATH_MAX], const char *referrer);

/// Looks `command` up as a shell would: in the guest through the tracee's
/// bindings, or on the host without a tracee. `paths` replaces $PATH when
/// given. Returns 0 with the host path in `result`, -EACCES for an
/// explicit path that is not an executable regular file, -1 when not
/// found; every failure is reported.
[[nodiscard]] int which(Tracee *tracee, const char *paths, char result[PATH_MAX],
                        const char *command);

/// Reports every descriptor of the tracee's process (the launcher itself)
/// that refers to an absolute path. Always 0.
int list_open_fd(const Tracee *tracee);

#endif
