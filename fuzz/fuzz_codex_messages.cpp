// Arbitrary app-server lines through the Codex notification router, a turn's
// notification handling, the answers to the server's requests and the error
// sentences, with the invariants each of them keeps.
#include "fuzz_support.h"
#include "process/jsonrpc.h"
#include "providers/codex/codex_server.h"
#include "providers/codex/codex_turn.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

using namespace brelvane;
using namespace brelvane::fuzzing;
using nlohmann::json;

namespace {

// Invalid UTF-8 is replaced in the text instead of making dump throw.
std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// Checks routing first, then applies the notification twice to one progress object, comparing the
// reply with the emitted text after each pass.
void on_notification(const std::string& method, const json& params)
{
    CodexRoutes routes;
    auto [sender, receiver] = make_unbounded_queue<CodexNotification>();
    auto thread = codex_notification_thread(params);
    // Route under the id the notification names, so the turn side sees it.
    routes.add(thread.value_or("7"), std::move(sender));
    route_codex_notification(routes, method, params);
    auto routed = receiver.try_receive();
    check(routed.has_value() == thread.has_value());

    std::vector<TurnEvent> events;
    TurnEventSink sink([&events](TurnEvent event) { events.push_back(std::move(event)); });
    CodexTurnProgress progress;
    // The handler gets the original method and params, not the routed copy, so it also runs on
    // notifications that name no thread.
    auto completed = handle_codex_notification(progress, method, params, sink);
    if (completed)
        check(completed->is_object());
    std::string joined;
    for (const auto& event : events) {
        if (auto* text = std::get_if<TurnText>(&event))
            joined += text->text;
    }
    check(progress.reply_text == joined);
    // The same notification again: the pieces still join to the reply.
    (void)handle_codex_notification(progress, method, params, sink);
    // `events` still holds the first pass, so the join starts afresh. If each pass emitted "a",
    // the text must be "aa"; without the clear it would come out as "aaa".
    joined.clear();
    for (const auto& event : events) {
        if (auto* text = std::get_if<TurnText>(&event))
            joined += text->text;
    }
    check(progress.reply_text == joined);
    // An error kept from either pass must turn into a non-empty sentence and must not count as a
    // stop.
    if (progress.last_error) {
        auto outcome = codex_error_text(&*progress.last_error);
        check(!outcome.error.empty() && !outcome.stopped);
    }
}

void on_request(const std::string& method, const json& params)
{
    // Either the method is known and the answer is an object, or the error code is
    // method-not-found; no other failure is accepted, even for odd params.
    auto answer = answer_codex_request(method, params);
    if (answer.has_value()) {
        check(answer->is_object());
        (void)dump(*answer);
    } else {
        check(answer.error().code == kRpcMethodNotFound);
    }
    // The request's params stand in for an error value, so the sentence builder meets JSON of many
    // shapes. It must still give an error text, with no reply and no stop.
    auto outcome = codex_error_text(&params);
    check(!outcome.error.empty() && outcome.reply.empty() && !outcome.stopped);
}

// Requests and notifications are passed on; a line that parses to anything else is dropped without
// a check.
void classify(std::string_view line)
{
    RpcIncoming message = parse_rpc_line(line);
    if (auto* request = std::get_if<RpcIncomingRequest>(&message))
        on_request(request->method, request->params);
    else if (auto* notification = std::get_if<RpcIncomingNotification>(&message))
        on_notification(notification->method, notification->params);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    for_each_line(bytes, classify);
    return 0;
}
