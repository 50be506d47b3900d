// The settings store's saves. The blocking operations under contention each
// wait until their change is on disk (written, flushed and renamed), so their
// figures are bound by the file system; the bursts show how many writes the
// store's one writer per file makes for many changes awaited at once.
#include "base/files.h"
#include "base/runtime.h"
#include "settings/settings.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

using namespace brelvane;

namespace {

// The folders made here, removed when the program ends.
struct Folders {
    std::vector<std::filesystem::path> paths;
    ~Folders()
    {
        std::error_code ec;
        for (auto& path : paths)
            std::filesystem::remove_all(path, ec);
    }
};
Folders& folders()
{
    static Folders made;
    return made;
}

Runtime& bench_runtime()
{
    static Runtime runtime(2, 4);
    return runtime;
}

// One store per benchmark, in a fresh folder under the temporary directory
// (or BRELVANE_BENCH_DIR), with 500 chats recorded.
std::shared_ptr<SettingsStore> make_store(const char* name)
{
    const char* base = std::getenv("BRELVANE_BENCH_DIR");
    std::filesystem::path root = base ? base : std::filesystem::temp_directory_path();
    std::string pattern = (root / fmt::format("brelvane-bench-{}-XXXXXX", name)).string();
    Folders& made = folders();
    if (!::mkdtemp(pattern.data()))
        std::abort();
    made.paths.push_back(pattern);
    auto store = block_on(bench_runtime(), load_store(pattern, std::make_shared<PlainKeyring>()));
    if (!store)
        std::abort();
    for (int i = 0; i < 500; ++i)
        (*store)->record_chat_session(fmt::format("chat-{}", i), fmt::format("session-{}", i));
    return *store;
}

std::shared_ptr<SettingsStore> sessions_store()
{
    static auto store = make_store("sessions");
    return store;
}

std::shared_ptr<SettingsStore> evicting_store()
{
    static auto store = make_store("evicting");
    return store;
}

std::shared_ptr<SettingsStore> settings_store()
{
    static auto store = make_store("settings");
    return store;
}

std::shared_ptr<SettingsStore> burst_store()
{
    static auto store = make_store("burst");
    return store;
}

// A known chat records a new session id: 500 entries written per call.
void BM_RecordChatSessionKnown(benchmark::State& state)
{
    auto store = sessions_store();
    int i = state.thread_index();
    for (auto _ : state) {
        store->record_chat_session(fmt::format("chat-{}", i % 500), fmt::format("session-{}", i));
        i += state.threads();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordChatSessionKnown)->Threads(1)->Threads(8)->UseRealTime();

// Every call is a new chat: the cap pass sorts 501 entries and drops one.
void BM_RecordChatSessionNew(benchmark::State& state)
{
    auto store = evicting_store();
    static std::atomic<uint64_t> next { 0 };
    for (auto _ : state)
        store->record_chat_session(fmt::format("new-{}", next.fetch_add(1)), "session");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordChatSessionNew)->Threads(1)->Threads(8)->UseRealTime();

void BM_UpdateSettings(benchmark::State& state)
{
    auto store = settings_store();
    int i = state.thread_index();
    for (auto _ : state) {
        SettingsPatch patch;
        patch.default_model = fmt::format("claude:model-{}", i++);
        patch.switch_at_limit = (i % 2) == 0;
        store->update_settings(patch);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UpdateSettings)->Threads(1)->Threads(8)->UseRealTime();

// A model toggle as the app makes it on a runtime worker: the change in
// memory, then the wait until settings.json holds it.
asio::awaitable<void> toggle_model(std::shared_ptr<SettingsStore> store, int n)
{
    store->edit_settings_unsaved([n](SettingsData& data) {
        const std::string key = fmt::format("codex:model-{}", n % 32);
        if (std::erase(data.disabled_models, key) == 0)
            data.disabled_models.push_back(key);
    });
    co_await save_settings_on(bench_runtime().blocking(), std::move(store));
}

// A burst of N toggles awaited together. "flushes_per_burst" counts the
// flushes of settings.json per burst (one write each): N when every change
// is written on its own, far fewer when a write takes all changes made
// while the one before it was on the disk.
void BM_ToggleBurst(benchmark::State& state)
{
    auto store = burst_store();
    const int burst = static_cast<int>(state.range(0));
    auto flushes = std::make_shared<std::atomic<int64_t>>(0);
    set_flush_hook([flushes](const std::filesystem::path& path) {
        if (path.filename() == "settings.json")
            flushes->fetch_add(1);
        return 0;
    });
    int n = 0;
    for (auto _ : state) {
        std::vector<Task<void>> toggles;
        toggles.reserve(static_cast<size_t>(burst));
        for (int i = 0; i < burst; ++i)
            toggles.push_back(spawn(bench_runtime().executor(), toggle_model(store, n++), "toggle"));
        for (auto& toggle : toggles)
            (void)toggle.wait_blocking();
    }
    set_flush_hook({});
    state.SetItemsProcessed(state.iterations() * burst);
    state.counters["flushes_per_burst"] = static_cast<double>(flushes->load()) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ToggleBurst)->Arg(1)->Arg(16)->Arg(256)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
