/*
 * Checks the way from ImGui to pixels: the font atlas goes out as premultiplied texels, draw data
 * becomes clipped meshes, and the rasterized text scene is held against stored PNGs. The first
 * tests drive a bare ImGui context by hand, where the atlas has to be collected before a frame
 * begins. The golden test draws each scale with two rasterizers that must agree to the pixel, then
 * compares the result with the file for that scale. An environment variable turns that comparison
 * into a rewrite of the files.
 */
#include "window/imgui_meshes.h"
#include "window/ui/fonts.h"

#include "text_scene.h"

#include <gtest/gtest.h>

#include <stb_image.h>
#include <stb_image_write.h>

#include <cstdlib>
#include <string>

using namespace brelvane;
using namespace brelvane::testing;

namespace {

// A context of its own for one test, with the atlas built and sent.
struct Context {
    Context()
    {
        // CreateContext leaves an already current context current, so GetIO below reaches this one
        // only if the test before destroyed its own.
        ctx = ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        // A null name keeps ImGui from reading or writing imgui.ini, so no saved state passes
        // between runs.
        io.IniFilename = nullptr;
        io.DisplaySize = ImVec2(200, 100);
        io.DeltaTime = 1.0f / 60.0f;
        io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
        // Has to come before any NewFrame, which asserts that the atlas is built.
        uploader.collect(*io.Fonts, delta);
    }
    ~Context() { ImGui::DestroyContext(ctx); }
    ImGuiContext* ctx;
    FontAtlasUploader uploader;
    TextureDelta delta;
};

TEST(ImguiMeshes, TextureIdsCarryTheKey)
{
    EXPECT_EQ(texture_key_of(nullptr), font_atlas_key);
    // Number 0 is the edge case: null already reads as the font atlas, so an id made from a zero
    // number must still give back its own key.
    for (TextureKey key : {font_atlas_key, TextureKey{TextureKey::Kind::User, 0}, TextureKey{TextureKey::Kind::User, 77},
                           TextureKey{TextureKey::Kind::Managed, 123456789}})
        EXPECT_EQ(texture_key_of(imgui_texture_id(key)), key);
}

TEST(ImguiMeshes, FontAtlasIsSentOncePremultipliedAndAgainAfterARebuild)
{
    Context c;
    ASSERT_EQ(c.delta.set.size(), 1u);
    const auto& [key, update] = c.delta.set[0];
    EXPECT_EQ(key, font_atlas_key);
    EXPECT_FALSE(update.pos);
    EXPECT_EQ(update.options.magnification, TextureFilter::Linear);
    const auto& image = std::get<ColorImage>(update.image);
    ASSERT_EQ(image.pixels.size(), size_t(image.width) * image.height);
    size_t covered = 0;
    for (uint32_t texel : image.pixels) {
        Rgba8 c = unpack_texel(texel);
        // Premultiplied white has every channel equal to alpha: at alpha 100 the texel is 100,
        // 100, 100, 100.
        ASSERT_TRUE(c.r == c.a && c.g == c.a && c.b == c.a) << "white, premultiplied";
        covered += c.a == 255;
    }
    // Some texels opaque but not all: a blank or a solid image would pass the channel check above.
    EXPECT_GT(covered, 0u);
    EXPECT_LT(covered, image.pixels.size());
    EXPECT_EQ(texture_key_of(ImGui::GetIO().Fonts->TexID), font_atlas_key);

    TextureDelta again;
    c.uploader.collect(*ImGui::GetIO().Fonts, again);
    EXPECT_TRUE(again.set.empty());
    // Frames do not bring the pixels back.
    ImGui::NewFrame();
    ImGui::Text("hello");
    ImGui::Render();
    c.uploader.collect(*ImGui::GetIO().Fonts, again);
    EXPECT_TRUE(again.set.empty());
    EXPECT_EQ(c.uploader.uploads(), 1u);

    // A rebuilt atlas is sent again.
    ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
    ImFontConfig config;
    config.SizePixels = 20;
    // Allowed here because Render has ended the frame: ImGui locks the atlas from NewFrame until
    // the frame ends and asserts on added fonts.
    atlas.AddFontDefault(&config);
    atlas.Build();
    c.uploader.collect(atlas, again);
    // `again` has gathered the results of three calls, so one entry means only the rebuild added
    // anything.
    EXPECT_EQ(again.set.size(), 1u);
    EXPECT_EQ(c.uploader.uploads(), 2u);
}

// The atlas holds linear coverage; the store gets it through the curve that
// gives thin strokes their weight, as white premultiplied texels.
TEST(ImguiMeshes, TheAtlasReachesTheStoreThroughTheCoverageCurve)
{
    ImGuiContext* ctx = ImGui::CreateContext();
    ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
    // The window's own faces: smooth outlines, many partly covered texels.
    prepare_fonts(atlas, 1.0f);
    unsigned char* coverage = nullptr;
    int width = 0, height = 0;
    atlas.GetTexDataAsAlpha8(&coverage, &width, &height);
    ASSERT_TRUE(coverage);
    // A copy, because the buffer belongs to the atlas and the comparison needs the coverage as it
    // was before collect.
    const std::vector<uint8_t> linear(coverage, coverage + size_t(width) * size_t(height));

    FontAtlasUploader uploader;
    TextureDelta delta;
    uploader.collect(atlas, delta);
    ASSERT_EQ(delta.set.size(), 1u);
    const auto& image = std::get<ColorImage>(delta.set[0].second.image);
    ASSERT_EQ(image.pixels.size(), linear.size());
    size_t partial = 0;
    for (size_t i = 0; i < linear.size(); ++i) {
        // The expected value comes from the same curve function, so this proves that the curve is
        // applied to each texel, not what its shape is.
        const uint8_t a = coverage_to_alpha(static_cast<float>(linear[i]) / 255.0f);
        Rgba8 texel = unpack_texel(image.pixels[i]);
        ASSERT_EQ(texel, (Rgba8{a, a, a, a})) << "texel " << i << " of coverage " << int(linear[i]);
        partial += linear[i] > 0 && linear[i] < 255;
    }
    EXPECT_GT(partial, 0u) << "the atlas has edges to curve";

    // What the store keeps is what was sent.
    TextureStore store;
    update_textures(store, delta.set);
    const Texture* texture = store.find(font_atlas_key);
    ASSERT_TRUE(texture);
    EXPECT_TRUE(texture->pixels == image.pixels);
    ImGui::DestroyContext(ctx);
}

TEST(ImguiMeshes, DrawDataBecomesPremultipliedMeshesInPoints)
{
    Context c;
    ImGui::NewFrame();
    ImDrawList* list = ImGui::GetForegroundDrawList();
    list->AddRectFilled(ImVec2(10, 20), ImVec2(30, 40), IM_COL32(255, 0, 0, 128));
    list->AddCallback([](const ImDrawList*, const ImDrawCmd*) {}, nullptr);
    list->PushTextureID(imgui_texture_id({TextureKey::Kind::User, 9}));
    list->AddImage(imgui_texture_id({TextureKey::Kind::User, 9}), ImVec2(50, 50), ImVec2(60, 60));
    list->PopTextureID();
    ImGui::Render();
    // A shallow copy: the draw lists still belong to ImGui and stay valid until the next NewFrame.
    ImDrawData data = *ImGui::GetDrawData();
    // A display origin off zero shows that it is subtracted: the rectangle's corner (10, 20) lands
    // at (5, 10), and the 200 by 100 clip starts at x = 0 - 5 = -5 and ends at y = 100 - 10 = 90.
    data.DisplayPos = ImVec2(5, 10);

    MeshList out;
    build_meshes(data, out);
    ASSERT_EQ(out.meshes.size(), 2u) << "the callback is not a mesh";
    const ClippedMesh& rect = out.meshes[0];
    EXPECT_EQ(rect.texture, font_atlas_key);
    EXPECT_EQ(rect.clip.min_x, -5.0f);
    EXPECT_EQ(rect.clip.max_y, 90.0f);
    ASSERT_GE(rect.indices.size(), 6u);
    // An unrounded filled rectangle is a plain quad whose first index names its upper left corner.
    const Vertex& v = rect.vertices[rect.indices[0]];
    EXPECT_EQ(v.x, 5.0f);
    EXPECT_EQ(v.y, 10.0f);
    // Red is scaled by alpha: 255 * 128 / 255 = 128.
    EXPECT_EQ(v.color, (Rgba8{128, 0, 0, 128}));
    // Indices must count from the mesh's own first vertex, even where ImGui keeps several commands
    // in one vertex buffer.
    for (const ClippedMesh& mesh : out.meshes)
        for (uint32_t i : mesh.indices)
            ASSERT_LT(i, mesh.vertices.size());
    EXPECT_EQ(out.meshes[1].texture, (TextureKey{TextureKey::Kind::User, 9}));
    EXPECT_EQ(out.meshes[1].vertices[out.meshes[1].indices[0]].color, (Rgba8{255, 255, 255, 255}));

    // A second build replaces the first.
    build_meshes(data, out);
    // Appending instead of replacing would give 4.
    EXPECT_EQ(out.meshes.size(), 2u);
}

std::string golden_path(const std::string& name)
{
    return std::string(BRELVANE_WINDOW_GOLDEN_DIR) + "/" + name;
}

// The scene drawn at `scale` by both paths; the fast one is returned.
std::vector<uint32_t> draw_scene(TextScene& scene, float scale)
{
    // Goes first, as the sizes, meshes and store used below are read from the scene it builds.
    scene.build(scale);
    OwnedFrame fast(scene.pixel_width(), scene.pixel_height());
    OwnedFrame plain(scene.pixel_width(), scene.pixel_height());
    // Both frames start from the same value, so a difference can only come from the rasterizers.
    clear_frame(fast.frame, 0x00FFFFFF);
    clear_frame(plain.frame, 0x00FFFFFF);
    rasterize_meshes(fast.frame, scene.meshes.meshes, scale, scene.store);
    rasterize_meshes_reference(plain.frame, scene.meshes.meshes, scale, scene.store);
    // Not fatal: the image is still returned and compared with its golden file. A fatal assertion
    // would not compile in a function that returns a value.
    EXPECT_TRUE(fast.pixels == plain.pixels) << "the fast path differs from the plain one";
    return framebuffer_to_rgba(fast.frame);
}

// A failed ASSERT leaves only this function, so the caller still goes on to the next scale.
void compare_with_golden(const std::vector<uint32_t>& rgba, uint32_t width, uint32_t height, const std::string& name)
{
    const std::string path = golden_path(name);
    const char* update = std::getenv("BRELVANE_UPDATE_GOLDEN");
    // Only the exact value "1" rewrites the file; "0" or an empty value compares as usual.
    if (update != nullptr && std::string(update) == "1") {
        ASSERT_NE(stbi_write_png(path.c_str(), int(width), int(height), 4, rgba.data(), int(width) * 4), 0) << path;
        return;
    }
    int w = 0, h = 0, channels = 0;
    // The last argument asks for four channels whatever the file holds, which makes the size w * h
    // * 4 below right.
    stbi_uc* golden = stbi_load(path.c_str(), &w, &h, &channels, 4);
    ASSERT_NE(golden, nullptr) << path << " (BRELVANE_UPDATE_GOLDEN=1 writes it)";
    std::vector<uint8_t> expected(golden, golden + size_t(w) * h * 4);
    // Freed before the size checks, since a failing ASSERT returns at once and would leak it.
    stbi_image_free(golden);
    // The loop below runs over the golden image's bytes, so a larger golden image would read past
    // the end of `rgba`.
    ASSERT_EQ(uint32_t(w), width);
    ASSERT_EQ(uint32_t(h), height);
    const auto* actual = reinterpret_cast<const uint8_t*>(rgba.data());
    size_t differing = 0;
    for (size_t i = 0; i < expected.size(); ++i)
        differing += expected[i] != actual[i];
    // Not fatal, so that the differing image can still be written out below.
    EXPECT_EQ(differing, 0u) << name << ": bytes differ from the golden image";
    if (differing != 0) {
        std::string actual_path = ::testing::TempDir() + "/actual-" + name;
        stbi_write_png(actual_path.c_str(), int(width), int(height), 4, rgba.data(), int(width) * 4);
        ADD_FAILURE() << "this run's image: " << actual_path;
    }
}

TEST(ImguiMeshes, TextSceneMatchesTheGoldenImages)
{
    TextScene scene;
    // The scale is cut to an int for the file name (1.0 gives text-scene-s1.png), so 1.5 would
    // share the file of 1.0.
    for (float scale : {1.0f, 2.0f}) {
        std::vector<uint32_t> rgba = draw_scene(scene, scale);
        compare_with_golden(rgba, scene.pixel_width(), scene.pixel_height(),
                            "text-scene-s" + std::to_string(int(scale)) + ".png");
    }
}

} // namespace
