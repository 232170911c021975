/*
 * Tests peek_reg, which reads a register role such as a system call argument or the stack pointer
 * from one of a tracee's saved register sets. Each version indexes its own set of 18 ARM words in
 * _regs. The tests check the zero default, the role-to-word mapping for every version, and the
 * abort on an out-of-range version.
 */
#include <gtest/gtest.h>

#include "support/support.h"
#include "tracee/reg.h"
#include "tracee/tracee.h"

using testing_support::TestTracee;

namespace {

constexpr RegVersion versions[] = { CURRENT, ORIGINAL, MODIFIED, ORIGINAL_SECCOMP_REWRITE };

TEST(PeekReg, AllZeroRegisterFileGivesZeroEverywhere)
{
	TestTracee tracee;
	ASSERT_NE(tracee.get(), nullptr);
	for (RegVersion version : versions) {
		// Relies on SYSARG_NUM through STATE_FLAGS being one contiguous range of Reg values.
		for (int reg = SYSARG_NUM; reg <= STATE_FLAGS; reg++)
			EXPECT_EQ(peek_reg(tracee.get(), version, static_cast<Reg>(reg)), 0u)
				<< "version " << version << " reg " << reg;
	}
}

TEST(PeekReg, RolesFollowTheArmSystemCallConvention)
{
	TestTracee tracee;
	ASSERT_NE(tracee.get(), nullptr);
	// Every word of every version distinct: a wrong index or version shows.
	for (RegVersion version : versions) {
		// A word's value encodes its version and index. For example, index 13 in the version
		// numbered 1 holds 0x200d.
		for (word_t i = 0; i < 18; i++)
			tracee->_regs[version].uregs[i] = 0x1000 * (version + 1) + i;
	}

	struct Case {
		Reg reg;
		word_t index; // r0..r15, 16 = cpsr, 17 = orig_r0
	};
	// The first argument is read from orig_r0 (17), while r0 (0) is expected to hold the result.
	constexpr Case cases[] = {
		{ SYSARG_NUM, 7 },     { SYSARG_1, 17 },      { SYSARG_2, 1 },       { SYSARG_3, 2 },
		{ SYSARG_4, 3 },       { SYSARG_5, 4 },       { SYSARG_6, 5 },       { SYSARG_RESULT, 0 },
		{ STACK_POINTER, 13 }, { LINK_REGISTER, 14 }, { INSTR_POINTER, 15 }, { STATE_FLAGS, 16 },
	};
	for (RegVersion version : versions) {
		for (const Case &c : cases)
			EXPECT_EQ(peek_reg(tracee.get(), version, c.reg), 0x1000 * (version + 1) + c.index)
				<< "version " << version << " reg " << c.reg;
	}
}

TEST(PeekRegDeathTest, VersionOutOfRangeAborts)
{
	TestTracee tracee;
	ASSERT_NE(tracee.get(), nullptr);
	// The death message must contain the text of the failed version check.
	EXPECT_DEATH((void)peek_reg(tracee.get(), NB_REG_VERSION, SYSARG_NUM),
	             "version < NB_REG_VERSION");
}

} // namespace
