// Shader library of the render passes (pano.metalLib).
//
// Geometry (render/PanoCylinder.h has the double-precision twin used by the remap generator):
//   - The intermediate "cylinder" picture parametrises the sphere around the lens axis:
//     (s, t) -> theta = t pi from +z, psi = 2 pi s - pi, c = (sin theta cos psi,
//     sin theta sin psi, cos theta): the stabilization library's frame under the wrapper's K.
//     Its top half is the lens of the first video stream, its bottom half the lens of the second,
//     and the seam band is the rows |t - 0.5| <= b / 2 for the seam band ratio b. The two seam
//     strips are that band, drawn from each lens alone.
//   - The rotation passes turn an output pixel (longitude, latitude) into the output direction
//     w = (cos lat cos lon, -cos lat sin lon, -sin lat), then c = M w with the bound 3x3 matrix
//     (the output rotation, times the stabilization's), then (s, t), and sample the cylinder.
//
// Which input feeds which half:
//   - remap road: the renderer hands the second stream as input 0 and the first as input 1, so
//     the top half (and the upper seam strip, attachment 0) comes from input 1 at tex01 and the
//     bottom half (the lower strip, attachment 1) from input 0 at tex00;
//   - stabilization road: lens-0 coordinates (V1) belong to the second stream's lens, lens-1
//     coordinates (V2) to the first's. Seam passes get (second, first): attachment 0 is the lower
//     strip from texture 0 at V1, attachment 1 the upper strip from texture 1 at V2. The cylinder
//     pass gets (first, second): texture 0 at V2 above, texture 1 at V1 below. The hemisphere view
//     gets (second, first) and pairs texture k with V(k + 1).
//   - "...2" variants read one texture that holds both lenses side by side, the first stream's
//     lens on the left: lens-1 coordinates address the left half, lens-0 coordinates the right.
// Seam strips carry validity in alpha: 1 inside the lens's image circle (or where the mask is
// set), 0 outside, which the stitching library reads as the strips' masks.
#include <cmath>
#include <cstddef>

#include "PanoShaderMath.h"
#include "metal/shader/ShaderTypes.h"

using namespace metal;
using pano_shader_math::kPi;

namespace {

struct MatrixBlock {
    float4x4 projection, view, model;
};
static_assert(sizeof(MatrixBlock) == 192);

constexpr sampler kLens(filter::linear, address::clamp_to_edge);
constexpr sampler kEquirect(filter::linear, s_address::repeat, t_address::clamp_to_edge);
constexpr sampler kNearestRow(filter::nearest, address::clamp_to_edge);  // compensation textures

inline float2 rightHalf(float2 uv) { return float2(0.5f + 0.5f * uv.x, uv.y); }
inline float2 leftHalf(float2 uv) { return float2(0.5f * uv.x, uv.y); }

// 1 inside the unit image circle of a lens image coordinate, 0 outside.
inline float insideCircle(float2 uv) {
    const float dx = uv.x - 0.5f, dy = uv.y - 0.5f;
    return dx * dx + dy * dy <= 0.25f ? 1.0f : 0.0f;
}

inline float4 withAlpha(float4 c, float a) { return float4(c.x, c.y, c.z, a); }

inline float4 opaque(float4 c) { return float4(c.x, c.y, c.z, 1.0f); }

// Optional radial de-distortion of a projected position (strength 0 leaves it as it is).
inline float4 deDistort(float4 p, float strength, const float* cof) {
    if (strength == 0.0f || cof == nullptr || p.w == 0.0f) return p;
    const float x = p.x / p.w, y = p.y / p.w;
    const float r = std::sqrt(x * x + y * y);
    const float d = cof[0] + r * (cof[1] + r * (cof[2] + r * cof[3]));
    const float k = r > 0.0f ? 1.0f + strength * d / r : 1.0f;
    return float4(p.x * k, p.y * k, p.z, p.w);
}

inline float4 project(const MatrixBlock& m, float4 p) { return m.projection * (m.view * (m.model * p)); }

// Seam band of the cylinder: true and the strip coordinate when t lies inside it.
inline bool inBand(float t, float b, float& strip) {
    if (b <= 0.0f) return false;
    const float top = 0.5f - 0.5f * b;
    strip = (t - top) / b;
    return strip >= 0.0f && strip <= 1.0f;
}

#if defined(__SSE2__)
// The span forms below take a run's pixels four at a time, in lanes. The pixels of one four: their
// indices (past the run's end, the run's last pixel stands in, so that a last four cut short has
// valid values in every lane) and how many are real.
struct Four {
    uint at[4];
    uint count;
};
// Spans hold at most kFragmentChunk pixels: the per-span arrays of fours below have that room.
static_assert(abi::kFragmentChunk % 4 == 0);
__attribute__((always_inline)) inline Four fourAt(uint i, uint n) {
    auto at = [&](uint k) { return i + k < n ? i + k : n - 1; };
    return {{at(0), at(1), at(2), at(3)}, n - i < 4 ? n - i : 4};
}
// One member of the four inputs, as lanes.
template <class In, class F>
__attribute__((always_inline)) inline __m128 lanes(const In* in, const Four& f, F member) {
    return _mm_setr_ps(member(in[f.at[0]]), member(in[f.at[1]]), member(in[f.at[2]]), member(in[f.at[3]]));
}

// The sample()s of the first count of four coordinates given in lanes (u of the four, v of the
// four) into out[0..count - 1]: in lanes where the texture and sampler allow it (the same colours
// to the bit), else one by one.
__attribute__((always_inline)) inline void sample4(const texture2d& tex, const sampler& s, __m128 u, __m128 v,
                                                   float4* out, uint count) {
    if (tex.lanes8x4(s)) {
        tex.sampleLinear8x4(s, u, v, out, count);
        return;
    }
    alignas(16) float uv[2][4];
    _mm_store_ps(uv[0], u);
    _mm_store_ps(uv[1], v);
    for (uint k = 0; k < count; ++k) out[k] = tex.sample(s, float2(uv[0][k], uv[1][k]));
}

// insideCircle of four lens image coordinates, in lanes.
__attribute__((always_inline)) inline __m128 insideCircle4(__m128 u, __m128 v) {
    const __m128 dx = _mm_sub_ps(u, _mm_set1_ps(0.5f)), dy = _mm_sub_ps(v, _mm_set1_ps(0.5f));
    const __m128 r2 = _mm_add_ps(_mm_mul_ps(dx, dx), _mm_mul_ps(dy, dy));
    return _mm_and_ps(_mm_cmple_ps(r2, _mm_set1_ps(0.25f)), _mm_set1_ps(1.0f));
}

__attribute__((always_inline)) inline void opaque4(float4* c, uint count) {
    for (uint k = 0; k < count; ++k) c[k].w = 1.0f;
}
#endif

}  // namespace

// Every shader below has internal linkage, so the compiler inlines it into the per-pixel loop that
// its registration instantiates rather than calling it out of line for each pixel.

// ---- remap seams ("rect.seam", "rect.seam.hemi") ----------------------------------------------

struct SeamOut {
    float4 position;
    float2 tex00;
    float2 tex01;
};

struct TwoColors {
    float4 c0;
    float4 c1;
};

static SeamOut rectSeamVertexShader(uint vid, const Args& args) {
    const float4 p = args.buffer<const float4>(0)[vid];
    const float b = args.constant<float>(3);
    // The band |y| <= b of the full-picture mesh fills the strip.
    return {float4(p.x, b > 0.0f ? p.y / b : p.y, 0.0f, 1.0f), args.buffer<const float2>(1)[vid],
            args.buffer<const float2>(2)[vid]};
}
SHADER_VERTEX(rectSeamVertexShader)

static TwoColors rectSeamSamplingShader(const SeamOut& in, const Args& args) {
    const float4 up = args.texture(1).sample(kLens, in.tex01);
    const float4 down = args.texture(0).sample(kLens, in.tex00);
    return {withAlpha(up, insideCircle(in.tex01)), withAlpha(down, insideCircle(in.tex00))};
}

static TwoColors rectSeamSamplingShader2(const SeamOut& in, const Args& args) {
    const texture2d& both = args.texture(0);
    return {withAlpha(both.sample(kLens, leftHalf(in.tex01)), insideCircle(in.tex01)),
            withAlpha(both.sample(kLens, rightHalf(in.tex00)), insideCircle(in.tex00))};
}

#if defined(__x86_64__) && defined(__GNUC__)
// Four floats of each of eight inputs, from member(in[i + k]) (16-byte aligned; past n the last
// input stands in), as four sets of lanes c[0..3]: component j of the eight in c[j]. The records
// are read in pairs (k and k + 4 in one register) and turned by the 4 x 4 transpose in each
// 128-bit half.
template <class In, class F>
__attribute__((target("avx2"), always_inline)) inline void quadEightLanes(const In* in, uint i, uint n, F member,
                                                                          __m256 c[4]) {
    auto at = [&](uint k) { return member(in[i + k < n ? i + k : n - 1]); };
    auto two = [&](uint k) __attribute__((target("avx2"), always_inline)) {
        return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_load_ps(at(k))), _mm_load_ps(at(k + 4)), 1);
    };
    const __m256 r0 = two(0), r1 = two(1), r2 = two(2), r3 = two(3);
    const __m256 lo01 = _mm256_unpacklo_ps(r0, r1), lo23 = _mm256_unpacklo_ps(r2, r3);
    const __m256 hi01 = _mm256_unpackhi_ps(r0, r1), hi23 = _mm256_unpackhi_ps(r2, r3);
    c[0] = _mm256_shuffle_ps(lo01, lo23, 0x44);
    c[1] = _mm256_shuffle_ps(lo01, lo23, 0xee);
    c[2] = _mm256_shuffle_ps(hi01, hi23, 0x44);
    c[3] = _mm256_shuffle_ps(hi01, hi23, 0xee);
}

// insideCircle of eight lens image coordinates, in lanes (insideCircle4's operations).
__attribute__((target("avx2"), always_inline)) inline __m256 insideCircle8(__m256 u, __m256 v) {
    const __m256 dx = _mm256_sub_ps(u, _mm256_set1_ps(0.5f)), dy = _mm256_sub_ps(v, _mm256_set1_ps(0.5f));
    const __m256 r2 = _mm256_add_ps(_mm256_mul_ps(dx, dx), _mm256_mul_ps(dy, dy));
    return _mm256_and_ps(_mm256_cmp_ps(r2, _mm256_set1_ps(0.25f), _CMP_LE_OQ), _mm256_set1_ps(1.0f));
}

