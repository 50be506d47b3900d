// Arbitrary agent lines through the Antigravity update router, a turn's update
// handling, the permission answers and the error sentences, with the
// invariants each of them keeps.
#include "fuzz_support.h"
#include "process/jsonrpc.h"
#include "providers/antigravity/antigravity_acp.h"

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

// Only TurnText events add to the result, in the order they were emitted and with no separator, so
// it can be compared byte for byte with the collected reply.
std::string joined_text(const std::vector<TurnEvent>& events)
{
    std::string joined;
    for (const auto& event : events) {
        if (auto* text = std::get_if<TurnText>(&event))
            joined += text->text;
    }
    return joined;
}

// Opens a queue under the id the message itself names, so that the router has a receiver to find,
// then feeds the update to the turn side with fresh state.
void on_notification(const std::string& method, const json& params)
{
    AcpSessions sessions;
    auto [sender, receiver] = make_unbounded_queue<AcpUpdate>();
    const json* id = params.is_object() && params.contains("sessionId") ? &params["sessionId"] : nullptr;
    // A string id is used without its quotes and other values by their JSON text: "ab" gives ab,
    // 12 gives 12. The replace handler keeps dump from throwing on invalid UTF-8.
    std::string key = !id ? "7" : id->is_string() ? id->get<std::string>() : id->dump(-1, ' ', false, json::error_handler_t::replace);
    sessions.add(key, std::move(sender));
    route_session_update(sessions, method, params);
    auto routed = receiver.try_receive();
    // An id that is present but JSON null still counts: `id` points at the null value and the key
    // is the text null.
    bool routable = method == "session/update" && id && params.contains("update");
    check(routed.has_value() == routable);

    std::vector<TurnEvent> events;
    TurnEventSink sink([&events](TurnEvent event) { events.push_back(std::move(event)); });
    AcpTurnText state;
    // When nothing was routed the handler gets the raw params, so it also meets shapes the router
    // drops.
    const json& update = routed ? *routed : params;
    handle_session_update(update, state, sink);
    // The second pass shares state and sink with the first, so the reply must equal the text of
    // both passes together.
    handle_session_update(update, state, sink);
    check(state.reply == joined_text(events));
    for (const auto& event : events) {
        if (auto* tool = std::get_if<TurnTool>(&event))
            (void)tool->name.size();
    }
}

void on_request(const std::string& method, const json& params)
{
    auto answer = answer_agent_request(method, params);
    if (!answer.has_value()) {
        // A permission request must get an answer whatever its params look like; an error is
        // accepted for other methods only.
        check(method != "session/request_permission");
        check(answer.error().code == kRpcMethodNotFound);
        return;
    }
    check(method == "session/request_permission");
    // `at` and `get_ref` throw on a missing key or a wrong type, and nothing here catches that, so
    // a misshapen answer also stops the run.
    const json& outcome = answer->at("outcome");
    const std::string& kind = outcome.at("outcome").get_ref<const std::string&>();
    check(kind == "selected" || kind == "cancelled");
    if (kind == "selected") {
        // The chosen option is one the agent offered, never made up.
        bool offered = false;
        // `contains` comes before the const `[]`, which must not be used with a missing key.
        // Values are compared as JSON, so 1 does not match "1".
        for (const auto& option : params.at("options"))
            offered = offered || (option.is_object() && option.contains("optionId") && option["optionId"] == outcome.at("optionId"));
        check(offered);
    }
    // Only permission requests get this far. Even an empty message must yield a non-empty
    // sentence.
    if (const json* message = params.is_object() && params.contains("message") ? &params["message"] : nullptr;
        message && message->is_string()) {
        auto text = antigravity_error_text(RpcError(message->get<std::string>(), 1));
        check(!text.text.empty());
    }
}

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
