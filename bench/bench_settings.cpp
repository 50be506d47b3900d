// The settings store's blocking operations under contention: every call takes
// the one store lock and rewrites its file (written, flushed to disk and
// renamed) while holding it, so the figures are bound by the file system.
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
    static Runtime runtime(1, 1);
    auto store = block_on(runtime, load_store(pattern, std::make_shared<PlainKeyring>()));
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

}  // namespace

BENCHMARK_MAIN();
