// The benchmarks' agent: installed, signed in, and answering every turn at
// once (or holding it until it is stopped); it tells the benchmark when a
// turn reached it.
#pragma once

#include "providers/provider.h"

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>

namespace brelvane {

// Stands in for a real agent with fixed answers, so a benchmark measures the code around the
// provider and starts no program. A turn first records its event sink and count under the mutex,
// then wakes waiters on `reached`, and only then finishes or waits for its cancel token. A
// benchmark can therefore wait for the count to rise, and send events through the stored sink
// while a held turn is open.
class BenchAgent final : public Provider {
public:
    explicit BenchAgent(std::string id = "claude") : m_id(std::move(id)) {}

    // The view points into `m_id`, so it is valid only as long as this agent lives.
    std::string_view provider_id() const override { return m_id; }
    std::string_view display_name() const override { return m_id; }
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
        // There is no session to hand back, so a benchmark that gets here ends at once.
        std::abort();
    }
    asio::awaitable<Result<void>> sign_out(std::string, std::optional<std::filesystem::path>) override { co_return Result<void>(); }

    asio::awaitable<TurnResult> execute_turn(TurnRequest request) override
    {
        {
            std::lock_guard lock(mutex);
            // Each turn replaces the sink: after two turns `turns` is 2 and only the second turn's
            // sink is kept.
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
    // Read without the mutex, so set it before a turn starts.
    bool hold = false;

private:
    std::string m_id;
};

}  // namespace brelvane