// The seam strips' eight-lane form (AVX2 processors; both textures served by the eight-lane
// sampler): as seamSpan below, eight pixels per step. The two coordinates of a record are four
// consecutive floats (tex00 then tex01), read for eight pixels by quadEightLanes. Each pixel's colours
// are the one-pixel form's to the bit.
template <bool kOneTexture>
__attribute__((target("avx2"), noinline)) static void seamSpanEightLanes(const SeamOut* in, uint n,
                                                                         const texture2d& upper, const texture2d& lower,
                                                                         TwoColors* out) {
    static_assert(offsetof(SeamOut, tex01) == offsetof(SeamOut, tex00) + 8 && offsetof(SeamOut, tex00) % 16 == 0);
    const __m256 half = _mm256_set1_ps(0.5f);
    texture2d::Taps8x8 upTaps[abi::kFragmentChunk / 8], downTaps[abi::kFragmentChunk / 8];
    alignas(32) float a01[abi::kFragmentChunk], a00[abi::kFragmentChunk];  // alphas, rounded up to eights
    for (uint i = 0; i < n; i += 8) {
        __m256 c[4];
        quadEightLanes(
            in, i, n, [](const SeamOut& p) { return p.tex00.data; }, c);
        const __m256 u00 = c[0], v00 = c[1], u01 = c[2], v01 = c[3];
        _mm256_store_ps(a01 + i, insideCircle8(u01, v01));
        _mm256_store_ps(a00 + i, insideCircle8(u00, v00));
        const uint count = n - i < 8 ? n - i : 8;
        upper.taps8x8(kLens, kOneTexture ? _mm256_mul_ps(half, u01) : u01, v01, upTaps[i / 8]);
        lower.taps8x8(kLens, kOneTexture ? _mm256_add_ps(half, _mm256_mul_ps(half, u00)) : u00, v00, downTaps[i / 8]);
        upper.prefetch8x8(upTaps[i / 8], count);
        lower.prefetch8x8(downTaps[i / 8], count);
    }
    // Two pixels per step: their upper colours in the halves of one register, their lower ones in
    // another, alphas put in, then regrouped into each pixel's record (upper, lower). The textures'
    // data and formats are read once: the colour stores may alias them.
    const uint8_t* const upData = upper.data;
    const uint8_t* const downData = lower.data;
    const bool upBgra = upper.format == fmt::BGRA8Unorm, downBgra = lower.format == fmt::BGRA8Unorm;
    for (uint i = 0; i < n; i += 8) {
        const uint count = n - i < 8 ? n - i : 8;
        const texture2d::Taps8x8& up = upTaps[i / 8];
        const texture2d::Taps8x8& down = downTaps[i / 8];
        uint k = 0;
        for (; k + 2 <= count; k += 2) {
            auto alphas = [&](const float* a) __attribute__((target("avx2"), always_inline)) {
                return _mm256_set_m128(_mm_set1_ps(a[i + k + 1]), _mm_set1_ps(a[i + k]));
            };
            const __m256 c0 = _mm256_blend_ps(texture2d::blendPair8x8(upData, up, k, upBgra), alphas(a01), 0x88);
            const __m256 c1 = _mm256_blend_ps(texture2d::blendPair8x8(downData, down, k, downBgra), alphas(a00), 0x88);
            _mm256_storeu_ps(reinterpret_cast<float*>(out + i + k), _mm256_permute2f128_ps(c0, c1, 0x20));
            _mm256_storeu_ps(reinterpret_cast<float*>(out + i + k + 1), _mm256_permute2f128_ps(c0, c1, 0x31));
        }
        if (k < count) {
            const __m128 c0 = _mm_blend_ps(upper.blendOne8x8(up, k), _mm_set1_ps(a01[i + k]), 0x8);
            const __m128 c1 = _mm_blend_ps(lower.blendOne8x8(down, k), _mm_set1_ps(a00[i + k]), 0x8);
            _mm256_storeu_ps(reinterpret_cast<float*>(out + i + k), _mm256_set_m128(c1, c0));
        }
    }
}
#endif

// The seam strips over a span, four pixels at a time (with kLanes 8, eight in seamSpanEightLanes
// where both textures suit it): the half-texture mapping and the image-circle test in lanes, the
// samples in lanes. Where the lane sampler serves both textures, the taps of the whole span are
// made and their texels prefetched first, then fetched and blended.
template <bool kOneTexture, int kLanes>
static void seamSpanLanes(const SeamOut* in, uint n, const Args& args, TwoColors* out) {
#if defined(__SSE2__)
    const texture2d& upper = args.texture(kOneTexture ? 0 : 1);
    const texture2d& lower = args.texture(0);
#if defined(__x86_64__) && defined(__GNUC__)
    if (kLanes == 8 && upper.lanes8x8(kLens) && lower.lanes8x8(kLens)) {
        seamSpanEightLanes<kOneTexture>(in, n, upper, lower, out);
        return;
    }
#endif
    const bool ahead = upper.lanes8x4(kLens) && lower.lanes8x4(kLens);
    const __m128 half = _mm_set1_ps(0.5f);
    texture2d::Taps8x4 upTaps[abi::kFragmentChunk / 4], downTaps[abi::kFragmentChunk / 4];
    alignas(16) float a01[abi::kFragmentChunk], a00[abi::kFragmentChunk];  // alphas, rounded up to fours
    auto emit = [&](uint i, uint count, const float4* up, const float4* down) __attribute__((always_inline)) {
        for (uint k = 0; k < count; ++k) out[i + k] = {withAlpha(up[k], a01[i + k]), withAlpha(down[k], a00[i + k])};
    };
    for (uint i = 0; i < n; i += 4) {
        const Four f = fourAt(i, n);
        const __m128 u01 = lanes(in, f, [](const SeamOut& p) { return p.tex01.x; });
        const __m128 v01 = lanes(in, f, [](const SeamOut& p) { return p.tex01.y; });
        const __m128 u00 = lanes(in, f, [](const SeamOut& p) { return p.tex00.x; });
        const __m128 v00 = lanes(in, f, [](const SeamOut& p) { return p.tex00.y; });
        _mm_store_ps(a01 + i, insideCircle4(u01, v01));
        _mm_store_ps(a00 + i, insideCircle4(u00, v00));
        const __m128 uUp = kOneTexture ? _mm_mul_ps(half, u01) : u01;
        const __m128 uDown = kOneTexture ? _mm_add_ps(half, _mm_mul_ps(half, u00)) : u00;
        if (ahead) {
            upper.taps8x4(kLens, uUp, v01, upTaps[i / 4]);
            lower.taps8x4(kLens, uDown, v00, downTaps[i / 4]);
            upper.prefetch8x4(upTaps[i / 4], f.count);
            lower.prefetch8x4(downTaps[i / 4], f.count);
            continue;
        }
        float4 up[4], down[4];
        sample4(upper, kLens, uUp, v01, up, f.count);
        sample4(lower, kLens, uDown, v00, down, f.count);
        emit(i, f.count, up, down);
    }
    if (ahead)
        for (uint i = 0; i < n; i += 4) {
            const uint count = n - i < 4 ? n - i : 4;
            float4 up[4], down[4];
            upper.fetch8x4(upTaps[i / 4], up, count);
            lower.fetch8x4(downTaps[i / 4], down, count);
            emit(i, count, up, down);
        }
#else
    for (uint i = 0; i < n; ++i)
        out[i] = kOneTexture ? rectSeamSamplingShader2(in[i], args) : rectSeamSamplingShader(in[i], args);
#endif
}
// The span function: its four- or eight-lane form, chosen when the library is loaded.
template <bool kOneTexture>
static void seamSpan(const SeamOut* in, uint n, const Args& args, TwoColors* out) {
    kLaneForm<&seamSpanLanes<kOneTexture, 4>, &seamSpanLanes<kOneTexture, 8>>(in, n, args, out);
}
SHADER_FRAGMENT_SPAN_ROWS(rectSeamSamplingShader, seamSpan<false>)
SHADER_FRAGMENT_SPAN_ROWS(rectSeamSamplingShader2, seamSpan<true>)

// ---- remap picture ("rect.downsample", "rect.downsample.hemi") --------------------------------

struct PictureOut {
    float4 position;
    float2 tex00;
    float2 tex01;
    float2 grid;  // (s, t) of the cylinder
};

static PictureOut rectDownsampleVertexShader(uint vid, const Args& args) {
    return {args.buffer<const float4>(0)[vid], args.buffer<const float2>(1)[vid], args.buffer<const float2>(2)[vid],
            args.buffer<const float2>(3)[vid]};
}
SHADER_VERTEX(rectDownsampleVertexShader)

template <bool kOneTexture>
static inline float4 downsample(const PictureOut& in, const Args& args) {
    const float* bp = args.buffer<const float>(1);
    const float b = bp ? *bp : 0.0f;
    float strip;
    const texture2d& seam = args.texture(2);
    if (seam.valid() && inBand(in.grid.y, b, strip)) return opaque(seam.sample(kEquirect, float2(in.grid.x, strip)));
    if (in.grid.y < 0.5f)
        return opaque(kOneTexture ? args.texture(0).sample(kLens, leftHalf(in.tex01))
                                  : args.texture(1).sample(kLens, in.tex01));
    return opaque(kOneTexture ? args.texture(0).sample(kLens, rightHalf(in.tex00))
                              : args.texture(0).sample(kLens, in.tex00));
}

static float4 rectDownsampleSamplingShader(const PictureOut& in, const Args& args) {
    return downsample<false>(in, args);
}
static float4 rectDownsampleSamplingShader2(const PictureOut& in, const Args& args) {
    return downsample<true>(in, args);
}

// The varyings' lanes (the floats after position): tex00 in 0, 1, tex01 in 2, 3, grid in 4, 5.
static_assert(offsetof(PictureOut, tex00) == sizeof(float4) && offsetof(PictureOut, tex01) == sizeof(float4) + 8 &&
              offsetof(PictureOut, grid) == sizeof(float4) + 16);
enum PictureLane : uint { kU00, kV00, kU01, kV01, kS, kT };
constexpr uint kPictureLanes = 0x3f;

