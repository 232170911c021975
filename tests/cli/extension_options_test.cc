/*
 * Exercises how command-line options attach extensions to a tracee, chiefly what happens when an
 * option is repeated. Some options replace the earlier record and print a warning and an info
 * line, some add one record per use, and a failed attach is reported while parsing goes on. Most
 * tests run the option parser in-process through parse() and then inspect the tracee's extension
 * list with count_extensions, get_extension or the config helpers. The last two tests run the
 * built executable instead, ending each command line with -h so that only the messages of the
 * earlier options appear.
 */
#include <gtest/gtest.h>
#include <talloc.h>

#include <string>
#include <vector>

#include "cli/cli.h"
#include "cli/cli_support.h"
#include "cli/gorve.h"
#include "extension/extension_support.h"
#include "extension/fake_id0/fake_id0.h"
#include "extension/fix_symlink_size/fix_symlink_size.h"
#include "extension/hidden_files/hidden_files.h"
#include "extension/kompat/kompat.h"
#include "extension/link2symlink/link2symlink.h"
#include "extension/memfd/memfd.h"
#include "extension/mute_setxid/mute_setxid.h"
#include "extension/port_switch/port_switch.h"
#include "extension/tcsetsf2tcsets/tcsetsf2tcsets.h"
#include "support/support.h"

using cli_testing::CommandLine;
using extension_testing::count_extensions;
using extension_testing::fake_id0_config;
using testing_support::CapturedFd;
using testing_support::limit_talloc_memory;
using testing_support::run;
using testing_support::TestTracee;

