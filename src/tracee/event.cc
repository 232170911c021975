#include "tracee/event.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <talloc.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cli/note.h"
#include "contract/integers.h"
#include "contract/load_script.h"
#include "contract/view.h"
#include "execve/elf.h"
#include "execve/enter.h"
#include "execve/exit.h"
#include "execve/refusal.h"
#include "lib/fd.h"
#include "path/journal.h"
#include "path/path.h"
#include "tracee/cleanup.h"
#include "tracee/launch_log.h"
#include "tracee/loader_process.h"
#include "tracee/script_sender.h"
#include "tracee/tracee.h"
#include "tracee/view.h"

namespace {

/// Reports a layer loader that did not take the load script.
void report_refused_hand_off(const Tracee *tracee, const HandoffResult &handoff)
{
	constexpr const char *message = "the layer loader did not take the load script";
	if (handoff.outcome == HandoffResult::TIMED_OUT) {
		note(tracee, ERROR, INTERNAL, "%s (it did not answer within %d seconds)", message,
		     HANDOFF_TIME_LIMIT_SECONDS);
	} else if (WIFSIGNALED(handoff.wait_status)) {
		note(tracee, ERROR, INTERNAL, "%s (it was ended by signal %d)", message,
		     WTERMSIG(handoff.wait_status));
	} else {
		note(tracee, ERROR, INTERNAL, "%s (it ended with status %d)", message,
		     WEXITSTATUS(handoff.wait_status));
	}
}

/// Reports a loader that could not be executed, with what the user can do.
void report_loader_not_started(const Tracee *tracee, const LayerPaths &paths, int error)
{
	note_error(tracee, ERROR, error, "can't start the layer loader '%s'", paths.loader);
	if (paths.directory[0] == '\0')
		note(tracee, INFO, USER, "no layer directory was given: name it with --tessar");
	else
		note(tracee, INFO, USER,
		     "the layer directory, given with --tessar, must hold the layer loader 'tslayer'");
}

/// Gathers and writes the view of `tracee` into a talloc buffer under its
/// `ctx`. Returns 0, or a negative errno after its message.
int make_view(Tracee *tracee, const LayerPaths &paths, uint8_t **bytes, size_t *size)
{
	ViewSource source;
	int status = collect_view(tracee, tracee->ctx, paths.directory, &source);
	if (status == 0)
		status = build_view(tracee->ctx, source, bytes, size);
	if (status == -EMSGSIZE) {
		note(tracee, ERROR, USER,
		     "the view of the guest (%u and %u bindings) is larger than the layer loader takes "
		     "(%zu bytes)",
		     source.binding_count[0], source.binding_count[1], VIEW_MAX_SIZE);
	} else if (status == -E2BIG) {
		note(tracee, ERROR, USER, "more bindings than the layer loader takes (%u)",
		     VIEW_MAX_BINDINGS);
	} else if (status < 0) {
		note(tracee, ERROR, INTERNAL, "can't make the view of the guest: %s", status_text(status));
	}
	return status;
}

/// Starts the layer loader, hands it the load script and waits. Does not
/// return once the loader has taken the script; returns a negative errno,
/// after its messages, when the loader cannot be started or did not take it.
int start_and_hand_over(Tracee *tracee, const LayerPaths &paths, char *const argv[],
                        const PUX_DGRAM &datagram)
{
	uint8_t *view = nullptr;
	size_t view_size = 0;
	int status = make_view(tracee, paths, &view, &view_size);
	if (status < 0)
		return status;

	// The loader gets the read end at the number it has here; the write end
	// stays with the launcher (close-on-exec).
	int view_pipe[2];
	if (pipe2(view_pipe, O_CLOEXEC) != 0) {
		note(tracee, ERROR, SYSTEM, "pipe2()");
		return -errno;
	}
	UniqueFd view_read(view_pipe[0]);
	UniqueFd view_write(view_pipe[1]);

	char **environment = loader_environment(tracee->ctx, paths.library, paths.directory,
	                                        view_read.get(),
	                                        translation_wanted(tracee) ? "1" : "0");
	if (environment == nullptr) {
		note(tracee, ERROR, INTERNAL, "can't allocate memory");
		return -ENOMEM;
	}

	// Nothing buffered may be written twice, by the child as well; and an
	// ending signal that came during start-up is obeyed before anything
	// is started.
	fflush(nullptr);
	end_launcher_if_signalled(tracee);

	const SpawnResult spawn = spawn_layer_loader(paths.loader, argv, environment, view_read.get());
	talloc_free(environment);
	view_read.reset();
	switch (spawn.outcome) {
	case SpawnResult::NO_CHILD:
		note_error(tracee, ERROR, spawn.error, "fork()");
		return -spawn.error;

	case SpawnResult::EXEC_FAILED:
		log_launch("%s ------------- loader start failed %d\n", LAUNCH_PROCESS, -1);
		report_loader_not_started(tracee, paths, spawn.error);
		return -spawn.error;

	case SpawnResult::STARTED:
		break;
	}

	// A loader that did not get its whole view refuses the script, and the
	// hand-off reports what became of it: a loader that ended or closed its
	// end (EPIPE) needs no second message. One that is still there and did
	// not read (an older loader, say) is worth a warning.
	status = write_view(view_write.get(), view, view_size, spawn.child);
	view_write.reset();
	talloc_free(view);
	if (status < 0) {
		log_launch("%s view not written: %s\n", LAUNCH_PROCESS, status_text(status));
		if (status != -EPIPE)
			note(tracee, WARNING, INTERNAL,
			     "can't hand the view of the guest to the layer loader: %s", status_text(status));
	}

	const HandoffResult handoff = pass_processinfo2loader(datagram, spawn.child);
	switch (handoff.outcome) {
	case HandoffResult::ACKNOWLEDGED:
	case HandoffResult::NOT_SENT:
		// A socket that could not be made or bound has been reported;
		// the launcher goes on as after a hand-off.
		break;

	case HandoffResult::INTERRUPTED:
		// The program never started: the loader goes with the launcher.
		stop_loader(spawn.child);
		end_launcher_by_signal(tracee, handoff.signal);

	case HandoffResult::TIMED_OUT:
		stop_loader(spawn.child);
		report_refused_hand_off(tracee, handoff);
		return -ETIMEDOUT;

	case HandoffResult::LOADER_ENDED:
		report_refused_hand_off(tracee, handoff);
		return -ECHILD;

	case HandoffResult::TOO_LARGE:
		// The loader never got a script and never will.
		stop_loader(spawn.child);
		note(tracee, ERROR, INTERNAL,
		     "the load script (%zu bytes) is larger than the hand-off socket can carry (%zu bytes)",
		     handoff.size, handoff.capacity);
		return -EMSGSIZE;
	}

	// The program relies on what the launcher changed for it: the changes
	// stay while it runs, whenever the launcher ends.
	(void)journal_share_with(spawn.child);

	if (tracee->wait_for_program)
		end_launcher_as_program(tracee, wait_for_program(spawn.child));
	linger_for_program(tracee, spawn.child);
	end_launcher(tracee, EXIT_SUCCESS);
}

/// At verbosity 1 and more: one line naming the file that the launch
/// refused and why. `status` stands in when no step recorded a cause.
void report_refusal(const Tracee *tracee, LoadRefusal *reason, int status)
{
	if (tracee->verbose < 1)
		return;
	refuse(reason, REFUSAL_SYSTEM_ERROR, tracee->exe, nullptr, -status);
	char text[2 * PATH_MAX];
	describe_refusal(*reason, text, sizeof(text));
	note(tracee, INFO, USER, "'%s': %s", reason->file, text);
}

} // namespace