// Pixel i's record from the lanes, for the one-pixel form (which does not read position).
inline PictureOut pictureAt(const float* const* v, uint i) {
    PictureOut p{};
    p.tex00 = float2(v[kU00][i], v[kV00][i]);
    p.tex01 = float2(v[kU01][i], v[kV01][i]);
    p.grid = float2(v[kS][i], v[kT][i]);
    return p;
}

// What a four (or eight) of a picture's span turned out to be: drawn from the seam strip, from the
// upper or the lower lens (sampled in lanes: a later step may still work on their colours), or
// mixed, and drawn pixel by pixel by the one-pixel form, which leaves nothing to do.
enum class PictureKind : uint8_t { kMixed, kBand, kUpper, kLower };

#if defined(__x86_64__) && defined(__GNUC__)
// The picture's eight-lane form (AVX2 processors; every texture it reads served by the lane
// sampler): as pictureSpanLanes below, eight pixels per step. Eights of one kind are sampled in
// lanes (taps of the whole span first, then fetched); a mixed eight (at the band's edges and the
// middle row) pixel by pixel. Each pixel's colour is the one-pixel form's to the bit.
template <bool kOneTexture, int kUpperTex, int kLowerTex, auto Pixel>
__attribute__((target("avx2"), noinline)) static void pictureSpanEightLanes(const float* const* v, uint n,
                                                                            const Args& args, float b, bool band,
                                                                            float4* out, PictureKind* kinds) {
    const texture2d& seam = args.texture(2);
    const texture2d& upper = args.texture(kOneTexture ? 0 : kUpperTex);
    const texture2d& lower = args.texture(kOneTexture ? 0 : kLowerTex);
    const __m256 top = _mm256_set1_ps(0.5f - 0.5f * b), vb = _mm256_set1_ps(b), half = _mm256_set1_ps(0.5f);
    const texture2d* from[abi::kFragmentChunk / 8];  // the texture of an eight left to fetch, or null
    texture2d::Taps8x8 taps[abi::kFragmentChunk / 8];
    for (uint i = 0; i < n; i += 8) {
        const uint count = n - i < 8 ? n - i : 8;
        from[i / 8] = nullptr;
        const __m256 s = _mm256_load_ps(v[kS] + i), t = _mm256_load_ps(v[kT] + i);
        auto sample = [&](PictureKind kind, const texture2d& tex, const sampler& smp, __m256 u, __m256 vv)
            __attribute__((target("avx2"), always_inline)) {
            kinds[i / 8] = kind;
            tex.taps8x8(smp, u, vv, taps[i / 8]);
            tex.prefetch8x8(taps[i / 8], count);
            from[i / 8] = &tex;
        };
        int inside = 0;
        if (band) {
            const __m256 strip = _mm256_div_ps(_mm256_sub_ps(t, top), vb);
            inside = _mm256_movemask_ps(_mm256_and_ps(_mm256_cmp_ps(strip, _mm256_setzero_ps(), _CMP_GE_OQ),
                                                      _mm256_cmp_ps(strip, _mm256_set1_ps(1.0f), _CMP_LE_OQ)));
            if (inside == 0xff) {
                sample(PictureKind::kBand, seam, kEquirect, s, strip);
                continue;
            }
        }
        const int above = _mm256_movemask_ps(_mm256_cmp_ps(t, half, _CMP_LT_OQ));
        if (inside == 0 && above == 0xff) {
            const __m256 u = _mm256_load_ps(v[kU01] + i);
            sample(PictureKind::kUpper, upper, kLens, kOneTexture ? _mm256_mul_ps(half, u) : u,
                   _mm256_load_ps(v[kV01] + i));
        } else if (inside == 0 && above == 0) {
            const __m256 u = _mm256_load_ps(v[kU00] + i);
            sample(PictureKind::kLower, lower, kLens, kOneTexture ? _mm256_add_ps(half, _mm256_mul_ps(half, u)) : u,
                   _mm256_load_ps(v[kV00] + i));
        } else {
            kinds[i / 8] = PictureKind::kMixed;
            for (uint k = 0; k < count; ++k) out[i + k] = Pixel(pictureAt(v, i + k), args);
        }
    }
    for (uint i = 0; i < n; i += 8)
        if (from[i / 8]) from[i / 8]->fetch8x8(taps[i / 8], out + i, n - i < 8 ? n - i : 8, true);
}
#endif

// A picture over a span, its varyings as lanes, four pixels at a time: the band test (band ratio
// b, as the one-pixel form Pixel reads it) and the choice of half in lanes. Four pixels of one kind
// (all in the band, all above it, all below it: the common case, as the kinds follow the rows of
// the cylinder) are sampled in lanes; a mixed four one by one through Pixel. The taps of the whole
// span are made and their texels prefetched first, then fetched and blended, so that the texels of
// many pixels are on their way at once. The upper half is the lens of texture kUpperTex at tex01,
// the lower one that of kLowerTex at tex00 (with kOneTexture, both halves of texture 0). Each
// colour is opaque and Pixel's to the bit; kinds[j] says what the j-th four (or eight) was. Returns
// the pixels per kind: 8 where the eight-lane form ran (kLanes 8, every texture served by it), else
// 4; 0 without SSE, where every pixel went through Pixel.
template <bool kOneTexture, int kUpperTex, int kLowerTex, auto Pixel, int kLanes>
static uint pictureSpanLanes(const float* const* v, uint n, const Args& args, float b, float4* out,
                             PictureKind* kinds) {
    auto one = [&](uint k) { out[k] = Pixel(pictureAt(v, k), args); };
#if defined(__SSE2__)
    const texture2d& seam = args.texture(2);
    const bool band = seam.valid() && b > 0.0f;  // as inBand: no band for b <= 0 (or NaN)
    const texture2d& upper = args.texture(kOneTexture ? 0 : kUpperTex);
    const texture2d& lower = args.texture(kOneTexture ? 0 : kLowerTex);
#if defined(__x86_64__) && defined(__GNUC__)
    if (kLanes == 8 && upper.lanes8x8(kLens) && lower.lanes8x8(kLens) && (!band || seam.lanes8x8(kEquirect))) {
        pictureSpanEightLanes<kOneTexture, kUpperTex, kLowerTex, Pixel>(v, n, args, b, band, out, kinds);
        return 8;
    }
#endif
    const __m128 top = _mm_set1_ps(0.5f - 0.5f * b), vb = _mm_set1_ps(b), half = _mm_set1_ps(0.5f);
    const texture2d* from[abi::kFragmentChunk / 4];  // the texture of a four left to fetch, or null
    texture2d::Taps8x4 taps[abi::kFragmentChunk / 4];
    // Makes a four's taps in `tex` (and prefetches its texels), or samples it at once when the lane
    // sampler does not serve the texture.
    auto four = [&](uint i, uint count, PictureKind kind, const texture2d& tex, const sampler& s, __m128 u, __m128 vv)
        __attribute__((always_inline)) {
        kinds[i / 4] = kind;
        if (tex.lanes8x4(s)) {
            tex.taps8x4(s, u, vv, taps[i / 4]);
            tex.prefetch8x4(taps[i / 4], count);
            from[i / 4] = &tex;
            return;
        }
        sample4(tex, s, u, vv, out + i, count);
        opaque4(out + i, count);
    };
    auto mixed = [&](uint i, uint count) __attribute__((always_inline)) {
        kinds[i / 4] = PictureKind::kMixed;
        for (uint k = 0; k < count; ++k) one(i + k);
    };
    for (uint i = 0; i < n; i += 4) {
        const uint count = n - i < 4 ? n - i : 4;
        from[i / 4] = nullptr;
        const __m128 t = _mm_load_ps(v[kT] + i);
        if (band) {
            const __m128 strip = _mm_div_ps(_mm_sub_ps(t, top), vb);
            const int inside = _mm_movemask_ps(
                _mm_and_ps(_mm_cmpge_ps(strip, _mm_setzero_ps()), _mm_cmple_ps(strip, _mm_set1_ps(1.0f))));
            if (inside == 0xf) {
                four(i, count, PictureKind::kBand, seam, kEquirect, _mm_load_ps(v[kS] + i), strip);
                continue;
            }
            if (inside != 0) {
                mixed(i, count);
                continue;
            }
        }
        const int above = _mm_movemask_ps(_mm_cmplt_ps(t, half));
        if (above == 0xf) {
            const __m128 u = _mm_load_ps(v[kU01] + i);
            four(i, count, PictureKind::kUpper, upper, kLens, kOneTexture ? _mm_mul_ps(half, u) : u,
                 _mm_load_ps(v[kV01] + i));
        } else if (above == 0) {
            const __m128 u = _mm_load_ps(v[kU00] + i);
            four(i, count, PictureKind::kLower, lower, kLens, kOneTexture ? _mm_add_ps(half, _mm_mul_ps(half, u)) : u,
                 _mm_load_ps(v[kV00] + i));
        } else {
            mixed(i, count);
        }
    }
    for (uint i = 0; i < n; i += 4)
        if (from[i / 4]) {
            const uint count = n - i < 4 ? n - i : 4;
            from[i / 4]->fetch8x4(taps[i / 4], out + i, count, true);
        }
    return 4;
#else
    (void)b;
    (void)kinds;
    for (uint i = 0; i < n; ++i) one(i);
    return 0;
#endif
}

// The remap picture: the lens of texture 1 above, of texture 0 below.
template <bool kOneTexture, int kLanes>
static void downsampleSpanLanes(const float* const* v, uint n, const Args& args, float4* out) {
    const float* bp = args.buffer<const float>(1);
    PictureKind kinds[abi::kFragmentChunk / 4];
    pictureSpanLanes<kOneTexture, 1, 0, kOneTexture ? &rectDownsampleSamplingShader2 : &rectDownsampleSamplingShader,
                     kLanes>(v, n, args, bp ? *bp : 0.0f, out, kinds);
}
template <bool kOneTexture>
static void downsampleSpan(const float* const* v, uint n, const Args& args, float4* out) {
    kLaneForm<&downsampleSpanLanes<kOneTexture, 4>, &downsampleSpanLanes<kOneTexture, 8>>(v, n, args, out);
}
SHADER_FRAGMENT_LANES(rectDownsampleSamplingShader, downsampleSpan<false>, kPictureLanes)
SHADER_FRAGMENT_LANES(rectDownsampleSamplingShader2, downsampleSpan<true>, kPictureLanes)

// ---- rotation ("rect.eisCylinderRotate", "rect.downsampleCylinderRotate") ---------------------

