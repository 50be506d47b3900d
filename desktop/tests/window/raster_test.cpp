/*
 * Draws small meshes into frames ringed with guard values and compares the pixels that result, so
 * that shape, colour and stray writes are checked together. Meshes go through draw(), which picks
 * the fast or the reference rasterizer; covered() runs both on one mesh, demands identical storage
 * and returns the changed pixels, so one expected shape holds for both. Colour tests read chosen
 * pixels instead, and the texture sampler, the byte multiplication and the frame helpers are
 * called directly. Random tests use fixed seeds, so a failing round can be run again.
 */
#include "window/raster.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <utility>
#include <vector>

using namespace brelvane;

namespace {

// Frame pixels are 0x00RRGGBB with a top byte of zero, and the rasterizer is expected to leave
// that byte zero where it writes.
constexpr uint32_t white = 0x00FFFFFF;

// A frame with a guard: every row has 3 extra values past the width and two
// extra rows follow, all holding a sentinel the rasterizer must not touch.
struct GuardedFrame {
    static constexpr uint32_t sentinel = 0xA5A5A5A5;
    // With w = 3 and h = 2 the stride is 6 and the storage holds 6 * 4 = 24 values, of which 6 are
    // pixels and 18 keep the sentinel.
    GuardedFrame(uint32_t w, uint32_t h, uint32_t fill = white)
        : width(w), height(h), stride(w + 3), storage(size_t(stride) * (h + 2), sentinel)
    {
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x)
                at(x, y) = fill;
    }
    // The span ends after the last real row, so the two extra rows lie outside what the rasterizer
    // is given, while the 3 extra values per row lie inside it. It points into storage, so the
    // frame must outlive the view.
    FrameBuffer view() { return {std::span(storage).first(size_t(stride) * height), width, height, stride}; }
    // Indexes without a bounds check: an x from width to stride - 1 reaches the guard values of
    // that row.
    uint32_t& at(uint32_t x, uint32_t y) { return storage[size_t(y) * stride + x]; }
    bool guard_intact() const
    {
        // Walks the whole storage, the two extra rows included, and turns each index back into a
        // position. With a stride of 6, index 10 is row 1, column 4, which is guard when the width
        // is 3.
        for (size_t i = 0; i < storage.size(); ++i) {
            size_t y = i / stride, x = i % stride;
            if ((y >= height || x >= width) && storage[i] != sentinel)
                return false;
        }
        return true;
    }
    // Looks inside the picture area alone; a write into the guard shows up in guard_intact()
    // instead. A pixel written with the value it already had does not count as changed.
    std::set<std::pair<uint32_t, uint32_t>> changed(uint32_t from)
    {
        std::set<std::pair<uint32_t, uint32_t>> out;
        for (uint32_t y = 0; y < height; ++y)
            for (uint32_t x = 0; x < width; ++x)
                if (at(x, y) != from)
                    out.insert({x, y});
        return out;
    }
    // The order matters: members are initialized as declared, and storage is sized from stride, so
    // stride must come before it.
    uint32_t width, height, stride;
    std::vector<uint32_t> storage;
};

Vertex vtx(float x, float y, Rgba8 color = {255, 0, 0, 255}, float u = 0, float v = 0)
{
    return {x, y, u, v, color};
}

// One mesh over its own storage.
struct Mesh {
    std::vector<Vertex> vertices;
    std::vector<uint32_t> indices;
    // Far larger than any frame here, so by default the frame's own size is the limit. No test
    // stores a texture under the key below, so a mesh that keeps it is drawn with white and shows
    // its plain vertex colours.
    ClipRect clip{0, 0, 1e6f, 1e6f};
    TextureKey texture{TextureKey::Kind::User, 99};
    ClippedMesh view() const { return {clip, indices, vertices, texture}; }
};

void draw(GuardedFrame& f, const Mesh& mesh, float scale = 1, const TextureStore& store = {}, bool reference = false)
{
    // The rasterizers take a list of meshes; this passes a list of one. The default scale maps one
    // point to one pixel.
    ClippedMesh meshes[] = {mesh.view()};
    FrameBuffer frame = f.view();
    if (reference)
        rasterize_meshes_reference(frame, meshes, scale, store);
    else
        rasterize_meshes(frame, meshes, scale, store);
}

