#include "path/canon.h"

#include <sys/stat.h>
#include <talloc.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "contract/guest_path.h"
#include "extension/extension.h"
#include "path/binding.h"
#include "path/f2fs-bug.h"
#include "path/glue.h"
#include "path/path.h"
#include "path/proc.h"
#include "platform/device_calls.h"
#include "tracee/tracee.h"

namespace {

/// Whether `path` has the form /proc/<pid>/fd/<n>: a descriptor link that
/// stays unresolved on purpose.
bool is_descriptor_link(const char *path)
{
	int end = 0;
	int pid = 0;
	int fd = 0;
	return sscanf(path, "/proc/%d/fd/%d%n", &pid, &fd, &end) == 2 && path[end] == '\0';
}

/// The last host path whose lookup found an entry, and its type. After a
/// symbolic link is resolved, the walk looks up the path it led to, which
/// the resolution has just looked up as its own last component: that
/// second lstat is saved. Lives for one top-level walk only.
struct LastLookup {
	bool valid;
	mode_t type;
	char host_path[PATH_MAX];
};

/// What one top-level walk carries through its nested levels.
struct WalkState {
	LastLookup last;
	/// The initialization's memo of intermediate components, or nullptr.
	LookupMemo *memo;
	/// While a binding is initialized: its host path, whose type the glue
	/// gives a missing final component. Looked at once, when glue is first
	/// needed (most guest locations exist and need none); nullptr once the
	/// tracee's glue type is set from it, or outside an initialization.
	const char *glue_source;
};

/// The file type a missing guest location is given by the glue: that of
/// the binding's host path, a regular file for a device or when it cannot
/// be examined.
uint16_t glue_type_of(const char *host_path)
{
	struct stat status;
	if (device_lstat(host_path, &status) < 0 || S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode))
		return S_IFREG;
	return static_cast<uint16_t>(status.st_mode & S_IFMT);
}

} // namespace

/// Host paths found as intermediate components by the walks of one
/// initialization, with their types: an open-addressing table of texts.
struct LookupMemo {
	struct Entry {
		uint32_t hash;
		mode_t type;
		char *path; ///< nullptr: a free slot.
	};
	Entry *entries; ///< talloc array, a power of two long.
	size_t used;
};

