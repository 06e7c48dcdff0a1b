// Shaders of the shared image-processing helpers: the full-screen quad, resampling, grey
// conversion, Sobel derivatives, Gaussian blur (sigma 1.5) and rescaled resize. Functions that
// the library builds pipelines for but never dispatches are kept plain and correct.
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "SeamShaderCommon.h"

namespace seam_shaders {
// Internal linkage: each shader is then inlined into the per-pixel (per-thread) loop of its
// registration instead of being called out of line for every pixel.
namespace {

// The quad's six vertices: position and texture coordinate straight through.
VertexOut MeshVertexShader(uint vid, const Args& args) {
    const QuadVertex* v = args.buffer<const QuadVertex>(0);
    VertexOut o;
    o.position = v[vid].position;
    o.texCoord = float2(v[vid].texCoord.x, v[vid].texCoord.y);
    return o;
}

float4 ResampleImageTexture(const VertexOut& in, const Args& args) {
    return SampleLinear(args.texture(0), in.texCoord, false);
}

#if defined(__SSE2__)
// Bilinear samples of a grey (R8Unorm) texture under kLinearClamp at four coordinates in lanes:
// the sampler's scalar steps for that format (the texture's lane steps for the indices and
// fractions; texels scaled to [0, 1] first, then blended; green and blue 0, alpha 1), the four
// pixels side by side.
__attribute__((always_inline)) inline void SampleGrey8x4(const texture2d& t, __m128 u, __m128 v, float4* out) {
    texture2d::Taps8x4 taps;
    t.taps8x4(kLinearClamp, u, v, taps);
    auto texels = [&](const int32_t* row, const int32_t* col) {
        auto at = [&](int k) { return int32_t(t.data[size_t(row[k]) * t.bytesPerRow + size_t(col[k])]); };
        return _mm_mul_ps(_mm_cvtepi32_ps(_mm_setr_epi32(at(0), at(1), at(2), at(3))), _mm_set1_ps(fmt::kInv255));
    };
    const __m128 fx = _mm_load_ps(taps.fx), fy = _mm_load_ps(taps.fy);
    const __m128 t00 = texels(taps.y0, taps.x0), t10 = texels(taps.y0, taps.x1);
    const __m128 t01 = texels(taps.y1, taps.x0), t11 = texels(taps.y1, taps.x1);
    const __m128 top = _mm_add_ps(t00, _mm_mul_ps(_mm_sub_ps(t10, t00), fx));
    const __m128 bottom = _mm_add_ps(t01, _mm_mul_ps(_mm_sub_ps(t11, t01), fx));
    alignas(16) float g[4];
    _mm_store_ps(g, _mm_add_ps(top, _mm_mul_ps(_mm_sub_ps(bottom, top), fy)));
    for (int k = 0; k < 4; ++k) out[k] = float4(g[k], 0.0f, 0.0f, 1.0f);
}
#endif

// Four pixels at a time from an 8-bit colour texture (the sampler's four-coordinate form, its
// one-pixel colours to the bit) or a grey one; the rest, and other formats, pixel by pixel.
void ResampleImageSpan(const VertexOut* in, uint n, const Args& args, float4* out) {
    uint i = 0;
#if defined(__SSE2__)
    const texture2d& t = args.texture(0);
    const bool grey = t.format == fmt::R8Unorm;
    if ((IsByteColour(t) || grey) && t.width > 0 && t.height > 0)
        for (; i + 4 <= n; i += 4) {
            const VertexOut* p = in + i;
            const __m128 u = _mm_setr_ps(p[0].texCoord.x, p[1].texCoord.x, p[2].texCoord.x, p[3].texCoord.x);
            const __m128 v = _mm_setr_ps(p[0].texCoord.y, p[1].texCoord.y, p[2].texCoord.y, p[3].texCoord.y);
            if (grey)
                SampleGrey8x4(t, u, v, out + i);
            else
                t.sampleLinear8x4(kLinearClamp, u, v, out + i);
        }
#endif
    for (; i < n; ++i) out[i] = ResampleImageTexture(in[i], args);
}

TwoColors DualResampleImageTexture(const VertexOut& in, const Args& args) {
    return {args.texture(0).sample(kLinearClamp, in.texCoord), args.texture(1).sample(kLinearClamp, in.texCoord)};
}

// Render form of the rescaled resize: bytes 0 = scale.
float4 ResizeWithRescaleTexture(const VertexOut& in, const Args& args) {
    const float s = args.buffer<const float>(0) ? args.constant<float>(0) : 1.0f;
    const float4 c = args.texture(0).sample(kLinearClamp, in.texCoord);
    return float4(c.x * s, c.y * s, c.z * s, c.w);
}

float4 CvtColorToGrayTexture(const VertexOut& in, const Args& args) {
    const float g = Grey(args.texture(0).sample(kLinearClamp, in.texCoord));
    return float4(g, g, g, 1.0f);
}

// Unnormalised 3 x 3 Sobel of grey levels (0..255), edges clamped.
inline float GreyLevel(const texture2d& t, int x, int y) { return ReadClamped(t, x, y).x * 255.0f; }

inline float SobelXAt(const texture2d& src, int x, int y) {
    return (GreyLevel(src, x + 1, y - 1) + 2.0f * GreyLevel(src, x + 1, y) + GreyLevel(src, x + 1, y + 1)) -
           (GreyLevel(src, x - 1, y - 1) + 2.0f * GreyLevel(src, x - 1, y) + GreyLevel(src, x - 1, y + 1));
}
inline float SobelYAt(const texture2d& src, int x, int y) {
    return (GreyLevel(src, x - 1, y + 1) + 2.0f * GreyLevel(src, x, y + 1) + GreyLevel(src, x + 1, y + 1)) -
           (GreyLevel(src, x - 1, y - 1) + 2.0f * GreyLevel(src, x, y - 1) + GreyLevel(src, x + 1, y - 1));
}

void sobelXShader(uint2 gid, const Args& args) {
    const texture2d& src = args.texture(0);
    if (gid.x >= src.get_width() || gid.y >= src.get_height()) return;
    args.texture(1).write(float4(SobelXAt(src, int(gid.x), int(gid.y)), 0.0f, 0.0f, 1.0f), gid);
}

void sobelYShader(uint2 gid, const Args& args) {
    const texture2d& src = args.texture(0);
    if (gid.x >= src.get_width() || gid.y >= src.get_height()) return;
    args.texture(1).write(float4(SobelYAt(src, int(gid.x), int(gid.y)), 0.0f, 0.0f, 1.0f), gid);
}

// Both derivatives of two grey planes in one dispatch (the two strips of a pyramid level):
// textures 0 and 1 the planes, 2 and 3 the first one's x and y derivative, 4 and 5 the second's.
void sobelPairShader(uint2 gid, const Args& args) {
    for (int k = 0; k < 2; ++k) {
        const texture2d& src = args.texture(k);
        if (gid.x >= src.get_width() || gid.y >= src.get_height()) continue;
        const int x = int(gid.x), y = int(gid.y);
        args.texture(2 + 2 * k).write(float4(SobelXAt(src, x, y), 0.0f, 0.0f, 1.0f), gid);
        args.texture(3 + 2 * k).write(float4(SobelYAt(src, x, y), 0.0f, 0.0f, 1.0f), gid);
    }
}

// Destination texel (x, y) takes the source at the same relative position (bilinear), times
// the scale s (colour channels; alpha kept).
// A single-channel float source (the flow planes) is sampled inline: the sampler's steps for the
// one channel it has (the others are 0, 0, 1 and the float destinations keep only what they store).
inline void RescaleTexel(const texture2d& src, const texture2d& dst, uint2 gid, float s) {
    if (gid.x >= dst.get_width() || gid.y >= dst.get_height()) return;
    const float2 uv((float(gid.x) + 0.5f) / float(dst.get_width()), (float(gid.y) + 0.5f) / float(dst.get_height()));
    if (src.format == fmt::R32Float && src.width > 0 && src.height > 0) {
        WriteFast(dst, float4(SampleR32Clamped(src, uv) * s, 0.0f * s, 0.0f * s, 1.0f), gid);
        return;
    }
    const float4 c = src.sample(kLinearClamp, uv);
    dst.write(float4(c.x * s, c.y * s, c.z * s, c.w), gid);
}

// Texture 0 resized onto texture 1, times the scale in bytes 0.
void ResizeRescaleShader(uint2 gid, const Args& args) {
    RescaleTexel(args.texture(0), args.texture(1), gid, args.constant<float>(0));
}

// Four textures in one dispatch: textures 0..3 resized onto 4..7 (destinations of one size, the
// grid's), all with the scale in bytes 0.
void ResizeRescale4Shader(uint2 gid, const Args& args) {
    const float s = args.constant<float>(0);
    for (int k = 0; k < 4; ++k) RescaleTexel(args.texture(k), args.texture(4 + k), gid, s);
}

// Buffer form: buffer 0 = float values of the destination (width in bytes 1), from texture 0.
void ResizeRescaleLinearBufferShader(uint2 gid, const Args& args) {
    float* out = args.buffer<float>(0);
    if (!out) return;
    const uint w = args.constant<uint>(1);
    const uint h = args.constant<uint>(2);
    if (gid.x >= w || gid.y >= h) return;
    const float s = args.constant<float>(3);
    const float2 uv((float(gid.x) + 0.5f) / float(w), (float(gid.y) + 0.5f) / float(h));
    out[gid.y * w + gid.x] = args.texture(0).sample(kLinearClamp, uv).x * s;
}

void RescaleShader(uint2 gid, const Args& args) {
    const texture2d& src = args.texture(0);
    if (gid.x >= src.get_width() || gid.y >= src.get_height()) return;
    const float s = args.constant<float>(0);
    const float4 c = src.read(gid);
    args.texture(1).write(float4(c.x * s, c.y * s, c.z * s, c.w), gid);
}

#if defined(__SSE2__)
// The colour sums of Gauss15At on 8-bit texels (xs: the block's columns' byte offsets in a row, wx
// and wy the weights), before B and R are exchanged: each texel's bytes widened in one register
// and the sums made on whole colours, with Gauss15At's float operations in its order.
using GaussBytesFn = __m128 (*)(const texture2d& src, int y0, const int xs[8], const float wx[8], const float wy[8]);

// One row of the block at a time.
__m128 GaussBytesByRows(const texture2d& src, int y0, const int xs[8], const float wx[8], const float wy[8]) {
    const int h = int(src.get_height());
    const __m128 k = _mm_set1_ps(1.0f / 255.0f);
    __m128 acc = _mm_setzero_ps();
    for (int j = 0; j < 8; ++j) {
        if (wy[j] == 0.0f) continue;
        const uint8_t* row_bytes = src.data + size_t(clamp(y0 + j - 3, 0, h - 1)) * src.bytesPerRow;
        __m128 row = _mm_setzero_ps();
        for (int i = 0; i < 8; ++i) {
            if (wx[i] == 0.0f) continue;
            const __m128 texel = texture2d::widenTexel8(row_bytes + xs[i]);
            row = _mm_add_ps(row, _mm_mul_ps(_mm_mul_ps(texel, k), _mm_set1_ps(wx[i])));
        }
        acc = _mm_add_ps(acc, _mm_mul_ps(row, _mm_set1_ps(wy[j])));
    }
    return acc;
}
#endif

#if defined(__x86_64__) && defined(__GNUC__)
// Two rows of the block at once (AVX2): rows j and j + 1 in the two halves of a register, each
// half adding its texels in Gauss15At's order with its float operations; then the rows into the
// colour one after the other, in order. A texel or a row of weight +0 (which the row form skips)
// adds +0 to a non-negative sum: the same bits.
__attribute__((target("avx2"))) __m128 GaussBytesTwoRows(const texture2d& src, int y0, const int xs[8],
                                                         const float wx[8], const float wy[8]) {
    const int h = int(src.get_height());
    const __m256 k = _mm256_set1_ps(1.0f / 255.0f);
    __m128 acc = _mm_setzero_ps();
    for (int j = 0; j < 8; j += 2) {
        const uint8_t* ra = src.data + size_t(clamp(y0 + j - 3, 0, h - 1)) * src.bytesPerRow;
        const uint8_t* rb = src.data + size_t(clamp(y0 + j - 2, 0, h - 1)) * src.bytesPerRow;
        __m256 rows = _mm256_setzero_ps();
        for (int i = 0; i < 8; ++i) {
            int32_t a, b;
            std::memcpy(&a, ra + xs[i], 4);
            std::memcpy(&b, rb + xs[i], 4);
            const __m256 texels = _mm256_cvtepi32_ps(
                _mm256_cvtepu8_epi32(_mm_unpacklo_epi32(_mm_cvtsi32_si128(a), _mm_cvtsi32_si128(b))));
            rows = _mm256_add_ps(rows, _mm256_mul_ps(_mm256_mul_ps(texels, k), _mm256_set1_ps(wx[i])));
        }
        acc = _mm_add_ps(acc, _mm_mul_ps(_mm256_castps256_ps128(rows), _mm_set1_ps(wy[j])));
        acc = _mm_add_ps(acc, _mm_mul_ps(_mm256_extractf128_ps(rows, 1), _mm_set1_ps(wy[j + 1])));
    }
    return acc;
}
#endif

// The byte forms of Gauss15At by vector level (off: none, the generic path; four lanes; eight
// lanes), for blurs in both directions (most weights non-zero) and in one; and this process's.
struct GaussBytesForms {
#if defined(__SSE2__)
    GaussBytesFn both, oneWay;
#else
    void *both, *oneWay;
#endif
};
#if defined(__x86_64__) && defined(__GNUC__)
constexpr GaussBytesForms kGaussBytesForms[] = {
    {nullptr, nullptr}, {GaussBytesByRows, GaussBytesByRows}, {GaussBytesTwoRows, GaussBytesByRows}};
#elif defined(__SSE2__)
constexpr GaussBytesForms kGaussBytesForms[] = {
    {nullptr, nullptr}, {GaussBytesByRows, GaussBytesByRows}, {GaussBytesByRows, GaussBytesByRows}};
#else
constexpr GaussBytesForms kGaussBytesForms[] = {{nullptr, nullptr}, {nullptr, nullptr}, {nullptr, nullptr}};
#endif
const GaussBytesForms kGaussBytes = kGaussBytesForms[int(cpu::vectorLevel())];

// Gaussian of sigma 1.5 (radius 3, in source texels) around a source position: the mean of
// bilinear samples at integer offsets. All samples share one fractional position, so each texel
// of the 8 x 8 block around it gets one combined weight and is read once. 8-bit colour goes
// through the byte forms (`forms`, by default this process's).
inline float4 Gauss15At(const texture2d& src, float2 uv, int step_x, int step_y,
                        const GaussBytesForms& forms = kGaussBytes) {
    // Normalised one-dimensional weights of exp(-x^2 / 4.5), x = -3..3.
    static const float g[7] = {0.0366328f, 0.1112808f, 0.2167453f, 0.2706821f, 0.2167453f, 0.1112808f, 0.0366328f};
    const int w = int(src.get_width()), h = int(src.get_height());
    if (w == 0 || h == 0) return float4(0.0f);
    float x = clamp(uv.x * float(w) - 0.5f, -1.0f, float(w));
    float y = clamp(uv.y * float(h) - 0.5f, -1.0f, float(h));
    const int x0 = FloorToInt(x), y0 = FloorToInt(y);
    const float ax = x - float(x0), ay = y - float(y0);
    // Weight of texel x0 + k (k = -3..4): g[k + 3] (1 - ax) + g[k + 2] ax.
    float wx[8], wy[8];
    for (int k = 0; k < 8; ++k) {
        const float a = k < 7 ? g[k] : 0.0f, b = k > 0 ? g[k - 1] : 0.0f;
        wx[k] = step_x ? a * (1.0f - ax) + b * ax : (k == 3 ? 1.0f - ax : (k == 4 ? ax : 0.0f));
        wy[k] = step_y ? a * (1.0f - ay) + b * ay : (k == 3 ? 1.0f - ay : (k == 4 ? ay : 0.0f));
    }
#if defined(__SSE2__)
    if (forms.both && IsByteColour(src)) {
        int xs[8];
        for (int i = 0; i < 8; ++i) xs[i] = 4 * clamp(x0 + i - 3, 0, w - 1);
        __m128 acc = (step_x && step_y ? forms.both : forms.oneWay)(src, y0, xs, wx, wy);
        if (src.format == fmt::BGRA8Unorm) acc = _mm_shuffle_ps(acc, acc, _MM_SHUFFLE(3, 0, 1, 2));
        float4 out;
        _mm_storeu_ps(out.data, acc);
        return out;
    }
#endif
    float4 acc(0.0f);
    for (int j = 0; j < 8; ++j) {
        if (wy[j] == 0.0f) continue;
        const int yy = clamp(y0 + j - 3, 0, h - 1);
        float4 row(0.0f);
        for (int i = 0; i < 8; ++i) {
            if (wx[i] == 0.0f) continue;
            const int xx = clamp(x0 + i - 3, 0, w - 1);
            row += ReadFast(src, uint(xx), uint(yy)) * wx[i];
        }
        acc += row * wy[j];
    }
    return acc;
}

float4 gaussianBlur_Sigma1_5_RenderShader(const VertexOut& in, const Args& args) {
    return Gauss15At(args.texture(0), in.texCoord, 1, 1);
}
// Two textures blurred in one pass (the two strips of the flow): texture 0 onto colour 0, texture 1
// onto colour 1. Each pixel as in two passes of the one-texture form (both targets of one size).
TwoColors DualGaussianBlur_Sigma1_5_RenderShader(const VertexOut& in, const Args& args) {
    return {Gauss15At(args.texture(0), in.texCoord, 1, 1), Gauss15At(args.texture(1), in.texCoord, 1, 1)};
}
float4 verticalGaussianBlur_Sigma1_5(const VertexOut& in, const Args& args) {
    return Gauss15At(args.texture(0), in.texCoord, 0, 1);
}
float4 horizontalGaussianBlur_Sigma1_5(const VertexOut& in, const Args& args) {
    return Gauss15At(args.texture(0), in.texCoord, 1, 0);
}

// Compute form over the destination grid (texture 0 source, texture 1 destination).
void gaussianBlur_Sigma1_5_Kernel5_Shader(uint2 gid, const Args& args) {
    const texture2d& dst = args.texture(1);
    if (gid.x >= dst.get_width() || gid.y >= dst.get_height()) return;
    const float2 uv((float(gid.x) + 0.5f) / float(dst.get_width()), (float(gid.y) + 0.5f) / float(dst.get_height()));
    dst.write(Gauss15At(args.texture(0), uv, 1, 1), gid);
}

void SubstractTextureShader(uint2 gid, const Args& args) {
    const texture2d& a = args.texture(0);
    if (gid.x >= a.get_width() || gid.y >= a.get_height()) return;
    args.texture(2).write(a.read(gid) - args.texture(1).read(gid), gid);
}

void AddTextureShader(uint2 gid, const Args& args) {
    const texture2d& a = args.texture(0);
    if (gid.x >= a.get_width() || gid.y >= a.get_height()) return;
    args.texture(2).write(a.read(gid) + args.texture(1).read(gid), gid);
}

}  // namespace
}  // namespace seam_shaders

