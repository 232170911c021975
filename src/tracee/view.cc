/*
 * Turns the launcher's setup of a tracee into the byte view the layer loader reads. collect_view
 * fills a ViewSource from the tracee, its bindings and its attached extensions, borrowing their
 * strings or copying them under `context`; build_view then writes a 16-byte header (magic,
 * version, total size, record count) and a sequence of records, each a tag word, a length word,
 * its payload and zero padding to a multiple of four bytes. ViewWriter keeps only the first error,
 * so build_view writes every record unconditionally and checks its status once at the end. The
 * ViewSource must stay alive until build_view has run, since it holds pointers into the tracee and
 * `context`.
 */
#include "tracee/view.h"

#include <talloc.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "contract/integers.h"
#include "contract/view.h"
#include "extension/extension.h"
#include "extension/fake_id0/fake_id0.h"
#include "extension/fix_symlink_size/fix_symlink_size.h"
#include "extension/hidden_files/hidden_files.h"
#include "extension/kompat/kompat.h"
#include "extension/link2symlink/link2symlink.h"
#include "extension/memfd/memfd.h"
#include "extension/mute_setxid/mute_setxid.h"
#include "extension/port_switch/port_switch.h"
#include "extension/tcsetsf2tcsets/tcsetsf2tcsets.h"
#include "path/binding.h"
#include "path/path.h"
#include "path/temp.h"
#include "tracee/tracee.h"

// The kompat record copies each utsname field into a buffer of VIEW_UTSNAME_FIELD bytes, so both
// widths must agree.
static_assert(VIEW_UTSNAME_FIELD == UTSNAME_FIELD_SIZE);
static_assert(VIEW_TEXT_MAX == PATH_MAX);

namespace {

/// Appends to a talloc buffer that grows as needed; the first failure is
/// kept and every later append does nothing.
class ViewWriter {
public:
	explicit ViewWriter(void *context) : context_(context) {}

	[[nodiscard]] int status() const { return status_; }
	[[nodiscard]] size_t size() const { return size_; }
	uint8_t *take()
	{
		uint8_t *bytes = bytes_;
		bytes_ = nullptr;
		return bytes;
	}
	// Frees the buffer unless take() has detached it, so a failed build leaves nothing allocated
	// under the context.
	~ViewWriter() { talloc_free(bytes_); }

	void word(uint32_t value)
	{
		uint8_t *at = grow(4);
		if (at != nullptr)
			store_le32(at, value);
	}
	// Patches bytes already reserved by grow; `offset` must lie below the current size. After a
	// failure the buffer may be missing or short, so nothing is written.
	void word_at(size_t offset, uint32_t value)
	{
		if (status_ == 0)
			store_le32(bytes_ + offset, value);
	}
	void raw(const void *data, size_t length)
	{
		uint8_t *at = grow(length);
		if (at != nullptr && length > 0)
			memcpy(at, data, length);
	}
	/// A text with its NUL; `absolute`: it must begin with '/'.
	void text(const char *value, bool absolute)
	{
		if (value == nullptr)
			value = "";
		const size_t length = strnlen(value, VIEW_TEXT_MAX);
		// With a limit of 4096, a text of 4095 characters plus its NUL fits, while one of 4096 or
		// more fails.
		if (length + 1 > VIEW_TEXT_MAX)
			fail(-ENAMETOOLONG);
		else if (absolute && value[0] != '/')
			fail(-EINVAL);
		else
			raw(value, length + 1);
	}

	/// Opens a record of `tag`; end_record sets its length and pads it.
	size_t begin_record(ViewTag tag)
	{
		word(tag);
		// The offset of the length word, not of the tag, is what end_record needs.
		const size_t at = size_;
		word(0);
		records_++;
		return at;
	}
	void end_record(size_t length_offset)
	{
		// The length counts the payload only. Example: a record begun at size 16 has its length
		// word at 20; a payload "/a" with its NUL brings the size to 27, so the length is 27 - 20
		// - 4 = 3, and one padding byte brings the size to 28.
		const size_t length = size_ - length_offset - 4;
		word_at(length_offset, static_cast<uint32_t>(length));
		const size_t padding = (4 - length % 4) % 4;
		uint8_t *at = grow(padding);
		if (at != nullptr && padding > 0)
			memset(at, 0, padding);
	}
	[[nodiscard]] uint32_t records() const { return records_; }

	void fail(int status)
	{
		if (status_ == 0)
			status_ = status;
	}

private:
	uint8_t *grow(size_t length)
	{
		if (status_ != 0)
			return nullptr;
		// Written as a subtraction because size_ never exceeds VIEW_MAX_SIZE, so adding `length`
		// first could wrap around.
		if (length > VIEW_MAX_SIZE - size_) {
			fail(-EMSGSIZE);
			return nullptr;
		}
		if (size_ + length > capacity_) {
			// Starts at 4096 bytes and doubles until the request fits: needing 10000 bytes gives
			// 16384.
			size_t capacity = capacity_ == 0 ? 4096 : capacity_;
			while (capacity < size_ + length)
				capacity *= 2;
			auto *bytes = talloc_realloc(context_, bytes_, uint8_t, capacity);
			if (bytes == nullptr) {
				fail(-ENOMEM);
				return nullptr;
			}
			bytes_ = bytes;
			capacity_ = capacity;
		}
		uint8_t *at = bytes_ + size_;
		size_ += length;
		return at;
	}

