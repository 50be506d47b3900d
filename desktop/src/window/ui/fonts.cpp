#include "window/ui/fonts.h"

#include "base/digest.h"
#include "base/files.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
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

int text_oversampling(float pixels_per_point) { return pixels_per_point >= 2 ? 1 : 2; }

void add_font(ImFontAtlas& atlas, const BakedFont& face, float pixels_per_point)
{
    float pixels = face.size * pixels_per_point;
    auto text = font_face(face.monospace ? FontFace::Mono : FontFace::Sans);
    ImFontConfig config;
    config.FontDataOwnedByAtlas = false;
    config.OversampleH = text_oversampling(pixels_per_point);
    config.OversampleV = 1;
    atlas.AddFontFromMemoryTTF(const_cast<unsigned char*>(text.data()), static_cast<int>(text.size()), pixels,
        &config, kTextRanges);
    auto symbols = font_face(FontFace::Symbols);
    ImFontConfig merge;
    merge.FontDataOwnedByAtlas = false;
    merge.MergeMode = true;
    merge.OversampleH = 1;
    merge.OversampleV = 1;
    atlas.AddFontFromMemoryTTF(const_cast<unsigned char*>(symbols.data()), static_cast<int>(symbols.size()), pixels,
        &merge, kSymbolRanges);
}

void bake(ImFontAtlas& atlas, float pixels_per_point)
{
    atlas.Flags |= ImFontAtlasFlags_NoPowerOfTwoHeight;
    atlas.TexGlyphPadding = 1;
    for (const BakedFont& font : kFonts)
        add_font(atlas, font, pixels_per_point);
    atlas.Build();
}

// --- the kept atlas ---
//
// A file per scale: a magic line, the digest of the inputs, the digest of the
// rest, then the atlas (texture size and coordinates of its white pixel and
// line shapes, each font's metrics and glyphs, the coverage bytes) in this
// machine's byte order. A file that is short, damaged or made from other
// inputs is baked anew and replaced. Its name carries the scale and the
// start of the inputs' digest, so a start of another version never opens
// it; writing one removes the scale's others.

// Its number changes with the file's layout, and with any change of the bake
// that `inputs_digest` does not name.
constexpr std::string_view kCacheMagic = "brelvane-desktop font atlas 1\n";
constexpr size_t kDigestSize = 64;

std::string inputs_digest(float pixels_per_point)
{
    std::string inputs = fmt::format("{}ui {}\nfaces {}\nscale {}\npadding 1\noversampling {}\n", kCacheMagic,
        IMGUI_VERSION_NUM, font_faces_digest(), pixels_per_point, text_oversampling(pixels_per_point));
    for (const BakedFont& font : kFonts)
        inputs += fmt::format("font {} {}\n", font.size, font.monospace ? "mono" : "sans");
    for (const ImWchar* ranges : {kTextRanges, kSymbolRanges}) {
        inputs += "ranges";
        for (const ImWchar* r = ranges; *r != 0; ++r)
            inputs += fmt::format(" {:x}", *r);
        inputs += "\n";
    }
    return short_sha256_hex(inputs, kDigestSize);
}

std::string cache_prefix(float pixels_per_point) { return fmt::format("font-atlas-{}", pixels_per_point); }

std::filesystem::path cache_file(const std::filesystem::path& dir, float pixels_per_point, std::string_view inputs)
{
    return dir / fmt::format("{}-{}.bin", cache_prefix(pixels_per_point), inputs.substr(0, 16));
}

// Whether a file of the cache folder was kept for the scale of `prefix`, by
// any version: the prefix, then "-" or ".bin" (earlier names had no digest),
// temporaries of writers that never finished included. The scale's text
// never holds a "-" after its first digit, so "font-atlas-1" does not take
// "font-atlas-1.25-…".
bool kept_for_scale(std::string_view name, std::string_view prefix)
{
    if (!name.starts_with(prefix))
        return false;
    name.remove_prefix(prefix.size());
    return name.starts_with("-") || name.starts_with(".bin");
}

