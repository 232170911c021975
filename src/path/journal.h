#ifndef BRISEL_PATH_JOURNAL_H
#define BRISEL_PATH_JOURNAL_H

// The journal of the launcher's changes to the file system.
//
// Every change that brisel makes to a file it does not own (a widened mode,
// a placeholder in the guest root, a private directory in the temporary
// base) is first written to the journal, "brisel-journal-<uid>" in the
// temporary base, and is undone when nobody relies on it any more. The
// journal is a text file that only grows while changes are live, written
// under an exclusive lock (flock) by every launch of the same user, and by
// the layer loader when it widens a mode for a call of the program; its
// lines are in contract/journal_format.h. KIND is 'm' (mode changed), 'p'
// (placeholder made) or 'g' (private directory made). An owner is a
// process id with its start time, so that a reused process id does not
// pass for a live owner. A line is written whole, in one write, before the
// change it announces; a line cut short by a kill is ignored.
//
// A change is undone when its last owner is gone: by the owner itself when
// it releases its share, otherwise by the next launch (or `brisel --repair`)
// that sweeps the journal and finds every owner dead. Undoing trusts no
// path: the entry is reached component by component from "/" without
// following any symbolic link, must still be the same file (device, inode,
// type), and must still carry the mode brisel set; a placeholder must still
// be empty. Whatever the program changed since is left as it is. When no
// change is live any more, the journal file is removed.

#include <sys/types.h>

#include <cstdint>

#include "contract/journal_format.h"

/// What a journal record stands for.
enum class Change : char {
	MODE = JOURNAL_KIND_MODE,               ///< The mode of an existing entry was changed.
	PLACEHOLDER = JOURNAL_KIND_PLACEHOLDER, ///< An empty entry was made in the guest root.
	DIRECTORY = JOURNAL_KIND_DIRECTORY,     ///< A private directory was made in the temporary base.
};

/// What a sweep did.
struct SweepCounts {
	unsigned undone;  ///< Changes put back.
	unsigned kept;    ///< Changes left for owners still alive, or to retry later.
	unsigned dropped; ///< Changes found altered since (by the program or the user), left alone.
};

/// Changes the mode of the entry at the absolute host path `path` to
/// `widen(current mode)`, journalled, without following a symbolic link at
/// any component. When a change brisel made to the same entry is still live
/// and the entry still has the mode it set, this process becomes one more
/// owner of it instead. Returns 1 when this process now holds a share that
/// it must release (journal_release with Change::MODE), 0 when nothing was
/// needed (the mode is already as wanted, or this process holds the share
/// already), or a negative errno (-ELOOP for a link).
[[nodiscard]] int journal_change_mode(const char *path, mode_t (*widen)(mode_t current));

/// Whether the entry (`device`, `inode`) with permission bits `mode` may be
/// one that another launch changed and still relies on: then
/// journal_change_mode must be asked even though its mode looks right.
/// Cheap when no journal exists.
[[nodiscard]] bool journal_may_share(dev_t device, ino_t inode, mode_t mode);

/// Makes the placeholder `path` (absolute): a directory (mkdir) when `mode`
/// has the directory type, else a node of that type (mknod, device 0), with
/// the permission bits of `mode` (the file-creation mask applies), without
/// following a link at any component. Returns 0, with a share to release
/// (Change::PLACEHOLDER), or a negative errno as mkdir and mknod give it.
[[nodiscard]] int journal_make_placeholder(const char *path, mode_t mode);

/// Makes a new private directory (mode 0700) from `path_template`, an
/// absolute path ending in "XXXXXX", whose six X are replaced with a unique
/// suffix. Returns 0, with a share to release (Change::DIRECTORY), or a
/// negative errno. The directory stays open in this process until released,
/// and is emptied through that descriptor.
[[nodiscard]] int journal_make_directory(char *path_template);

/// Releases this process's share of the newest live change of `kind` at
/// `path`, then undoes every change whose owners are all gone. Returns 0,
/// or -ENOENT when this process holds no such share.
int journal_release(Change kind, const char *path);

/// Adds the process `pid` (a child of this one) as an owner of every live
/// change this process holds a share of: the change stays while that
/// process lives. Returns 0 or a negative errno.
int journal_share_with(pid_t pid);

/// Undoes every change whose owners are all gone, newest first, and counts
/// what it did into `counts` (may be nullptr). Returns 0, or a negative
/// errno when the journal cannot be used (it is then reported).
int journal_sweep(SweepCounts *counts);

/// The path of this user's journal in the current temporary base, in a
/// static buffer.
[[nodiscard]] const char *journal_path();

/// Test support only: forgets the journal's cached state (its base, the
/// directories held open, this process's identity).
void reset_journal_for_testing();

#endif
