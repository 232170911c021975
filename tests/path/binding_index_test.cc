// The lists find insertion places and lookups through an index (order
// labels and a prefix tree of the keys). These tests hold it to the
// documented rules, written out here the plain way over a vector: a new
// member goes right after the last member its key contains (on the host
// side also one of the same key), or to the front; on the guest and pending
// sides it takes the place of a member with the same key; a lookup finds
// the first member whose key is the path or an ancestor of it. Many
// insertions, removals and lookups are compared step by step, and so is a
// list whose index cannot be allocated.

#include <gtest/gtest.h>
#include <talloc.h>

#include <random>
#include <string>
#include <vector>

#include "path/binding.h"
#include "path/path.h"
#include "path/path_support.h"
#include "support/support.h"
#include "tracee/tracee.h"

using testing_support::TestTracee;

namespace {

const char *key_of(const Binding *binding, Side side)
{
	return side == HOST ? binding->host.path : binding->guest.path;
}

/// The members of a list, in list order.
std::vector<Binding *> members(const Bindings *list)
{
	std::vector<Binding *> result;
	for (Binding *member = first_binding(list); member != nullptr;
	     member = next_binding(list, member))
		result.push_back(member);
	return result;
}

/// The documented rule of the lookups, by walking the records themselves.
const Binding *covering_member(const Tracee *tracee, Side side, const char *path)
{
	const Bindings *list = binding_list(tracee, side);
	for (const Binding *member = first_binding(list); member != nullptr;
	     member = next_binding(list, member)) {
		const Comparison comparison = compare_paths(key_of(member, side), path);
		if (comparison == PATHS_ARE_EQUAL || comparison == PATH1_IS_PREFIX)
			return member;
	}
	return nullptr;
}

/// The documented insertion into a model of a list. Returns the member the
/// new one replaced, or nullptr.
Binding *model_insert(std::vector<Binding *> &list, Side side, Binding *binding)
{
	const char *key = key_of(binding, side);
	size_t after = 0; // Members before the new one's place.
	for (size_t i = 0; i < list.size(); i++) {
		const Comparison comparison = compare_paths(key, key_of(list[i], side));
		if (comparison == PATHS_ARE_EQUAL && side != HOST) {
			// Inserted right after it, and the member leaves.
			Binding *replaced = list[i];
			list[i] = binding;
			return replaced;
		}
		if (comparison == PATHS_ARE_EQUAL || comparison == PATH1_IS_PREFIX)
			after = i + 1;
	}
	list.insert(list.begin() + static_cast<std::ptrdiff_t>(after), binding);
	return nullptr;
}

void model_remove(std::vector<Binding *> &list, const Binding *binding)
{
	std::erase(list, binding);
}

std::string guest_of(const Binding *binding)
{
	return binding != nullptr ? binding->guest.path : "(none)";
}

/// Keys that nest, share prefixes that are not ancestors ("/a" and "/ab"),
/// repeat, and carry one or two trailing slashes or a doubled one inside.
class KeyMaker {
public:
	explicit KeyMaker(unsigned seed) : random_(seed) {}

	std::string make()
	{
		static const char *const components[] = { "a", "b", "ab", "c" };
		std::string key;
		const int depth = 1 + pick(4);
		for (int i = 0; i < depth; i++) {
			key += pick(12) == 0 ? "//" : "/";
			key += components[pick(4)];
		}
		const int ending = pick(10);
		if (ending == 0)
			key += "/";
		else if (ending == 1)
			key += "//";
		return key;
	}

	int pick(int count) { return std::uniform_int_distribution<int>(0, count - 1)(random_); }

private:
	std::mt19937 random_;
};

class BindingIndexTest : public path_support::PathTest {
protected:
	BindingIndexTest()
	{
		EXPECT_EQ(tracee_.bind(root_.path()), 0);
		guest_model_ = members(tracee_->fs->bindings.guest);
		host_model_ = members(tracee_->fs->bindings.host);
	}

