#ifndef BRISEL_TESTS_SUPPORT_SECCOMP_H
#define BRISEL_TESTS_SUPPORT_SECCOMP_H

// System-call filters for the tests that run code the way Android runs an
// app (a filter that ends the process at a call outside its list) or that
// make a call fail on purpose. Part of the brisel_test_support library.

#include <linux/audit.h>
#include <linux/filter.h>

#include <cstdint>
#include <vector>

namespace testing_support {

/// The audit architecture of this machine's system calls: the first thing
/// a filter checks, since call numbers mean nothing without it.
#if defined(__x86_64__)
inline constexpr uint32_t AUDIT_ARCH_HERE = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
inline constexpr uint32_t AUDIT_ARCH_HERE = AUDIT_ARCH_AARCH64;
#elif defined(__arm__)
inline constexpr uint32_t AUDIT_ARCH_HERE = AUDIT_ARCH_ARM;
#elif defined(__i386__)
inline constexpr uint32_t AUDIT_ARCH_HERE = AUDIT_ARCH_I386;
#else
#error "the audit architecture of this machine is not known"
#endif

/// What a filter on call numbers answers (SECCOMP_RET_* values).
struct CallFilter {
	std::vector<long> calls; ///< Call numbers of this machine.
	uint32_t listed;         ///< For a call in `calls`.
	uint32_t otherwise;      ///< For any other call of this machine.
	uint32_t other_machine;  ///< For a call of another architecture.
};

/// The program of `filter`.
std::vector<sock_filter> call_filter_program(const CallFilter &filter);

/// Installs `program` as a seccomp filter of this process and of every
/// process it starts, after setting PR_SET_NO_NEW_PRIVS (which an
/// unprivileged process needs for it). Meant for a forked child: a filter
/// cannot be taken off again. `flags` are SECCOMP_FILTER_FLAG_* values
/// (SECCOMP_FILTER_FLAG_LOG: the kernel logs each refusal). Returns 0, or
/// the errno of the refusal (a kernel, container or emulator without
/// filters).
[[nodiscard]] int install_seccomp_filter(const std::vector<sock_filter> &program,
                                         unsigned flags = 0);

} // namespace testing_support

#endif
