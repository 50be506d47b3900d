// What the window needs of the user interface it shows, declared here so the
// window never depends on the UI: the UI implements it, and the process
// entry hands it to the window.
#pragma once

#include "window/frame_pipeline.h"

#include <filesystem>

struct ImFontAtlas;

namespace brelvane {

class UiRoot {
public:
    virtual ~UiRoot() = default;

    // Draws one frame with ImGui.
    virtual void draw(WindowApp& app, UiFrame& frame) const = 0;
    // Makes the atlas hold the UI's fonts for `pixels_per_point`, before the
    // frame begins; a baked atlas may be kept in and read from `cache_dir`.
    virtual void bake_fonts(ImFontAtlas& atlas, float pixels_per_point, const std::filesystem::path& cache_dir) const = 0;
    // Installs the UI's style on the current ImGui context.
    virtual void install_style() const = 0;
    // The seconds until the text caret turns on or off, `phase` seconds into
    // its blink.
    virtual float caret_next_change(float phase) const = 0;
};

}  // namespace brelvane
