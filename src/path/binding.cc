#include "path/binding.h"

#include <sys/stat.h>
#include <talloc.h>

#include <cassert>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "cli/note.h"
#include "path/binding_index.h"
#include "path/canon.h"
#include "tracee/tracee.h"

namespace {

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

/// Links `link` right after `position` in `list`.
void link_after(Bindings *list, BindingLink *position, BindingLink *link)
{
	insert_after(position, link);
	list->count++;
}

/// Unlinks a member of `list`, forgetting it in the index first.
void unlink_member(Bindings *list, Binding *binding)
{
	if (list->index != nullptr)
		unindex_binding(list->index, list, binding);
	unlink_binding(&binding->link[list->side]);
	list->count--;
}

/// Records a member just linked into `list` in the index, which is dropped
/// if memory runs out: the next use builds it anew.
void index_member(Bindings *list, Binding *binding)
{
	if (list->index != nullptr && !index_binding(list->index, list, binding))
		drop_binding_index(list);
}

/// Sets one side's text of `binding` to `text`, reusing its storage when
/// the text fits. Returns false when memory runs out (nothing changed).
bool set_binding_path(Binding *binding, BindingPath *side, const char *text)
{
	const size_t length = strlen(text);
	if (side->path != nullptr && length < talloc_get_size(side->path)) {
		memcpy(side->path, text, length + 1);
	} else {
		char *copy = talloc_strndup(binding, text, length);
		if (copy == nullptr)
			return false;
		talloc_free(side->path);
		side->path = copy;
	}
	side->length = length;
	return true;
}

bool ignore_missing_bindings()
{
	return getenv("GORVE_IGNORE_MISSING_BINDINGS") != nullptr;
}

} // namespace

Bindings *binding_list(const Tracee *tracee, Side side)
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

int remove_bindings(Bindings *list)
{
	drop_binding_index(list);
	// The list's references are talloc children of the head, released
	// with it right after this destructor. Dropped one by one here, each
	// would cost talloc a walk over the references taken after it.
	while (list->anchor.next != nullptr && list->anchor.next != &list->anchor)
		unlink_binding(list->anchor.next);
	list->anchor.next = &list->anchor;
	list->anchor.prev = &list->anchor;
	list->count = 0;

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
		Bindings *list = binding_list(tracee, side);
		unlink_member(list, binding);
		talloc_unlink(list, binding);
	}
}

