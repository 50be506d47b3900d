/*
 * Draws clipped, textured and coloured triangles in software into a frame of 0x00RRGGBB pixels,
 * blending premultiplied colours. For each mesh, for_each_triangle finds the clip box and texture,
 * then set_up_triangle turns three indexed vertices into a Setup, or drops them when they would
 * draw nothing. That Setup goes to one of two fillers, which test pixel centres against three edge
 * weights, shade those inside and blend them into the frame. The fillers do no bounds checks of
 * their own: the Setup's box is already cut to the clip and the frame, and the usable() checks
 * vouch for the storage. Triangles are blended in the order given, over whatever the frame holds.
 */
#include "window/raster.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// Two drawing paths share every arithmetic step here: the plain one visits
// each pixel of a triangle's box and tests it; the fast one finds each row's
// run of inside pixels first and fills runs of one colour without per-pixel
// shading. Both must give the same bytes, so the weights, colours and texels
// are always computed by the same expressions in the same order (and the
// file is compiled without fused multiply-adds).

namespace brelvane {

// color_bits puts red in the lowest byte, so a packed texel lies in memory as r, g, b, a on a
// little-endian machine alone.
static_assert(std::endian::native == std::endian::little, "texels are read as little-endian words");

namespace {

// Converting a float outside the target's range is undefined behaviour in C++, so the limits are
// tested before the cast.
uint32_t to_u32_saturating(float v)
{
    if (!(v > 0.0f))
        return 0; // negative, zero or not a number
    // This is 2^32, which a float holds exactly; the largest float below it still fits.
    if (v >= 4294967296.0f)
        return std::numeric_limits<uint32_t>::max();
    return static_cast<uint32_t>(v);
}

// Used for texel positions, where wild texture coordinates may give huge, infinite or undefined
// values; the result goes through clamp_index afterwards.
int64_t to_i64_saturating(float v)
{
    if (std::isnan(v))
        return 0;
    // As a float this literal rounds up to 2^63, the first value that no longer fits, so the
    // comparison has to include equality.
    if (v >= 9223372036854775807.0f)
        return std::numeric_limits<int64_t>::max();
    if (v <= -9223372036854775808.0f)
        return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(v);
}

// Positions outside the texture take its nearest edge texel. The size must be at least 1, since
// size - 1 would wrap for 0; Texture::usable() rules that out before sampling.
uint32_t clamp_index(int64_t v, uint32_t size)
{
    if (v < 0)
        return 0;
    if (v >= static_cast<int64_t>(size))
        return size - 1;
    return static_cast<uint32_t>(v);
}

// A float colour channel limited to 0..255 and truncated; not a number is 0.
uint32_t channel_from_float(float c)
{
    if (!(c > 0.0f))
        return 0;
    if (c >= 255.0f)
        return 255;
    return static_cast<uint32_t>(c);
}

// Frame pixels have blue in the lowest byte, the reverse of a texel from color_bits, where red is
// lowest. Mixing up the two orders swaps red and blue.
uint32_t to_rgb(uint32_t r, uint32_t g, uint32_t b)
{
    return (r << 16) | (g << 8) | b;
}

// Premultiplied source over an opaque 0x00RRGGBB pixel.
uint32_t blend_over(uint32_t dst, uint32_t r, uint32_t g, uint32_t b, uint32_t a)
{
    // The source is premultiplied, so it is added unscaled and just the destination is weighted by
    // 255 - a. The sums are limited to 255 because a source channel may be larger than its alpha.
    uint32_t i = 255 - a;
    uint32_t out_r = std::min<uint32_t>(255, r + mul255((dst >> 16) & 0xFF, i));
    uint32_t out_g = std::min<uint32_t>(255, g + mul255((dst >> 8) & 0xFF, i));
    uint32_t out_b = std::min<uint32_t>(255, b + mul255(dst & 0xFF, i));
    return to_rgb(out_r, out_g, out_b);
}

void put_pixel(uint32_t& dst, Rgba8 src)
{
    // All four channels must be zero to skip the pixel: a source with zero alpha but some colour
    // still adds light to the destination.
    if (src.r == 0 && src.g == 0 && src.b == 0 && src.a == 0)
        return;
    if (src.a == 255) {
        dst = to_rgb(src.r, src.g, src.b);
        return;
    }
    dst = blend_over(dst, src.r, src.g, src.b, src.a);
}

// Texel and vertex colour are both premultiplied, so the plain channel products, alpha included,
// are premultiplied too.
Rgba8 modulate(Rgba8 texel, Rgba8 color)
{
    return {static_cast<uint8_t>(mul255(texel.r, color.r)), static_cast<uint8_t>(mul255(texel.g, color.g)),
            static_cast<uint8_t>(mul255(texel.b, color.b)), static_cast<uint8_t>(mul255(texel.a, color.a))};
}

uint32_t color_bits(Rgba8 c)
{
    return uint32_t(c.r) | (uint32_t(c.g) << 8) | (uint32_t(c.b) << 16) | (uint32_t(c.a) << 24);
}

// Whole pixels, half open: x0 and y0 are inside, x1 and y1 are not.
struct ClipBox {
    uint32_t x0, y0, x1, y1;
};

// Rounds a clip edge to the nearest pixel boundary: 10.3 at scale 1.5 is 15.45 and becomes 15.
// Negative values become 0 and large ones the frame's size, so a ClipBox cannot reach outside the
// frame.
uint32_t clip_coordinate(float p, float scale, uint32_t limit)
{
    return std::min(to_u32_saturating(std::round(p * scale)), limit);
}

// A triangle ready to scan: clockwise vertices in pixels, its box, its
// edges' ownership of on-edge centres and what stays constant over it.
struct Setup {
    Vertex a, b, c; // positions in pixels
    // Twice the triangle's area in pixels, positive after set-up; the three weights of a point add
    // up to it, apart from rounding.
    float area = 0;
    // Half open, already cut to the clip box; both fillers index the frame with it unchecked.
    uint32_t bx0 = 0, by0 = 0, bx1 = 0, by1 = 0;
    // Numbered by the vertex opposite: own0 is for edge b-c, own1 for c-a, own2 for a-b, matching
    // w0, w1 and w2.
    bool own0 = false, own1 = false, own2 = false;
    bool constant_uv = false;
    bool constant_color = false;
    Rgba8 texel;         // the single sample when constant_uv
    Rgba8 constant_src;  // the source colour when constant_color
};

// Decides which triangle gets a pixel centre lying exactly on an edge. Two neighbours wound the
// same way run along their shared edge in opposite directions, so one of them owns it and the
// centre is drawn once, with no gap and no double blending. An edge from (2,0) to (2,4) has dy = 4
// and is owned; the neighbour sees dy = -4 and leaves it.
bool owns_on_edge(float px, float py, float qx, float qy)
{
    float dy = qy - py;
    float dx = qx - px;
    return dy > 0.0f || (dy == 0.0f && dx > 0.0f);
}

// Steps 1-6 of a triangle; false when it draws nothing.
bool set_up_triangle(const Vertex& va, const Vertex& vb, const Vertex& vc, float scale, const ClipBox& clip,
                     const Texture* texture, Setup& t)
{
    t.a = va;
    t.b = vb;
    t.c = vc;
    // Scaling comes first so that area, box and weights are all in pixels.
    for (Vertex* v : {&t.a, &t.b, &t.c}) {
        v->x = v->x * scale;
        v->y = v->y * scale;
    }
    // The cross product of a-b and a-c. With y pointing down it is positive for clockwise
    // vertices: (0,0), (4,0), (0,4) gives 16.
    float area = (t.b.x - t.a.x) * (t.c.y - t.a.y) - (t.c.x - t.a.x) * (t.b.y - t.a.y);
    // Shading divides by the area, so slivers near zero are dropped, as are triangles whose
    // coordinates are infinite or not numbers.
    if (!std::isfinite(area) || std::fabs(area) < 1e-6f)
        return false;
    // Swapping two vertices reverses the winding, which makes the weights positive inside. Whole
    // vertices are swapped, so colours and texture coordinates stay with their positions. This has
    // to precede the ownership tests, which depend on edge direction.
    if (area < 0.0f)
        std::swap(t.b, t.c);
    t.area = std::fabs(area);

    float min_x = std::fmin(std::fmin(t.a.x, t.b.x), t.c.x);
    float max_x = std::fmax(std::fmax(t.a.x, t.b.x), t.c.x);
    float min_y = std::fmin(std::fmin(t.a.y, t.b.y), t.c.y);
    float max_y = std::fmax(std::fmax(t.a.y, t.b.y), t.c.y);
    // Rounded outwards to cover every pixel touched: x from 2.3 to 5.1 gives 2 to 6, pixels 2, 3,
    // 4 and 5. Parts left of or above the frame saturate to 0.
    t.bx0 = std::max(to_u32_saturating(std::floor(min_x)), clip.x0);
    t.bx1 = std::min(to_u32_saturating(std::ceil(max_x)), clip.x1);
    t.by0 = std::max(to_u32_saturating(std::floor(min_y)), clip.y0);
    t.by1 = std::min(to_u32_saturating(std::ceil(max_y)), clip.y1);
    // Drops triangles wholly outside the clip. The fast path relies on a box at least one pixel
    // wide, since limit_by_edge may test its first pixel.
    if (t.bx1 <= t.bx0 || t.by1 <= t.by0)
        return false;

    t.own0 = owns_on_edge(t.b.x, t.b.y, t.c.x, t.c.y);
    t.own1 = owns_on_edge(t.c.x, t.c.y, t.a.x, t.a.y);
    t.own2 = owns_on_edge(t.a.x, t.a.y, t.b.x, t.b.y);

    // With equal coordinates at all vertices one sample serves the whole triangle. A coordinate
    // that is not a number compares unequal and so takes the varying path.
    t.constant_uv = t.a.u == t.b.u && t.a.v == t.b.v && t.b.u == t.c.u && t.b.v == t.c.v;
    // Equal vertex colours alone are not enough, because the source colour is also multiplied by
    // the texel, which has to be constant as well.
    t.constant_color = t.constant_uv && color_bits(t.a.color) == color_bits(t.b.color) &&
                       color_bits(t.b.color) == color_bits(t.c.color);
    if (t.constant_uv)
        t.texel = sample_texture(texture, t.a.u, t.a.v);
    // Both fillers take this one value instead of interpolating, so they cannot differ over it. A
    // source of all zeros would change no pixel, so the triangle ends here.
    if (t.constant_color) {
        t.constant_src = modulate(t.texel, t.a.color);
        if (color_bits(t.constant_src) == 0)
            return false;
    }
    return true;
}

// The edge functions of one row: w = row term - (px - P.x) * slope.
struct RowWeights {
    float r0, r1, r2;
};

RowWeights row_weights(const Setup& t, float py)
{
    return {(py - t.b.y) * (t.c.x - t.b.x), (py - t.c.y) * (t.a.x - t.c.x), (py - t.a.y) * (t.b.x - t.a.x)};
}

struct Weights {
    float w0, w1, w2;
};

// Each weight is zero on its edge and grows towards the opposite vertex. For (0,0), (4,0), (0,4)
// the centre (0.5,0.5) gives 12, 2 and 2: their sum is the area 16, and divided by it they are the
// vertices' shares 0.75, 0.125 and 0.125.
Weights weights_at(const Setup& t, const RowWeights& row, float px)
{
    return {row.r0 - (px - t.b.x) * (t.c.y - t.b.y), row.r1 - (px - t.c.x) * (t.a.y - t.c.y),
            row.r2 - (px - t.a.x) * (t.b.y - t.a.y)};
}

// A weight of either zero counts as on the edge, and one that is not a number fails both tests, so
// the pixel is outside.
bool edge_inside(float w, bool owns)
{
    return w > 0.0f || (w == 0.0f && owns);
}

bool inside(const Setup& t, const Weights& w)
{
    return edge_inside(w.w0, t.own0) && edge_inside(w.w1, t.own1) && edge_inside(w.w2, t.own2);
}

// The source colour of an inside pixel whose colour is not constant.
Rgba8 shade(const Setup& t, const Texture* texture, const Weights& w)
{
    // The shares of the vertices a, b and c at this pixel.
    float ba = w.w0 / t.area;
    float bb = w.w1 / t.area;
    float bc = w.w2 / t.area;
    // The added 0.5 turns the later truncation into rounding to nearest. The order of the
    // additions matters: the vector code repeats it lane by lane to reach the same bits.
    auto mix = [&](uint8_t ca, uint8_t cb, uint8_t cc) {
        return static_cast<uint8_t>(channel_from_float(
            (float(ca) * ba + float(cb) * bb) + float(cc) * bc + 0.5f));
    };
    Rgba8 color{mix(t.a.color.r, t.b.color.r, t.c.color.r), mix(t.a.color.g, t.b.color.g, t.c.color.g),
                mix(t.a.color.b, t.b.color.b, t.c.color.b), mix(t.a.color.a, t.b.color.a, t.c.color.a)};
    Rgba8 texel;
    if (t.constant_uv) {
        texel = t.texel;
    } else {
        float u = (t.a.u * ba + t.b.u * bb) + t.c.u * bc;
        float v = (t.a.v * ba + t.b.v * bb) + t.c.v * bc;
        texel = sample_texture(texture, u, v);
    }
    return modulate(texel, color);
}

// A missing or badly sized texture becomes nullptr, which the samplers read as opaque white, so
// the mesh is still drawn, in its plain vertex colours.
const Texture* usable_texture(const TextureStore& store, const TextureKey& key)
{
    const Texture* texture = store.find(key);
    return texture != nullptr && texture->usable() ? texture : nullptr;
}

// Steps 1-4 of a mesh: its clip box in pixels, or false when empty.
bool mesh_clip(const ClippedMesh& mesh, float scale, const FrameBuffer& frame, ClipBox& clip)
{
    clip.x0 = clip_coordinate(mesh.clip.min_x, scale, frame.width);
    clip.y0 = clip_coordinate(mesh.clip.min_y, scale, frame.height);
    clip.x1 = clip_coordinate(mesh.clip.max_x, scale, frame.width);
    clip.y1 = clip_coordinate(mesh.clip.max_y, scale, frame.height);
    return clip.x0 < clip.x1 && clip.y0 < clip.y1;
}

// The walk shared by both public entry points; they differ in `draw` alone, so clipping, culling
// and set-up cannot make their results diverge.
template <typename DrawTriangle>
void for_each_triangle(FrameBuffer& frame, std::span<const ClippedMesh> meshes, float scale,
                       const TextureStore& store, DrawTriangle&& draw)
{
    if (!frame.usable())
        return;
    for (const ClippedMesh& mesh : meshes) {
        ClipBox clip;
        if (!mesh_clip(mesh, scale, frame, clip))
            continue;
        const Texture* texture = usable_texture(store, mesh.texture);
        size_t vertex_count = mesh.vertices.size();
        // Takes whole triples: 7 indices give two triangles and the last index is ignored.
        for (size_t i = 0; i + 3 <= mesh.indices.size(); i += 3) {
            uint32_t ia = mesh.indices[i], ib = mesh.indices[i + 1], ic = mesh.indices[i + 2];
            // A bad index costs just its own triangle; the rest of the mesh is still drawn.
            if (ia >= vertex_count || ib >= vertex_count || ic >= vertex_count)
                continue;
            Setup t;
            if (!set_up_triangle(mesh.vertices[ia], mesh.vertices[ib], mesh.vertices[ic], scale, clip, texture, t))
                continue;
            draw(t, texture);
        }
    }
}

// Fast path helpers -------------------------------------------------------

// For finite coordinates of moderate size each weight is a monotone function
// of px (every step is a correctly rounded monotone operation), so each
// edge's inside test flips at most once along a row and the row's inside
// pixels form one run. Coordinates beyond this bound take the plain path.
constexpr float fast_coordinate_limit = 1e15f;

// Within the coordinate bound, differences stay near 2e15 and their products near 4e30, well under
// the largest float of about 3.4e38, so no weight overflows. The frame bound of 2^22 keeps pixel
// centres such as x + 0.5 exact in a float.
bool fast_path_applies(const Setup& t, const FrameBuffer& frame)
{
    for (const Vertex* v : {&t.a, &t.b, &t.c}) {
        // Written as negated comparisons so that a coordinate that is not a number also goes to
        // the plain path.
        if (!(std::fabs(v->x) < fast_coordinate_limit) || !(std::fabs(v->y) < fast_coordinate_limit))
            return false;
    }
    return frame.width < (1u << 22) && frame.height < (1u << 22);
}

// One edge's test along a row: w(px) = row - (px - px0) * slope.
struct EdgeRow {
    float row;
    float px0;
    float slope;
    float inverse_slope; // only for the first guess
    bool owns;

