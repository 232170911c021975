/*
 * Checks the format and filtering of the lines that note and note_error write to standard error.
 * Each line holds the tool name, the severity and the formatted text, with the errno text added
 * for system failures, and warnings and info lines are dropped when verbosity is negative. The
 * parameterized cases take the tool name and verbosity either from the tracee record or, when note
 * gets no record, from the globals. The fixture saves those globals and restores them around each
 * case.
 */
#include "cli/note.h"

#include <gtest/gtest.h>
#include <talloc.h>

#include <cerrno>
#include <string>

#include "support/support.h"
#include "tracee/tracee.h"

using testing_support::CapturedFd;

namespace {

/// Where `note` takes its tool name and verbosity from in one case.
struct Source {
	// If false, note is given null and must read the global name and verbosity.
	bool with_record;
	const char *tool_name; ///< The record's, or the global one.
	int verbose;           ///< The record's, or the global one.
};

struct NoteCase {
	const char *title;
	Source source;
	Severity severity;
	Origin origin;
	int error; ///< errno at the call.
	std::string expected;
};

void PrintTo(const NoteCase &c, std::ostream *os)
{
	testing_support::print_title(c.title, os);
}

constexpr Source brisel = { true, "brisel", 0 };
constexpr Source quiet = { true, "brisel", -1 };
constexpr Source chatty = { true, "brisel", 6 };

// A null tool name prints as an empty name, so those lines start with a space.
const NoteCase note_cases[] = {
	{ "user error", brisel, ERROR, USER, 0, "brisel error: value 'v' 7\n" },
	{ "internal warning", brisel, WARNING, INTERNAL, 0, "brisel warning: value 'v' 7\n" },
	{ "information", brisel, INFO, USER, 0, "brisel info: value 'v' 7\n" },
	{ "system error adds the errno text", brisel, ERROR, SYSTEM, ENOENT,
	  "brisel error: value 'v' 7: No such file or directory\n" },
	{ "system warning adds the errno text", brisel, WARNING, SYSTEM, EACCES,
	  "brisel warning: value 'v' 7: Permission denied\n" },
	{ "user origin never shows errno", brisel, ERROR, USER, ENOENT, "brisel error: value 'v' 7\n" },
	{ "internal origin never shows errno", brisel, INFO, INTERNAL, EACCES,
	  "brisel info: value 'v' 7\n" },
	{ "negative verbosity keeps errors", quiet, ERROR, USER, 0, "brisel error: value 'v' 7\n" },
	{ "negative verbosity keeps system errors", quiet, ERROR, SYSTEM, EPERM,
	  "brisel error: value 'v' 7: Operation not permitted\n" },
	{ "negative verbosity silences warnings", quiet, WARNING, USER, 0, "" },
	{ "negative verbosity silences information", quiet, INFO, INTERNAL, 0, "" },
	{ "negative verbosity silences system warnings", quiet, WARNING, SYSTEM, EPERM, "" },
	{ "high verbosity changes nothing", chatty, INFO, USER, 0, "brisel info: value 'v' 7\n" },
	{ "record without tool name", { true, nullptr, 0 }, ERROR, USER, 0, " error: value 'v' 7\n" },
	{ "no record, no tool name yet",
	  { false, nullptr, 0 },
	  ERROR,
	  USER,
	  0,
	  " error: value 'v' 7\n" },
	{ "no record: global name",
	  { false, "brisel", 0 },
	  WARNING,
	  USER,
	  0,
	  "brisel warning: value 'v' 7\n" },
	{ "no record: global verbosity", { false, "brisel", -1 }, WARNING, USER, 0, "" },
	{ "no record: errors despite global verbosity",
	  { false, "brisel", -1 },
	  ERROR,
	  USER,
	  0,
	  "brisel error: value 'v' 7\n" },
};

class Note : public testing::TestWithParam<NoteCase> {
protected:
	// The cases overwrite both globals, so the fixture keeps their values and restores them after
	// each case, which keeps one case from leaking into the next.
	void SetUp() override
	{
		saved_name_ = global_tool_name;
		saved_level_ = global_verbose_level;
	}
	void TearDown() override
	{
		global_tool_name = saved_name_;
		global_verbose_level = saved_level_;
	}

private:
	const char *saved_name_ = nullptr;
	int saved_level_ = 0;
};

TEST_P(Note, WritesOneLine)
{
	const NoteCase &c = GetParam();
	testing_support::TestTracee tracee;

	// The other source is set to the opposite, so that a mix-up shows.
	if (c.source.with_record) {
		tracee->tool_name = c.source.tool_name;
		tracee->verbose = c.source.verbose;
		global_tool_name = "global";
		// The unused verbosity gets the opposite sign, 0 against -1, so a note that read the wrong
		// source would show or drop a warning wrongly. The names "global" and "record" expose a
		// wrong tool name the same way.
		global_verbose_level = c.source.verbose < 0 ? 0 : -1;
	} else {
		tracee->tool_name = "record";
		tracee->verbose = c.source.verbose < 0 ? 0 : -1;
		global_tool_name = c.source.tool_name;
		global_verbose_level = c.source.verbose;
	}

	CapturedFd err(2);
	// Only the SYSTEM origin appends the text of this errno; the other origins ignore it, and
	// every origin must leave errno unchanged.
	errno = c.error;
	note(c.source.with_record ? tracee.get() : nullptr, c.severity, c.origin, "value '%s' %d", "v",
	     7);
	const int error_after = errno;
	EXPECT_EQ(err.finish(), c.expected) << c.title;
	EXPECT_EQ(error_after, c.error) << c.title << ": errno must be left as it was";
}

INSTANTIATE_TEST_SUITE_P(Cases, Note, testing::ValuesIn(note_cases));

// A failure that came back as a status is reported with the error given,
// whatever errno holds, and errno is left as it was; the verbosity rules are
// note's.
TEST(NoteError, EndsWithTheTextOfTheErrorGiven)
{
	testing_support::TestTracee tracee;
	tracee->tool_name = "brisel";
	tracee->verbose = 0;
	struct Case {
		Severity severity;
		int verbose;
		int error;
		const char *expected;
	} cases[] = {
		{ ERROR, 0, ENOENT, "brisel error: value 'v' 7: No such file or directory\n" },
		{ WARNING, 0, EACCES, "brisel warning: value 'v' 7: Permission denied\n" },
		{ WARNING, -1, EACCES, "" },
		{ ERROR, -1, ENAMETOOLONG, "brisel error: value 'v' 7: File name too long\n" },
	};
	for (const Case &c : cases) {
		tracee->verbose = c.verbose;
		CapturedFd err(2);
		// EINTR differs from every case's error, so text taken from errno instead of from the
		// argument would show in the output.
		errno = EINTR;
		note_error(tracee.get(), c.severity, c.error, "value '%s' %d", "v", 7);
		const int error_after = errno;
		EXPECT_EQ(err.finish(), c.expected);
		EXPECT_EQ(error_after, EINTR);
	}
	// status_text takes a negated errno value, as returned in a status, and yields its message
	// text.
	EXPECT_STREQ(status_text(-ELOOP), "Too many levels of symbolic links");
}

} // namespace
