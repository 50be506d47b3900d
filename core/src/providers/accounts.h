// What the agents share about an account: the label its plan is shown with,
// and the key its kept process is filed under.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brelvane {

// "{vendor} plan", or "{vendor} {Type} plan" with the type's first character
// upper-cased.
std::string plan_label(std::string_view vendor, std::optional<std::string_view> type);

// The account folder as text, "" for the default account.
std::string account_process_key(const std::optional<std::filesystem::path>& account_dir);

}  // namespace brelvane
