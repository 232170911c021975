#include "cli/cli.h"

#include <talloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "cli/gorve.h"
#include "cli/note.h"
#include "lib/fd.h"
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

const char *base_name(const char *path)
{
	const char *slash = strrchr(path, '/');
	return slash != nullptr ? slash + 1 : path;
}

/// The common ending of every failed start-up.
[[noreturn]] void fail_start_up(Tracee *tracee, const char *program)
{
	if (tracee != nullptr)
		talloc_free(tracee);

	if (exit_failure) {
		fprintf(stderr, "fatal error: see `%s --help`.\n", base_name(program));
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

void print_version(const Cli *cli)
{
	printf("%s %s\n\n", cli->banner, cli->version);
	printf("built-in accelerators: process_vm = %s, seccomp_filter = %s\n", "yes", "yes");
}

void cli_main(int argc, char *argv[])
{
	// Without a program name there is nothing to take the base name of.
	const char *program = argc > 0 && argv[0] != nullptr ? argv[0] : "brisel";

	if (debugger_attached()) {
		note(nullptr, ERROR, USER, "debugger detected");
		fail_start_up(nullptr, program);
	}

	talloc_enable_leak_report();
	talloc_set_log_stderr();

	Tracee *tracee = get_tracee(nullptr, 0, true);
	if (tracee == nullptr)
		fail_start_up(nullptr, program);
	tracee->pid = getpid();

	const char *verbose = getenv("GORVE_VERBOSE");
	if (verbose != nullptr) {
		tracee->verbose = static_cast<int>(strtol(verbose, nullptr, 10));
		global_verbose_level = tracee->verbose;
	}

	const Cli *cli = get_gorve_cli(tracee);
	tracee->tool_name = cli->name;

	if (argc <= 1)
		fail_start_up(tracee, program);

	const int cursor = parse_config(tracee, static_cast<size_t>(argc), argv);
	if (cursor < 0)
		fail_start_up(tracee, program);

	// The start-up stages that lead to the launch are not part of this
	// build yet: a successful parse ends like a failed one.
	fail_start_up(tracee, program);
}
