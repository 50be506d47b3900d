// The self-updater's download path: a 50 MiB release file from a loopback
// server, streamed to its partial file while hashed, checked and renamed.
// Reports the throughput and how far the process's resident memory rose
// above where it stood before the download (the file must never be held).
#include "file_server.h"

#include "base/runtime.h"
#include "updater/download.h"
#include "updater/fetch.h"
#include "updater/updater.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

using namespace brelvane;

namespace {

constexpr size_t kPiece = 1 << 20;
constexpr size_t kPieces = 50;

std::filesystem::path make_temp_dir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "brelvane-bench-update-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        std::abort();
    return pattern;
}

// A field of /proc/self/status in KiB.
long status_kib(const std::string& field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field + ":", 0) == 0)
            return std::atol(line.c_str() + field.size() + 1);
    return -1;
}

// Starts a new peak: VmHWM drops to the current resident size.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

void BM_UpdateDownload50MiB(benchmark::State& state)
{
    Runtime runtime(2, 4);
    testing::FileServer server;
    std::string piece(kPiece, '\0');
    for (size_t i = 0; i < piece.size(); ++i)
        piece[i] = static_cast<char>((i * 31 + 7) % 251);
    testing::FileServer::Reply reply;
    reply.pieces = { piece };
    reply.repeat = kPieces;
    server.serve("/Brelvane-0.8.0.AppImage", reply);

    Sha512 digest;
    for (size_t i = 0; i < kPieces; ++i)
        digest.update(piece);
    FeedFile file { "Brelvane-0.8.0.AppImage", encode_base64(digest.finish()), kPiece * kPieces };

    const std::filesystem::path dir = make_temp_dir();
    UpdaterEnvironment environment;
    environment.exe_path = dir / "app/brelvane-desktop";
    environment.appdir = (dir / "app").string();
    environment.appimage = (dir / "Brelvane-0.7.1.AppImage").string();
    std::ofstream(*environment.appimage) << "old";
    environment.update_url = server.base_url();
    auto updater = Updater::create(dir / "data", "0.7.1", nullptr, environment);
    HttpClient client = update_http_client(*updater, runtime.blocking());

    long growth_kib = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::remove_all(updater->updates_dir());
        long before = status_kib("VmRSS");
        reset_peak_rss();
        state.ResumeTiming();

        auto found = block_on(runtime, download_feed_file(updater, client, file, "0.8.0"));
        if (!found || !*found) {
            state.SkipWithError(found ? found->error().message.c_str() : found.error().message.c_str());
            break;
        }

        state.PauseTiming();
        growth_kib = std::max(growth_kib, status_kib("VmHWM") - before);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPiece * kPieces));
    state.counters["rss_growth_MiB"] = static_cast<double>(growth_kib) / 1024;
    std::filesystem::remove_all(dir);
}

}  // namespace

BENCHMARK(BM_UpdateDownload50MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

BENCHMARK_MAIN();
