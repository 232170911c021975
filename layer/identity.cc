#include "layer/identity.h"

#include <asm/unistd.h>

#include <cerrno>

#include "contract/integers.h"
#include "layer/gate.h"
#include "layer/identity_rules.h"
#include "layer/trap_context.h"

using namespace gate_call;

// 32-bit ARM has each id call twice: the 16-bit one under the old name, the
// 32-bit one with "32" appended. Elsewhere the plain name is the 32-bit one.
#ifdef __NR_getuid32
#define ID_CALL_32(name) __NR_##name##32
#define HAVE_16_BIT_ID_CALLS 1
#else
#define ID_CALL_32(name) __NR_##name
#endif

namespace {

// The supplementary groups that setgroups may give: more are refused
// (EINVAL), as a kernel with a smaller NGROUPS_MAX would.
constexpr uint32_t GROUP_MAX = 256;

// The ids the program believes it has. Written under g_write_lock (taken
// with every signal but SIGSYS blocked, so that a handler of the program
// cannot interrupt the writer in its thread), read without a lock: a reader
// copies while g_sequence is even and unchanged (a sequence lock), so that
// the get*id calls, the most frequent, never wait for each other.
struct State {
	IdSet ids;
	uint32_t group_count;
	uint32_t groups[GROUP_MAX];
};
State g_state;
unsigned g_sequence;
int g_write_lock;

// Set once by identity_prepare, before the program starts; read only.
IdSet g_real;
bool g_active;
bool g_fake;
bool g_mute;

// Copies `count` words of the state from `from` into `to`, each read
// whole: the writer may be changing them.
void copy_words(uint32_t *to, const uint32_t *from, size_t count)
{
	for (size_t i = 0; i < count; i++)
		to[i] = __atomic_load_n(&from[i], __ATOMIC_RELAXED);
}

IdSet current_ids()
{
	IdSet ids;
	for (;;) {
		const unsigned before = __atomic_load_n(&g_sequence, __ATOMIC_ACQUIRE);
		if ((before & 1) == 0) {
			copy_words(ids.uid, g_state.ids.uid, 4);
			copy_words(ids.gid, g_state.ids.gid, 4);
			__atomic_thread_fence(__ATOMIC_ACQUIRE);
			if (__atomic_load_n(&g_sequence, __ATOMIC_RELAXED) == before)
				return ids;
		}
	}
}

// Copies the groups into `groups` (room for GROUP_MAX); returns their count.
uint32_t current_groups(uint32_t *groups)
{
	for (;;) {
		const unsigned before = __atomic_load_n(&g_sequence, __ATOMIC_ACQUIRE);
		if ((before & 1) == 0) {
			uint32_t count = __atomic_load_n(&g_state.group_count, __ATOMIC_RELAXED);
			if (count > GROUP_MAX)
				count = GROUP_MAX;
			copy_words(groups, g_state.groups, count);
			__atomic_thread_fence(__ATOMIC_ACQUIRE);
			if (__atomic_load_n(&g_sequence, __ATOMIC_RELAXED) == before)
				return count;
		}
	}
}

// The writer's side: the state may be changed between construction and
// destruction.
class WriteLock {
public:
	WriteLock()
	{
		trap::SignalSet all;
		for (auto &w : all.word)
			w = ~0UL;
		trap::remove_signal(&all, trap::SIGNAL_SYS);
		gate(__NR_rt_sigprocmask, trap::MASK_SET, word(&all), word(&saved_), trap::SIGNAL_SET_SIZE);
		while (__atomic_exchange_n(&g_write_lock, 1, __ATOMIC_ACQUIRE) != 0) {
		}
		__atomic_store_n(&g_sequence, g_sequence + 1, __ATOMIC_RELAXED);
		__atomic_thread_fence(__ATOMIC_RELEASE);
	}
	WriteLock(const WriteLock &) = delete;
	WriteLock &operator=(const WriteLock &) = delete;
	~WriteLock()
	{
		__atomic_store_n(&g_sequence, g_sequence + 1, __ATOMIC_RELEASE);
		__atomic_store_n(&g_write_lock, 0, __ATOMIC_RELEASE);
		gate(__NR_rt_sigprocmask, trap::MASK_SET, word(&saved_), 0, trap::SIGNAL_SET_SIZE);
	}

private:
	trap::SignalSet saved_ = {};
};

void store_words(uint32_t *to, const uint32_t *from, size_t count)
{
	for (size_t i = 0; i < count; i++)
		__atomic_store_n(&to[i], from[i], __ATOMIC_RELAXED);
}

void store_ids(const IdSet &ids)
{
	store_words(g_state.ids.uid, ids.uid, 4);
	store_words(g_state.ids.gid, ids.gid, 4);
}

// The process's real ids, from the kernel.
IdSet real_ids()
{
	IdSet ids = {};
	gate(ID_CALL_32(getresuid), word(&ids.uid[ID_REAL]), word(&ids.uid[ID_EFFECTIVE]),
	     word(&ids.uid[ID_SAVED]));
	gate(ID_CALL_32(getresgid), word(&ids.gid[ID_REAL]), word(&ids.gid[ID_EFFECTIVE]),
	     word(&ids.gid[ID_SAVED]));
	ids.uid[ID_FS] = ids.uid[ID_EFFECTIVE];
	ids.gid[ID_FS] = ids.gid[ID_EFFECTIVE];
	return ids;
}

// What an id call does, and whether its ids are 16 bits wide.
enum class IdOp : uint8_t {
	None,
	GetUid,
	GetEuid,
	GetGid,
	GetEgid,
	GetResUid,
	GetResGid,
	GetGroups,
	SetUid,
	SetGid,
	SetReUid,
	SetReGid,
	SetResUid,
	SetResGid,
	SetFsUid,
	SetFsGid,
	SetGroups,
};

struct IdCall {
	long number;
	IdOp op;
	bool narrow;
};

constexpr IdCall ID_CALLS[] = {
	{ ID_CALL_32(getuid), IdOp::GetUid, false },
	{ ID_CALL_32(geteuid), IdOp::GetEuid, false },
	{ ID_CALL_32(getgid), IdOp::GetGid, false },
	{ ID_CALL_32(getegid), IdOp::GetEgid, false },
	{ ID_CALL_32(getresuid), IdOp::GetResUid, false },
	{ ID_CALL_32(getresgid), IdOp::GetResGid, false },
	{ ID_CALL_32(getgroups), IdOp::GetGroups, false },
	{ ID_CALL_32(setuid), IdOp::SetUid, false },
	{ ID_CALL_32(setgid), IdOp::SetGid, false },
	{ ID_CALL_32(setreuid), IdOp::SetReUid, false },
	{ ID_CALL_32(setregid), IdOp::SetReGid, false },
	{ ID_CALL_32(setresuid), IdOp::SetResUid, false },
	{ ID_CALL_32(setresgid), IdOp::SetResGid, false },
	{ ID_CALL_32(setfsuid), IdOp::SetFsUid, false },
	{ ID_CALL_32(setfsgid), IdOp::SetFsGid, false },
	{ ID_CALL_32(setgroups), IdOp::SetGroups, false },
#ifdef HAVE_16_BIT_ID_CALLS
	{ __NR_getuid, IdOp::GetUid, true },
	{ __NR_geteuid, IdOp::GetEuid, true },
	{ __NR_getgid, IdOp::GetGid, true },
	{ __NR_getegid, IdOp::GetEgid, true },
	{ __NR_getresuid, IdOp::GetResUid, true },
	{ __NR_getresgid, IdOp::GetResGid, true },
	{ __NR_getgroups, IdOp::GetGroups, true },
	{ __NR_setuid, IdOp::SetUid, true },
	{ __NR_setgid, IdOp::SetGid, true },
	{ __NR_setreuid, IdOp::SetReUid, true },
	{ __NR_setregid, IdOp::SetReGid, true },
	{ __NR_setresuid, IdOp::SetResUid, true },
	{ __NR_setresgid, IdOp::SetResGid, true },
	{ __NR_setfsuid, IdOp::SetFsUid, true },
	{ __NR_setfsgid, IdOp::SetFsGid, true },
	{ __NR_setgroups, IdOp::SetGroups, true },
#endif
};

const IdCall *find_id_call(long number)
{
	for (const IdCall &call : ID_CALLS)
		if (call.number == number)
			return &call;
	return nullptr;
}

bool is_chown(long number)
{
	switch (number) {
#ifdef __NR_chown
	case __NR_chown:
#endif
#ifdef __NR_lchown
	case __NR_lchown:
#endif
#ifdef __NR_chown32
	case __NR_chown32:
	case __NR_lchown32:
	case __NR_fchown32:
#endif
	case __NR_fchown:
	case __NR_fchownat:
		return true;
	default:
		return false;
	}
}

// Writes one id to the program's memory at `address`, 16 or 32 bits wide.
long put_id(long address, uint32_t id, bool narrow)
{
	if (narrow) {
		const uint16_t small = static_cast<uint16_t>(id_to_16(id));
		return trap_write_program(address, &small, sizeof(small));
	}
	return trap_write_program(address, &id, sizeof(id));
}

long get_three(const TrapCall &call, const uint32_t ids[4], bool narrow)
{
	for (int i = 0; i < 3; i++) {
		const long status = put_id(call.args[i], ids[i], narrow);
		if (status < 0)
			return status;
	}
	return 0;
}

long get_groups(const TrapCall &call, bool narrow)
{
	uint32_t groups[GROUP_MAX];
	const uint32_t count = current_groups(groups);
	const long size = call.args[0];
	if (size < 0)
		return -EINVAL;
	if (size == 0)
		return count;
	if (static_cast<unsigned long>(size) < count)
		return -EINVAL;
	for (uint32_t i = 0; i < count; i++) {
		const long status = put_id(call.args[1] + static_cast<long>(i * (narrow ? 2 : 4)),
		                           groups[i], narrow);
		if (status < 0)
			return status;
	}
	return count;
}

long set_groups(const TrapCall &call, bool narrow, bool privileged)
{
	const long size = call.args[0];
	if (size < 0 || size > 65536)
		return -EINVAL;
	if (g_mute)
		return 0;
	if (!privileged)
		return -EPERM;
	if (static_cast<unsigned long>(size) > GROUP_MAX)
		return -EINVAL;
	uint32_t groups[GROUP_MAX];
	const auto count = static_cast<uint32_t>(size);
	for (uint32_t i = 0; i < count; i++) {
		long status;
		if (narrow) {
			uint16_t small = 0;
			status = trap_read_program(&small, call.args[1] + static_cast<long>(2 * i),
			                           sizeof(small));
			groups[i] = small;
		} else {
			status = trap_read_program(&groups[i], call.args[1] + static_cast<long>(4 * i),
			                           sizeof(groups[i]));
		}
		if (status < 0)
			return status;
	}
	WriteLock lock;
	store_words(g_state.groups, groups, count);
	__atomic_store_n(&g_state.group_count, count, __ATOMIC_RELAXED);
	return 0;
}

// A set*id call on the faked ids; muted, it succeeds without effect (and
// setfsuid returns the file-system id, unchanged).
long set_ids(IdOp op, const TrapCall &call, bool narrow)
{
	uint32_t arg[3];
	for (int i = 0; i < 3; i++) {
		const auto value = static_cast<uint32_t>(call.args[i]);
		arg[i] = narrow ? id_from_16(value) : value;
	}
	WriteLock lock;
	// Under the lock the state is this writer's: read as it is.
	IdSet ids = g_state.ids;
	const bool privileged = ids.uid[ID_EFFECTIVE] == 0;
	const IdSet before = ids;
	long result = 0;
	switch (op) {
	case IdOp::SetUid:
		result = set_single_id(ids.uid, arg[0], privileged);
		break;
	case IdOp::SetGid:
		result = set_single_id(ids.gid, arg[0], privileged);
		break;
	case IdOp::SetReUid:
		result = set_real_effective(ids.uid, arg[0], arg[1], privileged);
		break;
	case IdOp::SetReGid:
		result = set_real_effective(ids.gid, arg[0], arg[1], privileged);
		break;
	case IdOp::SetResUid:
		result = set_real_effective_saved(ids.uid, arg[0], arg[1], arg[2], privileged);
		break;
	case IdOp::SetResGid:
		result = set_real_effective_saved(ids.gid, arg[0], arg[1], arg[2], privileged);
		break;
	case IdOp::SetFsUid:
		result = set_fs_id(ids.uid, arg[0], privileged);
		if (narrow)
			result = id_to_16(static_cast<uint32_t>(result));
		break;
	case IdOp::SetFsGid:
		result = set_fs_id(ids.gid, arg[0], privileged);
		if (narrow)
			result = id_to_16(static_cast<uint32_t>(result));
		break;
	case IdOp::None:
	case IdOp::GetUid:
	case IdOp::GetEuid:
	case IdOp::GetGid:
	case IdOp::GetEgid:
	case IdOp::GetResUid:
	case IdOp::GetResGid:
	case IdOp::GetGroups:
	case IdOp::SetGroups:
		return -ENOSYS;
	}
	if (g_mute)
		return op == IdOp::SetFsUid || op == IdOp::SetFsGid ? result : 0;
	if (!same_ids(ids, before))
		store_ids(ids);
	return result;
}

} // namespace

