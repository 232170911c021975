#include "tracee/mem.h"

#include <sys/ptrace.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstdint>

#include "contract/integers.h"
#include "tracee/tracee.h"

word_t peek_word(const Tracee *tracee, word_t address)
{
	errno = 0;
	uint8_t bytes[sizeof(word_t)] = {};

	iovec local = { bytes, sizeof(bytes) };
	iovec remote = { reinterpret_cast<void *>(static_cast<uintptr_t>(address)), sizeof(bytes) };
	if (process_vm_readv(tracee->pid, &local, 1, &remote, 1, 0) > 0) {
		// The bytes that were not transferred keep their zero value.
		errno = 0;
		return load_le32(bytes);
	}

	// The kernel may refuse the cross-process call (old kernel, seccomp,
	// emulator) where a tracer can still peek.
	errno = 0;
	const long result = ptrace(PTRACE_PEEKDATA, tracee->pid,
	                           reinterpret_cast<void *>(static_cast<uintptr_t>(address)), nullptr);
	if (errno == EIO)
		errno = EFAULT;
	return static_cast<word_t>(result);
}
