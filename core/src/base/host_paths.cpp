/*
 * Checks ids against a fixed list and a fixed alphabet before account_dir joins them into a path,
 * so neither can bring in a slash or a dot that would change the folder.
 */
#include "base/host_paths.h"

#include <algorithm>
#include <chrono>

namespace brelvane {

uint64_t now_ms()
{
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
    // A clock set before 1970 counts negative, and a bare cast would turn -1 into the largest
    // uint64_t.
    return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

bool is_agent_id(std::string_view id)
{
    return std::find(std::begin(kAgentIds), std::end(kAgentIds), id) != std::end(kAgentIds);
}

bool is_account_id(std::string_view id)
{
    return id.size() == 12 && std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    });
}

std::optional<std::filesystem::path> account_dir(
    const std::filesystem::path& data_dir, std::string_view agent_id, std::string_view account)
{
    if (account.empty() || !is_agent_id(agent_id) || !is_account_id(account))
        return std::nullopt;
    return data_dir / "providers" / agent_id / "accounts" / account;
}

}  // namespace brelvane
