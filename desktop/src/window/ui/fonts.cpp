#include "window/ui/fonts.h"

#include <array>
#include <cmath>
#include <mutex>
#include <vector>

namespace brelvane {
namespace {

// Latin with its first extension, the general punctuation ("…", dashes,
// quotes) and the euro sign from the text faces.
constexpr ImWchar kTextRanges[] = {0x0020, 0x017F, 0x2000, 0x206F, 0x20AC, 0x20AC, 0};
// Arrows, technical signs, shapes, symbols and dingbats from the symbol face
// (the UI's characters are 16-bit: nothing above U+FFFF).
constexpr ImWchar kSymbolRanges[] = {0x2190, 0x21FF, 0x2300, 0x23FF, 0x25A0, 0x27BF, 0};

// The first is the default font.
constexpr std::array<BakedFont, 8> kFonts {{
    {kBodySize, false},
    {kHeadingSize, false},
    {kSmallSize, false},
    {kBadgeSize, false},
    {kLogSize, false},
    {kProductNameSize, false},
    {kCaptionSize, false},
    {kMonoSize, true},
}};

struct Baked {
    ImFontAtlas* atlas = nullptr;
    float pixels_per_point = 0;
    std::array<ImFont*, kFonts.size()> fonts {};
};

std::mutex baked_mutex;
std::vector<Baked> baked;
std::set<std::pair<float, bool>>* request_log = nullptr;

Baked* find_baked(ImFontAtlas* atlas)
{
    for (Baked& entry : baked)
        if (entry.atlas == atlas)
            return &entry;
    return nullptr;
}

// The entry still describes the atlas (an atlas at the same address may be a
// new one).
bool still_baked(const Baked& entry, const ImFontAtlas& atlas)
{
    return atlas.IsBuilt() && atlas.Fonts.Size == static_cast<int>(kFonts.size())
        && atlas.Fonts[0] == entry.fonts[0];
}

ImFont* add_font(ImFontAtlas& atlas, const BakedFont& face, float pixels_per_point)
{
    float pixels = face.size * pixels_per_point;
    auto text = font_face(face.monospace ? FontFace::Mono : FontFace::Sans);
    ImFontConfig config;
    config.FontDataOwnedByAtlas = false;
    config.OversampleH = pixels_per_point >= 2 ? 1 : 2;
    config.OversampleV = 1;
    ImFont* font = atlas.AddFontFromMemoryTTF(const_cast<unsigned char*>(text.data()), static_cast<int>(text.size()),
        pixels, &config, kTextRanges);
    auto symbols = font_face(FontFace::Symbols);
    ImFontConfig merge;
    merge.FontDataOwnedByAtlas = false;
    merge.MergeMode = true;
    merge.OversampleH = 1;
    merge.OversampleV = 1;
    atlas.AddFontFromMemoryTTF(const_cast<unsigned char*>(symbols.data()), static_cast<int>(symbols.size()), pixels,
        &merge, kSymbolRanges);
    return font;
}

}  // namespace

std::span<const BakedFont> baked_fonts() { return kFonts; }

void prepare_fonts(ImFontAtlas& atlas, float pixels_per_point)
{
    if (!(pixels_per_point > 0) || !std::isfinite(pixels_per_point))
        pixels_per_point = 1;
    std::lock_guard lock(baked_mutex);
    Baked* entry = find_baked(&atlas);
    if (entry && entry->pixels_per_point == pixels_per_point && still_baked(*entry, atlas))
        return;
    if (!entry) {
        baked.push_back(Baked {&atlas});
        entry = &baked.back();
    }
    atlas.Clear();
    atlas.Flags |= ImFontAtlasFlags_NoPowerOfTwoHeight;
    atlas.TexGlyphPadding = 1;
    for (size_t i = 0; i < kFonts.size(); ++i)
        entry->fonts[i] = add_font(atlas, kFonts[i], pixels_per_point);
    atlas.Build();
    // Glyphs were baked in pixels; the UI measures in points.
    for (ImFont* font : entry->fonts)
        font->Scale = 1.0f / pixels_per_point;
    entry->pixels_per_point = pixels_per_point;
}

ImFont* ui_font(float size, bool monospace)
{
    ImFontAtlas* atlas = ImGui::GetIO().Fonts;
    std::lock_guard lock(baked_mutex);
    if (request_log)
        request_log->emplace(size, monospace);
    Baked* entry = find_baked(atlas);
    if (!entry || !still_baked(*entry, *atlas))
        return ImGui::GetFont();
    ImFont* best = nullptr;
    float best_distance = 0;
    for (size_t i = 0; i < kFonts.size(); ++i) {
        if (kFonts[i].monospace != monospace)
            continue;
        float distance = std::fabs(kFonts[i].size - size);
        if (!best || distance < best_distance) {
            best = entry->fonts[i];
            best_distance = distance;
        }
    }
    return best ? best : ImGui::GetFont();
}

void push_font(float size, bool monospace) { ImGui::PushFont(ui_font(size, monospace)); }

void record_font_requests(std::set<std::pair<float, bool>>* log)
{
    std::lock_guard lock(baked_mutex);
    request_log = log;
}

}  // namespace brelvane