struct RotateOut {
    float4 position;
    float3 direction;  // output direction of the output point (interpolated, not normalised)
};

static RotateOut rectEisCylinderRotateVertexShader(uint vid, const Args& args) {
    const float2 g = args.buffer<const float2>(1)[vid];  // (s, t) with t = 0 at the bottom row
    const float lon = (g.x - 0.5f) * 2.0f * kPi;
    const float lat = (g.y - 0.5f) * kPi;
    const float cl = std::cos(lat);
    return {args.buffer<const float4>(0)[vid], float3(cl * std::cos(lon), -cl * std::sin(lon), -std::sin(lat))};
}
SHADER_VERTEX(rectEisCylinderRotateVertexShader)

static float4 rectEisCylinderRotateSamplingShader(const RotateOut& in, const Args& args) {
    const float2 st = pano_shader_math::cylinderCoords(args.buffer<const float3x3>(0), in.direction);
    return opaque(args.texture(0).sample(kEquirect, st));
}

// The direction's floats among the varyings (the floats after position): lanes 0, 1, 2.
static_assert(offsetof(RotateOut, direction) == sizeof(float4));
constexpr uint kRotateLanes = 0x7;

#if defined(__x86_64__) && defined(__GNUC__)
// The eight-lane form of the rotation's span (below; AVX2 processors): eight pixels per step,
// each lane that pixel's (s, t) and colour to the bit, the directions read from their lanes.
// The taps of the whole span are made and their texels prefetched first, then fetched and blended.
__attribute__((target("avx2"), noinline)) static void rotateSpanEightLanes(const float* const* v, uint n,
                                                                           const float3x3* m, const texture2d& cylinder,
                                                                           float4* out) {
    texture2d::Taps8x8 taps[abi::kFragmentChunk / 8];
    for (uint i = 0; i < n; i += 8) {
        __m256 s, t;
        pano_shader_math::cylinderCoords8(m, _mm256_load_ps(v[0] + i), _mm256_load_ps(v[1] + i),
                                          _mm256_load_ps(v[2] + i), s, t);
        cylinder.taps8x8(kEquirect, s, t, taps[i / 8]);
        cylinder.prefetch8x8(taps[i / 8], n - i < 8 ? n - i : 8);
    }
    for (uint i = 0; i < n; i += 8) cylinder.fetch8x8(taps[i / 8], out + i, n - i < 8 ? n - i : 8, true);
}
#endif

// The rotation over a span, its directions as lanes: four pixels at a time through the lane form
// of the maths (each lane that pixel's (s, t) to the bit), so that the dependent chains of the two
// arctangents of four pixels overlap; then the four samples in lanes. The maths of the next four
// runs while this four's texels are fetched: their taps are made and prefetched one four ahead.
template <int kLanes>
static void rotateSpanLanes(const float* const* v, uint n, const Args& args, float4* out) {
#if defined(__SSE2__)
    const float3x3* m = args.buffer<const float3x3>(0);
    const texture2d& cylinder = args.texture(0);
#if defined(__x86_64__) && defined(__GNUC__)
    if (kLanes == 8 && cylinder.lanes8x8(kEquirect)) {
        rotateSpanEightLanes(v, n, m, cylinder, out);
        return;
    }
#endif
    auto coords = [&](uint i, __m128 & s, __m128 & t) __attribute__((always_inline)) {
        pano_shader_math::cylinderCoords4(m, _mm_load_ps(v[0] + i), _mm_load_ps(v[1] + i), _mm_load_ps(v[2] + i), s, t);
    };
    if (!cylinder.lanes8x4(kEquirect)) {
        for (uint i = 0; i < n; i += 4) {
            __m128 s, t;
            coords(i, s, t);
            const uint count = n - i < 4 ? n - i : 4;
            sample4(cylinder, kEquirect, s, t, out + i, count);
            opaque4(out + i, count);
        }
        return;
    }
    texture2d::Taps8x4 taps[2];
    __m128 s, t;
    coords(0, s, t);
    cylinder.taps8x4(kEquirect, s, t, taps[0]);
    for (uint i = 0, cur = 0; i < n; i += 4, cur ^= 1) {
        const uint count = n - i < 4 ? n - i : 4;
        if (i + 4 < n) {
            coords(i + 4, s, t);
            cylinder.taps8x4(kEquirect, s, t, taps[cur ^ 1]);
            cylinder.prefetch8x4(taps[cur ^ 1], n - i - 4 < 4 ? n - i - 4 : 4);
        }
        cylinder.fetch8x4(taps[cur], out + i, count, true);
    }
#else
    for (uint i = 0; i < n; ++i) {
        RotateOut p{};
        p.direction = float3(v[0][i], v[1][i], v[2][i]);
        out[i] = rectEisCylinderRotateSamplingShader(p, args);
    }
#endif
}
static void rectEisCylinderRotateSamplingLanes(const float* const* v, uint n, const Args& args, float4* out) {
    kLaneForm<&rotateSpanLanes<4>, &rotateSpanLanes<8>>(v, n, args, out);
}
SHADER_FRAGMENT_LANES(rectEisCylinderRotateSamplingShader, rectEisCylinderRotateSamplingLanes, kRotateLanes)

// ---- stabilized seams ("rect.eisCpuMask", "rect.seam.eisCpuMask") -----------------------------

static SeamOut rectEisCpuSeamVertexShader(uint vid, const Args& args) { return rectSeamVertexShader(vid, args); }
SHADER_VERTEX(rectEisCpuSeamVertexShader)

template <bool kOneTexture>
static inline TwoColors eisSeam(const SeamOut& in, const Args& args) {
    const texture2d& mask = args.texture(2);
    auto validity = [&](float2 uv) { return mask.valid() ? mask.sample(kLens, uv).x : insideCircle(uv); };
    const float4 lower =
        kOneTexture ? args.texture(0).sample(kLens, rightHalf(in.tex00)) : args.texture(0).sample(kLens, in.tex00);
    const float4 upper =
        kOneTexture ? args.texture(0).sample(kLens, leftHalf(in.tex01)) : args.texture(1).sample(kLens, in.tex01);
    return {withAlpha(lower, validity(in.tex00)), withAlpha(upper, validity(in.tex01))};
}

static TwoColors rectEisCpuMaskSamplingShader(const SeamOut& in, const Args& args) { return eisSeam<false>(in, args); }
static TwoColors rectEisCpuMaskSamplingShader2(const SeamOut& in, const Args& args) { return eisSeam<true>(in, args); }
static TwoColors rectSeamEisCpuMaskSamplingShader(const SeamOut& in, const Args& args) {
    return eisSeam<false>(in, args);
}
static TwoColors rectSeamEisCpuMaskSamplingShader2(const SeamOut& in, const Args& args) {
    return eisSeam<true>(in, args);
}

// The varyings' lanes (the floats after position): tex00 in 0, 1, tex01 in 2, 3.
static_assert(offsetof(SeamOut, tex00) == sizeof(float4) && offsetof(SeamOut, tex01) == sizeof(float4) + 8);
enum SeamLane : uint { kSeamU00, kSeamV00, kSeamU01, kSeamV01 };
constexpr uint kSeamLanes = 0xf;

inline SeamOut seamAt(const float* const* v, uint i) {
    SeamOut p{};
    p.tex00 = float2(v[kSeamU00][i], v[kSeamV00][i]);
    p.tex01 = float2(v[kSeamU01][i], v[kSeamV01][i]);
    return p;
}

// Two textures of one size and row length give the same taps at the same coordinates: a lens and
// the mask read at that lens's coordinates (without the half-texture mapping) share theirs.
inline bool sameTaps(const texture2d& a, const texture2d& b) {
    return a.width == b.width && a.height == b.height && a.bytesPerRow == b.bytesPerRow;
}

#if defined(__x86_64__) && defined(__GNUC__)
// The stabilized strips' eight-lane form (AVX2 processors; both lens textures, and the mask when
// there is one, served by the eight-lane sampler): as eisSeamSpanLanes below, eight pixels per
// step. The taps of the whole span are made and the lens texels prefetched first; then per eight
// the validities (the mask's x alone, at the lens's taps where they are the mask's too), and the
// colours two pixels per register. Each pixel's colours are the one-pixel form's to the bit.
template <bool kOneTexture>
__attribute__((target("avx2"), noinline)) static void eisSeamSpanEightLanes(const float* const* v, uint n,
                                                                            const texture2d& lower,
                                                                            const texture2d& upper,
                                                                            const texture2d& mask, TwoColors* out) {
    const __m256 half = _mm256_set1_ps(0.5f);
    const bool masked = mask.valid();
    const bool shareLower = masked && !kOneTexture && sameTaps(mask, lower);
    const bool shareUpper = masked && !kOneTexture && sameTaps(mask, upper);
    texture2d::Taps8x8 lowTaps[abi::kFragmentChunk / 8], upTaps[abi::kFragmentChunk / 8];
    texture2d::Taps8x8 maskLowTaps[abi::kFragmentChunk / 8], maskUpTaps[abi::kFragmentChunk / 8];
    alignas(32) float a00[abi::kFragmentChunk], a01[abi::kFragmentChunk];  // image-circle validities
    for (uint i = 0; i < n; i += 8) {
        const uint count = n - i < 8 ? n - i : 8;
        const __m256 u00 = _mm256_load_ps(v[kSeamU00] + i), v00 = _mm256_load_ps(v[kSeamV00] + i);
        const __m256 u01 = _mm256_load_ps(v[kSeamU01] + i), v01 = _mm256_load_ps(v[kSeamV01] + i);
        lower.taps8x8(kLens, kOneTexture ? _mm256_add_ps(half, _mm256_mul_ps(half, u00)) : u00, v00, lowTaps[i / 8]);
        upper.taps8x8(kLens, kOneTexture ? _mm256_mul_ps(half, u01) : u01, v01, upTaps[i / 8]);
        lower.prefetch8x8(lowTaps[i / 8], count);
        upper.prefetch8x8(upTaps[i / 8], count);
        if (!masked) {
            _mm256_store_ps(a00 + i, insideCircle8(u00, v00));
            _mm256_store_ps(a01 + i, insideCircle8(u01, v01));
            continue;
        }
        if (!shareLower) mask.taps8x8(kLens, u00, v00, maskLowTaps[i / 8]);
        if (!shareUpper) mask.taps8x8(kLens, u01, v01, maskUpTaps[i / 8]);
    }
    // The textures' data and formats are read once: the colour stores may alias them.
    const uint8_t* const lowData = lower.data;
    const uint8_t* const upData = upper.data;
    const bool lowBgra = lower.format == fmt::BGRA8Unorm, upBgra = upper.format == fmt::BGRA8Unorm;
    for (uint i = 0; i < n; i += 8) {
        const uint count = n - i < 8 ? n - i : 8;
        const texture2d::Taps8x8& low = lowTaps[i / 8];
        const texture2d::Taps8x8& up = upTaps[i / 8];
        const __m256 alphaLow =
            masked ? mask.fetchX8x8(shareLower ? low : maskLowTaps[i / 8]) : _mm256_load_ps(a00 + i);
        const __m256 alphaUp = masked ? mask.fetchX8x8(shareUpper ? up : maskUpTaps[i / 8]) : _mm256_load_ps(a01 + i);
        // Pixels k and k + 1: their lower colours in the halves of one register, their upper ones in
        // another, each alpha moved into lane 3 of its half, then regrouped into the records.
        uint k = 0;
        for (; k + 2 <= count; k += 2) {
            const __m256i at = _mm256_setr_epi32(0, 0, 0, int(k), 0, 0, 0, int(k + 1));
            const __m256 c0 = _mm256_blend_ps(texture2d::blendPair8x8(lowData, low, k, lowBgra),
                                              _mm256_permutevar8x32_ps(alphaLow, at), 0x88);
            const __m256 c1 = _mm256_blend_ps(texture2d::blendPair8x8(upData, up, k, upBgra),
                                              _mm256_permutevar8x32_ps(alphaUp, at), 0x88);
            _mm256_storeu_ps(reinterpret_cast<float*>(out + i + k), _mm256_permute2f128_ps(c0, c1, 0x20));
            _mm256_storeu_ps(reinterpret_cast<float*>(out + i + k + 1), _mm256_permute2f128_ps(c0, c1, 0x31));
        }
        if (k < count) {
            const __m256i at = _mm256_set1_epi32(int(k));
            const __m128 c0 = _mm_blend_ps(lower.blendOne8x8(low, k),
                                           _mm256_castps256_ps128(_mm256_permutevar8x32_ps(alphaLow, at)), 0x8);
            const __m128 c1 = _mm_blend_ps(upper.blendOne8x8(up, k),
                                           _mm256_castps256_ps128(_mm256_permutevar8x32_ps(alphaUp, at)), 0x8);
            _mm256_storeu_ps(reinterpret_cast<float*>(out + i + k), _mm256_set_m128(c1, c0));
        }
    }
}
#endif

