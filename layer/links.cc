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
constexpr long RENAME_NOREPLACE_FLAG = 1;
constexpr long RENAME_EXCHANGE_FLAG = 2;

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

// The absolute path `path` with its "." and ".." components and repeated
// slashes taken out, in place: the host paths of chains are canonical, so
// that ".." goes up where it stands, as the kernel takes it.
void normalize(char *path)
{
	size_t out = 0;
	size_t in = 0;
	while (path[in] != '\0') {
		while (path[in] == '/')
			in++;
		size_t end = in;
		while (path[end] != '\0' && path[end] != '/')
			end++;
		const size_t length = end - in;
		if (length == 0 || (length == 1 && path[in] == '.')) {
			// Nothing.
		} else if (length == 2 && path[in] == '.' && path[in + 1] == '.') {
			// The last component goes, with its slash.
			while (out > 0 && path[out - 1] != '/')
				out--;
			if (out > 0)
				out--;
		} else {
			path[out++] = '/';
			for (size_t i = in; i < end; i++)
				path[out++] = path[i];
		}
		in = end;
	}
	if (out == 0)
		path[out++] = '/';
	path[out] = '\0';
}

// The path that `text` designates as the text of the link `link`: itself
// when absolute, else after the link's directory (as the kernel and the
// launcher take it), normalized.
bool resolve(char to[PATH_SIZE], const char *link, const char *text)
{
	size_t at = 0;
	const size_t prefix = text[0] == '/' ? 0 : last_component(link, rt::text_length(link));
	if (!append(to, &at, link, prefix) || !append(to, &at, text, rt::text_length(text)))
		return false;
	if (to[0] == '/')
		normalize(to);
	return true;
}

// The directory of `path` without its last component ("/" for a name at
// the top), NUL-terminated.
bool directory_of(const char *path, char to[PATH_SIZE])
{
	const size_t name = last_component(path, rt::text_length(path));
	size_t at = 0;
	return append(to, &at, path, name > 1 ? name - 1 : name);
}

constexpr long LOCK_SHARED = 1;    // LOCK_SH
constexpr long LOCK_EXCLUSIVE = 2; // LOCK_EX
constexpr long LOCK_UNLOCK = 8;    // LOCK_UN

constexpr long MASK_SET = 2;        // SIG_SETMASK
constexpr unsigned SIGNAL_SYS = 31; // SIGSYS
constexpr long KERNEL_SET_SIZE = 8; // the kernel's sigset_t

// flock on the directory that holds a chain's intermediate and data file,
// for as long as it lives: exclusive while the chain's count changes,
// shared while it is read. Every loader (any thread, any process) takes it
// on the same directory for the same chain, so that no count is lost and
// no reader sees one half done; the kernel lets go of it when a process
// dies. A directory that cannot be opened goes unlocked. The program's
// signals are blocked meanwhile (SIGSYS excepted, which the kernel must
// deliver): a handler of the program that links while interrupting the
// holder would wait for it for ever.
class ChainLock {
public:
	ChainLock(const char *chain_path, long how)
	{
		uint32_t all[2] = { ~(1u << (SIGNAL_SYS - 1)), ~0u };
		gate(__NR_rt_sigprocmask, MASK_SET, word(all), word(saved_), KERNEL_SET_SIZE);
		char directory[PATH_SIZE];
		if (!directory_of(chain_path, directory))
			return;
		const long fd = gate(__NR_openat, AT_FDCWD, word(directory),
		                     O_RDONLY | O_DIRECTORY | O_CLOEXEC);
		if (fd < 0)
			return;
		fd_ = fd;
		while (gate(__NR_flock, fd_, how) == -EINTR) {
		}
	}
	ChainLock(const ChainLock &) = delete;
	ChainLock &operator=(const ChainLock &) = delete;
	~ChainLock()
	{
		if (fd_ >= 0) {
			// Unlocked before closing: a child forked meanwhile by
			// another thread holds the descriptor too, and would keep
			// the lock.
			gate(__NR_flock, fd_, LOCK_UNLOCK);
			gate(__NR_close, fd_);
		}
		gate(__NR_rt_sigprocmask, MASK_SET, word(saved_), 0, KERNEL_SET_SIZE);
	}

private:
	long fd_ = -1;
	uint32_t saved_[2] = {};
};

