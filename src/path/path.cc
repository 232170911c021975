/*
 * Turns guest paths into host paths and back, looks commands up, and reports the open descriptors
 * of a process. translate_path starts from "/" or the tracee's guest working directory. It lets
 * extensions answer first; otherwise it joins, canonicalizes and applies the guest-side bindings.
 * detranslate_path gives the shared guest-path rules the tracee's root plus four hooks that read
 * the tracee's host-side bindings and process records. which goes through host_path_of, which is
 * translate_path with a tracee and realpath2 without one: it tries the command as written, then
 * each entry of the search list.
 */
#include "path/path.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "cli/note.h"
#include "contract/guest_path.h"
#include "extension/extension.h"
#include "lib/fd.h"
#include "path/binding.h"
#include "path/canon.h"
#include "path/proc.h"
#include "platform/device_calls.h"
#include "tracee/tracee.h"

int translate_path(Tracee *tracee, char result[PATH_MAX], const char *user_path, bool deref_final)
{
	if (user_path[0] == '/') {
		strcpy(result, "/");
	} else {
		const char *cwd = tracee->fs->cwd;
		if (cwd == nullptr)
			return -EINVAL;
		// strnlen is bounded, so a working directory without a NUL in its first PATH_MAX bytes is
		// rejected before memcpy copies the text with its terminator.
		const size_t length = strnlen(cwd, PATH_MAX);
		if (length >= PATH_MAX)
			return -ENAMETOOLONG;
		memcpy(result, cwd, length + 1);
	}

	if (tracee->verbose >= 2)
		note(tracee, INFO, INTERNAL, "vpid %llu: translate(\"%s\" + \"%s\")",
		     static_cast<unsigned long long>(tracee->vpid), result, user_path);

	int status = dispatch_extension_event(tracee, TRANSLATION_START,
	                                      reinterpret_cast<intptr_t>(result),
	                                      reinterpret_cast<intptr_t>(user_path));
	// An extension's error ends the translation; a positive answer skips the whole rewrite below.
	if (status < 0)
		return status;

	// A positive answer means an extension has written the host path.
	if (status == 0) {
		assert(result[0] == '/');

		char joined[PATH_MAX];
		// Exactly one slash joins base and user path: "/" with "/etc" gives "/etc", and "/home"
		// with "a/b" gives "/home/a/b".
		status = join_paths(2, joined, result, user_path);
		if (status < 0)
			return status;

		// The joined path is absolute, so result is reset to "/" before canonicalize fills it from
		// joined.
		strcpy(result, "/");
		status = canonicalize(tracee, joined, deref_final, result, 0);
		if (status < 0)
			return status;

		status = substitute_binding(tracee, GUEST, result);
		if (status < 0)
			return status;
	}

	if (tracee->verbose >= 2)
		note(tracee, INFO, INTERNAL, "vpid %llu:          -> \"%s\"",
		     static_cast<unsigned long long>(tracee->vpid), result);

	// TRANSLATION_END runs for both kinds of start, and any positive answer it gives is dropped:
	// success is always 0.
	status = dispatch_extension_event(tracee, TRANSLATION_END, reinterpret_cast<intptr_t>(result),
	                                  0);
	if (status < 0)
		return status;
	return 0;
}

namespace {

// The way back's hooks (contract/guest_path.h), the tracee as their context:
// its host-side binding records and the records of the processes it knows.

const char *host_binding_hook(void *context, const char *host)
{
	return get_path_binding(static_cast<const Tracee *>(context), HOST, host);
}

int host_to_guest_hook(void *context, char path[])
{
	return substitute_binding(static_cast<const Tracee *>(context), HOST, path);
}

int process_id_hook(void *context)
{
	return static_cast<const Tracee *>(context)->pid;
}

const char *process_link_hook(void *context, long pid, const char *name)
{
	return process_link_text(static_cast<const Tracee *>(context), static_cast<pid_t>(pid), name);
}

} // namespace

int detranslate_path(Tracee *tracee, char path[PATH_MAX], const char *referrer)
{
	if (tracee->verbose >= 5)
		note(tracee, INFO, INTERNAL, "detranslate_path(): path=[%s] ref=[%s]", path,
		     referrer != nullptr ? referrer : "(null)");

	// The rules are the shared ones; only the root comes from `paths`, the
	// bindings from the hooks.
	GuestPaths paths = {};
	// Without a root, paths.root stays zero-initialized.
	if (const char *root = get_root(tracee); root != nullptr)
		paths.root = ViewText{ root, strlen(root) };
	GuestPathOps ops = {};
	ops.context = tracee;
	ops.process_id = process_id_hook;
	ops.process_link = process_link_hook;
	ops.host_binding = host_binding_hook;
	ops.host_to_guest = host_to_guest_hook;
	const int status = guest_path_from_host(paths, ops, path, referrer);
	// 0 (unchanged) and negative errnos pass through as they are.
	if (status <= 0)
		return status;

	if (tracee->verbose >= 5)
		note(tracee, INFO, INTERNAL, "detranslate_path(): new path=[%s]", path);
	// The length plus one is returned: "/bin/sh" gives 8.
	return static_cast<int>(strlen(path)) + 1;
}

