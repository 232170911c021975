// The loader maps real programs and starts them: the fixture programs built
// with the tests, in every form of linking, and programs of the system. This
// test process plays the launcher and builds the scripts from the files.

#include <elf.h>
#include <link.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "contract/load_script.h"
#include "layer/layer_support.h"
#include "support/support.h"

using namespace layer_testing;

class LayerStartProcess : public testing::TestWithParam<FixtureCase> {};

TEST_P(LayerStartProcess, ProgramSeesItsStart)
{
	const FixtureCase &c = GetParam();
	const std::string path = fixture(c.name);
	const std::string skip = fixture_skip_reason(c);
	if (!skip.empty())
		GTEST_SKIP() << skip;
	LoaderOptions options;
	options.argv = { "show-start", "one", "two words", "--exit=7" };
	options.set_env = { "TSLAYER_FIXTURE=seen" };
	const auto run = run_loader(launcher_script_for(path), options);
	EXPECT_TRUE(run.acknowledged);
	EXPECT_EQ(run.status, 7) << run.err;
	EXPECT_EQ(run.err, "");
	expect_start_seen(path, c, run.out, options.argv);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, LayerStartProcess, testing::ValuesIn(FIXTURE_CASES),
                         [](const testing::TestParamInfo<FixtureCase> &param) {
							 return std::string(param.param.name);
						 });

TEST(LayerStartStackProcess, StackExecMakesTheStackExecutable)
{
	const std::string path = fixture("show_start_static");
	const Image program = plan_image(path, PROGRAM_LOAD_BASE);
	ASSERT_FALSE(program.executable_stack) << "the fixture is linked with a non-executable stack";
	std::vector<Statement> statements;
	std::vector<std::string> strings;
	script_statements(program, nullptr, &statements, &strings);
	statements.insert(statements.end() - 1, stack_exec());
	const auto run = run_loader(assemble(statements, strings));
	EXPECT_EQ(run.status, 0) << run.err;
	EXPECT_EQ(field(run.out, "stack").substr(0, 3), "rwx");
}

TEST(LayerStartStackProcess, EmptyArgumentVectorGivesArgcZero)
{
	// With no command the launcher starts the loader with an empty vector;
	// kernels since 5.18 turn that into one empty argument.
	LoaderOptions options;
	options.argv = {};
	const auto run = run_loader(launcher_script_for(fixture("show_start_static")), options);
	EXPECT_EQ(run.status, 0) << run.err;
	const std::string argc = field(run.out, "argc");
	EXPECT_TRUE(argc == "0" || (argc == "1" && field(run.out, "argv[0]") == "")) << run.out;
}

TEST(LayerStartMemoryProcess, PagesBeyondTheEndOfTheFileReadAsZero)
{
	// A file mapping may reach a page that lies wholly beyond the end of the
	// file (the launcher rounds a segment's end up by one whole page); its
	// zero_fill clears that page, which must not fault.
	const std::string path = fixture("show_start_static");
	const auto page = static_cast<word_t>(sysconf(_SC_PAGESIZE));
	const auto size = static_cast<word_t>(testing_support::read_file(path).size());
	const word_t last_page = (size - 1) / page * page;
	const Image program = plan_image(path, PROGRAM_LOAD_BASE);
	std::vector<Statement> statements;
	std::vector<std::string> strings;
	script_statements(program, nullptr, &statements, &strings);
	const word_t zero_fill = 2 * page - (size - last_page);
	statements.insert(statements.end() - 1,
	                  map_file(0x30000000, 2 * page, 3, last_page, zero_fill));
	const auto run = run_loader(assemble(statements, strings));
	EXPECT_EQ(run.status, 0) << run.err;
	EXPECT_EQ(field(run.out, "argc"), "1");
}

