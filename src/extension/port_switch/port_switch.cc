#include "extension/port_switch/port_switch.h"

int port_switch_callback(Extension *, ExtensionEventKind, intptr_t, intptr_t)
{
	return 0;
}