// A chain as found from one of its visible names.
struct Chain {
	char intermediate[PATH_SIZE];
	char data[PATH_SIZE];
	uint32_t count;
};

// The intermediate of which the host path `visible` is a visible name,
// into `intermediate`: 0, or a negative errno when it is none.
int find_intermediate(const char *visible, char intermediate[PATH_SIZE])
{
	char text[PATH_SIZE];
	const long length = read_text(visible, text);
	if (length < 0)
		return static_cast<int>(length);
	if (link_chain_intermediate_at(text, static_cast<size_t>(length)) < 0 ||
	    !resolve(intermediate, visible, text))
		return -EINVAL;
	return 0;
}

// The data file and count of the chain whose intermediate is
// `chain->intermediate`: 0, or a negative errno when it is none.
int read_intermediate(Chain *chain)
{
	char text[PATH_SIZE];
	const long length = read_text(chain->intermediate, text);
	if (length < 0)
		return static_cast<int>(length);
	if (!resolve(chain->data, chain->intermediate, text))
		return -ENAMETOOLONG;
	const size_t data_length = rt::text_length(chain->data);
	const size_t name = last_component(chain->data, data_length);
	chain->count = link_chain_count(chain->data + name, data_length - name);
	return chain->count > 0 ? 0 : -EINVAL;
}

