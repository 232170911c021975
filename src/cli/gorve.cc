/*
 * Builds the launcher's command-line description: a table of option forms, each tied to a handler
 * that turns one occurrence into guest bindings, an attached extension or a flag on the tracee
 * record, and two start-up hooks. parse_config in cli.cc walks argv against this table and calls
 * the handlers in argument order, so for extensions a later option replaces an earlier one of the
 * same kind. A handler returning -1 stops start-up; -V, -h and --repair clear exit_failure first,
 * so the launcher then ends with success and no hint line. After parsing, pre_initialize_bindings
 * fills in the defaults before bindings are set up, and post_initialize_exe finds the emulator on
 * the host once the program is resolved.
 */
#include "cli/gorve.h"

#include <talloc.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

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
#include "path/journal.h"
#include "path/path.h"
#include "tracee/event.h"
#include "tracee/tracee.h"

// Expands only a leading "$NAME", up to the first '/', from the environment; any other text, an
// unset variable, "$/..." or a failed allocation gives `text` back unchanged. With HOME=/home/u,
// "$HOME/.cfg" has its slash at 5, the name "HOME" is copied out, and the result "/home/u/.cfg" is
// allocated under `context`. A whole "$HOME" returns getenv's own string, not a copy.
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

// Splits the -q value on single spaces into a null-terminated array under the tracee. For
// "qemu-arm  -L /x" the count loop finds 3 words; a leading blank makes an empty first word (" a"
// gives "" and "a"), trailing blanks add none, and an empty value gives one empty word.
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

	// count + 1 zeroed slots: the last stays null and ends the array.
	char **words = talloc_zero_array(tracee, char *, count + 1);
	if (words == nullptr)
		return nullptr;
	talloc_set_name_const(words, "@qemu");

	std::string_view rest(value);
	for (size_t i = 0; i < count; i++) {
		const size_t length = std::min(rest.find(' '), rest.size());
		words[i] = talloc_strndup(words, rest.data(), length);
		// The words are children of the array, so freeing it drops those made so far.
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

// Binds the value as the guest root; a failed binding stops start-up.
int handle_option_r(Tracee *tracee, const Cli *, const char *value)
{
	return new_binding(tracee, value, "/", true) != nullptr ? 0 : -1;
}

int handle_option_b(Tracee *tracee, const Cli *, const char *value)
{
	// Copied because the ':' is overwritten below; the copy lives under tracee->ctx.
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
	// Always 0: a binding that cannot be made does not stop start-up.
	return 0;
}

/// Stands for the option's own value in a recommended binding list.
constexpr const char *OPTION_VALUE_ENTRY = "*path*";

// Bound by -R, each at the same place in the guest.
constexpr const char *recommended_bindings_R[] = {
	"/etc/host.conf",
	"/etc/hosts",
	"/etc/hosts.equiv",
	"/etc/mtab",
	"/etc/netgroup",
	"/etc/networks",
	"/etc/passwd",
	"/etc/group",
	"/etc/nsswitch.conf",
	"/etc/resolv.conf",
	"/etc/localtime",
	"/dev/",
	"/sys/",
	"/proc/",
	"/tmp/",
	"/run/",
	"/var/run/dbus/system_bus_socket",
	"$HOME",
	OPTION_VALUE_ENTRY,
};

constexpr const char *recommended_bindings_S[] = {
	"/etc/host.conf",
	"/etc/hosts",
	"/etc/nsswitch.conf",
	"/etc/resolv.conf",
	"/dev/",
	"/sys/",
	"/proc/",
	"/tmp/",
	"/run/shm",
	"$HOME",
	OPTION_VALUE_ENTRY,
};

constexpr const char *recommended_bindings_tessar[] = { "/dev/", "/sys/", "/proc/" };

/// Whether `path` names the root directory ("/", "//", ...).
bool names_root(const char *path)
{
	// strspn counts the leading slashes: "//" gives 2 and path[2] is the terminator, so it is
	// root; "/a" is not.
	return path != nullptr && path[0] == '/' && path[strspn(path, "/")] == '\0';
}

/// Binds every entry of a recommended list at the same place in the guest.
/// Entries whose host path is missing are simply left out, and so is an
/// entry that names the host's root (a HOME of "/", as root has on many
/// devices): bound at its own place, it would replace the guest root.
template <size_t N>
void bind_recommended_list(Tracee *tracee, const char *const (&list)[N], const char *value)
{
	for (const char *entry : list) {
		// The placeholder entry stands for the -R/-S/--tessar value itself, bound at its own host
		// path as well as at "/".
		const char *host = strcmp(entry, OPTION_VALUE_ENTRY) == 0
		                       ? value
		                       : expand_front_variable(tracee->ctx, entry);
		if (names_root(host))
			continue;
		(void)new_binding(tracee, host, nullptr, false);
	}
}

// -q: the emulator command, the host root bound at HOST_ROOTFS, and /dev/null over the guest's
// /etc/ld.so.preload.
int handle_option_q(Tracee *tracee, const Cli *, const char *value)
{
	// An earlier -q leaves its array allocated under the record.
	char **words = split_qemu_command(tracee, value);
	if (words == nullptr)
		return -1;
	// qemu[0] is still the bare name here; post_initialize_exe replaces it with the host path.
	tracee->qemu = words;

	(void)new_binding(tracee, "/", HOST_ROOTFS, true);
	(void)new_binding(tracee, "/dev/null", "/etc/ld.so.preload", false);
	return 0;
}

int handle_option_w(Tracee *tracee, const Cli *, const char *value)
{
	// KEEP: settle_working_directory later replaces this string with the settled one and frees it.
	return set_guest_cwd(tracee, value, PreviousCwd::KEEP) < 0 ? -1 : 0;
}

int handle_option_kill_on_exit(Tracee *tracee, const Cli *, const char *)
{
	tracee->kill_on_exit = true;
	return 0;
}

// Prints the version and trailer, then returns -1 to stop start-up; with exit_failure cleared,
// fail_start_up exits with success and no hint line.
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
	// Prints nothing itself: stopping with exit_failure cleared ends the launcher with success.
	exit_failure = false;
	return -1;
}

