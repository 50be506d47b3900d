// Keeping the window's texture store up to date from the UI's texture
// deltas, and the program's logo as a texture.
//
// Image updates arrive as colour images (premultiplied RGBA) or font images
// (coverage per texel); both are converted once, on update, into the store's
// ready-to-sample texels. Partial updates are cut at the texture's edges and
// never reallocate it.
#pragma once

#include "window/raster.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

namespace brelvane {

enum class TextureFilter : uint8_t { Nearest, Linear };
enum class TextureWrap : uint8_t { ClampToEdge, Repeat, MirroredRepeat };

struct TextureOptions {
    TextureFilter magnification = TextureFilter::Linear;
    TextureFilter minification = TextureFilter::Linear;
    TextureWrap wrap = TextureWrap::ClampToEdge;
    std::optional<TextureFilter> mipmap;
};

// width * height premultiplied texels (bytes r, g, b, a in memory order).
struct ColorImage {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint32_t> pixels;
};

// width * height coverage values, 0 = empty, 1 = fully covered.
struct FontImage {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<float> coverage;
};

using ImageData = std::variant<ColorImage, FontImage>;

// One entry of a delta's set list: the whole texture (no position) or a
// rectangle of it at [x, y].
struct ImageDelta {
    std::optional<std::array<uint32_t, 2>> pos;
    TextureOptions options;
    ImageData image;
};

struct TextureDelta {
    std::vector<std::pair<TextureKey, ImageDelta>> set;
    std::vector<TextureKey> free;
};

// Applies the set list in order: a whole update inserts or replaces the
// entry; a partial one is copied into the existing texture, cut at its edges,
// and dropped when the key is missing. A whole update whose pixel count is
// not width * height is dropped.
void update_textures(TextureStore& store, std::span<const std::pair<TextureKey, ImageDelta>> set);

// Removes the listed keys; missing keys are ignored.
void free_textures(TextureStore& store, std::span<const TextureKey> keys);

// A font coverage value as a texel byte: 255 * c^0.55 + 0.5, truncated and
// limited to 0..255 (no number gives 0).
uint8_t coverage_to_alpha(float coverage);

// Straight (not premultiplied) 8-bit RGBA, rows from the top.
struct RgbaImage {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> rgba;
};

// The program's logo: a 256 x 256 PNG built into the executable.
std::span<const uint8_t> builtin_logo_png();

// Decodes a PNG; only an 8-bit RGBA image is accepted, anything else (or a
// decoding failure) gives nothing.
std::optional<RgbaImage> decode_logo(std::span<const uint8_t> png);

// Reduces the image 4 times in each direction (left-over rows and columns are
// dropped); each pixel combines its 4 x 4 block weighted by alpha, and a
// fully transparent block gives transparent black.
RgbaImage downscale_logo(const RgbaImage& image);

// A straight RGBA image as premultiplied texels.
ColorImage premultiplied_image(const RgbaImage& image);

// The logo texture's whole update: the downscaled logo, premultiplied, with
// linear filtering and clamped edges.
ImageDelta logo_image_delta(const RgbaImage& downscaled);

} // namespace brelvane
