#include "extension/fake_id0/fake_id0.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <talloc.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "extension/extension_support.h"
#include "path/f2fs-bug.h"
#include "path/journal.h"
#include "path/path.h"
#include "path/path_support.h"
#include "path/temp.h"
#include "support/support.h"

using extension_testing::fake_id0_config;
using testing_support::mode_of;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::TestTracee;
using testing_support::write_file;

namespace {

constexpr int64_t REAL_UID = -2;
constexpr int64_t REAL_GID = -3;

struct IdCase {
	const char *configuration;
	int64_t uid; ///< REAL_UID: the process's real user id.
	int64_t gid; ///< REAL_GID: the process's real group id.
};

constexpr IdCase id_cases[] = {
	{ "0:0", 0, 0 },
	{ "1000:1000", 1000, 1000 },
	{ "5", 5, REAL_GID },
	{ "5:", 5, 0 },
	{ "abc:def", 0, 0 },
	{ ":9", 0, 9 },
	{ " +12:\t34", 12, 34 },
	{ "1:2:3", 1, 2 },
	{ "-1:-1", 4294967295, 4294967295 },
	{ "2147483647:-2147483648", 2147483647, 2147483648 },
	{ "2147483648:7", REAL_UID, 7 },
	{ "7:-2147483649", 7, REAL_GID },
	{ "99999999999999999999:99999999999999999999", REAL_UID, REAL_GID },
};

TEST(FakeId0, ParsesTheIdentity)
{
	for (const IdCase &c : id_cases) {
		SCOPED_TRACE(c.configuration);
		TestTracee tracee;
		ASSERT_EQ(initialize_extension(tracee.get(), fake_id0_callback, c.configuration), 0);
		const FakeId0Config *config = fake_id0_config(tracee.get());
		ASSERT_NE(config, nullptr);
		EXPECT_STREQ(talloc_get_name(config), "Config");

		const uint32_t uid = c.uid == REAL_UID ? getuid() : static_cast<uint32_t>(c.uid);
		const uint32_t gid = c.gid == REAL_GID ? getgid() : static_cast<uint32_t>(c.gid);
		EXPECT_EQ(config->ruid, uid);
		EXPECT_EQ(config->euid, uid);
		EXPECT_EQ(config->suid, uid);
		EXPECT_EQ(config->fsuid, uid);
		EXPECT_EQ(config->rgid, gid);
		EXPECT_EQ(config->egid, gid);
		EXPECT_EQ(config->sgid, gid);
		EXPECT_EQ(config->fsgid, gid);
		EXPECT_EQ(config->umask, 022);
	}
}

TEST(FakeId0, ConfigurationFailures)
{
	TestTracee tracee;
	EXPECT_EQ(initialize_extension(tracee.get(), fake_id0_callback, nullptr), -1);

	ASSERT_EQ(initialize_extension(tracee.get(), fake_id0_callback, "0:0"), 0);
	Extension *extension = get_extension(tracee.get(), fake_id0_callback);
	ASSERT_NE(extension, nullptr);
	extension->config = nullptr;
	testing_support::limit_talloc_memory(extension, 1);
	EXPECT_EQ(fake_id0_callback(extension, EXTENSION_INIT, reinterpret_cast<intptr_t>("1:1"), 0),
	          -1);
	EXPECT_EQ(extension->config, nullptr);
}

/// Every ModifiedNode directly under the tracee's ctx, newest first (the
/// order in which talloc releases them).
std::vector<const ModifiedNode *> modified_nodes(const Tracee *tracee)
{
	std::vector<const ModifiedNode *> nodes;
	talloc_report_depth_cb(
		tracee->ctx, 0, 1,
		[](const void *pointer, int depth, int, int is_reference, void *list) {
			if (depth == 1 && !is_reference &&
		        strcmp(talloc_get_name(pointer), "ModifiedNode") == 0)
				static_cast<std::vector<const ModifiedNode *> *>(list)->push_back(
					static_cast<const ModifiedNode *>(pointer));
		},
		&nodes);
	return nodes;
}

int examine(Tracee *tracee, const std::string &host_path)
{
	char buffer[PATH_MAX];
	snprintf(buffer, sizeof(buffer), "%s", host_path.c_str());
	return dispatch_extension_event(tracee, HOST_COMPONENT, reinterpret_cast<intptr_t>(buffer), 1);
}

struct ModeCase {
	bool directory;
	mode_t old_mode;
	mode_t widened; ///< Equal to old_mode: nothing changes, nothing is recorded.
};

// The set-user-id, set-group-id and sticky bits are kept when a mode is
// widened, and count when it is compared.
constexpr ModeCase mode_cases[] = {
	{ true, 0755, 0755 },    { true, 0500, 0700 },    { true, 0000, 0700 },
	{ true, 01500, 01700 },  { true, 0711, 0711 },    { true, 01777, 01777 },
	{ true, 02555, 02755 },  { false, 0644, 0644 },   { false, 0444, 0644 },
	{ false, 0400, 0600 },   { false, 04555, 04755 }, { false, 04755, 04755 },
	{ false, 02444, 02644 }, { false, 06511, 06711 }, { false, 0000, 0600 },
	{ false, 0477, 0677 },   { false, 0200, 0600 },   { false, 0700, 0700 },
};

TEST(FakeId0, RootWidensModesAndReleasePutsThemBack)
{
	TempDir dir;
	for (size_t i = 0; i < std::size(mode_cases); i++) {
		const ModeCase &c = mode_cases[i];
		SCOPED_TRACE(testing::Message()
		             << (c.directory ? "directory " : "file ") << std::oct << c.old_mode);
		const std::string path = dir / ("node" + std::to_string(i));
		if (c.directory)
			ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
		else
			testing_support::write_file(path, "data", 0600);
		ASSERT_EQ(chmod(path.c_str(), c.old_mode), 0);
		const mode_t old_mode = mode_of(path);
		ASSERT_EQ(old_mode & 07777, c.old_mode);

		TestTracee tracee;
		ASSERT_EQ(initialize_extension(tracee.get(), fake_id0_callback, "0:0"), 0);
		EXPECT_EQ(examine(tracee.get(), path), 0);
		EXPECT_EQ(mode_of(path) & 07777, c.widened);

		const auto nodes = modified_nodes(tracee.get());
		if (c.widened == c.old_mode) {
			EXPECT_TRUE(nodes.empty());
		} else {
			ASSERT_EQ(nodes.size(), 1u);
			EXPECT_EQ(nodes[0]->mode, old_mode);
			EXPECT_STREQ(nodes[0]->path, path.c_str());
			EXPECT_EQ(talloc_parent(nodes[0]->path), nodes[0]);

			// A second look finds the wanted mode and records nothing more.
			EXPECT_EQ(examine(tracee.get(), path), 0);
			EXPECT_EQ(modified_nodes(tracee.get()).size(), 1u);
		}

		// The nodes outlive the extension, and go with the tracee.
		talloc_free(get_extension(tracee.get(), fake_id0_callback));
		EXPECT_EQ(mode_of(path) & 07777, c.widened);
		tracee.reset();
		EXPECT_EQ(mode_of(path), old_mode);
	}
}

TEST(FakeId0, OtherIdentitiesLeaveModesAlone)
{
	TempDir dir;
	const std::string path = dir / "locked";
	ASSERT_EQ(mkdir(path.c_str(), 0500), 0);

	for (const char *configuration : { "1000:1000", "1:0", "5" }) {
		SCOPED_TRACE(configuration);
		TestTracee tracee;
		ASSERT_EQ(initialize_extension(tracee.get(), fake_id0_callback, configuration), 0);
		EXPECT_EQ(examine(tracee.get(), path), 0);
		EXPECT_EQ(mode_of(path) & 07777, 0500u);
		EXPECT_TRUE(modified_nodes(tracee.get()).empty());
	}
}

TEST(FakeId0, MissingPathIsLeftAlone)
{
	TempDir dir;
	TestTracee tracee;
	ASSERT_EQ(initialize_extension(tracee.get(), fake_id0_callback, "0:0"), 0);
	EXPECT_EQ(examine(tracee.get(), dir / "nothing"), 0);
	EXPECT_EQ(examine(tracee.get(), dir / "nothing/below"), 0);
	EXPECT_TRUE(modified_nodes(tracee.get()).empty());
}

TEST(FakeId0, SymbolicLinkIsLeftAlone)
{
	// Whatever a link leads to may lie anywhere on the host: neither the
	// link nor its target is touched, and nothing is recorded.
	TempDir dir;
	const std::string target = dir / "target";
	const std::string link = dir / "link";
	testing_support::write_file(target, "x", 0400);
	ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);