// Both paths on the same input: the pixels they change, which must agree.
std::set<std::pair<uint32_t, uint32_t>> covered(const Mesh& mesh, uint32_t w = 16, uint32_t h = 16, float scale = 1)
{
    // The frames start at 0, so a mesh must leave a non-zero value to be seen as covering a pixel.
    // The opaque red default of vtx() does.
    GuardedFrame fast(w, h, 0), plain(w, h, 0);
    draw(fast, mesh, scale);
    draw(plain, mesh, scale, {}, true);
    // Comparing the whole storage includes the guard values, so checking the guard of one frame
    // covers both. EXPECT is used because ASSERT cannot return from a function that has a result.
    EXPECT_EQ(fast.storage, plain.storage);
    EXPECT_TRUE(fast.guard_intact());
    return fast.changed(0);
}

// The ranges are half open: box(3, 0, 10, 10) holds columns 3 to 9 and rows 0 to 9. Equal bounds
// give an empty set.
std::set<std::pair<uint32_t, uint32_t>> box(uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1)
{
    std::set<std::pair<uint32_t, uint32_t>> out;
    for (uint32_t y = y0; y < y1; ++y)
        for (uint32_t x = x0; x < x1; ++x)
            out.insert({x, y});
    return out;
}

// Two triangles that share the diagonal from (x0, y0) to (x1, y1) through vertices 0 and 2, both
// going round the same way.
Mesh quad(float x0, float y0, float x1, float y1, Rgba8 color = {255, 0, 0, 255})
{
    return {{vtx(x0, y0, color), vtx(x1, y0, color), vtx(x1, y1, color), vtx(x0, y1, color)}, {0, 1, 2, 0, 2, 3}};
}

// Does not check that the texel count is w * h. Texels are premultiplied colours in row order.
Texture texture_of(uint32_t w, uint32_t h, std::vector<Rgba8> texels, bool linear)
{
    Texture t{{}, w, h, linear};
    for (Rgba8 c : texels)
        t.pixels.push_back(pack_texel(c));
    return t;
}

TEST(Mul255, EveryPairRoundsToNearestHalvesUp)
{
    // The right side is a * b / 255 rounded in whole numbers: 128 * 127 gives (32512 + 255) / 510
    // = 64 for an exact 63.75. An exact half cannot occur, since 2 * a * b is even and an odd
    // multiple of 255 is odd.
    for (uint32_t a = 0; a < 256; ++a)
        for (uint32_t b = 0; b < 256; ++b)
            ASSERT_EQ(mul255(a, b), (2 * a * b + 255) / 510) << a << " * " << b;
}

TEST(Rasterize, ClipRectangleRoundsHalvesAwayFromZeroAndScales)
{
    // The quad is larger than the 20 by 20 frame at both scales used, so the clip rectangle alone
    // decides which pixels change.
    Mesh m = quad(0, 0, 100, 100);
    m.clip = {0, 0, 10, 10};
    EXPECT_EQ(covered(m, 20, 20, 1.5f), box(0, 0, 15, 15));
    // 2.5 must become 3; rounding halves to the even number would give 2 and one column too many.
    m.clip = {2.5f, 0, 10, 10};
    EXPECT_EQ(covered(m, 20, 20, 1.0f), box(3, 0, 10, 10));
    m.clip = {-5, -5, 1e9f, 1e9f}; // cut to the frame
    EXPECT_EQ(covered(m, 20, 20, 1.0f), box(0, 0, 20, 20));
    m.clip = {5, 5, 5, 9}; // empty
    EXPECT_TRUE(covered(m, 20, 20, 1.0f).empty());
    m.clip = {std::nanf(""), 0, 4, 4}; // not a number counts as 0
    EXPECT_EQ(covered(m, 20, 20, 1.0f), box(0, 0, 4, 4));
}

