#include "base/strict_json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace brelvane;
using Kind = JsonNode::Kind;

namespace {

std::string nested(size_t depth)
{
    return std::string(depth, '[') + std::string(depth, ']');
}

TEST(StrictJson, KeepsEveryMemberInOrderWithRepeatedNames)
{
    auto node = parse_strict_json(R"({"b":1,"a":{"x":true},"b":"two"})");
    ASSERT_TRUE(node.has_value()) << node.error().message;
    ASSERT_EQ(node->kind, Kind::Object);
    EXPECT_EQ(node->keys, (std::vector<std::string> { "b", "a", "b" }));
    ASSERT_EQ(node->children.size(), 3u);
    EXPECT_EQ(node->children[0].kind, Kind::Unsigned);
    EXPECT_EQ(node->children[1].keys, std::vector<std::string> { "x" });
    EXPECT_EQ(node->children[2].text, "two");
    // The generic form keeps the later of two equal names.
    EXPECT_EQ(strict_json_value(std::move(*node)).dump(), R"({"a":{"x":true},"b":"two"})");
}

TEST(StrictJson, TellsIntegersFromOtherNumbers)
{
    struct Case {
        const char* text;
        Kind kind;
    };
    const Case cases[] = {
        { "0", Kind::Unsigned },
        { "18446744073709551615", Kind::Unsigned },
        { "-1", Kind::Integer },
        { "-9223372036854775808", Kind::Integer },
        { "1.0", Kind::Float },
        { "1e2", Kind::Float },
        { "-0.5", Kind::Float },
        { "18446744073709551616", Kind::Float },
    };
    for (const auto& c : cases) {
        auto node = parse_strict_json(c.text);
        ASSERT_TRUE(node.has_value()) << c.text;
        EXPECT_EQ(node->kind, c.kind) << c.text;
    }
    EXPECT_EQ(parse_strict_json("18446744073709551615")->unsigned_integer, UINT64_MAX);
    EXPECT_EQ(parse_strict_json("-7")->integer, -7);
}

TEST(StrictJson, RefusesWhatIsNotExactlyOneValue)
{
    struct Case {
        std::string text;
        bool accepted;
    };
    const std::vector<Case> cases = {
        { "{}", true },
        { " \t\r\n[1, 2]\n ", true },
        { "\"\xC3\xA9\"", true },
        { "", false },
        { "   ", false },
        { "{} x", false },
        { "{}{}", false },
        { "1 2", false },
        { "[1,]", false },
        { "{\"a\":1,}", false },
        { "'a'", false },
        { "\xEF\xBB\xBF{}", false },
        { "\"\xC3\x28\"", false },
        { "NaN", false },
        { nested(kStrictJsonDepth), true },
        { nested(kStrictJsonDepth + 1), false },
        // Deep enough to overflow the stack of a recursive reader.
        { nested(100000), false },
    };
    for (const auto& c : cases) {
        auto node = parse_strict_json(c.text);
        EXPECT_EQ(node.has_value(), c.accepted) << "'" << c.text.substr(0, 40) << "'";
    }
    EXPECT_TRUE(parse_strict_json(nested(4), 4).has_value());
    EXPECT_FALSE(parse_strict_json(nested(5), 4).has_value());
}

}  // namespace
