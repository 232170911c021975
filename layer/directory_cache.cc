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
	/// Where the canonical path and the host path begin in `text`, which
	/// holds the directory first: three texts, each with its NUL.
	uint16_t canonical_at;
	uint16_t host_at;
	char text[DIRECTORY_CACHE_ENTRY_TEXT];
};

/// Many more index slots than entries, so that two directories in use at
/// once seldom share one; each holds an entry's number plus one, or 0. A
/// slot may name an entry that has been given to another directory since:
/// the text, compared, tells.
constexpr size_t INDEX_SIZE = 512;
static_assert((INDEX_SIZE & (INDEX_SIZE - 1)) == 0 && DIRECTORY_CACHE_ENTRIES < 256);

uint8_t g_index[INDEX_SIZE];
Entry g_entries[DIRECTORY_CACHE_ENTRIES];
/// The entries given out so far: the next one is this, modulo their count.
uint32_t g_given;

uint8_t &index_for(const char *directory, size_t length)
{
	uint32_t hash = 2166136261u;
	for (size_t i = 0; i < length; i++) {
		hash ^= static_cast<unsigned char>(directory[i]);
		hash *= 16777619u;
	}
	return g_index[hash & (INDEX_SIZE - 1)];
}

bool take(Entry &entry)
{
	return __atomic_exchange_n(&entry.busy, 1u, __ATOMIC_ACQUIRE) == 0;
}

void give(Entry &entry)
{
	__atomic_store_n(&entry.busy, 0u, __ATOMIC_RELEASE);
}

/// The entry that index slot `slot` names, or nullptr.
Entry *entry_of(const uint8_t &slot)
{
	const uint8_t number = __atomic_load_n(&slot, __ATOMIC_RELAXED);
	return number == 0 || number > DIRECTORY_CACHE_ENTRIES ? nullptr : &g_entries[number - 1];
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
	Entry *entry = entry_of(index_for(directory, length));
	if (entry == nullptr || !take(*entry))
		return false;
	char host[DIRECTORY_CACHE_ENTRY_TEXT];
	Identity kept = {};
	const bool found = entry->used && rt::same_text(entry->text, directory);
	if (found) {
		rt::copy_bytes(host, entry->text + entry->host_at,
		               DIRECTORY_CACHE_ENTRY_TEXT - entry->host_at);
		rt::copy_bytes(canonical, entry->text + entry->canonical_at,
		               entry->host_at - entry->canonical_at);
		kept = entry->identity;
	}
	give(*entry);
	Identity now;
	return found && directory_at(host, &now) && same_identity(now, kept);
}

void directory_cache_keep(const char *directory, const char *lexical_host, const char *canonical,
                          const char *canonical_host)
{
	const size_t length = rt::text_length(directory);
	const size_t canonical_length = rt::text_length(canonical);
	const size_t host_length = rt::text_length(lexical_host);
	if (length >= DIRECTORY_CACHE_TEXT_MAX || canonical_length >= DIRECTORY_CACHE_TEXT_MAX ||
	    length + canonical_length + host_length + 3 > DIRECTORY_CACHE_ENTRY_TEXT)
		return;
	Identity there;
	if (!directory_at(lexical_host, &there))
		return;
	if (!rt::same_text(lexical_host, canonical_host)) {
		Identity walked;
		if (!directory_at(canonical_host, &walked) || !same_identity(walked, there))
			return;
	}
	// The directory's own entry when the index still names it, else the
	// next one in turn.
	uint8_t &slot = index_for(directory, length);
	Entry *entry = entry_of(slot);
	if (entry == nullptr || !take(*entry)) {
		entry = nullptr;
	} else if (!entry->used || !rt::same_text(entry->text, directory)) {
		give(*entry);
		entry = nullptr;
	}
	if (entry == nullptr) {
		const uint32_t number = __atomic_fetch_add(&g_given, 1u, __ATOMIC_RELAXED) %
		                        DIRECTORY_CACHE_ENTRIES;
		entry = &g_entries[number];
		if (!take(*entry))
			return;
		__atomic_store_n(&slot, static_cast<uint8_t>(number + 1), __ATOMIC_RELAXED);
	}
	entry->canonical_at = static_cast<uint16_t>(length + 1);
	entry->host_at = static_cast<uint16_t>(length + 1 + canonical_length + 1);
	rt::copy_bytes(entry->text, directory, length + 1);
	rt::copy_bytes(entry->text + entry->canonical_at, canonical, canonical_length + 1);
	rt::copy_bytes(entry->text + entry->host_at, lexical_host, host_length + 1);
	entry->identity = there;
	entry->used = true;
	give(*entry);
}

void directory_cache_clear()
{
	for (Entry &entry : g_entries) {
		while (!take(entry)) {
		}
		entry.used = false;
		give(entry);
	}
	for (uint8_t &slot : g_index)
		__atomic_store_n(&slot, 0, __ATOMIC_RELAXED);
}
