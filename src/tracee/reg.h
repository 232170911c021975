#ifndef BRISEL_TRACEE_REG_H
#define BRISEL_TRACEE_REG_H

#include "contract/arch.h"
#include "tracee/tracee.h"

/// A register named by its role in the ARM system-call convention; the
/// table in tracee/reg.cc turns it into one word of the kernel's register set.
enum Reg {
	SYSARG_NUM = 0,     ///< r7
	SYSARG_1 = 1,       ///< orig_r0: r0 itself is overwritten by the result.
	SYSARG_2 = 2,       ///< r1
	SYSARG_3 = 3,       ///< r2
	SYSARG_4 = 4,       ///< r3
	SYSARG_5 = 5,       ///< r4
	SYSARG_6 = 6,       ///< r5
	SYSARG_RESULT = 7,  ///< r0
	STACK_POINTER = 8,  ///< r13
	LINK_REGISTER = 9,  ///< r14
	INSTR_POINTER = 10, ///< r15
	STATE_FLAGS = 11,   ///< cpsr
};

/// The word that `reg` names in `version` of the tracee's register file.
/// A version not below NB_REG_VERSION is a programming error and aborts.
[[nodiscard]] word_t peek_reg(const Tracee *tracee, RegVersion version, Reg reg);

#endif