    bool test(uint32_t x) const
    {
        float px = static_cast<float>(x) + 0.5f;
        // Has to remain the same expression as in weights_at; a different grouping could round
        // differently and move the end of a run by a pixel.
        return edge_inside(row - (px - px0) * slope, owns);
    }
};

// A first guess at where the edge's test flips: the pixel whose centre is
// nearest past w = 0, limited to [lo, hi].
uint32_t guess_crossing(const EdgeRow& e, uint32_t lo, uint32_t hi)
{
    // Solves w = 0 for px, which is px0 + row / slope, and takes off the half pixel to get an
    // index. The result may be slightly wrong through rounding, which limit_by_edge corrects.
    float x = e.px0 + e.row * e.inverse_slope - 0.5f;
    // The negated test also catches a value that is not a number, for which any start in the range
    // will do.
    if (!(x > float(lo)))
        return lo;
    if (!(x < float(hi)))
        return hi;
    uint32_t g = static_cast<uint32_t>(x);
    // Rounds up to a whole pixel: 7.25 gives 8, while exactly 7 stays 7. The result may be hi,
    // meaning that the flip lies past the last pixel.
    return std::min(g + (float(g) < x ? 1u : 0u), hi);
}

// The run [*begin, *end) of pixels of [lo, hi) that the edge lets in.
// Slope > 0: w falls along the row, so the inside pixels are a prefix; slope
// < 0: a suffix; slope 0 (or -0): all or nothing.
void limit_by_edge(const EdgeRow& e, uint32_t lo, uint32_t hi, uint32_t& begin, uint32_t& end)
{
    // The weight does not change along the row, so one pixel answers for all. This needs lo < hi.
    if (e.slope == 0.0f) {
        if (!e.test(lo))
            end = begin; // empty
        return;
    }
    // The guess just saves steps; the exact test decides. If the pixel before the guess is already
    // past the flip, the walk goes down, otherwise up, and it stops at the single flip.
    uint32_t g = guess_crossing(e, lo, hi);
    if (e.slope > 0.0f) {
        // first pixel that fails
        if (g > lo && !e.test(g - 1)) {
            while (g > lo && !e.test(g - 1))
                --g;
        } else {
            while (g < hi && e.test(g))
                ++g;
        }
        // The run is narrowed, never widened, so the three edges can be applied one after another
        // in any order and leave their intersection.
        end = std::min(end, g);
    } else {
        // first pixel that passes
        if (g > lo && e.test(g - 1)) {
            while (g > lo && e.test(g - 1))
                --g;
        } else {
            while (g < hi && !e.test(g))
                ++g;
        }
        begin = std::max(begin, g);
    }
}

// Needs begin <= end, as the count would wrap otherwise; the caller skips empty runs. The run must
// also lie within the row.
void fill_run(uint32_t* row, uint32_t begin, uint32_t end, Rgba8 src)
{
    uint32_t* p = row + begin;
    uint32_t n = end - begin;
    // An opaque source replaces the pixels, so nothing has to be read back.
    if (src.a == 255) {
        std::fill_n(p, n, to_rgb(src.r, src.g, src.b));
        return;
    }
    // One colour over a run: the same integer steps as blend_over, four
    // pixels at a time in 16-bit lanes.
    const uint32_t r = src.r, g = src.g, b = src.b, i = 255u - src.a;
    uint32_t k = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    // The lanes hold unsigned values: the largest, 255 * 255 + 128 + 254 = 65407, still fits 16
    // bits, so the low half of the product is enough and the shifts have to be logical ones.
    const __m128i inverse = _mm_set1_epi16(static_cast<short>(i));
    const __m128i half = _mm_set1_epi16(128);
    // Packed in the frame's own byte order, so that its lanes line up with those of the pixels
    // loaded below.
    const __m128i source = _mm_unpacklo_epi8(_mm_set1_epi32(static_cast<int>(to_rgb(r, g, b))), zero);
    const __m128i colour_bytes = _mm_set1_epi32(0x00FFFFFF);
    for (; k + 4 <= n; k += 4) {
        // Unaligned load and store, since a run may begin at any pixel.
        __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k));
        __m128i lo = _mm_add_epi16(_mm_mullo_epi16(_mm_unpacklo_epi8(d, zero), inverse), half);
        __m128i hi = _mm_add_epi16(_mm_mullo_epi16(_mm_unpackhi_epi8(d, zero), inverse), half);
        // Divides by 255 with rounding, without a division. A channel of 200 under inverse alpha
        // 127 gives 25528 with the half added, then 25528 + 99 = 25627, and shifted down 100.
        lo = _mm_add_epi16(_mm_srli_epi16(_mm_add_epi16(lo, _mm_srli_epi16(lo, 8)), 8), source);
        hi = _mm_add_epi16(_mm_srli_epi16(_mm_add_epi16(hi, _mm_srli_epi16(hi, 8)), 8), source);
        // Packing limits each sum to 255, the vector form of the min in blend_over; the mask keeps
        // the unused top byte zero.
        __m128i out = _mm_and_si128(_mm_packus_epi16(lo, hi), colour_bytes);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p + k), out);
    }
