#include <gtest/gtest.h>

#include "support/support.h"

using testing_support::run;

TEST(StartUp, NoArgumentsPrintsOnlyTheHint)
{
	const auto result = run({ BRISEL_EXE });
	EXPECT_EQ(result.status, 1);
	EXPECT_EQ(result.out, "");
	EXPECT_EQ(result.err, "fatal error: see `brisel --help`.\n");
}
