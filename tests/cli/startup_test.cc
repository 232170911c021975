/*
 * Tests start-up helpers and the options that build a guest. They cover expansion of a leading
 * $VARIABLE, splitting of the emulator command, and the bindings, working directory and identity
 * set by -q, -R, -S and --tessar. They also cover the start-up hooks of the Cli table and
 * set_guest_cwd. StartUpRecord runs the real option table against a TestTracee and reads its
 * pending bindings back as (host, guest) pairs. Ownership of the produced strings is checked
 * through talloc names and parents. Tests that touch the global g_tessarfs copy the whole buffer
 * first and write it back at the end, because it outlives each record.
 */
#include <gtest/gtest.h>
#include <talloc.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/cli.h"
#include "cli/cli_support.h"
#include "cli/gorve.h"
#include "extension/extension_support.h"
#include "extension/fake_id0/fake_id0.h"
#include "path/binding.h"
#include "path/path_support.h"
#include "support/support.h"
#include "tracee/tracee.h"

using testing_support::CapturedFd;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

TEST(ExpandFrontVariable, ReplacesOnlyALeadingVariable)
{
	ScopedEnv home("HOME", "/home/u");
	ScopedEnv empty("BRISEL_TEST_EMPTY", "");
	// A null value unsets the variable, which is what makes the "$BRISEL_TEST_UNSET" cases stay
	// literal.
	ScopedEnv unset("BRISEL_TEST_UNSET", nullptr);
	struct Case {
		const char *text;
		const char *expected;
		bool same_pointer; ///< The input itself comes back.
	};
	// Only a "$NAME" at the very start is replaced; the name runs to the first "/" or the end.
	// With HOME=/home/u, "$HOME/.config/x" gives "/home/u/.config/x", and an empty variable turns
	// "$BRISEL_TEST_EMPTY/a" into "/a". When nothing is replaced, the caller's pointer itself
	// comes back; same_pointer checks this.
	const Case cases[] = {
		{ "$HOME", "/home/u", false },
		{ "$HOME/.config/x", "/home/u/.config/x", false },
		{ "$HOME/", "/home/u/", false },
		{ "$BRISEL_TEST_EMPTY/a", "/a", false },
		{ "$BRISEL_TEST_EMPTY", "", false },
		{ "$BRISEL_TEST_UNSET", "$BRISEL_TEST_UNSET", true },
		{ "$BRISEL_TEST_UNSET/a", "$BRISEL_TEST_UNSET/a", true },
		{ "$/HOME", "$/HOME", true },
		{ "$", "$", true }, // the variable with the empty name is never set
		{ "/etc/$HOME", "/etc/$HOME", true },
		{ "HOME", "HOME", true },
		{ "", "", true },
	};
	// New strings are allocated under this context, and a single talloc_free at the end releases
	// all of them.
	void *context = talloc_new(nullptr);
	for (const Case &c : cases) {
		const char *result = expand_front_variable(context, c.text);
		EXPECT_STREQ(result, c.expected) << c.text;
		if (c.same_pointer) {
			EXPECT_EQ(result, c.text) << c.text;
		}
	}
	talloc_free(context);
}

TEST(SplitQemuCommand, WordsAtRunsOfBlanks)
{
	struct Case {
		const char *value;
		std::vector<std::string> words;
	};
	// Only ' ' separates words; runs of blanks count as one, and trailing blanks add nothing. A
	// leading blank yields an empty first word, so " qemu-arm" gives {"", "qemu-arm"}, and an
	// empty or all-blank value gives one empty word.
	const Case cases[] = {
		{ "qemu-arm", { "qemu-arm" } },
		{ "qemu-arm  -cpu", { "qemu-arm", "-cpu" } },
		{ " qemu-arm", { "", "qemu-arm" } },
		{ "qemu-arm -L /usr  ", { "qemu-arm", "-L", "/usr" } },
		{ "", { "" } },
		{ "   ", { "" } },
		{ "a\tb", { "a\tb" } }, // only ' ' separates
		{ "  a  b", { "", "a", "b" } },
	};
	testing_support::TestTracee tracee;
	for (const Case &c : cases) {
		// The result is a null-terminated talloc array named "@qemu", owned by the tracee, with
		// each word owned by the array. talloc_array_length includes the terminating null, hence
		// words plus one.
		char **words = split_qemu_command(tracee, c.value);
		ASSERT_NE(words, nullptr) << c.value;
		EXPECT_STREQ(talloc_get_name(words), "@qemu");
		EXPECT_EQ(talloc_parent(words), tracee.get());
		std::vector<std::string> got;
		size_t i = 0;
		for (; words[i] != nullptr; i++) {
			got.emplace_back(words[i]);
			EXPECT_EQ(talloc_parent(words[i]), words);
		}
		EXPECT_EQ(got, c.words) << c.value;
		EXPECT_EQ(talloc_array_length(words), c.words.size() + 1) << c.value;
	}
}

