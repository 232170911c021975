#include "layer/links.h"

// Only the kernel's own headers, as in rt.cc.
#include <asm/stat.h>
#include <asm/unistd.h>
#include <linux/fcntl.h>

#include <cerrno>

#include "contract/link_chain.h"
#include "contract/view.h"
#include "layer/dirents.h"
#include "layer/gate.h"
#include "layer/rt.h"
#include "layer/stat_result.h"
#include "layer/translate.h"

// The gate: the filter lets its calls pass.
using namespace gate_call;

namespace {

constexpr size_t PATH_SIZE = TRANSLATE_PATH_MAX;
constexpr unsigned TYPE_MASK = 0170000;
constexpr unsigned TYPE_LINK = 0120000;
constexpr unsigned TYPE_DIRECTORY = 0040000;
constexpr long REMOVE_DIRECTORY = 0x200; // AT_REMOVEDIR

bool attached(ViewTag tag)
{
	const View *view = translate_view();
	return view != nullptr && view_has(*view, tag);
}

// The first path argument's index.
int path_index(const TrapEntry &entry)
{
	return entry.path_args != 0 ? __builtin_ctz(entry.path_args) : -1;
}

// The text of the link at `path` with its NUL, its length, or a negative errno.
long read_text(const char *path, char text[PATH_SIZE])
{
	const long length = gate(__NR_readlinkat, AT_FDCWD, word(path), word(text), PATH_SIZE);
	if (length < 0)
		return length;
	if (length >= static_cast<long>(PATH_SIZE))
		return -ENAMETOOLONG;
	text[length] = '\0';
	return length;
}

// Where the last component of `path` begins.
size_t last_component(const char *path, size_t length)
{
	size_t at = length;
	while (at > 0 && path[at - 1] != '/')
		at--;
	return at;
}

// Appends `text` (`length` bytes) to `to` at `*at`; false when it does not fit.
bool append(char to[PATH_SIZE], size_t *at, const char *text, size_t length)
{
	if (*at + length >= PATH_SIZE)
		return false;
	rt::copy_bytes(to + *at, text, length);
	*at += length;
	to[*at] = '\0';
	return true;
}

// The path that `text` designates as the text of the link `link`: itself
// when absolute, else after the link's directory (as the kernel and the
// launcher take it).
bool resolve(char to[PATH_SIZE], const char *link, const char *text)
{
	size_t at = 0;
	const size_t prefix = text[0] == '/' ? 0 : last_component(link, rt::text_length(link));
	return append(to, &at, link, prefix) && append(to, &at, text, rt::text_length(text));
}

// A chain as found from one of its visible names.
struct Chain {
	char intermediate[PATH_SIZE];
	char data[PATH_SIZE];
	uint32_t count;
};

// Finds the chain of which the host path `visible` is a visible name: 0,
// or a negative errno when it is none.
int find_chain(const char *visible, Chain *chain)
{
	char text[PATH_SIZE];
	long length = read_text(visible, text);
	if (length < 0)
		return static_cast<int>(length);
	if (link_chain_intermediate_at(text, static_cast<size_t>(length)) < 0 ||
	    !resolve(chain->intermediate, visible, text))
		return -EINVAL;
	length = read_text(chain->intermediate, text);
	if (length < 0)
		return static_cast<int>(length);
	if (!resolve(chain->data, chain->intermediate, text))
		return -ENAMETOOLONG;
	const size_t data_length = rt::text_length(chain->data);
	const size_t name = last_component(chain->data, data_length);
	chain->count = link_chain_count(chain->data + name, data_length - name);
	return chain->count > 0 ? 0 : -EINVAL;
}

// The data file's path for `count` names: the current one with its count
// replaced.
bool data_path(const Chain &chain, uint32_t count, char to[PATH_SIZE])
{
	const size_t length = rt::text_length(chain.data);
	size_t dot = length;
	while (dot > 0 && chain.data[dot - 1] != '.')
		dot--;
	if (dot == 0)
		return false;
	char suffix[12];
	const size_t suffix_length = link_chain_count_suffix(count, suffix);
	size_t at = 0;
	return append(to, &at, chain.data, dot - 1) && append(to, &at, suffix, suffix_length);
}

// Gives the chain `count` names: the data file renamed, then the
// intermediate replaced by a new link to it. Returns 0 or a negative errno.
int set_count(Chain *chain, uint32_t count)
{
	char data[PATH_SIZE];
	char spare[PATH_SIZE];
	size_t at = 0;
	if (!data_path(*chain, count, data) ||
	    !append(spare, &at, chain->intermediate, rt::text_length(chain->intermediate)) ||
	    !append(spare, &at, "~", 1))
		return -ENAMETOOLONG;
	const size_t data_length = rt::text_length(data);
	const char *name = data + last_component(data, data_length);
	gate(__NR_unlinkat, AT_FDCWD, word(spare), 0);
	long status = gate(__NR_symlinkat, word(name), AT_FDCWD, word(spare));
	if (status < 0)
		return static_cast<int>(status);
	status = gate(__NR_renameat, AT_FDCWD, word(chain->data), AT_FDCWD, word(data));
	if (status < 0) {
		gate(__NR_unlinkat, AT_FDCWD, word(spare), 0);
		return static_cast<int>(status);
	}
	status = gate(__NR_renameat, AT_FDCWD, word(spare), AT_FDCWD, word(chain->intermediate));
	if (status < 0) {
		gate(__NR_renameat, AT_FDCWD, word(data), AT_FDCWD, word(chain->data));
		gate(__NR_unlinkat, AT_FDCWD, word(spare), 0);
		return static_cast<int>(status);
	}
	rt::copy_bytes(chain->data, data, data_length + 1);
	chain->count = count;
	return 0;
}

// A number that no other chain beside this one is likely to have: the
// clock's nanoseconds and the thread, then the next number.
uint32_t first_id()
{
	long times[2] = {};
	gate(__NR_clock_gettime, 1 /* CLOCK_MONOTONIC */, word(times));
	const auto thread = static_cast<uint32_t>(gate(__NR_gettid));
	return static_cast<uint32_t>(times[1]) ^ static_cast<uint32_t>(times[0]) << 20 ^ thread << 8;
}

// The number as eight letters, a hexadecimal digit each ('a' for 0 to 'p'
// for 15): never a count (contract/link_chain.h), which is digits only.
void append_id(char to[PATH_SIZE], size_t *at, uint32_t value)
{
	char letters[8];
	for (int i = 7; i >= 0; i--) {
		letters[i] = static_cast<char>('a' + (value & 15));
		value >>= 4;
	}
	append(to, at, letters, 8);
}

// The longest part of a file's name that an intermediate's name keeps, so
// that the data file's name stays within NAME_MAX.
constexpr size_t NAME_KEPT = 200;

// Turns the file at the host path `file` into a chain with one name, the
// file's own: the data file and the intermediate beside it, and the name a
// link to the intermediate. Returns 0 or a negative errno, the file as it
// was.
int make_chain(const char *file, Chain *chain)
{
	const size_t length = rt::text_length(file);
	const size_t name = last_component(file, length);
	const size_t kept = length - name < NAME_KEPT ? length - name : NAME_KEPT;
	uint32_t id = first_id();
	long status = -EEXIST;
	char suffix[12];
	const size_t suffix_length = link_chain_count_suffix(1, suffix);
	for (int attempt = 0; attempt < 16 && status == -EEXIST; attempt++, id++) {
		size_t at = 0;
		if (!append(chain->intermediate, &at, file, name) ||
		    !append(chain->intermediate, &at, LINK_CHAIN_PREFIX, LINK_CHAIN_PREFIX_LENGTH) ||
		    !append(chain->intermediate, &at, file + name, kept) ||
		    !append(chain->intermediate, &at, ".", 1))
			return -ENAMETOOLONG;
		append_id(chain->intermediate, &at, id);
		size_t data_at = 0;
		if (!append(chain->data, &data_at, chain->intermediate, at) ||
		    !append(chain->data, &data_at, suffix, suffix_length))
			return -ENAMETOOLONG;
		status = gate(__NR_symlinkat, word(chain->data + name), AT_FDCWD,
		              word(chain->intermediate));
		// The data file's name must be free too.
		if (status == 0 && host_file_type(chain->data) != -ENOENT) {
			gate(__NR_unlinkat, AT_FDCWD, word(chain->intermediate), 0);
			status = -EEXIST;
		}
	}
	if (status < 0)
		return static_cast<int>(status);
	status = gate(__NR_renameat, AT_FDCWD, word(file), AT_FDCWD, word(chain->data));
	if (status == 0) {
		char text[PATH_SIZE] = "./";
		size_t at = 2;
		const char *intermediate_name = chain->intermediate + name;
		if (!append(text, &at, intermediate_name, rt::text_length(intermediate_name)))
			status = -ENAMETOOLONG;
		else
			status = gate(__NR_symlinkat, word(text), AT_FDCWD, word(file));
		if (status < 0)
			gate(__NR_renameat, AT_FDCWD, word(chain->data), AT_FDCWD, word(file));
	}
	if (status < 0) {
		gate(__NR_unlinkat, AT_FDCWD, word(chain->intermediate), 0);
		return static_cast<int>(status);
	}
	chain->count = 1;
	return 0;
}

// The text of a link at the host path `link` that leads to the host path
// `target`: "./" and its name when both lie in one directory, else ".."
// for each of the link's directories below the two paths' common one, then
// the rest of the target. Both are absolute, canonical.
bool relative_text(const char *link, const char *target, char text[PATH_SIZE])
{
	const size_t link_dir = last_component(link, rt::text_length(link));
	const size_t target_length = rt::text_length(target);
	// The common directory: up to the last '/' where the two still agree.
	size_t common = 0;
	for (size_t i = 0; i < link_dir && i < target_length && link[i] == target[i]; i++) {
		if (link[i] == '/')
			common = i + 1;
	}
	size_t at = 0;
	text[0] = '\0';
	if (common == link_dir && !append(text, &at, "./", 2))
		return false;
	for (size_t i = common; i < link_dir; i++) {
		if (link[i] == '/' && !append(text, &at, "../", 3))
			return false;
	}
	return append(text, &at, target + common, target_length - common);
}

// link, linkat with -l: the new name becomes one more visible name of the
// old one's chain, made first when the old name is a plain file.
long chain_link(const TrapEntry &entry, const TrapCall &call)
{
	const int first = path_index(entry);
	const int second = __builtin_ctz(entry.path_args & ~(1u << first));
	const auto *old_path = reinterpret_cast<const char *>(call.args[first]);
	const auto *new_path = reinterpret_cast<const char *>(call.args[second]);
	if (old_path == nullptr || new_path == nullptr || old_path[0] != '/' || new_path[0] != '/')
		return tslayer_gate(call.args[0], call.args[1], call.args[2], call.args[3], call.args[4],
		                    call.args[5], call.number);
	const long old_type = host_file_type(old_path);
	if (old_type < 0)
		return old_type;
	if (old_type == TYPE_DIRECTORY)
		return -EPERM;
	const long new_type = host_file_type(new_path);
	if (new_type >= 0)
		return -EEXIST;
	if (new_type != -ENOENT)
		return new_type;
	Chain chain;
	int status = find_chain(old_path, &chain);
	if (status < 0)
		status = make_chain(old_path, &chain);
	if (status < 0)
		return status;
	char text[PATH_SIZE];
	if (!relative_text(new_path, chain.intermediate, text))
		return -ENAMETOOLONG;
	const long made = gate(__NR_symlinkat, word(text), AT_FDCWD, word(new_path));
	if (made < 0)
		return made;
	// The link stands; a count that could not be raised stays behind.
	(void)set_count(&chain, chain.count + 1);
	return 0;
}

// unlink, unlinkat of a chain's visible name with -l: the name goes, and
// the chain counts one name less; with the last one, the intermediate and
// the data file go as well.
bool chain_unlink(const TrapEntry &entry, const TrapCall &call, long *result)
{
	const int index = path_index(entry);
	const auto *path = reinterpret_cast<const char *>(call.args[index]);
	if (path == nullptr || path[0] != '/')
		return false;
	if (call.number == __NR_unlinkat && (call.args[2] & REMOVE_DIRECTORY) != 0)
		return false;
	Chain chain;
	if (find_chain(path, &chain) < 0)
		return false;
	*result = gate(__NR_unlinkat, AT_FDCWD, word(path), 0);
	if (*result < 0)
		return true;
	if (chain.count <= 1) {
		gate(__NR_unlinkat, AT_FDCWD, word(chain.intermediate), 0);
		gate(__NR_unlinkat, AT_FDCWD, word(chain.data), 0);
	} else {
		(void)set_count(&chain, chain.count - 1);
	}
	return true;
}

// The names that -H hides.
bool hidden_name(const char *name, size_t length)
{
	return link_chain_hidden_name(name, length);
}

// The batch size read at once for the program: its buffer's size, at most
// this (the handler's stack holds it).
constexpr size_t LISTING_BATCH = 16 * 1024;

// getdents64, getdents with -H: the batch read into the handler's buffer,
// the hidden names taken out, the rest written to the program's buffer; a
// batch of hidden names only is followed by the next one, since an empty
// one would end the listing.
long hidden_listing(const TrapCall &call, DirentForm form)
{
	alignas(8) uint8_t batch[LISTING_BATCH];
	const auto room = static_cast<size_t>(static_cast<unsigned long>(call.args[2]));
	const size_t size = room < sizeof(batch) ? room : sizeof(batch);
	for (;;) {
		const long count = gate(call.number, call.args[0], word(batch), static_cast<long>(size));
		if (count <= 0)
			return count;
		const size_t kept = remove_dirents(batch, static_cast<size_t>(count), form, hidden_name);
		if (kept == 0)
			continue;
		const long status = trap_write_program(call.args[1], batch, kept);
		return status < 0 ? status : static_cast<long>(kept);
	}
}

} // namespace

