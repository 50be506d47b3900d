// The agent host's small services that the settings store and the providers
// rely on: the wall clock, the agent ids and the account folder rule.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace brelvane {

// Wall-clock time in Unix milliseconds; 0 before 1970.
uint64_t now_ms();

// The agents this program drives, in their fixed order.
inline constexpr std::string_view kAgentIds[] = { "claude", "codex", "antigravity" };
bool is_agent_id(std::string_view id);

// An added account's id: exactly 12 lower-case hexadecimal digits.
bool is_account_id(std::string_view id);

// The folder of an added account: data_dir/providers/<agent>/accounts/<account>.
// None for the default account (empty name), and for an agent id or account
// name that is not one this program makes: both become path components.
// Whatever runs an account goes through the host's account_dir, which tells
// the two apart: to an agent program "no folder" is the default account.
std::optional<std::filesystem::path> account_dir(
    const std::filesystem::path& data_dir, std::string_view agent_id, std::string_view account);

}  // namespace brelvane
