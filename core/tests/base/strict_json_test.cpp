/*
 * Checks the strict JSON reader, then holds a table of readers for outside JSON to two common
 * rules: nothing but white space around the value, and a fixed nesting limit. The strict cases
 * look at the parsed nodes themselves, at their kinds, member order and repeated names. Each row
 * of the table pairs a reader with a wrapper that builds a document it accepts around an inner
 * value. The last two tests send the same inner values through each row, so a new reader is
 * covered by adding one.
 */
#include "base/strict_json.h"

#include "base/json_util.h"
#include "process/jsonrpc.h"
#include "protocol/window_messages.h"
#include "protocol/window_requests.h"
#include "settings/settings_files.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <variant>
#include <vector>

using namespace brelvane;
using namespace brelvane::testing;
using namespace std::string_literals;
using Kind = JsonNode::Kind;

namespace {

// The depth counts the brackets open at the innermost point: 2 gives "[[]]".
std::string nested(size_t depth)
{
    return std::string(depth, '[') + std::string(depth, ']');
}

TEST(StrictJson, KeepsEveryMemberInOrderWithRepeatedNames)
{
    auto node = parse_strict_json(R"({"b":1,"a":{"x":true},"b":"two"})");
    ASSERT_TRUE(node.has_value()) << node.error().message;
    ASSERT_EQ(node->kind, Kind::Object);
    // keys[i] names children[i], so the repeated "b" stands at positions 0 and 2, with the values
    // 1 and "two".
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
    // A whole number is Unsigned, or Integer when negative. 18446744073709551615 is the last that
    // fits in 64 bits; one more becomes a Float. A point or an exponent also makes a Float, even
    // where the value is whole, as 1e2 is.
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
    // The number is kept in the field that matches the kind: unsigned_integer here, integer for
    // the negative one below.
    EXPECT_EQ(parse_strict_json("18446744073709551615")->unsigned_integer, UINT64_MAX);
    EXPECT_EQ(parse_strict_json("-7")->integer, -7);
}

TEST(StrictJson, RefusesWhatIsNotExactlyOneValue)
{
    struct Case {
        std::string text;
        bool accepted;
    };
    // C3 A9 is a complete two-byte character, while in C3 28 the lead byte lacks its continuation.
    // EF BB BF is a byte-order mark, which is refused and not skipped as white space.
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
        { nested(kStrictJsonDepth - 1), true },
        { nested(kStrictJsonDepth), false },
        // Deep enough to overflow the stack of a recursive reader.
        { nested(100000), false },
    };
    for (const auto& c : cases) {
        auto node = parse_strict_json(c.text);
        EXPECT_EQ(node.has_value(), c.accepted) << "'" << c.text.substr(0, 40) << "'";
    }
    // The second argument replaces the default limit and is itself refused: with 4, three levels
    // pass and four do not.
    EXPECT_TRUE(parse_strict_json(nested(3), 4).has_value());
    EXPECT_FALSE(parse_strict_json(nested(4), 4).has_value());
}

// Every reader of JSON that comes from outside the process: agents' lines,
// relay frames, tool servers' and the bridge's messages and files go through
// the first four; the window protocol (window and headless) and the data
// directory's documents have readers of their own.
struct OutsideReader {
    const char* name;
    // Each row turns its reader's own sign of refusal, be it an empty result, a discarded value or
    // a monostate, into false.
    std::function<bool(const std::string&)> accepts;
    // A document the reader takes, with `inner` placed `outer` levels deep.
    std::function<std::string(const std::string&)> around;
    // The levels that `around` opens before `inner`: 0 for the bare text, 1 inside one object, 2
    // for the sessions document. The nesting test takes them off the limit.
    size_t outer;
    // The nesting depth the reader refuses.
    size_t limit;
};

std::vector<OutsideReader> outside_readers(const std::filesystem::path& dir)
{
    // For readers that take any JSON value, the inner text is already the whole document.
    auto same = [](const std::string& inner) { return inner; };
    return {
        { "strict", [](const std::string& t) { return parse_strict_json(t).has_value(); }, same, 0,
            kStrictJsonDepth },
        { "outside", [](const std::string& t) { return !parse_outside_json(t).is_discarded(); }, same, 0,
            kMaxJsonDepth },
        { "outside, ordered", [](const std::string& t) { return !parse_outside_ordered_json(t).is_discarded(); },
            same, 0, kMaxJsonDepth },
        { "file",
            [dir](const std::string& t) {
                // Each call overwrites the same file. The path is captured by value because the
                // row outlives this function's parameter; the folder itself has to exist for as
                // long as the rows are used.
                write_text(dir / "read.json", t);
                return read_json_file(dir / "read.json").has_value();
            },
            same, 0, kMaxJsonDepth },
        { "agent line",
            [](const std::string& t) { return !std::holds_alternative<std::monostate>(parse_rpc_line(t)); },
            [](const std::string& inner) { return "{\"method\":\"note\",\"params\":" + inner + "}"; }, 1,
            kMaxJsonDepth },
        { "window request", [](const std::string& t) { return parse_request(t).has_value(); },
            [](const std::string& inner) { return "{\"id\":1,\"cmd\":\"reconnect\",\"x\":" + inner + "}"; }, 1,
            128 },
        { "window message", [](const std::string& t) { return parse_to_window(t).has_value(); },
            [](const std::string& inner) { return "{\"focus\":true,\"x\":" + inner + "}"; }, 1, 128 },
        { "settings.json", [](const std::string& t) { return parse_settings(t).has_value(); },
            [](const std::string& inner) { return "{\"relayUrl\":\"https://relay.example\",\"x\":" + inner + "}"; },
            1, 128 },
        { "sessions.json", [](const std::string& t) { return parse_sessions(t).has_value(); },
            [](const std::string& inner) { return "{\"c\":{\"sessionId\":\"s\",\"usedAt\":1,\"x\":" + inner + "}}"; },
            2, 128 },
    };
}

TEST(OutsideJson, EveryReaderTakesOnlyWhiteSpaceAroundTheValue)
{
    TempDir dir;
    for (const auto& reader : outside_readers(dir.path())) {
        SCOPED_TRACE(reader.name);
        // For the window message this builds {"focus":true,"x":[0]}. It must be accepted first, or
        // the refusals below would prove nothing about what follows the value.
        std::string document = reader.around("[0]");
        EXPECT_TRUE(reader.accepts(document));
        EXPECT_TRUE(reader.accepts(" \t\r\n" + document + " \t\r\n"));
        // The parser underneath stops at a NUL byte as if the text ended.
        EXPECT_FALSE(reader.accepts(document + "\0garbage"s));
        // The `s` suffix keeps the NUL in the string. A plain literal would end there and leave
        // the document unchanged.
        EXPECT_FALSE(reader.accepts(document + "\0"s));
        EXPECT_FALSE(reader.accepts(document + " \0 {}"s));
        EXPECT_FALSE(reader.accepts(document + " x"));
    }
}

TEST(OutsideJson, EveryReaderRefusesItsNestingLimit)
{
    TempDir dir;
    for (const auto& reader : outside_readers(dir.path())) {
        SCOPED_TRACE(reader.name);
        // The limit applies to the whole document, wrapper included. For a window request 128 - 1
        // - 1 = 126 inner levels make 127 in all and pass; one more makes 128, which the next line
        // expects to be refused.
        EXPECT_TRUE(reader.accepts(reader.around(nested(reader.limit - 1 - reader.outer))));
        EXPECT_FALSE(reader.accepts(reader.around(nested(reader.limit - reader.outer))));
    }
}

}  // namespace
