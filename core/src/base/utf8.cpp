#include "base/utf8.h"

#include <utf8proc.h>

#include <array>
#include <cstdint>
#include <cstring>

namespace brelvane {

namespace {

constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// The shape of a well-formed sequence starting with `lead`: its length and the
// range its second byte must fall in. The narrowed second-byte ranges are what
// refuse overlongs (E0, F0), surrogates (ED) and values above U+10FFFF (F4).
struct LeadInfo {
    uint8_t length;  // 0 when `lead` cannot start a sequence
    uint8_t second_min;
    uint8_t second_max;
};

constexpr LeadInfo lead_info(unsigned char lead)
{
    if (lead >= 0xC2 && lead <= 0xDF)
        return {2, 0x80, 0xBF};
    if (lead == 0xE0)
        return {3, 0xA0, 0xBF};
    if (lead == 0xED)
        return {3, 0x80, 0x9F};
    if (lead >= 0xE1 && lead <= 0xEF)
        return {3, 0x80, 0xBF};
    if (lead == 0xF0)
        return {4, 0x90, 0xBF};
    if (lead >= 0xF1 && lead <= 0xF3)
        return {4, 0x80, 0xBF};
    if (lead == 0xF4)
        return {4, 0x80, 0x8F};
    return {0, 0, 0};
}

constexpr auto lead_table = [] {
    std::array<LeadInfo, 256> table {};
    for (int b = 0; b < 256; ++b)
        table[b] = lead_info(static_cast<unsigned char>(b));
    return table;
}();

// The number of bytes of the well-formed sequence at `p`, or 0 when the bytes
// there (up to `end`) do not form one.
size_t sequence_length(const unsigned char* p, const unsigned char* end)
{
    const LeadInfo info = lead_table[*p];
    if (info.length == 0 || static_cast<size_t>(end - p) < info.length)
        return 0;
    if (p[1] < info.second_min || p[1] > info.second_max)
        return 0;
    for (size_t i = 2; i < info.length; ++i)
        if (!is_continuation(p[i]))
            return 0;
    return info.length;
}

// The length of the longest well-formed prefix of [p, end).
size_t valid_prefix_length(const unsigned char* begin, const unsigned char* end)
{
    const unsigned char* p = begin;
    while (p < end) {
        // Runs of ASCII are the common case: take them eight bytes at a time.
        while (end - p >= 8) {
            uint64_t word;
            std::memcpy(&word, p, sizeof word);
            if (word & 0x8080808080808080ull)
                break;
            p += 8;
        }
        if (p == end)
            break;
        if (*p < 0x80) {
            ++p;
            continue;
        }
        const size_t length = sequence_length(p, end);
        if (length == 0)
            break;
        p += length;
    }
    return static_cast<size_t>(p - begin);
}

// At a position where no well-formed sequence starts: the length of the
// maximal subpart, i.e. the lead byte plus the continuation bytes that could
// still have belonged to a well-formed sequence. Always at least 1.
size_t maximal_subpart_length(const unsigned char* p, const unsigned char* end)
{
    const LeadInfo info = lead_table[*p];
    if (info.length == 0 || end - p < 2 || p[1] < info.second_min || p[1] > info.second_max)
        return 1;
    size_t n = 2;
    while (n < info.length && p + n < end && is_continuation(p[n]))
        ++n;
    return n;
}

// The scalar value of the well-formed character at the start of `text`, and
// its length in bytes; length 0 when none decodes there.
struct Decoded {
    char32_t value = 0;
    size_t length = 0;
};

Decoded decode_front(std::string_view text)
{
    utf8proc_int32_t c = -1;
    const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                                    static_cast<utf8proc_ssize_t>(text.size()), &c);
    if (n <= 0 || c < 0)
        return {};
    return {static_cast<char32_t>(c), static_cast<size_t>(n)};
}

// The character that ends `text` exactly, found by stepping back over at most
// three continuation bytes; length 0 when the text does not end with one.
Decoded decode_back(std::string_view text)
{
    if (text.empty())
        return {};
    size_t start = text.size() - 1;
    const size_t lowest = text.size() >= 4 ? text.size() - 4 : 0;
    while (start > lowest && is_continuation(static_cast<unsigned char>(text[start])))
        --start;
    const Decoded d = decode_front(text.substr(start));
    if (d.length != text.size() - start)
        return {};
    return d;
}

void append_utf8(std::string& out, char32_t c)
{
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
        return;
    }
    utf8proc_uint8_t buffer[4];
    const auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(c), buffer);
    out.append(reinterpret_cast<const char*>(buffer), static_cast<size_t>(n));
}