namespace {

/// Runs the option parser on `arguments` (after a program name) for a bare
/// tracee; returns its result and what it wrote to standard error.
struct Parsed {
	// Index in argv, with the program name at 0, where parsing stopped. For "-k 3.2
	// --kernel-release=4.1.5 cmd" it is 4, the index of "cmd". When there is no command word it is
	// the full argument count, e.g. 4 for "--link2symlink -l -l".
	int status;
	// Captured standard error, compared byte for byte with the expected message lines.
	std::string err;
};

// Standard error is captured only around the one parse call, so err holds exactly the messages
// this parse produced.
Parsed parse(Tracee *tracee, const std::vector<std::string> &arguments)
{
	const CommandLine command_line(arguments);
	CapturedFd err(2);
	const int status = command_line.parse(tracee);
	return { status, err.finish() };
}

// Null when no kompat record is attached, so a test asserts that it exists before reading utsname
// from it.
const KompatConfig *kompat_config(const Tracee *tracee)
{
	const Extension *extension = get_extension(tracee, kompat_callback);
	return extension != nullptr ? static_cast<const KompatConfig *>(extension->config) : nullptr;
}

// The -k and --kernel-release= spellings share one slot. The second replaces the first, which
// leaves a single kompat record holding the later release and prints one warning/info pair.
TEST(ExtensionOptions, LaterKernelReleaseReplacesTheEarlierOne)
{
	TestTracee tracee;
	const Parsed parsed = parse(tracee.get(), { "-k", "3.2", "--kernel-release=4.1.5", "cmd" });
	EXPECT_EQ(parsed.status, 4);
	EXPECT_EQ(parsed.err, "brisel warning: option -k was already specified\n"
	                      "brisel info: only the last -k option is enabled\n");
	EXPECT_EQ(count_extensions(tracee.get(), kompat_callback), 1);
	ASSERT_NE(kompat_config(tracee.get()), nullptr);
	EXPECT_STREQ(kompat_config(tracee.get())->utsname.release, "4.1.5");
}

// The earlier -k is dropped before the new value is checked. So when the second value fails,
// reported as a missing nodename field, no kompat record remains, yet parsing still reaches cmd at
// index 5.
TEST(ExtensionOptions, DiscardedKernelReleaseLeavesNoneAttached)
{
	TestTracee tracee;
	const Parsed parsed = parse(tracee.get(), { "-k", "3.2", "-k", "\\a\\b", "cmd" });
	EXPECT_EQ(parsed.status, 5);
	EXPECT_EQ(parsed.err, "brisel warning: option -k was already specified\n"
	                      "brisel info: only the last -k option is enabled\n"
	                      "brisel error: can't find nodename field in '\\a\\b'\n"
	                      "brisel warning: option \"-k \\a\\b\" discarded\n");
	EXPECT_EQ(count_extensions(tracee.get(), kompat_callback), 0);
}

// -0, --root-id, -i and --change-id all fill one fake_id0 slot. Each later one replaces the
// earlier with one warning/info pair, and the last one decides euid and egid. In the last case,
// the -k between them is neither counted as a replacement nor breaks the chain.
TEST(ExtensionOptions, IdentityOptionsReplaceEachOther)
{
	struct Case {
		std::vector<std::string> arguments;
		uint32_t uid;
		uint32_t gid;
		int replaced; ///< How many earlier identities were replaced.
	};
	const Case cases[] = {
		{ { "-0" }, 0, 0, 0 },
		{ { "--root-id" }, 0, 0, 0 },
		{ { "-i", "1000:1001" }, 1000, 1001, 0 },
		{ { "--change-id=7:8" }, 7, 8, 0 },
		{ { "-0", "-i", "1000:1000" }, 1000, 1000, 1 },
		{ { "-i", "5:6", "--root-id" }, 0, 0, 1 },
		{ { "-0", "-k", "3.2", "--change-id=9:9", "-0" }, 0, 0, 2 },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::PrintToString(c.arguments));
		TestTracee tracee;
		std::vector<std::string> arguments = c.arguments;
		arguments.push_back("cmd");
		const Parsed parsed = parse(tracee.get(), arguments);
		// "cmd" is appended last, so its argv index equals the size of arguments. For example, "-i
		// 1000:1001 cmd" gives 3.
		EXPECT_EQ(parsed.status, static_cast<int>(arguments.size()));

		std::string expected;
		for (int i = 0; i < c.replaced; i++)
			expected += "brisel warning: option -i/-0/-S was already specified\n"
						"brisel info: only the last -i/-0/-S option is enabled\n";
		EXPECT_EQ(parsed.err, expected);
		EXPECT_EQ(count_extensions(tracee.get(), fake_id0_callback), 1);
		ASSERT_NE(fake_id0_config(tracee.get()), nullptr);
		EXPECT_EQ(fake_id0_config(tracee.get())->euid, c.uid);
		EXPECT_EQ(fake_id0_config(tracee.get())->egid, c.gid);
	}
}

// Calling attach_fake_id0 after -i finds the record the option made and replaces it with the same
// two messages. The status is 3 because there is no command word.
TEST(ExtensionOptions, IdentityAttachIsSharedWithTheRootFileSystemOptions)
{
	TestTracee tracee;
	ASSERT_EQ(parse(tracee.get(), { "-i", "1000:1000" }).status, 3);
	CapturedFd err(2);
	EXPECT_EQ(attach_fake_id0(tracee.get(), "0:0"), 0);
	EXPECT_EQ(err.finish(), "brisel warning: option -i/-0/-S was already specified\n"
	                        "brisel info: only the last -i/-0/-S option is enabled\n");
	EXPECT_EQ(count_extensions(tracee.get(), fake_id0_callback), 1);
	EXPECT_EQ(fake_id0_config(tracee.get())->euid, 0u);
}

// --link2symlink and -l do not replace each other: every use adds another record and prints
// nothing.
TEST(ExtensionOptions, RepeatedLink2symlinkAddsRecords)
{
	TestTracee tracee;
	const Parsed parsed = parse(tracee.get(), { "--link2symlink", "-l", "-l" });
	EXPECT_EQ(parsed.status, 4);
	EXPECT_EQ(parsed.err, "");
	EXPECT_EQ(count_extensions(tracee.get(), link2symlink_callback), 3);
}

