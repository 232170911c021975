// The loader's reading and writing of stat records against the C library's
// own records, filled by the kernel.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

#include "layer/stat_result.h"

namespace {

// The C library's struct stat is the kernel's on x86-64; on 32-bit ARM the
// C library's struct stat64 is the kernel's (glibc's own struct stat there
// may differ, so the test takes the raw call).
#if defined(__x86_64__)
constexpr StatForm STAT_FORM = StatForm::Stat;
using Record = struct stat;
long fill(const char *path, Record *record)
{
	return syscall(SYS_newfstatat, AT_FDCWD, path, record, AT_SYMLINK_NOFOLLOW);
}
#elif defined(__arm__)
constexpr StatForm STAT_FORM = StatForm::Stat64;
using Record = struct stat64;
long fill(const char *path, Record *record)
{
	return syscall(SYS_fstatat64, AT_FDCWD, path, record, AT_SYMLINK_NOFOLLOW);
}
#endif

TEST(StatResult, ReadsWhatTheKernelFilled)
{
	Record record;
	ASSERT_EQ(fill("/proc/self/exe", &record), 0);
	const StatFields fields = read_stat_fields(STAT_FORM, &record);
	EXPECT_EQ(fields.mode, record.st_mode);
	EXPECT_EQ(fields.nlink, record.st_nlink);
	EXPECT_EQ(fields.uid, record.st_uid);
	EXPECT_EQ(fields.gid, record.st_gid);
	EXPECT_EQ(fields.size, static_cast<uint64_t>(record.st_size));
	EXPECT_EQ(stat_record_size(STAT_FORM), sizeof(Record));

	struct statx extended;
	ASSERT_EQ(statx(AT_FDCWD, "/", 0, STATX_BASIC_STATS, &extended), 0);
	const StatFields root = read_stat_fields(StatForm::Statx, &extended);
	EXPECT_EQ(root.mode, extended.stx_mode);
	EXPECT_EQ(root.nlink, extended.stx_nlink);
	EXPECT_EQ(root.uid, extended.stx_uid);
	EXPECT_EQ(root.size, extended.stx_size);
	EXPECT_EQ(stat_record_size(StatForm::Statx), sizeof(struct statx));
}

// Writing changes the five fields and no other byte.
TEST(StatResult, WritesOnlyItsFields)
{
	Record record;
	ASSERT_EQ(fill("/", &record), 0);
	Record expected = record;
	expected.st_uid = 1234;
	expected.st_gid = 5678;
	expected.st_nlink = 3;
	expected.st_size = 42;
	write_stat_fields(STAT_FORM, &record, { expected.st_mode, 3, 1234, 5678, 42 });
	EXPECT_EQ(memcmp(&record, &expected, sizeof(record)), 0);

	struct statx extended;
	ASSERT_EQ(statx(AT_FDCWD, "/", 0, STATX_BASIC_STATS, &extended), 0);
	struct statx changed = extended;
	changed.stx_uid = 7;
	changed.stx_gid = 8;
	changed.stx_size = 0x100000000ULL;
	write_stat_fields(StatForm::Statx, &extended,
	                  { extended.stx_mode, extended.stx_nlink, 7, 8, 0x100000000ULL });
	EXPECT_EQ(memcmp(&extended, &changed, sizeof(extended)), 0);
	EXPECT_EQ(stat_record_size(StatForm::None), 0u);
}

} // namespace
