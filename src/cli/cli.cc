#include "cli/cli.h"

#include <talloc.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "cli/gorve.h"
#include "cli/note.h"
#include "lib/fd.h"
#include "path/binding.h"
#include "path/canon.h"
#include "path/journal.h"
#include "path/path.h"
#include "tracee/cleanup.h"
#include "tracee/event.h"
#include "tracee/tracee.h"

bool exit_failure = true;

namespace {

/// Whether a tracer is attached to this process. A /proc that cannot be
/// read lets the check pass.
bool debugger_attached()
{
	FILE *status = fopen("/proc/self/status", "re");
	if (status == nullptr)
		return false;

	bool attached = false;
	char line[256];
	while (fgets(line, sizeof(line), status) != nullptr) {
		std::string_view text(line);
		constexpr std::string_view key = "TracerPid:";
		if (!text.starts_with(key))
			continue;
		attached = strtol(line + key.size(), nullptr, 10) != 0;
		break;
	}
	fclose(status);
	return attached;
}

/// The name the program was started under, for the hint line: the base name
/// of argv[0], even when that is empty (an empty argv[0], or one ending in
/// '/'). Only without any argument at all (argc 0, which kernels before 5.18
/// pass through and later ones turn into a single empty argument) does the
/// tool's own name stand in.
const char *program_name(int argc, char *const argv[])
{
	if (argc <= 0 || argv[0] == nullptr)
		return "brisel";
	const char *slash = strrchr(argv[0], '/');
	return slash != nullptr ? slash + 1 : argv[0];
}

/// talloc's leak report leaves its tracking context allocated at exit.
/// Registered before the report, this runs after it and releases that
/// context, so that a leak checker sees only memory really left behind.
void release_null_tracking()
{
	talloc_disable_null_tracking();
}

/// The common ending of every failed start-up, the launch's failures
/// included. An ending signal that came meanwhile ends the launcher by
/// that signal instead; either way the launcher's clean-up runs.
[[noreturn]] void fail_start_up(Tracee *tracee, const char *program)
{
	end_launcher_if_signalled(tracee);
	clean_up_launcher(tracee);
	if (tracee != nullptr)
		talloc_free(tracee);

	if (exit_failure) {
		fprintf(stderr, "fatal error: see `%s --help`.\n", program);
		exit(EXIT_FAILURE);
	}
	exit(EXIT_SUCCESS);
}

/// Finds the option form matching `argument`: same first L characters as the
/// name, then either the end or the form's separator. First match wins.
const Argument *match_option(const Cli *cli, std::string_view argument, const Option **matched)
{
	for (const Option *option = cli->options; option->class_ != nullptr; option++) {
		for (const Argument &form : option->arguments) {
			if (form.name == nullptr)
				break;
			const std::string_view name(form.name);
			if (!argument.starts_with(name))
				continue;
			if (argument.size() == name.size() ||
			    (form.separator != '\0' && argument[name.size()] == form.separator)) {
				*matched = option;
				return &form;
			}
		}
	}
	return nullptr;
}

/// Runs `hook` when the slot is filled; an empty slot keeps the cursor.
int run_hook(cli_hook_t hook, Tracee *tracee, const Cli *cli, size_t argc, char *const argv[],
             int cursor)
{
	if (hook == nullptr)
		return cursor;
	return hook(tracee, cli, argc, argv, static_cast<size_t>(cursor));
}

/// A step of start-up that follows a hook. `command` is the program to run.
/// Returns 0 or a negative value for failure.
using StageStep = int (*)(Tracee *tracee, const char *command);

/// Moves the bindings the options made into the guest and host lists.
int set_up_bindings(Tracee *tracee, const char *)
{
	return initialize_bindings(tracee);
}

/// Settles the guest working directory requested in the namespace's `cwd`
/// (relative to the launcher's host directory when relative), falling back
/// to "/" when the guest cannot reach it, and publishes it as PWD.
int settle_working_directory(Tracee *tracee, const char *)
{
	char base[PATH_MAX];
	char joined[PATH_MAX];
	char canonical[PATH_MAX];
	const char *requested = tracee->fs->cwd;

	int status = 0;
	if (requested[0] == '/')
		strcpy(base, "/");
	else
		status = getcwd2(base);
	if (status >= 0)
		status = join_paths(3, joined, base, requested, ".");
	if (status < 0) {
		note(tracee, ERROR, INTERNAL, "getcwd: %s", status_text(status));
		return status;
	}

	strcpy(canonical, "/");
	status = canonicalize(tracee, joined, true, canonical, 0);
	if (status < 0) {
		note(tracee, WARNING, USER, "can't chdir(\"%s\") in the guest rootfs: %s", joined,
		     status_text(status));
		note(tracee, INFO, USER, "default working directory is now \"/\"");
		strcpy(canonical, "/");
	}
	chop_finality(canonical);

	status = set_guest_cwd(tracee, canonical, PreviousCwd::FREE);
	if (status < 0)
		return status;

	if (setenv("PWD", canonical, 1) != 0)
		return -errno;
	return 0;
}

/// Looks the command up in the guest and stores its guest path in `exe`.
int resolve_program(Tracee *tracee, const char *command)
{
	char path[PATH_MAX];
	int status = which(tracee, nullptr, path, command);
	if (status < 0)
		return status;
	status = detranslate_path(tracee, path, nullptr);
	if (status < 0)
		return status;

	char *exe = talloc_strdup(tracee, path);
	if (exe == nullptr)
		return -ENOMEM;
	talloc_set_name_const(exe, "$exe");
	tracee->exe = exe;
	return 0;
}

/// One hook slot of the table and the step that follows it (none when the
/// next hook follows at once).
struct StartUpStage {
	cli_hook_t Cli::*hook;
	StageStep step_after;
};

/// The six hook slots in the order they run, with the steps between them.
/// Each hook receives the cursor the previous one returned (the parse
/// result for the first); the last one's cursor is not used further.
constexpr StartUpStage start_up_stages[] = {
	{ &Cli::pre_initialize_bindings, set_up_bindings },
	{ &Cli::post_initialize_bindings, nullptr },
	{ &Cli::pre_initialize_cwd, settle_working_directory },
	{ &Cli::post_initialize_cwd, nullptr },
	{ &Cli::pre_initialize_exe, resolve_program },
	{ &Cli::post_initialize_exe, nullptr },
};

/// What follows a successful parse: the hooks around the binding set-up,
/// the working directory, the program, and the launch. Returns a negative
/// value on failure; a successful launch ends the launcher itself.
int run_start_up_stages(Tracee *tracee, const Cli *cli, size_t argc, char *const argv[],
                        size_t parsed_cursor)
{
	// Without a command the guest's shell is started, with an empty
	// argument vector.
	const char *command = parsed_cursor < argc ? argv[parsed_cursor] : "/bin/sh";

	int cursor = static_cast<int>(parsed_cursor);
	for (const StartUpStage &stage : start_up_stages) {
		cursor = run_hook(cli->*stage.hook, tracee, cli, argc, argv, cursor);
		if (cursor < 0)
			return cursor;
		if (stage.step_after != nullptr) {
			const int status = stage.step_after(tracee, command);
			if (status < 0)
				return status;
		}
	}

	return launch_process(tracee, argv + parsed_cursor);
}

} // namespace

