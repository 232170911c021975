// The faked identity acts on the running program: real programs started by
// brisel and the layer loader see the ids of -i, -0 and --tessar (id), see
// the real user's files as the faked user's (stat), change their ids as
// the faked user may (setpriv, and across its execve), and a faked root's
// chown succeeds. As root, -i 1234:1234 fakes an ordinary user; run as the
// unprivileged user 65534 (setpriv), -0 fakes root.
//
// The guest root is a private directory whose /usr and /etc are the host's,
// bound; what the cases write goes into its /scratch, and the host's files
// are looked at afterwards.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "layer/layer_support.h"
#include "support/support.h"

using testing_support::exists;
using testing_support::LayerDirectory;
using testing_support::make_dirs;
using testing_support::make_link;
using testing_support::mode_bits;
using testing_support::read_file;
using testing_support::RunResult;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

using layer_testing::LOADER;

const std::string ENV = "/usr/bin/env";
const std::string SETPRIV = "/usr/bin/setpriv";
const std::string ID = "/usr/bin/id";
const std::string STAT = "/usr/bin/stat";
const std::string CHOWN = "/usr/bin/chown";
const std::string SH = "/bin/sh";
const std::string CC = "/usr/bin/cc";

// The unprivileged user of the faked root's cases.
constexpr uid_t NOBODY = 65534;

bool programs_cannot_run(std::string *why)
{
	if (LOADER.empty()) {
		*why = "the layer loader is not part of this build";
		return true;
	}
	if (testing_support::under_emulation()) {
		*why = "the host's programs are not of the emulated machine";
		return true;
	}
	for (const std::string &program : { ENV, SETPRIV, ID, STAT, CHOWN, SH }) {
		if (access(program.c_str(), X_OK) != 0) {
			*why = program + " is not installed";
			return true;
		}
	}
	return false;
}

#define SKIP_UNLESS_PROGRAMS_RUN()                                                                 \
	do {                                                                                           \
		std::string why;                                                                           \
		if (programs_cannot_run(&why))                                                             \
			GTEST_SKIP() << why;                                                                   \
	} while (false)

#define SKIP_UNLESS_ROOT()                                                                         \
	do {                                                                                           \
		if (geteuid() != 0)                                                                        \
			GTEST_SKIP() << "the cases fake ids against a real root, or become user 65534";        \
	} while (false)

