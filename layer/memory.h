#ifndef BRISEL_LAYER_MEMORY_H
#define BRISEL_LAYER_MEMORY_H

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "layer/report.h"
#include "layer/script.h"

// The loader's own memory (its image, heap, stack, vDSO...), surveyed once
// before anything is mapped: no mapping of the script may land on it.

struct AddressRange {
	uint64_t start;
	uint64_t end; ///< One past the last byte.
};

/// Parses the text of a /proc/<pid>/maps file into `ranges`. Returns the
/// number of ranges, -EINVAL for a line that does not start with
/// "<start>-<end> " in hexadecimal, or -ENOBUFS when there are more than
/// `capacity`.
[[nodiscard]] int parse_memory_map(std::string_view text, AddressRange *ranges, size_t capacity);

/// Surveys the calling process's memory through /proc/self/maps, into a
/// static buffer (nothing is allocated). Returns the number of ranges or a
/// negative errno.
[[nodiscard]] int survey_own_memory(AddressRange *ranges, size_t capacity);

/// Checks that no map statement of `script` overlaps one of `ranges`.
/// Returns 0, or -EADDRINUSE with `reason` naming the first collision.
[[nodiscard]] int check_mappings_clear(const LoadScript &script, const AddressRange *ranges,
                                       size_t count, Reason *reason);

/// The range that contains `address`, or nullptr.
[[nodiscard]] const AddressRange *find_range(const AddressRange *ranges, size_t count,
                                             uint64_t address);

#endif
