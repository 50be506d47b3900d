// The app's publish pass (building the whole state and writing it as one
// line). The headless program's idle memory is measured in bench_process,
// beside its baseline.
#include "bench_agent.h"

#include "app/app.h"
#include "app/headless.h"
#include "base/runtime.h"
#include "settings/keyring.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

using namespace brelvane;

namespace {

std::filesystem::path make_temp_dir(const char* name)
{
    std::string pattern = (std::filesystem::temp_directory_path() / name).string() + "-XXXXXX";
    if (!::mkdtemp(pattern.data()))
        std::abort();
    return pattern;
}

// Three checked agents, 20 recent turns and a full host log.
struct AppBench {
    Runtime runtime { 2, 4 };
    std::filesystem::path dir = make_temp_dir("brelvane-bench-app");
    std::shared_ptr<App> app;

    AppBench()
    {
        auto store = block_on(runtime, load_store(dir, std::make_shared<PlainKeyring>()));
        AppOptions options;
        options.providers = { std::make_shared<BenchAgent>("claude"), std::make_shared<BenchAgent>("codex"),
            std::make_shared<BenchAgent>("antigravity") };
        app = create_app(*store, dir, false, AppHooks {}, AppRuntime { runtime.executor(), &runtime.blocking() },
            std::move(options));
        for (const char* id : { "claude", "codex", "antigravity" })
            (void)block_on(runtime, app->host->check_agent(std::string(id)));
        auto state = app->host->state.lock();
        for (uint64_t i = 0; i < 20; ++i)
            state->recent.push_back(RecentTurnRecord { "https://site.example.com", fmt::format("Prompt number {}", i),
                "claude", "Sonnet", "done", "", i, 1700000000000 + i, 1700000060000 + i });
        for (uint64_t i = 0; i < kMaxLogEntries; ++i)
            state->log.push_back(LogEntry { fmt::format("claude: a log line of ordinary length, number {}.", i), i });
    }
    ~AppBench()
    {
        app.reset();
        runtime.shutdown();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

void BM_SnapshotBuildAndSerialise(benchmark::State& state)
{
    AppBench bench;
    size_t bytes = 0;
    for (auto _ : state) {
        ToWindow message { ToWindow::State { std::make_unique<Snapshot>(build_snapshot(*bench.app)) } };
        std::string line = to_window_json(message);
        bytes = line.size();
        benchmark::DoNotOptimize(line.data());
    }
    state.counters["line_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SnapshotBuildAndSerialise)->Unit(benchmark::kMicrosecond);

// One long line and a short one through the headless program's
// standard-input reader over a pipe, from the first byte written to the
// short line in the queue. Time grows with the line, not with its square;
// a line past the cap (the 64 MiB one) is dropped as it passes.
void BM_HeadlessInputLongLine(benchmark::State& state)
{
    Runtime runtime { 1, 1 };
    const auto size = static_cast<size_t>(state.range(0));
    const std::string input = std::string(size, 'x') + "\nnext\n";
    ::signal(SIGPIPE, SIG_IGN);
    // The reader's one line on standard error for the dropped line.
    int saved_stderr = ::dup(2);
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null, 2);
    for (auto _ : state) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            std::abort();
        auto [sender, receiver] = make_unbounded_queue<std::string>();
        LineReaderThread reader(fds[0], std::move(sender));
        std::thread writer([&] {
            std::string_view rest = input;
            while (!rest.empty()) {
                ssize_t n = ::write(fds[1], rest.data(), rest.size());
                if (n <= 0)
                    std::abort();
                rest.remove_prefix(static_cast<size_t>(n));
            }
        });
        if (size <= kInputLineCap) {
            auto line = block_on(runtime, receiver.receive());
            if (!line || !*line || (*line)->size() != size)
                std::abort();
        }
        auto next = block_on(runtime, receiver.receive());
        writer.join();
        if (!next || !*next || **next != "next")
            std::abort();
        // At the end of input the reader closes the queue and reads no more.
        ::close(fds[1]);
        auto end = block_on(runtime, receiver.receive());
        if (!end || *end)
            std::abort();
        ::close(fds[0]);
    }
    ::dup2(saved_stderr, 2);
    ::close(saved_stderr);
    ::close(null);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
}
BENCHMARK(BM_HeadlessInputLongLine)->Arg(1 << 20)->Arg(16 << 20)->Arg(64 << 20)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
