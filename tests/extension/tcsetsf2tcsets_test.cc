/*
 * Tests tcsetsf2tcsets: the init argument, read as an integer flag, chooses the process-wide
 * subst_cmd. Any non-zero flag gives 0x5403 (TCSETSW), and zero gives 0x5402. The record keeps no
 * config, and the value survives the record being freed.
 */
#include "extension/tcsetsf2tcsets/tcsetsf2tcsets.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <talloc.h>

#include "extension/extension_support.h"
#include "support/support.h"

using testing_support::TestTracee;

namespace {

TEST(Tcsetsf2tcsets, FlagChoosesTheRequestAndOutlivesTheRecord)
{
	TestTracee tracee;
	// The configuration pointer carries a plain number here, not a text.
	const auto flag = [](intptr_t value) { return reinterpret_cast<const char *>(value); };

	ASSERT_EQ(initialize_extension(tracee.get(), tcsetsf2tcsets_callback, flag(1)), 0);
	EXPECT_EQ(subst_cmd, 0x5403u);
	EXPECT_EQ(subst_cmd, static_cast<uint32_t>(TCSETSW));
	Extension *extension = get_extension(tracee.get(), tcsetsf2tcsets_callback);
	ASSERT_NE(extension, nullptr);
	EXPECT_EQ(extension->config, nullptr);

	// Freeing the record does not reset the global, so a later record's init is the only thing
	// that changes it.
	talloc_free(extension);
	EXPECT_EQ(subst_cmd, 0x5403u);

	ASSERT_EQ(initialize_extension(tracee.get(), tcsetsf2tcsets_callback, flag(0)), 0);
	EXPECT_EQ(subst_cmd, 0x5402u);

	// Only the initialization sets it.
	char path[] = "/x";
	EXPECT_EQ(dispatch_extension_event(tracee.get(), TRANSLATION_END,
	                                   reinterpret_cast<intptr_t>(path), 1),
	          0);
	EXPECT_EQ(subst_cmd, 0x5402u);
}

} // namespace
