// UTF-8 helpers: lossy decoding, validation, cutting on character boundaries,
// Unicode White_Space trimming and full upper- and lower-casing.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace brelvane {

bool is_valid_utf8(std::string_view bytes);

// The bytes as text: each maximal invalid subsequence becomes one U+FFFD.
std::string lossy_utf8(std::string_view bytes);
// Appends the lossy text of `bytes` to `out` (no copy when valid).
void append_lossy_utf8(std::string& out, std::string_view bytes);

// The longest prefix of `text` holding at most `n` characters (Unicode scalar
// values); never cuts a character of valid UTF-8, and never reads outside
// `text` when it is not.
std::string_view truncate_chars(std::string_view text, size_t n);
// The number of characters, counted as truncate_chars counts them.
size_t char_count(std::string_view text);

// The last at most `n` bytes of `text`, cut forward to a character boundary.
std::string str_tail_bytes(std::string_view text, size_t n);

// Whether a Unicode scalar value has the White_Space property.
bool is_white_space(char32_t c);

// The text without leading and trailing White_Space characters; the result is
// a view into it. Safe on any bytes: trimming stops at what does not decode.
std::string_view trim_white_space(std::string_view text);
// The same at the end only.
std::string_view trim_end_white_space(std::string_view text);

// Full Unicode upper-casing (so "ß" becomes "SS"). Input should be valid
// UTF-8; invalid bytes come out as U+FFFD.
std::string to_upper_full(std::string_view text);

// Full Unicode lower-casing, the same way.
std::string to_lower_full(std::string_view text);

}  // namespace brelvane
