// The C-library-free load plan (contract/load_plan.h) against the launcher's
// plan building (execve/enter.h, execve/exit.h): for the same file, the
// same load script byte for byte, or the same error.

#include "contract/load_plan.h"

#include <fcntl.h>
#include <talloc.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "contract/integers.h"
#include "contract/load_script.h"
#include "execve/elf.h"
#include "execve/elf_builder.h"
#include "execve/enter.h"
#include "execve/exit.h"
#include "layer/layer_support.h"
#include "path/f2fs-bug.h"
#include "path/temp.h"
#include "support/support.h"
#include "tracee/tracee.h"

namespace {

using elf_builder::Image;
using elf_builder::Segment;
using Bytes = std::vector<uint8_t>;

struct Outcome {
	int status = 0;
	Bytes script;
};

// The launcher's steps, as a launch makes them for the guest root "/".
Outcome launcher_outcome(const std::string &path)
{
	// The workaround switch is held at 0 for this scope, and the cached decision is reset before
	// and after, so the launcher's result here does not depend on earlier tests and leaves nothing
	// behind for later ones.
	testing_support::ScopedEnv no_probe("GORVE_F2FS_WORKAROUND", "0");
	reset_f2fs_bug_decision_for_testing();
	Outcome outcome;
	{
		// The tracee lives only inside this block, so it is gone before the exit context's
		// children are freed below.
		testing_support::TestTracee tracee;
		EXPECT_EQ(tracee.bind("/"), 0);
		tracee.set_cwd("/");
		// The plan hangs off the tracee's talloc context, so it is released with the tracee; both
		// paths are copies owned by the plan.
		LoadInfo *plan = talloc_zero(tracee.get(), LoadInfo);
		tracee->load_info = plan;
		plan->host_path = talloc_strdup(plan, path.c_str());
		plan->user_path = talloc_strdup(plan, path.c_str());
		// The program is read first; only if it names an interpreter is that read too, through the
		// same call.
		int status = extract_load_info(tracee, plan);
		if (status == 0 && plan->interpreter != nullptr) {
			status = extract_load_info(tracee, plan->interpreter);
			// The interpreter's own interpreter is dropped, so the plan holds at most the program
			// and one interpreter before addresses are computed.
			TALLOC_FREE(plan->interpreter->interpreter);
		}
		if (status == 0)
			status = compute_load_addresses(tracee);
		// The datagram is zeroed and is read only when every step returned 0; on any failure the
		// outcome keeps an empty script and the failing status.
		PUX_DGRAM dgram = {};
		if (status == 0)
			status = transfer_load_script(tracee, &dgram);
		outcome.status = status;
		if (status == 0)
			outcome.script.assign(dgram.bytes, dgram.bytes + dgram.size);
	}
	// Frees whatever the launcher's steps left in the exit context, so repeated calls across cases
	// do not pile up allocations.
	talloc_free_children(exit_context());
	reset_f2fs_bug_decision_for_testing();
	return outcome;
}

// The plan's files through the C library; the interpreter is checked as the
// launcher checks a program. With the guest root "/" its host path is its
// path with every symbolic link resolved, as the launcher's translation
// gives it.
int files_open(void *, const char *path)
{
	// Errors come back as a negative errno, the same convention the load plan uses for its own
	// results.
	const int fd = open(path, O_RDONLY | O_CLOEXEC);
	return fd < 0 ? -errno : fd;
}

long files_pread(void *, int fd, void *buffer, size_t size, uint64_t offset)
{
	// A short read is returned as its byte count; only a failing read turns into a negative errno.
	const ssize_t count = pread64(fd, buffer, size, static_cast<off64_t>(offset));
	return count < 0 ? -errno : count;
}

void files_close(void *, int fd)
{
	close(fd);
}

// A missing path gives -ENOENT and a present but non-executable one gives -EACCES, checked in that
// order; otherwise the host path is the fully resolved path, as the launcher's translation under
// guest root "/" would give.
int files_find_interpreter(void *, const char *path, char host[LOAD_PLAN_PATH_MAX])
{
	if (access(path, F_OK) != 0)
		return -ENOENT;
	if (access(path, X_OK) != 0)
		return -EACCES;
	char resolved[PATH_MAX];
	if (realpath(path, resolved) == nullptr)
		return -errno;
	strcpy(host, resolved);
	return 0;
}

Outcome core_outcome(const std::string &path)
{
	// The context pointer is null because none of these callbacks use it.
	const LoadPlanFiles files = { nullptr, files_open, files_pread, files_close,
		                          files_find_interpreter };
	auto plan = std::make_unique<LoadPlan>();
	Outcome outcome;
	LoadPlanFailure failure = {};
	// The page size is this host's, so the plan lays out the same pages the launcher does here.
	outcome.status = make_load_plan(files, path.c_str(), static_cast<word_t>(sysconf(_SC_PAGESIZE)),
	                                plan.get(), &failure);
	if (outcome.status < 0)
		return outcome;
	// The buffer starts at the largest script and is cut to the written size; that size must also
	// match load_script_size, so the sizing and writing paths are checked against each other on
	// every case.
	outcome.script.resize(LOAD_SCRIPT_MAX_SIZE);
	const long size = write_load_script(*plan, outcome.script.data(), outcome.script.size());
	EXPECT_GT(size, 0);
	EXPECT_EQ(static_cast<size_t>(size), load_script_size(*plan));
	// A failed write leaves an empty script rather than a negative resize.
	outcome.script.resize(size > 0 ? static_cast<size_t>(size) : 0);
	return outcome;
}

struct FileCase {
	const char *name;
	/// Writes the file(s) into `dir`; returns the program's path.
	std::string (*make)(const std::string &dir);
	// Checked first against the launcher's status, so a case whose file the launcher unexpectedly
	// accepts or refuses fails before the two outcomes are compared.
	bool loads; ///< The launcher makes a script for it.
};

// Lets the test framework print a case by its name instead of its raw bytes.
void PrintTo(const FileCase &c, std::ostream *out)
{
	*out << c.name;
}

std::string written(const std::string &dir, const Image &image, const char *name = "program")
{
	const std::string path = dir + "/" + name;
	image.write(path);
	return path;
}

// The default entry 0x10080 is used by cases that do not pass their own.
Image with_segments(uint8_t elf_class, uint16_t type, std::vector<Segment> segments,
                    uint64_t entry = 0x10080)
{
	Image image;
	image.elf_class = elf_class;
	image.type = type;
	image.entry = entry;
	image.segments = std::move(segments);
	return image;
}

// The interpreter every test program with PT_INTERP names: a
// position-independent image at 0.
std::string with_interpreter(const std::string &dir, Image program,
                             bool interpreter_stack_exec = false)
{
	// The interpreter is a 32-bit ET_DYN image with two loadable segments and entry 0x40, written
	// as "ld.so" next to the program.
	Image interpreter = with_segments(ELFCLASS32, ET_DYN,
	                                  { elf_builder::load(0, 0x1200, 0x3400, PF_R | PF_X),
	                                    elf_builder::load(0x5000, 0x80, 0x2000, PF_R | PF_W,
	                                                      0x1000) },
	                                  0x40);
	if (interpreter_stack_exec)
		interpreter.segments.push_back(elf_builder::other(PT_GNU_STACK, PF_R | PF_W | PF_X));
	const std::string interpreter_path = written(dir, interpreter, "ld.so");
	// PT_INTERP goes first among the program's segments and carries the interpreter's path with
	// its terminating NUL.
	program.segments.insert(program.segments.begin(),
	                        elf_builder::interp(interpreter_path + std::string(1, '\0')));
	return written(dir, program);
}

// Each case writes its file into a fresh directory; the first seven are expected to load and the
// rest to be refused.
const FileCase FILE_CASES[] = {
	{ "tiny_executable",
	  [](const std::string &dir) { return written(dir, elf_builder::tiny_executable()); }, true },
	{ "pie_at_zero_with_bss",
	  [](const std::string &dir) {
		  return written(dir, with_segments(ELFCLASS32, ET_DYN,
	                                        { elf_builder::load(0, 0x800, 0x800, PF_R | PF_X),
	                                          elf_builder::load(0x1f00, 0x100, 0x5000, PF_R | PF_W,
	                                                            0x1000) },
	                                        0x20));
	  },
	  true },
	{ "file_end_on_a_page_boundary",
	  [](const std::string &dir) {
		  return written(dir,
	                     with_segments(ELFCLASS32, ET_EXEC,
	                                   { elf_builder::load(0x10000, 0x1000, 0x1000, PF_R | PF_X),
	                                     elf_builder::load(0x12000, 0x1000, 0x1010, PF_R | PF_W,
	                                                       0x1000) }));
	  },
	  true },
	{ "executable_stack",
	  [](const std::string &dir) {
		  Image image = elf_builder::tiny_executable();
		  image.segments.push_back(elf_builder::other(PT_GNU_STACK, PF_R | PF_W | PF_X));
		  return written(dir, image);
	  },
	  true },
	{ "elf64_pie",
	  [](const std::string &dir) {
		  return written(dir, with_segments(ELFCLASS64, ET_DYN,
	                                        { elf_builder::load(0, 0x2345, 0x2345, PF_R | PF_X),
	                                          elf_builder::load(0x3000, 0x10, 0x9000, PF_R | PF_W,
	                                                            0x3000) },
	                                        0x100));
	  },
	  true },
	{ "interpreter",
	  [](const std::string &dir) { return with_interpreter(dir, elf_builder::tiny_executable()); },
	  true },
	{ "interpreter_with_executable_stack",
	  [](const std::string &dir) {
		  return with_interpreter(dir, elf_builder::tiny_executable(), true);
	  },
	  true },
	{ "not_elf",
	  [](const std::string &dir) {
		  testing_support::write_file(dir + "/program", "#!/bin/sh\necho\n");
		  return dir + "/program";
	  },
	  false },
	{ "cut_header",
	  [](const std::string &dir) {
		  Image image = elf_builder::tiny_executable();
		  // 40 bytes is shorter than the 52-byte ELF32 header, so the header itself is cut.
		  image.size = 40;
		  return written(dir, image);
	  },
	  false },
	{ "relocatable",
	  [](const std::string &dir) {
		  Image image = elf_builder::tiny_executable();
		  image.type = ET_REL;
		  return written(dir, image);
	  },
	  false },
	{ "no_loadable_segment",
	  [](const std::string &dir) {
		  return written(dir, with_segments(ELFCLASS32, ET_EXEC, { elf_builder::other(PT_NOTE) }));
	  },
	  false },
	{ "extended_numbering",
	  [](const std::string &dir) {
		  Image image = elf_builder::tiny_executable();
		  // PN_XNUM in the header's program-header count means the real count is stored elsewhere;
		  // the launcher refuses such a file.
		  image.phnum = PN_XNUM;
		  return written(dir, image);
	  },
	  false },
	{ "cut_program_headers",
	  [](const std::string &dir) {
		  Image image = elf_builder::tiny_executable();
		  image.phnum = 3;
		  // 52 header bytes plus one 32-byte program header plus 10 bytes: the first of the three
		  // program headers is whole and the second is cut short.
		  image.size = 52 + 32 + 10;
		  return written(dir, image);
	  },
	  false },
	{ "two_interpreters",
	  [](const std::string &dir) {
		  Image image = elf_builder::tiny_executable();
		  image.segments.push_back(elf_builder::interp(std::string("/a\0", 3)));
		  image.segments.push_back(elf_builder::interp(std::string("/b\0", 3)));
		  return written(dir, image);
	  },
	  false },
	{ "empty_interpreter",
	  [](const std::string &dir) {
		  Image image = elf_builder::tiny_executable();
		  // The interpreter path is only its NUL terminator.
		  image.segments.push_back(elf_builder::interp(std::string(1, '\0')));
		  return written(dir, image);
	  },
	  false },
	{ "missing_interpreter",
	  [](const std::string &dir) {
		  Image image = elf_builder::tiny_executable();
		  image.segments.push_back(
			  elf_builder::interp(dir + "/no-such-ld.so" + std::string(1, '\0')));
		  return written(dir, image);
	  },
	  false },
	{ "interpreter_without_loadable_segment",
	  [](const std::string &dir) {
		  // The interpreter exists but has no PT_LOAD, so only the second file is at fault.
		  written(dir, with_segments(ELFCLASS32, ET_DYN, { elf_builder::other(PT_NOTE) }), "ld.so");
		  Image image = elf_builder::tiny_executable();
		  image.segments.push_back(elf_builder::interp(dir + "/ld.so" + std::string(1, '\0')));
		  return written(dir, image);
	  },
	  false },
};

} // namespace

