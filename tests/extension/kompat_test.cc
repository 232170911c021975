/*
 * Tests of the kompat extension: kernel_release_number packs a release text into one number,
 * parse_utsname fills a KompatConfig from either a bare release (the simple form) or a
 * backslash-separated record of six uname fields and a hexadecimal hwcap (the full form), and
 * kompat_callback attaches that config to an extension record. The tables give the packing and the
 * failure messages. The ParseUtsname fixture compares against the running kernel's own uname.
 */
#include "extension/kompat/kompat.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <talloc.h>

#include <cstring>
#include <string>

#include "cli/gorve.h"
#include "cli/note.h"
#include "extension/extension_support.h"
#include "support/support.h"

using testing_support::CapturedFd;
using testing_support::limit_talloc_memory;
using testing_support::ScopedEnv;
using testing_support::TestTracee;

namespace {

// Mirrors the packing under test: each part is worth 256 times the next, with no masking, so
// version(3, 300, 1) = 196608 + 76800 + 1 = 273409 = version(4, 44, 1).
constexpr uint32_t version(uint32_t first, uint32_t second, uint32_t third)
{
	return first * 65536u + second * 256u + third;
}

struct ReleaseCase {
	const char *text;
	uint32_t number;
};

// Reading stops at the first part that is empty or has no digits, so "5..6" and "5.x.6" give
// 5.0.0, while ".5.6" and "x.5.6" give 0. " +7.1" shows that leading blanks and a sign are taken
// as strtoul takes them. Overflow wraps modulo 2^32: for "1.-1", 0xFFFFFFFF * 256 wraps to
// 0xFFFFFF00.
constexpr ReleaseCase release_cases[] = {
	{ "4.19.0-generic", version(4, 19, 0) },
	{ "3.2", version(3, 2, 0) },
	{ "3.2.0", version(3, 2, 0) },
	{ "5", version(5, 0, 0) },
	{ "5.", version(5, 0, 0) },
	{ "1.2.3.4", version(1, 2, 3) },
	{ "6.1.77+", version(6, 1, 77) },
	{ "abc", 0 },
	{ "", 0 },
	{ " +7.1", version(7, 1, 0) },
	{ "5..6", version(5, 0, 0) },
	{ "5.x.6", version(5, 0, 0) },
	{ ".5.6", 0 },
	{ "x.5.6", 0 },
	// A part above 255 spills into the next one.
	{ "3.300.1", version(4, 44, 1) },
	{ "0.0.65536", version(1, 0, 0) },
	// The target's strtoul saturates: 4294967296 reads as 4294967295,
	// not as 0 as a 64-bit conversion truncated to 32 bits would give.
	{ "4294967296", 0xFFFF0000u },
	{ "-1", 0xFFFF0000u },
	{ "1.-1", 0x10000u + 0xFFFFFF00u },
};

TEST(KernelReleaseNumber, Table)
{
	for (const ReleaseCase &c : release_cases) {
		// Names the failing text in the report, since one test runs every row.
		SCOPED_TRACE(c.text);
		EXPECT_EQ(kernel_release_number(c.text), c.number);
	}
}

class ParseUtsname : public testing::Test {
protected:
	void SetUp() override
	{
		(void)get_gorve_cli(nullptr); // the tool name of messages
		ASSERT_EQ(uname(&host_), 0);
		// Fills the config with non-zero filler so that any field parse_utsname leaves unset shows
		// up as wrong and unterminated, not as a lucky zero.
		memset(&config_, 0x5a, sizeof(config_));
	}

