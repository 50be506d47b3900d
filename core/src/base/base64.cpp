/*
 * Checks the whole text before decoding any of it: first where the symbols end and the padding
 * starts, then the length, the padding and the unused bits. The decoding loop therefore meets
 * valid symbols only.
 */
#include "base/base64.h"

#include <fmt/format.h>

#include <cstdint>

namespace brelvane {

namespace {

int base64_value(unsigned char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

}  // namespace

Result<std::string> decode_base64_strict(std::string_view text)
{
    size_t symbols = text.size();
    for (size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (base64_value(c) >= 0)
            continue;
        if (c != '=')
            return Error(fmt::format("Invalid symbol {}, offset {}.", c, i));
        // Padding may only be followed by padding. "AB=C" blames the "=" at offset 2, while "AB=*"
        // blames the "*" at offset 3.
        for (size_t j = i + 1; j < text.size(); ++j) {
            auto after = static_cast<unsigned char>(text[j]);
            if (after != '=')
                return Error(base64_value(after) >= 0 ? fmt::format("Invalid symbol {}, offset {}.", int('='), i)
                                                      : fmt::format("Invalid symbol {}, offset {}.", after, j));
        }
        symbols = i;
        break;
    }
    // One left-over symbol holds 6 bits, too few for a byte.
    if (symbols % 4 == 1)
        return Error(fmt::format("Invalid input length: {}", symbols));
    size_t padding = text.size() - symbols;
    if (padding != (4 - symbols % 4) % 4)
        return Error(std::string("Invalid padding"));
    if (size_t rest = symbols % 4; rest != 0) {
        auto last = static_cast<unsigned char>(text[symbols - 1]);
        // Two left-over symbols hold 12 bits, 4 of them unused; three hold 18, with 2 unused.
        // "QQ==" passes as Q is 16 and 16 & 15 is 0, but "QR==" fails as 17 & 15 is 1.
        int mask = rest == 2 ? 0x0F : 0x03;
        if ((base64_value(last) & mask) != 0)
            return Error(fmt::format("Invalid last symbol {}, offset {}.", last, symbols - 1));
    }
    std::string out;
    out.reserve(symbols / 4 * 3 + 2);
    uint32_t bits = 0;
    int held = 0;
    for (size_t i = 0; i < symbols; ++i) {
        // Old bits shift out of the top harmlessly, since at most 12 are pending.
        bits = (bits << 6) | static_cast<uint32_t>(base64_value(static_cast<unsigned char>(text[i])));
        held += 6;
        if (held >= 8) {
            held -= 8;
            out.push_back(static_cast<char>((bits >> held) & 0xFF));
        }
    }
    return out;
}

}  // namespace brelvane
