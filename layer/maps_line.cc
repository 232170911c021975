/*
 * Parses and rewrites the lines of a maps text using only fixed buffers supplied by the caller or
 * placed on the stack. parse_maps_line splits one line into its fields, and maps_file_path takes a
 * file path back out of them. find_maps_line streams a text through one buffer and stops at the
 * first line whose start reaches the sought address. copy_maps_text streams a text the same way,
 * and put_line writes each line with its path turned. All output passes through Output, which
 * batches writes and must be flushed once at the end. A line longer than the buffer is handled in
 * pieces by both streaming functions.
 */
#include "layer/maps_line.h"

#include <cerrno>

#include "layer/rt.h"

namespace {

/// A cursor over a line's bytes.
struct Cursor {
	const char *at;
	const char *end;

	// Consumes one byte, and only when it is `expected`; at the end it fails without moving.
	[[nodiscard]] bool take(char expected)
	{
		if (at == end || *at != expected)
			return false;
		at++;
		return true;
	}
};

// Only lowercase hex letters count. A digit not below `base` gives -1, so 'a' fails in base 10.
int digit_value(char c, unsigned base)
{
	int value = -1;
	if (c >= '0' && c <= '9')
		value = c - '0';
	else if (c >= 'a' && c <= 'f')
		value = c - 'a' + 10;
	return value >= 0 && static_cast<unsigned>(value) < base ? value : -1;
}

/// One number in `base` (10 or 16): at least one digit, no overflow.
bool number(Cursor &cursor, unsigned base, uint64_t *value)
{
	uint64_t result = 0;
	const char *first = cursor.at;
	for (; cursor.at != cursor.end; cursor.at++) {
		const int digit = digit_value(*cursor.at, base);
		if (digit < 0)
			break;
		// result * base + digit fits in 64 bits exactly when result <= (UINT64_MAX - digit) /
		// base. In base 16, once sixteen 'f' digits have given UINT64_MAX, any further digit fails
		// here. On failure `*value` is left unwritten and the cursor stays inside the number.
		if (result > (UINT64_MAX - static_cast<unsigned>(digit)) / base)
			return false;
		result = result * base + static_cast<unsigned>(digit);
	}
	*value = result;
	// No digits at all gives false, with `*value` set to 0.
	return cursor.at != first;
}

constexpr char DELETED[] = " (deleted)";
// sizeof counts the NUL, so the lengths are 10 and 4 bytes.
constexpr size_t DELETED_LENGTH = sizeof(DELETED) - 1;
constexpr char NEWLINE_ESCAPE[] = "\\012";
constexpr size_t NEWLINE_ESCAPE_LENGTH = sizeof(NEWLINE_ESCAPE) - 1;

/// The start address of a line that begins "start-", or false.
bool line_start(const char *line, size_t length, uint64_t *start)
{
	// Checks only the start field, so find_maps_line can compare addresses on lines that would not
	// fully parse.
	Cursor cursor{ line, line + length };
	return number(cursor, 16, start) && cursor.take('-');
}

} // namespace

namespace {

/// Copies the decimal digits at `*at` into `out` (at most `room` bytes
/// with the NUL) and moves past them; false when there are none, or they
/// begin with a zero.
bool take_digits(const char **at, char *out, size_t room)
{
	size_t count = 0;
	// Stops at the first non-digit, which may be the string's NUL. A room of 16 allows at most 15
	// digits.
	while ((*at)[count] >= '0' && (*at)[count] <= '9') {
		if (count + 1 >= room)
			return false;
		out[count] = (*at)[count];
		count++;
	}
	out[count] = '\0';
	*at += count;
	// The cursor has already moved, even when a leading zero ("/proc/012/") makes this fail.
	return count != 0 && out[0] != '0';
}

bool take_text(const char **at, const char *expected)
{
	const size_t length = rt::text_length(expected);
	if (rt::compare_bytes(*at, expected, length) != 0)
		return false;
	*at += length;
	return true;
}

} // namespace

// The tid is read into a local only to check its form, then dropped.
bool proc_process_file(const char *path, const char *name, char pid[16], bool *task)
{
	const char *at = path;
	char tid[16];
	if (!take_text(&at, "/proc/") || !take_digits(&at, pid, 16))
		return false;
	*task = take_text(&at, "/task/");
	if (*task && !take_digits(&at, tid, 16))
		return false;
	// The remainder must equal `name` exactly, so "/proc/12/maps/x" is rejected.
	return take_text(&at, "/") && rt::same_text(at, name);
}

long read_maps_descriptor(void *context, char *buffer, size_t size)
{
	// Retries only on -EINTR; any other result, including 0 at the end, is returned as is.
	const int fd = *static_cast<const int *>(context);
	long count;
	do
		count = rt::read(fd, buffer, size);
	while (count == -EINTR);
	return count;
}