// The stabilized strips over a span, their varyings as lanes, four pixels at a time (with kLanes
// 8, eight in eisSeamSpanEightLanes where every texture suits it): the half-texture mapping and
// the validity in lanes (the image circle, or the mask's x sampled in lanes, at the lens's taps
// where they are the mask's too), the samples in lanes. Where the lane sampler serves both lens
// textures, the taps of the whole span are made and their texels prefetched first, then fetched
// and blended.
template <bool kOneTexture, int kLanes>
static void eisSeamSpanLanes(const float* const* v, uint n, const Args& args, TwoColors* out) {
#if defined(__SSE2__)
    const texture2d& lower = args.texture(0);
    const texture2d& upper = args.texture(kOneTexture ? 0 : 1);
    const texture2d& mask = args.texture(2);
    const bool masked = mask.valid();
#if defined(__x86_64__) && defined(__GNUC__)
    if (kLanes == 8 && lower.lanes8x8(kLens) && upper.lanes8x8(kLens) && (!masked || mask.lanes8x8(kLens))) {
        eisSeamSpanEightLanes<kOneTexture>(v, n, lower, upper, mask, out);
        return;
    }
#endif
    const bool ahead = lower.lanes8x4(kLens) && upper.lanes8x4(kLens);
    const bool maskLanes = masked && mask.lanes8x4(kLens);
    const bool shareLower = ahead && maskLanes && !kOneTexture && sameTaps(mask, lower);
    const bool shareUpper = ahead && maskLanes && !kOneTexture && sameTaps(mask, upper);
    const __m128 half = _mm_set1_ps(0.5f);
    texture2d::Taps8x4 lowTaps[abi::kFragmentChunk / 4], upTaps[abi::kFragmentChunk / 4];
    alignas(16) float a00[abi::kFragmentChunk], a01[abi::kFragmentChunk];  // validities, rounded up to fours
    // The validities of the first count of four pixels at (u, vv) into a: the image circle, or the
    // mask's x (at the lens's taps when given).
    auto validity = [&](__m128 u, __m128 vv, const texture2d::Taps8x4* lens, uint count, float* a)
        __attribute__((always_inline)) {
        if (!masked) {
            _mm_store_ps(a, insideCircle4(u, vv));
        } else if (maskLanes) {
            texture2d::Taps8x4 own;
            if (!lens) mask.taps8x4(kLens, u, vv, own);
            _mm_store_ps(a, mask.fetchX8x4(lens ? *lens : own));
        } else {
            alignas(16) float uv[2][4];
            _mm_store_ps(uv[0], u);
            _mm_store_ps(uv[1], vv);
            for (uint k = 0; k < count; ++k) a[k] = mask.sample(kLens, float2(uv[0][k], uv[1][k])).x;
        }
    };
    auto emit = [&](uint i, uint count, const float4* low, const float4* up) __attribute__((always_inline)) {
        for (uint k = 0; k < count; ++k) out[i + k] = {withAlpha(low[k], a00[i + k]), withAlpha(up[k], a01[i + k])};
    };
    for (uint i = 0; i < n; i += 4) {
        const uint count = n - i < 4 ? n - i : 4;
        const __m128 u00 = _mm_load_ps(v[kSeamU00] + i), v00 = _mm_load_ps(v[kSeamV00] + i);
        const __m128 u01 = _mm_load_ps(v[kSeamU01] + i), v01 = _mm_load_ps(v[kSeamV01] + i);
        const __m128 uLow = kOneTexture ? _mm_add_ps(half, _mm_mul_ps(half, u00)) : u00;
        const __m128 uUp = kOneTexture ? _mm_mul_ps(half, u01) : u01;
        if (ahead) {
            lower.taps8x4(kLens, uLow, v00, lowTaps[i / 4]);
            upper.taps8x4(kLens, uUp, v01, upTaps[i / 4]);
            lower.prefetch8x4(lowTaps[i / 4], count);
            upper.prefetch8x4(upTaps[i / 4], count);
        }
        validity(u00, v00, shareLower ? &lowTaps[i / 4] : nullptr, count, a00 + i);
        validity(u01, v01, shareUpper ? &upTaps[i / 4] : nullptr, count, a01 + i);
        if (ahead) continue;
        float4 low[4], up[4];
        sample4(lower, kLens, uLow, v00, low, count);
        sample4(upper, kLens, uUp, v01, up, count);
        emit(i, count, low, up);
    }
    if (ahead)
        for (uint i = 0; i < n; i += 4) {
            const uint count = n - i < 4 ? n - i : 4;
            float4 low[4], up[4];
            lower.fetch8x4(lowTaps[i / 4], low, count);
            upper.fetch8x4(upTaps[i / 4], up, count);
            emit(i, count, low, up);
        }
#else
    for (uint i = 0; i < n; ++i) out[i] = eisSeam<kOneTexture>(seamAt(v, i), args);
#endif
}
// The span function: its four- or eight-lane form, chosen when the library is loaded.
template <bool kOneTexture>
static void eisSeamSpan(const float* const* v, uint n, const Args& args, TwoColors* out) {
    kLaneForm<&eisSeamSpanLanes<kOneTexture, 4>, &eisSeamSpanLanes<kOneTexture, 8>>(v, n, args, out);
}
SHADER_FRAGMENT_LANES(rectEisCpuMaskSamplingShader, eisSeamSpan<false>, kSeamLanes)
SHADER_FRAGMENT_LANES(rectEisCpuMaskSamplingShader2, eisSeamSpan<true>, kSeamLanes)
SHADER_FRAGMENT_LANES(rectSeamEisCpuMaskSamplingShader, eisSeamSpan<false>, kSeamLanes)
SHADER_FRAGMENT_LANES(rectSeamEisCpuMaskSamplingShader2, eisSeamSpan<true>, kSeamLanes)

// ---- compensation (stabilized cylinder and hemisphere) -----------------------------------------
//
// Compensation textures (fragment textures 3..): colour gains of lens 00 and lens 01 (per seam
// column: y, cr, cb factors), row weights alpha (per row away from the band; channel 0 lens 00,
// channel 1 lens 01), mean grey, edge colour offsets of both lenses and edge weights (channels as
// for alpha). Lens 00 is the upper strip's lens. Outside the
// band, within ext alpha h (a fraction of the picture height) of its edge, a pixel of a lens is
// moved towards the seam's colours: its YCrCb values are multiplied by the column's gains and the
// edge offsets added, with the row weights fading the correction out.

static inline float4 rgbToYcc(float4 c) {
    const float y = 0.2126f * c.x + 0.7152f * c.y + 0.0722f * c.z;
    return float4(y, (c.x - y) * 0.6350f + 0.5f, (c.z - y) * 0.5389f + 0.5f, c.w);
}
static inline float4 yccToRgb(float4 v) {
    const float r = v.x + (v.y - 0.5f) / 0.6350f, b = v.x + (v.z - 0.5f) / 0.5389f;
    const float g = (v.x - 0.2126f * r - 0.0722f * b) / 0.7152f;
    return float4(r, g, b, v.w);
}

