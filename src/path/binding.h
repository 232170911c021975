#ifndef BRISEL_PATH_BINDING_H
#define BRISEL_PATH_BINDING_H

#include <climits>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "path/primitives.h"

struct Tracee;
struct Binding;
struct BindingIndex;

/// The guest-side mount point of the whole host file system: option -q binds
/// the host's "/" there, and ELF interpreters named by absolute paths are
/// then looked up below it.
inline constexpr char HOST_ROOTFS[] = "/host-rootfs";

/// Selects a binding list, and which path of a binding is its key.
enum Side {
	GUEST = 0,   ///< bindings.guest, keyed by guest path.
	HOST = 1,    ///< bindings.host, keyed by host path.
	PENDING = 2, ///< bindings.pending, keyed by guest path.
};

inline constexpr int SIDE_COUNT = 3;

/// One side of a binding. The text is a talloc child of the binding, sized
/// to fit: a launch may carry thousands of bindings, and two PATH_MAX
/// buffers per binding would cost its start-up two fresh memory pages each.
/// Every path is shorter than PATH_MAX.
struct BindingPath {
	char *path;    ///< NUL-terminated absolute path.
	size_t length; ///< Characters in `path`.
};

/// One binding's membership of one list. `next` and `prev` are nullptr
/// while the binding is not on that list; the other fields belong to the
/// list's index (path/binding_index.h) and mean nothing without one.
struct BindingLink {
	BindingLink *next;
	BindingLink *prev;
	uint64_t order;          ///< Grows from the front of the list to its back.
	uint32_t node;           ///< The index node of the binding's key.
	Binding *same_key_next;  ///< The next member with the same key, in list order.
	Binding *same_key_prev;  ///< The previous member with the same key.
};

/// One host-path/guest-path association, talloc name "Binding".
struct Binding {
	BindingPath host;  ///< Absolute host path, links resolved.
	BindingPath guest; ///< Absolute canonical guest path (once initialized).
	bool host_differs; ///< Whether substitution changes a path at all.
	BindingLink link[SIDE_COUNT]; ///< Indexed by Side.
};

/// Head of one binding list, talloc name "Bindings", child of the namespace.
/// The list is circular through `anchor`: an empty list's anchor points to
/// itself. The list holds one talloc reference on every member.
struct Bindings {
	BindingLink anchor;
	Side side;
	size_t count; ///< Members on the list.
	/// Finds insertion places and lookups without walking the members,
	/// talloc name "BindingIndex", child of the head. nullptr while there
	/// is none (before the first use, or after memory ran out: the list
	/// is then walked, and the next change or lookup builds it anew).
	BindingIndex *index;
};

static_assert(std::is_trivially_destructible_v<Binding>);
static_assert(std::is_trivially_destructible_v<Bindings>);
static_assert(std::is_standard_layout_v<Binding>);

/// The tracee's list of the side `side` (nullptr before it is made).
[[nodiscard]] Bindings *binding_list(const Tracee *tracee, Side side);
/// First member of a list, or nullptr (also for an absent list).
[[nodiscard]] Binding *first_binding(const Bindings *list);
/// Last member of a list, or nullptr (also for an absent list).
[[nodiscard]] Binding *last_binding(const Bindings *list);
/// Member after `binding` in `list`, or nullptr.
[[nodiscard]] Binding *next_binding(const Bindings *list, const Binding *binding);
/// Member before `binding` in `list`, or nullptr.
[[nodiscard]] Binding *previous_binding(const Bindings *list, const Binding *binding);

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
