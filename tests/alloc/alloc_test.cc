// Every talloc allocation of the system can fail. Each test runs one
// operation again and again with its first, second, third... allocation
// failing (until a run goes through unhindered) and checks the documented
// outcome of each failure: the failure result, the message where there is
// one, nothing half-linked, and no crash or sanitizer report.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <talloc.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "alloc/failing_talloc.h"
#include "cli/cli.h"
#include "cli/gorve.h"
#include "cli/note.h"
#include "execve/elf.h"
#include "execve/elf_builder.h"
#include "execve/enter.h"
#include "execve/exit.h"
#include "extension/extension.h"
#include "extension/fake_id0/fake_id0.h"
#include "extension/kompat/kompat.h"
#include "extension/link2symlink/link2symlink.h"
#include "extension/memfd/memfd.h"
#include "path/binding.h"
#include "support/seccomp.h"
#include "support/support.h"
#include "tracee/tracee.h"

namespace {

using alloc_support::FailingTalloc;
using alloc_support::sweep_allocations;
using testing_support::CapturedFd;
using testing_support::TempDir;
using testing_support::TestTracee;

size_t list_length(const Bindings *list)
{
	size_t length = 0;
	for (Binding *binding = first_binding(list); binding != nullptr;
	     binding = next_binding(list, binding))
		length++;
	return length;
}

TEST(AllocationFailure, BareTraceeRecordIsAllOrNothing)
{
	const size_t total = sweep_allocations([](size_t n, bool *hit, size_t *count) {
		Tracee *tracee;
		{
			FailingTalloc failing(n);
			tracee = new_dummy_tracee(nullptr);
			*hit = failing.hit();
			*count = failing.count();
		}
		if (*hit) {
			// A failure leaves nothing allocated: the leak checker sees it.
			EXPECT_EQ(tracee, nullptr) << "allocation " << n;
		} else {
			ASSERT_NE(tracee, nullptr);
		}
		if (tracee != nullptr) {
			EXPECT_NE(tracee->ctx, nullptr);
			EXPECT_NE(tracee->fs, nullptr);
		}
		talloc_free(tracee);
	});
	EXPECT_EQ(total, 3u);
}

// new_binding (pending list head, record, reference), initialize_bindings
// (the two list heads, the references of sorting) and insort_binding3.
TEST(AllocationFailure, BindingsAreNeverHalfLinked)
{
	TempDir dir;
	testing_support::make_dirs(dir / "root/mnt");
	testing_support::make_dirs(dir / "host");
	global_tool_name = "brisel";

	const size_t total = sweep_allocations([&](size_t n, bool *hit, size_t *count) {
		TestTracee tracee;
		tracee.set_cwd("/");
		Binding *root = nullptr;
		Binding *other = nullptr;
		Binding *glue = nullptr;
		int status;
		std::string err;
		{
			CapturedFd captured(2);
			FailingTalloc failing(n);
			root = new_binding(tracee, (dir / "root").c_str(), "/", true);
			other = new_binding(tracee, (dir / "host").c_str(), "/mnt", true);
			// Without a root binding, initialization has no precondition to
			// stand on: start-up never gets that far (see the start-up test).
			status = root != nullptr ? initialize_bindings(tracee) : -2;
			if (status == 0)
				glue = insort_binding3(tracee, tracee->ctx, (dir / "host").c_str(), "/mnt/glue");
			*hit = failing.hit();
			*count = failing.count();
			err = captured.finish();
		}
		const FileSystemNameSpace *fs = tracee->fs;
		if (status == -2) {
			EXPECT_TRUE(*hit);
			return;
		}
		if (status == -1) {
			EXPECT_EQ(fs->bindings.guest, nullptr) << "allocation " << n;
			EXPECT_EQ(fs->bindings.host, nullptr) << "allocation " << n;
			EXPECT_NE(err.find("can't allocate enough memory"), std::string::npos) << err;
			return;
		}
		// Whatever was refused, what was made is in both sorted lists, once.
		const size_t made = (root != nullptr) + (other != nullptr) + (glue != nullptr);
		EXPECT_EQ(status, 0) << "allocation " << n;
		ASSERT_NE(fs->bindings.guest, nullptr);
		ASSERT_NE(fs->bindings.host, nullptr);
		EXPECT_EQ(list_length(fs->bindings.guest), list_length(fs->bindings.host))
			<< "allocation " << n;
		EXPECT_LE(list_length(fs->bindings.guest), made) << "allocation " << n;
		if (!*hit) {
			EXPECT_EQ(list_length(fs->bindings.guest), 3u);
		}
	});
	EXPECT_GT(total, 5u);
}

struct ExtensionCase {
	const char *title;
	ExtensionCallback callback;
	const char *configuration;
	bool has_config; ///< A block is allocated at initialization.
};

TEST(AllocationFailure, ExtensionsAttachWholeOrNotAtAll)
{
	const ExtensionCase cases[] = {
		{ "kompat, release", kompat_callback, "3.10.0", true },
		{ "kompat, full form", kompat_callback, "\\Linux\\host\\4.19.0\\#1\\armv7l\\local\\0x1f\\",
		  true },
		{ "fake_id0", fake_id0_callback, "1000:1000", true },
		{ "memfd", memfd_callback, "/memfd", true },
		{ "link2symlink", link2symlink_callback, nullptr, false },
	};
	global_tool_name = "brisel";
	for (const ExtensionCase &test : cases) {
		SCOPED_TRACE(test.title);
		const size_t total = sweep_allocations([&](size_t n, bool *hit, size_t *count) {
			TestTracee tracee;
			int status;
			std::string err;
			{
				CapturedFd captured(2);
				FailingTalloc failing(n);
				status = initialize_extension(tracee, test.callback, test.configuration);
				*hit = failing.hit();
				*count = failing.count();
				err = captured.finish();
			}
			Extension *extension = get_extension(tracee, test.callback);
			if (status != 0) {
				EXPECT_EQ(status, -1) << "allocation " << n;
				EXPECT_EQ(extension, nullptr) << "allocation " << n;
				return;
			}
			ASSERT_NE(extension, nullptr) << "allocation " << n;
			if (test.has_config) {
				EXPECT_NE(extension->config, nullptr) << "allocation " << n;
			}
		});
		EXPECT_GE(total, 2u);
	}
}

// The load plan, its paths, the mappings as they grow, the interpreter's
// plan and path, and the datagram.
TEST(AllocationFailure, LoadPlanAndScriptFailWithENOMEM)
{
	testing_support::GuestRoot guest;
	ASSERT_EQ(guest.status(), 0);
	Tracee *tracee = guest.tracee();

	elf_builder::Image program;
	program.type = ET_DYN;
	program.entry = 0x400;
	program.segments = { elf_builder::interp(std::string("/lib/ld.so\0", 11)),
		                 elf_builder::load(0, 0x800, 0x800, PF_R | PF_X),
		                 elf_builder::load(0x1f00, 0x200, 0x1400, PF_R | PF_W, 0xf00) };
	program.write(guest.host("/bin/prog"));
	elf_builder::Image interpreter;
	interpreter.type = ET_DYN;
	interpreter.segments = { elf_builder::load(0, 0x300, 0x300, PF_R | PF_X),
		                     elf_builder::load(0x1000, 0x10, 0x3000, PF_R | PF_W, 0x1000) };
	interpreter.write(guest.host("/lib/ld.so"));

	const size_t total = sweep_allocations([&](size_t n, bool *hit, size_t *count) {
		LoadInfo *plan = talloc_zero(tracee, LoadInfo);
		ASSERT_NE(plan, nullptr);
		tracee->load_info = plan;
		plan->host_path = talloc_strdup(plan, guest.host("/bin/prog").c_str());
		plan->user_path = talloc_strdup(plan, "/bin/prog");
		PUX_DGRAM dgram{};
		int status;
		{
			FailingTalloc failing(n);
			status = extract_load_info(tracee, plan);
			if (status == 0 && plan->interpreter != nullptr)
				status = extract_load_info(tracee, plan->interpreter);
			if (status == 0)
				status = compute_load_addresses(tracee);
			if (status == 0)
				status = transfer_load_script(tracee, &dgram);
			*hit = failing.hit();
			*count = failing.count();
		}
		if (*hit) {
			EXPECT_EQ(status, -ENOMEM) << "allocation " << n;
			EXPECT_EQ(dgram.bytes, nullptr) << "allocation " << n;
		} else {
			EXPECT_EQ(status, 0);
			EXPECT_NE(dgram.bytes, nullptr);
		}
		tracee->load_info = nullptr;
		talloc_free(plan);
		talloc_free_children(tracee->ctx);
	});
	// Plan mappings (three growths for the program, three for the
	// interpreter), the interpreter's plan, path buffer and two copies, the
	// datagram: at least ten sites.
	EXPECT_GE(total, 10u);
}

// The argument vector of a script's interpreter is fetched into an
// ArrayOfXPointers; its record and its growth fail with -ENOMEM.
TEST(AllocationFailure, ScriptExpansionFailsWithENOMEMOrItsOwnError)
{
	testing_support::GuestRoot guest;
	ASSERT_EQ(guest.status(), 0);
	Tracee *tracee = guest.tracee();
	guest.write("/bin/sh", "\x7f"
	                       "ELF");
	guest.write("/bin/script", "#!/bin/sh -e\n");

	int unhindered = 0;
	const size_t total = sweep_allocations([&](size_t n, bool *hit, size_t *count) {
		char host_path[PATH_MAX];
		char user_path[PATH_MAX] = "/bin/script";
		int status;
		{
			FailingTalloc failing(n);
			status = expand_shebang(tracee, host_path, user_path);
			*hit = failing.hit();
			*count = failing.count();
		}
		if (*hit) {
			EXPECT_TRUE(status == -ENOMEM || status == unhindered)
				<< "allocation " << n << ": " << status;
		}
		talloc_free_children(tracee->ctx);
	});
	// The run without failure gives the fetch's own error, never -ENOMEM.
	{
		char host_path[PATH_MAX];
		char user_path[PATH_MAX] = "/bin/script";
		unhindered = expand_shebang(tracee, host_path, user_path);
	}
	EXPECT_LT(unhindered, 0);
	EXPECT_NE(unhindered, -ENOMEM);
	EXPECT_GE(total, 1u);
}

struct OptionsCase {
	const char *title;
	std::vector<const char *> argv;
	const char *message; ///< Printed when the first allocation fails, or nullptr.
};

// Option handlers: the copies of -b and -w, the QEMU command of -q and its
// bindings, the extensions' configuration blocks.
TEST(AllocationFailure, OptionsFailWithMinusOne)
{
	TempDir dir;
	testing_support::make_dirs(dir / "root/bin");
	testing_support::make_dirs(dir / "layer/system/bin");
	const std::string root = dir / "root";
	const std::string layer = dir / "layer";
	const std::string bind = dir.path() + ":/mnt/x";
	const OptionsCase cases[] = {
		{ "-b", { "brisel", "-b", bind.c_str(), "sh" }, "can't allocate memory" },
		{ "-w", { "brisel", "-w", "/tmp", "sh" }, nullptr },
		{ "-q", { "brisel", "-q", "qemu-arm -L /usr/arm", "sh" }, nullptr },
		{ "-r", { "brisel", "-r", root.c_str(), "sh" }, nullptr },
		{ "-R", { "brisel", "-R", root.c_str(), "sh" }, nullptr },
		{ "-S", { "brisel", "-S", root.c_str(), "sh" }, nullptr },
		{ "--tessar", { "brisel", "--tessar", layer.c_str(), "sh" }, nullptr },
		{ "extensions",
		  { "brisel", "-k", "3.1", "-0", "-i", "5:5", "-l", "-H", "-p", "-L", "--tcsetsf2tcsets",
		    "--mute-setxid", "--bind-memfd=/m", "sh" },
		  nullptr },
	};
	global_tool_name = "brisel";
	for (const OptionsCase &test : cases) {
		SCOPED_TRACE(test.title);
		std::vector<char *> argv;
		for (const char *argument : test.argv)
			argv.push_back(const_cast<char *>(argument));
		argv.push_back(nullptr);
		const int expected = static_cast<int>(test.argv.size()) - 1;

		const size_t total = sweep_allocations([&](size_t n, bool *hit, size_t *count) {
			TestTracee tracee;
			int status;
			std::string err;
			{
				CapturedFd captured(2);
				FailingTalloc failing(n);
				status = parse_config(tracee, test.argv.size(), argv.data());
				*hit = failing.hit();
				*count = failing.count();
				err = captured.finish();
			}
			memset(g_tessarfs, 0, sizeof(g_tessarfs));
			if (!*hit) {
				EXPECT_EQ(status, expected);
				return;
			}
			EXPECT_TRUE(status == expected || status == -1) << "allocation " << n << ": " << status;
			if (n == 1 && test.message != nullptr) {
				EXPECT_EQ(status, -1);
				EXPECT_NE(err.find(test.message), std::string::npos) << err;
			}
		});
		EXPECT_GE(total, 1u);
	}
}

/// Makes every attempt of this process to create another process fail
/// with EAGAIN: the launch then ends right before its hand-off, with every
/// allocation of start-up behind it, instead of five seconds later. New
/// threads (a clone sharing the memory) stay allowed: LeakSanitizer needs
/// one at exit. clone3 answers ENOSYS, so that the C library falls back to
/// clone, whose flags the filter can see.
bool refuse_new_processes()
{
	std::vector<sock_filter> program = {
		BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone, 0, 4),
		// The low word of the flags (little-endian targets only).
		BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args)),
		BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_VM, 0, 1),
		BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
		BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAGAIN),
	};
	auto refuse = [&program](long call, int error) {
		program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(call), 0, 1));
		program.push_back(
			BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<uint32_t>(error)));
	};
