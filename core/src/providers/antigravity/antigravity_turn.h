// One chat turn on the account's kept Antigravity process: the token file,
// the session, the prompt loop with its cancellation and silence limits.
#pragma once

#include "providers/antigravity/antigravity_acp.h"

#include <filesystem>
#include <memory>
#include <string>

namespace brelvane {

inline constexpr std::string_view kAntigravityFollowUp =
    "Your turn ended without a reply to the user. Commands on this computer are refused, so a step that runs one "
    "fails. This is the same Brelvane turn: do not call chat_turn_start again. Finish the request with the Brelvane "
    "tools (read saved results with your file viewer), then reply to the user.";

// The chat's token file in the tokens folder.
std::filesystem::path antigravity_token_file(const AntigravityPaths& paths, std::string_view site, uint64_t chat_id);

// The whole turn; never fails by itself.
asio::awaitable<TurnResult> run_antigravity_turn(std::shared_ptr<AntigravityContext> context, TurnRequest request);

}  // namespace brelvane