namespace {

uint32_t hash_path(const char *path)
{
	uint32_t hash = 2166136261u;
	for (const char *byte = path; *byte != '\0'; byte++) {
		hash ^= static_cast<unsigned char>(*byte);
		hash *= 16777619u;
	}
	return hash;
}

/// The slot of `path` in the memo: where it is, or the free slot where it
/// would go.
LookupMemo::Entry *memo_slot(const LookupMemo *memo, const char *path, uint32_t hash)
{
	const size_t mask = talloc_array_length(memo->entries) - 1;
	for (size_t i = hash & mask;; i = (i + 1) & mask) {
		LookupMemo::Entry *entry = &memo->entries[i];
		if (entry->path == nullptr || (entry->hash == hash && strcmp(entry->path, path) == 0))
			return entry;
	}
}

/// Whether the memo knows `path`; its type goes to `type`.
bool memo_find(const LookupMemo *memo, const char *path, mode_t *type)
{
	const LookupMemo::Entry *entry = memo_slot(memo, path, hash_path(path));
	if (entry->path == nullptr)
		return false;
	*type = entry->type;
	return true;
}

/// Remembers that `path` exists with `type`; when memory runs out the
/// memo just stays as it is.
void memo_add(LookupMemo *memo, const char *path, mode_t type)
{
	const size_t capacity = talloc_array_length(memo->entries);
	if ((memo->used + 1) * 2 > capacity) {
		auto *entries = talloc_zero_array(memo, LookupMemo::Entry, capacity * 2);
		if (entries == nullptr)
			return;
		LookupMemo::Entry *old = memo->entries;
		memo->entries = entries;
		for (size_t i = 0; i < capacity; i++) {
			if (old[i].path != nullptr)
				*memo_slot(memo, old[i].path, old[i].hash) = old[i];
		}
		talloc_free(old);
	}
	const uint32_t hash = hash_path(path);
	LookupMemo::Entry *entry = memo_slot(memo, path, hash);
	if (entry->path != nullptr)
		return;
	char *copy = talloc_strdup(memo, path);
	if (copy == nullptr)
		return;
	*entry = { hash, type, copy };
	memo->used++;
}

/// substitute_binding_stat; with `state`, a host path equal to the last one
/// found, or in the memo, is not given to lstat again, and a path found is
/// remembered there.
int lookup_component(Tracee *tracee, Finality finality, unsigned int recursion_level,
                     const char *guest_path, char host_path[PATH_MAX], WalkState *state)
{
	strcpy(host_path, guest_path);
	int status = substitute_binding(tracee, GUEST, host_path);
	if (status < 0)
		return status;

	// Extensions meet every host component, except while a binding is
	// being installed.
	if (tracee->glue_type == 0) {
		const bool outermost_final = finality != NOT_FINAL && recursion_level == 0;
		status = dispatch_extension_event(tracee, HOST_COMPONENT,
		                                  reinterpret_cast<intptr_t>(host_path),
		                                  outermost_final ? 1 : 0);
		if (status < 0)
			return status;
	}

	// The case-sensitivity check runs for every lookup, the repeated one
	// included: it has its own trace lines, and its verdict overrides
	// whatever an earlier lstat found.
	mode_t mode = 0;
	bool missing = true;
	if (!should_skip_file_access_due_to_f2fs_bug(tracee->verbose, host_path)) {
		LastLookup *last = state != nullptr ? &state->last : nullptr;
		LookupMemo *memo = state != nullptr ? state->memo : nullptr;
		mode_t known = 0;
		if (last != nullptr && last->valid && strcmp(last->host_path, host_path) == 0) {
			// Only the type is used below, and nothing in between (an
			// extension's permission change, glue for missing paths)
			// changes the type of an entry that exists.
			mode = last->type;
			missing = false;
		} else if (memo != nullptr && memo_find(memo, host_path, &known)) {
			// The same holds between the walks of one initialization,
			// whose glue only ever makes what is missing.
			mode = known;
			missing = false;
		} else {
			struct stat status_buffer;
			if (device_lstat(host_path, &status_buffer) == 0) {
				mode = status_buffer.st_mode;
				missing = false;
				if (last != nullptr) {
					last->valid = true;
					last->type = mode & S_IFMT;
					strcpy(last->host_path, host_path);
				}
				if (memo != nullptr && finality == NOT_FINAL)
					memo_add(memo, host_path, mode & S_IFMT);
			}
		}
	}

	if (missing && tracee->glue_type != 0) {
		if (state != nullptr && state->glue_source != nullptr) {
			tracee->glue_type = glue_type_of(state->glue_source);
			state->glue_source = nullptr;
		}
		mode = build_glue(tracee, guest_path, host_path, finality);
	}

	if (finality == NOT_FINAL) {
		if (S_ISDIR(mode))
			return 0;
		if (S_ISLNK(mode))
			return 1;
		return missing ? -ENOENT : -ENOTDIR;
	}
	return S_ISLNK(mode) ? 1 : 0;
}

static_assert(PATH_MAX == GUEST_PATH_MAX);
static_assert(MAX_LINK_NESTING == MAX_GUEST_LINK_NESTING);
static_assert(int{ NOT_FINAL } == GUEST_NOT_FINAL && int{ FINAL_PLAIN } == GUEST_FINAL_PLAIN &&
              int{ FINAL_SLASH } == GUEST_FINAL_SLASH && int{ FINAL_DOT } == GUEST_FINAL_DOT);

/// What the walk's hooks reach: the tracee and the state of the walk.
struct WalkContext {
	Tracee *tracee;
	WalkState *state;
};

/// A component of the walk, through the tracee's bindings, extensions and
/// glue (lookup_component).
int lookup_hook(void *context, const char *guest, int finality, unsigned level, bool after_link,
                char host[])
{
	const auto *walk = static_cast<const WalkContext *>(context);
	const int status = lookup_component(walk->tracee, static_cast<Finality>(finality), level, guest,
	                                    host, walk->state);
	// Where a link led is never a link itself, but for a descriptor link
	// kept unresolved on purpose.
	assert(!after_link || status <= 0 || is_descriptor_link(guest));
	(void)after_link;
	return status;
}

long read_link_hook(void *, const char *host_path, char *buffer, size_t size)
{
	const ssize_t length = readlink(host_path, buffer, size);
	return length < 0 ? -errno : static_cast<long>(length);
}

int link_to_guest_hook(void *context, char text[], const char *referrer)
{
	return detranslate_path(static_cast<const WalkContext *>(context)->tracee, text, referrer);
}

int process_id_hook(void *context)
{
	return static_cast<const WalkContext *>(context)->tracee->pid;
}

const char *process_link_hook(void *context, long pid, const char *name)
{
	return process_link_text(static_cast<const WalkContext *>(context)->tracee,
	                         static_cast<pid_t>(pid), name);
}

/// canonicalize, sharing `state` with every nested level of the same walk:
/// the shared walk (contract/guest_path.h) with the tracee's records as its
/// hooks.
int walk(Tracee *tracee, const char *user_path, bool deref_final, char guest_path[PATH_MAX],
         unsigned int recursion_level, WalkState *state)
{
	assert(user_path != nullptr);
	assert(guest_path != nullptr);
	assert(user_path != guest_path);

	WalkContext context = { tracee, state };
	// The way back is detranslate_path's, through `link_to_guest`.
	const GuestPathOps ops = { &context, nullptr,     read_link_hook,     process_id_hook,
		                       nullptr,  lookup_hook, link_to_guest_hook, process_link_hook,
		                       nullptr,  nullptr };
	return resolve_guest_path(nullptr, ops, user_path, deref_final, guest_path, recursion_level);
}

} // namespace

int substitute_binding_stat(Tracee *tracee, Finality finality, unsigned int recursion_level,
                            const char *guest_path, char host_path[PATH_MAX])
{
	return lookup_component(tracee, finality, recursion_level, guest_path, host_path, nullptr);
}

int canonicalize(Tracee *tracee, const char *user_path, bool deref_final, char guest_path[PATH_MAX],
                 unsigned int recursion_level)
{
	WalkState state;
	state.last.valid = false;
	state.memo = nullptr;
	state.glue_source = nullptr;
	return walk(tracee, user_path, deref_final, guest_path, recursion_level, &state);
}

LookupMemo *new_lookup_memo(const void *parent)
{
	LookupMemo *memo = talloc_zero(parent, LookupMemo);
	if (memo == nullptr)
		return nullptr;
	memo->entries = talloc_zero_array(memo, LookupMemo::Entry, 64);
	if (memo->entries == nullptr) {
		talloc_free(memo);
		return nullptr;
	}
	return memo;
}

int canonicalize_binding_location(Tracee *tracee, const char *user_path, bool deref_final,
                                  char guest_path[PATH_MAX], const char *glue_source,
                                  LookupMemo *memo)
{
	assert(tracee->glue_type != 0);
	WalkState state;
	state.last.valid = false;
	state.memo = memo;
	state.glue_source = glue_source;
	return walk(tracee, user_path, deref_final, guest_path, 0, &state);
}
