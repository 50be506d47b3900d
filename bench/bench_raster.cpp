// The window's software renderer on a text-heavy scene: one frame's clear
// and raster at 900 x 600 (one pixel per point) and 1800 x 1200 (two), on
// one core. The scene's UI run and mesh building happen once, outside the
// measured loop; the plain per-pixel path is measured beside the fast one.
#include "text_scene.h"

#include <benchmark/benchmark.h>

using namespace brelvane;
using namespace brelvane::testing;

namespace {

void raster_frame(benchmark::State& state, bool reference)
{
    const float scale = static_cast<float>(state.range(0));
    TextScene scene;
    scene.build(scale);
    OwnedFrame target(scene.pixel_width(), scene.pixel_height());
    size_t triangles = 0;
    for (const ClippedMesh& mesh : scene.meshes.meshes)
        triangles += mesh.indices.size() / 3;
    for (auto _ : state) {
        clear_frame(target.frame, 0x00FFFFFF);
        if (reference)
            rasterize_meshes_reference(target.frame, scene.meshes.meshes, scale, scene.store);
        else
            rasterize_meshes(target.frame, scene.meshes.meshes, scale, scene.store);
        benchmark::DoNotOptimize(target.pixels.data());
        benchmark::ClobberMemory();
    }
    state.counters["triangles"] = double(triangles);
    state.counters["pixels"] = double(target.pixels.size());
}

void BM_RasterTextScene(benchmark::State& state)
{
    raster_frame(state, false);
}

void BM_RasterTextSceneReference(benchmark::State& state)
{
    raster_frame(state, true);
}

} // namespace

BENCHMARK(BM_RasterTextScene)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RasterTextSceneReference)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
