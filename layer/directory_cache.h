#ifndef BRISEL_LAYER_DIRECTORY_CACHE_H
#define BRISEL_LAYER_DIRECTORY_CACHE_H

#include <cstddef>

// The guest directories that the program's calls went through lately, so
// that a path in one of them is not walked component by component on every
// call (ls -l makes three calls for each file of a directory, all with the
// same directory before the name).
//
// An entry keeps a directory as the program wrote it (its lexical guest
// path, without "." or ".."), the canonical guest path that the walk gave,
// the host path that the lexical one maps to without any walk, and the
// identity (device, inode) of the directory that the kernel found there.
// An entry is only kept when the kernel, following the links of that host
// path itself, reaches the directory that the walk reached. It is used again
// only while the kernel still reaches that same directory: a component that
// became a link elsewhere, a directory moved or replaced, all show as
// another identity or a failure, and the path is walked again. Where the
// kernel and the guest read a link alike (a relative text inside the
// guest), this check and the walk agree; where they read it differently
// (an absolute text), the kernel lands on the host's file, which is not the
// directory kept.
//
// Entries are few and fixed (no heap). A small index maps a directory's
// hash to its entry, and entries are taken in turn from the first: a
// short-lived process touches one page of them or two, not every page of
// the table (each first touch of a page is a fault, which costs as much as
// several calls). Each entry is taken with a try-lock: a caller that finds
// it busy (another thread, or this one interrupted inside the handler)
// walks instead of waiting, so the cache is safe in the SIGSYS handler of
// several threads.

/// The longest directory text kept, its NUL included; longer ones are
/// walked every time. The directory, its canonical path and its host path
/// together fit in DIRECTORY_CACHE_ENTRY_TEXT bytes, or are not kept.
inline constexpr size_t DIRECTORY_CACHE_TEXT_MAX = 256;
inline constexpr size_t DIRECTORY_CACHE_ENTRY_TEXT = 384;

/// The entries of the cache.
inline constexpr size_t DIRECTORY_CACHE_ENTRIES = 32;

/// Looks up the lexical guest directory `directory`: true, with its
/// canonical guest path in `canonical`, when it is kept and the kernel
/// still finds the same directory at its host path.
[[nodiscard]] bool directory_cache_find(const char *directory,
                                        char canonical[DIRECTORY_CACHE_TEXT_MAX]);

/// Keeps the lexical guest directory `directory`, whose walk gave the
/// canonical guest path `canonical` and the host path `canonical_host`,
/// when the kernel finds that directory at `lexical_host` (the host path
/// of `directory` taken as it is written). Texts too long are not kept.
void directory_cache_keep(const char *directory, const char *lexical_host, const char *canonical,
                          const char *canonical_host);

/// Forgets every entry (for the tests).
void directory_cache_clear();

#endif