#endif
    // Finishes the last one to three pixels, or the whole run without SSE2, with the same
    // arithmetic.
    for (; k < n; ++k) {
        uint32_t d = p[k];
        uint32_t tr = ((d >> 16) & 0xFF) * i + 128;
        uint32_t tg = ((d >> 8) & 0xFF) * i + 128;
        uint32_t tb = (d & 0xFF) * i + 128;
        uint32_t out_r = r + ((tr + (tr >> 8)) >> 8);
        uint32_t out_g = g + ((tg + (tg >> 8)) >> 8);
        uint32_t out_b = b + ((tb + (tb >> 8)) >> 8);
        out_r = out_r > 255 ? 255 : out_r;
        out_g = out_g > 255 ? 255 : out_g;
        out_b = out_b > 255 ? 255 : out_b;
        p[k] = (out_r << 16) | (out_g << 8) | out_b;
    }
}

void draw_triangle_reference(FrameBuffer& frame, const Setup& t, const Texture* texture)
{
    for (uint32_t y = t.by0; y < t.by1; ++y) {
        // Pixels are judged at their centres, half a pixel in from their corner.
        float py = static_cast<float>(y) + 0.5f;
        RowWeights row = row_weights(t, py);
        // The stride counts pixels, not bytes; size_t keeps the product from wrapping in 32 bits.
        uint32_t* line = frame.pixels.data() + size_t(y) * frame.stride;
        bool seen = false;
        for (uint32_t x = t.bx0; x < t.bx1; ++x) {
            float px = static_cast<float>(x) + 0.5f;
            Weights w = weights_at(t, row, px);
            if (!inside(t, w)) {
                // A triangle is convex, so a row's inside pixels are contiguous and the first
                // outside pixel after them ends the row.
                if (seen)
                    break;
                continue;
            }
            seen = true;
            put_pixel(line[x], t.constant_color ? t.constant_src : shade(t, texture, w));
        }
    }
}