	/// insort_binding3 into the lists and into the models.
	Binding *add(const std::string &host, const std::string &guest)
	{
		Binding *binding = insort_binding3(tracee_, tracee_->ctx, host.c_str(), guest.c_str());
		EXPECT_NE(binding, nullptr) << host << ":" << guest;
		if (binding == nullptr)
			return nullptr;
		Binding *replaced = model_insert(guest_model_, GUEST, binding);
		if (replaced != nullptr)
			model_remove(host_model_, replaced);
		EXPECT_EQ(model_insert(host_model_, HOST, binding), nullptr);
		return binding;
	}

	void remove(Binding *binding)
	{
		remove_binding_from_all_lists(tracee_, binding);
		model_remove(guest_model_, binding);
		model_remove(host_model_, binding);
	}

	/// Whether both lists are in the documented order.
	void expect_models(const std::string &step)
	{
		EXPECT_EQ(members(tracee_->fs->bindings.guest), guest_model_) << step;
		EXPECT_EQ(members(tracee_->fs->bindings.host), host_model_) << step;
	}

	/// Whether the lookups of `path` on both sides follow the walk.
	void expect_lookups(const std::string &path)
	{
		for (const Side side : { GUEST, HOST }) {
			const Binding *expected = covering_member(tracee_, side, path.c_str());
			EXPECT_EQ(get_binding(tracee_, side, path.c_str()), expected)
				<< (side == GUEST ? "guest " : "host ") << path << ": got "
				<< guest_of(get_binding(tracee_, side, path.c_str())) << ", want "
				<< guest_of(expected);
		}
	}

