#ifndef BRISEL_CLI_CLI_H
#define BRISEL_CLI_CLI_H

#include <cstddef>

struct Tracee;
struct Cli;

/// One way of writing an option: its name, the character that may separate
/// it from its value (' ', '=' or '\0' for none) and the value's name
/// (nullptr when the option takes no value).
struct Argument {
	const char *name;
	char separator;
	const char *value;
};

/// Called for each occurrence of an option; zero or more goes on, negative stops start-up.
using option_handler_t = int (*)(Tracee *tracee, const Cli *cli, const char *value);

/// Called by the start-up stages; returns the next cursor or a negative value.
using cli_hook_t = int (*)(Tracee *tracee, const Cli *cli, size_t argc, char *const argv[],
                           size_t cursor);

inline constexpr size_t MAX_ARGUMENTS = 5;

struct Option {
	const char *class_; ///< "Regular options", ...; nullptr ends the table.
	option_handler_t handler;
	Argument arguments[MAX_ARGUMENTS]; ///< Ended by a form without a name.
};

/// The constant description of the command line.
struct Cli {
	const char *name;
	const char *version;
	const char *trailer;
	const char *banner;
	cli_hook_t pre_initialize_bindings;
	cli_hook_t post_initialize_bindings;
	cli_hook_t pre_initialize_cwd;
	cli_hook_t post_initialize_cwd;
	cli_hook_t pre_initialize_exe;
	cli_hook_t post_initialize_exe;
	const Option *options;
};

/// Whether the common failure path prints the hint line and exits with 1.
extern bool exit_failure;

/// Parses argv[1..argc) against the option table, calling the handlers.
/// Returns the index of the first command argument, or a negative value.
[[nodiscard]] int parse_config(Tracee *tracee, size_t argc, char *const argv[]);

/// What set_guest_cwd does with the working-directory string it replaces.
enum class PreviousCwd {
	KEEP, ///< Left allocated under the namespace (the options -w and --tessar).
	FREE, ///< Freed (the settled working directory replaces the requested one).
};

/// Stores a copy of `path` as the guest working directory: a new string,
/// child of the tracee's file-system namespace, talloc name "$cwd". The
/// string it replaces is kept or freed as `previous` says. Returns 0, or
/// -ENOMEM with nothing changed.
[[nodiscard]] int set_guest_cwd(Tracee *tracee, const char *path, PreviousCwd previous);

/// The verbosity given by the text of GORVE_VERBOSE: base-10 strtol without
/// error check (text that is not a number gives 0), saturated to 32 bits.
[[nodiscard]] int verbose_level(const char *text);

/// Prints the version lines of the table to standard output.
void print_version(const Cli *cli);

/// The whole start-up sequence; never returns.
[[noreturn]] void cli_main(int argc, char *argv[]);

#endif
