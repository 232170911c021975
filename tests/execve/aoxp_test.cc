/*
 * Tests fetch_array_of_xpointers, which reads an array of 32-bit words from the tracee's memory at
 * the address held in a syscall argument. Each test writes little-endian words into pages from
 * low_memory::Pages and puts the pages' address in uregs[1] of a register set. It then calls the
 * function with SYSARG_2 and checks the entry count, the values and the talloc parents and names.
 * A count of 0 reads up to and including a NULL word; a nonzero count reads exactly that many
 * words. Under emulation an ENOSYS answer skips the test.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <talloc.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "contract/integers.h"
#include "execve/aoxp.h"
#include "execve/low_memory.h"
#include "support/support.h"
#include "tracee/tracee.h"

using low_memory::Pages;
using testing_support::TestTracee;

namespace {

/// Writes `words` little-endian at the start of `pages`.
void put_words(const Pages &pages, const std::vector<word_t> &words)
{
	// Entry i goes at byte 4*i, so {5, 0, 7} lands at offsets 0, 4 and 8, well inside one page.
	for (size_t i = 0; i < words.size(); i++)
		store_le32(pages.data() + 4 * i, words[i]);
}

TEST(FetchArrayOfXPointers, ReadsUpToAndIncludingTheNullEntry)
{
	struct Case {
		// The test appends the NULL and a trailing word itself, so an empty vector still makes a
		// one-entry array.
		std::vector<word_t> vector; // Without its NULL entry.
	};
	const Case cases[] = {
		{ {} },
		{ { 0x10000 } },
		{ { 0x10000, 0x10008, 0xfffffff0 } },
	};

	for (const Case &c : cases) {
		TestTracee tracee;
		Pages pages(1);
		ASSERT_TRUE(pages.valid());
		std::vector<word_t> words = c.vector;
		words.push_back(0);
		// Since the expected length is vector.size() + 1, this word would show up as an extra
		// entry only if reading ran past the NULL.
		words.push_back(0x12345678); // Beyond the end: never read.
		put_words(pages, words);
		tracee->_regs[CURRENT].uregs[1] = pages.address();

		ArrayOfXPointers *array = nullptr;
		const int status = fetch_array_of_xpointers(tracee.get(), &array, SYSARG_2, 0);
		if (status == -ENOSYS && testing_support::under_emulation())
			GTEST_SKIP() << "qemu-user answers ENOSYS to process_vm_readv and ptrace";
		ASSERT_EQ(status, 0);
		ASSERT_NE(array, nullptr);
		// For example, the three-word case expects 4 entries, the last being the NULL.
		ASSERT_EQ(array->length, c.vector.size() + 1);
		EXPECT_EQ(talloc_array_length(array->entries), array->length);
		for (size_t i = 0; i < array->length; i++) {
			EXPECT_EQ(array->entries[i].value, words[i]) << "entry " << i;
			// Entries hold only the values read from the tracee; local_copy stays unset.
			EXPECT_EQ(array->entries[i].local_copy, nullptr);
		}
		EXPECT_STREQ(talloc_get_name(array), "ArrayOfXPointers");
		// Entries hang under the array, and the array hangs under tracee->ctx, so freeing ctx
		// releases both.
		EXPECT_EQ(talloc_parent(array), tracee->ctx);
		EXPECT_STREQ(talloc_get_name(array->entries), "XPointer");
		EXPECT_EQ(talloc_parent(array->entries), array);
	}
}

TEST(FetchArrayOfXPointers, ReadsFromTheCurrentRegisterSetOnly)
{
	TestTracee tracee;
	Pages pages(1);
	ASSERT_TRUE(pages.valid());
	put_words(pages, { 0x4444, 0 });
	tracee->_regs[CURRENT].uregs[1] = pages.address();
	// Success here shows that only the CURRENT set is read, because a read at 0x10 would fail.
	tracee->_regs[ORIGINAL].uregs[1] = 0x10; // Would fault.

	ArrayOfXPointers *array = nullptr;
	const int status = fetch_array_of_xpointers(tracee.get(), &array, SYSARG_2, 0);
	if (status == -ENOSYS && testing_support::under_emulation())
		GTEST_SKIP() << "qemu-user answers ENOSYS to process_vm_readv and ptrace";
	ASSERT_EQ(status, 0);
	ASSERT_EQ(array->length, 2u);
	EXPECT_EQ(array->entries[0].value, 0x4444u);
}

TEST(FetchArrayOfXPointers, ExplicitCountReadsExactlyThatMany)
{
	TestTracee tracee;
	Pages pages(1);
	ASSERT_TRUE(pages.valid());
	put_words(pages, { 5, 0, 7 });
	tracee->_regs[CURRENT].uregs[1] = pages.address();

	ArrayOfXPointers *array = nullptr;
	// With a count of 3, the zero at index 1 does not end the array, so entry 2 is still read as
	// 7.
	const int status = fetch_array_of_xpointers(tracee.get(), &array, SYSARG_2, 3);
	if (status == -ENOSYS && testing_support::under_emulation())
		GTEST_SKIP() << "qemu-user answers ENOSYS to process_vm_readv and ptrace";
	ASSERT_EQ(status, 0);
	ASSERT_EQ(array->length, 3u);
	EXPECT_EQ(array->entries[2].value, 7u);
}

TEST(FetchArrayOfXPointers, LaunchSituationFailsWithSearchErrorAfterOneEntry)
{
	// The launcher's own process with an all-zero register set: the array
	// is read at address 0.
	TestTracee tracee;
	ArrayOfXPointers *array = nullptr;
	const int status = fetch_array_of_xpointers(tracee.get(), &array, SYSARG_2, 0);
	if (status == -ENOSYS && testing_support::under_emulation())
		GTEST_SKIP() << "qemu-user answers ENOSYS to process_vm_readv and ptrace";
	EXPECT_EQ(status, -ESRCH);
	// Stored before the read, and left in the temporary context.
	ASSERT_NE(array, nullptr);
	EXPECT_EQ(talloc_parent(array), tracee->ctx);
	// Room for one entry was allocated before the first read failed, yet no entry is counted.
	EXPECT_EQ(talloc_array_length(array->entries), 1u);
	EXPECT_EQ(array->length, 0u);
}

TEST(FetchArrayOfXPointers, FaultAfterSomeEntriesKeepsThem)
{
	TestTracee tracee;
	Pages pages(2);
	ASSERT_TRUE(pages.valid());
	const size_t page = low_memory::page_size();
	// Unmapping the second page makes any read that crosses the first page's end fault.
	ASSERT_EQ(munmap(pages.data() + page, page), 0);
	// Two non-NULL words at the very end of the page, no NULL after them.
	store_le32(pages.data() + page - 8, 0x1111);
	store_le32(pages.data() + page - 4, 0x2222);
	// Starting 8 bytes before the page end leaves exactly two readable words, so the third read
	// hits the unmapped page.
	tracee->_regs[CURRENT].uregs[1] = static_cast<word_t>(pages.address() + page - 8);

	ArrayOfXPointers *array = nullptr;
	const int status = fetch_array_of_xpointers(tracee.get(), &array, SYSARG_2, 0);
	if (status == -ENOSYS && testing_support::under_emulation())
		GTEST_SKIP() << "qemu-user answers ENOSYS to process_vm_readv and ptrace";
	// The third read faults in process_vm_readv; ptrace on oneself answers ESRCH.
	EXPECT_EQ(status, -ESRCH);
	ASSERT_NE(array, nullptr);
	// Entries read before the failure are kept in the array and counted.
	ASSERT_EQ(array->length, 2u);
	EXPECT_EQ(array->entries[0].value, 0x1111u);
	EXPECT_EQ(array->entries[1].value, 0x2222u);
}

} // namespace
