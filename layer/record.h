#ifndef BRISEL_LAYER_RECORD_H
#define BRISEL_LAYER_RECORD_H

#include <cstddef>
#include <cstdint>

#include "layer/report.h"

// What the launcher handed over, written down for tests when
// TSLAYER_RECORD_DIR names a directory (see layer/README.md):
//   script  the load-script datagram exactly as received;
//   argv    each of the loader's own arguments, argv[0] included, followed by a NUL;
//   env     "NAME=value\n" for LD_LIBRARY_PATH, ANDROID_TESSAR_PATH and PWD,
//           in this order, each only when set;
//   view    the view exactly as read, when one came (`view` not null).

/// Writes the files into `directory`. Returns 0, or a negative errno with
/// `reason` set.
[[nodiscard]] int record_handoff(const char *directory, const uint8_t *script, size_t script_size,
                                 int argc, char *const *argv, const uint8_t *view, size_t view_size,
                                 Reason *reason);

#endif
