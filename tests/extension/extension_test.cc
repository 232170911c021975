#include "extension/extension.h"

#include <gtest/gtest.h>
#include <talloc.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/support.h"
#include "tracee/tracee.h"

using testing_support::CapturedFd;

namespace {

/// One callback invocation as the test extensions saw it.
struct Call {
	int who; ///< Which test callback.
	ExtensionEventKind event;
	intptr_t data1;
	intptr_t data2;
	Extension *extension;
	std::string config; ///< The configuration block's text at the call, if any.
	Tracee *tracee;     ///< What extension_tracee gave at the call.

	bool operator==(const Call &) const = default;
};

std::vector<Call> calls;
/// Result of each test callback per event; missing entries return 0.
std::map<std::pair<int, ExtensionEventKind>, int> results;

/// The text in an extension's configuration block, checked by its name.
const char *config_text(const Extension *extension)
{
	return static_cast<const char *>(talloc_check_name(extension->config, "Config"));
}

/// A test extension: keeps its configuration string in a "Config" block,
/// logs every call and answers from `results`.
template <int WHO>
int test_callback(Extension *extension, ExtensionEventKind event, intptr_t data1, intptr_t data2)
{
	if (event == EXTENSION_INIT && data1 != 0) {
		char *config = talloc_strdup(extension, reinterpret_cast<const char *>(data1));
		if (config == nullptr)
			return -ENOMEM;
		talloc_set_name_const(config, "Config");
		extension->config = config;
	}
	std::string config;
	if (extension->config != nullptr)
		config = config_text(extension);
	calls.push_back({ WHO, event, data1, data2, extension, config, extension_tracee(extension) });
	const auto found = results.find({ WHO, event });
	return found != results.end() ? found->second : 0;
}

constexpr ExtensionCallback A = test_callback<1>;
constexpr ExtensionCallback B = test_callback<2>;
constexpr ExtensionCallback C = test_callback<3>;

std::vector<Extension *> attached(const Tracee *tracee)
{
	std::vector<Extension *> records;
	if (tracee->extensions == nullptr)
		return records;
	Extension **expected_prev = &tracee->extensions->first;
	for (Extension *e = tracee->extensions->first; e != nullptr; e = e->link.next) {
		EXPECT_EQ(e->link.prev, expected_prev) << "broken back-link";
		expected_prev = &e->link.next;
		records.push_back(e);
	}
	return records;
}

std::vector<int> callers(ExtensionEventKind event)
{
	std::vector<int> who;
	for (const auto &call : calls) {
		if (call.event == event)
			who.push_back(call.who);
	}
	return who;
}

class ExtensionFramework : public testing::Test {
protected:
	void SetUp() override
	{
		calls.clear();
		results.clear();
	}
	void TearDown() override
	{
		calls.clear();
		results.clear();
	}

