#ifndef BRISEL_EXTENSION_KOMPAT_KOMPAT_H
#define BRISEL_EXTENSION_KOMPAT_KOMPAT_H

#include <cstdint>
#include <type_traits>

#include "extension/extension.h"

/// Length of one text field of a Linux uname record, NUL included.
inline constexpr unsigned UTSNAME_FIELD_SIZE = 65;

/// The six text fields of a uname record as the kernel lays them out.
struct KompatUtsname {
	char sysname[UTSNAME_FIELD_SIZE];
	char nodename[UTSNAME_FIELD_SIZE];
	char release[UTSNAME_FIELD_SIZE];
	char version[UTSNAME_FIELD_SIZE];
	char machine[UTSNAME_FIELD_SIZE];
	char domainname[UTSNAME_FIELD_SIZE];
};

/// Configuration block of the kernel-identity extension, talloc name "Config".
struct KompatConfig {
	uint32_t actual_release;  ///< Running kernel's release number, 0 when unknown or forced.
	uint32_t virtual_release; ///< Release number of utsname.release.
	KompatUtsname utsname;    ///< The identity to present.
	int32_t hwcap;            ///< Hardware feature word to present, -1 when none is given.
};

static_assert(std::is_trivially_destructible_v<KompatConfig>);

/// The release number of a text "first.second.third...": first * 65536 +
/// second * 256 + third in unsigned 32-bit arithmetic, each part read like
/// the target's strtoul. A part is read only after a part that was read and
/// is directly followed by '.'; a part that is not read counts as 0.
uint32_t kernel_release_number(const char *release);

/// Fills `config` (already allocated) from `configuration`: either a release
/// text, or the full form where a backslash opens the text and closes each of
/// sysname, nodename, release, version, machine, domainname and the
/// hexadecimal hwcap. Reports a malformed full form as an error and returns
/// -1; returns 0 otherwise.
int parse_utsname(KompatConfig *config, const char *configuration);

/// Extension callback of option -k: parses its configuration on
/// EXTENSION_INIT (0, or -1 on failure) and does nothing for other events.
int kompat_callback(Extension *extension, ExtensionEventKind event, intptr_t data1, intptr_t data2);

#endif
