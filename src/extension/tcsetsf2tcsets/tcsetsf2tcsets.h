#ifndef BRISEL_EXTENSION_TCSETSF2TCSETS_TCSETSF2TCSETS_H
#define BRISEL_EXTENSION_TCSETSF2TCSETS_TCSETSF2TCSETS_H

#include <cstdint>

#include "extension/extension.h"

/// The terminal request that replaces TCSETSF: TCSETS (0x5402) until an
/// option chooses, then TCSETS or TCSETSW (0x5403). It keeps its value for
/// the life of the process, even after the extension record is released.
extern uint32_t subst_cmd;

/// Extension callback of --tcsetsf2tcsets and --tcsetsf2tcsetsw. On
/// EXTENSION_INIT, `data1` is 0 or 1 (not a string): non-zero selects
/// TCSETSW, zero TCSETS, stored in subst_cmd. Returns 0 for every event.
int tcsetsf2tcsets_callback(Extension *extension, ExtensionEventKind event, intptr_t data1,
                            intptr_t data2);

#endif
