#ifndef BRISEL_PATH_CANON_H
#define BRISEL_PATH_CANON_H

#include <climits>

#include "path/primitives.h"

struct Tracee;
struct LookupMemo;

/// Deepest nesting of symbolic links below a top-level canonicalization.
inline constexpr unsigned int MAX_LINK_NESTING = 8;

/// Resolves `user_path` in the guest view, as the guest's kernel would if
/// the bindings were mounts, into `guest_path`. A relative `user_path` is
/// taken relative to `guest_path`, which must then be absolute. At
/// recursion level 0 the result keeps the finality marker ("/." or "/").
/// The walk is the shared one (contract/guest_path.h: resolve_guest_path),
/// each component looked up through the tracee's bindings, extensions and
/// glue, a link text turned back by detranslate_path and /proc links
/// answered by the shared rules from the tracee records. A link that is no
/// longer one when its text is read (a rename over it) is taken as what it
/// is then.
/// Returns 0 or a negative errno; on failure `guest_path` is unusable.
[[nodiscard]] int canonicalize(Tracee *tracee, const char *user_path, bool deref_final,
                               char guest_path[PATH_MAX], unsigned int recursion_level);

/// A memo for the walks of one initialization of the bindings: the host
/// paths they found as intermediate components, and their types, so that
/// bindings whose guest locations share directories look each up once.
/// talloc child of `parent`, talloc name "LookupMemo"; nullptr when memory
/// runs out.
[[nodiscard]] LookupMemo *new_lookup_memo(const void *parent);

/// canonicalize at recursion level 0 of a binding's guest location while
/// the binding is initialized (the tracee's glue type set to anything but
/// 0). Before glue is first built for a missing component, the glue type
/// becomes that of the binding's host path `glue_source` (a regular file
/// for a device or a path that cannot be examined). Intermediate components
/// found go into `memo` (nullptr: none), and those in it are not looked up
/// again.
[[nodiscard]] int canonicalize_binding_location(Tracee *tracee, const char *user_path,
                                                bool deref_final, char guest_path[PATH_MAX],
                                                const char *glue_source, LookupMemo *memo);

/// Maps `guest_path` to `host_path` through the bindings and inspects it.
/// Returns 1 when the host path is a symbolic link, 0 when it is not (or a
/// final component is missing), -ENOENT or -ENOTDIR for an unusable
/// intermediate component, or another negative errno.
[[nodiscard]] int substitute_binding_stat(Tracee *tracee, Finality finality,
                                          unsigned int recursion_level, const char *guest_path,
                                          char host_path[PATH_MAX]);

#endif