class LoadPlanDifferential : public testing::TestWithParam<FileCase> {};

TEST_P(LoadPlanDifferential, SameScriptOrSameErrorAsTheLauncher)
{
	const FileCase &c = GetParam();
	testing_support::TempDir dir("load-plan");
	const std::string path = c.make(dir.path());
	const Outcome launcher = launcher_outcome(path);
	const Outcome core = core_outcome(path);
	// ASSERT stops the case when the launcher's acceptance differs from what the case expects,
	// since comparing the two outcomes then tests the wrong thing.
	ASSERT_EQ(launcher.status == 0, c.loads) << "launcher status " << launcher.status;
	EXPECT_EQ(core.status, launcher.status);
	EXPECT_EQ(core.script, launcher.script);
}

// Each instance is named after its case so a failure shows which file differed.
INSTANTIATE_TEST_SUITE_P(Files, LoadPlanDifferential, testing::ValuesIn(FILE_CASES),
                         [](const testing::TestParamInfo<FileCase> &param) {
							 return std::string(param.param.name);
						 });

// Real programs of this system and the loader's fixtures: static,
// static-pie, non-PIE and PIE dynamic, each with its interpreter.
TEST(LoadPlanRealFiles, SameScriptAsTheLauncher)
{
	// Programs not readable on this host are skipped; the count below still demands at least three
	// comparisons overall.
	std::vector<std::string> paths = { "/bin/true", "/bin/ls", "/bin/busybox" };
	for (const auto &c : layer_testing::FIXTURE_CASES)
		paths.push_back(layer_testing::fixture(c.name));
	size_t compared = 0;
	for (const auto &path : paths) {
		if (access(path.c_str(), R_OK) != 0)
			continue;
		SCOPED_TRACE(path);
		const Outcome launcher = launcher_outcome(path);
		const Outcome core = core_outcome(path);
		ASSERT_EQ(launcher.status, 0);
		EXPECT_EQ(core.status, 0);
		EXPECT_EQ(core.script, launcher.script);
		// Rules out a near-empty script that would match trivially.
		EXPECT_GT(core.script.size(), LOAD_SCRIPT_STATEMENTS);
		compared++;
	}
	EXPECT_GE(compared, 3u) << "too few real programs here to compare";
}

