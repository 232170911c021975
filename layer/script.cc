/*
 * Checks a load script held as bytes and fills a LoadScript that points back into those bytes, so
 * the bytes must outlive it. parse_load_script checks the header, then walks the statements, with
 * an Expect state tracking which kinds may come next. For each image it keeps only where its map
 * statements begin and how many there are, and map_statement rereads any one of them on demand. It
 * then checks the paths, the padding and, last, the start addresses against the mappings.
 */
#include "layer/script.h"

#include <link.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstring>

#include "contract/integers.h"

namespace {

constexpr word_t KNOWN_PROTECTIONS = PROT_READ | PROT_WRITE | PROT_EXEC;

// Which statements may come next: the script is open_program, its maps,
// optionally open_interpreter and its maps, optionally stack_exec, start.
enum class Expect { OPEN_PROGRAM, PROGRAM_MAPS, INTERPRETER_MAPS, START };

// size counts the whole statement, its kind word included: the parser checks it against the bytes
// left, then advances the cursor by it.
struct StatementKind {
	word_t kind;
	const char *name;
	size_t size;
};

constexpr StatementKind STATEMENT_KINDS[] = {
	{ LOAD_OPEN_INTERPRETER, "open_interpreter", LOAD_OPEN_SIZE },
	{ LOAD_OPEN_PROGRAM, "open_program", LOAD_OPEN_SIZE },
	{ LOAD_MAP_FILE, "map_file", LOAD_MAP_SIZE },
	{ LOAD_MAP_ANON, "map_anon", LOAD_MAP_SIZE },
	{ LOAD_STACK_EXEC, "stack_exec", LOAD_STACK_EXEC_SIZE },
	{ LOAD_START, "start", LOAD_START_SIZE },
};

// A linear search of STATEMENT_KINDS, returning nullptr for a word that names no kind; the parser
// reports that word as unknown.
const StatementKind *find_kind(word_t kind)
{
	for (const auto &entry : STATEMENT_KINDS) {
		if (entry.kind == kind)
			return &entry;
	}
	return nullptr;
}

// Reads six little-endian words from the kind word on, in MapStatement's declaration order; the
// caller has already checked that the statement lies inside the script.
MapStatement read_map(const uint8_t *statement)
{
	return MapStatement{
		load_le32(statement),      load_le32(statement + 4),  load_le32(statement + 8),
		load_le32(statement + 12), load_le32(statement + 16), load_le32(statement + 20),
	};
}

// Checks run in a fixed order and the first failure sets the reason; alignment is judged against
// the caller's page_size.
int check_map(const MapStatement &map, const char *name, size_t position, size_t page_size,
              Reason *reason)
{
	if (map.addr % page_size != 0) {
		set_reason(reason,
		           "malformed load script: %s at offset %zu: address 0x%08x is not page aligned",
		           name, position, map.addr);
		return -EINVAL;
	}
	if (map.length == 0 || map.length % page_size != 0) {
		set_reason(reason,
		           "malformed load script: %s at offset %zu: length 0x%x is not a positive "
		           "multiple of the page size",
		           name, position, map.length);
		return -EINVAL;
	}
	// Summed in 64 bits so the end cannot wrap: 0xfffff000 plus 0x2000 is 0x100001000 and is
	// refused, while plus 0x1000 it ends exactly at 4 GiB and passes.
	if (static_cast<uint64_t>(map.addr) + map.length > (uint64_t{ 1 } << 32)) {
		set_reason(reason, "malformed load script: %s at offset %zu: 0x%08x + 0x%x runs past 4 GiB",
		           name, position, map.addr, map.length);
		return -EINVAL;
	}
	if ((map.prot & ~KNOWN_PROTECTIONS) != 0) {
		set_reason(reason, "malformed load script: %s at offset %zu: unknown protection bits 0x%x",
		           name, position, map.prot);
		return -EINVAL;
	}
	// An anonymous mapping stops here, so the offset and zero_fill checks below apply only to
	// map_file.
	if (map.kind == LOAD_MAP_ANON) {
		if (map.offset != 0 || map.zero_fill != 0) {
			set_reason(reason,
			           "malformed load script: %s at offset %zu: an anonymous mapping has neither "
			           "file offset nor "
			           "zero_fill",
			           name, position);
			return -EINVAL;
		}
		return 0;
	}
	if (map.offset % page_size != 0) {
		set_reason(reason,
		           "malformed load script: %s at offset %zu: file offset 0x%x is not page aligned",
		           name, position, map.offset);
		return -EINVAL;
	}
	if (map.zero_fill > map.length) {
		set_reason(
			reason,
			"malformed load script: %s at offset %zu: zero_fill 0x%x exceeds the length 0x%x", name,
			position, map.zero_fill, map.length);
		return -EINVAL;
	}
	return 0;
}

// A path must start inside the string area (after the statements), end with
// a NUL inside the script and not be empty. Returns its script offset or 0.
size_t check_path(const uint8_t *bytes, size_t size, size_t strings, word_t offset,
                  const char *image, Reason *reason)
{
	// A path offset counts from LOAD_SCRIPT_STATEMENTS, not from the first byte. A valid start is
	// never 0, because strings lies past the statements, so 0 can signal failure.
	const uint64_t position = LOAD_SCRIPT_STATEMENTS + uint64_t{ offset };
	if (position < strings || position >= size) {
		set_reason(reason,
		           "malformed load script: the %s path's offset %u is outside the string area",
		           image, offset);
		return 0;
	}
	const auto start = static_cast<size_t>(position);
	// Finding a NUL before the end lets the caller run strlen on the path without leaving the
	// script.
	if (memchr(bytes + start, '\0', size - start) == nullptr) {
		set_reason(reason, "malformed load script: the %s path at offset %u is not NUL-terminated",
		           image, offset);
		return 0;
	}
	if (bytes[start] == '\0') {
		set_reason(reason, "malformed load script: the %s path is empty", image);
		return 0;
	}
	return start;
}

// Whether [address, address + length) lies inside one of the image's
// mappings; with `executable`, one that is mapped PROT_EXEC.
bool inside_image(const LoadScript &script, const ImageStatements &image, uint64_t address,
                  uint64_t length, bool executable)
{
	for (size_t i = 0; i < image.map_count; i++) {
		const MapStatement map = map_statement(script, image, i);
		if (executable && (map.prot & PROT_EXEC) == 0)
			continue;
		// The end is taken in 64 bits. For example, 9 program headers of 32 bytes at 0x10034 need
		// a map reaching 0x10154.
		if (address >= map.addr && address + length <= uint64_t{ map.addr } + map.length)
			return true;
	}
	return false;
}

// ARM marks a Thumb entry point with its lowest bit; the code starts one byte lower.
uint64_t code_address(word_t entry)
{
#if defined(__arm__)
	return entry & ~word_t{ 1 };
#else
	return entry;
#endif
}

// phent must be this machine's program header size (32 bytes for 32-bit ELF, 56 for 64-bit), so a
// script for the other class is refused.
int check_start(const LoadScript &script, Reason *reason)
{
	const StartStatement &start = script.start;
	if (start.phent != sizeof(ElfW(Phdr))) {
		set_reason(reason,
		           "malformed load script: program headers of %u bytes are not this machine's (%zu "
		           "bytes): the "
		           "program is of another class",
		           start.phent, sizeof(ElfW(Phdr)));
		return -EINVAL;
	}
	if (start.phnum == 0) {
		set_reason(reason, "malformed load script: the start statement gives no program headers");
		return -EINVAL;
	}
	if (!inside_image(script, script.program, start.phdr, uint64_t{ start.phent } * start.phnum,
	                  false)) {
		set_reason(
			reason,
			"malformed load script: program headers at 0x%08x are outside the program's mappings",
			start.phdr);
		return -EINVAL;
	}
	// The first code to run is the interpreter's when there is one; program_entry must still lie
	// in the program's own executable mappings.
	const ImageStatements &first = script.has_interpreter ? script.interpreter : script.program;
	if (!inside_image(script, first, code_address(start.entry), 1, true)) {
		set_reason(
			reason,
			"malformed load script: entry point 0x%08x is outside the %s's executable mappings",
			start.entry, script.has_interpreter ? "interpreter" : "program");
		return -EINVAL;
	}
	if (!inside_image(script, script.program, code_address(start.program_entry), 1, true)) {
		set_reason(reason,
		           "malformed load script: program entry point 0x%08x is outside the program's "
		           "executable mappings",
		           start.program_entry);
		return -EINVAL;
	}
	return 0;
}

int out_of_order(const StatementKind &kind, size_t position, Reason *reason)
{
	set_reason(reason, "malformed load script: %s statement at offset %zu is out of order",
	           kind.name, position);
	return -EINVAL;
}

int no_mapping(const char *image, Reason *reason)
{
	set_reason(reason, "malformed load script: the %s has no map statement", image);
	return -EINVAL;
}

} // namespace

