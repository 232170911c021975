#ifndef BRISEL_PATH_TEMP_H
#define BRISEL_PATH_TEMP_H

/// The process-exit context: talloc's automatically freed context, released
/// (destructors included) when the process ends through exit(), never by
/// _exit().
void *exit_context();

/// The temporary base directory ($BRISEL_TMP_DIR, else "/tmp/", resolved on
/// the host), computed once per process. Never nullptr.
const char *get_temp_directory();

/// Creates a new private directory "<base>/<prefix>-<pid>-XXXXXX",
/// journalled (path/journal.h), whose name is a talloc string under `parent`
/// (nullptr: the process-exit context) that releases this process's share
/// of it when freed. Returns nullptr after reporting why.
char *create_temp_directory(const void *parent, const char *prefix);

/// Talloc destructor of a temporary directory name: releases this
/// process's share of the directory, which is then removed with its
/// contents, through descriptors and never through a link, unless another
/// process (the program the launcher started) still relies on it. Returns 0.
int remove_temp_directory(char *path);

/// Empties the current directory recursively, provided it lies inside the
/// temporary base. Returns the number of entries that could not be removed,
/// 1 when it refused or could not start, -1 when it lost its position.
int clean_temp_cwd();

/// Test support only: forgets the cached temporary base, so that the next
/// get_temp_directory() reads $BRISEL_TMP_DIR again.
void reset_temp_directory_for_testing();

#endif
