#ifndef BRISEL_CONTRACT_VIEW_H
#define BRISEL_CONTRACT_VIEW_H

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "contract/integers.h"

// The view: what the launcher knows of the guest that the layer loader
// needs to keep the program in it. The guest root, both binding lists as
// the launcher holds them (the glue root's bindings among them), the
// working directory (guest and host path), the layer directory and every
// extension's configuration. Both programs include this header: the
// launcher writes the bytes (tracee/view.h), the loader checks them with
// parse_view, which calls nothing of the C library, allocates nothing and
// points into the bytes it was given.
//
// How it travels. The launcher makes a pipe before it starts the loader; the
// loader inherits the read end (the only end it gets) at the descriptor
// named by the environment variable VIEW_FD_VARIABLE, in decimal. The
// launcher writes the whole view after the start, then closes its end; the
// loader reads the header, then exactly the size it declares, closes the
// descriptor at once and removes the variable from the environment the
// program gets. The program never sees either. A loader that re-executes
// itself hands the view on the same way, through a descriptor of its own.
// A loader started without the variable runs without a view, as before.
//
// Layout. Every integer is a little-endian uint32_t at a multiple of 4.
//
//   header   magic VIEW_MAGIC, version VIEW_VERSION, size (all bytes,
//            header included), record count
//   records  one after the other from VIEW_HEADER_SIZE, tags strictly
//            increasing (each at most once, in the order of ViewTag):
//            tag, payload length, payload, zero bytes up to a multiple of 4
//
// The last record ends exactly at the size. A text is its bytes and one NUL
// that ends the payload (or, for VIEW_CWD, each of its two texts); no NUL
// inside, fewer than VIEW_TEXT_MAX bytes before the NUL. Paths of the root,
// the working directory, the glue root and the bindings are absolute.
// Unknown tags, missing required records, and any byte out of place are
// refused: a newer layout comes with a new version number.

/// "TSVW" in the first four bytes.
inline constexpr uint32_t VIEW_MAGIC = 0x57565354;
inline constexpr uint32_t VIEW_VERSION = 1;
inline constexpr size_t VIEW_HEADER_SIZE = 16;
inline constexpr size_t VIEW_RECORD_HEADER_SIZE = 8;

/// The environment variable that names the loader's view descriptor.
inline constexpr char VIEW_FD_VARIABLE[] = "TSLAYER_VIEW_FD";

/// The environment variable that switches the loader's translation: "1"
/// keeps the program in the guest view, anything else runs it untranslated.
/// The launcher always sets it; the program never sees it.
inline constexpr char TRAP_VARIABLE[] = "TSLAYER_TRAP";

/// Limits, checked by the launcher before it sends and by the loader when it
/// receives: the largest view (which the loader keeps in static storage),
/// the bindings of one list, the bytes of one text with its NUL (PATH_MAX).
inline constexpr size_t VIEW_MAX_SIZE = 1024 * 1024;
inline constexpr uint32_t VIEW_MAX_BINDINGS = 8192;
inline constexpr size_t VIEW_TEXT_MAX = 4096;

enum ViewTag : uint32_t {
	VIEW_ROOT = 1,  ///< Text: host path of the guest root. Required.
	VIEW_CWD = 2,   ///< Two texts: guest, then host path of the working directory. Required.
	VIEW_LAYER = 3, ///< Text: the layer directory as given (--tessar), maybe empty. Required.
	VIEW_GLUE = 4,  ///< Text: host path of the glue root, when there is one.
	VIEW_BINDINGS_GUEST = 5, ///< Bindings sorted by guest path. Required.
	VIEW_BINDINGS_HOST = 6,  ///< Bindings, sorted by host path. Required.
	/// Text: host path of the launcher's temporary base, where its journal
	/// of changes lies (path/journal.h), when a faked identity is attached.
	VIEW_TEMP = 7,
	// The extensions, each present when it is attached.
	VIEW_KOMPAT = 16,           ///< -k: VIEW_KOMPAT_SIZE bytes (see ViewKompat).
	VIEW_FAKE_ID = 17,          ///< -0, -i, -S: VIEW_FAKE_ID_SIZE bytes (see ViewIdentity).
	VIEW_LINK2SYMLINK = 18,     ///< --link2symlink: text, GORVE_L2S_DIR resolved, empty when unset.
	VIEW_HIDDEN_FILES = 19,     ///< -H: empty.
	VIEW_FIX_SYMLINK_SIZE = 20, ///< -L: empty.
	VIEW_MUTE_SETXID = 21,      ///< --mute-setxid: empty.
	VIEW_TCSETSF2TCSETS = 22,   ///< --tcsetsf2tcsets[w]: one word, the request for TCSETSF.
	VIEW_MEMFD = 23,            ///< --bind-memfd: text, the pattern.
	VIEW_PORT_SWITCH = 24,      ///< -p: empty.
};

