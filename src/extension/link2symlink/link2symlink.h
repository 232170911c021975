#ifndef BRISEL_EXTENSION_LINK2SYMLINK_LINK2SYMLINK_H
#define BRISEL_EXTENSION_LINK2SYMLINK_LINK2SYMLINK_H

#include "contract/link_chain.h"
#include "extension/extension.h"

/// Canonical form of the directory named by $GORVE_L2S_DIR when the
/// extension was last attached with the variable set (nullptr when unset
/// so far, or when it named no existing directory). malloc'ed.
extern char *env_GORVE_L2S_DIR;

/// The name of an intermediate link of a hard-link chain begins with this
/// (contract/link_chain.h, shared with the layer loader, which makes them).
inline constexpr const char *L2S_PREFIX = LINK_CHAIN_PREFIX;

/// Extension callback of --link2symlink. EXTENSION_INIT reads
/// $GORVE_L2S_DIR. TRANSLATION_END replaces the host path in `data1` (a
/// PATH_MAX buffer) by the data file's path when the host path is the
/// visible link of a hard-link chain: a symbolic link to a symbolic link
/// named ".gorve.l2s.*", which points to an existing file. Relative link
/// texts are taken relative to the directory of the link that holds them,
/// as the kernel takes them. Returns 0 for every event.
int link2symlink_callback(Extension *extension, ExtensionEventKind event, intptr_t data1,
                          intptr_t data2);

#endif
