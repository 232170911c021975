#include "layer/widen.h"

// Only the kernel's own headers, as in rt.cc: the numbers and layouts are
// those of the machine the loader is built for.
#include <asm/stat.h>
#include <asm/unistd.h>
#include <linux/fcntl.h>

#include <cerrno>

#include "contract/journal_format.h"
#include "layer/format.h"
#include "layer/gate.h"
#include "layer/rt.h"
#include "layer/trap_context.h"
#include "layer/trap_table.h"

using namespace gate_call;

#ifndef F_DUPFD_CLOEXEC
#define F_DUPFD_CLOEXEC 1030
#endif

namespace {

#ifdef __NR_geteuid32
constexpr long GETEUID = __NR_geteuid32;
#else
constexpr long GETEUID = __NR_geteuid;
#endif

constexpr int LOCK_EXCLUSIVE = 2; // LOCK_EX
constexpr int LOCK_RELEASE = 8;   // LOCK_UN
constexpr unsigned TYPE_MASK = 0170000;
constexpr unsigned TYPE_DIRECTORY = 0040000;
constexpr unsigned TYPE_LINK = 0120000;
constexpr unsigned TYPE_REGULAR = 0100000;
constexpr long RLIMIT_FILES = 7; // RLIMIT_NOFILE

constexpr size_t PATH_BYTES = 4096;

constexpr size_t HEADER_LENGTH = sizeof(JOURNAL_HEADER) - 1;

long entry_status_at(int dirfd, const char *name, rt::FileStatus *status)
{
	const long fd = gate(__NR_openat, dirfd, word(name), O_PATH | O_NOFOLLOW | O_CLOEXEC);
	if (fd < 0)
		return fd;
	const long result = rt::file_status(static_cast<int>(fd), status);
	gate(__NR_close, fd);
	return result;
}

/// Sets the mode of the entry open as `fd` (an O_PATH descriptor will do)
/// through its "/proc/self/fd/N" name: the very file that was opened.
long change_mode(int fd, uint32_t mode)
{
	char name[40];
	format_text(name, sizeof(name), "/proc/self/fd/%d", fd);
	return gate(__NR_fchmodat, AT_FDCWD, word(name), mode & 07777);
}

// ---------------------------------------------------------------- owners

/// This process as an owner of changes: its id and start time (field 22
/// of /proc/<pid>/stat, read relative to /proc as every launch reads it;
/// 0 when it cannot be read). Kept for the process it was read for.
struct Owner {
	long pid;
	uint64_t start;
};
Owner g_self;

uint64_t start_time(long pid)
{
	char name[48];
	format_text(name, sizeof(name), "/proc/%ld/stat", pid);
	const long fd = gate(__NR_openat, AT_FDCWD, word(name), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return 0;
	char text[1024];
	const long length = gate(__NR_read, fd, word(text), sizeof(text) - 1);
	gate(__NR_close, fd);
	if (length <= 0)
		return 0;
	text[length] = '\0';
	// The command name in parentheses may hold blanks and parentheses
	// itself: the fields follow its last closing one.
	const char *field = nullptr;
	for (long i = 0; i < length; i++)
		if (text[i] == ')')
			field = text + i;
	if (field == nullptr || field[1] != ' ')
		return 0;
	field += 2;
	// The state is field 3; the start time is field 22.
	for (int number = 3; number < 22; number++) {
		while (*field != ' ' && *field != '\0')
			field++;
		if (*field == '\0')
			return 0;
		field++;
	}
	uint64_t value = 0;
	for (; *field >= '0' && *field <= '9'; field++)
		value = value * 10 + static_cast<uint64_t>(*field - '0');
	return value;
}

Owner self()
{
	const long pid = gate(__NR_getpid);
	if (g_self.pid != pid)
		g_self = Owner{ pid, start_time(pid) };
	return g_self;
}

// ---------------------------------------------------------------- the journal

/// The decimal number at `*at` in `text` (`length` bytes), and the blank
/// after it; moves `*at` past them.
uint64_t read_number(const char *text, size_t length, size_t *at)
{
	uint64_t value = 0;
	for (; *at < length && text[*at] >= '0' && text[*at] <= '9'; (*at)++)
		value = value * 10 + static_cast<uint64_t>(text[*at] - '0');
	if (*at < length && text[*at] == ' ')
		(*at)++;
	return value;
}

/// The launcher's journal, opened and locked (flock) by the loader: the
/// same file, the same lines, the same checks (path/journal.h).
class Journal {
public:
	Journal() = default;
	Journal(const Journal &) = delete;
	Journal &operator=(const Journal &) = delete;
	~Journal() { close(); }

	/// Opens (making it) and locks the journal of `owner` in `base`, and
	/// reads how far its sequence numbers go. Returns 0 or a negative errno.
	long open(const char *base, uint32_t owner);
	[[nodiscard]] bool is_open() const { return ready_; }
	/// The sequence number of the next change.
	uint64_t take_seq() { return next_seq_++; }
	/// Appends `length` bytes of complete lines in one write.
	long append(const char *text, size_t length);
	/// How many processes other than `own_pid` rely on change `seq` (a
	/// launch that shares it: path/journal.h), or a negative errno.
	long other_owners(uint64_t seq, long own_pid)
	{
		long others = 0;
		const long status = scan(seq, own_pid, &others);
		return status < 0 ? status : others;
	}
	/// Removes the journal when every change in it is done, and unlocks.
	void close();

private:
	/// Reads the journal's lines; with `others`, counts the owners of
	/// change `watched` other than `own_pid` into it.
	long scan(uint64_t watched = 0, long own_pid = 0, long *others = nullptr);

	int base_ = -1;
	int fd_ = -1;
	char name_[32] = {};
	uint64_t size_ = 0;
	uint64_t next_seq_ = 1;
	uint64_t changes_ = 0; ///< "c" lines.
	uint64_t done_ = 0;    ///< "d" lines.
	bool ready_ = false;   ///< Checked as this user's journal, and read.
};

long Journal::open(const char *base, uint32_t owner)
{
	close();
	const long base_fd = gate(__NR_openat, AT_FDCWD, word(base), O_PATH | O_DIRECTORY | O_CLOEXEC);
	if (base_fd < 0)
		return base_fd;
	base_ = static_cast<int>(base_fd);
	widen_journal_name(owner, name_);
	// A journal removed by its last user between the open and the lock is
	// opened again.
	for (int attempt = 0; attempt < 16; attempt++) {
		const long fd = gate(__NR_openat, base_, word(name_),
		                     O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
		if (fd < 0)
			return fd;
		fd_ = static_cast<int>(fd);
		long status;
		while ((status = gate(__NR_flock, fd_, LOCK_EXCLUSIVE)) == -EINTR) {
		}
		if (status < 0)
			return status;
		rt::FileStatus opened;
		rt::FileStatus named;
		status = rt::file_status(fd_, &opened);
		if (status < 0)
			return status;
		if (entry_status_at(base_, name_, &named) < 0 || named.device != opened.device ||
		    named.inode != opened.inode) {
			gate(__NR_close, fd_);
			fd_ = -1;
			continue;
		}
		// Anyone who could write the journal could make brisel change any
		// file of this user: it must be this user's own, private file.
		if ((opened.mode & TYPE_MASK) != TYPE_REGULAR || opened.uid != owner ||
		    (opened.mode & 077) != 0)
			return -EPERM;
		const long status_of_scan = scan();
		ready_ = status_of_scan == 0;
		return status_of_scan;
	}
	return -EAGAIN;
}

// Counts the changes and the undone ones, and finds the highest sequence
// number, line by line: only the tag and the number that follows it are
// read of each line, and a last line without its newline never happened.
long Journal::scan(uint64_t watched, long own_pid, long *others)
{
	changes_ = 0;
	done_ = 0;
	next_seq_ = 1;
	char chunk[2048];
	char head[64];
	size_t head_length = 0;
	uint64_t offset = 0;
	for (;;) {
		const long count = rt::pread(fd_, chunk, sizeof(chunk), offset);
		if (count == -EINTR)
			continue;
		if (count < 0)
			return count;
		if (count == 0)
			break;
		for (long i = 0; i < count; i++) {
			const uint64_t at = offset + static_cast<uint64_t>(i);
			if (at < HEADER_LENGTH) {
				if (chunk[i] != JOURNAL_HEADER[at])
					return -EINVAL;
				continue;
			}
			if (chunk[i] != '\n') {
				if (head_length < sizeof(head))
					head[head_length++] = chunk[i];
				continue;
			}
			if (head_length >= 3 && head[1] == ' ') {
				size_t j = 2;
				const uint64_t seq = read_number(head, head_length, &j);
				if (head[0] == JOURNAL_CHANGE) {
					changes_++;
					if (seq >= next_seq_)
						next_seq_ = seq + 1;
				} else if (head[0] == JOURNAL_DONE) {
					done_++;
				} else if ((head[0] == JOURNAL_OWNER || head[0] == JOURNAL_RELEASE) &&
				           others != nullptr && seq == watched) {
					// Another process that relies on the change, or no
					// longer does.
					const uint64_t pid = read_number(head, head_length, &j);
					if (pid != static_cast<uint64_t>(own_pid))
						*others += head[0] == JOURNAL_OWNER ? 1 : -1;
				}
			}
			head_length = 0;
		}
		offset += static_cast<uint64_t>(count);
	}
	size_ = offset;
	return 0;
}

long Journal::append(const char *text, size_t length)
{
	if (size_ == 0) {
		const long status = gate(__NR_write, fd_, word(JOURNAL_HEADER), HEADER_LENGTH);
		if (status != static_cast<long>(HEADER_LENGTH))
			return status < 0 ? status : -ENOSPC;
		size_ = HEADER_LENGTH;
	}
	long written;
	while ((written = gate(__NR_write, fd_, word(text), length)) == -EINTR) {
	}
	if (written != static_cast<long>(length)) {
		// A partial line is no line: the next one starts afresh.
		if (written > 0)
			gate(__NR_write, fd_, word("\n"), 1);
		return written < 0 ? written : -ENOSPC;
	}
	size_ += length;
	for (size_t i = 0; i + 1 < length; i++) {
		if (i == 0 || text[i - 1] == '\n') {
			if (text[i] == JOURNAL_CHANGE)
				changes_++;
			else if (text[i] == JOURNAL_DONE)
				done_++;
		}
	}
	return 0;
}

void Journal::close()
{
	if (fd_ >= 0) {
		// Still locked: whoever waits for the lock sees the name gone and
		// makes a new journal.
		if (ready_ && done_ >= changes_)
			gate(__NR_unlinkat, base_, word(name_), 0);
		gate(__NR_flock, fd_, LOCK_RELEASE);
		gate(__NR_close, fd_);
		fd_ = -1;
		ready_ = false;
	}
	if (base_ >= 0) {
		gate(__NR_close, base_);
		base_ = -1;
	}
}

// ---------------------------------------------------------------- the table

/// One live change of this process, and how many calls rely on it.
struct Live {
	uint64_t device;
	uint64_t inode;
	uint64_t seq;
	int fd; ///< The entry, O_PATH: restored through it, never by its name.
	uint32_t original;
	uint32_t set;
	uint32_t users;
	/// The process that made the change: a child of fork (or of vfork,
	/// which shares this memory with its parent) neither shares nor
	/// touches its parent's changes.
	long pid;
};
constexpr size_t LIVE_COUNT = 64;
Live g_live[LIVE_COUNT];
int g_lock; ///< The holder's thread id, 0 when free.

/// The loader's lock of the slow path, taken with the program's signals
/// blocked (SIGSYS aside), so that a handler of the program cannot wait
/// for its own thread. A holder that is no thread of this process (the
/// lock came into a child of fork while another thread held it) is passed
/// over.
class WidenLock {
public:
	WidenLock()
	{
		trap::SignalSet all;
		for (auto &w : all.word)
			w = ~0UL;
		trap::remove_signal(&all, trap::SIGNAL_SYS);
		gate(__NR_rt_sigprocmask, trap::MASK_SET, word(&all), word(&saved_), trap::SIGNAL_SET_SIZE);
		const int thread = static_cast<int>(gate(__NR_gettid));
		const long pid = gate(__NR_getpid);
		for (unsigned spins = 1;; spins++) {
			int holder = 0;
			if (__atomic_compare_exchange_n(&g_lock, &holder, thread, false, __ATOMIC_ACQUIRE,
			                                __ATOMIC_RELAXED))
				break;
			if (spins % 1024 == 0) {
				if (gate(__NR_tgkill, pid, holder, 0) == -ESRCH)
					__atomic_compare_exchange_n(&g_lock, &holder, 0, false, __ATOMIC_RELAXED,
					                            __ATOMIC_RELAXED);
				else
					gate(__NR_sched_yield);
			}
		}
	}
	WidenLock(const WidenLock &) = delete;
	WidenLock &operator=(const WidenLock &) = delete;
	~WidenLock()
	{
		__atomic_store_n(&g_lock, 0, __ATOMIC_RELEASE);
		gate(__NR_rt_sigprocmask, trap::MASK_SET, word(&saved_), 0, trap::SIGNAL_SET_SIZE);
	}

private:
	trap::SignalSet saved_ = {};
};

/// A copy of `fd` among the highest descriptors the process may have, so
/// that the program's next descriptors are the numbers it expects; `fd`
/// itself when there is no room up there.
int held_descriptor(int fd)
{
	struct {
		uint64_t current;
		uint64_t maximum;
	} limit = {};
	if (gate(__NR_prlimit64, 0, RLIMIT_FILES, 0, word(&limit)) < 0 || limit.current < 64)
		return fd;
	const uint64_t floor = limit.current > 1024 ? 1024 - 128 : limit.current - limit.current / 8;
	const long copy = gate(FCNTL, fd, F_DUPFD_CLOEXEC, static_cast<long>(floor));
	if (copy < 0)
		return fd;
	gate(__NR_close, fd);
	return static_cast<int>(copy);
}

/// Widens the entry open as `fd` (`status`, named `name`) to have the
/// owner bits `need`, or shares this process's live change of it; adds the
/// change to `set`. Returns 1 when added, 0 when nothing was needed or
/// possible, or a negative errno. Called under the lock; takes `fd`.
long widen_entry(const WidenPlace &place, Journal *journal, int fd, const rt::FileStatus &status,
                 uint32_t need, const char *name, WidenSet *set)
{
	rt::Fd entry(fd);
	if (need == 0 || status.uid != place.owner || set->count == WIDEN_MAX)
		return 0;
	const uint32_t current = status.mode & 07777;
	const Owner owner = self();
	Live *free_slot = nullptr;
	for (Live &live : g_live) {
		if (live.users == 0) {
			if (free_slot == nullptr)
				free_slot = &live;
			continue;
		}
		if (live.device != status.device || live.inode != status.inode || live.pid != owner.pid)
			continue;
		// Widened by a call of another thread: this one relies on it too,
		// when it gives what this one needs and still has its mode.
		if ((status.mode & need) != need || current != live.set)
			return 0;
		live.users++;
		set->slots[set->count++] = static_cast<uint8_t>(&live - g_live);
		return 1;
	}
	if ((status.mode & need) == need || free_slot == nullptr)
		return 0;

	if (!journal->is_open()) {
		const long opened = journal->open(place.base, place.owner);
		if (opened < 0)
			return opened;
	}
	const uint32_t wanted = current | need;
	const uint64_t seq = journal->take_seq();
	// "c SEQ m TYPE ORIGINAL SET PATH", "i SEQ DEVICE INODE SET" and
	// "o SEQ PID START", in one write.
	char lines[3 * PATH_BYTES + 256];
	size_t length = format_text(lines, sizeof(lines), "%c %llu %c %o %o %o ", JOURNAL_CHANGE,
	                            static_cast<unsigned long long>(seq), JOURNAL_KIND_MODE,
	                            status.mode & TYPE_MASK, current, wanted);
	length += journal_escape_path(name, lines + length);
	length += format_text(lines + length, sizeof(lines) - length,
	                      "\n%c %llu %llu %llu %o\n%c %llu %ld %llu\n", JOURNAL_IDENTITY,
	                      static_cast<unsigned long long>(seq),
	                      static_cast<unsigned long long>(status.device),
	                      static_cast<unsigned long long>(status.inode), wanted, JOURNAL_OWNER,
	                      static_cast<unsigned long long>(seq), owner.pid,
	                      static_cast<unsigned long long>(owner.start));
	if (length >= sizeof(lines))
		return 0;
	long result = journal->append(lines, length);
	if (result < 0)
		return result;
	result = change_mode(entry.get(), wanted);
	if (result < 0) {
		char done[40];
		journal->append(done, format_text(done, sizeof(done), "%c %llu\n", JOURNAL_DONE,
		                                  static_cast<unsigned long long>(seq)));
		return 0;
	}
	*free_slot = Live{ status.device, status.inode, seq, held_descriptor(entry.release()),
		               current,       wanted,       1,   owner.pid };
	set->slots[set->count++] = static_cast<uint8_t>(free_slot - g_live);
	return 1;
}

/// Appends the component `name` (`length` bytes) to the walked path.
bool append_component(char *walked, size_t *walked_length, const char *name, size_t length)
{
	const size_t separator = *walked_length > 1 ? 1 : 0;
	if (*walked_length + separator + length + 1 > PATH_BYTES)
		return false;
	if (separator != 0)
		walked[(*walked_length)++] = '/';
	rt::copy_bytes(walked + *walked_length, name, length);
	*walked_length += length;
	walked[*walked_length] = '\0';
	return true;
}

} // namespace

void widen_journal_name(uint32_t owner, char name[32])
{
	format_text(name, 32, "%s%u", JOURNAL_NAME_PREFIX, static_cast<unsigned>(owner));
}

int widen_path(const WidenPlace &place, const char *path, const WidenNeeds &needs, WidenSet *set)
{
	if (place.base == nullptr || path == nullptr || path[0] != '/')
		return 0;
	WidenLock lock;
	Journal journal;
	long directory = gate(__NR_openat, AT_FDCWD, word("/"), O_PATH | O_DIRECTORY | O_CLOEXEC);
	if (directory < 0)
		return 0;
	rt::Fd current(static_cast<int>(directory));
	char walked[PATH_BYTES] = "/";
	size_t walked_length = 1;
	int added = 0;

	const char *cursor = path;
	for (;;) {
		while (*cursor == '/')
			cursor++;
		if (*cursor == '\0')
			break;
		const char *end = cursor;
		while (*end != '/' && *end != '\0')
			end++;
		const size_t length = static_cast<size_t>(end - cursor);
		const char *rest = end;
		while (*rest == '/')
			rest++;
		const bool last = *rest == '\0';
		char name[256];
		if (length >= sizeof(name))
			break;
		rt::copy_bytes(name, cursor, length);
		name[length] = '\0';
		// The translation's paths are canonical: anything else is not
		// walked further.
		if (rt::same_text(name, ".") || rt::same_text(name, ".."))
			break;

		// The directory searched for the component: searched through, or
		// the one that holds the last component.
		rt::FileStatus status;
		if (rt::file_status(current.get(), &status) < 0)
			break;
		const long copy = gate(FCNTL, current.get(), F_DUPFD_CLOEXEC, 0);
		if (copy < 0)
			break;
		long result = widen_entry(place, &journal, static_cast<int>(copy), status,
		                          last ? needs.parent : needs.directories, walked, set);
		if (result < 0)
			return added > 0 ? added : static_cast<int>(result);
		added += static_cast<int>(result);

		const long next = gate(__NR_openat, current.get(), word(name),
		                       O_PATH | O_NOFOLLOW | O_CLOEXEC);
		if (next < 0)
			break;
		rt::Fd entry(static_cast<int>(next));
		if (rt::file_status(entry.get(), &status) < 0 || (status.mode & TYPE_MASK) == TYPE_LINK)
			break; // Never through a link.
		if (!append_component(walked, &walked_length, name, length))
			break;
		const bool is_directory = (status.mode & TYPE_MASK) == TYPE_DIRECTORY;
		if (last) {
			result = widen_entry(place, &journal, entry.release(), status,
			                     is_directory ? needs.last_dir : needs.last_file, walked, set);
			if (result < 0)
				return added > 0 ? added : static_cast<int>(result);
			added += static_cast<int>(result);
			break;
		}
		if (!is_directory)
			break;
		current.reset(entry.release());
		cursor = end;
	}
	return added;
}

void widen_restore(const WidenPlace &place, WidenSet *set)
{
	WidenLock lock;
	Journal journal;
	const Owner owner = self();
	for (size_t i = set->count; i-- > 0;) {
		Live &live = g_live[set->slots[i]];
		// Another process's change (a set copied into a child of fork) is
		// that process's to release.
		if (live.users == 0 || live.pid != owner.pid || --live.users > 0)
			continue;
		// A launch that shares the change (path/journal.h) keeps it: the
		// last owner to go puts the mode back.
		const bool journalled = place.base != nullptr &&
		                        (journal.is_open() || journal.open(place.base, place.owner) == 0);
		const long others = journalled ? journal.other_owners(live.seq, owner.pid) : 0;
		// Put back only while the entry still has the mode it was given:
		// a mode that the program set meanwhile stays.
		rt::FileStatus status;
		if (others <= 0 && rt::file_status(live.fd, &status) == 0 &&
		    (status.mode & 07777) == live.set)
			change_mode(live.fd, live.original);
		gate(__NR_close, live.fd);
		if (journalled) {
			char lines[128];
			size_t length = format_text(lines, sizeof(lines), "r %llu %ld %llu\n",
			                            static_cast<unsigned long long>(live.seq), owner.pid,
			                            static_cast<unsigned long long>(owner.start));
			if (others <= 0)
				length += format_text(lines + length, sizeof(lines) - length, "d %llu\n",
				                      static_cast<unsigned long long>(live.seq));
			journal.append(lines, length);
		}
		live = Live{};
	}
	set->count = 0;
}

namespace {

/// Whether path `which` of `call` gains or loses a name in its directory.
bool changes_names(const TrapEntry &entry, const TrapCall &call, int which)
{
	switch (call.number) {
#ifdef __NR_mkdir
	case __NR_mkdir:
#endif
#ifdef __NR_mknod
	case __NR_mknod:
#endif
#ifdef __NR_rmdir
	case __NR_rmdir:
#endif
#ifdef __NR_unlink
	case __NR_unlink:
#endif
#ifdef __NR_rename
	case __NR_rename:
#endif
#ifdef __NR_renameat
	case __NR_renameat:
#endif
#ifdef __NR_symlink
	case __NR_symlink:
#endif
	case __NR_mkdirat:
	case __NR_mknodat:
	case __NR_unlinkat:
	case __NR_renameat2:
	case __NR_symlinkat:
		return true;
#ifdef __NR_link
	case __NR_link:
#endif
	case __NR_linkat:
		return which == 1;
#ifdef __NR_creat
	case __NR_creat:
		return true;
#endif
	default:
		break;
	}
	if (entry.final_link == FinalLink::Open && entry.flags_arg != NO_ARG)
		return (call.args[entry.flags_arg] & O_CREAT) != 0;
	// openat2's flags are in its struct open_how: creating is assumed.
	return entry.final_link == FinalLink::OpenHow;
}

bool renames(long number)
{
#ifdef __NR_rename
	if (number == __NR_rename)
		return true;
#endif
#ifdef __NR_renameat
	if (number == __NR_renameat)
		return true;
#endif
	return number == __NR_renameat2;
}

/// What path `which` of `call` needs of its entries.
WidenNeeds needs_of(const TrapEntry &entry, const TrapCall &call, int which)
{
	WidenNeeds needs = { 0100, 0100, 0, 0 };
	if (changes_names(entry, call, which))
		needs.parent = 0300;
	if (which == 0 && entry.final_link != FinalLink::Keep) {
		// The call acts on the file itself: read and write it, or list,
		// search and change the directory.
		needs.last_file = 0600;
		needs.last_dir = 0700;
	} else if (which == 0 && renames(call.number)) {
		// A directory moved to another one gets a new "..".
		needs.last_dir = 0200;
	}
	return needs;
}

} // namespace

long widen_retry(const TrapEntry &entry, const TrapCall &call, long result, const WidenPlace &place,
                 long (*issue)(const TrapEntry &entry, const TrapCall &call, void *context),
                 void *context)
{
	if (result != -EACCES || place.base == nullptr || entry.path_args == 0 ||
	    (entry.kind != TrapKind::Path && entry.kind != TrapKind::Readlink))
		return result;
	WidenSet set = {};
	int which = 0;
	for (int i = 0; i < 6 && which < 2; i++) {
		if ((entry.path_args & (1u << i)) == 0)
			continue;
		const auto *path = reinterpret_cast<const char *>(call.args[i]);
		(void)widen_path(place, path, needs_of(entry, call, which), &set);
		which++;
	}
	if (set.count == 0)
		return result;
	const long again = issue(entry, call, context);
	widen_restore(place, &set);
	return again;
}
