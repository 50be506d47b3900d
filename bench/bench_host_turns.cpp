// The host's own cost on the main road, without the agent and the network:
// from a relay "prompt" message to the agent's execute_turn call (reading,
// admission, the agent gate, the turn request), and from a reply Text event
// to the relay's outgoing queue with the coalescing delay set to zero (the
// flush task, the turn message, the queue).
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

// An agent that is installed, signed in and answers every turn at once; it
// tells the benchmark when a turn reached it.
class BenchAgent final : public Provider {
public:
    std::string_view provider_id() const override { return "claude"; }
    std::string_view display_name() const override { return "Claude Code"; }
    std::string_view vendor_name() const override { return "Vendor"; }
    std::string_view plan_name() const override { return "Plan"; }
    std::string_view docs_url() const override { return ""; }
    std::vector<ModelInfo> model_rows() const override { return { ModelInfo { "sonnet", "Sonnet", {}, std::nullopt } }; }
    std::string default_model() const override { return "sonnet"; }
    void configure(std::filesystem::path, std::string) override {}
    std::string find_executable() override { return "/usr/bin/agent"; }
    asio::awaitable<std::string> probe_version(std::string) override { co_return "1.0.0"; }
    std::optional<AgentCommand> install_command() override { return std::nullopt; }
    UpdatePlan update_plan(std::string) override { return UpdatePlan { std::nullopt, Undetermined {} }; }
    asio::awaitable<Result<std::string>> latest_version(UpdatePlan) override { co_return Error("none"); }
    asio::awaitable<Result<AccountStatus>> account_status(std::string, std::optional<std::filesystem::path>) override
    {
        co_return AccountStatus { "me@example.com", "Pro", true, false };
    }
    SignInSession sign_in(asio::any_io_executor, std::string, std::optional<std::filesystem::path>, OutputCallback,
        LinkCallback) override
    {
        std::abort();
    }
    asio::awaitable<Result<void>> sign_out(std::string, std::optional<std::filesystem::path>) override { co_return Result<void>(); }

    asio::awaitable<TurnResult> execute_turn(TurnRequest request) override
    {
        {
            std::lock_guard lock(mutex);
            sink = request.on_event;
            ++turns;
        }
        reached.notify_all();
        if (hold) {
            CancelToken cancel = request.cancel;
            co_await cancel.wait();
            co_return TurnOutcome { .stopped = true };
        }
        co_return TurnOutcome { "", "ok" };
    }

    std::mutex mutex;
    std::condition_variable reached;
    uint64_t turns = 0;
    TurnEventSink sink;
    bool hold = false;
};

struct Bench {
    Runtime runtime { 2, 4 };
    std::filesystem::path dir;
    std::shared_ptr<BenchAgent> agent = std::make_shared<BenchAgent>();
    std::shared_ptr<Host> host;
    std::optional<QueueReceiver<std::string>> relay;

    explicit Bench(std::chrono::milliseconds text_flush)
    {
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
        session->outbox->sender = sender;
        relay.emplace(std::move(receiver));
        *host->relay.lock() = session;
    }
    ~Bench()
    {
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
    bench.agent->hold = true;
    bench.host->handle_relay_message(bench.prompt(1));
    TurnEventSink sink;
    {
        std::unique_lock lock(bench.agent->mutex);
        bench.agent->reached.wait(lock, [&] { return bench.agent->turns > 0; });
        sink = bench.agent->sink;
    }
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
