#ifndef BRISEL_CONTRACT_LINK_CHAIN_H
#define BRISEL_CONTRACT_LINK_CHAIN_H

#include <cstddef>
#include <cstdint>

// Hard links as chains of symbolic links (--link2symlink): the names that the
// launcher follows (extension/link2symlink) and that the layer loader makes
// when the program calls link (layer/links.cc). Both include this header, so
// that the loader makes exactly the chains the launcher follows.
//
//   visible name  -> "<dir>/.gorve.l2s.<base>.<id>"        (the intermediate)
//   intermediate  -> ".gorve.l2s.<base>.<id>.<count>"      (the data file)
//
// <id> holds letters (the loader writes eight of 'a' to 'p'), so that the
// intermediate's name never reads as a data file's count.
// Every name of the file is a visible name: a symbolic link whose text has a
// '/' and whose last component begins with LINK_CHAIN_PREFIX. The
// intermediate is a symbolic link beside the data file; the data file's
// name ends in the number of visible names, at least LINK_CHAIN_COUNT_DIGITS
// decimal digits. Texts are relative (a visible name beside the
// intermediate has "./" before its name), so that the kernel, the launcher
// and the loader's guest view all resolve them alike. Calls nothing of the C
// library: the loader's SIGSYS handler uses it.

inline constexpr char LINK_CHAIN_PREFIX[] = ".gorve.l2s.";
inline constexpr size_t LINK_CHAIN_PREFIX_LENGTH = sizeof(LINK_CHAIN_PREFIX) - 1;
inline constexpr size_t LINK_CHAIN_COUNT_DIGITS = 4;

/// Whether the file name `name` (`length` bytes) begins with the prefix of
/// a chain's hidden names.
[[nodiscard]] constexpr bool link_chain_hidden_name(const char *name, size_t length)
{
	if (length < LINK_CHAIN_PREFIX_LENGTH)
		return false;
	for (size_t i = 0; i < LINK_CHAIN_PREFIX_LENGTH; i++) {
		if (name[i] != LINK_CHAIN_PREFIX[i])
			return false;
	}
	return true;
}

/// Where the last component of a visible name's text `text` (`length`
/// bytes) begins when that text names an intermediate: after its last '/',
/// and beginning with the prefix. Returns the component's offset, or -1
/// when the text is no visible name's.
[[nodiscard]] constexpr long link_chain_intermediate_at(const char *text, size_t length)
{
	size_t slash = length;
	for (size_t i = length; i > 0; i--) {
		if (text[i - 1] == '/') {
			slash = i - 1;
			break;
		}
	}
	if (slash == length)
		return -1;
	const size_t name = slash + 1;
	return link_chain_hidden_name(text + name, length - name) ? static_cast<long>(name) : -1;
}

/// The number of names that the data file's name `name` (`length` bytes)
/// holds: the decimal digits after its last '.', at least
/// LINK_CHAIN_COUNT_DIGITS of them. 0 when it holds none.
[[nodiscard]] constexpr uint32_t link_chain_count(const char *name, size_t length)
{
	size_t dot = length;
	for (size_t i = length; i > 0; i--) {
		if (name[i - 1] == '.') {
			dot = i - 1;
			break;
		}
	}
	if (dot == length || length - dot - 1 < LINK_CHAIN_COUNT_DIGITS || length - dot - 1 > 9)
		return 0;
	uint32_t count = 0;
	for (size_t i = dot + 1; i < length; i++) {
		if (name[i] < '0' || name[i] > '9')
			return 0;
		count = count * 10 + static_cast<uint32_t>(name[i] - '0');
	}
	return count;
}

/// Writes `count` as the data file's suffix ('.' and at least
/// LINK_CHAIN_COUNT_DIGITS digits) at `to` (room for 11 bytes), without a
/// NUL. Returns the bytes written.
constexpr size_t link_chain_count_suffix(uint32_t count, char *to)
{
	char digits[10] = {};
	size_t used = 0;
	do {
		digits[used++] = static_cast<char>('0' + count % 10);
		count /= 10;
	} while (count > 0);
	while (used < LINK_CHAIN_COUNT_DIGITS)
		digits[used++] = '0';
	to[0] = '.';
	for (size_t i = 0; i < used; i++)
		to[1 + i] = digits[used - 1 - i];
	return used + 1;
}

#endif
