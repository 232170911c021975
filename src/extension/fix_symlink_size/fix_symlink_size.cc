/*
 * Answers every extension event with 0 and acts on none of them.
 */
#include "extension/fix_symlink_size/fix_symlink_size.h"

int fix_symlink_size_callback(Extension *, ExtensionEventKind, intptr_t, intptr_t)
{
	return 0;
}