TEST(Rasterize, SharedDiagonalBlendsEveryPixelOnce)
{
    GuardedFrame f(8, 8);
    // Half-covering red makes a double blend visible. Green over white is 255 * 127 / 255 = 127
    // (0x7F) after one blend and 63 after two, and a gap would stay white.
    Rgba8 half{128, 0, 0, 128};
    // The diagonal runs exactly through pixel centres such as (0.5, 0.5), where both triangles
    // could claim the pixel. Its ends are repeated as separate vertices, so ownership has to
    // follow from the positions and not from shared indices.
    Mesh m{{vtx(0, 0, half), vtx(4, 0, half), vtx(4, 4, half), vtx(0, 0, half), vtx(4, 4, half), vtx(0, 4, half)},
           {0, 1, 2, 3, 4, 5}};
    for (bool reference : {false, true}) {
        GuardedFrame g(8, 8);
        draw(g, m, 1, {}, reference);
        for (uint32_t y = 0; y < 8; ++y)
            for (uint32_t x = 0; x < 8; ++x)
                EXPECT_EQ(g.at(x, y), x < 4 && y < 4 ? 0x00FF7F7Fu : white) << x << "," << y;
    }
}

TEST(Rasterize, OrientationAndEdgeOwnership)
{
    // The 21-pixel triangle: top edge and diagonal drawn, left edge not.
    std::set<std::pair<uint32_t, uint32_t>> expected;
    // Row r holds columns 1 to 6 - r, so the rows have 6, 5, 4, 3, 2 and 1 pixels. The vertices
    // sit on pixel centres, which puts column 0 exactly on the left edge and c + r = 6 exactly on
    // the diagonal.
    for (uint32_t r = 0; r <= 5; ++r)
        for (uint32_t c = 1; c <= 6 - r; ++c)
            expected.insert({c, r});
    Mesh m{{vtx(0.5f, 0.5f), vtx(6.5f, 0.5f), vtx(0.5f, 6.5f)}, {0, 1, 2}};
    EXPECT_EQ(covered(m), expected);
    // Swapping two indices reverses the winding; the edge rule must not depend on it.
    m.indices = {0, 2, 1};
    EXPECT_EQ(covered(m), expected);

    // Any triangle covers the same pixels whichever way round it is given.
    std::mt19937 rng(7);
    // The range goes 3 past each side of the 16 by 16 frame, so triangles also cross its borders.
    std::uniform_real_distribution<float> pos(-3.0f, 19.0f);
    for (int i = 0; i < 300; ++i) {
        Mesh t{{vtx(pos(rng), pos(rng)), vtx(pos(rng), pos(rng)), vtx(pos(rng), pos(rng))}, {0, 1, 2}};
        auto a = covered(t);
        t.indices = {0, 2, 1};
        ASSERT_EQ(a, covered(t));
        // Reversed as well, but starting from another vertex, so the order in which edges are set
        // up changes too.
        t.indices = {2, 1, 0};
        ASSERT_EQ(a, covered(t));
    }
}

TEST(Rasterize, TransparentConstantTriangleDrawsNothing)
{
    Rgba8 none{0, 0, 0, 0};
    // Colour and texture coordinates are the same at all three corners, so nothing varies across
    // the triangle and its one colour is fully transparent.
    Mesh m{{vtx(0, 0, none, 0.3f, 0.3f), vtx(8, 0, none, 0.3f, 0.3f), vtx(0, 8, none, 0.3f, 0.3f)}, {0, 1, 2}};
    EXPECT_TRUE(covered(m).empty());
}

TEST(Rasterize, BlendingIsPremultipliedSourceOver)
{
    // The source is already multiplied by its alpha, so a channel becomes src + dst * (255 - a) /
    // 255. Alpha 1 with black turns 255 into 254 (0xFE); in the last case 255 + 1 would overflow
    // the byte and has to stop at 255.
    struct Case {
        Rgba8 src;
        uint32_t dst;
        uint32_t expected;
    } cases[] = {
        {{128, 0, 0, 128}, white, 0x00FF7F7F},
        {{200, 100, 50, 255}, 0xFF123456, 0x00C86432}, // opaque: replaced, top byte cleared
        {{0, 0, 0, 0}, 0x00123456, 0x00123456},        // transparent: untouched
        {{0, 0, 0, 1}, 0x00FFFFFF, 0x00FEFEFE},
        {{255, 255, 255, 254}, 0x00FFFFFF, 0x00FFFFFF}, // limited to 255
    };
    for (const Case& c : cases) {
        for (bool reference : {false, true}) {
            GuardedFrame f(4, 4, c.dst);
            draw(f, quad(0, 0, 4, 4, c.src), 1, {}, reference);
            EXPECT_EQ(f.at(2, 2), c.expected);
            EXPECT_TRUE(f.guard_intact());
        }
    }
}

