// Arbitrary relay text frames through what the connection does with one
// frame: the answer it queues, the status it reports and the message it hands
// to the host, with the invariants each of them keeps. The same bytes also go
// through the scan that tells the relay's texts from the raw stream.
#include "base/json_util.h"
#include "fuzz_support.h"
#include "relay/relay.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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

// The same bytes as the stream from the relay, read whole and in small
// pieces: how the reads split it changes nothing, and the only change to a
// byte is a text opcode (1) turned binary (2).
void scan_stream(std::string_view bytes)
{
    auto scanned = [&](size_t chunk, std::vector<bool>& texts) {
        std::string out(bytes);
        RelayFrameKinds kinds;
        for (size_t at = 0; at < out.size(); at += chunk)
            kinds.scan(reinterpret_cast<unsigned char*>(out.data() + at), std::min(chunk, out.size() - at));
        for (size_t i = 0; i <= out.size(); ++i)
            texts.push_back(kinds.take_text());
        return out;
    };
    std::vector<bool> whole_texts;
    const std::string whole = scanned(bytes.size() + 1, whole_texts);
    for (size_t chunk : { size_t(1), size_t(7) }) {
        std::vector<bool> texts;
        check(scanned(chunk, texts) == whole && texts == whole_texts);
    }
    for (size_t i = 0; i < bytes.size(); ++i) {
        auto in = static_cast<unsigned char>(bytes[i]);
        auto out = static_cast<unsigned char>(whole[i]);
        check(out == in || ((in & 0x0f) == 1 && out == ((in & 0xf0) | 2)));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string_view text(reinterpret_cast<const char*>(data), size);
    handle(text, RelayFrameState {});
    handle(text, RelayFrameState { 5, true, true });
    scan_stream(text);
    return 0;
}
