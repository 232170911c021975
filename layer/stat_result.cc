/*
 * Reads and rewrites the mode, link count, owner, group and size of a stat-family record that the
 * kernel filled, picking the kernel's layout by StatForm. Each record is copied whole into a local
 * of its type, changed there and copied back, so the program's buffer need not be aligned and its
 * other fields keep their bytes. stat64 exists only on 32-bit ARM builds; elsewhere that form has
 * size 0, reads as zeros and writes nothing.
 */
#include "layer/stat_result.h"

// Only the kernel's own headers: the layouts are the kernel's.
#include <asm/stat.h>
#include <linux/stat.h>

#include <cstddef>

#include "layer/rt.h"

namespace {

// A record of the kernel's stat family, copied whole so that any field may
// lie at any alignment in the program's buffer.
template <typename Record> Record load(const void *bytes)
{
	Record record;
	rt::copy_bytes(&record, bytes, sizeof(record));
	return record;
}

template <typename Record> StatFields stat_fields(const void *bytes)
{
	const auto record = load<Record>(bytes);
	return { static_cast<uint32_t>(record.st_mode), static_cast<uint32_t>(record.st_nlink),
		     static_cast<uint32_t>(record.st_uid), static_cast<uint32_t>(record.st_gid),
		     static_cast<uint64_t>(record.st_size) };
}

template <typename Record> void put_stat_fields(void *bytes, const StatFields &fields)
{
	// Loaded first so that copying the whole record back keeps every field not set here.
	auto record = load<Record>(bytes);
	record.st_mode = static_cast<decltype(record.st_mode)>(fields.mode);
	record.st_nlink = static_cast<decltype(record.st_nlink)>(fields.nlink);
	record.st_uid = static_cast<decltype(record.st_uid)>(fields.uid);
	record.st_gid = static_cast<decltype(record.st_gid)>(fields.gid);
	record.st_size = static_cast<decltype(record.st_size)>(fields.size);
	rt::copy_bytes(bytes, &record, sizeof(record));
}

StatFields statx_fields(const void *bytes)
{
	const auto record = load<struct statx>(bytes);
	return { record.stx_mode, record.stx_nlink, record.stx_uid, record.stx_gid, record.stx_size };
}

void put_statx_fields(void *bytes, const StatFields &fields)
{
	auto record = load<struct statx>(bytes);
	// stx_mode holds 16 bits, so the high bits of mode are dropped.
	record.stx_mode = static_cast<uint16_t>(fields.mode);
	record.stx_nlink = fields.nlink;
	record.stx_uid = fields.uid;
	record.stx_gid = fields.gid;
	record.stx_size = fields.size;
	rt::copy_bytes(bytes, &record, sizeof(record));
}

} // namespace

size_t stat_record_size(StatForm form)
{
	switch (form) {
	case StatForm::None:
		return 0;
	case StatForm::Stat:
		return sizeof(struct stat);
	case StatForm::Stat64:
#ifdef __arm__
		return sizeof(struct stat64);
#else
		return 0;
#endif
	case StatForm::Statx:
		return sizeof(struct statx);
	}
	// Reached only for a value outside the enum's named forms.
	return 0;
}

StatFields read_stat_fields(StatForm form, const void *record)
{
	switch (form) {
	case StatForm::None:
		break;
	case StatForm::Stat:
		return stat_fields<struct stat>(record);
	case StatForm::Stat64:
#ifdef __arm__
		return stat_fields<struct stat64>(record);
#else
		break;
#endif
	case StatForm::Statx:
		return statx_fields(record);
	}
	// None, and Stat64 off ARM, give all-zero fields.
	return {};
}

void write_stat_fields(StatForm form, void *record, const StatFields &fields)
{
	switch (form) {
	case StatForm::None:
		return;
	case StatForm::Stat:
		put_stat_fields<struct stat>(record, fields);
		return;
	case StatForm::Stat64:
#ifdef __arm__
		put_stat_fields<struct stat64>(record, fields);
#endif
		return;
	case StatForm::Statx:
		put_statx_fields(record, fields);
		return;
	}
}