namespace {

/// Stores the host path of `path` in `result`: the guest's view of it with a
/// tracee, the host's without one (where a final link is always followed).
int host_path_of(Tracee *tracee, char result[PATH_MAX], const char *path, bool deref_final)
{
	if (tracee != nullptr)
		return translate_path(tracee, result, path, deref_final);
	return realpath2(result, path);
}

bool is_executable_file(const char *path)
{
	struct stat status;
	// The test uses only the owner's execute bit, not whether the caller may execute the file.
	return device_stat(path, &status) == 0 && S_ISREG(status.st_mode) &&
	       (status.st_mode & S_IXUSR) != 0;
}

} // namespace

int which(Tracee *tracee, const char *paths, char result[PATH_MAX], const char *command)
{
	assert(command != nullptr);
	// Any slash makes the path explicit: "./ls" and "bin/ls" are never searched for.
	const bool explicit_path = strchr(command, '/') != nullptr;
	bool found_here = false;

	struct stat status;
	// A bare name is tried first against the working directory. That only sets found_here, for the
	// hint at the end; the search below still runs.
	if (host_path_of(tracee, result, command, true) == 0 && device_stat(result, &status) == 0) {
		if (explicit_path && !S_ISREG(status.st_mode)) {
			note(tracee, ERROR, USER, "'%s' is not a regular file", command);
			return -EACCES;
		}
		if (explicit_path && (status.st_mode & S_IXUSR) == 0) {
			note(tracee, ERROR, USER, "'%s' is not executable", command);
			return -EACCES;
		}
		// Name a final link itself, not its target.
		(void)host_path_of(tracee, result, command, false);
		found_here = true;
	}

	if (explicit_path && found_here)
		return 0;

	// Only a command without a slash is searched for: an explicit one has
	// no search list, and its report names none.
	const char *search_list = nullptr;
	if (!explicit_path)
		search_list = paths != nullptr ? paths : getenv("PATH");

	if (search_list != nullptr && search_list[0] != '\0') {
		const size_t command_length = strlen(command);
		std::string_view list(search_list);
		while (true) {
			const size_t colon = list.find(':');
			std::string_view entry = list.substr(0, colon);
			// An empty entry is the current directory, as in a shell: "/bin::/usr/bin" searches
			// "." second, and a trailing colon searches it last.
			if (entry.empty())
				entry = ".";

			// The entry, the slash, the command and the NUL must fit: entry "/bin" and command
			// "ls" need 4 + 2 + 2 bytes.
			if (entry.size() < PATH_MAX && entry.size() + command_length + 2 < PATH_MAX) {
				char candidate[PATH_MAX];
				memcpy(candidate, entry.data(), entry.size());
				candidate[entry.size()] = '/';
				memcpy(candidate + entry.size() + 1, command, command_length + 1);

				// The candidate is resolved with its final link followed to test it, then again
				// without, so result names the link.
				if (host_path_of(tracee, result, candidate, true) == 0 &&
				    is_executable_file(result)) {
					(void)host_path_of(tracee, result, candidate, false);
					return 0;
				}
			}

			// The last entry has no colon after it; the loop ends once that entry has been tried.
			if (colon == std::string_view::npos)
				break;
			list.remove_prefix(colon + 1);
		}
	}

	const char *root = tracee != nullptr ? get_root(tracee) : nullptr;
	char host_cwd[PATH_MAX];
	const char *cwd = "<unknown>";
	if (tracee != nullptr) {
		if (tracee->fs->cwd != nullptr && strnlen(tracee->fs->cwd, PATH_MAX) < PATH_MAX)
			cwd = tracee->fs->cwd;
	} else if (getcwd2(host_cwd) == 0) {
		cwd = host_cwd;
	}
	note(tracee, ERROR, USER, "'%s' not found (root = %s, cwd = %s, $PATH=%s)", command,
	     root != nullptr ? root : "(null)", cwd, search_list != nullptr ? search_list : "(null)");
	// The hint belongs to the report: it stays when only errors are shown.
	if (!explicit_path && found_here)
		note(tracee, ERROR, USER,
		     "to execute a local program, use the './' prefix, for example: ./%s", command);
	// -1 is not an errno: no search found the command.
	return -1;
}

int list_open_fd(const Tracee *tracee)
{
	// Without a tracee, the launcher lists its own descriptors.
	const pid_t pid = tracee != nullptr ? tracee->pid : getpid();
	char directory[32];
	const int length = snprintf(directory, sizeof(directory), "/proc/%d/fd", pid);
	if (length < 0 || length >= static_cast<int>(sizeof(directory)))
		return 0;

	UniqueDir dir(opendir(directory));
	if (!dir.valid())
		return 0;

	while (const dirent *entry = readdir(dir.get())) {
		char link[PATH_MAX];
		const int link_length = snprintf(link, sizeof(link), "%s/%s", directory, entry->d_name);
		if (link_length < 0 || link_length >= PATH_MAX)
			continue;

		char target[PATH_MAX];
		// readlink fails on "." and "..", which are then skipped. It does not add a NUL, and a
		// result that fills the buffer may be cut short, so that case is skipped too.
		const ssize_t size = readlink(link, target, sizeof(target));
		if (size < 0 || size >= static_cast<ssize_t>(sizeof(target)))
			continue;
		target[size] = '\0';

		// Targets that are not absolute paths, such as the "socket:[...]" and "pipe:[...]" texts
		// of /proc, are not reported.
		if (target[0] == '/' && (tracee == nullptr || tracee->verbose >= 1))
			note(tracee, INFO, INTERNAL,
			     "pid %d: access to \"%s\" (fd %d) won't be translated until closed", pid, target,
			     atoi(entry->d_name));
	}
	return 0;
}
