#ifndef BRISEL_LAYER_STACK_H
#define BRISEL_LAYER_STACK_H

#include <cstddef>
#include <cstdint>

// The initial process stack that a program expects at its entry point, laid
// out as the kernel does for execve: at the stack pointer the argument
// count, the argument pointers and a null, the environment pointers and a
// null, the auxiliary vector ending with AT_NULL; above them the strings,
// the platform text and the 16 random bytes. Words are native words.

struct AuxEntry {
	uintptr_t type;
	uintptr_t value;
};

struct InitialStack {
	size_t argc;
	const char *const *argv; ///< argc entries.
	const char *const *envp; ///< Ends with a null.
	const AuxEntry *aux;     ///< Entries copied as they are (no AT_NULL).
	size_t aux_count;
	const char *execfn;    ///< Copied; AT_EXECFN points at the copy.
	const char *platform;  ///< Copied when not null; AT_PLATFORM points at the copy.
	const uint8_t *random; ///< 16 bytes, copied; AT_RANDOM points at the copy.
};

/// Bytes of memory that build_initial_stack needs for `stack`, alignment
/// included.
[[nodiscard]] size_t initial_stack_size(const InitialStack &stack);

/// Lays out `stack` at the top of [area, area + size), which must hold
/// initial_stack_size(stack) bytes, and returns the stack pointer: 16-byte
/// aligned, pointing at the argument count.
[[nodiscard]] uintptr_t build_initial_stack(uint8_t *area, size_t size, const InitialStack &stack);

#endif