#if defined(__SSE2__)

// The per-pixel steps of `shade` and `sample_texture`, four channels (or the
// two texture coordinates) in the lanes of one vector. Every lane does the
// same IEEE operations in the same order as the scalar code, so the results
// are the same to the bit.

// Limited to 0..255 and truncated; not a number gives 0 (max returns its
// second operand when the first is not a number).
__m128i channels_from_floats(__m128 c)
{
    // The operand order matters: with the zero first, a value that is not a number would pass
    // through the max and the min would turn it into 255, unlike the scalar code's 0.
    c = _mm_min_ps(_mm_max_ps(c, _mm_setzero_ps()), _mm_set1_ps(255.0f));
    return _mm_cvttps_epi32(c);
}

// Expects lanes of 0..255, so neither narrowing step saturates. Lane 0 becomes the lowest byte,
// red, as in color_bits.
uint32_t pack_channels(__m128i c)
{
    c = _mm_packs_epi32(c, c);
    return static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_packus_epi16(c, c)));
}

__m128 texel_floats(uint32_t texel)
{
    __m128i zero = _mm_setzero_si128();
    __m128i bytes = _mm_cvtsi32_si128(static_cast<int>(texel));
    return _mm_cvtepi32_ps(_mm_unpacklo_epi16(_mm_unpacklo_epi8(bytes, zero), zero));
}

// A texture's fields laid out for the vector code. It points into the texture's pixels without
// owning them, so the texture has to stay unchanged while the sampler is in use;
// draw_triangle_fast makes one per triangle.
struct Sampler {
    const uint32_t* pixels = nullptr; // nullptr: opaque white
    uint32_t width = 0, height = 0;
    float fw = 0, fh = 0;
    bool linear = false;

    explicit Sampler(const Texture* texture)
    {
        // Returning early leaves `pixels` null, and `sample` then answers opaque white as
        // sample_texture does.
        if (texture == nullptr || !texture->usable())
            return;
        pixels = texture->pixels.data();
        width = texture->width;
        height = texture->height;
        fw = static_cast<float>(width);
        fh = static_cast<float>(height);
        linear = texture->linear;
    }

    // Does no range check: the callers pass both positions through clamp_index first.
    uint32_t at(uint32_t x, uint32_t y) const { return pixels[size_t(y) * width + x]; }

    // A texel value (bytes r, g, b, a).
    uint32_t sample(float u, float v) const
    {
        if (pixels == nullptr)
            return 0xFFFFFFFF;
        if (!linear) {
            // Nearest texel: at width 8, u = 0.5 gives texel 4, and u = 1 gives 8, which is
            // clamped to 7.
            uint32_t x = clamp_index(to_i64_saturating(std::trunc(u * fw)), width);
            uint32_t y = clamp_index(to_i64_saturating(std::trunc(v * fh)), height);
            return at(x, y);
        }
        return sample_linear(_mm_setr_ps(u, v, 0, 0));
    }

