#include "extension/tcsetsf2tcsets/tcsetsf2tcsets.h"

#include <sys/ioctl.h>

// The request numbers are those of the ARM kernel, which shares them with
// the other architectures of the generic terminal interface.
static_assert(TCSETS == 0x5402 && TCSETSW == 0x5403);

uint32_t subst_cmd = TCSETS;

int tcsetsf2tcsets_callback(Extension *, ExtensionEventKind event, intptr_t data1, intptr_t)
{
	if (event == EXTENSION_INIT)
		subst_cmd = data1 != 0 ? TCSETSW : TCSETS;
	return 0;
}
