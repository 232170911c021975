// scripts/host-guard, which scripts/test-all runs around the whole run to
// see that no test changed a host path, on scratch paths of its own: it must
// fail and name each change, and pass when nothing changed. It is a program
// of this project, hence "Process" in the suite name.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "support/support.h"

using testing_support::make_dirs;
using testing_support::make_link;
using testing_support::remove_tree;
using testing_support::replace_all;
using testing_support::run;
using testing_support::RunResult;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

const std::string GUARD = std::string(BRISEL_SOURCE_DIR) + "/scripts/host-guard";

/// Runs the guard through the system's bash (which Valgrind leaves alone).
RunResult guard(const std::vector<std::string> &arguments)
{
	std::vector<std::string> argv = { "/bin/bash", GUARD };
	argv.insert(argv.end(), arguments.begin(), arguments.end());
	return run(argv);
}

struct GuardCase {
	const char *title;
	/// Changes the watched paths dir ("d", mode 0755), file ("f", mode
	/// 0644) and absent ("a", missing) under the given directory.
	std::function<void(const TempDir &)> change;
	int status;
	/// The report, with "<dir>" standing for the scratch directory.
	std::string report;
};

void set_mode(const std::string &path, mode_t mode)
{
	ASSERT_EQ(fchmodat(AT_FDCWD, path.c_str(), mode, 0), 0) << path;
}

TEST(HostGuardProcess, NamesEachChangeAndPassesWhenNothingChanged)
{
	const GuardCase cases[] = {
		{ "nothing changed", [](const TempDir &) {}, 0, "" },
		{ "content only", [](const TempDir &dir) { write_file(dir / "f", "new content", 0644); }, 0,
		  "" },
		{ "directory mode", [](const TempDir &dir) { set_mode(dir / "d", 0700); }, 1,
		  "host-guard: <dir>/d: mode 755 -> 700\n" },
		{ "file mode", [](const TempDir &dir) { set_mode(dir / "f", 0600); }, 1,
		  "host-guard: <dir>/f: mode 644 -> 600\n" },
		{ "directory replaced by a link",
		  [](const TempDir &dir) {
			  ASSERT_EQ(remove_tree(dir / "d"), 0);
			  make_link("/", dir / "d");
		  },
		  1,
		  "host-guard: <dir>/d: mode 755 -> 777\nhost-guard: <dir>/d: type directory -> symbolic "
		  "link\n" },
		{ "file removed", [](const TempDir &dir) { ASSERT_EQ(unlink((dir / "f").c_str()), 0); }, 1,
		  "host-guard: <dir>/f: type regular file -> missing\n" },
		{ "path appeared", [](const TempDir &dir) { make_dirs(dir / "a"); }, 1,
		  "host-guard: <dir>/a: type missing -> directory\n" },
		{ "two changes, each named",
		  [](const TempDir &dir) {
			  set_mode(dir / "d", 0000);
			  set_mode(dir / "f", 0000);
		  },
		  1, "host-guard: <dir>/d: mode 755 -> 0\nhost-guard: <dir>/f: mode 644 -> 0\n" },
	};
	for (const GuardCase &c : cases) {
		SCOPED_TRACE(c.title);
		TempDir dir("brisel-guard");
		make_dirs(dir / "d");
		set_mode(dir / "d", 0755);
		write_file(dir / "f", "content", 0644);
		const std::string record = dir / "record";

		const RunResult recorded = guard({ "record", record, dir / "d", dir / "f", dir / "a" });
		ASSERT_EQ(recorded.status, 0) << recorded.err;
		EXPECT_EQ(recorded.out, "");
		c.change(dir);
		const RunResult checked = guard({ "check", record });
		EXPECT_EQ(checked.status, c.status);
		EXPECT_EQ(checked.out, replace_all(c.report, "<dir>", dir.path()));
		EXPECT_EQ(checked.err, "");
	}
}

TEST(HostGuardProcess, NamesAChangeOfOwner)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "only root can give a file away";
	TempDir dir("brisel-guard");
	write_file(dir / "f", "content", 0644);
	ASSERT_EQ(fchownat(AT_FDCWD, (dir / "f").c_str(), 0, 0, AT_SYMLINK_NOFOLLOW), 0);
	const std::string record = dir / "record";
	ASSERT_EQ(guard({ "record", record, dir / "f" }).status, 0);

	ASSERT_EQ(fchownat(AT_FDCWD, (dir / "f").c_str(), 1, 2, AT_SYMLINK_NOFOLLOW), 0);
	const RunResult checked = guard({ "check", record });
	EXPECT_EQ(checked.status, 1);
	EXPECT_EQ(checked.out, "host-guard: " + dir / "f" + ": owner 0:0 -> 1:2\n");
}

TEST(HostGuardProcess, WrongUseIsRefused)
{
	TempDir dir("brisel-guard");
	const std::vector<std::string> uses[] = {
		{},
		{ "record", dir / "record" },
		{ "check" },
		{ "check", dir / "no-record" },
		{ "compare", dir / "record" },
	};
	for (const auto &arguments : uses) {
		const RunResult result = guard(arguments);
		EXPECT_EQ(result.status, 2) << testing::PrintToString(arguments);
		EXPECT_NE(result.err, "") << testing::PrintToString(arguments);
	}
}

} // namespace