static inline float4 compensate(float4 colour, bool upperLens, float s, float distance, float extAlphaH,
                                float edgeExtAlphaH, const Args& args) {
    const texture2d& gains = args.texture(upperLens ? 3 : 4);
    const texture2d& alpha = args.texture(5);
    const texture2d& edge = args.texture(upperLens ? 7 : 8);
    const texture2d& edgeAlpha = args.texture(9);
    if (!gains.valid()) return colour;
    float4 v = rgbToYcc(colour);
    if (extAlphaH > 0.0f && distance < extAlphaH) {
        const float4 a = alpha.valid() ? alpha.sample(kNearestRow, float2(distance / extAlphaH, 0.5f)) : float4(0.0f);
        const float w = alpha.valid() ? (upperLens ? a.x : a.y) : 1.0f - distance / extAlphaH;
        const float4 g = gains.sample(kNearestRow, float2(s, 0.5f));
        v.x *= 1.0f + (g.x - 1.0f) * w;
        v.y = 0.5f + (v.y - 0.5f) * (1.0f + (g.y - 1.0f) * w);
        v.z = 0.5f + (v.z - 0.5f) * (1.0f + (g.z - 1.0f) * w);
    }
    if (edge.valid() && edgeExtAlphaH > 0.0f && distance < edgeExtAlphaH) {
        const float4 a =
            edgeAlpha.valid() ? edgeAlpha.sample(kNearestRow, float2(distance / edgeExtAlphaH, 0.5f)) : float4(0.0f);
        const float w = edgeAlpha.valid() ? (upperLens ? a.x : a.y) : 1.0f - distance / edgeExtAlphaH;
        const float4 e = edge.sample(kNearestRow, float2(s, 0.5f));
        v.x += e.x * w;
        v.y += e.y * w;
        v.z += e.z * w;
    }
    return yccToRgb(v);
}

struct EisPictureParams {
    float b, extAlphaH, edgeExtAlphaH;
    int colourAdjust;
};
static inline EisPictureParams eisParams(const Args& args) {
    auto f = [&](int i) {
        const float* p = args.buffer<const float>(i);
        return p ? *p : 0.0f;
    };
    const int* adjust = args.buffer<const int>(2);
    return {f(1), f(3), f(4), adjust ? *adjust : 0};
}

// The stabilized picture at grid point (s, t): band from the seam, otherwise the upper lens (at
// upperUv of texture upperTex) or the lower lens, compensated near the band when asked.
template <bool kOneTexture>
static inline float4 eisPicture(float s, float t, float2 upperUv, int upperTex, float2 lowerUv, int lowerTex,
                                const Args& args) {
    const EisPictureParams p = eisParams(args);
    float strip;
    const texture2d& seam = args.texture(2);
    if (seam.valid() && inBand(t, p.b, strip)) return opaque(seam.sample(kEquirect, float2(s, strip)));
    const bool upper = t < 0.5f;
    float4 c;
    if (kOneTexture)
        c = args.texture(0).sample(kLens, upper ? leftHalf(upperUv) : rightHalf(lowerUv));
    else
        c = args.texture(upper ? upperTex : lowerTex).sample(kLens, upper ? upperUv : lowerUv);
    if (p.colourAdjust != 0) {
        const float distance = upper ? (0.5f - 0.5f * p.b) - t : t - (0.5f + 0.5f * p.b);
        c = compensate(c, upper, s, distance < 0.0f ? 0.0f : distance, p.extAlphaH, p.edgeExtAlphaH, args);
    }
    return opaque(c);
}

#if defined(__SSE2__)
// compensate's reads of one compensation texture (the nearest texel of row 0.5 at column u), made
// directly: the row found once, the columns of N reads in lanes as the sampler finds them (the same
// float product, floor and clamp), and each texel's channels loaded as the sampler loads them. A
// texture without texels goes through the sampler. prepare() finds the row, before the first read.
struct NearestRow {
    const texture2d* tex = nullptr;
    const uint8_t* row = nullptr;  // row 0.5's texels, or null to ask the sampler
    int32_t last = 0;
    float width = 0.0f;
    uint32_t floats = 0;  // channels of a 32-bit float format, 0 for another format

    explicit NearestRow(const texture2d& t) : tex(&t) {}
    void prepare() {
        const texture2d& t = *tex;
        if (!t.valid() || t.width == 0 || t.height == 0) return;
        const int32_t y = texture2d::floorToInt(0.5f * float(t.height)), lastY = int32_t(t.height) - 1;
        row = t.data + size_t(y < 0 ? 0 : (y > lastY ? lastY : y)) * t.bytesPerRow;
        last = int32_t(t.width) - 1;
        width = float(t.width);
        floats =
            t.format == fmt::RGBA32Float ? 4 : (t.format == fmt::RG32Float ? 2 : (t.format == fmt::R32Float ? 1 : 0));
    }
    bool valid() const { return tex->valid(); }

    // Channels first .. first + count - 1 of the reads at u, into out[0 .. count - 1], in the lanes
    // of `bits`.
    template <int N>
    __attribute__((always_inline)) void read(const typename Lanes<N>::Float& u, int bits, typename Lanes<N>::Float* out,
                                             int first, int count) const {
        using F = typename Lanes<N>::Float;
        using I = typename Lanes<N>::Int;
        if (!row) {
            for (int k = 0; k < N; ++k)
                if (bits >> k & 1) {
                    const float4 e = tex->sample(kNearestRow, float2(u[k], 0.5f));
                    for (int c = 0; c < count; ++c) out[c][k] = e[first + c];
                }
            return;
        }
        // texture2d::floorToInt in lanes (NaN and values below -1e9 to -1e9, above 1e9 to 1e9),
        // then the clamp to the texels.
        const F x = u * width;
        const F low = F{} - 1.0e9f, high = F{} + 1.0e9f;
        const F pinned = METAL_LANES_MIN(METAL_LANES_MAX(x, low), high);
        I column = __builtin_convertvector(pinned, I);
        column += __builtin_convertvector(column, F) > pinned;  // less one where truncation rounded up
        column = column < 0 ? 0 : column;
        column = column > last ? last : column;
        // Channel-major rows of the reads (lanes outside `bits` hold zeros, which no one uses).
        alignas(32) float rows[4][N];
        const size_t texelBytes = tex->texelBytes;
        const bool all = bits == (1 << N) - 1;
        // Channels of the format, read from first on (a channel the format lacks reads 0;
        // compensate reads no alpha channel).
        const int present = floats ? (int(floats) - first < count ? int(floats) - first : count) : count;
        for (int c = present < 0 ? 0 : present; c < count; ++c) std::memset(rows[c], 0, sizeof rows[c]);
        if (all && floats && laneBits(column == column[0]) == (1 << N) - 1) {
            // One texel for every lane (the row weights of pixels of one row).
            const uint8_t* p = row + size_t(column[0]) * texelBytes + 4 * first;
            for (int c = 0; c < present; ++c) {
                float e;
                std::memcpy(&e, p + 4 * c, 4);
                for (int k = 0; k < N; ++k) rows[c][k] = e;
            }
        } else if (all && floats == 4) {  // whole texels, four lanes per transpose
            for (int q = 0; q < N; q += 4) {
                __m128 t[4];
                for (int k = 0; k < 4; ++k)
                    t[k] = _mm_loadu_ps(reinterpret_cast<const float*>(row + size_t(column[q + k]) * 16));
                _MM_TRANSPOSE4_PS(t[0], t[1], t[2], t[3]);
                for (int c = 0; c < count; ++c) _mm_store_ps(rows[c] + q, t[first + c]);
            }
        } else if (all && floats) {
            for (int c = 0; c < present; ++c)
                for (int k = 0; k < N; ++k)
                    std::memcpy(&rows[c][k], row + size_t(column[k]) * texelBytes + 4 * (first + c), 4);
        } else {
            if (!all)
                for (int c = 0; c < present; ++c) std::memset(rows[c], 0, sizeof rows[c]);
            for (int k = 0; k < N; ++k) {
                if (!(bits >> k & 1)) continue;
                const uint8_t* p = row + size_t(column[k]) * texelBytes;
                if (floats) {
                    for (int c = 0; c < present; ++c) std::memcpy(&rows[c][k], p + 4 * (first + c), 4);
                } else {
                    const float4 e = fmt::loadAny(tex->format, p);
                    for (int c = 0; c < count; ++c) rows[c][k] = e[first + c];
                }
            }
        }
        for (int c = 0; c < count; ++c) std::memcpy(&out[c], rows[c], sizeof(F));
    }
};

// The compensation textures of one lens, as compensate picks them; their rows are found at the
// first read (most spans lie beyond the reach of every correction).
struct LensCompensation {
    bool upper, prepared = false;
    NearestRow gains, alpha, edge, edgeAlpha;
    LensCompensation(const Args& args, bool upperLens)
        : upper(upperLens),
          gains(args.texture(upperLens ? 3 : 4)),
          alpha(args.texture(5)),
          edge(args.texture(upperLens ? 7 : 8)),
          edgeAlpha(args.texture(9)) {}
    void prepare() {
        if (prepared) return;
        for (NearestRow* r : {&gains, &alpha, &edge, &edgeAlpha}) r->prepare();
        prepared = true;
    }
};

// compensate on N pixels of one lens with valid gains (four, or eight in code compiled for AVX2),
// one pixel per lane: c their colours (R, G, B) as lanes, s and t their grid coordinates. Every lane
// does compensate's float operations in its order (lanes round as the scalar instructions do), with
// its comparisons; a correction whose reach no lane is within costs no reads.
template <int N>
__attribute__((always_inline)) inline void compensateLanes(typename Lanes<N>::Float c[3], const float* sp,
                                                           const float* tp, LensCompensation& lens,
                                                           const EisPictureParams& p) {
    using F = typename Lanes<N>::Float;
    F s, t;
    std::memcpy(&s, sp, sizeof s);
    std::memcpy(&t, tp, sizeof t);
    const F zero{};
    F distance = lens.upper ? (0.5f - 0.5f * p.b) - t : t - (0.5f + 0.5f * p.b);
    distance = distance < zero ? zero : distance;
    // rgbToYcc
    F y = 0.2126f * c[0] + 0.7152f * c[1] + 0.0722f * c[2];
    F cr = (c[0] - y) * 0.6350f + 0.5f;
    F cb = (c[2] - y) * 0.5389f + 0.5f;
    // The weight of each lane within reach h of the band (from texture `alpha` if it has one,
    // else fading linearly), and the lanes' entries of `factors`; false where no lane is within.
    auto weighted = [&](float h, const NearestRow& alpha, const NearestRow& factors, auto& within, F& w, F f[3])
        __attribute__((always_inline)) {
        within = distance < h;
        const int bits = laneBits(within);
        if (!(h > 0.0f) || bits == 0) return false;
        lens.prepare();
        const F u = distance / h;
        factors.read<N>(s, bits, f, 0, 3);
        if (alpha.valid())
            alpha.read<N>(u, bits, &w, lens.upper ? 0 : 1, 1);
        else
            w = 1.0f - u;
        return true;
    };
    auto within = distance < zero;
    F w, f[3];  // written whole by weighted() where it gives true, read only then
    if (weighted(p.extAlphaH, lens.alpha, lens.gains, within, w, f)) {
        y = within ? y * (1.0f + (f[0] - 1.0f) * w) : y;
        cr = within ? 0.5f + (cr - 0.5f) * (1.0f + (f[1] - 1.0f) * w) : cr;
        cb = within ? 0.5f + (cb - 0.5f) * (1.0f + (f[2] - 1.0f) * w) : cb;
    }
    if (lens.edge.valid() && weighted(p.edgeExtAlphaH, lens.edgeAlpha, lens.edge, within, w, f)) {
        y = within ? y + f[0] * w : y;
        cr = within ? cr + f[1] * w : cr;
        cb = within ? cb + f[2] * w : cb;
    }
    // yccToRgb
    c[0] = y + (cr - 0.5f) / 0.6350f;
    c[2] = y + (cb - 0.5f) / 0.5389f;
    c[1] = (y - 0.2126f * c[0] - 0.0722f * c[2]) / 0.7152f;
}

