#ifndef BRISEL_LAYER_STAT_RESULT_H
#define BRISEL_LAYER_STAT_RESULT_H

#include <cstddef>
#include <cstdint>

// The records that the stat family fills, as the kernel of this machine
// lays them out, reduced to the fields that the loader may present
// differently (owner, link count, size). Free of side effects: also linked
// into the tests, which hold the layouts against the C library's.

/// Which record a call fills.
enum class StatForm : uint8_t {
	None,
	Stat,   ///< The kernel's struct stat (stat, lstat, fstat, newfstatat).
	Stat64, ///< struct stat64 of 32-bit machines (stat64, fstatat64...).
	Statx,  ///< struct statx.
};

/// Room for the largest record.
inline constexpr size_t STAT_RECORD_MAX = 256;

struct StatFields {
	uint32_t mode;
	uint32_t nlink;
	uint32_t uid;
	uint32_t gid;
	uint64_t size;
};

/// A record of the stat family as the program's call filled it: read from
/// the program once, adjusted by every option that presents files
/// differently, written back once when one changed it.
struct StatRecord {
	StatForm form;
	bool changed;
	alignas(8) uint8_t bytes[STAT_RECORD_MAX];
};

/// The bytes of a record of `form`; 0 for StatForm::None or a form this
/// machine does not have.
[[nodiscard]] size_t stat_record_size(StatForm form);

/// Reads the fields of the record of `form` at `record`.
[[nodiscard]] StatFields read_stat_fields(StatForm form, const void *record);

/// Writes `fields` into the record of `form` at `record`, its other bytes
/// unchanged. A field wider than the record's is cut as the kernel would
/// not: callers keep ids and sizes within what the record holds.
void write_stat_fields(StatForm form, void *record, const StatFields &fields);

#endif
