#ifndef BRISEL_LAYER_PROC_MAPS_H
#define BRISEL_LAYER_PROC_MAPS_H

#include "layer/trap.h"

// /proc/<pid>/maps as the guest sees it: the file path of each mapping
// turned back into the guest (the program, its libraries and the files it
// mapped), as the kernel would show them with the guest root mounted at
// "/". A path with no place in the guest stays the host's.

/// For `call` (its path translated already) that opens a maps file,
/// /proc/<pid>/maps or /proc/<pid>/task/<tid>/maps, for reading: its text
/// with the paths turned, in a memfd read from its start. True with that
/// descriptor or a negative errno in `*result`; false when the call goes to
/// the kernel as it is (another file, no view, or no memfd on this kernel).
[[nodiscard]] bool proc_maps_open_call(const TrapEntry &entry, const TrapCall &call, long *result);

#endif
