// Calls that a filter below the loader's refuses (layer/refused.{h,cc}, the
// hook in layer/trap.cc's forward): the answers made on the real kernel and
// compared with the refused calls themselves; then the loader under a
// filter that refuses calls with SIGSYS and data 0, as Android's app filter
// does (installed before the loader, as the system installs Android's):
// refused_probe's calls give what they give without the filter, the calls
// without an equivalent give ENOSYS, a program with its own SIGSYS handler
// still gets the signal; and real programs of the system, launched by
// brisel with a layer directory whose tslayer is app_sandbox (the mimic of
// Android's app filter made from the project's allowlist,
// support/app_policy.h), print what they print without the filter.
//
// Out of scope: a refused call while the loader's trap is off (brisel
// --no-translate): the loader then installs no SIGSYS handler, and the
// program ends as it would without the loader.

#include <fcntl.h>
#include <linux/seccomp.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "layer/layer_support.h"
#include "layer/refused.h"
#include "support/app_policy.h"
#include "support/seccomp.h"
#include "support/support.h"

using namespace layer_testing;
using testing_support::LayerDirectory;
using testing_support::make_dirs;
using testing_support::make_link;
using testing_support::TempDir;
using testing_support::write_file;

#ifndef SYS_faccessat2
#define SYS_faccessat2 439
#endif
#ifndef SYS_fchmodat2
#define SYS_fchmodat2 452
#endif

namespace {

// The answers' calls, made on the real kernel and counted.
int g_made;

long make_call(const TrapCall &call)
{
	g_made++;
	const long result = syscall(call.number, call.args[0], call.args[1], call.args[2], call.args[3],
	                            call.args[4], call.args[5]);
	return result < 0 ? -errno : result;
}

// As the loader copies: a bad address gives -EFAULT. Through a pipe, whose
// read writes the bytes where the kernel (or an emulator, which has no
// process_vm_writev) checks the address.
long write_memory(long to, const void *from, size_t size)
{
	int ends[2];
	if (pipe2(ends, O_CLOEXEC) != 0)
		return -errno;
	long result = 0;
	if (write(ends[1], from, size) != static_cast<ssize_t>(size))
		result = -EIO;
	else if (read(ends[0], reinterpret_cast<void *>(to), size) != static_cast<ssize_t>(size))
		result = errno == EFAULT ? -EFAULT : -EIO;
	close(ends[0]);
	close(ends[1]);
	return result;
}

const RefusedOps OPS = { make_call, write_memory };

TrapCall call_of(long number, std::vector<long> args)
{
	TrapCall call = { number, {} };
	for (size_t i = 0; i < args.size(); i++)
		call.args[i] = args[i];
	return call;
}

long word(const void *pointer)
{
	return static_cast<long>(reinterpret_cast<uintptr_t>(pointer));
}

// The files the cases look at: a regular file, a link to it, a directory.
class Files {
public:
	Files()
	{
		write_file(dir_ / "file", "seven b", 0640);
		make_link("file", dir_ / "link");
		make_dirs(dir_ / "dir");
		fd_ = open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	}
	Files(const Files &) = delete;
	Files &operator=(const Files &) = delete;
	~Files() { close(fd_); }

