#ifndef BRISEL_TRACEE_EVENT_H
#define BRISEL_TRACEE_EVENT_H

// The launch: the last stage of start-up calls launch_process, which
//
//   1. builds the layer paths once (make_layer_paths) and makes the layer's
//      core tools executable (setExecutePermissions), both in
//      tracee/layer_directory.h;
//   2. builds the load script (build_load_script: expand_shebang,
//      extract_load_info for the program and its interpreter,
//      compute_load_addresses, transfer_load_script), touching nothing yet;
//   3. gathers the view of the guest (tracee/view.h), starts the layer
//      loader with the view's pipe (spawn_layer_loader, in
//      tracee/loader_process.h) and hands it over (write_view and
//      pass_processinfo2loader, in tracee/script_sender.h), then waits five
//      seconds, or with --wait for the program, and ends the launcher
//      through its clean-up (tracee/cleanup.h).
//
// Failures up to the hand-off come back to start-up as negative errno
// values, after their own messages; start-up's failure path follows.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "tracee/layer_directory.h"

struct Tracee;
struct PUX_DGRAM;
struct LoadRefusal;

/// Whether the program is to run translated, in the guest view: unless
/// --no-translate was given or BRISEL_NO_TRANSLATE is set to anything but
/// "" or "0".
[[nodiscard]] bool translation_wanted(const Tracee *tracee);

/// Builds the load script of the program `tracee->exe` into `*datagram` (a
/// buffer in the tracee's `ctx`): script recognition, the plans of the
/// program and of its interpreter (one level), their placement and the
/// serialisation, with the launch's progress lines on the Android log;
/// `argv` (the command as typed) only appears in the last of them. Changes
/// nothing outside the tracee record. Returns 0, or the first failing
/// step's negative errno (-EISDIR given as -EACCES) with its cause in
/// `reason` when one is given.
[[nodiscard]] int build_load_script(Tracee *tracee, char *const argv[], PUX_DGRAM *datagram,
                                    LoadRefusal *reason);

/// Starts the program of `tracee` (its `exe`) through the layer loader,
/// which gets `argv` (the command as typed, possibly empty). Does not return
/// after a successful hand-off: the launcher then ends with status 0 five
/// seconds later, or with --wait as the program ended: with its exit
/// status, or by the signal that ended it (end_launcher_as_program in
/// tracee/cleanup.h), the tracee record freed. Either way through its
/// clean-up. Returns a negative errno, after its own messages, when the
/// launch fails: the program cannot be loaded (with its reason at verbosity
/// 1 and more), the loader cannot be started, the load script is larger
/// than the hand-off carries (-EMSGSIZE, the loader stopped), or the loader
/// did not take it.
[[nodiscard]] int launch_process(Tracee *tracee, char *const argv[]);

#endif