	TestTracee tracee;
	ASSERT_EQ(initialize_extension(tracee.get(), fake_id0_callback, "0:0"), 0);
	EXPECT_EQ(examine(tracee.get(), link), 0);
	EXPECT_EQ(mode_of(target) & 07777, 0400u);
	EXPECT_TRUE(modified_nodes(tracee.get()).empty());
}

TEST(FakeId0, RestoringNeverGoesThroughALink)
{
	// The file was widened; by the time its mode is put back a link has
	// taken its place. The link's target keeps its mode.
	TempDir dir;
	const std::string path = dir / "file";
	const std::string elsewhere = dir / "elsewhere";
	testing_support::write_file(path, "x", 0400);
	testing_support::write_file(elsewhere, "x", 0640);

	TestTracee tracee;
	ASSERT_EQ(initialize_extension(tracee.get(), fake_id0_callback, "0:0"), 0);
	EXPECT_EQ(examine(tracee.get(), path), 0);
	ASSERT_EQ(modified_nodes(tracee.get()).size(), 1u);
	ASSERT_EQ(unlink(path.c_str()), 0);
	ASSERT_EQ(symlink(elsewhere.c_str(), path.c_str()), 0);

	tracee.reset();
	EXPECT_EQ(mode_of(elsewhere) & 07777, 0640u);
}

