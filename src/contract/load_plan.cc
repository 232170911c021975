/*
 * Builds the load plan of an ELF program and its interpreter without the C library, then writes it
 * out as a load script. make_load_plan opens each image through LoadPlanFiles and checks its
 * header. It then walks the image's program headers with load_plan_walk and plan_step, which turn
 * PT_LOAD entries into mappings, record requests for an executable stack and, for the program
 * only, read and resolve PT_INTERP. Position-independent images are then moved to their bases.
 * write_load_script adapts each image to a LoadScriptImage and writes the header words, the
 * statements and the path strings into the caller's buffer. The interpreter is planned only after
 * the program's walk has filled in its host path, and the script needs at least one mapping per
 * image.
 */
#include "contract/load_plan.h"

#include <elf.h>

#include <cerrno>

#include "contract/integers.h"
#include "contract/load_script.h"

// Nothing of the C library: the layer loader builds this unit without one.

namespace {

// The values of mmap's PROT_READ, PROT_WRITE and PROT_EXEC, defined here because no C library
// header is used.
constexpr word_t PROT_R = 1;
constexpr word_t PROT_W = 2;
constexpr word_t PROT_X = 4;

// Reads the class byte of e_ident: ELFCLASS64 selects the 64-bit header layout, anything else the
// 32-bit one; load_plan_read_header has already refused every other class.
bool is_wide(const uint8_t *header)
{
	return header[EI_CLASS] == ELFCLASS64;
}

// e_type lies at byte 16 in both classes. e_entry is 4 or 8 bytes wide depending on the class, and
// e_phoff, e_phentsize and e_phnum lie at different offsets, hence the two cases in the readers
// below.
uint16_t header_type(const uint8_t *header)
{
	return load_le16(header + 16);
}

uint64_t header_entry(const uint8_t *header)
{
	return is_wide(header) ? load_le64(header + 24) : load_le32(header + 24);
}

uint64_t header_phoff(const uint8_t *header)
{
	return is_wide(header) ? load_le64(header + 32) : load_le32(header + 28);
}

uint16_t header_phentsize(const uint8_t *header)
{
	return load_le16(header + (is_wide(header) ? 54 : 42));
}

uint16_t header_phnum(const uint8_t *header)
{
	return load_le16(header + (is_wide(header) ? 56 : 44));
}

// Shifts e_entry in the stored header copy by base, at the class's width, so that the script's
// entry words hold the placed address.
void add_to_entry(uint8_t *header, word_t base)
{
	if (is_wide(header))
		store_le64(header + 24, load_le64(header + 24) + base);
	else
		store_le32(header + 24, load_le32(header + 24) + base);
}

// Elf64 entries keep p_flags right after p_type, while Elf32 entries keep it at byte 24, after
// p_memsz. The 32-bit initializer therefore takes its offsets out of order to fill type, flags,
// offset, vaddr, filesz and memsz.
LoadPlanSegment decode(const uint8_t *header, const uint8_t *entry)
{
	if (is_wide(header))
		return { load_le32(entry),      load_le32(entry + 4),  load_le64(entry + 8),
			     load_le64(entry + 16), load_le64(entry + 32), load_le64(entry + 40) };
	return { load_le32(entry),     load_le32(entry + 24), load_le32(entry + 4),
		     load_le32(entry + 8), load_le32(entry + 16), load_le32(entry + 20) };
}

size_t text_length(const char *text)
{
	size_t length = 0;
	while (text[length] != '\0')
		length++;
	return length;
}

// Copies at most size - 1 bytes and always ends with a NUL, given size is at least 1. A longer
// text is cut, which make_load_plan detects afterwards by comparing the full length.
void copy_text(char *to, const char *from, size_t size)
{
	size_t i = 0;
	for (; i + 1 < size && from[i] != '\0'; i++)
		to[i] = from[i];
	to[i] = '\0';
}

// The walk's state while an image is planned.
struct ImageStep {
	const LoadPlanFiles *files;
	int fd;
	word_t page_size;
	LoadPlanImage *image;
	LoadPlan *plan; ///< Set for the program: its PT_INTERP is followed.
	LoadPlanFailure *failure;
};

// Records the file and the cause only when the caller passed a failure record, and returns status
// so that callers can write return fail(...).
int fail(LoadPlanFailure *failure, const char *path, const char *cause, int status)
{
	if (failure != nullptr) {
		failure->path = path;
		failure->cause = cause;
	}
	return status;
}

// Hands out the next slot of the image's fixed array, zeroed, or nullptr once all
// LOAD_PLAN_MAX_MAPPINGS slots are used.
LoadPlanMapping *new_mapping(LoadPlanImage *image)
{
	if (image->mapping_count == LOAD_PLAN_MAX_MAPPINGS)
		return nullptr;
	LoadPlanMapping *mapping = &image->mappings[image->mapping_count++];
	*mapping = {};
	return mapping;
}

int add_mappings(ImageStep &step, const LoadPlanSegment &segment)
{
	LoadPlanMapping mappings[2];
	const size_t count = load_plan_segment_mappings(segment, step.page_size, mappings);
	// A segment yields one or two mappings. If the array fills between them, the first stays
	// added, and the -ENOMEM stops the walk.
	for (size_t i = 0; i < count; i++) {
		LoadPlanMapping *mapping = new_mapping(step.image);
		if (mapping == nullptr)
			return fail(step.failure, step.image->host_path, "too many loadable segments", -ENOMEM);
		*mapping = mappings[i];
	}
	return 0;
}

int add_interpreter(ImageStep &step, const LoadPlanSegment &segment)
{
	LoadPlan *plan = step.plan;
	const char *program = step.image->host_path;
	// Only one PT_INTERP is allowed per program: the flag set below makes any second entry fail.
	if (plan->has_interpreter)
		return fail(step.failure, program, "a second interpreter", -EINVAL);
	plan->has_interpreter = true;
	int status = load_plan_read_interpreter(*step.files, step.fd, segment, plan->interpreter_path);
	if (status == -ENOEXEC)
		return fail(step.failure, program, "an empty interpreter path", status);
	if (status < 0)
		return fail(step.failure, program, "its interpreter path cannot be read", status);
	// The resolved host path goes straight into the interpreter image, which make_load_plan plans
	// next. A failure here reports the program's PT_INTERP text as the path.
	status = step.files->find_interpreter(step.files->context, plan->interpreter_path,
	                                      plan->interpreter.host_path);
	if (status < 0)
		return fail(step.failure, plan->interpreter_path, "its interpreter", status);
	return 0;
}

// The walk's callback: any non-zero return stops load_plan_walk with that status. The interpreter
// is walked with a null plan, so its own PT_INTERP is ignored and only one level is loaded.
int plan_step(const LoadPlanSegment &segment, const uint8_t *, void *data)
{
	ImageStep &step = *static_cast<ImageStep *>(data);
	switch (segment.type) {
	case PT_LOAD:
		return add_mappings(step, segment);
	case PT_INTERP:
		return step.plan != nullptr ? add_interpreter(step, segment) : 0;
	case PT_GNU_STACK:
		// PF_X can only set the flag here; an image without this entry keeps the false that
		// make_load_plan gave it.
		if ((segment.flags & PF_X) != 0)
			step.image->executable_stack = true;
		return 0;
	default:
		return 0;
	}
}

// The image's host_path is set; `plan` is given for the program only.
int plan_image(const LoadPlanFiles &files, word_t page_size, LoadPlanImage *image, LoadPlan *plan,
               LoadPlanFailure *failure)
{
	// The descriptor is closed on every path below, including after a failed walk.
	const int fd = files.open(files.context, image->host_path);
	if (fd < 0)
		return fail(failure, image->host_path, "cannot be opened", fd);
	int status = load_plan_read_header(files, fd, image->elf_header);
	if (status < 0) {
		files.close(files.context, fd);
		return fail(failure, image->host_path,
		            status == -ENOEXEC ? "not an ELF file" : "cannot be read", status);
	}
	const uint16_t type = header_type(image->elf_header);
	if (type != ET_EXEC && type != ET_DYN) {
		files.close(files.context, fd);
		return fail(failure, image->host_path, "neither an executable nor a shared object",
		            -EINVAL);
	}
	ImageStep step = { &files, fd, page_size, image, plan, failure };
	// The record is cleared only now, so that after the walk a null cause means no step recorded
	// its own failure. The error then came from the table itself and is reported as bad program
	// headers.
	if (failure != nullptr)
		*failure = {};
	status = load_plan_walk(files, fd, image->elf_header, plan_step, &step);
	files.close(files.context, fd);
	if (status < 0 && failure != nullptr && failure->cause == nullptr)
		fail(failure, image->host_path, "bad program headers", status);
	return status;
}

void move_to_base(LoadPlanImage *image, word_t base)
{
	// Only ET_DYN images linked at 0 move, and every mapping shifts by the same base. For example,
	// first mapping 0 and entry 0x530 become 0x08000000 and 0x08000530 with PROGRAM_LOAD_BASE.
	// mappings[0] exists because make_load_plan checks the count first.
	if (header_type(image->elf_header) != ET_DYN || image->mappings[0].addr != 0)
		return;
	for (size_t i = 0; i < image->mapping_count; i++)
		image->mappings[i].addr += base;
	add_to_entry(image->elf_header, base);
}

// Appends little-endian words.
struct Writer {
	uint8_t *cursor;
	void put(word_t word)
	{
		store_le32(cursor, word);
		cursor += sizeof(word_t);
	}
	void put_mappings(const LoadScriptImage &image)
	{
		for (size_t i = 0; i < image.mapping_count; i++) {
			// Reads each mapping through the image's accessor, so this writer serves any store
			// that holds the mappings.
			const LoadPlanMapping mapping = image.mapping(image.mappings, i);
			// Not the order of the plan's record: prot before offset,
			// zero_fill last.
			put(mapping.anonymous ? LOAD_MAP_ANON : LOAD_MAP_FILE);
			put(mapping.addr);
			put(mapping.length);
			put(mapping.prot);
			put(mapping.offset);
			put(mapping.zero_fill);
		}
	}
};

// One request covers both images: the script asks for an executable stack when either one had
// PT_GNU_STACK with PF_X.
bool stack_exec(const LoadScriptImage &program, const LoadScriptImage *interpreter)
{
	return program.executable_stack || (interpreter != nullptr && interpreter->executable_stack);
}

size_t statements_size(const LoadScriptImage &program, const LoadScriptImage *interpreter)
{
	// Adds up the header, one open statement and one map statement per mapping for each image, an
	// optional stack statement, and the start statement. For example, three program mappings and
	// two interpreter mappings without an executable stack give 1060 + 8 + 72 + 8 + 48 + 32 =
	// 1228.
	size_t size = LOAD_SCRIPT_STATEMENTS + LOAD_OPEN_SIZE + LOAD_MAP_SIZE * program.mapping_count;
	if (interpreter != nullptr)
		size += LOAD_OPEN_SIZE + LOAD_MAP_SIZE * interpreter->mapping_count;
	if (stack_exec(program, interpreter))
		size += LOAD_STACK_EXEC_SIZE;
	return size + LOAD_START_SIZE;
}

size_t strings_size(const LoadScriptImage &program, const LoadScriptImage *interpreter)
{
	// Counts each path with its NUL, program first, the order in which write_load_script_images
	// copies them.
	size_t size = text_length(program.host_path) + 1;
	if (interpreter != nullptr)
		size += text_length(interpreter->host_path) + 1;
	return size;
}

// The accessor for mappings kept as a plain LoadPlanMapping array, which is how LoadPlanImage
// keeps them.
LoadPlanMapping plan_mapping(const void *mappings, size_t index)
{
	return static_cast<const LoadPlanMapping *>(mappings)[index];
}

LoadScriptImage script_image(const LoadPlanImage &image)
{
	return { image.host_path,     image.elf_header, image.executable_stack,
		     image.mapping_count, image.mappings,   plan_mapping };
}

} // namespace

