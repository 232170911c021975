// The faked identity's rules (layer/identity_rules.h): the kernel's rules
// for changing ids, held against the kernel itself where the test runs as
// root; the owners the stat family shows; the identity record in a view.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <talloc.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "contract/integers.h"
#include "extension/fake_id0/fake_id0.h"
#include "layer/identity_rules.h"
#include "support/support.h"
#include "tracee/view.h"

namespace {

constexpr uint32_t U = ID_UNCHANGED;

enum class Call { SetId, SetReId, SetResId, SetFsId };

struct IdCase {
	const char *name;
	uint32_t before[4]; // real, effective, saved, file-system
	Call call;
	uint32_t args[3];
	long result; // 0 or -EPERM; setfs*: the old file-system id
	uint32_t after[4];
};

// From an unprivileged set of ids 1000/2000/3000 (and one that is root by
// its saved id only), and from root.
// clang-format off
const IdCase ID_CASES[] = {
	{ "setuid to the real id", { 1000, 2000, 3000, 2000 }, Call::SetId, { 1000 }, 0,
	  { 1000, 1000, 3000, 1000 } },
	{ "setuid to the saved id", { 1000, 2000, 3000, 2000 }, Call::SetId, { 3000 }, 0,
	  { 1000, 3000, 3000, 3000 } },
	{ "setuid to another id", { 1000, 2000, 3000, 2000 }, Call::SetId, { 4000 }, -EPERM,
	  { 1000, 2000, 3000, 2000 } },
	{ "setuid to the effective id alone", { 1000, 2000, 3000, 2000 }, Call::SetId, { 2000 },
	  -EPERM, { 1000, 2000, 3000, 2000 } },
	{ "setuid by root", { 0, 0, 0, 0 }, Call::SetId, { 1234 }, 0, { 1234, 1234, 1234, 1234 } },
	{ "back to root by the saved id", { 1000, 1000, 0, 1000 }, Call::SetId, { 0 }, 0,
	  { 1000, 0, 0, 0 } },
	{ "setreuid swaps real and effective", { 1000, 2000, 3000, 2000 }, Call::SetReId,
	  { 2000, 1000 }, 0, { 2000, 1000, 1000, 1000 } },
	{ "setreuid of the effective to the saved", { 1000, 2000, 3000, 2000 }, Call::SetReId,
	  { U, 3000 }, 0, { 1000, 3000, 3000, 3000 } },
	{ "setreuid of the effective to the real keeps the saved", { 1000, 2000, 3000, 2000 },
	  Call::SetReId, { U, 1000 }, 0, { 1000, 1000, 3000, 1000 } },
	{ "setreuid of the real to the saved", { 1000, 2000, 3000, 2000 }, Call::SetReId,
	  { 3000, U }, -EPERM, { 1000, 2000, 3000, 2000 } },
	{ "setreuid by root", { 0, 0, 0, 0 }, Call::SetReId, { 5, 6 }, 0, { 5, 6, 6, 6 } },
	{ "setresuid among the three", { 1000, 2000, 3000, 2000 }, Call::SetResId,
	  { 3000, 1000, 2000 }, 0, { 3000, 1000, 2000, 1000 } },
	{ "setresuid to another id", { 1000, 2000, 3000, 2000 }, Call::SetResId, { U, U, 4000 },
	  -EPERM, { 1000, 2000, 3000, 2000 } },
	{ "setresuid unchanged", { 1000, 2000, 3000, 2000 }, Call::SetResId, { U, U, U }, 0,
	  { 1000, 2000, 3000, 2000 } },
	{ "setresuid by root", { 0, 0, 0, 0 }, Call::SetResId, { 7, 8, 9 }, 0, { 7, 8, 9, 8 } },
	{ "setfsuid to the saved id", { 1000, 2000, 3000, 2000 }, Call::SetFsId, { 3000 }, 2000,
	  { 1000, 2000, 3000, 3000 } },
	{ "setfsuid to another id", { 1000, 2000, 3000, 2000 }, Call::SetFsId, { 4000 }, 2000,
	  { 1000, 2000, 3000, 2000 } },
	{ "setfsuid by root", { 0, 0, 0, 0 }, Call::SetFsId, { 4000 }, 0, { 0, 0, 0, 4000 } },
	{ "setfsuid of -1 asks", { 1000, 2000, 3000, 2000 }, Call::SetFsId, { U }, 2000,
	  { 1000, 2000, 3000, 2000 } },
};
// clang-format on

long apply(uint32_t ids[4], const IdCase &c)
{
	const bool privileged = ids[ID_EFFECTIVE] == 0;
	switch (c.call) {
	case Call::SetId:
		return set_single_id(ids, c.args[0], privileged);
	case Call::SetReId:
		return set_real_effective(ids, c.args[0], c.args[1], privileged);
	case Call::SetResId:
		return set_real_effective_saved(ids, c.args[0], c.args[1], c.args[2], privileged);
	case Call::SetFsId:
		return set_fs_id(ids, c.args[0], privileged);
	}
	return -ENOSYS;
}

TEST(IdentityRules, ChangesIdsAsTheKernelSays)
{
	for (const IdCase &c : ID_CASES) {
		uint32_t ids[4];
		memcpy(ids, c.before, sizeof(ids));
		EXPECT_EQ(apply(ids, c), c.result) << c.name;
		for (int i = 0; i < 4; i++)
			EXPECT_EQ(ids[i], c.after[i]) << c.name << ", id " << i;
	}
}

// The same cases on the kernel's own user ids, in a child of a test that
// runs as root: the rules above are the kernel's, not a guess. The child
// first takes the case's starting ids (as root), then makes the call.
TEST(IdentityRulesProcess, KernelAgreesWithTheRules)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "setting arbitrary ids needs root";
	for (const IdCase &c : ID_CASES) {
		int pipe_ends[2];
		ASSERT_EQ(pipe(pipe_ends), 0);
		const pid_t child = fork();
		ASSERT_GE(child, 0);
		if (child == 0) {
			close(pipe_ends[0]);
			// The file-system id first, while still root.
			syscall(SYS_setfsuid, c.before[ID_FS]);
			if (syscall(SYS_setresuid, c.before[0], c.before[1], c.before[2]) != 0)
				_exit(2);
			syscall(SYS_setfsuid, c.before[ID_FS]);
			long result = 0;
			switch (c.call) {
			case Call::SetId:
				result = syscall(SYS_setuid, c.args[0]);
				break;
			case Call::SetReId:
				result = syscall(SYS_setreuid, c.args[0], c.args[1]);
				break;
			case Call::SetResId:
				result = syscall(SYS_setresuid, c.args[0], c.args[1], c.args[2]);
				break;
			case Call::SetFsId:
				result = syscall(SYS_setfsuid, c.args[0]);
				break;
			}
			if (result < 0)
				result = -errno;
			uint32_t after[5] = {};
			after[4] = static_cast<uint32_t>(result);
			syscall(SYS_getresuid, &after[0], &after[1], &after[2]);
			after[3] = static_cast<uint32_t>(syscall(SYS_setfsuid, U));
			_exit(write(pipe_ends[1], after, sizeof(after)) == sizeof(after) ? 0 : 3);
		}
		close(pipe_ends[1]);
		uint32_t after[5] = {};
		const ssize_t got = read(pipe_ends[0], after, sizeof(after));
		close(pipe_ends[0]);
		int status = 0;
		ASSERT_EQ(waitpid(child, &status, 0), child);
		ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.name;
		ASSERT_EQ(got, static_cast<ssize_t>(sizeof(after))) << c.name;
		EXPECT_EQ(static_cast<long>(static_cast<int32_t>(after[4])), c.result) << c.name;
		for (int i = 0; i < 4; i++)
			EXPECT_EQ(after[i], c.after[i]) << c.name << ", id " << i;
	}
}

