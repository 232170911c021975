#ifndef BRISEL_EXTENSION_MUTE_SETXID_MUTE_SETXID_H
#define BRISEL_EXTENSION_MUTE_SETXID_MUTE_SETXID_H

#include "extension/extension.h"

/// Extension callback of option --mute-setxid. Its record is only present in the
/// tracee's extension list: the launcher acts on no event for it, and the
/// result is 0 for every event.
int mute_setxid_callback(Extension *extension, ExtensionEventKind event, intptr_t data1,
                         intptr_t data2);

#endif
