#include "window/raster.h"

// Not wired yet: bodies follow.
namespace brelvane {
bool FrameBuffer::usable() const { return false; }
size_t TextureKeyHash::operator()(const TextureKey& key) const noexcept { return std::hash<uint64_t>{}(key.id * 2 + (key.kind == TextureKey::Kind::User)); }
bool Texture::usable() const { return false; }
const Texture* TextureStore::find(const TextureKey&) const { return nullptr; }
Texture* TextureStore::find(const TextureKey&) { return nullptr; }
void TextureStore::set(const TextureKey&, Texture) {}
void TextureStore::remove(const TextureKey&) {}
void MeshList::clear() {}
void clear_frame(FrameBuffer&, uint32_t) {}
void rasterize_meshes(FrameBuffer&, std::span<const ClippedMesh>, float, const TextureStore&) {}
void rasterize_meshes_reference(FrameBuffer&, std::span<const ClippedMesh>, float, const TextureStore&) {}
Rgba8 sample_texture(const Texture*, float, float) { return {255, 255, 255, 255}; }
std::vector<uint32_t> framebuffer_to_rgba(const FrameBuffer&) { return {}; }
uint32_t pack_texel(Rgba8) { return 0; }
Rgba8 unpack_texel(uint32_t) { return {}; }
} // namespace brelvane
