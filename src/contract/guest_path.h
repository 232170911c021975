#ifndef BRISEL_CONTRACT_GUEST_PATH_H
#define BRISEL_CONTRACT_GUEST_PATH_H

#include <cstddef>
#include <cstdint>

#include "contract/view.h"

// Guest paths to host paths and back, from a view (contract/view.h): a
// guest path is resolved component by component inside the guest root
// (".." and absolute link texts never leave it), every component's host
// path found through the deepest binding that covers it, symbolic links
// followed as the kernel would (at most MAX_GUEST_LINK_NESTING levels deep:
// -ELOOP), the finality of the last component kept ("/." or "/"). The way
// back (a host path to a guest path) takes the host-side list, then the
// root.
//
// The walk and the way back are the only ones. The layer loader calls both
// in its SIGSYS handler, with the view. The launcher runs them with hooks
// (GuestPathOps): its canonicalize (path/canon.cc) looks components up
// through its own binding records, extensions and glue, turns link texts
// back with detranslate_path and answers /proc links from its tracee
// records; its detranslate_path (path/path.cc) is guest_path_from_host on
// a GuestPaths that holds only its root, with hooks on its host-side
// binding records and the same tracee records. The bindings on a view are
// held against the launcher's (path/binding.cc) by the tests. So the core
// calls nothing of the C library, allocates nothing, keeps no state of its
// own (several threads may translate at once) and works in buffers of
// GUEST_PATH_MAX bytes on its caller's stack. The file-system queries go
// through GuestPathOps: the loader passes its gate's calls, the launcher
// and the tests the C library's.

/// The largest path, its NUL included (PATH_MAX).
inline constexpr size_t GUEST_PATH_MAX = 4096;

/// Deepest nesting of symbolic links below the path given, as the launcher's.
inline constexpr unsigned MAX_GUEST_LINK_NESTING = 8;

/// How the component being resolved ends its path.
enum GuestFinality {
	GUEST_NOT_FINAL = 0,
	GUEST_FINAL_PLAIN = 1, ///< Last component, nothing after it.
	GUEST_FINAL_SLASH = 2, ///< Last component followed by slashes only, or a final "..".
	GUEST_FINAL_DOT = 3,   ///< The last component is ".".
};

/// The answer of the /proc link rules.
enum GuestProcLink {
	GUEST_PROC_NOT_HANDLED = 0,  ///< Read the link on the host.
	GUEST_PROC_CANONICALIZE = 1, ///< The result is a guest path still to resolve.
	GUEST_PROC_VERBATIM = 2,     ///< The result is a descriptor link, used unchanged.
};

/// The file-system queries of a translation, and the optional hooks of a
/// caller that keeps its bindings and process records itself (the
/// launcher, whose binding lists change while a walk runs: a missing guest
/// location of a binding gets glue, and glue may add a binding). The loader
/// leaves every hook nullptr and translates through the view.
struct GuestPathOps {
	void *context;
	/// The type bits (S_IFMT) of the host path, its final link not
	/// followed, or a negative errno.
	long (*file_type)(void *context, const char *host_path);
	/// The text of the symbolic link at the host path into `buffer`
	/// (`size` bytes, no NUL added): its length, or a negative errno.
	long (*read_link)(void *context, const char *host_path, char *buffer, size_t size);
	/// The process that /proc/self names, whose /proc/<pid>/root is "/".
	int (*process_id)(void *context);
	/// The guest path of that process's program, which its
	/// /proc/<pid>/exe names; nullptr: the link is read on the host.
	/// Unused with `process_link`.
	const char *program;
	/// Hook: maps the guest path `guest` of the component being resolved
	/// (`finality` a GuestFinality, `level` the link nesting, `after_link`
	/// when it is the place a link just led to) to its host path in `host`
	/// and tells what is there: for an intermediate component 0 for a
	/// directory, 1 for a link, -ENOENT or -ENOTDIR; for a final one 1 for
	/// a link, else 0; or another negative errno. Replaces the view's
	/// guest-side bindings and `file_type`, and is also asked for a final
	/// component that is not followed.
	int (*lookup)(void *context, const char *guest, int finality, unsigned level, bool after_link,
	              char host[]);
	/// Hook: turns the text of the link at the host path `referrer` back
	/// into a guest path, in place (a buffer of GUEST_PATH_MAX bytes):
	/// at least 0, or a negative errno. Replaces guest_path_from_host.
	int (*link_to_guest)(void *context, char text[], const char *referrer);
	/// Hook: the guest text that /proc/<pid>/<name> names for a process the
	/// caller knows (`name` any component: the caller answers "exe", "cwd"
	/// or "root"), or nullptr when the link is read on the host. Replaces
	/// the own process's rules (`root` "/", `program`).
	const char *(*process_link)(void *context, long pid, const char *name);
	/// Hook: the host path of the deepest host-side binding that covers the
	/// absolute host path `host`, or nullptr (a path inside the guest root
	/// is covered only when the root is "/"). Two host paths lie in one
	/// binding when these are one path. Given with `host_to_guest`, both
	/// replace the view's host-side list on the way back.
	const char *(*host_binding)(void *context, const char *host);
	/// Hook: replaces in place the part of the host path `path` that its
	/// `host_binding` covers with that binding's guest path: 1 when
	/// rewritten, 0 when the binding maps it onto itself, else a negative
	/// errno with `path` unchanged (-ENOENT: no binding covers it,
	/// -ENAMETOOLONG: the result would not fit).
	int (*host_to_guest)(void *context, char path[]);
};

