#include "layer/stack.h"

#include <elf.h>

#include <cstring>

namespace {

constexpr size_t ALIGNMENT = 16;
constexpr size_t RANDOM_BYTES = 16;
// AT_RANDOM, AT_EXECFN, AT_PLATFORM and AT_NULL come on top of the given entries.
constexpr size_t ADDED_AUX = 4;

size_t count_environment(const char *const *envp)
{
	size_t count = 0;
	while (envp[count] != nullptr)
		count++;
	return count;
}

size_t string_bytes(const InitialStack &stack, size_t envc)
{
	size_t total = strlen(stack.execfn) + 1;
	if (stack.platform != nullptr)
		total += strlen(stack.platform) + 1;
	for (size_t i = 0; i < stack.argc; i++)
		total += strlen(stack.argv[i]) + 1;
	for (size_t i = 0; i < envc; i++)
		total += strlen(stack.envp[i]) + 1;
	return total;
}

size_t pointer_words(const InitialStack &stack, size_t envc)
{
	return 1 + stack.argc + 1 + envc + 1 + 2 * (stack.aux_count + ADDED_AUX);
}

uint8_t *align_down(uint8_t *address)
{
	return address - reinterpret_cast<uintptr_t>(address) % ALIGNMENT;
}

// Copies `text` with its NUL to just below `*top` and returns the copy.
uintptr_t push_string(uint8_t **top, const char *text)
{
	const size_t length = strlen(text) + 1;
	*top -= length;
	memcpy(*top, text, length);
	return reinterpret_cast<uintptr_t>(*top);
}

} // namespace

size_t initial_stack_size(const InitialStack &stack)
{
	const size_t envc = count_environment(stack.envp);
	// Each of the three alignments below may skip up to ALIGNMENT - 1 bytes.
	return string_bytes(stack, envc) + RANDOM_BYTES +
	       pointer_words(stack, envc) * sizeof(uintptr_t) + 3 * ALIGNMENT;
}

uintptr_t build_initial_stack(uint8_t *area, size_t size, const InitialStack &stack)
{
	const size_t envc = count_environment(stack.envp);
	uint8_t *top = align_down(area + size);

	// As the kernel does: the file name at the very top, the argument and
	// environment strings below it in their order, then the platform text
	// and the random bytes.
	const uintptr_t execfn = push_string(&top, stack.execfn);
	size_t strings = 0;
	for (size_t i = 0; i < stack.argc; i++)
		strings += strlen(stack.argv[i]) + 1;
	for (size_t i = 0; i < envc; i++)
		strings += strlen(stack.envp[i]) + 1;
	top -= strings;
	uint8_t *cursor = top;
	auto place = [&cursor](const char *text) {
		const size_t length = strlen(text) + 1;
		memcpy(cursor, text, length);
		const auto copy = reinterpret_cast<uintptr_t>(cursor);
		cursor += length;
		return copy;
	};

	uintptr_t platform = 0;
	if (stack.platform != nullptr)
		platform = push_string(&top, stack.platform);
	top = align_down(top) - RANDOM_BYTES;
	memcpy(top, stack.random, RANDOM_BYTES);
	const auto random = reinterpret_cast<uintptr_t>(top);

	const size_t words = pointer_words(stack, envc);
	uint8_t *sp = align_down(top - words * sizeof(uintptr_t));
	auto *slot = reinterpret_cast<uintptr_t *>(sp);
	*slot++ = stack.argc;
	for (size_t i = 0; i < stack.argc; i++)
		*slot++ = place(stack.argv[i]);
	*slot++ = 0;
	for (size_t i = 0; i < envc; i++)
		*slot++ = place(stack.envp[i]);
	*slot++ = 0;
	for (size_t i = 0; i < stack.aux_count; i++) {
		*slot++ = stack.aux[i].type;
		*slot++ = stack.aux[i].value;
	}
	*slot++ = AT_RANDOM;
	*slot++ = random;
	*slot++ = AT_EXECFN;
	*slot++ = execfn;
	if (platform != 0) {
		*slot++ = AT_PLATFORM;
		*slot++ = platform;
	}
	*slot++ = AT_NULL;
	*slot++ = 0;
	return reinterpret_cast<uintptr_t>(sp);
}
