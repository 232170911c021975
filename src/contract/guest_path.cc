#include "contract/guest_path.h"

#include <cerrno>
#include <climits>

// No C library here (see the header): the few string routines are below.
// S_IFDIR and S_IFLNK are the kernel's numbers on every machine.

namespace {

constexpr long TYPE_MASK = 0170000;
constexpr long TYPE_DIRECTORY = 0040000;
constexpr long TYPE_LINK = 0120000;

/// A component of 255 characters or more does not fit a file name.
constexpr size_t COMPONENT_MAX = 255;

/// How the component being resolved ends its path (as path/primitives.h).
enum Finality {
	NOT_FINAL = GUEST_NOT_FINAL,
	FINAL_PLAIN = GUEST_FINAL_PLAIN,
	FINAL_SLASH = GUEST_FINAL_SLASH,
	FINAL_DOT = GUEST_FINAL_DOT,
};

/// How two paths relate (as path/primitives.h, same numbering).
enum Relation { EQUAL = 0, FIRST_IS_ANCESTOR = 1, SECOND_IS_ANCESTOR = 2, UNRELATED = 3 };

/// The answer of the /proc link rules (GuestProcLink).
enum ProcLink {
	PROC_NOT_HANDLED = GUEST_PROC_NOT_HANDLED,
	PROC_CANONICALIZE = GUEST_PROC_CANONICALIZE,
	PROC_VERBATIM = GUEST_PROC_VERBATIM,
};

size_t text_length(const char *text)
{
	size_t length = 0;
	while (text[length] != '\0')
		length++;
	return length;
}

/// The length of `text`, or GUEST_PATH_MAX when it has no NUL before.
size_t bounded_length(const char *text)
{
	size_t length = 0;
	while (length < GUEST_PATH_MAX && text[length] != '\0')
		length++;
	return length;
}

bool same_bytes(const char *a, const char *b, size_t length)
{
	for (size_t i = 0; i < length; i++) {
		if (a[i] != b[i])
			return false;
	}
	return true;
}

bool same_text(const char *a, const char *b)
{
	while (*a != '\0' && *a == *b) {
		a++;
		b++;
	}
	return *a == *b;
}

/// Copies `length` bytes; the ranges may overlap.
void move_text(char *to, const char *from, size_t length)
{
	if (to < from) {
		for (size_t i = 0; i < length; i++)
			to[i] = from[i];
	} else {
		for (size_t i = length; i > 0; i--)
			to[i - 1] = from[i - 1];
	}
}

/// compare_paths2: component-wise, one trailing slash of each ignored.
Relation relate(const char *path1, size_t length1, const char *path2, size_t length2)
{
	if (path2[length2 - 1] == '/')
		length2--;
	if (path1[length1 - 1] == '/')
		length1--;
	if (length1 != length2) {
		const char separator = length1 < length2 ? path2[length1] : path1[length2];
		if (separator != '\0' && separator != '/')
			return UNRELATED;
	}
	const size_t common = length1 < length2 ? length1 : length2;
	if (!same_bytes(path1, path2, common))
		return UNRELATED;
	if (length1 == length2)
		return EQUAL;
	return length1 < length2 ? FIRST_IS_ANCESTOR : SECOND_IS_ANCESTOR;
}

Relation relate(const char *path1, const char *path2)
{
	return relate(path1, text_length(path1), path2, text_length(path2));
}

/// join_paths of two pieces, the second `length` bytes long: exactly one
/// slash at the junction. `result` may be `first`. -ENAMETOOLONG when the
/// text would reach GUEST_PATH_MAX - 1 characters.
int join(char result[GUEST_PATH_MAX], const char *first, const char *second, size_t length)
{
	size_t used = text_length(first);
	if (result != first)
		move_text(result, first, used + 1);
	const char *source = second;
	bool add_slash = false;
	if (used > 0) {
		const bool text_has_slash = result[used - 1] == '/';
		const bool piece_has_slash = length > 0 && second[0] == '/';
		if (text_has_slash && piece_has_slash) {
			source++;
			length--;
		} else if (!text_has_slash && !piece_has_slash) {
			add_slash = true;
		}
	}
	if (used + (add_slash ? 1 : 0) + length >= GUEST_PATH_MAX - 1) {
		result[used] = '\0';
		return -ENAMETOOLONG;
	}
	if (add_slash)
		result[used++] = '/';
	move_text(result + used, source, length);
	result[used + length] = '\0';
	return 0;
}

/// Removes the last component and the slash before it, keeping "/"
/// (split_last_component's rules).
void pop_component(char *path)
{
	size_t end = text_length(path);
	while (end > 1 && path[end - 1] == '/')
		end--;
	size_t start = end;
	while (start > 0 && path[start - 1] != '/')
		start--;
	path[start > 1 ? start - 1 : 1] = '\0';
}

/// Writes the decimal `value` (at least 0) at `to`; returns its length.
size_t put_decimal(char *to, long value)
{
	char digits[24];
	size_t count = 0;
	do {
		digits[count++] = static_cast<char>('0' + value % 10);
		value /= 10;
	} while (value > 0);
	for (size_t i = 0; i < count; i++)
		to[i] = digits[count - 1 - i];
	return count;
}

// The bindings.

uint32_t hash_bytes(const char *text, size_t length)
{
	uint32_t hash = 2166136261u;
	for (size_t i = 0; i < length; i++) {
		hash ^= static_cast<unsigned char>(text[i]);
		hash *= 16777619u;
	}
	return hash;
}

/// The binding at `offset` of a checked list.
ViewBinding binding_at(const ViewBindings &list, uint32_t offset)
{
	size_t cursor = offset;
	ViewBinding binding = {};
	(void)next_view_binding(list, &cursor, &binding);
	return binding;
}

ViewText key_of(const ViewBinding &binding, int side)
{
	return side == VIEW_HOST_SIDE ? binding.host : binding.guest;
}

/// A key as the lookups compare it: one trailing slash dropped, the root
/// thereby empty.
size_t key_length(const ViewText &key)
{
	return key.length > 0 && key.text[key.length - 1] == '/' ? key.length - 1 : key.length;
}

/// The offset (plus one) of the binding whose normalized key is exactly
/// `path[0..length)`, or 0.
uint32_t find_key(const GuestBindingTable &table, int side, const char *path, size_t length,
                  uint32_t hash)
{
	for (uint32_t i = hash & table.mask;; i = (i + 1) & table.mask) {
		const GuestBindingSlot &slot = table.slots[i];
		if (slot.offset == 0)
			return 0;
		if (slot.hash != hash)
			continue;
		const ViewText key = key_of(binding_at(table.list, slot.offset - 1), side);
		if (key_length(key) == length && same_bytes(key.text, path, length))
			return slot.offset;
	}
}

bool inside_root(const GuestPaths &paths, const char *path, size_t length)
{
	return paths.root.text != nullptr &&
	       relate(paths.root.text, paths.root.length, path, length) < SECOND_IS_ANCESTOR;
}

bool root_is_slash(const GuestPaths &paths)
{
	return paths.root.length == 1 && paths.root.text[0] == '/';
}

/// get_binding: the deepest binding of `side` whose key covers the
/// absolute `path`; its offset plus one, or 0. A host path inside the guest
/// root is never covered on the host side unless the root is "/".
uint32_t find_binding(const GuestPaths &paths, int side, const char *path)
{
	const size_t length = text_length(path);
	if (side == VIEW_HOST_SIDE && !root_is_slash(paths) && inside_root(paths, path, length))
		return 0;
	const GuestBindingTable &table = paths.tables[side];
	if (table.slots == nullptr) {
		size_t cursor = 0;
		ViewBinding binding;
		while (true) {
			const size_t at = cursor;
			if (!next_view_binding(table.list, &cursor, &binding))
				return 0;
			const ViewText key = key_of(binding, side);
			if (key.length > 0 && length > 0 &&
			    relate(key.text, key.length, path, length) < SECOND_IS_ANCESTOR)
				return static_cast<uint32_t>(at) + 1;
		}
	}
	// Every prefix of the path that ends before a slash (or at its end,
	// one trailing slash dropped) may be a key: the deepest one found
	// wins, as the list's order (every key's descendants before it) has
	// it.
	size_t end = length;
	if (end > 0 && path[end - 1] == '/')
		end--;
	uint32_t found = 0;
	uint32_t hash = 2166136261u;
	for (size_t i = 0; i <= end && i <= table.longest_key; i++) {
		if (i == end || path[i] == '/') {
			const uint32_t offset = find_key(table, side, path, i, hash);
			if (offset != 0)
				found = offset;
		}
		if (i < end) {
			hash ^= static_cast<unsigned char>(path[i]);
			hash *= 16777619u;
		}
	}
	return found;
}

/// substitute_binding of `path` into `result` (not `path`) through the
/// binding at `offset`: 1 when substituted, 0 when the binding maps the
/// path onto itself (`result` then holds it too), -ENAMETOOLONG.
int substitute(const GuestPaths &paths, int side, uint32_t offset, const char *path,
               char result[GUEST_PATH_MAX])
{
	const ViewBinding binding = binding_at(paths.tables[side].list, offset);
	const ViewText from = key_of(binding, side);
	const ViewText to = key_of(binding, side == VIEW_HOST_SIDE ? VIEW_GUEST_SIDE : VIEW_HOST_SIDE);
	const size_t length = text_length(path);
	const bool differs = from.length != to.length || !same_bytes(from.text, to.text, to.length);
	if (!differs) {
		if (length >= GUEST_PATH_MAX)
			return -ENAMETOOLONG;
		move_text(result, path, length + 1);
		return 0;
	}
	const char *rest = path + from.length;
	size_t rest_length = length - from.length;
	const char *prefix = to.text;
	size_t prefix_length = to.length;
	if (to.length == 1 && to.text[0] == '/') {
		// The rest begins with its slash already.
		if (rest_length > 0)
			prefix_length = 0;
	} else if (from.length == 1 && path[0] == '/') {
		rest = path;
		rest_length = length == 1 ? 0 : length;
	}
	if (prefix_length + rest_length >= GUEST_PATH_MAX)
		return -ENAMETOOLONG;
	move_text(result, prefix, prefix_length);
	move_text(result + prefix_length, rest, rest_length);
	result[prefix_length + rest_length] = '\0';
	return 1;
}

/// The host path of the canonical guest path `guest` through the deepest
/// guest-side binding, or through the root when none covers it (a view
/// always carries the root's binding; one made by hand may not).
int host_path_of(const GuestPaths &paths, const char *guest, char host[GUEST_PATH_MAX],
                 uint32_t *binding)
{
	const uint32_t offset = find_binding(paths, VIEW_GUEST_SIDE, guest);
	if (binding != nullptr)
		*binding = offset != 0 ? offset - 1 : 0xffffffff;
	if (offset != 0) {
		const int status = substitute(paths, VIEW_GUEST_SIDE, offset - 1, guest, host);
		return status < 0 ? status : 0;
	}
	if (paths.root.text == nullptr)
		return -ENOENT;
	const size_t length = text_length(guest);
	const size_t prefix = root_is_slash(paths) ? 0 : paths.root.length;
	const size_t rest = length == 1 && prefix > 0 ? 0 : length;
	if (prefix + rest >= GUEST_PATH_MAX)
		return -ENAMETOOLONG;
	move_text(host, paths.root.text, prefix);
	move_text(host + prefix, guest, rest);
	host[prefix + rest] = '\0';
	return 0;
}

// The walk.

/// What one walk carries through its nested levels: the host paths of the
/// last two lookups (the one that found an entry is `host[current]`, with its type:
/// after a link is resolved, the path it led to is looked up again, and
/// that second query is saved). With the lookup hook, `host[current]` is
/// the hook's last answer and the hook saves what it likes.
struct Walk {
	const GuestPaths *paths;
	const GuestPathOps *ops;
	char host[2][GUEST_PATH_MAX];
	int current;
	bool last_valid;
	long last_type;
};

int from_host(const GuestPaths &paths, const GuestPathOps &ops, char path[GUEST_PATH_MAX],
              const char *referrer);

/// The process identifier that `base` names right after "/proc/", or 0.
long pid_of(const char *base)
{
	constexpr char prefix[] = "/proc/";
	if (!same_bytes(base, prefix, sizeof(prefix) - 1))
		return 0;
	long pid = 0;
	for (const char *digit = base + sizeof(prefix) - 1; *digit >= '0' && *digit <= '9'; digit++) {
		pid = pid * 10 + (*digit - '0');
		if (pid > 0x7fffffffL)
			return 0;
	}
	return pid;
}

/// Whether `text` begins as a number for strtol (spaces, a sign, digits)
/// that does not overflow a long.
bool number_for_strtol(const char *text)
{
	while (*text == ' ' || (*text >= '\t' && *text <= '\r'))
		text++;
	const bool negative = *text == '-';
	if (*text == '+' || *text == '-')
		text++;
	if (*text < '0' || *text > '9')
		return false;
	unsigned long long value = 0;
	const unsigned long long limit = negative ? static_cast<unsigned long long>(-(LONG_MIN + 1)) + 1
	                                          : static_cast<unsigned long long>(LONG_MAX);
	for (; *text >= '0' && *text <= '9'; text++) {
		value = value * 10 + static_cast<unsigned>(*text - '0');
		if (value > limit)
			return false;
	}
	return true;
}

/// Answers the link `component` of the guest directory `base` when it is
/// /proc/self, /proc/<pid>/{exe,cwd,root} of a process the caller's
/// `process_link` knows (without it: /proc/<own pid>/root, and exe when the
/// program is given) or /proc/<pid>/fd/<n>. A link of the own process not
/// answered here (cwd) is read on the host and turned back (from_host),
/// which gives the guest path the launcher keeps in its records.
int proc_link(const GuestPathOps &ops, char result[GUEST_PATH_MAX], const char *base,
              const char *component, Relation relation)
{
	char proc_path[64];
	constexpr char proc[] = "/proc/";
	switch (relation) {
	case EQUAL: {
		if (!same_text(component, "self"))
			return PROC_NOT_HANDLED;
		move_text(result, proc, 6);
		result[6 + put_decimal(result + 6, ops.process_id(ops.context))] = '\0';
		return PROC_CANONICALIZE;
	}
	case FIRST_IS_ANCESTOR:
		break;
	case SECOND_IS_ANCESTOR:
	case UNRELATED:
		return PROC_NOT_HANDLED;
	}
	const long pid = pid_of(base);
	if (pid == 0)
		return PROC_NOT_HANDLED;
	move_text(proc_path, proc, 6);
	size_t length = 6 + put_decimal(proc_path + 6, pid);
	proc_path[length] = '\0';
	switch (relate(proc_path, base)) {
	case EQUAL:
		if (ops.process_link != nullptr) {
			const char *text = ops.process_link(ops.context, pid, component);
			if (text == nullptr)
				return PROC_NOT_HANDLED;
			const size_t text_size = bounded_length(text);
			if (text_size >= GUEST_PATH_MAX)
				return -EPERM;
			move_text(result, text, text_size + 1);
			return PROC_CANONICALIZE;
		}
		if (pid != ops.process_id(ops.context))
			return PROC_NOT_HANDLED;
		if (same_text(component, "root")) {
			// The guest root is "/" in the guest's own view.
			result[0] = '/';
			result[1] = '\0';
			return PROC_CANONICALIZE;
		}
		if (same_text(component, "exe") && ops.program != nullptr) {
			const size_t program_length = bounded_length(ops.program);
			if (program_length >= GUEST_PATH_MAX)
				return -EPERM;
			move_text(result, ops.program, program_length + 1);
			return PROC_CANONICALIZE;
		}
		return PROC_NOT_HANDLED;
	case FIRST_IS_ANCESTOR: {
		move_text(proc_path + length, "/fd", 4);
		if (relate(proc_path, base) != EQUAL)
			return PROC_NOT_HANDLED;
		if (!number_for_strtol(component))
			return -EPERM;
		const size_t base_length = text_length(base);
		const size_t component_length = text_length(component);
		if (base_length + 1 + component_length >= GUEST_PATH_MAX)
			return -EPERM;
		move_text(result, base, base_length);
		result[base_length] = '/';
		move_text(result + base_length + 1, component, component_length + 1);
		// A descriptor may be a pipe, a socket or another object
		// without a path: its link is not followed.
		return PROC_VERBATIM;
	}
	case SECOND_IS_ANCESTOR:
	case UNRELATED:
		break;
	}
	return PROC_NOT_HANDLED;
}

/// lookup_component: maps `guest` to its host path and asks its type. For
/// an intermediate component: 0 for a directory, 1 for a link, -ENOENT when
/// missing, -ENOTDIR otherwise; for a final one: 1 for a link, else 0.
int lookup(Walk &walk, int finality, const char *guest, unsigned level, bool after_link)
{
	char *host = walk.host[walk.current ^ 1];
	if (walk.ops->lookup != nullptr) {
		walk.current ^= 1;
		return walk.ops->lookup(walk.ops->context, guest, finality, level, after_link, host);
	}
	const GuestPaths &paths = *walk.paths;
	const int status = host_path_of(paths, guest, host, nullptr);
	if (status < 0)
		return status;
	long type;
	if (walk.last_valid && same_text(host, walk.host[walk.current])) {
		type = walk.last_type;
	} else {
		type = walk.ops->file_type(walk.ops->context, host);
		if (type >= 0) {
			walk.current ^= 1;
			walk.last_valid = true;
			walk.last_type = type & TYPE_MASK;
		}
	}
	const bool missing = type < 0;
	type &= TYPE_MASK;
	if (finality == NOT_FINAL) {
		if (missing)
			return -ENOENT;
		if (type == TYPE_DIRECTORY)
			return 0;
		return type == TYPE_LINK ? 1 : -ENOTDIR;
	}
	return !missing && type == TYPE_LINK ? 1 : 0;
}

/// Takes the next component of `*cursor` (its start and length) and moves
/// the cursor past it and the slashes after it. Returns its finality, or
/// -ENAMETOOLONG.
int next_component(const char **cursor, const char **start, size_t *length)
{
	const char *text = *cursor;
	while (*text == '/')
		text++;
	size_t size = 0;
	while (text[size] != '\0' && text[size] != '/')
		size++;
	if (size >= COMPONENT_MAX)
		return -ENAMETOOLONG;
	*start = text;
	*length = size;
	text += size;
	const bool slash = *text == '/';
	while (*text == '/')
		text++;
	*cursor = text;
	if (*text != '\0')
		return NOT_FINAL;
	return slash ? FINAL_SLASH : FINAL_PLAIN;
}

int walk_path(Walk &walk, const char *user_path, bool deref_final, char guest[GUEST_PATH_MAX],
              unsigned level)
{
	if (level > MAX_GUEST_LINK_NESTING)
		return -ELOOP;
	if (bounded_length(guest) >= GUEST_PATH_MAX)
		return -ENAMETOOLONG;
	if (user_path[0] == '/') {
		guest[0] = '/';
		guest[1] = '\0';
	} else if (guest[0] != '/') {
		return -EINVAL;
	}

	// The link text of this level, which the nested level walks.
	char link[GUEST_PATH_MAX];
	const char *cursor = user_path;
	int finality = NOT_FINAL;
	while (finality == NOT_FINAL) {
		const char *component = nullptr;
		size_t length = 0;
		finality = next_component(&cursor, &component, &length);
		if (finality < 0)
			return finality;

		if (length == 1 && component[0] == '.') {
			if (finality != NOT_FINAL) {
				finality = FINAL_DOT;
				break;
			}
			continue;
		}
		if (length == 2 && component[0] == '.' && component[1] == '.') {
			pop_component(guest);
			if (finality != NOT_FINAL) {
				finality = FINAL_SLASH;
				break;
			}
			continue;
		}

		// The candidate is the directory with the component appended in
		// place; cutting it at `directory_length` gives the directory back
		// (and putting `joint` back the candidate, whose bytes stay).
		const size_t directory_length = text_length(guest);
		int status = join(guest, guest, component, length);
		if (status < 0)
			return status;
		// A final component that is not followed is taken whatever its
		// type: the query decides nothing, and is saved, unless a hook
		// wants to see it (the launcher's glue and extensions do).
		if (finality == FINAL_PLAIN && !deref_final && walk.ops->lookup == nullptr)
			continue;
		status = lookup(walk, finality, guest, level, false);
		if (status < 0)
			return status;
		if (status == 0 || (finality == FINAL_PLAIN && !deref_final))
			continue;

		// A symbolic link to follow, from the directory that holds it;
		// some under /proc are answered here.
		const char joint = guest[directory_length];
		guest[directory_length] = '\0';
		bool resolved = false;
		const Relation relation = relate("/proc", 5, guest, text_length(guest));
		if (relation == EQUAL || relation == FIRST_IS_ANCESTOR) {
			// The component as a text of its own.
			char name[COMPONENT_MAX];
			move_text(name, component, length);
			name[length] = '\0';
			status = proc_link(*walk.ops, link, guest, name, relation);
			if (status < 0)
				return status;
			if (status == PROC_CANONICALIZE) {
				resolved = true;
			} else if (status == PROC_VERBATIM && finality == FINAL_PLAIN) {
				move_text(guest, link, text_length(link) + 1);
				return 0;
			}
		}
		if (!resolved) {
			const char *host = walk.host[walk.current];
			const long size = walk.ops->read_link(walk.ops->context, host, link, GUEST_PATH_MAX);
			if (size == -EINVAL) {
				// No longer a link: replaced since it was looked at (a
				// rename over it). Taken as what it is now, as the kernel
				// would have had it a moment later.
				guest[directory_length] = joint;
				continue;
			}
			if (size < 0)
				return -EPERM;
			if (size >= static_cast<long>(GUEST_PATH_MAX))
				return -ENAMETOOLONG;
			link[size] = '\0';
			status = walk.ops->link_to_guest != nullptr
			             ? walk.ops->link_to_guest(walk.ops->context, link, host)
			             : from_host(*walk.paths, *walk.ops, link, host);
			if (status < 0)
				return status;
		}

		// The link text is resolved from the directory holding the link.
		status = walk_path(walk, link, true, guest, level + 1);
		if (status < 0)
			return status;
		status = lookup(walk, finality, guest, level, true);
		if (status < 0)
			return status;
	}

	if (level != 0 || finality == FINAL_PLAIN)
		return 0;
	return finality == FINAL_DOT ? join(guest, guest, ".", 1) : join(guest, guest, "", 0);
}

/// The host path of the host-side binding that covers the absolute host
/// path `path` (its text nullptr for none): the caller's hook, or the
/// view's list.
ViewText covering_host_binding(const GuestPaths &paths, const GuestPathOps &ops, const char *path)
{
	if (ops.host_binding != nullptr) {
		const char *host = ops.host_binding(ops.context, path);
		return host != nullptr ? ViewText{ host, text_length(host) } : ViewText{ nullptr, 0 };
	}
	const uint32_t offset = find_binding(paths, VIEW_HOST_SIDE, path);
	if (offset == 0)
		return ViewText{ nullptr, 0 };
	return binding_at(paths.tables[VIEW_HOST_SIDE].list, offset - 1).host;
}

/// substitute_binding on the host side, in place: 1 when rewritten, 0 when
/// the binding maps `path` onto itself, -ENOENT when none covers it,
/// -ENAMETOOLONG (`path` unchanged).
int host_to_guest(const GuestPaths &paths, const GuestPathOps &ops, char path[GUEST_PATH_MAX])
{
	if (ops.host_to_guest != nullptr)
		return ops.host_to_guest(ops.context, path);
	const uint32_t binding = find_binding(paths, VIEW_HOST_SIDE, path);
	if (binding == 0)
		return -ENOENT;
	char result[GUEST_PATH_MAX];
	const int status = substitute(paths, VIEW_HOST_SIDE, binding - 1, path, result);
	if (status == 1)
		move_text(path, result, text_length(result) + 1);
	return status;
}

int from_host(const GuestPaths &paths, const GuestPathOps &ops, char path[GUEST_PATH_MAX],
              const char *referrer)
{
	if (bounded_length(path) >= GUEST_PATH_MAX)
		return -ENAMETOOLONG;
	if (path[0] != '/')
		return 0;

	bool try_bindings = true;
	int fallback = 0;
	if (referrer == nullptr || referrer[0] != '/') {
		fallback = -EPERM;
	} else if (relate("/proc", 5, referrer, text_length(referrer)) == FIRST_IS_ANCESTOR) {
		const size_t length = bounded_length(referrer);
		if (length >= GUEST_PATH_MAX)
			return -ENAMETOOLONG;
		// A trailing slash leaves no component to answer for.
		if (referrer[length - 1] != '/') {
			size_t start = length;
			while (start > 0 && referrer[start - 1] != '/')
				start--;
			char base[GUEST_PATH_MAX];
			move_text(base, referrer, start - 1);
			base[start - 1] = '\0';
			char value[GUEST_PATH_MAX];
			// An empty text is no answer: a link is never empty.
			if (proc_link(ops, value, base, referrer + start, FIRST_IS_ANCESTOR) ==
			        PROC_CANONICALIZE &&
			    value[0] != '\0') {
				move_text(path, value, text_length(value) + 1);
				return 1;
			}
		}
	} else if (inside_root(paths, referrer, text_length(referrer))) {
		// A link inside the guest root holds a guest path already.
		try_bindings = false;
	} else {
		// A link inside a bound directory is only mapped back through
		// its own binding.
		const ViewText binding = covering_host_binding(paths, ops, path);
		const ViewText referrer_binding = covering_host_binding(paths, ops, referrer);
		try_bindings = binding.text != nullptr && referrer_binding.text != nullptr &&
		               relate(binding.text, binding.length, referrer_binding.text,
		                      referrer_binding.length) == EQUAL;
	}

	if (try_bindings) {
		const int status = host_to_guest(paths, ops, path);
		if (status == 0 || status == 1)
			return status;
	}

	if (paths.root.text != nullptr) {
		switch (relate(paths.root.text, paths.root.length, path, text_length(path))) {
		case EQUAL:
			path[0] = '/';
			path[1] = '\0';
			return 1;
		case FIRST_IS_ANCESTOR:
			if (!root_is_slash(paths)) {
				const size_t length = text_length(path);
				move_text(path, path + paths.root.length, length - paths.root.length + 1);
			}
			return 1;
		case SECOND_IS_ANCESTOR:
		case UNRELATED:
			break;
		}
	}
	return fallback;
}

} // namespace