/// A record as start-up makes it (the shared TestTracee), freed at the end
/// of the test, with the option parser at hand.
class StartUpRecord : public testing_support::TestTracee {
public:
	/// Parses `arguments` (the program name is added) with the real table.
	int parse(const std::vector<std::string> &arguments)
	{
		// Each call replaces the previous CommandLine but parses into the same tracee, so a second
		// parse sees what the first one set up.
		command_line_.emplace(arguments);
		return command_line_->parse(get());
	}

	/// (host, guest) of every pending binding, in list order.
	[[nodiscard]] std::vector<std::pair<std::string, std::string>> pending() const
	{
		return path_support::binding_pairs(get()->fs->bindings.pending);
	}

private:
	// Optional because a CommandLine is built from each call's arguments, not at construction.
	std::optional<cli_testing::CommandLine> command_line_;
};

// Membership only: the order of the pending list is not checked here.
bool contains(const std::vector<std::pair<std::string, std::string>> &bindings,
              const std::string &host, const std::string &guest)
{
	return std::find(bindings.begin(), bindings.end(), std::make_pair(host, guest)) !=
	       bindings.end();
}

TEST(OptionQ, CommandWordsAndTheHostBindings)
{
	StartUpRecord record;
	// The -q value is split as split_qemu_command does, and the host's "/" becomes visible at
	// "/host-rootfs" while /dev/null covers /etc/ld.so.preload.
	ASSERT_EQ(record.parse({ "-q", "qemu-arm  -cpu", "/bin/true" }), 3);
	ASSERT_NE(record->qemu, nullptr);
	EXPECT_STREQ(record->qemu[0], "qemu-arm");
	EXPECT_STREQ(record->qemu[1], "-cpu");
	EXPECT_EQ(record->qemu[2], nullptr);

	const auto pending = record.pending();
	EXPECT_TRUE(contains(pending, "/", "/host-rootfs"));
	EXPECT_TRUE(contains(pending, "/dev/null", "/etc/ld.so.preload"));

	// A later -q replaces the command; the bindings are simply made again.
	ASSERT_EQ(record.parse({ "--qemu= qemu-x", "/bin/true" }), 2);
	// The leading blank of " qemu-x" shows up as an empty first word.
	EXPECT_STREQ(record->qemu[0], "");
	EXPECT_STREQ(record->qemu[1], "qemu-x");
	EXPECT_EQ(record->qemu[2], nullptr);
}

TEST(OptionR, RootAndTheRecommendedBindings)
{
	TempDir root;
	TempDir home;
	ScopedEnv home_variable("HOME", home.path().c_str());
	StartUpRecord record;
	CapturedFd err(2);
	// -R binds the root at "/" and adds host paths such as /proc and /dev; recommended paths
	// missing on this host are skipped without any message.
	ASSERT_EQ(record.parse({ "-R", root.path(), "/bin/sh" }), 3);
	EXPECT_EQ(err.finish(), "") << "missing recommended paths are left out silently";

	const auto pending = record.pending();
	EXPECT_TRUE(contains(pending, root.path(), "/"));
	// The option's own value is also bound at its own place, and $HOME
	// where the variable says.
	EXPECT_TRUE(contains(pending, root.path(), root.path()));
	EXPECT_TRUE(contains(pending, home.path(), home.path()));
	EXPECT_TRUE(contains(pending, "/proc", "/proc/"));
	EXPECT_TRUE(contains(pending, "/dev", "/dev/"));
	// The system bus socket is absent on this host, so no binding may name it.
	for (const auto &[host, guest] : pending)
		EXPECT_NE(guest, "/var/run/dbus/system_bus_socket") << "does not exist on this host";

	// A root that does not exist ends start-up.
	StartUpRecord missing;
	CapturedFd missing_err(2);
	// A negative result, with a message, for a root that does not exist.
	EXPECT_LT(missing.parse({ "-R", root / "nowhere", "/bin/sh" }), 0);
	EXPECT_NE(missing_err.finish(), "");
}

