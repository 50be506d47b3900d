/*
 * Cuts and counts UTF-8 text by its lead bytes, reads version numbers and plain decimals, and
 * builds digests and joined keys. No state is kept between calls, and the parsers report bad input
 * as an empty optional. A version is trimmed, split at its first two dots and read part by part,
 * and version_is_newer compares two such results.
 */
#include "base/util.h"

#include "base/utf8.h"

#include <openssl/evp.h>

#include <charconv>
#include <limits>

namespace brelvane {

namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Decimal digits only, at least one, fitting in 64 bits.
std::optional<uint64_t> parse_digits(std::string_view digits)
{
    if (digits.empty())
        return std::nullopt;
    uint64_t value = 0;
    const char* end = digits.data() + digits.size();
    // from_chars stops at the first non-digit, so the check of `ptr` refuses "12a", while a value
    // past 64 bits is reported through `ec`.
    const auto [ptr, ec] = std::from_chars(digits.data(), end, value, 10);
    if (ec != std::errc() || ptr != end)
        return std::nullopt;
    return value;
}

// A major or minor part: an optional single '+' then digits and nothing else.
std::optional<uint64_t> parse_number_part(std::string_view part)
{
    if (!part.empty() && part.front() == '+')
        part.remove_prefix(1);
    // Runs after one sign is dropped, so "+5" gives 5 but "++5" is refused; a lone "+" leaves
    // nothing and fails in parse_digits.
    for (char c : part)
        if (!is_ascii_digit(c))
            return std::nullopt;
    return parse_digits(part);
}

}  // namespace

std::string_view truncate_chars(std::string_view text, size_t n)
{
    // A character starts at every byte that is not a continuation byte; this
    // never reads outside `text` even when it is not valid UTF-8.
    size_t seen = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80)
            continue;
        // Tested only at a character start, so the nth character keeps its continuation bytes:
        // "aéb" with n = 2 gives the three bytes of "aé".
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
    // Moves forward, never back, so the result stays within `n` bytes: "aéb" with n = 2 starts
    // inside "é" and yields just "b".
    while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        ++cut;
    return std::string(text.substr(cut));
}

std::optional<Version> parse_version(std::string_view text)
{
    text = trim_white_space(text);
    while (!text.empty() && text.front() == 'v')
        text.remove_prefix(1);

    const size_t first_dot = text.find('.');
    if (first_dot == std::string_view::npos)
        return std::nullopt;
    const std::string_view major_part = text.substr(0, first_dot);
    const std::string_view rest = text.substr(first_dot + 1);
    const size_t second_dot = rest.find('.');
    if (second_dot == std::string_view::npos)
        return std::nullopt;
    const std::string_view minor_part = rest.substr(0, second_dot);
    const std::string_view patch_part = rest.substr(second_dot + 1);

    const auto major = parse_number_part(major_part);
    const auto minor = parse_number_part(minor_part);
    if (!major || !minor)
        return std::nullopt;

    size_t digits = 0;
    while (digits < patch_part.size() && is_ascii_digit(patch_part[digits]))
        ++digits;
    const auto patch = parse_digits(patch_part.substr(0, digits));
    if (!patch)
        return std::nullopt;
    return Version {*major, *minor, *patch};
}

bool version_is_newer(std::string_view a, std::string_view b)
{
    const auto va = parse_version(a);
    const auto vb = parse_version(b);
    return va && vb && *va > *vb;
}

std::string short_sha256_hex(std::string_view text, size_t n)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_size = 0;
    // Fails only when OpenSSL cannot allocate; there is no digest to give then.
    if (EVP_Digest(text.data(), text.size(), digest, &digest_size, EVP_sha256(), nullptr) != 1)
        return {};
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(size_t {digest_size} * 2);
    for (unsigned int i = 0; i < digest_size; ++i) {
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 0x0F]);
    }
    // `n` counts hex digits, not digest bytes: 8 keeps the first four bytes.
    if (n < out.size())
        out.resize(n);
    return out;
}

std::string account_key(std::string_view agent_id, std::string_view account)
{
    std::string key;
    key.reserve(agent_id.size() + 1 + account.size());
    key.append(agent_id).append("|").append(account);
    return key;
}

std::optional<uint64_t> parse_decimal_u64(std::string_view text)
{
    if (text.starts_with('+'))
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    uint64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        uint64_t digit = static_cast<uint64_t>(c - '0');
        // Checked before multiplying, since unsigned overflow would wrap silently. With n =
        // 1844674407370955161, a next digit of 5 reaches the maximum exactly and passes; 6 lowers
        // the bound by one and is refused.
        if (n > (std::numeric_limits<uint64_t>::max() - digit) / 10)
            return std::nullopt;
        n = n * 10 + digit;
    }
    return n;
}

}  // namespace brelvane
