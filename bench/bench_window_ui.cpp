// One whole frame of the window on its connect page at 900 x 600 points:
// the UI run, tessellation, the software raster and the present, through the
// real frame pipeline on SDL's offscreen video driver.
// Also the cost of baking the fonts.
#include "window/ui/fonts.h"
#include "window/ui/window_ui.h"
#include "window/window.h"

#include <benchmark/benchmark.h>

#include <memory>

using namespace brelvane;

namespace {

void BM_ConnectPageFrame(benchmark::State& state)
{
    if (auto error = start_video(std::string("offscreen"))) {
        state.SkipWithError(error->c_str());
        return;
    }
    {
        WindowApp app(window_ui_root());
        app.scale_override = static_cast<float>(state.range(0));
        app.write_line = [](std::string_view) { return true; };
        if (prepare_window_app(app) || create_window_surface(app)) {
            state.SkipWithError("no window");
            return;
        }
        Snapshot s;
        s.host.agent.id = "claude";
        s.host.agent.label = "Claude Code";
        s.pairing.paired = true;
        s.pairing.staging = true;
        s.host.relay.state = RelayStatus::connected;
        app.inbox->push(ToWindow {ToWindow::State {std::make_unique<Snapshot>(s)}});
        app.view_state.manual_connect = true;
        for (int i = 0; i < 3; ++i)
            (void)redraw_frame(app);
        for (auto _ : state) {
            auto error = redraw_frame(app);
            benchmark::DoNotOptimize(error);
        }
        app.window_record.reset();
        app.proxy->close();
    }
    SDL_Quit();
}

// Baking the window's fonts into a new atlas, as a change of scale does;
// the atlas's size in texels is reported.
void BM_FontAtlasBuild(benchmark::State& state)
{
    const float scale = static_cast<float>(state.range(0));
    int width = 0, height = 0;
    for (auto _ : state) {
        ImFontAtlas atlas;
        prepare_fonts(atlas, scale);
        width = atlas.TexWidth;
        height = atlas.TexHeight;
        benchmark::DoNotOptimize(atlas.TexPixelsAlpha8);
    }
    state.counters["texels"] = double(width) * height;
    state.counters["width"] = width;
    state.counters["height"] = height;
}

}  // namespace

BENCHMARK(BM_FontAtlasBuild)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ConnectPageFrame)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Repetitions(5)
    ->ReportAggregatesOnly(true);

BENCHMARK_MAIN();
