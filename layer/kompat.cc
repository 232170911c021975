/*
 * Presents the kernel identity of the view's -k record as a program sees it: the uname record, the
 * AT_HWCAP word and the text of the /proc files that name the kernel. kompat_open_file reads the
 * running kernel's uname and /proc/version through the gate, kompat_text builds the presented text
 * from the view's fields, and kompat_text_descriptor puts that text behind a descriptor made by
 * memory_file. Every buffer is fixed in size and lives on the stack, and text past KOMPAT_TEXT_MAX
 * is cut.
 */
#include "layer/kompat.h"

#include <asm/unistd.h>
#include <fcntl.h>

#include <cerrno>

#include "layer/gate.h"
#include "layer/memory_file.h"
#include "layer/rt.h"

using namespace gate_call;

namespace {

// The order of the fields in the view and in the uname record.
enum Field : uint8_t { SYSNAME, NODENAME, RELEASE, VERSION, MACHINE, DOMAINNAME };

// Maps a host path to its KompatFile and to the uname field that kompat_text prints for it. The
// Version entry's field is not read, since kompat_text handles that file on its own.
struct ProcFile {
	const char *host_path;
	KompatFile file;
	uint8_t field; ///< For the files of one field.
};

constexpr ProcFile PROC_FILES[] = {
	{ "/proc/version", KompatFile::Version, RELEASE },
	{ "/proc/sys/kernel/ostype", KompatFile::OsType, SYSNAME },
	{ "/proc/sys/kernel/osrelease", KompatFile::OsRelease, RELEASE },
	{ "/proc/sys/kernel/version", KompatFile::KernelText, VERSION },
	{ "/proc/sys/kernel/hostname", KompatFile::HostName, NODENAME },
	{ "/proc/sys/kernel/domainname", KompatFile::DomainName, DOMAINNAME },
};

// Appends to a fixed buffer; what does not fit is cut.
class Text {
public:
	explicit Text(char *out) : out_(out) {}
	Text &add(const char *bytes, size_t size)
	{
		// length_ never passes KOMPAT_TEXT_MAX, so the subtraction cannot wrap. With length_ at
		// 1020, an add of 10 bytes copies 4, and later adds copy 0. No NUL is written.
		if (size > KOMPAT_TEXT_MAX - length_)
			size = KOMPAT_TEXT_MAX - length_;
		rt::copy_bytes(out_ + length_, bytes, size);
		length_ += size;
		return *this;
	}
	Text &add(const char *text) { return add(text, rt::text_length(text)); }
	[[nodiscard]] size_t length() const { return length_; }

private:
	char *out_;
	size_t length_ = 0;
};

// The field `index` of a uname record, NUL-terminated within its 65 bytes
// or cut there.
size_t field_length(const char *record, int index)
{
	// The scan stops at 64 bytes, so a field without a NUL has a length of 64.
	const char *field = record + index * VIEW_UTSNAME_FIELD;
	size_t length = 0;
	while (length < VIEW_UTSNAME_FIELD - 1 && field[length] != '\0')
		length++;
	return length;
}

bool starts_with(const char *text, size_t length, const char *prefix, size_t prefix_length)
{
	return prefix_length <= length && rt::compare_bytes(text, prefix, prefix_length) == 0;
}

// The real /proc/version's part between "<sysname> version <release>" and
// "<version>\n", spaces included (" (builder@host) (compiler) "), or false
// when the text is not of that form.
bool build_part(const char *real, size_t length, const char *uname, const char **part,
                size_t *part_length)
{
	const char *sysname = uname + SYSNAME * VIEW_UTSNAME_FIELD;
	const char *release = uname + RELEASE * VIEW_UTSNAME_FIELD;
	const char *version = uname + VERSION * VIEW_UTSNAME_FIELD;
	const size_t sysname_length = field_length(uname, SYSNAME);
	const size_t release_length = field_length(uname, RELEASE);
	const size_t version_length = field_length(uname, VERSION);
	static constexpr char WORD[] = " version ";
	const size_t word_length = sizeof(WORD) - 1;

	// Given "Linux version 6.1.0 (b@h) (gcc) #1 SMP\n" (39 bytes) and uname fields "Linux",
	// "6.1.0" and "#1 SMP", at reaches 19 and tail is 7. The version then starts at byte 32, and
	// the part is the 13 bytes " (b@h) (gcc) ".
	size_t at = 0;
	if (!starts_with(real, length, sysname, sysname_length))
		return false;
	at += sysname_length;
	if (!starts_with(real + at, length - at, WORD, word_length))
		return false;
	at += word_length;
	if (!starts_with(real + at, length - at, release, release_length))
		return false;
	at += release_length;
	// The end: a space, the version, a newline.
	const size_t tail = version_length + 1;
	// The length test comes first, and it keeps every index that follows inside the text: length -
	// tail - 1 is at least at.
	if (length < at + tail + 1 || real[length - 1] != '\n' ||
	    rt::compare_bytes(real + length - tail, version, version_length) != 0 ||
	    real[length - tail - 1] != ' ' || real[at] != ' ')
		return false;
	*part = real + at;
	*part_length = length - tail - at;
	return true;
}

} // namespace