bool links_call(const TrapEntry &entry, const TrapCall &call, long *result)
{
	const long number = call.number;
	if (number == __NR_getdents64 && attached(VIEW_HIDDEN_FILES)) {
		*result = hidden_listing(call, DirentForm::Dirent64);
		return true;
	}
#ifdef __NR_getdents
	if (number == __NR_getdents && attached(VIEW_HIDDEN_FILES)) {
		*result = hidden_listing(call, DirentForm::Dirent);
		return true;
	}
#endif
	if (!attached(VIEW_LINK2SYMLINK))
		return false;
#ifdef __NR_link
	const bool link = number == __NR_link;
#else
	const bool link = false;
#endif
	if (link || number == __NR_linkat) {
		*result = chain_link(entry, call);
		return true;
	}
#ifdef __NR_unlink
	const bool unlink = number == __NR_unlink;
#else
	const bool unlink = false;
#endif
	if (unlink || number == __NR_unlinkat)
		return chain_unlink(entry, call, result);
	return false;
}

long links_stat_result(const TrapEntry &entry, const TrapCall &call, long result)
{
	if (result < 0 || entry.stat_form == StatForm::None || entry.stat_arg == NO_ARG)
		return result;
	const bool chains = attached(VIEW_LINK2SYMLINK);
	const bool sizes = attached(VIEW_FIX_SYMLINK_SIZE);
	const int index = path_index(entry);
	if ((!chains && !sizes) || index < 0)
		return result;
	const auto *path = reinterpret_cast<const char *>(call.args[index]);
	if (path == nullptr || path[0] == '\0')
		return result;
	const size_t size = stat_record_size(entry.stat_form);
	alignas(8) uint8_t record[STAT_RECORD_MAX];
	if (size == 0 || size > sizeof(record))
		return result;
	const long address = call.args[entry.stat_arg];

	Chain chain;
	if (chains && path[0] == '/' && find_chain(path, &chain) == 0) {
		// The data file's record, with the chain's names as its count.
		TrapCall data_call = call;
		data_call.args[index] = word(chain.data);
		const long status = tslayer_gate(data_call.args[0], data_call.args[1], data_call.args[2],
		                                 data_call.args[3], data_call.args[4], data_call.args[5],
		                                 data_call.number);
		if (status < 0 || trap_read_program(record, address, size) < 0)
			return result;
		StatFields fields = read_stat_fields(entry.stat_form, record);
		fields.nlink = chain.count;
		write_stat_fields(entry.stat_form, record, fields);
		const long written = trap_write_program(address, record, size);
		return written < 0 ? written : status;
	}

	if (trap_read_program(record, address, size) < 0)
		return result;
	StatFields fields = read_stat_fields(entry.stat_form, record);
	if (chains && path[0] == '/' && (fields.mode & TYPE_MASK) != TYPE_LINK) {
		// A followed name of a chain: the translation reached the data
		// file, whose name holds the count.
		const size_t length = rt::text_length(path);
		const size_t name = last_component(path, length);
		const uint32_t count = link_chain_hidden_name(path + name, length - name)
		                           ? link_chain_count(path + name, length - name)
		                           : 0;
		if (count == 0)
			return result;
		fields.nlink = count;
		write_stat_fields(entry.stat_form, record, fields);
		const long written = trap_write_program(address, record, size);
		return written < 0 ? written : result;
	}
	if (!sizes || first_path_follows(entry, call))
		return result;
	if ((fields.mode & TYPE_MASK) != TYPE_LINK)
		return result;
	char text[PATH_SIZE];
	const long length = translate_link_text(path_dirfd(entry, call, 0), path, text);
	if (length < 0 || static_cast<uint64_t>(length) == fields.size)
		return result;
	fields.size = static_cast<uint64_t>(length);
	write_stat_fields(entry.stat_form, record, fields);
	const long written = trap_write_program(address, record, size);
	return written < 0 ? written : result;
}
