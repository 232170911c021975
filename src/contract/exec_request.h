#ifndef BRISEL_CONTRACT_EXEC_REQUEST_H
#define BRISEL_CONTRACT_EXEC_REQUEST_H

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "contract/integers.h"
#include "contract/view.h"

// The exec request: what a trapped execve of the program hands the layer
// loader that it executes in its place (layer/exec.h), with the view of the
// guest (contract/view.h) inside. The trap writes it into a descriptor of its own
// (a memfd) that the new loader inherits, named by EXEC_FD_VARIABLE in
// decimal; the new loader reads it whole at once, closes the descriptor and
// removes the variable from the environment, which is the program's.
// Both sides use this header; parse_exec_request calls nothing of the C
// library and points into the bytes it was given.
//
// Layout. Every integer is a little-endian uint32_t.
//
//   0   magic EXEC_REQUEST_MAGIC ("TSEX")
//   4   version EXEC_REQUEST_VERSION
//   8   size: all bytes, header included, a multiple of 4
//   12  flags (EXEC_REQUEST_*)
//   16  descriptor that the new loader closes once the program is open, or
//       0xffffffff for none (the trap's own descriptor of the program)
//   20  view size: 0 (no view), or the size of the view that follows
//   24  length of the program's host path
//   28  length of the program's path as the execve named it
//   32  length of the interpreter's path (#! scripts), 0 otherwise
//   36  the view, then zero bytes up to a multiple of 4
//       the three texts, each with one NUL, then zero bytes up to the size
//
// The lengths count the bytes before the NUL, which must be the first NUL of
// each text; the host path and the program's path are not empty, and each
// text has fewer than EXEC_REQUEST_PATH_MAX bytes before its NUL. The new
// loader loads the program at the host path, or, when the interpreter's
// path is given, the interpreter (a path of the program's view, translated
// by the new loader); the path as named becomes the program's AT_EXECFN.

/// "TSEX" in the first four bytes.
inline constexpr uint32_t EXEC_REQUEST_MAGIC = 0x58455354;
inline constexpr uint32_t EXEC_REQUEST_VERSION = 1;
inline constexpr size_t EXEC_REQUEST_HEADER_SIZE = 36;
inline constexpr size_t EXEC_REQUEST_PATH_MAX = 4096;
/// The largest request: the largest view and three paths.
inline constexpr size_t EXEC_REQUEST_MAX_SIZE = EXEC_REQUEST_HEADER_SIZE + VIEW_MAX_SIZE +
                                                3 * EXEC_REQUEST_PATH_MAX + 4;

/// The environment variable that names the new loader's request descriptor.
inline constexpr char EXEC_FD_VARIABLE[] = "TSLAYER_EXEC_FD";

/// The program's view of SIGSYS when it called execve, which the kernel
/// would carry into the new program: an ignored SIGSYS stays ignored, a
/// blocked one stays blocked.
inline constexpr uint32_t EXEC_REQUEST_SIGSYS_IGNORED = 1u << 0;
inline constexpr uint32_t EXEC_REQUEST_SIGSYS_BLOCKED = 1u << 1;
inline constexpr uint32_t EXEC_REQUEST_FLAGS = EXEC_REQUEST_SIGSYS_IGNORED |
                                               EXEC_REQUEST_SIGSYS_BLOCKED;

inline constexpr uint32_t EXEC_REQUEST_NO_FD = 0xffffffffu;

struct ExecRequest {
	uint32_t flags;
	int close_fd;        ///< -1 for none.
	const uint8_t *view; ///< nullptr without a view.
	size_t view_size;
	const char *host_path;
	const char *exec_path;
	const char *interpreter_path; ///< nullptr unless a #! script's.
};

namespace exec_request_detail {

inline constexpr size_t padded(size_t size)
{
	return (size + 3) & ~static_cast<size_t>(3);
}

// Checks the text of `length` bytes at `at` and its NUL.
inline bool is_text(const uint8_t *bytes, size_t size, size_t at, size_t length)
{
	if (length >= EXEC_REQUEST_PATH_MAX || at > size || size - at < length + 1)
		return false;
	for (size_t i = 0; i < length; i++)
		if (bytes[at + i] == 0)
			return false;
	return bytes[at + length] == 0;
}

} // namespace exec_request_detail

/// The size of the request for these parts.
[[nodiscard]] inline size_t exec_request_size(size_t view_size, size_t host_length,
                                              size_t exec_length, size_t interpreter_length)
{
	using exec_request_detail::padded;
	return EXEC_REQUEST_HEADER_SIZE + padded(view_size) +
	       padded(host_length + exec_length + interpreter_length + 3);
}