size_t guest_binding_slots_for(uint32_t count)
{
	size_t slots = 16;
	while (slots < static_cast<size_t>(count) * 2)
		slots *= 2;
	return slots;
}

void guest_paths_init(GuestPaths *paths, const View *view, GuestBindingSlot *const slots[2],
                      const size_t slot_count[2])
{
	paths->view = view;
	paths->root = view->root;
	for (int side = 0; side < 2; side++) {
		GuestBindingTable &table = paths->tables[side];
		table.list = view->bindings[side];
		table.slots = nullptr;
		table.mask = 0;
		table.longest_key = 0;
		const size_t wanted = guest_binding_slots_for(table.list.count);
		if (slots == nullptr || slots[side] == nullptr || slot_count[side] < wanted)
			continue;
		table.slots = slots[side];
		table.mask = static_cast<uint32_t>(wanted - 1);
		for (size_t i = 0; i < wanted; i++)
			table.slots[i] = GuestBindingSlot{ 0, 0 };
		size_t cursor = 0;
		ViewBinding binding;
		while (true) {
			const size_t at = cursor;
			if (!next_view_binding(table.list, &cursor, &binding))
				break;
			const ViewText key = key_of(binding, side);
			const size_t length = key_length(key);
			const uint32_t hash = hash_bytes(key.text, length);
			// The first of several members with one key is the one a
			// lookup finds.
			if (find_key(table, side, key.text, length, hash) != 0)
				continue;
			uint32_t i = hash & table.mask;
			while (table.slots[i].offset != 0)
				i = (i + 1) & table.mask;
			table.slots[i] = GuestBindingSlot{ hash, static_cast<uint32_t>(at) + 1 };
			if (length > table.longest_key)
				table.longest_key = length;
		}
	}
}