bool translation_wanted(const Tracee *tracee)
{
	if (tracee->untranslated)
		return false;
	const char *setting = getenv("BRISEL_NO_TRANSLATE");
	return setting == nullptr || setting[0] == '\0' || strcmp(setting, "0") == 0;
}

int build_load_script(Tracee *tracee, char *const argv[], PUX_DGRAM *datagram, LoadRefusal *reason)
{
	char host_path[PATH_MAX];
	char user_path[PATH_MAX];
	if (strlen(tracee->exe) >= sizeof(user_path)) {
		refuse(reason, REFUSAL_SYSTEM_ERROR, tracee->exe, nullptr, ENAMETOOLONG);
		return -ENAMETOOLONG;
	}
	strcpy(user_path, tracee->exe);
	int status = expand_shebang(tracee, host_path, user_path, reason);
	if (status < 0)
		return status == -EISDIR ? -EACCES : status;

	log_launch("%s -------------- host_path is %s\n", LAUNCH_PROCESS, host_path);

	log_launch("%s ----------------- talloc_zero ---------\n", LAUNCH_PROCESS);
	LoadInfo *load_info = talloc_zero(tracee, LoadInfo);
	if (load_info == nullptr) {
		refuse(reason, REFUSAL_SYSTEM_ERROR, host_path, nullptr, ENOMEM);
		return -ENOMEM;
	}
	tracee->load_info = load_info;

	log_launch("%s ----------------- debug1 ---------\n", LAUNCH_PROCESS);
	load_info->host_path = talloc_strdup(load_info, host_path);
	if (load_info->host_path == nullptr) {
		refuse(reason, REFUSAL_SYSTEM_ERROR, host_path, nullptr, ENOMEM);
		return -ENOMEM;
	}

	log_launch("%s ----------------- debug2 ---------\n", LAUNCH_PROCESS);
	load_info->user_path = talloc_strdup(load_info, tracee->exe);
	if (load_info->user_path == nullptr) {
		refuse(reason, REFUSAL_SYSTEM_ERROR, host_path, nullptr, ENOMEM);
		return -ENOMEM;
	}

	log_launch("%s ----------------- debug3 ---------\n", LAUNCH_PROCESS);
	log_launch("%s ----------------- debug4 ---------\n", LAUNCH_PROCESS);
	status = extract_load_info(tracee, load_info, reason);
	if (status < 0)
		return status;

	log_launch("%s ----------------- debug5 ---------\n", LAUNCH_PROCESS);
	if (load_info->interpreter != nullptr) {
		LoadInfo *interpreter = load_info->interpreter;
		status = extract_load_info(tracee, interpreter, reason);
		if (status < 0)
			return status;
		// Only one level of interpreter is loaded.
		if (interpreter->interpreter != nullptr) {
			talloc_free(interpreter->interpreter);
			interpreter->interpreter = nullptr;
		}
	}

	log_launch("%s ----------------------------- load info tracee\n", LAUNCH_PROCESS);
	log_launch("%s ----------------- compute_load_addresses ---------\n", LAUNCH_PROCESS);
	// A plan without any mapping has nothing to load and no first mapping
	// for the program-header address: it is refused here.
	status = compute_load_addresses(tracee, reason);
	if (status < 0)
		return status;

	log_launch("%s ----------------- compute_load_addresses exit ---------\n", LAUNCH_PROCESS);
	log_launch("%s ----------------- !!!!! Transfer_load_script---------\n", LAUNCH_PROCESS);
	status = transfer_load_script(tracee, datagram);
	if (status < 0) {
		refuse(reason, REFUSAL_SYSTEM_ERROR, host_path, nullptr, -status);
		return status;
	}

	// An empty argument vector is logged the way the C library prints a
	// null string.
	const char *first_argument = argv[0] != nullptr ? argv[0] : "(null)";
	log_launch("%s -----------------!!!!!! transfer_load_script exit ls %p %s word_t %d---------\n",
	           LAUNCH_PROCESS, static_cast<const void *>(datagram->bytes), first_argument,
	           static_cast<int>(sizeof(word_t)));
	return 0;
}

int launch_process(Tracee *tracee, char *const argv[])
{
	// A cut path would start, or make executable, another program than the
	// one in the layer directory: refuse before touching anything.
	LayerPaths paths;
	int status = make_layer_paths(tracee, g_tessarfs, &paths);
	if (status < 0)
		return status;

	setExecutePermissions(paths.directory);

	if (tracee->verbose >= 1)
		(void)list_open_fd(tracee);

	PUX_DGRAM datagram = {};
	LoadRefusal reason = {};
	status = build_load_script(tracee, argv, &datagram, &reason);
	if (status < 0) {
		report_refusal(tracee, &reason, status);
		return status;
	}

	return start_and_hand_over(tracee, paths, argv, datagram);
}
