#include "execve/enter.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <talloc.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "contract/load_plan.h"
#include "contract/load_script.h"
#include "execve/aoxp.h"
#include "execve/elf.h"
#include "execve/refusal.h"
#include "execve/shebang.h"
#include "lib/fd.h"
#include "path/binding.h"
#include "path/path.h"
#include "platform/device_calls.h"
#include "tracee/reg.h"
#include "tracee/tracee.h"

namespace {

/// Looked up on the first PT_LOAD ever processed, then kept for the life
/// of the process.
word_t page_size = 0;

void cache_page_size()
{
	if (page_size != 0)
		return;
	long size = sysconf(_SC_PAGESIZE);
	if (size < 1)
		size = 4096;
	page_size = static_cast<word_t>(size);
}

/// Appends one zeroed mapping to the plan; nullptr when memory runs out.
Mapping *new_mapping(LoadInfo *load_info)
{
	const size_t count = mapping_count(load_info);
	Mapping *mappings = talloc_realloc(load_info, load_info->mappings, Mapping, count + 1);
	if (mappings == nullptr)
		return nullptr;
	load_info->mappings = mappings;
	mappings[count] = {};
	return &mappings[count];
}

// The mappings follow the shared rules of contract/load_plan.h (the loader,
// executing a program in place, plans it with them too).
int add_load_mappings(LoadInfo *load_info, const ProgramHeader &header)
{
	cache_page_size();
	const LoadPlanSegment segment = { header.type,  header.flags,  header.offset,
		                              header.vaddr, header.filesz, header.memsz };
	LoadPlanMapping planned[2];
	const size_t count = load_plan_segment_mappings(segment, page_size, planned);
	for (size_t i = 0; i < count; i++) {
		Mapping *mapping = new_mapping(load_info);
		if (mapping == nullptr)
			return -ENOMEM;
		mapping->addr = planned[i].addr;
		mapping->length = planned[i].length;
		mapping->zero_fill = planned[i].zero_fill;
		mapping->prot = planned[i].prot;
		mapping->flags = planned[i].anonymous ? MAPPING_ANONYMOUS_FLAGS : MAPPING_FILE_FLAGS;
		mapping->fd = -1;
		mapping->offset = planned[i].offset;
	}
	return 0;
}

/// Records, for the program `program`, why its interpreter `path` failed
/// the executable check (`check` holds what the check found).
void refuse_interpreter(LoadRefusal *reason, const char *program, const char *path,
                        const LoadRefusal &check)
{
	if (check.kind == REFUSAL_EMPTY_PATH)
		refuse(reason, REFUSAL_EMPTY_INTERPRETER, program);
	else if (check.kind == REFUSAL_NOT_FOUND)
		refuse(reason, REFUSAL_INTERPRETER_MISSING, program, path);
	else if (check.kind == REFUSAL_NOT_EXECUTABLE)
		refuse(reason, REFUSAL_INTERPRETER_NOT_EXECUTABLE, program, path);
	else
		refuse(reason, REFUSAL_INTERPRETER_ERROR, program, path, check.error);
}

int add_interpreter(LoadInfoStepData *step, const ProgramHeader &header)
{
	LoadInfo *load_info = step->load_info;
	Tracee *tracee = step->tracee;

	if (load_info->interpreter != nullptr) {
		refuse(step->reason, REFUSAL_SECOND_INTERPRETER, load_info->host_path);
		return -EINVAL;
	}

	LoadInfo *interpreter = talloc_zero(load_info, LoadInfo);
	if (interpreter == nullptr) {
		refuse(step->reason, REFUSAL_SYSTEM_ERROR, load_info->host_path, nullptr, ENOMEM);
		return -ENOMEM;
	}
	load_info->interpreter = interpreter;

	// p_filesz comes from the file: one more byte for the NUL must not
	// wrap around to a tiny allocation that the read would then overrun.
	// talloc_size takes the whole size_t and refuses what it cannot hold
	// (talloc_array would cut the count to unsigned int).
	char *path = nullptr;
	const size_t size = static_cast<size_t>(header.filesz);
	if (header.filesz < SIZE_MAX)
		path = static_cast<char *>(talloc_size(tracee->ctx, size + 1));
	if (path == nullptr) {
		refuse(step->reason, REFUSAL_SYSTEM_ERROR, load_info->host_path, nullptr, ENOMEM);
		return -ENOMEM;
	}

	const ssize_t count = pread64(step->fd, path, size, static_cast<off64_t>(header.offset));
	if (count < 0 || static_cast<size_t>(count) != size) {
		refuse(step->reason, REFUSAL_UNREADABLE_INTERPRETER, load_info->host_path);
		return -EACCES;
	}
	path[size] = '\0';

	if (tracee->qemu != nullptr && path[0] == '/') {
		path = talloc_asprintf(tracee->ctx, "%s%s", HOST_ROOTFS, path);
		if (path == nullptr) {
			refuse(step->reason, REFUSAL_SYSTEM_ERROR, load_info->host_path, nullptr, ENOMEM);
			return -ENOMEM;
		}
	}

	// The same checks, in the same order, as for the program itself; an
	// empty path is refused first.
	char host_path[PATH_MAX];
	LoadRefusal check = {};
	const int status = translate_and_check_exec(tracee, host_path, path, &check);
	if (status < 0) {
		refuse_interpreter(step->reason, load_info->host_path, path, check);
		return status;
	}

	interpreter->host_path = talloc_strdup(interpreter, host_path);
	interpreter->user_path = talloc_strdup(interpreter, path);
	if (interpreter->host_path == nullptr || interpreter->user_path == nullptr) {
		refuse(step->reason, REFUSAL_SYSTEM_ERROR, load_info->host_path, nullptr, ENOMEM);
		return -ENOMEM;
	}
	return 0;
}

/// Moves a position-independent image whose first mapping is at 0 by `base`.
void move_to_base(LoadInfo *load_info, word_t base)
{
	if (elf_type(load_info->elf_header) != ET_DYN || load_info->mappings[0].addr != 0)
		return;

	const size_t count = mapping_count(load_info);
	for (size_t i = 0; i < count; i++)
		load_info->mappings[i].addr += base;
	add_to_elf_entry(load_info->elf_header, base);
}

} // namespace

