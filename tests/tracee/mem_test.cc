/*
 * Tests peek_word, which reads one word from a tracee's memory and reports the outcome in errno.
 * The cases cover reading this process's own memory, a read cut short by an unmapped page, a read
 * at address 0, and reads from a traced child. For the child, the cases cover both a normal read
 * and a fallback to a ptrace peek when page protection blocks the cross-process read. StoppedChild
 * supplies each child: it forks, has the child request tracing, run a setup step and stop itself,
 * then kills and reaps it on destruction. Under qemu-user, or where tracing a child is forbidden,
 * the tests skip instead of failing.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "contract/integers.h"
#include "execve/low_memory.h"
#include "support/support.h"
#include "tracee/mem.h"
#include "tracee/tracee.h"

using low_memory::Pages;
using testing_support::TestTracee;

namespace {

// qemu-user implements neither process_vm_readv nor ptrace for its guest and
// answers ENOSYS: under emulation only, that answer ends a test as skipped.
#define SKIP_IF_EMULATOR_LACKS_MEMORY_ACCESS(error)                                                \
	do {                                                                                           \
		if ((error) == ENOSYS && testing_support::under_emulation())                               \
			GTEST_SKIP() << "qemu-user answers ENOSYS to process_vm_readv and ptrace";             \
	} while (0)

TEST(PeekWord, ReadsOwnMemory)
{
	TestTracee tracee;
	Pages pages(1);
	ASSERT_TRUE(pages.valid());
	store_le32(pages.data() + 8, 0x11223344);

	// errno is copied straight after the call so that the later checks cannot overwrite it; a
	// successful read is expected to leave errno at 0.
	const word_t word = peek_word(tracee.get(), pages.address() + 8);
	const int error = errno;
	SKIP_IF_EMULATOR_LACKS_MEMORY_ACCESS(error);
	EXPECT_EQ(error, 0);
	EXPECT_EQ(word, 0x11223344u);
}

TEST(PeekWord, ShortTransferCountsAsSuccessWithZeroFill)
{
	struct Case {
		size_t transferred;
		word_t expected;
	};
	// Each case puts its bytes at the end of the first page, for example 2 transferred bytes 0xa1
	// and 0xa2, which read little-endian with zeros above give 0x0000a2a1.
	constexpr Case cases[] = { { 1, 0x000000a1 }, { 2, 0x0000a2a1 }, { 3, 0x00a3a2a1 } };

	for (const Case &c : cases) {
		TestTracee tracee;
		Pages pages(2);
		ASSERT_TRUE(pages.valid());
		const size_t page = low_memory::page_size();
		// The word straddles the end of the first page; the second is gone.
		ASSERT_EQ(munmap(pages.data() + page, page), 0);
		for (size_t i = 0; i < c.transferred; i++)
			pages.data()[page - c.transferred + i] = static_cast<uint8_t>(0xa1 + i);

		// The word starts `transferred` bytes before the end of the first page, so only those
		// bytes can be copied before the unmapped page.
		const word_t address = static_cast<word_t>(pages.address() + page - c.transferred);
		const word_t word = peek_word(tracee.get(), address);
		const int error = errno;
		SKIP_IF_EMULATOR_LACKS_MEMORY_ACCESS(error);
		EXPECT_EQ(error, 0) << c.transferred << " bytes";
		EXPECT_EQ(word, c.expected) << c.transferred << " bytes";
	}
}

TEST(PeekWord, OwnAddressZeroEndsWithSearchErrorOfPtrace)
{
	// The launch sequence's situation: the read fails in process_vm_readv
	// (nothing is mapped at 0) and a process is never its own tracer.
	TestTracee tracee;
	(void)peek_word(tracee.get(), 0);
	const int error = errno;
	SKIP_IF_EMULATOR_LACKS_MEMORY_ACCESS(error);
	EXPECT_EQ(error, ESRCH);
}

/// A child of this process, traced by it and stopped after `prepare` ran.
class StoppedChild {
public:
	// In the child, a PTRACE_TRACEME failure exits with errno as the status, and the parent copies
	// that status into error_. Otherwise the child stops on its own SIGSTOP, which the parent's
	// single waitpid sees as a stop because the child is traced. A failed fork or wait, or a child
	// that neither exited nor stopped, gives ECHILD.
	template <typename Prepare> explicit StoppedChild(Prepare prepare)
	{
		pid_ = fork();
		if (pid_ == 0) {
			if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0)
				_exit(errno);
			// prepare runs only in the forked child, so anything it writes changes the child's
			// copy of memory and not the parent's.
			prepare();
			raise(SIGSTOP);
			_exit(0);
		}
		int status = 0;
		if (pid_ < 0 || waitpid(pid_, &status, 0) != pid_)
			error_ = ECHILD;
		else if (WIFEXITED(status))
			error_ = WEXITSTATUS(status); // PTRACE_TRACEME refused.
		else if (!WIFSTOPPED(status))
			error_ = ECHILD;
	}
	StoppedChild(const StoppedChild &) = delete;
	StoppedChild &operator=(const StoppedChild &) = delete;
	// SIGKILL ends the child even while it is in a trace stop, and waitpid reaps it so no stopped
	// child outlives the test.
	~StoppedChild()
	{
		if (pid_ > 0) {
			kill(pid_, SIGKILL);
			waitpid(pid_, nullptr, 0);
		}
	}

	[[nodiscard]] pid_t pid() const { return pid_; }
	/// 0 when the child is stopped under this process's trace.
	[[nodiscard]] int error() const { return error_; }

private:
	pid_t pid_ = -1;
	int error_ = 0;
};

// Skips on ENOSYS under emulation or on EPERM. Any other nonzero error fails the test with its
// message.
#define SKIP_UNLESS_TRACED(child)                                                                  \
	do {                                                                                           \
		SKIP_IF_EMULATOR_LACKS_MEMORY_ACCESS((child).error());                                     \
		if ((child).error() == EPERM)                                                              \
			GTEST_SKIP() << "this system forbids tracing a child (Yama ptrace_scope)";             \
		ASSERT_EQ((child).error(), 0) << strerror((child).error());                                \
	} while (0)

TEST(PeekWord, ReadsTheChildsMemoryNotOwn)
{
	Pages pages(1);
	ASSERT_TRUE(pages.valid());
	store_le32(pages.data(), 0x0badf00d);
	uint8_t *data = pages.data();
	// The parent's page still holds 0x0badf00d after the fork, so reading 0xcafebabe proves the
	// read reached the child.
	StoppedChild child([data] { store_le32(data, 0xcafebabe); });
	SKIP_UNLESS_TRACED(child);

	TestTracee tracee;
	tracee->pid = child.pid();
	const word_t word = peek_word(tracee.get(), pages.address());
	EXPECT_EQ(errno, 0);
	EXPECT_EQ(word, 0xcafebabeu);
}

TEST(PeekWord, FallsBackOnPtraceWhereTheCrossProcessReadFails)
{
	// process_vm_readv honours page protection, a tracer's peek does not.
	Pages pages(1);
	ASSERT_TRUE(pages.valid());
	store_le32(pages.data() + 4, 0x5eed1e55);
	// The page is made inaccessible before the fork so the child inherits it that way. Access is
	// restored only in the parent, which still has the bytes the child's peek must return.
	ASSERT_EQ(mprotect(pages.data(), pages.size(), PROT_NONE), 0);
	StoppedChild child([] {});
	ASSERT_EQ(mprotect(pages.data(), pages.size(), PROT_READ | PROT_WRITE), 0);
	SKIP_UNLESS_TRACED(child);

	TestTracee tracee;
	tracee->pid = child.pid();
	const word_t word = peek_word(tracee.get(), pages.address() + 4);
	EXPECT_EQ(errno, 0);
	EXPECT_EQ(word, 0x5eed1e55u);
}

TEST(PeekWord, InputOutputErrorOfPtraceIsReportedAsFault)
{
	StoppedChild child([] {});
	SKIP_UNLESS_TRACED(child);

	TestTracee tracee;
	tracee->pid = child.pid();
	(void)peek_word(tracee.get(), 0);
	// Nothing is mapped at address 0 in the child, so both ways of reading fail; the error from
	// ptrace is expected to surface as EFAULT.
	EXPECT_EQ(errno, EFAULT);
}

} // namespace
