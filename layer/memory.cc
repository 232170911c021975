/*
 * Records the calling process's own address ranges from /proc/self/maps and checks a load script's
 * map statements against them. survey_own_memory reads the whole file into a static buffer before
 * parse_memory_map reads the start-end prefix of each line. check_mappings_clear checks the
 * program image, then the interpreter image when there is one, and reports the first overlap
 * found. find_range looks up the range that holds an address.
 */
#include "layer/memory.h"

#include <fcntl.h>

#include <cerrno>

#include "layer/rt.h"

namespace {

// Consumes hexadecimal digits from the front of `text`; false without any.
bool take_hex(std::string_view &text, uint64_t *value)
{
	uint64_t result = 0;
	size_t digits = 0;
	// The loop allows up to 17 digits, so a number longer than 16 digits is seen and rejected. The
	// bits the 17th shift loses never escape.
	while (digits < text.size() && digits <= 16) {
		const char c = text[digits];
		int nibble;
		if (c >= '0' && c <= '9')
			nibble = c - '0';
		else if (c >= 'a' && c <= 'f')
			nibble = c - 'a' + 10;
		else if (c >= 'A' && c <= 'F')
			nibble = c - 'A' + 10;
		else
			break;
		result = (result << 4) | static_cast<uint64_t>(nibble);
		digits++;
	}
	if (digits == 0 || digits > 16)
		return false;
	// `text` is consumed only on success.
	text.remove_prefix(digits);
	*value = result;
	return true;
}

bool overlaps(uint64_t start, uint64_t end, const AddressRange &range)
{
	// Ranges are half-open, so [0,10) and [10,20) do not overlap.
	return start < range.end && range.start < end;
}

int check_image(const LoadScript &script, const ImageStatements &image, const char *name,
                const AddressRange *ranges, size_t count, Reason *reason)
{
	for (size_t i = 0; i < image.map_count; i++) {
		const MapStatement map = map_statement(script, image, i);
		const uint64_t start = map.addr;
		const uint64_t end = start + map.length;
		for (size_t j = 0; j < count; j++) {
			if (!overlaps(start, end, ranges[j]))
				continue;
			set_reason(reason,
			           "the %s's mapping 0x%08llx-0x%08llx would overlap the loader's own memory "
			           "at %llx-%llx",
			           name, static_cast<unsigned long long>(start),
			           static_cast<unsigned long long>(end),
			           static_cast<unsigned long long>(ranges[j].start),
			           static_cast<unsigned long long>(ranges[j].end));
			// Stops at the first overlap; later statements are not checked.
			return -EADDRINUSE;
		}
	}
	return 0;
}

} // namespace

int parse_memory_map(std::string_view text, AddressRange *ranges, size_t capacity)
{
	size_t count = 0;
	while (!text.empty()) {
		const size_t newline = text.find('\n');
		std::string_view line = text.substr(0, newline);
		// Moves past the line and its newline. A last line without a newline is still parsed.
		text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
		// Blank lines are skipped.
		if (line.empty())
			continue;
		AddressRange range;
		if (!take_hex(line, &range.start) || line.empty() || line.front() != '-')
			return -EINVAL;
		line.remove_prefix(1);
		// A space must follow the end address, and the end must not come before the start. An
		// equal start and end is accepted.
		if (!take_hex(line, &range.end) || line.empty() || line.front() != ' ' ||
		    range.end < range.start)
			return -EINVAL;
		// -ENOBUFS comes only when one more range arrives after `capacity` are stored.
		if (count == capacity)
			return -ENOBUFS;
		ranges[count++] = range;
	}
	return static_cast<int>(count);
}

int survey_own_memory(AddressRange *ranges, size_t capacity)
{
	// A few dozen lines in practice; static so that reading the survey does
	// not itself add a mapping.
	static char text[256 * 1024];
	rt::Fd fd(rt::open("/proc/self/maps", O_RDONLY | O_CLOEXEC));
	if (!fd.valid())
		return fd.get();
	size_t length = 0;
	for (;;) {
		// A file that fills the buffer exactly is rejected, since its end cannot be confirmed.
		if (length == sizeof(text))
			return -ENOBUFS;
		const long count = rt::read(fd.get(), text + length, sizeof(text) - length);
		if (count < 0) {
			if (count == -EINTR)
				continue;
			return static_cast<int>(count);
		}
		if (count == 0)
			break;
		length += static_cast<size_t>(count);
	}
	return parse_memory_map(std::string_view(text, length), ranges, capacity);
}

int check_mappings_clear(const LoadScript &script, const AddressRange *ranges, size_t count,
                         Reason *reason)
{
	int status = check_image(script, script.program, "program", ranges, count, reason);
	// The interpreter is checked only after the program has no overlap.
	if (status == 0 && script.has_interpreter)
		status = check_image(script, script.interpreter, "interpreter", ranges, count, reason);
	return status;
}

const AddressRange *find_range(const AddressRange *ranges, size_t count, uint64_t address)
{
	for (size_t i = 0; i < count; i++) {
		// Returns the first range that holds the address. The end address itself is outside.
		if (address >= ranges[i].start && address < ranges[i].end)
			return &ranges[i];
	}
	return nullptr;
}