TEST(ExtensionOptions, RepeatedMarkersAddRecords)
{
	TestTracee tracee;
	// -H, -p and -L attach hidden_files, port_switch and fix_symlink_size. Repeats add records
	// silently, giving counts 3, 2 and 2 here.
	const Parsed parsed = parse(tracee.get(), { "-H", "-p", "-H", "-L", "-p", "-L", "-H" });
	EXPECT_EQ(parsed.status, 8);
	EXPECT_EQ(parsed.err, "");
	EXPECT_EQ(count_extensions(tracee.get(), hidden_files_callback), 3);
	EXPECT_EQ(count_extensions(tracee.get(), port_switch_callback), 2);
	EXPECT_EQ(count_extensions(tracee.get(), fix_symlink_size_callback), 2);

	// Newest first, in option order.
	const Extension *first = tracee->extensions->first;
	ASSERT_NE(first, nullptr);
	EXPECT_EQ(first->callback, hidden_files_callback);
	ASSERT_NE(first->link.next, nullptr);
	// The options end with -L then -H, so the head is the final -H and the next record is the -L
	// just before it.
	EXPECT_EQ(first->link.next->callback, fix_symlink_size_callback);

	// They never stop an event: each of them passes it on.
	char path[] = "/x";
	// The path goes in as an integer address through the first event argument. A result of 0 after
	// all seven records shows that none of them stopped the event.
	EXPECT_EQ(dispatch_extension_event(tracee.get(), TRANSLATION_END,
	                                   reinterpret_cast<intptr_t>(path), 0),
	          0);
}

// The two terminal options share one record. The later one replaces the earlier with the usual
// pair of lines, and the global subst_cmd ends up holding the request chosen by the option that
// came last.
TEST(ExtensionOptions, TerminalSubstitutionKeepsOneRecordAndTheLastRequest)
{
	struct Case {
		std::vector<std::string> arguments;
		uint32_t request;
	};
	const Case cases[] = {
		{ { "--tcsetsf2tcsetsw", "--tcsetsf2tcsets" }, 0x5402 },
		{ { "--tcsetsf2tcsets", "--tcsetsf2tcsetsw" }, 0x5403 },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.arguments.front());
		TestTracee tracee;
		const Parsed parsed = parse(tracee.get(), c.arguments);
		EXPECT_EQ(parsed.status, 3);
		EXPECT_EQ(parsed.err, "brisel warning: option --tcsetsf2tcsets[w] was already specified\n"
		                      "brisel info: only the last --tcsetsf2tcsets[w] option is enabled\n");
		EXPECT_EQ(count_extensions(tracee.get(), tcsetsf2tcsets_callback), 1);
		EXPECT_EQ(subst_cmd, c.request);
	}
}

// Unlike the other replacing options, a repeated --mute-setxid prints only the warning line, with
// no info line, and keeps one record.
TEST(ExtensionOptions, MuteSetxidReplacesWithAWarningOnly)
{
	TestTracee tracee;
	const Parsed parsed = parse(tracee.get(), { "--mute-setxid", "--mute-setxid", "cmd" });
	EXPECT_EQ(parsed.status, 3);
	EXPECT_EQ(parsed.err, "brisel warning: option --mute-setxid was already specified\n");
	EXPECT_EQ(count_extensions(tracee.get(), mute_setxid_callback), 1);
}

// A later --bind-memfd replaces the earlier one, and its info line says "in effect" rather than
// "enabled". The surviving config holds the later pattern.
TEST(ExtensionOptions, LaterMemfdPatternIsInEffect)
{
	TestTracee tracee;
	const Parsed parsed = parse(tracee.get(), { "--bind-memfd=first", "--bind-memfd=second" });
	EXPECT_EQ(parsed.status, 3);
	EXPECT_EQ(parsed.err, "brisel warning: option --bind-memfd was already specified\n"
	                      "brisel info: only the last --bind-memfd option is in effect\n");
	ASSERT_EQ(count_extensions(tracee.get(), memfd_callback), 1);
	const Extension *extension = get_extension(tracee.get(), memfd_callback);
	EXPECT_STREQ(static_cast<const MemfdConfig *>(extension->config)->pattern, "second");
}

