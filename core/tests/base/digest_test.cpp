/*
 * Checks that the hexadecimal SHA-256 of a text comes back cut to the requested number of digits.
 */
#include "base/digest.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

using namespace brelvane;
using namespace std::string_view_literals;

TEST(Digest, ShortSha256Hex)
{
    const std::string empty_digest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
    struct Case {
        std::string_view text;
        size_t n;
        std::string_view expected;
    };
    // A full digest has 64 digits: asking for 100 gives those 64, and 0 gives an empty string. The
    // `sv` suffix keeps the byte after the NUL.
    const Case cases[] = {
        {"", 16, "e3b0c44298fc1c14"},
        {"", 64, empty_digest},
        {"", 100, empty_digest},
        {"", 0, ""},
        {"abc", 64, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abc", 7, "ba7816b"},
        {"a\0b"sv, 64, "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(short_sha256_hex(c.text, c.n), c.expected) << c.text << " n=" << c.n;
}
