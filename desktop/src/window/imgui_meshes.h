// The thin layer between the UI library's output and the rasterizer: draw
// data become our clipped meshes, its texture ids our texture keys, and its
// font atlas a texture update.
//
// The library gives straight-alpha vertex colours, premultiplied here on
// input, and an atlas of glyph coverage, sent as premultiplied white texels
// through the coverage curve (`coverage_to_alpha`), so the rasterizer sees
// only premultiplied colours. Positions and clip rectangles stay in points
// (relative to the display's top left); the rasterizer scales them.
#pragma once

#include "window/raster.h"
#include "window/textures.h"

#include <imgui.h>

#include <cstdint>

namespace brelvane {

// The font atlas is the library's own texture, number 0 (also the id of an
// atlas that was never given one).
inline constexpr TextureKey font_atlas_key{TextureKey::Kind::Managed, 0};

// Texture ids carry the key: the number shifted left once, the low bit set
// for textures registered by the program.
ImTextureID imgui_texture_id(TextureKey key);
TextureKey texture_key_of(ImTextureID id);

// Replaces `out` with the meshes of the draw data, in drawing order
// (callbacks and empty commands are left out).
void build_meshes(const ImDrawData& data, MeshList& out);

// Follows the font atlas: `collect` adds one whole update of the atlas
// (white texels whose alpha is the curved coverage, linear filtering) to the delta the first time and after
// every rebuild, and nothing while it is unchanged. It builds the atlas when
// that has not been done and gives it the id of `font_atlas_key`. Once sent,
// the atlas's own copy of the pixels is released: pixels present again mean
// the atlas was rebuilt. Call it before the library's new frame, which needs
// a built atlas.
class FontAtlasUploader {
public:
    void collect(ImFontAtlas& atlas, TextureDelta& delta);
    // Whole updates sent so far.
    unsigned uploads() const { return m_uploads; }

private:
    unsigned m_uploads = 0;
};

} // namespace brelvane