// Each option is tried alone against an extension list that cannot grow. The framework's warning
// comes first, then the option's own line or nothing. The list stays empty and parsing still
// reaches cmd.
TEST(ExtensionOptions, FailedAttachesAreReportedAndStartUpGoesOn)
{
	struct Case {
		std::vector<std::string> arguments;
		const char *warning; ///< The option's own line after the framework's.
	};
	const Case cases[] = {
		{ { "-k", "5.0" }, "brisel warning: option \"-k 5.0\" discarded\n" },
		{ { "--tcsetsf2tcsets" }, "brisel warning: tcsetsf2tcsets[w] not initialized\n" },
		{ { "--tcsetsf2tcsetsw" }, "brisel warning: tcsetsf2tcsets[w] not initialized\n" },
		{ { "--mute-setxid" }, "brisel warning: mute-setxid not initialized\n" },
		{ { "--bind-memfd=p" }, "brisel warning: memfd not initialized\n" },
		{ { "--link2symlink" }, "brisel warning: link2symlink not initialized\n" },
		{ { "-l" }, "brisel warning: link2symlink not initialized\n" },
		{ { "-0" }, "" },
		{ { "-i", "1:1" }, "" },
		{ { "-H" }, "" },
		{ { "-p" }, "" },
		{ { "-L" }, "" },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.arguments.front());
		TestTracee tracee;
		// An empty list whose memory is used up: every attach fails.
		tracee->extensions = talloc_zero(tracee.get(), Extensions);
		ASSERT_NE(tracee->extensions, nullptr);
		// The limit is placed on the list only after the list is allocated, so the empty list
		// stays usable while every record allocated under it fails.
		limit_talloc_memory(tracee->extensions, 1);

		std::vector<std::string> arguments = c.arguments;
		arguments.push_back("cmd");
		const Parsed parsed = parse(tracee.get(), arguments);
		EXPECT_EQ(parsed.status, static_cast<int>(arguments.size()));
		EXPECT_EQ(parsed.err,
		          std::string("brisel warning: can't create a new extension\n") + c.warning);
		// A failed attach leaves no record behind, not even a partial one.
		EXPECT_EQ(tracee->extensions->first, nullptr);
	}
}

// The real executable: -h ends parsing with status 0 and no hint line, so
// the messages of the options before it are all that is printed.
struct ExecutableCase {
	// Arguments after the executable path; every case ends with -h.
	std::vector<std::string> arguments;
	// Environment entries the case sets, empty for most cases.
	std::vector<std::string> env;
	// The exact expected standard error.
	std::string err;
};

