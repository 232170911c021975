#ifndef BRISEL_TRACEE_SCRIPT_SENDER_H
#define BRISEL_TRACEE_SCRIPT_SENDER_H

// What the launcher hands the started layer loader: the view of the guest,
// through a pipe, and the load script, through a local datagram socket,
// until the loader acknowledges it.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

struct PUX_DGRAM;

/// Writes the `size` bytes of `view` into the pipe `fd` (made non-blocking
/// here) for the loader `loader_pid`, waiting while the pipe is full (a view
/// may exceed its buffer: the loader reads it as it comes) for at most
/// HANDOFF_TIME_LIMIT_SECONDS altogether. Returns 0, -EPIPE when the loader
/// closed its end or ended (it is not reaped), -ETIMEDOUT, or another
/// negative errno. SIGPIPE is ignored by the launcher: nothing else happens.
[[nodiscard]] int write_view(int fd, const uint8_t *view, size_t size, pid_t loader_pid);

/// How the hand-off ended.
struct HandoffResult {
	enum Outcome {
		ACKNOWLEDGED, ///< The loader took the load script.
		NOT_SENT,     ///< The socket could not be made or bound (reported on standard output).
		LOADER_ENDED, ///< The loader ended first; it is reaped, `wait_status` says how.
		TIMED_OUT,    ///< No answer within HANDOFF_TIME_LIMIT_SECONDS; the loader still runs.
		INTERRUPTED,  ///< An ending signal (`signal`) is pending; the loader still runs.
		TOO_LARGE,    ///< The script (`size` bytes) exceeds `capacity`; the loader still runs.
	} outcome;
	int attempts;    ///< Attempts made.
	int wait_status; ///< For LOADER_ENDED, as waitpid gives it.
	int signal;      ///< For INTERRUPTED.
	size_t size;     ///< For TOO_LARGE: the bytes the script has.
	size_t capacity; ///< For TOO_LARGE: the most the hand-off carries.
};

/// How long the hand-off keeps trying, from its first attempt, while the
/// loader is alive.
inline constexpr int HANDOFF_TIME_LIMIT_SECONDS = 5;

/// The pause before hand-off attempt `attempt` (from 1), in microseconds:
/// 10 for the first 1000 attempts, then twice the previous pause for each
/// further attempt, up to 1000 (a millisecond). A loader that is slow to
/// bind its address is caught at once; one that never answers costs little.
[[nodiscard]] long handoff_pause_microseconds(int attempt);

/// Sends the load script `datagram` (its length is its size word) from the
/// launcher's abstract address to the layer loader's, both made from this
/// process's id, pausing before each attempt (handoff_pause_microseconds),
/// until an acknowledgement comes back from `loader_pid`, the forked child
/// (datagrams of any other process are ignored). After 1000 attempts it goes
/// on while the loader is alive, up to HANDOFF_TIME_LIMIT_SECONDS from the
/// first attempt; the loader's end, or an ending signal pending for the
/// launcher (tracee/cleanup.h), stops it at any attempt. A script longer
/// than the loader takes (LOAD_SCRIPT_MAX_SIZE) is not sent at all, and one
/// that the socket refuses as too long (EMSGSIZE) ends the hand-off at that
/// attempt: both are TOO_LARGE, with the socket's send buffer size as the
/// capacity in the second case. Logs the attempt number of
/// the acknowledgement, or the attempts made plus one and "sendto failed",
/// on the Android log; reports a socket that cannot be made or bound on
/// standard output. Runs with the smallest timer slack, so that the pause
/// is not stretched, and puts the slack back afterwards.
[[nodiscard]] HandoffResult pass_processinfo2loader(const PUX_DGRAM &datagram, pid_t loader_pid);

#endif
