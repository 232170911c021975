#include "execve/exit.h"

#include <talloc.h>

#include <cerrno>
#include <cstring>

#include "contract/integers.h"
#include "contract/load_plan.h"
#include "contract/load_script.h"
#include "execve/elf.h"
#include "tracee/tracee.h"

#include <cassert>

namespace {

/// A plan the layer loader can act on: a file to open and at least one
/// mapping, the first of which the program-header address refers to.
bool is_loadable(const LoadInfo *load_info)
{
	return load_info->host_path != nullptr && mapping_count(load_info) > 0;
}

LoadPlanMapping mapping_of(const void *mappings, size_t index)
{
	const Mapping &mapping = static_cast<const Mapping *>(mappings)[index];
	return { mapping.addr, mapping.length, mapping.zero_fill,
		     mapping.prot, mapping.offset, (mapping.flags & MAPPING_ANONYMOUS) != 0 };
}

LoadScriptImage script_image(const LoadInfo *load_info)
{
	return { load_info->host_path,     load_info->elf_header, load_info->executable_stack,
		     mapping_count(load_info), load_info->mappings,   mapping_of };
}

} // namespace

int transfer_load_script(Tracee *tracee, PUX_DGRAM *dgram)
{
	const LoadInfo *program = tracee->load_info;
	if (program == nullptr || !is_loadable(program))
		return -ENOEXEC;
	const LoadInfo *interpreter = program->interpreter;
	if (interpreter != nullptr && !is_loadable(interpreter))
		return -ENOEXEC;

	// The statements and their layout are the shared ones of
	// contract/load_plan.h; the datagram is this process's talloc record.
	const LoadScriptImage program_image = script_image(program);
	const LoadScriptImage interpreter_image = interpreter != nullptr ? script_image(interpreter)
	                                                                 : LoadScriptImage{};
	const LoadScriptImage *interpreter_part = interpreter != nullptr ? &interpreter_image : nullptr;
	const size_t buffer_size = load_script_images_size(program_image, interpreter_part);

	auto *buffer = static_cast<uint8_t *>(talloc_zero_size(tracee->ctx, buffer_size));
	if (buffer == nullptr)
		return -ENOMEM;
	talloc_set_name_const(buffer, "PUX_DGRAM");
	const long written = write_load_script_images(program_image, interpreter_part, buffer,
	                                              buffer_size);
	assert(written == static_cast<long>(buffer_size));
	(void)written;

	dgram->bytes = buffer;
	dgram->size = buffer_size;
	return 0;
}