// The cases with GORVE_VERBOSE=-1 show that negative verbosity hides warnings and info lines but
// keeps errors. The fourth case prints only its sysname error, dropping both the replacement pair
// and the discard warning. The third case shows that the discard warning names the option -k even
// when it was given as --kernel-release=.
const ExecutableCase executable_cases[] = {
	{ { "-k", "3.2", "-k", "4.1", "-h" },
	  {},
	  "brisel warning: option -k was already specified\n"
	  "brisel info: only the last -k option is enabled\n" },
	{ { "-k", "\\a\\b", "-h" },
	  {},
	  "brisel error: can't find nodename field in '\\a\\b'\n"
	  "brisel warning: option \"-k \\a\\b\" discarded\n" },
	{ { "--kernel-release=\\s\\n\\r\\v\\m\\d\\80000000\\", "-h" },
	  {},
	  "brisel error: can't find hwcap field in '\\s\\n\\r\\v\\m\\d\\80000000\\'\n"
	  "brisel warning: option \"-k \\s\\n\\r\\v\\m\\d\\80000000\\\" discarded\n" },
	{ { "-k", "\\s\\n\\r\\v\\m\\d\\1f\\", "-k", "\\a", "-h" },
	  { "GORVE_VERBOSE=-1" },
	  "brisel error: can't find sysname field in '\\a'\n" },
	{ { "-k", "4.4", "-H", "-H", "-p", "-p", "-L", "-L", "-l", "--link2symlink", "-h" }, {}, "" },
	{ { "-0", "--root-id", "-h" },
	  {},
	  "brisel warning: option -i/-0/-S was already specified\n"
	  "brisel info: only the last -i/-0/-S option is enabled\n" },
	{ { "-i", "1000:1000", "-k", "3.2", "--change-id=0:0", "-h" },
	  {},
	  "brisel warning: option -i/-0/-S was already specified\n"
	  "brisel info: only the last -i/-0/-S option is enabled\n" },
	{ { "-0", "-0", "-k", "3.2", "-k", "3.3", "-h" }, { "GORVE_VERBOSE=-1" }, "" },
	{ { "--tcsetsf2tcsets", "--tcsetsf2tcsetsw", "-h" },
	  {},
	  "brisel warning: option --tcsetsf2tcsets[w] was already specified\n"
	  "brisel info: only the last --tcsetsf2tcsets[w] option is enabled\n" },
	{ { "--tcsetsf2tcsetsw", "--tcsetsf2tcsetsw", "--tcsetsf2tcsets", "-h" },
	  {},
	  "brisel warning: option --tcsetsf2tcsets[w] was already specified\n"
	  "brisel info: only the last --tcsetsf2tcsets[w] option is enabled\n"
	  "brisel warning: option --tcsetsf2tcsets[w] was already specified\n"
	  "brisel info: only the last --tcsetsf2tcsets[w] option is enabled\n" },
	{ { "--mute-setxid", "--mute-setxid", "-h" },
	  {},
	  "brisel warning: option --mute-setxid was already specified\n" },
	{ { "--bind-memfd=a", "--bind-memfd=b", "-h" },
	  {},
	  "brisel warning: option --bind-memfd was already specified\n"
	  "brisel info: only the last --bind-memfd option is in effect\n" },
	{ { "--bind-memfd=a", "--mute-setxid", "--bind-memfd=b", "--mute-setxid", "-h" },
	  { "GORVE_VERBOSE=-1" },
	  "" },
};

TEST(ExtensionOptions, MessagesOfTheExecutable)
{
	for (const ExecutableCase &c : executable_cases) {
		std::vector<std::string> argv = c.arguments;
		argv.insert(argv.begin(), BRISEL_EXE);
		SCOPED_TRACE(testing::PrintToString(argv));
		// Cases that set no environment pass GORVE_VERBOSE in run's third list. Cases that set it
		// themselves pass an empty list there.
		const auto result = run(argv, c.env,
		                        c.env.empty() ? std::vector<std::string>{ "GORVE_VERBOSE" }
		                                      : std::vector<std::string>{});
		// Discarded or replaced options never change the exit status of the run that -h ends.
		EXPECT_EQ(result.status, 0);
		EXPECT_EQ(result.out, "");
		EXPECT_EQ(result.err, c.err);
	}
}

TEST(ExtensionOptions, MemfdNeedsItsValueAttached)
{
	// "--bind-memfd" takes its value after '=' only.
	const auto result = run({ BRISEL_EXE, "--bind-memfd", "p", "-h" }, {}, { "GORVE_VERBOSE" });
	// Given as a separate word, "p" is not taken as the value. The run fails with status 1 and one
	// fatal line instead of reaching the -h exit with status 0.
	EXPECT_EQ(result.status, 1);
	EXPECT_EQ(result.out, "");
	EXPECT_EQ(result.err, "fatal error: see `brisel --help`.\n");
}

} // namespace