int canonical_guest_path(const GuestPaths &paths, const GuestPathOps &ops, const char *base,
                         const char *path, bool follow_final, char guest[GUEST_PATH_MAX])
{
	char joined[GUEST_PATH_MAX];
	if (path[0] == '/') {
		joined[0] = '/';
		joined[1] = '\0';
	} else {
		if (base == nullptr)
			return -EINVAL;
		const size_t length = bounded_length(base);
		if (length >= GUEST_PATH_MAX)
			return -ENAMETOOLONG;
		move_text(joined, base, length + 1);
	}
	const size_t length = bounded_length(path);
	if (length >= GUEST_PATH_MAX)
		return -ENAMETOOLONG;
	int status = join(joined, joined, path, length);
	if (status < 0)
		return status;

	guest[0] = '/';
	guest[1] = '\0';
	return resolve_guest_path(&paths, ops, joined, follow_final, guest, 0);
}

int resolve_guest_path(const GuestPaths *paths, const GuestPathOps &ops, const char *path,
                       bool follow_final, char guest[GUEST_PATH_MAX], unsigned level)
{
	Walk walk;
	walk.paths = paths;
	walk.ops = &ops;
	walk.current = 0;
	walk.last_valid = false;
	walk.last_type = 0;
	return walk_path(walk, path, follow_final, guest, level);
}