TEST(SampleTexture, NearestAndBilinearClampToTheEdges)
{
    Texture row = texture_of(3, 1, {{10, 0, 0, 255}, {20, 0, 0, 255}, {30, 0, 0, 255}}, false);
    // u = 1 would be column 3 of 3, one past the end, and is held to the last texel. Not a number
    // takes the first texel here, unlike in the linear texture further down.
    EXPECT_EQ(sample_texture(&row, 1.0f, 0.5f).r, 30);
    EXPECT_EQ(sample_texture(&row, -0.2f, 0.5f).r, 10);
    EXPECT_EQ(sample_texture(&row, std::nanf(""), 0.5f).r, 10);
    EXPECT_EQ(sample_texture(&row, std::numeric_limits<float>::infinity(), 0.5f).r, 30);

    Texture two = texture_of(2, 1, {{0, 0, 0, 255}, {255, 0, 0, 255}}, true);
    // Texel centres lie at u = 0.25 and 0.75. At 0.5 the two count equally and 127.5 rounds to
    // 128; at 0.25 the first one counts alone.
    EXPECT_EQ(sample_texture(&two, 0.5f, 0.5f), (Rgba8{128, 0, 0, 255}));
    EXPECT_EQ(sample_texture(&two, 0.25f, 0.5f), (Rgba8{0, 0, 0, 255}));
    EXPECT_EQ(sample_texture(&two, -4.0f, 9.0f), (Rgba8{0, 0, 0, 255}));
    EXPECT_EQ(sample_texture(&two, 5.0f, 0.5f), (Rgba8{255, 0, 0, 255}));
    EXPECT_EQ(sample_texture(&two, std::nanf(""), std::nanf("")).a, 0) << "no number samples to nothing";

    // No texture, an empty one or one whose pixels do not match its size:
    // opaque white, nothing read.
    Rgba8 opaque_white{255, 255, 255, 255};
    Texture empty{{}, 0, 0, true};
    // One pixel for a claimed 4 by 4: the sample at (0.9, 0.9) would be texel 15, far past the
    // data.
    Texture short_one{{0x11223344}, 4, 4, false};
    EXPECT_EQ(sample_texture(nullptr, 0.5f, 0.5f), opaque_white);
    EXPECT_EQ(sample_texture(&empty, 0.5f, 0.5f), opaque_white);
    EXPECT_EQ(sample_texture(&short_one, 0.9f, 0.9f), opaque_white);
}

TEST(Rasterize, TexturesAreModulatedAndMissingOnesAreWhite)
{
    TextureStore store;
    store.set({TextureKey::Kind::User, 1}, texture_of(1, 1, {{0, 200, 0, 200}}, false));
    store.set({TextureKey::Kind::User, 2}, Texture{{}, 0, 5, false});
    store.set({TextureKey::Kind::User, 3}, Texture{{1, 2, 3}, 4, 4, false});
    // The vertex grey is 127, so white gives 0x7F. For key 1, green is 200 * 127 / 255 = 100 plus
    // 55 of the white behind, 155 (0x9B); red and blue are the 55 (0x37) alone.
    struct Case {
        uint64_t key;
        uint32_t expected;
    } cases[] = {
        {1, 0x00379B37},  // (0,200,0,200) x grey over white
        {2, 0x007F7F7F},  // zero size: white x (128,128,128,255)
        {3, 0x007F7F7F},  // pixels do not match the size: white
        {42, 0x007F7F7F}, // missing
    };
    for (const Case& c : cases) {
        GuardedFrame f(4, 4);
        Mesh m = quad(0, 0, 4, 4, {127, 127, 127, 255});
        m.texture = {TextureKey::Kind::User, c.key};
        draw(f, m, 1, store);
        EXPECT_EQ(f.at(1, 1), c.expected) << c.key;
    }
}

