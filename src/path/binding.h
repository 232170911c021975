#ifndef BRISEL_PATH_BINDING_H
#define BRISEL_PATH_BINDING_H

#include <climits>

#include "path/binding_list.h"
#include "path/primitives.h"

struct Tracee;

/// The guest-side mount point of the whole host file system: option -q binds
/// the host's "/" there, and ELF interpreters named by absolute paths are
/// then looked up below it.
inline constexpr char HOST_ROOTFS[] = "/host-rootfs";

/// The tracee's list of the side `side` (nullptr before it is made).
[[nodiscard]] Bindings *binding_list(const Tracee *tracee, Side side);

/// Creates a binding of the host path `host` (resolved on the host) at the
/// guest path `guest` (nullptr: the host text as typed) on the pending list.
/// Returns it, or nullptr after a warning (a missing host path is only
/// reported when `must_exist` and GORVE_IGNORE_MISSING_BINDINGS is unset).
Binding *new_binding(Tracee *tracee, const char *host, const char *guest, bool must_exist);

/// Canonicalizes every pending binding's guest path (building glue where
/// it is missing) and moves the bindings into the guest and host lists.
/// Runs once. Returns 0, or -1 when the lists cannot be allocated.
[[nodiscard]] int initialize_bindings(Tracee *tracee);

/// The deepest binding whose key on `side` (GUEST or HOST) covers the
/// absolute `path`, or nullptr. Host paths inside the guest root are never
/// covered on the HOST side unless the guest root is "/".
[[nodiscard]] Binding *get_binding(const Tracee *tracee, Side side, const char *path);

/// The path on `side` of get_binding's result, or nullptr.
[[nodiscard]] const char *get_path_binding(const Tracee *tracee, Side side, const char *path);

/// The host path of the guest root, or nullptr (also without a tracee).
[[nodiscard]] const char *get_root(const Tracee *tracee);

/// Whether `path` is the guest root's host path or lies below it.
[[nodiscard]] bool belongs_to_guestfs(const Tracee *tracee, const char *path);

/// Replaces the prefix of `path` covered by a binding of `side` (GUEST:
/// guest to host, HOST: host to guest). Returns 1 when substituted, 0 when
/// covered but unchanged, -ENOENT when no binding covers it, -ENAMETOOLONG
/// (path unchanged) when the result would not fit.
[[nodiscard]] int substitute_binding(const Tracee *tracee, Side side, char path[PATH_MAX]);

/// Creates an initialized binding under the talloc `parent`, straight into
/// the guest and host lists. Both paths must be shorter than PATH_MAX.
/// Returns nullptr when memory runs out.
Binding *insort_binding3(Tracee *tracee, const void *parent, const char *host, const char *guest);

/// Inserts `binding` into the list of `side`, keeping the deepest-first
/// order; on the guest and pending sides it replaces a member with the same
/// guest path.
void insort_binding(Tracee *tracee, Side side, Binding *binding);

/// Unlinks `binding` from the pending, guest and host lists, dropping each
/// list's reference.
void remove_binding_from_all_lists(Tracee *tracee, Binding *binding);

/// Talloc destructor of every list head: unlinks every member.
int remove_bindings(Bindings *list);

#endif
