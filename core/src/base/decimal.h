// Unsigned decimal numbers in text, checked whole.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace brelvane {

// Unsigned decimal digits, one leading "+" allowed, within 64 bits; none for
// anything else (empty, a sign alone, blanks, an overflow).
std::optional<uint64_t> parse_decimal_u64(std::string_view text);

}  // namespace brelvane
