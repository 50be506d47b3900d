#include "window/imgui_meshes.h"

// Not wired yet: bodies follow.
namespace brelvane {
ImTextureID imgui_texture_id(TextureKey) { return nullptr; }
TextureKey texture_key_of(ImTextureID) { return {}; }
void build_meshes(const ImDrawData&, MeshList& out) { out.clear(); }
void FontAtlasUploader::collect(ImFontAtlas&, TextureDelta&) {}
} // namespace brelvane
