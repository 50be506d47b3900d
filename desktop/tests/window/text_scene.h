// A text-heavy UI scene built without a window: the library's own context,
// the default font and a fixed layout, run headless and turned into meshes.
// Shared by the renderer's tests and its benchmark.
#pragma once

#include "window/imgui_meshes.h"
#include "window/raster.h"
#include "window/textures.h"

#include <cstdint>
#include <vector>

namespace brelvane::testing {

class TextScene {
public:
    // A scene of `width` x `height` points.
    TextScene(float width = 900, float height = 600);
    ~TextScene();
    TextScene(const TextScene&) = delete;
    TextScene& operator=(const TextScene&) = delete;

    // Runs the UI (a few frames, so the layout settles) at `scale` pixels per
    // point and keeps the last frame's meshes.
    void build(float scale);

    uint32_t pixel_width() const;
    uint32_t pixel_height() const;

    TextureStore store;
    MeshList meshes;
    float scale = 1;

private:
    ImGuiContext* m_context = nullptr;
    FontAtlasUploader m_uploader;
    float m_width, m_height;
};

// An owned frame of the scene's size, with a FrameBuffer view of it.
struct OwnedFrame {
    OwnedFrame(uint32_t width, uint32_t height);
    OwnedFrame(const OwnedFrame&) = delete;
    OwnedFrame& operator=(const OwnedFrame&) = delete;
    std::vector<uint32_t> pixels;
    FrameBuffer frame;
};

} // namespace brelvane::testing
