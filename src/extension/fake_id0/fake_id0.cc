#include "extension/fake_id0/fake_id0.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <talloc.h>
#include <unistd.h>

#include <cstring>

#include "lib/strtonum.h"
#include "path/f2fs-bug.h"
#include "path/journal.h"
#include "platform/device_calls.h"
#include "tracee/tracee.h"

namespace {

/// A "uid" or "gid" part: its base-10 value on the target, or `fallback`
/// when it does not fit a signed 32-bit number. Text without digits is 0.
uint32_t parse_id(const char *text, uint32_t fallback)
{
	bool out_of_range = false;
	const int32_t value = strtol32(text, nullptr, 10, &out_of_range);
	return out_of_range ? fallback : static_cast<uint32_t>(value);
}

int initialize(Extension *extension, const char *configuration)
{
	if (configuration == nullptr)
		return -1;

	const uint32_t uid = parse_id(configuration, getuid());
	const char *colon = strchr(configuration, ':');
	const uint32_t gid = colon != nullptr ? parse_id(colon + 1, getgid()) : getgid();

	auto *config = talloc_zero(extension, FakeId0Config);
	if (config == nullptr)
		return -1;
	talloc_set_name_const(config, "Config");
	extension->config = config;

	config->ruid = config->euid = config->suid = config->fsuid = uid;
	config->rgid = config->egid = config->sgid = config->fsgid = gid;
	config->umask = 022;
	return 0;
}

/// The mode a host file gets while the fake root uses it: readable and
/// writable by its owner, and searchable for a directory. The set-user-id,
/// set-group-id and sticky bits are kept.
mode_t widened(mode_t mode)
{
	const mode_t owner = S_ISDIR(mode) ? 0700 : 0600;
	return owner | (mode & 07177);
}

void widen_mode(Extension *extension, const char *path)
{
	const auto *config = static_cast<const FakeId0Config *>(
		_talloc_get_type_abort(extension->config, "Config", __location__));
	if (config->euid != 0)
		return;

	Tracee *tracee = extension_tracee(extension);
	if (should_skip_file_access_due_to_f2fs_bug(tracee->verbose, path))
		return;

	// A symbolic link is never followed: what it leads to may lie anywhere
	// on the host. Canonicalization offers the link's target as a component
	// of its own, seen from inside the guest view, and it is widened then.
	struct stat status;
	if (device_lstat(path, &status) != 0 || S_ISLNK(status.st_mode))
		return;

	// An entry whose mode looks right may still be one that another launch
	// widened: this one then relies on that change too.
	if (widened(status.st_mode) == (status.st_mode & 07777) &&
	    !journal_may_share(status.st_dev, status.st_ino, status.st_mode))
		return;

	// The change is journalled first and made through a descriptor reached
	// without following a link at any component.
	if (journal_change_mode(path, widened) != 1)
		return;

	auto *node = talloc_zero(tracee->ctx, ModifiedNode);
	if (node == nullptr) {
		(void)journal_release(Change::MODE, path);
		return;
	}
	node->mode = static_cast<uint16_t>(status.st_mode);
	node->path = talloc_strdup(node, path);
	if (node->path == nullptr) {
		talloc_free(node);
		(void)journal_release(Change::MODE, path);
		return;
	}
	talloc_set_destructor(node, restore_mode);
}

/// The ModifiedNode children of a context, in the order talloc walks
/// them, up to a batch's worth: a walk must not free what it walks, and a
/// fixed batch needs no allocation (nor the C++ run-time) to collect them.
struct ModifiedBatch {
	static constexpr size_t CAPACITY = 64;
	void *nodes[CAPACITY];
	size_t count;
};

/// talloc_report_depth_cb step: collects the ModifiedNode children while
/// the batch has room.
void collect_modified_node(const void *pointer, int depth, int, int is_reference,
                           void *batch_pointer)
{
	auto *batch = static_cast<ModifiedBatch *>(batch_pointer);
	if (depth == 1 && is_reference == 0 && batch->count < ModifiedBatch::CAPACITY &&
	    strcmp(talloc_get_name(pointer), "ModifiedNode") == 0)
		batch->nodes[batch->count++] = const_cast<void *>(pointer);
}

} // namespace

int restore_mode(ModifiedNode *node)
{
	// The journal puts the mode back once nobody relies on the change,
	// and only while the file is still the one widened, with the mode
	// brisel gave it.
	(void)journal_release(Change::MODE, node->path);
	return 0;
}

void restore_modified_modes(Tracee *tracee)
{
	if (tracee == nullptr || tracee->ctx == nullptr)
		return;

	// talloc walks a context's children newest first: a file found inside
	// a directory was widened after it, and is put back before the
	// directory is narrowed again. Each walk starts again after the
	// batch freed, so the order holds across batches.
	// A node that talloc refuses to free (one with a reference) would be
	// found again: a batch that frees nothing ends the loop.
	ModifiedBatch batch;
	size_t freed;
	do {
		batch.count = 0;
		freed = 0;
		talloc_report_depth_cb(tracee->ctx, 0, 1, collect_modified_node, &batch);
		for (size_t i = 0; i < batch.count; i++)
			freed += talloc_free(batch.nodes[i]) == 0 ? 1 : 0;
	} while (batch.count == ModifiedBatch::CAPACITY && freed > 0);
}

int fake_id0_callback(Extension *extension, ExtensionEventKind event, intptr_t data1, intptr_t)
{
	switch (event) {
	case EXTENSION_INIT:
		return initialize(extension, reinterpret_cast<const char *>(data1));

	case HOST_COMPONENT:
		// Canonicalization goes on as if the extension were absent.
		widen_mode(extension, reinterpret_cast<const char *>(data1));
		return 0;

	case TRANSLATION_START:
	case TRANSLATION_END:
	case EXTENSION_RELEASE:
		return 0;
	}
	return 0;
}