void remove_other_files_of_scale(const std::filesystem::path& kept, float pixels_per_point)
{
    const std::string prefix = cache_prefix(pixels_per_point);
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(kept.parent_path(), ec)) {
        const std::string name = entry.path().filename().string();
        if (name != kept.filename().string() && kept_for_scale(name, prefix))
            std::filesystem::remove(entry.path(), ec);
    }
}

// The most glyphs a font of the atlas holds: one per character of its
// ranges, and the tab the library adds.
constexpr size_t max_glyphs_per_font()
{
    size_t count = 1;
    for (const ImWchar* ranges : {kTextRanges, kSymbolRanges})
        for (const ImWchar* r = ranges; *r != 0; r += 2)
            count += static_cast<size_t>(r[1] - r[0]) + 1;
    return count;
}

// The largest file kept for a scale. The coverage bytes grow with the square
// of the scale: about 0.95 MB at 1 (and fewer below: the glyphs only get
// smaller), 2.7 MB at 2, 38 MB at 8; the bound leaves twice that and more.
// An atlas beyond it is not kept, so a larger file was never one of ours and
// is not read.
size_t max_cache_file_size(float pixels_per_point)
{
    constexpr size_t kHead = kCacheMagic.size() + 2 * kDigestSize;
    constexpr size_t kTexture = 2 * 4 + 2 * 8 + (IM_DRAWLIST_TEX_LINES_WIDTH_MAX + 1) * 16 + 4;
    constexpr size_t kGlyph = 4 + 2 + 9 * 4;
    constexpr size_t kFont = 3 * 4 + 3 * 2 + 4 + max_glyphs_per_font() * kGlyph;
    const double scale = std::max(1.0, static_cast<double>(pixels_per_point));
    const double coverage = 2.0 * 1024 * 1024 * scale * scale;
    return kHead + kTexture + kFonts.size() * kFont + static_cast<size_t>(std::min(coverage, 1e15));
}

class Writer {
public:
    template <class T>
    void put(T value)
    {
        out.append(reinterpret_cast<const char*>(&value), sizeof value);
    }
    std::string out;
};

class Reader {
public:
    explicit Reader(std::string_view in) : m_in(in) {}
    template <class T>
    T get()
    {
        T value {};
        if (m_in.size() < sizeof value) {
            m_ok = false;
            return value;
        }
        std::memcpy(&value, m_in.data(), sizeof value);
        m_in.remove_prefix(sizeof value);
        return value;
    }
    std::string_view take(size_t n)
    {
        if (m_in.size() < n) {
            m_ok = false;
            return {};
        }
        std::string_view part = m_in.substr(0, n);
        m_in.remove_prefix(n);
        return part;
    }
    bool ok() const { return m_ok; }
    bool at_end() const { return m_in.empty(); }

private:
    std::string_view m_in;
    bool m_ok = true;
};

void put_vec(Writer& w, ImVec2 v)
{
    w.put(v.x);
    w.put(v.y);
}

ImVec2 get_vec(Reader& r)
{
    float x = r.get<float>();
    return ImVec2(x, r.get<float>());
}

std::string atlas_bytes(const ImFontAtlas& atlas)
{
    Writer w;
    w.put<uint32_t>(static_cast<uint32_t>(atlas.TexWidth));
    w.put<uint32_t>(static_cast<uint32_t>(atlas.TexHeight));
    put_vec(w, atlas.TexUvScale);
    put_vec(w, atlas.TexUvWhitePixel);
    for (const ImVec4& line : atlas.TexUvLines) {
        put_vec(w, ImVec2(line.x, line.y));
        put_vec(w, ImVec2(line.z, line.w));
    }
    w.put<uint32_t>(static_cast<uint32_t>(atlas.Fonts.Size));
    for (const ImFont* font : atlas.Fonts) {
        w.put(font->FontSize);
        w.put(font->Ascent);
        w.put(font->Descent);
        w.put<uint16_t>(font->FallbackChar);
        w.put<uint16_t>(font->EllipsisChar);
        w.put<uint16_t>(font->DotChar);
        w.put<uint32_t>(static_cast<uint32_t>(font->Glyphs.Size));
        for (const ImFontGlyph& glyph : font->Glyphs) {
            w.put<uint32_t>(glyph.Codepoint);
            w.put<uint8_t>(static_cast<uint8_t>(glyph.Colored));
            w.put<uint8_t>(static_cast<uint8_t>(glyph.Visible));
            for (float value : {glyph.AdvanceX, glyph.X0, glyph.Y0, glyph.X1, glyph.Y1, glyph.U0, glyph.V0, glyph.U1,
                     glyph.V1})
                w.put(value);
        }
    }
    w.out.append(reinterpret_cast<const char*>(atlas.TexPixelsAlpha8), size_t(atlas.TexWidth) * size_t(atlas.TexHeight));
    return std::move(w.out);
}

