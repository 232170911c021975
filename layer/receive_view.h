#ifndef BRISEL_LAYER_RECEIVE_VIEW_H
#define BRISEL_LAYER_RECEIVE_VIEW_H

#include <cstddef>
#include <cstdint>

#include "contract/view.h"
#include "layer/report.h"

// The loader's side of the view's journey (contract/view.h): the descriptor
// named in its environment, and the bytes read from it.

/// The descriptor number in the text of VIEW_FD_VARIABLE: decimal digits
/// only, at most 9 of them. Returns it, or -EINVAL.
[[nodiscard]] int view_descriptor(const char *text);

/// Reads one view from `fd` into `buffer` (`capacity` bytes, at least
/// VIEW_HEADER_SIZE): its header, checked (check_view_header), then exactly
/// the rest of the size it declares, nothing beyond; waits up to
/// `timeout_ms` altogether. Stores the size in `*size` and returns 0, or
/// returns a negative errno with `reason` set: -EINVAL for a bad header,
/// -EMSGSIZE for a declared size beyond `capacity`, -EPIPE when the pipe
/// ends first, -ETIMEDOUT, or the error of a read.
[[nodiscard]] int receive_view(int fd, uint8_t *buffer, size_t capacity, int timeout_ms,
                               size_t *size, Reason *reason);

/// Checks `size` bytes of a received view (parse_view), with the reason
/// "malformed view: <what> at byte <offset>". Returns 0 or -EINVAL.
[[nodiscard]] int check_view(const uint8_t *bytes, size_t size, View *view, Reason *reason);

#endif