int parse_config(Tracee *tracee, size_t argc, char *const argv[])
{
	const Cli *cli = get_gorve_cli(tracee);
	const Option *pending = nullptr; // takes its value from the next argument

	for (size_t i = 1; i < argc; i++) {
		const char *argument = argv[i];

		if (pending != nullptr) {
			const int status = pending->handler(tracee, cli, argument);
			pending = nullptr;
			if (status < 0)
				return status;
			continue;
		}

		if (argument[0] != '-')
			return static_cast<int>(i);

		const Option *option = nullptr;
		const Argument *form = match_option(cli, argument, &option);
		if (form == nullptr) {
			note(tracee, ERROR, USER, "unknown option '%s'.", argument);
			return -1;
		}

		const size_t name_length = strlen(form->name);
		int status;
		if (form->value == nullptr) {
			status = option->handler(tracee, cli, nullptr);
		} else if (argument[name_length] != '\0') {
			status = option->handler(tracee, cli, argument + name_length + 1);
		} else if (form->separator == ' ') {
			if (i == argc - 1) {
				note(tracee, ERROR, USER, "missing value for option '%s'.", argument);
				return -1;
			}
			pending = option;
			status = 0;
		} else {
			// "--name" alone where the value must follow "=".
			return -1;
		}
		if (status < 0)
			return status;
	}

	return static_cast<int>(argc);
}

int set_guest_cwd(Tracee *tracee, const char *path, PreviousCwd previous)
{
	char *cwd = talloc_strdup(tracee->fs, path);
	if (cwd == nullptr)
		return -ENOMEM;
	talloc_set_name_const(cwd, "$cwd");
	if (previous == PreviousCwd::FREE)
		talloc_free(tracee->fs->cwd);
	tracee->fs->cwd = cwd;
	return 0;
}

int verbose_level(const char *text)
{
	// Out of range values saturate, as strtol's do where long has 32 bits,
	// instead of wrapping: a huge positive level must not come out
	// negative and silence the warnings.
	const long level = strtol(text, nullptr, 10);
	return static_cast<int>(std::clamp<long>(level, INT_MIN, INT_MAX));
}

void print_version(const Cli *cli)
{
	printf("%s %s\n\n", cli->banner, cli->version);
	printf("built-in accelerators: process_vm = %s, seccomp_filter = %s\n", "yes", "yes");
}

void cli_main(int argc, char *argv[])
{
	// Before anything can be changed on disk: the ending signals only take
	// effect where the launcher can clean up after itself.
	guard_launcher_signals();

	const char *program = program_name(argc, argv);

	if (debugger_attached()) {
		note(nullptr, ERROR, USER, "debugger detected");
		fail_start_up(nullptr, program);
	}

	atexit(release_null_tracking);
	talloc_enable_leak_report();
	talloc_set_log_stderr();

	Tracee *tracee = get_tracee(nullptr, 0, true);
	if (tracee == nullptr)
		fail_start_up(nullptr, program);
	tracee->pid = getpid();

	const char *verbose = getenv("GORVE_VERBOSE");
	if (verbose != nullptr) {
		tracee->verbose = verbose_level(verbose);
		global_verbose_level = tracee->verbose;
	}

	const Cli *cli = get_gorve_cli(tracee);
	tracee->tool_name = cli->name;

	if (argc <= 1)
		fail_start_up(tracee, program);

	const int cursor = parse_config(tracee, static_cast<size_t>(argc), argv);
	if (cursor < 0)
		fail_start_up(tracee, program);

	// What earlier launches changed and no live process relies on any
	// more (a launcher killed by SIGKILL, a program that has ended) is put
	// back before this launch looks at the guest.
	(void)journal_sweep(nullptr);

	// A successful launch ends the launcher itself: coming back here means
	// a failure.
	(void)run_start_up_stages(tracee, cli, static_cast<size_t>(argc), argv,
	                          static_cast<size_t>(cursor));
	fail_start_up(tracee, program);
}
