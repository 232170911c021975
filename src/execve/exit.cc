#include "execve/exit.h"

#include <talloc.h>

#include <cerrno>
#include <cstring>

#include "execve/elf.h"
#include "lib/load_script.h"
#include "lib/integers.h"
#include "tracee/tracee.h"

#include <cassert>

namespace {

/// A plan the layer loader can act on: a file to open and at least one
/// mapping, the first of which the program-header address refers to.
bool is_loadable(const LoadInfo *load_info)
{
	return load_info->host_path != nullptr && mapping_count(load_info) > 0;
}

/// Appends little-endian words at a cursor that only moves forward.
class StatementWriter {
public:
	explicit StatementWriter(uint8_t *cursor) : cursor_(cursor) {}

	void put(word_t word)
	{
		store_le32(cursor_, word);
		cursor_ += sizeof(word_t);
	}

	void put_mappings(const LoadInfo *load_info)
	{
		const size_t count = mapping_count(load_info);
		for (size_t i = 0; i < count; i++) {
			const Mapping &mapping = load_info->mappings[i];
			// Not the order of the record: prot before offset,
			// zero_fill last, flags and fd not carried.
			put((mapping.flags & MAPPING_ANONYMOUS) != 0 ? LOAD_MAP_ANON : LOAD_MAP_FILE);
			put(mapping.addr);
			put(mapping.length);
			put(mapping.prot);
			put(mapping.offset);
			put(mapping.zero_fill);
		}
	}

	[[nodiscard]] uint8_t *cursor() const { return cursor_; }

private:
	uint8_t *cursor_;
};

} // namespace

int transfer_load_script(Tracee *tracee, PUX_DGRAM *dgram)
{
	const LoadInfo *program = tracee->load_info;
	if (program == nullptr || !is_loadable(program))
		return -ENOEXEC;
	const LoadInfo *interpreter = program->interpreter;
	if (interpreter != nullptr && !is_loadable(interpreter))
		return -ENOEXEC;

	const bool stack_exec =
		program->executable_stack || (interpreter != nullptr && interpreter->executable_stack);

	const size_t program_path_size = strlen(program->host_path) + 1;
	const size_t interpreter_path_size =
		interpreter != nullptr ? strlen(interpreter->host_path) + 1 : 0;
	const size_t strings_size = program_path_size + interpreter_path_size;
	// The layer loader expects S mod 16 bytes here, not the number that
	// would round S up to a multiple of 16.
	const size_t padding = strings_size % 16;

	size_t script_size =
		LOAD_SCRIPT_STATEMENTS + LOAD_OPEN_SIZE + LOAD_MAP_SIZE * mapping_count(program);
	if (interpreter != nullptr)
		script_size += LOAD_OPEN_SIZE + LOAD_MAP_SIZE * mapping_count(interpreter);
	if (stack_exec)
		script_size += LOAD_STACK_EXEC_SIZE;
	script_size += LOAD_START_SIZE;
	const size_t buffer_size = script_size + strings_size + padding;

	auto *buffer = static_cast<uint8_t *>(talloc_zero_size(tracee->ctx, buffer_size));
	if (buffer == nullptr)
		return -ENOMEM;
	talloc_set_name_const(buffer, "PUX_DGRAM");

	store_le32(buffer + LOAD_SCRIPT_MAGIC_OFFSET, LOAD_SCRIPT_MAGIC);
	store_le32(buffer + LOAD_SCRIPT_SIZE_OFFSET, static_cast<word_t>(buffer_size));

	// String offsets count from the first statement, not from the start
	// of the datagram.
	const word_t program_string = static_cast<word_t>(script_size - LOAD_SCRIPT_STATEMENTS);
	const word_t interpreter_string = static_cast<word_t>(program_string + program_path_size);

	StatementWriter writer(buffer + LOAD_SCRIPT_STATEMENTS);
	writer.put(LOAD_OPEN_PROGRAM);
	writer.put(program_string);
	writer.put_mappings(program);

	if (interpreter != nullptr) {
		writer.put(LOAD_OPEN_INTERPRETER);
		writer.put(interpreter_string);
		writer.put_mappings(interpreter);
	}

	if (stack_exec) {
		writer.put(LOAD_STACK_EXEC);
		writer.put(0); // Start address.
	}

	// The last four words are what the program needs as AT_PHDR, AT_PHENT,
	// AT_PHNUM and AT_ENTRY. The program-header address assumes that the
	// first loadable segment maps the start of the file.
	const uint8_t *header = program->elf_header;
	const LoadInfo *entered = interpreter != nullptr ? interpreter : program;
	writer.put(LOAD_START);
	writer.put(0); // Stack pointer.
	writer.put(static_cast<word_t>(elf_entry(entered->elf_header)));
	writer.put(program->mappings[0].addr + static_cast<word_t>(elf_phoff(header)));
	writer.put(elf_phentsize(header));
	writer.put(elf_phnum(header));
	writer.put(static_cast<word_t>(elf_entry(header)));
	writer.put(0); // File-name address.

	uint8_t *cursor = writer.cursor();
	assert((uintptr_t) cursor - (uintptr_t) buffer == script_size);

	memcpy(cursor, program->host_path, program_path_size);
	cursor += program_path_size;
	if (interpreter != nullptr) {
		memcpy(cursor, interpreter->host_path, interpreter_path_size);
		cursor += interpreter_path_size;
	}
	cursor += padding; // Already zero.
	assert((uintptr_t) cursor - (uintptr_t) buffer == buffer_size);

	dgram->bytes = buffer;
	dgram->size = buffer_size;
	return 0;
}