TEST(Rasterize, IndicesInGroupsOfThreeAndCheckedAgainstTheVertices)
{
    // Two separate triangles near (0, 0) and (4, 4), so one pixel for each tells which were drawn.
    // The seventh index begins a group that is never completed.
    Mesh m{{vtx(0, 0), vtx(2, 0), vtx(0, 2), vtx(4, 4), vtx(6, 4), vtx(4, 6)}, {0, 1, 2, 3, 4, 5, 1}};
    auto two = covered(m);
    EXPECT_TRUE(two.count({0, 0}) && two.count({4, 4}));
    m.indices.resize(6);
    EXPECT_EQ(covered(m), two) << "the 7th index is ignored";

    // An index past the vertex list skips its triangle, the others draw.
    m.indices = {0, 1, 7, 3, 4, 5};
    auto one = covered(m);
    EXPECT_FALSE(one.count({0, 0}));
    EXPECT_TRUE(one.count({4, 4}));
    // The largest index there is: a check that added to it before comparing would wrap round to a
    // small number.
    m.indices = {0, 1, 0xFFFFFFFF};
    EXPECT_TRUE(covered(m).empty());
    m.indices = {0, 1};
    EXPECT_TRUE(covered(m).empty());
}

TEST(Rasterize, NothingOutsideTheFrameIsWritten)
{
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::nanf("");
    // Close to the largest float, so doubling it or subtracting its negative overflows to
    // infinity. The 4e9 and 5e9 triangles are finite but beyond a signed 32-bit pixel number.
    const float big = 3e38f;
    std::vector<std::array<float, 6>> triangles = {
        {-10, -10, 30, -10, -10, 30}, {nan, 0, 5, 5, 0, 5},      {inf, 0, 5, 5, 0, 5},  {-inf, -inf, inf, 0, 0, inf},
        {big, big, -big, big, 0, -big}, {1e20f, 0, -1e20f, 1e10f, 0, -1e20f}, {0, 0, 1e-4f, 0, 0, 1e-4f},
        {4e9f, 4e9f, 5e9f, 4e9f, 4e9f, 5e9f}, {-5e9f, 3, 5e9f, 3, 0, 9},
    };
    for (const auto& p : triangles) {
        for (float scale : {1.0f, 2.0f, 0.0f, nan, inf}) {
            // The third corner differs in colour and texture coordinates, so the interpolation
            // also has to cope with these positions.
            Mesh m{{vtx(p[0], p[1]), vtx(p[2], p[3]), vtx(p[4], p[5], {10, 20, 30, 200}, 1, 1)}, {0, 1, 2}};
            GuardedFrame f(7, 5), g(7, 5);
            draw(f, m, scale);
            draw(g, m, scale, {}, true);
            EXPECT_TRUE(f.guard_intact());
            EXPECT_EQ(f.storage, g.storage);
        }
    }
    // A frame view whose span is shorter than it says is not drawn into.
    std::vector<uint32_t> small(10, white);
    // Claims 4 rows of 4, which needs 16 values, over a span of 10. Both drawing and clearing must
    // refuse it as a whole and not fill the part that exists.
    FrameBuffer bad{small, 4, 4, 4};
    Mesh m = quad(0, 0, 4, 4);
    ClippedMesh meshes[] = {m.view()};
    rasterize_meshes(bad, meshes, 1, {});
    clear_frame(bad, 0);
    EXPECT_EQ(small, std::vector<uint32_t>(10, white));
}