    // Bilinear at the coordinates in lanes 0 and 1.
    [[gnu::always_inline]] uint32_t sample_linear(__m128 uv) const
    {
        // Texel centres lie at half positions, so subtracting 0.5 makes whole numbers fall on
        // centres.
        const __m128 f = _mm_sub_ps(_mm_mul_ps(uv, _mm_setr_ps(fw, fh, 0, 0)), _mm_set1_ps(0.5f));
        // Within this range the integer round trip is an exact floor and the
        // indices fit 32 bits; beyond it (or for no number) the general steps.
        const __m128 magnitude = _mm_andnot_ps(_mm_set1_ps(-0.0f), f);
        // Looks at lanes 0 and 1 alone, the two coordinates. A comparison with a value that is not
        // a number is false, so that goes to the general steps too.
        if ((_mm_movemask_ps(_mm_cmplt_ps(magnitude, _mm_set1_ps(4194304.0f))) & 3) != 3)
            return sample_linear_general(f);
        // The conversion truncates towards zero, which is too high for negative fractions. There
        // the comparison gives all ones, which is -1 as an integer, and lowers the result: -0.25
        // truncates to 0 and becomes -1 with a fraction of 0.75.
        __m128i fi = _mm_cvttps_epi32(f);
        __m128 ff = _mm_cvtepi32_ps(fi);
        const __m128 above = _mm_cmpgt_ps(ff, f);
        ff = _mm_sub_ps(ff, _mm_and_ps(above, _mm_set1_ps(1.0f)));
        fi = _mm_add_epi32(fi, _mm_castps_si128(above));
        const __m128 frac = _mm_sub_ps(f, ff);
        const int32_t ix = _mm_cvtsi128_si32(fi);
        const int32_t iy = _mm_cvtsi128_si32(_mm_shuffle_epi32(fi, _MM_SHUFFLE(1, 1, 1, 1)));
        const uint32_t x0 = clamp_index(ix, width), x1 = clamp_index(int64_t(ix) + 1, width);
        const uint32_t y0 = clamp_index(iy, height), y1 = clamp_index(int64_t(iy) + 1, height);
        if ((_mm_movemask_ps(_mm_cmpeq_ps(frac, _mm_setzero_ps())) & 3) == 3)
            return at(x0, y0);
        return mix(x0, x1, y0, y1, _mm_shuffle_ps(frac, frac, _MM_SHUFFLE(0, 0, 0, 0)),
                   _mm_shuffle_ps(frac, frac, _MM_SHUFFLE(1, 1, 1, 1)));
    }

    // The scalar steps of sample_texture for coordinates too large for 32-bit positions. An
    // infinite one gives a fraction that is not a number, and the channel conversion turns that
    // into 0.
    uint32_t sample_linear_general(__m128 f) const
    {
        float lanes[4];
        _mm_storeu_ps(lanes, f);
        const float fx = lanes[0], fy = lanes[1];
        const float fx0 = std::floor(fx), fy0 = std::floor(fy);
        uint32_t x0 = clamp_index(to_i64_saturating(fx0), width);
        uint32_t x1 = clamp_index(to_i64_saturating(fx0 + 1.0f), width);
        uint32_t y0 = clamp_index(to_i64_saturating(fy0), height);
        uint32_t y1 = clamp_index(to_i64_saturating(fy0 + 1.0f), height);
        float tx = fx - fx0;
        float ty = fy - fy0;
        if (tx == 0.0f && ty == 0.0f)
            return at(x0, y0);
        return mix(x0, x1, y0, y1, _mm_set1_ps(tx), _mm_set1_ps(ty));
    }

    [[gnu::always_inline]] uint32_t mix(uint32_t x0, uint32_t x1, uint32_t y0, uint32_t y1, __m128 vtx,
                                        __m128 vty) const
    {
        uint32_t t00 = at(x0, y0), t10 = at(x1, y0), t01 = at(x0, y1), t11 = at(x1, y1);
        if ((t00 | t10 | t01 | t11) == 0)
            return 0; // every mix of zeros is zero
        __m128 c00 = texel_floats(t00), c10 = texel_floats(t10);
        __m128 c01 = texel_floats(t01), c11 = texel_floats(t11);
        // Mixes along x in the upper and lower texel rows, then along y between the two results.
        // Channels 100 and 200 at a fraction of 0.25 give 125.
        __m128 top = _mm_add_ps(_mm_mul_ps(_mm_sub_ps(c10, c00), vtx), c00);
        __m128 bottom = _mm_add_ps(_mm_mul_ps(_mm_sub_ps(c11, c01), vtx), c01);
        __m128 mixed = _mm_add_ps(_mm_add_ps(_mm_mul_ps(_mm_sub_ps(bottom, top), vty), top), _mm_set1_ps(0.5f));
        // trunc then limit equals limit then trunc here.
        return pack_channels(channels_from_floats(mixed));
    }
};

// Multiplies four packed channels at once with the rounding of fill_run, so 200 times 128 gives
// 100.
uint32_t modulate_texels(uint32_t texel, uint32_t color)
{
    __m128i zero = _mm_setzero_si128();
    __m128i a = _mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(texel)), zero);
    __m128i b = _mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(color)), zero);
    __m128i t = _mm_add_epi16(_mm_mullo_epi16(a, b), _mm_set1_epi16(128));
    t = _mm_srli_epi16(_mm_add_epi16(t, _mm_srli_epi16(t, 8)), 8);
    return static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_packus_epi16(t, t)));
}

// put_pixel on a packed source, blending in 16-bit lanes as fill_run does.
[[gnu::always_inline]] inline void put_texel(uint32_t& dst, uint32_t src)
{
    if (src == 0)
        return;
    const uint32_t a = src >> 24;
    // Swaps red and blue from texel order to frame order: the texel 0xFF332211 becomes 0x112233.
    const uint32_t rgb = ((src & 0xFF) << 16) | (src & 0xFF00) | ((src >> 16) & 0xFF);
    if (a == 255) {
        dst = rgb;
        return;
    }
    const __m128i zero = _mm_setzero_si128();
    __m128i d = _mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(dst)), zero);
    __m128i t = _mm_add_epi16(_mm_mullo_epi16(d, _mm_set1_epi16(static_cast<short>(255 - a))), _mm_set1_epi16(128));
    t = _mm_srli_epi16(_mm_add_epi16(t, _mm_srli_epi16(t, 8)), 8);
    // The source is added after the destination was scaled, and packing then limits the sums to
    // 255.
    t = _mm_add_epi16(t, _mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(rgb)), zero));
    dst = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_packus_epi16(t, t))) & 0x00FFFFFFu;
}

