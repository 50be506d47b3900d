// Arbitrary bytes through the UTF-8 helpers and the version reader. Lossy
// decoding is checked against a plain byte-at-a-time decoder written the way
// the WHATWG Encoding Standard states it.
#include "base/utf8.h"
#include "base/version.h"
#include "fuzz_support.h"

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace brelvane;
using namespace brelvane::fuzzing;

namespace {

// Picks the shortest form for the value and doesn't test for surrogates or values past 0x10FFFF,
// so callers must pass a valid code point. 0xFFFD takes the three-byte branch and becomes EF BF
// BD.
void encode(std::string& out, uint32_t c)
{
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// Keeps the sequence in progress in code_point, needed and seen; needed == 0 means the next byte
// starts a character. lower and upper bound the next continuation byte and go back to 80..BF after
// one is taken.
std::string reference_decode(std::string_view bytes)
{
    std::string out;
    uint32_t code_point = 0;
    int needed = 0;
    int seen = 0;
    unsigned lower = 0x80;
    unsigned upper = 0xBF;
    size_t i = 0;
    while (i < bytes.size()) {
        const unsigned b = static_cast<unsigned char>(bytes[i]);
        if (needed == 0) {
            ++i;
            if (b <= 0x7F) {
                out.push_back(static_cast<char>(b));
            } else if (b >= 0xC2 && b <= 0xDF) {
                needed = 1;
                code_point = b & 0x1F;
            } else if (b >= 0xE0 && b <= 0xEF) {
                // Only the second byte has a narrower range: after E0 it rules out overlong forms
                // of values below 0x800, after ED the surrogates D800 to DFFF.
                lower = b == 0xE0 ? 0xA0 : 0x80;
                upper = b == 0xED ? 0x9F : 0xBF;
                needed = 2;
                code_point = b & 0x0F;
            } else if (b >= 0xF0 && b <= 0xF4) {
                // F0 needs at least 90 to rule out overlong forms, and F4 at most 8F to stay
                // within 0x10FFFF.
                lower = b == 0xF0 ? 0x90 : 0x80;
                upper = b == 0xF4 ? 0x8F : 0xBF;
                needed = 3;
                code_point = b & 0x07;
            } else {
                encode(out, 0xFFFD);
            }
            continue;
        }
        // i stays put here, and needed drops to 0 so the next pass consumes the byte. E2 41 gives
        // one U+FFFD and then "A".
        if (b < lower || b > upper) {
            // The byte is looked at again as the start of what follows.
            code_point = needed = seen = 0;
            lower = 0x80;
            upper = 0xBF;
            encode(out, 0xFFFD);
            continue;
        }
        ++i;
        lower = 0x80;
        upper = 0xBF;
        code_point = (code_point << 6) | (b & 0x3F);
        if (++seen == needed) {
            encode(out, code_point);
            code_point = needed = seen = 0;
        }
    }
    // Input that ends inside a sequence gives one U+FFFD however many bytes were read: E2 82 gives
    // one, not two.
    if (needed != 0)
        encode(out, 0xFFFD);
    return out;
}

// Counts the bytes that aren't continuations (10xxxxxx), which equals the number of code points
// only in valid UTF-8. C3 A9 counts as one.
size_t count_chars(std::string_view text)
{
    size_t n = 0;
    for (char c : text)
        n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    const std::string text = lossy_utf8(input);
    check(is_valid_utf8(text));
    check(is_valid_utf8(input) == (text == input));
    check(text == reference_decode(input));
    check(lossy_utf8(text) == text);
    // The starting "x" shows that appending keeps what the string already holds.
    std::string appended = "x";
    append_lossy_utf8(appended, input);
    check(appended == "x" + text);

    const std::string_view trimmed = trim_white_space(text);
    check(is_valid_utf8(trimmed));
    check(trim_white_space(trimmed) == trimmed);
    check(trim_white_space(input).size() <= input.size());

    check(is_valid_utf8(to_upper_full(text)));
    check(is_valid_utf8(to_upper_full(input)));

    // Empty input has no data[0] to read. Otherwise the length is 0 to 63, so a first byte of 200
    // gives 8.
    const size_t some = size == 0 ? 2 : data[0] % 64u;
    for (size_t n : {size_t {0}, size_t {1}, size_t {3}, some, size_t {1000}}) {
        const std::string_view cut = truncate_chars(text, n);
        check(cut.data() == text.data() && cut.size() <= text.size());
        check(is_valid_utf8(cut));
        const size_t chars = count_chars(cut);
        // A cut that drops something must hold exactly n characters; uncut text may hold fewer.
        check(cut.size() == text.size() ? chars <= n : chars == n);
        check(truncate_chars(input, n).size() <= input.size());
    }

    if (const auto version = parse_version(input)) {
        const std::string plain = fmt::format("{}.{}.{}", version->major, version->minor, version->patch);
        check(parse_version(plain) == version);
        // Neither may be newer, so the accepted text and its plain three-number form must rank as
        // equal.
        check(!version_is_newer(input, plain) && !version_is_newer(plain, input));
    }
    return 0;
}
