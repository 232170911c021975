#ifndef BRISEL_LAYER_SCRIPT_H
#define BRISEL_LAYER_SCRIPT_H

// PATH_MAX, which contract/arch.h checks, from the kernel's header: the
// <climits> of a compiler in freestanding mode need not define it.
#include <linux/limits.h>

#include <cstddef>
#include <cstdint>

#include "contract/load_script.h"
#include "layer/report.h"

// A received load script, checked statement by statement before anything
// is opened or mapped. The parsed form points into the received bytes.

/// One map_file or map_anon statement.
struct MapStatement {
	word_t kind; ///< LOAD_MAP_FILE or LOAD_MAP_ANON.
	word_t addr;
	word_t length;
	word_t prot;
	word_t offset;
	word_t zero_fill;
};

/// The statements of one image: its open statement and the map statements
/// that follow it.
struct ImageStatements {
	const char *path; ///< Host path, NUL-terminated, inside the script.
	size_t maps;      ///< Offset in the script of the first map statement.
	size_t map_count;
};

/// The words of the start statement that the loader uses.
struct StartStatement {
	word_t entry;         ///< Where control goes first: the interpreter's entry when there is one.
	word_t phdr;          ///< Address of the program's program headers.
	word_t phent;         ///< Size of one program header.
	word_t phnum;         ///< Number of program headers.
	word_t program_entry; ///< The program's own entry point.
};

struct LoadScript {
	const uint8_t *bytes;
	size_t size;
	ImageStatements program;
	bool has_interpreter;
	ImageStatements interpreter;
	bool stack_exec;
	StartStatement start;
};

/// Checks the header, the first check of a received script (before it is
/// recorded): the magic and that its size word equals `size`, the bytes
/// received. Returns 0, or -EINVAL with `reason` set.
[[nodiscard]] int check_load_script_header(const uint8_t *bytes, size_t size, Reason *reason);

/// Checks the whole script: header, every statement's kind, size, order and
/// fields (page alignment against `page_size`, protections, ranges), the
/// strings, and the start statement's addresses against the mappings.
/// Fills `script` and returns 0, or returns -EINVAL with `reason` set.
[[nodiscard]] int parse_load_script(const uint8_t *bytes, size_t size, size_t page_size,
                                    LoadScript *script, Reason *reason);

/// The `index`th map statement of `image` in a script that parse_load_script accepted.
[[nodiscard]] MapStatement map_statement(const LoadScript &script, const ImageStatements &image,
                                         size_t index);

#endif
