/*
 * Formats text for the loader without a C library. vformat_text walks the format string and has
 * read_conversion parse each '%' into a Conversion. The argument readers fetch each value widened
 * to 64 bits, and put_number or pad_text lay it out into an Output. Output stores what fits and
 * counts the rest, so the returned length matches vsnprintf's. number_text gives the digits for
 * both the formatter and append_number, and error_text searches a table of errno texts in order,
 * formatting unknown numbers into a static buffer.
 */
#include "layer/format.h"

#include <cerrno>

#include "layer/rt.h"

namespace {

// Collects the output: what fits goes into the buffer (leaving room for the
// NUL), the rest is only counted, as vsnprintf counts it.
class Output {
public:
	// With `size` 0 nothing is ever stored: put's test fails for every character and finish writes
	// no NUL.
	Output(char *out, size_t size) : out_(out), size_(size) {}

	void put(char c)
	{
		// The last byte is kept for the NUL: with `size_` 4, characters 0 to 2 are stored and the
		// fourth and later are only counted.
		if (length_ + 1 < size_)
			out_[length_] = c;
		length_++;
	}
	void repeat(char c, size_t count)
	{
		for (size_t i = 0; i < count; i++)
			put(c);
	}
	void text(const char *text, size_t length)
	{
		for (size_t i = 0; i < length; i++)
			put(text[i]);
	}
	// The NUL goes right after the stored text, or into the last byte when text was dropped: with
	// `size_` 4 and `length_` 10 it lands at out_[3].
	size_t finish()
	{
		if (size_ > 0)
			out_[length_ < size_ ? length_ : size_ - 1] = '\0';
		return length_;
	}

private:
	char *out_;
	size_t size_;
	// Counts every character asked for, stored or not; finish returns it as the length of the
	// whole text.
	size_t length_ = 0;
};

// INT is the default when no modifier is given; SIZE and PTRDIFF are read the same way in both
// argument readers.
enum class Length { INT, CHAR, SHORT, LONG, LONG_LONG, MAX, SIZE, PTRDIFF };

// One conversion, "%-08.3llx" and the like: flags, width, precision, length and type.
struct Conversion {
	bool left = false;
	bool zero = false;
	bool plus = false;
	bool space = false;
	bool alternate = false;
	size_t width = 0;
	// Tells "%.d" (precision 0, so the value 0 prints no digit) from "%d", where precision stays 0
	// but the default of 1 applies.
	bool has_precision = false;
	size_t precision = 0;
	Length length = Length::INT;
	// Stays '\0' when the format ends inside a conversion; vformat_text then prints the '%'.
	char kind = '\0';
};

// Returns 0 when no digit follows, which the callers take as no width or a precision of 0; leaves
// the cursor on the first non-digit.
size_t read_count(const char **cursor)
{
	size_t count = 0;
	while (**cursor >= '0' && **cursor <= '9') {
		count = count * 10 + static_cast<size_t>(**cursor - '0');
		(*cursor)++;
	}
	return count;
}

// Reads the conversion after a '%'; leaves `*cursor` after it.
Conversion read_conversion(const char **cursor)
{
	Conversion conversion;
	// Flags may come in any order and repeat; the loop stops at the first other character. Since
	// '0' is a flag, "%05d" sets zero and then reads width 5, while "%10d" reads width 10 because
	// '1' is not a flag.
	for (;; (*cursor)++) {
		const char flag = **cursor;
		if (flag == '-')
			conversion.left = true;
		else if (flag == '0')
			conversion.zero = true;
		else if (flag == '+')
			conversion.plus = true;
		else if (flag == ' ')
			conversion.space = true;
		else if (flag == '#')
			conversion.alternate = true;
		else
			break;
	}
	conversion.width = read_count(cursor);
	if (**cursor == '.') {
		(*cursor)++;
		conversion.has_precision = true;
		conversion.precision = read_count(cursor);
	}
	struct Modifier {
		const char *text;
		Length length;
	};
	// The longer of two modifiers with the same first letter comes first.
	constexpr Modifier MODIFIERS[] = {
		{ "hh", Length::CHAR },   { "h", Length::SHORT }, { "ll", Length::LONG_LONG },
		{ "l", Length::LONG },    { "j", Length::MAX },   { "z", Length::SIZE },
		{ "t", Length::PTRDIFF },
	};
	// A modifier matches when all its letters match the text at the cursor. For "%lld", "hh" and
	// "h" fail, "ll" matches, the cursor moves 2 and the kind is 'd'; with "l" first, the second
	// 'l' would become the kind.
	for (const Modifier &modifier : MODIFIERS) {
		size_t i = 0;
		while (modifier.text[i] != '\0' && (*cursor)[i] == modifier.text[i])
			i++;
		if (modifier.text[i] == '\0') {
			conversion.length = modifier.length;
			*cursor += i;
			break;
		}
	}
	// At the end of the format the cursor stays on the NUL, so vformat_text's loop ends there.
	conversion.kind = **cursor;
	if (**cursor != '\0')
		(*cursor)++;
	return conversion;
}

// The arguments are taken through a pointer: a va_list passed by value may
// not be used again by the caller on every machine.
int64_t signed_argument(Length length, va_list *arguments)
{
	switch (length) {
	case Length::CHAR:
		return static_cast<signed char>(va_arg(*arguments, int));
	case Length::SHORT:
		return static_cast<short>(va_arg(*arguments, int));
	case Length::LONG:
		return va_arg(*arguments, long);
	case Length::LONG_LONG:
		return va_arg(*arguments, long long);
	case Length::MAX:
		return va_arg(*arguments, intmax_t);
	case Length::SIZE:
	case Length::PTRDIFF:
		return va_arg(*arguments, ptrdiff_t);
	case Length::INT:
		break;
	}
	return va_arg(*arguments, int);
}

// Same as signed_argument, but zero-extended: "%hhu" with -1 reads 0xffffffff and gives 255.
uint64_t unsigned_argument(Length length, va_list *arguments)
{
	switch (length) {
	case Length::CHAR:
		return static_cast<unsigned char>(va_arg(*arguments, unsigned));
	case Length::SHORT:
		return static_cast<unsigned short>(va_arg(*arguments, unsigned));
	case Length::LONG:
		return va_arg(*arguments, unsigned long);
	case Length::LONG_LONG:
		return va_arg(*arguments, unsigned long long);
	case Length::MAX:
		return va_arg(*arguments, uintmax_t);
	case Length::SIZE:
	case Length::PTRDIFF:
		return va_arg(*arguments, size_t);
	case Length::INT:
		break;
	}
	return va_arg(*arguments, unsigned);
}

// Writes `length` characters of `text` in the field that `conversion` asks for.
void pad_text(Output &output, const Conversion &conversion, const char *text, size_t length)
{
	// Text fields are always filled with spaces; the '0' flag and the sign flags have no effect
	// here.
	const size_t padding = conversion.width > length ? conversion.width - length : 0;
	if (!conversion.left)
		output.repeat(' ', padding);
	output.text(text, length);
	if (conversion.left)
		output.repeat(' ', padding);
}

// Lays out, in order: leading spaces, prefix, zero fill, precision zeros, digits, trailing spaces.
// For "%#06x" with 255: digits "ff", no precision zeros, prefix "0x", body 4, so 2 zeros of fill
// give "0x00ff".
void put_number(Output &output, const Conversion &conversion, uint64_t magnitude, bool negative)
{
	unsigned base = 10;
	if (conversion.kind == 'o')
		base = 8;
	else if (conversion.kind == 'x' || conversion.kind == 'X' || conversion.kind == 'p')
		base = 16;
	// 64 characters hold any 64-bit value; base 8 needs at most 22 digits.
	char digits[64];
	size_t count = number_text(magnitude, base, conversion.kind == 'X', digits);
	// An explicit precision of 0 prints no digit for the value 0.
	if (conversion.has_precision && conversion.precision == 0 && magnitude == 0)
		count = 0;
	// Without a precision at least one digit is shown, so the value 0 prints "0".
	size_t precision = conversion.has_precision ? conversion.precision : 1;

	const bool is_signed = conversion.kind == 'd' || conversion.kind == 'i';
	// Two characters are enough: a sign is only written for d and i, and "0x" only for x, X and p,
	// never both.
	char prefix[2];
	size_t prefix_length = 0;
	if (is_signed && negative)
		prefix[prefix_length++] = '-';
	else if (is_signed && conversion.plus)
		prefix[prefix_length++] = '+';
	else if (is_signed && conversion.space)
		prefix[prefix_length++] = ' ';
	// '#' adds "0x" only for a nonzero value, while 'p' always has it; a null pointer never gets
	// here, as vformat_text prints it as "(nil)".
	if ((conversion.alternate && (conversion.kind == 'x' || conversion.kind == 'X') &&
	     magnitude != 0) ||
	    conversion.kind == 'p') {
		prefix[prefix_length++] = '0';
		prefix[prefix_length++] = conversion.kind == 'X' ? 'X' : 'x';
	}
	// The octal form with '#' starts with a 0, made by the precision if need be.
	if (conversion.alternate && conversion.kind == 'o' && precision <= count &&
	    (count == 0 || digits[0] != '0'))
		precision = count + 1;

	const size_t zeros = precision > count ? precision - count : 0;
	const size_t body = prefix_length + zeros + count;
	size_t padding = conversion.width > body ? conversion.width - body : 0;
	// Zero fill applies only when right-aligned and without a precision; otherwise the field is
	// filled with spaces.
	const bool zero_padding = conversion.zero && !conversion.left && !conversion.has_precision;
	if (!conversion.left && !zero_padding) {
		output.repeat(' ', padding);
		// Padding that has been written is cleared, so the last repeat adds spaces only for a
		// left-aligned field.
		padding = 0;
	}
	output.text(prefix, prefix_length);
	if (zero_padding) {
		output.repeat('0', padding);
		padding = 0;
	}
	output.repeat('0', zeros);
	output.text(digits, count);
	output.repeat(' ', padding);
}

} // namespace

