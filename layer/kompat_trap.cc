#include "layer/kompat_trap.h"

#include <asm/unistd.h>
#include <fcntl.h>

#include "layer/gate.h"
#include "layer/kompat.h"
#include "layer/translate.h"

using namespace gate_call;

namespace {

// The open flags that leave the file's text aside: a directory, a
// descriptor for its path only, or a write, which the kernel answers.
constexpr long NOT_A_READ = O_ACCMODE | O_DIRECTORY | O_PATH | O_CREAT | O_TRUNC;

} // namespace

long kompat_uname_call(const TrapCall &call)
{
	const ViewKompat *kompat = kompat_of(translate_view());
	if (kompat == nullptr) {
		return tslayer_gate(call.args[0], call.args[1], call.args[2], call.args[3], call.args[4],
		                    call.args[5], call.number);
	}
	char record[KOMPAT_UTSNAME_SIZE];
	kompat_utsname(*kompat, record);
	return trap_write_program(call.args[0], record, sizeof(record));
}

bool kompat_open_call(const TrapEntry &entry, const TrapCall &call, long *result)
{
	const ViewKompat *kompat = kompat_of(translate_view());
	if (kompat == nullptr || entry.path_args == 0 || entry.flags_arg == NO_ARG ||
	    (entry.final_link != FinalLink::Open && entry.final_link != FinalLink::OpenHow))
		return false;
	const int index = __builtin_ctz(entry.path_args);
	const KompatFile file = kompat_file(reinterpret_cast<const char *>(call.args[index]));
	if (file == KompatFile::None)
		return false;
	uint64_t flags = static_cast<unsigned long>(call.args[entry.flags_arg]);
	if (entry.final_link == FinalLink::OpenHow &&
	    trap_read_program(&flags, call.args[entry.flags_arg], sizeof(flags)) < 0)
		return false;
	if ((flags & NOT_A_READ) != O_RDONLY)
		return false;
	*result = kompat_open_file(*kompat, file, (flags & O_CLOEXEC) != 0);
	return true;
}