	testing_support::TestTracee tracee_;
};

TEST_F(ExtensionFramework, AttachCreatesTheListUnderTheTracee)
{
	static const char configuration[] = "1000:1000";
	ASSERT_EQ(tracee_->extensions, nullptr);
	EXPECT_EQ(initialize_extension(tracee_, A, configuration), 0);

	ASSERT_NE(tracee_->extensions, nullptr);
	EXPECT_STREQ(talloc_get_name(tracee_->extensions), "Extensions");
	EXPECT_EQ(talloc_parent(tracee_->extensions), tracee_);
	Extension *extension = tracee_->extensions->first;
	ASSERT_NE(extension, nullptr);
	EXPECT_STREQ(talloc_get_name(extension), "Extension");
	EXPECT_EQ(talloc_parent(extension), tracee_->extensions);
	EXPECT_EQ(extension->callback, A);
	EXPECT_EQ(extension->link.next, nullptr);
	EXPECT_EQ(extension->link.prev, &tracee_->extensions->first);

	// The configuration pointer arrives unchanged, the record is already
	// linked and the callback finds its tracee.
	ASSERT_EQ(calls.size(), 1u);
	EXPECT_EQ(calls[0], (Call{ 1, EXTENSION_INIT, reinterpret_cast<intptr_t>(configuration), 0,
	                           extension, "1000:1000", tracee_ }));
	EXPECT_STREQ(config_text(extension), "1000:1000");
	EXPECT_EQ(talloc_parent(extension->config), extension);
}

TEST_F(ExtensionFramework, NullConfiguration)
{
	EXPECT_EQ(initialize_extension(tracee_, A, nullptr), 0);
	ASSERT_EQ(calls.size(), 1u);
	EXPECT_EQ(calls[0].data1, 0);
	EXPECT_EQ(tracee_->extensions->first->config, nullptr);
}

TEST_F(ExtensionFramework, LookupWithoutListCreatesNothing)
{
	EXPECT_EQ(get_extension(tracee_, A), nullptr);
	EXPECT_EQ(dispatch_extension_event(tracee_, TRANSLATION_START, 1, 2), 0);
	EXPECT_EQ(tracee_->extensions, nullptr);
	EXPECT_TRUE(calls.empty());
}

TEST_F(ExtensionFramework, NewestFirst)
{
	ASSERT_EQ(initialize_extension(tracee_, A, nullptr), 0);
	ASSERT_EQ(initialize_extension(tracee_, B, nullptr), 0);
	ASSERT_EQ(initialize_extension(tracee_, A, "second"), 0);
	const std::vector<Extension *> records = attached(tracee_);
	ASSERT_EQ(records.size(), 3u);

	// The newest record of a kind is the one found.
	EXPECT_EQ(get_extension(tracee_, A), records[0]);
	EXPECT_STREQ(config_text(get_extension(tracee_, A)), "second");
	EXPECT_EQ(get_extension(tracee_, B), records[1]);
	EXPECT_EQ(get_extension(tracee_, C), nullptr);

	calls.clear();
	EXPECT_EQ(dispatch_extension_event(tracee_, HOST_COMPONENT, 11, 1), 0);
	ASSERT_EQ(calls.size(), 3u);
	EXPECT_EQ(callers(HOST_COMPONENT), (std::vector<int>{ 1, 2, 1 }));
	for (size_t i = 0; i < calls.size(); i++) {
		EXPECT_EQ(calls[i].extension, records[i]);
		EXPECT_EQ(calls[i].data1, 11);
		EXPECT_EQ(calls[i].data2, 1);
	}
}

TEST_F(ExtensionFramework, FailedInitReleasesTheRecord)
{
	ASSERT_EQ(initialize_extension(tracee_, B, nullptr), 0);
	Extension *older = tracee_->extensions->first;
	results[{ 1, EXTENSION_INIT }] = -1;
	calls.clear();

	EXPECT_EQ(initialize_extension(tracee_, A, "0:0"), -1);

	// INIT, then RELEASE with the configuration still readable, both to
	// the same record; nothing else was notified.
	ASSERT_EQ(calls.size(), 2u);
	EXPECT_EQ(calls[0].event, EXTENSION_INIT);
	EXPECT_EQ(calls[1].who, 1);
	EXPECT_EQ(calls[1].event, EXTENSION_RELEASE);
	EXPECT_EQ(calls[1].data1, 0);
	EXPECT_EQ(calls[1].data2, 0);
	EXPECT_EQ(calls[1].config, "0:0");
	EXPECT_EQ(calls[1].tracee, tracee_);

	EXPECT_EQ(get_extension(tracee_, A), nullptr);
	ASSERT_NE(tracee_->extensions, nullptr) << "the list head stays";
	EXPECT_EQ(attached(tracee_), std::vector<Extension *>{ older });
}

TEST_F(ExtensionFramework, FailedInitOnEmptyListKeepsTheHead)
{
	results[{ 1, EXTENSION_INIT }] = -EINVAL;
	EXPECT_EQ(initialize_extension(tracee_, A, nullptr), -EINVAL) << "passed up unchanged";
	ASSERT_NE(tracee_->extensions, nullptr);
	EXPECT_EQ(tracee_->extensions->first, nullptr);
	EXPECT_EQ(callers(EXTENSION_RELEASE), std::vector<int>{ 1 });
}

TEST_F(ExtensionFramework, PositiveInitAttaches)
{
	results[{ 1, EXTENSION_INIT }] = 3;
	EXPECT_EQ(initialize_extension(tracee_, A, nullptr), 0);
	EXPECT_NE(get_extension(tracee_, A), nullptr);
	EXPECT_TRUE(callers(EXTENSION_RELEASE).empty());
}

TEST_F(ExtensionFramework, ReleasingKeepsTheOthersInOrder)
{
	ASSERT_EQ(initialize_extension(tracee_, A, nullptr), 0);
	ASSERT_EQ(initialize_extension(tracee_, B, nullptr), 0);
	ASSERT_EQ(initialize_extension(tracee_, C, nullptr), 0);
	Extension *a = get_extension(tracee_, A);
	Extension *b = get_extension(tracee_, B);
	Extension *c = get_extension(tracee_, C);
	calls.clear();

	talloc_free(b); // the middle one
	EXPECT_EQ(attached(tracee_), (std::vector<Extension *>{ c, a }));
	EXPECT_EQ(callers(EXTENSION_RELEASE), std::vector<int>{ 2 });

	talloc_free(c); // the head
	EXPECT_EQ(attached(tracee_), std::vector<Extension *>{ a });
	EXPECT_EQ(tracee_->extensions->first, a);

	talloc_free(a); // the last one
	EXPECT_TRUE(attached(tracee_).empty());
	EXPECT_EQ(callers(EXTENSION_RELEASE), (std::vector<int>{ 2, 3, 1 }));

	// A new attach after all that starts a fresh list on the same head.
	ASSERT_EQ(initialize_extension(tracee_, B, nullptr), 0);
	EXPECT_EQ(attached(tracee_).size(), 1u);
}

struct DispatchCase {
	const char *title;
	int result_a, result_b, result_c; ///< What each callback answers.
	int expected;
	std::vector<int> reached; ///< Callbacks reached, in order.
};

const DispatchCase dispatch_cases[] = {
	{ "all zero", 0, 0, 0, 0, { 3, 2, 1 } },
	{ "newest handles", 0, 0, 4, 4, { 3 } },
	{ "middle handles", 0, 7, 0, 7, { 3, 2 } },
	{ "middle fails", 9, -ENOENT, 0, -ENOENT, { 3, 2 } },
	{ "oldest fails", -1, 0, 0, -1, { 3, 2, 1 } },
};

TEST_F(ExtensionFramework, DispatchStopsAtTheFirstNonZeroResult)
{
	ASSERT_EQ(initialize_extension(tracee_, A, nullptr), 0);
	ASSERT_EQ(initialize_extension(tracee_, B, nullptr), 0);
	ASSERT_EQ(initialize_extension(tracee_, C, nullptr), 0);

	char buffer[] = "/guest/path";
	for (const auto &c : dispatch_cases) {
		for (ExtensionEventKind event : { TRANSLATION_START, HOST_COMPONENT, TRANSLATION_END }) {
			results.clear();
			results[{ 1, event }] = c.result_a;
			results[{ 2, event }] = c.result_b;
			results[{ 3, event }] = c.result_c;
			calls.clear();
			EXPECT_EQ(dispatch_extension_event(tracee_, event, reinterpret_cast<intptr_t>(buffer),
			                                   0),
			          c.expected)
				<< c.title << ", event " << event;
			EXPECT_EQ(callers(event), c.reached) << c.title << ", event " << event;
			EXPECT_EQ(calls.size(), c.reached.size()) << "no other event was raised";
		}
	}
	EXPECT_EQ(attached(tracee_).size(), 3u) << "results never change the list";
}

TEST_F(ExtensionFramework, FreeingTheTraceeReleasesEachOnce)
{
	ASSERT_EQ(initialize_extension(tracee_, A, "a"), 0);
	ASSERT_EQ(initialize_extension(tracee_, B, "b"), 0);
	ASSERT_EQ(initialize_extension(tracee_, C, "c"), 0);
	// Give the list head later siblings, as the other parts of the record
	// do, so that it is not the tracee's first child when it goes.
	ASSERT_NE(talloc_strdup(tracee_, "$exe"), nullptr);
	calls.clear();

	Tracee *tracee = tracee_.release();
	talloc_free(tracee);

	ASSERT_EQ(calls.size(), 3u);
	std::multiset<int> released;
	for (const auto &call : calls) {
		EXPECT_EQ(call.event, EXTENSION_RELEASE);
		released.insert(call.who);
		// The configuration and the way to the tracee still work while
		// the tracee is being released.
		EXPECT_EQ(call.config, std::string(1, static_cast<char>('a' + call.who - 1)));
		EXPECT_EQ(call.tracee, tracee);
	}
	EXPECT_EQ(released, (std::multiset<int>{ 1, 2, 3 }));
}

TEST_F(ExtensionFramework, ExtensionTraceeIsTheGrandparent)
{
	ASSERT_EQ(initialize_extension(tracee_, A, nullptr), 0);
	EXPECT_EQ(extension_tracee(get_extension(tracee_, A)), tracee_);
	EXPECT_EQ(calls.at(0).tracee, tracee_);
}

TEST(ExtensionFrameworkMemory, AttachFailsCleanlyWhenMemoryRunsOut)
{
	// Raise a memory limit byte by byte until the attach succeeds: on the
	// way, the list head and then the record cannot be allocated.
	bool saw_no_head = false;
	bool saw_empty_head = false;
	bool attached_in_the_end = false;
	for (size_t limit = 1; limit < 64 * 1024 && !attached_in_the_end; limit++) {
		calls.clear();
		results.clear();
		void *parent = talloc_new(nullptr);
		testing_support::limit_talloc_memory(parent, limit);
		Tracee *tracee = new_dummy_tracee(parent);
		if (tracee == nullptr) {
			talloc_free(parent);
			continue;
		}
		tracee->tool_name = "brisel";

		CapturedFd err(2);
		const int status = initialize_extension(tracee, A, nullptr);
		const std::string message = err.finish();
		if (status == 0) {
			attached_in_the_end = true;
			EXPECT_EQ(message, "");
		} else if (calls.empty()) {
			EXPECT_EQ(status, -1) << "limit " << limit;
			EXPECT_EQ(message, "brisel warning: can't create a new extension\n")
				<< "limit " << limit;
			if (tracee->extensions == nullptr) {
				saw_no_head = true;
			} else {
				saw_empty_head = true;
				EXPECT_EQ(tracee->extensions->first, nullptr);
			}
		} else {
			// The record was made but the callback could not keep its
			// configuration: its own failure, passed up unchanged.
			EXPECT_EQ(status, -ENOMEM);
		}
		talloc_free(parent);
	}
	EXPECT_TRUE(saw_no_head);
	EXPECT_TRUE(saw_empty_head);
	EXPECT_TRUE(attached_in_the_end);
	calls.clear();
}

} // namespace