// The guest root: /usr and /etc bound from the host, the host's links of
// /bin, /lib... copied (or the directories bound where they are not links),
// a /scratch that user 65534 owns with a file in it, and brisel's temporary
// base and layer directory beside it, all usable by that user.
class IdentityGuest {
public:
	IdentityGuest()
	{
		chmod(top_.path().c_str(), 0755);
		chmod(layer_.path().c_str(), 0755);
		make_dirs(root() + "/usr");
		make_dirs(root() + "/etc");
		for (const char *top_level : { "bin", "sbin", "lib", "lib64", "lib32" }) {
			const std::string host = std::string("/") + top_level;
			char target[256];
			const ssize_t length = readlink(host.c_str(), target, sizeof(target) - 1);
			struct stat status;
			if (length > 0) {
				make_link(std::string(target, static_cast<size_t>(length)),
				          root() + "/" + top_level);
			} else if (stat(host.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
				make_dirs(root() + "/" + top_level);
				bindings_.push_back(host);
			}
		}
		make_dirs(scratch());
		write_file(scratch() + "/file", "owned\n");
		make_dirs(temporary());
		for (const std::string &path : { scratch(), scratch() + "/file", temporary() })
			EXPECT_EQ(lchown(path.c_str(), NOBODY, NOBODY), 0) << path;
	}

	[[nodiscard]] std::string root() const { return top_ / "root"; }
	[[nodiscard]] std::string scratch() const { return root() + "/scratch"; }
	[[nodiscard]] std::string temporary() const { return top_ / "tmp"; }

	/// Runs `command` in the guest through brisel with `options` (after
	/// --tessar and the root), as root or, `as_nobody`, as user 65534.
	RunResult run(const std::vector<std::string> &options, const std::vector<std::string> &command,
	              bool as_nobody = false) const
	{
		return testing_support::run(argv(options, command, as_nobody), {}, {}, "/");
	}

	/// The command line of run().
	[[nodiscard]] std::vector<std::string> argv(const std::vector<std::string> &options,
	                                            const std::vector<std::string> &command,
	                                            bool as_nobody) const
	{
		std::vector<std::string> argv = { ENV,
			                              "-i",
			                              "PATH=/usr/bin:/bin",
			                              "LC_ALL=C",
			                              "BRISEL_TMP_DIR=" + temporary(),
			                              "BRISEL_LOG_FILE=" + temporary() + "/log" };
		if (as_nobody)
			argv.insert(argv.end(),
			            { SETPRIV, "--reuid=65534", "--regid=65534", "--clear-groups" });
		argv.insert(argv.end(), { BRISEL_EXE, "--wait", "--tessar", layer_.path(), "-r", root(),
		                          "-b", "/usr", "-b", "/etc" });
		for (const std::string &binding : bindings_)
			argv.insert(argv.end(), { "-b", binding });
		argv.insert(argv.end(), options.begin(), options.end());
		argv.insert(argv.end(), command.begin(), command.end());
		return argv;
	}

	/// The host's owner of a file of the guest's /scratch, as "uid:gid".
	[[nodiscard]] std::string host_owner(const std::string &name) const
	{
		struct stat status;
		if (lstat((scratch() + "/" + name).c_str(), &status) != 0)
			return "missing";
		return std::to_string(status.st_uid) + ":" + std::to_string(status.st_gid);
	}

private:
	TempDir top_{ "brisel-identity" };
	LayerDirectory layer_{ LOADER };
	std::vector<std::string> bindings_;
};

struct IdCase {
	const char *name;
	std::vector<std::string> options;
	std::vector<std::string> command;
	bool as_nobody;
	int status;
	const char *out;
};

// Each line of `out` is what the program printed; -i given after --tessar
// replaces its 0:0.
// clang-format off
const IdCase ID_CASES[] = {
	// An ordinary user faked by root.
	{ "id of -i", { "-i", "1234:1234" }, { ID }, false, 0, "uid=1234 gid=1234 groups=1234\n" },
	{ "id -u and -g of -i", { "-i", "1234:4321" }, { SH, "-c", "/usr/bin/id -u; /usr/bin/id -g" },
	  false, 0, "1234\n4321\n" },
	{ "root's file shown as the faked user's", { "-i", "1234:4321" },
	  { STAT, "-c", "%u %g", "/usr/bin/id" }, false, 0, "1234 4321\n" },
	{ "another's file as it is", { "-i", "1234:4321" }, { STAT, "-c", "%u %g", "/scratch/file" },
	  false, 0, "65534 65534\n" },
	{ "a descriptor's file", { "-i", "1234:4321" },
	  { SH, "-c", "/usr/bin/stat -c '%u %g' - < /usr/bin/id" }, false, 0, "1234 4321\n" },
	{ "the faked user cannot become root", { "-i", "1234:1234" },
	  { SETPRIV, "--reuid=0", ID, "-u" }, false, 127, "" },
	// --tessar's own identity is root's, and the real one: nothing faked.
	{ "--tessar as root", {}, { ID, "-u" }, false, 0, "0\n" },

	// Root faked for user 65534.
	{ "id of -0", { "-0" }, { ID }, true, 0, "uid=0(root) gid=0(root) groups=0(root)\n" },
	{ "the real user's file shown as root's", { "-0" }, { STAT, "-c", "%u %g", "/scratch/file" },
	  true, 0, "0 0\n" },
	{ "the faked root becomes another user, and its program sees it",
	  { "-0" }, { SETPRIV, "--reuid=1000", STAT, "-c", "%u %g", "/scratch/file" }, true, 0,
	  "1000 0\n" },
	{ "groups set and carried into the next programs", { "-0" },
	  { SETPRIV, "--regid=1000", "--clear-groups", SH, "-c", "/usr/bin/id -u; /usr/bin/id -G" },
	  true, 0, "0\n1000\n" },
	{ "the faked user cannot come back", { "-0" },
	  { SETPRIV, "--reuid=1000", SETPRIV, "--euid=0", ID, "-u" }, true, 127, "" },
	{ "--mute-setxid: set*id succeed without effect", { "-0", "--mute-setxid" },
	  { SETPRIV, "--reuid=1000", "--regid=1000", "--clear-groups", ID, "-u" }, true, 0, "0\n" },
	{ "--mute-setxid for a faked ordinary user", { "-i", "1234:1234", "--mute-setxid" },
	  { SETPRIV, "--reuid=0", "--clear-groups", ID, "-u" }, false, 0, "1234\n" },
	{ "--mute-setxid with the real ids", { "-i", "65534:65534", "--mute-setxid" },
	  { SETPRIV, "--reuid=1000", "--clear-groups", ID, "-u" }, true, 0, "65534\n" },
	{ "the real ids given: nothing faked", { "-i", "65534:65534" }, { ID, "-u" }, true, 0,
	  "65534\n" },
};
// clang-format on

TEST(IdentityProcess, ProgramsSeeTheFakedIds)
{
	SKIP_UNLESS_PROGRAMS_RUN();
	SKIP_UNLESS_ROOT();
	for (const IdCase &c : ID_CASES) {
		const IdentityGuest guest;
		const RunResult result = guest.run(c.options, c.command, c.as_nobody);
		EXPECT_EQ(result.status, c.status) << c.name << ": " << result.err;
		EXPECT_EQ(result.out, c.out) << c.name << ": " << result.err;
		EXPECT_EQ(guest.host_owner("file"), "65534:65534") << c.name;
	}
}

// chown of a faked root: the kernel refuses user 65534 the change, the
// program sees success; the change is not remembered (the host's owner
// stays, and so does what stat shows). A faked ordinary user is refused as
// the kernel refuses it.
TEST(IdentityProcess, FakedRootsChownSucceeds)
{
	SKIP_UNLESS_PROGRAMS_RUN();
	SKIP_UNLESS_ROOT();
	const IdentityGuest guest;
	RunResult result = guest.run(
		{ "-0" },
		{ SH, "-c",
	      "/usr/bin/chown 1000:1000 /scratch/file && /usr/bin/chown -h 0:0 /scratch/file && "
	      "/usr/bin/chgrp 5 /scratch/file && /usr/bin/stat -c '%u %g' /scratch/file" },
		true);
	EXPECT_EQ(result.status, 0) << result.err;
	EXPECT_EQ(result.out, "0 0\n");
	// Only the launcher's own lines (about the layer directory's tools).
	EXPECT_EQ(result.err.find("chown:"), std::string::npos) << result.err;
	EXPECT_EQ(result.err.find("chgrp:"), std::string::npos) << result.err;
	EXPECT_EQ(guest.host_owner("file"), "65534:65534");

	// A missing file is still an error, and so is a chown of the real user
	// (--tessar's 0:0 replaced by the real ids).
	result = guest.run({ "-0" }, { CHOWN, "0", "/scratch/missing" }, true);
	EXPECT_EQ(result.status, 1);
	EXPECT_NE(result.err.find("No such file"), std::string::npos) << result.err;
	result = guest.run({ "-i", "65534:65534" }, { CHOWN, "1000", "/scratch/file" }, true);
	EXPECT_EQ(result.status, 1);
	EXPECT_NE(result.err.find("Operation not permitted"), std::string::npos) << result.err;
	EXPECT_EQ(guest.host_owner("file"), "65534:65534");
	EXPECT_EQ(guest.host_owner("missing"), "missing");
}

// A threaded program: the GNU C library makes a set*id call in every
// thread (each traps on its own); all see the change, and the call's
// result is the same in each (else the library would abort).
const char THREADS_SOURCE[] = R"(
#define _GNU_SOURCE
#include <pthread.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>
static pthread_barrier_t before, after;
static void *worker(void *result)
{
	pthread_barrier_wait(&before);
	pthread_barrier_wait(&after);
	*(long *)result = syscall(SYS_geteuid);
	return NULL;
}
int main(void)
{
	pthread_t threads[4];
	long seen[4];
	pthread_barrier_init(&before, NULL, 5);
	pthread_barrier_init(&after, NULL, 5);
	for (int i = 0; i < 4; i++)
		pthread_create(&threads[i], NULL, worker, &seen[i]);
	pthread_barrier_wait(&before);
	const int status = setresuid(1000, 1000, 1000);
	pthread_barrier_wait(&after);
	for (int i = 0; i < 4; i++)
		pthread_join(threads[i], NULL);
	printf("%d %ld %ld %ld %ld %d\n", status, seen[0], seen[1], seen[2], seen[3], (int)geteuid());
	return 0;
}
)";

