// Small pure helpers: character-safe truncation, version numbers, short
// digests and usage-limit keys.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brelvane {

struct Version {
    uint64_t major = 0;
    uint64_t minor = 0;
    uint64_t patch = 0;
    auto operator<=>(const Version&) const = default;
};

// The longest prefix of `text` holding at most `n` characters (Unicode scalar
// values); never cuts a character of valid UTF-8, and never reads outside
// `text` when it is not.
std::string_view truncate_chars(std::string_view text, size_t n);
// The number of characters, counted as truncate_chars counts them.
size_t char_count(std::string_view text);

// The last at most `n` bytes of `text`, cut forward to a character boundary.
std::string str_tail_bytes(std::string_view text, size_t n);

std::optional<Version> parse_version(std::string_view text);

// Unsigned decimal digits, one leading "+" allowed, within 64 bits; none for
// anything else (empty, a sign alone, blanks, an overflow).
std::optional<uint64_t> parse_decimal_u64(std::string_view text);

// Whether `a` names a newer version than `b`; false when either does not parse.
bool version_is_newer(std::string_view a, std::string_view b);

// The first `n` lower-case hex digits of the SHA-256 of `text` (all 64 when n >= 64).
std::string short_sha256_hex(std::string_view text, size_t n);

// The key of a usage-limit mark: "{agent}|{account}".
std::string account_key(std::string_view agent_id, std::string_view account);

}  // namespace brelvane
