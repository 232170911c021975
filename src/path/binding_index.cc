#include "path/binding_index.h"

#include <talloc.h>

#include <cassert>
#include <cstdint>
#include <cstring>

namespace {

constexpr uint32_t NO_NODE = UINT32_MAX;

/// The node above the first component of every key: it stands for no text
/// at all, never holds a member of its own and is never released.
constexpr uint32_t TOP = 0;

/// The distance between the order labels of members added at either end,
/// and between the labels a new index hands out: room for 32 insertions
/// between any two neighbours before labels have to move.
constexpr uint64_t LABEL_GAP = uint64_t{ 1 } << 32;

/// When labels have to move, they move in the smallest run of neighbours
/// around the new member that can then keep at least this distance.
constexpr uint64_t MIN_RELABEL_SPACING = uint64_t{ 1 } << 16;

/// One component of a key, under the node of the components before it.
struct IndexNode {
	uint32_t parent;
	uint32_t chain; ///< Next node of the same hash bucket; next free slot once free.
	uint32_t first_child;
	uint32_t next_sibling;
	uint32_t prev_sibling;
	uint32_t population; ///< Members whose key ends here or below; 0: a free slot.
	uint32_t text;       ///< Offset of the component in the text store.
	uint32_t text_length;
	uint32_t hash;
	Binding *first_same; ///< Members whose key ends here, in list order.
	Binding *last_same;
	Binding *last; ///< The member of the subtree that comes last in the list.
};

} // namespace

struct BindingIndex {
	IndexNode *nodes;    ///< talloc array, child of the index.
	uint32_t node_count; ///< Slots in use or freed.
	uint32_t free_nodes; ///< First free slot, or NO_NODE.
	uint32_t *buckets;   ///< talloc array of node numbers, a power of two long.
	uint32_t live_nodes;
	char *text; ///< Component texts, talloc array.
	size_t text_used;
};

