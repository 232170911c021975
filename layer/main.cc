// tslayer, the layer loader: receives the load script from the launcher
// (its parent), maps the program and its interpreter as the script says,
// builds a fresh initial stack and jumps to the entry point. See README.md.

#include <alloca.h>
#include <sys/auxv.h>
#include <sys/random.h>
#include <sys/rseq.h>
#include <sys/syscall.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "layer/enter.h"
#include "layer/handoff.h"
#include "layer/load.h"
#include "layer/memory.h"
#include "layer/record.h"
#include "layer/report.h"
#include "layer/script.h"
#include "layer/stack.h"
#include "lib/fd.h"

namespace {

// A bad or missing script ends the loader with this status, the one a shell
// gives a command it cannot run.
constexpr int EXIT_REFUSED = 127;

constexpr int HANDOFF_TIMEOUT_MS = 10 * 1000;

// Room for the largest script: the header, a few hundred statements and two
// paths of 4096 bytes.
constexpr size_t SCRIPT_CAPACITY = 64 * 1024;
uint8_t g_script[SCRIPT_CAPACITY];

constexpr size_t MAX_RANGES = 1024;
AddressRange g_loader_memory[MAX_RANGES];

// Entries that the loader's own auxiliary vector passes on unchanged when
// it has them.
constexpr unsigned long PASSED_ON_AUX[] = {
	AT_HWCAP, AT_HWCAP2, AT_SYSINFO_EHDR, AT_MINSIGSTKSZ, 27 /* AT_RSEQ_FEATURE_SIZE */,
	28 /* AT_RSEQ_ALIGN */,
};

[[noreturn]] void refuse(const char *text)
{
	report("%s", text);
	_exit(EXIT_REFUSED);
}

bool own_aux(unsigned long type, uintptr_t *value)
{
	errno = 0;
	const unsigned long found = getauxval(type);
	if (found == 0 && errno == ENOENT)
		return false;
	*value = found;
	return true;
}

int fresh_random_bytes(uint8_t *bytes, size_t size)
{
	size_t done = 0;
	while (done < size) {
		const ssize_t count = getrandom(bytes + done, size - done, 0);
		if (count < 0 && errno == EINTR)
			continue;
		if (count <= 0)
			break;
		done += static_cast<size_t>(count);
	}
	if (done == size)
		return 0;
	// Kernels (and emulators) without getrandom still have the device.
	UniqueFd fd(open("/dev/urandom", O_RDONLY | O_CLOEXEC));
	if (!fd.valid())
		return -errno;
	while (done < size) {
		const ssize_t count = read(fd.get(), bytes + done, size - done);
		if (count < 0 && errno == EINTR)
			continue;
		if (count <= 0)
			return count < 0 ? -errno : -EIO;
		done += static_cast<size_t>(count);
	}
	return 0;
}

// The C library registered this thread's restartable-sequence area with the
// kernel; the program's C library will want to register its own, which the
// kernel refuses while another is registered. The area itself stays mapped,
// so a failure here only costs the program its rseq support.
void release_rseq()
{
#if defined(SYS_rseq)
	if (__rseq_size == 0)
		return;
	void *area = static_cast<char *>(__builtin_thread_pointer()) + __rseq_offset;
	// The kernel wants the length given at registration, which older C
	// libraries did not publish as __rseq_size.
	const unsigned lengths[] = { 32, __rseq_size };
	for (unsigned length : lengths) {
		if (syscall(SYS_rseq, area, length, RSEQ_FLAG_UNREGISTER, RSEQ_SIG) == 0)
			return;
	}
#endif
}

[[noreturn]] void start_program(const LoadScript &script, int argc, char **argv, char **envp)
{
	AuxEntry aux[32];
	size_t count = 0;
	auto add = [&aux, &count](uintptr_t type, uintptr_t value) { aux[count++] = AuxEntry{ type, value }; };
	add(AT_PHDR, script.start.phdr);
	add(AT_PHENT, script.start.phent);
	add(AT_PHNUM, script.start.phnum);
	add(AT_PAGESZ, static_cast<uintptr_t>(sysconf(_SC_PAGESIZE)));
	add(AT_BASE, script.has_interpreter ? map_statement(script, script.interpreter, 0).addr : 0);
	add(AT_FLAGS, 0);
	add(AT_ENTRY, script.start.program_entry);
	add(AT_UID, getuid());
	add(AT_EUID, geteuid());
	add(AT_GID, getgid());
	add(AT_EGID, getegid());
	add(AT_SECURE, 0);
	add(AT_CLKTCK, static_cast<uintptr_t>(sysconf(_SC_CLK_TCK)));
	for (unsigned long type : PASSED_ON_AUX) {
		uintptr_t value;
		if (own_aux(type, &value))
			add(type, value);
	}

	uint8_t random[16];
	if (fresh_random_bytes(random, sizeof(random)) < 0)
		refuse("cannot get random bytes for the program");

	uintptr_t platform = 0;
	own_aux(AT_PLATFORM, &platform);

	InitialStack stack = {};
	stack.argc = argc > 0 ? static_cast<size_t>(argc) : 0;
	stack.argv = argv;
	stack.envp = envp;
	stack.aux = aux;
	stack.aux_count = count;
	// The kernel names the file that execve ran; here that is the program
	// the script opened.
	stack.execfn = script.program.path;
	stack.platform = reinterpret_cast<const char *>(platform);
	stack.random = random;

	// The new stack is carved out of this frame of the loader's own stack:
	// the program then grows down into the rest of it as any process does,
	// within the stack limit, and nothing else needs to be mapped.
	const size_t size = initial_stack_size(stack);
	auto *area = static_cast<uint8_t *>(alloca(size));
	const uintptr_t sp = build_initial_stack(area, size, stack);
	release_rseq();
	tslayer_enter(sp, script.start.entry);
}

} // namespace

