// PNG images made in a test, for the icon code to decode.
#pragma once

#include <stb_image_write.h>

#include <cstdint>
#include <string>
#include <vector>

namespace brelvane::testing {

// `pixels` holds `channels` bytes a pixel (1 grey, 2 grey and alpha, 3 RGB,
// 4 RGBA), rows from the top.
inline std::string png_of(int width, int height, int channels, const std::vector<uint8_t>& pixels)
{
    std::string png;
    stbi_write_png_to_func(
        [](void* context, void* data, int size) {
            static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<size_t>(size));
        },
        &png, width, height, channels, pixels.data(), width * channels);
    return png;
}

}  // namespace brelvane::testing