namespace {

BindingLink &link_in(const Bindings *list, Binding *binding)
{
	return binding->link[list->side];
}

const BindingPath &key_in(const Bindings *list, const Binding *binding)
{
	return list->side == HOST ? binding->host : binding->guest;
}

uint32_t hash_component(uint32_t parent, const char *text, size_t length)
{
	// FNV-1a over the parent's number and the component's bytes.
	uint32_t hash = 2166136261u;
	for (int shift = 0; shift < 32; shift += 8) {
		hash ^= (parent >> shift) & 0xff;
		hash *= 16777619u;
	}
	for (size_t i = 0; i < length; i++) {
		hash ^= static_cast<unsigned char>(text[i]);
		hash *= 16777619u;
	}
	return hash;
}

size_t bucket_count(const BindingIndex *index)
{
	return talloc_array_length(index->buckets);
}

/// The child of `parent` named by the component, or NO_NODE.
uint32_t find_child(const BindingIndex *index, uint32_t parent, const char *text, size_t length,
                    uint32_t hash)
{
	const size_t mask = bucket_count(index) - 1;
	for (uint32_t number = index->buckets[hash & mask]; number != NO_NODE;
	     number = index->nodes[number].chain) {
		const IndexNode &node = index->nodes[number];
		if (node.hash == hash && node.parent == parent && node.text_length == length &&
		    memcmp(index->text + node.text, text, length) == 0)
			return number;
	}
	return NO_NODE;
}

/// Calls `visit(text, length)` for every component of `key` as the prefix
/// tree splits it, until `visit` returns false. Returns whether every
/// component was visited.
template <typename Visit> bool for_each_component(const char *key, size_t length, Visit visit)
{
	assert(length > 0);
	// One trailing slash does not count, as in compare_paths2: the root
	// "/" becomes the empty key, a single empty component.
	if (key[length - 1] == '/')
		length--;
	size_t start = 0;
	for (size_t i = 0; i <= length; i++) {
		if (i < length && key[i] != '/')
			continue;
		if (!visit(key + start, i - start))
			return false;
		start = i + 1;
	}
	return true;
}

/// The node where `key` ends, or NO_NODE when no member's key begins with
/// all of its components.
uint32_t find_node(const BindingIndex *index, const char *key, size_t length)
{
	uint32_t node = TOP;
	const bool found = for_each_component(key, length, [&](const char *text, size_t size) {
		node = find_child(index, node, text, size, hash_component(node, text, size));
		return node != NO_NODE;
	});
	return found ? node : NO_NODE;
}

bool grow_buckets(BindingIndex *index)
{
	const size_t count = bucket_count(index) * 2;
	uint32_t *buckets = talloc_array(index, uint32_t, count);
	if (buckets == nullptr)
		return false;
	for (size_t i = 0; i < count; i++)
		buckets[i] = NO_NODE;
	for (uint32_t number = 1; number < index->node_count; number++) {
		IndexNode &node = index->nodes[number];
		if (node.parent == NO_NODE)
			continue; // A free slot.
		node.chain = buckets[node.hash & (count - 1)];
		buckets[node.hash & (count - 1)] = number;
	}
	talloc_free(index->buckets);
	index->buckets = buckets;
	return true;
}

/// A new node for the component under `parent`, or NO_NODE when memory
/// runs out.
uint32_t add_node(BindingIndex *index, uint32_t parent, const char *text, size_t length,
                  uint32_t hash)
{
	if ((index->live_nodes + 1) * 2 > bucket_count(index) && !grow_buckets(index))
		return NO_NODE;

	const size_t needed = index->text_used + length;
	if (needed > UINT32_MAX)
		return NO_NODE;
	if (needed > talloc_array_length(index->text)) {
		char *store = talloc_realloc(index, index->text, char, needed * 2);
		if (store == nullptr)
			return NO_NODE;
		index->text = store;
	}

	uint32_t number = index->free_nodes;
	if (number != NO_NODE) {
		index->free_nodes = index->nodes[number].chain;
	} else {
		if (index->node_count == talloc_array_length(index->nodes)) {
			if (index->node_count >= UINT32_MAX / 2)
				return NO_NODE;
			IndexNode *nodes = talloc_realloc(index, index->nodes, IndexNode,
			                                  index->node_count * 2);
			if (nodes == nullptr)
				return NO_NODE;
			index->nodes = nodes;
		}
		number = index->node_count++;
	}

	memcpy(index->text + index->text_used, text, length);
	IndexNode &node = index->nodes[number];
	node = {};
	node.parent = parent;
	node.text = static_cast<uint32_t>(index->text_used);
	node.text_length = static_cast<uint32_t>(length);
	node.hash = hash;
	node.first_child = NO_NODE;
	node.prev_sibling = NO_NODE;
	node.next_sibling = index->nodes[parent].first_child;
	if (node.next_sibling != NO_NODE)
		index->nodes[node.next_sibling].prev_sibling = number;
	index->nodes[parent].first_child = number;
	const size_t bucket = hash & (bucket_count(index) - 1);
	node.chain = index->buckets[bucket];
	index->buckets[bucket] = number;
	index->text_used += length;
	index->live_nodes++;
	return number;
}

/// Releases a node that no member's key reaches any more. Its text stays
/// in the store: texts are only ever appended.
void release_node(BindingIndex *index, uint32_t number)
{
	IndexNode &node = index->nodes[number];
	assert(node.first_child == NO_NODE && node.population == 0);

	if (node.prev_sibling != NO_NODE)
		index->nodes[node.prev_sibling].next_sibling = node.next_sibling;
	else
		index->nodes[node.parent].first_child = node.next_sibling;
	if (node.next_sibling != NO_NODE)
		index->nodes[node.next_sibling].prev_sibling = node.prev_sibling;

	uint32_t *slot = &index->buckets[node.hash & (bucket_count(index) - 1)];
	while (*slot != number)
		slot = &index->nodes[*slot].chain;
	*slot = node.chain;

	node.parent = NO_NODE;
	node.chain = index->free_nodes;
	index->free_nodes = number;
	index->live_nodes--;
}

/// The node where `key` ends, made with whatever nodes are missing on the
/// way; NO_NODE when memory runs out.
uint32_t make_node(BindingIndex *index, const char *key, size_t length)
{
	uint32_t node = TOP;
	const bool made = for_each_component(key, length, [&](const char *text, size_t size) {
		const uint32_t hash = hash_component(node, text, size);
		uint32_t child = find_child(index, node, text, size, hash);
		if (child == NO_NODE)
			child = add_node(index, node, text, size, hash);
		node = child;
		return node != NO_NODE;
	});
	return made ? node : NO_NODE;
}

bool comes_later(const Bindings *list, Binding *candidate, Binding *than)
{
	return than == nullptr ||
	       (candidate != nullptr && link_in(list, candidate).order > link_in(list, than).order);
}

/// The label of the list end beyond `link`'s neighbour: 0 before the
/// first member, the greatest label after the last.
uint64_t label_before(const Bindings *list, const BindingLink *link)
{
	return link->prev == &list->anchor ? 0 : link->prev->order;
}

uint64_t label_after(const Bindings *list, const BindingLink *link)
{
	return link->next == &list->anchor ? UINT64_MAX : link->next->order;
}

/// Gives the members of the smallest run around `link` that leaves room
/// enough new, evenly spread labels (the whole list, at worst).
void relabel_around(const Bindings *list, BindingLink *link)
{
	BindingLink *first = link;
	BindingLink *last = link;
	size_t count = 1;
	uint64_t spacing;
	for (;;) {
		// Double the run, half on either side where there is room.
		const size_t extension = count / 2 + 1;
		for (size_t i = 0; i < extension && first->prev != &list->anchor; i++, count++)
			first = first->prev;
		for (size_t i = 0; i < extension && last->next != &list->anchor; i++, count++)
			last = last->next;
		const uint64_t low = label_before(list, first);
		const uint64_t high = label_after(list, last);
		spacing = (high - low) / (count + 1);
		const bool whole_list = first->prev == &list->anchor && last->next == &list->anchor;
		if (spacing >= MIN_RELABEL_SPACING || whole_list)
			break;
	}
	assert(spacing > 0);
	uint64_t label = label_before(list, first);
	for (BindingLink *member = first;; member = member->next) {
		label += spacing;
		member->order = label;
		if (member == last)
			break;
	}
}

/// Gives a member just linked into `list` a label between its neighbours'.
void label_new_member(const Bindings *list, BindingLink *link)
{
	const bool at_front = link->prev == &list->anchor;
	const bool at_back = link->next == &list->anchor;
	const uint64_t low = label_before(list, link);
	const uint64_t high = label_after(list, link);
	if (at_front && at_back) {
		link->order = uint64_t{ 1 } << 63;
		return;
	}
	if (high - low < 2) {
		relabel_around(list, link);
		return;
	}
	// Members added at either end keep the distance of a fresh index, so
	// that a long run of them never needs relabelling; one between two
	// members takes the middle.
	if (at_front && high > LABEL_GAP)
		link->order = high - LABEL_GAP;
	else if (at_back && UINT64_MAX - low > LABEL_GAP)
		link->order = low + LABEL_GAP;
	else
		link->order = low + (high - low) / 2;
}

/// Records `binding`, whose label is set, at the node of its key.
bool add_member(BindingIndex *index, const Bindings *list, Binding *binding)
{
	const BindingPath &key = key_in(list, binding);
	const uint32_t number = make_node(index, key.path, key.length);
	if (number == NO_NODE)
		return false;

	BindingLink &link = link_in(list, binding);
	link.node = number;

	// Among the members of the same key, after the last one that comes
	// before it in the list (at the end, in every insertion insort makes).
	IndexNode &node = index->nodes[number];
	Binding *before = node.last_same;
	while (before != nullptr && link_in(list, before).order > link.order)
		before = link_in(list, before).same_key_prev;
	link.same_key_prev = before;
	link.same_key_next = before != nullptr ? link_in(list, before).same_key_next : node.first_same;
	if (link.same_key_next != nullptr)
		link_in(list, link.same_key_next).same_key_prev = binding;
	else
		node.last_same = binding;
	if (before != nullptr)
		link_in(list, before).same_key_next = binding;
	else
		node.first_same = binding;

	for (uint32_t up = number; up != NO_NODE; up = index->nodes[up].parent) {
		IndexNode &ancestor = index->nodes[up];
		ancestor.population++;
		if (comes_later(list, binding, ancestor.last))
			ancestor.last = binding;
	}
	return true;
}

} // namespace