int load_plan_read_header(const LoadPlanFiles &files, int fd, uint8_t header[LOAD_PLAN_HEADER_SIZE])
{
	// A short read is not retried: a count under 64 is judged by the checks below.
	const long count = files.pread(files.context, fd, header, LOAD_PLAN_HEADER_SIZE, 0);
	if (count < 0)
		return static_cast<int>(count);
	// What was read of the magic tells a cut ELF file from anything else.
	const size_t size = static_cast<size_t>(count);
	static constexpr uint8_t MAGIC[4] = { ELFMAG0, ELFMAG1, ELFMAG2, ELFMAG3 };
	// Checks run in order: nothing read, then the magic bytes that were read, then the full 64
	// bytes, then the class. Each failed check returns -ENOEXEC.
	if (size == 0)
		return -ENOEXEC;
	for (size_t i = 0; i < size && i < 4; i++)
		if (header[i] != MAGIC[i])
			return -ENOEXEC;
	if (size < LOAD_PLAN_HEADER_SIZE)
		return -ENOEXEC;
	if (header[EI_CLASS] != ELFCLASS32 && header[EI_CLASS] != ELFCLASS64)
		return -ENOEXEC;
	return 0;
}

int load_plan_walk(const LoadPlanFiles &files, int fd, const uint8_t *header, LoadPlanStep step,
                   void *data)
{
	// Entry size and count are checked before any read, so that every entry fits the 56-byte slots
	// of the chunk below.
	const size_t entry_size = header_phentsize(header);
	const size_t count = header_phnum(header);
	const uint64_t table_offset = header_phoff(header);
	// PN_XNUM means the real count lies in a section header, which this walk does not read.
	if (count == PN_XNUM)
		return -EOPNOTSUPP;
	if (entry_size != (is_wide(header) ? 56u : 32u))
		return -EOPNOTSUPP;
	// The launcher seeks to an empty table: beyond 2^63 - 1 that fails.
	if (table_offset > static_cast<uint64_t>(INT64_MAX))
		return -EINVAL;
	if (count == 0)
		return 0;

	// A few dozen entries a read; where a larger read comes up short, one
	// entry is read to meet what a read of that entry alone would meet.
	constexpr size_t CHUNK_ENTRIES = 32;
	// Room for 32 entries of the larger, 64-bit size.
	uint8_t chunk[CHUNK_ENTRIES * 56];
	for (size_t done = 0; done < count;) {
		const size_t wanted = count - done < CHUNK_ENTRIES ? count - done : CHUNK_ENTRIES;
		const uint64_t offset = table_offset + done * entry_size;
		const long read = files.pread(files.context, fd, chunk, wanted * entry_size, offset);
		// A failed read counts as no entries, and a trailing partial entry is dropped, so the next
		// pass starts on an entry boundary. For example, 80 bytes of 56-byte entries give one
		// entry.
		size_t entries = read > 0 ? static_cast<size_t>(read) / entry_size : 0;
		if (entries == 0) {
			// Reached when not one whole entry came back: this single read reports its own error,
			// or -EOPNOTSUPP when it is short too.
			const long one = files.pread(files.context, fd, chunk, entry_size, offset);
			if (one < 0)
				return static_cast<int>(one);
			if (static_cast<size_t>(one) != entry_size)
				return -EOPNOTSUPP;
			entries = 1;
		}
		for (size_t i = 0; i < entries; i++) {
			const uint8_t *entry = chunk + i * entry_size;
			// The raw bytes are passed with the decoded entry, but they stay valid only until the
			// next read into chunk.
			const int status = step(decode(header, entry), entry, data);
			if (status != 0)
				return status;
		}
		done += entries;
	}
	return 0;
}

