#ifndef BRISEL_LAYER_JUMP_H
#define BRISEL_LAYER_JUMP_H

#include <cstdint>

// The assembly at both ends of the loader's run, once per architecture in
// jump-<architecture>.cc.

/// The loader proper, called by _start with the address of the initial
/// stack that the kernel prepared (the argument count). Never returns: it
/// ends the process or jumps into the program.
extern "C" [[noreturn]] void tslayer_start(uintptr_t *sp);

/// Switches to the stack at `sp` (the argument count of a prepared initial
/// stack) and jumps to `entry` with the registers a new process starts with:
/// the one that the ABI reserves for a termination function holds 0 (%rdx on
/// x86-64, r0 on ARM), and so do the others.
extern "C" [[noreturn]] void tslayer_enter(uintptr_t sp, uintptr_t entry);

#endif
