#ifndef BRISEL_LAYER_IDENTITY_RULES_H
#define BRISEL_LAYER_IDENTITY_RULES_H

#include <cstddef>
#include <cstdint>

#include "contract/view.h"
#include "layer/stat_result.h"

// The rules of the faked identity (-0, -i, -S, --tessar, --mute-setxid)
// without side effects: the kernel's rules for changing ids, applied to the
// ids the program believes it has, the owners the stat family shows, and
// the identity record in the view's bytes. Also linked into the tests.
// The loader's side, with the process's state, is identity.h.

/// Indices of the four ids of each kind.
enum IdIndex : uint8_t { ID_REAL = 0, ID_EFFECTIVE = 1, ID_SAVED = 2, ID_FS = 3 };

/// "Leave this id as it is" in setreuid, setresuid and their kin.
inline constexpr uint32_t ID_UNCHANGED = 0xffffffffu;

/// A process's user and group ids.
struct IdSet {
	uint32_t uid[4];
	uint32_t gid[4];
};

[[nodiscard]] bool same_ids(const IdSet &a, const IdSet &b);

/// The ids of the view's identity record.
[[nodiscard]] IdSet ids_of_identity(const ViewIdentity &identity);

/// Whether the identity traps can change anything: the view attaches
/// --mute-setxid, or it attaches an identity whose ids are not `real`.
[[nodiscard]] bool identity_wanted(const View &view, const IdSet &real);

/// The kernel's rules for one kind of ids (`ids`: the four user ids or the
/// four group ids), with `privileged` the capability to set any id (the
/// effective user id 0). Each changes `ids` and returns 0, or returns
/// -EPERM and leaves them. ID_UNCHANGED leaves an id.
/// setuid, setgid: all four when privileged, else the effective and the
/// file-system id, to the real or the saved one.
[[nodiscard]] long set_single_id(uint32_t ids[4], uint32_t id, bool privileged);
/// setreuid, setregid: the real id to the real or effective one, the
/// effective to any of real, effective, saved; the saved id follows the
/// effective when the real id is set or the effective one set to another
/// than the old real id; the file-system id follows the effective.
[[nodiscard]] long set_real_effective(uint32_t ids[4], uint32_t real, uint32_t effective,
                                      bool privileged);
/// setresuid, setresgid: each to one of the three old ids; the file-system
/// id follows the effective.
[[nodiscard]] long set_real_effective_saved(uint32_t ids[4], uint32_t real, uint32_t effective,
                                            uint32_t saved, bool privileged);
/// setfsuid, setfsgid: sets the file-system id when privileged or when the
/// id is one of the four; returns the old file-system id in every case.
[[nodiscard]] uint32_t set_fs_id(uint32_t ids[4], uint32_t id, bool privileged);

/// What execve does to the ids (no set-id program): the saved and the
/// file-system ids become the effective ones.
void ids_after_exec(IdSet *ids);

/// The id a 16-bit call of 32-bit ARM shows for `id` (the kernel's
/// overflow id for one that does not fit), and the 32-bit id of its 16-bit
/// argument (0xffff: unchanged).
[[nodiscard]] uint32_t id_to_16(uint32_t id);
[[nodiscard]] uint32_t id_from_16(uint32_t id);

/// Rewrites the owner of the stat record of `form` at `record`: a user id
/// equal to `real_uid` becomes `shown_uid`, a group id equal to `real_gid`
/// becomes `shown_gid` (in a statx record only the fields its mask says
/// were filled). Returns whether anything changed.
bool show_owner(StatForm form, void *record, uint32_t real_uid, uint32_t real_gid,
                uint32_t shown_uid, uint32_t shown_gid);

/// The offset of the identity record's payload (VIEW_FAKE_ID_SIZE bytes)
/// in the checked view `view` of `size` bytes, or -1 when it has none.
[[nodiscard]] long view_identity_offset(const uint8_t *view, size_t size);

/// Writes the identity payload of `ids` and `umask` into `payload`
/// (VIEW_FAKE_ID_SIZE bytes), as the view lays it out.
void write_identity_payload(uint8_t *payload, const IdSet &ids, uint32_t umask);

#endif
