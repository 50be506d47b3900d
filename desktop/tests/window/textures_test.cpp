/*
 * Checks texture updates texel by texel, then the path that decodes, shrinks and premultiplies the
 * logo. The texture tests feed deltas through apply() into a fresh store and compare what find()
 * returns, so no test depends on another. Texel values such as 1, 2, 3 and 9 are plain markers
 * that show which update wrote where.
 */
#include "window/textures.h"

#include <gtest/gtest.h>

#include <stb_image_write.h>

#include <cmath>
#include <limits>

using namespace brelvane;

namespace {

const TextureKey key{TextureKey::Kind::User, 5};

// Fills the whole image with one raw texel value. Without `pos` the delta replaces the texture;
// with it, the image is a patch whose top left corner goes to that x, y.
ImageDelta color_delta(uint32_t w, uint32_t h, uint32_t value, std::optional<std::array<uint32_t, 2>> pos = {})
{
    ImageDelta d;
    d.pos = pos;
    d.image = ColorImage{w, h, std::vector<uint32_t>(size_t(w) * h, value)};
    return d;
}

// Takes the delta by value and moves it into a list of one, so a caller can pass a named delta and
// still keep its own copy.
void apply(TextureStore& store, ImageDelta delta, TextureKey k = key)
{
    std::pair<TextureKey, ImageDelta> set[] = {{k, std::move(delta)}};
    update_textures(store, set);
}

size_t count_of(const Texture& t, uint32_t value)
{
    return size_t(std::count(t.pixels.begin(), t.pixels.end(), value));
}

TEST(Textures, FontCoverageBecomesPremultipliedWhite)
{
    // The curve isn't linear: half coverage gives 174, not 128. Values outside 0 to 1 clamp to the
    // ends, and NaN needs a defined result because converting it to an integer is undefined in
    // C++.
    EXPECT_EQ(coverage_to_alpha(0.0f), 0);
    EXPECT_EQ(coverage_to_alpha(0.5f), 174);
    EXPECT_EQ(coverage_to_alpha(1.0f), 255);
    EXPECT_EQ(coverage_to_alpha(std::nanf("")), 0);
    EXPECT_EQ(coverage_to_alpha(-1.0f), 0);
    EXPECT_EQ(coverage_to_alpha(7.0f), 255);

    TextureStore store;
    ImageDelta d;
    d.image = FontImage{3, 1, {0.0f, 0.5f, 1.0f}};
    apply(store, d);
    const Texture* t = store.find(key);
    ASSERT_NE(t, nullptr);
    // In premultiplied white all four channels equal the alpha, so 174, which is 0xAE, fills every
    // byte.
    EXPECT_EQ(t->pixels, (std::vector<uint32_t>{0, 0xAEAEAEAE, 0xFFFFFFFF}));

    // A partial font update converts the same way.
    ImageDelta part;
    // The position is x, then y, so only the middle texel changes.
    part.pos = std::array<uint32_t, 2>{1, 0};
    part.image = FontImage{1, 1, {1.0f}};
    apply(store, part);
    EXPECT_EQ(store.find(key)->pixels, (std::vector<uint32_t>{0, 0xFFFFFFFF, 0xFFFFFFFF}));
}

TEST(Textures, WholeUpdateReplacesSizeTexelsAndFilter)
{
    TextureStore store;
    ImageDelta first = color_delta(8, 8, 1);
    first.options.magnification = TextureFilter::Nearest;
    apply(store, first);
    EXPECT_FALSE(store.find(key)->linear);

    ImageDelta second = color_delta(4, 2, 2);
    second.options.magnification = TextureFilter::Linear;
    // The two filters differ on purpose: `linear` must come from magnification, not from
    // minification.
    second.options.minification = TextureFilter::Nearest;
    apply(store, second);
    const Texture* t = store.find(key);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->width, 4u);
    EXPECT_EQ(t->height, 2u);
    EXPECT_TRUE(t->linear);
    EXPECT_EQ(t->pixels, std::vector<uint32_t>(8, 2));

    // The partial update clips to the new size, keeps size and filter.
    ImageDelta part = color_delta(8, 8, 3, std::array<uint32_t, 2>{1, 1});
    part.options.magnification = TextureFilter::Nearest;
    apply(store, part);
    t = store.find(key);
    // Of the 8 x 8 patch at (1, 1), only columns 1 to 3 of row 1 fit in the 4 x 2 texture, which
    // are indices 5 to 7.
    EXPECT_EQ(t->pixels, (std::vector<uint32_t>{2, 2, 2, 2, 2, 3, 3, 3}));
    EXPECT_TRUE(t->linear);
    EXPECT_EQ(t->width, 4u);
}

