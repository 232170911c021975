#ifndef BRISEL_CONTRACT_LOAD_PLAN_H
#define BRISEL_CONTRACT_LOAD_PLAN_H

#include <cstddef>
#include <cstdint>

#include "contract/arch.h"

// The load plan of an ELF program and its interpreter, and its load script
// (contract/load_script.h), made without the C library: no heap, no talloc, no
// errno, fixed room; the files are read through LoadPlanFiles, so that the
// launcher reads them with its calls and the layer loader with its own.
// Both programs build from this unit: the loader, executing a program in
// place of the current one, makes the same script bytes that the launcher
// sends for that program.
//
// The rules are the launcher's (execve/enter.h, execve/exit.h):
// - the file header is the first 64 bytes: the ELF magic (else -ENOEXEC),
//   all 64 bytes (else -ENOEXEC), class 1 or 2 (else -ENOEXEC), type
//   ET_EXEC or ET_DYN (else -EINVAL);
// - the program-header table: PN_XNUM and an entry size other than the
//   class's give -EOPNOTSUPP, a short entry -EOPNOTSUPP, an offset beyond
//   2^63 - 1 -EINVAL, a read error its errno;
// - PT_LOAD: a file mapping from vaddr & mask to (vaddr + filesz + page) &
//   mask, always writable, zero_fill up to that end when memsz > filesz, and
//   an anonymous mapping up to (vaddr + memsz + page) & mask when that lies
//   beyond; PT_GNU_STACK with PF_X asks for an executable stack; PT_INTERP
//   (a second one: -EINVAL; unreadable: -EACCES; empty: -ENOEXEC) names the
//   interpreter, which LoadPlanFiles::find_interpreter resolves at once;
// - the interpreter's own PT_INTERP is not followed (one level is loaded);
// - an image without PT_LOAD gives -ENOEXEC; a position-independent image
//   whose first mapping is at 0 moves to PROGRAM_LOAD_BASE (the
//   interpreter: INTERPRETER_LOAD_BASE).

/// Room of the plan: mappings of one image (two per PT_LOAD at most) and
/// the bytes of a path with its NUL.
inline constexpr size_t LOAD_PLAN_MAX_MAPPINGS = 256;
inline constexpr size_t LOAD_PLAN_PATH_MAX = 4096;
inline constexpr size_t LOAD_PLAN_HEADER_SIZE = 64;

/// How the plan reaches the files. Each call returns a negative errno on
/// failure.
struct LoadPlanFiles {
	void *context;
	/// Opens the host file `path` read-only; returns its descriptor.
	int (*open)(void *context, const char *path);
	/// Reads up to `size` bytes at `offset`; returns the count.
	long (*pread)(void *context, int fd, void *buffer, size_t size, uint64_t offset);
	void (*close)(void *context, int fd);
	/// Resolves the interpreter that a program's PT_INTERP names (a path of
	/// the program's view, its NUL-terminated text in `path`), checking it
	/// as a program to execute: writes its host path into `host`; returns 0.
	int (*find_interpreter)(void *context, const char *path, char host[LOAD_PLAN_PATH_MAX]);
};

struct LoadPlanMapping {
	word_t addr;
	word_t length;
	word_t zero_fill;
	word_t prot;
	word_t offset;
	bool anonymous;
};

/// The plan of one image.
struct LoadPlanImage {
	char host_path[LOAD_PLAN_PATH_MAX];
	LoadPlanMapping mappings[LOAD_PLAN_MAX_MAPPINGS];
	size_t mapping_count;
	uint8_t elf_header[LOAD_PLAN_HEADER_SIZE];
	bool executable_stack;
};

struct LoadPlan {
	LoadPlanImage program;
	bool has_interpreter;
	/// The PT_INTERP text as the program names it.
	char interpreter_path[LOAD_PLAN_PATH_MAX];
	LoadPlanImage interpreter;
};

/// Where a plan failed, for messages: which file, and what of it.
struct LoadPlanFailure {
	const char *path;  ///< The file concerned (points into the plan), or nullptr.
	const char *cause; ///< A short text, or nullptr.
};

/// Reads the first LOAD_PLAN_HEADER_SIZE bytes of the open file `fd` into
/// `header` and checks the magic, the size and the class (not the type).
/// Returns 0, -ENOEXEC, or the read's error.
[[nodiscard]] int load_plan_read_header(const LoadPlanFiles &files, int fd,
                                        uint8_t header[LOAD_PLAN_HEADER_SIZE]);

/// One entry of the program-header walk, decoded.
struct LoadPlanSegment {
	uint32_t type;
	uint32_t flags;
	uint64_t offset;
	uint64_t vaddr;
	uint64_t filesz;
	uint64_t memsz;
};

/// One step of the walk: the entry decoded, and its bytes as read. A
/// non-zero result stops the walk with that status.
using LoadPlanStep = int (*)(const LoadPlanSegment &segment, const uint8_t *entry, void *data);

/// Calls `step` for each program-header entry of `fd`, in order, reading
/// the table a few dozen entries at a time. Returns 0, the first non-zero
/// status of `step`, or the table's error as said above.
[[nodiscard]] int load_plan_walk(const LoadPlanFiles &files, int fd, const uint8_t *header,
                                 LoadPlanStep step, void *data);

/// Reads the PT_INTERP text of the segment `segment` of `fd` into `path`.
/// Returns 0, -EACCES when it cannot be read whole, -ENAMETOOLONG when it
/// does not fit, -ENOEXEC when it is empty.
[[nodiscard]] int load_plan_read_interpreter(const LoadPlanFiles &files, int fd,
                                             const LoadPlanSegment &segment,
                                             char path[LOAD_PLAN_PATH_MAX]);

/// The mappings of one PT_LOAD segment `segment` by the rules above: writes
/// the file mapping, and the anonymous one when there is one, into `out`;
/// returns how many (1 or 2).
[[nodiscard]] size_t load_plan_segment_mappings(const LoadPlanSegment &segment, word_t page_size,
                                                LoadPlanMapping out[2]);

/// Plans the program at host path `program_path` and its interpreter, and
/// places both. Returns 0, or a negative errno with `failure` set.
[[nodiscard]] int make_load_plan(const LoadPlanFiles &files, const char *program_path,
                                 word_t page_size, LoadPlan *plan, LoadPlanFailure *failure);

/// What the script says of one image, from whatever plan holds it: its
/// mappings are read through `mapping`.
struct LoadScriptImage {
	const char *host_path;
	const uint8_t *elf_header;
	bool executable_stack;
	size_t mapping_count; ///< At least 1.
	const void *mappings;
	LoadPlanMapping (*mapping)(const void *mappings, size_t index);
};

/// The size of the load script of `program` and `interpreter` (nullptr:
/// none).
[[nodiscard]] size_t load_script_images_size(const LoadScriptImage &program,
                                             const LoadScriptImage *interpreter);

/// Writes that load script into `out` (`capacity` bytes). Returns the
/// size, or -ENOSPC.
[[nodiscard]] long write_load_script_images(const LoadScriptImage &program,
                                            const LoadScriptImage *interpreter, uint8_t *out,
                                            size_t capacity);

/// The size of the load script of `plan`.
[[nodiscard]] size_t load_script_size(const LoadPlan &plan);

/// Writes the load script of `plan` into `out` (`capacity` bytes): the
/// launcher's bytes exactly. Returns the size, or -ENOSPC.
[[nodiscard]] long write_load_script(const LoadPlan &plan, uint8_t *out, size_t capacity);

#endif
