/*
 * Turns the UI's texture deltas into ready-to-sample texels in the store, and prepares the logo as
 * such a delta. Each image is checked against its stated size first; after that a delta without a
 * position replaces the entry, while one with a position is clipped and written into the existing
 * texels. The logo passes through decoding, downscaling and premultiplying in that order, because
 * the downscaler weights straight colours by alpha itself.
 */
#include "window/textures.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <stb_image.h>

namespace brelvane {
namespace {

uint32_t image_width(const ImageData& image)
{
    return std::visit([](const auto& i) { return i.width; }, image);
}

uint32_t image_height(const ImageData& image)
{
    return std::visit([](const auto& i) { return i.height; }, image);
}

size_t image_count(const ImageData& image)
{
    if (const auto* color = std::get_if<ColorImage>(&image))
        return color->pixels.size();
    return std::get<FontImage>(image).coverage.size();
}

// Gives premultiplied white: all four bytes hold the same alpha, so a vertex colour can tint the
// glyph.
uint32_t coverage_texel(float coverage)
{
    uint32_t a = coverage_to_alpha(coverage);
    return a | (a << 8) | (a << 16) | (a << 24);
}

// Texel r * width + c of the image, converted.
uint32_t converted(const ImageData& image, size_t index)
{
    if (const auto* color = std::get_if<ColorImage>(&image))
        return color->pixels[index];
    return coverage_texel(std::get<FontImage>(image).coverage[index]);
}

void replace_whole(TextureStore& store, const TextureKey& key, const ImageDelta& delta)
{
    Texture texture;
    texture.width = image_width(delta.image);
    texture.height = image_height(delta.image);
    // Only the magnification filter decides how the store samples; the other options are not
    // carried over.
    texture.linear = delta.options.magnification == TextureFilter::Linear;
    if (const auto* color = std::get_if<ColorImage>(&delta.image)) {
        texture.pixels = color->pixels;
    } else {
        const auto& coverage = std::get<FontImage>(delta.image).coverage;
        texture.pixels.resize(coverage.size());
        std::transform(coverage.begin(), coverage.end(), texture.pixels.begin(), coverage_texel);
    }
    store.set(key, std::move(texture));
}

void copy_part(Texture& texture, uint32_t x, uint32_t y, const ImageData& image)
{
    const uint32_t width = image_width(image), height = image_height(image);
    // Offsets and differences in 64 bits: a position near the 32-bit limit
    // must clip to nothing, never wrap into the texture.
    const uint64_t rows = y >= texture.height ? 0 : std::min<uint64_t>(height, uint64_t(texture.height) - y);
    const uint64_t columns = x >= texture.width ? 0 : std::min<uint64_t>(width, uint64_t(texture.width) - x);
    for (uint64_t r = 0; r < rows; ++r) {
        uint32_t* dst = texture.pixels.data() + (uint64_t(y) + r) * texture.width + x;
        // Steps by the image's full width, not by the clipped column count, so texels cut off at
        // the right edge are skipped and the next row starts in the right place.
        const uint64_t src = r * width;
        if (const auto* color = std::get_if<ColorImage>(&image)) {
            std::copy_n(color->pixels.data() + src, columns, dst);
        } else {
            for (uint64_t c = 0; c < columns; ++c)
                dst[c] = converted(image, src + c);
        }
    }
}

} // namespace

// The power lifts faint coverage: 0.5 gives about 174.7 and so 174, where a linear scale would
// give 128.
uint8_t coverage_to_alpha(float coverage)
{
    float a = 255.0f * std::pow(coverage, 0.55f) + 0.5f;
    // Written as a negated comparison so that NaN, which a negative coverage also yields through
    // pow, ends up as 0. Both limits come before the cast, which is undefined for values a byte
    // cannot hold.
    if (!(a > 0.0f))
        return 0;
    if (a >= 255.0f)
        return 255;
    return static_cast<uint8_t>(a);
}

// Entries take effect in list order, so a partial update may follow the whole update that creates
// its texture in the same list.
void update_textures(TextureStore& store, std::span<const std::pair<TextureKey, ImageDelta>> set)
{
    for (const auto& [key, delta] : set) {
        // An image whose pixel list does not match its size would be read past
        // its end (or leave a texture that breaks its own invariant): drop it.
        if (image_count(delta.image) != uint64_t(image_width(delta.image)) * image_height(delta.image))
            continue;
        if (!delta.pos) {
            replace_whole(store, key, delta);
            continue;
        }
        Texture* texture = store.find(key);
        if (texture == nullptr || !texture->usable())
            continue;
        copy_part(*texture, (*delta.pos)[0], (*delta.pos)[1], delta.image);
    }
}

void free_textures(TextureStore& store, std::span<const TextureKey> keys)
{
    for (const TextureKey& key : keys)
        store.remove(key);
}

std::optional<RgbaImage> decode_logo(std::span<const uint8_t> png)
{
    // stb_image takes the length as an int, so longer input is refused before the cast.
    if (png.empty() || png.size() > size_t(std::numeric_limits<int>::max()))
        return std::nullopt;
    const auto* data = reinterpret_cast<const stbi_uc*>(png.data());
    const int size = static_cast<int>(png.size());
    // Must be asked beforehand, as the 8-bit loader would silently reduce 16-bit channels.
    if (stbi_is_16_bit_from_memory(data, size))
        return std::nullopt;
    int width = 0, height = 0, channels = 0;
    stbi_uc* pixels = stbi_load_from_memory(data, size, &width, &height, &channels, 4);
    if (pixels == nullptr)
        return std::nullopt;
    std::optional<RgbaImage> image;
    // The loader returns four channels as requested, but channels reports what the file holds, so
    // an RGB image arrives here with 3 and is rejected.
    if (channels == 4 && width > 0 && height > 0) {
        image.emplace();
        image->width = static_cast<uint32_t>(width);
        image->height = static_cast<uint32_t>(height);
        image->rgba.assign(pixels, pixels + size_t(width) * size_t(height) * 4);
    }
    // Frees the loader's buffer for accepted and rejected images alike; the result holds its own
    // copy.
    stbi_image_free(pixels);
    return image;
}

// Weighting by alpha keeps transparent texels from darkening edges. A block with one opaque texel
// of red 200 and 15 clear ones sums to r = 51000 and alpha = 255, giving red 200 with alpha 15. A
// size mismatch returns an empty 0 x 0 image.
RgbaImage downscale_logo(const RgbaImage& image)
{
    RgbaImage out;
    if (image.rgba.size() != uint64_t(image.width) * image.height * 4)
        return out;
    out.width = image.width / 4;
    out.height = image.height / 4;
    out.rgba.resize(size_t(out.width) * out.height * 4);
    for (uint32_t oy = 0; oy < out.height; ++oy) {
        for (uint32_t ox = 0; ox < out.width; ++ox) {
            // The sums fit easily: a colour reaches at most 16 * 255 * 255 = 1040400.
            uint32_t alpha = 0, r = 0, g = 0, b = 0;
            for (uint32_t dy = 0; dy < 4; ++dy) {
                const uint8_t* p = image.rgba.data() + (size_t(oy * 4 + dy) * image.width + ox * 4) * 4;
                for (uint32_t dx = 0; dx < 4; ++dx, p += 4) {
                    alpha += p[3];
                    r += p[0] * uint32_t(p[3]);
                    g += p[1] * uint32_t(p[3]);
                    b += p[2] * uint32_t(p[3]);
                }
            }
            uint8_t* o = out.rgba.data() + (size_t(oy) * out.width + ox) * 4;
            o[0] = static_cast<uint8_t>(alpha == 0 ? 0 : r / alpha);
            o[1] = static_cast<uint8_t>(alpha == 0 ? 0 : g / alpha);
            o[2] = static_cast<uint8_t>(alpha == 0 ? 0 : b / alpha);
            // Divides by all 16 texels, clear ones included, so partly covered blocks become
            // translucent.
            o[3] = static_cast<uint8_t>(alpha / 16);
        }
    }
    return out;
}

// Alpha stays as it is and each colour is scaled by it: 200 at alpha 128 becomes 100. A mismatched
// size gives an empty image.
ColorImage premultiplied_image(const RgbaImage& image)
{
    ColorImage out;
    if (image.rgba.size() != uint64_t(image.width) * image.height * 4)
        return out;
    out.width = image.width;
    out.height = image.height;
    out.pixels.resize(size_t(image.width) * image.height);
    for (size_t i = 0; i < out.pixels.size(); ++i) {
        const uint8_t* p = image.rgba.data() + i * 4;
        out.pixels[i] = pack_texel({static_cast<uint8_t>(mul255(p[0], p[3])), static_cast<uint8_t>(mul255(p[1], p[3])),
                                    static_cast<uint8_t>(mul255(p[2], p[3])), p[3]});
    }
    return out;
}

// Leaves the position unset, which makes update_textures insert or replace the whole entry.
ImageDelta logo_image_delta(const RgbaImage& downscaled)
{
    ImageDelta delta;
    delta.options.magnification = TextureFilter::Linear;
    delta.options.minification = TextureFilter::Linear;
    delta.options.wrap = TextureWrap::ClampToEdge;
    delta.image = premultiplied_image(downscaled);
    return delta;
}

} // namespace brelvane