TEST(LayerStartMemoryProcess, FilesThatCannotBeLoadedAreRefused)
{
	// The statements are a real program's; only the files they name change.
	testing_support::TempDir dir("tslayer-files");
	const std::string text = dir / "text";
	testing_support::write_file(text, "#!/bin/sh\necho not a program\n", 0755);
	std::string foreign_bytes = testing_support::read_file(fixture("show_start_static"));
	foreign_bytes[18] = 0x34; // e_machine 0x1234
	foreign_bytes[19] = 0x12;
	const std::string foreign = dir / "foreign";
	testing_support::write_file(foreign, foreign_bytes, 0755);
	const std::string own_class = sizeof(void *) == 8 ? "2" : "1";
	const std::string missing = "/nonexistent/tslayer-test/file";

	struct Case {
		std::string program;
		std::string interpreter; ///< Empty: no interpreter.
		std::string message;
	};
	const Case cases[] = {
		{ missing, "", "cannot open " + missing + ": No such file or directory" },
		{ text, "", text + " is not an ELF file" },
		{ foreign, "",
		  foreign + " is a program for another machine (class " + own_class + ", machine 4660)" },
		// A bad interpreter is refused the same way.
		{ fixture("show_start_static"), missing,
		  "cannot open " + missing + ": No such file or directory" },
		{ fixture("show_start_static"), foreign,
		  foreign + " is a program for another machine (class " + own_class + ", machine 4660)" },
	};
	// Any position-independent image makes a valid interpreter plan.
	const Image program = plan_image(fixture("show_start_static"), PROGRAM_LOAD_BASE);
	const Image interpreter = plan_image(fixture("show_start_pie"), INTERPRETER_LOAD_BASE);
	for (const auto &c : cases) {
		SCOPED_TRACE(c.program + " " + c.interpreter);
		std::vector<Statement> statements;
		std::vector<std::string> strings;
		script_statements(program, c.interpreter.empty() ? nullptr : &interpreter, &statements,
		                  &strings);
		strings[0] = c.program;
		if (!c.interpreter.empty())
			strings[1] = c.interpreter;
		const auto run = run_loader(assemble(statements, strings));
		EXPECT_EQ(run.status, 127);
		EXPECT_EQ(run.err, "tslayer: " + c.message + "\n");
		EXPECT_EQ(run.out, "");
	}
}

TEST(LayerStartMemoryProcess, MappingOverTheLoaderIsRefused)
{
	// The loader's own image is within reach of a script's 32-bit addresses
	// only where it is linked at a fixed address.
	const Image loader = plan_image(TSLAYER_EXE, 0);
	if (loader.type != ET_EXEC)
		GTEST_SKIP() << "the loader is position-independent: it sits at an address the test cannot "
						"know in advance "
						"(and above 4 GiB on 64-bit machines); the check itself is covered in "
						"LayerUnits.MappingsMustNotOverlapTheLoader";
	const word_t target = loader.mappings.at(0).addr;
	const Image program = plan_image(fixture("show_start_static"), PROGRAM_LOAD_BASE);
	std::vector<Statement> statements;
	std::vector<std::string> strings;
	script_statements(program, nullptr, &statements, &strings);
	statements.insert(statements.end() - 1, map_anon(target, 0x1000, 3));
	const auto run = run_loader(assemble(statements, strings));
	EXPECT_EQ(run.status, 127);
	EXPECT_NE(run.err.find("would overlap the loader's own memory"), std::string::npos) << run.err;
	EXPECT_EQ(run.out, "");
}

TEST(LayerStartSystemProcess, DynamicSystemProgram)
{
	if (testing_support::under_emulation())
		GTEST_SKIP() << "/bin/echo is a program of the host machine, not of the emulated one";
	LoaderOptions options;
	options.argv = { "/bin/echo", "hello" };
	const auto run = run_loader(launcher_script_for("/bin/echo"), options);
	EXPECT_EQ(run.status, 0) << run.err;
	EXPECT_EQ(run.out, "hello\n");
	EXPECT_EQ(run.err, "");
}

TEST(LayerStartSystemProcess, StaticBusyboxShell)
{
	if (testing_support::under_emulation() || access("/bin/busybox", X_OK) != 0)
		GTEST_SKIP() << "needs the host's static busybox, runnable natively";
	const Image busybox = plan_image("/bin/busybox", PROGRAM_LOAD_BASE);
	if (busybox.phentsize != sizeof(ElfW(Phdr)) || !busybox.interpreter.empty())
		GTEST_SKIP() << "/bin/busybox is not a static program of this machine";
	LoaderOptions options;
	options.argv = { "/bin/sh", "-c", "echo $((6*7))" };
	const auto run = run_loader(launcher_script_for("/bin/busybox"), options);
	EXPECT_EQ(run.status, 0) << run.err;
	EXPECT_EQ(run.out, "42\n");
	EXPECT_EQ(run.err, "");
}
