// The tray icon's pixmap: the program's PNG icon scaled down to the 22 by 22
// ARGB32 image (bytes alpha, red, green, blue per pixel, rows from the top)
// that tray hosts draw.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace brelvane {

struct TrayPixmap {
    int32_t width = 0;
    int32_t height = 0;
    std::vector<uint8_t> argb;
    bool operator==(const TrayPixmap&) const = default;
};

inline constexpr int32_t kTrayIconSize = 22;

// One 22 by 22 pixmap of the PNG, or none when it cannot be decoded. Colour
// is averaged with alpha weights, so transparent pixels do not darken the
// edges; coverage is averaged plainly.
std::vector<TrayPixmap> tray_icon_pixmap(std::span<const uint8_t> png);

}  // namespace brelvane
