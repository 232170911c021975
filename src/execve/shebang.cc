#include "execve/shebang.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace {

/// What LineReader::next returns once the file has ended; read errors are
/// returned as negative errno values.
constexpr int AT_END = 256;

/// Hands out the bytes of the line one at a time and counts them, the
/// "#!" included. Bytes are read ahead in one go, but a read error is only
/// reported where the byte it hid would have been used.
class LineReader {
public:
	explicit LineReader(int fd)
	{
		// One byte beyond the limit is read so that a line that fills the
		// limit exactly can be told from a file that ends there.
		while (size_ < sizeof(bytes_)) {
			const ssize_t count = read(fd, bytes_ + size_, sizeof(bytes_) - size_);
			if (count < 0) {
				end_ = -errno;
				break;
			}
			if (count == 0)
				break;
			size_ += static_cast<size_t>(count);
		}
	}

	[[nodiscard]] int next()
	{
		if (used_ == size_)
			return end_;
		count_++;
		return bytes_[used_++];
	}

	/// Bytes handed out so far, the "#!" included.
	[[nodiscard]] size_t count() const { return count_; }
	[[nodiscard]] bool past_limit() const { return count_ > SHEBANG_LINE_MAX; }

private:
	uint8_t bytes_[SHEBANG_LINE_MAX + 1 - 2];
	size_t size_ = 0;
	size_t used_ = 0;
	size_t count_ = 2;
	int end_ = AT_END;
};

bool is_blank(int byte)
{
	return byte == ' ' || byte == '\t';
}

bool is_line_end(int byte)
{
	return byte == '\n' || byte == '\r';
}

/// Reads the argument that begins with `byte`. It ends at LF or CR, where
/// trailing blanks are removed, or at the limit, where they are kept; a
/// file that ends first drops it.
int read_argument(LineReader &reader, int byte, char argument[SHEBANG_ARGUMENT_SIZE])
{
	size_t length = 0;
	argument[length++] = static_cast<char>(byte);

	for (;;) {
		byte = reader.next();
		if (byte == AT_END) {
			argument[0] = '\0';
			return 0;
		}
		if (byte < 0)
			return byte;
		// The limit leaves room for 123 characters; the second test keeps
		// the buffer safe even if that reasoning is ever broken.
		if (reader.past_limit() || length + 1 >= SHEBANG_ARGUMENT_SIZE) {
			argument[length] = '\0';
			return 0;
		}
		if (is_line_end(byte)) {
			while (length > 1 && is_blank(static_cast<uint8_t>(argument[length - 1])))
				length--;
			argument[length] = '\0';
			return 0;
		}
		argument[length++] = static_cast<char>(byte);
	}
}

} // namespace

int read_shebang_line(int fd, char user_path[PATH_MAX], char argument[SHEBANG_ARGUMENT_SIZE])
{
	user_path[0] = '\0';
	argument[0] = '\0';

	LineReader reader(fd);

	int byte = reader.next();
	if (byte == AT_END)
		return -ENOEXEC;
	if (byte < 0)
		return byte;
	while (is_blank(byte) && !reader.past_limit()) {
		byte = reader.next();
		if (byte == AT_END)
			return -ENOEXEC;
		if (byte < 0)
			return byte;
	}
	if (reader.past_limit())
		return 0; // Only blanks: no interpreter.

	// A NUL byte is stored like any other, so it ends the path string just
	// as a blank does; the argument may only begin after such an end, and
	// never before the third position of the path buffer.
	size_t position = 0;
	bool path_ended = false;
	for (;;) {
		if (is_blank(byte)) {
			user_path[position++] = '\0';
			path_ended = true;
			do {
				byte = reader.next();
				if (byte == AT_END)
					return 0;
				if (byte < 0)
					return byte;
			} while (is_blank(byte) && !reader.past_limit());
			if (reader.past_limit())
				return 0;
			continue;
		}

		if (is_line_end(byte)) {
			user_path[position] = '\0';
			return 0;
		}

		if (path_ended && position >= 2)
			return read_argument(reader, byte, argument);

		user_path[position++] = static_cast<char>(byte);
		if (byte == '\0')
			path_ended = true;

		byte = reader.next();
		if (byte == AT_END || (byte >= 0 && reader.past_limit())) {
			user_path[position] = '\0';
			return 0;
		}
		if (byte < 0) {
			user_path[position] = '\0';
			return byte;
		}
	}
}