	void *context_;
	uint8_t *bytes_ = nullptr;
	size_t size_ = 0;
	size_t capacity_ = 0;
	uint32_t records_ = 0;
	int status_ = 0;
};

void text_record(ViewWriter *writer, ViewTag tag, const char *value, bool absolute)
{
	const size_t at = writer->begin_record(tag);
	writer->text(value, absolute);
	writer->end_record(at);
}

void empty_record(ViewWriter *writer, ViewTag tag)
{
	writer->end_record(writer->begin_record(tag));
}

/// The configuration block of the newest extension with `callback`, or
/// nullptr; `attached` tells whether there is one at all.
const void *extension_config(const Tracee *tracee, ExtensionCallback callback, bool *attached)
{
	const Extension *extension = get_extension(tracee, callback);
	*attached = extension != nullptr;
	return extension != nullptr ? extension->config : nullptr;
}

/// Copies the list of `side` into a new array under `context`.
int copy_bindings(const Tracee *tracee, void *context, Side side, const ViewBindingSource **array,
                  uint32_t *count)
{
	const Bindings *list = binding_list(tracee, side);
	const size_t members = list != nullptr ? list->count : 0;
	// A list above the limit is refused before anything is allocated.
	if (members > VIEW_MAX_BINDINGS)
		return -E2BIG;
	// An empty list still gets a one-slot array, with a count of 0.
	auto *entries = talloc_array(context, ViewBindingSource, members > 0 ? members : 1);
	if (entries == nullptr)
		return -ENOMEM;
	size_t index = 0;
	// Stopping at `members` keeps the copy inside the array even if the walk yields more bindings
	// than the list's count.
	for (const Binding *binding = first_binding(list); binding != nullptr && index < members;
	     binding = next_binding(list, binding))
		entries[index++] = ViewBindingSource{ binding->host.path, binding->guest.path };
	*array = entries;
	*count = static_cast<uint32_t>(index);
	return 0;
}

} // namespace

int build_view(void *context, const ViewSource &source, uint8_t **bytes, size_t *size)
{
	ViewWriter writer(context);
	// The size and record-count words are placeholders, filled in at offsets 8 and 12 once every
	// record has been written.
	writer.word(VIEW_MAGIC);
	writer.word(VIEW_VERSION);
	writer.word(0); // size
	writer.word(0); // records

	text_record(&writer, VIEW_ROOT, source.root, true);
	size_t at = writer.begin_record(VIEW_CWD);
	writer.text(source.cwd_guest, true);
	writer.text(source.cwd_host, true);
	writer.end_record(at);
	text_record(&writer, VIEW_LAYER, source.layer, false);
	if (source.glue != nullptr)
		text_record(&writer, VIEW_GLUE, source.glue, true);
	// Side 0 is the guest-sorted list and side 1 the host-sorted one, matching the order in which
	// collect_view copies them; each entry is written host path first. An oversized count only
	// sets the error, and every later write does nothing.
	for (int side = 0; side < 2; side++) {
		if (source.binding_count[side] > VIEW_MAX_BINDINGS)
			writer.fail(-E2BIG);
		at = writer.begin_record(side == 0 ? VIEW_BINDINGS_GUEST : VIEW_BINDINGS_HOST);
		writer.word(source.binding_count[side]);
		for (uint32_t i = 0; i < source.binding_count[side]; i++) {
			writer.text(source.bindings[side][i].host, true);
			writer.text(source.bindings[side][i].guest, true);
		}
		writer.end_record(at);
	}
	if (source.temp != nullptr)
		text_record(&writer, VIEW_TEMP, source.temp, true);

	if (source.kompat != nullptr) {
		const KompatConfig &kompat = *source.kompat;
		at = writer.begin_record(VIEW_KOMPAT);
		writer.word(kompat.actual_release);
		writer.word(kompat.virtual_release);
		writer.word(static_cast<uint32_t>(kompat.hwcap));
		const char *fields[] = { kompat.utsname.sysname, kompat.utsname.nodename,
			                     kompat.utsname.release, kompat.utsname.version,
			                     kompat.utsname.machine, kompat.utsname.domainname };
		for (const char *field : fields) {
			// Each field holds its NUL within its 65 bytes, as in the record;
			// what follows the NUL is sent as zero bytes.
			char copy[VIEW_UTSNAME_FIELD] = {};
			// Copying at most 64 characters into the zeroed buffer keeps its last byte a NUL, so a
			// longer field is cut short.
			strncpy(copy, field, sizeof(copy) - 1);
			writer.raw(copy, sizeof(copy));
		}
		writer.end_record(at);
	}
	if (source.identity != nullptr) {
		const FakeId0Config &id = *source.identity;
		at = writer.begin_record(VIEW_FAKE_ID);
		for (uint32_t value :
		     { id.ruid, id.euid, id.suid, id.fsuid, id.rgid, id.egid, id.sgid, id.fsgid })
			writer.word(value);
		writer.word(id.umask);
		writer.end_record(at);
	}
	if (source.has_link2symlink)
		text_record(&writer, VIEW_LINK2SYMLINK, source.link2symlink_dir, false);
	if (source.has_hidden_files)
		empty_record(&writer, VIEW_HIDDEN_FILES);
	if (source.has_fix_symlink_size)
		empty_record(&writer, VIEW_FIX_SYMLINK_SIZE);
	if (source.has_mute_setxid)
		empty_record(&writer, VIEW_MUTE_SETXID);
	if (source.has_tcsetsf2tcsets) {
		at = writer.begin_record(VIEW_TCSETSF2TCSETS);
		writer.word(source.tcsets_request);
		writer.end_record(at);
	}
	if (source.has_memfd)
		text_record(&writer, VIEW_MEMFD, source.memfd_pattern, false);
	if (source.has_port_switch)
		empty_record(&writer, VIEW_PORT_SWITCH);

	// These run before the status test; after a failure they do nothing, and the writer's
	// destructor frees the partial buffer.
	writer.word_at(8, static_cast<uint32_t>(writer.size()));
	writer.word_at(12, writer.records());
	if (writer.status() < 0)
		return writer.status();
	*size = writer.size();
	*bytes = writer.take();
	return 0;
}

