// tslayer, the layer loader: receives the load script from the launcher
// (its parent), maps the program and its interpreter as the script says,
// builds a fresh initial stack and jumps to the entry point. See README.md.

#include <elf.h>
#include <fcntl.h>

#include <cerrno>

#include "contract/exec_request.h"
#include "contract/load_plan.h"
#include "contract/load_script.h"
#include "contract/view.h"
#include "layer/exec.h"
#include "layer/format.h"
#include "layer/identity.h"
#include "layer/jump.h"
#include "layer/kompat.h"
#include "layer/load.h"
#include "layer/memory.h"
#include "layer/program_marker.h"
#include "layer/receive_script.h"
#include "layer/receive_view.h"
#include "layer/record.h"
#include "layer/report.h"
#include "layer/rt.h"
#include "layer/script.h"
#include "layer/stack.h"
#include "layer/translate.h"
#include "layer/trap.h"

namespace {

// A bad or missing script ends the loader with this status, the one a shell
// gives a command it cannot run.
constexpr int EXIT_REFUSED = 127;

constexpr int HANDOFF_TIMEOUT_MS = 10 * 1000;

// Room for the largest script the launcher sends: the header, a few hundred
// statements and two paths of 4096 bytes.
constexpr size_t SCRIPT_CAPACITY = LOAD_SCRIPT_MAX_SIZE;
uint8_t g_script[SCRIPT_CAPACITY];

// The view, when the launcher gave one: read whole before the script, kept
// here (never on the program's heap) for as long as the process lives.
uint8_t g_view_bytes[VIEW_MAX_SIZE];
View g_view;

constexpr size_t MAX_RANGES = 1024;
AddressRange g_loader_memory[MAX_RANGES];

// Entries that the loader's own auxiliary vector passes on unchanged when
// it has them.
constexpr uintptr_t PASSED_ON_AUX[] = {
	AT_HWCAP,
	AT_HWCAP2,
	AT_SYSINFO_EHDR,
	AT_MINSIGSTKSZ,
	27 /* AT_RSEQ_FEATURE_SIZE */,
	28 /* AT_RSEQ_ALIGN */,
};

// Without AT_CLKTCK, the value that the kernel has always reported.
constexpr uintptr_t DEFAULT_CLOCK_TICKS = 100;

[[noreturn]] void refuse(const char *text)
{
	report("%s", text);
	rt::exit(EXIT_REFUSED);
}

[[noreturn]] void refuse_status(const char *text, int status)
{
	report("%s: %s", text, error_text(-status));
	rt::exit(EXIT_REFUSED);
}

// How the program is to be trapped: as asked by TSLAYER_TRAP (the filter
// installed here), or under the filter that a trapped program executing
// another left in place (exec mode), with the view of SIGSYS it carried.
struct Trapping {
	bool resume = false;
	uint32_t request_flags = 0;
};

[[noreturn]] void start_program(const LoadScript &script, int argc, char **argv, char **envp,
                                const char *execfn, const Trapping &trapping_mode)
{
	// The trap's variables are the loader's, not the program's; the test
	// alias passes on to a program executed in place.
	const char *alias = rt::find_variable(envp, "TSLAYER_TRAP_TEST_ALIAS");
	const bool trapping = trap_prepare(envp) || trapping_mode.resume;
	if (trapping)
		exec_prepare(alias);
	// The ids the program believes it has, for its auxiliary vector and
	// for the trap.
	identity_prepare(trapping ? translate_view() : nullptr);
	uintptr_t ids[4];
	identity_aux_ids(&ids[0], &ids[1], &ids[2], &ids[3]);

	AuxEntry aux[32];
	size_t count = 0;
	auto add = [&aux, &count](uintptr_t type, uintptr_t value) {
		aux[count++] = AuxEntry{ type, value };
	};
	add(AT_PHDR, script.start.phdr);
	add(AT_PHENT, script.start.phent);
	add(AT_PHNUM, script.start.phnum);
	add(AT_PAGESZ, rt::page_size());
	add(AT_BASE, script.has_interpreter ? map_statement(script, script.interpreter, 0).addr : 0);
	add(AT_FLAGS, 0);
	add(AT_ENTRY, script.start.program_entry);
	add(AT_UID, ids[0]);
	add(AT_EUID, ids[1]);
	add(AT_GID, ids[2]);
	add(AT_EGID, ids[3]);
	add(AT_SECURE, 0);
	uintptr_t clock_ticks = DEFAULT_CLOCK_TICKS;
	if (!rt::aux(AT_CLKTCK, &clock_ticks))
		clock_ticks = DEFAULT_CLOCK_TICKS;
	add(AT_CLKTCK, clock_ticks);
	for (uintptr_t type : PASSED_ON_AUX) {
		uintptr_t value;
		// -k's hardware word, for a program kept in the guest view.
		const bool configured = type == AT_HWCAP && trapping &&
		                        kompat_hwcap(translate_view(), &value);
		if (configured || rt::aux(type, &value))
			add(type, value);
	}

	uint8_t random[16];
	if (rt::random_bytes(random, sizeof(random)) < 0)
		refuse("cannot get random bytes for the program");

	uintptr_t platform = 0;
	if (!rt::aux(AT_PLATFORM, &platform))
		platform = 0;

	InitialStack stack = {};
	stack.argc = argc > 0 ? static_cast<size_t>(argc) : 0;
	stack.argv = argv;
	stack.envp = envp;
	stack.aux = aux;
	stack.aux_count = count;
	// The kernel names the file that execve ran; here that is the program
	// the script opened (by its guest path when there is a view), or the
	// path that the program's execve named.
	// The program's guest path is kept for /proc/self/exe whichever way it
	// came.
	const char *program = translate_program(script.program.path);
	stack.execfn = execfn != nullptr ? execfn : program;
	stack.platform = reinterpret_cast<const char *>(platform);
	stack.random = random;
	// And it names the process after that file as the program named it:
	// the command as given to the launcher, or the path of the execve.
	rt::name_process(execfn != nullptr ? execfn : argc > 0 ? argv[0] : script.program.path);

	// The new stack is carved out of this frame of the loader's own stack:
	// the program then grows down into the rest of it as any process does,
	// within the stack limit, and nothing else needs to be mapped.
	const size_t size = initial_stack_size(stack);
	auto *area = static_cast<uint8_t *>(__builtin_alloca(size));
	const uintptr_t sp = build_initial_stack(area, size, stack);
	if (trapping_mode.resume) {
		const int status =
			trap_resume((trapping_mode.request_flags & EXEC_REQUEST_SIGSYS_IGNORED) != 0,
		                (trapping_mode.request_flags & EXEC_REQUEST_SIGSYS_BLOCKED) != 0);
		if (status < 0)
			refuse_status("cannot take the trapped program's calls again", status);
	} else if (trapping) {
		// The last thing before the jump: from here on the loader's own
		// calls would be trapped too.
		const int status = trap_install();
		if (status == -ENOSYS || status == -EINVAL)
			report("seccomp filters are not available here (%s): the program runs untrapped",
			       error_text(-status));
		else if (status < 0)
			refuse_status("cannot trap the program's calls", status);
	}
	tslayer_enter(sp, script.start.entry);
}

// Maps the checked script's images where the script says and starts the
// program (start_program). From the survey on, nothing may allocate: a new
// mapping of the loader could land where the program goes.
[[noreturn]] void map_and_start(const LoadScript &script, LoadImages &images, size_t page_size,
                                const rt::ProcessStart &start, const char *execfn,
                                const Trapping &trapping)
{
	Reason reason;
	const int ranges = survey_own_memory(g_loader_memory, MAX_RANGES);
	if (ranges < 0)
		refuse_status("cannot survey the loader's memory", ranges);
	if (check_mappings_clear(script, g_loader_memory, static_cast<size_t>(ranges), &reason) < 0)
		refuse(reason.text);
	if (map_load_script(script, images, page_size, &reason) < 0)
		refuse(reason.text);
	// A program in the guest view is marked for the other processes' view
	// of its /proc/<pid>/exe; without the mark they see the loader.
	if (translate_view() != nullptr)
		(void)program_marker_place(images.program.fd.get(), page_size);
	// The files stay open only as long as the mapping needs them.
	images.program.fd.reset();
	images.interpreter.fd.reset();
	start_program(script, start.argc, start.argv, start.envp, execfn, trapping);
}

// Answers the launcher that the script was taken, and closes the socket:
// nothing more comes from it.
void acknowledge_once(rt::Fd &socket, int launcher)
{
	const int status = acknowledge(socket.get(), launcher);
	if (status < 0)
		report("cannot acknowledge the load script: %s", error_text(-status));
	socket.reset();
}

// Everything after the hand-off: the recording, the checks, the
// acknowledgement, the mappings and the start of the program. Returns only
// the loader's exit status.
// Takes the view from the descriptor that TSLAYER_VIEW_FD names, when it is
// set, and closes that descriptor at once; the variable is removed from the
// environment that the program gets, whatever its value. Stores the view's
// size in `*size` (0 without a view); refuses a view that cannot be read.
void take_view(const rt::ProcessStart &start, size_t *size)
{
	*size = 0;
	const char *text = rt::variable(VIEW_FD_VARIABLE);
	if (text == nullptr)
		return;
	const int fd = view_descriptor(text);
	(void)rt::remove_variable(start.envp, VIEW_FD_VARIABLE);
	if (fd < 0) {
		report("%s is not a descriptor number: \"%s\"", VIEW_FD_VARIABLE, text);
		rt::exit(EXIT_REFUSED);
	}
	rt::Fd view(fd);
	Reason reason;
	const int status = receive_view(view.get(), g_view_bytes, sizeof(g_view_bytes),
	                                HANDOFF_TIMEOUT_MS, size, &reason);
	view.reset();
	if (status < 0)
		refuse(reason.text);
}

int load(rt::Fd &socket, int launcher, const rt::ProcessStart &start)
{
	// The launcher writes the view before it sends the script.
	size_t view_size = 0;
	take_view(start, &view_size);
	const uint8_t *view = view_size > 0 ? g_view_bytes : nullptr;

	size_t received = 0;
	int status = receive_from_launcher(socket.get(), launcher, g_script, sizeof(g_script),
	                                   HANDOFF_TIMEOUT_MS, &received);
	if (status == -ETIMEDOUT) {
		report("no load script from the launcher (process %d) within %d seconds", launcher,
		       HANDOFF_TIMEOUT_MS / 1000);
		return EXIT_REFUSED;
	}
	if (status == -EMSGSIZE) {
		report("load script of %zu bytes is larger than %zu bytes", received, sizeof(g_script));
		return EXIT_REFUSED;
	}
	if (status < 0) {
		report("cannot receive the load script: %s", error_text(-status));
		return EXIT_REFUSED;
	}

	Reason reason;
	if (check_load_script_header(g_script, received, &reason) < 0)
		refuse(reason.text);

	// The recording shows the script as it came, whatever the checks that
	// follow find; a recording alone is acknowledged without them.
	const char *record_directory = rt::variable("TSLAYER_RECORD_DIR");
	if (record_directory != nullptr) {
		if (record_handoff(record_directory, g_script, received, start.argc, start.argv, view,
		                   view_size, &reason) < 0)
			refuse(reason.text);
		if (rt::variable("TSLAYER_RECORD_ONLY") != nullptr) {
			acknowledge_once(socket, launcher);
			return 0;
		}
	}

	// Everything the script says is checked, and the files it names are
	// opened and seen to be programs of this machine, before the launcher
	// hears that the script was taken: a script refused here is never
	// acknowledged, and the launcher sees the loader end instead.
	const size_t page_size = rt::page_size();
	if (view != nullptr && check_view(view, view_size, &g_view, &reason) < 0)
		refuse(reason.text);
	LoadScript script;
	if (parse_load_script(g_script, received, page_size, &script, &reason) < 0)
		refuse(reason.text);
	LoadImages images;
	if (open_load_images(script, &images, &reason) < 0)
		refuse(reason.text);
	// The program starts in the guest's working directory. The launcher
	// found it a moment ago: if it is gone now, the program would run
	// elsewhere than the user asked, and relative names would reach other
	// files. That is refused like a bad script, before the acknowledgement.
	if (view != nullptr) {
		status = rt::change_directory(g_view.cwd_host.text);
		if (status < 0) {
			report("cannot enter the working directory %s (guest %s): %s", g_view.cwd_host.text,
			       g_view.cwd_guest.text, error_text(-status));
			return EXIT_REFUSED;
		}
		translate_use_view(&g_view);
		exec_use_view(view, view_size);
	}
	acknowledge_once(socket, launcher);

	map_and_start(script, images, page_size, start, nullptr, Trapping{});
}

// Exec mode: the request, read whole into static storage.
alignas(16) uint8_t g_request[EXEC_REQUEST_MAX_SIZE];
LoadPlan g_plan;
char g_interpreter_host[TRANSLATE_PATH_MAX];

int plan_open(void *, const char *path)
{
	return rt::open(path, O_RDONLY | O_CLOEXEC);
}

long plan_pread(void *, int fd, void *buffer, size_t size, uint64_t offset)
{
	return rt::pread(fd, buffer, size, offset);
}

void plan_close(void *, int fd)
{
	rt::close(fd);
}

int plan_find_interpreter(void *, const char *path, char host[LOAD_PLAN_PATH_MAX])
{
	return guest_to_host(AT_FDCWD, path, true, host);
}

// Reads the request from `fd`: from its start when it is a file (a memfd,
// whose position the writer left at its end), else as a stream (a pipe).
int read_request(int fd, size_t *size)
{
	size_t done = 0;
	bool stream = false;
	size_t wanted = EXEC_REQUEST_HEADER_SIZE;
	while (done < wanted) {
		long count = stream ? rt::read(fd, g_request + done, wanted - done)
		                    : rt::pread(fd, g_request + done, wanted - done, done);
		if (count == -ESPIPE && !stream) {
			stream = true;
			continue;
		}
		if (count == -EINTR)
			continue;
		if (count < 0)
			return static_cast<int>(count);
		if (count == 0)
			return -EPIPE;
		done += static_cast<size_t>(count);
		if (done == EXEC_REQUEST_HEADER_SIZE && wanted == EXEC_REQUEST_HEADER_SIZE) {
			wanted = load_le32(g_request + 8);
			if (wanted < EXEC_REQUEST_HEADER_SIZE || wanted > sizeof(g_request))
				return -EMSGSIZE;
		}
	}
	*size = done;
	return 0;
}

// A loader executed in place of a trapped program (exec.h): the request
// instead of the launcher's script, the plan made here with the launcher's
// rules, and then everything as after the hand-off.
[[noreturn]] void run_exec_request(const rt::ProcessStart &start, const char *text)
{
	const int fd = view_descriptor(text);
	(void)rt::remove_variable(start.envp, EXEC_FD_VARIABLE);
	if (fd < 0) {
		report("%s is not a descriptor number: \"%s\"", EXEC_FD_VARIABLE, text);
		rt::exit(EXIT_REFUSED);
	}
	size_t size = 0;
	int status = read_request(fd, &size);
	rt::close(fd);
	if (status < 0)
		refuse_status("cannot read the exec request", status);
	ExecRequest request;
	const char *error = nullptr;
	if (parse_exec_request(g_request, size, &request, &error) < 0)
		refuse(error);
	Reason reason;
	if (request.view != nullptr) {
		if (check_view(request.view, request.view_size, &g_view, &reason) < 0)
			refuse(reason.text);
		translate_use_view(&g_view);
		exec_use_view(request.view, request.view_size);
	}

	const char *program = request.host_path;
	if (request.interpreter_path != nullptr) {
		status = guest_to_host(AT_FDCWD, request.interpreter_path, true, g_interpreter_host);
		if (status < 0) {
			report("cannot find the interpreter %s: %s", request.interpreter_path,
			       error_text(-status));
			rt::exit(EXIT_REFUSED);
		}
		program = g_interpreter_host;
	}
	const size_t page_size = rt::page_size();
	const LoadPlanFiles files = { nullptr, plan_open, plan_pread, plan_close,
		                          plan_find_interpreter };
	LoadPlanFailure failure = {};
	status = make_load_plan(files, program, static_cast<word_t>(page_size), &g_plan, &failure);
	if (status < 0) {
		// The file concerned is named when it is not the program itself
		// (its interpreter).
		const bool other = failure.path != nullptr && !rt::same_text(failure.path, program);
		report("cannot load %s: %s%s%s: %s", program, other ? failure.path : "", other ? ": " : "",
		       failure.cause != nullptr ? failure.cause : "no plan", error_text(-status));
		rt::exit(EXIT_REFUSED);
	}
	const long script_size = write_load_script(g_plan, g_script, sizeof(g_script));
	if (script_size < 0)
		refuse_status("cannot write the load script", static_cast<int>(script_size));

	// The same checks as for a received script.
	LoadScript script;
	if (parse_load_script(g_script, static_cast<size_t>(script_size), page_size, &script, &reason) <
	    0)
		refuse(reason.text);
	LoadImages images;
	if (open_load_images(script, &images, &reason) < 0)
		refuse(reason.text);
	if (request.close_fd >= 0)
		rt::close(request.close_fd);

	Trapping trapping;
	trapping.resume = true;
	trapping.request_flags = request.flags;
	map_and_start(script, images, page_size, start, request.exec_path, trapping);
}

} // namespace

void tslayer_start(uintptr_t *sp)
{
	// Reading the initial stack makes no call: it tells whether a trapped
	// program executed this loader in its place (exec mode, no launcher).
	const rt::ProcessStart start = rt::read_initial_stack(sp);
	rt::set_process_start(start);
	const char *exec_fd = rt::variable(EXEC_FD_VARIABLE);
	if (exec_fd != nullptr)
		run_exec_request(start, exec_fd);

	// The launcher is already sending: the address is bound before anything
	// else is done.
	const int launcher = rt::parent_pid();
	rt::Fd socket;
	const int status = open_handoff_socket(launcher, &socket);
	if (status < 0) {
		report("cannot bind the hand-off address of process %d: %s", launcher, error_text(-status));
		rt::exit(EXIT_REFUSED);
	}
	rt::exit(load(socket, launcher, start));
}
