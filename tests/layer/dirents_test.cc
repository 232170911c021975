// The removal of hidden names from a batch of directory records
// (layer/dirents.h, option -H): tables of getdents64 and getdents batches,
// and batches the kernel itself filled.

#include "layer/dirents.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "contract/link_chain.h"
#include "support/support.h"

using testing_support::TempDir;
using testing_support::write_file;

namespace {

using Bytes = std::vector<uint8_t>;

bool hidden(const char *name, size_t length)
{
	return link_chain_hidden_name(name, length);
}

struct Record {
	std::string name;
	uint64_t offset;
};

size_t name_at(DirentForm form)
{
	return form == DirentForm::Dirent64 ? 19 : 2 * sizeof(unsigned long) + 2;
}

// getdents64 has the type between the length and the name.
size_t reclen_at(DirentForm form)
{
	return form == DirentForm::Dirent64 ? 16 : 2 * sizeof(unsigned long);
}

// A batch as the kernel lays it out: each record padded to 8 bytes (to
// the size of a long for getdents), its inode number its index plus 100.
Bytes batch(const std::vector<Record> &records, DirentForm form)
{
	Bytes bytes;
	const size_t align = form == DirentForm::Dirent64 ? 8 : sizeof(unsigned long);
	for (size_t i = 0; i < records.size(); i++) {
		const Record &record = records[i];
		// getdents keeps the type in the record's last byte, after the NUL.
		const size_t extra = form == DirentForm::Dirent ? 2 : 1;
		const size_t length = (name_at(form) + record.name.size() + extra + align - 1) / align *
		                      align;
		Bytes one(length, 0);
		const uint64_t inode = 100 + i;
		if (form == DirentForm::Dirent64) {
			memcpy(one.data(), &inode, 8);
			memcpy(one.data() + 8, &record.offset, 8);
			one[18] = DT_REG;
		} else {
			const auto word_inode = static_cast<unsigned long>(inode);
			const auto word_offset = static_cast<unsigned long>(record.offset);
			memcpy(one.data(), &word_inode, sizeof(word_inode));
			memcpy(one.data() + sizeof(long), &word_offset, sizeof(word_offset));
			one[length - 1] = DT_REG;
		}
		const auto reclen = static_cast<uint16_t>(length);
		memcpy(one.data() + reclen_at(form), &reclen, 2);
		memcpy(one.data() + name_at(form), record.name.data(), record.name.size());
		bytes.insert(bytes.end(), one.begin(), one.end());
	}
	return bytes;
}

// The records of a batch (names and offsets), walked as a program would.
std::vector<Record> records_of(const uint8_t *bytes, size_t length, DirentForm form)
{
	std::vector<Record> records;
	size_t at = 0;
	while (at < length) {
		uint16_t reclen = 0;
		memcpy(&reclen, bytes + at + reclen_at(form), 2);
		if (reclen == 0)
			break;
		uint64_t offset = 0;
		if (form == DirentForm::Dirent64) {
			memcpy(&offset, bytes + at + 8, 8);
		} else {
			unsigned long word = 0;
			memcpy(&word, bytes + at + sizeof(long), sizeof(word));
			offset = word;
		}
		records.push_back({ reinterpret_cast<const char *>(bytes + at + name_at(form)), offset });
		at += reclen;
	}
	return records;
}

struct Case {
	const char *title;
	std::vector<std::string> names;
	std::vector<std::string> kept;
};

const Case CASES[] = {
	{ "nothing hidden", { ".", "..", "a", "b" }, { ".", "..", "a", "b" } },
	{ "the first", { ".gorve.l2s.a.1", "a", "b" }, { "a", "b" } },
	{ "one in the middle", { "a", ".gorve.l2s.a.1", "b" }, { "a", "b" } },
	{ "the last", { "a", "b", ".gorve.l2s.a.1" }, { "a", "b" } },
	{ "several apart",
	  { ".gorve.l2s.x", "a", ".gorve.l2s.y", ".gorve.l2s.z", "b", ".gorve.l2s." },
	  { "a", "b" } },
	{ "every one", { ".gorve.l2s.x", ".gorve.l2s.y" }, {} },
	{ "prefix cut short or changed",
	  { ".gorve.l2s", ".gorve.l2sx", "gorve.l2s.x", "x.gorve.l2s.y" },
	  { ".gorve.l2s", ".gorve.l2sx", "gorve.l2s.x", "x.gorve.l2s.y" } },
	{ "an empty batch", {}, {} },
};

TEST(RemoveDirents, TableOfBatches)
{
	for (const DirentForm form : { DirentForm::Dirent64, DirentForm::Dirent }) {
		for (const Case &c : CASES) {
			SCOPED_TRACE(std::string(c.title) +
			             (form == DirentForm::Dirent64 ? " (getdents64)" : " (getdents)"));
			std::vector<Record> records;
			for (size_t i = 0; i < c.names.size(); i++)
				records.push_back({ c.names[i], 1000 + i });
			Bytes bytes = batch(records, form);
			const size_t kept = remove_dirents(bytes.data(), bytes.size(), form, hidden);
			std::vector<Record> expected;
			for (const Record &record : records) {
				if (std::find(c.kept.begin(), c.kept.end(), record.name) != c.kept.end())
					expected.push_back(record);
			}
			// Each record kept whole, in its order, with its own offset.
			EXPECT_EQ(kept, batch(expected, form).size());
			const auto left = records_of(bytes.data(), kept, form);
			ASSERT_EQ(left.size(), expected.size());
			for (size_t i = 0; i < left.size(); i++) {
				EXPECT_EQ(left[i].name, expected[i].name);
				EXPECT_EQ(left[i].offset, expected[i].offset);
			}
			// The kept records' bytes are the originals', types included.
			const Bytes original = batch(expected, form);
			Bytes inodes_cleared(bytes.begin(), bytes.begin() + static_cast<long>(kept));
			for (size_t at = 0; at < kept;) {
				uint16_t reclen = 0;
				memcpy(&reclen, original.data() + at + reclen_at(form), 2);
				// The inode numbers are the records' own, not their new index.
				memset(inodes_cleared.data() + at, 0,
				       form == DirentForm::Dirent64 ? 8 : sizeof(long));
				at += reclen;
			}
			Bytes original_cleared = original;
			for (size_t at = 0; at < original_cleared.size();) {
				uint16_t reclen = 0;
				memcpy(&reclen, original.data() + at + reclen_at(form), 2);
				memset(original_cleared.data() + at, 0,
				       form == DirentForm::Dirent64 ? 8 : sizeof(long));
				at += reclen;
			}
			EXPECT_EQ(inodes_cleared, original_cleared);
		}
	}
}

// A record whose length does not fit ends the walk: it and what follows
// stay, after the records kept before it.
TEST(RemoveDirents, MalformedRecordEndsTheWalk)
{
	for (const uint16_t bad :
	     { uint16_t{ 0 }, uint16_t{ 4 }, uint16_t{ 25 }, uint16_t{ 0x7ff0 } }) {
		SCOPED_TRACE(bad);
		// Records of 32, 24 and 24 bytes: the third one spoilt.
		Bytes bytes = batch({ { ".gorve.l2s.a", 1 }, { "a", 2 }, { "b", 3 } },
		                    DirentForm::Dirent64);
		ASSERT_EQ(bytes.size(), 80u);
		memcpy(bytes.data() + 56 + 16, &bad, 2);
		const Bytes spoilt_tail(bytes.begin() + 56, bytes.end());
		const size_t kept = remove_dirents(bytes.data(), bytes.size(), DirentForm::Dirent64,
		                                   hidden);
		// "a" moved over the hidden record, the spoilt "b" kept after it.
		ASSERT_EQ(kept, 48u);
		EXPECT_STREQ(reinterpret_cast<const char *>(bytes.data() + 19), "a");
		EXPECT_EQ(Bytes(bytes.begin() + 24, bytes.begin() + 48), spoilt_tail);
	}
}

// Batches the kernel filled: over a directory with hidden names among
// others, in small and large batches, the names left are the others.
TEST(RemoveDirents, KernelBatches)
{
	TempDir dir("brisel-dirents");
	std::vector<std::string> visible = { ".", ".." };
	for (int i = 0; i < 40; i++) {
		write_file(dir / (".gorve.l2s.f" + std::to_string(i) + ".0001"), "");
		if (i % 4 == 0) {
			write_file(dir / ("f" + std::to_string(i)), "");
			visible.push_back("f" + std::to_string(i));
		}
	}
	std::sort(visible.begin(), visible.end());
	for (const size_t size : { size_t{ 64 }, size_t{ 200 }, size_t{ 32768 } }) {
		SCOPED_TRACE(size);
		const int fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
		ASSERT_GE(fd, 0);
		std::vector<std::string> names;
		alignas(8) uint8_t bytes[32768];
		for (;;) {
			const long count = syscall(SYS_getdents64, fd, bytes, size);
			ASSERT_GE(count, 0);
			if (count == 0)
				break;
			const size_t kept = remove_dirents(bytes, static_cast<size_t>(count),
			                                   DirentForm::Dirent64, hidden);
			for (const Record &record : records_of(bytes, kept, DirentForm::Dirent64))
				names.push_back(record.name);
		}
		close(fd);
		std::sort(names.begin(), names.end());
		EXPECT_EQ(names, visible);
	}
}

} // namespace