int load_plan_read_interpreter(const LoadPlanFiles &files, int fd, const LoadPlanSegment &segment,
                               char path[LOAD_PLAN_PATH_MAX])
{
	// Requiring filesz below LOAD_PLAN_PATH_MAX leaves room for the NUL written at path[size].
	if (segment.filesz >= LOAD_PLAN_PATH_MAX)
		return -ENAMETOOLONG;
	const size_t size = static_cast<size_t>(segment.filesz);
	const long count = files.pread(files.context, fd, path, size, segment.offset);
	// Any short read counts as unreadable. A text that already ends in a NUL gets a second one,
	// and a text whose first byte is a NUL counts as empty.
	if (count < 0 || static_cast<size_t>(count) != size)
		return -EACCES;
	path[size] = '\0';
	return path[0] == '\0' ? -ENOEXEC : 0;
}

int make_load_plan(const LoadPlanFiles &files, const char *program_path, word_t page_size,
                   LoadPlan *plan, LoadPlanFailure *failure)
{
	// Resets only the counts and flags; the arrays are overwritten as the walks fill them.
	plan->program.mapping_count = 0;
	plan->program.executable_stack = false;
	plan->has_interpreter = false;
	plan->interpreter.mapping_count = 0;
	plan->interpreter.executable_stack = false;
	copy_text(plan->program.host_path, program_path, sizeof(plan->program.host_path));
	// Checked after the copy, against the caller's full text: a path that fills the whole array is
	// refused rather than used cut.
	if (text_length(program_path) >= sizeof(plan->program.host_path))
		return fail(failure, nullptr, "the program's path is too long", -ENAMETOOLONG);

	// The program's walk sets has_interpreter and the interpreter's host path, so the interpreter
	// can only be planned afterwards.
	int status = plan_image(files, page_size, &plan->program, plan, failure);
	if (status < 0)
		return status;
	if (plan->has_interpreter) {
		status = plan_image(files, page_size, &plan->interpreter, nullptr, failure);
		if (status < 0)
			return status;
	}
	// Placement and the script's start words both read the first mapping, so images without
	// PT_LOAD are refused before move_to_base.
	if (plan->program.mapping_count == 0)
		return fail(failure, plan->program.host_path, "no loadable segment", -ENOEXEC);
	if (plan->has_interpreter && plan->interpreter.mapping_count == 0)
		return fail(failure, plan->interpreter.host_path, "no loadable segment", -ENOEXEC);
	move_to_base(&plan->program, PROGRAM_LOAD_BASE);
	if (plan->has_interpreter)
		move_to_base(&plan->interpreter, INTERPRETER_LOAD_BASE);
	return 0;
}

