#include "cli/gorve.h"

#include <talloc.h>

#include <cstdio>
#include <cstring>

#include "cli/note.h"
#include "extension/extension.h"
#include "extension/fake_id0/fake_id0.h"
#include "extension/fix_symlink_size/fix_symlink_size.h"
#include "extension/hidden_files/hidden_files.h"
#include "extension/kompat/kompat.h"
#include "extension/link2symlink/link2symlink.h"
#include "extension/memfd/memfd.h"
#include "extension/mute_setxid/mute_setxid.h"
#include "extension/port_switch/port_switch.h"
#include "extension/tcsetsf2tcsets/tcsetsf2tcsets.h"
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

/// Releases the extension of this kind that an earlier option attached, if
/// any, after the warning and (when given) the information line that say so.
void replace_extension(Tracee *tracee, ExtensionCallback callback, const char *warning,
                       const char *information)
{
	Extension *previous = get_extension(tracee, callback);
	if (previous == nullptr)
		return;
	note(tracee, WARNING, USER, "%s", warning);
	if (information != nullptr)
		note(tracee, INFO, USER, "%s", information);
	talloc_free(previous);
}

int handle_option_k(Tracee *tracee, const Cli *, const char *value)
{
	replace_extension(tracee, kompat_callback, "option -k was already specified",
	                  "only the last -k option is enabled");
	if (initialize_extension(tracee, kompat_callback, value) < 0)
		note(tracee, WARNING, INTERNAL, "option \"-k %s\" discarded", value);
	return 0;
}

int handle_option_0(Tracee *tracee, const Cli *, const char *)
{
	(void)attach_fake_id0(tracee, "0:0");
	return 0;
}

int handle_option_i(Tracee *tracee, const Cli *, const char *value)
{
	(void)attach_fake_id0(tracee, value);
	return 0;
}

int handle_option_link2symlink(Tracee *tracee, const Cli *, const char *)
{
	if (initialize_extension(tracee, link2symlink_callback, nullptr) < 0)
		note(tracee, WARNING, INTERNAL, "link2symlink not initialized");
	return 0;
}

int handle_option_H(Tracee *tracee, const Cli *, const char *)
{
	(void)initialize_extension(tracee, hidden_files_callback, nullptr);
	return 0;
}

int handle_option_p(Tracee *tracee, const Cli *, const char *)
{
	(void)initialize_extension(tracee, port_switch_callback, nullptr);
	return 0;
}

int handle_option_L(Tracee *tracee, const Cli *, const char *)
{
	(void)initialize_extension(tracee, fix_symlink_size_callback, nullptr);
	return 0;
}

int handle_option_tcsetsf2tcsets(Tracee *tracee, const Cli *, const char *)
{
	handle_option_tcsetsf2tcsets_v(tracee, 0);
	return 0;
}

int handle_option_tcsetsf2tcsetsw(Tracee *tracee, const Cli *, const char *)
{
	handle_option_tcsetsf2tcsets_v(tracee, 1);
	return 0;
}

int handle_option_mute_setxid(Tracee *tracee, const Cli *, const char *)
{
	replace_extension(tracee, mute_setxid_callback, "option --mute-setxid was already specified",
	                  nullptr);
	if (initialize_extension(tracee, mute_setxid_callback, nullptr) < 0)
		note(tracee, WARNING, INTERNAL, "mute-setxid not initialized");
	return 0;
}

int handle_option_memfd(Tracee *tracee, const Cli *, const char *value)
{
	replace_extension(tracee, memfd_callback, "option --bind-memfd was already specified",
	                  "only the last --bind-memfd option is in effect");
	if (initialize_extension(tracee, memfd_callback, value) < 0)
		note(tracee, WARNING, INTERNAL, "memfd not initialized");
	return 0;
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
	{ "Extension options", handle_option_k,
	  { { "-k", ' ', "string" }, { "--kernel-release", '=', "string" } } },
	{ "Extension options", handle_option_0,
	  { { "-0", '\0', nullptr }, { "--root-id", '\0', nullptr } } },
	{ "Extension options", handle_option_i,
	  { { "-i", ' ', "string" }, { "--change-id", '=', "string" } } },
	{ "Extension options", handle_option_link2symlink,
	  { { "--link2symlink", '\0', nullptr }, { "-l", '\0', nullptr } } },
	{ "Extension options", handle_option_H, { { "-H", '\0', nullptr } } },
	{ "Extension options", handle_option_p, { { "-p", '\0', nullptr } } },
	{ "Extension options", handle_option_L, { { "-L", '\0', nullptr } } },
	{ "Extension options", handle_option_tcsetsf2tcsets, { { "--tcsetsf2tcsets", '\0', nullptr } } },
	{ "Extension options", handle_option_tcsetsf2tcsetsw,
	  { { "--tcsetsf2tcsetsw", '\0', nullptr } } },
	{ "Extension options", handle_option_mute_setxid, { { "--mute-setxid", '\0', nullptr } } },
	{ "Extension options", handle_option_memfd, { { "--bind-memfd", '=', "string" } } },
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

int attach_fake_id0(Tracee *tracee, const char *configuration)
{
	replace_extension(tracee, fake_id0_callback, "option -i/-0/-S was already specified",
	                  "only the last -i/-0/-S option is enabled");
	return initialize_extension(tracee, fake_id0_callback, configuration);
}

void handle_option_tcsetsf2tcsets_v(Tracee *tracee, int flag)
{
	replace_extension(tracee, tcsetsf2tcsets_callback,
	                  "option --tcsetsf2tcsets[w] was already specified",
	                  "only the last --tcsetsf2tcsets[w] option is enabled");
	// The flag travels in the configuration pointer's place.
	const auto *configuration = reinterpret_cast<const char *>(static_cast<intptr_t>(flag));
	if (initialize_extension(tracee, tcsetsf2tcsets_callback, configuration) < 0)
		note(tracee, WARNING, INTERNAL, "tcsetsf2tcsets[w] not initialized");
}

const Cli *get_gorve_cli(void *)
{
	global_tool_name = gorve_cli.name;
	return &gorve_cli;
}
