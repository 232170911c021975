#ifndef BRISEL_EXECVE_REFUSAL_H
#define BRISEL_EXECVE_REFUSAL_H

#include <climits>
#include <cstddef>
#include <cstdint>

// Why a program could not be prepared for loading. The checks of the
// executable, the "#!" recognition, the ELF inspection and the placement
// return negative errno values, which tell the launch that it failed but
// rarely why (-ENOEXEC alone has half a dozen causes). When they are given
// a LoadRefusal they also record the first cause they meet, with the file
// it concerns; the launch sequence prints it once, on request.

enum RefusalKind : uint8_t {
	REFUSAL_NONE,
	REFUSAL_SYSTEM_ERROR,               ///< The system's text for `error`.
	REFUSAL_EMPTY_PATH,                 ///< An empty path was to be checked.
	REFUSAL_NOT_FOUND,                  ///< The host file does not exist.
	REFUSAL_NOT_EXECUTABLE,             ///< The host file is not executable.
	REFUSAL_IS_DIRECTORY,               ///< A directory where a file was to be read.
	REFUSAL_SCRIPT,                     ///< A "#!" script: scripts are not launched.
	REFUSAL_NOT_ELF,                    ///< No ELF magic.
	REFUSAL_TRUNCATED_HEADER,           ///< The magic, but fewer than 64 bytes.
	REFUSAL_UNSUPPORTED_CLASS,          ///< Class byte other than ELFCLASS32 and ELFCLASS64.
	REFUSAL_NOT_PROGRAM,                ///< File type other than ET_EXEC and ET_DYN.
	REFUSAL_PROGRAM_HEADERS,            ///< PN_XNUM, or an entry size not the class's.
	REFUSAL_TRUNCATED_PROGRAM_HEADERS,  ///< The table ends before its last entry.
	REFUSAL_SECOND_INTERPRETER,         ///< More than one PT_INTERP.
	REFUSAL_UNREADABLE_INTERPRETER,     ///< The PT_INTERP path cannot be read whole.
	REFUSAL_EMPTY_INTERPRETER,          ///< The PT_INTERP path is empty.
	REFUSAL_INTERPRETER_MISSING,        ///< `detail` does not exist.
	REFUSAL_INTERPRETER_NOT_EXECUTABLE, ///< `detail` is not executable.
	REFUSAL_INTERPRETER_ERROR,          ///< `detail` fails with `error`.
	REFUSAL_NO_LOADABLE_SEGMENT,        ///< No PT_LOAD: nothing to map.
};

/// The first refusal met while a program was prepared.
struct LoadRefusal {
	RefusalKind kind;      ///< REFUSAL_NONE until something refused.
	int error;             ///< errno, for the kinds that show the system's text.
	char file[PATH_MAX];   ///< The file concerned (a host path where known).
	char detail[PATH_MAX]; ///< The interpreter's path, for the kinds that name it.
};

/// Records `kind` for `file` (and `detail`, `error`) in `reason`, unless
/// `reason` is nullptr or already holds a refusal: the first cause wins.
/// Texts too long for the record are cut.
void refuse(LoadRefusal *reason, RefusalKind kind, const char *file, const char *detail = nullptr,
            int error = 0);

/// Writes what `reason` says, without the file name, into `buffer` (cut to
/// `size`), for example "ELF interpreter '/lib/ld.so' not found".
void describe_refusal(const LoadRefusal &reason, char *buffer, size_t size);

#endif
