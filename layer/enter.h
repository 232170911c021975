#ifndef BRISEL_LAYER_ENTER_H
#define BRISEL_LAYER_ENTER_H

#include <cstdint>

/// Switches to the stack at `sp` (the argument count of a prepared initial
/// stack) and jumps to `entry` with the registers a new process starts with:
/// the one that the ABI reserves for a termination function holds 0 (%rdx on
/// x86-64, r0 on ARM), and so do the others. Implemented once per
/// architecture, in enter-<architecture>.cc.
extern "C" [[noreturn]] void tslayer_enter(uintptr_t sp, uintptr_t entry);

#endif