	TestTracee tracee_;
	std::vector<Binding *> guest_model_;
	std::vector<Binding *> host_model_;
};

/// Keys sharing their first bytes, keys that are prefixes of others
/// without being ancestors, one with a trailing slash, a deep one.
class FixedKeysTest : public BindingIndexTest {
protected:
	FixedKeysTest()
	{
		for (const char *guest : { "/data/app", "/data/apple", "/data/app/lib", "/system", "/sys",
		                           "/sdcard/", "/a", "/ab", "/usr/lib/x86_64-linux-gnu/deep" })
			add(std::string("/h") + guest, guest);
	}
};

TEST_F(FixedKeysTest, LookupMatchesTheListRule)
{
	for (const char *path : { "/",
	                          "/data",
	                          "/data/",
	                          "/data/app",
	                          "/data/app/",
	                          "/data/app/x",
	                          "/data/apple",
	                          "/data/apples",
	                          "/data/app/lib",
	                          "/data/app/lib/y",
	                          "/data/app/libz",
	                          "/data/ap",
	                          "/system",
	                          "/system/bin",
	                          "/sys",
	                          "/sys/x",
	                          "/sy",
	                          "/sdcard",
	                          "/sdcard/",
	                          "/sdcard/DCIM",
	                          "/a",
	                          "/a/",
	                          "/ab",
	                          "/abc",
	                          "/a/b/c",
	                          "/usr/lib/x86_64-linux-gnu/deep",
	                          "/usr/lib/x86_64-linux-gnu/dee",
	                          "/usr/lib/x86_64-linux-gnu/deep/er",
	                          "/usr/lib/x86_64-linux-gnu/deeper",
	                          "/usr/lib",
	                          "//",
	                          "/data//app",
	                          "/data/app//x" }) {
		ASSERT_NE(covering_member(tracee_, GUEST, path), nullptr) << path;
		expect_lookups(path);
	}
	// Spot checks of the rule itself.
	EXPECT_EQ(guest_of(get_binding(tracee_, GUEST, "/data/app/lib/y")), "/data/app/lib");
	EXPECT_EQ(guest_of(get_binding(tracee_, GUEST, "/data/apples")), "/");
	EXPECT_EQ(guest_of(get_binding(tracee_, GUEST, "/sdcard")), "/sdcard/");
	EXPECT_EQ(guest_of(get_binding(tracee_, GUEST, "/abc")), "/");
	expect_models("fixed keys");
}

TEST_F(FixedKeysTest, HostSideMatchesTheListRule)
{
	for (const char *path : { "/h/data/app/x", "/h/data/apple", "/h/sys", "/h/sdcard/x", "/h/a/b",
	                          "/h/abc", "/elsewhere" })
		expect_lookups(path);
	EXPECT_EQ(guest_of(get_binding(tracee_, HOST, "/h/data/apple/z")), "/data/apple");
	// Inside the guest root nothing host-side applies.
	EXPECT_EQ(get_binding(tracee_, HOST, (root_.path() + "/data/app").c_str()), nullptr);
}

TEST_F(FixedKeysTest, FollowsInsertionAndRemoval)
{
	EXPECT_EQ(guest_of(get_binding(tracee_, GUEST, "/data/app/x/y")), "/data/app");
	EXPECT_EQ(get_binding(tracee_, HOST, "/h2/data/app/x/y"), nullptr);

	Binding *added = add("/h2/data/app/x", "/data/app/x");
	ASSERT_NE(added, nullptr);
	EXPECT_EQ(get_binding(tracee_, GUEST, "/data/app/x/y"), added);
	EXPECT_EQ(get_binding(tracee_, HOST, "/h2/data/app/x/y"), added);

	// A binding of the same guest path replaces the earlier one.
	Binding *replacing = add("/h3/x", "/data/app/x");
	ASSERT_NE(replacing, nullptr);
	EXPECT_EQ(get_binding(tracee_, GUEST, "/data/app/x/y"), replacing);
	EXPECT_EQ(get_binding(tracee_, HOST, "/h2/data/app/x/y"), nullptr);

	remove(replacing);
	EXPECT_EQ(guest_of(get_binding(tracee_, GUEST, "/data/app/x/y")), "/data/app");
	EXPECT_EQ(get_binding(tracee_, HOST, "/h3/x/y"), nullptr);
	expect_models("after the removal");

	char path[PATH_MAX] = "/data/app/x/y";
	EXPECT_EQ(substitute_binding(tracee_, GUEST, path), 1);
	EXPECT_STREQ(path, "/h/data/app/x/y");
}

TEST_F(FixedKeysTest, ReleasedListsLeaveNoIndexBehind)
{
	ASSERT_NE(get_binding(tracee_, GUEST, "/data"), nullptr);
	ASSERT_NE(tracee_->fs->bindings.guest->index, nullptr);
	talloc_free(tracee_->fs->bindings.guest);
	EXPECT_EQ(tracee_->fs->bindings.guest, nullptr);
}

TEST_F(BindingIndexTest, ManyInsertionsRemovalsAndLookupsFollowTheRules)
{
	for (const unsigned seed : { 1u, 2u, 3u, 4u }) {
		KeyMaker keys(seed);
		std::vector<Binding *> made;
		for (int step = 0; step < 400; step++) {
			const std::string host = keys.make();
			const std::string guest = keys.make();
			if (keys.pick(8) == 0 && !made.empty()) {
				// A member that may already have left by replacement:
				// removing it again changes nothing.
				Binding *gone = made[static_cast<size_t>(keys.pick(static_cast<int>(made.size())))];
				if (std::string(gone->guest.path) != "/")
					remove(gone);
			} else if (Binding *binding = add(host, guest); binding != nullptr) {
				made.push_back(binding);
			}
			expect_models("seed " + std::to_string(seed) + ", step " + std::to_string(step));
			if (HasFailure())
				return;
		}
		for (int i = 0; i < 300; i++) {
			expect_lookups(keys.make());
			expect_lookups(keys.make() + "/x");
		}
	}
}

TEST_F(BindingIndexTest, LongRunsAtOneEndOrBetweenTwoMembersKeepTheirOrder)
{
	// Thousands of bindings of one host path: on the host side each goes
	// right after the previous one, always before the root's, so that the
	// room between two labels runs out again and again; on the guest side
	// each goes to the front.
	for (int i = 0; i < 2000; i++)
		add("/layer", "/b/" + std::to_string(i));
	expect_models("one host path");
	// A chain, deepest first: each contains all before it and goes after
	// the last of them.
	std::string chain;
	for (int depth = 0; depth < 40; depth++)
		chain += "/d";
	for (; !chain.empty(); chain.resize(chain.size() - 2))
		add("/hd" + chain, chain);
	// A container of the first thousands, and more below one host path.
	add("/hb", "/b");
	for (int i = 0; i < 200; i++)
		add("/layer/" + std::to_string(i % 7), "/c/" + std::to_string(i));
	expect_models("containers");
	for (const char *path : { "/b/0", "/b/1999/x", "/b/2000", "/layer", "/layer/3/y", "/c/5", "/b",
	                          "/d/d/d", "/hd/d/d/d/d/x", "/d/e" })
		expect_lookups(path);
}

TEST_F(BindingIndexTest, WithoutMemoryForTheIndexTheListsAreWalked)
{
	// The namespace, which holds the list heads, their references and
	// their indexes, gets room for the references of a few dozen members
	// but not for indexes of them: an index is dropped or never made, and
	// the lists are walked. Limited from the start, before any list is
	// made, so that talloc counts every byte below it.
	TestTracee limited;
	testing_support::limit_talloc_memory(limited->fs, talloc_total_size(limited->fs) + 9000);
	ASSERT_EQ(limited.bind(root_.path()), 0);
	std::vector<Binding *> guest_model = members(limited->fs->bindings.guest);
	std::vector<Binding *> host_model = members(limited->fs->bindings.host);
	KeyMaker keys(7);
	bool unindexed = false;
	for (int step = 0; step < 150; step++) {
		Binding *binding = insort_binding3(limited, limited->ctx, keys.make().c_str(),
		                                   keys.make().c_str());
		ASSERT_NE(binding, nullptr);
		if (Binding *replaced = model_insert(guest_model, GUEST, binding); replaced != nullptr)
			model_remove(host_model, replaced);
		(void)model_insert(host_model, HOST, binding);
		ASSERT_EQ(members(limited->fs->bindings.guest), guest_model) << "step " << step;
		ASSERT_EQ(members(limited->fs->bindings.host), host_model) << "step " << step;
		unindexed = unindexed || limited->fs->bindings.guest->index == nullptr;
		for (int i = 0; i < 3; i++) {
			const std::string path = keys.make();
			for (const Side side : { GUEST, HOST })
				EXPECT_EQ(get_binding(limited, side, path.c_str()),
				          covering_member(limited, side, path.c_str()))
					<< path;
		}
	}
	EXPECT_TRUE(unindexed);
}

TEST_F(BindingIndexTest, PendingListFollowsTheRulesOnRawGuestTexts)
{
	// The pending list is keyed by the joined guest texts, links, "." and
	// ".." and the final '!' unresolved; the same guest text replaces.
	TestTracee pending;
	std::vector<Binding *> model;
	KeyMaker keys(11);
	for (int step = 0; step < 300; step++) {
		std::string guest = keys.make();
		if (keys.pick(10) == 0)
			guest += "/..";
		if (keys.pick(10) == 0)
			guest += "!";
		Binding *binding = new_binding(pending, root_.path().c_str(), guest.c_str(), true);
		ASSERT_NE(binding, nullptr) << guest;
		(void)model_insert(model, PENDING, binding);
		ASSERT_EQ(members(pending->fs->bindings.pending), model)
			<< "step " << step << ", " << guest;
	}
}

} // namespace
