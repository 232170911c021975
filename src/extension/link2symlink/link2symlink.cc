#include "extension/link2symlink/link2symlink.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "path/f2fs-bug.h"
#include "path/primitives.h"
#include "platform/realpath.h"
#include "tracee/tracee.h"

char *env_GORVE_L2S_DIR = nullptr;

namespace {

/// Reads the target text of the symbolic link `path` into `text`. False
/// when `path` is no symbolic link or the text does not fit with its NUL.
bool read_link_text(const char *path, char (&text)[PATH_MAX])
{
	const ssize_t length = readlink(path, text, sizeof(text));
	if (length < 0 || static_cast<size_t>(length) >= sizeof(text))
		return false;
	text[length] = '\0';
	return true;
}

/// The path that the link text `text` of the link `link` designates: the
/// text itself when absolute, else the text after the link's directory.
/// False when the result does not fit.
bool resolve_link_text(char (&result)[PATH_MAX], const char *link, const char *text)
{
	// The link's directory with the slashes after it, as written: the text
	// up to its last component.
	const size_t prefix = text[0] == '/' ? 0 : split_last_component(link).component_start;
	const size_t length = strlen(text);
	if (prefix + length >= PATH_MAX)
		return false;
	memmove(result, link, prefix);
	memcpy(result + prefix, text, length + 1);
	return true;
}

void follow_chain(Extension *extension, char *path)
{
	const Tracee *tracee = extension_tracee(extension);
	const int verbose = tracee != nullptr ? tracee->verbose : F2FS_REPORT_ALL;
	if (should_skip_file_access_due_to_f2fs_bug(verbose, path))
		return;

	char first_text[PATH_MAX];
	if (!read_link_text(path, first_text))
		return;
	if (link_chain_intermediate_at(first_text, strlen(first_text)) < 0)
		return;

	char intermediate[PATH_MAX];
	char second_text[PATH_MAX];
	char data[PATH_MAX];
	if (!resolve_link_text(intermediate, path, first_text) ||
	    !read_link_text(intermediate, second_text) ||
	    !resolve_link_text(data, intermediate, second_text))
		return;

	if (access(data, F_OK) != 0)
		return;

	strcpy(path, data);
}

} // namespace

int link2symlink_callback(Extension *extension, ExtensionEventKind event, intptr_t data1, intptr_t)
{
	switch (event) {
	case EXTENSION_INIT:
		if (const char *directory = getenv("GORVE_L2S_DIR")) {
			// Nothing else holds the earlier value.
			free(env_GORVE_L2S_DIR);
			env_GORVE_L2S_DIR = trimmed_realpath(directory, nullptr);
		}
		return 0;

	case TRANSLATION_END:
		follow_chain(extension, reinterpret_cast<char *>(data1));
		return 0;

	case TRANSLATION_START:
	case HOST_COMPONENT:
	case EXTENSION_RELEASE:
		return 0;
	}
	return 0;
}
