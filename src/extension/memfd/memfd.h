#ifndef BRISEL_EXTENSION_MEMFD_MEMFD_H
#define BRISEL_EXTENSION_MEMFD_MEMFD_H

#include <type_traits>

#include "extension/extension.h"

/// Configuration block of --bind-memfd, talloc name "Config".
struct MemfdConfig {
	/// Copy of the option's pattern, a talloc child of the Extension record
	/// (not of this block); nullptr when the copy failed.
	char *pattern;
};

static_assert(std::is_trivially_destructible_v<MemfdConfig>);

/// Extension callback of --bind-memfd. On EXTENSION_INIT, `data1` is the
/// pattern string: the block and the pattern's copy are made, and the
/// result is 0, or -1 when the block itself cannot be allocated. Other
/// events return 0.
int memfd_callback(Extension *extension, ExtensionEventKind event, intptr_t data1, intptr_t data2);

#endif
