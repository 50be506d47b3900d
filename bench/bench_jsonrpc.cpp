// JSON-RPC round trips per second against a child that answers at once,
// with 1, 8 and 64 requesters sharing one client.
#include "base/runtime.h"
#include "process/jsonrpc.h"

#include <benchmark/benchmark.h>

#include <stdexcept>
#include <vector>

using namespace brelvane;
using nlohmann::json;

namespace {

// One child process serves a whole benchmark run, with one client on its pipes. Each iteration
// spawns the requester coroutines, which share that client, and waits for all of them. A requester
// sends its next ping only after the last reply, so the number of requesters is also the most
// requests in flight. A failed reply throws in its requester, comes back through the task's wait
// and ends the run with that message.
Runtime& runtime()
{
    static Runtime instance(2, 1);
    return instance;
}

using Limit = std::optional<std::chrono::steady_clock::duration>;

asio::awaitable<void> requester(std::shared_ptr<JsonRpcClient> client, int count, Limit limit)
{
    for (int i = 0; i < count; ++i) {
        json params = { { "n", i } };  // outside co_await: g++ 12 rejects the literal in there
        auto reply = co_await rpc_request(client, "ping", std::move(params), limit);
        if (!reply.has_value())
            throw std::runtime_error(reply.error().message);
    }
}

asio::awaitable<void> round_trips(std::shared_ptr<JsonRpcClient> client, int requesters, int each, Limit limit)
{
    auto ex = co_await asio::this_coro::executor;
    std::vector<Task<void>> tasks;
    // All requesters are spawned before the first wait, so they overlap; waiting inside this loop
    // would run them one after another.
    for (int r = 0; r < requesters; ++r)
        tasks.push_back(spawn(ex, requester(client, each, limit), "requester"));
    for (auto& task : tasks) {
        auto done = co_await task.wait();
        if (!done.has_value())
            throw std::runtime_error(done.error().message);
    }
}

void run_round_trips(benchmark::State& state, Limit limit)
{
    int requesters = int(state.range(0));
    constexpr int kPerIteration = 6400;
    // 6400 divides evenly by the registered counts: 1, 8 and 64 requesters make 6400, 800 and 100
    // calls each, so an iteration is the same amount of work for all.
    int each = kPerIteration / requesters;

    auto child = spawn_piped(runtime().executor(), BRELVANE_RPC_ECHO_PEER, {}, agent_child_env());
    if (!child) {
        state.SkipWithError(child.error().message.c_str());
        return;
    }
    auto client = start_jsonrpc_client(runtime().executor(), std::move(*child->take_stdin()),
        std::move(*child->take_stdout()), false, [](const std::string&, const json&) {});
    for (auto _ : state) {
        auto done = block_on(runtime(), round_trips(client, requesters, each, limit));
        if (!done.has_value()) {
            state.SkipWithError(done.error().message.c_str());
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * int64_t(each) * requesters);
    // The reader holds the client until the child's output ends.
    terminate_process_group(child->pid());
    (void)block_on(runtime(), child->wait());
}

void BM_RoundTrips(benchmark::State& state) { run_round_trips(state, std::nullopt); }
// The same run with a 60-second limit passed to every request, to set the cost of carrying a limit
// against the run without one.
void BM_RoundTripsWithLimit(benchmark::State& state) { run_round_trips(state, std::chrono::seconds(60)); }

}  // namespace

BENCHMARK(BM_RoundTrips)->Arg(1)->Arg(8)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RoundTripsWithLimit)->Arg(1)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
