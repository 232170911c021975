// The names of hard-link chains (contract/link_chain.h), which the launcher
// follows and the layer loader makes.

#include "contract/link_chain.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(LinkChainNames, IntermediateInAVisibleNamesText)
{
	struct Case {
		const char *text;
		long at;
	};
	const Case cases[] = {
		{ "./.gorve.l2s.f.0a1b2c3d", 2 },
		{ "../../d/.gorve.l2s.f.0a1b2c3d", 8 },
		{ "/d/.gorve.l2s.f.0001", 3 },
		{ "/d/.gorve.l2s.", 3 },
		{ ".gorve.l2s.f.0001", -1 }, // no '/'
		{ "/d/.gorve.l2sf", -1 },
		{ "/d/gorve.l2s.f.0001", -1 },
		{ "/.gorve.l2s.d/f", -1 }, // the prefix on another component
		{ "/d/", -1 },
		{ "", -1 },
	};
	for (const Case &c : cases) {
		const std::string text = c.text;
		EXPECT_EQ(link_chain_intermediate_at(text.data(), text.size()), c.at) << c.text;
	}
}

TEST(LinkChainNames, CountInTheDataFilesName)
{
	struct Case {
		const char *name;
		uint32_t count;
	};
	const Case cases[] = {
		{ ".gorve.l2s.f.0a1b2c3d.0001", 1 },
		{ ".gorve.l2s.f.0a1b2c3d.0042", 42 },
		{ ".gorve.l2s.f.0a1b2c3d.12345", 12345 },
		{ ".gorve.l2s.f.0a1b2c3d.001", 0 },  // fewer digits than a count has
		{ ".gorve.l2s.f.0a1b2c3d.00x1", 0 }, // not all digits
		{ ".gorve.l2s.f.0a1b2c3d.", 0 },
		{ ".gorve.l2s.f.0a1b2c3d", 0 }, // the intermediate's own name
		{ "0001", 0 },
		{ ".gorve.l2s.f.x.0000012345", 0 }, // ten digits: more than a count has
	};
	for (const Case &c : cases) {
		const std::string name = c.name;
		EXPECT_EQ(link_chain_count(name.data(), name.size()), c.count) << c.name;
	}
}

TEST(LinkChainNames, SuffixIsReadBack)
{
	for (const uint32_t count : { 1u, 2u, 9u, 10u, 9999u, 10000u, 123456u, 4294967295u }) {
		char suffix[12] = {};
		const size_t length = link_chain_count_suffix(count, suffix);
		const std::string name = std::string(".gorve.l2s.f.0a1b2c3d") + std::string(suffix, length);
		EXPECT_GE(length, 1 + LINK_CHAIN_COUNT_DIGITS);
		EXPECT_EQ(name.substr(name.size() - length), std::string(suffix, length));
		// Ten digits are more than a count has.
		const uint32_t expected = count <= 999999999u ? count : 0;
		EXPECT_EQ(link_chain_count(name.data(), name.size()), expected) << name;
	}
	char suffix[12] = {};
	EXPECT_EQ(std::string(suffix, link_chain_count_suffix(7, suffix)), ".0007");
}

TEST(LinkChainNames, HiddenNames)
{
	EXPECT_TRUE(link_chain_hidden_name(".gorve.l2s.", 11));
	EXPECT_TRUE(link_chain_hidden_name(".gorve.l2s.f.0001", 17));
	EXPECT_FALSE(link_chain_hidden_name(".gorve.l2s", 10));
	EXPECT_FALSE(link_chain_hidden_name(".gorve.l2s.f", 10)); // only 10 bytes given
	EXPECT_FALSE(link_chain_hidden_name(".Gorve.l2s.f", 12));
}

} // namespace
