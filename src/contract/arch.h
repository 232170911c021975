#ifndef BRISEL_CONTRACT_ARCH_H
#define BRISEL_CONTRACT_ARCH_H

#include <climits>
#include <cstdint>

/// The machine word of the prepared process, of every load-plan field and of
/// every load-script field: the target is 32-bit ARM, whatever the host is.
using word_t = uint32_t;

static_assert(PATH_MAX == 4096, "every path buffer is 4096 bytes");

#endif
