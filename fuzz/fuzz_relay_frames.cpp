// Arbitrary relay text frames through what the connection does with one
// frame: the answer it queues, the status it reports and the message it hands
// to the host, with the invariants each of them keeps.
#include "base/json_util.h"
#include "fuzz_support.h"
#include "relay/relay.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

using namespace brelvane;
using namespace brelvane::fuzzing;
using nlohmann::json;

namespace {

std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

void handle(std::string_view text, RelayFrameState state)
{
    const RelayFrameState before = state;
    RelayFrameAction action = relay_frame_action(text, state);

    // The frame as the host would see it, read the one way outside JSON is read.
    json frame = parse_outside_json(text);
    const std::string* type = frame.is_object() ? json_text_member(frame, "type") : nullptr;
    bool ping = type && *type == "ping";
    bool hello = type && *type == "hello";
    bool replaced = type && *type == "replaced";

    if (!frame.is_object()) {
        check(!action.reply && !action.connected && !action.hand_on);
        check(state.attempt == before.attempt && state.standby_mode == before.standby_mode
            && state.standby_offered == before.standby_offered);
        return;
    }
    check(action.reply.has_value() == ping);
    if (action.reply)
        check(*action.reply == R"({"type":"pong"})");
    check(action.hand_on.has_value() == !(ping || replaced));
    check(action.connected.has_value() == hello);
    if (hello) {
        check(state.attempt == 0 && !state.standby_mode);
        check(action.connected->has_value() == frame.contains("agent"));
    } else {
        check(state.attempt == before.attempt && state.standby_mode == before.standby_mode
            && state.standby_offered == before.standby_offered);
    }
    if (action.hand_on) {
        check(action.hand_on->is_object());
        check(*action.hand_on == frame);
        (void)dump(*action.hand_on);
    }
    if (action.connected && *action.connected) {
        // The relay's identity goes to the window as plain texts.
        (void)(*action.connected)->id.size();
        (void)(*action.connected)->name.size();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string_view text(reinterpret_cast<const char*>(data), size);
    handle(text, RelayFrameState {});
    handle(text, RelayFrameState { 5, true, true });
    return 0;
}
