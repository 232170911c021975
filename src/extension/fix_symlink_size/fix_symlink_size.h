#ifndef BRISEL_EXTENSION_FIX_SYMLINK_SIZE_FIX_SYMLINK_SIZE_H
#define BRISEL_EXTENSION_FIX_SYMLINK_SIZE_FIX_SYMLINK_SIZE_H

#include "extension/extension.h"

/// Extension callback of option -L. Its record is only present in the
/// tracee's extension list: the launcher acts on no event for it, and the
/// result is 0 for every event.
int fix_symlink_size_callback(Extension *extension, ExtensionEventKind event, intptr_t data1,
                              intptr_t data2);

#endif
