#ifndef BRISEL_EXECVE_EXIT_H
#define BRISEL_EXECVE_EXIT_H

// The load script for the layer loader. The launch sequence
// (build_load_script in tracee/event.cc), after expand_shebang,
// extract_load_info and compute_load_addresses (execve/enter.h), calls
// transfer_load_script, which builds the datagram in the tracee's `ctx`;
// when it fails nothing is sent. The layer loader is then started and
// pass_processinfo2loader sends the datagram until it is acknowledged.

#include <cstddef>
#include <cstdint>

struct Tracee;

/// The load-script datagram handed to the layer loader: `size` bytes at
/// `bytes`, a talloc buffer in the tracee's `ctx`. The layout is fixed in
/// contract/load_script.h; `size` equals the word stored at offset 16.
struct PUX_DGRAM {
	uint8_t *bytes;
	size_t size;
};

/// Serialises the tracee's load plan (its `load_info` and the interpreter's
/// plan) into a new datagram in `ctx` and stores it in `*dgram`. Call it
/// after compute_load_addresses succeeded. Returns 0; -ENOEXEC when there is
/// no plan, or the program's or the interpreter's plan has no mapping (the
/// program-header address needs the program's first mapping); -ENOMEM when
/// the buffer cannot be allocated. `*dgram` is left untouched on failure:
/// nothing must be sent then.
[[nodiscard]] int transfer_load_script(Tracee *tracee, PUX_DGRAM *dgram);

#endif