using namespace seam_shaders;
SHADER_VERTEX(MeshVertexShader)
SHADER_FRAGMENT_SPAN(ResampleImageTexture, ResampleImageSpan)
SHADER_FRAGMENT(DualResampleImageTexture)
SHADER_FRAGMENT(ResizeWithRescaleTexture)
SHADER_FRAGMENT(CvtColorToGrayTexture)
SHADER_KERNEL(sobelXShader)
SHADER_KERNEL(sobelYShader)
SHADER_KERNEL(sobelPairShader)
SHADER_KERNEL(ResizeRescaleShader)
SHADER_KERNEL(ResizeRescale4Shader)
SHADER_KERNEL(ResizeRescaleLinearBufferShader)
SHADER_KERNEL(RescaleShader)
SHADER_FRAGMENT(gaussianBlur_Sigma1_5_RenderShader)
SHADER_FRAGMENT(DualGaussianBlur_Sigma1_5_RenderShader)
SHADER_FRAGMENT(verticalGaussianBlur_Sigma1_5)
SHADER_FRAGMENT(horizontalGaussianBlur_Sigma1_5)
SHADER_KERNEL(gaussianBlur_Sigma1_5_Kernel5_Shader)
SHADER_KERNEL(SubstractTextureShader)
SHADER_KERNEL(AddTextureShader)
