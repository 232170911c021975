/*
 * Answers every extension event with 0 and acts on none of them.
 */
#include "extension/hidden_files/hidden_files.h"

int hidden_files_callback(Extension *, ExtensionEventKind, intptr_t, intptr_t)
{
	return 0;
}
