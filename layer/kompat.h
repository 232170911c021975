#ifndef BRISEL_LAYER_KOMPAT_H
#define BRISEL_LAYER_KOMPAT_H

#include <cstddef>
#include <cstdint>

#include "contract/view.h"

// The kernel identity of -k (the view's VIEW_KOMPAT record) as the running
// program sees it: the uname record, AT_HWCAP, and the files of /proc that
// name the kernel. No C library, no heap, no state: called in the SIGSYS
// handler (kompat_trap.h) and when the loader builds the program's stack.
// Also linked into the tests.

/// The kernel's uname record (struct new_utsname): six fields of 65 bytes.
inline constexpr size_t KOMPAT_UTSNAME_SIZE = 6 * VIEW_UTSNAME_FIELD;

/// The view's kernel identity, or nullptr when `view` is null or does not
/// carry -k.
[[nodiscard]] const ViewKompat *kompat_of(const View *view);

/// Whether -k gives a hardware word; if so it is put in `*value` (the 32
/// bits of the record, zero-extended).
[[nodiscard]] bool kompat_hwcap(const View *view, uintptr_t *value);

/// Writes the record that uname presents: the six fields, each its text
/// and zero bytes up to its 65.
void kompat_utsname(const ViewKompat &kompat, char record[KOMPAT_UTSNAME_SIZE]);

/// The files of /proc that tell the kernel's identity, by host path.
enum class KompatFile : uint8_t {
	None,
	Version,    ///< /proc/version
	OsType,     ///< /proc/sys/kernel/ostype: sysname
	OsRelease,  ///< /proc/sys/kernel/osrelease: release
	KernelText, ///< /proc/sys/kernel/version: version
	HostName,   ///< /proc/sys/kernel/hostname: nodename
	DomainName, ///< /proc/sys/kernel/domainname: domainname
};

/// Which of those files `host_path` is (compared as it is: the translation
/// gives it resolved), KompatFile::None for any other.
[[nodiscard]] KompatFile kompat_file(const char *host_path);

/// The room for a file's text (the kernel's /proc/version is far shorter).
inline constexpr size_t KOMPAT_TEXT_MAX = 1024;

/// Writes the text of `file` as -k presents it into `out` (KOMPAT_TEXT_MAX
/// bytes) and returns its length. The files of /proc/sys/kernel hold the
/// field and a newline. /proc/version is "<sysname> version <release>
/// (<builder>) (<compiler>) <version>\n" as the kernel makes it: `real` is
/// the running kernel's text (`real_length` bytes; nullptr when it could
/// not be read) and `real_uname` its uname record; when the real text has
/// that form, its part between the release and the version (who built the
/// kernel, with what) is kept and the three fields are the configured ones;
/// otherwise the text is made of the three configured fields alone.
[[nodiscard]] size_t kompat_text(const ViewKompat &kompat, KompatFile file, const char *real,
                                 size_t real_length, const char *real_uname,
                                 char out[KOMPAT_TEXT_MAX]);

/// A descriptor to read `size` bytes of `text` from, at offset 0: a memfd
/// (memfd_create, MFD_CLOEXEC when `close_on_exec`), or where memfd_create
/// is refused a pipe (pipe2, O_CLOEXEC when asked) whose write end is
/// closed once the text is in. Made through the gate. Returns the
/// descriptor or a negative errno.
[[nodiscard]] long kompat_text_descriptor(const char *text, size_t size, bool close_on_exec);

/// The open of one of those files (`file` not None) for reading: the
/// running kernel's uname and /proc/version read through the gate, the
/// text made by kompat_text, the descriptor by kompat_text_descriptor.
[[nodiscard]] long kompat_open_file(const ViewKompat &kompat, KompatFile file, bool close_on_exec);

#endif