// The room is fixed: a file with more loadable segments than it holds is
// refused, not overrun; the script does not fit a buffer too small.
TEST(LoadPlanLimits, RefusesWhatDoesNotFit)
{
	testing_support::TempDir dir("load-plan");
	std::vector<Segment> segments;
	// Exactly LOAD_PLAN_MAX_MAPPINGS segments, 0x10000 apart, each with 0x10 file bytes and 0x3000
	// in memory, are enough for the plan to refuse the file with -ENOMEM.
	for (size_t i = 0; i < LOAD_PLAN_MAX_MAPPINGS; i++)
		segments.push_back(elf_builder::load(0x10000 + i * 0x10000, 0x10, 0x3000, PF_R));
	const std::string path = written(dir.path(), with_segments(ELFCLASS32, ET_EXEC, segments));
	EXPECT_EQ(core_outcome(path).status, -ENOMEM);

	const std::string tiny = written(dir.path(), elf_builder::tiny_executable(), "tiny");
	const LoadPlanFiles files = { nullptr, files_open, files_pread, files_close,
		                          files_find_interpreter };
	auto plan = std::make_unique<LoadPlan>();
	// A null failure pointer is accepted, and the page size is fixed at 4096 for this check.
	ASSERT_EQ(make_load_plan(files, tiny.c_str(), 4096, plan.get(), nullptr), 0);
	// One byte short of the script's size must fail with -ENOSPC rather than write a partial
	// script.
	std::vector<uint8_t> small(load_script_size(*plan) - 1);
	EXPECT_EQ(write_load_script(*plan, small.data(), small.size()), -ENOSPC);
	// A path of LOAD_PLAN_PATH_MAX characters leaves no room for its terminator within
	// LOAD_PLAN_PATH_MAX, so it is refused before any file is opened.
	EXPECT_EQ(make_load_plan(files, std::string(LOAD_PLAN_PATH_MAX, 'a').c_str(), 4096, plan.get(),
	                         nullptr),
	          -ENAMETOOLONG);
}
