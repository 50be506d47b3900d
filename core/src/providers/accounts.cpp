#include "providers/accounts.h"

#include "base/utf8.h"

#include <fmt/format.h>

#include <algorithm>

namespace brelvane {

std::string plan_label(std::string_view vendor, std::optional<std::string_view> type)
{
    if (!type || type->empty())
        return fmt::format("{} plan", vendor);
    // The first character is one UTF-8 sequence; its length follows from the
    // lead byte (an invalid lead counts as one byte and becomes U+FFFD).
    auto lead = static_cast<unsigned char>(type->front());
    size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    length = std::min(length, type->size());
    return fmt::format("{} {}{} plan", vendor, to_upper_full(type->substr(0, length)), type->substr(length));
}

std::string account_process_key(const std::optional<std::filesystem::path>& account_dir)
{
    return account_dir ? lossy_utf8(account_dir->native()) : std::string();
}

}  // namespace brelvane