int translate_and_check_exec(Tracee *tracee, char host_path[PATH_MAX], const char *user_path,
                             LoadRefusal *reason)
{
	if (user_path[0] == '\0') {
		refuse(reason, REFUSAL_EMPTY_PATH, user_path);
		return -ENOEXEC;
	}

	const int status = translate_path(tracee, host_path, user_path, true);
	if (status < 0) {
		// A missing directory on the way is as much "not found" as a
		// missing file; the host path is not known then.
		refuse(reason, status == -ENOENT ? REFUSAL_NOT_FOUND : REFUSAL_SYSTEM_ERROR, user_path,
		       nullptr, -status);
		return status;
	}

	if (access(host_path, F_OK) < 0) {
		refuse(reason, REFUSAL_NOT_FOUND, host_path);
		return -ENOENT;
	}
	if (access(host_path, X_OK) < 0) {
		refuse(reason, REFUSAL_NOT_EXECUTABLE, host_path);
		return -EACCES;
	}

	struct stat status_buffer;
	if (device_lstat(host_path, &status_buffer) < 0) {
		refuse(reason, REFUSAL_SYSTEM_ERROR, host_path, nullptr, errno);
		return -EPERM;
	}

	return 0;
}

int expand_shebang(Tracee *tracee, char host_path[PATH_MAX], char user_path[PATH_MAX],
                   LoadRefusal *reason)
{
	int status = translate_and_check_exec(tracee, host_path, user_path, reason);
	if (status < 0)
		return status;

	UniqueFd fd(open(host_path, O_RDONLY | O_CLOEXEC));
	if (!fd.valid()) {
		const int error = errno;
		refuse(reason, REFUSAL_SYSTEM_ERROR, host_path, nullptr, error);
		return -error;
	}

	char magic[2];
	const ssize_t count = read(fd.get(), magic, sizeof(magic));
	if (count < 0) {
		const int error = errno;
		refuse(reason, error == EISDIR ? REFUSAL_IS_DIRECTORY : REFUSAL_SYSTEM_ERROR, host_path,
		       nullptr, error);
		return -error;
	}
	if (count < 2 || magic[0] != '#' || magic[1] != '!')
		return 0;

	// Whatever happens to the interpreter, a script is not launched: that
	// is the reason, named with the script's own path before the
	// interpreter's takes its place.
	refuse(reason, REFUSAL_SCRIPT, host_path);

	user_path[0] = '\0';
	char argument[SHEBANG_ARGUMENT_SIZE];
	status = read_shebang_line(fd.get(), user_path, argument);
	fd.reset();
	if (status < 0)
		return status;

	status = translate_and_check_exec(tracee, host_path, user_path);
	if (status < 0)
		return status;

	ArrayOfXPointers *argv = nullptr;
	status = fetch_array_of_xpointers(tracee, &argv, SYSARG_2, 0);
	if (status < 0)
		return status;

	// Running the interpreter needs the script's path and the optional
	// argument put into the process's argument vector, which the launcher
	// does not rewrite; loading the interpreter alone would run it without
	// its script.
	return -ENOEXEC;
}