BindingIndex *binding_index(Bindings *list)
{
	if (list->index != nullptr)
		return list->index;

	BindingIndex *index = talloc_zero(list, BindingIndex);
	if (index == nullptr)
		return nullptr;
	talloc_set_name_const(index, "BindingIndex");
	constexpr size_t FIRST_NODES = 16;
	index->nodes = talloc_array(index, IndexNode, FIRST_NODES);
	index->buckets = talloc_array(index, uint32_t, FIRST_NODES * 2);
	index->text = talloc_array(index, char, 256);
	if (index->nodes == nullptr || index->buckets == nullptr || index->text == nullptr) {
		talloc_free(index);
		return nullptr;
	}
	for (size_t i = 0; i < FIRST_NODES * 2; i++)
		index->buckets[i] = NO_NODE;
	index->nodes[TOP] = {};
	index->nodes[TOP].parent = NO_NODE;
	index->nodes[TOP].chain = NO_NODE;
	index->nodes[TOP].first_child = NO_NODE;
	index->nodes[TOP].next_sibling = NO_NODE;
	index->nodes[TOP].prev_sibling = NO_NODE;
	index->node_count = 1;
	index->free_nodes = NO_NODE;

	// Labels spread evenly over the whole range, in list order.
	const uint64_t spacing = list->count < UINT64_MAX / LABEL_GAP ? LABEL_GAP
	                                                              : UINT64_MAX / (list->count + 1);
	uint64_t label = (uint64_t{ 1 } << 63) - spacing * (list->count / 2);
	for (BindingLink *link = list->anchor.next; link != &list->anchor; link = link->next) {
		link->order = label;
		label += spacing;
	}
	for (Binding *member = first_binding(list); member != nullptr;
	     member = next_binding(list, member)) {
		if (!add_member(index, list, member)) {
			talloc_free(index);
			return nullptr;
		}
	}
	list->index = index;
	return index;
}