/// Writes the header of a request into `header` (EXEC_REQUEST_HEADER_SIZE
/// bytes); the parts follow as the layout says.
inline void write_exec_request_header(uint8_t *header, uint32_t flags, int close_fd,
                                      size_t view_size, size_t host_length, size_t exec_length,
                                      size_t interpreter_length)
{
	store_le32(header, EXEC_REQUEST_MAGIC);
	store_le32(header + 4, EXEC_REQUEST_VERSION);
	store_le32(header + 8,
	           static_cast<uint32_t>(
				   exec_request_size(view_size, host_length, exec_length, interpreter_length)));
	store_le32(header + 12, flags);
	store_le32(header + 16, close_fd < 0 ? EXEC_REQUEST_NO_FD : static_cast<uint32_t>(close_fd));
	store_le32(header + 20, static_cast<uint32_t>(view_size));
	store_le32(header + 24, static_cast<uint32_t>(host_length));
	store_le32(header + 28, static_cast<uint32_t>(exec_length));
	store_le32(header + 32, static_cast<uint32_t>(interpreter_length));
}

/// Checks the whole request of `size` bytes (the view's own checks are the
/// view's: check_view). Fills `request` and returns 0, or returns -EINVAL
/// with `*error` pointing at a short text.
[[nodiscard]] inline int parse_exec_request(const uint8_t *bytes, size_t size, ExecRequest *request,
                                            const char **error)
{
	using exec_request_detail::is_text;
	using exec_request_detail::padded;
	auto refuse = [error](const char *text) {
		*error = text;
		return -EINVAL;
	};
	if (size < EXEC_REQUEST_HEADER_SIZE)
		return refuse("exec request shorter than its header");
	if (load_le32(bytes) != EXEC_REQUEST_MAGIC)
		return refuse("not an exec request (wrong magic)");
	if (load_le32(bytes + 4) != EXEC_REQUEST_VERSION)
		return refuse("exec request of another version");
	if (load_le32(bytes + 8) != size || size % 4 != 0 || size > EXEC_REQUEST_MAX_SIZE)
		return refuse("exec request size does not match");
	const uint32_t flags = load_le32(bytes + 12);
	if ((flags & ~EXEC_REQUEST_FLAGS) != 0)
		return refuse("exec request with unknown flags");
	const uint32_t fd = load_le32(bytes + 16);
	if (fd != EXEC_REQUEST_NO_FD && fd > 0x7fffffffu)
		return refuse("exec request descriptor out of bounds");
	const size_t view_size = load_le32(bytes + 20);
	const size_t host_length = load_le32(bytes + 24);
	const size_t exec_length = load_le32(bytes + 28);
	const size_t interpreter_length = load_le32(bytes + 32);
	if (view_size > VIEW_MAX_SIZE || host_length >= EXEC_REQUEST_PATH_MAX ||
	    exec_length >= EXEC_REQUEST_PATH_MAX || interpreter_length >= EXEC_REQUEST_PATH_MAX)
		return refuse("exec request part too large");
	if (exec_request_size(view_size, host_length, exec_length, interpreter_length) != size)
		return refuse("exec request size does not match its parts");
	if (host_length == 0 || exec_length == 0)
		return refuse("exec request without a program path");
	size_t at = EXEC_REQUEST_HEADER_SIZE + view_size;
	for (; at < EXEC_REQUEST_HEADER_SIZE + padded(view_size); at++)
		if (bytes[at] != 0)
			return refuse("exec request padding not zero");
	const size_t host_at = at;
	const size_t exec_at = host_at + host_length + 1;
	const size_t interpreter_at = exec_at + exec_length + 1;
	if (!is_text(bytes, size, host_at, host_length) ||
	    !is_text(bytes, size, exec_at, exec_length) ||
	    !is_text(bytes, size, interpreter_at, interpreter_length))
		return refuse("exec request path not a text of its length");
	for (at = interpreter_at + interpreter_length + 1; at < size; at++)
		if (bytes[at] != 0)
			return refuse("exec request padding not zero");
	request->flags = flags;
	request->close_fd = fd == EXEC_REQUEST_NO_FD ? -1 : static_cast<int>(fd);
	request->view = view_size > 0 ? bytes + EXEC_REQUEST_HEADER_SIZE : nullptr;
	request->view_size = view_size;
	request->host_path = reinterpret_cast<const char *>(bytes + host_at);
	request->exec_path = reinterpret_cast<const char *>(bytes + exec_at);
	request->interpreter_path = interpreter_length > 0
	                                ? reinterpret_cast<const char *>(bytes + interpreter_at)
	                                : nullptr;
	return 0;
}

#endif