// Digits come out lowest first and are reversed into place; the do-while writes one digit for 0.
// For 255 in base 16 the result is "ff", with 2 returned.
size_t number_text(uint64_t value, unsigned base, bool upper, char *digits)
{
	const char *const symbols = upper ? "0123456789ABCDEF" : "0123456789abcdef";
	char reversed[64];
	size_t count = 0;
	do {
		reversed[count++] = symbols[value % base];
		value /= base;
	} while (value != 0);
	for (size_t i = 0; i < count; i++)
		digits[i] = reversed[count - 1 - i];
	return count;
}

// The buffer must already hold a NUL, since the end is found with rt::text_length. For `size` 8
// holding "abc", appending "defgh" stores d to g at 3 to 6, then stops at 7 and returns false,
// leaving byte 7 as it was.
bool append_text(char *buffer, size_t size, const char *text)
{
	size_t at = rt::text_length(buffer);
	for (; *text != '\0'; text++) {
		if (at + 1 >= size)
			return false;
		buffer[at++] = *text;
	}
	buffer[at] = '\0';
	return true;
}

bool append_number(char *buffer, size_t size, uint64_t value)
{
	// 64 digits and the NUL.
	char digits[64 + 1];
	digits[number_text(value, 10, false, digits)] = '\0';
	return append_text(buffer, size, digits);
}