// Fills the cleared atlas from the kept bytes; false (the atlas cleared
// again) when they do not describe an atlas of the window's fonts.
bool restore_atlas(ImFontAtlas& atlas, std::string_view bytes)
{
    Reader r(bytes);
    const uint32_t width = r.get<uint32_t>();
    const uint32_t height = r.get<uint32_t>();
    const ImVec2 uv_scale = get_vec(r);
    const ImVec2 white = get_vec(r);
    std::array<ImVec4, IM_DRAWLIST_TEX_LINES_WIDTH_MAX + 1> lines;
    for (ImVec4& line : lines) {
        ImVec2 a = get_vec(r), b = get_vec(r);
        line = ImVec4(a.x, a.y, b.x, b.y);
    }
    if (r.get<uint32_t>() != kFonts.size() || width == 0 || height == 0 || width > 16384 || height > 16384)
        return false;
    bool glyphs_ok = true;
    for (size_t i = 0; i < kFonts.size() && r.ok() && glyphs_ok; ++i) {
        ImFont* font = IM_NEW(ImFont);
        atlas.Fonts.push_back(font);
        font->ContainerAtlas = &atlas;
        font->FontSize = r.get<float>();
        font->Ascent = r.get<float>();
        font->Descent = r.get<float>();
        font->FallbackChar = r.get<uint16_t>();
        font->EllipsisChar = r.get<uint16_t>();
        font->DotChar = r.get<uint16_t>();
        const uint32_t count = r.get<uint32_t>();
        if (count == 0 || count > 0x10000) {
            glyphs_ok = false;
            break;
        }
        font->Glyphs.resize(static_cast<int>(count));
        for (ImFontGlyph& glyph : font->Glyphs) {
            const uint32_t codepoint = r.get<uint32_t>();
            glyphs_ok = glyphs_ok && codepoint <= 0xFFFF;
            glyph.Codepoint = codepoint & 0xFFFF;
            glyph.Colored = r.get<uint8_t>() != 0;
            glyph.Visible = r.get<uint8_t>() != 0;
            for (float* value : {&glyph.AdvanceX, &glyph.X0, &glyph.Y0, &glyph.X1, &glyph.Y1, &glyph.U0, &glyph.V0,
                     &glyph.U1, &glyph.V1})
                *value = r.get<float>();
        }
    }
    std::string_view pixels = r.take(size_t(width) * height);
    if (!r.ok() || !r.at_end() || !glyphs_ok) {
        atlas.Clear();
        return false;
    }
    for (ImFont* font : atlas.Fonts)
        font->BuildLookupTable();
    atlas.TexWidth = static_cast<int>(width);
    atlas.TexHeight = static_cast<int>(height);
    atlas.TexUvScale = uv_scale;
    atlas.TexUvWhitePixel = white;
    std::copy(lines.begin(), lines.end(), atlas.TexUvLines);
    atlas.TexPixelsAlpha8 = static_cast<unsigned char*>(IM_ALLOC(pixels.size()));
    std::memcpy(atlas.TexPixelsAlpha8, pixels.data(), pixels.size());
    atlas.TexPixelsUseColors = false;
    atlas.TexReady = true;
    return true;
}