TEST(OptionR, HomeThatIsTheRootDoesNotReplaceTheGuestRoot)
{
	TempDir root;
	// With HOME spelled "/" or "//", no pending binding may come from the host's "/", so the guest
	// root stays the given directory.
	for (const char *home : { "/", "//" }) {
		SCOPED_TRACE(home);
		ScopedEnv home_variable("HOME", home);
		for (const char *option : { "-R", "-S" }) {
			SCOPED_TRACE(option);
			StartUpRecord record;
			ASSERT_EQ(record.parse({ option, root.path(), "/bin/sh" }), 3);
			const auto pending = record.pending();
			EXPECT_TRUE(contains(pending, root.path(), "/"));
			for (const auto &[host, guest] : pending)
				EXPECT_NE(host, "/") << "bound at " << guest;
		}
	}
}

TEST(OptionR, UnsetHomeStaysLiteralAndIsLeftOut)
{
	ScopedEnv home_variable("HOME", nullptr);
	TempDir root;
	StartUpRecord record;
	// With no command, the cursor ends at 3, one past the last argument.
	ASSERT_EQ(record.parse({ "-R", root.path() }), 3);
	// An unset HOME leaves "$HOME" unexpanded, and such a path is never bound.
	for (const auto &[host, guest] : record.pending())
		EXPECT_EQ(guest.find('$'), std::string::npos) << guest;
}

TEST(OptionTessar, LayerDirectoryWorkingDirectoryAndBindings)
{
	TempDir layer;
	char saved[TESSARFS_SIZE];
	memcpy(saved, g_tessarfs, sizeof(saved));

	StartUpRecord record;
	// --tessar stores the layer path in g_tessarfs, sets the working directory to "/" even after
	// -w, and binds the layer at "/" together with /proc, /sys and /dev. Unlike -R, it does not
	// bind the layer at its own place.
	ASSERT_EQ(record.parse({ "-w", "/w", "--tessar", layer.path(), "/bin/sh" }), 5);
	EXPECT_STREQ(g_tessarfs, layer.path().c_str());
	EXPECT_STREQ(record->fs->cwd, "/");
	EXPECT_STREQ(talloc_get_name(record->fs->cwd), "$cwd");
	const auto pending = record.pending();
	EXPECT_TRUE(contains(pending, layer.path(), "/"));
	EXPECT_TRUE(contains(pending, "/proc", "/proc/"));
	EXPECT_TRUE(contains(pending, "/sys", "/sys/"));
	EXPECT_TRUE(contains(pending, "/dev", "/dev/"));
	EXPECT_FALSE(contains(pending, layer.path(), layer.path()))
		<< "the layer is not bound at its own place";

	// A later -w wins over --tessar's "/".
	StartUpRecord later;
	ASSERT_EQ(later.parse({ "--tessar", layer.path(), "-w", "/w" }), 5);
	EXPECT_STREQ(later->fs->cwd, "/w");

	memcpy(g_tessarfs, saved, sizeof(saved));
}

TEST(OptionTessar, MissingLayerDirectoryEndsStartUp)
{
	TempDir base;
	char saved[TESSARFS_SIZE];
	memcpy(saved, g_tessarfs, sizeof(saved));
	// A marker value, so the test can see that a refused --tessar leaves the buffer as it was.
	strcpy(g_tessarfs, "unchanged");

	StartUpRecord record;
	CapturedFd err(2);
	EXPECT_LT(record.parse({ "--tessar", base / "missing", "/bin/sh" }), 0);
	EXPECT_NE(err.finish(), "");
	EXPECT_STREQ(g_tessarfs, "unchanged");
	memcpy(g_tessarfs, saved, sizeof(saved));
}

TEST(PreInitializeBindings, DefaultWorkingDirectoryAndRoot)
{
	// The hooks take the tracee, the table, argc, argv and the cursor, and return a cursor or
	// status; passing 0 and nullptr shows they do not read the arguments here.
	const Cli *cli = get_gorve_cli(nullptr);
	ASSERT_NE(cli->pre_initialize_bindings, nullptr);

	StartUpRecord bare;
	// With nothing given, the hook returns the cursor unchanged, sets the working directory to "."
	// and binds the host's "/" at "/".
	EXPECT_EQ(cli->pre_initialize_bindings(bare.get(), cli, 0, nullptr, 7), 7);
	EXPECT_STREQ(bare->fs->cwd, ".");
	EXPECT_STREQ(talloc_get_name(bare->fs->cwd), "$cwd");
	EXPECT_EQ(bare.pending(), (std::vector<std::pair<std::string, std::string>>{ { "/", "/" } }));

	// A root and a working directory given by options stay as they are.
	TempDir root;
	StartUpRecord given;
	ASSERT_EQ(given.parse({ "-r", root.path(), "-w", "/x" }), 5);
	const auto before = given.pending();
	// A root and a working directory already set by options are left exactly as they were.
	EXPECT_EQ(cli->pre_initialize_bindings(given.get(), cli, 0, nullptr, 5), 5);
	EXPECT_STREQ(given->fs->cwd, "/x");
	EXPECT_EQ(given.pending(), before);
}

