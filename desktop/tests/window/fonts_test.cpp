// The window's text: the baked atlas kept in the cache folder gives the
// fonts a bake gives, a damaged or foreign one is baked again, a bake lets
// go of the faces, and strong text is visibly heavier than plain text in a
// real window on SDL's offscreen driver.
#include "test_support.h"
#include "window/ui/fonts.h"
#include "window_driver.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

namespace brelvane {
namespace {

namespace fs = std::filesystem;
using testing::mode_of;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// The files kept in the cache folder for a scale ("1", "1.25"), by name.
std::vector<std::string> kept_files(const fs::path& dir, const std::string& scale)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        std::string name = entry.path().filename().string();
        std::string_view rest = name;
        if (rest.starts_with("font-atlas-" + scale)) {
            rest.remove_prefix(11 + scale.size());
            if (rest.starts_with("-") || rest.starts_with(".bin"))
                names.push_back(name);
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The one file kept for the scale; empty when there is none or more.
fs::path kept_file(const fs::path& dir, const std::string& scale)
{
    auto names = kept_files(dir, scale);
    return names.size() == 1 ? dir / names[0] : fs::path();
}

// Bytes this process has read through system calls so far.
uint64_t bytes_read()
{
    std::string io = testing::read_proc("/proc/self/io");
    auto at = io.find("rchar: ");
    return at == std::string::npos ? 0 : std::stoull(io.substr(at + 7));
}

void expect_same_glyph(const ImFontGlyph* a, const ImFontGlyph* b, unsigned c)
{
    ASSERT_EQ(a == nullptr, b == nullptr) << "U+" << std::hex << c;
    if (!a)
        return;
    EXPECT_TRUE(a->Codepoint == b->Codepoint && a->Visible == b->Visible && a->Colored == b->Colored
        && a->AdvanceX == b->AdvanceX && a->X0 == b->X0 && a->Y0 == b->Y0 && a->X1 == b->X1 && a->Y1 == b->Y1
        && a->U0 == b->U0 && a->V0 == b->V0 && a->U1 == b->U1 && a->V1 == b->V1)
        << "U+" << std::hex << c;
}

// Everything the UI reads from an atlas and its fonts.
void expect_same_atlas(const ImFontAtlas& a, const ImFontAtlas& b)
{
    ASSERT_EQ(a.TexWidth, b.TexWidth);
    ASSERT_EQ(a.TexHeight, b.TexHeight);
    ASSERT_TRUE(a.TexPixelsAlpha8 && b.TexPixelsAlpha8);
    EXPECT_EQ(std::memcmp(a.TexPixelsAlpha8, b.TexPixelsAlpha8, size_t(a.TexWidth) * size_t(a.TexHeight)), 0);
    EXPECT_TRUE(a.TexUvWhitePixel.x == b.TexUvWhitePixel.x && a.TexUvWhitePixel.y == b.TexUvWhitePixel.y);
    EXPECT_EQ(std::memcmp(a.TexUvLines, b.TexUvLines, sizeof a.TexUvLines), 0);
    ASSERT_EQ(a.Fonts.Size, b.Fonts.Size);
    for (int i = 0; i < a.Fonts.Size; ++i) {
        SCOPED_TRACE(i);
        const ImFont& fa = *a.Fonts[i];
        const ImFont& fb = *b.Fonts[i];
        EXPECT_EQ(fa.FontSize, fb.FontSize);
        EXPECT_EQ(fa.Scale, fb.Scale);
        EXPECT_EQ(fa.Ascent, fb.Ascent);
        EXPECT_EQ(fa.Descent, fb.Descent);
        EXPECT_EQ(fa.FallbackChar, fb.FallbackChar);
        EXPECT_EQ(fa.EllipsisChar, fb.EllipsisChar);
        EXPECT_EQ(fa.DotChar, fb.DotChar);
        EXPECT_EQ(fa.FallbackAdvanceX, fb.FallbackAdvanceX);
        EXPECT_EQ(fa.Glyphs.Size, fb.Glyphs.Size);
        for (unsigned c = 0; c <= 0xFFFF; ++c) {
            expect_same_glyph(fa.FindGlyph(ImWchar(c)), fb.FindGlyph(ImWchar(c)), c);
            ASSERT_EQ(fa.GetCharAdvance(ImWchar(c)), fb.GetCharAdvance(ImWchar(c))) << "U+" << std::hex << c;
        }
    }
}

TEST(FontCache, AnAtlasReadFromTheCacheIsTheAtlasABakeMakes)
{
    TempDir cache;
    for (float ppp : {1.0f, 2.0f}) {
        SCOPED_TRACE(ppp);
        ImFontAtlas baked, kept;
        ASSERT_EQ(prepare_fonts(baked, ppp, cache.path()), FontsPrepared::baked);
        ASSERT_EQ(prepare_fonts(kept, ppp, cache.path()), FontsPrepared::from_cache);
        EXPECT_TRUE(kept.IsBuilt());
        expect_same_atlas(baked, kept);
        EXPECT_EQ(prepare_fonts(kept, ppp, cache.path()), FontsPrepared::unchanged);
    }
    // One file per scale, private to the user.
    ASSERT_FALSE(kept_file(cache.path(), "1").empty());
    EXPECT_FALSE(kept_file(cache.path(), "2").empty());
    EXPECT_EQ(mode_of(kept_file(cache.path(), "1")), 0600);
}

// The atlas holds a copy of the faces for each size it bakes (the symbol
// face alone is 3 MB); once baked it needs none of them.
TEST(FontCache, ABakedAtlasLetsGoOfTheFaces)
{
    ImFontAtlas atlas;
    ASSERT_EQ(prepare_fonts(atlas, 1.0f), FontsPrepared::baked);
    EXPECT_TRUE(atlas.IsBuilt());
    EXPECT_EQ(atlas.ConfigData.Size, 0);
    for (const ImFont* font : atlas.Fonts)
        EXPECT_EQ(font->ConfigData, nullptr);
}

TEST(FontCache, AKeptAtlasThatIsDamagedOrMadeFromOtherInputsIsBakedAgainAndReplaced)
{
    TempDir cache;
    {
        ImFontAtlas first, other_scale;
        ASSERT_EQ(prepare_fonts(first, 1.0f, cache.path()), FontsPrepared::baked);
        ASSERT_EQ(prepare_fonts(other_scale, 2.0f, cache.path()), FontsPrepared::baked);
    }
    const fs::path file = kept_file(cache.path(), "1");
    ASSERT_FALSE(file.empty());
    const std::string good = read_text(file);
    const std::string of_scale_2 = read_text(kept_file(cache.path(), "2"));
    ASSERT_GT(good.size(), 1000u);

    const struct {
        const char* what;
        std::function<std::string()> content;
    } cases[] = {
        {"empty", [] { return std::string(); }},
        {"cut short", [&] { return good.substr(0, good.size() / 2); }},
        {"one coverage byte changed", [&] {
             std::string s = good;
             s[s.size() - 7] ^= 0x40;
             return s;
         }},
        {"the atlas of another scale", [&] { return of_scale_2; }},
        {"not an atlas", [] { return std::string("brelvane-desktop font atlas 1\nnot an atlas\n"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_text(file, c.content());
        ImFontAtlas atlas;
        EXPECT_EQ(prepare_fonts(atlas, 1.0f, cache.path()), FontsPrepared::baked);
        EXPECT_TRUE(atlas.IsBuilt());
        EXPECT_EQ(atlas.Fonts.Size, static_cast<int>(baked_fonts().size()));
        EXPECT_TRUE(read_text(file) == good) << "the file is replaced by the new bake";
    }

    // A cache folder that cannot be made only costs the bake.
    const fs::path not_a_folder = cache.path() / "plain-file";
    write_text(not_a_folder, "x");
    for (int start = 0; start < 2; ++start) {
        ImFontAtlas atlas;
        EXPECT_EQ(prepare_fonts(atlas, 1.0f, not_a_folder / "cache"), FontsPrepared::baked);
        EXPECT_TRUE(atlas.IsBuilt());
    }
}

// A file in the kept atlas's place that is larger than any atlas is not
// read (400 MB of it once cost 428 MB and three seconds at a start).
TEST(FontCache, AFileLargerThanAnyAtlasIsBakedOverUnread)
{
    TempDir cache;
    {
        ImFontAtlas first;
        ASSERT_EQ(prepare_fonts(first, 1.0f, cache.path()), FontsPrepared::baked);
    }
    const fs::path file = kept_file(cache.path(), "1");
    ASSERT_FALSE(file.empty());
    const std::string good = read_text(file);
    // Its own start and 400 MB of zeros after it, taking no disk space.
    fs::resize_file(file, 400u << 20);
    const uint64_t before = bytes_read();
    ImFontAtlas atlas;
    EXPECT_EQ(prepare_fonts(atlas, 1.0f, cache.path()), FontsPrepared::baked);
    EXPECT_LT(bytes_read() - before, 1u << 20);
    EXPECT_TRUE(atlas.IsBuilt());
    EXPECT_TRUE(read_text(file) == good) << "the file is replaced by the new bake";
}

// Writing a scale's atlas removes what other versions, other inputs and
// writers that never finished left for that scale; other scales stay.
TEST(FontCache, WritingAnAtlasLeavesOneFilePerScale)
{
    TempDir cache;
    const std::vector<std::string> others_of_scale_1 {"font-atlas-1.bin", "font-atlas-1-0123456789abcdef.bin",
        "font-atlas-1-0123456789abcdef.bin.4242.tmp"};
    const std::vector<std::string> kept {"font-atlas-1.25-0123456789abcdef.bin", "font-atlas-10.bin", "notes"};
    for (const auto& name : others_of_scale_1)
        write_text(cache.path() / name, "brelvane-desktop font atlas 0\n");
    for (const auto& name : kept)
        write_text(cache.path() / name, "x");
    ImFontAtlas atlas;
    ASSERT_EQ(prepare_fonts(atlas, 1.0f, cache.path()), FontsPrepared::baked);
    auto scale_1 = kept_files(cache.path(), "1");
    ASSERT_EQ(scale_1.size(), 1u) << ::testing::PrintToString(scale_1);
    EXPECT_EQ(std::count(others_of_scale_1.begin(), others_of_scale_1.end(), scale_1[0]), 0);
    for (const auto& name : kept)
        EXPECT_TRUE(fs::exists(cache.path() / name)) << name;
    ImFontAtlas again;
    EXPECT_EQ(prepare_fonts(again, 1.0f, cache.path()), FontsPrepared::from_cache);
}

TEST(FontCache, TheCacheFolderFollowsTheEnvironment)
{
    const struct {
        const char* xdg;
        const char* home;
        const char* folder;
    } cases[] = {
        {"/x/cache", "/home/u", "/x/cache/brelvane-desktop"},
        {"relative/cache", "/home/u", "/home/u/.cache/brelvane-desktop"},
        {"", "/home/u", "/home/u/.cache/brelvane-desktop"},
        {nullptr, "/home/u", "/home/u/.cache/brelvane-desktop"},
        {nullptr, "", ""},
        {nullptr, nullptr, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.xdg ? c.xdg : "(unset)") + " " + (c.home ? c.home : "(unset)"));
        testing::ScopedEnv xdg("XDG_CACHE_HOME", c.xdg ? std::optional<std::string>(c.xdg) : std::nullopt);
        testing::ScopedEnv home("HOME", c.home ? std::optional<std::string>(c.home) : std::nullopt);
        EXPECT_EQ(window_cache_dir(), fs::path(c.folder));
    }
}

// --- text weight in a real window ---

class TextWeightTest : public WindowDriverTest {};

// Black text on white: each pixel's darkness is the text's alpha there.
uint32_t darkness(const ScreenshotImage& image, size_t i) { return 255 - (image.pixels[i] & 0xFF); }

double ink(const ScreenshotImage& image)
{
    double total = 0;
    for (size_t i = 0; i < image.pixels.size(); ++i)
        total += darkness(image, i) / 255.0;
    return total;
}

TEST_F(TextWeightTest, StrongTextIsClearlyHeavierThanPlainAtEveryScale)
{
    constexpr std::string_view text = "Brelvane Desktop keeps your agents ready";
    for (float scale : {1.0f, 2.0f}) {
        SCOPED_TRACE(scale);
        TearDown();
        SetUp();
        bool strong = false;
        scene = [&] {
            ImGui::SetCursorScreenPos(ImVec2(20, 20));
            if (strong)
                strong_label(text, 0x000000, kBodySize);
            else
                colored_label(text, 0x000000, kBodySize);
        };
        create(scale);
        frames(2);
        auto plain = screenshot();
        strong = true;
        frames(2);
        auto bold = screenshot();
        ASSERT_TRUE(plain && bold);
        ASSERT_EQ(plain->pixels.size(), bold->pixels.size());
        ASSERT_GT(ink(*plain), 0);
        EXPECT_GT(ink(*bold), ink(*plain) * 1.25) << ink(*plain) << " " << ink(*bold);
        // The second copy lies half a point to the right, so the strong
        // text inks pixels that the plain one leaves (nearly) white; a copy
        // on the same pixels would at most double their faint ink.
        size_t inked = 0, spread = 0;
        for (size_t i = 0; i < plain->pixels.size(); ++i) {
            inked += darkness(*plain, i) > 40;
            spread += darkness(*plain, i) <= 16 && darkness(*bold, i) > 40;
        }
        EXPECT_GT(spread, inked / 10) << inked << " " << spread;
    }
}

}  // namespace
}  // namespace brelvane
