#include "path/binding.h"

#include <sys/stat.h>
#include <talloc.h>

#include <cassert>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "cli/note.h"
#include "path/canon.h"
#include "tracee/tracee.h"

namespace {

Binding *binding_of(BindingLink *link, Side side)
{
	// `link` is &binding->link[side].
	char *links = reinterpret_cast<char *>(link - side);
	return reinterpret_cast<Binding *>(links - offsetof(Binding, link));
}

Binding *binding_at(const Bindings *list, BindingLink *link)
{
	if (list == nullptr || link == nullptr || link == &list->anchor)
		return nullptr;
	return binding_of(link, list->side);
}

void insert_after(BindingLink *position, BindingLink *link)
{
	link->prev = position;
	link->next = position->next;
	position->next->prev = link;
	position->next = link;
}

void unlink_binding(BindingLink *link)
{
	link->prev->next = link->next;
	link->next->prev = link->prev;
	link->next = nullptr;
	link->prev = nullptr;
}

Bindings *list_of(const Tracee *tracee, Side side)
{
	switch (side) {
	case GUEST:
		return tracee->fs->bindings.guest;
	case HOST:
		return tracee->fs->bindings.host;
	case PENDING:
		return tracee->fs->bindings.pending;
	}
	assert(!"no such binding list");
	return nullptr;
}

const BindingPath &key_of(const Binding *binding, Side side)
{
	return side == HOST ? binding->host : binding->guest;
}

Bindings *new_bindings(FileSystemNameSpace *fs, Side side)
{
	Bindings *list = talloc_zero(fs, Bindings);
	if (list == nullptr)
		return nullptr;
	list->anchor.next = &list->anchor;
	list->anchor.prev = &list->anchor;
	list->side = side;
	talloc_set_destructor(list, remove_bindings);
	return list;
}

/// Drops the lookup index of `list`: its members or their order changed.
void invalidate_index(Bindings *list)
{
	if (list == nullptr)
		return;
	talloc_free(list->index);
	list->index = nullptr;
	list->index_count = 0;
}

/// The first bytes of `text` (at most `length`, at most 8) as one word, in
/// memory order, the rest zero.
uint64_t head_of(const char *text, size_t length)
{
	uint64_t head = 0;
	memcpy(&head, text, length < sizeof(head) ? length : sizeof(head));
	return head;
}

uint64_t mask_of(size_t length)
{
	uint64_t mask = 0;
	memset(&mask, 0xff, length < sizeof(mask) ? length : sizeof(mask));
	return mask;
}

/// Builds the lookup index of `list` when it has none. Returns false when
/// memory runs out; the lookup then walks the list itself.
bool build_index(Bindings *list)
{
	if (list->index != nullptr)
		return true;

	size_t count = 0;
	for (const Binding *member = first_binding(list); member != nullptr;
	     member = next_binding(list, member))
		count++;
	if (count == 0)
		return false;

	BindingIndexEntry *index = talloc_array(list, BindingIndexEntry, count);
	if (index == nullptr)
		return false;
	talloc_set_name_const(index, "BindingIndex");

	size_t position = 0;
	for (Binding *member = first_binding(list); member != nullptr;
	     member = next_binding(list, member)) {
		const BindingPath &key = key_of(member, list->side);
		assert(key.length > 0);
		// As compare_paths2 does: one trailing slash does not count.
		const size_t length = key.path[key.length - 1] == '/' ? key.length - 1 : key.length;
		index[position++] = { head_of(key.path, length), mask_of(length), length, key.path,
		                      member };
	}
	list->index = index;
	list->index_count = count;
	return true;
}

bool ignore_missing_bindings()
{
	return getenv("GORVE_IGNORE_MISSING_BINDINGS") != nullptr;
}

/// The file type a missing guest location of `binding` is given by the glue.
uint16_t glue_type_of(const Binding *binding)
{
	struct stat status;
	if (lstat(binding->host.path, &status) < 0 || S_ISCHR(status.st_mode) ||
	    S_ISBLK(status.st_mode))
		return S_IFREG;
	return static_cast<uint16_t>(status.st_mode & S_IFMT);
}

} // namespace

