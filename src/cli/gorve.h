#ifndef BRISEL_CLI_GORVE_H
#define BRISEL_CLI_GORVE_H

#include "cli/cli.h"
// g_tessarfs, the layer directory that --tessar sets, lives with the launch.
#include "tracee/event.h"

struct Tracee;

/// Returns `text` with a leading environment variable replaced: "$NAME"
/// becomes NAME's value, "$NAME/rest" NAME's value followed by "/rest".
/// Returns `text` itself when it has no such variable, the variable is unset,
/// it begins with "$/", or the new text cannot be allocated in `context`.
const char *expand_front_variable(void *context, const char *text);

/// Splits the value of -q at runs of blanks into a new zero-filled array of
/// words ending with an empty slot, a child of `tracee` named "@qemu" with
/// each word its child. A value beginning with blanks has an empty first
/// word, trailing blanks start no word. Returns nullptr when memory runs out.
char **split_qemu_command(Tracee *tracee, const char *value);

/// Attaches the identity extension with `configuration` ("uid:gid"; "0:0"
/// for -0, -S and --tessar). An identity attached by an earlier -0, -i, -S
/// or --tessar is released first, after the warning and information lines
/// that say so. Returns initialize_extension's result; the options report
/// no failure of their own.
int attach_fake_id0(Tracee *tracee, const char *configuration);

/// Shared body of --tcsetsf2tcsets (flag 0) and --tcsetsf2tcsetsw (flag 1):
/// replaces an attached terminal substitution and attaches a new one.
void handle_option_tcsetsf2tcsets_v(Tracee *tracee, int flag);

/// Returns the option table and sets global_tool_name to its name.
const Cli *get_gorve_cli(void *context);

#endif