bool load_atlas(ImFontAtlas& atlas, const std::filesystem::path& file, std::string_view inputs, size_t limit)
{
    auto content = read_file(file, limit);
    if (!content)
        return false;
    std::string_view bytes = *content;
    if (!bytes.starts_with(kCacheMagic))
        return false;
    bytes.remove_prefix(kCacheMagic.size());
    if (bytes.size() < 2 * kDigestSize || bytes.substr(0, kDigestSize) != inputs)
        return false;
    std::string_view kept_digest = bytes.substr(kDigestSize, kDigestSize);
    bytes.remove_prefix(2 * kDigestSize);
    if (short_sha256_hex(bytes, kDigestSize) != kept_digest)
        return false;
    return restore_atlas(atlas, bytes);
}

// A cache needs no flush to disk: a file cut short by a crash fails its
// digest and is baked again. The rename keeps a reader from ever seeing a
// half-written file.
void keep_atlas(const ImFontAtlas& atlas, const std::filesystem::path& file, std::string_view inputs,
    float pixels_per_point)
{
    if (atlas.TexPixelsAlpha8 == nullptr || !make_private_dirs(file.parent_path()))
        return;
    std::string body = atlas_bytes(atlas);
    std::string digest = short_sha256_hex(body, kDigestSize);
    if (digest.size() != kDigestSize
        || kCacheMagic.size() + 2 * kDigestSize + body.size() > max_cache_file_size(pixels_per_point))
        return;
    std::string content;
    content.reserve(kCacheMagic.size() + 2 * kDigestSize + body.size());
    content.append(kCacheMagic).append(inputs).append(digest).append(body);
    std::filesystem::path temporary = file;
    temporary += fmt::format(".{}.tmp", ::getpid());
    Fd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() < 0)
        return;
    size_t written = 0;
    while (written < content.size()) {
        ssize_t n = ::write(fd.get(), content.data() + written, content.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        written += static_cast<size_t>(n);
    }
    if (written != content.size() || !fd.close() || ::rename(temporary.c_str(), file.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return;
    }
    remove_other_files_of_scale(file, pixels_per_point);
}

}  // namespace

std::span<const BakedFont> baked_fonts() { return kFonts; }

FontsPrepared prepare_fonts(ImFontAtlas& atlas, float pixels_per_point, const std::filesystem::path& cache_dir)
{
    if (!(pixels_per_point > 0) || !std::isfinite(pixels_per_point))
        pixels_per_point = 1;
    std::lock_guard lock(baked_mutex);
    Baked* entry = find_baked(&atlas);
    if (entry && entry->pixels_per_point == pixels_per_point && still_baked(*entry, atlas))
        return FontsPrepared::unchanged;
    if (!entry) {
        baked.push_back(Baked {&atlas});
        entry = &baked.back();
    }
    atlas.Clear();
    const std::string inputs = cache_dir.empty() ? std::string() : inputs_digest(pixels_per_point);
    const std::filesystem::path file
        = inputs.empty() ? std::filesystem::path() : cache_file(cache_dir, pixels_per_point, inputs);
    FontsPrepared result = FontsPrepared::from_cache;
    if (file.empty() || !load_atlas(atlas, file, inputs, max_cache_file_size(pixels_per_point))) {
        result = FontsPrepared::baked;
        bake(atlas, pixels_per_point);
        if (!file.empty())
            keep_atlas(atlas, file, inputs, pixels_per_point);
        // The atlas holds a copy of each face per size (the symbol face is
        // 3 MB); the glyphs are baked, so they can go.
        atlas.ClearInputData();
    }
    for (size_t i = 0; i < kFonts.size(); ++i) {
        entry->fonts[i] = atlas.Fonts[static_cast<int>(i)];
        // Glyphs were baked in pixels; the UI measures in points.
        entry->fonts[i]->Scale = 1.0f / pixels_per_point;
    }
    entry->pixels_per_point = pixels_per_point;
    return result;
}

std::filesystem::path window_cache_dir()
{
    const char* xdg = std::getenv("XDG_CACHE_HOME");
    if (xdg && xdg[0] == '/')
        return std::filesystem::path(xdg) / "brelvane-desktop";
    const char* home = std::getenv("HOME");
    if (home && *home)
        return std::filesystem::path(home) / ".cache" / "brelvane-desktop";
    return {};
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
