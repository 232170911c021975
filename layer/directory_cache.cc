#include "layer/directory_cache.h"

#include <linux/fcntl.h>

#include <cstdint>

#include "layer/host_stat.h"
#include "layer/rt.h"

namespace {

struct Identity {
	uint64_t device;
	uint64_t inode;
};

struct Entry {
	uint32_t busy; ///< 1 while a caller reads or writes the entry.
	bool used;
	Identity identity;
	char directory[DIRECTORY_CACHE_TEXT_MAX];
	char lexical_host[DIRECTORY_CACHE_TEXT_MAX];
	char canonical[DIRECTORY_CACHE_TEXT_MAX];
};

Entry g_entries[DIRECTORY_CACHE_ENTRIES];

static_assert((DIRECTORY_CACHE_ENTRIES & (DIRECTORY_CACHE_ENTRIES - 1)) == 0);

Entry &entry_for(const char *directory, size_t length)
{
	uint32_t hash = 2166136261u;
	for (size_t i = 0; i < length; i++) {
		hash ^= static_cast<unsigned char>(directory[i]);
		hash *= 16777619u;
	}
	return g_entries[hash & (DIRECTORY_CACHE_ENTRIES - 1)];
}

bool take(Entry &entry)
{
	return __atomic_exchange_n(&entry.busy, 1u, __ATOMIC_ACQUIRE) == 0;
}

void give(Entry &entry)
{
	__atomic_store_n(&entry.busy, 0u, __ATOMIC_RELEASE);
}

/// The identity of the directory that the kernel finds at `host_path`,
/// every link followed; false when there is none.
bool directory_at(const char *host_path, Identity *identity)
{
	rt::FileStatus status;
	if (host_stat(AT_FDCWD, host_path, 0, &status) < 0 || (status.mode & 0170000) != 0040000)
		return false;
	identity->device = status.device;
	identity->inode = status.inode;
	return true;
}

bool same_identity(const Identity &a, const Identity &b)
{
	return a.device == b.device && a.inode == b.inode;
}

} // namespace

bool directory_cache_find(const char *directory, char canonical[DIRECTORY_CACHE_TEXT_MAX])
{
	const size_t length = rt::text_length(directory);
	if (length >= DIRECTORY_CACHE_TEXT_MAX)
		return false;
	Entry &entry = entry_for(directory, length);
	if (!take(entry))
		return false;
	char lexical_host[DIRECTORY_CACHE_TEXT_MAX];
	Identity kept = {};
	const bool found = entry.used && rt::same_text(entry.directory, directory);
	if (found) {
		rt::copy_bytes(lexical_host, entry.lexical_host, DIRECTORY_CACHE_TEXT_MAX);
		rt::copy_bytes(canonical, entry.canonical, DIRECTORY_CACHE_TEXT_MAX);
		kept = entry.identity;
	}
	give(entry);
	Identity now;
	return found && directory_at(lexical_host, &now) && same_identity(now, kept);
}

void directory_cache_keep(const char *directory, const char *lexical_host, const char *canonical,
                          const char *canonical_host)
{
	const size_t lengths[] = { rt::text_length(directory), rt::text_length(lexical_host),
		                       rt::text_length(canonical) };
	for (const size_t length : lengths) {
		if (length >= DIRECTORY_CACHE_TEXT_MAX)
			return;
	}
	Identity there;
	if (!directory_at(lexical_host, &there))
		return;
	if (!rt::same_text(lexical_host, canonical_host)) {
		Identity walked;
		if (!directory_at(canonical_host, &walked) || !same_identity(walked, there))
			return;
	}
	Entry &entry = entry_for(directory, lengths[0]);
	if (!take(entry))
		return;
	rt::copy_bytes(entry.directory, directory, lengths[0] + 1);
	rt::copy_bytes(entry.lexical_host, lexical_host, lengths[1] + 1);
	rt::copy_bytes(entry.canonical, canonical, lengths[2] + 1);
	entry.identity = there;
	entry.used = true;
	give(entry);
}

void directory_cache_clear()
{
	for (Entry &entry : g_entries) {
		while (!take(entry)) {
		}
		entry.used = false;
		give(entry);
	}
}