// Upper-case mappings of more than one character (the unconditional entries
// of the Unicode special casing data). Everything else maps one to one.
struct SpecialUpper {
    char32_t from;
    char32_t to[3];
};

// Sorted by `from`.
constexpr SpecialUpper special_upper[] = {
    {0x00DF, {0x0053, 0x0053}},          // ß → SS
    {0x0149, {0x02BC, 0x004E}},          // ŉ → ʼN
    {0x01F0, {0x004A, 0x030C}},          // ǰ
    {0x0390, {0x0399, 0x0308, 0x0301}},  // ΐ
    {0x03B0, {0x03A5, 0x0308, 0x0301}},  // ΰ
    {0x0587, {0x0535, 0x0552}},          // և → ԵՒ
    {0x1E96, {0x0048, 0x0331}},          // ẖ
    {0x1E97, {0x0054, 0x0308}},          // ẗ
    {0x1E98, {0x0057, 0x030A}},          // ẘ
    {0x1E99, {0x0059, 0x030A}},          // ẙ
    {0x1E9A, {0x0041, 0x02BE}},          // ẚ
    {0x1F50, {0x03A5, 0x0313}},
    {0x1F52, {0x03A5, 0x0313, 0x0300}},
    {0x1F54, {0x03A5, 0x0313, 0x0301}},
    {0x1F56, {0x03A5, 0x0313, 0x0342}},
    {0x1F80, {0x1F08, 0x0399}},
    {0x1F81, {0x1F09, 0x0399}},
    {0x1F82, {0x1F0A, 0x0399}},
    {0x1F83, {0x1F0B, 0x0399}},
    {0x1F84, {0x1F0C, 0x0399}},
    {0x1F85, {0x1F0D, 0x0399}},
    {0x1F86, {0x1F0E, 0x0399}},
    {0x1F87, {0x1F0F, 0x0399}},
    {0x1F88, {0x1F08, 0x0399}},
    {0x1F89, {0x1F09, 0x0399}},
    {0x1F8A, {0x1F0A, 0x0399}},
    {0x1F8B, {0x1F0B, 0x0399}},
    {0x1F8C, {0x1F0C, 0x0399}},
    {0x1F8D, {0x1F0D, 0x0399}},
    {0x1F8E, {0x1F0E, 0x0399}},
    {0x1F8F, {0x1F0F, 0x0399}},
    {0x1F90, {0x1F28, 0x0399}},
    {0x1F91, {0x1F29, 0x0399}},
    {0x1F92, {0x1F2A, 0x0399}},
    {0x1F93, {0x1F2B, 0x0399}},
    {0x1F94, {0x1F2C, 0x0399}},
    {0x1F95, {0x1F2D, 0x0399}},
    {0x1F96, {0x1F2E, 0x0399}},
    {0x1F97, {0x1F2F, 0x0399}},
    {0x1F98, {0x1F28, 0x0399}},
    {0x1F99, {0x1F29, 0x0399}},
    {0x1F9A, {0x1F2A, 0x0399}},
    {0x1F9B, {0x1F2B, 0x0399}},
    {0x1F9C, {0x1F2C, 0x0399}},
    {0x1F9D, {0x1F2D, 0x0399}},
    {0x1F9E, {0x1F2E, 0x0399}},
    {0x1F9F, {0x1F2F, 0x0399}},
    {0x1FA0, {0x1F68, 0x0399}},
    {0x1FA1, {0x1F69, 0x0399}},
    {0x1FA2, {0x1F6A, 0x0399}},
    {0x1FA3, {0x1F6B, 0x0399}},
    {0x1FA4, {0x1F6C, 0x0399}},
    {0x1FA5, {0x1F6D, 0x0399}},
    {0x1FA6, {0x1F6E, 0x0399}},
    {0x1FA7, {0x1F6F, 0x0399}},
    {0x1FA8, {0x1F68, 0x0399}},
    {0x1FA9, {0x1F69, 0x0399}},
    {0x1FAA, {0x1F6A, 0x0399}},
    {0x1FAB, {0x1F6B, 0x0399}},
    {0x1FAC, {0x1F6C, 0x0399}},
    {0x1FAD, {0x1F6D, 0x0399}},
    {0x1FAE, {0x1F6E, 0x0399}},
    {0x1FAF, {0x1F6F, 0x0399}},
    {0x1FB2, {0x1FBA, 0x0399}},
    {0x1FB3, {0x0391, 0x0399}},
    {0x1FB4, {0x0386, 0x0399}},
    {0x1FB6, {0x0391, 0x0342}},
    {0x1FB7, {0x0391, 0x0342, 0x0399}},
    {0x1FBC, {0x0391, 0x0399}},
    {0x1FC2, {0x1FCA, 0x0399}},
    {0x1FC3, {0x0397, 0x0399}},
    {0x1FC4, {0x0389, 0x0399}},
    {0x1FC6, {0x0397, 0x0342}},
    {0x1FC7, {0x0397, 0x0342, 0x0399}},
    {0x1FCC, {0x0397, 0x0399}},
    {0x1FD2, {0x0399, 0x0308, 0x0300}},
    {0x1FD3, {0x0399, 0x0308, 0x0301}},
    {0x1FD6, {0x0399, 0x0342}},
    {0x1FD7, {0x0399, 0x0308, 0x0342}},
    {0x1FE2, {0x03A5, 0x0308, 0x0300}},
    {0x1FE3, {0x03A5, 0x0308, 0x0301}},
    {0x1FE4, {0x03A1, 0x0313}},
    {0x1FE6, {0x03A5, 0x0342}},
    {0x1FE7, {0x03A5, 0x0308, 0x0342}},
    {0x1FF2, {0x1FFA, 0x0399}},
    {0x1FF3, {0x03A9, 0x0399}},
    {0x1FF4, {0x038F, 0x0399}},
    {0x1FF6, {0x03A9, 0x0342}},
    {0x1FF7, {0x03A9, 0x0342, 0x0399}},
    {0x1FFC, {0x03A9, 0x0399}},
    {0xFB00, {0x0046, 0x0046}},          // ﬀ → FF
    {0xFB01, {0x0046, 0x0049}},          // ﬁ → FI
    {0xFB02, {0x0046, 0x004C}},          // ﬂ → FL
    {0xFB03, {0x0046, 0x0046, 0x0049}},  // ﬃ → FFI
    {0xFB04, {0x0046, 0x0046, 0x004C}},  // ﬄ → FFL
    {0xFB05, {0x0053, 0x0054}},          // ﬅ → ST
    {0xFB06, {0x0053, 0x0054}},          // ﬆ → ST
    {0xFB13, {0x0544, 0x0546}},          // ﬓ → ՄՆ
    {0xFB14, {0x0544, 0x0535}},          // ﬔ → ՄԵ
    {0xFB15, {0x0544, 0x053B}},          // ﬕ → ՄԻ
    {0xFB16, {0x054E, 0x0546}},          // ﬖ → ՎՆ
    {0xFB17, {0x0544, 0x053D}},          // ﬗ → ՄԽ
};

