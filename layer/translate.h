#ifndef BRISEL_LAYER_TRANSLATE_H
#define BRISEL_LAYER_TRANSLATE_H

#include "contract/view.h"
#include "layer/host_stat.h"
#include "layer/rt.h"
#include "layer/trap.h"

// Paths between the program's view of the guest and the host, for the
// trap's handler (trap.h) and for starting a program in place of the
// current one. Everything here runs inside the SIGSYS handler: no C
// library, no heap, reentrant.

/// The largest path, its NUL included.
inline constexpr unsigned TRANSLATE_PATH_MAX = 4096;

/// The type bits (S_IFMT) of `host_path`, its final link not followed, or
/// a negative errno.
[[nodiscard]] long host_file_type(const char *host_path);

/// The directory descriptor of the path argument `which` (0 or 1) of
/// `call`: its dirfd argument, or AT_FDCWD for a call without one.
[[nodiscard]] int path_dirfd(const TrapEntry &entry, const TrapCall &call, int which);

/// Whether the final link of the first path of `call` is followed, by the
/// entry's rule and the call's flags.
[[nodiscard]] bool first_path_follows(const TrapEntry &entry, const TrapCall &call);

/// Whether `call` opens its path for reading only (not a directory, not
/// O_PATH, no O_CREAT or O_TRUNC): its path into `*path`, and whether the
/// descriptor is closed at an execve into `*close_on_exec`.
[[nodiscard]] bool open_for_reading(const TrapEntry &entry, const TrapCall &call, const char **path,
                                    bool *close_on_exec);

/// Keeps `view` (nullptr: none) as the one to translate with; it stays
/// valid for the life of the process.
void translate_use_view(const View *view);

/// The view kept by translate_use_view, or nullptr.
[[nodiscard]] const View *translate_view();

/// Reads the translation's variables from the loader's environment
/// (TSLAYER_TRAP_TEST_ALIAS, for the tests) and removes them from it.
void translate_prepare(char **envp);

/// Turns the program's host path into its guest path (for AT_EXECFN and
/// /proc/self/exe) and keeps it. Returns the guest path, or `host_path`
/// itself without a view or when it lies outside the guest.
[[nodiscard]] const char *translate_program(const char *host_path);

/// Writes into `host` the host path of the program's path `path`, a
/// relative one taken from directory descriptor `dirfd` (AT_FDCWD: the
/// working directory); the final component is followed when it is a
/// symbolic link and `follow_final` is set. Returns 0 or a negative errno.
[[nodiscard]] int guest_to_host(int dirfd, const char *path, bool follow_final,
                                char host[TRANSLATE_PATH_MAX]);

/// Writes into `guest` the program's path of the absolute host path
/// `host` (itself without a view). Returns 0, or a negative errno when the
/// host path has no place in the guest.
[[nodiscard]] int translate_to_guest(const char *host, char guest[TRANSLATE_PATH_MAX]);

/// Reads the text of the symbolic link at `host_link` (relative ones from
/// directory descriptor `dirfd`) into `text` as the program's readlink
/// shows it: an absolute text goes back into the guest with the link as
/// its referrer. Returns the text's length or a negative errno.
[[nodiscard]] long translate_link_text(int dirfd, const char *host_link,
                                       char text[TRANSLATE_PATH_MAX]);

#endif
