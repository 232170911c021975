/*
 * Builds little-endian ELF files in memory for tests, both well-formed and deliberately broken.
 * Segments come from load, interp and other, are collected into an Image, and are turned into
 * bytes by Image::bytes. That function writes the header, then the program-header table at phoff,
 * then each segment's non-empty data one after another, fixing that segment's offset and filesz.
 * Overrides for phentsize, phnum and size let the header disagree with the table or cut the file
 * short.
 */
#include "execve/elf_builder.h"

#include "contract/integers.h"
#include "support/support.h"

namespace elf_builder {

namespace {

void put16(std::string &out, size_t offset, uint16_t value)
{
	store_le16(&out[offset], value);
}

void put32(std::string &out, size_t offset, uint32_t value)
{
	store_le32(&out[offset], value);
}

/// A 4- or 8-byte field, by class.
void put_word(std::string &out, size_t offset, uint64_t value, bool wide)
{
	// A narrow class keeps only the low 32 bits of the value.
	if (wide)
		store_le64(&out[offset], value);
	else
		store_le32(&out[offset], static_cast<uint32_t>(value));
}

} // namespace

Segment load(uint64_t vaddr, uint64_t filesz, uint64_t memsz, uint32_t flags, uint64_t offset)
{
	Segment segment;
	segment.type = PT_LOAD;
	segment.flags = flags;
	segment.offset = offset;
	segment.vaddr = vaddr;
	segment.filesz = filesz;
	segment.memsz = memsz;
	return segment;
}

Segment interp(const std::string &path)
{
	Segment segment;
	segment.type = PT_INTERP;
	segment.data = path;
	// bytes() later fills in offset and filesz, because the path makes data non-empty.
	segment.align = 1;
	return segment;
}

Segment other(uint32_t type, uint32_t flags, uint64_t vaddr)
{
	Segment segment;
	segment.type = type;
	segment.flags = flags;
	segment.vaddr = vaddr;
	return segment;
}

std::string Image::bytes() const
{
	const bool wide = elf_class == ELFCLASS64;
	// Sizes of the ELF file header and of one program-header entry for 64-bit and 32-bit classes.
	const size_t header_size = wide ? 64 : 52;
	const size_t entry_size = wide ? 56 : 32;
	const uint64_t table_offset = phoff.value_or(header_size);

	// For example, a 32-bit image with two segments puts data at 52 + 2*32 = 116; a custom phoff
	// moves the data along with the table.
	size_t data_offset = static_cast<size_t>(table_offset) + entry_size * segments.size();
	// Working on a copy keeps bytes() const; segments without data keep their given offset and
	// filesz.
	std::vector<Segment> laid_out = segments;
	for (auto &segment : laid_out) {
		if (segment.data.empty())
			continue;
		segment.offset = data_offset;
		segment.filesz = segment.data.size();
		data_offset += segment.data.size();
	}

	// With an explicit size, only what fits is written: a table may lie
	// (partly) beyond the end of the file on purpose.
	std::string out(size.value_or(data_offset), '\0');
	// Padding to 64 bytes lets every header field be written even for a tiny explicit size; the
	// resize at the end trims the padding off again.
	if (out.size() < 64)
		out.resize(64, '\0');

	out[0] = ELFMAG0;
	out[1] = ELFMAG1;
	out[2] = ELFMAG2;
	out[3] = ELFMAG3;
	out[EI_CLASS] = static_cast<char>(elf_class);
	out[EI_DATA] = ELFDATA2LSB;
	out[EI_VERSION] = EV_CURRENT;
	put16(out, 16, type);
	put16(out, 18, machine);
	put32(out, 20, EV_CURRENT);
	put_word(out, 24, entry, wide);
	put_word(out, wide ? 32 : 28, table_offset, wide);
	put16(out, wide ? 52 : 40, static_cast<uint16_t>(header_size));
	put16(out, wide ? 54 : 42, phentsize.value_or(static_cast<uint16_t>(entry_size)));
	put16(out, wide ? 56 : 44, phnum.value_or(static_cast<uint16_t>(segments.size())));

	for (size_t i = 0; i < laid_out.size(); i++) {
		const Segment &segment = laid_out[i];
		const uint64_t at64 = table_offset + entry_size * i;
		// Once one entry no longer fits completely, that entry and all later ones are left out.
		if (at64 + entry_size > out.size())
			break;
		const size_t at = static_cast<size_t>(at64);
		put32(out, at, segment.type);
		if (wide) {
			put32(out, at + 4, segment.flags);
			put_word(out, at + 8, segment.offset, true);
			put_word(out, at + 16, segment.vaddr, true);
			// The physical address is written equal to the virtual address.
			put_word(out, at + 24, segment.vaddr, true);
			put_word(out, at + 32, segment.filesz, true);
			put_word(out, at + 40, segment.memsz, true);
			put_word(out, at + 48, segment.align, true);
		} else {
			// The 32-bit entry stores flags after memsz, not right after the type.
			put_word(out, at + 4, segment.offset, false);
			put_word(out, at + 8, segment.vaddr, false);
			put_word(out, at + 12, segment.vaddr, false);
			put_word(out, at + 16, segment.filesz, false);
			put_word(out, at + 20, segment.memsz, false);
			put32(out, at + 24, segment.flags);
			put_word(out, at + 28, segment.align, false);
		}
		// Data that would run past the end of the file is not copied.
		if (!segment.data.empty() && segment.offset + segment.data.size() <= out.size())
			out.replace(static_cast<size_t>(segment.offset), segment.data.size(), segment.data);
	}

	if (size.has_value())
		out.resize(*size);
	return out;
}

void Image::write(const std::string &path, unsigned mode) const
{
	testing_support::write_file(path, bytes(), mode);
}

Image tiny_executable()
{
	Image image;
	image.type = ET_EXEC;
	image.segments = { load(0x10000, 0x100, 0x100, PF_R | PF_X) };
	return image;
}

} // namespace elf_builder