bool parse_maps_line(const char *line, size_t length, MapsLine *parsed)
{
	Cursor cursor{ line, line + length };
	MapsLine result;
	uint64_t major = 0;
	uint64_t minor = 0;
	if (!number(cursor, 16, &result.start) || !cursor.take('-') ||
	    !number(cursor, 16, &result.end) || !cursor.take(' '))
		return false;
	// Five bytes are needed: the four perms bytes and the space after them. The perms are copied
	// without checking their letters.
	if (cursor.end - cursor.at < 5)
		return false;
	rt::copy_bytes(result.perms, cursor.at, 4);
	cursor.at += 4;
	if (!cursor.take(' ') || !number(cursor, 16, &result.offset) || !cursor.take(' ') ||
	    !number(cursor, 16, &major) || !cursor.take(':') || !number(cursor, 16, &minor) ||
	    !cursor.take(' ') || !number(cursor, 10, &result.inode))
		return false;
	// Device numbers that do not fit 32 bits make the line invalid rather than being cut short.
	if (major > UINT32_MAX || minor > UINT32_MAX)
		return false;
	result.major = static_cast<uint32_t>(major);
	result.minor = static_cast<uint32_t>(minor);
	// After the inode comes either the end of the line or a space, so "123x" is rejected.
	if (cursor.at != cursor.end && !cursor.take(' '))
		return false;
	// Skips the padding before the path column. A line with no path ends with path_length 0.
	while (cursor.at != cursor.end && *cursor.at == ' ')
		cursor.at++;
	result.path = cursor.at;
	result.path_length = static_cast<size_t>(cursor.end - cursor.at);
	*parsed = result;
	return true;
}

long maps_file_path(const MapsLine &line, bool decode, char *out, size_t size, bool *deleted)
{
	size_t length = line.path_length;
	// A missing path or a bracketed name such as "[heap]" is not a file.
	if (length == 0 || line.path[0] != '/')
		return -ENOENT;
	*deleted = length > DELETED_LENGTH &&
	           rt::compare_bytes(line.path + length - DELETED_LENGTH, DELETED, DELETED_LENGTH) == 0;
	if (*deleted)
		length -= DELETED_LENGTH;
	size_t written = 0;
	// `written` counts output bytes, while `i` advances by 1, or by 4 for an escape. With
	// `decode`, "/a\012b" (7 bytes) becomes "/a\nb" (4 bytes) and needs a size of at least 5.
	for (size_t i = 0; i < length; written++) {
		// Keeps one byte free for the NUL.
		if (written + 1 >= size)
			return -ENAMETOOLONG;
		if (decode && length - i >= NEWLINE_ESCAPE_LENGTH &&
		    rt::compare_bytes(line.path + i, NEWLINE_ESCAPE, NEWLINE_ESCAPE_LENGTH) == 0) {
			out[written] = '\n';
			i += NEWLINE_ESCAPE_LENGTH;
		} else {
			out[written] = line.path[i++];
		}
	}
	out[written] = '\0';
	return static_cast<long>(written);
}

long find_maps_line(MapsReader read, void *context, uint64_t address, char *buffer, size_t size)
{
	size_t filled = 0;
	// Set when an overlong line's head has been dropped. The next line ended in the buffer is that
	// line's tail and is skipped unchecked.
	bool skipping = false; // Inside a line too long for the buffer, not the one sought.
	bool at_end = false;
	for (;;) {
		size_t begin = 0;
		for (;;) {
			const auto *newline = static_cast<const char *>(
				rt::find_byte(buffer + begin, '\n', filled - begin));
			// The last line may lack its newline.
			if (newline == nullptr && !(at_end && begin < filled))
				break;
			const size_t end = newline != nullptr ? static_cast<size_t>(newline - buffer) : filled;
			const size_t length = end - begin;
			uint64_t start = 0;
			if (skipping) {
				skipping = false;
			} else if (line_start(buffer + begin, length, &start)) {
				if (start == address) {
					// The line is moved to the buffer's front and is not NUL-terminated.
					rt::move_bytes(buffer, buffer + begin, length);
					return static_cast<long>(length);
				}
				// Lines come in address order, so any later line starts even higher.
				if (start > address)
					return 0;
			}
			begin = newline != nullptr ? end + 1 : filled;
		}
		if (at_end)
			return 0;
		// Moves the unfinished line to the front so the next read appends after it.
		rt::move_bytes(buffer, buffer + begin, filled - begin);
		filled -= begin;
		// A full buffer with no newline means the line does not fit. Its start is still judged
		// before the rest of the line is thrown away.
		if (filled == size) {
			// A line longer than the buffer: its start is in it.
			uint64_t start = 0;
			if (!skipping && line_start(buffer, filled, &start)) {
				if (start == address)
					return -ENAMETOOLONG;
				if (start > address)
					return 0;
			}
			skipping = true;
			filled = 0;
		}
		const long count = read(context, buffer + filled, size - filled);
		if (count < 0)
			return count;
		// Sets `at_end` and runs the scan once more, so a trailing line without a newline is still
		// seen.
		if (count == 0)
			at_end = true;
		filled += static_cast<size_t>(count);
	}
}

