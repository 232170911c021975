#ifndef BRISEL_LAYER_TERMINAL_H
#define BRISEL_LAYER_TERMINAL_H

#include <cstdint>

#include "contract/view.h"
#include "layer/trap.h"

// --tcsetsf2tcsets and --tcsetsf2tcsetsw (the view's VIEW_TCSETSF2TCSETS):
// the terminal request TCSETSF, which flushes pending input, is made as
// the request the view names (TCSETS, or TCSETSW). The filter traps ioctl
// only with the option, and only for TCSETSF (trap_table.cc). Free of
// state; also linked into the tests.

/// The terminal request TCSETSF, the same on every machine (asm-generic).
inline constexpr uint32_t TERMINAL_TCSETSF = 0x5404;

/// The request the kernel is to get for the program's `request`: the view's
/// substitute for TCSETSF when the view carries the option, else `request`.
[[nodiscard]] uint32_t terminal_request(const View *view, uint32_t request);

/// The trapped ioctl `call` made through the gate with its request (the
/// low 32 bits of its second argument, as the kernel reads it) passed
/// through terminal_request. Returns the kernel's result.
[[nodiscard]] long terminal_ioctl(const View *view, const TrapCall &call);

#endif