int add_load_info(const uint8_t *elf_header, const uint8_t *program_header, void *data)
{
	auto *step = static_cast<LoadInfoStepData *>(data);
	const ProgramHeader header = read_program_header(elf_header, program_header);

	switch (header.type) {
	case PT_LOAD: {
		const int status = add_load_mappings(step->load_info, header);
		if (status < 0)
			refuse(step->reason, REFUSAL_SYSTEM_ERROR, step->load_info->host_path, nullptr,
			       -status);
		return status;
	}

	case PT_INTERP:
		return add_interpreter(step, header);

	case PT_GNU_STACK:
		if ((header.flags & PF_X) != 0)
			step->load_info->executable_stack = true;
		return 0;

	default:
		return 0;
	}
}

int extract_load_info(Tracee *tracee, LoadInfo *load_info, LoadRefusal *reason)
{
	const int fd = open_elf(load_info->host_path, load_info->elf_header, reason);
	if (fd < 0)
		return fd;
	const UniqueFd guard(fd);

	const uint8_t *header = load_info->elf_header;
	const uint16_t type = elf_type(header);
	if (type != ET_EXEC && type != ET_DYN) {
		refuse(reason, REFUSAL_NOT_PROGRAM, load_info->host_path);
		return -EINVAL;
	}

	LoadInfoStepData step = { load_info, tracee, fd, reason };
	const int status = iterate_program_headers(tracee, fd, header, add_load_info, &step);

	// A failing step has recorded its own cause; what remains are the
	// walk's: the table's shape, or its reading.
	if (status == -EOPNOTSUPP) {
		const bool unsupported = elf_phnum(header) == PN_XNUM ||
		                         elf_phentsize(header) != (is_elf64(header) ? 56 : 32);
		refuse(reason, unsupported ? REFUSAL_PROGRAM_HEADERS : REFUSAL_TRUNCATED_PROGRAM_HEADERS,
		       load_info->host_path);
	} else if (status < 0) {
		refuse(reason, REFUSAL_SYSTEM_ERROR, load_info->host_path, nullptr, -status);
	}
	return status;
}

int compute_load_addresses(Tracee *tracee, LoadRefusal *reason)
{
	LoadInfo *program = tracee->load_info;
	if (program == nullptr)
		return -ENOEXEC;
	if (mapping_count(program) == 0) {
		refuse(reason, REFUSAL_NO_LOADABLE_SEGMENT, program->host_path);
		return -ENOEXEC;
	}
	LoadInfo *interpreter = program->interpreter;
	if (interpreter != nullptr && mapping_count(interpreter) == 0) {
		refuse(reason, REFUSAL_NO_LOADABLE_SEGMENT, interpreter->host_path);
		return -ENOEXEC;
	}

	move_to_base(program, PROGRAM_LOAD_BASE);
	if (interpreter != nullptr)
		move_to_base(interpreter, INTERPRETER_LOAD_BASE);
	return 0;
}