TEST(FakeId0, RestoreModifiedModesPutsBackNewestFirstAndKeepsTheRest)
{
	TempDir dir;
	const std::string outer = dir / "outer";
	const std::string inner = outer + "/inner";
	ASSERT_EQ(mkdir(outer.c_str(), 0700), 0);
	testing_support::write_file(inner, "x", 0400);
	ASSERT_EQ(chmod(outer.c_str(), 0500), 0);

	TestTracee tracee;
	ASSERT_EQ(initialize_extension(tracee.get(), fake_id0_callback, "0:0"), 0);
	char *scratch = talloc_strdup(tracee->ctx, "scratch");
	ASSERT_NE(scratch, nullptr);
	EXPECT_EQ(examine(tracee.get(), outer), 0);
	EXPECT_EQ(examine(tracee.get(), inner), 0);
	ASSERT_EQ(modified_nodes(tracee.get()).size(), 2u);

	// The directory was widened first and is narrowed last; were it
	// narrowed first, an unprivileged owner could not reach the file.
	restore_modified_modes(tracee.get());
	EXPECT_TRUE(modified_nodes(tracee.get()).empty());
	EXPECT_EQ(mode_of(outer) & 07777, 0500u);
	EXPECT_EQ(mode_of(inner) & 07777, 0400u);
	EXPECT_EQ(talloc_parent(scratch), tracee->ctx);
	EXPECT_STREQ(scratch, "scratch");

	restore_modified_modes(nullptr);
	ASSERT_EQ(chmod(outer.c_str(), 0700), 0);
}

TEST(FakeId0, RestoreModifiedModesPutsBackMoreNodesThanOneBatch)
{
	// The nodes are collected in batches (no allocation while talloc
	// walks): 150 files below one directory take three, and every mode,
	// the directory's last, comes back.
	TempDir dir;
	const std::string outer = dir / "outer";
	ASSERT_EQ(mkdir(outer.c_str(), 0700), 0);
	constexpr int FILES = 150;
	for (int i = 0; i < FILES; i++)
		testing_support::write_file(outer + "/f" + std::to_string(i), "x", 0400);
	ASSERT_EQ(chmod(outer.c_str(), 0500), 0);

	TestTracee tracee;
	ASSERT_EQ(initialize_extension(tracee.get(), fake_id0_callback, "0:0"), 0);
	EXPECT_EQ(examine(tracee.get(), outer), 0);
	for (int i = 0; i < FILES; i++)
		EXPECT_EQ(examine(tracee.get(), outer + "/f" + std::to_string(i)), 0);
	ASSERT_EQ(modified_nodes(tracee.get()).size(), static_cast<size_t>(FILES + 1));

	restore_modified_modes(tracee.get());
	EXPECT_TRUE(modified_nodes(tracee.get()).empty());
	EXPECT_EQ(mode_of(outer) & 07777, 0500u);
	for (int i = 0; i < FILES; i++)
		EXPECT_EQ(mode_of(outer + "/f" + std::to_string(i)) & 07777, 0400u) << i;
	ASSERT_EQ(chmod(outer.c_str(), 0700), 0);
}