namespace {

/// The writer of copy_maps_text, through a buffer of its own.
class Output {
public:
	explicit Output(const MapsCopy &copy) : copy_(copy) {}

	// Copies into `data_` and flushes whenever it is full. Returns 0 or the first writer error.
	[[nodiscard]] long put(const char *bytes, size_t size)
	{
		while (size > 0) {
			if (used_ == sizeof(data_)) {
				const long status = flush();
				if (status < 0)
					return status;
			}
			size_t part = sizeof(data_) - used_;
			if (part > size)
				part = size;
			rt::copy_bytes(data_ + used_, bytes, part);
			used_ += part;
			bytes += part;
			size -= part;
		}
		return 0;
	}

	[[nodiscard]] long flush()
	{
		// `used_` is reset even when the write fails, so the failed bytes are dropped.
		const long status = used_ > 0 ? copy_.write(copy_.write_context, data_, used_) : 0;
		used_ = 0;
		return status;
	}

private:
	const MapsCopy &copy_;
	char data_[4096];
	size_t used_ = 0;
};

/// The line (without its newline) with its file path turned, or as it is.
long put_line(const MapsCopy &copy, Output &out, const char *line, size_t length)
{
	MapsLine parsed;
	char host[4096];
	char guest[4096];
	bool deleted = false;
	// Any failure to parse, extract or turn the path writes the line unchanged.
	if (!parse_maps_line(line, length, &parsed) ||
	    maps_file_path(parsed, true, host, sizeof(host), &deleted) < 0 ||
	    copy.turn(copy.turn_context, host, guest, sizeof(guest)) < 0)
		return out.put(line, length);
	// Everything before the path, padding included, is written unchanged.
	long status = out.put(line, static_cast<size_t>(parsed.path - line));
	const char *from = guest;
	// Writes `guest` in runs between its newlines and escapes each newline again. For example,
	// "/x\ny" becomes "/x", "\012", "y".
	for (const char *at = guest; status == 0; at++) {
		if (*at != '\n' && *at != '\0')
			continue;
		status = out.put(from, static_cast<size_t>(at - from));
		if (status == 0 && *at == '\n')
			status = out.put(NEWLINE_ESCAPE, NEWLINE_ESCAPE_LENGTH);
		if (*at == '\0')
			break;
		from = at + 1;
	}
	// Puts back the suffix that maps_file_path took off.
	if (status == 0 && deleted)
		status = out.put(DELETED, DELETED_LENGTH);
	return status;
}

} // namespace

long copy_maps_text(const MapsCopy &copy, char *buffer, size_t size)
{
	Output out(copy);
	size_t filled = 0;
	// Inside a line longer than the buffer: copied as it is up to its end.
	bool passing = false;
	for (;;) {
		// Reads into the free tail, after any unfinished line kept at the front.
		const long count = copy.read(copy.read_context, buffer + filled, size - filled);
		if (count < 0)
			return count;
		if (count == 0)
			break;
		filled += static_cast<size_t>(count);
		size_t start = 0;
		for (size_t at = 0; at < filled; at++) {
			if (buffer[at] != '\n')
				continue;
			// A line whose head was already written raw has its tail written raw too, never
			// through put_line.
			const long status = passing ? out.put(buffer + start, at - start)
			                            : put_line(copy, out, buffer + start, at - start);
			if (status < 0)
				return status;
			// Lines are cut without their newline, so it is written again here.
			const long newline = out.put("\n", 1);
			if (newline < 0)
				return newline;
			passing = false;
			start = at + 1;
		}
		rt::move_bytes(buffer, buffer + start, filled - start);
		filled -= start;
		// A full buffer without a newline is written out raw. The rest of that line then follows
		// the raw path.
		if (filled == size) {
			const long status = out.put(buffer, filled);
			if (status < 0)
				return status;
			filled = 0;
			passing = true;
		}
	}
	// A last line without its newline.
	if (filled > 0) {
		const long status = passing ? out.put(buffer, filled) : put_line(copy, out, buffer, filled);
		if (status < 0)
			return status;
	}
	// Output is held in Output's buffer until this flush, whose writer status is the result.
	return out.flush();
}