/// Bindings payload: the count, then for each binding its host path and its
/// guest path, two texts, packed (no padding between them).
/// Kompat payload: actual release, virtual release, hardware word (-1 for
/// none, as a 32-bit pattern), then the six uname fields of
/// VIEW_UTSNAME_FIELD bytes each, every one holding a NUL.
inline constexpr size_t VIEW_UTSNAME_FIELD = 65;
inline constexpr size_t VIEW_KOMPAT_SIZE = 12 + 6 * VIEW_UTSNAME_FIELD;
/// Identity payload: ruid, euid, suid, fsuid, rgid, egid, sgid, fsgid, umask
/// (at most 07777).
inline constexpr size_t VIEW_FAKE_ID_SIZE = 9 * 4;
/// The two requests that may replace TCSETSF.
inline constexpr uint32_t VIEW_TCSETS = 0x5402;
inline constexpr uint32_t VIEW_TCSETSW = 0x5403;

/// Which of the two binding lists.
enum ViewSide { VIEW_GUEST_SIDE = 0, VIEW_HOST_SIDE = 1 };

/// A text inside the view's bytes: `length` characters and a NUL.
struct ViewText {
	const char *text; ///< nullptr when absent.
	size_t length;
};

/// One binding list: `count` pairs of texts in `bytes`.
struct ViewBindings {
	const uint8_t *bytes; ///< The first binding's host path.
	size_t size;
	uint32_t count;
};

struct ViewBinding {
	ViewText host;
	ViewText guest;
};

struct ViewKompat {
	uint32_t actual_release;
	uint32_t virtual_release;
	int32_t hwcap;
	/// sysname, nodename, release, version, machine, domainname.
	const char *fields[6];
};

struct ViewIdentity {
	uint32_t ruid, euid, suid, fsuid;
	uint32_t rgid, egid, sgid, fsgid;
	uint32_t umask;
};

/// The checked view. Every pointer points into the bytes given to parse_view.
struct View {
	ViewText root;
	ViewText cwd_guest;
	ViewText cwd_host;
	ViewText layer;
	ViewText glue;            ///< Absent (nullptr) without a glue root.
	ViewText temp;            ///< Absent (nullptr) without a temporary base.
	ViewBindings bindings[2]; ///< Indexed by ViewSide.
	/// Bit (1 << (tag - VIEW_KOMPAT)) for every extension record present.
	uint32_t extensions;
	ViewKompat kompat;
	ViewIdentity identity;
	ViewText link2symlink_dir;
	uint32_t tcsets_request;
	ViewText memfd_pattern;
};

/// Why a view was refused, and where.
struct ViewError {
	const char *what; ///< A constant text, without the offset.
	size_t offset;    ///< Byte of the view where the fault lies.
};

/// Whether the extension of `tag` is in `view`.
[[nodiscard]] inline bool view_has(const View &view, ViewTag tag)
{
	return tag >= VIEW_KOMPAT && tag <= VIEW_PORT_SWITCH &&
	       (view.extensions >> (tag - VIEW_KOMPAT) & 1) != 0;
}