TEST(PostInitializeExe, EmulatorLookedUpOnTheHost)
{
	const Cli *cli = get_gorve_cli(nullptr);
	ASSERT_NE(cli->post_initialize_exe, nullptr);

	StartUpRecord without;
	// Without an emulator command there is nothing to look up, and the hook returns 0.
	EXPECT_EQ(cli->post_initialize_exe(without.get(), cli, 0, nullptr, 3), 0);

	TempDir bin;
	write_file(bin / "fake-qemu", "", 0755);
	ScopedEnv path("PATH", bin.path().c_str());
	StartUpRecord record;
	// The first word is looked up in the host PATH and replaced by the full path found, as a new
	// string owned by the array; the other words are kept.
	record->qemu = split_qemu_command(record.get(), "fake-qemu -L /x");
	EXPECT_EQ(cli->post_initialize_exe(record.get(), cli, 0, nullptr, 3), 0);
	EXPECT_EQ(std::string(record->qemu[0]), bin / "fake-qemu");
	EXPECT_EQ(talloc_parent(record->qemu[0]), record->qemu);
	EXPECT_STREQ(record->qemu[1], "-L");

	StartUpRecord missing;
	missing->qemu = split_qemu_command(missing.get(), "nosuch-qemu");
	CapturedFd err(2);
	// A command that cannot be found gives -1 and a "not found" message, and the word stays as it
	// was given.
	EXPECT_EQ(cli->post_initialize_exe(missing.get(), cli, 0, nullptr, 3), -1);
	EXPECT_NE(err.finish().find("'nosuch-qemu' not found"), std::string::npos);
	EXPECT_STREQ(missing->qemu[0], "nosuch-qemu");
}

/// The identity attached to the record, as "uid:gid", or "none".
std::string identity(const Tracee *tracee)
{
	// Null when no fake_id0 extension is attached to the record.
	const FakeId0Config *config = extension_testing::fake_id0_config(tracee);
	if (config == nullptr)
		return "none";
	return std::to_string(config->euid) + ":" + std::to_string(config->egid);
}

TEST(OptionS, RootIdentityRootAndTheRecommendedBindings)
{
	TempDir root;
	TempDir home;
	ScopedEnv home_variable("HOME", home.path().c_str());
	StartUpRecord record;
	CapturedFd err(2);
	// -S sets the identity to 0:0 and adds most of -R's bindings.
	ASSERT_EQ(record.parse({ "-S", root.path(), "/bin/sh" }), 3);
	EXPECT_EQ(err.finish(), "");
	EXPECT_EQ(identity(record.get()), "0:0");

	const auto pending = record.pending();
	EXPECT_TRUE(contains(pending, root.path(), "/"));
	EXPECT_TRUE(contains(pending, root.path(), root.path()));
	EXPECT_TRUE(contains(pending, home.path(), home.path()));
	EXPECT_TRUE(contains(pending, "/proc", "/proc/"));
	// -R's entries that -S does not have.
	EXPECT_FALSE(contains(pending, "/run", "/run/"));
}

TEST(OptionS, ReplacedByALaterIdentity)
{
	TempDir root;
	StartUpRecord record;
	CapturedFd err(2);
	// An identity option after -S warns, and the last one wins. The count of 1 shows that the
	// earlier extension is replaced rather than stacked.
	ASSERT_EQ(record.parse({ "-S", root.path(), "-i", "1000:1000", "/bin/sh" }), 5);
	EXPECT_EQ(err.finish(), "brisel warning: option -i/-0/-S was already specified\n"
	                        "brisel info: only the last -i/-0/-S option is enabled\n");
	EXPECT_EQ(identity(record.get()), "1000:1000");
	EXPECT_EQ(extension_testing::count_extensions(record.get(), fake_id0_callback), 1);
}