void drop_binding_index(Bindings *list)
{
	talloc_free(list->index);
	list->index = nullptr;
}

BindingPlace find_binding_place(const BindingIndex *index, const Bindings *list, const char *key,
                                size_t length)
{
	// No member's key begins with every component of this key: it
	// contains none of them.
	const uint32_t number = find_node(index, key, length);
	if (number == NO_NODE)
		return { nullptr, nullptr };
	const IndexNode &node = index->nodes[number];
	if (list->side != HOST && node.first_same != nullptr)
		return { node.first_same, nullptr };
	return { nullptr, node.last };
}

bool index_binding(BindingIndex *index, Bindings *list, Binding *binding)
{
	label_new_member(list, &link_in(list, binding));
	return add_member(index, list, binding);
}

void unindex_binding(BindingIndex *index, const Bindings *list, Binding *binding)
{
	BindingLink &link = link_in(list, binding);
	IndexNode &node = index->nodes[link.node];
	if (link.same_key_prev != nullptr)
		link_in(list, link.same_key_prev).same_key_next = link.same_key_next;
	else
		node.first_same = link.same_key_next;
	if (link.same_key_next != nullptr)
		link_in(list, link.same_key_next).same_key_prev = link.same_key_prev;
	else
		node.last_same = link.same_key_prev;
	link.same_key_next = nullptr;
	link.same_key_prev = nullptr;

	// From the key's node up: one member fewer, and where it was the last
	// of a subtree, the last of what remains. Lower nodes are settled
	// before their parents look at them.
	uint32_t up = link.node;
	while (up != NO_NODE) {
		IndexNode &ancestor = index->nodes[up];
		const uint32_t parent = ancestor.parent;
		ancestor.population--;
		if (ancestor.last == binding) {
			Binding *last = ancestor.last_same;
			for (uint32_t child = ancestor.first_child; child != NO_NODE;
			     child = index->nodes[child].next_sibling) {
				if (comes_later(list, index->nodes[child].last, last))
					last = index->nodes[child].last;
			}
			ancestor.last = last;
		}
		if (ancestor.population == 0 && up != TOP)
			release_node(index, up);
		up = parent;
	}
}

Binding *find_covering_binding(const BindingIndex *index, const char *path, size_t length)
{
	// The deepest key on the way covers the path; among members of the
	// same key, the first in the list is the one a walk would meet.
	Binding *covering = nullptr;
	uint32_t node = TOP;
	for_each_component(path, length, [&](const char *text, size_t size) {
		node = find_child(index, node, text, size, hash_component(node, text, size));
		if (node == NO_NODE)
			return false;
		if (index->nodes[node].first_same != nullptr)
			covering = index->nodes[node].first_same;
		return true;
	});
	return covering;
}
