/*
 * Tests that memfd_callback's EXTENSION_INIT stores a MemfdConfig named "Config" under the
 * extension record, with its own copy of the pattern text, also owned by the record. A missing
 * pattern leaves the field null, and a failed allocation makes the attach return -1 with no config
 * stored.
 */
#include "extension/memfd/memfd.h"

#include <gtest/gtest.h>
#include <talloc.h>

#include "extension/extension_support.h"
#include "support/support.h"

using testing_support::limit_talloc_memory;
using testing_support::TestTracee;

namespace {

TEST(Memfd, KeepsACopyOfThePatternUnderItsRecord)
{
	TestTracee tracee;
	char pattern[] = "/dev/shm/*";
	ASSERT_EQ(initialize_extension(tracee.get(), memfd_callback, pattern), 0);

	Extension *extension = get_extension(tracee.get(), memfd_callback);
	ASSERT_NE(extension, nullptr);
	ASSERT_NE(extension->config, nullptr);
	EXPECT_STREQ(talloc_get_name(extension->config), "Config");
	EXPECT_EQ(talloc_parent(extension->config), extension);

	const auto *config = static_cast<const MemfdConfig *>(extension->config);
	ASSERT_NE(config->pattern, nullptr);
	// A separate pointer shows the text was copied. Changing the caller's buffer below then proves
	// the copy is independent.
	EXPECT_NE(config->pattern, pattern);
	pattern[0] = 'X';
	EXPECT_STREQ(config->pattern, "/dev/shm/*");
	EXPECT_EQ(talloc_parent(config->pattern), extension);
}

TEST(Memfd, MissingPatternLeavesItEmpty)
{
	TestTracee tracee;
	ASSERT_EQ(initialize_extension(tracee.get(), memfd_callback, nullptr), 0);
	Extension *extension = get_extension(tracee.get(), memfd_callback);
	ASSERT_NE(extension, nullptr);
	ASSERT_NE(extension->config, nullptr);
	EXPECT_EQ(static_cast<const MemfdConfig *>(extension->config)->pattern, nullptr);
}

TEST(Memfd, BlockThatCannotBeAllocatedRefusesTheAttach)
{
	TestTracee tracee;
	ASSERT_EQ(initialize_extension(tracee.get(), memfd_callback, "p"), 0);
	Extension *extension = get_extension(tracee.get(), memfd_callback);
	ASSERT_NE(extension, nullptr);

	// A memory limit on the record makes the block's allocation fail.
	extension->config = nullptr;
	limit_talloc_memory(extension, 1);
	// The callback is called directly, so only its own return value is checked, not the
	// dispatcher's.
	EXPECT_EQ(memfd_callback(extension, EXTENSION_INIT, reinterpret_cast<intptr_t>("q"), 0), -1);
	EXPECT_EQ(extension->config, nullptr);
}

} // namespace