TEST(OptionTessar, ReplacesAnEarlierIdentity)
{
	TempDir layer;
	char saved[TESSARFS_SIZE];
	memcpy(saved, g_tessarfs, sizeof(saved));

	StartUpRecord record;
	CapturedFd err(2);
	// --tessar also sets the identity to 0:0, and so counts as a later identity option that
	// replaces -i.
	ASSERT_EQ(record.parse({ "-i", "5:6", "--tessar", layer.path() }), 5);
	EXPECT_EQ(err.finish(), "brisel warning: option -i/-0/-S was already specified\n"
	                        "brisel info: only the last -i/-0/-S option is enabled\n");
	EXPECT_EQ(identity(record.get()), "0:0");
	EXPECT_EQ(extension_testing::count_extensions(record.get(), fake_id0_callback), 1);
	memcpy(g_tessarfs, saved, sizeof(saved));
}

TEST(OptionTessar, TooLongValueChangesNothing)
{
	char saved[TESSARFS_SIZE];
	memcpy(saved, g_tessarfs, sizeof(saved));
	strcpy(g_tessarfs, "unchanged");

	// The longest layer directory whose "<layer>/system/lib" fits the
	// loader's 255 characters is 244 characters long; longer ones, up to
	// and beyond the buffer of 1024, are refused before anything is done.
	for (const size_t length : { 245, 1023, 1024, 5000 }) {
		StartUpRecord record;
		CapturedFd err(2);
		// The argument is "/" followed by length - 1 letters, so it is exactly length characters
		// long; for 245 the message reads "245 characters, at most 244". A refused value changes
		// neither the buffer, the identity nor the bindings.
		EXPECT_LT(record.parse({ "--tessar", "/" + std::string(length - 1, 'x') }), 0);
		EXPECT_EQ(err.finish(), "brisel error: option --tessar: layer directory too long (" +
		                            std::to_string(length) + " characters, at most 244)\n");
		EXPECT_STREQ(g_tessarfs, "unchanged");
		EXPECT_EQ(identity(record.get()), "none");
		EXPECT_TRUE(record.pending().empty());
	}

	// One less is taken (and fails only because no such directory exists).
	StartUpRecord shorter;
	CapturedFd shorter_err(2);
	// 244 characters pass the length check; the parse then fails only on the missing directory,
	// without the length message.
	EXPECT_LT(shorter.parse({ "--tessar", "/" + std::string(243, 'x') }), 0);
	EXPECT_EQ(shorter_err.finish().find("layer directory too long"), std::string::npos);
	memcpy(g_tessarfs, saved, sizeof(saved));
}

/// The "$cwd" strings that are children of the namespace.
std::vector<std::string> cwd_strings(const Tracee *tracee)
{
	std::vector<std::string> strings;
	// Depth 1 with the callback's depth check keeps only the direct children of the namespace;
	// references are skipped, and only strings named "$cwd" are collected.
	talloc_report_depth_cb(
		tracee->fs, 0, 1,
		[](const void *pointer, int depth, int, int is_reference, void *data) {
			if (depth == 1 && is_reference == 0 && strcmp(talloc_get_name(pointer), "$cwd") == 0)
				static_cast<std::vector<std::string> *>(data)->emplace_back(
					static_cast<const char *>(pointer));
		},
		&strings);
	return strings;
}

TEST(SetGuestCwd, StoresANewStringAndKeepsOrFreesThePreviousOne)
{
	const struct {
		PreviousCwd previous;
		std::vector<std::string> left; ///< The "$cwd" strings afterwards.
	} cases[] = {
		{ PreviousCwd::KEEP, { "/new", "/old" } },
		{ PreviousCwd::FREE, { "/new" } },
	};
	for (const auto &c : cases) {
		StartUpRecord record;
		// The first call stores "/old", so the second call has a previous string to keep or free.
		// With KEEP, "/old" stays a child of the namespace beside "/new"; with FREE, only "/new"
		// is left.
		ASSERT_EQ(set_guest_cwd(record.get(), "/old", PreviousCwd::KEEP), 0);
		char path[] = "/new";
		ASSERT_EQ(set_guest_cwd(record.get(), path, c.previous), 0);
		// A copy, not the caller's text.
		EXPECT_NE(record->fs->cwd, path);
		EXPECT_STREQ(record->fs->cwd, "/new");
		EXPECT_STREQ(talloc_get_name(record->fs->cwd), "$cwd");
		EXPECT_EQ(talloc_parent(record->fs->cwd), record->fs);
		std::vector<std::string> left = cwd_strings(record.get());
		// Sorted because the order in which talloc reports children is not part of what is
		// checked.
		std::sort(left.begin(), left.end());
		EXPECT_EQ(left, c.left);
	}
}

} // namespace
