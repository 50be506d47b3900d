// Smoke mode: the whole run of the real process under a private Xvfb (its
// start, 49 frames of the eight screens and 8 PNG files), and one PNG encode
// of a window-sized frame at both scales.
#include "window/ui/smoke.h"
#include "x_server.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>

namespace {

using brelvane::testing::Child;
using brelvane::testing::XServer;

XServer& x_server()
{
    static XServer server;
    return server;
}

void BM_SmokeRun(benchmark::State& state)
{
    if (x_server().display().empty()) {
        state.SkipWithError("Xvfb is not installed");
        return;
    }
    std::string pattern = (std::filesystem::temp_directory_path() / "brelvane-smoke-bench-XXXXXX").string();
    const std::filesystem::path dir = ::mkdtemp(pattern.data());
    for (auto _ : state) {
        Child child({BRELVANE_DESKTOP_EXE, "--smoke=" + dir.string()},
            {"PATH=/usr/bin:/bin", "DISPLAY=" + x_server().display()});
        child.close_input();
        if (child.wait() != 0)
            state.SkipWithError("the smoke run failed");
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}
BENCHMARK(BM_SmokeRun)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// A frame like a screen's: large flat areas with some noise of text.
void BM_EncodeScreenPng(benchmark::State& state)
{
    const uint32_t scale = static_cast<uint32_t>(state.range(0));
    brelvane::ScreenshotImage image {900 * scale, 600 * scale, {}};
    image.pixels.assign(size_t(image.width) * image.height, 0xFFFFFFFFu);
    std::mt19937 random(7);
    for (size_t i = 0; i < image.pixels.size(); i += 1 + random() % 40)
        image.pixels[i] = 0xFF000000u | (random() & 0x00FFFFFFu);
    std::string png;
    for (auto _ : state) {
        auto error = brelvane::encode_png(image, png);
        benchmark::DoNotOptimize(error);
    }
    state.counters["bytes"] = static_cast<double>(png.size());
}
BENCHMARK(BM_EncodeScreenPng)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
