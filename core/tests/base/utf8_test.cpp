/*
 * Checks the UTF-8 helpers: lossy decoding and validation, the white space property and trimming,
 * upper casing, and cutting a text after a number of characters. Tables of inputs and expected
 * results drive the tests. Decoding, appending and validation share one table, since a text is
 * valid exactly when decoding leaves it unchanged. Trimming and cutting return views, so their
 * tests also check where the result lies in the input, and a caller must keep that input alive
 * while using the view.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

using namespace brelvane;
using namespace std::string_view_literals;

// U+FFFD REPLACEMENT CHARACTER, for splicing into literals.
#define FFFD "\xEF\xBF\xBD"

// One replacement stands for the longest run of bytes that could still begin a valid character. F0
// 9F 98 starts a four-byte character and gives one. In E0 80 AF the byte 80 cannot follow E0, so
// the three bytes give one each.
TEST(Utf8, LossyDecodingReplacesEachMaximalInvalidSubpart)
{
    struct Case {
        std::string_view name;
        std::string_view input;
        std::string_view expected;
    };
    // Some literals are split after an escape, as in "\x80" "defghijklmno", because the "d" would
    // otherwise be read as another hex digit. The last three rows put the first non-ASCII byte
    // ninth, fourth and eighth, so code that takes ASCII eight bytes at a time meets it after,
    // inside and at the end of a block.
    const Case cases[] = {
        {"empty", "", ""},
        {"ascii", "plain text, 8+ bytes long", "plain text, 8+ bytes long"},
        {"nul bytes kept", "a\0b"sv, "a\0b"sv},
        {"valid multi-byte unchanged", "a\u00F1b \u20AC \U0001F600 \u4E2D\u6587",
         "a\u00F1b \u20AC \U0001F600 \u4E2D\u6587"},
        {"boundaries of the ranges", "\u007F\u0080\u07FF\u0800\uD7FF\uE000\uFFFF\U00010000\U0010FFFF",
         "\u007F\u0080\u07FF\u0800\uD7FF\uE000\uFFFF\U00010000\U0010FFFF"},
        {"truncated 4-byte at end", "\xF0\x9F\x98", FFFD},
        {"truncated 4-byte before ascii", "\xF0\x9F\x98" "x", FFFD "x"},
        {"truncated 3-byte before a valid character", "\xE2\x82" "\xF0\x9F\x98\x80", FFFD "\U0001F600"},
        {"lone lead at end", "ab\xC2", "ab" FFFD},
        {"overlong 2-byte", "\xC0\xAF", FFFD FFFD},
        {"overlong 3-byte", "\xE0\x80\xAF", FFFD FFFD FFFD},
        {"overlong 4-byte", "\xF0\x80\x80\x80", FFFD FFFD FFFD FFFD},
        {"surrogate", "\xED\xA0\x80", FFFD FFFD FFFD},
        {"last surrogate", "\xED\xBF\xBF", FFFD FFFD FFFD},
        {"above U+10FFFF", "\xF4\x90\x80\x80", FFFD FFFD FFFD FFFD},
        {"bytes F5 to FF", "\xF5\xF8\xFB\xFC\xFE\xFF", FFFD FFFD FFFD FFFD FFFD FFFD},
        {"F5 with continuations", "\xF5\x80\x80\x80", FFFD FFFD FFFD FFFD},
        {"lone continuations", "\x80\xBF", FFFD FFFD},
        {"too many continuations", "\xC3\xA9\xA9", "\u00E9" FFFD},
        {"Unicode example", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
         "a" FFFD FFFD FFFD "b" FFFD "c" FFFD FFFD "d"},
        {"invalid after an ascii block", "abcdefgh\xFFijklmnop", "abcdefgh" FFFD "ijklmnop"},
        {"invalid inside an ascii block", "abc\x80" "defghijklmno", "abc" FFFD "defghijklmno"},
        {"high bit in the last byte of a block", "abcdefg\xC3\xA9hijklmnop", "abcdefg\u00E9hijklmnop"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(lossy_utf8(c.input), c.expected);
        // Validity follows from the table: an invalid input has something replaced and so differs
        // from its expected text. The expected text must itself be valid, which the next line
        // checks.
        EXPECT_EQ(is_valid_utf8(c.input), c.input == c.expected);
        EXPECT_TRUE(is_valid_utf8(c.expected));

        std::string appended = "kept\xFF";  // what is already there is left alone
        append_lossy_utf8(appended, c.input);
        EXPECT_EQ(appended, "kept\xFF" + std::string(c.expected));
    }
}

TEST(Utf8, WhiteSpaceIsTheUnicodeProperty)
{
    // The runs 09 to 0D and 2000 to 200A are tested at both ends. The second loop takes code
    // points just outside, zero-width characters such as 200B, and 110000, which lies past the
    // last code point and must give false.
    for (char32_t c : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x2005, 0x200A, 0x2028,
                       0x2029, 0x202F, 0x205F, 0x3000})
        EXPECT_TRUE(is_white_space(c)) << std::hex << static_cast<uint32_t>(c);
    // Neighbours, and characters often mistaken for white space.
    for (char32_t c : {0x00, 0x08, 0x0E, 0x1C, 0x1F, 0x21, 0x84, 0x86, 0xA1, 0x167F, 0x1681, 0x180E, 0x1FFF,
                       0x200B, 0x200C, 0x200D, 0x2027, 0x202A, 0x202E, 0x2030, 0x205E, 0x2060, 0x2FFF, 0x3001,
                       0xFEFF, 0x110000})
        EXPECT_FALSE(is_white_space(c)) << std::hex << static_cast<uint32_t>(c);
}

TEST(Utf8, TrimRemovesWhiteSpaceAtBothEndsOnly)
{
    struct Case {
        std::string_view name;
        std::string_view input;
        std::string_view expected;
    };
    // U+0085 is the two bytes C2 85 in UTF-8, so a bare 85 is an invalid byte and not white space.
    // Trimming from the end therefore has to recognise whole characters; going by single bytes
    // would cut "x\x85" short. An invalid byte stops the trim: " \x80 " loses both spaces and
    // keeps the 80.
    const Case cases[] = {
        {"empty", "", ""},
        {"only white space", " \t\n\u3000\u00A0", ""},
        {"ideographic space, next line, no-break space", "\u3000\u0085\u00A0 x y\t\n", "x y"},
        {"other spaces", "\u1680\u2000\u200A\u2028\u2029\u202F\u205F x\u2009", "x"},
        {"inner white space kept", "\u3000a \u3000 b\u3000", "a \u3000 b"},
        {"zero-width space is not white space", "\u200Bx\u200B", "\u200Bx\u200B"},
        {"byte-order mark is not white space", "\uFEFFx", "\uFEFFx"},
        {"a bare 0x85 byte is not next line", "x\x85", "x\x85"},
        {"a bare 0xA0 byte is not no-break space", "\xA0x", "\xA0x"},
        {"stops at invalid bytes", " \x80 ", "\x80"},
        {"trailing character after stray continuation", "x\x80\u3000", "x\x80"},
        {"truncated ideographic space", "\xE3\x80" " x \xE3\x80", "\xE3\x80" " x \xE3\x80"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string_view trimmed = trim_white_space(c.input);
        EXPECT_EQ(trimmed, c.expected);
        // A view into the input.
        EXPECT_GE(trimmed.data(), c.input.data());
        // This holds for the row of only white space as well: its empty result must still point
        // into the input or at its end.
        EXPECT_LE(trimmed.data() + trimmed.size(), c.input.data() + c.input.size());
    }
}

TEST(Utf8, UpperCasingIsFull)
{
    struct Case {
        std::string_view input;
        std::string_view expected;
    };
    // Full casing may turn one character into several: U+00DF becomes "SS" and U+FB03 becomes
    // "FFI", so the result can have another length than the input. Characters without an
    // upper-case form stay as they are, and so do capitals such as U+0130 and U+1E9E. The last row
    // shows that invalid bytes are replaced as in lossy decoding, with one replacement for the
    // cut-off F0 9F 98.
    const Case cases[] = {
        {"claude_code_\u00DFe_port", "CLAUDE_CODE_SSE_PORT"},
        {"stra\u00DFe \u00E4\u00F6\u00FC \u00E9\u00F1 \u00FF", "STRASSE \u00C4\u00D6\u00DC \u00C9\u00D1 \u0178"},
        {"\u0149", "\u02BCN"},
        {"\u01F0", "J\u030C"},
        {"\u1E96\u1E97\u1E98\u1E99\u1E9A", "H\u0331T\u0308W\u030AY\u030AA\u02BE"},
        {"\uFB00\uFB01\uFB02\uFB03\uFB04\uFB05\uFB06", "FFFIFLFFIFFLSTST"},
        {"\u0587", "\u0535\u0552"},
        {"\uFB13\uFB14\uFB15\uFB16\uFB17", "\u0544\u0546\u0544\u0535\u0544\u053B\u054E\u0546\u0544\u053D"},
        {"\u0390\u03B0", "\u0399\u0308\u0301\u03A5\u0308\u0301"},
        {"\u1F50\u1FE4\u1FF6", "\u03A5\u0313\u03A1\u0313\u03A9\u0342"},
        {"\u1FB3 \u1FBC \u1FF7 \u1F80 \u1F88 \u1FB4", "\u0391\u0399 \u0391\u0399 \u03A9\u0342\u0399 \u1F08\u0399 "
                                                      "\u1F08\u0399 \u0386\u0399"},
        {"\u01C6\u01C5", "\u01C4\u01C4"},
        {"\u0131\u017F\u00B5", "IS\u039C"},
        {"\u043F\u0440\u0438\u0432\u0435\u0442", "\u041F\u0420\u0418\u0412\u0415\u0422"},
        {"\U00010428", "\U00010400"},
        {"\u0130\u1E9E ABC_123 \u4E2D \U0001F600", "\u0130\u1E9E ABC_123 \u4E2D \U0001F600"},
        {"a\xFF" "b\xF0\x9F\x98", "A" FFFD "B" FFFD},
    };
    for (const auto& c : cases)
        EXPECT_EQ(to_upper_full(c.input), c.expected) << c.input;
}

TEST(Utf8, TruncateCharsCutsOnCharacters)
{
    struct Case {
        std::string_view text;
        size_t n;
        std::string_view expected;
    };
    // A count past the end gives the whole text, and 0 gives an empty view. A four-byte character
    // counts as one, so n = 1 keeps all of U+1F600.
    const Case cases[] = {
        {"a\u00F1b", 0, ""},
        {"a\u00F1b", 1, "a"},
        {"a\u00F1b", 2, "a\u00F1"},
        {"a\u00F1b", 3, "a\u00F1b"},
        {"a\u00F1b", 100, "a\u00F1b"},
        {"\U0001F600x", 1, "\U0001F600"},
        {"\u4E2D\u6587\u5B57", 2, "\u4E2D\u6587"},
        {"", 0, ""},
        {"", 5, ""},
        {"abc", 2, "ab"},
    };
    for (const auto& c : cases) {
        const std::string_view cut = truncate_chars(c.text, c.n);
        EXPECT_EQ(cut, c.expected) << c.text << " n=" << c.n;
        // The cut only shortens the view, so even an empty result must start at the input's first
        // byte.
        EXPECT_EQ(cut.data(), c.text.data());
    }
    // The size is in bytes, not characters: 1 for "a" and 2 for U+00F1.
    EXPECT_EQ(truncate_chars("a\u00F1b", 2).size(), 3u);
}