int collect_view(Tracee *tracee, void *context, const char *layer_directory, ViewSource *source)
{
	*source = ViewSource{};
	// Root, guest cwd and glue are borrowed from the tracee, not copied.
	source->root = get_root(tracee);
	source->cwd_guest = tracee->fs->cwd;
	source->layer = layer_directory;
	source->glue = tracee->glue;
	if (source->root == nullptr || source->cwd_guest == nullptr)
		return -EINVAL;

	char cwd_host[PATH_MAX];
	// Only the host form of the working directory is copied under `context`, because `cwd_host` is
	// a local buffer.
	int status = translate_path(tracee, cwd_host, source->cwd_guest, true);
	if (status < 0)
		return status;
	chop_finality(cwd_host);
	source->cwd_host = talloc_strdup(context, cwd_host);
	if (source->cwd_host == nullptr)
		return -ENOMEM;

	// The guest list goes into slot 0 and the host list into slot 1; the host list is copied only
	// if the guest copy succeeded.
	status = copy_bindings(tracee, context, GUEST, &source->bindings[0], &source->binding_count[0]);
	if (status == 0)
		status = copy_bindings(tracee, context, HOST, &source->bindings[1],
		                       &source->binding_count[1]);
	if (status < 0)
		return status;

	bool attached = false;
	// The `attached` flag is not used here: a null config pointer already means the extension is
	// absent, and build_view then writes no record.
	source->kompat = static_cast<const KompatConfig *>(
		extension_config(tracee, kompat_callback, &attached));
	source->identity = static_cast<const FakeId0Config *>(
		extension_config(tracee, fake_id0_callback, &attached));
	// A faked root's loader widens modes, journalled where the launcher's
	// own changes are. A base that could not be resolved (relative, or
	// too long) is not sent: the loader then widens nothing.
	const char *temp = source->identity != nullptr ? get_temp_directory() : nullptr;
	// The temporary directory is sent only for a faked identity, and only when it is absolute and
	// shorter than the text limit.
	if (temp != nullptr && temp[0] == '/' && strlen(temp) < VIEW_TEXT_MAX)
		source->temp = temp;
	(void)extension_config(tracee, link2symlink_callback, &source->has_link2symlink);
	// These globals are copied whether or not the extension is attached; build_view reads them
	// only when the matching flag is set.
	source->link2symlink_dir = env_GORVE_L2S_DIR;
	(void)extension_config(tracee, hidden_files_callback, &source->has_hidden_files);
	(void)extension_config(tracee, fix_symlink_size_callback, &source->has_fix_symlink_size);
	(void)extension_config(tracee, mute_setxid_callback, &source->has_mute_setxid);
	(void)extension_config(tracee, tcsetsf2tcsets_callback, &source->has_tcsetsf2tcsets);
	// The request word is written only inside the tcsetsf2tcsets record, so it matters only when
	// that flag is set.
	source->tcsets_request = subst_cmd;
	const auto *memfd = static_cast<const MemfdConfig *>(
		extension_config(tracee, memfd_callback, &source->has_memfd));
	source->memfd_pattern = memfd != nullptr ? memfd->pattern : nullptr;
	(void)extension_config(tracee, port_switch_callback, &source->has_port_switch);
	return 0;
}