// Pixels of one row's run whose colour or texture coordinates vary.
// Runs over a bilinear texture, four pixels at a time: the weights, texture
// coordinates and texel positions of four pixels in the lanes of a vector
// (each lane the same steps as one pixel of the loop below), then texels,
// colour and blending pixel by pixel. Returns where it stopped.
uint32_t shade_linear_groups(uint32_t* line, uint32_t x, uint32_t end, const Setup& t, const RowWeights& row,
                             const Sampler& sampler)
{
    const __m128 r0 = _mm_set1_ps(row.r0), r1 = _mm_set1_ps(row.r1), r2 = _mm_set1_ps(row.r2);
    const __m128 bx = _mm_set1_ps(t.b.x), cx = _mm_set1_ps(t.c.x), ax = _mm_set1_ps(t.a.x);
    const __m128 k0 = _mm_set1_ps(t.c.y - t.b.y), k1 = _mm_set1_ps(t.a.y - t.c.y), k2 = _mm_set1_ps(t.b.y - t.a.y);
    const __m128 area = _mm_set1_ps(t.area);
    const __m128 au = _mm_set1_ps(t.a.u), bu = _mm_set1_ps(t.b.u), cu = _mm_set1_ps(t.c.u);
    const __m128 av = _mm_set1_ps(t.a.v), bv = _mm_set1_ps(t.b.v), cv = _mm_set1_ps(t.c.v);
    const __m128 fw = _mm_set1_ps(sampler.fw), fh = _mm_set1_ps(sampler.fh);
    const __m128 half = _mm_set1_ps(0.5f), one = _mm_set1_ps(1.0f);
    const __m128 limit = _mm_set1_ps(4194304.0f), sign = _mm_set1_ps(-0.0f);
    const __m128 color_a = texel_floats(color_bits(t.a.color));
    const __m128 color_b = texel_floats(color_bits(t.b.color));
    const __m128 color_c = texel_floats(color_bits(t.c.color));
    const __m128i steps = _mm_setr_epi32(0, 1, 2, 3);
    for (; x + 4 <= end; x += 4) {
        // x < 2^22 here, so every pixel centre is exact.
        const __m128 px = _mm_add_ps(_mm_cvtepi32_ps(_mm_add_epi32(_mm_set1_epi32(int(x)), steps)), half);
        const __m128 w0 = _mm_sub_ps(r0, _mm_mul_ps(_mm_sub_ps(px, bx), k0));
        const __m128 w1 = _mm_sub_ps(r1, _mm_mul_ps(_mm_sub_ps(px, cx), k1));
        const __m128 w2 = _mm_sub_ps(r2, _mm_mul_ps(_mm_sub_ps(px, ax), k2));
        const __m128 ba = _mm_div_ps(w0, area), bb = _mm_div_ps(w1, area), bc = _mm_div_ps(w2, area);
        const __m128 u = _mm_add_ps(_mm_add_ps(_mm_mul_ps(au, ba), _mm_mul_ps(bu, bb)), _mm_mul_ps(cu, bc));
        const __m128 v = _mm_add_ps(_mm_add_ps(_mm_mul_ps(av, ba), _mm_mul_ps(bv, bb)), _mm_mul_ps(cv, bc));
        const __m128 fx = _mm_sub_ps(_mm_mul_ps(u, fw), half);
        const __m128 fy = _mm_sub_ps(_mm_mul_ps(v, fh), half);
        const __m128 in_range = _mm_and_ps(_mm_cmplt_ps(_mm_andnot_ps(sign, fx), limit),
                                           _mm_cmplt_ps(_mm_andnot_ps(sign, fy), limit));
        // Tested before any pixel of the group is written, so the caller can resume at x without
        // blending a pixel twice. One coordinate out of range hands over the rest of the run, not
        // just this group.
        if (_mm_movemask_ps(in_range) != 0xF)
            return x; // the pixel loop takes the general steps
        __m128i ix = _mm_cvttps_epi32(fx), iy = _mm_cvttps_epi32(fy);
        __m128 floor_x = _mm_cvtepi32_ps(ix), floor_y = _mm_cvtepi32_ps(iy);
        const __m128 above_x = _mm_cmpgt_ps(floor_x, fx), above_y = _mm_cmpgt_ps(floor_y, fy);
        floor_x = _mm_sub_ps(floor_x, _mm_and_ps(above_x, one));
        floor_y = _mm_sub_ps(floor_y, _mm_and_ps(above_y, one));
        ix = _mm_add_epi32(ix, _mm_castps_si128(above_x));
        iy = _mm_add_epi32(iy, _mm_castps_si128(above_y));
        alignas(16) float tx[4], ty[4], wa[4], wb[4], wc[4];
        alignas(16) int32_t xs[4], ys[4];
        _mm_store_ps(tx, _mm_sub_ps(fx, floor_x));
        _mm_store_ps(ty, _mm_sub_ps(fy, floor_y));
        _mm_store_ps(wa, ba);
        _mm_store_ps(wb, bb);
        _mm_store_ps(wc, bc);
        _mm_store_si128(reinterpret_cast<__m128i*>(xs), ix);
        _mm_store_si128(reinterpret_cast<__m128i*>(ys), iy);
        // Texels lie at scattered addresses, so from here on each pixel is handled alone, with its
        // position and shares read back from the stored lanes.
        for (int i = 0; i < 4; ++i) {
            const uint32_t x0 = clamp_index(xs[i], sampler.width), x1 = clamp_index(int64_t(xs[i]) + 1, sampler.width);
            const uint32_t y0 = clamp_index(ys[i], sampler.height), y1 = clamp_index(int64_t(ys[i]) + 1, sampler.height);
            const uint32_t texel = tx[i] == 0.0f && ty[i] == 0.0f
                                       ? sampler.at(x0, y0)
                                       : sampler.mix(x0, x1, y0, y1, _mm_set1_ps(tx[i]), _mm_set1_ps(ty[i]));
            // A zero texel makes the product zero, which put_texel would ignore, so the colour
            // need not be computed.
            if (texel == 0)
                continue;
            const __m128 color =
                _mm_add_ps(_mm_add_ps(_mm_add_ps(_mm_mul_ps(color_a, _mm_set1_ps(wa[i])),
                                                 _mm_mul_ps(color_b, _mm_set1_ps(wb[i]))),
                                      _mm_mul_ps(color_c, _mm_set1_ps(wc[i]))),
                           half);
            put_texel(line[x + i], modulate_texels(texel, pack_channels(channels_from_floats(color))));
        }
    }
    return x;
}

