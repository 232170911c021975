#ifndef BRISEL_TESTS_EXECVE_LOW_MEMORY_H
#define BRISEL_TESTS_EXECVE_LOW_MEMORY_H

#include <cstddef>
#include <cstdint>

#include "contract/arch.h"

namespace low_memory {

/// Private anonymous pages at an address that fits in a word_t, so that a
/// 64-bit host can hand it to the word-sized register file and peek_word
/// like a 32-bit process would; unmapped when the object goes out of scope.
class Pages {
public:
	explicit Pages(size_t count);
	Pages(const Pages &) = delete;
	Pages &operator=(const Pages &) = delete;
	~Pages();

	[[nodiscard]] bool valid() const { return base_ != nullptr; }
	[[nodiscard]] uint8_t *data() const { return static_cast<uint8_t *>(base_); }
	[[nodiscard]] word_t address() const
	{
		return static_cast<word_t>(reinterpret_cast<uintptr_t>(base_));
	}
	[[nodiscard]] size_t size() const { return size_; }

private:
	void *base_ = nullptr;
	size_t size_ = 0;
};

[[nodiscard]] size_t page_size();

} // namespace low_memory

#endif