TEST(Textures, PartialUpdatesAreCutAtTheEdges)
{
    // `changed` counts the texels a 4 x 4 patch writes into a 16 x 16 texture: at (14, 0) two
    // columns by four rows fit, so 8. The large positions catch 32-bit wrapping: 0xFFFFFFFF + 4
    // becomes 3, which would look inside, and row 0x10000000 times the width of 16 becomes 0,
    // which would hit the first row.
    struct Case {
        uint32_t x, y;
        size_t changed;
    } cases[] = {
        {16, 0, 0},
        {15, 15, 1},
        {0, 0, 16},
        {14, 0, 8},
        {0, 16, 0},
        {0xFFFFFFFF, 0xFFFFFFFF, 0},
        {0, 0x10000000, 0}, // positions near the 32-bit limit clip to nothing
        {0x10000000, 0, 0},
        {0xFFFFFFF0, 3, 0},
    };
    for (const Case& c : cases) {
        TextureStore store;
        apply(store, color_delta(16, 16, 0));
        apply(store, color_delta(4, 4, 9, std::array<uint32_t, 2>{c.x, c.y}));
        EXPECT_EQ(count_of(*store.find(key), 9), c.changed) << c.x << "," << c.y;
        // Clipping must not grow the texture either.
        EXPECT_EQ(store.find(key)->pixels.size(), 256u);
    }
    // The counts above don't show where a texel landed, so this checks that (15, 15) is the last
    // one.
    TextureStore store;
    apply(store, color_delta(16, 16, 0));
    apply(store, color_delta(4, 4, 9, std::array<uint32_t, 2>{15, 15}));
    EXPECT_EQ(store.find(key)->pixels.back(), 9u);
}

TEST(Textures, UpdatesThatCannotApplyAreDropped)
{
    TextureStore store;
    // Partial update of a key never set.
    apply(store, color_delta(2, 2, 9, std::array<uint32_t, 2>{0, 0}));
    // The update must not create an entry, not even an empty one.
    EXPECT_EQ(store.size(), 0u);

    // A whole image whose pixel list does not match its size is dropped, and
    // the texture it would replace stays.
    apply(store, color_delta(2, 2, 1));
    ImageDelta lying = color_delta(2, 2, 7);
    // The size now claims 100 x 2 = 200 texels, but the list holds 4.
    std::get<ColorImage>(lying.image).width = 100;
    apply(store, lying);
    EXPECT_EQ(store.find(key)->width, 2u);
    EXPECT_EQ(store.find(key)->pixels, std::vector<uint32_t>(4, 1));
    ImageDelta short_font;
    // Font images get the same check: 16 texels claimed, one coverage value given.
    short_font.image = FontImage{4, 4, {1.0f}};
    apply(store, short_font);
    EXPECT_EQ(store.find(key)->pixels, std::vector<uint32_t>(4, 1));
    // The same for a partial one that would read past its image.
    ImageDelta short_part = color_delta(1, 1, 7, std::array<uint32_t, 2>{0, 0});
    // The patch claims two texels and holds one. Both positions lie inside the 2 x 2 texture, so
    // clipping alone would not prevent the bad read.
    std::get<ColorImage>(short_part.image).height = 2;
    apply(store, short_part);
    EXPECT_EQ(store.find(key)->pixels, std::vector<uint32_t>(4, 1));

    // An empty whole image is held but never drawn; a partial update into it
    // writes nothing.
    apply(store, color_delta(0, 0, 0), {TextureKey::Kind::User, 6});
    apply(store, color_delta(1, 1, 3, std::array<uint32_t, 2>{0, 0}), {TextureKey::Kind::User, 6});
    EXPECT_TRUE(store.find({TextureKey::Kind::User, 6})->pixels.empty());
}

TEST(Textures, FreeingIsHarmlessTwiceOrForUnknownKeys)
{
    TextureStore store;
    apply(store, color_delta(2, 2, 1));
    // Same number as `key` but another kind, so freeing `key` must leave it alone.
    apply(store, color_delta(2, 2, 1), {TextureKey::Kind::Managed, 5});
    // The list itself repeats a key and includes one that was not set; the second call then runs
    // when none of its keys exist.
    TextureKey twice[] = {key, key, {TextureKey::Kind::User, 77}};
    free_textures(store, twice);
    free_textures(store, twice);
    EXPECT_EQ(store.find(key), nullptr);
    ASSERT_NE(store.find({TextureKey::Kind::Managed, 5}), nullptr) << "the kind is part of the key";
    EXPECT_EQ(store.size(), 1u);
}

