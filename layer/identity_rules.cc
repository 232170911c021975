/*
 * Side-effect-free rules behind the faked identity, working on four-slot id arrays indexed real,
 * effective, saved and file-system. The set functions check every requested id before writing any,
 * so a -EPERM result leaves the array as it was, and privilege lets any id through. The remaining
 * functions narrow or widen ids for the 16-bit calls, rewrite the owner in stat records, and find
 * or write the identity record in a view's bytes.
 */
#include "layer/identity_rules.h"

// Only the kernel's own headers, as in stat_result.cc.
#include <linux/stat.h>

#include <cerrno>

#include "contract/integers.h"
#include "layer/rt.h"

namespace {

bool one_of(uint32_t id, const uint32_t *ids, size_t count)
{
	for (size_t i = 0; i < count; i++)
		if (ids[i] == id)
			return true;
	return false;
}

// Whether an unprivileged process may take `id`: unchanged, or one of the
// first `count` of its ids.
bool allowed(uint32_t id, const uint32_t ids[4], size_t count, bool privileged)
{
	// ID_UNCHANGED always passes, so setreuid(-1, x) is checked on x alone.
	return id == ID_UNCHANGED || privileged || one_of(id, ids, count);
}

} // namespace

bool same_ids(const IdSet &a, const IdSet &b)
{
	for (int i = 0; i < 4; i++)
		if (a.uid[i] != b.uid[i] || a.gid[i] != b.gid[i])
			return false;
	return true;
}

IdSet ids_of_identity(const ViewIdentity &identity)
{
	return IdSet{ { identity.ruid, identity.euid, identity.suid, identity.fsuid },
		          { identity.rgid, identity.egid, identity.sgid, identity.fsgid } };
}

bool identity_wanted(const View &view, const IdSet &real)
{
	if (view_has(view, VIEW_MUTE_SETXID))
		return true;
	return view_has(view, VIEW_FAKE_ID) && !same_ids(ids_of_identity(view.identity), real);
}

long set_single_id(uint32_t ids[4], uint32_t id, bool privileged)
{
	if (privileged) {
		for (int i = 0; i < 4; i++)
			ids[i] = id;
		return 0;
	}
	// Unprivileged, {1000, 1000, 2000, 1000} with id 2000 becomes {1000, 2000, 2000, 2000}: the
	// real id is kept.
	if (id != ids[ID_REAL] && id != ids[ID_SAVED])
		return -EPERM;
	ids[ID_EFFECTIVE] = id;
	ids[ID_FS] = id;
	return 0;
}

long set_real_effective(uint32_t ids[4], uint32_t real, uint32_t effective, bool privileged)
{
	// The real id may come only from the first two slots (real, effective), the effective from the
	// first three.
	if (!allowed(real, ids, 2, privileged) || !allowed(effective, ids, 3, privileged))
		return -EPERM;
	const uint32_t old_real = ids[ID_REAL];
	if (real != ID_UNCHANGED)
		ids[ID_REAL] = real;
	if (effective != ID_UNCHANGED)
		ids[ID_EFFECTIVE] = effective;
	// Privileged from {1000, 0, 0, 0}, effective 1000 equals the old real id, so the saved id
	// stays 0 and root can be taken back later.
	if (real != ID_UNCHANGED || (effective != ID_UNCHANGED && effective != old_real))
		ids[ID_SAVED] = ids[ID_EFFECTIVE];
	ids[ID_FS] = ids[ID_EFFECTIVE];
	return 0;
}

long set_real_effective_saved(uint32_t ids[4], uint32_t real, uint32_t effective, uint32_t saved,
                              bool privileged)
{
	if (!allowed(real, ids, 3, privileged) || !allowed(effective, ids, 3, privileged) ||
	    !allowed(saved, ids, 3, privileged))
		return -EPERM;
	if (real != ID_UNCHANGED)
		ids[ID_REAL] = real;
	if (effective != ID_UNCHANGED)
		ids[ID_EFFECTIVE] = effective;
	if (saved != ID_UNCHANGED)
		ids[ID_SAVED] = saved;
	ids[ID_FS] = ids[ID_EFFECTIVE];
	return 0;
}

