#include "window/textures.h"

// Not wired yet: bodies follow.
namespace brelvane {
void update_textures(TextureStore&, std::span<const std::pair<TextureKey, ImageDelta>>) {}
void free_textures(TextureStore&, std::span<const TextureKey>) {}
uint8_t coverage_to_alpha(float) { return 0; }
std::optional<RgbaImage> decode_logo(std::span<const uint8_t>) { return std::nullopt; }
RgbaImage downscale_logo(const RgbaImage&) { return {}; }
ColorImage premultiplied_image(const RgbaImage&) { return {}; }
ImageDelta logo_image_delta(const RgbaImage&) { return {}; }
} // namespace brelvane