// Finds the chain of which the host path `visible` is a visible name: 0,
// or a negative errno when it is none.
int find_chain(const char *visible, Chain *chain)
{
	const int status = find_intermediate(visible, chain->intermediate);
	return status < 0 ? status : read_intermediate(chain);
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

// Points the intermediate at `text` (a name in its directory): a new link
// under the intermediate's name and '~', renamed over it, so that the
// intermediate always leads somewhere.
long point_intermediate(const Chain &chain, const char *text)
{
	char spare[PATH_SIZE];
	size_t at = 0;
	if (!append(spare, &at, chain.intermediate, rt::text_length(chain.intermediate)) ||
	    !append(spare, &at, "~", 1))
		return -ENAMETOOLONG;
	gate(__NR_unlinkat, AT_FDCWD, word(spare), 0);
	long status = gate(__NR_symlinkat, word(text), AT_FDCWD, word(spare));
	if (status == 0)
		status = gate(__NR_renameat, AT_FDCWD, word(spare), AT_FDCWD, word(chain.intermediate));
	if (status < 0)
		gate(__NR_unlinkat, AT_FDCWD, word(spare), 0);
	return status;
}

// Gives the chain `count` names, its lock held exclusively. Every step
// leaves a chain that leads to the data: the new data name is made a link
// to the current one, the intermediate pointed at the new name, and the
// data file renamed over that link. Returns 0 or a negative errno, the
// chain as it was.
int set_count(Chain *chain, uint32_t count)
{
	char data[PATH_SIZE];
	if (!data_path(*chain, count, data))
		return -ENAMETOOLONG;
	const size_t data_length = rt::text_length(data);
	const char *new_name = data + last_component(data, data_length);
	const char *old_name = chain->data + last_component(chain->data, rt::text_length(chain->data));
	long status = gate(__NR_symlinkat, word(old_name), AT_FDCWD, word(data));
	if (status == -EEXIST && host_file_type(data) == TYPE_LINK) {
		// Left by a change that did not end (its process died).
		gate(__NR_unlinkat, AT_FDCWD, word(data), 0);
		status = gate(__NR_symlinkat, word(old_name), AT_FDCWD, word(data));
	}
	if (status < 0)
		return static_cast<int>(status);
	status = point_intermediate(*chain, new_name);
	if (status < 0) {
		gate(__NR_unlinkat, AT_FDCWD, word(data), 0);
		return static_cast<int>(status);
	}
	status = gate(__NR_renameat, AT_FDCWD, word(chain->data), AT_FDCWD, word(data));
	if (status < 0) {
		if (point_intermediate(*chain, old_name) == 0)
			gate(__NR_unlinkat, AT_FDCWD, word(data), 0);
		return static_cast<int>(status);
	}
	rt::copy_bytes(chain->data, data, data_length + 1);
	chain->count = count;
	return 0;
}

// One name less for the chain whose intermediate is `intermediate`, under
// its lock: the last one takes the intermediate and the data file along.
void count_off(const char *intermediate)
{
	Chain chain;
	size_t at = 0;
	if (!append(chain.intermediate, &at, intermediate, rt::text_length(intermediate)))
		return;
	const ChainLock lock(chain.intermediate, LOCK_EXCLUSIVE);
	if (read_intermediate(&chain) < 0)
		return;
	if (chain.count <= 1) {
		gate(__NR_unlinkat, AT_FDCWD, word(chain.intermediate), 0);
		gate(__NR_unlinkat, AT_FDCWD, word(chain.data), 0);
	} else {
		(void)set_count(&chain, chain.count - 1);
	}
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

// Turns the file at the host path `file` into a chain with one name, the
// file's own: the data file and the intermediate in the directory `home`
// (its path and a '/'), and the name a link to the intermediate. Returns 0
// or a negative errno (EXDEV when `home` is on another file system), the
// file as it was.
int make_chain(const char *file, const char *home, Chain *chain)
{
	const size_t length = rt::text_length(file);
	const size_t name = last_component(file, length);
	const size_t home_length = rt::text_length(home);
	const size_t kept = length - name < NAME_KEPT ? length - name : NAME_KEPT;
	uint32_t id = first_id();
	long status = -EEXIST;
	char suffix[12];
	const size_t suffix_length = link_chain_count_suffix(1, suffix);
	for (int attempt = 0; attempt < 16 && status == -EEXIST; attempt++, id++) {
		size_t at = 0;
		if (!append(chain->intermediate, &at, home, home_length) ||
		    !append(chain->intermediate, &at, LINK_CHAIN_PREFIX, LINK_CHAIN_PREFIX_LENGTH) ||
		    !append(chain->intermediate, &at, file + name, kept) ||
		    !append(chain->intermediate, &at, ".", 1))
			return -ENAMETOOLONG;
		append_id(chain->intermediate, &at, id);
		size_t data_at = 0;
		if (!append(chain->data, &data_at, chain->intermediate, at) ||
		    !append(chain->data, &data_at, suffix, suffix_length))
			return -ENAMETOOLONG;
		status = gate(__NR_symlinkat, word(chain->data + home_length), AT_FDCWD,
		              word(chain->intermediate));
		// The data file's name must be free too.
		if (status == 0 && host_file_type(chain->data) != -ENOENT) {
			gate(__NR_unlinkat, AT_FDCWD, word(chain->intermediate), 0);
			status = -EEXIST;
		}
	}
	if (status < 0)
		return static_cast<int>(status);
	char text[PATH_SIZE];
	if (!relative_text(file, chain->intermediate, text)) {
		gate(__NR_unlinkat, AT_FDCWD, word(chain->intermediate), 0);
		return -ENAMETOOLONG;
	}
	// The file's name becomes its link at once: the link made under the
	// data file's name, then the two exchanged, so that the name never
	// goes missing. A kernel or file system without the exchange: the
	// data file renamed, then the link made.
	status = gate(__NR_symlinkat, word(text), AT_FDCWD, word(chain->data));
	if (status == 0) {
		status = gate(__NR_renameat2, AT_FDCWD, word(file), AT_FDCWD, word(chain->data),
		              RENAME_EXCHANGE_FLAG);
		if (status < 0)
			gate(__NR_unlinkat, AT_FDCWD, word(chain->data), 0);
	}
	if (status == -EINVAL || status == -ENOSYS) {
		status = gate(__NR_renameat, AT_FDCWD, word(file), AT_FDCWD, word(chain->data));
		if (status == 0) {
			status = gate(__NR_symlinkat, word(text), AT_FDCWD, word(file));
			if (status < 0)
				gate(__NR_renameat, AT_FDCWD, word(chain->data), AT_FDCWD, word(file));
		}
	}
	if (status < 0) {
		gate(__NR_unlinkat, AT_FDCWD, word(chain->intermediate), 0);
		return static_cast<int>(status);
	}
	chain->count = 1;
	return 0;
}

// The directory of `file` and a '/', where a chain is kept beside it.
bool home_beside(const char *file, char home[PATH_SIZE])
{
	size_t at = 0;
	return append(home, &at, file, last_component(file, rt::text_length(file)));
}

bool same_text(const char *a, const char *b)
{
	const size_t length = rt::text_length(a);
	return length == rt::text_length(b) && rt::compare_bytes(a, b, length) == 0;
}

// GORVE_L2S_DIR and a '/' as the home of a new chain of `file`, when the
// launcher handed one and the program reaches it from the file by the
// same relative text as the host does (both in the guest root, or in one
// binding): the guest view resolves the names' texts as guest paths.
bool home_in_l2s_dir(const char *file, char home[PATH_SIZE])
{
	const View *view = translate_view();
	if (view == nullptr || view->link2symlink_dir.text == nullptr ||
	    view->link2symlink_dir.length == 0)
		return false;
	size_t at = 0;
	if (!append(home, &at, view->link2symlink_dir.text, view->link2symlink_dir.length) ||
	    (home[at - 1] != '/' && !append(home, &at, "/", 1)))
		return false;
	char probe[PATH_SIZE];
	size_t probe_at = 0;
	if (!append(probe, &probe_at, home, at) ||
	    !append(probe, &probe_at, LINK_CHAIN_PREFIX, LINK_CHAIN_PREFIX_LENGTH))
		return false;
	char host_text[PATH_SIZE];
	char guest_file[PATH_SIZE];
	char guest_probe[PATH_SIZE];
	char guest_text[PATH_SIZE];
	return relative_text(file, probe, host_text) && translate_to_guest(file, guest_file) == 0 &&
	       translate_to_guest(probe, guest_probe) == 0 &&
	       relative_text(guest_file, guest_probe, guest_text) && same_text(host_text, guest_text);
}

// The intermediate of the chain whose data file is the host path `path`:
// the path without its count, when that is a symbolic link whose text is
// its own name and a count (whichever count: it may have changed since the
// path was found).
bool intermediate_of_data(const char *path, char to[PATH_SIZE])
{
	const size_t length = rt::text_length(path);
	const size_t name = last_component(path, length);
	if (!link_chain_hidden_name(path + name, length - name) ||
	    link_chain_count(path + name, length - name) == 0)
		return false;
	size_t dot = length;
	while (dot > name && path[dot - 1] != '.')
		dot--;
	size_t at = 0;
	if (dot <= name + 1 || !append(to, &at, path, dot - 1))
		return false;
	char text[PATH_SIZE];
	const long text_length = read_text(to, text);
	const size_t stem = dot - name; // the intermediate's name and its '.'
	if (text_length <= static_cast<long>(stem) || rt::compare_bytes(text, path + name, stem) != 0)
		return false;
	for (size_t i = stem; i < static_cast<size_t>(text_length); i++) {
		if (text[i] < '0' || text[i] > '9')
			return false;
	}
	return link_chain_count(text, static_cast<size_t>(text_length)) > 0;
}

// The host paths of a call's two path arguments, or false when it has
// not two absolute ones (a path left relative to a directory outside the
// guest: the kernel's call).
bool two_paths(const TrapEntry &entry, const TrapCall &call, const char **first,
               const char **second)
{
	const int one = path_index(entry);
	if (one < 0 || (entry.path_args & ~(1u << one)) == 0)
		return false;
	const int two = __builtin_ctz(entry.path_args & ~(1u << one));
	*first = reinterpret_cast<const char *>(call.args[one]);
	*second = reinterpret_cast<const char *>(call.args[two]);
	return *first != nullptr && *second != nullptr && (*first)[0] == '/' && (*second)[0] == '/';
}

long reissue_call(const TrapCall &call)
{
	return tslayer_gate(call.args[0], call.args[1], call.args[2], call.args[3], call.args[4],
	                    call.args[5], call.number);
}

// link, linkat with -l: the new name becomes one more visible name of the
// old one's chain, made first when the old name is a plain file. The
// chain's lock is held from finding the chain to its new count.
long chain_link(const TrapEntry &entry, const TrapCall &call)
{
	const char *old_path = nullptr;
	const char *new_path = nullptr;
	if (!two_paths(entry, call, &old_path, &new_path))
		return reissue_call(call);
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
	// The chain's directory: its intermediate's, or for a chain still to
	// be made GORVE_L2S_DIR, else the file's own.
	char home[PATH_SIZE];
	// A data file (linkat following a visible name) counts for its chain.
	const bool found = find_intermediate(old_path, chain.intermediate) == 0 ||
	                   intermediate_of_data(old_path, chain.intermediate);
	const bool central = !found && home_in_l2s_dir(old_path, home);
	if (!found && !central && !home_beside(old_path, home))
		return -ENAMETOOLONG;
	const ChainLock lock(found ? chain.intermediate : home, LOCK_EXCLUSIVE);
	int status = found ? read_intermediate(&chain) : find_chain(old_path, &chain);
	if (status < 0 && !found)
		status = make_chain(old_path, home, &chain);
	if (status == -EXDEV && central && home_beside(old_path, home)) {
		// GORVE_L2S_DIR is on another file system: beside the file.
		const ChainLock beside(home, LOCK_EXCLUSIVE);
		status = make_chain(old_path, home, &chain);
	}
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
	char intermediate[PATH_SIZE];
	if (find_intermediate(path, intermediate) < 0)
		return false;
	*result = gate(__NR_unlinkat, AT_FDCWD, word(path), 0);
	if (*result == 0)
		count_off(intermediate);
	return true;
}

// A hidden name beside `path` for a link being made, unique to the
// thread.
bool spare_beside(const char *path, char to[PATH_SIZE])
{
	size_t at = 0;
	const size_t name = last_component(path, rt::text_length(path));
	if (!append(to, &at, path, name) ||
	    !append(to, &at, LINK_CHAIN_PREFIX, LINK_CHAIN_PREFIX_LENGTH) ||
	    !append(to, &at, "rename.", 7))
		return false;
	append_id(to, &at, static_cast<uint32_t>(gate(__NR_gettid)));
	return at + 1 < PATH_SIZE;
}

// Points the visible name at `path` (a symbolic link) at the intermediate
// `intermediate` with the text that leads there from where it is now: a
// new link beside it renamed over it. Nothing is done when its text leads
// there already.
long repoint_visible(const char *path, const char *intermediate)
{
	char text[PATH_SIZE];
	char current[PATH_SIZE];
	char spare[PATH_SIZE];
	if (!relative_text(path, intermediate, text) || !spare_beside(path, spare))
		return -ENAMETOOLONG;
	const long length = read_text(path, current);
	if (length >= 0 && rt::text_length(text) == static_cast<size_t>(length) &&
	    rt::compare_bytes(text, current, static_cast<size_t>(length)) == 0)
		return 0;
	gate(__NR_unlinkat, AT_FDCWD, word(spare), 0);
	long status = gate(__NR_symlinkat, word(text), AT_FDCWD, word(spare));
	if (status == 0)
		status = gate(__NR_renameat, AT_FDCWD, word(spare), AT_FDCWD, word(path));
	if (status < 0)
		gate(__NR_unlinkat, AT_FDCWD, word(spare), 0);
	return status;
}

// rename, renameat, renameat2 with -l, when either name is a chain's
// visible name: a visible name moved to another directory gets the text
// that leads to its intermediate from there (made beside the new name and
// renamed over it, then the old name removed, so that the new name never
// leads nowhere); two names of one chain stay as they are, as the kernel
// leaves two names of one file; a visible name that is replaced counts off
// its chain.
bool chain_rename(const TrapEntry &entry, const TrapCall &call, long *result)
{
	const char *old_path = nullptr;
	const char *new_path = nullptr;
	if (!two_paths(entry, call, &old_path, &new_path))
		return false;
	const long flags = call.number == __NR_renameat2 ? call.args[4] : 0;
	char moved[PATH_SIZE];
	char replaced[PATH_SIZE];
	const bool moves = find_intermediate(old_path, moved) == 0;
	const bool replaces = find_intermediate(new_path, replaced) == 0;
	if (!moves && !replaces)
		return false;
	const size_t moved_length = rt::text_length(moved);
	if (moves && replaces && (flags & RENAME_NOREPLACE_FLAG) == 0 &&
	    moved_length == rt::text_length(replaced) &&
	    rt::compare_bytes(moved, replaced, moved_length) == 0) {
		*result = 0;
		return true;
	}
	if ((flags & RENAME_EXCHANGE_FLAG) != 0) {
		// Both stay: each name is pointed anew where it now is.
		*result = reissue_call(call);
		if (*result == 0 && moves)
			(void)repoint_visible(new_path, moved);
		if (*result == 0 && replaces)
			(void)repoint_visible(old_path, replaced);
		return true;
	}
	char text[PATH_SIZE];
	char current[PATH_SIZE];
	const long length = moves ? read_text(old_path, current) : -EINVAL;
	if (moves && !relative_text(new_path, moved, text)) {
		*result = -ENAMETOOLONG;
		return true;
	}
	if (!moves || (length >= 0 && rt::text_length(text) == static_cast<size_t>(length) &&
	               rt::compare_bytes(text, current, static_cast<size_t>(length)) == 0)) {
		// The text leads there from the new name as well.
		*result = reissue_call(call);
	} else {
		char spare[PATH_SIZE];
		if (!spare_beside(new_path, spare)) {
			*result = -ENAMETOOLONG;
			return true;
		}
		gate(__NR_unlinkat, AT_FDCWD, word(spare), 0);
		*result = gate(__NR_symlinkat, word(text), AT_FDCWD, word(spare));
		if (*result == 0) {
			*result = gate(__NR_renameat2, AT_FDCWD, word(spare), AT_FDCWD, word(new_path), flags);
			if (*result == 0)
				gate(__NR_unlinkat, AT_FDCWD, word(old_path), 0);
			else
				gate(__NR_unlinkat, AT_FDCWD, word(spare), 0);
		}
	}
	if (*result == 0 && replaces)
		count_off(replaced);
	return true;
}

// The first path of a call whose final link is followed, when it is
// absolute: the translation went through a chain to its data file there.
const char *followed_path(const TrapEntry &entry, const TrapCall &call, int *index)
{
	*index = path_index(entry);
	if (*index < 0 || !first_path_follows(entry, call))
		return nullptr;
	const auto *path = reinterpret_cast<const char *>(call.args[*index]);
	return path != nullptr && path[0] == '/' ? path : nullptr;
}

// A call that follows its path, which the translation took through a chain
// to its data file: made on the intermediate instead, which the kernel
// follows within the call, since the data file's name changes with each
// count (the name the translation found may be gone by now).
bool chain_data_call(const TrapEntry &entry, const TrapCall &call, long *result)
{
	int index = 0;
	const char *path = entry.kind == TrapKind::Path ? followed_path(entry, call, &index) : nullptr;
	char intermediate[PATH_SIZE];
	if (path == nullptr || !intermediate_of_data(path, intermediate))
		return false;
	TrapCall through = call;
	through.args[index] = word(intermediate);
	*result = reissue_call(through);
	return true;
}

// stat, lstat, fstatat, statx of a chain's name with -l: the call is made
// on the data file under the chain's shared lock, and `*count` is the
// chain's count. A visible name not followed gives its chain; a followed
// one reached the data file in the translation, whose intermediate is its
// name without the count.
bool chain_stat(const TrapEntry &entry, const TrapCall &call, long *result, uint32_t *count)
{
	const int index = path_index(entry);
	if (index < 0)
		return false;
	const auto *path = reinterpret_cast<const char *>(call.args[index]);
	if (path == nullptr || path[0] != '/')
		return false;
	Chain chain;
	if (first_path_follows(entry, call) ? !intermediate_of_data(path, chain.intermediate)
	                                    : find_intermediate(path, chain.intermediate) < 0)
		return false;
	const ChainLock lock(chain.intermediate, LOCK_SHARED);
	if (read_intermediate(&chain) < 0)
		return false;
	TrapCall data_call = call;
	data_call.args[index] = word(chain.data);
	*result = reissue_call(data_call);
	*count = chain.count;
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

bool links_call(const TrapEntry &entry, const TrapCall &call, long *result, LinksStat *stat)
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
	if (entry.stat_form != StatForm::None && entry.stat_arg != NO_ARG)
		return chain_stat(entry, call, result, &stat->chain_count);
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
#ifdef __NR_rename
	const bool rename = number == __NR_rename;
#else
	const bool rename = false;
#endif
#ifdef __NR_renameat
	const bool rename_at = number == __NR_renameat;
#else
	const bool rename_at = false;
#endif
	if (rename || rename_at || number == __NR_renameat2)
		return chain_rename(entry, call, result);
	return chain_data_call(entry, call, result);
}

bool links_make_chains()
{
	return attached(VIEW_LINK2SYMLINK);
}

bool links_stat_wanted()
{
	return attached(VIEW_LINK2SYMLINK) || attached(VIEW_FIX_SYMLINK_SIZE);
}

void links_stat_record(const TrapEntry &entry, const TrapCall &call, const LinksStat &stat,
                       StatRecord *record)
{
	StatFields fields = read_stat_fields(record->form, record->bytes);
	if (stat.chain_count > 0) {
		// A visible name: the data file's record, with the chain's count.
		if (fields.nlink != stat.chain_count) {
			fields.nlink = stat.chain_count;
			write_stat_fields(record->form, record->bytes, fields);
			record->changed = true;
		}
		return;
	}
	const int index = path_index(entry);
	if (index < 0)
		return;
	const auto *path = reinterpret_cast<const char *>(call.args[index]);
	if (path == nullptr || path[0] == '\0')
		return;
	if (attached(VIEW_LINK2SYMLINK) && path[0] == '/' && (fields.mode & TYPE_MASK) != TYPE_LINK) {
		// A followed name of a chain: the translation reached the data
		// file, whose name holds the count.
		const size_t length = rt::text_length(path);
		const size_t name = last_component(path, length);
		const uint32_t count = link_chain_hidden_name(path + name, length - name)
		                           ? link_chain_count(path + name, length - name)
		                           : 0;
		if (count > 0 && fields.nlink != count) {
			fields.nlink = count;
			write_stat_fields(record->form, record->bytes, fields);
			record->changed = true;
		}
		return;
	}
	if (!attached(VIEW_FIX_SYMLINK_SIZE) || first_path_follows(entry, call) ||
	    (fields.mode & TYPE_MASK) != TYPE_LINK)
		return;
	char text[PATH_SIZE];
	const long length = translate_link_text(path_dirfd(entry, call, 0), path, text);
	if (length < 0 || static_cast<uint64_t>(length) == fields.size)
		return;
	fields.size = static_cast<uint64_t>(length);
	write_stat_fields(record->form, record->bytes, fields);
	record->changed = true;
}