	[[nodiscard]] std::string operator/(const std::string &name) const { return dir_ / name; }
	[[nodiscard]] const std::string &path() const { return dir_.path(); }
	[[nodiscard]] int fd() const { return fd_; }

private:
	TempDir dir_{ "tslayer-refused" };
	int fd_ = -1;
};

// The fields of a statx record that the answer fills: all the basic ones.
std::string basic_fields(const struct statx &record)
{
	char text[512];
	snprintf(text, sizeof(text),
	         "mask %#x mode %o nlink %u uid %u gid %u ino %llu size %llu blocks %llu blksize %u "
	         "atime %lld.%u mtime %lld.%u ctime %lld.%u dev %u:%u rdev %u:%u",
	         record.stx_mask & STATX_BASIC_STATS, record.stx_mode, record.stx_nlink, record.stx_uid,
	         record.stx_gid, static_cast<unsigned long long>(record.stx_ino),
	         static_cast<unsigned long long>(record.stx_size),
	         static_cast<unsigned long long>(record.stx_blocks), record.stx_blksize,
	         static_cast<long long>(record.stx_atime.tv_sec), record.stx_atime.tv_nsec,
	         static_cast<long long>(record.stx_mtime.tv_sec), record.stx_mtime.tv_nsec,
	         static_cast<long long>(record.stx_ctime.tv_sec), record.stx_ctime.tv_nsec,
	         record.stx_dev_major, record.stx_dev_minor, record.stx_rdev_major,
	         record.stx_rdev_minor);
	return text;
}

/// A refused call that has an equivalent: its answer must be what the
/// kernel gives for the call itself (result and, for statx and readlink,
/// what it writes).
struct SameCase {
	const char *title;
	long number;
	/// The arguments, given the files; a buffer's address is filled in.
	std::function<std::vector<long>(const Files &, void *buffer)> args;
};

void PrintTo(const SameCase &c, std::ostream *out)
{
	testing_support::print_title(c.title, out);
}

std::vector<long> statx_args(long dirfd, const std::string &path, long flags, long mask,
                             void *buffer)
{
	static thread_local std::string kept;
	kept = path;
	return { dirfd, word(kept.c_str()), flags, mask, word(buffer) };
}

std::vector<long> path_args(const std::string &path, std::vector<long> rest)
{
	static thread_local std::string kept;
	kept = path;
	rest.insert(rest.begin(), word(kept.c_str()));
	return rest;
}

const SameCase SAME_CASES[] = {
#ifdef SYS_readlink
	{ "readlink of a link", SYS_readlink,
	  [](const Files &f, void *b) {
		  return path_args(f / "link", { word(b), 64 });
	  } },
	{ "readlink cut to the buffer", SYS_readlink,
	  [](const Files &f, void *b) {
		  return path_args(f / "link", { word(b), 2 });
	  } },
	{ "readlink of a file", SYS_readlink,
	  [](const Files &f, void *b) {
		  return path_args(f / "file", { word(b), 64 });
	  } },
	{ "readlink of nothing", SYS_readlink,
	  [](const Files &f, void *b) {
		  return path_args(f / "missing", { word(b), 64 });
	  } },
#endif
#ifdef SYS_access
	{ "access readable", SYS_access,
	  [](const Files &f, void *) { return path_args(f / "file", { R_OK }); } },
	{ "access not executable", SYS_access,
	  [](const Files &f, void *) { return path_args(f / "file", { X_OK }); } },
	{ "access of nothing", SYS_access,
	  [](const Files &f, void *) { return path_args(f / "missing", { F_OK }); } },
	{ "access bad mode", SYS_access,
	  [](const Files &f, void *) { return path_args(f / "file", { 0x40 }); } },
#endif
	{ "faccessat2 without flags", SYS_faccessat2,
	  [](const Files &f, void *) {
		  return std::vector<long>{ f.fd(), word("file"), R_OK | W_OK, 0 };
	  } },
	{ "faccessat2 of a directory", SYS_faccessat2,
	  [](const Files &f, void *) {
		  return std::vector<long>{ f.fd(), word("dir"), X_OK, 0 };
	  } },
	{ "faccessat2 of nothing", SYS_faccessat2,
	  [](const Files &f, void *) {
		  return std::vector<long>{ f.fd(), word("missing"), F_OK, 0 };
	  } },
	{ "statx of a file", SYS_statx,
	  [](const Files &f, void *b) {
		  return statx_args(AT_FDCWD, f / "file", 0, STATX_BASIC_STATS, b);
	  } },
	{ "statx through a link", SYS_statx,
	  [](const Files &f, void *b) {
		  return statx_args(AT_FDCWD, f / "link", 0, STATX_BASIC_STATS, b);
	  } },
	{ "statx of the link itself", SYS_statx,
	  [](const Files &f, void *b) {
		  return statx_args(AT_FDCWD, f / "link", AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, b);
	  } },
	{ "statx relative to a descriptor", SYS_statx,
	  [](const Files &f, void *b) { return statx_args(f.fd(), "dir", 0, STATX_BASIC_STATS, b); } },
	{ "statx of a descriptor", SYS_statx,
	  [](const Files &f, void *b) {
		  return statx_args(f.fd(), "", AT_EMPTY_PATH, STATX_BASIC_STATS, b);
	  } },
	{ "statx of a device", SYS_statx,
	  [](const Files &, void *b) {
		  return statx_args(AT_FDCWD, "/dev/null", 0, STATX_BASIC_STATS, b);
	  } },
	{ "statx with a synchronisation flag", SYS_statx,
	  [](const Files &f, void *b) {
		  return statx_args(AT_FDCWD, f / "file", AT_STATX_DONT_SYNC, STATX_BASIC_STATS, b);
	  } },
	{ "statx of nothing", SYS_statx,
	  [](const Files &f, void *b) {
		  return statx_args(AT_FDCWD, f / "missing", 0, STATX_BASIC_STATS, b);
	  } },
	{ "statx with a bad flag", SYS_statx,
	  [](const Files &f, void *b) {
		  return statx_args(AT_FDCWD, f / "file", 0x10000000, STATX_BASIC_STATS, b);
	  } },
	{ "statx with both synchronisation flags", SYS_statx,
	  [](const Files &f, void *b) {
		  return statx_args(AT_FDCWD, f / "file", AT_STATX_SYNC_TYPE, STATX_BASIC_STATS, b);
	  } },
#ifdef SYS_getpgrp
	{ "getpgrp", SYS_getpgrp, [](const Files &, void *) { return std::vector<long>{}; } },
#endif
	{ "statx into a bad record", SYS_statx,
	  [](const Files &f, void *) {
		  return statx_args(AT_FDCWD, f / "file", 0, STATX_BASIC_STATS,
	                        reinterpret_cast<void *>(16));
	  } },
};

class RefusedAnswerSame : public testing::TestWithParam<SameCase> {};

// The answer and the call itself, on the same files, one after the other:
// the same result and, for statx, the same basic fields (the kernel may
// fill more than was asked for; the answer fills all the basic ones).
TEST_P(RefusedAnswerSame, GivesWhatTheCallGives)
{
	const SameCase &c = GetParam();
	ASSERT_TRUE(refused_call_emulated(c.number));
	Files files;
	alignas(16) unsigned char answered[256];
	alignas(16) unsigned char real[256];
	memset(answered, 0x5a, sizeof(answered));
	memset(real, 0x5a, sizeof(real));

	g_made = 0;
	const long answer = answer_refused_call(call_of(c.number, c.args(files, answered)), OPS);
	EXPECT_LE(g_made, 1) << "at most one allowed call in place of the refused one";
	const TrapCall direct = call_of(c.number, c.args(files, real));
	const long kernel = make_call(direct);
	EXPECT_EQ(answer, kernel);
	if (c.number == SYS_statx && kernel == 0) {
		struct statx a, k;
		memcpy(&a, answered, sizeof(a));
		memcpy(&k, real, sizeof(k));
		EXPECT_EQ(a.stx_mask, static_cast<unsigned>(STATX_BASIC_STATS));
		// Fields the kernel left out because they were not asked for
		// (some file systems) are not compared.
		if ((k.stx_mask & STATX_BASIC_STATS) == STATX_BASIC_STATS)
			EXPECT_EQ(basic_fields(a), basic_fields(k));
		else
			EXPECT_EQ(a.stx_mode, k.stx_mode);
		EXPECT_EQ(a.stx_attributes, 0u);
	} else if (kernel > 0 && c.number != SYS_getpgrp) {
		// readlink's text: as many bytes as the call returns.
		EXPECT_EQ(std::string(reinterpret_cast<char *>(answered), static_cast<size_t>(answer)),
		          std::string(reinterpret_cast<char *>(real), static_cast<size_t>(kernel)));
		EXPECT_EQ(answered[answer], 0x5a) << "nothing written past what the call returns";
	}
}

INSTANTIATE_TEST_SUITE_P(Cases, RefusedAnswerSame, testing::ValuesIn(SAME_CASES));

// The names the cases that change the files look at afterwards.
constexpr const char *EFFECT_NAMES[] = { "file", "link", "dir", "hard", "soft", "fifo" };

// What the files are after a case: each name's type, mode, link count,
// owner and link text, or its absence.
std::string state_of(const Files &files)
{
	std::string state;
	for (const char *name : EFFECT_NAMES) {
		struct stat status;
		if (lstat((files / name).c_str(), &status) != 0) {
			state += std::string(name) + " missing\n";
			continue;
		}
		char text[64] = "";
		if (S_ISLNK(status.st_mode))
			(void)!readlink((files / name).c_str(), text, sizeof(text) - 1);
		char line[256];
		snprintf(line, sizeof(line), "%s %o nlink %lu owner %u:%u %s\n", name,
		         static_cast<unsigned>(status.st_mode), static_cast<unsigned long>(status.st_nlink),
		         static_cast<unsigned>(status.st_uid), static_cast<unsigned>(status.st_gid), text);
		state += line;
	}
	return state;
}

/// A refused call that changes the files: its answer on one set of files
/// must give the result, and leave the files as, the call itself on another.
struct EffectCase {
	const char *title;
	long number;
	std::function<std::vector<long>(const Files &)> args;
};

void PrintTo(const EffectCase &c, std::ostream *out)
{
	testing_support::print_title(c.title, out);
}

std::vector<long> paths_args(const std::vector<std::string> &paths, std::vector<long> rest)
{
	static thread_local std::vector<std::string> kept;
	kept = paths;
	std::vector<long> args;
	for (const std::string &path : kept)
		args.push_back(word(path.c_str()));
	args.insert(args.end(), rest.begin(), rest.end());
	return args;
}

// The ids a chown case gives: the test's own (the only ones an ordinary
// user may give), and one the kernel refuses to an ordinary user.
const long OWN_UID = static_cast<long>(getuid());
const long OWN_GID = static_cast<long>(getgid());

#ifdef SYS_chown32
constexpr long CHOWN_CALL = SYS_chown32;
constexpr long LCHOWN_CALL = SYS_lchown32;
#else
constexpr long CHOWN_CALL = SYS_chown;
constexpr long LCHOWN_CALL = SYS_lchown;
#endif

const EffectCase EFFECT_CASES[] = {
#ifdef SYS_chmod
	{ "chmod of a file", SYS_chmod,
	  [](const Files &f) { return paths_args({ f / "file" }, { 0604 }); } },
	{ "chmod through a link", SYS_chmod,
	  [](const Files &f) { return paths_args({ f / "link" }, { 0600 }); } },
	{ "chmod of nothing", SYS_chmod,
	  [](const Files &f) { return paths_args({ f / "missing" }, { 0600 }); } },
#endif
	{ "fchmodat2 without flags", SYS_fchmodat2,
	  [](const Files &f) {
		  return std::vector<long>{ f.fd(), word("dir"), 0700, 0 };
	  } },
	{ "chown of a file", CHOWN_CALL,
	  [](const Files &f) {
		  return paths_args({ f / "file" }, { OWN_UID, OWN_GID });
	  } },
	{ "chown keeping the owner", CHOWN_CALL,
	  [](const Files &f) {
		  return paths_args({ f / "link" }, { -1, OWN_GID });
	  } },
	{ "chown to another user", CHOWN_CALL,
	  [](const Files &f) {
		  return paths_args({ f / "file" }, { 4321, 4321 });
	  } },
	{ "lchown of a link", LCHOWN_CALL,
	  [](const Files &f) {
		  return paths_args({ f / "link" }, { OWN_UID, 4321 });
	  } },
	{ "lchown of nothing", LCHOWN_CALL,
	  [](const Files &f) {
		  return paths_args({ f / "missing" }, { OWN_UID, OWN_GID });
	  } },
#ifdef SYS_rmdir
	{ "rmdir of a directory", SYS_rmdir,
	  [](const Files &f) { return paths_args({ f / "dir" }, {}); } },
	{ "rmdir of a file", SYS_rmdir, [](const Files &f) { return paths_args({ f / "file" }, {}); } },
	{ "rmdir of nothing", SYS_rmdir,
	  [](const Files &f) { return paths_args({ f / "missing" }, {}); } },
#endif
#ifdef SYS_link
	{ "link", SYS_link,
	  [](const Files &f) {
		  return paths_args({ f / "file", f / "hard" }, {});
	  } },
	{ "link of the link itself", SYS_link,
	  [](const Files &f) {
		  return paths_args({ f / "link", f / "hard" }, {});
	  } },
	{ "link onto a name", SYS_link,
	  [](const Files &f) {
		  return paths_args({ f / "file", f / "dir" }, {});
	  } },
#endif
#ifdef SYS_symlink
	{ "symlink", SYS_symlink,
	  [](const Files &f) {
		  return paths_args({ "file", f / "soft" }, {});
	  } },
	{ "symlink onto a name", SYS_symlink,
	  [](const Files &f) {
		  return paths_args({ "file", f / "link" }, {});
	  } },
#endif
#ifdef SYS_mknod
	{ "mknod of a fifo", SYS_mknod,
	  [](const Files &f) {
		  return paths_args({ f / "fifo" }, { S_IFIFO | 0640, 0 });
	  } },
	{ "mknod onto a name", SYS_mknod,
	  [](const Files &f) {
		  return paths_args({ f / "file" }, { S_IFIFO | 0640, 0 });
	  } },
#endif
};

class RefusedAnswerEffect : public testing::TestWithParam<EffectCase> {};

TEST_P(RefusedAnswerEffect, DoesWhatTheCallDoes)
{
	const EffectCase &c = GetParam();
	ASSERT_TRUE(refused_call_emulated(c.number));
	Files answered;
	Files real;
	ASSERT_EQ(state_of(answered), state_of(real));
	const std::string before = state_of(answered);

	g_made = 0;
	const long answer = answer_refused_call(call_of(c.number, c.args(answered)), OPS);
	EXPECT_EQ(g_made, 1) << "one allowed call in place of the refused one";
	const long kernel = make_call(call_of(c.number, c.args(real)));
	if (kernel == -ENOSYS)
		GTEST_SKIP() << "this kernel has no call " << c.number << " to compare with";
	EXPECT_EQ(answer, kernel);
	EXPECT_EQ(state_of(answered), state_of(real));
	if (kernel == 0 && c.number != CHOWN_CALL && c.number != LCHOWN_CALL) {
		EXPECT_NE(state_of(real), before) << "a case that succeeds changes the files";
	}
}

INSTANTIATE_TEST_SUITE_P(Cases, RefusedAnswerEffect, testing::ValuesIn(EFFECT_CASES));

/// A refused call answered ENOSYS without any call made: no equivalent, or
/// a form of the call that its equivalent cannot make.
struct NoSysCase {
	const char *title;
	long number;
	std::vector<long> args;
};

void PrintTo(const NoSysCase &c, std::ostream *out)
{
	testing_support::print_title(c.title, out);
}

struct statx g_record;

const NoSysCase NO_SYS_CASES[] = {
	{ "set_robust_list", SYS_set_robust_list, { 0, 0 } },
#ifdef SYS_rseq
	{ "rseq", SYS_rseq, { 0, 32, 0, 0 } },
#endif
	{ "clone3", SYS_clone3, { 0, 0 } },
	{ "sysinfo", SYS_sysinfo, { 0 } },
	{ "faccessat2 with AT_EACCESS", SYS_faccessat2, { AT_FDCWD, word("/"), R_OK, AT_EACCESS } },
	{ "faccessat2 with AT_SYMLINK_NOFOLLOW",
	  SYS_faccessat2,
	  { AT_FDCWD, word("/"), R_OK, AT_SYMLINK_NOFOLLOW } },
	{ "fchmodat2 with AT_SYMLINK_NOFOLLOW",
	  SYS_fchmodat2,
	  { AT_FDCWD, word("/"), 0755, AT_SYMLINK_NOFOLLOW } },
#ifdef SYS_chown32
	// ARM's 16-bit forms, which no C library of ours makes.
	{ "chown of 16-bit ids", SYS_chown, { word("/"), 0, 0 } },
	{ "lchown of 16-bit ids", SYS_lchown, { word("/"), 0, 0 } },
#endif
	{ "statx of the birth time",
	  SYS_statx,
	  { AT_FDCWD, word("/"), 0, STATX_BASIC_STATS | STATX_BTIME, word(&g_record) } },
	{ "statx of the mount id",
	  SYS_statx,
	  { AT_FDCWD, word("/"), 0, STATX_MNT_ID, word(&g_record) } },
};

class RefusedAnswerNoSys : public testing::TestWithParam<NoSysCase> {};

TEST_P(RefusedAnswerNoSys, IsENOSYS)
{
	const NoSysCase &c = GetParam();
	g_made = 0;
	EXPECT_EQ(answer_refused_call(call_of(c.number, c.args), OPS), -ENOSYS);
	EXPECT_EQ(g_made, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, RefusedAnswerNoSys, testing::ValuesIn(NO_SYS_CASES));

#ifdef SYS_clock_gettime64
// The time64 clock calls of 32-bit machines, by their 32-bit calls: the
// same time, widened.
TEST(RefusedAnswer, ClockGettime64IsTheClockWidened)
{
	ASSERT_TRUE(refused_call_emulated(SYS_clock_gettime64));
	long long wide[3] = { -1, -1, 0x5a5a };
	timespec before = {}, after = {};
	clock_gettime(CLOCK_REALTIME, &before);
	EXPECT_EQ(answer_refused_call(call_of(SYS_clock_gettime64, { CLOCK_REALTIME, word(wide) }),
	                              OPS),
	          0);
	clock_gettime(CLOCK_REALTIME, &after);
	EXPECT_GE(wide[0], static_cast<long long>(before.tv_sec));
	EXPECT_LE(wide[0], static_cast<long long>(after.tv_sec));
	EXPECT_GE(wide[1], 0);
	EXPECT_LT(wide[1], 1000000000);
	EXPECT_EQ(wide[2], 0x5a5a);
	EXPECT_EQ(answer_refused_call(call_of(SYS_clock_gettime64, { 12345, word(wide) }), OPS),
	          -EINVAL);
	EXPECT_EQ(answer_refused_call(call_of(SYS_clock_gettime64, { CLOCK_REALTIME, 16 }), OPS),
	          -EFAULT);

	long long resolution[2] = { -1, -1 };
	EXPECT_EQ(answer_refused_call(call_of(SYS_clock_getres_time64,
	                                      { CLOCK_MONOTONIC, word(resolution) }),
	                              OPS),
	          0);
	timespec real = {};
	clock_getres(CLOCK_MONOTONIC, &real);
	EXPECT_EQ(resolution[0], static_cast<long long>(real.tv_sec));
	EXPECT_EQ(resolution[1], static_cast<long long>(real.tv_nsec));
	EXPECT_EQ(answer_refused_call(call_of(SYS_clock_getres_time64, { CLOCK_MONOTONIC, 0 }), OPS),
	          0);
}
#endif

// The calls the loader makes in their place are allowed to apps: the
// answers must not be refused in turn.
TEST(RefusedAnswer, EquivalentsAreNotRefusedThemselves)
{
	const long refused[] = {
		SYS_statx,           SYS_faccessat2,
#ifdef SYS_readlink
		SYS_readlink,
#endif
#ifdef SYS_access
		SYS_access,
#endif
#ifdef SYS_clock_gettime64
		SYS_clock_gettime64, SYS_clock_getres_time64,
#endif
		CHOWN_CALL,          LCHOWN_CALL,
		SYS_fchmodat2,
#ifdef SYS_getpgrp
		SYS_getpgrp,
#endif
	};
	for (long number : refused)
		EXPECT_TRUE(refused_call_emulated(number)) << number;
	EXPECT_FALSE(refused_call_emulated(SYS_readlinkat));
	EXPECT_FALSE(refused_call_emulated(SYS_faccessat));
	EXPECT_FALSE(refused_call_emulated(SYS_clock_gettime));
	for (long number : { SYS_fchmodat, SYS_fchownat, SYS_unlinkat, SYS_linkat, SYS_symlinkat,
	                     SYS_mknodat, SYS_getpgid })
		EXPECT_FALSE(refused_call_emulated(number)) << number;
#ifdef SYS_fstatat64
	EXPECT_FALSE(refused_call_emulated(SYS_fstatat64));
#else
	EXPECT_FALSE(refused_call_emulated(SYS_newfstatat));
#endif
}

// The calls that the filters of these tests refuse, as Android's does at
// API 26 (and readlink and access, which newer filters of other machines
// drop), and sysinfo, which has no equivalent. (RefusedProgramProcess runs
// under the app filter itself.)
std::vector<long> refused_calls()
{
	std::vector<long> calls = { SYS_statx, SYS_faccessat2, SYS_set_robust_list, SYS_sysinfo };
#ifdef SYS_rseq
	calls.push_back(SYS_rseq);
#endif
#ifdef SYS_readlink
	calls.push_back(SYS_readlink);
#endif
#ifdef SYS_access
	calls.push_back(SYS_access);
#endif
#ifdef SYS_clock_gettime64
	calls.push_back(SYS_clock_gettime64);
	calls.push_back(SYS_clock_getres_time64);
#endif
	// The old path calls that the app filter refuses in every release.
	calls.insert(calls.end(), { CHOWN_CALL, LCHOWN_CALL, SYS_fchmodat2 });
	for (long number : {
#ifdef SYS_chmod
			 SYS_chmod,
#endif
#ifdef SYS_rmdir
			 SYS_rmdir,
#endif
#ifdef SYS_link
			 SYS_link,
#endif
#ifdef SYS_symlink
			 SYS_symlink,
#endif
#ifdef SYS_mknod
			 SYS_mknod,
#endif
#ifdef SYS_getpgrp
			 SYS_getpgrp,
#endif
		 })
		calls.push_back(number);
	return calls;
}

bool install_refusing_filter()
{
	return testing_support::install_seccomp_filter(testing_support::call_filter_program(
			   { refused_calls(), SECCOMP_RET_TRAP, SECCOMP_RET_ALLOW,
	             SECCOMP_RET_KILL_PROCESS })) == 0;
}

#define SKIP_UNLESS_FILTERS_RUN()                                                                  \
	do {                                                                                           \
		const std::string why = seccomp_skip_reason();                                             \
		if (!why.empty())                                                                          \
			GTEST_SKIP() << why;                                                                   \
	} while (false)

// refused_probe started by the loader with its trap, under the refusing
// filter or not; "/trap-test/x" stands for `alias`.
LoaderRun run_probe(const std::vector<std::string> &arguments, const std::string &alias,
                    bool refusing)
{
	LoaderOptions options;
	options.argv = { "refused_probe" };
	options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
	options.set_env = { "TSLAYER_TRAP=1", "TSLAYER_TRAP_TEST_ALIAS=" + alias };
	if (refusing)
		options.in_child = install_refusing_filter;
	return run_loader(launcher_script_for(fixture("refused_probe")), options);
}

std::vector<std::string> lines_of(const std::string &text)
{
	std::vector<std::string> lines;
	size_t from = 0;
	while (from < text.size()) {
		const size_t end = text.find('\n', from);
		lines.push_back(
			text.substr(from, end == std::string::npos ? std::string::npos : end - from));
		from = end == std::string::npos ? text.size() : end + 1;
	}
	return lines;
}

// Without the loader the filter ends the probe at its start (the C
// library's set_robust_list): the filter does refuse what the cases rely on.
TEST(RefusedCallsProcess, FilterAloneEndsTheProgram)
{
	SKIP_UNLESS_FILTERS_RUN();
	const pid_t child = fork();
	ASSERT_GE(child, 0);
	if (child == 0) {
		const int null = open("/dev/null", O_WRONLY);
		dup2(null, 1);
		if (!install_refusing_filter())
			_exit(125);
		const std::string probe = fixture("refused_probe");
		execl(probe.c_str(), "refused_probe", "refused", nullptr);
		_exit(126);
	}
	int status = 0;
	ASSERT_EQ(waitpid(child, &status, 0), child);
	ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
	EXPECT_EQ(WTERMSIG(status), SIGSYS);
}

// Each line is one refused call with an equivalent (tests/layer/fixtures/
// refused_probe.c, mode "calls"), made by the program: readlink, access
// and faccessat2 and statx, which the loader traps and re-issues through
// its gate with the paths translated ("/trap-test/x"), where the filter
// below refuses them again; the answer in the same handler, nested.
TEST(RefusedCallsProcess, EmulatedCallsGiveWhatTheCallsGive)
{
	SKIP_UNLESS_FILTERS_RUN();
	Files files;
	TempDir scratch("tslayer-refused-alias");
	write_file(scratch / "aliased", "through the trap\n");
	const std::vector<std::string> arguments = { "calls", files.path() };
	const LoaderRun reference = run_probe(arguments, scratch / "aliased", false);
	const LoaderRun refused = run_probe(arguments, scratch / "aliased", true);
	ASSERT_EQ(reference.status, 0) << reference.err;
	ASSERT_EQ(refused.status, 0) << refused.err << refused.out;
	const auto expected = lines_of(reference.out);
	const auto got = lines_of(refused.out);
	ASSERT_GE(expected.size(), 22u) << reference.out;
	EXPECT_NE(reference.out.find("statx translated: 0 mask 0x7ff"), std::string::npos)
		<< reference.out;
	EXPECT_NE(reference.out.find("readlink link: 4 \"file\""), std::string::npos) << reference.out;
	ASSERT_EQ(got.size(), expected.size()) << refused.out;
	for (size_t i = 0; i < expected.size(); i++)
		EXPECT_EQ(got[i], expected[i]);
	EXPECT_EQ(refused.err, "");
}

// The old path calls, trapped by the loader, re-issued through its gate
// with the paths translated, refused there and answered with the *at
// calls: the same results, and the files end the same, as without the
// filter (each run on files of its own).
TEST(RefusedCallsProcess, OldPathCallsChangeWhatTheCallsChange)
{
	SKIP_UNLESS_FILTERS_RUN();
	Files reference_files;
	Files refused_files;
	TempDir scratch("tslayer-refused-alias");
	const LoaderRun reference = run_probe({ "changes", reference_files.path() }, scratch / "none",
	                                      false);
	const LoaderRun refused = run_probe({ "changes", refused_files.path() }, scratch / "none",
	                                    true);
	ASSERT_EQ(reference.status, 0) << reference.err;
	EXPECT_NE(reference.out.find("link file hard: 0\n"), std::string::npos) << reference.out;
	EXPECT_NE(reference.out.find("dir: missing\n"), std::string::npos) << reference.out;
	EXPECT_NE(reference.out.find("fifo: mode 10"), std::string::npos) << reference.out;
	EXPECT_EQ(refused.status, 0) << refused.err;
	EXPECT_EQ(refused.out, reference.out);
	EXPECT_EQ(refused.err, "");
}

// Without an equivalent, or in a form the equivalent cannot make, a
// refused call fails with ENOSYS, and the C library's wrappers fall back on
// their own. Without the filter every one of these calls is made (the
// set_robust_list of a wrong size fails with EINVAL).
TEST(RefusedCallsProcess, CallsWithoutEquivalentFailWithENOSYS)
{
	SKIP_UNLESS_FILTERS_RUN();
	TempDir scratch("tslayer-refused-alias");
	const LoaderRun reference = run_probe({ "refused" }, scratch / "none", false);
	const LoaderRun refused = run_probe({ "refused" }, scratch / "none", true);
	const std::string without =
		"sysinfo: 0\nset_robust_list: -1 errno 22\nfaccessat2 eaccess: 0\nstatx birth: 0\n"
		"libc faccessat eaccess: 0\nlibc statx birth: 0 mode 40755\n";
	const std::string with =
		"sysinfo: -1 errno 38\nset_robust_list: -1 errno 38\nfaccessat2 eaccess: -1 errno 38\n"
		"statx birth: -1 errno 38\nlibc faccessat eaccess: 0\nlibc statx birth: 0 mode 40755\n";
	EXPECT_EQ(reference.status, 0);
	EXPECT_EQ(reference.out, without);
	EXPECT_EQ(refused.status, 0) << refused.err;
	EXPECT_EQ(refused.out, with);
}

// A program with a SIGSYS handler of its own gets the refusal, with the
// filter's data and the call, as it would without the loader.
TEST(RefusedCallsProcess, ProgramsOwnHandlerStillGetsTheSignal)
{
	SKIP_UNLESS_FILTERS_RUN();
	TempDir scratch("tslayer-refused-alias");
	const LoaderRun refused = run_probe({ "handler" }, scratch / "none", true);
	EXPECT_EQ(refused.status, 0) << refused.err;
	EXPECT_EQ(refused.out, "sysinfo: count 1 data 0 call sysinfo\n");
	const LoaderRun reference = run_probe({ "handler" }, scratch / "none", false);
	EXPECT_EQ(reference.out, "sysinfo: count 0 data -1 call other\n");
}

/// A real program of the system, run directly and through brisel under the
/// app filter: the same output and status.
struct ProgramCase {
	const char *title;
	std::vector<std::string> argv; ///< The program's name; "@" stands for the files' directory.
	int status;                    ///< Its status without the filter.
};

void PrintTo(const ProgramCase &c, std::ostream *out)
{
	testing_support::print_title(c.title, out);
}

const ProgramCase PROGRAM_CASES[] = {
	{ "ls -l", { "ls", "-l", "@" }, 0 },
	{ "ls -lL", { "ls", "-lL", "@" }, 0 },
	{ "stat of each kind",
	  { "stat", "-c", "%n %s %F %a %U %G %h %i %Y", "@/file", "@/link", "@/dir" },
	  0 },
	{ "stat through the link", { "stat", "-L", "-c", "%n %s %F %a %Y", "@/link" }, 0 },
	{ "stat of nothing", { "stat", "-c", "%n", "@/missing" }, 1 },
	{ "readlink", { "readlink", "@/link" }, 0 },
	{ "readlink -f", { "readlink", "-f", "@/link" }, 0 },
	{ "test readable", { "test", "-r", "@/file" }, 0 },
	{ "test executable", { "test", "-x", "@/file" }, 1 },
};

// The program `name` of this system (/usr/bin, or /bin where busybox has
// its links), or empty.
std::string system_program(const std::string &name)
{
	for (const char *dir : { "/usr/bin/", "/bin/" })
		if (access((dir + name).c_str(), X_OK) == 0)
			return dir + name;
	return {};
}

const std::string APP_LIST = testing_support::app_policy_list();

// The API levels of the app filter the programs run under: the oldest the
// list knows (no statx, no time64 calls) and the newest (statx and clone3
// allowed).
constexpr int FILTER_LEVELS[] = { 26, 35 };

class RefusedProgramProcess : public testing::TestWithParam<std::tuple<ProgramCase, int>> {};

TEST_P(RefusedProgramProcess, PrintsWhatItPrintsWithoutTheFilter)
{
	SKIP_UNLESS_FILTERS_RUN();
	const ProgramCase &c = std::get<0>(GetParam());
	const std::string api = std::to_string(std::get<1>(GetParam()));
	const std::string env = system_program("env");
	const std::string program = system_program(c.argv[0]);
	if (env.empty() || program.empty())
		GTEST_SKIP() << "env or " << c.argv[0] << " is not installed";
	Files files;
	std::vector<std::string> command = { program };
	for (size_t i = 1; i < c.argv.size(); i++)
		command.push_back(c.argv[i][0] == '@' ? files.path() + c.argv[i].substr(1) : c.argv[i]);
	const std::vector<std::string> environment = { "PATH=/usr/bin:/bin", "LC_ALL=C", "TZ=UTC" };

	std::vector<std::string> direct = { env, "-i" };
	direct.insert(direct.end(), environment.begin(), environment.end());
	direct.insert(direct.end(), command.begin(), command.end());
	const auto reference = testing_support::run(direct, {}, {}, "/");
	ASSERT_EQ(reference.status, c.status) << reference.err;
	if (c.status == 0 && c.argv[0] != "test") {
		ASSERT_NE(reference.out, "");
	}

	const TempDir launcher("brisel-refused-launcher");
	const LayerDirectory layer(testing_support::app_sandbox_program());
	std::vector<std::string> through = { env, "-i" };
	through.insert(through.end(), environment.begin(), environment.end());
	through.insert(through.end(),
	               { "BRISEL_LOG_FILE=" + (launcher / "log"), "BRISEL_TMP_DIR=" + launcher.path(),
	                 "APP_SANDBOX_API=" + api, "APP_SANDBOX_LIST=" + APP_LIST,
	                 std::string("APP_SANDBOX_EXEC=") + TSLAYER_EXE, BRISEL_EXE, "--wait",
	                 "--tessar", layer.path(), "-r", "/" });
	through.insert(through.end(), command.begin(), command.end());
	const auto refused = testing_support::run(through, {}, {}, "/");

	EXPECT_EQ(refused.status, reference.status) << refused.err;
	EXPECT_EQ(refused.out, reference.out);
	EXPECT_EQ(refused.err, reference.err);
	if (c.argv[0] == "ls") {
		// The filter alone ends the program: it refuses something real.
		std::vector<std::string> alone = { env,      "-i", testing_support::app_sandbox_program(),
			                               "--api",  api,  "--list",
			                               APP_LIST, "--" };
		alone.insert(alone.end(), command.begin(), command.end());
		EXPECT_EQ(testing_support::run(alone, {}, {}, "/").status, 128 + SIGSYS);
	}
}

INSTANTIATE_TEST_SUITE_P(Cases, RefusedProgramProcess,
                         testing::Combine(testing::ValuesIn(PROGRAM_CASES),
                                          testing::ValuesIn(FILTER_LEVELS)));

} // namespace