TEST(IdentityRules, ExecKeepsTheEffectiveIds)
{
	IdSet ids = { { 1, 2, 3, 4 }, { 5, 6, 7, 8 } };
	ids_after_exec(&ids);
	const IdSet expected = { { 1, 2, 2, 2 }, { 5, 6, 6, 6 } };
	EXPECT_TRUE(same_ids(ids, expected));
}

TEST(IdentityRules, SixteenBitIds)
{
	EXPECT_EQ(id_to_16(1234), 1234u);
	EXPECT_EQ(id_to_16(65535), 65535u);
	EXPECT_EQ(id_to_16(65536), 65534u);
	EXPECT_EQ(id_to_16(100000), 65534u);
	EXPECT_EQ(id_from_16(0xffff), ID_UNCHANGED);
	EXPECT_EQ(id_from_16(0xffffffff), ID_UNCHANGED);
	EXPECT_EQ(id_from_16(0x1234), 0x1234u);
}

// The records the kernel filled for a file of the test's own, its owner
// rewritten: only the ids equal to the real ones, each on its own.
TEST(IdentityRules, ShowsTheRealUsersFilesAsTheFakedOnes)
{
	testing_support::TempDir dir("brisel-identity-stat");
	const std::string file = dir / "file";
	testing_support::write_file(file, "x");
	const uid_t uid = geteuid();
	const gid_t gid = getegid();
#if defined(__x86_64__)
	constexpr StatForm FORM = StatForm::Stat;
	struct stat record;
	ASSERT_EQ(syscall(SYS_newfstatat, AT_FDCWD, file.c_str(), &record, 0), 0);
#elif defined(__arm__)
	constexpr StatForm FORM = StatForm::Stat64;
	struct stat64 record;
	ASSERT_EQ(syscall(SYS_fstatat64, AT_FDCWD, file.c_str(), &record, 0), 0);
#endif
	struct Case {
		uint32_t real_uid, real_gid, shown_uid, shown_gid;
		bool changed;
		uint32_t uid, gid;
	};
	const Case cases[] = {
		{ uid, gid, 1234, 4321, true, 1234, 4321 },
		{ uid, gid + 1, 1234, 4321, true, 1234, gid },
		{ uid + 1, gid, 1234, 4321, true, uid, 4321 },
		{ uid + 1, gid + 1, 1234, 4321, false, uid, gid },
		{ uid, gid, uid, gid, false, uid, gid },
	};
	for (const Case &c : cases) {
		auto copy = record;
		EXPECT_EQ(show_owner(FORM, &copy, c.real_uid, c.real_gid, c.shown_uid, c.shown_gid),
		          c.changed);
		EXPECT_EQ(copy.st_uid, c.uid);
		EXPECT_EQ(copy.st_gid, c.gid);
		// Nothing else of the record changed.
		copy.st_uid = record.st_uid;
		copy.st_gid = record.st_gid;
		EXPECT_EQ(memcmp(&copy, &record, sizeof(record)), 0);
	}

	// statx: only the fields that its mask says were filled.
	struct statx extended;
	ASSERT_EQ(statx(AT_FDCWD, file.c_str(), 0, STATX_BASIC_STATS, &extended), 0);
	auto copy = extended;
	EXPECT_TRUE(show_owner(StatForm::Statx, &copy, uid, gid, 1234, 4321));
	EXPECT_EQ(copy.stx_uid, 1234u);
	EXPECT_EQ(copy.stx_gid, 4321u);
	copy = extended;
	copy.stx_mask &= ~STATX_GID;
	EXPECT_TRUE(show_owner(StatForm::Statx, &copy, uid, gid, 1234, 4321));
	EXPECT_EQ(copy.stx_uid, 1234u);
	EXPECT_EQ(copy.stx_gid, extended.stx_gid);
	copy.stx_mask &= ~STATX_UID;
	copy.stx_uid = extended.stx_uid;
	EXPECT_FALSE(show_owner(StatForm::Statx, &copy, uid, gid, 1234, 4321));
	EXPECT_EQ(copy.stx_uid, extended.stx_uid);
	EXPECT_FALSE(show_owner(StatForm::None, &copy, uid, gid, 1234, 4321));
}