TEST(IdentityProcess, ThreadsChangeTheirIdsTogether)
{
	SKIP_UNLESS_PROGRAMS_RUN();
	SKIP_UNLESS_ROOT();
	if (access(CC.c_str(), X_OK) != 0)
		GTEST_SKIP() << CC << " is not installed";
	const IdentityGuest guest;
	write_file(guest.scratch() + "/threads.c", THREADS_SOURCE);
	const RunResult compiled = testing_support::run({ CC, "-O", "-pthread", "-o",
	                                                  guest.scratch() + "/threads",
	                                                  guest.scratch() + "/threads.c" });
	ASSERT_EQ(compiled.status, 0) << compiled.err;

	RunResult result = guest.run({ "-0" }, { "/scratch/threads" }, true);
	EXPECT_EQ(result.status, 0) << result.err;
	EXPECT_EQ(result.out, "0 1000 1000 1000 1000 1000\n");
	// A faked ordinary user is refused, in every thread alike.
	result = guest.run({ "-i", "1234:1234" }, { "/scratch/threads" });
	EXPECT_EQ(result.status, 0) << result.err;
	EXPECT_EQ(result.out, "-1 1234 1234 1234 1234 1234\n");
}

/// Makes `path` user 65534's, with `mode`.
void give_to_nobody(const std::string &path, mode_t mode)
{
	EXPECT_EQ(lchown(path.c_str(), NOBODY, NOBODY), 0) << path;
	EXPECT_EQ(chmod(path.c_str(), mode), 0) << path;
}

