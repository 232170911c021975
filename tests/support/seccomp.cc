// System-call filters.

#include "support/seccomp.h"

#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace testing_support {

// Layout: load the architecture. On a match, skip the return of other_machine and load the call
// number. Each call then gets a comparison that falls through to return `listed` on a match or
// skips that return. With two calls, the program has 4 + 2*2 + 1 = 9 instructions.
std::vector<sock_filter> call_filter_program(const CallFilter &filter)
{
	std::vector<sock_filter> program = {
		BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_HERE, 1, 0),
		BPF_STMT(BPF_RET | BPF_K, filter.other_machine),
		BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
	};
	for (long call : filter.calls) {
		program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(call), 0, 1));
		program.push_back(BPF_STMT(BPF_RET | BPF_K, filter.listed));
	}
	program.push_back(BPF_STMT(BPF_RET | BPF_K, filter.otherwise));
	return program;
}

int install_seccomp_filter(const std::vector<sock_filter> &program, unsigned flags)
{
	const sock_fprog filter = { static_cast<unsigned short>(program.size()),
		                        const_cast<sock_filter *>(program.data()) };
	// An unprivileged process is allowed a filter only after PR_SET_NO_NEW_PRIVS, so that is set
	// first.
	if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
		return errno;
	// Without flags the older prctl, which every kernel with filters has.
	const long installed = flags == 0
	                           ? prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter)
	                           : syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, flags, &filter);
	return installed != 0 ? errno : 0;
}

} // namespace testing_support
