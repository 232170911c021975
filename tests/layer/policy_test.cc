// Android kills an app's process at its first system call outside the app
// seccomp allowlist. The loader runs here under such a filter, made of the
// calls it may make, from its start to the loaded program's first
// instruction: a program that only ends itself with status 42.

#include <elf.h>
#include <linux/seccomp.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "contract/load_script.h"
#include "layer/layer_support.h"
#include "support/seccomp.h"
#include "support/support.h"

using namespace layer_testing;

#if defined(__x86_64__)

namespace {

// The calls of the same names as those that Android 8.0 (API 26) allows
// 32-bit ARM apps, where x86-64 has them: fstat and mmap stand for ARM's
// fstat64 and mmap2, getuid and its kin for getuid32 and theirs. Nothing
// else: not rseq, set_robust_list, statx or clock_gettime64, which a C
// library's start-up or newer code would make.
constexpr long ALLOWED_CALLS[] = {
	SYS_read,
	SYS_write,
	SYS_openat,
	SYS_close,
	SYS_pread64,
	SYS_fstat,
	SYS_socket,
	SYS_setsockopt,
	SYS_bind,
	SYS_sendto,
	SYS_recvmsg,
	SYS_poll,
	SYS_clock_gettime,
	SYS_mmap,
	SYS_mprotect,
	SYS_getrandom,
	SYS_getppid,
	SYS_getuid,
	SYS_geteuid,
	SYS_getgid,
	SYS_getegid,
	SYS_exit_group,
	SYS_chdir,
	SYS_prctl,
	// Only to start the loader itself.
	SYS_execve,
};

// The program: "mov $231, %eax; mov $42, %edi; syscall" (exit_group(42)).
constexpr uint8_t PROGRAM_CODE[] = { 0xb8, 0xe7, 0x00, 0x00, 0x00, 0xbf,
	                                 0x2a, 0x00, 0x00, 0x00, 0x0f, 0x05 };

constexpr uint64_t PROGRAM_ADDRESS = 0x10000000;

// A static program of one read-only, executable segment: the ELF header,
// its one program header, the code.
std::string exit_42_program()
{
	Elf64_Ehdr header = {};
	memcpy(header.e_ident, ELFMAG, SELFMAG);
	header.e_ident[EI_CLASS] = ELFCLASS64;
	header.e_ident[EI_DATA] = ELFDATA2LSB;
	header.e_ident[EI_VERSION] = EV_CURRENT;
	header.e_type = ET_EXEC;
	header.e_machine = EM_X86_64;
	header.e_version = EV_CURRENT;
	header.e_entry = PROGRAM_ADDRESS + sizeof(Elf64_Ehdr) + sizeof(Elf64_Phdr);
	header.e_phoff = sizeof(Elf64_Ehdr);
	header.e_ehsize = sizeof(Elf64_Ehdr);
	header.e_phentsize = sizeof(Elf64_Phdr);
	header.e_phnum = 1;
	Elf64_Phdr segment = {};
	segment.p_type = PT_LOAD;
	segment.p_flags = PF_R | PF_X;
	segment.p_vaddr = PROGRAM_ADDRESS;
	segment.p_paddr = PROGRAM_ADDRESS;
	segment.p_filesz = sizeof(header) + sizeof(segment) + sizeof(PROGRAM_CODE);
	segment.p_memsz = segment.p_filesz;
	segment.p_align = 0x1000;
	std::string bytes(reinterpret_cast<const char *>(&header), sizeof(header));
	bytes.append(reinterpret_cast<const char *>(&segment), sizeof(segment));
	bytes.append(reinterpret_cast<const char *>(PROGRAM_CODE), sizeof(PROGRAM_CODE));
	return bytes;
}

// Installs a filter that lets through the calls in `allowed` and answers
// any other, and any call of another architecture, with `otherwise`: by
// default it stops the process with SIGSYS, as Android's does. Returns false
// when this kernel (or its container) takes no filter.
bool install_allowlist(const std::vector<long> &allowed, uint32_t otherwise = SECCOMP_RET_TRAP)
{
	const testing_support::CallFilter filter = { allowed, SECCOMP_RET_ALLOW, otherwise,
		                                         SECCOMP_RET_TRAP };
	return testing_support::install_seccomp_filter(testing_support::call_filter_program(filter)) ==
	       0;
}

} // namespace