Binding *first_binding(const Bindings *list)
{
	return list != nullptr ? binding_at(list, list->anchor.next) : nullptr;
}

Binding *last_binding(const Bindings *list)
{
	return list != nullptr ? binding_at(list, list->anchor.prev) : nullptr;
}

Binding *next_binding(const Bindings *list, const Binding *binding)
{
	return binding_at(list, binding->link[list->side].next);
}

Binding *previous_binding(const Bindings *list, const Binding *binding)
{
	return binding_at(list, binding->link[list->side].prev);
}

int remove_bindings(Bindings *list)
{
	const Side side = list->side;
	while (list->anchor.next != nullptr && list->anchor.next != &list->anchor) {
		Binding *binding = binding_of(list->anchor.next, side);
		unlink_binding(&binding->link[side]);
		talloc_unlink(list, binding);
	}
	list->anchor.next = &list->anchor;
	list->anchor.prev = &list->anchor;
	invalidate_index(list);

	// The namespace must not keep pointing at a released head.
	auto *fs = talloc_get_type(talloc_parent(list), FileSystemNameSpace);
	if (fs != nullptr) {
		for (Bindings **slot : { &fs->bindings.pending, &fs->bindings.guest, &fs->bindings.host }) {
			if (*slot == list)
				*slot = nullptr;
		}
	}
	return 0;
}

void remove_binding_from_all_lists(Tracee *tracee, Binding *binding)
{
	for (const Side side : { PENDING, GUEST, HOST }) {
		if (binding->link[side].next == nullptr)
			continue;
		Bindings *list = list_of(tracee, side);
		unlink_binding(&binding->link[side]);
		invalidate_index(list);
		talloc_unlink(list, binding);
	}
}

void insort_binding(Tracee *tracee, Side side, Binding *binding)
{
	Bindings *list = list_of(tracee, side);
	const BindingPath &key = key_of(binding, side);
	BindingLink *previous = nullptr;
	invalidate_index(list);

	for (Binding *member = first_binding(list); member != nullptr;
	     member = next_binding(list, member)) {
		const BindingPath &member_key = key_of(member, side);
		const Comparison comparison =
			compare_paths2(key.path, key.length, member_key.path, member_key.length);

		switch (comparison) {
		case PATHS_ARE_EQUAL:
			if (side == HOST) {
				// The first binding of a host path keeps winning
				// host-to-guest lookups.
				previous = &member->link[side];
				break;
			}
			if (tracee->verbose >= 1 && !ignore_missing_bindings())
				note(tracee, WARNING, USER,
				     "both '%s' and '%s' are bound to '%s', only the last binding is active.",
				     member->host.path, binding->host.path, binding->guest.path);
			insert_after(&member->link[side], &binding->link[side]);
			(void)talloc_reference(list, binding);
			remove_binding_from_all_lists(tracee, member);
			return;

		case PATH1_IS_PREFIX:
			previous = &member->link[side];
			break;

		case PATH2_IS_PREFIX:
		case PATHS_ARE_UNRELATED:
			break;
		}
	}

	insert_after(previous != nullptr ? previous : &list->anchor, &binding->link[side]);
	(void)talloc_reference(list, binding);
}

