/*
 * Builds the number digit by digit, stopping at the first character that does not fit.
 */
#include "base/decimal.h"

#include <limits>

namespace brelvane {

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
        // Tested before multiplying, as unsigned arithmetic would wrap silently:
        // 18446744073709551615 passes, but a last digit of 6 fails.
        if (n > (std::numeric_limits<uint64_t>::max() - digit) / 10)
            return std::nullopt;
        n = n * 10 + digit;
    }
    return n;
}

}  // namespace brelvane
