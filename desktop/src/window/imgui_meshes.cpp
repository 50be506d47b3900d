#include "window/imgui_meshes.h"

#include <algorithm>
#include <array>

namespace brelvane {
namespace {

// The library packs vertex colours as red in the low byte, straight alpha.
Rgba8 premultiplied(ImU32 col)
{
    uint32_t a = (col >> IM_COL32_A_SHIFT) & 0xFF;
    return {static_cast<uint8_t>(mul255((col >> IM_COL32_R_SHIFT) & 0xFF, a)),
            static_cast<uint8_t>(mul255((col >> IM_COL32_G_SHIFT) & 0xFF, a)),
            static_cast<uint8_t>(mul255((col >> IM_COL32_B_SHIFT) & 0xFF, a)), static_cast<uint8_t>(a)};
}

// Where a mesh's data sit in the list's storage; made into spans once the
// storage has stopped growing.
struct MeshRange {
    ClipRect clip;
    TextureKey texture;
    size_t first_vertex, vertex_count;
    size_t first_index, index_count;
};

} // namespace

ImTextureID imgui_texture_id(TextureKey key)
{
    uintptr_t value = (static_cast<uintptr_t>(key.id) << 1) | (key.kind == TextureKey::Kind::User ? 1u : 0u);
    return reinterpret_cast<ImTextureID>(value);
}

TextureKey texture_key_of(ImTextureID id)
{
    auto value = reinterpret_cast<uintptr_t>(id);
    return {(value & 1) != 0 ? TextureKey::Kind::User : TextureKey::Kind::Managed, static_cast<uint64_t>(value >> 1)};
}

void build_meshes(const ImDrawData& data, MeshList& out)
{
    out.clear();
    if (!data.Valid)
        return;
    size_t vertex_total = 0, index_total = 0;
    for (int n = 0; n < data.CmdListsCount; ++n) {
        vertex_total += static_cast<size_t>(data.CmdLists[n]->VtxBuffer.Size);
        index_total += static_cast<size_t>(data.CmdLists[n]->IdxBuffer.Size);
    }
    out.vertices.reserve(vertex_total);
    out.indices.reserve(index_total);

    const ImVec2 origin = data.DisplayPos;
    std::vector<MeshRange> ranges;
    for (int n = 0; n < data.CmdListsCount; ++n) {
        const ImDrawList& list = *data.CmdLists[n];
        const size_t list_vertices = out.vertices.size();
        const size_t vertex_count = static_cast<size_t>(list.VtxBuffer.Size);
        for (const ImDrawVert& v : list.VtxBuffer)
            out.vertices.push_back({v.pos.x - origin.x, v.pos.y - origin.y, v.uv.x, v.uv.y, premultiplied(v.col)});
        const size_t index_count = static_cast<size_t>(list.IdxBuffer.Size);
        for (const ImDrawCmd& cmd : list.CmdBuffer) {
            if (cmd.UserCallback != nullptr || cmd.ElemCount == 0)
                continue; // paint callbacks are not meshes
            // Ranges are cut to the list's buffers; an index past the
            // vertices is left to the rasterizer, which skips its triangle.
            const size_t first = std::min<size_t>(cmd.IdxOffset, index_count);
            const size_t count = std::min<size_t>(cmd.ElemCount, index_count - first);
            const size_t vertex_offset = std::min<size_t>(cmd.VtxOffset, vertex_count);
            MeshRange range;
            range.clip = {cmd.ClipRect.x - origin.x, cmd.ClipRect.y - origin.y, cmd.ClipRect.z - origin.x,
                          cmd.ClipRect.w - origin.y};
            range.texture = texture_key_of(cmd.TextureId);
            range.first_vertex = list_vertices + vertex_offset;
            range.vertex_count = vertex_count - vertex_offset;
            range.first_index = out.indices.size();
            range.index_count = count;
            for (size_t i = 0; i < count; ++i)
                out.indices.push_back(list.IdxBuffer[static_cast<int>(first + i)]);
            ranges.push_back(range);
        }
    }
    out.meshes.reserve(ranges.size());
    const std::span<const Vertex> vertices = out.vertices;
    const std::span<const uint32_t> indices = out.indices;
    for (const MeshRange& r : ranges) {
        out.meshes.push_back({r.clip, indices.subspan(r.first_index, r.index_count),
                              vertices.subspan(r.first_vertex, r.vertex_count), r.texture});
    }
}

void FontAtlasUploader::collect(ImFontAtlas& atlas, TextureDelta& delta)
{
    if (atlas.IsBuilt() && atlas.TexPixelsAlpha8 == nullptr && atlas.TexPixelsRGBA32 == nullptr)
        return; // sent already and not rebuilt since
    unsigned char* coverage = nullptr;
    int width = 0, height = 0;
    atlas.GetTexDataAsAlpha8(&coverage, &width, &height);
    if (coverage == nullptr || width <= 0 || height <= 0)
        return;
    // The atlas holds coverage as bytes: the curve is applied through a table
    // of its 256 values instead of a power per texel.
    std::array<uint32_t, 256> texel_of {};
    for (uint32_t value = 0; value < 256; ++value) {
        const uint8_t a = coverage_to_alpha(static_cast<float>(value) / 255.0f);
        texel_of[value] = pack_texel({a, a, a, a});
    }
    ColorImage image;
    image.width = static_cast<uint32_t>(width);
    image.height = static_cast<uint32_t>(height);
    image.pixels.resize(size_t(image.width) * image.height);
    for (size_t i = 0; i < image.pixels.size(); ++i)
        image.pixels[i] = texel_of[coverage[i]];
    ImageDelta update;
    update.options.magnification = TextureFilter::Linear;
    update.options.minification = TextureFilter::Linear;
    update.image = std::move(image);
    delta.set.emplace_back(font_atlas_key, std::move(update));
    atlas.SetTexID(imgui_texture_id(font_atlas_key));
    // The atlas keeps no copy once ours is made: pixels that show up again
    // come from a rebuild and must be sent again.
    atlas.ClearTexData();
    ++m_uploads;
}

} // namespace brelvane
