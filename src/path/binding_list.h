#ifndef BRISEL_PATH_BINDING_LIST_H
#define BRISEL_PATH_BINDING_LIST_H

#include <cstddef>
#include <cstdint>
#include <type_traits>

// A binding list as a data structure: the bindings, their links into the
// lists and the walk along a list. The lists of a tracee and what is done
// with them (path/binding.h) and the index of a list (path/binding_index.h)
// both stand on it.

struct Binding;
struct BindingIndex;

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
	uint64_t order;         ///< Grows from the front of the list to its back.
	uint32_t node;          ///< The index node of the binding's key.
	Binding *same_key_next; ///< The next member with the same key, in list order.
	Binding *same_key_prev; ///< The previous member with the same key.
};

/// One host-path/guest-path association, talloc name "Binding".
struct Binding {
	BindingPath host;             ///< Absolute host path, links resolved.
	BindingPath guest;            ///< Absolute canonical guest path (once initialized).
	bool host_differs;            ///< Whether substitution changes a path at all.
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

/// First member of a list, or nullptr (also for an absent list).
[[nodiscard]] Binding *first_binding(const Bindings *list);
/// Last member of a list, or nullptr (also for an absent list).
[[nodiscard]] Binding *last_binding(const Bindings *list);
/// Member after `binding` in `list`, or nullptr.
[[nodiscard]] Binding *next_binding(const Bindings *list, const Binding *binding);
/// Member before `binding` in `list`, or nullptr.
[[nodiscard]] Binding *previous_binding(const Bindings *list, const Binding *binding);

#endif