void identity_prepare(const View *view)
{
	// Without an identity option, the calls that the loader always makes.
	if (view == nullptr || (!view_has(*view, VIEW_FAKE_ID) && !view_has(*view, VIEW_MUTE_SETXID))) {
		const uint32_t uid = static_cast<uint32_t>(gate(ID_CALL_32(getuid)));
		const uint32_t euid = static_cast<uint32_t>(gate(ID_CALL_32(geteuid)));
		const uint32_t gid = static_cast<uint32_t>(gate(ID_CALL_32(getgid)));
		const uint32_t egid = static_cast<uint32_t>(gate(ID_CALL_32(getegid)));
		g_real = IdSet{ { uid, euid, euid, euid }, { gid, egid, egid, egid } };
		g_active = false;
		return;
	}
	g_real = real_ids();
	g_active = view != nullptr && identity_wanted(*view, g_real);
	g_fake = g_active && view_has(*view, VIEW_FAKE_ID);
	g_mute = g_active && view_has(*view, VIEW_MUTE_SETXID);
	const IdSet ids = g_fake ? ids_of_identity(view->identity) : g_real;
	g_state.ids = ids;
	// The supplementary groups: the faked group alone.
	g_state.groups[0] = ids.gid[ID_REAL];
	g_state.group_count = 1;
}

