/*
 * Tests the tracee registry: the global list `tracees`, the sequence counter `next_vpid`,
 * get_tracee and new_dummy_tracee. get_tracee is expected to create listed records at the head
 * with the next sequence number, or to find an existing record without creating one. Freeing a
 * record with talloc is expected to unlink it from any position, keeping each record's back-link
 * pointing at the forward pointer that leads to it. Each test compares the list against a snapshot
 * taken at its start, so records left by other tests do not matter.
 */
#include "tracee/tracee.h"

#include <gtest/gtest.h>
#include <talloc.h>

#include <vector>

#include "support/support.h"

namespace {

// Process ids that no other test uses for its records.
constexpr pid_t PID_A = 900001;
constexpr pid_t PID_B = 900002;
constexpr pid_t PID_C = 900003;
constexpr pid_t PID_UNKNOWN = 900099;

// Returns the listed records from the head onwards, in list order.
std::vector<Tracee *> listed()
{
	std::vector<Tracee *> records;
	for (Tracee *tracee = tracees; tracee != nullptr; tracee = tracee->link.next)
		records.push_back(tracee);
	return records;
}

/// Checks that every back-link designates the forward pointer that leads to
/// its record.
void expect_consistent_links()
{
	// The head's back-link must point at `tracees` itself, and each later record's back-link must
	// point at the previous record's `next` field.
	Tracee **expected = &tracees;
	for (Tracee *tracee = tracees; tracee != nullptr; tracee = tracee->link.next) {
		EXPECT_EQ(tracee->link.prev, expected);
		expected = &tracee->link.next;
	}
}

// Compares byte by byte, so padding counts as well as fields.
bool all_zero(const void *data, size_t size)
{
	const auto *bytes = static_cast<const unsigned char *>(data);
	for (size_t i = 0; i < size; i++) {
		if (bytes[i] != 0)
			return false;
	}
	return true;
}

TEST(GetTracee, CreatesAListedRecordWithTheNextSequenceNumber)
{
	const std::vector<Tracee *> before = listed();
	const uint64_t counter = next_vpid;

	// Passing no current record and true for creation asks for a new listed record.
	Tracee *tracee = get_tracee(nullptr, PID_A, true);
	ASSERT_NE(tracee, nullptr);
	EXPECT_EQ(tracee->pid, PID_A);
	EXPECT_EQ(tracee->vpid, counter);
	EXPECT_EQ(next_vpid, counter + 1);
	EXPECT_EQ(tracees, tracee);
	EXPECT_EQ(listed().size(), before.size() + 1);
	expect_consistent_links();

	// A top-level talloc object named after its type, with its temporary
	// context and an empty namespace as children, and nothing else set.
	EXPECT_STREQ(talloc_get_name(tracee), "Tracee");
	EXPECT_EQ(talloc_parent(tracee), nullptr);
	ASSERT_NE(tracee->ctx, nullptr);
	EXPECT_EQ(talloc_parent(tracee->ctx), tracee);
	ASSERT_NE(tracee->fs, nullptr);
	EXPECT_STREQ(talloc_get_name(tracee->fs), "FileSystemNameSpace");
	EXPECT_EQ(talloc_parent(tracee->fs), tracee);
	EXPECT_TRUE(all_zero(tracee->fs, sizeof(*tracee->fs)));
	EXPECT_FALSE(tracee->kill_on_exit);
	EXPECT_TRUE(all_zero(tracee->_regs, sizeof(tracee->_regs)));
	EXPECT_EQ(tracee->glue_type, 0);
	EXPECT_EQ(tracee->load_info, nullptr);
	EXPECT_EQ(tracee->verbose, 0);
	EXPECT_EQ(tracee->exe, nullptr);
	EXPECT_EQ(tracee->qemu, nullptr);
	EXPECT_EQ(tracee->glue, nullptr);
	EXPECT_EQ(tracee->extensions, nullptr);
	EXPECT_EQ(tracee->tool_name, nullptr);

	talloc_free(tracee);
	EXPECT_EQ(listed(), before);
	// Freeing the record does not take its number back from the counter.
	EXPECT_EQ(next_vpid, counter + 1) << "sequence numbers are never reused";
}

TEST(GetTracee, NewestRecordFirst)
{
	const std::vector<Tracee *> before = listed();
	const uint64_t counter = next_vpid;

	Tracee *a = get_tracee(nullptr, PID_A, true);
	Tracee *b = get_tracee(nullptr, PID_B, true);
	Tracee *c = get_tracee(nullptr, PID_C, true);
	ASSERT_TRUE(a != nullptr && b != nullptr && c != nullptr);
	EXPECT_EQ(a->vpid, counter);
	EXPECT_EQ(b->vpid, counter + 1);
	EXPECT_EQ(c->vpid, counter + 2);

	// Records created as a, b, c are listed as c, b, a, ahead of whatever was listed before.
	std::vector<Tracee *> expected = { c, b, a };
	expected.insert(expected.end(), before.begin(), before.end());
	EXPECT_EQ(listed(), expected);
	expect_consistent_links();

	talloc_free(c);
	talloc_free(b);
	talloc_free(a);
	EXPECT_EQ(listed(), before);
}

TEST(GetTracee, FreeingUnlinksFromAnyPosition)
{
	const std::vector<Tracee *> before = listed();
	Tracee *a = get_tracee(nullptr, PID_A, true);
	Tracee *b = get_tracee(nullptr, PID_B, true);
	Tracee *c = get_tracee(nullptr, PID_C, true);
	ASSERT_TRUE(a != nullptr && b != nullptr && c != nullptr);

	talloc_free(b); // middle
	std::vector<Tracee *> expected = { c, a };
	expected.insert(expected.end(), before.begin(), before.end());
	EXPECT_EQ(listed(), expected);
	expect_consistent_links();

	talloc_free(c); // head
	// After the head c is freed, the remaining expected order is a and then the records listed
	// before.
	expected.erase(expected.begin());
	EXPECT_EQ(listed(), expected);
	expect_consistent_links();

	talloc_free(a); // last one created
	EXPECT_EQ(listed(), before);
	expect_consistent_links();
}

TEST(GetTracee, FindsRecordsWithoutCreating)
{
	Tracee *a = get_tracee(nullptr, PID_A, true);
	Tracee *b = get_tracee(nullptr, PID_B, true);
	ASSERT_TRUE(a != nullptr && b != nullptr);
	// The counter is read after both creations, so any lookup that created a record would show as
	// a change.
	const uint64_t counter = next_vpid;
	const std::vector<Tracee *> before = listed();

	EXPECT_EQ(get_tracee(a, PID_A, false), a) << "the current record";
	EXPECT_EQ(get_tracee(a, PID_B, false), b) << "another listed record";
	EXPECT_EQ(get_tracee(nullptr, PID_A, false), a);
	// Asking for creation with a pid that is already listed returns the existing record.
	EXPECT_EQ(get_tracee(nullptr, PID_A, true), a) << "a match is never duplicated";
	EXPECT_EQ(get_tracee(a, PID_UNKNOWN, false), nullptr);
	EXPECT_EQ(get_tracee(nullptr, PID_UNKNOWN, false), nullptr);
	EXPECT_EQ(next_vpid, counter);
	EXPECT_EQ(listed(), before);

	talloc_free(a);
	talloc_free(b);
}

TEST(GetTracee, CurrentRecordNeedNotBeListed)
{
	// The /proc rules pass the record they work for; it is returned on a
	// match whether or not it is in the list.
	Tracee *dummy = new_dummy_tracee(nullptr);
	ASSERT_NE(dummy, nullptr);
	dummy->pid = PID_C;
	EXPECT_EQ(get_tracee(dummy, PID_C, false), dummy);
	talloc_free(dummy);
}

TEST(NewDummyTracee, BareUnlistedRecordUnderTheParent)
{
	void *parent = talloc_new(nullptr);
	const std::vector<Tracee *> before = listed();
	const uint64_t counter = next_vpid;

	Tracee *tracee = new_dummy_tracee(parent);
	ASSERT_NE(tracee, nullptr);
	EXPECT_EQ(talloc_parent(tracee), parent);
	EXPECT_STREQ(talloc_get_name(tracee), "Tracee");
	EXPECT_EQ(tracee->pid, 0);
	EXPECT_EQ(tracee->vpid, 0u);
	ASSERT_NE(tracee->ctx, nullptr);
	EXPECT_EQ(talloc_parent(tracee->ctx), tracee);
	ASSERT_NE(tracee->fs, nullptr);
	EXPECT_EQ(talloc_parent(tracee->fs), tracee);
	EXPECT_STREQ(talloc_get_name(tracee->fs), "FileSystemNameSpace");
	EXPECT_EQ(tracee->link.next, nullptr);
	EXPECT_EQ(tracee->link.prev, nullptr);
	EXPECT_EQ(listed(), before);
	EXPECT_EQ(next_vpid, counter);

	// Freeing an unlisted record leaves the list alone.
	talloc_free(tracee);
	EXPECT_EQ(listed(), before);
	// One block means only the parent remains; the tracee and its ctx and fs children were all
	// freed.
	EXPECT_EQ(talloc_total_blocks(parent), 1u);
	talloc_free(parent);
}

TEST(NewDummyTracee, FailureLeavesNothingAllocated)
{
	// Raise a memory limit step by step: every allocation of the three
	// fails in turn, and each failure must leave the parent as it was.
	bool failed_once = false;
	// The loop stops at the first limit that lets all allocations succeed. The upper bound only
	// ends the loop if no limit ever lets them succeed.
	for (size_t limit = 1; limit < 64 * 1024; limit++) {
		void *parent = talloc_new(nullptr);
		testing_support::limit_talloc_memory(parent, limit);
		Tracee *tracee = new_dummy_tracee(parent);
		if (tracee == nullptr) {
			failed_once = true;
			EXPECT_EQ(talloc_total_blocks(parent), 1u) << "limit " << limit;
			talloc_free(parent);
			continue;
		}
		EXPECT_NE(tracee->ctx, nullptr);
		EXPECT_NE(tracee->fs, nullptr);
		talloc_free(parent);
		break;
	}
	// Without at least one failure, the loop would have checked no failure path.
	EXPECT_TRUE(failed_once);
}

} // namespace
