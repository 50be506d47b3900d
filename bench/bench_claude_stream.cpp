// Lines per second through the Claude Code stream-json handler for a scripted
// run of 100,000 lines: in-process, and as a whole process run whose child
// replays the same lines from a file over its standard output.
#include "base/runtime.h"
#include "providers/claude/claude_turn.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace brelvane;

namespace {

constexpr size_t kLines = 100000;

// An init line, then messages of four lines each (two text blocks, a tool
// call, the tool's result), every message with its own id, and a result.
const std::vector<std::string>& scripted_lines()
{
    static const std::vector<std::string> lines = [] {
        std::vector<std::string> out;
        out.reserve(kLines);
        out.push_back(R"({"type":"system","subtype":"init","session_id":"5b3c2a1e-0000-4000-8000-000000000000",)"
                      R"("tools":["Read","mcp__brelvane__chat_turn_start"],"mcp_servers":[{"name":"brelvane","status":"connected"}],)"
                      R"("model":"claude-sonnet-5-5","permissionMode":"dontAsk"})"
                      "\n");
        for (size_t message = 0; out.size() + 5 < kLines; ++message) {
            std::string usage = fmt::format(R"({{"input_tokens":{},"cache_creation_input_tokens":120,)"
                                            R"("cache_read_input_tokens":{},"cache_creation":{{"ephemeral_5m_input_tokens":120,)"
                                            R"("ephemeral_1h_input_tokens":0}},"output_tokens":{},"service_tier":"standard"}})",
                3 + message % 7, 20000 + message, 10 + message % 50);
            auto assistant = [&](std::string block) {
                return fmt::format(R"({{"type":"assistant","message":{{"id":"msg_{:08}","type":"message","role":"assistant",)"
                                   R"("model":"claude-sonnet-5-5","content":[{}],"stop_reason":null,"usage":{}}},)"
                                   R"("parent_tool_use_id":null,"session_id":"5b3c2a1e","uuid":"u-{}"}})"
                                   "\n",
                    message, block, usage, out.size());
            };
            out.push_back(assistant(R"({"type":"text","text":"I will update the site header so that it uses the blue palette."})"));
            out.push_back(assistant(R"({"type":"text","text":"Checking the current theme settings first."})"));
            out.push_back(assistant(R"({"type":"tool_use","id":"toolu_1","name":"mcp__brelvane__update_block","input":{"id":42}})"));
            out.push_back(R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_1",)"
                          R"("content":"ok"}]},"session_id":"5b3c2a1e"})"
                          "\n");
        }
        while (out.size() + 1 < kLines)
            out.push_back(R"({"type":"rate_limit_event","rate_limit_info":{"status":"allowed"}})"
                          "\n");
        out.push_back(R"({"type":"result","subtype":"success","is_error":false,"num_turns":40,"result":"Done.",)"
                      R"("total_cost_usd":1.25,"usage":{"input_tokens":9,"output_tokens":90000},"modelUsage":{}})"
                      "\n");
        return out;
    }();
    return lines;
}

void BM_ClaudeStreamHandler(benchmark::State& state)
{
    // The first N lines: equal rates for 10,000 and 100,000 lines show that
    // the cost per line does not grow with the number of messages.
    const auto& all = scripted_lines();
    const size_t count = size_t(state.range(0));
    size_t events = 0;
    for (auto _ : state) {
        ClaudeStreamHandler handler(TurnEventSink([&events](TurnEvent) { ++events; }), TurnSession { "s", true }, nullptr);
        for (size_t i = 0; i < count; ++i)
            handler.handle_line(all[i]);
        benchmark::DoNotOptimize(handler.output().reply.size());
        if (handler.output().message_usage.entries().size() < count / 5)
            state.SkipWithError("messages were lost");
    }
    state.SetItemsProcessed(int64_t(state.iterations() * count));
}
BENCHMARK(BM_ClaudeStreamHandler)->Arg(10000)->Arg(int64_t(kLines))->Unit(benchmark::kMillisecond);

// The same lines through a real child process, its pipe and the line reader.
void BM_ClaudeProcessRun(benchmark::State& state)
{
    static Runtime runtime(2, 1);
    auto file = std::filesystem::temp_directory_path() / fmt::format("brelvane-bench-claude-{}.jsonl", ::getpid());
    {
        std::ofstream out(file, std::ios::binary);
        for (const auto& line : scripted_lines())
            out << line;
    }
    for (auto _ : state) {
        ClaudeRunSpec launch;
        launch.program = "/bin/sh";
        launch.args = { "-c", fmt::format("cat '{}'", file.string()) };
        auto output = block_on(runtime, run_claude_process(std::move(launch), ClaudeStreamHandler(), ClaudeTurnConfig {}));
        if (!output || !output->result || !output->exited)
            state.SkipWithError("the run did not finish");
    }
    std::filesystem::remove(file);
    state.SetItemsProcessed(int64_t(state.iterations() * scripted_lines().size()));
}
BENCHMARK(BM_ClaudeProcessRun)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