TEST(Logo, BuiltInLogoDecodesAndShrinksToSixtyFour)
{
    auto logo = decode_logo(builtin_logo_png());
    ASSERT_TRUE(logo);
    EXPECT_EQ(logo->width, 256u);
    EXPECT_EQ(logo->height, 256u);
    // Each output pixel stands for a 4 x 4 block, so 256 becomes 64.
    RgbaImage small = downscale_logo(*logo);
    EXPECT_EQ(small.width, 64u);
    EXPECT_EQ(small.height, 64u);
    ASSERT_EQ(small.rgba.size(), 64u * 64 * 4);
    // The corner is transparent: transparent black.
    EXPECT_EQ(std::vector<uint8_t>(small.rgba.begin(), small.rgba.begin() + 4), std::vector<uint8_t>(4, 0));

    TextureStore store;
    std::pair<TextureKey, ImageDelta> set[] = {{key, logo_image_delta(small)}};
    update_textures(store, set);
    const Texture* t = store.find(key);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->width, 64u);
    EXPECT_TRUE(t->linear);
    // Row 32, column 32 of a 64-wide image.
    Rgba8 middle = unpack_texel(t->pixels[32 * 64 + 32]); // the white dot
    EXPECT_EQ(middle, (Rgba8{255, 255, 255, 255}));
}

// Colour is weighted by alpha, so the 14 empty pixels in the block lower the alpha but don't
// darken the red. A plain average would give 200 / 16 = 12 instead of 166.
TEST(Logo, BlocksAreAlphaWeighted)
{
    // 5 x 4: one output pixel, the fifth column dropped.
    RgbaImage image{5, 4, std::vector<uint8_t>(5 * 4 * 4, 0)};
    auto px = [&](uint32_t x, uint32_t y) { return image.rgba.data() + (y * 5 + x) * 4; };
    uint8_t red[] = {200, 0, 0, 255};
    uint8_t faint_blue[] = {0, 0, 100, 51};
    std::copy_n(red, 4, px(0, 0));
    std::copy_n(faint_blue, 4, px(1, 0));
    // If this column were counted, red would come out as 181 rather than 166.
    std::copy_n(red, 4, px(4, 0)); // outside every block
    RgbaImage out = downscale_logo(image);
    ASSERT_EQ(out.width, 1u);
    ASSERT_EQ(out.height, 1u);
    // A = 306; red = 200*255/306 = 166, blue = 100*51/306 = 16, alpha 306/16 = 19.
    EXPECT_EQ(out.rgba, (std::vector<uint8_t>{166, 0, 16, 19}));

    ColorImage pre = premultiplied_image(out);
    // Premultiplying scales by 19 / 255: red 166 gives 12 and blue 16 gives 1, while alpha stays
    // 19.
    EXPECT_EQ(unpack_texel(pre.pixels[0]), (Rgba8{12, 0, 1, 19}));
}

TEST(Logo, OnlyEightBitRgbaIsAccepted)
{
    // Encodes a 4 x 4 PNG in memory. The writer takes a plain C callback, which can't capture, so
    // the output vector travels through the context pointer and each chunk is appended to it.
    auto encode = [](int channels) {
        std::vector<uint8_t> pixels(4 * 4 * size_t(channels), 200);
        std::vector<uint8_t> png;
        stbi_write_png_to_func(
            [](void* context, void* data, int size) {
                auto* out = static_cast<std::vector<uint8_t>*>(context);
                out->insert(out->end(), static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
            },
            &png, 4, 4, channels, pixels.data(), 4 * channels);
        return png;
    };
    EXPECT_TRUE(decode_logo(encode(4)));
    // Three channels (RGB) and two (grey with alpha) are valid PNGs, yet they are refused instead
    // of being expanded to RGBA.
    EXPECT_FALSE(decode_logo(encode(3)));
    EXPECT_FALSE(decode_logo(encode(2)));
    std::vector<uint8_t> garbage(100, 0x42);
    EXPECT_FALSE(decode_logo(garbage));
    EXPECT_FALSE(decode_logo({}));
    auto cut = encode(4);
    // Half the file still starts like a PNG but has lost its end, so a good signature alone must
    // not be enough.
    cut.resize(cut.size() / 2);
    EXPECT_FALSE(decode_logo(cut));
}

} // namespace
