// The window's fonts: three faces built into the executable, baked into the
// UI library's atlas at the sizes the screens use, for the current pixels
// per point (so text stays crisp at any scale).
//
// Baking takes a good part of a second, so a baked atlas is kept per scale
// in the user's cache folder and used again while the digest of what it was
// made from (faces, sizes, glyph ranges, scale, the library's version)
// matches. Once baked, the atlas lets go of its copies of the faces.
#pragma once

#include <imgui.h>

#include <cstdint>
#include <filesystem>
#include <set>
#include <span>
#include <string_view>
#include <utility>

namespace brelvane {

enum class FontFace : uint8_t { Sans, Mono, Symbols };

// The face's TrueType bytes.
std::span<const unsigned char> font_face(FontFace face);
// A digest of the three faces' bytes, made by the build, so a start that
// finds its atlas in the cache never reads the faces.
std::string_view font_faces_digest();

// The sizes in points the views ask for. Every proportional size carries
// the symbol face as its fallback; the monospace size too.
inline constexpr float kHeadingSize = 19.6f;
inline constexpr float kBodySize = 14.0f;
inline constexpr float kSmallSize = 12.0f;
inline constexpr float kBadgeSize = 11.2f;
// The activity log's lines.
inline constexpr float kLogSize = 12.6f;
// The product name in the app bar and the sidebar's caption.
inline constexpr float kProductNameSize = 15.0f;
inline constexpr float kCaptionSize = 10.5f;
inline constexpr float kMonoSize = 12.0f;

struct BakedFont {
    float size;
    bool monospace;
};
// Every baked size; the first is the default font.
std::span<const BakedFont> baked_fonts();

enum class FontsPrepared : uint8_t { unchanged, baked, from_cache };

// Makes the atlas hold the window's fonts baked for `pixels_per_point`;
// does nothing when it already does. Call before the frame begins (a change
// clears and rebuilds the atlas; the texture upload notices the rebuild).
// With a `cache_dir`, the atlas is read from there when it was kept for
// these inputs, and kept there after a bake.
FontsPrepared prepare_fonts(ImFontAtlas& atlas, float pixels_per_point, const std::filesystem::path& cache_dir = {});

// The window's cache folder: "brelvane-desktop" in XDG_CACHE_HOME when that
// is an absolute path, else in HOME's ".cache"; empty when neither is set.
std::filesystem::path window_cache_dir();

// The font of `size` points (the nearest baked size) in the family.
ImFont* ui_font(float size, bool monospace = false);

// Pushes the font of `size` points (the nearest baked size). Pop with
// ImGui::PopFont.
void push_font(float size, bool monospace = false);

// While set, every size `ui_font` is asked for (points, monospace) is added
// to `log`; for the tests that hold the views' sizes against the baked ones.
void record_font_requests(std::set<std::pair<float, bool>>* log);

}  // namespace brelvane
