#ifndef BRISEL_EXECVE_ENTER_H
#define BRISEL_EXECVE_ENTER_H

#include <climits>
#include <cstdint>

struct Tracee;
struct LoadInfo;
struct LoadRefusal;

// Preparing a program for the layer loader. The launch sequence calls, in
// this order, stopping at the first negative result:
//
//   1. expand_shebang(tracee, host_path, user_path)  -- user_path holds the
//      program's guest path; host_path receives the file to load.
//   2. extract_load_info(tracee, plan) on the program's plan (host_path and
//      user_path set), then on plan->interpreter when there is one.
//   3. compute_load_addresses(tracee)  -- refuses a plan without mappings.
//   4. transfer_load_script(tracee, &dgram)  (execve/exit.h).
//
// Each step but the last takes an optional LoadRefusal (execve/refusal.h)
// in which it records why it failed; none of them prints the reason.

/// Translates the guest path `user_path` (relative to the guest working
/// directory, a final symbolic link followed) into `host_path` and checks
/// the host file. Returns 0, -ENOEXEC for an empty path, the translation's
/// error, -ENOENT when the host file does not exist, -EACCES when it is not
/// executable, -EPERM when lstat fails; the cause goes into `reason`.
[[nodiscard]] int translate_and_check_exec(Tracee *tracee, char host_path[PATH_MAX],
                                           const char *user_path, LoadRefusal *reason = nullptr);

/// Checks the program named by the guest path `user_path` and recognises
/// "#!" scripts. Returns 0 when the file is not a script, `host_path` then
/// holding the file to load and `user_path` unchanged. For a script,
/// `user_path` is overwritten with the interpreter path, the interpreter is
/// checked (translate_and_check_exec) and the argument vector is fetched
/// from the second system-call argument register; the result is always
/// negative: the check's or fetch's error (in the launch sequence -ESRCH),
/// or -ENOEXEC when the fetch succeeds, because a script and its
/// interpreter's argument cannot be passed on to the interpreter. Other
/// failures: the check's error, -errno of open and read (-EISDIR for a
/// directory), -ENOEXEC for a "#!" line without interpreter. The cause goes
/// into `reason`; for every script it is that scripts are not launched.
[[nodiscard]] int expand_shebang(Tracee *tracee, char host_path[PATH_MAX], char user_path[PATH_MAX],
                                 LoadRefusal *reason = nullptr);

/// Step data of add_load_info.
struct LoadInfoStepData {
	LoadInfo *load_info; ///< The plan being filled.
	Tracee *tracee;      ///< Supplies ctx, qemu and the file-system view.
	int fd;              ///< The ELF file, for reading the PT_INTERP path.
	LoadRefusal *reason; ///< Where a failing step records why; may be nullptr.
};

/// The program-header step of load plans (a ProgramHeaderStep; `data` is a
/// LoadInfoStepData). PT_LOAD adds one file mapping, and an anonymous one
/// when the segment's memory goes beyond the file mapping; PT_GNU_STACK with
/// PF_X sets executable_stack; PT_INTERP creates the interpreter's plan with
/// its host and guest paths. Returns 0, -ENOMEM, -EINVAL for a second
/// PT_INTERP, -EACCES when the PT_INTERP path cannot be read whole,
/// -ENOEXEC for an empty one, or the interpreter check's error.
[[nodiscard]] int add_load_info(const uint8_t *elf_header, const uint8_t *program_header,
                                void *data);

/// Fills the plan's mappings, elf_header, executable_stack and interpreter
/// from the ELF file at its host_path. Returns 0, open_elf's error, -EINVAL
/// for a file type other than ET_EXEC and ET_DYN, or the program-header
/// walk's error. The file is closed in every case. A file without PT_LOAD
/// gives a plan without mappings and 0: compute_load_addresses refuses it.
/// The cause of a failure goes into `reason`.
[[nodiscard]] int extract_load_info(Tracee *tracee, LoadInfo *load_info,
                                    LoadRefusal *reason = nullptr);

/// Moves position-independent images whose first mapping is at 0: the
/// program by PROGRAM_LOAD_BASE, the interpreter by INTERPRETER_LOAD_BASE
/// (every mapping's addr and e_entry). Returns 0, or -ENOEXEC, changing
/// nothing, when there is no plan or the program's or the interpreter's
/// plan has no mapping: nothing could be loaded, and the program-header
/// address of the load script refers to the program's first mapping. The
/// plan without mapping is named in `reason`.
[[nodiscard]] int compute_load_addresses(Tracee *tracee, LoadRefusal *reason = nullptr);

#endif
