#ifndef BRISEL_LAYER_MEMORY_FILE_H
#define BRISEL_LAYER_MEMORY_FILE_H

#include <cstddef>

// A descriptor that holds bytes written by the loader for someone to read
// back: the text of a faked /proc file, the request a re-executed loader
// reads. Made through the gate, so that it can be made in the trap.

/// Makes a descriptor for `size` bytes: a memfd named `name`, or, where the
/// kernel has none (before 3.17) or a filter refuses memfd_create, a pipe
/// given room for all `size` bytes, so that writing them cannot block.
/// Returns the descriptor to read from and stores in `*write_fd` where to
/// write: the same descriptor for a memfd (whose offset the caller rewinds
/// when it reads through it), the writing end of the pipe otherwise, which
/// the caller closes when done. The descriptor to read from is closed at an
/// execve when `close_on_exec` is set; the writing end of a pipe always is.
/// Returns a negative errno when neither can be made.
[[nodiscard]] long memory_file(const char *name, size_t size, bool close_on_exec, long *write_fd);

#endif
