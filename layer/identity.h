#ifndef BRISEL_LAYER_IDENTITY_H
#define BRISEL_LAYER_IDENTITY_H

#include <cstddef>
#include <cstdint>

#include "contract/view.h"
#include "layer/stat_result.h"
#include "layer/trap.h"

// The faked identity in the running program (-0, -i, -S, --tessar,
// --mute-setxid): the ids the program believes it has, kept per process in
// the loader's static storage, answered to the get*id calls, changed by the
// set*id calls by the kernel's rules (identity_rules.h), shown as the owner
// of the files of the real user, and carried across execve in the view.
// See README.md, "The faked identity". What runs in the SIGSYS handler is
// reentrant and thread-safe.

/// Takes the identity of `view` (nullptr: none) and the process's real ids,
/// once, before the program starts: whether the identity traps are wanted
/// (identity_wanted) is decided here.
void identity_prepare(const View *view);

/// Whether the identity traps are wanted: identity_prepare found that they
/// can change anything.
[[nodiscard]] bool identity_active();

/// The ids that the program's auxiliary vector gives: the faked ones when
/// the identity is active, else the real ones.
void identity_aux_ids(uintptr_t *uid, uintptr_t *euid, uintptr_t *gid, uintptr_t *egid);

/// A trapped get*id, set*id, getgroups or setgroups call (TrapKind::Identity):
/// answered from and applied to the faked ids; re-issued when the identity
/// is not active.
[[nodiscard]] long identity_call(const TrapCall &call);

/// Called by the trap with the result of a re-issued call that went
/// through the path translation: a call of the stat family shows the real
/// user's files as the faked user's (in `record`, the call's stat record
/// read once for every option, nullptr for a call that fills none; sets
/// record->changed), and the chown family succeeds for a faked root where
/// the kernel said EPERM. Returns the result the program sees.
[[nodiscard]] long identity_result(const TrapCall &call, long result, StatRecord *record);

/// Whether the program believes it is root (its file-system user id is
/// faked as 0) while the process is not: then the loader widens the real
/// user's modes around a call that the kernel refused (widen.h). Stores the
/// real user id in `*real_user`.
[[nodiscard]] bool identity_faked_root(uint32_t *real_user);

/// The identity payload (VIEW_FAKE_ID_SIZE bytes) that an execve carries to
/// the new program: the ids the program now believes it has, as execve
/// leaves them (identity_rules.h, ids_after_exec), the view's umask; the
/// real ids when the identity is not active. `original` is the view's own
/// payload.
void identity_carried_payload(const uint8_t *original, uint8_t *payload);

#endif