const ViewKompat *kompat_of(const View *view)
{
	if (view == nullptr || !view_has(*view, VIEW_KOMPAT))
		return nullptr;
	return &view->kompat;
}

bool kompat_hwcap(const View *view, uintptr_t *value)
{
	const ViewKompat *kompat = kompat_of(view);
	// A value of -1 means -k gave no hardware word. The cast keeps the low 32 bits.
	if (kompat == nullptr || kompat->hwcap == -1)
		return false;
	*value = static_cast<uint32_t>(kompat->hwcap);
	return true;
}

void kompat_utsname(const ViewKompat &kompat, char record[KOMPAT_UTSNAME_SIZE])
{
	// Zeroing first pads each field up to its 65 bytes, since the copy leaves out the NUL.
	rt::fill_bytes(record, 0, KOMPAT_UTSNAME_SIZE);
	for (int i = 0; i < 6; i++) {
		// The view checked that each field holds its NUL within its 65 bytes.
		const char *field = kompat.fields[i];
		rt::copy_bytes(record + i * VIEW_UTSNAME_FIELD, field, rt::text_length(field));
	}
}

KompatFile kompat_file(const char *host_path)
{
	if (host_path == nullptr)
		return KompatFile::None;
	for (const ProcFile &entry : PROC_FILES) {
		if (rt::same_text(host_path, entry.host_path))
			return entry.file;
	}
	return KompatFile::None;
}

size_t kompat_text(const ViewKompat &kompat, KompatFile file, const char *real, size_t real_length,
                   const char *real_uname, char out[KOMPAT_TEXT_MAX])
{
	Text text(out);
	if (file == KompatFile::Version) {
		// This is the fallback when the real text is unread or of another form: a single space,
		// which gives "<sysname> version <release> <version>\n".
		const char *part = " ";
		size_t part_length = 1;
		const char *kept = nullptr;
		size_t kept_length = 0;
		if (real != nullptr && real_uname != nullptr &&
		    build_part(real, real_length, real_uname, &kept, &kept_length)) {
			part = kept;
			part_length = kept_length;
		}
		text.add(kompat.fields[SYSNAME]).add(" version ").add(kompat.fields[RELEASE]);
		text.add(part, part_length).add(kompat.fields[VERSION]).add("\n");
		return text.length();
	}
	// Only the entry for `file` adds its field. KompatFile::None matches no entry and yields an
	// empty text.
	for (const ProcFile &entry : PROC_FILES) {
		if (entry.file == file)
			text.add(kompat.fields[entry.field]).add("\n");
	}
	return text.length();
}

long kompat_text_descriptor(const char *text, size_t size, bool close_on_exec)
{
	long write_end = -1;
	const long fd = memory_file("tslayer-kompat", size, close_on_exec, &write_end);
	if (fd < 0)
		return fd;
	long status = rt::write_all(static_cast<int>(write_end), text, size);
	// A separate write end is closed so that a reader of the read end meets end-of-file. When
	// there is one descriptor, the write has moved its offset, so it is set back to 0. Any failure
	// closes fd and returns the errno.
	if (write_end != fd)
		gate(__NR_close, write_end);
	else if (status == 0)
		status = gate(__NR_lseek, fd, 0, 0 /* SEEK_SET */);
	if (status < 0) {
		gate(__NR_close, fd);
		return status;
	}
	return fd;
}

long kompat_open_file(const ViewKompat &kompat, KompatFile file, bool close_on_exec)
{
	char real_uname[KOMPAT_UTSNAME_SIZE];
	// The uname record is fetched on every open, but only the Version branch of kompat_text reads
	// it.
	const bool have_uname = gate(__NR_uname, word(real_uname)) == 0;
	char real[KOMPAT_TEXT_MAX];
	long real_length = -1;
	if (file == KompatFile::Version && have_uname) {
		const long fd = gate(__NR_openat, AT_FDCWD, word("/proc/version"), O_RDONLY | O_CLOEXEC);
		if (fd >= 0) {
			real_length = gate(__NR_read, fd, word(real), sizeof(real));
			gate(__NR_close, fd);
		}
	}
	char text[KOMPAT_TEXT_MAX];
	// A read of 0 bytes, or one that fills all 1024 bytes (which may be cut), is treated as
	// unread, so the fallback form is used.
	const bool real_read = real_length > 0 && real_length < static_cast<long>(sizeof(real));
	const size_t length = kompat_text(kompat, file, real_read ? real : nullptr,
	                                  real_read ? static_cast<size_t>(real_length) : 0,
	                                  have_uname ? real_uname : nullptr, text);
	return kompat_text_descriptor(text, length, close_on_exec);
}
