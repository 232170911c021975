#ifndef BRISEL_LAYER_LOAD_H
#define BRISEL_LAYER_LOAD_H

#include <cstddef>

#include "layer/memory.h"
#include "layer/report.h"
#include "layer/script.h"

/// Carries out the statements of a parsed `script`: opens the program (and
/// the interpreter) read-only, maps each map statement from the file opened
/// last, clears its zero_fill bytes, maps the anonymous ones, and makes the
/// stack that the caller runs on executable when asked. The files are closed
/// again. Returns 0, or a negative errno with `reason` set; the mappings
/// made before a failure stay.
[[nodiscard]] int map_load_script(const LoadScript &script, size_t page_size, Reason *reason);

#endif
