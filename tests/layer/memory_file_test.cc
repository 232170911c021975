// The loader's memory file (layer/memory_file.h): the bytes written come
// back whole, from a memfd or, where memfd_create is refused, from a pipe
// given room for all of them, so that the writer never waits for a reader.

#include <fcntl.h>
#include <linux/seccomp.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "layer/memory_file.h"
#include "layer/rt.h"
#include "support/seccomp.h"

namespace {

// Writes `size` bytes of a pattern into a new memory file and reads them
// back; returns 0 when they came back whole with the descriptors set as
// asked, else the step that failed. Run in a child: the writing must not
// block, and an alarm ends a child that waits.
int write_and_read_back(size_t size, bool close_on_exec, bool want_pipe)
{
	std::string bytes(size, '\0');
	for (size_t i = 0; i < size; i++)
		bytes[i] = static_cast<char>('a' + i % 23);
	long write_fd = -1;
	const long fd = memory_file("memory-file-test", size, close_on_exec, &write_fd);
	if (fd < 0)
		return 10;
	struct stat status;
	if (fstat(static_cast<int>(fd), &status) != 0 || S_ISFIFO(status.st_mode) != want_pipe)
		return 11;
	if (((fcntl(static_cast<int>(fd), F_GETFD) & FD_CLOEXEC) != 0) != close_on_exec)
		return 12;
	if (want_pipe &&
	    (write_fd == fd || (fcntl(static_cast<int>(write_fd), F_GETFD) & FD_CLOEXEC) == 0))
		return 13;
	alarm(10);
	if (rt::write_all(static_cast<int>(write_fd), bytes.data(), size) != 0)
		return 14;
	if (write_fd != fd)
		close(static_cast<int>(write_fd));
	std::string back(size + 1, '\0');
	size_t done = 0;
	for (;;) {
		const ssize_t count = pread(static_cast<int>(fd), back.data() + done, back.size() - done,
		                            static_cast<off_t>(done));
		const ssize_t got = count < 0 && errno == ESPIPE
		                        ? read(static_cast<int>(fd), back.data() + done, back.size() - done)
		                        : count;
		if (got < 0)
			return 15;
		if (got == 0)
			break;
		done += static_cast<size_t>(got);
	}
	back.resize(done);
	return back == bytes ? 0 : 16;
}

int run_in_child(bool refuse_memfd, size_t size, bool close_on_exec)
{
	const pid_t child = fork();
	if (child < 0)
		return -1;
	if (child == 0) {
		if (refuse_memfd) {
			const testing_support::CallFilter filter = { { SYS_memfd_create },
				                                         SECCOMP_RET_ERRNO | ENOSYS,
				                                         SECCOMP_RET_ALLOW,
				                                         SECCOMP_RET_ALLOW };
			if (testing_support::install_seccomp_filter(
					testing_support::call_filter_program(filter)) != 0)
				_exit(3);
		}
		_exit(write_and_read_back(size, close_on_exec, refuse_memfd));
	}
	int status = 0;
	if (waitpid(child, &status, 0) != child)
		return -1;
	return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(MemoryFile, GivesBackWhatWasWritten)
{
	// Sizes around a page and beyond a pipe's usual 64 KiB of room.
	for (const bool refuse_memfd : { false, true }) {
		for (const size_t size : { size_t{ 0 }, size_t{ 13 }, size_t{ 4096 }, size_t{ 4097 },
		                           size_t{ 65536 }, size_t{ 200000 } }) {
			for (const bool close_on_exec : { false, true }) {
				const int result = run_in_child(refuse_memfd, size, close_on_exec);
				if (result == 3)
					GTEST_SKIP() << "this kernel, container or emulator takes no seccomp filter";
				EXPECT_EQ(result, 0)
					<< "size " << size << (refuse_memfd ? ", through a pipe" : ", memfd")
					<< (close_on_exec ? ", closed at exec" : ", inherited");
			}
		}
	}
}

} // namespace
