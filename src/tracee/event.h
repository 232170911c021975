#ifndef BRISEL_TRACEE_EVENT_H
#define BRISEL_TRACEE_EVENT_H

#include <sys/types.h>

#include <cstddef>

struct Tracee;
struct PUX_DGRAM;

/// Buffer size of the library path and of the loader path that the forked
/// child builds from the layer directory.
inline constexpr size_t LAYER_PATH_SIZE = 256;

/// Buffer size of the paths of the layer's core tools.
inline constexpr size_t LAYER_TOOL_PATH_SIZE = 1024;

/// The layer's core tools under "<layer>/system/bin" that the loader runs.
inline constexpr const char *criticalFiles[] = { "toybox", "awk", "linker", "sh" };

/// Makes each of criticalFiles under "<layer_directory>/system/bin" mode
/// 0755. A file that cannot be changed gets one warning line on standard
/// error and the others are still tried; a path that does not fit its
/// buffer is reported the same way, never cut.
void setExecutePermissions(const char *layer_directory);

/// The environment the layer loader starts with: the launcher's own, with
/// LD_LIBRARY_PATH (`library_path`) and then ANDROID_TESSAR_PATH
/// (`layer_directory`) set the way setenv sets them: the first entry of the
/// name replaced, else one added at the end. A null-terminated talloc array
/// under `context` (the launcher's own environment is left alone), or
/// nullptr when memory runs out.
[[nodiscard]] char **loader_environment(void *context, const char *library_path,
                                        const char *layer_directory);

/// Checks that the library path and the loader path built from
/// `layer_directory` fit their buffers; reports the one that does not (user
/// origin) and returns -ENAMETOOLONG, else 0.
[[nodiscard]] int check_layer_paths(const Tracee *tracee, const char *layer_directory);

/// Sends the load script `datagram` (its length is its size word) from the
/// launcher's abstract address to the layer loader's, both made from this
/// process's id, until an acknowledgement comes back from `loader_pid`, the
/// forked child, or 1000 attempts have been made. Datagrams from any other
/// process are ignored. Reports on the Android log and, when the socket
/// cannot be made or bound, on standard output; tells its caller nothing.
void pass_processinfo2loader(const PUX_DGRAM &datagram, pid_t loader_pid);

/// Starts the program of `tracee` (its `exe`) through the layer loader,
/// which gets `argv` (the command as typed, possibly empty). Does not return
/// in the launcher after a successful fork: it exits 0 five seconds after
/// the hand-off. Returns a negative errno when the launch fails before the
/// fork or the fork fails, and, in the forked child, when the layer loader
/// cannot be executed.
[[nodiscard]] int launch_process(Tracee *tracee, char *const argv[]);

#endif
