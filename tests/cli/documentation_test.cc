// The option table, the manual page doc/brisel.1 and README.md describe the
// same command line: every form of every option, with the way it takes its
// value, and every environment variable that brisel reads.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/cli.h"
#include "cli/gorve.h"
#include "support/support.h"

using testing_support::read_file;

namespace {

/// One way of writing an option: its name and the character that separates
/// it from its value (' ', '=', or '\0' when it takes none).
using Form = std::pair<std::string, char>;

const std::string MAN_PAGE = std::string(BRISEL_SOURCE_DIR) + "/doc/brisel.1";
const std::string README = std::string(BRISEL_SOURCE_DIR) + "/README.md";

std::string describe(const Form &form)
{
	switch (form.second) {
	case ' ':
		return form.first + " VALUE";
	case '=':
		return form.first + "=VALUE";
	default:
		return form.first;
	}
}

std::set<Form> table_forms()
{
	std::set<Form> forms;
	for (const Option *option = get_gorve_cli(nullptr)->options; option->class_ != nullptr;
	     option++) {
		for (const Argument &argument : option->arguments) {
			if (argument.name == nullptr)
				break;
			forms.insert({ argument.name, argument.value == nullptr ? '\0' : argument.separator });
		}
	}
	return forms;
}

std::set<std::string> names(const std::set<Form> &forms)
{
	std::set<std::string> result;
	for (const Form &form : forms)
		result.insert(form.first);
	return result;
}

std::vector<std::string> lines(const std::string &text)
{
	std::vector<std::string> result;
	size_t start = 0;
	while (start < text.size()) {
		size_t end = text.find('\n', start);
		if (end == std::string::npos)
			end = text.size();
		result.push_back(text.substr(start, end - start));
		start = end + 1;
	}
	return result;
}

/// The lines of the man page section `name`, up to the next ".SH".
std::vector<std::string> section(const std::vector<std::string> &page, const std::string &name)
{
	std::vector<std::string> result;
	bool inside = false;
	for (const std::string &line : page) {
		if (line.starts_with(".SH ")) {
			std::string title = line.substr(4);
			if (title.size() >= 2 && title.front() == '"' && title.back() == '"')
				title = title.substr(1, title.size() - 2);
			inside = title == name;
			continue;
		}
		if (inside)
			result.push_back(line);
	}
	return result;
}

/// The tag lines of a section: each line that follows ".TP" or ".TQ".
std::vector<std::string> tag_lines(const std::vector<std::string> &section_lines)
{
	std::vector<std::string> result;
	for (size_t i = 0; i + 1 < section_lines.size(); i++) {
		if (section_lines[i] == ".TP" || section_lines[i] == ".TQ")
			result.push_back(section_lines[i + 1]);
	}
	return result;
}

/// Roff text with "\-" turned into '-'.
std::string unescape_dashes(std::string_view text)
{
	std::string result;
	for (size_t i = 0; i < text.size(); i++) {
		if (text.substr(i, 2) == "\\-") {
			result += '-';
			i++;
		} else {
			result += text[i];
		}
	}
	return result;
}

/// The option forms of one tag line: every bold span \fB...\fR that begins
/// with a dash. "\fB\-\-name=\fR\fIvalue\fR" takes its value after '=',
/// "\fB\-x\fR \fIvalue\fR" as the next argument, "\fB\-x\fR" none.
std::vector<Form> tag_forms(const std::string &line)
{
	std::vector<Form> forms;
	size_t position = 0;
	while ((position = line.find("\\fB", position)) != std::string::npos) {
		const size_t start = position + 3;
		const size_t end = line.find("\\fR", start);
		if (end == std::string::npos)
			break;
		position = end + 3;
		std::string name = unescape_dashes(std::string_view(line).substr(start, end - start));
		if (!name.starts_with('-'))
			continue;
		char separator = '\0';
		if (name.ends_with('=')) {
			name.pop_back();
			separator = '=';
		} else if (line.compare(position, 4, " \\fI") == 0) {
			separator = ' ';
		}
		forms.push_back({ name, separator });
	}
	return forms;
}

/// Every option-looking word of roff text: a "\-" or "\-\-" that does not
/// continue a word, followed by letters, digits and inner "\-".
std::vector<std::string> option_words(const std::string &line)
{
	std::vector<std::string> words;
	const auto is_word = [](char c) { return isalnum(static_cast<unsigned char>(c)) != 0; };
	size_t position = 0;
	while ((position = line.find("\\-", position)) != std::string::npos) {
		// A font change such as \fB ends in a letter but continues no word.
		const bool after_font = position >= 3 && line.compare(position - 3, 2, "\\f") == 0;
		if (position > 0 && is_word(line[position - 1]) && !after_font) {
			position += 2;
			continue;
		}
		std::string word = "-";
		size_t i = position + 2;
		if (line.compare(i, 2, "\\-") == 0) {
			word += '-';
			i += 2;
		}
		for (;;) {
			if (i < line.size() && is_word(line[i])) {
				word += line[i++];
			} else if (line.compare(i, 2, "\\-") == 0 && i + 2 < line.size() &&
			           is_word(line[i + 2])) {
				word += '-';
				i += 2;
			} else {
				break;
			}
		}
		if (word != "-" && word != "--")
			words.push_back(word);
		position = i;
	}
	return words;
}

/// The rows of the README table that follows the line `heading`: each row
/// split into its cells.
std::vector<std::vector<std::string>> readme_table(const std::string &heading)
{
	std::vector<std::vector<std::string>> rows;
	const std::vector<std::string> readme = lines(read_file(README));
	auto line = std::find(readme.begin(), readme.end(), heading);
	if (line == readme.end())
		return rows;
	while (++line != readme.end() && !line->starts_with('|')) {
	}
	// The header row and the separator row.
	for (int skip = 0; skip < 2 && line != readme.end(); skip++)
		++line;
	for (; line != readme.end() && line->starts_with('|'); ++line) {
		std::vector<std::string> cells;
		size_t start = 1;
		size_t bar;
		while ((bar = line->find('|', start)) != std::string::npos) {
			std::string cell = line->substr(start, bar - start);
			const size_t first = cell.find_first_not_of(' ');
			const size_t last = cell.find_last_not_of(' ');
			cells.push_back(first == std::string::npos ? "" : cell.substr(first, last - first + 1));
			start = bar + 1;
		}
		rows.push_back(cells);
	}
	return rows;
}

/// The `code` spans of a Markdown text.
std::vector<std::string> code_spans(const std::string &text)
{
	std::vector<std::string> spans;
	size_t position = 0;
	while ((position = text.find('`', position)) != std::string::npos) {
		const size_t end = text.find('`', position + 1);
		if (end == std::string::npos)
			break;
		spans.push_back(text.substr(position + 1, end - position - 1));
		position = end + 1;
	}
	return spans;
}

class Documentation : public testing::Test {
protected:
	void SetUp() override
	{
		page_ = lines(read_file(MAN_PAGE));
		ASSERT_FALSE(page_.empty()) << "cannot read " << MAN_PAGE;
		options_ = section(page_, "OPTIONS");
		ASSERT_FALSE(options_.empty()) << "no OPTIONS section in " << MAN_PAGE;
		for (const std::string &line : tag_lines(options_)) {
			for (const Form &form : tag_forms(line))
				page_forms_.insert(form);
		}
		ASSERT_FALSE(page_forms_.empty()) << "no option entry in the OPTIONS section";
	}