// Whether the j-th four (eight) of a span, of kind `kind`, is compensated, and with which lens.
inline LensCompensation* compensatedLens(PictureKind kind, LensCompensation lenses[2]) {
    LensCompensation* lens =
        kind == PictureKind::kUpper ? &lenses[0] : (kind == PictureKind::kLower ? &lenses[1] : nullptr);
    return lens && lens->gains.valid() ? lens : nullptr;
}
#endif

#if defined(__x86_64__) && defined(__GNUC__)
// The compensation of a span's eights sampled in lanes (pictureSpanEightLanes' kinds), in place:
// the colours of eight pixels turned into lanes (past the span's end the last stands in) and back.
__attribute__((target("avx2"), noinline)) static void compensateSpanEightLanes(const float* const* v, uint n,
                                                                               const PictureKind* kinds,
                                                                               LensCompensation lenses[2],
                                                                               const EisPictureParams& p, float4* out) {
    using F8 = Lanes<8>::Float;
    for (uint i = 0; i < n; i += 8) {
        LensCompensation* lens = compensatedLens(kinds[i / 8], lenses);
        if (!lens) continue;
        __m256 c[4];
        quadEightLanes(
            out, i, n, [](const float4& q) { return q.data; }, c);
        compensateLanes<8>(reinterpret_cast<F8*>(c), v[kS] + i, v[kT] + i, *lens, p);
        // Back to one colour per pixel: pixel j in the low half of q[j], pixel j + 4 in the high.
        const __m256 lo01 = _mm256_unpacklo_ps(c[0], c[1]), lo23 = _mm256_unpacklo_ps(c[2], c[3]);
        const __m256 hi01 = _mm256_unpackhi_ps(c[0], c[1]), hi23 = _mm256_unpackhi_ps(c[2], c[3]);
        const __m256 q[4] = {_mm256_shuffle_ps(lo01, lo23, 0x44), _mm256_shuffle_ps(lo01, lo23, 0xee),
                             _mm256_shuffle_ps(hi01, hi23, 0x44), _mm256_shuffle_ps(hi01, hi23, 0xee)};
        const uint count = n - i < 8 ? n - i : 8;
        for (uint j = 0; j < 4; ++j) {
            if (count == 8 || j < count) _mm_store_ps(out[i + j].data, _mm256_castps256_ps128(q[j]));
            if (count == 8 || j + 4 < count) _mm_store_ps(out[i + j + 4].data, _mm256_extractf128_ps(q[j], 1));
        }
    }
}
#endif

// The stabilized picture over a span (pictureSpanLanes), then, with colour adjustment, each four
// (eight) of one lens compensated in lanes. Pixel is the pass's one-pixel form (eisPicture with the
// same textures), which draws the mixed fours whole. Each colour is Pixel's to the bit.
template <bool kOneTexture, int kUpperTex, int kLowerTex, auto Pixel, int kLanes>
static void eisPictureSpanLanes(const float* const* v, uint n, const Args& args, float4* out) {
    const EisPictureParams p = eisParams(args);
    PictureKind kinds[abi::kFragmentChunk / 4];
    [[maybe_unused]] const uint width =
        pictureSpanLanes<kOneTexture, kUpperTex, kLowerTex, Pixel, kLanes>(v, n, args, p.b, out, kinds);
#if defined(__SSE2__)
    if (p.colourAdjust == 0) return;
    LensCompensation lenses[2] = {LensCompensation(args, true), LensCompensation(args, false)};
    if (!lenses[0].gains.valid() && !lenses[1].gains.valid()) return;
#if defined(__x86_64__) && defined(__GNUC__)
    if (width == 8) {
        compensateSpanEightLanes(v, n, kinds, lenses, p, out);
        return;
    }
#endif
    using F4 = Lanes<4>::Float;
    for (uint i = 0; i < n; i += 4) {
        LensCompensation* lens = compensatedLens(kinds[i / 4], lenses);
        if (!lens) continue;
        const Four f = fourAt(i, n);
        __m128 c[4];
        for (int k = 0; k < 4; ++k) c[k] = _mm_load_ps(out[f.at[k]].data);
        _MM_TRANSPOSE4_PS(c[0], c[1], c[2], c[3]);
        compensateLanes<4>(reinterpret_cast<F4*>(c), v[kS] + i, v[kT] + i, *lens, p);
        _MM_TRANSPOSE4_PS(c[0], c[1], c[2], c[3]);
        for (uint k = 0; k < f.count; ++k) _mm_store_ps(out[i + k].data, c[k]);
    }
#endif
}
template <bool kOneTexture, int kUpperTex, int kLowerTex, auto Pixel>
static void eisPictureSpan(const float* const* v, uint n, const Args& args, float4* out) {
    kLaneForm<&eisPictureSpanLanes<kOneTexture, kUpperTex, kLowerTex, Pixel, 4>,
              &eisPictureSpanLanes<kOneTexture, kUpperTex, kLowerTex, Pixel, 8>>(v, n, args, out);
}

// ---- stabilized cylinder ("rect.eisCpuCylinder") ------------------------------------------------

static PictureOut rectEisCpuCylinderVertexShader(uint vid, const Args& args) {
    return rectDownsampleVertexShader(vid, args);  // V3 grid (s, t) with t = 0 on the top row
}
SHADER_VERTEX(rectEisCpuCylinderVertexShader)

static float4 rectEisCpuCylinderSamplingShader(const PictureOut& in, const Args& args) {
    return eisPicture<false>(in.grid.x, in.grid.y, in.tex01, 0, in.tex00, 1, args);
}
static float4 rectEisCpuCylinderSamplingShader2(const PictureOut& in, const Args& args) {
    return eisPicture<true>(in.grid.x, in.grid.y, in.tex01, 0, in.tex00, 0, args);
}
static void rectEisCpuCylinderSamplingLanes(const float* const* v, uint n, const Args& args, float4* out) {
    eisPictureSpan<false, 0, 1, &rectEisCpuCylinderSamplingShader>(v, n, args, out);
}
static void rectEisCpuCylinderSamplingLanes2(const float* const* v, uint n, const Args& args, float4* out) {
    eisPictureSpan<true, 0, 0, &rectEisCpuCylinderSamplingShader2>(v, n, args, out);
}
SHADER_FRAGMENT_LANES(rectEisCpuCylinderSamplingShader, rectEisCpuCylinderSamplingLanes, kPictureLanes)
SHADER_FRAGMENT_LANES(rectEisCpuCylinderSamplingShader2, rectEisCpuCylinderSamplingLanes2, kPictureLanes)

// ---- stabilized hemisphere view ("hemisphere.eisMesh") -----------------------------------------

static PictureOut hemiSphereEisCpuMeshVertexShader(uint vid, const Args& args) {
    const MatrixBlock& m = *args.buffer<const MatrixBlock>(4);
    const float* strength = args.buffer<const float>(5);
    const float4 p = deDistort(project(m, args.buffer<const float4>(0)[vid]), strength ? *strength : 0.0f,
                               args.buffer<const float>(6));
    const float2 g = args.buffer<const float2>(3)[vid];  // (s, 1 - t)
    const float2* t0 = args.buffer<const float2>(1);
    const float2* t1 = args.buffer<const float2>(2);
    return {p, t0 ? t0[vid] : float2(0.0f), t1 ? t1[vid] : float2(0.0f), float2(g.x, 1.0f - g.y)};
}
SHADER_VERTEX(hemiSphereEisCpuMeshVertexShader)

static float4 hemiSphereEisCpuMeshSamplingShader(const PictureOut& in, const Args& args) {
    return eisPicture<false>(in.grid.x, in.grid.y, in.tex01, 1, in.tex00, 0, args);
}
static float4 hemiSphereEisCpuMeshSamplingShader2(const PictureOut& in, const Args& args) {
    return eisPicture<true>(in.grid.x, in.grid.y, in.tex01, 0, in.tex00, 0, args);
}
static void hemiSphereEisCpuMeshSamplingLanes(const float* const* v, uint n, const Args& args, float4* out) {
    eisPictureSpan<false, 1, 0, &hemiSphereEisCpuMeshSamplingShader>(v, n, args, out);
}
static void hemiSphereEisCpuMeshSamplingLanes2(const float* const* v, uint n, const Args& args, float4* out) {
    eisPictureSpan<true, 0, 0, &hemiSphereEisCpuMeshSamplingShader2>(v, n, args, out);
}
SHADER_FRAGMENT_LANES(hemiSphereEisCpuMeshSamplingShader, hemiSphereEisCpuMeshSamplingLanes, kPictureLanes)
SHADER_FRAGMENT_LANES(hemiSphereEisCpuMeshSamplingShader2, hemiSphereEisCpuMeshSamplingLanes2, kPictureLanes)

// ---- textured sphere ("sphere.uniform") --------------------------------------------------------

struct TexOut {
    float4 position;
    float2 tex00;
};

static TexOut sphereUniformVertexShader(uint vid, const Args& args) {
    const MatrixBlock& m = *args.buffer<const MatrixBlock>(2);
    const float* strength = args.buffer<const float>(3);
    return {deDistort(project(m, args.buffer<const float4>(0)[vid]), strength ? *strength : 0.0f,
                      args.buffer<const float>(4)),
            args.buffer<const float2>(1)[vid]};
}
SHADER_VERTEX(sphereUniformVertexShader)

static float4 sphereUniformSamplingShader(const TexOut& in, const Args& args) {
    return opaque(args.texture(0).sample(kEquirect, in.tex00));
}