struct WidenCase {
	const char *name;
	std::vector<std::string> options;
	const char *script;
	int status;
	const char *out;
	const char *error; ///< Part of what the program writes to its error output, or "".
};

// What user 65534 may do with its own files when it runs as a faked root,
// and may not as a faked ordinary user or with another user's file. The
// cases run in this order in one guest root.
// clang-format off
const WidenCase WIDEN_CASES[] = {
	{ "a new file in the user's 0555 directory", { "-0" },
	  "echo made > /scratch/ro/brisel-widen-made && /bin/cat /scratch/ro/brisel-widen-made", 0,
	  "made\n", "" },
	{ "the user's 0200 file read", { "-0" }, "/bin/cat /scratch/wo", 0, "secret\n", "" },
	{ "the user's 0300 directory listed", { "-0" }, "/bin/ls /scratch/nolist", 0, "inside\n", "" },
	{ "a file removed from the user's 0555 directory", { "-0" },
	  "/bin/rm /scratch/ro/gone && /bin/ls /scratch/ro", 0, "brisel-widen-made\n", "" },
	{ "another user's 0600 file", { "-0" }, "/bin/cat /scratch/theirs", 1, "",
	  "Permission denied" },
	{ "a faked ordinary user reads the 0200 file", { "-i", "1234:1234" }, "/bin/cat /scratch/wo",
	  1, "", "Permission denied" },
	{ "a faked ordinary user writes in the 0555 directory", { "-i", "1234:1234" },
	  "echo no > /scratch/ro/brisel-widen-no", 2, "", "Permission denied" },
	{ "a link to a file outside the guest", { "-0" }, "/bin/cat /scratch/outside-link", 1, "",
	  "No such file" },
};
// clang-format on