namespace view_detail {

inline int refuse(ViewError *error, const char *what, size_t offset)
{
	error->what = what;
	error->offset = offset;
	return -EINVAL;
}

/// The length of the NUL-terminated text at `bytes[0..size)`, or `size` when
/// there is no NUL.
inline size_t text_length(const uint8_t *bytes, size_t size)
{
	size_t length = 0;
	while (length < size && bytes[length] != 0)
		length++;
	return length;
}

/// Reads one text at `*offset` (relative to `payload`, `size` bytes) and moves
/// past it. `absolute`: it must begin with '/'.
inline int take_text(const uint8_t *payload, size_t size, size_t *offset, bool absolute,
                     ViewText *text, size_t base, ViewError *error)
{
	const size_t length = text_length(payload + *offset, size - *offset);
	if (*offset + length == size)
		return refuse(error, "text without its NUL", base + *offset);
	if (length + 1 > VIEW_TEXT_MAX)
		return refuse(error, "text longer than a path may be", base + *offset);
	if (absolute && (length == 0 || payload[*offset] != '/'))
		return refuse(error, "path is not absolute", base + *offset);
	text->text = reinterpret_cast<const char *>(payload + *offset);
	text->length = length;
	*offset += length + 1;
	return 0;
}

/// The whole payload is one text.
inline int whole_text(const uint8_t *payload, size_t size, bool absolute, ViewText *text,
                      size_t base, ViewError *error)
{
	size_t offset = 0;
	const int status = take_text(payload, size, &offset, absolute, text, base, error);
	if (status == 0 && offset != size)
		return refuse(error, "bytes after the text", base + offset);
	return status;
}

inline int bindings(const uint8_t *payload, size_t size, ViewBindings *list, size_t base,
                    ViewError *error)
{
	if (size < 4)
		return refuse(error, "binding list without its count", base);
	const uint32_t count = load_le32(payload);
	if (count > VIEW_MAX_BINDINGS)
		return refuse(error, "more bindings than a view carries", base);
	size_t offset = 4;
	for (uint32_t i = 0; i < count; i++) {
		ViewText host;
		ViewText guest;
		int status = take_text(payload, size, &offset, true, &host, base, error);
		if (status == 0)
			status = take_text(payload, size, &offset, true, &guest, base, error);
		if (status < 0)
			return status;
	}
	if (offset != size)
		return refuse(error, "bytes after the last binding", base + offset);
	list->bytes = payload + 4;
	list->size = size - 4;
	list->count = count;
	return 0;
}

inline int kompat(const uint8_t *payload, size_t size, ViewKompat *kompat, size_t base,
                  ViewError *error)
{
	if (size != VIEW_KOMPAT_SIZE)
		return refuse(error, "kernel identity of the wrong size", base);
	kompat->actual_release = load_le32(payload);
	kompat->virtual_release = load_le32(payload + 4);
	kompat->hwcap = static_cast<int32_t>(load_le32(payload + 8));
	for (size_t i = 0; i < 6; i++) {
		const uint8_t *field = payload + 12 + i * VIEW_UTSNAME_FIELD;
		if (text_length(field, VIEW_UTSNAME_FIELD) == VIEW_UTSNAME_FIELD)
			return refuse(error, "uname field without its NUL", base + 12 + i * VIEW_UTSNAME_FIELD);
		kompat->fields[i] = reinterpret_cast<const char *>(field);
	}
	return 0;
}

inline int identity(const uint8_t *payload, size_t size, ViewIdentity *identity, size_t base,
                    ViewError *error)
{
	if (size != VIEW_FAKE_ID_SIZE)
		return refuse(error, "identity of the wrong size", base);
	uint32_t *fields[] = { &identity->ruid,  &identity->euid,  &identity->suid,
		                   &identity->fsuid, &identity->rgid,  &identity->egid,
		                   &identity->sgid,  &identity->fsgid, &identity->umask };
	for (size_t i = 0; i < 9; i++)
		*fields[i] = load_le32(payload + 4 * i);
	if (identity->umask > 07777)
		return refuse(error, "umask beyond 07777", base + 32);
	return 0;
}

inline int empty(size_t size, size_t base, ViewError *error)
{
	return size == 0 ? 0 : refuse(error, "switch record with a payload", base);
}

} // namespace view_detail

/// Checks the header of a view, whose first VIEW_HEADER_SIZE bytes are
/// `header`: magic, version, and a size between the header's and
/// VIEW_MAX_SIZE. Stores the size in `*size` and returns 0, or returns
/// -EINVAL with `error` set.
[[nodiscard]] inline int check_view_header(const uint8_t *header, size_t *size, ViewError *error)
{
	if (load_le32(header) != VIEW_MAGIC)
		return view_detail::refuse(error, "not a view (wrong magic)", 0);
	if (load_le32(header + 4) != VIEW_VERSION)
		return view_detail::refuse(error, "view of another version", 4);
	const uint32_t declared = load_le32(header + 8);
	if (declared < VIEW_HEADER_SIZE || declared > VIEW_MAX_SIZE || declared % 4 != 0)
		return view_detail::refuse(error, "view size out of bounds", 8);
	*size = declared;
	return 0;
}