TEST(LayerSyscallPolicyProcess, LoaderStaysInsideTheAppAllowlist)
{
	if (testing_support::under_emulation())
		GTEST_SKIP() << "under emulation a filter would judge the emulator's calls";
	if (testing_support::under_valgrind())
		GTEST_SKIP() << "under Valgrind a filter would judge Valgrind's own calls";
	const pid_t probe = fork();
	if (probe == 0)
		// Letting everything through: the test binary's own exit (with its
		// sanitizers, say) may make any call.
		_exit(install_allowlist({}, SECCOMP_RET_ALLOW) ? 0 : 1);
	int probe_status = 0;
	waitpid(probe, &probe_status, 0);
	if (!WIFEXITED(probe_status) || WEXITSTATUS(probe_status) != 0)
		GTEST_SKIP() << "this kernel or container takes no seccomp filter";

	testing_support::TempDir dir("tslayer-policy");
	const std::string path = dir / "exit42";
	testing_support::write_file(path, exit_42_program(), 0755);
	const Image program = plan_image(path, PROGRAM_LOAD_BASE);
	std::vector<Statement> statements;
	std::vector<std::string> strings;
	script_statements(program, nullptr, &statements, &strings);
	std::vector<Statement> with_stack_exec = statements;
	with_stack_exec.insert(with_stack_exec.end() - 1, stack_exec());

	const std::vector<long> allowed(std::begin(ALLOWED_CALLS), std::end(ALLOWED_CALLS));
	std::vector<long> without_getrandom = allowed;
	std::erase(without_getrandom, SYS_getrandom);
	std::vector<long> without_chdir = allowed;
	std::erase(without_chdir, SYS_chdir);
	struct Case {
		const char *name;
		const std::vector<Statement> &statements;
		bool record;
		bool view;
		const std::vector<long> &allowed;
		int status;
		bool acknowledged = true;
	};
	const Case cases[] = {
		{ "plain", statements, false, false, allowed, 42 },
		{ "recording", statements, true, false, allowed, 42 },
		{ "stack_exec", with_stack_exec, false, false, allowed, 42 },
		{ "with a view", statements, true, true, allowed, 42 },
		// The filter does stop the loader: it needs random bytes for the
		// program, and with a view it enters the working directory.
		{ "getrandom forbidden", statements, false, false, without_getrandom, 128 + SIGSYS },
		// The directory is entered before the acknowledgement.
		{ "chdir forbidden, with a view", statements, false, true, without_chdir, 128 + SIGSYS,
		  false },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		testing_support::TempDir record("tslayer-policy-record");
		LoaderOptions options;
		options.unset_env = { "TSLAYER_RECORD_DIR", "TSLAYER_RECORD_ONLY" };
		if (c.record)
			options.set_env = { "TSLAYER_RECORD_DIR=" + record.path() };
		options.give_view = c.view;
		options.view = view_of("/", dir.path());
		options.in_child = [&c] { return install_allowlist(c.allowed); };
		const auto run = run_loader(assemble(c.statements, strings), options);
		EXPECT_EQ(run.acknowledged, c.acknowledged);
		EXPECT_EQ(run.status, c.status) << run.err;
		EXPECT_EQ(run.err, "");
		if (c.record && c.view) {
			EXPECT_EQ(testing_support::read_file(record / "view"),
			          std::string(options.view.begin(), options.view.end()));
		}
		if (c.record) {
			EXPECT_EQ(testing_support::read_file(record / "argv"), std::string("tslayer\0", 8));
		}
	}
}

#else

TEST(LayerSyscallPolicyProcess, LoaderStaysInsideTheAppAllowlist)
{
	GTEST_SKIP() << "the filter is written with the system call numbers of x86-64";
}

#endif
