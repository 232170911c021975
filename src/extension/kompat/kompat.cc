/*
 * Builds the kernel identity that option -k presents. parse_utsname fills a KompatConfig in one of
 * two ways: from a bare release text laid over the running kernel's uname record, or from a full
 * record whose six fields and hexadecimal hwcap are each closed by a backslash.
 * kernel_release_number folds a dotted release into one number, for both the running and the
 * presented kernel. kompat_callback allocates the block on EXTENSION_INIT and hands it to
 * parse_utsname; every other event returns 0.
 */
#include "extension/kompat/kompat.h"

#include <sys/utsname.h>
#include <talloc.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "cli/note.h"
#include "lib/strtonum.h"

namespace {

/// Copies at most UTSNAME_FIELD_SIZE - 1 characters of `text` into `field`
/// and terminates it.
void set_field(char (&field)[UTSNAME_FIELD_SIZE], std::string_view text)
{
	// For example, a 70-character text keeps its first 64 characters, and the NUL goes at index
	// 64.
	const size_t length = std::min(text.size(), size_t{ UTSNAME_FIELD_SIZE - 1 });
	memcpy(field, text.data(), length);
	field[length] = '\0';
}

// Pairs a field's name for error messages with its member, so that the full form fills the fields
// in a loop.
struct FieldSlot {
	const char *name;
	char (KompatUtsname::*field)[UTSNAME_FIELD_SIZE];
};

// The order must match the order of the fields in the full-form text.
constexpr FieldSlot field_slots[] = {
	{ "sysname", &KompatUtsname::sysname }, { "nodename", &KompatUtsname::nodename },
	{ "release", &KompatUtsname::release }, { "version", &KompatUtsname::version },
	{ "machine", &KompatUtsname::machine }, { "domainname", &KompatUtsname::domainname },
};

void copy_host_utsname(KompatUtsname *to, const struct utsname &from)
{
	// The host's fields are NUL-terminated within their 65 bytes.
	set_field(to->sysname, from.sysname);
	set_field(to->nodename, from.nodename);
	set_field(to->release, from.release);
	set_field(to->version, from.version);
	set_field(to->machine, from.machine);
	set_field(to->domainname, from.domainname);
}

} // namespace

uint32_t kernel_release_number(const char *release)
{
	uint32_t parts[3] = { 0, 0, 0 };
	const char *cursor = release;
	for (uint32_t &part : parts) {
		char *end = nullptr;
		bool out_of_range = false;
		part = strtoul32(cursor, &end, 10, &out_of_range);
		// A part that is not there ends the reading: only a number read
		// and directly followed by '.' lets the next one be read.
		if (end == cursor || *end != '.')
			break;
		cursor = end + 1;
	}
	// For example, "4.19.113-x" reads 4, 19 and 113 and gives 262144 + 4864 + 113 = 267121; "5.4"
	// gives 328704.
	return parts[0] * 65536u + parts[1] * 256u + parts[2];
}

int parse_utsname(KompatConfig *config, const char *configuration)
{
	struct utsname host;
	const bool have_host = uname(&host) == 0;
	if (!have_host || getenv("GORVE_FORCE_KOMPAT") != nullptr)
		config->actual_release = 0;
	else
		config->actual_release = kernel_release_number(host.release);

	std::string_view text(configuration);
	if (!text.starts_with('\\')) {
		// Without the running kernel's record the other fields stay empty.
		if (have_host)
			copy_host_utsname(&config->utsname, host);
		set_field(config->utsname.release, text);
		// The short form carries no hardware feature word.
		config->hwcap = -1;
	} else {
		text.remove_prefix(1);
		for (const FieldSlot &slot : field_slots) {
			// Every field must be closed by a backslash; a missing one rejects the whole
			// configuration.
			const size_t backslash = text.find('\\');
			if (backslash == std::string_view::npos) {
				note(nullptr, ERROR, USER, "can't find %s field in '%s'", slot.name, configuration);
				return -1;
			}
			set_field(config->utsname.*slot.field, text.substr(0, backslash));
			text.remove_prefix(backslash + 1);
		}

		// `text` ends where `configuration` ends, so it is NUL-terminated.
		char *end = nullptr;
		bool out_of_range = false;
		const int32_t hwcap = strtol32(text.data(), &end, 16, &out_of_range);
		// A value out of range, or one not followed directly by a backslash, is refused.
		if (out_of_range || *end != '\\') {
			note(nullptr, ERROR, USER, "can't find hwcap field in '%s'", configuration);
			return -1;
		}
		config->hwcap = hwcap;
	}

	// Computed from whichever form filled the release field.
	config->virtual_release = kernel_release_number(config->utsname.release);
	return 0;
}

int kompat_callback(Extension *extension, ExtensionEventKind event, intptr_t data1, intptr_t)
{
	switch (event) {
	case EXTENSION_INIT: {
		const auto *configuration = reinterpret_cast<const char *>(data1);
		if (configuration == nullptr)
			return -1;

		auto *config = talloc_zero(extension, KompatConfig);
		if (config == nullptr)
			return -1;
		talloc_set_name_const(config, "Config");
		extension->config = config;

		return parse_utsname(config, configuration);
	}

	case TRANSLATION_START:
	case HOST_COMPONENT:
	case TRANSLATION_END:
	case EXTENSION_RELEASE:
		return 0;
	}
	// Reached only for an event value outside the listed kinds.
	return 0;
}
