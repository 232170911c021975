#ifndef BRISEL_EXTENSION_EXTENSION_H
#define BRISEL_EXTENSION_EXTENSION_H

#include <cstdint>
#include <type_traits>

struct Tracee;

enum ExtensionEventKind {
	TRANSLATION_START = 0, ///< data1: result buffer (base directory), data2: user path.
	HOST_COMPONENT = 1,    ///< data1: host path buffer, data2: 1 for an outermost final component.
	TRANSLATION_END = 2,   ///< data1: host path buffer, data2: 0.
	EXTENSION_INIT = 12,   ///< data1: the configuration, data2: 0.
	EXTENSION_RELEASE = 13,
};

struct Extension;

/// The one entry point of an extension: 0 = nothing done, positive =
/// handled (meaning by event), negative = a failure (negative errno style).
using ExtensionCallback = int (*)(Extension *extension, ExtensionEventKind event, intptr_t data1,
                                  intptr_t data2);

/// One attached extension, talloc name "Extension", child of the list head.
struct Extension {
	ExtensionCallback callback;
	void *config; ///< Configuration block, talloc name "Config", or nullptr.
	struct {
		Extension *next;
		Extension **prev; ///< The forward pointer that points at this record.
	} link;
};

/// List head, talloc name "Extensions", child of the tracee; newest first.
struct Extensions {
	Extension *first;
};

static_assert(std::is_trivially_destructible_v<Extension>);

/// Attaches a new extension at the head of the tracee's list and sends it
/// EXTENSION_INIT with `configuration`. Returns 0, the callback's negative
/// result (the record is released again), or -1 when memory runs out.
int initialize_extension(Tracee *tracee, ExtensionCallback callback, const char *configuration);

/// Returns the newest attached extension with this callback, or nullptr.
Extension *get_extension(const Tracee *tracee, ExtensionCallback callback);

/// Talloc destructor of every Extension: unlinks it and sends EXTENSION_RELEASE.
int remove_extension(Extension *extension);

/// Delivers one event to every attached extension, newest first, and returns
/// the first non-zero result, or 0.
int dispatch_extension_event(Tracee *tracee, ExtensionEventKind event, intptr_t data1,
                             intptr_t data2);

/// The tracee an extension is attached to (its talloc grandparent), checked
/// against the talloc name "Tracee".
Tracee *extension_tracee(Extension *extension);

#endif