// The size must reach past the size word, and the declared size must equal the received size
// exactly, so later bounds checks can rely on size.
int check_load_script_header(const uint8_t *bytes, size_t size, Reason *reason)
{
	if (size < LOAD_SCRIPT_SIZE_OFFSET + 4) {
		set_reason(reason, "load script too short: %zu bytes", size);
		return -EINVAL;
	}
	const word_t magic = load_le32(bytes + LOAD_SCRIPT_MAGIC_OFFSET);
	if (magic != LOAD_SCRIPT_MAGIC) {
		set_reason(reason, "bad load script magic 0x%08x", magic);
		return -EINVAL;
	}
	const word_t declared = load_le32(bytes + LOAD_SCRIPT_SIZE_OFFSET);
	if (declared != size) {
		set_reason(reason, "load script size %u does not match the %zu bytes received", declared,
		           size);
		return -EINVAL;
	}
	return 0;
}

// page_size must not be zero, since check_map divides by it. After a later failure, script may be
// left partly filled.
int parse_load_script(const uint8_t *bytes, size_t size, size_t page_size, LoadScript *script,
                      Reason *reason)
{
	int status = check_load_script_header(bytes, size, reason);
	if (status < 0)
		return status;

	*script = LoadScript{};
	script->bytes = bytes;
	script->size = size;

	// After stack_exec, Expect is START, so only a start statement is accepted.
	Expect expect = Expect::OPEN_PROGRAM;
	ImageStatements *image = nullptr;
	word_t program_path = 0;
	word_t interpreter_path = 0;
	size_t cursor = LOAD_SCRIPT_STATEMENTS;
	// The loop ends only at a start statement; all bytes after it belong to the string area.
	for (bool started = false; !started;) {
		// Compared as cursor > size - 4 so that no sum can overflow; the size < 4 test guards the
		// subtraction.
		if (size < 4 || cursor > size - 4) {
			set_reason(reason,
			           "malformed load script: no start statement before the end at offset %zu",
			           cursor);
			return -EINVAL;
		}
		const word_t kind_word = load_le32(bytes + cursor);
		const StatementKind *kind = find_kind(kind_word);
		if (kind == nullptr) {
			set_reason(reason, "malformed load script: unknown statement kind %u at offset %zu",
			           kind_word, cursor);
			return -EINVAL;
		}
		if (kind->size > size - cursor) {
			set_reason(reason,
			           "malformed load script: %s statement at offset %zu is cut short by the end",
			           kind->name, cursor);
			return -EINVAL;
		}
		const uint8_t *words = bytes + cursor + 4;

		switch (kind_word) {
		case LOAD_OPEN_PROGRAM:
			if (expect != Expect::OPEN_PROGRAM)
				return out_of_order(*kind, cursor, reason);
			program_path = load_le32(words);
			image = &script->program;
			// An image's map statements sit right after its open statement with nothing else
			// between them, which is the spacing map_statement relies on.
			image->maps = cursor + kind->size;
			expect = Expect::PROGRAM_MAPS;
			break;
		case LOAD_MAP_FILE:
		case LOAD_MAP_ANON: {
			if (expect != Expect::PROGRAM_MAPS && expect != Expect::INTERPRETER_MAPS)
				return out_of_order(*kind, cursor, reason);
			status = check_map(read_map(bytes + cursor), kind->name, cursor, page_size, reason);
			if (status < 0)
				return status;
			image->map_count++;
			break;
		}
		case LOAD_OPEN_INTERPRETER:
			// The interpreter may open only right after the program's maps, and only when there is
			// at least one.
			if (expect != Expect::PROGRAM_MAPS)
				return out_of_order(*kind, cursor, reason);
			if (script->program.map_count == 0)
				return no_mapping("program", reason);
			interpreter_path = load_le32(words);
			script->has_interpreter = true;
			image = &script->interpreter;
			image->maps = cursor + kind->size;
			expect = Expect::INTERPRETER_MAPS;
			break;
		case LOAD_STACK_EXEC:
			if (expect != Expect::PROGRAM_MAPS && expect != Expect::INTERPRETER_MAPS)
				return out_of_order(*kind, cursor, reason);
			if (load_le32(words) != 0) {
				set_reason(reason,
				           "malformed load script: stack_exec at offset %zu gives start address "
				           "0x%08x, not 0",
				           cursor, load_le32(words));
				return -EINVAL;
			}
			script->stack_exec = true;
			expect = Expect::START;
			break;
		case LOAD_START:
			// start may follow either image's maps or stack_exec. An open_program followed
			// directly by start is caught after the loop.
			if (expect == Expect::OPEN_PROGRAM)
				return out_of_order(*kind, cursor, reason);
			// The words at 0 and 24 must be zero; only the five between them are kept.
			if (load_le32(words) != 0 || load_le32(words + 24) != 0) {
				set_reason(reason,
				           "malformed load script: start at offset %zu presets a stack pointer or "
				           "file-name address",
				           cursor);
				return -EINVAL;
			}
			script->start = StartStatement{ load_le32(words + 4), load_le32(words + 8),
				                            load_le32(words + 12), load_le32(words + 16),
				                            load_le32(words + 20) };
			started = true;
			break;
		default:
			return -EINVAL; // find_kind knows no other kind
		}
		cursor += kind->size;
	}
	// These catch an image that ended without a map, such as open_program followed directly by
	// stack_exec.
	if (script->program.map_count == 0)
		return no_mapping("program", reason);
	if (script->has_interpreter && script->interpreter.map_count == 0)
		return no_mapping("interpreter", reason);

	// The strings follow the start statement directly: the program's path,
	// then the interpreter's, then fewer than 16 zero bytes of padding.
	const size_t strings = cursor;
	const size_t program_at = check_path(bytes, size, strings, program_path, "program", reason);
	if (program_at == 0)
		return -EINVAL;
	// The program path must begin where the statements end: an offset pointing 4 bytes further
	// leaves a 4-byte gap, which is refused.
	if (program_at != strings) {
		set_reason(reason,
		           "malformed load script: %zu bytes between the start statement and the strings",
		           program_at - strings);
		return -EINVAL;
	}
	script->program.path = reinterpret_cast<const char *>(bytes + program_at);
	size_t end = program_at + strlen(script->program.path) + 1;
	if (script->has_interpreter) {
		const size_t interpreter_at = check_path(bytes, size, strings, interpreter_path,
		                                         "interpreter", reason);
		if (interpreter_at == 0)
			return -EINVAL;
		// The interpreter path must start at end, directly after the program path's NUL.
		if (interpreter_at != end) {
			set_reason(
				reason,
				"malformed load script: the interpreter path does not follow the program path");
			return -EINVAL;
		}
		script->interpreter.path = reinterpret_cast<const char *>(bytes + interpreter_at);
		end = interpreter_at + strlen(script->interpreter.path) + 1;
	}
	// Fewer than 16 zero bytes may follow: with end at 100 and size 112, the 12 bytes must all be
	// 0; size 116 is refused.
	const size_t padding = size - end;
	bool clean = padding < 16;
	for (size_t i = end; clean && i < size; i++)
		clean = bytes[i] == 0;
	if (!clean) {
		set_reason(reason, "malformed load script: %zu unexpected bytes after the strings",
		           padding);
		return -EINVAL;
	}
	return check_start(*script, reason);
}

// Callers pass an index below image.map_count. Index 2 reads the statement at image.maps + 2 *
// LOAD_MAP_SIZE.
MapStatement map_statement(const LoadScript &script, const ImageStatements &image, size_t index)
{
	return read_map(script.bytes + image.maps + index * LOAD_MAP_SIZE);
}