	std::vector<std::string> page_;
	std::vector<std::string> options_;
	std::set<Form> page_forms_;
};

TEST_F(Documentation, EveryOptionOfTheTableHasAnEntryInTheManPage)
{
	const std::set<Form> table = table_forms();
	ASSERT_FALSE(table.empty());
	for (const Form &form : table)
		EXPECT_TRUE(page_forms_.contains(form))
			<< describe(form) << " has no entry of that form in OPTIONS of doc/brisel.1";
}

TEST_F(Documentation, EveryOptionOfTheManPageIsInTheTable)
{
	const std::set<Form> table = table_forms();
	for (const Form &form : page_forms_)
		EXPECT_TRUE(table.contains(form)) << "doc/brisel.1 documents " << describe(form)
										  << ", which the option table does not have";

	// Options named in the text of the section, not only in the entries.
	const std::set<std::string> known = names(table);
	for (const std::string &line : options_) {
		if (line.starts_with(".\\\""))
			continue;
		for (const std::string &word : option_words(line))
			EXPECT_TRUE(known.contains(word)) << "OPTIONS of doc/brisel.1 names " << word
											  << ", which the option table does not have: " << line;
	}
}

TEST_F(Documentation, ReadmeOptionTableAgreesWithTheOptionTable)
{
	const auto rows = readme_table("## Options");
	ASSERT_FALSE(rows.empty()) << "no option table under \"## Options\" in README.md";

	std::set<Form> readme_forms;
	const std::set<std::string> known = names(table_forms());
	for (const auto &row : rows) {
		ASSERT_EQ(row.size(), 3u) << "README option table row: option, value, effect";
		const bool takes_value = !row[1].empty();
		for (std::string name : code_spans(row[0])) {
			ASSERT_TRUE(name.starts_with('-')) << "not an option: " << name;
			char separator = takes_value ? ' ' : '\0';
			if (name.ends_with('=')) {
				name.pop_back();
				separator = '=';
			}
			readme_forms.insert({ name, separator });
		}
		// Options that the effect column refers to.
		for (const std::string &span : code_spans(row[2])) {
			if (span.starts_with('-')) {
				EXPECT_TRUE(known.contains(span)) << "README names " << span;
			}
		}
	}

	const std::set<Form> table = table_forms();
	for (const Form &form : table)
		EXPECT_TRUE(readme_forms.contains(form))
			<< describe(form) << " is missing in README's option table";
	for (const Form &form : readme_forms)
		EXPECT_TRUE(table.contains(form)) << "README's option table has " << describe(form)
										  << ", which the option table does not";
}

TEST_F(Documentation, EnvironmentVariablesOfTheReadmeAreInTheManPage)
{
	std::set<std::string> readme_variables;
	for (const auto &row : readme_table("Read by brisel:")) {
		const auto spans = code_spans(row.empty() ? "" : row[0]);
		ASSERT_EQ(spans.size(), 1u) << "README environment row without one `NAME`";
		readme_variables.insert(spans[0]);
	}
	ASSERT_TRUE(readme_variables.contains("GORVE_VERBOSE")) << "no environment table in README.md";

	std::set<std::string> page_variables;
	for (const std::string &line : tag_lines(section(page_, "ENVIRONMENT"))) {
		if (line.starts_with(".B "))
			page_variables.insert(line.substr(3));
	}
	for (const std::string &name : readme_variables)
		EXPECT_TRUE(page_variables.contains(name))
			<< name << " has no entry in ENVIRONMENT of doc/brisel.1";
	for (const std::string &name : page_variables)
		EXPECT_TRUE(readme_variables.contains(name))
			<< "doc/brisel.1 documents " << name
			<< ", which README's environment table does not list";
}

// The parsers above, on the forms they must tell apart: without this, a
// parser that found nothing at all would let every comparison pass.
TEST(DocumentationParsers, TagFormsAndOptionWords)
{
	EXPECT_EQ(tag_forms("\\fB\\-r\\fR \\fIpath\\fR, \\fB\\-\\-rootfs=\\fR\\fIpath\\fR"),
	          (std::vector<Form>{ { "-r", ' ' }, { "--rootfs", '=' } }));
	EXPECT_EQ(tag_forms("\\fB\\-V\\fR, \\fB\\-\\-kill\\-on\\-exit\\fR"),
	          (std::vector<Form>{ { "-V", '\0' }, { "--kill-on-exit", '\0' } }));
	EXPECT_EQ(tag_forms("\\fB\\-b\\fR \\fIhost\\fR[\\fB:\\fR\\fIguest\\fR]"),
	          (std::vector<Form>{ { "-b", ' ' } }));
	EXPECT_EQ(option_words(
				  ".B \\-\\-tessar, /host\\-rootfs and \\fB\\-w\\fR or \\-\\-link2symlink\\-x."),
	          (std::vector<std::string>{ "--tessar", "-w", "--link2symlink-x" }));
	EXPECT_EQ(option_words("a lone \\- or \\-\\- is unknown"), std::vector<std::string>{});
}

} // namespace