/// One slot of a binding list's hash table: the hash of a key, and where
/// the binding lies in the list's bytes, plus one (0: a free slot).
struct GuestBindingSlot {
	uint32_t hash;
	uint32_t offset;
};

/// A binding list with its hash table; `slots` is nullptr when the table
/// could not be made (too few slots given): the list is then walked.
struct GuestBindingTable {
	ViewBindings list;
	GuestBindingSlot *slots;
	uint32_t mask;
	/// The longest key, and the most components of one (the hash table
	/// holds no key of more than GUEST_KEY_COMPONENTS_MAX).
	size_t longest_key;
};

inline constexpr size_t GUEST_KEY_COMPONENTS_MAX = 256;

/// A view made ready for translations: the root and both binding lists
/// indexed once.
struct GuestPaths {
	const View *view;
	ViewText root;
	GuestBindingTable tables[2]; ///< Indexed by ViewSide.
};

/// The number of slots that guest_paths_init wants for a list of `count`
/// bindings (a power of two, at least twice the count).
[[nodiscard]] size_t guest_binding_slots_for(uint32_t count);

/// Makes `paths` ready for `view`, which stays valid as long as `paths`.
/// `slots[side]` gives `slot_count[side]` zeroed slots for the list of that
/// side (nullptr, or too few: that list is walked on every lookup).
void guest_paths_init(GuestPaths *paths, const View *view, GuestBindingSlot *const slots[2],
                      const size_t slot_count[2]);

/// Where a guest path went: which guest-side binding substituted it (its
/// offset in the list's bytes), so that two paths can be told to lie in
/// one binding or in two.
struct GuestPlace {
	uint32_t binding;
};

/// Translates `path` (relative ones from the guest directory `base`, an
/// absolute canonical guest path) into the host path `host`, keeping the
/// finality marker; the final link is followed when `follow_final`.
/// `place`, when given, receives the binding. Returns 0 or a negative
/// errno: -ENOENT, -ENOTDIR for an unusable intermediate component,
/// -ELOOP, -ENAMETOOLONG, -EPERM for a link that cannot be read.
[[nodiscard]] int guest_path_to_host(const GuestPaths &paths, const GuestPathOps &ops,
                                     const char *base, const char *path, bool follow_final,
                                     char host[GUEST_PATH_MAX], GuestPlace *place = nullptr);

/// Resolves `path` as guest_path_to_host does but stops at the guest path:
/// `guest` receives the canonical guest path with its finality marker.
[[nodiscard]] int canonical_guest_path(const GuestPaths &paths, const GuestPathOps &ops,
                                       const char *base, const char *path, bool follow_final,
                                       char guest[GUEST_PATH_MAX]);

/// The host path of the canonical guest path `guest`, through the deepest
/// guest-side binding that covers it or through the root; no query is
/// made. Returns 0 or a negative errno.
[[nodiscard]] int guest_host_path(const GuestPaths &paths, const char *guest,
                                  char host[GUEST_PATH_MAX]);

/// guest_path_to_host for the relative `path` from `directory`, a canonical
/// guest directory: the walk starts there, without looking at its
/// components again.
[[nodiscard]] int guest_path_to_host_below(const GuestPaths &paths, const GuestPathOps &ops,
                                           const char *directory, const char *path,
                                           bool follow_final, char host[GUEST_PATH_MAX],
                                           GuestPlace *place = nullptr);

/// The walk under canonical_guest_path, for a caller that resolves from a
/// directory of its own or inside a link's resolution: resolves `path` from
/// the canonical guest directory in `guest` (replaced by "/" when `path` is
/// absolute; -EINVAL when neither is), at link nesting `level`, into
/// `guest`; only at level 0 is the finality marker kept. `paths` may be
/// nullptr when `ops` has the `lookup` and `link_to_guest` hooks.
[[nodiscard]] int resolve_guest_path(const GuestPaths *paths, const GuestPathOps &ops,
                                     const char *path, bool follow_final,
                                     char guest[GUEST_PATH_MAX], unsigned level);

/// Answers the link `component` of the guest directory `base` when it is
/// /proc/self, /proc/<pid>/exe, cwd or root of a process `ops` knows, or
/// /proc/<pid>/fd/<n>. `relation` is how "/proc" relates to `base`: 0
/// equal, 1 a proper ancestor (anything else is not handled). `result`
/// receives the link's guest text. Returns a GuestProcLink, or -EPERM for a
/// descriptor name that is no number or a text that does not fit.
[[nodiscard]] int guest_proc_link(const GuestPathOps &ops, char result[GUEST_PATH_MAX],
                                  const char *base, const char *component, int relation);

/// Turns the host path in `path` back into a guest path, in place: through
/// the host-side binding that covers it, else by taking the guest root off.
/// `referrer`, when given, is the host path of the symbolic link whose text
/// `path` is: a link inside the guest root holds a guest path already, one
/// inside a binding is mapped through that binding only, and the /proc
/// links of a process `ops` knows (/proc/<pid>/exe, cwd, root) are
/// answered as guest_proc_link does. The bindings are the `host_binding`
/// and `host_to_guest` hooks when given (`paths` then needs only its root),
/// else the view's host-side list. Returns 1 when `path` was rewritten, 0
/// when it stays (a relative text, or no rule applies with a referrer),
/// -EPERM for a host path with no place in the guest and no referrer, or
/// -ENAMETOOLONG.
[[nodiscard]] int guest_path_from_host(const GuestPaths &paths, const GuestPathOps &ops,
                                       char path[GUEST_PATH_MAX], const char *referrer);

#endif
