#ifndef BRISEL_LAYER_MAPS_LINE_H
#define BRISEL_LAYER_MAPS_LINE_H

#include <cstddef>
#include <cstdint>

// The lines of /proc/<pid>/maps, read by the trap's handler: no C library,
// no heap, reentrant. A line is
//   start-end perms offset major:minor inode   path
// in hexadecimal but for the decimal inode; the path is padded to a column,
// may be missing (anonymous memory) or a name in brackets ([heap]), and the
// kernel writes a newline in it as "\012" (a backslash itself is written as
// it is) and " (deleted)" after the path of a file since removed.

/// Whether `path` names the file `name` of a process, "/proc/<pid>/<name>"
/// or "/proc/<pid>/task/<tid>/<name>" (numbers as the kernel writes them,
/// without a leading zero): the pid's digits into `pid`, and whether it is
/// the second form into `*task`.
[[nodiscard]] bool proc_process_file(const char *path, const char *name, char pid[16], bool *task);

/// One parsed line; `path` points into the line (not NUL-terminated).
struct MapsLine {
	uint64_t start = 0;
	uint64_t end = 0;
	char perms[4] = {};
	uint64_t offset = 0;
	uint32_t major = 0;
	uint32_t minor = 0;
	uint64_t inode = 0;
	const char *path = nullptr;
	size_t path_length = 0; ///< 0: no path.
};

/// Parses the `length` bytes of `line` (without its newline). Returns false
/// for a line not of that form.
[[nodiscard]] bool parse_maps_line(const char *line, size_t length, MapsLine *parsed);

/// Writes into `out` (`size` bytes, NUL included) the file path of a parsed
/// line: " (deleted)" taken off its end (`*deleted` says whether it was),
/// and each "\012" turned back into a newline when `decode` is set. Returns
/// the path's length, -ENOENT when the line names no file (no path, or not
/// an absolute one) or -ENAMETOOLONG.
[[nodiscard]] long maps_file_path(const MapsLine &line, bool decode, char *out, size_t size,
                                  bool *deleted);

/// Reads up to `size` bytes of a maps text into `buffer`: the count, 0 at
/// its end, or a negative errno.
using MapsReader = long (*)(void *context, char *buffer, size_t size);

/// A MapsReader of the descriptor that `context` points to (an int).
[[nodiscard]] long read_maps_descriptor(void *context, char *buffer, size_t size);

/// Reads a maps text through `read` in chunks of `buffer` (`size` bytes)
/// and looks for the line whose mapping starts at `address`; the lines are
/// in the order of their addresses, so the search ends at the first one
/// past it. Returns the line's length with the line at the start of
/// `buffer` (its newline not counted), 0 when there is none, -ENAMETOOLONG
/// when that line does not fit, or the reader's negative errno.
[[nodiscard]] long find_maps_line(MapsReader read, void *context, uint64_t address, char *buffer,
                                  size_t size);

/// Writes `size` bytes of a maps text: 0 or a negative errno.
using MapsWriter = long (*)(void *context, const char *bytes, size_t size);

/// Turns the host path `host` into the program's path, in `out` (`size`
/// bytes, NUL included): 0, or a negative errno when the path stays.
using MapsPathTurn = int (*)(void *context, const char *host, char *out, size_t size);

/// The three callbacks of copy_maps_text, each with its context.
struct MapsCopy {
	MapsReader read;
	void *read_context;
	MapsWriter write;
	void *write_context;
	MapsPathTurn turn;
	void *turn_context;
};

/// Copies a maps text from `copy.read` to `copy.write` with the file path
/// of each line turned by `copy.turn`, as the kernel writes a path: a
/// newline as "\012", " (deleted)" kept after it. A line that does not
/// parse, whose path is not a file's, or that `turn` leaves, is copied as
/// it is; so is a line longer than `buffer` (`size` bytes, which holds a
/// line at a time), in pieces. Returns 0 or the reader's or the writer's
/// negative errno.
[[nodiscard]] long copy_maps_text(const MapsCopy &copy, char *buffer, size_t size);

#endif
