#include "extension/mute_setxid/mute_setxid.h"

int mute_setxid_callback(Extension *, ExtensionEventKind, intptr_t, intptr_t)
{
	return 0;
}