Binding *new_binding(Tracee *tracee, const char *host, const char *guest, bool must_exist)
{
	FileSystemNameSpace *fs = tracee->fs;
	if (fs->bindings.pending == nullptr) {
		fs->bindings.pending = new_bindings(fs, PENDING);
		if (fs->bindings.pending == nullptr)
			return nullptr;
	}

	Binding *binding = talloc_zero(tracee->ctx, Binding);
	if (binding == nullptr)
		return nullptr;

	int status = realpath2(binding->host.path, host);
	if (status < 0) {
		if (must_exist && !ignore_missing_bindings())
			note(tracee, WARNING, INTERNAL, "can't sanitize binding \"%s\": %s", host,
			     strerror(-status));
		talloc_free(binding);
		return nullptr;
	}
	binding->host.length = strlen(binding->host.path);

	// Without a guest location the host text is used as typed, so that a
	// link named on the command line appears under its own name.
	const char *guest_text = guest != nullptr ? guest : host;

	char base[PATH_MAX] = "/";
	if (guest_text[0] != '/') {
		status = getcwd2(base);
		if (status < 0) {
			note(tracee, WARNING, INTERNAL, "can't sanitize binding \"%s\": %s", guest_text,
			     strerror(-status));
			talloc_free(binding);
			return nullptr;
		}
	}

	status = join_paths(2, binding->guest.path, base, guest_text);
	if (status < 0) {
		errno = -status;
		note(tracee, WARNING, SYSTEM, "can't sanitize binding \"%s\"", guest_text);
		talloc_free(binding);
		return nullptr;
	}
	binding->guest.length = strlen(binding->guest.path);

	insort_binding(tracee, PENDING, binding);
	return binding;
}

Binding *insort_binding3(Tracee *tracee, const void *parent, const char *host, const char *guest)
{
	Binding *binding = talloc_zero(parent, Binding);
	if (binding == nullptr)
		return nullptr;

	strcpy(binding->host.path, host);
	strcpy(binding->guest.path, guest);
	binding->host.length = strlen(host);
	binding->guest.length = strlen(guest);
	binding->host_differs = compare_paths(host, guest) != PATHS_ARE_EQUAL;

	insort_binding(tracee, GUEST, binding);
	insort_binding(tracee, HOST, binding);
	return binding;
}

int initialize_bindings(Tracee *tracee)
{
	FileSystemNameSpace *fs = tracee->fs;
	assert(get_root(tracee) != nullptr);
	assert(fs->bindings.pending != nullptr);
	assert(fs->bindings.guest == nullptr);
	assert(fs->bindings.host == nullptr);

	fs->bindings.guest = new_bindings(fs, GUEST);
	fs->bindings.host = new_bindings(fs, HOST);
	if (fs->bindings.guest == nullptr || fs->bindings.host == nullptr) {
		note(tracee, ERROR, INTERNAL, "can't allocate enough memory");
		talloc_free(fs->bindings.guest);
		talloc_free(fs->bindings.host);
		fs->bindings.guest = nullptr;
		fs->bindings.host = nullptr;
		return -1;
	}

	Bindings *pending = fs->bindings.pending;
	Binding *root = last_binding(pending);
	assert(compare_paths(root->guest.path, "/") == PATHS_ARE_EQUAL);

	// From the root towards the front: a binding's guest location is
	// resolved through the bindings that contain it, which are then in
	// place already.
	for (Binding *binding = root; binding != nullptr;
	     binding = previous_binding(pending, binding)) {
		if (compare_paths(binding->guest.path, "/") != PATHS_ARE_EQUAL) {
			char path[PATH_MAX];
			strcpy(path, binding->guest.path);
			const size_t length = strlen(path);
			assert(length > 0);

			// A final '!' asks not to follow a final symbolic link.
			bool deref_final = true;
			if (path[length - 1] == '!') {
				path[length - 1] = '\0';
				deref_final = false;
			}

			strcpy(binding->guest.path, "/");
			tracee->glue_type = glue_type_of(binding);
			const int status = canonicalize(tracee, path, deref_final, binding->guest.path, 0);
			tracee->glue_type = 0;
			if (status < 0) {
				note(tracee, WARNING, INTERNAL, "sanitizing the guest path (binding) \"%s\": %s",
				     path, strerror(-status));
				continue;
			}
			chop_finality(binding->guest.path);
		}

		binding->guest.length = strlen(binding->guest.path);
		binding->host_differs =
			compare_paths(binding->host.path, binding->guest.path) != PATHS_ARE_EQUAL;
		insort_binding(tracee, GUEST, binding);
		insort_binding(tracee, HOST, binding);
	}

	talloc_free(pending);
	fs->bindings.pending = nullptr;

	if (tracee->verbose >= 1) {
		for (const Binding *binding = first_binding(fs->bindings.guest); binding != nullptr;
		     binding = next_binding(fs->bindings.guest, binding)) {
			if (binding->host_differs)
				note(tracee, INFO, USER, "binding = %s:%s", binding->host.path,
				     binding->guest.path);
			else
				note(tracee, INFO, USER, "binding = %s", binding->host.path);
		}
	}
	return 0;
}

