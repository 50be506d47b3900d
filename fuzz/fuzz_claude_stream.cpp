// Arbitrary agent output through the stream-json line handler, then through
// the outcome and usage of a turn built from what it collected.
#include "fuzz_support.h"
#include "providers/claude/claude_stream.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace brelvane;
using namespace brelvane::fuzzing;
using nlohmann::json;

// One handler takes all the lines of an input, so state left by an earlier line affects the later
// ones.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    std::string texts;
    size_t events = 0;
    // The sink holds references to `texts` and `events`, so both are declared before it and
    // outlive the handler.
    TurnEventSink sink([&](TurnEvent event) {
        ++events;
        if (auto* text = std::get_if<TurnText>(&event))
            texts += text->text;
    });
    // The callback returns a fixed 1, so this argument adds no variation between runs of the same
    // input.
    ClaudeStreamHandler handler(sink, TurnSession { "s", true }, [] { return uint64_t(1); });
    for_each_line(bytes, [&](std::string_view line) { handler.handle_line(line); });

    ClaudeRunOutput run = handler.take_output();
    // The text pieces add up to the reply.
    check(texts == run.reply);
    (void)events;

    auto usage = claude_turn_usage(run, claude_compaction_iterations(run.result, std::nullopt), "model");
    if (usage) {
        for (const auto& iteration : usage->iterations)
            (void)iteration.dump(-1, ' ', false, json::error_handler_t::replace);
    }
    // The same run is classified with both values of `exited`, since the rules below must hold
    // either way.
    for (bool exited : { false, true }) {
        run.exited = exited;
        TurnOutcome outcome = classify_claude_outcome(run, usage);
        // Error and reply exclude each other, though both may be empty.
        check(outcome.error.empty() || outcome.reply.empty());
        // This binds one way: a limited outcome must carry the phrase, while an error with the
        // phrase need not be limited.
        check(!outcome.limited || outcome.error.find("usage limit was reached") != std::string::npos);
    }
    (void)claude_refused_session(run.error_text);
    return 0;
}
