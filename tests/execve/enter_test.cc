/*
 * Tests the checks made on a program before it is loaded, each case inside a fresh GuestRoot.
 * translate_and_check_exec maps a guest path to its host file and requires execute permission.
 * expand_shebang runs that check, reads the file's first bytes and, for a #! script, switches both
 * path buffers to the interpreter. Paths are written as the guest sees them and compared with
 * guest.host() translations.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "contract/integers.h"
#include "execve/elf_builder.h"
#include "execve/enter.h"
#include "execve/low_memory.h"
#include "support/support.h"
#include "tracee/tracee.h"

using testing_support::GuestRoot;

namespace {

// A minimal ELF with one segment, used wherever a file must read as a program rather than a
// script.
std::string small_elf()
{
	elf_builder::Image image;
	image.segments = { elf_builder::load(0x10000, 0x100, 0x100, PF_R | PF_X) };
	return image.bytes();
}

TEST(TranslateAndCheckExec, ChecksTheHostFileOfTheGuestPath)
{
	GuestRoot guest;
	ASSERT_EQ(guest.status(), 0);
	guest.write("/bin/prog", small_elf(), 0755);
	guest.write("/bin/data", "text", 0644);
	guest.write("/bin/owner-only", "text", 0744);
	guest.make_dir("/bin/dir");
	testing_support::make_link("/bin/prog", guest.host("/bin/link"));
	testing_support::make_link("/nowhere", guest.host("/bin/dangling"));

	struct Case {
		const char *user_path;
		int status;
		const char *host; // Guest path of the expected host path, when 0.
	};
	// Only execute permission on the final host file is checked. A directory passes, a 0744 file
	// passes for its owner, a 0644 file gets -EACCES, and a dangling link gets -ENOENT just like a
	// missing file.
	const Case cases[] = {
		{ "", -ENOEXEC, nullptr },
		{ "/bin/prog", 0, "/bin/prog" },
		{ "bin/prog", 0, "/bin/prog" },  // Relative to the guest working directory.
		{ "/bin/link", 0, "/bin/prog" }, // A final link is followed inside the guest.
		{ "/bin/owner-only", 0, "/bin/owner-only" },
		{ "/bin/dir", 0, "/bin/dir" }, // Searchable: it passes here.
		{ "/bin/missing", -ENOENT, nullptr },
		{ "/bin/dangling", -ENOENT, nullptr },
		{ "/bin/data", -EACCES, nullptr },
	};

	for (const Case &c : cases) {
		// The buffer starts empty, and host paths are compared only when the call succeeds.
		char host_path[PATH_MAX] = "";
		EXPECT_EQ(translate_and_check_exec(guest.tracee(), host_path, c.user_path), c.status)
			<< c.user_path;
		if (c.host != nullptr) {
			EXPECT_EQ(std::string(host_path), guest.host(c.host)) << c.user_path;
		}
	}
}

TEST(TranslateAndCheckExec, PassesTranslationErrorsOn)
{
	GuestRoot guest;
	ASSERT_EQ(guest.status(), 0);
	guest.write("/file", "x", 0755);
	char host_path[PATH_MAX];
	EXPECT_EQ(translate_and_check_exec(guest.tracee(), host_path, "/file/below"), -ENOTDIR);
	// One slash plus PATH_MAX letters is longer than any path the buffer can hold, so translation
	// gives -ENAMETOOLONG.
	const std::string long_path = "/" + std::string(PATH_MAX, 'a');
	const int status = translate_and_check_exec(guest.tracee(), host_path, long_path.c_str());
	EXPECT_EQ(status, -ENAMETOOLONG);
}

// Both buffers after expand_shebang, which may replace the program's paths with its interpreter's.
struct Expansion {
	int status;
	std::string host_path;
	std::string user_path;
};

Expansion expand(GuestRoot &guest, const char *program)
{
	char host_path[PATH_MAX] = "";
	char user_path[PATH_MAX];
	// The name is copied into a PATH_MAX buffer because expand_shebang rewrites it in place. Every
	// name used here is far shorter.
	strcpy(user_path, program);
	const int status = expand_shebang(guest.tracee(), host_path, user_path);
	return { status, host_path, user_path };
}

TEST(ExpandShebang, ProgramsThatAreNotScriptsPassUnchanged)
{
	struct Case {
		const char *name;
		std::string content;
	};
	// Only #! in the first two bytes marks a script. Files too short to hold it, even an empty
	// one, pass through with status 0.
	const Case cases[] = {
		{ "ELF program", small_elf() },
		{ "empty file", "" },
		{ "one byte", "#" },
		{ "other text", "echo #!\n" },
		{ "#! not at the start", " #!/bin/sh\n" },
	};

	for (const Case &c : cases) {
		GuestRoot guest;
		ASSERT_EQ(guest.status(), 0);
		guest.write("/bin/prog", c.content, 0755);
		const Expansion result = expand(guest, "/bin/prog");
		EXPECT_EQ(result.status, 0) << c.name;
		EXPECT_EQ(result.host_path, guest.host("/bin/prog")) << c.name;
		EXPECT_EQ(result.user_path, "/bin/prog") << c.name;
	}
}

TEST(ExpandShebang, ProgramFailures)
{
	GuestRoot guest;
	ASSERT_EQ(guest.status(), 0);
	guest.make_dir("/bin/dir");
	guest.write("/bin/text", "#!/bin/sh\n", 0644);

	// Unlike translate_and_check_exec alone, a directory fails here with -EISDIR, because its
	// first bytes are then read.
	EXPECT_EQ(expand(guest, "").status, -ENOEXEC);
	EXPECT_EQ(expand(guest, "/bin/missing").status, -ENOENT);
	EXPECT_EQ(expand(guest, "/bin/text").status, -EACCES);
	EXPECT_EQ(expand(guest, "/bin/dir").status, -EISDIR);
}

TEST(ExpandShebang, ExecutableButUnreadableFailsAtTheOpen)
{
	// Root can read a 0111 file, so the -EACCES from the open cannot be seen as root.
	if (geteuid() == 0)
		GTEST_SKIP() << "root reads files whatever their mode";
	GuestRoot guest;
	ASSERT_EQ(guest.status(), 0);
	// Mode 0111 passes the execute check, so the failure comes from opening the file for reading.
	guest.write("/bin/prog", small_elf(), 0111);
	EXPECT_EQ(expand(guest, "/bin/prog").status, -EACCES);
}

TEST(ExpandShebang, ScriptsWhoseInterpreterCannotBeUsed)
{
	struct Case {
		const char *name;
		std::string script;
		int status;
		const char *user_path; // The interpreter path left in the buffer.
	};
	// The interpreter is the first word after #! and any blanks, and anything after a blank, such
	// as -x, is not part of the path. If no word is found, the buffer is emptied and -ENOEXEC
	// returned. Otherwise the path stays in the buffer even when its lookup fails.
	const Case cases[] = {
		{ "only blanks", "#!  \t \n", -ENOEXEC, "" },
		{ "nothing after #!", "#!", -ENOEXEC, "" },
		{ "blanks then end of file", "#!   ", -ENOEXEC, "" },
		{ "missing interpreter", "#!/usr/bin/missing -x\n", -ENOENT, "/usr/bin/missing" },
		{ "interpreter not executable", "#! /usr/bin/data\n", -EACCES, "/usr/bin/data" },
		// The host has /bin/sh, the guest does not.
		{ "interpreter looked up in the guest", "#!/bin/sh\n", -ENOENT, "/bin/sh" },
	};

	for (const Case &c : cases) {
		GuestRoot guest;
		ASSERT_EQ(guest.status(), 0);
		guest.write("/usr/bin/data", "x", 0644);
		guest.write("/bin/script", c.script, 0755);
		const Expansion result = expand(guest, "/bin/script");
		EXPECT_EQ(result.status, c.status) << c.name;
		EXPECT_EQ(result.user_path, c.user_path) << c.name;
	}
}

TEST(ExpandShebang, ScriptWithUsableInterpreterFailsFetchingTheArgumentVector)
{
	// The launch sequence's situation: the record describes this process
	// and its registers are all zero, so the argument vector is read at 0.
	GuestRoot guest;
	ASSERT_EQ(guest.status(), 0);
	guest.write("/guest/bin/interp", small_elf(), 0755);
	guest.write("/bin/script", "#!/guest/bin/interp -e\necho\n", 0755);

	const Expansion result = expand(guest, "/bin/script");
	if (result.status == -ENOSYS && testing_support::under_emulation())
		GTEST_SKIP() << "qemu-user answers ENOSYS to process_vm_readv and ptrace";
	// -ESRCH shows the interpreter checks passed and the failure came from reading the argument
	// vector, with both buffers already naming the interpreter.
	EXPECT_EQ(result.status, -ESRCH);
	EXPECT_EQ(result.user_path, "/guest/bin/interp");
	EXPECT_EQ(result.host_path, guest.host("/guest/bin/interp"));
}

TEST(ExpandShebang, ScriptIsRefusedEvenWhenTheArgumentVectorCanBeRead)
{
	// Nothing puts the script and its interpreter's argument into the
	// process's argument vector, so loading the interpreter would be wrong.
	GuestRoot guest;
	ASSERT_EQ(guest.status(), 0);
	guest.write("/bin/interp", small_elf(), 0755);
	guest.write("/bin/script", "#!/bin/interp\n", 0755);
	// A page whose address goes into register 1 holds a word vector that ends with a zero word, so
	// the argument vector can now be read.
	low_memory::Pages pages(1);
	ASSERT_TRUE(pages.valid());
	store_le32(pages.data(), 0x1000);
	store_le32(pages.data() + 4, 0);
	guest.tracee()->_regs[CURRENT].uregs[1] = pages.address();

	const Expansion result = expand(guest, "/bin/script");
	if (result.status == -ENOSYS && testing_support::under_emulation())
		GTEST_SKIP() << "qemu-user answers ENOSYS to process_vm_readv and ptrace";
	// The read now succeeds, yet the script is still refused with -ENOEXEC, and the interpreter
	// path is left in the buffer.
	EXPECT_EQ(result.status, -ENOEXEC);
	EXPECT_EQ(result.user_path, "/bin/interp");
}

} // namespace