size_t load_plan_segment_mappings(const LoadPlanSegment &segment, word_t page_size,
                                  LoadPlanMapping out[2])
{
	const word_t page = page_size;
	// For a power-of-two page, 0 - page clears the offset bits: a page of 4096 gives the mask
	// 0xfffff000.
	const word_t mask = static_cast<word_t>(0 - page);
	// Words, as the launcher's plan keeps them: taken modulo 2^32, only the
	// two sizes compared at full width.
	const word_t vaddr = static_cast<word_t>(segment.vaddr);
	const word_t filesz = static_cast<word_t>(segment.filesz);
	const word_t memsz = static_cast<word_t>(segment.memsz);

	// The end goes to (x + page) & mask: an end already aligned gets one
	// more page, as the loader expects. Every mapping is writable, whatever
	// PF_W says: the loader writes into the images it maps.
	LoadPlanMapping &mapping = out[0];
	mapping = {};
	// Worked example with page 4096, vaddr 0x1234, filesz 0x100 and memsz 0x3000: end is 0x2000,
	// so the file mapping covers 0x1000 bytes from 0x1000, at the file offset rounded down.
	const word_t end = (vaddr + filesz + page) & mask;
	mapping.addr = vaddr & mask;
	mapping.length = end - mapping.addr;
	mapping.offset = static_cast<word_t>(segment.offset) & mask;
	mapping.prot = ((segment.flags & PF_R) != 0 ? PROT_R : 0) | PROT_W |
	               ((segment.flags & PF_X) != 0 ? PROT_X : 0);
	// Without a bss, the segment is a single file mapping with no zero_fill.
	if (segment.memsz <= segment.filesz)
		return 1;
	// The bytes from the end of the file data to the end of the mapping, which the loader clears:
	// 0x2000 - 0x1234 - 0x100 = 0xccc in the example.
	mapping.zero_fill = end - vaddr - filesz;
	const word_t anonymous_end = (vaddr + memsz + page) & mask;
	// When memsz ends within the file mapping's pages, no anonymous mapping is needed. In the
	// example the segment ends at 0x5000, so an anonymous mapping of 0x3000 bytes follows at
	// 0x2000.
	if (anonymous_end <= end)
		return 1;
	LoadPlanMapping &anonymous = out[1];
	anonymous = {};
	anonymous.addr = end;
	anonymous.length = anonymous_end - end;
	// The anonymous mapping takes the file mapping's protection, writable included.
	anonymous.prot = mapping.prot;
	anonymous.anonymous = true;
	return 2;
}

