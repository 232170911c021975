#include "extension/memfd/memfd.h"

#include <talloc.h>

int memfd_callback(Extension *extension, ExtensionEventKind event, intptr_t data1, intptr_t)
{
	if (event != EXTENSION_INIT)
		return 0;

	// Without its block the extension could not keep its pattern: refuse
	// the attach like any other allocation failure.
	auto *config = talloc_zero(extension, MemfdConfig);
	if (config == nullptr)
		return -1;
	talloc_set_name_const(config, "Config");
	extension->config = config;

	// talloc_strdup gives nullptr for a missing pattern as well.
	config->pattern = talloc_strdup(extension, reinterpret_cast<const char *>(data1));
	return 0;
}
