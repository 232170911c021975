#include "cli/gorve.h"

#include <talloc.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "cli/note.h"
#include "path/binding.h"
#include "tracee/tracee.h"

char g_tessarfs[TESSARFS_SIZE];

const char *expand_front_variable(void *context, const char *text)
{
	const std::string_view whole(text);
	if (!whole.starts_with('$'))
		return text;

	const size_t slash = whole.find('/');
	if (slash == std::string_view::npos) {
		const char *value = getenv(text + 1);
		return value != nullptr ? value : text;
	}
	if (slash == 1)
		return text;

	char *name = talloc_strndup(context, text + 1, slash - 1);
	if (name == nullptr)
		return text;
	const char *value = getenv(name);
	talloc_free(name);
	if (value == nullptr)
		return text;

	const char *expanded = talloc_asprintf(context, "%s%s", value, text + slash);
	return expanded != nullptr ? expanded : text;
}

char **split_qemu_command(Tracee *tracee, const char *value)
{
	// Every run of blanks followed by something starts a word; the first
	// word starts at the very beginning, even when that is a blank.
	size_t count = 1;
	for (std::string_view rest(value); !rest.empty();) {
		const size_t blank = rest.find(' ');
		if (blank == std::string_view::npos)
			break;
		rest.remove_prefix(blank);
		const size_t next = rest.find_first_not_of(' ');
		if (next == std::string_view::npos)
			break;
		rest.remove_prefix(next);
		count++;
	}

	char **words = talloc_zero_array(tracee, char *, count + 1);
	if (words == nullptr)
		return nullptr;
	talloc_set_name_const(words, "@qemu");

	std::string_view rest(value);
	for (size_t i = 0; i < count; i++) {
		const size_t length = std::min(rest.find(' '), rest.size());
		words[i] = talloc_strndup(words, rest.data(), length);
		if (words[i] == nullptr) {
			talloc_free(words);
			return nullptr;
		}
		rest.remove_prefix(length);
		const size_t next = rest.find_first_not_of(' ');
		rest.remove_prefix(next == std::string_view::npos ? rest.size() : next);
	}
	return words;
}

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
