/*
 * Turns text such as "v1.2.3" into a Version and compares two of them. parse_version trims and
 * splits the text, then hands major and minor to parse_number_part and the patch digits straight
 * to parse_digits; one failed part fails the whole parse.
 */
#include "base/version.h"

#include "base/utf8.h"

#include <charconv>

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
    for (char c : part)
        if (!is_ascii_digit(c))
            return std::nullopt;
    return parse_digits(part);
}

}  // namespace

std::optional<Version> parse_version(std::string_view text)
{
    text = trim_white_space(text);
    // Drops every leading lower-case 'v', so "vv1.2.3" parses, but "V1.2.3" fails later in the
    // major part.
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
    // Goes past parse_number_part, so a '+' is not accepted here: "1.2.+3" has no leading digits
    // and fails.
    const auto patch = parse_digits(patch_part.substr(0, digits));
    if (!patch)
        return std::nullopt;
    return Version {*major, *minor, *patch};
}

bool version_is_newer(std::string_view a, std::string_view b)
{
    const auto va = parse_version(a);
    const auto vb = parse_version(b);
    // Parts compare as numbers, major first, so 1.10.0 is newer than 1.9.9. Text after the patch
    // digits plays no role: 1.2.3 is not newer than 1.2.3-beta.
    return va && vb && *va > *vb;
}

}  // namespace brelvane