Binding *get_binding(const Tracee *tracee, Side side, const char *path)
{
	assert(path != nullptr && path[0] == '/');
	assert(side == GUEST || side == HOST);

	// A host path inside the guest root is never mapped through a
	// host-side binding: its guest path is found by stripping the root.
	if (side == HOST) {
		const char *root = get_root(tracee);
		if (root != nullptr && strcmp(root, "/") != 0 && belongs_to_guestfs(tracee, path))
			return nullptr;
	}

	Bindings *list = list_of(tracee, side);
	const size_t length = strlen(path);
	if (list == nullptr || !build_index(list)) {
		for (Binding *member = first_binding(list); member != nullptr;
		     member = next_binding(list, member)) {
			const BindingPath &key = key_of(member, side);
			const Comparison comparison = compare_paths2(key.path, key.length, path, length);
			if (comparison == PATHS_ARE_EQUAL || comparison == PATH1_IS_PREFIX)
				return member;
		}
		return nullptr;
	}

	// The same test as compare_paths2 giving PATHS_ARE_EQUAL or
	// PATH1_IS_PREFIX: the key, without one trailing slash, is the whole
	// path (without one trailing slash) or is followed in it by '/'.
	const size_t path_length = path[length - 1] == '/' ? length - 1 : length;
	const uint64_t path_head = head_of(path, path_length);
	const BindingIndexEntry *end = list->index + list->index_count;
	for (const BindingIndexEntry *entry = list->index; entry != end; entry++) {
		if (entry->length > path_length || ((entry->head ^ path_head) & entry->mask) != 0)
			continue;
		if (entry->length < path_length && path[entry->length] != '/')
			continue;
		if (memcmp(entry->key, path, entry->length) == 0)
			return entry->binding;
	}
	return nullptr;
}

const char *get_path_binding(const Tracee *tracee, Side side, const char *path)
{
	const Binding *binding = get_binding(tracee, side, path);
	if (binding == nullptr)
		return nullptr;
	return side == HOST ? binding->host.path : binding->guest.path;
}

const char *get_root(const Tracee *tracee)
{
	if (tracee == nullptr || tracee->fs == nullptr)
		return nullptr;

	if (tracee->fs->bindings.guest != nullptr) {
		const Binding *root = last_binding(tracee->fs->bindings.guest);
		assert(root != nullptr);
		assert(strcmp(root->guest.path, "/") == 0);
		return root->host.path;
	}

	const Binding *root = last_binding(tracee->fs->bindings.pending);
	if (root == nullptr || compare_paths(root->guest.path, "/") != PATHS_ARE_EQUAL)
		return nullptr;
	return root->host.path;
}

bool belongs_to_guestfs(const Tracee *tracee, const char *path)
{
	const char *root = get_root(tracee);
	return root != nullptr && compare_paths(root, path) < PATH2_IS_PREFIX;
}

int substitute_binding(const Tracee *tracee, Side side, char path[PATH_MAX])
{
	const Binding *binding = get_binding(tracee, side, path);
	if (binding == nullptr)
		return -ENOENT;
	if (!binding->host_differs)
		return 0;

	const BindingPath &from = side == GUEST ? binding->guest : binding->host;
	const BindingPath &to = side == GUEST ? binding->host : binding->guest;
	const int length = substitute_path_prefix(path, from.length, to.path, to.length);
	if (length < 0)
		return -ENAMETOOLONG;
	return 1;
}
