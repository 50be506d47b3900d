// Starting a child with piped streams and reaping it: /bin/true per second.
#include "base/runtime.h"
#include "process/process.h"

#include <benchmark/benchmark.h>

using namespace brelvane;

namespace {

// Each iteration starts one child and blocks until its exit status is in, so children don't
// overlap and the time covers the full cycle. The runtime and environment are built once, outside
// the measured loop.
void BM_SpawnAndReap(benchmark::State& state)
{
    Runtime runtime(2, 1);
    auto env = agent_child_env();
    for (auto _ : state) {
        auto child = spawn_piped(runtime.executor(), "/bin/true", {}, env);
        if (!child) {
            state.SkipWithError(child.error().message.c_str());
            break;
        }
        auto status = block_on(runtime, child->wait());
        // The result is tested first, because the exit code can be read only if the wait
        // succeeded.
        if (!status.has_value() || status->code != 0) {
            state.SkipWithError("/bin/true did not exit with 0");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_SpawnAndReap)->UseRealTime()->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
