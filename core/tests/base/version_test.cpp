/*
 * Checks parse_version and version_is_newer against tables of texts and expected results. Each
 * loop feeds one row at a time to the function and prints the row's text on a mismatch, so one bad
 * row does not hide the others. The tables set the accepted grammar: three numeric parts, with
 * decoration tolerated before them and a suffix after them.
 */
#include "base/version.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string_view>

using namespace brelvane;

TEST(Version, ParseVersion)
{
    // The largest value a part can hold, 18446744073709551615. The rows ending in ...616 are one
    // past it and must give no version instead of wrapping round to 0.
    constexpr uint64_t max = UINT64_MAX;
    struct Case {
        std::string_view text;
        std::optional<Version> expected;
    };
    const Case cases[] = {
        {"1.2.3", Version {1, 2, 3}},
        {" v1.2.3 ", Version {1, 2, 3}},
        {"vv2.1.0", Version {2, 1, 0}},
        {"\u3000v1.2.3\u0085\n", Version {1, 2, 3}},
        {"2.0.1-beta.4", Version {2, 0, 1}},
        {"1.2.3.4", Version {1, 2, 3}},
        {"1.2.3abc", Version {1, 2, 3}},
        {"01.2.3", Version {1, 2, 3}},
        {"+1.2.3", Version {1, 2, 3}},
        {"1.+2.3", Version {1, 2, 3}},
        {"0.0.0", Version {0, 0, 0}},
        {"18446744073709551615.18446744073709551615.18446744073709551615rc", Version {max, max, max}},
        {"1.2.3\xFF", Version {1, 2, 3}},
        {"1.2", std::nullopt},
        {"1.2.", std::nullopt},
        {"1.2.x", std::nullopt},
        {"1.2.+3", std::nullopt},
        {"1..3", std::nullopt},
        {".1.2", std::nullopt},
        {"V1.2.3", std::nullopt},
        {"v 1.2.3", std::nullopt},
        {"1 .2.3", std::nullopt},
        {"++1.2.3", std::nullopt},
        {"+.2.3", std::nullopt},
        {"-1.2.3", std::nullopt},
        {"1.-2.3", std::nullopt},
        {"1.2.-3", std::nullopt},
        {"1a.2.3", std::nullopt},
        {"\uFF11.2.3", std::nullopt},
        {"18446744073709551616.0.0", std::nullopt},
        {"0.18446744073709551616.0", std::nullopt},
        {"1.2.18446744073709551616", std::nullopt},
        {"", std::nullopt},
        {"v", std::nullopt},
        {"\xFF" "1.2.3", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_version(c.text);
        EXPECT_EQ(parsed.has_value(), c.expected.has_value()) << c.text;
        // Fields are compared only when both sides hold a version. When just one does, the
        // has_value check has already failed, and reading an empty optional would be undefined.
        if (parsed && c.expected) {
            EXPECT_EQ(parsed->major, c.expected->major) << c.text;
            EXPECT_EQ(parsed->minor, c.expected->minor) << c.text;
            EXPECT_EQ(parsed->patch, c.expected->patch) << c.text;
        }
    }
}

TEST(Version, VersionIsNewer)
{
    struct Case {
        std::string_view a;
        std::string_view b;
        bool newer;
    };
    // 1.10.0 against 1.9.9 tells numeric order from text order. A suffix does not count, so v1.2.3
    // and 1.2.3-beta are equal, and text that does not parse, on either side, gives false.
    const Case cases[] = {
        {"1.10.0", "1.9.9", true},
        {"1.9.9", "1.10.0", false},
        {"1.2.3", "1.2.3", false},
        {"v1.2.3", "1.2.3-beta", false},
        {"2.0.0", "1.99.99", true},
        {"1.3.0", "1.2.99", true},
        {"1.2.4", "1.2.3", true},
        {"4294967296.0.0", "4294967295.0.0", true},
        {"x", "1.0.0", false},
        {"1.0.0", "x", false},
        {"", "", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(version_is_newer(c.a, c.b), c.newer) << c.a << " vs " << c.b;
}
