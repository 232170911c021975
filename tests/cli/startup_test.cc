#include <gtest/gtest.h>
#include <talloc.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "cli/gorve.h"
#include "tracee/tracee.h"

namespace {

/// Sets (or unsets, with nullopt) an environment variable for a scope.
class ScopedEnv {
public:
	ScopedEnv(const char *name, std::optional<std::string> value) : name_(name)
	{
		const char *old = getenv(name);
		if (old != nullptr)
			old_ = old;
		if (value)
			setenv(name, value->c_str(), 1);
		else
			unsetenv(name);
	}
	ScopedEnv(const ScopedEnv &) = delete;
	ScopedEnv &operator=(const ScopedEnv &) = delete;
	~ScopedEnv()
	{
		if (old_)
			setenv(name_.c_str(), old_->c_str(), 1);
		else
			unsetenv(name_.c_str());
	}

private:
	std::string name_;
	std::optional<std::string> old_;
};

TEST(ExpandFrontVariable, ReplacesOnlyALeadingVariable)
{
	ScopedEnv home("HOME", "/home/u");
	ScopedEnv empty("BRISEL_TEST_EMPTY", "");
	ScopedEnv unset("BRISEL_TEST_UNSET", std::nullopt);
	struct Case {
		const char *text;
		const char *expected;
		bool same_pointer; ///< The input itself comes back.
	};
	const Case cases[] = {
		{ "$HOME", "/home/u", false },
		{ "$HOME/.config/x", "/home/u/.config/x", false },
		{ "$HOME/", "/home/u/", false },
		{ "$BRISEL_TEST_EMPTY/a", "/a", false },
		{ "$BRISEL_TEST_EMPTY", "", false },
		{ "$BRISEL_TEST_UNSET", "$BRISEL_TEST_UNSET", true },
		{ "$BRISEL_TEST_UNSET/a", "$BRISEL_TEST_UNSET/a", true },
		{ "$/HOME", "$/HOME", true },
		{ "$", "$", true }, // the variable with the empty name is never set
		{ "/etc/$HOME", "/etc/$HOME", true },
		{ "HOME", "HOME", true },
		{ "", "", true },
	};
	void *context = talloc_new(nullptr);
	for (const Case &c : cases) {
		const char *result = expand_front_variable(context, c.text);
		EXPECT_STREQ(result, c.expected) << c.text;
		if (c.same_pointer) {
			EXPECT_EQ(result, c.text) << c.text;
		}
	}
	talloc_free(context);
}

TEST(SplitQemuCommand, WordsAtRunsOfBlanks)
{
	struct Case {
		const char *value;
		std::vector<std::string> words;
	};
	const Case cases[] = {
		{ "qemu-arm", { "qemu-arm" } },
		{ "qemu-arm  -cpu", { "qemu-arm", "-cpu" } },
		{ " qemu-arm", { "", "qemu-arm" } },
		{ "qemu-arm -L /usr  ", { "qemu-arm", "-L", "/usr" } },
		{ "", { "" } },
		{ "   ", { "" } },
		{ "a\tb", { "a\tb" } }, // only ' ' separates
		{ "  a  b", { "", "a", "b" } },
	};
	Tracee *tracee = new_dummy_tracee(nullptr);
	ASSERT_NE(tracee, nullptr);
	for (const Case &c : cases) {
		char **words = split_qemu_command(tracee, c.value);
		ASSERT_NE(words, nullptr) << c.value;
		EXPECT_STREQ(talloc_get_name(words), "@qemu");
		EXPECT_EQ(talloc_parent(words), tracee);
		std::vector<std::string> got;
		size_t i = 0;
		for (; words[i] != nullptr; i++) {
			got.emplace_back(words[i]);
			EXPECT_EQ(talloc_parent(words[i]), words);
		}
		EXPECT_EQ(got, c.words) << c.value;
		EXPECT_EQ(talloc_array_length(words), c.words.size() + 1) << c.value;
	}
	talloc_free(tracee);
}

} // namespace