void shade_run(uint32_t* line, uint32_t begin, uint32_t end, const Setup& t, const RowWeights& row,
               const Sampler& sampler)
{
    // The groups cover as much of the run as they can and the loop below takes over where they
    // stopped. Constant coordinates need no sampling, and nearest textures have no grouped
    // version.
    if (!t.constant_uv && sampler.pixels != nullptr && sampler.linear)
        begin = shade_linear_groups(line, begin, end, t, row, sampler);
    // Here the lanes hold the three edges of one pixel, not four pixels. The order b, c, a of the
    // origins pairs each row term with the point it was built from in row_weights; the fourth lane
    // stays zero.
    const __m128 rows = _mm_setr_ps(row.r0, row.r1, row.r2, 0.0f);
    const __m128 origins = _mm_setr_ps(t.b.x, t.c.x, t.a.x, 0.0f);
    const __m128 slopes = _mm_setr_ps(t.c.y - t.b.y, t.a.y - t.c.y, t.b.y - t.a.y, 0.0f);
    const __m128 area = _mm_set1_ps(t.area);
    const __m128 color_a = texel_floats(color_bits(t.a.color));
    const __m128 color_b = texel_floats(color_bits(t.b.color));
    const __m128 color_c = texel_floats(color_bits(t.c.color));
    const __m128 uv_a = _mm_setr_ps(t.a.u, t.a.v, 0, 0);
    const __m128 uv_b = _mm_setr_ps(t.b.u, t.b.v, 0, 0);
    const __m128 uv_c = _mm_setr_ps(t.c.u, t.c.v, 0, 0);
    const uint32_t constant_texel = color_bits(t.texel);
    const __m128 half = _mm_set1_ps(0.5f);
    for (uint32_t x = begin; x < end; ++x) {
        __m128 px = _mm_set1_ps(static_cast<float>(x) + 0.5f);
        __m128 w = _mm_sub_ps(rows, _mm_mul_ps(_mm_sub_ps(px, origins), slopes));
        __m128 bary = _mm_div_ps(w, area);
        // Each share is copied to all lanes, so that one multiplication scales four channels or
        // both texture coordinates.
        __m128 ba = _mm_shuffle_ps(bary, bary, _MM_SHUFFLE(0, 0, 0, 0));
        __m128 bb = _mm_shuffle_ps(bary, bary, _MM_SHUFFLE(1, 1, 1, 1));
        __m128 bc = _mm_shuffle_ps(bary, bary, _MM_SHUFFLE(2, 2, 2, 2));
        uint32_t texel = constant_texel;
        if (!t.constant_uv) {
            __m128 uv = _mm_add_ps(_mm_add_ps(_mm_mul_ps(uv_a, ba), _mm_mul_ps(uv_b, bb)), _mm_mul_ps(uv_c, bc));
            if (sampler.pixels != nullptr && sampler.linear) {
                texel = sampler.sample_linear(uv);
            } else {
                // Nearest sampling, or no texture at all, goes through the scalar steps.
                float uvs[4];
                _mm_storeu_ps(uvs, uv);
                texel = sampler.sample(uvs[0], uvs[1]);
            }
        }
        if (texel == 0)
            continue; // modulating nothing gives nothing
        __m128 color = _mm_add_ps(
            _mm_add_ps(_mm_add_ps(_mm_mul_ps(color_a, ba), _mm_mul_ps(color_b, bb)), _mm_mul_ps(color_c, bc)), half);
        uint32_t modulated = modulate_texels(texel, pack_channels(channels_from_floats(color)));
        put_texel(line[x], modulated);
    }
}

#else

// The version without SSE2 takes the texture itself in place of a Sampler, so the call in
// draw_triangle_fast reads the same for both.
void shade_run(uint32_t* line, uint32_t begin, uint32_t end, const Setup& t, const RowWeights& row,
               const Texture* texture)
{
    for (uint32_t x = begin; x < end; ++x) {
        float px = static_cast<float>(x) + 0.5f;
        put_pixel(line[x], shade(t, texture, weights_at(t, row, px)));
    }
}

#endif

void draw_triangle_fast(FrameBuffer& frame, const Setup& t, const Texture* texture)
{
    if (!fast_path_applies(t, frame)) {
        draw_triangle_reference(frame, t, texture);
        return;
    }
    // A constant texel of nothing leaves every pixel as it is.
    if (t.constant_uv && color_bits(t.texel) == 0)
        return;
#if defined(__SSE2__)
    const Sampler sampler(texture);
#else
    const Texture* sampler = texture;
#endif
    // The same differences as in weights_at, computed once per triangle. An edge with slope 0 gets
    // an inverse of 0 as a filler, since limit_by_edge returns before using it.
    const float slope0 = t.c.y - t.b.y, slope1 = t.a.y - t.c.y, slope2 = t.b.y - t.a.y;
    const float inverse0 = slope0 == 0.0f ? 0.0f : 1.0f / slope0;
    const float inverse1 = slope1 == 0.0f ? 0.0f : 1.0f / slope1;
    const float inverse2 = slope2 == 0.0f ? 0.0f : 1.0f / slope2;
    // A vertical edge's row term is (py - P.y) * 0, a zero whose sign cannot
    // change any test, so the run it allows is the same in every row: found
    // once. The others are found row by row.
    const bool vertical0 = t.c.x - t.b.x == 0.0f, vertical1 = t.a.x - t.c.x == 0.0f,
               vertical2 = t.b.x - t.a.x == 0.0f;
    uint32_t fixed_begin = t.bx0, fixed_end = t.bx1;
    // If b-c goes from (10,0) to (10,4), the slope is 4: pixel 9, centre 9.5, weighs 2 and pixel
    // 10 weighs -2, so fixed_end becomes 10 for all rows.
    if (vertical0)
        limit_by_edge({0.0f, t.b.x, slope0, inverse0, t.own0}, t.bx0, t.bx1, fixed_begin, fixed_end);
    if (vertical1)
        limit_by_edge({0.0f, t.c.x, slope1, inverse1, t.own1}, t.bx0, t.bx1, fixed_begin, fixed_end);
    if (vertical2)
        limit_by_edge({0.0f, t.a.x, slope2, inverse2, t.own2}, t.bx0, t.bx1, fixed_begin, fixed_end);
    // If the vertical edges alone leave no pixel, no row can have one.
    if (fixed_begin >= fixed_end)
        return;
    for (uint32_t y = t.by0; y < t.by1; ++y) {
        float py = static_cast<float>(y) + 0.5f;
        RowWeights row = row_weights(t, py);
        uint32_t begin = fixed_begin, end = fixed_end;
        // The search covers the whole box rather than the run so far, because limit_by_edge needs
        // a range that is not empty; the result still just narrows begin and end. Later edges are
        // skipped once the run is empty.
        if (!vertical0)
            limit_by_edge({row.r0, t.b.x, slope0, inverse0, t.own0}, t.bx0, t.bx1, begin, end);
        if (begin < end && !vertical1)
            limit_by_edge({row.r1, t.c.x, slope1, inverse1, t.own1}, t.bx0, t.bx1, begin, end);
        if (begin < end && !vertical2)
            limit_by_edge({row.r2, t.a.x, slope2, inverse2, t.own2}, t.bx0, t.bx1, begin, end);
        if (begin >= end)
            continue;
        uint32_t* line = frame.pixels.data() + size_t(y) * frame.stride;
        if (t.constant_color)
            fill_run(line, begin, end, t.constant_src);
        else
            shade_run(line, begin, end, t, row, sampler);
    }
}

} // namespace

// The last row needs its width alone, not a full stride: 100 by 3 pixels with a stride of 128 need
// 2 * 128 + 100 = 356. Height 0 is refused first because height - 1 would wrap, and the 64-bit
// product cannot overflow.
bool FrameBuffer::usable() const
{
    if (width == 0 || height == 0 || stride < width)
        return false;
    return pixels.size() >= uint64_t(stride) * (height - 1) + width;
}

// The kind is mixed in so that equal ids of different kinds get different hashes, and the upper
// half is folded into the lower for tables that use the low bits.
size_t TextureKeyHash::operator()(const TextureKey& key) const noexcept
{
    uint64_t h = key.id * 0x9E3779B97F4A7C15ull ^ (key.kind == TextureKey::Kind::User ? 0xD6E8FEB86659FD93ull : 0);
    return static_cast<size_t>(h ^ (h >> 32));
}

