#ifndef BRISEL_PATH_BINDING_INDEX_H
#define BRISEL_PATH_BINDING_INDEX_H

// The index of one binding list. A list keeps the order its lookups need
// (every key's descendants before it), a new member goes right after the
// last member its key contains, and a lookup takes the first member whose
// key covers the path. Found by walking the members, both cost a launch
// with N bindings N² comparisons; the index answers them from
//   - an order label per member that grows from the front of the list to
//     its back, so that two members' places compare in one step;
//   - a prefix tree of the keys. A key is split at every slash once one
//     trailing slash is dropped, which is exactly the ancestor relation of
//     compare_paths2: a key is an ancestor of another when its components
//     begin the other's. Every node knows the members whose key ends there
//     and the member of its subtree that comes last in the list.
// Insertions, removals and lookups then cost the length of the key or path,
// whatever the number of members.

#include <cstddef>

#include "path/binding_list.h"

/// Where a new member goes: what the walk of insort_binding would find.
struct BindingPlace {
	/// On the guest and pending sides, the member with the same key, which
	/// the new one replaces; nullptr otherwise.
	Binding *same_key;
	/// The last member that the new key contains (on the host side also a
	/// member with the same key): the new member goes right after it.
	/// nullptr: it goes to the front.
	Binding *after;
};

/// The index of `list`, built from its members if it has none. nullptr
/// when memory runs out; the list is then to be walked.
[[nodiscard]] BindingIndex *binding_index(Bindings *list);

/// The place of a new member of `list` whose key is `key` (`length`
/// characters, more than 0).
[[nodiscard]] BindingPlace find_binding_place(const BindingIndex *index, const Bindings *list,
                                              const char *key, size_t length);

/// Records `binding`, already linked into `list`. Returns false when memory
/// runs out: the index is then incomplete and must be dropped.
[[nodiscard]] bool index_binding(BindingIndex *index, Bindings *list, Binding *binding);

/// Forgets `binding`, a member of `list` that is being unlinked.
void unindex_binding(BindingIndex *index, const Bindings *list, Binding *binding);

/// The first member of the indexed list whose key is `path` (`length`
/// characters, more than 0) or an ancestor of it, or nullptr.
[[nodiscard]] Binding *find_covering_binding(const BindingIndex *index, const char *path,
                                             size_t length);

/// Releases the index of `list`, if it has one.
void drop_binding_index(Bindings *list);

#endif
