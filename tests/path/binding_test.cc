/*
 * Tests a tracee's bindings. new_binding checks a host path and queues the binding in a pending
 * list. initialize_bindings canonicalizes each guest location through the guest root and moves the
 * bindings into a guest list and a host list. get_binding, get_path_binding and substitute_binding
 * then map paths between the two sides. The tests cover list order (contained keys first, the root
 * last), replacement by the same guest location, warnings on stderr, refused paths, and release of
 * lists and bindings through talloc.
 */
#include "path/binding.h"

#include <gtest/gtest.h>
#include <talloc.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "path/path_support.h"
#include "support/support.h"
#include "tracee/tracee.h"

using path_support::guest_list;
using path_support::host_list;
using path_support::pending_list;
using testing_support::CapturedFd;
using testing_support::make_dirs;
using testing_support::make_link;
using testing_support::ScopedCwd;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::TestTracee;
using testing_support::write_file;

namespace {

using Bindings_ = std::vector<std::string>;

class BindingTest : public path_support::PathTest {};

// With "/" as guest root, host and guest paths coincide: host_differs is false, substitution
// returns 0 and leaves the path, and every path belongs to the guest filesystem.
TEST_F(BindingTest, DefaultRootIsTheHostRoot)
{
	TestTracee tracee;
	ASSERT_EQ(tracee.bind("/"), 0);
	EXPECT_STREQ(get_root(tracee), "/");
	ASSERT_EQ(guest_list(tracee), Bindings_{ "/:/" });
	EXPECT_FALSE(first_binding(tracee->fs->bindings.guest)->host_differs);
	// Initialization empties the pending list down to a null head.
	EXPECT_EQ(tracee->fs->bindings.pending, nullptr);

	char path[PATH_MAX] = "/etc/passwd";
	EXPECT_EQ(substitute_binding(tracee, GUEST, path), 0);
	EXPECT_STREQ(path, "/etc/passwd");
	EXPECT_EQ(substitute_binding(tracee, HOST, path), 0);
	EXPECT_STREQ(path, "/etc/passwd");
	EXPECT_TRUE(belongs_to_guestfs(tracee, "/anything"));
}

// Before initialization, get_root finds the root only once a binding of "/" is pending. A binding
// of "/mnt" alone gives nothing.
TEST_F(BindingTest, RootBeforeInitializationComesFromThePendingList)
{
	TestTracee tracee;
	EXPECT_EQ(get_root(nullptr), nullptr);
	EXPECT_EQ(get_root(tracee), nullptr);

	make_dirs(in_root("mnt"));
	ASSERT_NE(new_binding(tracee, "/tmp", "/mnt", true), nullptr);
	EXPECT_EQ(get_root(tracee), nullptr);

	ASSERT_NE(new_binding(tracee, root_.path().c_str(), "/", true), nullptr);
	EXPECT_EQ(std::string(get_root(tracee)), root_.path());
	EXPECT_TRUE(belongs_to_guestfs(tracee, in_root("etc").c_str()));
	EXPECT_TRUE(belongs_to_guestfs(tracee, root_.path().c_str()));
	// The root's text followed by "x" is a sibling, not a path inside the root, so it is outside.
	EXPECT_FALSE(belongs_to_guestfs(tracee, (root_.path() + "x").c_str()));
	EXPECT_FALSE(belongs_to_guestfs(tracee, "/"));
}

// Trace: "/" goes after "/a" because it contains it. "/a/b", "/c", "/a/b/c" and "/ab" each contain
// no earlier member, so each goes to the front. "/ab" shares text with "/a" but is not below it.
TEST_F(BindingTest, PendingListKeepsDeepestFirstAndTheRootLast)
{
	TempDir host;
	TestTracee tracee;
	const char *h = host.path().c_str();
	ASSERT_NE(new_binding(tracee, h, "/a", true), nullptr);
	ASSERT_NE(new_binding(tracee, root_.path().c_str(), "/", true), nullptr);
	ASSERT_NE(new_binding(tracee, h, "/a/b", true), nullptr);
	ASSERT_NE(new_binding(tracee, h, "/c", true), nullptr);
	ASSERT_NE(new_binding(tracee, h, "/a/b/c", true), nullptr);
	ASSERT_NE(new_binding(tracee, h, "/ab", true), nullptr);

	// Each lands right after the last member it contains, else in front.
	const std::string x = host.path() + ":";
	EXPECT_EQ(pending_list(tracee), (Bindings_{ x + "/ab", x + "/a/b/c", x + "/c", x + "/a/b",
	                                            x + "/a", root_.path() + ":/" }));
}

// The sdcard binding and its Download child give a three-level nesting, so lookups must prefer the
// deepest covering binding.
TEST_F(BindingTest, NestedBindingsAreFoundDeepestFirst)
{
	TempDir sdcard;
	make_dirs(sdcard / "Download");
	make_dirs(in_root("mnt/sd/dl"));
	TestTracee tracee;
	ASSERT_EQ(tracee.bind(root_.path(),
	                      { { sdcard.path(), "/mnt/sd" }, { sdcard / "Download", "/mnt/sd/dl" } }),
	          0);

	const std::string r = root_.path();
	const std::string s = sdcard.path();
	EXPECT_EQ(guest_list(tracee),
	          (Bindings_{ s + "/Download:/mnt/sd/dl", s + ":/mnt/sd", r + ":/" }));
	EXPECT_EQ(host_list(tracee),
	          (Bindings_{ s + "/Download:/mnt/sd/dl", s + ":/mnt/sd", r + ":/" }));

	EXPECT_STREQ(get_path_binding(tracee, GUEST, "/mnt/sd/dl/x"), "/mnt/sd/dl");
	EXPECT_STREQ(get_path_binding(tracee, GUEST, "/mnt/sd/y"), "/mnt/sd");
	EXPECT_STREQ(get_path_binding(tracee, GUEST, "/mnt/sd"), "/mnt/sd");
	// Matching is by whole components, so "/mnt/sdx" is not under "/mnt/sd" and falls to the root.
	EXPECT_STREQ(get_path_binding(tracee, GUEST, "/mnt/sdx"), "/");
	EXPECT_STREQ(get_path_binding(tracee, GUEST, "/etc"), "/");
	EXPECT_EQ(std::string(get_path_binding(tracee, HOST, (s + "/Download/f").c_str())),
	          s + "/Download");
	// The root's host side is the guest root's path, not "/", so no binding covers this host path.
	EXPECT_EQ(get_path_binding(tracee, HOST, "/nowhere"), nullptr);

	char path[PATH_MAX] = "/mnt/sd/dl/x";
	EXPECT_EQ(substitute_binding(tracee, GUEST, path), 1);
	EXPECT_EQ(std::string(path), s + "/Download/x");
	EXPECT_EQ(substitute_binding(tracee, HOST, path), 1);
	EXPECT_STREQ(path, "/mnt/sd/dl/x");

	strcpy(path, "/etc");
	EXPECT_EQ(substitute_binding(tracee, GUEST, path), 1);
	EXPECT_EQ(std::string(path), r + "/etc");
	strcpy(path, "/");
	// "/" maps to the root's host path exactly, with no trailing slash added.
	EXPECT_EQ(substitute_binding(tracee, GUEST, path), 1);
	EXPECT_EQ(std::string(path), r);
}

// Although the parent directory is bound at /host-data, a host path inside the guest root is not
// mapped back through that binding. Lookup returns null, substitution fails with -ENOENT and
// leaves the path. A path in the parent outside the root does map.
TEST_F(BindingTest, HostPathsInsideTheGuestRootAreNotMappedThroughOtherBindings)
{
	// Guest root <dir>/rootfs, and its parent <dir> bound at /host-data.
	TempDir data;
	make_dirs(data / "rootfs/etc");
	make_dirs(data / "rootfs/host-data");
	TestTracee tracee;
	ASSERT_EQ(tracee.bind(data / "rootfs", { { data.path(), "/host-data" } }), 0);

	char path[PATH_MAX];
	strcpy(path, (data / "rootfs/etc").c_str());
	EXPECT_EQ(get_binding(tracee, HOST, path), nullptr);
	EXPECT_EQ(substitute_binding(tracee, HOST, path), -ENOENT);
	EXPECT_EQ(std::string(path), data / "rootfs/etc");

	strcpy(path, (data / "other").c_str());
	EXPECT_EQ(substitute_binding(tracee, HOST, path), 1);
	EXPECT_STREQ(path, "/host-data/other");
}

TEST_F(BindingTest, SameGuestLocationTwiceKeepsTheLaterOne)
{
	TempDir first;
	TempDir second;
	make_dirs(in_root("x"));
	for (const bool ignore : { false, true }) {
		SCOPED_TRACE(ignore ? "ignoring" : "warning");
		// The warning is silenced when the variable is set, and shown when it is unset.
		ScopedEnv setting("GORVE_IGNORE_MISSING_BINDINGS", ignore ? "1" : nullptr);
		TestTracee tracee(1);
		ASSERT_NE(new_binding(tracee, root_.path().c_str(), "/", true), nullptr);
		ASSERT_NE(new_binding(tracee, first.path().c_str(), "/x", true), nullptr);

		CapturedFd capture(2);
		ASSERT_NE(new_binding(tracee, second.path().c_str(), "/x", true), nullptr);
		EXPECT_EQ(capture.finish(), ignore ? ""
		                                   : "brisel warning: both '" + first.path() + "' and '" +
		                                         second.path() +
		                                         "' are bound to '/x', only the last "
		                                         "binding is active.\n");
		// In both settings the later binding takes the place of the earlier one in the pending
		// list.
		EXPECT_EQ(pending_list(tracee), (Bindings_{ second.path() + ":/x", root_.path() + ":/" }));
	}
}

// Both texts are pending because they differ, and canonicalization turns both into "/x".
TEST_F(BindingTest, SameGuestLocationAfterCanonicalizationKeepsTheOneInitializedLast)
{
	TempDir first;
	TempDir second;
	make_dirs(in_root("x"));
	TestTracee tracee(0);
	// Different texts, the same canonical guest location: "/x/." comes
	// first in the pending list, so it is initialized last.
	ASSERT_EQ(tracee.bind(root_.path(), { { first.path(), "/x/." }, { second.path(), "/x" } }), 0);
	// The binding initialized later replaces the other on the guest side, and the replaced one
	// leaves the host list too.
	EXPECT_EQ(guest_list(tracee), (Bindings_{ first.path() + ":/x", root_.path() + ":/" }));
	EXPECT_EQ(host_list(tracee), (Bindings_{ first.path() + ":/x", root_.path() + ":/" }));
}

// Two bindings of one host path are both kept. On the host side a new member with an equal key
// goes after the existing one, so the one initialized first is found.
TEST_F(BindingTest, SameHostPathTwiceKeepsBothAndTheFirstInitializedWins)
{
	TempDir host;
	make_dirs(in_root("x"));
	make_dirs(in_root("y"));
	TestTracee tracee;
	ASSERT_EQ(tracee.bind(root_.path(), { { host.path(), "/x" }, { host.path(), "/y" } }), 0);

	const std::string h = host.path();
	EXPECT_EQ(guest_list(tracee), (Bindings_{ h + ":/y", h + ":/x", root_.path() + ":/" }));
	// /x was initialized first (the pending list is walked from its end).
	EXPECT_EQ(host_list(tracee), (Bindings_{ h + ":/x", h + ":/y", root_.path() + ":/" }));

	char path[PATH_MAX];
	strcpy(path, (host / "f").c_str());
	// The host file resolves through "/x", the host-side member found first.
	EXPECT_EQ(substitute_binding(tracee, HOST, path), 1);
	EXPECT_STREQ(path, "/x/f");
}

// Guest locations are resolved inside the guest root. The absolute link /abs leads to /real, and
// "rel/../sub/./x" becomes /real/sub/x. With the trailing '!' the final link is not followed, so
// the binding lands at /final, not /real.
TEST_F(BindingTest, GuestLocationsAreCanonicalizedThroughTheGuestRoot)
{
	TempDir host;
	make_dirs(in_root("real/sub"));
	make_link("/real", in_root("abs"));
	make_link("real/sub", in_root("rel"));
	make_link("real", in_root("final"));
	TestTracee tracee;
	ASSERT_EQ(tracee.bind(root_.path(), { { host.path(), "/abs/sub/" },
	                                      { host.path(), "/rel/../sub/./x" },
	                                      { host.path(), "/final!" } }),
	          0);

	const std::string h = host.path();
	// Each binding comes before any member it contains, and the root comes last.
	EXPECT_EQ(guest_list(tracee), (Bindings_{ h + ":/final", h + ":/real/sub/x", h + ":/real/sub",
	                                          root_.path() + ":/" }));
	// The final link itself was replaced by nothing: it still exists.
	struct stat status;
	ASSERT_EQ(lstat(in_root("final").c_str(), &status), 0);
	EXPECT_TRUE(S_ISLNK(status.st_mode));
}

// The guest location passes through the symlink "shortcut" inside the outer host directory.
// Because /mnt/outer is bound, the link resolves to "deep" there, and the inner binding is placed
// at /mnt/outer/deep.
TEST_F(BindingTest, BindingInsideABoundDirectoryIsResolvedThroughIt)
{
	TempDir outer;
	TempDir inner;
	make_dirs(outer / "deep");
	make_link("deep", outer / "shortcut");
	make_dirs(in_root("mnt/outer"));
	TestTracee tracee;
	ASSERT_EQ(tracee.bind(root_.path(), { { outer.path(), "/mnt/outer" },
	                                      { inner.path(), "/mnt/outer/shortcut" } }),
	          0);
	EXPECT_EQ(guest_list(tracee), (Bindings_{ inner.path() + ":/mnt/outer/deep",
	                                          outer.path() + ":/mnt/outer", root_.path() + ":/" }));
}

// The last binding has no guest text, so its guest location is the root's host path typed as a
// guest path.
TEST_F(BindingTest, VerboseListingEndsWithTheRoot)
{
	TempDir host;
	make_dirs(host / "b");
	make_dirs(in_root("a"));
	TestTracee tracee(1);
	ASSERT_NE(new_binding(tracee, root_.path().c_str(), "/", true), nullptr);
	ASSERT_NE(new_binding(tracee, host.path().c_str(), "/a", true), nullptr);
	ASSERT_NE(new_binding(tracee, "/", "/a/b", true), nullptr);
	ASSERT_NE(new_binding(tracee, root_.path().c_str(), nullptr, true), nullptr);
	// That guest location must exist inside the guest root, so it is created there before
	// initialization.
	make_dirs(in_root(root_.path().substr(1)));

	CapturedFd capture(2);
	ASSERT_EQ(initialize_bindings(tracee), 0);
	// A binding whose guest path equals its host path is listed once.
	EXPECT_EQ(capture.finish(), "brisel info: binding = " + root_.path() + "\n" +
	                                "brisel info: binding = /:/a/b\n" +
	                                "brisel info: binding = " + host.path() + ":/a\n" +
	                                "brisel info: binding = " + root_.path() + ":/\n");
}

// A tracee made with 0 writes nothing to stderr during binding.
TEST_F(BindingTest, NothingIsListedBelowVerbosityOne)
{
	TestTracee tracee(0);
	CapturedFd capture(2);
	ASSERT_EQ(tracee.bind(root_.path()), 0);
	EXPECT_EQ(capture.finish(), "");
}

// A missing host path makes new_binding return null in every case. The warning appears only when
// the path must exist and the variable is unset. Setting the variable, even to an empty string,
// silences it.
TEST_F(BindingTest, MissingHostPathIsReportedOnlyWhenItMustExist)
{
	const std::string missing = root_ / "missing";
	TestTracee tracee;
	{
		CapturedFd capture(2);
		EXPECT_EQ(new_binding(tracee, missing.c_str(), "/x", true), nullptr);
		EXPECT_EQ(capture.finish(), "brisel warning: can't sanitize binding \"" + missing +
		                                "\": No such file or directory\n");
	}
	{
		CapturedFd capture(2);
		EXPECT_EQ(new_binding(tracee, missing.c_str(), "/x", false), nullptr);
		EXPECT_EQ(capture.finish(), "");
	}
	{
		ScopedEnv setting("GORVE_IGNORE_MISSING_BINDINGS", "");
		CapturedFd capture(2);
		EXPECT_EQ(new_binding(tracee, missing.c_str(), "/x", true), nullptr);
		EXPECT_EQ(capture.finish(), "");
	}
	// Failed bindings leave nothing pending.
	EXPECT_EQ(pending_list(tracee), Bindings_{});
	// Nothing is left behind in the temporary context.
	EXPECT_EQ(talloc_total_blocks(tracee->ctx), 1u);
}

// The host text is canonicalized through the link to "real", while the defaulted guest text keeps
// "link" as typed. Each length field matches its string's size.
TEST_F(BindingTest, GuestTextDefaultsToTheHostTextAsTyped)
{
	make_dirs(root_ / "real");
	make_link("real", root_ / "link");
	TestTracee tracee;
	Binding *binding = new_binding(tracee, (root_ / "link").c_str(), nullptr, true);
	ASSERT_NE(binding, nullptr);
	EXPECT_EQ(std::string(binding->host.path), root_ / "real");
	EXPECT_EQ(binding->host.length, (root_ / "real").size());
	EXPECT_EQ(std::string(binding->guest.path), root_ / "link");
	EXPECT_EQ(binding->guest.length, (root_ / "link").size());
}

// A relative guest text is joined with the host process's current directory.
TEST_F(BindingTest, RelativeGuestLocationIsJoinedWithTheHostCurrentDirectory)
{
	TempDir host;
	ScopedCwd cwd(root_.path());
	TestTracee tracee;
	Binding *binding = new_binding(tracee, host.path().c_str(), "rel/dir", true);
	ASSERT_NE(binding, nullptr);
	EXPECT_EQ(std::string(binding->guest.path), root_ / "rel/dir");
}

TEST_F(BindingTest, TooLongGuestLocationIsRefused)
{
	// 1 + 4094 = 4095 characters; with the terminating null this reaches 4096 bytes, and
	// sanitizing reports the name as too long.
	const std::string guest = "/" + std::string(4094, 'g');
	TestTracee tracee;
	CapturedFd capture(2);
	EXPECT_EQ(new_binding(tracee, "/", guest.c_str(), true), nullptr);
	EXPECT_EQ(capture.finish(),
	          "brisel warning: can't sanitize binding \"" + guest + "\": File name too long\n");
}

// A guest location below a regular file fails with ENOTDIR during initialization. That binding is
// dropped with a warning, while initialization still returns 0 and keeps the others.
TEST_F(BindingTest, UnusableGuestLocationIsLeftOut)
{
	TempDir host;
	write_file(in_root("file"), "");
	TestTracee tracee;
	ASSERT_NE(new_binding(tracee, root_.path().c_str(), "/", true), nullptr);
	ASSERT_NE(new_binding(tracee, host.path().c_str(), "/file/x", true), nullptr);
	ASSERT_NE(new_binding(tracee, host.path().c_str(), "/ok", true), nullptr);

	CapturedFd capture(2);
	ASSERT_EQ(initialize_bindings(tracee), 0);
	EXPECT_EQ(capture.finish(), "brisel warning: sanitizing the guest path (binding) \"/file/x\": "
	                            "Not a directory\n");
	EXPECT_EQ(guest_list(tracee), (Bindings_{ host.path() + ":/ok", root_.path() + ":/" }));
	EXPECT_EQ(tracee->glue_type, 0);
}

TEST_F(BindingTest, SubstitutionThatWouldNotFitLeavesThePath)
{
	// A guest root with a long host path, and a long guest path below it.
	std::string deep = root_.path();
	// Each step adds 201 characters until the root's host path is at least 3000 long.
	while (deep.size() < 3000)
		deep += "/" + std::string(200, 'd');
	make_dirs(deep);
	TestTracee tracee;
	ASSERT_EQ(tracee.bind(deep), 0);

	const std::string guest = "/" + std::string(200, 'x') + "/" + std::string(200, 'y') + "/" +
	                          std::string(200, 'z') + "/" + std::string(200, 'w') + "/" +
	                          std::string(200, 'v') + "/" + std::string(200, 'u');
	char path[PATH_MAX];
	strcpy(path, guest.c_str());
	// The guest path has 6 × 201 = 1206 characters, so the joined host path would be over 4200
	// characters and cannot fit the PATH_MAX buffer on Linux. The path is left untouched.
	EXPECT_EQ(substitute_binding(tracee, GUEST, path), -ENAMETOOLONG);
	EXPECT_EQ(std::string(path), guest);
}

// Initialized bindings are parented to tracee->ctx and referenced by the guest and host lists, so
// freeing the whole tracee must drop all three holds.
TEST_F(BindingTest, FreeingTheTraceeReleasesEveryList)
{
	TempDir host;
	make_dirs(in_root("a"));
	TestTracee tracee;
	ASSERT_NE(new_binding(tracee, root_.path().c_str(), "/", true), nullptr);
	ASSERT_NE(new_binding(tracee, host.path().c_str(), "/a", true), nullptr);
	ASSERT_EQ(initialize_bindings(tracee), 0);

	// Each initialized binding is held by its context and both lists.
	Binding *binding = first_binding(tracee->fs->bindings.guest);
	EXPECT_EQ(talloc_reference_count(binding), 2u);
	EXPECT_EQ(talloc_parent(binding), tracee->ctx);
	// The sanitizer builds check that nothing is used after release.
	EXPECT_EQ(talloc_free(tracee.release()), 0);
}

// Freeing only the host list head unlinks each member from that list. Its HOST links become null,
// its reference count drops to the guest list's one, and the guest list stays intact.
TEST_F(BindingTest, ReleasingAListHeadUnlinksItsMembers)
{
	make_dirs(in_root("a"));
	TestTracee tracee;
	ASSERT_EQ(tracee.bind(root_.path(), { { "/", "/a" } }), 0);
	Binding *binding = first_binding(tracee->fs->bindings.host);
	ASSERT_NE(binding, nullptr);

	talloc_free(tracee->fs->bindings.host);
	EXPECT_EQ(tracee->fs->bindings.host, nullptr);
	EXPECT_EQ(binding->link[HOST].next, nullptr);
	EXPECT_EQ(binding->link[HOST].prev, nullptr);
	EXPECT_EQ(talloc_reference_count(binding), 1u);
	EXPECT_EQ(guest_list(tracee), (Bindings_{ "/:/a", root_.path() + ":/" }));
}

// insort_binding3 adds a binding straight to both lists without the pending list.
TEST_F(BindingTest, ReplacedBindingLeavesEveryList)
{
	TempDir first;
	TempDir second;
	make_dirs(in_root("x"));
	TestTracee tracee;
	ASSERT_EQ(tracee.bind(root_.path(), { { first.path(), "/x" } }), 0);
	Binding *old = first_binding(tracee->fs->bindings.guest);

	// A binding made directly into the lists replaces one of the same
	// guest path on the guest side and leaves no trace of it anywhere.
	Binding *replacement = insort_binding3(tracee, tracee->ctx, second.path().c_str(), "/x");
	ASSERT_NE(replacement, nullptr);
	// host_differs is set because the host path is not the guest path.
	EXPECT_TRUE(replacement->host_differs);
	EXPECT_EQ(guest_list(tracee), (Bindings_{ second.path() + ":/x", root_.path() + ":/" }));
	EXPECT_EQ(host_list(tracee), (Bindings_{ second.path() + ":/x", root_.path() + ":/" }));
	for (const BindingLink &link : old->link) {
		EXPECT_EQ(link.next, nullptr);
		EXPECT_EQ(link.prev, nullptr);
	}
	// The old binding is unlinked from every list and no list reference to it is left.
	EXPECT_EQ(talloc_reference_count(old), 0u);
}

// Initialization without a pending binding of "/" stops the process with a message naming
// get_root.
TEST_F(BindingTest, InitializationNeedsTheRootLast)
{
	TestTracee tracee;
	ASSERT_NE(new_binding(tracee, "/", "/x", true), nullptr);
	EXPECT_DEATH((void)initialize_bindings(tracee), "get_root");
}

} // namespace
