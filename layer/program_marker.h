#ifndef BRISEL_LAYER_PROGRAM_MARKER_H
#define BRISEL_LAYER_PROGRAM_MARKER_H

#include <cstddef>

#include "layer/translate.h"

// The program behind another process's /proc/<pid>/exe. Every process the
// loader starts runs the loader's executable, so that link names the
// loader; each loader that keeps its program in the guest view therefore
// maps the first page of the program's file, PROT_NONE, at
// PROGRAM_MARKER_ADDRESS (contract/load_script.h), and /proc/<pid>/maps,
// readable by the same user without any ptrace right, names the program's
// host path there. An execve re-executes the loader, which marks the new
// program the same way.

/// Maps the first page (`page_size` bytes) of the program's open file `fd`
/// at the marker's address, where nothing may be yet. Returns 0, or a
/// negative errno (-EEXIST: the address is taken) with nothing mapped.
[[nodiscard]] int program_marker_place(int fd, size_t page_size);

/// For the trap's readlink: when `host_link` is /proc/<pid>/exe or
/// /proc/<pid>/task/<tid>/exe of another process and `text`, the kernel's
/// answer, names this same loader, replaces `text` with the guest path of
/// the program marked in that process (" (deleted)" kept) and returns true.
/// Returns false, `text` untouched, otherwise: no marker there (the process
/// is not one of the loader's, or its program unmapped the page), a path
/// outside the guest, or a path that cannot be told for sure.
[[nodiscard]] bool program_marker_link(const char *host_link, char text[TRANSLATE_PATH_MAX]);

#endif
