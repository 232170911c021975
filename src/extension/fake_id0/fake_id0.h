#ifndef BRISEL_EXTENSION_FAKE_ID0_FAKE_ID0_H
#define BRISEL_EXTENSION_FAKE_ID0_FAKE_ID0_H

#include <cstdint>
#include <type_traits>

#include "extension/extension.h"

/// Configuration block of the identity extension, talloc name "Config":
/// the identity the launched program is to appear under.
struct FakeId0Config {
	uint32_t ruid;
	uint32_t euid; ///< While 0, host files met during canonicalization are widened.
	uint32_t suid;
	uint32_t fsuid;
	uint32_t rgid;
	uint32_t egid;
	uint32_t sgid;
	uint32_t fsgid;
	uint16_t umask;
};

/// One host path whose mode was widened, talloc name "ModifiedNode", child
/// of the tracee's `ctx`: this launcher's share of the journalled change.
/// Releasing it puts the old mode back once nobody else relies on it.
struct ModifiedNode {
	char *path;    ///< Copy of the host path, child of the node.
	uint16_t mode; ///< The complete old st_mode, set-id and sticky bits included.
};

static_assert(std::is_trivially_destructible_v<FakeId0Config>);
static_assert(std::is_trivially_destructible_v<ModifiedNode>);

/// Talloc destructor of a ModifiedNode: releases this launcher's share of
/// the change, which the journal then undoes when nobody relies on it: the
/// old mode (set-id and sticky bits included) comes back, never through a
/// symbolic link, and only while the file still has the mode brisel set.
/// Returns 0.
int restore_mode(ModifiedNode *node);

/// Releases every ModifiedNode under the tracee's `ctx`, newest first, so
/// that each widened mode is put back (a file before the directory that
/// holds it); everything else in `ctx` stays. Does nothing for nullptr.
void restore_modified_modes(Tracee *tracee);

/// Extension callback of -0, -i, -S and --tessar. EXTENSION_INIT parses
/// `data1`, a "uid:gid" text (an id out of the signed 32-bit range, or a
/// missing gid, falls back to the real id); it returns -1 only when the
/// block cannot be allocated. HOST_COMPONENT, while the effective user id
/// is 0, makes the host file in `data1` readable and writable by its owner
/// (and searchable, for a directory), keeping its set-id and sticky bits and
/// recording the old mode under the tracee's `ctx`; a symbolic link is left
/// alone, its target being offered as a component of its own. Every event
/// returns 0 otherwise.
int fake_id0_callback(Extension *extension, ExtensionEventKind event, intptr_t data1,
                      intptr_t data2);

#endif