// A view made by the launcher's writer: the identity record is found, its
// payload rewritten, and the view still parses with the new ids; a view
// without the record has none.
TEST(IdentityRules, FindsAndRewritesTheViewsIdentity)
{
	for (bool with_identity : { true, false }) {
		ViewSource source = {};
		source.root = "/";
		source.cwd_guest = "/";
		source.cwd_host = "/";
		source.layer = "";
		ViewBindingSource root_binding = { "/", "/" };
		for (int side = 0; side < 2; side++) {
			source.bindings[side] = &root_binding;
			source.binding_count[side] = 1;
		}
		const FakeId0Config identity = { 1, 2, 3, 4, 5, 6, 7, 8, 022 };
		source.identity = with_identity ? &identity : nullptr;
		source.has_mute_setxid = true;
		source.has_hidden_files = true;
		void *context = talloc_new(nullptr);
		uint8_t *bytes = nullptr;
		size_t size = 0;
		ASSERT_EQ(build_view(context, source, &bytes, &size), 0);
		const long at = view_identity_offset(bytes, size);
		View view = {};
		ViewError error = {};
		if (!with_identity) {
			EXPECT_EQ(at, -1);
			talloc_free(context);
			continue;
		}
		ASSERT_GT(at, 0);
		EXPECT_EQ(load_le32(bytes + at), 1u);
		EXPECT_EQ(load_le32(bytes + at - 8), static_cast<uint32_t>(VIEW_FAKE_ID));
		const IdSet ids = { { 10, 11, 12, 13 }, { 20, 21, 22, 23 } };
		write_identity_payload(bytes + at, ids, load_le32(bytes + at + 32));
		ASSERT_EQ(parse_view(bytes, size, &view, &error), 0) << error.what;
		EXPECT_TRUE(same_ids(ids_of_identity(view.identity), ids));
		EXPECT_EQ(view.identity.umask, 022u);
		EXPECT_TRUE(view_has(view, VIEW_MUTE_SETXID));

		// Wanted: muted always; without the mute, only when the ids differ.
		EXPECT_TRUE(identity_wanted(view, ids));
		view.extensions &= ~(1u << (VIEW_MUTE_SETXID - VIEW_KOMPAT));
		EXPECT_FALSE(identity_wanted(view, ids));
		IdSet other = ids;
		other.gid[ID_FS] = 99;
		EXPECT_TRUE(identity_wanted(view, other));
		view.extensions &= ~(1u << (VIEW_FAKE_ID - VIEW_KOMPAT));
		EXPECT_FALSE(identity_wanted(view, other));
		talloc_free(context);
	}
	EXPECT_EQ(view_identity_offset(nullptr, 0), -1);
}

} // namespace