size_t vformat_text(char *out, size_t size, const char *format, va_list arguments)
{
	Output output(out, size);
	va_list list;
	// The copy is a local va_list whose address the argument readers take, so each conversion
	// moves the same list forward.
	va_copy(list, arguments);
	const char *cursor = format;
	while (*cursor != '\0') {
		if (*cursor != '%') {
			output.put(*cursor++);
			continue;
		}
		cursor++;
		const Conversion conversion = read_conversion(&cursor);
		switch (conversion.kind) {
		case 'd':
		case 'i': {
			const int64_t value = signed_argument(conversion.length, &list);
			// The magnitude of the most negative value, computed without overflow.
			const uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value)
			                                     : static_cast<uint64_t>(value);
			put_number(output, conversion, magnitude, value < 0);
			break;
		}
		case 'u':
		case 'o':
		case 'x':
		case 'X':
			put_number(output, conversion, unsigned_argument(conversion.length, &list), false);
			break;
		case 'p': {
			// Read as void * whatever the length modifier. The null pointer prints "(nil)" padded
			// like text, with no precision or prefix.
			const auto pointer = reinterpret_cast<uintptr_t>(va_arg(list, void *));
			if (pointer == 0)
				pad_text(output, conversion, "(nil)", 5);
			else
				put_number(output, conversion, pointer, false);
			break;
		}
		case 'c': {
			// A char argument arrives promoted to int.
			const char c = static_cast<char>(va_arg(list, int));
			pad_text(output, conversion, &c, 1);
			break;
		}
		case 's': {
			const char *text = va_arg(list, const char *);
			if (text == nullptr)
				text = "(null)";
			size_t length = 0;
			// With a precision, no more characters than that are read, so text without a NUL can
			// be printed by bounding it.
			while (text[length] != '\0' &&
			       (!conversion.has_precision || length < conversion.precision))
				length++;
			pad_text(output, conversion, text, length);
			break;
		}
		case '%':
			output.put('%');
			break;
		case '\0':
			// A lone '%' at the end.
			output.put('%');
			break;
		// No argument is taken, and flags and width are dropped: "%5f" prints "%f".
		default:
			// Not a conversion of this formatter: shown as written.
			output.put('%');
			output.put(conversion.kind);
			break;
		}
	}
	va_end(list);
	return output.finish();
}

