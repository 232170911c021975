#include "path/journal.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <talloc.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "cli/note.h"
#include "contract/journal_format.h"
#include "lib/fd.h"
#include "path/temp.h"
#include "platform/chmod.h"
#include "platform/device_calls.h"
#include "platform/walk.h"

namespace {

/// Directories nested deeper than this in a private directory are left.
constexpr int REMOVAL_DEPTH = 128;
/// Names tried for a private directory before giving up.
constexpr int NAME_ATTEMPTS = 64;

/// One process that relies on a change.
struct Owner {
	int64_t pid;
	uint64_t start; ///< Start time in clock ticks since boot; 0 when unknown.
};

/// One change, as the journal's lines describe it so far.
struct Record {
	uint64_t seq;
	Change kind;
	mode_t type;
	mode_t original;
	mode_t set;
	bool identified;
	bool done;
	uint64_t device;
	uint64_t inode;
	char *path;
	Owner *owners; ///< talloc array, child of the ledger.
	size_t owner_count;
};

/// The journal read whole, under the lock.
struct Ledger {
	Record *records; ///< talloc array in `seq` order.
	size_t count;
	uint64_t next_seq;
};

/// An entry this process changed (or relies on) and keeps open, so that
/// its own undoing finds the very file, wherever it has been moved since.
struct HeldDirectory {
	uint64_t seq;
	int fd;
	char base[PATH_MAX]; ///< The temporary base of the journal.
};

HeldDirectory held[256];
size_t held_count = 0;

/// Keeps `fd` open for change `seq`; closes it when the table is full.
void hold(uint64_t seq, int fd)
{
	if (held_count == sizeof(held) / sizeof(held[0])) {
		close(fd);
		return;
	}
	HeldDirectory &entry = held[held_count++];
	entry.seq = seq;
	entry.fd = fd;
	snprintf(entry.base, sizeof(entry.base), "%s", get_temp_directory());
}

Owner cached_self = { 0, 0 };

/// The start time of process `pid` from /proc/<pid>/stat (field 22), or 0
/// when it cannot be read; `state` receives the process state letter.
uint64_t process_start(pid_t pid, char *state)
{
	*state = '?';
	// Read relative to /proc, for this process as for any other: an
	// emulator answers "/proc/self/stat" and "/proc/<own pid>/stat" by
	// name with figures of its own, and owners must be told apart by what
	// every process reads.
	UniqueFd proc(open("/proc", O_PATH | O_DIRECTORY | O_CLOEXEC));
	if (!proc.valid())
		return 0;
	char name[32];
	snprintf(name, sizeof(name), "%d/stat", static_cast<int>(pid));
	UniqueFd fd(openat(proc.get(), name, O_RDONLY | O_CLOEXEC));
	if (!fd.valid())
		return 0;
	char text[1024];
	const ssize_t length = read(fd.get(), text, sizeof(text) - 1);
	if (length <= 0)
		return 0;
	text[length] = '\0';

	// The command name in parentheses may hold blanks and parentheses
	// itself: the fields follow its last closing one.
	const char *field = strrchr(text, ')');
	if (field == nullptr || field[1] != ' ')
		return 0;
	field += 2;
	*state = *field;
	// Field 3 is the state; the start time is field 22.
	for (int number = 3; number < 22; number++) {
		field = strchr(field, ' ');
		if (field == nullptr)
			return 0;
		field++;
	}
	return strtoull(field, nullptr, 10);
}

Owner self()
{
	const pid_t pid = getpid();
	if (cached_self.pid != pid) {
		char state;
		cached_self = { pid, process_start(pid, &state) };
	}
	return cached_self;
}

/// Whether `a` and `b` are the same process. A start time of 0 was not
/// known (no /proc where it was taken): the process id alone decides.
bool same_owner(const Owner &a, const Owner &b)
{
	return a.pid == b.pid && (a.start == b.start || a.start == 0 || b.start == 0);
}

/// Whether `owner` still runs: the same process id with the same start
/// time, not a zombie. Without a start time to compare, whether the process
/// id exists.
bool owner_alive(const Owner &owner)
{
	if (owner.pid <= 0 || owner.pid > INT32_MAX)
		return false;
	const pid_t pid = static_cast<pid_t>(owner.pid);
	char state;
	const uint64_t start = process_start(pid, &state);
	if (start != 0 && owner.start != 0)
		return start == owner.start && state != 'Z' && state != 'X';
	if (start != 0)
		return state != 'Z' && state != 'X';
	return kill(pid, 0) == 0 || errno == EPERM;
}

// ---------------------------------------------------------------- walking

/// Opens `path`, absolute, from "/" one component at a time without
/// following any symbolic link (the last component included): an O_PATH
/// descriptor or a negative errno.
int open_from_root(const char *path)
{
	if (path[0] != '/')
		return -EINVAL;
	UniqueFd root(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
	if (!root.valid())
		return -errno;
	const char *relative = path + strspn(path, "/");
	if (*relative == '\0')
		return root.release();
	return open_beneath_nofollow(root.get(), relative);
}

/// Opens the directory that holds the last component of the absolute,
/// canonical `path`, never through a link, and copies that component (a
/// name, neither "." nor "..") into `name`. Returns an O_PATH descriptor or
/// a negative errno.
int open_parent(const char *path, char name[NAME_MAX + 1])
{
	size_t length = strlen(path);
	while (length > 1 && path[length - 1] == '/')
		length--;
	const char *slash = static_cast<const char *>(memrchr(path, '/', length));
	if (path[0] != '/' || slash == nullptr)
		return -EINVAL;
	const size_t name_length = length - static_cast<size_t>(slash + 1 - path);
	if (name_length == 0 || name_length > NAME_MAX)
		return name_length == 0 ? -EINVAL : -ENAMETOOLONG;
	memcpy(name, slash + 1, name_length);
	name[name_length] = '\0';
	if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
		return -EINVAL;

	char parent[PATH_MAX];
	const size_t parent_length = static_cast<size_t>(slash - path);
	if (parent_length >= sizeof(parent))
		return -ENAMETOOLONG;
	memcpy(parent, path, parent_length);
	parent[parent_length] = '\0';
	const int fd = open_from_root(parent_length == 0 ? "/" : parent);
	if (fd < 0)
		return fd;
	struct stat status;
	if (device_fstat(fd, &status) != 0 || !S_ISDIR(status.st_mode)) {
		close(fd);
		return -ENOTDIR;
	}
	return fd;
}

/// Opens the entry at `path` itself as a path only, never through a link
/// (a link yields -ELOOP). Returns the descriptor or a negative errno.
int open_entry(const char *path)
{
	return open_from_root(path);
}

// ---------------------------------------------------------------- the file

int hex_value(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	return -1;
}

/// Unescapes `length` bytes of `text` into a new talloc string, or nullptr
/// when they are not a valid escaped path.
char *unescape_path(void *context, const char *text, size_t length)
{
	char *path = static_cast<char *>(talloc_size(context, length + 1));
	if (path == nullptr)
		return nullptr;
	size_t out = 0;
	for (size_t in = 0; in < length; in++) {
		if (text[in] != '%') {
			path[out++] = text[in];
			continue;
		}
		if (in + 2 >= length)
			return nullptr;
		const int high = hex_value(text[in + 1]);
		const int low = hex_value(text[in + 2]);
		if (high < 0 || low < 0 || (high == 0 && low == 0))
			return nullptr;
		path[out++] = static_cast<char>(high * 16 + low);
		in += 2;
	}
	path[out] = '\0';
	return path[0] == '/' ? path : nullptr;
}

/// Reads one unsigned number of `base` from `*cursor` (up to `end`) and a
/// blank or the end after it.
bool read_number(const char **cursor, const char *end, int base, uint64_t *value)
{
	const char *p = *cursor;
	if (p >= end || hex_value(*p) < 0 || hex_value(*p) >= base)
		return false;
	uint64_t result = 0;
	while (p < end && *p != ' ') {
		const int digit = hex_value(*p);
		if (digit < 0 || digit >= base ||
		    result > (UINT64_MAX - static_cast<uint64_t>(digit)) / static_cast<uint64_t>(base))
			return false;
		result = result * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
		p++;
	}
	if (p < end)
		p++;
	*cursor = p;
	*value = result;
	return true;
}

Record *find_record(Ledger *ledger, uint64_t seq)
{
	for (size_t i = 0; i < ledger->count; i++) {
		if (ledger->records[i].seq == seq)
			return &ledger->records[i];
	}
	return nullptr;
}

bool add_owner(void *context, Record *record, const Owner &owner)
{
	for (size_t i = 0; i < record->owner_count; i++) {
		if (same_owner(record->owners[i], owner))
			return true;
	}
	Owner *owners = talloc_realloc(context, record->owners, Owner, record->owner_count + 1);
	if (owners == nullptr)
		return false;
	owners[record->owner_count++] = owner;
	record->owners = owners;
	return true;
}

void remove_owner(Record *record, const Owner &owner)
{
	for (size_t i = 0; i < record->owner_count; i++) {
		if (same_owner(record->owners[i], owner)) {
			record->owners[i] = record->owners[--record->owner_count];
			return;
		}
	}
}

/// Applies one complete line to the ledger; a line that makes no sense is
/// skipped. Returns false only when memory runs out.
bool apply_line(void *context, Ledger *ledger, const char *line, const char *end)
{
	if (end - line < 2 || line[1] != ' ')
		return true;
	const char tag = line[0];
	const char *cursor = line + 2;
	uint64_t seq;
	if (!read_number(&cursor, end, 10, &seq))
		return true;

	if (tag == JOURNAL_CHANGE) {
		uint64_t type, original, set;
		if (cursor + 2 > end || cursor[1] != ' ')
			return true;
		const Change kind = static_cast<Change>(cursor[0]);
		if (kind != Change::MODE && kind != Change::PLACEHOLDER && kind != Change::DIRECTORY)
			return true;
		cursor += 2;
		if (!read_number(&cursor, end, 8, &type) || !read_number(&cursor, end, 8, &original) ||
		    !read_number(&cursor, end, 8, &set) || find_record(ledger, seq) != nullptr)
			return true;
		char *path = unescape_path(context, cursor, static_cast<size_t>(end - cursor));
		if (path == nullptr)
			return true;
		Record *records = talloc_realloc(context, ledger->records, Record, ledger->count + 1);
		if (records == nullptr)
			return false;
		ledger->records = records;
		Record &record = records[ledger->count++];
		record = {};
		record.seq = seq;
		record.kind = kind;
		record.type = static_cast<mode_t>(type) & S_IFMT;
		record.original = static_cast<mode_t>(original) & 07777;
		record.set = static_cast<mode_t>(set) & 07777;
		record.path = path;
		if (seq >= ledger->next_seq)
			ledger->next_seq = seq + 1;
		return true;
	}

	Record *record = find_record(ledger, seq);
	if (tag == JOURNAL_DONE) {
		if (record != nullptr)
			record->done = true;
		return true;
	}
	uint64_t first, second, third = 0;
	if (!read_number(&cursor, end, 10, &first) || !read_number(&cursor, end, 10, &second))
		return true;
	if (record == nullptr)
		return true;
	if (tag == JOURNAL_IDENTITY) {
		if (!read_number(&cursor, end, 8, &third))
			return true;
		record->identified = true;
		record->device = first;
		record->inode = second;
		record->set = static_cast<mode_t>(third) & 07777;
	} else if (tag == JOURNAL_OWNER || tag == JOURNAL_RELEASE) {
		const Owner owner = { static_cast<int64_t>(first), second };
		if (tag == JOURNAL_RELEASE)
			remove_owner(record, owner);
		else if (!add_owner(context, record, owner))
			return false;
	}
	return true;
}

/// The journal open and locked, with its contents.
class LockedJournal {
public:
	LockedJournal() = default;
	LockedJournal(const LockedJournal &) = delete;
	LockedJournal &operator=(const LockedJournal &) = delete;
	~LockedJournal();

	/// Opens (with `create`, making it) and locks the journal, and reads
	/// it. Returns 0, -ENOENT when there is none and `create` is false, or
	/// another negative errno after reporting it.
	int open(bool create);

	[[nodiscard]] Ledger &ledger() { return ledger_; }

	/// Appends `text` (complete lines) in one write. Returns 0 or a
	/// negative errno.
	int append(const char *text);

	/// Appends one formatted line.
	int appendf(const char *format, ...) __attribute__((format(printf, 2, 3)));

	/// Removes the journal file when no change in it is live.
	void remove_if_finished();

private:
	int read_all();

	UniqueFd base_;
	UniqueFd fd_;
	void *context_ = nullptr;
	Ledger ledger_ = {};
	off_t size_ = 0;
	bool read_ = false; ///< Opened as this user's journal, locked and read.
};

char journal_name[64];

const char *journal_file_name()
{
	snprintf(journal_name, sizeof(journal_name), "%s%u", JOURNAL_NAME_PREFIX,
	         static_cast<unsigned>(geteuid()));
	return journal_name;
}

LockedJournal::~LockedJournal()
{
	// Made for a change that never came (the entry could not be reached,
	// nothing needed widening): an empty journal goes while still locked,
	// as in remove_if_finished.
	if (read_ && size_ == 0)
		(void)unlinkat(base_.get(), journal_name, 0);
	talloc_free(context_);
}

int LockedJournal::open(bool create)
{
	const char *base = get_temp_directory();
	base_.reset(::open(base, O_PATH | O_DIRECTORY | O_CLOEXEC));
	if (!base_.valid()) {
		const int error = errno;
		if (!create && error == ENOENT)
			return -ENOENT;
		note(nullptr, ERROR, SYSTEM, "can't open the temporary base '%s' for the journal", base);
		return -error;
	}
	const char *name = journal_file_name();

	// A journal removed by its last user between our open and our lock
	// is opened again.
	for (int attempt = 0; attempt < 100; attempt++) {
		fd_.reset(openat(base_.get(), name,
		                 O_RDWR | O_APPEND | O_NOFOLLOW | O_CLOEXEC | (create ? O_CREAT : 0),
		                 0600));
		if (!fd_.valid()) {
			const int error = errno;
			if (!create && error == ENOENT)
				return -ENOENT;
			note(nullptr, ERROR, SYSTEM, "can't open the journal '%s'", journal_path());
			return -error;
		}
		while (flock(fd_.get(), LOCK_EX) != 0) {
			if (errno != EINTR) {
				const int error = errno;
				note(nullptr, ERROR, SYSTEM, "can't lock the journal '%s'", journal_path());
				return -error;
			}
		}
		struct stat opened;
		struct stat named;
		if (device_fstat(fd_.get(), &opened) != 0)
			return -errno;
		if (device_fstatat(base_.get(), name, &named, AT_SYMLINK_NOFOLLOW) != 0 ||
		    named.st_dev != opened.st_dev || named.st_ino != opened.st_ino) {
			fd_.reset();
			continue;
		}

		// Anyone who could write the journal could make brisel change
		// any file of this user: it must be this user's own, private file.
		if (!S_ISREG(opened.st_mode) || opened.st_uid != geteuid() || (opened.st_mode & 077) != 0) {
			note(nullptr, ERROR, USER,
			     "the journal '%s' is not a private file of this user: remove it if it is "
			     "not brisel's",
			     journal_path());
			return -EPERM;
		}
		size_ = opened.st_size;
		return read_all();
	}
	note(nullptr, ERROR, INTERNAL, "can't keep hold of the journal '%s'", journal_path());
	return -EAGAIN;
}

int LockedJournal::read_all()
{
	context_ = talloc_new(nullptr);
	if (context_ == nullptr)
		return -ENOMEM;
	ledger_ = {};
	ledger_.next_seq = 1;
	if (size_ == 0) {
		read_ = true;
		return 0;
	}

	char *text = static_cast<char *>(talloc_size(context_, static_cast<size_t>(size_) + 1));
	if (text == nullptr)
		return -ENOMEM;
	size_t length = 0;
	while (length < static_cast<size_t>(size_)) {
		const ssize_t count = pread(fd_.get(), text + length, static_cast<size_t>(size_) - length,
		                            static_cast<off_t>(length));
		if (count < 0 && errno == EINTR)
			continue;
		if (count <= 0)
			break;
		length += static_cast<size_t>(count);
	}
	text[length] = '\0';

	const size_t header_length = sizeof(JOURNAL_HEADER) - 1;
	if (length < header_length || memcmp(text, JOURNAL_HEADER, header_length) != 0) {
		note(nullptr, ERROR, USER, "the journal '%s' is not in a form this brisel reads",
		     journal_path());
		return -EINVAL;
	}

	Ledger *ledger = &ledger_;
	const char *line = text + header_length;
	const char *end = text + length;
	while (line < end) {
		const char *newline = static_cast<const char *>(
			memchr(line, '\n', static_cast<size_t>(end - line)));
		// A last line without its newline was cut short: it never
		// happened.
		if (newline == nullptr)
			break;
		if (!apply_line(context_, ledger, line, newline))
			return -ENOMEM;
		line = newline + 1;
	}
	read_ = true;
	return 0;
}

int LockedJournal::append(const char *text)
{
	char *whole = nullptr;
	if (size_ == 0) {
		whole = talloc_asprintf(context_, "%s%s", JOURNAL_HEADER, text);
		if (whole == nullptr)
			return -ENOMEM;
		text = whole;
	}
	const size_t length = strlen(text);
	ssize_t written;
	while ((written = write(fd_.get(), text, length)) < 0 && errno == EINTR) {
	}
	const int error = errno;
	talloc_free(whole);
	if (written != static_cast<ssize_t>(length)) {
		note_error(nullptr, ERROR, written < 0 ? error : ENOSPC, "can't write the journal '%s'",
		           journal_path());
		// A partial line is no line: the next one starts afresh.
		if (written > 0)
			(void)!write(fd_.get(), "\n", 1);
		return written < 0 ? -error : -ENOSPC;
	}
	size_ += static_cast<off_t>(length);
	return 0;
}

int LockedJournal::appendf(const char *format, ...)
{
	va_list arguments;
	va_start(arguments, format);
	char *text = talloc_vasprintf(context_, format, arguments);
	va_end(arguments);
	if (text == nullptr)
		return -ENOMEM;
	const int status = append(text);
	talloc_free(text);
	return status;
}

void LockedJournal::remove_if_finished()
{
	for (size_t i = 0; i < ledger_.count; i++) {
		if (!ledger_.records[i].done)
			return;
	}
	// Still locked: whoever waits for the lock sees the name gone and
	// makes a new journal.
	(void)unlinkat(base_.get(), journal_name, 0);
}

// ---------------------------------------------------------------- undoing

enum class Undo { DONE, KEPT, DROPPED };

bool owned_by(const Record &record, const Owner &owner)
{
	for (size_t i = 0; i < record.owner_count; i++) {
		if (same_owner(record.owners[i], owner))
			return true;
	}
	return false;
}

bool any_owner_alive(const Record &record)
{
	for (size_t i = 0; i < record.owner_count; i++) {
		if (owner_alive(record.owners[i]))
			return true;
	}
	return false;
}

bool same_entry(const Record &record, const struct stat &status)
{
	return record.identified && status.st_dev == record.device && status.st_ino == record.inode &&
	       (status.st_mode & S_IFMT) == record.type;
}

/// Opens the directory `name` of `parent` for removal of its contents,
/// making it searchable and writable by its owner first; never through a
/// link. Returns the descriptor or a negative errno.
int open_for_removal(int parent, const char *name)
{
	UniqueFd path(openat(parent, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
	if (!path.valid())
		return -errno;
	struct stat status;
	if (device_fstat(path.get(), &status) != 0)
		return -errno;
	if ((status.st_mode & 0700) != 0700)
		(void)chmod_open_file(path.get(), (status.st_mode & 07777) | 0700);
	const int fd = openat(path.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	return fd < 0 ? -errno : fd;
}

/// Removes everything inside the directory open as `fd`, never following a
/// link and never changing the mode of one. Returns the number of entries
/// left behind.
int remove_contents(int fd, int depth)
{
	if (depth > REMOVAL_DEPTH)
		return 1;
	int left = 0;
	// Each pass reads the directory afresh; entries removed while it is
	// read may hide others from the same pass.
	for (int pass = 0; pass < 4; pass++) {
		DirectoryEntries entries(fd);
		int removed = 0;
		left = 0;
		while (const char *name = entries.next()) {
			if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
				continue;
			struct stat status;
			if (device_fstatat(fd, name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
				left++;
				continue;
			}
			if (S_ISDIR(status.st_mode)) {
				const int sub = open_for_removal(fd, name);
				if (sub >= 0) {
					left += remove_contents(sub, depth + 1);
					close(sub);
				}
				if (unlinkat(fd, name, AT_REMOVEDIR) == 0)
					removed++;
				else
					left++;
			} else if (unlinkat(fd, name, 0) == 0) {
				removed++;
			} else {
				left++;
			}
		}
		if (entries.error() != 0)
			left++;
		if (left == 0 || removed == 0)
			break;
	}
	return left;
}

/// Whether a live change other than `record` lies below its path.
bool live_change_below(const Ledger &ledger, const Record &record)
{
	const size_t length = strlen(record.path);
	for (size_t i = 0; i < ledger.count; i++) {
		const Record &other = ledger.records[i];
		if (&other == &record || other.done)
			continue;
		if (strncmp(other.path, record.path, length) == 0 && other.path[length] == '/')
			return true;
	}
	return false;
}

HeldDirectory *held_directory(uint64_t seq)
{
	for (size_t i = 0; i < held_count; i++) {
		if (held[i].seq == seq && strcmp(held[i].base, get_temp_directory()) == 0)
			return &held[i];
	}
	return nullptr;
}

void forget_held_directory(HeldDirectory *directory)
{
	close(directory->fd);
	*directory = held[--held_count];
}

Undo undo_mode(const Record &record)
{
	// Through the descriptor this process opened when it made the change,
	// where it has one: a directory of the path moved or replaced by a
	// link since does not lead it astray.
	UniqueFd fd;
	HeldDirectory *own = held_directory(record.seq);
	if (own != nullptr) {
		fd.reset(own->fd);
		own->fd = -1;
		forget_held_directory(own);
	} else {
		fd.reset(open_entry(record.path));
	}
	struct stat status;
	if (!fd.valid() || device_fstat(fd.get(), &status) != 0 || !same_entry(record, status) ||
	    (status.st_mode & 07777) != record.set)
		return Undo::DROPPED;
	const int result = chmod_open_file(fd.get(), record.original);
	if (result < 0)
		note_error(nullptr, WARNING, -result, "can't put back the mode of '%s'", record.path);
	return Undo::DONE;
}

Undo undo_placeholder(const Ledger &ledger, const Record &record)
{
	char last[NAME_MAX + 1];
	const int parent_fd = open_parent(record.path, last);
	if (parent_fd < 0)
		return Undo::DROPPED;
	UniqueFd parent(parent_fd);
	struct stat status;
	if (device_fstatat(parent.get(), last, &status, AT_SYMLINK_NOFOLLOW) != 0 ||
	    !same_entry(record, status) || (status.st_mode & 07777) != record.set)
		return Undo::DROPPED;

	if (S_ISDIR(status.st_mode)) {
		if (unlinkat(parent.get(), last, AT_REMOVEDIR) == 0)
			return Undo::DONE;
		// Another launch's placeholder inside keeps it for now: it goes
		// when that one is gone. What the program put there stays.
		if ((errno == ENOTEMPTY || errno == EEXIST) && live_change_below(ledger, record))
			return Undo::KEPT;
		return Undo::DROPPED;
	}
	if (status.st_size != 0)
		return Undo::DROPPED;
	return unlinkat(parent.get(), last, 0) == 0 ? Undo::DONE : Undo::DROPPED;
}

Undo undo_directory(const Record &record)
{
	char last[NAME_MAX + 1];
	const int parent_fd = open_parent(record.path, last);
	if (parent_fd < 0)
		return Undo::DROPPED;
	UniqueFd parent(parent_fd);

	struct stat named;
	if (device_fstatat(parent.get(), last, &named, AT_SYMLINK_NOFOLLOW) != 0 ||
	    !same_entry(record, named))
		return Undo::DROPPED;

	// Emptied through the descriptor opened when it was made, where this
	// process has it: whatever has been put in its place since is not it.
	HeldDirectory *own = held_directory(record.seq);
	UniqueFd directory;
	if (own != nullptr) {
		directory.reset(own->fd);
		own->fd = -1;
		forget_held_directory(own);
		(void)chmod_open_file(directory.get(), 0700);
	} else {
		const int fd = open_for_removal(parent.get(), last);
		if (fd < 0)
			return Undo::DROPPED;
		directory.reset(fd);
	}
	struct stat opened;
	if (device_fstat(directory.get(), &opened) != 0 || !same_entry(record, opened))
		return Undo::DROPPED;

	const int left = remove_contents(directory.get(), 0);
	if (unlinkat(parent.get(), last, AT_REMOVEDIR) != 0) {
		note(nullptr, WARNING, SYSTEM, "can't remove '%s' (%d entries left in it)", record.path,
		     left);
		return Undo::DROPPED;
	}
	return Undo::DONE;
}

/// The line that says change `seq` is undone, or dropped.
int append_done(LockedJournal &journal, uint64_t seq)
{
	return journal.appendf("%c %" PRIu64 "\n", JOURNAL_DONE, seq);
}

/// Undoes every change of `journal` whose owners are all gone, newest
/// first, and notes each one done.
void sweep(LockedJournal &journal, SweepCounts *counts)
{
	Ledger &ledger = journal.ledger();
	for (size_t i = ledger.count; i-- > 0;) {
		Record &record = ledger.records[i];
		if (record.done)
			continue;
		if (any_owner_alive(record)) {
			if (counts != nullptr)
				counts->kept++;
			continue;
		}

		Undo result = Undo::DROPPED;
		if (record.identified) {
			switch (record.kind) {
			case Change::MODE:
				result = undo_mode(record);
				break;
			case Change::PLACEHOLDER:
				result = undo_placeholder(ledger, record);
				break;
			case Change::DIRECTORY:
				result = undo_directory(record);
				break;
			}
		}
		if (result == Undo::KEPT) {
			if (counts != nullptr)
				counts->kept++;
			continue;
		}
		if (counts != nullptr)
			(result == Undo::DONE ? counts->undone : counts->dropped)++;
		if (append_done(journal, record.seq) < 0)
			return;
		record.done = true;
	}
}

/// The line that makes `owner` an owner of change `seq`.
int append_owner(LockedJournal &journal, uint64_t seq, const Owner &owner)
{
	return journal.appendf("%c %" PRIu64 " %" PRId64 " %" PRIu64 "\n", JOURNAL_OWNER, seq,
	                       owner.pid, owner.start);
}

/// Writes the record of a change about to be made, owned by this process.
/// Returns its sequence number, or 0 after a failure.
uint64_t announce(LockedJournal &journal, Change kind, mode_t type, mode_t original, mode_t set,
                  const char *path, const struct stat *identity)
{
	char *escaped = static_cast<char *>(talloc_size(nullptr, 3 * strlen(path) + 1));
	if (escaped == nullptr)
		return 0;
	journal_escape_path(path, escaped);
	const uint64_t seq = journal.ledger().next_seq++;
	const Owner owner = self();
	char identity_line[96] = "";
	if (identity != nullptr)
		snprintf(identity_line, sizeof(identity_line),
		         "%c %" PRIu64 " %" PRIu64 " %" PRIu64 " %o\n", JOURNAL_IDENTITY, seq,
		         static_cast<uint64_t>(identity->st_dev), static_cast<uint64_t>(identity->st_ino),
		         static_cast<unsigned>(set));
	const int status = journal.appendf("%c %" PRIu64 " %c %o %o %o %s\n%s%c %" PRIu64 " %" PRId64
	                                   " %" PRIu64 "\n",
	                                   JOURNAL_CHANGE, seq, static_cast<char>(kind),
	                                   static_cast<unsigned>(type & S_IFMT),
	                                   static_cast<unsigned>(original & 07777),
	                                   static_cast<unsigned>(set & 07777), escaped, identity_line,
	                                   JOURNAL_OWNER, seq, owner.pid, owner.start);
	talloc_free(escaped);
	return status < 0 ? 0 : seq;
}

/// The newest live change of `kind` at `path` owned by `owner`, or nullptr.
Record *owned_change(Ledger &ledger, Change kind, const char *path, const Owner &owner)
{
	for (size_t i = ledger.count; i-- > 0;) {
		Record &record = ledger.records[i];
		if (!record.done && record.kind == kind && strcmp(record.path, path) == 0 &&
		    owned_by(record, owner))
			return &record;
	}
	return nullptr;
}

// Which (device, inode) pairs other launches hold changed modes of, cached
// for the journal's state as last seen (its inode, size and change time).
struct ShareCache {
	bool valid;
	dev_t journal_device;
	ino_t journal_inode;
	off_t journal_size;
	struct timespec journal_change;
	char base[PATH_MAX];
	struct Entry {
		uint64_t device;
		uint64_t inode;
		mode_t set;
	} * entries; ///< malloc'ed: not part of talloc's leak report
	size_t count;
};
ShareCache share_cache = {};

} // namespace

const char *journal_path()
{
	static char path[PATH_MAX + 64];
	snprintf(path, sizeof(path), "%s/%s", get_temp_directory(), journal_file_name());
	return path;
}

int journal_change_mode(const char *path, mode_t (*widen)(mode_t current))
{
	LockedJournal journal;
	int status = journal.open(true);
	if (status < 0)
		return status;

	const int entry = open_entry(path);
	if (entry < 0)
		return entry;
	UniqueFd fd(entry);
	struct stat status_buffer;
	if (device_fstat(fd.get(), &status_buffer) != 0)
		return -errno;
	const mode_t current = status_buffer.st_mode & 07777;

	// A change of the same entry that is still live, with the mode it set:
	// rely on it too, rather than take the widened mode for the original.
	Ledger &ledger = journal.ledger();
	const Owner owner = self();
	for (size_t i = ledger.count; i-- > 0;) {
		Record &record = ledger.records[i];
		if (record.done || record.kind != Change::MODE || !same_entry(record, status_buffer) ||
		    record.set != current)
			continue;
		if (owned_by(record, owner))
			return 0;
		status = append_owner(journal, record.seq, owner);
		if (status < 0)
			return status;
		hold(record.seq, fd.release());
		return 1;
	}

	const mode_t wanted = widen(status_buffer.st_mode) & 07777;
	if (wanted == current) {
		journal.remove_if_finished();
		return 0;
	}

	const uint64_t seq = announce(journal, Change::MODE, status_buffer.st_mode, current, wanted,
	                              path, &status_buffer);
	if (seq == 0)
		return -EIO;
	status = chmod_open_file(fd.get(), wanted);
	if (status < 0) {
		(void)append_done(journal, seq);
		journal.remove_if_finished();
		return status;
	}
	hold(seq, fd.release());
	return 1;
}

bool journal_may_share(dev_t device, ino_t inode, mode_t mode)
{
	const char *base = get_temp_directory();
	struct stat journal_status;
	char name[PATH_MAX + 64];
	snprintf(name, sizeof(name), "%s/%s", base, journal_file_name());
	if (device_lstat(name, &journal_status) != 0)
		return false;

	if (!share_cache.valid || share_cache.journal_device != journal_status.st_dev ||
	    share_cache.journal_inode != journal_status.st_ino ||
	    share_cache.journal_size != journal_status.st_size ||
	    share_cache.journal_change.tv_sec != journal_status.st_ctim.tv_sec ||
	    share_cache.journal_change.tv_nsec != journal_status.st_ctim.tv_nsec ||
	    strcmp(share_cache.base, base) != 0) {
		LockedJournal journal;
		if (journal.open(false) < 0)
			return false;
		free(share_cache.entries);
		share_cache = {};
		const Ledger &ledger = journal.ledger();
		share_cache.entries = static_cast<ShareCache::Entry *>(
			malloc((ledger.count + 1) * sizeof(ShareCache::Entry)));
		if (share_cache.entries == nullptr)
			return true;
		const Owner owner = self();
		for (size_t i = 0; i < ledger.count; i++) {
			const Record &record = ledger.records[i];
			if (record.done || record.kind != Change::MODE || !record.identified ||
			    owned_by(record, owner))
				continue;
			share_cache.entries[share_cache.count++] = { record.device, record.inode, record.set };
		}
		share_cache.valid = true;
		share_cache.journal_device = journal_status.st_dev;
		share_cache.journal_inode = journal_status.st_ino;
		share_cache.journal_size = journal_status.st_size;
		share_cache.journal_change = journal_status.st_ctim;
		snprintf(share_cache.base, sizeof(share_cache.base), "%s", base);
	}

	for (size_t i = 0; i < share_cache.count; i++) {
		const ShareCache::Entry &entry = share_cache.entries[i];
		if (entry.device == device && entry.inode == inode && entry.set == (mode & 07777))
			return true;
	}
	return false;
}

namespace {

/// Before an entry `path` is made: opens the directory that is to hold it
/// (never through a link) into `parent`, with the entry's name in `name`,
/// and the journal, locked. Returns 0 or a negative errno.
int prepare_new_entry(const char *path, char name[NAME_MAX + 1], UniqueFd *parent,
                      LockedJournal *journal)
{
	const int parent_fd = open_parent(path, name);
	if (parent_fd < 0)
		return parent_fd;
	parent->reset(parent_fd);
	return journal->open(true);
}

/// Notes which entry change `seq` was made to, and the mode it has.
int append_identity(LockedJournal &journal, uint64_t seq, const struct stat &made)
{
	return journal.appendf("%c %" PRIu64 " %" PRIu64 " %" PRIu64 " %o\n", JOURNAL_IDENTITY, seq,
	                       static_cast<uint64_t>(made.st_dev), static_cast<uint64_t>(made.st_ino),
	                       static_cast<unsigned>(made.st_mode & 07777));
}

} // namespace

int journal_make_placeholder(const char *path, mode_t mode)
{
	char last[NAME_MAX + 1];
	UniqueFd parent;
	LockedJournal journal;
	int status = prepare_new_entry(path, last, &parent, &journal);
	if (status < 0)
		return status;

	// Recorded with the mode asked for; the entry's own mode, once made,
	// follows in its identity line.
	const uint64_t seq = announce(journal, Change::PLACEHOLDER, mode & S_IFMT, 0, mode & 07777,
	                              path, nullptr);
	if (seq == 0)
		return -EIO;

	const int made = S_ISDIR(mode) ? mkdirat(parent.get(), last, mode & 07777)
	                               : mknodat(parent.get(), last, mode, 0);
	const int error = errno;
	struct stat made_status;
	if (made != 0 || device_fstatat(parent.get(), last, &made_status, AT_SYMLINK_NOFOLLOW) != 0) {
		(void)append_done(journal, seq);
		journal.remove_if_finished();
		return made != 0 ? -error : -errno;
	}
	status = append_identity(journal, seq, made_status);
	return status < 0 ? status : 0;
}

int journal_make_directory(char *path_template)
{
	const size_t length = strlen(path_template);
	if (length < 6 || strcmp(path_template + length - 6, "XXXXXX") != 0)
		return -EINVAL;
	char last[NAME_MAX + 1];
	UniqueFd parent;
	LockedJournal journal;
	int status = prepare_new_entry(path_template, last, &parent, &journal);
	if (status < 0)
		return status;

	static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
	char *suffix = path_template + length - 6;
	for (int attempt = 0; attempt < NAME_ATTEMPTS; attempt++) {
		unsigned char random[6];
		if (getrandom(random, sizeof(random), GRND_NONBLOCK) !=
		    static_cast<ssize_t>(sizeof(random))) {
			// No randomness at hand: a name from the time and the
			// process id is unique enough, the creation being exclusive.
			struct timespec now = {};
			(void)device_clock_gettime(CLOCK_REALTIME, &now);
			uint64_t mix = static_cast<uint64_t>(now.tv_nsec) ^
			               (static_cast<uint64_t>(getpid()) << 20) ^
			               (static_cast<uint64_t>(attempt) * 0x9e3779b97f4a7c15ULL);
			for (unsigned char &byte : random) {
				byte = static_cast<unsigned char>(mix);
				mix = mix * 6364136223846793005ULL + 1442695040888963407ULL;
			}
		}
		for (size_t i = 0; i < 6; i++)
			suffix[i] = letters[random[i] % (sizeof(letters) - 1)];
		memcpy(last + strlen(last) - 6, suffix, 6);
		const uint64_t seq = announce(journal, Change::DIRECTORY, S_IFDIR, 0, 0700, path_template,
		                              nullptr);
		if (seq == 0)
			return -EIO;
		if (mkdirat(parent.get(), last, 0700) != 0) {
			const int error = errno;
			(void)append_done(journal, seq);
			if (error == EEXIST)
				continue;
			journal.remove_if_finished();
			return -error;
		}

		const int fd = openat(parent.get(), last, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
		struct stat made;
		if (fd < 0 || device_fstat(fd, &made) != 0) {
			const int error = errno;
			if (fd >= 0)
				close(fd);
			// It was made, and is still to be removed by the sweep of
			// this process's share; without its identity that sweep
			// leaves it, so remove it now.
			(void)unlinkat(parent.get(), last, AT_REMOVEDIR);
			(void)append_done(journal, seq);
			journal.remove_if_finished();
			return -error;
		}
		status = append_identity(journal, seq, made);
		hold(seq, fd);
		return status < 0 ? status : 0;
	}
	return -EEXIST;
}

int journal_release(Change kind, const char *path)
{
	LockedJournal journal;
	const int status = journal.open(false);
	if (status < 0)
		return status;

	const Owner owner = self();
	Record *record = owned_change(journal.ledger(), kind, path, owner);
	if (record == nullptr)
		return -ENOENT;
	if (journal.appendf("%c %" PRIu64 " %" PRId64 " %" PRIu64 "\n", JOURNAL_RELEASE, record->seq,
	                    owner.pid, owner.start) < 0)
		return -EIO;
	remove_owner(record, owner);
	sweep(journal, nullptr);
	// Left to the others who rely on it: this process needs the entry no
	// more.
	if (!record->done) {
		HeldDirectory *own = held_directory(record->seq);
		if (own != nullptr)
			forget_held_directory(own);
	}
	journal.remove_if_finished();
	return 0;
}

int journal_share_with(pid_t pid)
{
	char state;
	const Owner child = { pid, process_start(pid, &state) };
	LockedJournal journal;
	int status = journal.open(false);
	if (status == -ENOENT)
		return 0;
	if (status < 0)
		return status;

	const Owner owner = self();
	Ledger &ledger = journal.ledger();
	for (size_t i = 0; i < ledger.count; i++) {
		Record &record = ledger.records[i];
		if (record.done || !owned_by(record, owner))
			continue;
		status = append_owner(journal, record.seq, child);
		if (status < 0)
			return status;
	}
	return 0;
}

int journal_sweep(SweepCounts *counts)
{
	LockedJournal journal;
	const int status = journal.open(false);
	if (status == -ENOENT)
		return 0;
	if (status < 0)
		return status;
	sweep(journal, counts);
	journal.remove_if_finished();
	return 0;
}

void reset_journal_for_testing()
{
	while (held_count > 0)
		forget_held_directory(&held[held_count - 1]);
	cached_self = { 0, 0 };
	free(share_cache.entries);
	share_cache = {};
}