TEST(FakeId0, ReleasedExtensionStopsWidening)
{
	TempDir dir;
	const std::string path = dir / "locked";
	ASSERT_EQ(mkdir(path.c_str(), 0500), 0);

	TestTracee tracee;
	ASSERT_EQ(initialize_extension(tracee.get(), fake_id0_callback, "0:0"), 0);
	talloc_free(get_extension(tracee.get(), fake_id0_callback));
	EXPECT_EQ(examine(tracee.get(), path), 0);
	EXPECT_EQ(mode_of(path) & 07777, 0500u);
}

/// A thread that waits until it is told to end. Its /proc/<tid> directory
/// can be examined, but /proc does not list it (only process leaders are
/// listed): a host path that exists yet is missing from its directory.
class IdleThread {
public:
	IdleThread()
	{
		thread_ = std::thread([this] {
			std::unique_lock lock(mutex_);
			tid_ = static_cast<pid_t>(syscall(SYS_gettid));
			changed_.notify_all();
			changed_.wait(lock, [this] { return done_; });
		});
		std::unique_lock lock(mutex_);
		changed_.wait(lock, [this] { return tid_ != 0; });
	}
	~IdleThread()
	{
		{
			std::lock_guard lock(mutex_);
			done_ = true;
		}
		changed_.notify_all();
		thread_.join();
	}
	pid_t tid() const { return tid_; }

private:
	std::mutex mutex_;
	std::condition_variable changed_;
	pid_t tid_ = 0;
	bool done_ = false;
	std::thread thread_;
};

TEST(FakeId0, ConsultsTheCaseWorkaround)
{
	IdleThread thread;
	const std::string path = "/proc/" + std::to_string(thread.tid());
	struct stat status;
	ASSERT_EQ(stat(path.c_str(), &status), 0);
	// Its mode is too narrow for an owner's write: a widening is tried.
	ASSERT_NE(status.st_mode & 0200, 0200u);

	// A journal that is not private refuses every change, with a message:
	// the message shows whether the thread's entry was looked at at all.
	TempDir base;
	ScopedEnv base_setting("BRISEL_TMP_DIR", base.path().c_str());
	reset_temp_directory_for_testing();
	write_file(journal_path(), "", 0644);

	struct Case {
		const char *workaround;
		bool tried;
	};
	for (const Case c : { Case{ "0", true }, Case{ "1", false } }) {
		SCOPED_TRACE(c.workaround);
		ScopedEnv workaround("GORVE_F2FS_WORKAROUND", c.workaround);
		reset_f2fs_bug_decision_for_testing();

		TestTracee tracee;
		ASSERT_EQ(initialize_extension(tracee.get(), fake_id0_callback, "0:0"), 0);
		testing_support::CapturedFd err(2);
		EXPECT_EQ(examine(tracee.get(), path), 0);
		const std::string text = err.finish();
		EXPECT_EQ(text.find("is not a private file") != std::string::npos, c.tried) << text;
		EXPECT_TRUE(modified_nodes(tracee.get()).empty());
	}
	reset_f2fs_bug_decision_for_testing();
	reset_temp_directory_for_testing();
}

class FakeId0Translation : public path_support::PathTest {};