// A faked root passes the permission checks on the real user's own files:
// the loader widens their modes around the call and puts them back.
TEST(IdentityProcess, FakedRootPassesChecksOnTheUsersOwnFiles)
{
	SKIP_UNLESS_PROGRAMS_RUN();
	SKIP_UNLESS_ROOT();
	const IdentityGuest guest;
	const std::string s = guest.scratch();
	make_dirs(s + "/ro");
	write_file(s + "/ro/gone", "");
	give_to_nobody(s + "/ro/gone", 0644);
	give_to_nobody(s + "/ro", 0555);
	make_dirs(s + "/nolist");
	write_file(s + "/nolist/inside", "");
	give_to_nobody(s + "/nolist/inside", 0644);
	give_to_nobody(s + "/nolist", 0300);
	write_file(s + "/wo", "secret\n");
	give_to_nobody(s + "/wo", 0200);
	write_file(s + "/theirs", "root's\n");
	ASSERT_EQ(chmod((s + "/theirs").c_str(), 0600), 0);
	// A file of user 65534 outside the guest root, and a link to it by its
	// host path: the guest sees no such file, and its mode stays.
	const TempDir outside("brisel-widen-outside");
	ASSERT_EQ(chmod(outside.path().c_str(), 0755), 0);
	write_file(outside / "secret", "outside\n");
	give_to_nobody(outside / "secret", 0200);
	make_link(outside / "secret", s + "/outside-link");

	const std::string journal = guest.temporary() + "/brisel-journal-65534";
	for (const WidenCase &c : WIDEN_CASES) {
		const RunResult result = guest.run(c.options, { SH, "-c", c.script }, true);
		EXPECT_EQ(result.status, c.status) << c.name << ": " << result.err;
		EXPECT_EQ(result.out, c.out) << c.name << ": " << result.err;
		EXPECT_NE(result.err.find(c.error), std::string::npos) << c.name << ": " << result.err;
		// Every mode is back, and nothing is left in the journal.
		EXPECT_EQ(mode_bits(s + "/ro"), 0555u) << c.name;
		EXPECT_EQ(mode_bits(s + "/nolist"), 0300u) << c.name;
		EXPECT_EQ(mode_bits(s + "/wo"), 0200u) << c.name;
		EXPECT_EQ(mode_bits(s + "/theirs"), 0600u) << c.name;
		EXPECT_EQ(mode_bits(outside / "secret"), 0200u) << c.name;
		EXPECT_FALSE(exists(journal)) << c.name << ": " << read_file(journal);
	}
	EXPECT_TRUE(exists(s + "/ro/brisel-widen-made"));
	EXPECT_FALSE(exists(s + "/ro/gone"));
	EXPECT_FALSE(exists(s + "/ro/brisel-widen-no"));
	EXPECT_EQ(guest.host_owner("theirs"), "0:0");
	// The guest's names were made in the guest root only.
	EXPECT_FALSE(exists("/scratch/ro/brisel-widen-made"));
	ASSERT_EQ(chmod((s + "/ro").c_str(), 0755), 0);
	ASSERT_EQ(chmod((s + "/nolist").c_str(), 0755), 0);
}

/// Whether process `pid` is gone or a zombie.
bool process_gone(pid_t pid)
{
	const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
	const size_t paren = stat.rfind(')');
	return stat.empty() || paren == std::string::npos || paren + 2 >= stat.size() ||
	       stat[paren + 2] == 'Z' || stat[paren + 2] == 'X';
}