// Asks for the exact pixel count, with rows packed tightly. Unchecked reads at y * width + x
// depend on this, and clamp_index on both sizes being above zero.
bool Texture::usable() const
{
    return width > 0 && height > 0 && pixels.size() == uint64_t(width) * height;
}

// Returns nullptr for an unknown key. The pointer leads to the store's own entry and must not be
// used after that key is removed.
const Texture* TextureStore::find(const TextureKey& key) const
{
    auto it = m_textures.find(key);
    return it == m_textures.end() ? nullptr : &it->second;
}

// The writable form lets a caller change a stored texture in place.
Texture* TextureStore::find(const TextureKey& key)
{
    auto it = m_textures.find(key);
    return it == m_textures.end() ? nullptr : &it->second;
}

// Replaces any texture already under the key. The size is not checked here; a texture that does
// not fit its size is drawn as white.
void TextureStore::set(const TextureKey& key, Texture texture)
{
    m_textures.insert_or_assign(key, std::move(texture));
}

// An unknown key is ignored.
void TextureStore::remove(const TextureKey& key)
{
    m_textures.erase(key);
}

void MeshList::clear()
{
    meshes.clear();
    vertices.clear();
    indices.clear();
}

void clear_frame(FrameBuffer& frame, uint32_t rgb)
{
    if (!frame.usable())
        return;
    // Drops the top byte, which frame pixels keep at zero.
    uint32_t value = rgb & 0x00FFFFFFu;
    // Rows without padding form one block and are filled in one go; otherwise they are filled row
    // by row and the padding is left untouched.
    if (frame.stride == frame.width) {
        std::fill_n(frame.pixels.data(), size_t(frame.width) * frame.height, value);
        return;
    }
    for (uint32_t y = 0; y < frame.height; ++y)
        std::fill_n(frame.pixels.data() + size_t(y) * frame.stride, frame.width, value);
}

// Does not clear the frame first, so a caller wanting a fresh picture runs clear_frame before it.
// An unusable frame is left as it is.
void rasterize_meshes(FrameBuffer& frame, std::span<const ClippedMesh> meshes, float scale,
                      const TextureStore& store)
{
    for_each_triangle(frame, meshes, scale, store,
                      [&](const Setup& t, const Texture* texture) { draw_triangle_fast(frame, t, texture); });
}

// Runs the same meshes through the plain per-pixel filler; its bytes are the measure for
// rasterize_meshes.
void rasterize_meshes_reference(FrameBuffer& frame, std::span<const ClippedMesh> meshes, float scale,
                                const TextureStore& store)
{
    for_each_triangle(frame, meshes, scale, store,
                      [&](const Setup& t, const Texture* texture) { draw_triangle_reference(frame, t, texture); });
}

// The scalar sampler, used at set-up for constant coordinates and by `shade`. The vector versions
// repeat its steps, so a change here has to be made in Sampler and shade_linear_groups too.
Rgba8 sample_texture(const Texture* texture, float u, float v)
{
    if (texture == nullptr || !texture->usable())
        return {255, 255, 255, 255};
    const uint32_t width = texture->width, height = texture->height;
    const float fw = static_cast<float>(width), fh = static_cast<float>(height);
    auto texel = [&](uint32_t x, uint32_t y) { return unpack_texel(texture->pixels[size_t(y) * width + x]); };
    if (!texture->linear) {
        uint32_t x = clamp_index(to_i64_saturating(std::trunc(u * fw)), width);
        uint32_t y = clamp_index(to_i64_saturating(std::trunc(v * fh)), height);
        return texel(x, y);
    }
    // At width 4, u = 0.5 gives 1.5, halfway between texels 1 and 2, so both count equally.
    float fx = u * fw - 0.5f;
    float fy = v * fh - 0.5f;
    float fx0 = std::floor(fx);
    float fy0 = std::floor(fy);
    // Both neighbours are clamped separately, so beyond the outermost centres they are the same
    // texel and the edge colour continues: at width 4, u = 1 gives 3.5 and texel 3 twice.
    uint32_t x0 = clamp_index(to_i64_saturating(fx0), width);
    uint32_t x1 = clamp_index(to_i64_saturating(fx0 + 1.0f), width);
    uint32_t y0 = clamp_index(to_i64_saturating(fy0), height);
    uint32_t y1 = clamp_index(to_i64_saturating(fy0 + 1.0f), height);
    float tx = fx - fx0;
    float ty = fy - fy0;
    // On an exact centre the mix would return this same texel, so the other three are not read.
    if (tx == 0.0f && ty == 0.0f)
        return texel(x0, y0);
    Rgba8 c00 = texel(x0, y0), c10 = texel(x1, y0), c01 = texel(x0, y1), c11 = texel(x1, y1);
    auto mix = [&](uint8_t a00, uint8_t a10, uint8_t a01, uint8_t a11) {
        float top = (float(a10) - float(a00)) * tx + float(a00);
        float bottom = (float(a11) - float(a01)) * tx + float(a01);
        return static_cast<uint8_t>(channel_from_float(std::trunc((bottom - top) * ty + top + 0.5f)));
    };
    return {mix(c00.r, c10.r, c01.r, c11.r), mix(c00.g, c10.g, c01.g, c11.g), mix(c00.b, c10.b, c01.b, c11.b),
            mix(c00.a, c10.a, c01.a, c11.a)};
}

// Copies the frame into tightly packed rows without the stride's padding. An unusable frame gives
// an empty vector.
std::vector<uint32_t> framebuffer_to_rgba(const FrameBuffer& frame)
{
    std::vector<uint32_t> out;
    if (!frame.usable())
        return out;
    out.resize(size_t(frame.width) * frame.height);
    for (uint32_t y = 0; y < frame.height; ++y) {
        const uint32_t* row = frame.pixels.data() + size_t(y) * frame.stride;
        uint32_t* dst = out.data() + size_t(y) * frame.width;
        for (uint32_t x = 0; x < frame.width; ++x) {
            uint32_t p = row[x];
            // Frame pixels carry no alpha, so 255 is set, and red and blue change places: 0x112233
            // becomes 0xFF332211.
            dst[x] = pack_texel({static_cast<uint8_t>(p >> 16), static_cast<uint8_t>(p >> 8),
                                 static_cast<uint8_t>(p), 255});
        }
    }
    return out;
}

uint32_t pack_texel(Rgba8 color)
{
    return color_bits(color);
}

// The inverse of pack_texel; the casts keep the low byte of each shifted value.
Rgba8 unpack_texel(uint32_t texel)
{
    return {static_cast<uint8_t>(texel), static_cast<uint8_t>(texel >> 8), static_cast<uint8_t>(texel >> 16),
            static_cast<uint8_t>(texel >> 24)};
}

} // namespace brelvane