constexpr bool special_upper_sorted()
{
    for (size_t i = 1; i < std::size(special_upper); ++i)
        if (special_upper[i - 1].from >= special_upper[i].from)
            return false;
    return true;
}
static_assert(special_upper_sorted());

const SpecialUpper* find_special_upper(char32_t c)
{
    if (c < special_upper[0].from || c > std::end(special_upper)[-1].from)
        return nullptr;
    size_t lo = 0;
    size_t hi = std::size(special_upper);
    while (lo < hi) {
        const size_t mid = (lo + hi) / 2;
        if (special_upper[mid].from < c)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo < std::size(special_upper) && special_upper[lo].from == c ? &special_upper[lo] : nullptr;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes)
{
    const auto* begin = reinterpret_cast<const unsigned char*>(bytes.data());
    return valid_prefix_length(begin, begin + bytes.size()) == bytes.size();
}

void append_lossy_utf8(std::string& out, std::string_view bytes)
{
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* end = p + bytes.size();
    while (p < end) {
        const size_t valid = valid_prefix_length(p, end);
        out.append(reinterpret_cast<const char*>(p), valid);
        p += valid;
        if (p == end)
            break;
        out.append(replacement_character);
        p += maximal_subpart_length(p, end);
    }
}

std::string lossy_utf8(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    append_lossy_utf8(out, bytes);
    return out;
}

bool is_white_space(char32_t c)
{
    switch (c) {
    case 0x0009:
    case 0x000A:
    case 0x000B:
    case 0x000C:
    case 0x000D:
    case 0x0020:
    case 0x0085:
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

std::string_view trim_white_space(std::string_view text)
{
    // Stops at anything that does not decode, so arbitrary bytes are safe.
    while (!text.empty()) {
        const Decoded d = decode_front(text);
        if (d.length == 0 || !is_white_space(d.value))
            break;
        text.remove_prefix(d.length);
    }
    return trim_end_white_space(text);
}

std::string_view trim_end_white_space(std::string_view text)
{
    while (!text.empty()) {
        const Decoded d = decode_back(text);
        if (d.length == 0 || !is_white_space(d.value))
            break;
        text.remove_suffix(d.length);
    }
    return text;
}

namespace {

// Maps every character of `text`: ASCII through `ascii`, every other scalar
// value through `mapped`, which appends its full mapping to `out`. Bytes that
// do not decode come out as U+FFFD, as lossy decoding gives them.
template <class Ascii, class Mapped>
std::string map_case(std::string_view text, Ascii ascii, Mapped mapped)
{
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const auto b = static_cast<unsigned char>(text.front());
        if (b < 0x80) {
            out.push_back(static_cast<char>(ascii(b)));
            text.remove_prefix(1);
            continue;
        }
        const Decoded d = decode_front(text);
        if (d.length == 0) {
            const auto* p = reinterpret_cast<const unsigned char*>(text.data());
            out.append(replacement_character);
            text.remove_prefix(maximal_subpart_length(p, p + text.size()));
            continue;
        }
        text.remove_prefix(d.length);
        mapped(out, d.value);
    }
    return out;
}

}  // namespace

std::string to_upper_full(std::string_view text)
{
    return map_case(
        text, [](unsigned char b) { return b >= 'a' && b <= 'z' ? b - 'a' + 'A' : b; },
        [](std::string& out, char32_t c) {
            if (const SpecialUpper* special = find_special_upper(c)) {
                for (char32_t to : special->to)
                    if (to != 0)
                        append_utf8(out, to);
                return;
            }
            append_utf8(out, static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(c))));
        });
}

std::string to_lower_full(std::string_view text)
{
    return map_case(
        text, [](unsigned char b) { return b >= 'A' && b <= 'Z' ? b - 'A' + 'a' : b; },
        [](std::string& out, char32_t c) {
            // The one character whose full lower case is two characters.
            if (c == 0x130) {
                append_utf8(out, U'i');
                append_utf8(out, U'\u0307');
                return;
            }
            append_utf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
        });
}

std::string_view truncate_chars(std::string_view text, size_t n)
{
    // A character starts at every byte that is not a continuation byte; this
    // never reads outside `text` even when it is not valid UTF-8.
    size_t seen = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80)
            continue;
        if (seen == n)
            return text.substr(0, i);
        ++seen;
    }
    return text;
}

size_t char_count(std::string_view text)
{
    size_t n = 0;
    for (char c : text)
        n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
    return n;
}

std::string str_tail_bytes(std::string_view text, size_t n)
{
    if (text.size() <= n)
        return std::string(text);
    size_t cut = text.size() - n;
    while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        ++cut;
    return std::string(text.substr(cut));
}

}  // namespace brelvane
