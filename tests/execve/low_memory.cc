#include "execve/low_memory.h"

#include <sys/mman.h>
#include <unistd.h>

namespace low_memory {

size_t page_size()
{
	return static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

Pages::Pages(size_t count) : size_(count * page_size())
{
	if constexpr (sizeof(void *) == sizeof(word_t)) {
		void *base = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1,
		                  0);
		base_ = base == MAP_FAILED ? nullptr : base;
		return;
	}
	// Below 4 GiB, away from the usual program and library addresses, and
	// inside the low application range that the address sanitizer leaves
	// to the program.
	for (uintptr_t hint = 0x30000000; hint < 0x70000000; hint += 0x01000000) {
		void *base = mmap(reinterpret_cast<void *>(hint), size_, PROT_READ | PROT_WRITE,
		                  MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
		if (base == MAP_FAILED)
			continue;
		if (base != reinterpret_cast<void *>(hint)) {
			// Kernels without MAP_FIXED_NOREPLACE take it as a hint.
			munmap(base, size_);
			continue;
		}
		base_ = base;
		return;
	}
}

Pages::~Pages()
{
	if (base_ != nullptr)
		munmap(base_, size_);
}

} // namespace low_memory
