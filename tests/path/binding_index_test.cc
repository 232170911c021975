// The lookups walk a compact index of each binding list instead of the
// records. These tests hold the index to the documented rule (the first
// member of the list whose key compares equal to or as an ancestor of the
// path), and check that it follows every change of the lists.

#include <gtest/gtest.h>
#include <talloc.h>

#include <string>
#include <vector>

#include "path/binding.h"
#include "path/path.h"
#include "path/path_support.h"
#include "tracee/tracee.h"

using testing_support::TestTracee;

namespace {

/// The documented rule, by walking the records themselves.
const Binding *covering_member(const Tracee *tracee, Side side, const char *path)
{
	const Bindings *list = side == GUEST ? tracee->fs->bindings.guest : tracee->fs->bindings.host;
	for (const Binding *member = first_binding(list); member != nullptr;
	     member = next_binding(list, member)) {
		const BindingPath &key = side == GUEST ? member->guest : member->host;
		const Comparison comparison = compare_paths2(key.path, key.length, path, strlen(path));
		if (comparison == PATHS_ARE_EQUAL || comparison == PATH1_IS_PREFIX)
			return member;
	}
	return nullptr;
}

std::string guest_of(const Binding *binding)
{
	return binding != nullptr ? binding->guest.path : "(none)";
}

class BindingIndexTest : public path_support::PathTest {
protected:
	BindingIndexTest()
	{
		EXPECT_EQ(tracee_.bind(root_.path()), 0);
		// Keys sharing their first eight bytes, keys of exactly eight bytes,
		// one with a trailing slash, a deep one.
		for (const char *guest : { "/data/app", "/data/apple", "/data/app/lib", "/system", "/sys",
		                           "/sdcard/", "/a", "/ab", "/usr/lib/x86_64-linux-gnu/deep" })
			EXPECT_NE(insort_binding3(tracee_, tracee_->ctx, (std::string("/h") + guest).c_str(), guest),
			          nullptr);
	}

	TestTracee tracee_;
};

TEST_F(BindingIndexTest, LookupMatchesTheListRule)
{
	for (const char *path :
	     { "/", "/data", "/data/", "/data/app", "/data/app/", "/data/app/x", "/data/apple", "/data/apples",
	       "/data/app/lib", "/data/app/lib/y", "/data/app/libz", "/data/ap", "/system", "/system/bin", "/sys",
	       "/sys/x", "/sy", "/sdcard", "/sdcard/", "/sdcard/DCIM", "/a", "/a/", "/ab", "/abc", "/a/b/c",
	       "/usr/lib/x86_64-linux-gnu/deep", "/usr/lib/x86_64-linux-gnu/dee", "/usr/lib/x86_64-linux-gnu/deep/er",
	       "/usr/lib/x86_64-linux-gnu/deeper", "/usr/lib" }) {
		const Binding *expected = covering_member(tracee_, GUEST, path);
		ASSERT_NE(expected, nullptr) << path;
		EXPECT_EQ(get_binding(tracee_, GUEST, path), expected)
			<< path << ": got " << guest_of(get_binding(tracee_, GUEST, path)) << ", want "
			<< guest_of(expected);
	}
	// Spot checks of the rule itself.
	EXPECT_EQ(guest_of(get_binding(tracee_, GUEST, "/data/app/lib/y")), "/data/app/lib");
	EXPECT_EQ(guest_of(get_binding(tracee_, GUEST, "/data/apples")), "/");
	EXPECT_EQ(guest_of(get_binding(tracee_, GUEST, "/sdcard")), "/sdcard/");
	EXPECT_EQ(guest_of(get_binding(tracee_, GUEST, "/abc")), "/");
}

TEST_F(BindingIndexTest, HostSideMatchesTheListRule)
{
	for (const char *path : { "/h/data/app/x", "/h/data/apple", "/h/sys", "/h/sdcard/x", "/h/a/b", "/h/abc",
	                          "/elsewhere" }) {
		const Binding *expected = covering_member(tracee_, HOST, path);
		EXPECT_EQ(get_binding(tracee_, HOST, path), expected) << path;
	}
	EXPECT_EQ(guest_of(get_binding(tracee_, HOST, "/h/data/apple/z")), "/data/apple");
	// Inside the guest root nothing host-side applies.
	EXPECT_EQ(get_binding(tracee_, HOST, (root_.path() + "/data/app").c_str()), nullptr);
}

TEST_F(BindingIndexTest, FollowsInsertionAndRemoval)
{
	EXPECT_EQ(guest_of(get_binding(tracee_, GUEST, "/data/app/x/y")), "/data/app");
	EXPECT_EQ(get_binding(tracee_, HOST, "/h2/data/app/x/y"), nullptr);

	Binding *added = insort_binding3(tracee_, tracee_->ctx, "/h2/data/app/x", "/data/app/x");
	ASSERT_NE(added, nullptr);
	EXPECT_EQ(get_binding(tracee_, GUEST, "/data/app/x/y"), added);
	EXPECT_EQ(get_binding(tracee_, HOST, "/h2/data/app/x/y"), added);

	// A binding of the same guest path replaces the earlier one.
	Binding *replacing = insort_binding3(tracee_, tracee_->ctx, "/h3/x", "/data/app/x");
	ASSERT_NE(replacing, nullptr);
	EXPECT_EQ(get_binding(tracee_, GUEST, "/data/app/x/y"), replacing);
	EXPECT_EQ(get_binding(tracee_, HOST, "/h2/data/app/x/y"), nullptr);

	remove_binding_from_all_lists(tracee_, replacing);
	EXPECT_EQ(guest_of(get_binding(tracee_, GUEST, "/data/app/x/y")), "/data/app");
	EXPECT_EQ(get_binding(tracee_, HOST, "/h3/x/y"), nullptr);

	char path[PATH_MAX] = "/data/app/x/y";
	EXPECT_EQ(substitute_binding(tracee_, GUEST, path), 1);
	EXPECT_STREQ(path, "/h/data/app/x/y");
}

TEST_F(BindingIndexTest, ReleasedListsLeaveNoIndexBehind)
{
	ASSERT_NE(get_binding(tracee_, GUEST, "/data"), nullptr);
	ASSERT_NE(tracee_->fs->bindings.guest->index, nullptr);
	talloc_free(tracee_->fs->bindings.guest);
	EXPECT_EQ(tracee_->fs->bindings.guest, nullptr);
}

} // namespace
