// The window's software renderer: the frame buffer it draws into, the
// textures it samples and the clipped triangle meshes it draws.
//
// Everything here is plain data of our own (no UI-library types), so the
// rasterizer can be tested and measured without a window. Colours are
// premultiplied RGBA, 8 bits a channel; products divided by 255 round to the
// nearest integer (`mul255`). The frame buffer holds 0x00RRGGBB pixels, the
// layout the window surface presents; the rasterizer always writes the top
// byte as 0. Nothing outside the frame buffer, a texture or a mesh's vertex
// list is ever read or written, whatever the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

namespace brelvane {

// a * b / 255 to the nearest integer, halves upwards (exact for 0..255).
constexpr uint32_t mul255(uint32_t a, uint32_t b)
{
    uint32_t t = a * b + 128;
    return (t + (t >> 8)) >> 8;
}

// A colour value: four bytes, premultiplied by alpha.
struct Rgba8 {
    uint8_t r = 0;
    uint8_t g = 0;
    uint8_t b = 0;
    uint8_t a = 0;
    friend bool operator==(Rgba8, Rgba8) = default;
};

// The pixels a window surface hands out: `height` rows of `stride` 32-bit
// values (stride >= width), rows from the top, each pixel 0x00RRGGBB. A view:
// the buffer belongs to the surface (or to a test). A buffer whose span
// cannot hold its rows (stride * (height - 1) + width values), or whose width
// or height is 0, is drawn into nowhere.
struct FrameBuffer {
    std::span<uint32_t> pixels;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t stride = 0;

    bool usable() const;
};

// The UI library's name of a texture: managed by the library (the font
// atlas) or registered by the program (the logo).
struct TextureKey {
    enum class Kind : uint8_t { Managed, User };
    Kind kind = Kind::Managed;
    uint64_t id = 0;
    friend bool operator==(const TextureKey&, const TextureKey&) = default;
};

struct TextureKeyHash {
    size_t operator()(const TextureKey& key) const noexcept;
};

// One texture ready to sample: width * height texels, rows from the top, each
// value holding the bytes red, green, blue, alpha in that memory order,
// premultiplied. `linear` selects bilinear sampling, else nearest.
struct Texture {
    std::vector<uint32_t> pixels;
    uint32_t width = 0;
    uint32_t height = 0;
    bool linear = false;

    // Holds at least one texel and as many as its size says; anything else is
    // drawn as if missing.
    bool usable() const;
};

// The window's own copy of every texture the UI uses.
class TextureStore {
public:
    // The texture of `key`, or nullptr.
    const Texture* find(const TextureKey& key) const;
    Texture* find(const TextureKey& key);
    // Inserts or replaces the whole entry.
    void set(const TextureKey& key, Texture texture);
    // Removes the entry; a key the store does not hold is ignored.
    void remove(const TextureKey& key);
    size_t size() const { return m_textures.size(); }

private:
    std::unordered_map<TextureKey, Texture, TextureKeyHash> m_textures;
};

// Position and texture coordinates in points, colour premultiplied.
struct Vertex {
    float x = 0;
    float y = 0;
    float u = 0;
    float v = 0;
    Rgba8 color;
};

// A clip rectangle in points: min x, min y, max x, max y.
struct ClipRect {
    float min_x = 0;
    float min_y = 0;
    float max_x = 0;
    float max_y = 0;
};

// One mesh of the frame: each three consecutive indices are a triangle (one
// or two left over are ignored). The spans point into storage owned by
// whoever built the list (`MeshList`); an index past the vertex list skips
// its triangle.
struct ClippedMesh {
    ClipRect clip;
    std::span<const uint32_t> indices;
    std::span<const Vertex> vertices;
    TextureKey texture;
};

// Owning storage for one frame's meshes: the meshes' spans point into
// `vertices` and `indices`, so fill those first and do not grow them once a
// mesh refers to them.
struct MeshList {
    std::vector<Vertex> vertices;
    std::vector<uint32_t> indices;
    std::vector<ClippedMesh> meshes;

    void clear();
};

// Fills the whole frame with one colour (0x00RRGGBB; the top byte is cleared).
void clear_frame(FrameBuffer& frame, uint32_t rgb);

// Draws the meshes in order on top of the frame's pixels; `scale` is the
// frame's pixels per point.
void rasterize_meshes(FrameBuffer& frame, std::span<const ClippedMesh> meshes, float scale,
                      const TextureStore& store);

// The plain per-pixel form of `rasterize_meshes`: the same pixels, byte for
// byte, without spans or fast paths. Kept to check the fast form against.
void rasterize_meshes_reference(FrameBuffer& frame, std::span<const ClippedMesh> meshes,
                                float scale, const TextureStore& store);

// The texel at (u, v), clamped to the edges, nearest or bilinear by the
// texture's flag; no texture (or an unusable one) is opaque white.
Rgba8 sample_texture(const Texture* texture, float u, float v);

// The frame as an RGBA image of width * height values, each holding the bytes
// red, green, blue, 255 in that memory order (the stride is dropped).
std::vector<uint32_t> framebuffer_to_rgba(const FrameBuffer& frame);

// A texel value (bytes r, g, b, a in memory order) and back.
uint32_t pack_texel(Rgba8 color);
Rgba8 unpack_texel(uint32_t texel);

} // namespace brelvane
