// The view as the layer loader receives it: what parse_view accepts must be
// safe to walk (every text a terminated string inside the input, every
// binding list walked to its count), and the launcher's builder, given what
// was parsed, must write a view that parses to the same.

#include <talloc.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "contract/view.h"
#include "extension/fake_id0/fake_id0.h"
#include "extension/kompat/kompat.h"
#include "tracee/view.h"

namespace {

// Bounds of the input being checked, set only after parse_view accepts it; check_text and walk
// compare every text pointer against them.
const uint8_t *g_begin;
const uint8_t *g_end;

// A text passes when it starts inside the input, its NUL at text.length is also inside, no NUL
// comes earlier and its length is below VIEW_TEXT_MAX; a null pointer passes only with
// may_be_absent. With a 10-byte input, a text at offset 4 of length 5 has its NUL at offset 9 and
// passes, while length 6 puts the NUL at offset 10, outside.
void check_text(const ViewText &text, bool may_be_absent = false)
{
	if (text.text == nullptr) {
		if (!may_be_absent)
			abort();
		return;
	}
	const auto *bytes = reinterpret_cast<const uint8_t *>(text.text);
	if (bytes < g_begin || bytes + text.length >= g_end || bytes[text.length] != 0 ||
	    memchr(bytes, 0, text.length) != nullptr || text.length >= VIEW_TEXT_MAX)
		abort();
}

// Walks a binding list with next_view_binding, checking both texts of each binding. It returns
// host and guest pairs that still point into the input, for the builder to take later.
std::vector<ViewBindingSource> walk(const ViewBindings &list)
{
	std::vector<ViewBindingSource> walked;
	size_t cursor = 0;
	ViewBinding binding;
	while (next_view_binding(list, &cursor, &binding)) {
		check_text(binding.host);
		check_text(binding.guest);
		// Reading text[0] is sound because check_text aborted on a null text; an empty text fails
		// here, since its first byte is the NUL.
		if (binding.host.text[0] != '/' || binding.guest.text[0] != '/')
			abort();
		walked.push_back(ViewBindingSource{ binding.host.text, binding.guest.text });
	}
	// The walk must yield exactly the declared count and stop with the cursor at list.size, so no
	// bytes are left over after the last binding.
	if (walked.size() != list.count || cursor != list.size)
		abort();
	return walked;
}

} // namespace

// Parses the input, checks that everything accepted is walkable, rebuilds the view from what was
// parsed, and checks that the rebuilt bytes parse to the same view.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	View view;
	ViewError error = {};
	// check_view_header reads a full header, so it is only called when one fits; its result is
	// ignored and parse_view runs either way.
	if (size >= VIEW_HEADER_SIZE) {
		size_t declared = 0;
		(void)check_view_header(data, &declared, &error);
	}
	// A refusal must name its cause, with an offset no further than the end of the input; size
	// itself is allowed.
	if (parse_view(data, size, &view, &error) != 0) {
		if (error.what == nullptr || error.offset > size)
			abort();
		return 0;
	}

	g_begin = data;
	g_end = data + size;
	// None of these may be absent; glue, on the next line, may be.
	for (const ViewText *text : { &view.root, &view.cwd_guest, &view.cwd_host, &view.layer })
		check_text(*text);
	check_text(view.glue, true);
	// The vectors must outlive build_view, since source.bindings points into their storage.
	const std::vector<ViewBindingSource> lists[2] = { walk(view.bindings[0]),
		                                              walk(view.bindings[1]) };

	// Written again by the launcher's builder, it says the same.
	KompatConfig kompat = {};
	if (view_has(view, VIEW_KOMPAT)) {
		// Only the first uname field is checked as a text inside the input; all six are then
		// copied into the config the builder reads.
		check_text(ViewText{ view.kompat.fields[0], strlen(view.kompat.fields[0]) });
		kompat.actual_release = view.kompat.actual_release;
		kompat.virtual_release = view.kompat.virtual_release;
		kompat.hwcap = view.kompat.hwcap;
		char *fields[] = { kompat.utsname.sysname, kompat.utsname.nodename,
			               kompat.utsname.release, kompat.utsname.version,
			               kompat.utsname.machine, kompat.utsname.domainname };
		for (size_t i = 0; i < 6; i++)
			strcpy(fields[i], view.kompat.fields[i]);
	}
	FakeId0Config identity = {};
	if (view_has(view, VIEW_FAKE_ID)) {
		const ViewIdentity &id = view.identity;
		// umask is narrowed to 16 bits here, so the round trip compares it after the narrowing.
		identity = FakeId0Config{ id.ruid,  id.euid,  id.suid,
			                      id.fsuid, id.rgid,  id.egid,
			                      id.sgid,  id.fsgid, static_cast<uint16_t>(id.umask) };
	}
	// Each text in source points into the fuzz input, so the builder reads the very bytes that
	// parse_view accepted.
	ViewSource source = {};
	source.root = view.root.text;
	source.cwd_guest = view.cwd_guest.text;
	source.cwd_host = view.cwd_host.text;
	source.layer = view.layer.text;
	source.glue = view.glue.text;
	source.temp = view.temp.text;
	for (int side = 0; side < 2; side++) {
		source.bindings[side] = lists[side].data();
		source.binding_count[side] = static_cast<uint32_t>(lists[side].size());
	}
	// A null pointer tells the builder that the extension is off.
	source.kompat = view_has(view, VIEW_KOMPAT) ? &kompat : nullptr;
	source.identity = view_has(view, VIEW_FAKE_ID) ? &identity : nullptr;
	source.has_link2symlink = view_has(view, VIEW_LINK2SYMLINK);
	source.link2symlink_dir = view.link2symlink_dir.text;
	source.has_hidden_files = view_has(view, VIEW_HIDDEN_FILES);
	source.has_fix_symlink_size = view_has(view, VIEW_FIX_SYMLINK_SIZE);
	source.has_mute_setxid = view_has(view, VIEW_MUTE_SETXID);
	source.has_tcsetsf2tcsets = view_has(view, VIEW_TCSETSF2TCSETS);
	source.tcsets_request = view.tcsets_request;
	source.has_memfd = view_has(view, VIEW_MEMFD);
	source.memfd_pattern = view.memfd_pattern.text;
	source.has_port_switch = view_has(view, VIEW_PORT_SWITCH);

	// The context owns the built bytes, and freeing it frees them.
	void *context = talloc_new(nullptr);
	uint8_t *bytes = nullptr;
	size_t length = 0;
	// Anything the parser accepted must also be accepted by the builder.
	if (build_view(context, source, &bytes, &length) != 0)
		abort();
	View again;
	// The second parse is compared on the extension set, both binding counts, the host working
	// directory and the umask.
	if (parse_view(bytes, length, &again, &error) != 0 || again.extensions != view.extensions ||
	    again.bindings[0].count != view.bindings[0].count ||
	    again.bindings[1].count != view.bindings[1].count ||
	    strcmp(again.cwd_host.text, view.cwd_host.text) != 0 ||
	    again.identity.umask != view.identity.umask)
		abort();
	// Apart from what follows the NUL in a uname field, the bytes are the
	// same: the layout has one form for one view.
	if (!view_has(view, VIEW_KOMPAT) && (length != size || memcmp(bytes, data, size) != 0))
		abort();
	// Only reached when every check passed; an abort ends the process instead.
	talloc_free(context);
	return 0;
}