	struct utsname host_;
	KompatConfig config_;
};

TEST_F(ParseUtsname, SimpleFormKeepsTheRunningKernelsOtherFields)
{
	// Makes sure the variable is unset, so actual_release comes from the host kernel.
	ScopedEnv force("GORVE_FORCE_KOMPAT", std::nullopt);
	ASSERT_EQ(parse_utsname(&config_, "3.2.0"), 0);
	EXPECT_EQ(config_.virtual_release, version(3, 2, 0));
	EXPECT_EQ(config_.actual_release, kernel_release_number(host_.release));
	EXPECT_NE(config_.actual_release, 0u);
	EXPECT_STREQ(config_.utsname.sysname, host_.sysname);
	EXPECT_STREQ(config_.utsname.nodename, host_.nodename);
	EXPECT_STREQ(config_.utsname.release, "3.2.0");
	EXPECT_STREQ(config_.utsname.version, host_.version);
	EXPECT_STREQ(config_.utsname.machine, host_.machine);
	EXPECT_STREQ(config_.utsname.domainname, host_.domainname);
	// The simple form has no hwcap field and stores -1 there.
	EXPECT_EQ(config_.hwcap, -1);
}

TEST_F(ParseUtsname, ForcedKompatHidesOnlyTheActualRelease)
{
	// Being set is enough, even to an empty text. Only actual_release changes; the fake fields are
	// still filled as in the simple form.
	ScopedEnv force("GORVE_FORCE_KOMPAT", "");
	ASSERT_EQ(parse_utsname(&config_, "2.6.32"), 0);
	EXPECT_EQ(config_.actual_release, 0u);
	EXPECT_EQ(config_.virtual_release, version(2, 6, 32));
	EXPECT_STREQ(config_.utsname.sysname, host_.sysname);
	EXPECT_STREQ(config_.utsname.machine, host_.machine);
}

TEST_F(ParseUtsname, SimpleFormIsCutTo64Characters)
{
	// 6 + 94 = 100 characters, more than the 64 kept.
	const std::string release = "9.8.7-" + std::string(94, 'r');
	ASSERT_EQ(release.size(), 100u);
	ASSERT_EQ(parse_utsname(&config_, release.c_str()), 0);
	EXPECT_EQ(std::string(config_.utsname.release), release.substr(0, 64));
	// The number is read from the cut text; its leading "9.8.7" survives the cut.
	EXPECT_EQ(config_.virtual_release, version(9, 8, 7));
}

struct FullCase {
	const char *configuration;
	const char *fields[6]; ///< nullptr: parsing fails
	int32_t hwcap;
	const char *message;
};

// The first character, a backslash, opens the full form, and each field must be closed by another
// one. An empty hwcap gives 0, text after the last separator is ignored, and hwcap must fit
// int32_t as a signed hexadecimal value (an optional 0x is accepted). Each message names the first
// field that is missing or unreadable.
const FullCase full_cases[] = {
	{ "\\Linux\\host\\4.19.3-x\\#1 SMP\\armv7l\\(none)\\1f\\",
	  { "Linux", "host", "4.19.3-x", "#1 SMP", "armv7l", "(none)" },
	  31,
	  "" },
	{ "\\a\\b\\c\\d\\e\\f\\0x1F\\tail ignored", { "a", "b", "c", "d", "e", "f" }, 31, "" },
	{ "\\\\\\\\\\\\\\0\\", { "", "", "", "", "", "" }, 0, "" },
	{ "\\a\\b\\c\\d\\e\\f\\\\", { "a", "b", "c", "d", "e", "f" }, 0, "" },
	{ "\\a\\b\\c\\d\\e\\f\\7fffffff\\", { "a", "b", "c", "d", "e", "f" }, INT32_MAX, "" },
	{ "\\a\\b\\c\\d\\e\\f\\-80000000\\", { "a", "b", "c", "d", "e", "f" }, INT32_MIN, "" },
	{ "\\a\\b\\c\\d\\e\\f\\-1\\", { "a", "b", "c", "d", "e", "f" }, -1, "" },
	{ "\\", {}, 0, "brisel error: can't find sysname field in '\\'\n" },
	{ "\\a", {}, 0, "brisel error: can't find sysname field in '\\a'\n" },
	{ "\\a\\b", {}, 0, "brisel error: can't find nodename field in '\\a\\b'\n" },
	{ "\\a\\b\\c\\d\\e\\f",
	  {},
	  0,
	  "brisel error: can't find domainname field in '\\a\\b\\c\\d\\e\\f'\n" },
	{ "\\a\\b\\c\\d\\e\\f\\",
	  {},
	  0,
	  "brisel error: can't find hwcap field in '\\a\\b\\c\\d\\e\\f\\'\n" },
	{ "\\a\\b\\c\\d\\e\\f\\1f",
	  {},
	  0,
	  "brisel error: can't find hwcap field in '\\a\\b\\c\\d\\e\\f\\1f'\n" },
	{ "\\a\\b\\c\\d\\e\\f\\zz\\",
	  {},
	  0,
	  "brisel error: can't find hwcap field in '\\a\\b\\c\\d\\e\\f\\zz\\'\n" },
	{ "\\a\\b\\c\\d\\e\\f\\0x\\",
	  {},
	  0,
	  "brisel error: can't find hwcap field in '\\a\\b\\c\\d\\e\\f\\0x\\'\n" },
	{ "\\a\\b\\c\\d\\e\\f\\80000000\\",
	  {},
	  0,
	  "brisel error: can't find hwcap field in '\\a\\b\\c\\d\\e\\f\\80000000\\'\n" },
	{ "\\a\\b\\c\\d\\e\\f\\100000000\\",
	  {},
	  0,
	  "brisel error: can't find hwcap field in '\\a\\b\\c\\d\\e\\f\\100000000\\'\n" },
};

TEST_F(ParseUtsname, FullForm)
{
	for (const FullCase &c : full_cases) {
		SCOPED_TRACE(c.configuration);
		// Clears the row before each case so that fields from the previous case cannot make this
		// one pass.
		memset(&config_, 0, sizeof(config_));
		// Captures descriptor 2 so the printed diagnostic can be compared. Successful rows expect
		// an empty capture.
		CapturedFd err(2);
		const int status = parse_utsname(&config_, c.configuration);
		EXPECT_EQ(err.finish(), c.message);
		if (c.fields[0] == nullptr) {
			EXPECT_EQ(status, -1);
			continue;
		}
		ASSERT_EQ(status, 0);
		EXPECT_STREQ(config_.utsname.sysname, c.fields[0]);
		EXPECT_STREQ(config_.utsname.nodename, c.fields[1]);
		EXPECT_STREQ(config_.utsname.release, c.fields[2]);
		EXPECT_STREQ(config_.utsname.version, c.fields[3]);
		EXPECT_STREQ(config_.utsname.machine, c.fields[4]);
		EXPECT_STREQ(config_.utsname.domainname, c.fields[5]);
		EXPECT_EQ(config_.hwcap, c.hwcap);
		// In the full form virtual_release is derived from the release field, not given
		// separately.
		EXPECT_EQ(config_.virtual_release, kernel_release_number(c.fields[2]));
	}
}

TEST_F(ParseUtsname, LongFieldIsCutAndParsingGoesOn)
{
	// The 70-character nodename is cut to 64. The fields after it are still split at the right
	// separators.
	const std::string configuration = "\\s\\" + std::string(70, 'n') + "\\3.300.1\\v\\m\\d\\ff\\";
	ASSERT_EQ(parse_utsname(&config_, configuration.c_str()), 0);
	EXPECT_EQ(std::string(config_.utsname.nodename), std::string(64, 'n'));
	EXPECT_STREQ(config_.utsname.release, "3.300.1");
	// The release 3.300.1 packs with a carry, equal to 4.44.1 (273409).
	EXPECT_EQ(config_.virtual_release, version(3, 300, 1));
	EXPECT_STREQ(config_.utsname.domainname, "d");
	// The hwcap field "ff" is read as hexadecimal: 255.
	EXPECT_EQ(config_.hwcap, 255);
}

TEST_F(ParseUtsname, ReleaseWithoutDigitsGivesZero)
{
	// No leading backslash, so this is the simple form. With no digits the number is 0, but the
	// text is still stored as the release.
	ASSERT_EQ(parse_utsname(&config_, "generic"), 0);
	EXPECT_EQ(config_.virtual_release, 0u);
	EXPECT_STREQ(config_.utsname.release, "generic");
}

TEST_F(ParseUtsname, ErrorsSurviveANegativeVerbosity)
{
	const int saved = global_verbose_level;
	// Errors are still printed at a verbosity below zero. The old level is restored afterwards,
	// since EXPECT failures do not stop the test.
	global_verbose_level = -1;
	CapturedFd err(2);
	EXPECT_EQ(parse_utsname(&config_, "\\a\\b"), -1);
	EXPECT_EQ(err.finish(), "brisel error: can't find nodename field in '\\a\\b'\n");
	global_verbose_level = saved;
}

TEST(KompatCallback, AttachKeepsTheParsedBlock)
{
	TestTracee tracee;
	ASSERT_EQ(initialize_extension(tracee.get(), kompat_callback, "4.4.4"), 0);
	Extension *extension = get_extension(tracee.get(), kompat_callback);
	ASSERT_NE(extension, nullptr);
	ASSERT_NE(extension->config, nullptr);
	// The block is a talloc child named "Config" under the extension record, so it is freed with
	// the record.
	EXPECT_STREQ(talloc_get_name(extension->config), "Config");
	EXPECT_EQ(talloc_parent(extension->config), extension);
	const auto *config = static_cast<const KompatConfig *>(extension->config);
	EXPECT_EQ(config->virtual_release, version(4, 4, 4));

	// Path events leave it alone.
	char path[] = "/some/where";
	// The callback returns 0 for both path events and does not touch the buffer.
	EXPECT_EQ(dispatch_extension_event(tracee.get(), HOST_COMPONENT,
	                                   reinterpret_cast<intptr_t>(path), 1),
	          0);
	EXPECT_EQ(dispatch_extension_event(tracee.get(), TRANSLATION_END,
	                                   reinterpret_cast<intptr_t>(path), 0),
	          0);
	EXPECT_STREQ(path, "/some/where");
}

TEST(KompatCallback, MalformedConfigurationIsNotAttached)
{
	(void)get_gorve_cli(nullptr);
	TestTracee tracee;
	CapturedFd err(2);
	EXPECT_EQ(initialize_extension(tracee.get(), kompat_callback, "\\a\\b"), -1);
	EXPECT_EQ(err.finish(), "brisel error: can't find nodename field in '\\a\\b'\n");
	// A parse failure detaches the record, which leaves the tracee's extension list present but
	// empty.
	EXPECT_EQ(get_extension(tracee.get(), kompat_callback), nullptr);
	ASSERT_NE(tracee->extensions, nullptr);
	EXPECT_EQ(tracee->extensions->first, nullptr);
}

TEST(KompatCallback, ConfigurationFailuresWithoutMessages)
{
	TestTracee tracee;
	CapturedFd err(2);
	// A null configuration fails without printing anything.
	EXPECT_EQ(initialize_extension(tracee.get(), kompat_callback, nullptr), -1);

	ASSERT_EQ(initialize_extension(tracee.get(), kompat_callback, "4.4"), 0);
	Extension *extension = get_extension(tracee.get(), kompat_callback);
	ASSERT_NE(extension, nullptr);
	// Clearing config lets the test see whether the failed EXTENSION_INIT stores anything.
	extension->config = nullptr;
	// With a limit of one byte under the record, the config allocation fails. The callback returns
	// -1 silently and config stays null.
	limit_talloc_memory(extension, 1);
	EXPECT_EQ(kompat_callback(extension, EXTENSION_INIT, reinterpret_cast<intptr_t>("5.0"), 0), -1);
	EXPECT_EQ(extension->config, nullptr);
	EXPECT_EQ(err.finish(), "");
}

} // namespace