uint32_t set_fs_id(uint32_t ids[4], uint32_t id, bool privileged)
{
	const uint32_t old = ids[ID_FS];
	// ID_UNCHANGED never reaches the slot, and the old value is returned either way, so a call
	// with -1 only queries.
	if (id != ID_UNCHANGED && (privileged || one_of(id, ids, 4)))
		ids[ID_FS] = id;
	return old;
}

void ids_after_exec(IdSet *ids)
{
	ids->uid[ID_SAVED] = ids->uid[ID_FS] = ids->uid[ID_EFFECTIVE];
	ids->gid[ID_SAVED] = ids->gid[ID_FS] = ids->gid[ID_EFFECTIVE];
}

uint32_t id_to_16(uint32_t id)
{
	// The kernel's default overflow id (/proc/sys/kernel/overflowuid).
	return id > 0xffff ? 65534 : id;
}

uint32_t id_from_16(uint32_t id)
{
	// A 16-bit -1 arrives as 0xffff once masked, and becomes ID_UNCHANGED.
	id &= 0xffff;
	return id == 0xffff ? ID_UNCHANGED : id;
}

bool show_owner(StatForm form, void *record, uint32_t real_uid, uint32_t real_gid,
                uint32_t shown_uid, uint32_t shown_gid)
{
	if (stat_record_size(form) == 0)
		return false;
	bool uid_filled = true;
	bool gid_filled = true;
	// Only statx says which fields it filled; the other forms always fill both.
	if (form == StatForm::Statx) {
		uint32_t mask;
		rt::copy_bytes(&mask,
		               static_cast<const uint8_t *>(record) + offsetof(struct statx, stx_mask),
		               sizeof(mask));
		uid_filled = (mask & STATX_UID) != 0;
		gid_filled = (mask & STATX_GID) != 0;
	}
	StatFields fields = read_stat_fields(form, record);
	bool changed = false;
	if (uid_filled && fields.uid == real_uid && shown_uid != real_uid) {
		fields.uid = shown_uid;
		changed = true;
	}
	if (gid_filled && fields.gid == real_gid && shown_gid != real_gid) {
		fields.gid = shown_gid;
		changed = true;
	}
	// Writing back only when changed leaves untouched records exactly as the kernel filled them.
	if (changed)
		write_stat_fields(form, record, fields);
	return changed;
}

long view_identity_offset(const uint8_t *view, size_t size)
{
	if (view == nullptr || size < VIEW_HEADER_SIZE)
		return -1;
	// The header's record count sits at byte 12.
	const uint32_t records = load_le32(view + 12);
	size_t offset = VIEW_HEADER_SIZE;
	// Offset never exceeds size here, so the subtraction cannot wrap.
	for (uint32_t i = 0; i < records && size - offset >= VIEW_RECORD_HEADER_SIZE; i++) {
		const uint32_t tag = load_le32(view + offset);
		const uint32_t length = load_le32(view + offset + 4);
		const size_t payload = offset + VIEW_RECORD_HEADER_SIZE;
		// Comparing against the remaining bytes avoids overflowing payload plus length.
		if (length > size - payload)
			return -1;
		if (tag == VIEW_FAKE_ID)
			return length == VIEW_FAKE_ID_SIZE ? static_cast<long>(payload) : -1;
		// Payloads are padded to four bytes: a length of 5 advances the offset by 8.
		offset = payload + ((static_cast<size_t>(length) + 3) & ~static_cast<size_t>(3));
		if (offset > size)
			return -1;
	}
	return -1;
}

void write_identity_payload(uint8_t *payload, const IdSet &ids, uint32_t umask)
{
	// The payload is nine little-endian words, 36 bytes: the four uids, the four gids, then the
	// umask.
	const uint32_t words[9] = { ids.uid[0], ids.uid[1], ids.uid[2], ids.uid[3], ids.gid[0],
		                        ids.gid[1], ids.gid[2], ids.gid[3], umask };
	for (size_t i = 0; i < 9; i++)
		store_le32(payload + 4 * i, words[i]);
}