/// Checks the whole view in `bytes` (`size` bytes, as received): the header
/// (its size word equal to `size`), every record's tag, order, length,
/// padding and payload, and that the required records are there. Fills
/// `view` and returns 0, or returns -EINVAL with `error` set.
[[nodiscard]] inline int parse_view(const uint8_t *bytes, size_t size, View *view, ViewError *error)
{
	using namespace view_detail;
	if (size < VIEW_HEADER_SIZE)
		return refuse(error, "view shorter than its header", size);
	size_t declared = 0;
	int status = check_view_header(bytes, &declared, error);
	if (status < 0)
		return status;
	if (declared != size)
		return refuse(error, "view size word differs from the bytes received", 8);
	const uint32_t records = load_le32(bytes + 12);

	*view = View{};
	uint32_t previous = 0;
	uint32_t required = 0;
	size_t offset = VIEW_HEADER_SIZE;
	for (uint32_t i = 0; i < records; i++) {
		if (size - offset < VIEW_RECORD_HEADER_SIZE)
			return refuse(error, "record header past the end", offset);
		const uint32_t tag = load_le32(bytes + offset);
		const uint32_t length = load_le32(bytes + offset + 4);
		if (tag <= previous)
			return refuse(error, "record out of order or repeated", offset);
		const size_t base = offset + VIEW_RECORD_HEADER_SIZE;
		// Compared with what is left, never added to an offset first: a
		// length near 4 GiB must not wrap.
		if (length > size - base)
			return refuse(error, "record longer than the view", offset + 4);
		// The size and every record's start are multiples of 4: the padding
		// of a payload that fits fits as well.
		const size_t padded = (static_cast<size_t>(length) + 3) & ~size_t{ 3 };
		for (size_t pad = length; pad < padded; pad++) {
			if (bytes[base + pad] != 0)
				return refuse(error, "padding that is not zero", base + pad);
		}
		const uint8_t *payload = bytes + base;
		switch (tag) {
		case VIEW_ROOT:
			status = whole_text(payload, length, true, &view->root, base, error);
			break;
		case VIEW_CWD: {
			size_t at = 0;
			status = take_text(payload, length, &at, true, &view->cwd_guest, base, error);
			if (status == 0)
				status = take_text(payload, length, &at, true, &view->cwd_host, base, error);
			if (status == 0 && at != length)
				status = refuse(error, "bytes after the working directory", base + at);
			break;
		}
		case VIEW_LAYER:
			status = whole_text(payload, length, false, &view->layer, base, error);
			break;
		case VIEW_GLUE:
			status = whole_text(payload, length, true, &view->glue, base, error);
			break;
		case VIEW_TEMP:
			status = whole_text(payload, length, true, &view->temp, base, error);
			break;
		case VIEW_BINDINGS_GUEST:
		case VIEW_BINDINGS_HOST:
			status = bindings(payload, length, &view->bindings[tag - VIEW_BINDINGS_GUEST], base,
			                  error);
			break;
		case VIEW_KOMPAT:
			status = kompat(payload, length, &view->kompat, base, error);
			break;
		case VIEW_FAKE_ID:
			status = identity(payload, length, &view->identity, base, error);
			break;
		case VIEW_LINK2SYMLINK:
			status = whole_text(payload, length, false, &view->link2symlink_dir, base, error);
			if (status == 0 && view->link2symlink_dir.length > 0 &&
			    view->link2symlink_dir.text[0] != '/')
				status = refuse(error, "path is not absolute", base);
			break;
		case VIEW_MEMFD:
			status = whole_text(payload, length, false, &view->memfd_pattern, base, error);
			break;
		case VIEW_TCSETSF2TCSETS:
			if (length != 4)
				return refuse(error, "terminal request of the wrong size", base);
			view->tcsets_request = load_le32(payload);
			if (view->tcsets_request != VIEW_TCSETS && view->tcsets_request != VIEW_TCSETSW)
				status = refuse(error, "terminal request neither TCSETS nor TCSETSW", base);
			break;
		case VIEW_HIDDEN_FILES:
		case VIEW_FIX_SYMLINK_SIZE:
		case VIEW_MUTE_SETXID:
		case VIEW_PORT_SWITCH:
			status = empty(length, base, error);
			break;
		default:
			return refuse(error, "unknown record", offset);
		}
		if (status < 0)
			return status;
		if (tag < VIEW_KOMPAT)
			required |= 1u << tag;
		else
			view->extensions |= 1u << (tag - VIEW_KOMPAT);
		previous = tag;
		offset = base + padded;
	}
	if (offset != size)
		return refuse(error, "bytes after the last record", offset);
	constexpr uint32_t REQUIRED = 1u << VIEW_ROOT | 1u << VIEW_CWD | 1u << VIEW_LAYER |
	                              1u << VIEW_BINDINGS_GUEST | 1u << VIEW_BINDINGS_HOST;
	if ((required & REQUIRED) != REQUIRED)
		return refuse(error, "a required record is missing", size);
	return 0;
}

/// Reads the binding at `*cursor` (0 for the first) of a checked list and
/// moves the cursor past it. Returns false after the last one.
[[nodiscard]] inline bool next_view_binding(const ViewBindings &list, size_t *cursor,
                                            ViewBinding *binding)
{
	if (*cursor >= list.size)
		return false;
	const uint8_t *host = list.bytes + *cursor;
	binding->host.text = reinterpret_cast<const char *>(host);
	binding->host.length = view_detail::text_length(host, list.size - *cursor);
	const uint8_t *guest = host + binding->host.length + 1;
	binding->guest.text = reinterpret_cast<const char *>(guest);
	binding->guest.length = view_detail::text_length(guest, list.size - *cursor -
	                                                            binding->host.length - 1);
	*cursor += binding->host.length + binding->guest.length + 2;
	return true;
}

#endif