int main(int argc, char **argv, char **envp)
{
	const pid_t launcher = getppid();

	UniqueFd socket;
	int status = open_handoff_socket(launcher, &socket);
	if (status < 0) {
		report("cannot bind the hand-off address of process %d: %s", static_cast<int>(launcher), strerror(-status));
		return EXIT_REFUSED;
	}

	size_t received = 0;
	status = receive_from_launcher(socket.get(), launcher, g_script, sizeof(g_script), HANDOFF_TIMEOUT_MS,
	                               &received);
	if (status == -ETIMEDOUT) {
		report("no load script from the launcher (process %d) within %d seconds", static_cast<int>(launcher),
		       HANDOFF_TIMEOUT_MS / 1000);
		return EXIT_REFUSED;
	}
	if (status == -EMSGSIZE) {
		report("load script of %zu bytes is larger than %zu bytes", received, sizeof(g_script));
		return EXIT_REFUSED;
	}
	if (status < 0) {
		report("cannot receive the load script: %s", strerror(-status));
		return EXIT_REFUSED;
	}

	Reason reason;
	if (check_load_script_header(g_script, received, &reason) < 0)
		refuse(reason.text);
	status = acknowledge(socket.get(), launcher);
	if (status < 0)
		report("cannot acknowledge the load script: %s", strerror(-status));
	socket.reset();

	const char *record_directory = getenv("TSLAYER_RECORD_DIR");
	if (record_directory != nullptr) {
		if (record_handoff(record_directory, g_script, received, argc, argv, &reason) < 0)
			refuse(reason.text);
		if (getenv("TSLAYER_RECORD_ONLY") != nullptr)
			return 0;
	}

	const auto page_size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
	LoadScript script;
	if (parse_load_script(g_script, received, page_size, &script, &reason) < 0)
		refuse(reason.text);

	// From the survey on, nothing may allocate: a new mapping of the loader
	// could land where the program goes.
	const int ranges = survey_own_memory(g_loader_memory, MAX_RANGES);
	if (ranges < 0) {
		report("cannot survey the loader's memory: %s", strerror(-ranges));
		return EXIT_REFUSED;
	}
	if (check_mappings_clear(script, g_loader_memory, static_cast<size_t>(ranges), &reason) < 0)
		refuse(reason.text);
	if (map_load_script(script, page_size, &reason) < 0)
		refuse(reason.text);
	start_program(script, argc, argv, envp);
}