/// Releases the extension of this kind that an earlier option attached, if
/// any, after the warning and (when given) the information line that say so.
void replace_extension(Tracee *tracee, ExtensionCallback callback, const char *warning,
                       const char *information)
{
	// Freeing the previous extension is what makes the last of repeated options the one in effect.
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
	// A rejected value only warns; start-up goes on without the extension.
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
	// 0 selects the plain form, 1 the "w" form (handle_option_tcsetsf2tcsets_v).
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

int handle_option_R(Tracee *tracee, const Cli *, const char *value)
{
	// The root binding must succeed; the recommended ones below may be left out one by one.
	if (new_binding(tracee, value, "/", true) == nullptr)
		return -1;
	bind_recommended_list(tracee, recommended_bindings_R, value);
	return 0;
}

int handle_option_S(Tracee *tracee, const Cli *, const char *value)
{
	(void)attach_fake_id0(tracee, "0:0");
	if (new_binding(tracee, value, "/", true) == nullptr)
		return -1;
	bind_recommended_list(tracee, recommended_bindings_S, value);
	return 0;
}

int handle_option_DX(Tracee *tracee, const Cli *, const char *value)
{
	// A cut layer directory, or a cut path built from it, would name
	// another directory, and the loader started from it another program:
	// refuse it here, before anything is done.
	const size_t length = strlen(value);
	// Checked before anything is attached, so a refused value leaves the tracee unchanged.
	if (length > LAYER_DIRECTORY_MAX) {
		note(tracee, ERROR, USER,
		     "option --tessar: layer directory too long (%zu characters, at most %zu)", length,
		     LAYER_DIRECTORY_MAX);
		return -1;
	}

	(void)attach_fake_id0(tracee, "0:0");

	// "-r R --tessar L" runs from L, not R: --tessar binds its directory as
	// the guest root too. Say so when it replaces a root given earlier; the
	// earlier binding may go with the replacement, so keep its path.
	const char *earlier_root = get_root(tracee);
	if (earlier_root != nullptr) {
		// Copied because the new root binding may free the earlier one, and with it the string
		// get_root returned.
		earlier_root = talloc_strdup(tracee->ctx, earlier_root);
		if (earlier_root == nullptr)
			return -1;
	}

	const Binding *root = new_binding(tracee, value, "/", true);
	if (root == nullptr)
		return -1;
	// Compared with the new binding's host path, so giving the same directory twice raises no
	// warning.
	if (earlier_root != nullptr && strcmp(earlier_root, root->host.path) != 0)
		note(tracee, WARNING, USER,
		     "option --tessar replaces the guest root '%s' set earlier; give -r after --tessar",
		     earlier_root);
	bind_recommended_list(tracee, recommended_bindings_tessar, value);

	// The guest starts in "/" of the layer, whatever -w said before.
	if (set_guest_cwd(tracee, "/", PreviousCwd::KEEP) < 0)
		return -1;

	// Copied last, with its terminator, once every step that can fail has passed.
	memcpy(g_tessarfs, value, length + 1);
	return 0;
}

int handle_option_wait(Tracee *tracee, const Cli *, const char *)
{
	tracee->wait_for_program = true;
	return 0;
}

int handle_option_no_translate(Tracee *tracee, const Cli *, const char *)
{
	tracee->untranslated = true;
	return 0;
}

int handle_option_repair(Tracee *, const Cli *cli, const char *)
{
	// journal_sweep fills the three counts; a failing sweep returns -1 with exit_failure still
	// set, so the launcher fails with the hint line.
	SweepCounts counts = {};
	if (journal_sweep(&counts) < 0)
		return -1;
	// Only the first count gets a plural.
	printf("%s: %u change%s put back, %u kept for programs still running, %u found changed since "
	       "and left as they are\n",
	       cli->name, counts.undone, counts.undone == 1 ? "" : "s", counts.kept, counts.dropped);
	fflush(stdout);
	exit_failure = false;
	// --repair ends start-up here, before any launch; the later sweep in cli_main is never
	// reached.
	return -1;
}

int pre_initialize_bindings(Tracee *tracee, const Cli *, size_t, char *const[], size_t cursor)
{
	// Without -w the guest starts at ".", resolved later against the launcher's host directory by
	// settle_working_directory.
	if (tracee->fs->cwd == nullptr && set_guest_cwd(tracee, ".", PreviousCwd::KEEP) < 0)
		return -1;

	// Without -r, -R, -S or --tessar the host root is the guest root.
	if (get_root(tracee) == nullptr && new_binding(tracee, "/", "/", true) == nullptr)
		return -1;

	return static_cast<int>(cursor);
}

// The last hook: its returned cursor is not used, so 0 stands for success.
int post_initialize_exe(Tracee *tracee, const Cli *, size_t, char *const[], size_t)
{
	if (tracee->qemu == nullptr)
		return 0;

	// The emulator runs on the host: look it up there, through the
	// launcher's own PATH.
	char path[PATH_MAX];
	// A null tracee makes which search the host through the launcher's PATH, not the guest.
	if (which(nullptr, nullptr, path, tracee->qemu[0]) < 0)
		return -1;

	// Allocated under the qemu array, so it goes with it; the old first word stays allocated there
	// too.
	char *found = talloc_strdup(tracee->qemu, path);
	if (found == nullptr)
		return -1;
	tracee->qemu[0] = found;
	return 0;
}

// Searched in order by match_option, first match wins; a form matches only when the argument
// equals its name or continues with its separator. A ' ' form also takes its value from the next
// argument, an '=' form only after '='. Unused form slots are zeroed and end each option's forms;
// the entry with a null class ends the table.
constexpr Option options[] = {
	{ "Regular options", handle_option_r, { { "-r", ' ', "path" }, { "--rootfs", '=', "path" } } },
	{ "Regular options",
	  handle_option_b,
	  { { "-b", ' ', "path" },
	    { "--bind", '=', "path" },
	    { "-m", ' ', "path" },
	    { "--mount", '=', "path" } } },
	{ "Regular options",
	  handle_option_q,
	  { { "-q", ' ', "command" }, { "--qemu", '=', "command" } } },
	{ "Regular options",
	  handle_option_w,
	  { { "-w", ' ', "path" }, { "--pwd", '=', "path" }, { "--cwd", '=', "path" } } },
	{ "Regular options", handle_option_kill_on_exit, { { "--kill-on-exit", '\0', nullptr } } },
	{ "Regular options",
	  handle_option_V,
	  { { "-V", '\0', nullptr }, { "--version", '\0', nullptr }, { "--about", '\0', nullptr } } },
	{ "Regular options",
	  handle_option_h,
	  { { "-h", '\0', nullptr }, { "--help", '\0', nullptr }, { "--usage", '\0', nullptr } } },
	{ "Extension options",
	  handle_option_k,
	  { { "-k", ' ', "string" }, { "--kernel-release", '=', "string" } } },
	{ "Extension options",
	  handle_option_0,
	  { { "-0", '\0', nullptr }, { "--root-id", '\0', nullptr } } },
	{ "Extension options",
	  handle_option_i,
	  { { "-i", ' ', "string" }, { "--change-id", '=', "string" } } },
	{ "Extension options",
	  handle_option_link2symlink,
	  { { "--link2symlink", '\0', nullptr }, { "-l", '\0', nullptr } } },
	{ "Extension options", handle_option_H, { { "-H", '\0', nullptr } } },
	{ "Extension options", handle_option_p, { { "-p", '\0', nullptr } } },
	{ "Extension options", handle_option_L, { { "-L", '\0', nullptr } } },
	{ "Extension options",
	  handle_option_tcsetsf2tcsets,
	  { { "--tcsetsf2tcsets", '\0', nullptr } } },
	{ "Extension options",
	  handle_option_tcsetsf2tcsetsw,
	  { { "--tcsetsf2tcsetsw", '\0', nullptr } } },
	{ "Extension options", handle_option_mute_setxid, { { "--mute-setxid", '\0', nullptr } } },
	{ "Extension options", handle_option_memfd, { { "--bind-memfd", '=', "string" } } },
	{ "Alias options", handle_option_R, { { "-R", ' ', "path" } } },
	{ "Alias options", handle_option_S, { { "-S", ' ', "path" } } },
	{ "Alias options", handle_option_DX, { { "--tessar", ' ', "path" } } },
	{ "Regular options", handle_option_wait, { { "--wait", '\0', nullptr } } },
	{ "Regular options", handle_option_repair, { { "--repair", '\0', nullptr } } },
	{ "Regular options", handle_option_no_translate, { { "--no-translate", '\0', nullptr } } },
	{ nullptr, nullptr, {} },
};

// Hooks left null keep the cursor unchanged in run_hook.
constexpr Cli gorve_cli = {
	.name = "brisel",
	.version = BRISEL_VERSION,
	.trailer = " ",
	.banner = " ",
	.pre_initialize_bindings = pre_initialize_bindings,
	.post_initialize_bindings = nullptr,
	.pre_initialize_cwd = nullptr,
	.post_initialize_cwd = nullptr,
	.pre_initialize_exe = nullptr,
	.post_initialize_exe = post_initialize_exe,
	.options = options,
};

} // namespace

// Shared by -0, -i, -S and --tessar: whichever comes last sets the identity, with a warning for
// each replacement. The handlers ignore the result.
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
	// Each call also sets the global tool name, used by the messages; the argument is not used.
	global_tool_name = gorve_cli.name;
	return &gorve_cli;
}
