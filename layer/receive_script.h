#ifndef BRISEL_LAYER_RECEIVE_SCRIPT_H
#define BRISEL_LAYER_RECEIVE_SCRIPT_H

#include <cstddef>
#include <cstdint>

#include "layer/rt.h"

// The loader's side of the hand-off: it binds the abstract address made of
// "vexal_s" and the launcher's process id (its parent's), takes the load
// script from the launcher only, and answers with the acknowledgement word.

/// Creates the datagram socket, asks for the senders' credentials and binds
/// the loader's address for `launcher`. Returns 0 or a negative errno.
[[nodiscard]] int open_handoff_socket(int launcher, rt::Fd *socket);

/// Waits up to `timeout_ms` for one datagram sent by process `launcher`,
/// ignoring datagrams from any other process. On success stores its length
/// in `*received` and returns 0. Returns -EMSGSIZE when it is longer than
/// `capacity` (`*received` then holds its real length), -ETIMEDOUT when
/// nothing came from the launcher in time, or another negative errno.
[[nodiscard]] int receive_from_launcher(int socket, int launcher, uint8_t *buffer, size_t capacity,
                                        int timeout_ms, size_t *received);

/// Sends the 4-byte acknowledgement to the launcher's address, without
/// waiting. Returns 0 or a negative errno.
[[nodiscard]] int acknowledge(int socket, int launcher);

#endif
