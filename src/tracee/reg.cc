#include "tracee/reg.h"

#include <cstddef>
#include <string_view>

#include <cassert>

namespace {

/// Index in ArmUserRegs::uregs of each Reg, in Reg order.
constexpr size_t reg_offsets[] = {
	7,  // SYSARG_NUM
	17, // SYSARG_1
	1,  // SYSARG_2
	2,  // SYSARG_3
	3,  // SYSARG_4
	4,  // SYSARG_5
	5,  // SYSARG_6
	0,  // SYSARG_RESULT
	13, // STACK_POINTER
	14, // LINK_REGISTER
	15, // INSTR_POINTER
	16, // STATE_FLAGS
};

static_assert(std::size(reg_offsets) == STATE_FLAGS + 1);

} // namespace

word_t peek_reg(const Tracee *tracee, RegVersion version, Reg reg)
{
	assert(version < NB_REG_VERSION);
	assert(static_cast<size_t>(reg) < std::size(reg_offsets));
	return tracee->_regs[version].uregs[reg_offsets[reg]];
}