#ifdef SYS_clone3
	refuse(SYS_clone3, ENOSYS);
#endif
#ifdef SYS_fork
	refuse(SYS_fork, EAGAIN);
#endif
#ifdef SYS_vfork
	refuse(SYS_vfork, EAGAIN);
#endif
	program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
	return testing_support::install_seccomp_filter(program) == 0;
}

/// Exit status of the child when the filter cannot be installed.
constexpr int NO_FILTER_STATUS = 77;

/// What a start-up in a forked child ended with.
struct StartUp {
	bool hit = false;
	int status = -1;
	std::string err;
};

StartUp start_up(size_t n, const std::vector<std::string> &arguments, const TempDir &dir)
{
	auto *flag = static_cast<volatile bool *>(
		mmap(nullptr, sizeof(bool), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
	if (flag == MAP_FAILED)
		return {};
	*flag = false;
	const std::string err_path = dir / ("err-" + std::to_string(n));
	fflush(nullptr);
	const pid_t child = fork();
	if (child == 0) {
		const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
		const int null = open("/dev/null", O_RDWR);
		dup2(null, 0);
		dup2(null, 1);
		dup2(err, 2);
		std::vector<char *> argv;
		for (const std::string &argument : arguments)
			argv.push_back(const_cast<char *>(argument.c_str()));
		argv.push_back(nullptr);
		if (!refuse_new_processes())
			_exit(NO_FILTER_STATUS);
		FailingTalloc::report_hit_to(flag);
		FailingTalloc failing(n);
		cli_main(static_cast<int>(arguments.size()), argv.data());
	}
	StartUp result;
	int status = 0;
	if (child > 0 && waitpid(child, &status, 0) == child)
		result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
	result.hit = *flag;
	result.err = testing_support::read_file(err_path);
	munmap(const_cast<bool *>(flag), sizeof(bool));
	return result;
}

// The whole start-up in a child process: the tracee record, every option's
// allocations, the bindings and their placeholders and glue, $cwd, $exe,
// the load plans and the datagram. Every failure ends with the hint line
// and status 1, whether the failure stops start-up at once or is absorbed
// (a binding or an extension left out, as documented) and start-up goes on
// to the launch, which ends at the refused fork.
TEST(AllocationFailureProcess, StartUpEndsWithHintAndStatusOne)
{
	TempDir dir;
	const std::string root = dir / "root";
	testing_support::make_dirs(root + "/bin");
	testing_support::make_dirs(root + "/tmp");
	testing_support::make_dirs(dir / "host");
	testing_support::make_dirs(dir / "layer/system/bin");
	testing_support::make_dirs(dir / "layer/system/lib");
	elf_builder::Image program;
	program.type = ET_EXEC;
	program.entry = 0x10000;
	program.segments = { elf_builder::load(0x10000, 0x100, 0x100, PF_R | PF_X) };
	program.write(root + "/bin/prog");

	const std::vector<std::string> arguments = {
		"brisel",
		"-r",
		root,
		"-b",
		(dir / "host") + ":/missing/deeper/host",
		"-b",
		(dir / "host") + ":/bin/placeholder",
		"-k",
		"4.1.0",
		"-i",
		"1000:1000",
		"-l",
		"--bind-memfd=/m",
		"-w",
		"/tmp",
		"/bin/prog",
		"argument",
	};
	testing_support::ScopedEnv verbose("GORVE_VERBOSE", nullptr);
	testing_support::ScopedEnv path("PATH", "/bin");
	const char hint[] = "fatal error: see `brisel --help`.\n";
	size_t failures = 0;
	for (size_t n = 1; n <= 2000; n++) {
		const StartUp result = start_up(n, arguments, dir);
		if (result.status == NO_FILTER_STATUS && testing_support::under_emulation())
			GTEST_SKIP() << "the emulator cannot install the seccomp filter that keeps the launch "
							"from forking";
		ASSERT_NE(result.status, NO_FILTER_STATUS) << "seccomp filter refused";
		if (!result.hit) {
			// The unhindered start-up reaches the launch, which fails at the fork.
			EXPECT_EQ(result.status, 1) << result.err;
			EXPECT_NE(result.err.find("fork"), std::string::npos) << result.err;
			break;
		}
		failures++;
		EXPECT_EQ(result.status, 1) << "allocation " << n << "\n" << result.err;
		EXPECT_NE(result.err.find(hint), std::string::npos) << "allocation " << n << "\n"
															<< result.err;
		EXPECT_EQ(result.err.find("Sanitizer"), std::string::npos) << result.err;
		EXPECT_EQ(result.err.find("runtime error"), std::string::npos) << result.err;
	}
	EXPECT_GT(failures, 20u);
}

} // namespace