// The program is killed, and its launcher with it, while a mode is widened:
// opening a FIFO for writing, which the real user could only read, blocks
// once widened, without a reader. The widened mode stays, the journal holds
// the change, and `brisel --repair` puts the mode back.
TEST(IdentityProcess, ModeWidenedAtAKillIsPutBackByRepair)
{
	SKIP_UNLESS_PROGRAMS_RUN();
	SKIP_UNLESS_ROOT();
	const IdentityGuest guest;
	const std::string s = guest.scratch();
	make_dirs(s + "/pipes");
	ASSERT_EQ(mkfifo((s + "/pipes/fifo").c_str(), 0400), 0);
	give_to_nobody(s + "/pipes/fifo", 0400);
	give_to_nobody(s + "/pipes", 0555);
	const std::string fifo = s + "/pipes/fifo";
	const std::string journal = guest.temporary() + "/brisel-journal-65534";

	const std::vector<std::string> arguments = guest.argv(
		{ "-0" }, { SH, "-c", "echo $$ > /scratch/brisel-widen-pid; exec 3>/scratch/pipes/fifo" },
		true);
	std::vector<char *> pointers;
	for (const std::string &argument : arguments)
		pointers.push_back(const_cast<char *>(argument.c_str()));
	pointers.push_back(nullptr);
	fflush(nullptr);
	const pid_t launcher = fork();
	ASSERT_GE(launcher, 0);
	if (launcher == 0) {
		const int null = open("/dev/null", O_RDWR);
		dup2(null, 0);
		dup2(null, 1);
		dup2(null, 2);
		if (chdir("/") != 0)
			_exit(126);
		execv(pointers[0], pointers.data());
		_exit(127);
	}

	// Whatever happens below, nothing is left running.
	pid_t program = 0;
	bool reaped = false;
	bool program_killed = false;
	struct Reaper {
		const pid_t &launcher;
		const pid_t &program;
		const bool &reaped;
		const bool &program_killed;
		~Reaper()
		{
			if (!reaped) {
				kill(launcher, SIGKILL);
				waitpid(launcher, nullptr, 0);
			}
			if (program > 0 && !program_killed)
				kill(program, SIGKILL);
		}
	} reaper{ launcher, program, reaped, program_killed };

	// Until the mode is widened and the program has told its process id.
	for (int i = 0; i < 400 && (program == 0 || mode_bits(fifo) != 0600); i++) {
		std::this_thread::sleep_for(std::chrono::milliseconds(50));
		program = static_cast<pid_t>(atoi(read_file(s + "/brisel-widen-pid").c_str()));
	}
	EXPECT_EQ(mode_bits(fifo), 0600u);
	ASSERT_GT(program, 0);
	// The mode's change is in the journal, owned by the program.
	const std::string before = read_file(journal);
	// "c SEQ m TYPE ORIGINAL SET PATH", then "o SEQ PID START".
	const size_t change = before.find(" m 10000 400 600 " + fifo + "\n");
	ASSERT_NE(change, std::string::npos) << before;
	const size_t line = before.rfind('\n', change) + 1;
	const std::string seq = before.substr(line + 2, change - line - 2);
	EXPECT_NE(before.find("\no " + seq + " " + std::to_string(program) + " "), std::string::npos)
		<< before;

	EXPECT_EQ(kill(launcher, SIGKILL), 0);
	int status = 0;
	EXPECT_EQ(waitpid(launcher, &status, 0), launcher);
	reaped = true;
	if (program != launcher) {
		EXPECT_EQ(kill(program, SIGKILL), 0);
	}
	program_killed = true;
	for (int i = 0; i < 200 && !process_gone(program); i++)
		std::this_thread::sleep_for(std::chrono::milliseconds(25));
	ASSERT_TRUE(process_gone(program));
	EXPECT_EQ(mode_bits(fifo), 0600u);
	EXPECT_EQ(read_file(journal), before);

	const RunResult repaired = testing_support::run({ ENV, "-i",
	                                                  "BRISEL_TMP_DIR=" + guest.temporary(),
	                                                  SETPRIV, "--reuid=65534", "--regid=65534",
	                                                  "--clear-groups", BRISEL_EXE, "--repair" },
	                                                {}, {}, "/");
	EXPECT_EQ(repaired.status, 0) << repaired.err;
	EXPECT_NE(repaired.out.find(" put back"), std::string::npos) << repaired.out;
	EXPECT_EQ(mode_bits(fifo), 0400u);
	EXPECT_FALSE(exists(journal));
	EXPECT_EQ(mode_bits(s + "/pipes"), 0555u);
	EXPECT_FALSE(exists("/scratch/brisel-widen-pid"));
	ASSERT_EQ(chmod((s + "/pipes").c_str(), 0755), 0);
}

} // namespace
