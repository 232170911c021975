#ifndef BRISEL_LAYER_DIRENTS_H
#define BRISEL_LAYER_DIRENTS_H

#include <cstddef>
#include <cstdint>

// The records that getdents64 and getdents fill, and the removal of some of
// them from a batch (option -H hides the names of hard-link chains). Free of
// side effects: also linked into the tests.

/// Which record a call fills.
enum class DirentForm : uint8_t {
	Dirent64, ///< struct linux_dirent64: u64 ino, s64 off, u16 reclen, u8 type, name.
	Dirent,   ///< struct linux_dirent: ulong ino, ulong off, u16 reclen, name, ..., type.
};

/// Removes from the batch `buffer[0, length)` of records of `form` every
/// record whose name `hide(name, name_length)` selects, moving the records
/// after it forward (each record keeps its bytes, its length and its
/// offset cookie). Returns the length of the batch left. A record that
/// does not fit what is left of the batch, or is shorter than its header,
/// ends the walk: it and what follows stay as they are.
[[nodiscard]] size_t remove_dirents(uint8_t *buffer, size_t length, DirentForm form,
                                    bool (*hide)(const char *name, size_t name_length));

#endif
