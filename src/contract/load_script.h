#ifndef BRISEL_CONTRACT_LOAD_SCRIPT_H
#define BRISEL_CONTRACT_LOAD_SCRIPT_H

#include <cstddef>

#include "contract/arch.h"

// The load script as the layer loader receives it: a 1060-byte header, then
// the statements, then the strings they refer to. Every integer is a
// little-endian word_t; string offsets count from LOAD_SCRIPT_STATEMENTS.

inline constexpr word_t LOAD_SCRIPT_MAGIC = 0x55aa55aa;
inline constexpr size_t LOAD_SCRIPT_MAGIC_OFFSET = 0;
inline constexpr size_t LOAD_SCRIPT_SIZE_OFFSET = 16;
inline constexpr size_t LOAD_SCRIPT_STATEMENTS = 1060;

/// The largest load script the layer loader takes, in bytes: the header, a
/// few hundred statements and two paths of PATH_MAX bytes fit well within.
inline constexpr size_t LOAD_SCRIPT_MAX_SIZE = 64 * 1024;

enum LoadStatementKind : word_t {
	LOAD_OPEN_INTERPRETER = 0,
	LOAD_OPEN_PROGRAM = 1,
	LOAD_MAP_FILE = 2,
	LOAD_MAP_ANON = 3,
	LOAD_STACK_EXEC = 4,
	LOAD_START = 6,
};

/// Size in bytes of each statement, its kind word included.
inline constexpr size_t LOAD_OPEN_SIZE = 8;
inline constexpr size_t LOAD_MAP_SIZE = 24;
inline constexpr size_t LOAD_STACK_EXEC_SIZE = 8;
inline constexpr size_t LOAD_START_SIZE = 32;

/// Placement bases of position-independent images whose first mapping is at 0.
inline constexpr word_t PROGRAM_LOAD_BASE = 0x08000000;
inline constexpr word_t INTERPRETER_LOAD_BASE = 0x1f000000;

/// Where each loader that keeps its program in the guest view maps the first
/// page of the program's file, PROT_NONE, after loading it: /proc/<pid>/maps
/// of that process then names the program's host path at this address,
/// which is how another process of the guest learns the program behind
/// /proc/<pid>/exe (that link names the loader). 64 KiB below the loader's
/// link address (0x70000000), clear of every placement above, aligned for
/// any page size up to 64 KiB.
inline constexpr word_t PROGRAM_MARKER_ADDRESS = 0x6fff0000;

#endif