void insort_binding(Tracee *tracee, Side side, Binding *binding)
{
	Bindings *list = binding_list(tracee, side);
	const BindingPath &key = key_of(binding, side);

	// The member the new key replaces (same key, guest and pending sides),
	// or the last member it contains (on the host side also one of the
	// same key): the index tells, or a walk of the list.
	Binding *same_key = nullptr;
	Binding *previous = nullptr;
	if (BindingIndex *index = binding_index(list); index != nullptr) {
		const BindingPlace place = find_binding_place(index, list, key.path, key.length);
		same_key = place.same_key;
		previous = place.after;
	} else {
		for (Binding *member = first_binding(list); member != nullptr;
		     member = next_binding(list, member)) {
			const BindingPath &member_key = key_of(member, side);
			const Comparison comparison = compare_paths2(key.path, key.length, member_key.path,
			                                             member_key.length);
			if (comparison == PATHS_ARE_EQUAL && side != HOST) {
				same_key = member;
				break;
			}
			// On the host side, the first binding of a host path keeps
			// winning host-to-guest lookups.
			if (comparison == PATHS_ARE_EQUAL || comparison == PATH1_IS_PREFIX)
				previous = member;
		}
	}

	if (same_key != nullptr) {
		if (tracee->verbose >= 1 && !ignore_missing_bindings())
			note(tracee, WARNING, USER,
			     "both '%s' and '%s' are bound to '%s', only the last binding is active.",
			     same_key->host.path, binding->host.path, binding->guest.path);
		link_after(list, &same_key->link[side], &binding->link[side]);
		index_member(list, binding);
		(void)talloc_reference(list, binding);
		remove_binding_from_all_lists(tracee, same_key);
		return;
	}

	link_after(list, previous != nullptr ? &previous->link[side] : &list->anchor,
	           &binding->link[side]);
	index_member(list, binding);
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

	char resolved[PATH_MAX];
	int status = realpath2(resolved, host);
	if (status < 0) {
		if (must_exist && !ignore_missing_bindings())
			note(tracee, WARNING, INTERNAL, "can't sanitize binding \"%s\": %s", host,
			     status_text(status));
		talloc_free(binding);
		return nullptr;
	}
	if (!set_binding_path(binding, &binding->host, resolved)) {
		talloc_free(binding);
		return nullptr;
	}

	// Without a guest location the host text is used as typed, so that a
	// link named on the command line appears under its own name.
	const char *guest_text = guest != nullptr ? guest : host;

	char base[PATH_MAX] = "/";
	if (guest_text[0] != '/') {
		status = getcwd2(base);
		if (status < 0) {
			note(tracee, WARNING, INTERNAL, "can't sanitize binding \"%s\": %s", guest_text,
			     status_text(status));
			talloc_free(binding);
			return nullptr;
		}
	}

	char joined[PATH_MAX];
	status = join_paths(2, joined, base, guest_text);
	if (status < 0) {
		note_error(tracee, WARNING, -status, "can't sanitize binding \"%s\"", guest_text);
		talloc_free(binding);
		return nullptr;
	}
	if (!set_binding_path(binding, &binding->guest, joined)) {
		talloc_free(binding);
		return nullptr;
	}

	insort_binding(tracee, PENDING, binding);
	return binding;
}

Binding *insort_binding3(Tracee *tracee, const void *parent, const char *host, const char *guest)
{
	Binding *binding = talloc_zero(parent, Binding);
	if (binding == nullptr)
		return nullptr;

	if (!set_binding_path(binding, &binding->host, host) ||
	    !set_binding_path(binding, &binding->guest, guest)) {
		talloc_free(binding);
		return nullptr;
	}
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
	// Bindings whose guest locations share directories look them up once.
	// Without memory for the memo every walk looks up everything itself.
	LookupMemo *memo = new_lookup_memo(tracee->ctx);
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

			// While the glue type is set the walk builds glue and raises no
			// extension events. Its value, the type of the host path, is
			// only looked up should the walk need glue.
			char canonical[PATH_MAX] = "/";
			tracee->glue_type = S_IFREG;
			int status = canonicalize_binding_location(tracee, path, deref_final, canonical,
			                                           binding->host.path, memo);
			tracee->glue_type = 0;
			if (status == 0) {
				chop_finality(canonical);
				if (!set_binding_path(binding, &binding->guest, canonical))
					status = -ENOMEM;
			}
			if (status < 0) {
				note(tracee, WARNING, INTERNAL, "sanitizing the guest path (binding) \"%s\": %s",
				     path, status_text(status));
				continue;
			}
		}

		binding->host_differs = compare_paths(binding->host.path, binding->guest.path) !=
		                        PATHS_ARE_EQUAL;
		insort_binding(tracee, GUEST, binding);
		insort_binding(tracee, HOST, binding);
	}

	talloc_free(memo);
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

	Bindings *list = binding_list(tracee, side);
	if (list == nullptr)
		return nullptr;
	const size_t length = strlen(path);
	if (const BindingIndex *index = binding_index(list); index != nullptr)
		return find_covering_binding(index, path, length);

	for (Binding *member = first_binding(list); member != nullptr;
	     member = next_binding(list, member)) {
		const BindingPath &key = key_of(member, side);
		const Comparison comparison = compare_paths2(key.path, key.length, path, length);
		if (comparison == PATHS_ARE_EQUAL || comparison == PATH1_IS_PREFIX)
			return member;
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