TEST(Rasterize, FastPathMatchesThePlainPathOnRandomMeshes)
{
    TextureStore store;
    std::mt19937 rng(21);
    std::uniform_int_distribution<int> byte(0, 255);
    auto random_texture = [&](uint32_t w, uint32_t h, bool linear) {
        Texture t{{}, w, h, linear};
        for (uint32_t i = 0; i < w * h; ++i) {
            // Alpha is drawn first and the channels are scaled by it, so no channel exceeds its
            // alpha, as premultiplied texels require.
            uint32_t a = byte(rng);
            t.pixels.push_back(pack_texel({uint8_t(byte(rng) * a / 255), uint8_t(byte(rng) * a / 255),
                                           uint8_t(byte(rng) * a / 255), uint8_t(a)}));
        }
        return t;
    };
    store.set({TextureKey::Kind::Managed, 0}, random_texture(7, 5, true));
    store.set({TextureKey::Kind::Managed, 1}, random_texture(4, 9, false));
    std::uniform_real_distribution<float> pos(-8.0f, 72.0f), uv(-0.2f, 1.2f);
    std::uniform_int_distribution<int> pick(0, 5);
    for (int round = 0; round < 60; ++round) {
        Mesh m;
        m.texture = {TextureKey::Kind::Managed, uint64_t(pick(rng) % 3)};
        m.clip = {pos(rng) * 0.2f, pos(rng) * 0.2f, 40 + pos(rng), 40 + pos(rng)};
        for (int t = 0; t < 40; ++t) {
            // Kinds 0 to 2 keep one colour and kinds 3 and 4 vary it; kinds 1 and 3 keep one
            // texture position. Kind 0 is opaque and kind 5 is a quad, so each combination of
            // constant and varying input is drawn.
            int kind = pick(rng);
            // Not premultiplied: a channel may exceed the alpha, which also exercises the limit of
            // 255 when blending.
            Rgba8 c{uint8_t(byte(rng)), uint8_t(byte(rng)), uint8_t(byte(rng)), uint8_t(byte(rng))};
            if (kind == 0)
                c.a = 255;
            auto color = [&] {
                return kind <= 2 ? c
                                 : Rgba8{uint8_t(byte(rng)), uint8_t(byte(rng)), uint8_t(byte(rng)), uint8_t(byte(rng))};
            };
            float u = uv(rng), v = uv(rng);
            auto tex_u = [&] { return kind == 1 || kind == 3 ? u : uv(rng); };
            auto tex_v = [&] { return kind == 1 || kind == 3 ? v : uv(rng); };
            // Taken before the vertices are added, so it is the index of the first of them.
            uint32_t base = uint32_t(m.vertices.size());
            if (kind == 5) { // axis-aligned quad on half pixels
                float x0 = std::round(pos(rng)) * 0.5f, y0 = std::round(pos(rng)) * 0.5f;
                // The size runs from -2 to 18 in quarter steps, so quads may also be empty or
                // mirrored.
                float x1 = x0 + std::round(pos(rng)) * 0.25f, y1 = y0 + std::round(pos(rng)) * 0.25f;
                m.vertices.insert(m.vertices.end(), {vtx(x0, y0, c, 0, 0), vtx(x1, y0, c, 1, 0),
                                                     vtx(x1, y1, c, 1, 1), vtx(x0, y1, c, 0, 1)});
                m.indices.insert(m.indices.end(), {base, base + 1, base + 2, base, base + 2, base + 3});
                continue;
            }
            for (int k = 0; k < 3; ++k)
                m.vertices.push_back(vtx(pos(rng), pos(rng), color(), tex_u(), tex_v()));
            m.indices.insert(m.indices.end(), {base, base + 1, base + 2});
        }
        for (float scale : {1.0f, 1.25f, 2.0f}) {
            // The background is neither black nor white, so a wrong share of it shows in the
            // blended result.
            GuardedFrame fast(70, 60, 0x00336699), plain(70, 60, 0x00336699);
            draw(fast, m, scale, store);
            draw(plain, m, scale, store, true);
            ASSERT_EQ(fast.storage, plain.storage) << "round " << round << " scale " << scale;
            ASSERT_TRUE(fast.guard_intact());
        }
    }
}

TEST(Frame, ClearAndConvertToRgba)
{
    GuardedFrame f(3, 2, 0);
    FrameBuffer view = f.view();
    // The top byte of the colour is dropped, which keeps frame values in the 0x00RRGGBB form.
    clear_frame(view, 0xFF123456);
    EXPECT_EQ(f.at(2, 1), 0x00123456u);
    EXPECT_TRUE(f.guard_intact());
    f.at(1, 0) = 0x00ABCDEF;
    std::vector<uint32_t> rgba = framebuffer_to_rgba(view);
    ASSERT_EQ(rgba.size(), 6u);
    // Read as bytes because the order in memory is what counts: red, green, blue, then an alpha of
    // 255.
    const auto* bytes = reinterpret_cast<const uint8_t*>(rgba.data());
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 8), (std::vector<uint8_t>{0x12, 0x34, 0x56, 0xFF, 0xAB, 0xCD, 0xEF, 0xFF}));
    // Six values for 3 by 2 pixels: the row padding is left out. The stride is 6, so copying
    // straight through would put a guard value at index 5 instead of the last pixel.
    EXPECT_EQ(rgba[5], rgba[0]);
}

} // namespace