size_t format_text(char *out, size_t size, const char *format, ...)
{
	va_list arguments;
	va_start(arguments, format);
	const size_t length = vformat_text(out, size, format, arguments);
	va_end(arguments);
	return length;
}

namespace {

// One table entry: an errno value and its text.
struct ErrorText {
	int error;
	const char *text;
};

// Linux's error numbers with the texts of the GNU C library's strerror, which
// the loader's messages always gave.
constexpr ErrorText ERROR_TEXTS[] = {
	{ 0, "Success" },
	{ EPERM, "Operation not permitted" },
	{ ENOENT, "No such file or directory" },
	{ ESRCH, "No such process" },
	{ EINTR, "Interrupted system call" },
	{ EIO, "Input/output error" },
	{ ENXIO, "No such device or address" },
	{ E2BIG, "Argument list too long" },
	{ ENOEXEC, "Exec format error" },
	{ EBADF, "Bad file descriptor" },
	{ ECHILD, "No child processes" },
	{ EAGAIN, "Resource temporarily unavailable" },
	{ ENOMEM, "Cannot allocate memory" },
	{ EACCES, "Permission denied" },
	{ EFAULT, "Bad address" },
	{ ENOTBLK, "Block device required" },
	{ EBUSY, "Device or resource busy" },
	{ EEXIST, "File exists" },
	{ EXDEV, "Invalid cross-device link" },
	{ ENODEV, "No such device" },
	{ ENOTDIR, "Not a directory" },
	{ EISDIR, "Is a directory" },
	{ EINVAL, "Invalid argument" },
	{ ENFILE, "Too many open files in system" },
	{ EMFILE, "Too many open files" },
	{ ENOTTY, "Inappropriate ioctl for device" },
	{ ETXTBSY, "Text file busy" },
	{ EFBIG, "File too large" },
	{ ENOSPC, "No space left on device" },
	{ ESPIPE, "Illegal seek" },
	{ EROFS, "Read-only file system" },
	{ EMLINK, "Too many links" },
	{ EPIPE, "Broken pipe" },
	{ EDOM, "Numerical argument out of domain" },
	{ ERANGE, "Numerical result out of range" },
	{ EDEADLOCK, "Resource deadlock avoided" },
	{ ENAMETOOLONG, "File name too long" },
	{ ENOLCK, "No locks available" },
	{ ENOSYS, "Function not implemented" },
	{ ENOTEMPTY, "Directory not empty" },
	{ ELOOP, "Too many levels of symbolic links" },
	{ ENOMSG, "No message of desired type" },
	{ EIDRM, "Identifier removed" },
	{ ECHRNG, "Channel number out of range" },
	{ EL2NSYNC, "Level 2 not synchronized" },
	{ EL3HLT, "Level 3 halted" },
	{ EL3RST, "Level 3 reset" },
	{ ELNRNG, "Link number out of range" },
	{ EUNATCH, "Protocol driver not attached" },
	{ ENOCSI, "No CSI structure available" },
	{ EL2HLT, "Level 2 halted" },
	{ EBADE, "Invalid exchange" },
	{ EBADR, "Invalid request descriptor" },
	{ EXFULL, "Exchange full" },
	{ ENOANO, "No anode" },
	{ EBADRQC, "Invalid request code" },
	{ EBADSLT, "Invalid slot" },
	{ EBFONT, "Bad font file format" },
	{ ENOSTR, "Device not a stream" },
	{ ENODATA, "No data available" },
	{ ETIME, "Timer expired" },
	{ ENOSR, "Out of streams resources" },
	{ ENONET, "Machine is not on the network" },
	{ ENOPKG, "Package not installed" },
	{ EREMOTE, "Object is remote" },
	{ ENOLINK, "Link has been severed" },
	{ EADV, "Advertise error" },
	{ ESRMNT, "Srmount error" },
	{ ECOMM, "Communication error on send" },
	{ EPROTO, "Protocol error" },
	{ EMULTIHOP, "Multihop attempted" },
	{ EDOTDOT, "RFS specific error" },
	{ EBADMSG, "Bad message" },
	{ EOVERFLOW, "Value too large for defined data type" },
	{ ENOTUNIQ, "Name not unique on network" },
	{ EBADFD, "File descriptor in bad state" },
	{ EREMCHG, "Remote address changed" },
	{ ELIBACC, "Can not access a needed shared library" },
	{ ELIBBAD, "Accessing a corrupted shared library" },
	{ ELIBSCN, ".lib section in a.out corrupted" },
	{ ELIBMAX, "Attempting to link in too many shared libraries" },
	{ ELIBEXEC, "Cannot exec a shared library directly" },
	{ EILSEQ, "Invalid or incomplete multibyte or wide character" },
	{ ERESTART, "Interrupted system call should be restarted" },
	{ ESTRPIPE, "Streams pipe error" },
	{ EUSERS, "Too many users" },
	{ ENOTSOCK, "Socket operation on non-socket" },
	{ EDESTADDRREQ, "Destination address required" },
	{ EMSGSIZE, "Message too long" },
	{ EPROTOTYPE, "Protocol wrong type for socket" },
	{ ENOPROTOOPT, "Protocol not available" },
	{ EPROTONOSUPPORT, "Protocol not supported" },
	{ ESOCKTNOSUPPORT, "Socket type not supported" },
	{ ENOTSUP, "Operation not supported" },
	{ EPFNOSUPPORT, "Protocol family not supported" },
	{ EAFNOSUPPORT, "Address family not supported by protocol" },
	{ EADDRINUSE, "Address already in use" },
	{ EADDRNOTAVAIL, "Cannot assign requested address" },
	{ ENETDOWN, "Network is down" },
	{ ENETUNREACH, "Network is unreachable" },
	{ ENETRESET, "Network dropped connection on reset" },
	{ ECONNABORTED, "Software caused connection abort" },
	{ ECONNRESET, "Connection reset by peer" },
	{ ENOBUFS, "No buffer space available" },
	{ EISCONN, "Transport endpoint is already connected" },
	{ ENOTCONN, "Transport endpoint is not connected" },
	{ ESHUTDOWN, "Cannot send after transport endpoint shutdown" },
	{ ETOOMANYREFS, "Too many references: cannot splice" },
	{ ETIMEDOUT, "Connection timed out" },
	{ ECONNREFUSED, "Connection refused" },
	{ EHOSTDOWN, "Host is down" },
	{ EHOSTUNREACH, "No route to host" },
	{ EALREADY, "Operation already in progress" },
	{ EINPROGRESS, "Operation now in progress" },
	{ ESTALE, "Stale file handle" },
	{ EUCLEAN, "Structure needs cleaning" },
	{ ENOTNAM, "Not a XENIX named type file" },
	{ ENAVAIL, "No XENIX semaphores available" },
	{ EISNAM, "Is a named type file" },
	{ EREMOTEIO, "Remote I/O error" },
	{ EDQUOT, "Disk quota exceeded" },
	{ ENOMEDIUM, "No medium found" },
	{ EMEDIUMTYPE, "Wrong medium type" },
	{ ECANCELED, "Operation canceled" },
	{ ENOKEY, "Required key not available" },
	{ EKEYEXPIRED, "Key has expired" },
	{ EKEYREVOKED, "Key has been revoked" },
	{ EKEYREJECTED, "Key was rejected by service" },
	{ EOWNERDEAD, "Owner died" },
	{ ENOTRECOVERABLE, "State not recoverable" },
	{ ERFKILL, "Operation not possible due to RF-kill" },
	{ EHWPOISON, "Memory page has hardware error" },
};

} // namespace

// The first matching entry is returned, and 0 gives "Success". Since no entry is negative, -5
// prints "Unknown error -5". The 32 bytes hold the longest such text, "Unknown error -2147483648"
// (25 characters).
const char *error_text(int error)
{
	for (const ErrorText &entry : ERROR_TEXTS) {
		if (entry.error == error)
			return entry.text;
	}
	static char unknown[32];
	format_text(unknown, sizeof(unknown), "Unknown error %d", error);
	return unknown;
}
