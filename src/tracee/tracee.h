#ifndef BRISEL_TRACEE_TRACEE_H
#define BRISEL_TRACEE_TRACEE_H

#include <sys/types.h>

#include <cstdint>
#include <type_traits>

#include "contract/arch.h"

struct Bindings;   // path/binding.h
struct LoadInfo;   // execve/elf.h
struct Extensions; // extension/extension.h

/// Versions of the tracee's register file; version 0 is the current set.
enum RegVersion {
	CURRENT = 0,
	ORIGINAL = 1,
	MODIFIED = 2,
	ORIGINAL_SECCOMP_REWRITE = 3,
	NB_REG_VERSION = 4,
};

/// The general registers as the ARM kernel lays them out for a user process:
/// r0 to r15, cpsr, orig_r0.
struct ArmUserRegs {
	word_t uregs[18];
};

/// The file-system view of a tracee: its binding lists and guest working directory.
struct FileSystemNameSpace {
	struct {
		Bindings *pending; ///< Created by options, not yet sorted.
		Bindings *guest;   ///< Sorted by guest path.
		Bindings *host;    ///< Sorted by host path.
	} bindings;
	char *cwd; ///< Guest working directory, talloc name "$cwd".
};

/// Everything known about the process being prepared.
struct Tracee {
	struct {
		Tracee *next;
		Tracee **prev; ///< The pointer that points at this record.
	} link;
	pid_t pid;
	uint64_t vpid;
	bool kill_on_exit;
	ArmUserRegs _regs[NB_REG_VERSION];
	bool _regs_were_changed;
	void *ctx; ///< Temporary talloc context, child of the record.
	uint16_t glue_type;
	LoadInfo *load_info;
	int verbose;
	FileSystemNameSpace *fs;
	char *exe;   ///< Guest path of the program, talloc name "$exe".
	char **qemu; ///< QEMU command, talloc name "@qemu", ends with an empty slot.
	char *glue;  ///< Glue root, talloc name "$glue".
	Extensions *extensions;
	const char *tool_name; ///< Not owned.
	/// --wait: after the hand-off the launcher waits for the program and
	/// ends with its status, instead of ending five seconds later.
	bool wait_for_program;
	/// --no-translate: the program runs without the loader's translation,
	/// in the host's file system (see translation_wanted in event.h).
	bool untranslated;
};

static_assert(std::is_trivially_destructible_v<Tracee>);
static_assert(std::is_trivially_destructible_v<FileSystemNameSpace>);

/// Head of the list of records, most recently created first.
extern Tracee *tracees;
/// Sequence number given to the next record created.
extern uint64_t next_vpid;

/// Returns `current` when its pid is `pid`, else the listed record of that
/// pid, else a new record when `may_create`, else nullptr (also when the
/// creation fails).
Tracee *get_tracee(const Tracee *current, pid_t pid, bool may_create);

/// Returns a bare zero-filled record with its temporary context and its
/// namespace, not listed; nullptr (and nothing left allocated) on failure.
Tracee *new_dummy_tracee(void *parent);

#endif
