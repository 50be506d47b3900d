/*
 * Decodes a PNG and shrinks it with a box filter: each output pixel averages the block of source
 * pixels it covers, and the result is written as alpha, red, green, blue bytes. Input that cannot
 * be used gives an empty list.
 */
#include "app/tray_icon.h"

#include <stb_image.h>

#include <algorithm>
#include <climits>
#include <memory>

namespace brelvane {

std::vector<TrayPixmap> tray_icon_pixmap(std::span<const uint8_t> png)
{
    // The decoder takes the length as an int, so a larger size could not be passed on intact.
    if (png.empty() || png.size() > static_cast<size_t>(INT_MAX))
        return {};
    int width = 0;
    int height = 0;
    int channels = 0;
    // The decoder expands palettes and low bit depths to 8 bits a channel and
    // strips 16-bit channels to 8 bits.
    std::unique_ptr<stbi_uc, void (*)(void*)> pixels(
        stbi_load_from_memory(png.data(), static_cast<int>(png.size()), &width, &height, &channels, 0),
        stbi_image_free);
    if (!pixels || width <= 0 || height <= 0 || channels < 1 || channels > 4)
        return {};

    const uint64_t w = static_cast<uint64_t>(width);
    const uint64_t h = static_cast<uint64_t>(height);
    const uint64_t size = kTrayIconSize;
    TrayPixmap pixmap { .width = kTrayIconSize, .height = kTrayIconSize, .argb = {} };
    pixmap.argb.reserve(size * size * 4);
    for (uint64_t oy = 0; oy < size; ++oy) {
        const uint64_t y0 = oy * h / size;
        // Source rows from `y0` up to, not including, `y1`. At height 44, row 1 covers 2 and 3. At
        // height 11, rows 0 and 1 both take source row 0, as `max` keeps the box from being empty.
        const uint64_t y1 = std::max((oy + 1) * h / size, y0 + 1);
        for (uint64_t ox = 0; ox < size; ++ox) {
            const uint64_t x0 = ox * w / size;
            const uint64_t x1 = std::max((ox + 1) * w / size, x0 + 1);
            // 64-bit sums: a box of a large image holds far more than the
            // 66051 opaque white pixels a 32-bit colour sum can take.
            uint64_t red = 0, green = 0, blue = 0, alpha = 0, count = 0;
            for (uint64_t y = y0; y < y1; ++y) {
                const stbi_uc* row = pixels.get() + (y * w) * static_cast<uint64_t>(channels);
                for (uint64_t x = x0; x < x1; ++x) {
                    const stbi_uc* p = row + x * static_cast<uint64_t>(channels);
                    // Grey images have one colour channel, used for all three; without an alpha
                    // channel a pixel counts as opaque.
                    uint64_t r = p[0], g = p[0], b = p[0], a = 255;
                    if (channels == 2) {
                        a = p[1];
                    } else if (channels >= 3) {
                        g = p[1];
                        b = p[2];
                        if (channels == 4)
                            a = p[3];
                    }
                    red += a * r;
                    green += a * g;
                    blue += a * b;
                    alpha += a;
                    ++count;
                }
            }
            // A fully transparent box has no weight to divide by.
            if (alpha == 0) {
                pixmap.argb.insert(pixmap.argb.end(), { 0, 0, 0, 0 });
                continue;
            }
            // One opaque red and one transparent pixel give alpha 255 / 2 = 127, but red 65025 /
            // 255 = 255.
            pixmap.argb.push_back(static_cast<uint8_t>(alpha / count));
            pixmap.argb.push_back(static_cast<uint8_t>(red / alpha));
            pixmap.argb.push_back(static_cast<uint8_t>(green / alpha));
            pixmap.argb.push_back(static_cast<uint8_t>(blue / alpha));
        }
    }
    std::vector<TrayPixmap> list;
    list.push_back(std::move(pixmap));
    return list;
}

}  // namespace brelvane
