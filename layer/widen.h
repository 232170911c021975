#ifndef BRISEL_LAYER_WIDEN_H
#define BRISEL_LAYER_WIDEN_H

#include <cstddef>
#include <cstdint>

#include "layer/trap.h"

// A faked root passes the permission checks on the real user's own files:
// when a call of the running program fails with EACCES while it believes
// it is root, the loader widens the modes of the real user's entries that
// stand in its way (search on the directories of the path, write and search
// on the directory that gets or loses a name, read and write on the file
// the call acts on), makes the call once more, and puts the modes back at
// once. The launcher does the same to the paths it resolves itself.
//
// Nothing is changed through a symbolic link: the path is walked from "/"
// one component at a time with O_PATH | O_NOFOLLOW, a link ends the walk,
// and a mode is changed through the descriptor of the entry itself. Each
// change is written to the launcher's journal (path/journal.h) before it
// is made, owned by the program's process: a program killed between the
// widening and the restoring leaves a change whose owner is dead, and the
// next launch (or `brisel --repair`) undoes it. A mode that the program
// changed meanwhile is left as it is.
//
// Everything here runs inside the SIGSYS handler: no C library, no heap.
// The slow path is serialised by one lock of the loader (taken with the
// program's signals blocked, never across the retried call); the changes
// live in a table shared by the threads, so that a change is undone when
// the last call that relies on it ends.

/// The most entries one call widens (the components of two paths that lack
/// something).
inline constexpr size_t WIDEN_MAX = 24;

/// What a call needs of the entries of one of its paths, as owner bits.
struct WidenNeeds {
	uint16_t directories; ///< Each directory walked through (search: 0100).
	uint16_t parent;      ///< The directory that holds the last component.
	uint16_t last_file;   ///< The last component, when it is not a directory.
	uint16_t last_dir;    ///< The last component, when it is a directory.
};

/// The changes one call relies on: indexes into the loader's table.
struct WidenSet {
	size_t count;
	uint8_t slots[WIDEN_MAX];
};

/// Where the journal lies and whose entries are widened.
struct WidenPlace {
	const char *base; ///< The launcher's temporary base (absolute).
	uint32_t owner;   ///< The real user: only its entries are widened.
};

/// Widens, for the absolute host path `path`, the entries that `owner`
/// owns and that lack the bits of `needs`, journalled under `place.base`,
/// and adds them to `set`. Entries widened already by another call of this
/// process are shared. Returns the number of entries added, or a negative
/// errno (the journal cannot be used: nothing was changed for this path).
int widen_path(const WidenPlace &place, const char *path, const WidenNeeds &needs, WidenSet *set);

/// Releases the changes of `set`, newest first: a change no other call
/// relies on gets its old mode back (only while the entry still has the
/// mode it was given) and is noted undone in the journal. Empties `set`.
void widen_restore(const WidenPlace &place, WidenSet *set);

/// What the trap calls with a path call that failed with EACCES under a
/// faked root: `call` carries the host paths already. Widens what the call
/// needs, makes it again with `issue` (given `context`), restores, and
/// returns the second result; returns `result` when nothing could be
/// widened.
[[nodiscard]] long
widen_retry(const TrapEntry &entry, const TrapCall &call, long result, const WidenPlace &place,
            long (*issue)(const TrapEntry &entry, const TrapCall &call, void *context),
            void *context);

/// The file name of the journal of `owner` ("brisel-journal-<uid>"), into
/// `name` (room for 32 bytes).
void widen_journal_name(uint32_t owner, char name[32]);

#endif
