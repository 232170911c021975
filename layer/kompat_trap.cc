/*
 * Answers uname and opens of the kernel-identity /proc files from the view's -k record inside the
 * SIGSYS handler.
 */
#include "layer/kompat_trap.h"

#include <asm/unistd.h>
#include <fcntl.h>

#include "layer/gate.h"
#include "layer/kompat.h"
#include "layer/translate.h"

using namespace gate_call;

long kompat_uname_call(const TrapCall &call)
{
	const ViewKompat *kompat = kompat_of(translate_view());
	if (kompat == nullptr) {
		// Without -k, the trapped call is made unchanged through the gate.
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
	const char *path = nullptr;
	bool close_on_exec = false;
	// Anything other than a read-only open of a listed file returns false, so that the caller
	// makes the real call.
	if (kompat == nullptr || !open_for_reading(entry, call, &path, &close_on_exec))
		return false;
	const KompatFile file = kompat_file(path);
	if (file == KompatFile::None)
		return false;
	*result = kompat_open_file(*kompat, file, close_on_exec);
	return true;
}