bool identity_active()
{
	return g_active;
}

void identity_aux_ids(uintptr_t *uid, uintptr_t *euid, uintptr_t *gid, uintptr_t *egid)
{
	const IdSet ids = g_active ? current_ids() : g_real;
	*uid = ids.uid[ID_REAL];
	*euid = ids.uid[ID_EFFECTIVE];
	*gid = ids.gid[ID_REAL];
	*egid = ids.gid[ID_EFFECTIVE];
}

long identity_call(const TrapCall &call)
{
	const IdCall *id_call = find_id_call(call.number);
	// Not active (an execve carried ids that are the real ones again), or
	// the real group list without a faked identity: the kernel answers.
	if (id_call == nullptr || !g_active ||
	    (!g_fake &&
	     (id_call->op == IdOp::GetGroups || (!g_mute && id_call->op == IdOp::SetGroups))))
		return tslayer_gate(call.args[0], call.args[1], call.args[2], call.args[3], call.args[4],
		                    call.args[5], call.number);
	const bool narrow = id_call->narrow;
	auto shown = [narrow](uint32_t id) -> long { return narrow ? id_to_16(id) : id; };
	switch (id_call->op) {
	case IdOp::GetUid:
		return shown(current_ids().uid[ID_REAL]);
	case IdOp::GetEuid:
		return shown(current_ids().uid[ID_EFFECTIVE]);
	case IdOp::GetGid:
		return shown(current_ids().gid[ID_REAL]);
	case IdOp::GetEgid:
		return shown(current_ids().gid[ID_EFFECTIVE]);
	case IdOp::GetResUid:
		return get_three(call, current_ids().uid, narrow);
	case IdOp::GetResGid:
		return get_three(call, current_ids().gid, narrow);
	case IdOp::GetGroups:
		return get_groups(call, narrow);
	case IdOp::SetGroups:
		return set_groups(call, narrow, current_ids().uid[ID_EFFECTIVE] == 0);
	case IdOp::SetUid:
	case IdOp::SetGid:
	case IdOp::SetReUid:
	case IdOp::SetReGid:
	case IdOp::SetResUid:
	case IdOp::SetResGid:
	case IdOp::SetFsUid:
	case IdOp::SetFsGid:
		return set_ids(id_call->op, call, narrow);
	case IdOp::None:
		break;
	}
	return -ENOSYS;
}

long identity_result(const TrapCall &call, long result, StatRecord *record)
{
	if (!g_active)
		return result;
	if (result == -EPERM && is_chown(call.number) && g_real.uid[ID_EFFECTIVE] != 0 &&
	    current_ids().uid[ID_EFFECTIVE] == 0)
		return 0;
	if (result != 0 || record == nullptr)
		return result;
	const IdSet ids = current_ids();
	if (show_owner(record->form, record->bytes, g_real.uid[ID_EFFECTIVE], g_real.gid[ID_EFFECTIVE],
	               ids.uid[ID_FS], ids.gid[ID_FS]))
		record->changed = true;
	return result;
}

bool identity_faked_root(uint32_t *real_user)
{
	*real_user = g_real.uid[ID_EFFECTIVE];
	return g_active && g_fake && g_real.uid[ID_EFFECTIVE] != 0 && current_ids().uid[ID_FS] == 0;
}

void identity_carried_payload(const uint8_t *original, uint8_t *payload)
{
	IdSet ids = g_active && g_fake ? current_ids() : real_ids();
	ids_after_exec(&ids);
	write_identity_payload(payload, ids, load_le32(original + 32));
}
