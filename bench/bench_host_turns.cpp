// The host's own cost on the main road, without the agent and the network:
// from a relay "prompt" message to the agent's execute_turn call (reading,
// admission, the agent gate, the turn request), and from a reply Text event
// to the relay's outgoing queue with the coalescing delay set to zero (the
// flush task, the turn message, the queue).
#include "bench_agent.h"
#include "base/runtime.h"
#include "host/host.h"
#include "settings/settings.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

using namespace brelvane;

namespace {

// A Host on a temporary data folder is wired to a BenchAgent and to an in-memory queue standing
// where the relay connection would be. The first benchmark feeds prompts through
// handle_relay_message and waits on the agent's condition variable until its turn counter moves.
// The second starts one turn, takes the sink the agent was given for it, and pushes text into that
// sink while polling the queue. Both empty the queue of leftover messages outside their measured
// part.
struct Bench {
    Runtime runtime { 2, 4 };
    std::filesystem::path dir;
    std::shared_ptr<BenchAgent> agent = std::make_shared<BenchAgent>();
    std::shared_ptr<Host> host;
    std::optional<QueueReceiver<std::string>> relay;

    explicit Bench(std::chrono::milliseconds text_flush)
    {
        // mkdtemp overwrites the X's in place, so this has to be a writable string, and it holds
        // the real folder name afterwards.
        std::string pattern = (std::filesystem::temp_directory_path() / "brelvane-bench-host-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            std::abort();
        dir = pattern;
        auto store = block_on(runtime, load_store(dir, std::make_shared<PlainKeyring>()));
        HostConfig config;
        config.data_dir = dir;
        config.version = "0.1.0";
        config.providers = { agent };
        config.settings = *store;
        config.executor = runtime.executor();
        config.blocking = &runtime.blocking();
        config.timings.text_flush = text_flush;
        host = Host::create(std::move(config));
        (void)block_on(runtime, host->check_agent(std::string("claude")));
        auto session = std::make_shared<RelaySession>(std::make_shared<RelaySettings>());
        auto [sender, receiver] = make_unbounded_queue<std::string>();
        // The session gets the sending end and Bench keeps the receiving end, so what the host
        // puts in this outbox can be read here.
        session->outbox->sender = sender;
        relay.emplace(std::move(receiver));
        *host->relay.lock() = session;
    }
    ~Bench()
    {
        // Turns are stopped before the runtime they run on shuts down, and the folder is removed
        // only after both.
        host->stop_all_turns();
        runtime.shutdown();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    void drain()
    {
        while (relay->try_receive()) {
        }
    }

    nlohmann::json prompt(uint64_t chat) const
    {
        // Chat and turn ids both follow the number: chat 7 gets turn "t-7", so a new number means
        // a new chat and a new turn.
        return { { "type", "prompt" }, { "chatId", chat }, { "turnId", fmt::format("t-{}", chat) },
            { "prompt", "Make the header blue." }, { "tab", "tab-1" }, { "site", { { "url", "https://shop.example.test" } } },
            { "provider", "claude" }, { "model", "sonnet" }, { "token", "chat-token" } };
    }
};

void BM_PromptToExecuteTurn(benchmark::State& state)
{
    Bench bench(std::chrono::milliseconds(100));
    uint64_t chat = 0;
    for (auto _ : state) {
        ++chat;
        auto message = bench.prompt(chat);
        // Read before the message goes out: read afterwards, the count could already include this
        // turn, and the wait below would not end.
        uint64_t before;
        {
            std::lock_guard lock(bench.agent->mutex);
            before = bench.agent->turns;
        }
        bench.host->handle_relay_message(std::move(message));
        std::unique_lock lock(bench.agent->mutex);
        bench.agent->reached.wait(lock, [&] { return bench.agent->turns > before; });
        lock.unlock();
        state.PauseTiming();
        // The turn ends at once; let it leave `running` before the next.
        while (!bench.host->state.lock()->running.empty())
            std::this_thread::yield();
        bench.drain();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_PromptToExecuteTurn)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_TextEventToRelayQueue(benchmark::State& state)
{
    Bench bench(std::chrono::milliseconds(0));
    // Set before the prompt is sent, so that the agent already sees it when the turn arrives.
    bench.agent->hold = true;
    bench.host->handle_relay_message(bench.prompt(1));
    TurnEventSink sink;
    {
        std::unique_lock lock(bench.agent->mutex);
        bench.agent->reached.wait(lock, [&] { return bench.agent->turns > 0; });
        sink = bench.agent->sink;
    }
    // Messages left from the turn's start would otherwise be taken for the answer to the first
    // text event.
    bench.drain();
    for (auto _ : state) {
        sink(TurnText { "A piece of the reply." });
        while (!bench.relay->try_receive())
            std::this_thread::yield();
    }
}
BENCHMARK(BM_TextEventToRelayQueue)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