TEST_F(FakeId0Translation, RootWidensWhatCanonicalizationMeets)
{
	testing_support::make_dirs(in_root("locked/inner"));
	testing_support::write_file(in_root("locked/inner/file"), "x", 04400);
	testing_support::write_file(in_root("open"), "x", 0644);
	ASSERT_EQ(chmod(in_root("locked/inner").c_str(), 0500), 0);
	// Not even searchable: what lies below must be put back before it.
	ASSERT_EQ(chmod(in_root("locked").c_str(), 0000), 0);
	const mode_t file_mode = mode_of(in_root("locked/inner/file"));
	ASSERT_EQ(file_mode & 07777, 04400u);

	{
		TestTracee tracee;
		ASSERT_EQ(tracee.bind(root_.path()), 0);
		ASSERT_EQ(initialize_extension(tracee, fake_id0_callback, "0:0"), 0);

		char result[PATH_MAX];
		ASSERT_EQ(translate_path(tracee, result, "/locked/inner/file", true), 0);
		EXPECT_EQ(std::string(result), in_root("locked/inner/file"));
		ASSERT_EQ(translate_path(tracee, result, "/open", true), 0);

		EXPECT_EQ(mode_of(in_root("locked")) & 07777, 0700u);
		EXPECT_EQ(mode_of(in_root("locked/inner")) & 07777, 0700u);
		EXPECT_EQ(mode_of(in_root("locked/inner/file")) & 07777, 04600u);
		EXPECT_EQ(mode_of(in_root("open")) & 07777, 0644u);

		std::vector<std::string> paths;
		for (const ModifiedNode *node : modified_nodes(tracee))
			paths.push_back(node->path);
		EXPECT_EQ(paths, (std::vector<std::string>{ in_root("locked/inner/file"),
		                                            in_root("locked/inner"), in_root("locked") }));
	}

	// The tracee is gone: every mode is back, set-user-id included.
	EXPECT_EQ(mode_of(in_root("locked")), S_IFDIR | 0000u);
	ASSERT_EQ(chmod(in_root("locked").c_str(), 0700), 0);
	EXPECT_EQ(mode_of(in_root("locked/inner")) & 07777, 0500u);
	EXPECT_EQ(mode_of(in_root("locked/inner/file")), file_mode);
}

TEST_F(FakeId0Translation, LinkToAnAbsolutePathWidensOnlyInsideTheGuest)
{
	// The guest link y leads to an absolute path. On the host that path
	// names a file of its own (outside the guest root), which must keep
	// its mode; inside the guest it names <root>/<that path>, which is
	// widened like any component met.
	TempDir host_dir;
	const std::string secret = host_dir / "secret";
	testing_support::write_file(secret, "host", 0400);
	testing_support::write_file(in_root(secret.substr(1)), "guest", 0400);
	ASSERT_EQ(symlink(secret.c_str(), in_root("y").c_str()), 0);

	{
		TestTracee tracee;
		ASSERT_EQ(tracee.bind(root_.path()), 0);
		ASSERT_EQ(initialize_extension(tracee, fake_id0_callback, "0:0"), 0);

		char result[PATH_MAX];
		ASSERT_EQ(translate_path(tracee, result, "/y", true), 0);
		EXPECT_EQ(std::string(result), in_root(secret.substr(1)));
		EXPECT_EQ(mode_of(secret) & 07777, 0400u);
		EXPECT_EQ(mode_of(in_root(secret.substr(1))) & 07777, 0600u);
	}
	EXPECT_EQ(mode_of(secret) & 07777, 0400u);
	EXPECT_EQ(mode_of(in_root(secret.substr(1))) & 07777, 0400u);
}

TEST_F(FakeId0Translation, OtherIdentityTranslatesWithoutChanges)
{
	testing_support::make_dirs(in_root("locked"));
	testing_support::write_file(in_root("locked/file"), "x", 0400);
	ASSERT_EQ(chmod(in_root("locked").c_str(), 0500), 0);

	TestTracee tracee;
	ASSERT_EQ(tracee.bind(root_.path()), 0);
	ASSERT_EQ(initialize_extension(tracee, fake_id0_callback, "1000:1000"), 0);
	char result[PATH_MAX];
	ASSERT_EQ(translate_path(tracee, result, "/locked/file", true), 0);
	EXPECT_EQ(std::string(result), in_root("locked/file"));
	EXPECT_EQ(mode_of(in_root("locked")) & 07777, 0500u);
	EXPECT_EQ(mode_of(in_root("locked/file")) & 07777, 0400u);
	EXPECT_TRUE(modified_nodes(tracee).empty());
}

} // namespace
