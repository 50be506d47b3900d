// One chat turn on a kept Codex app server, and the sentences of Codex
// failures.
#pragma once

#include "providers/codex/codex_server.h"
#include "providers/provider.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>

namespace brelvane {

// The outcome of a Codex failure: one sentence for the chat, flagged
// `signed_out` for a lost sign-in and `limited` for the plan's usage limit.
// `error` is the app server's error object, or none.
TurnOutcome codex_error_text(const nlohmann::json* error);

// What the notifications of one turn have told so far.
struct CodexTurnProgress {
    // The app server's id of the running turn; empty until known.
    std::string turn_id;
    // Every completed agent message, joined by a blank line.
    std::string reply_text;
    // The error of the last "error" notification that will not be retried.
    std::optional<nlohmann::json> last_error;
};

// Acts on one notification of the turn's thread: reports tools and text
// through `on_event` and gives the turn object of a "turn/completed" that
// ends this turn.
std::optional<nlohmann::json> handle_codex_notification(
    CodexTurnProgress& progress, const std::string& method, const nlohmann::json& params, const TurnEventSink& on_event);

// The "turn/start" parameters of a turn on `thread_id`.
nlohmann::json codex_turn_params(const TurnRequest& request, const std::string& thread_id);

// Runs one turn on the account's app server. Fails only when the app server
// cannot be started; every other ending is an outcome.
asio::awaitable<TurnResult> run_codex_turn(std::shared_ptr<CodexContext> context, TurnRequest request);

}  // namespace brelvane
