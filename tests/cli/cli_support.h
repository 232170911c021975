#ifndef BRISEL_TESTS_CLI_CLI_SUPPORT_H
#define BRISEL_TESTS_CLI_CLI_SUPPORT_H

#include <cstddef>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "tracee/tracee.h"

// Helpers of the tests of the command line.

namespace cli_testing {

/// The command line "brisel" followed by `arguments`, as main receives it:
/// the texts, and the null-terminated vector pointing into them. What a
/// parse records may point into the texts: keep the object as long as the
/// record is used.
class CommandLine {
public:
	explicit CommandLine(const std::vector<std::string> &arguments) : texts_{ "brisel" }
	{
		texts_.insert(texts_.end(), arguments.begin(), arguments.end());
		for (std::string &text : texts_)
			pointers_.push_back(text.data());
		pointers_.push_back(nullptr);
	}
	CommandLine(const CommandLine &) = delete;
	CommandLine &operator=(const CommandLine &) = delete;

	[[nodiscard]] size_t argc() const { return texts_.size(); }
	[[nodiscard]] char *const *argv() const { return pointers_.data(); }

	/// Parses the command line into `tracee` with the real option table:
	/// parse_config's result.
	[[nodiscard]] int parse(Tracee *tracee) const { return parse_config(tracee, argc(), argv()); }

private:
	std::vector<std::string> texts_;
	std::vector<char *> pointers_;
};

} // namespace cli_testing

#endif
