#include "cli/gorve.h"

#include <talloc.h>

#include <cstdio>
#include <cstring>

#include "cli/note.h"
#include "path/binding.h"
#include "tracee/tracee.h"

char g_tessarfs[TESSARFS_SIZE];

namespace {

int handle_option_r(Tracee *tracee, const Cli *, const char *value)
{
	return new_binding(tracee, value, "/", true) != nullptr ? 0 : -1;
}

int handle_option_b(Tracee *tracee, const Cli *, const char *value)
{
	char *host = talloc_strdup(tracee->ctx, value);
	if (host == nullptr) {
		note(tracee, ERROR, INTERNAL, "can't allocate memory");
		return -1;
	}

	// Only the first ':' separates: the guest location may contain more.
	const char *guest = nullptr;
	char *colon = strchr(host, ':');
	if (colon != nullptr) {
		*colon = '\0';
		guest = colon + 1;
	}

	// new_binding has said why when no binding was made.
	(void)new_binding(tracee, host, guest, true);
	return 0;
}

int handle_option_w(Tracee *tracee, const Cli *, const char *value)
{
	// The previous string stays allocated under the namespace.
	char *cwd = talloc_strdup(tracee->fs, value);
	if (cwd == nullptr)
		return -1;
	talloc_set_name_const(cwd, "$cwd");
	tracee->fs->cwd = cwd;
	return 0;
}

int handle_option_kill_on_exit(Tracee *tracee, const Cli *, const char *)
{
	tracee->kill_on_exit = true;
	return 0;
}

int handle_option_V(Tracee *, const Cli *cli, const char *)
{
	print_version(cli);
	printf("\n%s\n", cli->trailer);
	fflush(stdout);
	exit_failure = false;
	return -1;
}

int handle_option_h(Tracee *, const Cli *, const char *)
{
	exit_failure = false;
	return -1;
}

constexpr Option options[] = {
	{ "Regular options", handle_option_r, { { "-r", ' ', "path" }, { "--rootfs", '=', "path" } } },
	{ "Regular options", handle_option_b,
	  { { "-b", ' ', "path" },
	    { "--bind", '=', "path" },
	    { "-m", ' ', "path" },
	    { "--mount", '=', "path" } } },
	{ "Regular options", handle_option_w,
	  { { "-w", ' ', "path" }, { "--pwd", '=', "path" }, { "--cwd", '=', "path" } } },
	{ "Regular options", handle_option_kill_on_exit, { { "--kill-on-exit", '\0', nullptr } } },
	{ "Regular options", handle_option_V,
	  { { "-V", '\0', nullptr }, { "--version", '\0', nullptr }, { "--about", '\0', nullptr } } },
	{ "Regular options", handle_option_h,
	  { { "-h", '\0', nullptr }, { "--help", '\0', nullptr }, { "--usage", '\0', nullptr } } },
	{ nullptr, nullptr, {} },
};

constexpr Cli gorve_cli = {
	.name = "brisel",
	.version = BRISEL_VERSION,
	.trailer = " ",
	.banner = " ",
	.pre_initialize_bindings = nullptr,
	.post_initialize_bindings = nullptr,
	.pre_initialize_cwd = nullptr,
	.post_initialize_cwd = nullptr,
	.pre_initialize_exe = nullptr,
	.post_initialize_exe = nullptr,
	.options = options,
};

} // namespace

const Cli *get_gorve_cli(void *)
{
	global_tool_name = gorve_cli.name;
	return &gorve_cli;
}