size_t load_script_images_size(const LoadScriptImage &program, const LoadScriptImage *interpreter)
{
	// S mod 16 bytes of padding after the strings, as the loader expects
	// (not the count that would round S up to a multiple of 16).
	const size_t strings = strings_size(program, interpreter);
	// For example, 1228 bytes of statements and paths of 8 and 11 bytes give 1228 + 19 + 3 = 1250.
	return statements_size(program, interpreter) + strings + strings % 16;
}

long write_load_script_images(const LoadScriptImage &program, const LoadScriptImage *interpreter,
                              uint8_t *out, size_t capacity)
{
	const size_t size = load_script_images_size(program, interpreter);
	if (size > capacity)
		return -ENOSPC;
	// Zeroing the whole script first leaves every header word except the magic and the size, and
	// all the padding, at 0.
	for (size_t i = 0; i < size; i++)
		out[i] = 0;
	store_le32(out + LOAD_SCRIPT_MAGIC_OFFSET, LOAD_SCRIPT_MAGIC);
	store_le32(out + LOAD_SCRIPT_SIZE_OFFSET, static_cast<word_t>(size));

	// String offsets count from the first statement.
	const size_t statements = statements_size(program, interpreter);
	const size_t program_path_size = text_length(program.host_path) + 1;
	// The program path begins right after the statements: at offset 168 in the 1228-byte example.
	// The interpreter's path follows after the program path and its NUL.
	const word_t program_string = static_cast<word_t>(statements - LOAD_SCRIPT_STATEMENTS);
	Writer writer = { out + LOAD_SCRIPT_STATEMENTS };
	writer.put(LOAD_OPEN_PROGRAM);
	writer.put(program_string);
	writer.put_mappings(program);
	if (interpreter != nullptr) {
		writer.put(LOAD_OPEN_INTERPRETER);
		writer.put(static_cast<word_t>(program_string + program_path_size));
		writer.put_mappings(*interpreter);
	}
	if (stack_exec(program, interpreter)) {
		writer.put(LOAD_STACK_EXEC);
		writer.put(0); // Start address.
	}
	// The last words are what the program needs as AT_PHDR, AT_PHENT,
	// AT_PHNUM and AT_ENTRY; the program-header address assumes that the
	// first loadable segment maps the start of the file.
	const uint8_t *header = program.elf_header;
	// The entry word is the interpreter's entry when there is one, so control passes to it first;
	// the program's own entry follows later as AT_ENTRY.
	const uint8_t *entered = interpreter != nullptr ? interpreter->elf_header : header;
	writer.put(LOAD_START);
	writer.put(0); // Stack pointer.
	writer.put(static_cast<word_t>(header_entry(entered)));
	// Mapping 0 exists because make_load_plan refuses images without PT_LOAD.
	writer.put(program.mapping(program.mappings, 0).addr +
	           static_cast<word_t>(header_phoff(header)));
	writer.put(header_phentsize(header));
	writer.put(header_phnum(header));
	writer.put(static_cast<word_t>(header_entry(header)));
	writer.put(0); // File-name address.

	// The strings begin where the statements end, matching the offsets written above; the padding
	// after them stays zero.
	uint8_t *cursor = out + statements;
	for (size_t i = 0; i < program_path_size; i++)
		*cursor++ = static_cast<uint8_t>(program.host_path[i]);
	if (interpreter != nullptr) {
		const size_t interpreter_path_size = text_length(interpreter->host_path) + 1;
		for (size_t i = 0; i < interpreter_path_size; i++)
			*cursor++ = static_cast<uint8_t>(interpreter->host_path[i]);
	}
	return static_cast<long>(size);
}

size_t load_script_size(const LoadPlan &plan)
{
	// Both images are adapted, but the interpreter is passed on only when the plan has one.
	const LoadScriptImage program = script_image(plan.program);
	const LoadScriptImage interpreter = script_image(plan.interpreter);
	return load_script_images_size(program, plan.has_interpreter ? &interpreter : nullptr);
}

long write_load_script(const LoadPlan &plan, uint8_t *out, size_t capacity)
{
	const LoadScriptImage program = script_image(plan.program);
	const LoadScriptImage interpreter = script_image(plan.interpreter);
	return write_load_script_images(program, plan.has_interpreter ? &interpreter : nullptr, out,
	                                capacity);
}