int guest_proc_link(const GuestPathOps &ops, char result[GUEST_PATH_MAX], const char *base,
                    const char *component, int relation)
{
	switch (relation) {
	case EQUAL:
	case FIRST_IS_ANCESTOR:
		return proc_link(ops, result, base, component, static_cast<Relation>(relation));
	default:
		return PROC_NOT_HANDLED;
	}
}

namespace {

/// The host path of the canonical guest path `guest`, with its binding.
int place_on_host(const GuestPaths &paths, const char *guest, char host[GUEST_PATH_MAX],
                  GuestPlace *place)
{
	uint32_t binding = 0;
	const int status = host_path_of(paths, guest, host, &binding);
	if (status < 0)
		return status;
	if (place != nullptr)
		place->binding = binding;
	return 0;
}

} // namespace

int guest_path_to_host(const GuestPaths &paths, const GuestPathOps &ops, const char *base,
                       const char *path, bool follow_final, char host[GUEST_PATH_MAX],
                       GuestPlace *place)
{
	char guest[GUEST_PATH_MAX];
	const int status = canonical_guest_path(paths, ops, base, path, follow_final, guest);
	if (status < 0)
		return status;
	return place_on_host(paths, guest, host, place);
}

int guest_host_path(const GuestPaths &paths, const char *guest, char host[GUEST_PATH_MAX])
{
	return host_path_of(paths, guest, host, nullptr);
}

int guest_path_to_host_below(const GuestPaths &paths, const GuestPathOps &ops,
                             const char *directory, const char *path, bool follow_final,
                             char host[GUEST_PATH_MAX], GuestPlace *place)
{
	const size_t length = bounded_length(directory);
	if (length >= GUEST_PATH_MAX)
		return -ENAMETOOLONG;
	char guest[GUEST_PATH_MAX];
	move_text(guest, directory, length + 1);
	const int status = resolve_guest_path(&paths, ops, path, follow_final, guest, 0);
	if (status < 0)
		return status;
	return place_on_host(paths, guest, host, place);
}

int guest_path_from_host(const GuestPaths &paths, const GuestPathOps &ops,
                         char path[GUEST_PATH_MAX], const char *referrer)
{
	return from_host(paths, ops, path, referrer);
}