// ---- ideal-fisheye hemisphere ("hemisphere.simple") --------------------------------------------
// tex00 of the ideal sphere: u in the right half for the rings of +z, the left half for -z; the
// lens image's y is 0.5 - v / 2.

static TexOut hemisphereSimpleVertexShader(uint vid, const Args& args) {
    const MatrixBlock& m = *args.buffer<const MatrixBlock>(2);
    return {project(m, args.buffer<const float4>(0)[vid]), args.buffer<const float2>(1)[vid]};
}
SHADER_VERTEX(hemisphereSimpleVertexShader)

static float4 hemisphereSimpleSamplingShader(const TexOut& in, const Args& args) {
    const float y = 0.5f - 0.5f * in.tex00.y;
    if (in.tex00.x >= 0.5f) return opaque(args.texture(0).sample(kLens, float2(2.0f * in.tex00.x - 1.0f, y)));
    return opaque(args.texture(1).sample(kLens, float2(2.0f * in.tex00.x, y)));
}

static float4 hemisphereSimpleSamplingShader2(const TexOut& in, const Args& args) {
    return opaque(args.texture(0).sample(kLens, float2(in.tex00.x, 0.5f - 0.5f * in.tex00.y)));
}

// ---- the flat views' span forms ("sphere.uniform", "hemisphere.simple") ------------------------
// Each pixel of these views is one opaque sample at coordinates made from tex00 alone: the
// textured sphere's cylinder picture at tex00, or a lens at the hemisphere's mapping of it (the
// two-texture hemisphere takes its right lens for u >= 0.5, its left one below). The span forms
// make the coordinates of four or eight pixels in lanes and sample them in lanes; the taps of the
// whole span first, their texels prefetched, then fetched and blended.

// The varyings' lanes (the floats after position): tex00 in 0, 1.
static_assert(offsetof(TexOut, tex00) == sizeof(float4));
constexpr uint kTexLanes = 0x3;

enum class FlatView { kSphere, kHemisphere, kHemisphereOne };

template <FlatView kView>
constexpr const sampler& kFlatViewSampler = kView == FlatView::kSphere ? kEquirect : kLens;

// Pixel i by the one-pixel form.
template <FlatView kView>
inline float4 flatViewPixel(const float* const* v, uint i, const Args& args) {
    TexOut p{};
    p.tex00 = float2(v[0][i], v[1][i]);
    if (kView == FlatView::kSphere) return sphereUniformSamplingShader(p, args);
    if (kView == FlatView::kHemisphere) return hemisphereSimpleSamplingShader(p, args);
    return hemisphereSimpleSamplingShader2(p, args);
}

#if defined(__SSE2__)
// The texture four pixels with tex00 (u, v) in lanes sample, and their coordinates in su, sv (the
// one-pixel forms' operations); null when they sample two textures (a four across the two-texture
// hemisphere's middle, NaN counted on the left as the one-pixel form counts it).
template <FlatView kView>
__attribute__((always_inline)) inline const texture2d* flatViewAt4(const Args& args, __m128 u, __m128 v, __m128& su,
                                                                   __m128& sv) {
    if (kView == FlatView::kSphere) {
        su = u;
        sv = v;
        return &args.texture(0);
    }
    const __m128 half = _mm_set1_ps(0.5f), two = _mm_set1_ps(2.0f);
    sv = _mm_sub_ps(half, _mm_mul_ps(half, v));
    if (kView == FlatView::kHemisphereOne) {
        su = u;
        return &args.texture(0);
    }
    const int right = _mm_movemask_ps(_mm_cmpge_ps(u, half));
    if (right == 0xf) {
        su = _mm_sub_ps(_mm_mul_ps(two, u), _mm_set1_ps(1.0f));
        return &args.texture(0);
    }
    if (right != 0) return nullptr;
    su = _mm_mul_ps(two, u);
    return &args.texture(1);
}
#endif

#if defined(__x86_64__) && defined(__GNUC__)
// flatViewAt4 for eight pixels.
template <FlatView kView>
__attribute__((target("avx2"), always_inline)) inline const texture2d* flatViewAt8(const Args& args, __m256 u, __m256 v,
                                                                                   __m256& su, __m256& sv) {
    if (kView == FlatView::kSphere) {
        su = u;
        sv = v;
        return &args.texture(0);
    }
    const __m256 half = _mm256_set1_ps(0.5f), two = _mm256_set1_ps(2.0f);
    sv = _mm256_sub_ps(half, _mm256_mul_ps(half, v));
    if (kView == FlatView::kHemisphereOne) {
        su = u;
        return &args.texture(0);
    }
    const int right = _mm256_movemask_ps(_mm256_cmp_ps(u, half, _CMP_GE_OQ));
    if (right == 0xff) {
        su = _mm256_sub_ps(_mm256_mul_ps(two, u), _mm256_set1_ps(1.0f));
        return &args.texture(0);
    }
    if (right != 0) return nullptr;
    su = _mm256_mul_ps(two, u);
    return &args.texture(1);
}

// The flat views' eight-lane form (AVX2 processors; every texture the view reads served by the
// eight-lane sampler): as flatViewSpanLanes below, eight pixels per step; an eight across the
// hemisphere's middle pixel by pixel. Each pixel's colour is the one-pixel form's to the bit.
template <FlatView kView>
__attribute__((target("avx2"), noinline)) static void flatViewSpanEightLanes(const float* const* v, uint n,
                                                                             const Args& args, float4* out) {
    const texture2d* from[abi::kFragmentChunk / 8];  // the texture of an eight left to fetch, or null
    texture2d::Taps8x8 taps[abi::kFragmentChunk / 8];
    for (uint i = 0; i < n; i += 8) {
        const uint count = n - i < 8 ? n - i : 8;
        __m256 su, sv;
        const texture2d* tex = flatViewAt8<kView>(args, _mm256_load_ps(v[0] + i), _mm256_load_ps(v[1] + i), su, sv);
        from[i / 8] = tex;
        if (!tex) {
            for (uint k = 0; k < count; ++k) out[i + k] = flatViewPixel<kView>(v, i + k, args);
            continue;
        }
        tex->taps8x8(kFlatViewSampler<kView>, su, sv, taps[i / 8]);
        tex->prefetch8x8(taps[i / 8], count);
    }
    for (uint i = 0; i < n; i += 8)
        if (from[i / 8]) from[i / 8]->fetch8x8(taps[i / 8], out + i, n - i < 8 ? n - i : 8, true);
}
#endif

// A flat view over a span, tex00 as lanes, four pixels at a time (with kLanes 8, eight in
// flatViewSpanEightLanes where every texture the view reads suits it): the coordinates in lanes;
// the samples in lanes where the lane sampler serves the texture, else one by one; a four across
// the hemisphere's middle pixel by pixel.
template <FlatView kView, int kLanes>
static void flatViewSpanLanes(const float* const* v, uint n, const Args& args, float4* out) {
#if defined(__SSE2__)
    constexpr const sampler& smp = kFlatViewSampler<kView>;
#if defined(__x86_64__) && defined(__GNUC__)
    if (kLanes == 8 && args.texture(0).lanes8x8(smp) &&
        (kView != FlatView::kHemisphere || args.texture(1).lanes8x8(smp))) {
        flatViewSpanEightLanes<kView>(v, n, args, out);
        return;
    }
#endif
    const texture2d* from[abi::kFragmentChunk / 4];  // the texture of a four left to fetch, or null
    texture2d::Taps8x4 taps[abi::kFragmentChunk / 4];
    for (uint i = 0; i < n; i += 4) {
        const uint count = n - i < 4 ? n - i : 4;
        from[i / 4] = nullptr;
        __m128 su, sv;
        const texture2d* tex = flatViewAt4<kView>(args, _mm_load_ps(v[0] + i), _mm_load_ps(v[1] + i), su, sv);
        if (!tex) {
            for (uint k = 0; k < count; ++k) out[i + k] = flatViewPixel<kView>(v, i + k, args);
        } else if (tex->lanes8x4(smp)) {
            tex->taps8x4(smp, su, sv, taps[i / 4]);
            tex->prefetch8x4(taps[i / 4], count);
            from[i / 4] = tex;
        } else {
            sample4(*tex, smp, su, sv, out + i, count);
            opaque4(out + i, count);
        }
    }
    for (uint i = 0; i < n; i += 4)
        if (from[i / 4]) from[i / 4]->fetch8x4(taps[i / 4], out + i, n - i < 4 ? n - i : 4, true);
#else
    for (uint i = 0; i < n; ++i) out[i] = flatViewPixel<kView>(v, i, args);
#endif
}
// The span functions: their four- or eight-lane forms, chosen when the library is loaded.
template <FlatView kView>
static void flatViewSpan(const float* const* v, uint n, const Args& args, float4* out) {
    kLaneForm<&flatViewSpanLanes<kView, 4>, &flatViewSpanLanes<kView, 8>>(v, n, args, out);
}
SHADER_FRAGMENT_LANES(sphereUniformSamplingShader, flatViewSpan<FlatView::kSphere>, kTexLanes)
SHADER_FRAGMENT_LANES(hemisphereSimpleSamplingShader, flatViewSpan<FlatView::kHemisphere>, kTexLanes)
SHADER_FRAGMENT_LANES(hemisphereSimpleSamplingShader2, flatViewSpan<FlatView::kHemisphereOne>, kTexLanes)

// ---- compute -----------------------------------------------------------------------------------

// Channel k of output texel (x, y) = element y * width + x of buffer k, for k below the count.
static void combineBuffers(uint2 gid, const Args& args) {
    const uint count = args.constant<uint>(4);
    const uint width = args.constant<uint>(5);
    const size_t i = static_cast<size_t>(gid.y) * width + gid.x;
    float4 v(0.0f, 0.0f, 0.0f, 1.0f);
    for (uint k = 0; k < count && k < 4; ++k) {
        const float* b = args.buffer<const float>(static_cast<int>(k));
        if (b != nullptr && (i + 1) * sizeof(float) <= args.bufferLength(static_cast<int>(k))) v[k] = b[i];
    }
    args.texture(0).write(v, gid);
}
SHADER_KERNEL(combineBuffers)

static void convert32To16Texture(uint2 gid, const Args& args) { args.texture(1).write(args.texture(0).read(gid), gid); }
SHADER_KERNEL(convert32To16Texture)
