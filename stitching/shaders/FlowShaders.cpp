// Shaders of the seam optical flow: grey and mask planes at flow size, the column pass of the
// structure-tensor sums, flow packing, motion maps and the temporal filter, and the warp that
// moves both strips half-way toward each other. Border kernels take the half border in bytes 0
// (the flow runs with no border, so they copy).
#include "SeamShaderCommon.h"

namespace seam_shaders {
// Internal linkage: each shader is then inlined into the per-pixel (per-thread) loop of its
// registration instead of being called out of line for every pixel.
namespace {

inline bool Outside(uint2 gid, const texture2d& t) { return gid.x >= t.get_width() || gid.y >= t.get_height(); }

// texture 0 colour -> texture 1 grey (R8Unorm); bytes 0 = half border.
void CvtGrayWithXBorder(uint2 gid, const Args& args) {
    const texture2d& dst = args.texture(1);
    if (Outside(gid, dst)) return;
    const int b = args.constant<int32_t>(0);
    const float g = Grey(ReadClamped(args.texture(0), int(gid.x) - b, int(gid.y)));
    dst.write(float4(g, 0.0f, 0.0f, 1.0f), gid);
}

// As above, and the alpha into texture 2 (R8Unorm validity mask).
void CvtGrayAlphaWithXBorder(uint2 gid, const Args& args) {
    const texture2d& dst = args.texture(1);
    if (Outside(gid, dst)) return;
    const int b = args.constant<int32_t>(0);
    const float4 c = ReadClamped(args.texture(0), int(gid.x) - b, int(gid.y));
    dst.write(float4(Grey(c), 0.0f, 0.0f, 1.0f), gid);
    args.texture(2).write(float4(c.w, 0.0f, 0.0f, 1.0f), gid);
}

// Single channel copy with a border.
void GrayMakeXBorder(uint2 gid, const Args& args) {
    const texture2d& dst = args.texture(1);
    if (Outside(gid, dst)) return;
    const int b = args.constant<int32_t>(0);
    dst.write(ReadClamped(args.texture(0), int(gid.x) - b, int(gid.y)), gid);
}

void MakeXBorder(uint2 gid, const Args& args) {
    const texture2d& dst = args.texture(1);
    if (Outside(gid, dst)) return;
    const int b = int(args.constant<uint32_t>(0));
    dst.write(ReadClamped(args.texture(0), int(gid.x) - b, int(gid.y)), gid);
}

void DeborderFlowShader(uint2 gid, const Args& args) {
    const texture2d& dst = args.texture(1);
    if (Outside(gid, dst)) return;
    const int b = int(args.constant<uint32_t>(0));
    dst.write(ReadClamped(args.texture(0), int(gid.x) + b, int(gid.y)), gid);
}

// Column pass: thread i sums, for every patch row j, the row sums of rows S j .. S j + P - 1 at
// column i. Outputs 0..4: Ix, Iy, Ixx, Iyy, Ixy; inputs 5..9: Ixx, Iyy, Ixy, Ix, Iy.
// bytes 0: patch columns, 1: level height, 2: P, 3: S.
void precomputeStructureTensorVerShader(uint gid, const Args& args) {
    const uint cols = args.constant<uint32_t>(0);
    const uint level_h = args.constant<uint32_t>(1);
    const uint P = args.constant<uint32_t>(2);
    const uint S = args.constant<uint32_t>(3);
    if (gid >= cols || level_h < P) return;
    const uint rows = (level_h - P) / S + 1;
    for (uint j = 0; j < rows; ++j) {
        float ix = 0.0f, iy = 0.0f, ixx = 0.0f, iyy = 0.0f, ixy = 0.0f;
        for (uint y = S * j; y < S * j + P; ++y) {
            const uint2 p(gid, y);
            ix += ReadFast(args.texture(8), p.x, p.y).x;
            iy += ReadFast(args.texture(9), p.x, p.y).x;
            ixx += ReadFast(args.texture(5), p.x, p.y).x;
            iyy += ReadFast(args.texture(6), p.x, p.y).x;
            ixy += ReadFast(args.texture(7), p.x, p.y).x;
        }
        const uint2 o(gid, j);
        WriteFast(args.texture(0), float4(ix, 0.0f, 0.0f, 1.0f), o);
        WriteFast(args.texture(1), float4(iy, 0.0f, 0.0f, 1.0f), o);
        WriteFast(args.texture(2), float4(ixx, 0.0f, 0.0f, 1.0f), o);
        WriteFast(args.texture(3), float4(iyy, 0.0f, 0.0f, 1.0f), o);
        WriteFast(args.texture(4), float4(ixy, 0.0f, 0.0f, 1.0f), o);
    }
}

// Row pass (the CPU does this one): thread y slides a P-wide window along row y.
// Textures 0, 1: derivatives; 2..6: Ix, Iy, Ixx, Iyy, Ixy. bytes 0: P, 1: S, 2: level width.
void precomputeStructureTensorHorShader(uint gid, const Args& args) {
    const uint P = args.constant<uint32_t>(0);
    const uint S = args.constant<uint32_t>(1);
    const uint W = args.constant<uint32_t>(2);
    const texture2d& dx = args.texture(0);
    const texture2d& dy = args.texture(1);
    if (gid >= dx.get_height() || W < P) return;
    for (uint start = 0; start + P <= W; start += S) {
        float ix = 0.0f, iy = 0.0f, ixx = 0.0f, iyy = 0.0f, ixy = 0.0f;
        for (uint x = start; x < start + P; ++x) {
            const float a = dx.read(uint2(x, gid)).x, b = dy.read(uint2(x, gid)).x;
            ix += a;
            iy += b;
            ixx += a * a;
            iyy += b * b;
            ixy += a * b;
        }
        const uint2 o(start / S, gid);
        args.texture(2).write(float4(ix, 0.0f, 0.0f, 1.0f), o);
        args.texture(3).write(float4(iy, 0.0f, 0.0f, 1.0f), o);
        args.texture(4).write(float4(ixx, 0.0f, 0.0f, 1.0f), o);
        args.texture(5).write(float4(iyy, 0.0f, 0.0f, 1.0f), o);
        args.texture(6).write(float4(ixy, 0.0f, 0.0f, 1.0f), o);
    }
}

// Four flow planes -> two flow textures (u, v, 0, 0); bytes 0 = half border.
void MergeFlowShader(uint2 gid, const Args& args) {
    const texture2d& out_f = args.texture(4);
    if (Outside(gid, out_f)) return;
    const int b = args.constant<int32_t>(0);
    const int x = int(gid.x) + b, y = int(gid.y);
    WriteFast(out_f, float4(ReadClamped(args.texture(0), x, y).x, ReadClamped(args.texture(1), x, y).x, 0.0f, 0.0f),
              gid);
    WriteFast(args.texture(5),
              float4(ReadClamped(args.texture(2), x, y).x, ReadClamped(args.texture(3), x, y).x, 0.0f, 0.0f), gid);
}

// Motion of each strip between the previous and the current call: mean absolute grey change
// (grey levels 0..255) over the 3 x 3 neighbourhood.
void prepareMotionShader(uint2 gid, const Args& args) {
    const texture2d& cur_l = args.texture(0);
    if (Outside(gid, cur_l)) return;
    float ml = 0.0f, mr = 0.0f;
#if defined(__SSE2__)
    // Four 8-bit strips of one format and size (the stitch's): the greys of the four strips' texels
    // side by side in lanes (current left, current right, previous left, previous right), each lane
    // doing Grey's operations in its order, and the two sums in two lanes.
    const texture2d* t[4] = {&cur_l, &args.texture(1), &args.texture(2), &args.texture(3)};
    bool lanes = IsByteColour(cur_l);
    for (const texture2d* s : t)
        lanes = lanes && s->format == cur_l.format && s->width == cur_l.width && s->height == cur_l.height;
    if (lanes) {
        const int w = int(cur_l.width), h = int(cur_l.height);
        const bool bgra = cur_l.format == fmt::BGRA8Unorm;
        const __m128 k = _mm_set1_ps(1.0f / 255.0f);
        const __m128 sign = _mm_set1_ps(-0.0f);
        __m128 sums = _mm_setzero_ps();  // ml, mr in the low two lanes
        for (int j = -1; j <= 1; ++j) {
            const size_t row = size_t(clamp(int(gid.y) + j, 0, h - 1)) * cur_l.bytesPerRow;
            for (int i = -1; i <= 1; ++i) {
                const size_t at = row + size_t(clamp(int(gid.x) + i, 0, w - 1)) * 4;
                __m128 c[4];
                for (int s = 0; s < 4; ++s) c[s] = _mm_mul_ps(texture2d::widenTexel8(t[s]->data + at), k);
                _MM_TRANSPOSE4_PS(c[0], c[1], c[2], c[3]);  // c[n]: byte n of the four texels
                const __m128 r = bgra ? c[2] : c[0], b = bgra ? c[0] : c[2];
                const __m128 grey =
                    _mm_add_ps(_mm_add_ps(_mm_mul_ps(_mm_set1_ps(0.299f), r), _mm_mul_ps(_mm_set1_ps(0.587f), c[1])),
                               _mm_mul_ps(_mm_set1_ps(0.114f), b));
                // (current - previous) of each side in the low lanes, made positive.
                const __m128 diff = _mm_sub_ps(grey, _mm_movehl_ps(grey, grey));
                sums = _mm_add_ps(sums, _mm_andnot_ps(sign, diff));
            }
        }
        alignas(16) float m[4];
        _mm_store_ps(m, sums);
        ml = m[0];
        mr = m[1];
    } else
#endif
    {
        for (int j = -1; j <= 1; ++j)
            for (int i = -1; i <= 1; ++i) {
                const int x = int(gid.x) + i, y = int(gid.y) + j;
                ml += std::fabs(Grey(ReadClamped(cur_l, x, y)) - Grey(ReadClamped(args.texture(2), x, y)));
                mr += std::fabs(Grey(ReadClamped(args.texture(1), x, y)) - Grey(ReadClamped(args.texture(3), x, y)));
            }
    }
    WriteFast(args.texture(4), float4(ml * (255.0f / 9.0f), 0.0f, 0.0f, 1.0f), gid);
    WriteFast(args.texture(5), float4(mr * (255.0f / 9.0f), 0.0f, 0.0f, 1.0f), gid);
}

// Exponential moving average of the flows over calls. The weight of the current flow grows with
// the motion of either strip: 0.3 for a still scene (steady flows settle quickly without
// flicker), 1.0 from a change of 11 grey levels on (a moving scene follows at once).
inline float EmaWeight(float motion) { return clamp(0.3f + motion / 16.0f, 0.3f, 1.0f); }

void EMAMotionFilterShader(uint2 gid, const Args& args) {
    const texture2d& fwd = args.texture(4);
    if (Outside(gid, fwd)) return;
    const float m = max(ReadFast(args.texture(0), gid.x, gid.y).x, ReadFast(args.texture(1), gid.x, gid.y).x);
    const float a = EmaWeight(m);
    const float4 pf = ReadFast(args.texture(2), gid.x, gid.y), pb = ReadFast(args.texture(3), gid.x, gid.y);
    const float4 cf = ReadFast(fwd, gid.x, gid.y), cb = ReadFast(args.texture(5), gid.x, gid.y);
    WriteFast(fwd, pf + (cf - pf) * a, gid);
    WriteFast(args.texture(5), pb + (cb - pb) * a, gid);
}

// out = alpha a + beta b (bytes 0, 1), over a's grid.
void linerAddtextures(uint2 gid, const Args& args) {
    const texture2d& a = args.texture(0);
    if (Outside(gid, a)) return;
    const float wa = args.constant<float>(0), wb = args.constant<float>(1);
    WriteFast(args.texture(2), ReadFast(a, gid.x, gid.y) * wa + ReadFast(args.texture(1), gid.x, gid.y) * wb, gid);
}

// Kalman variant of the temporal filter (not used by the stitch): prior variance 1 into the
// previous flows' z channel.
void KalmanPriorVarInit(uint2 gid, const Args& args) {
    if (Outside(gid, args.texture(0))) return;
    for (int k = 0; k < 2; ++k) {
        float4 c = args.texture(k).read(gid);
        args.texture(2 + k).write(float4(c.x, c.y, 1.0f, 0.0f), gid);
    }
}

void KalmanFlowFilter(uint2 gid, const Args& args) {
    const texture2d& fwd = args.texture(6);
    if (Outside(gid, fwd)) return;
    const float m = max(args.texture(4).read(gid).x, args.texture(5).read(gid).x);
    for (int k = 0; k < 2; ++k) {
        const float4 prev = args.texture(8 + k).read(gid);
        const float4 cur = args.texture(6 + k).read(gid);
        const float var = prev.z + 0.05f + m * 0.01f;
        const float gain = var / (var + 0.25f);
        const float4 est = prev + (cur - prev) * gain;
        args.texture(6 + k).write(float4(est.x, est.y, 0.0f, 0.0f), gid);
        args.texture(8 + k).write(float4(est.x, est.y, (1.0f - gain) * var, 0.0f), gid);
    }
}

// Column means of the vertical flow of the previous flows into buffer 0 (not used by the stitch).
void StatFlowInfoShader(uint gid, const Args& args) {
    const texture2d& f = args.texture(0);
    float* out = args.buffer<float>(0);
    if (!out || gid >= f.get_width()) return;
    float s = 0.0f;
    for (uint y = 0; y < f.get_height(); ++y) s += f.read(uint2(gid, y)).y - args.texture(1).read(uint2(gid, y)).y;
    out[gid] = s * 0.5f / float(f.get_height() > 0 ? f.get_height() : 1);
}

// Seam-size compute warp (not used by the stitch): textures 0, 1 flows; 4, 5 strips; 2, 3 out.
void RGBAFlowWarpShader(uint2 gid, const Args& args) {
    const texture2d& out_l = args.texture(2);
    if (Outside(gid, out_l)) return;
    const float2 uv((float(gid.x) + 0.5f) / float(out_l.get_width()),
                    (float(gid.y) + 0.5f) / float(out_l.get_height()));
    const float4 f = args.texture(0).sample(kLinearClamp, uv);
    const float2 d(f.x * 0.5f / float(out_l.get_width()), f.y * 0.5f / float(out_l.get_height()));
    out_l.write(args.texture(4).sample(kLinearClamp, uv - d), gid);
    args.texture(3).write(args.texture(5).sample(kLinearClamp, uv + d), gid);
}

void RGBAFlowStatWarpShader(uint2 gid, const Args& args) { RGBAFlowWarpShader(gid, args); }

// The warp. Texture 0: flow at flow size (first strip -> second, flow pixels); 1, 2: the strips;
// bytes 0: float2 seam pixels per flow pixel (x, y). A point seen at x in the first strip and at
// x + f in the second is drawn at x + f / 2 in both outputs.
// Bilinear read of the first two channels of a float flow texture (edges clamped); the same as
// the sampler's result for those channels, without converting the other two.
inline float2 SampleFlow(const texture2d& t, float2 uv) {
    if (t.format != fmt::RGBA32Float || t.width == 0 || t.height == 0) {
        const float4 f = t.sample(kLinearClamp, uv);
        return float2(f.x, f.y);
    }
    const int w = int(t.width), h = int(t.height);
    const float x = clamp(uv.x * float(w) - 0.5f, -1.0f, float(w));
    const float y = clamp(uv.y * float(h) - 0.5f, -1.0f, float(h));
    int x0 = FloorToInt(x), y0 = FloorToInt(y);
    const float ax = x - float(x0), ay = y - float(y0);
    int x1 = x0 + 1, y1 = y0 + 1;
    x0 = x0 < 0 ? 0 : (x0 >= w ? w - 1 : x0);
    x1 = x1 < 0 ? 0 : (x1 >= w ? w - 1 : x1);
    y0 = y0 < 0 ? 0 : (y0 >= h ? h - 1 : y0);
    y1 = y1 < 0 ? 0 : (y1 >= h ? h - 1 : y1);
    const float* r0 = reinterpret_cast<const float*>(t.data + size_t(y0) * t.bytesPerRow);
    const float* r1 = reinterpret_cast<const float*>(t.data + size_t(y1) * t.bytesPerRow);
    float2 o;
    for (int k = 0; k < 2; ++k) {
        const float top = r0[4 * x0 + k] + (r0[4 * x1 + k] - r0[4 * x0 + k]) * ax;
        const float bottom = r1[4 * x0 + k] + (r1[4 * x1 + k] - r1[4 * x0 + k]) * ax;
        o[k] = top + (bottom - top) * ay;
    }
    return o;
}

TwoColors FlowResizeWithRGBAWarpFragment(const VertexOut& in, const Args& args) {
    const float2 scale = args.constant<float2>(0);
    const texture2d& img_l = args.texture(1);
    const float2 f = SampleFlow(args.texture(0), in.texCoord);
    const float2 half_uv(f.x * scale.x * 0.5f / float(img_l.get_width()),
                         f.y * scale.y * 0.5f / float(img_l.get_height()));
    return {SampleLinear(img_l, in.texCoord - half_uv, true),
            SampleLinear(args.texture(2), in.texCoord + half_uv, true)};
}

#if defined(__SSE2__)
// Four bilinear samples under kWarpSampler (the texture's lane sampler: each colour its own sample
// to the bit), into every stride bytes from out.
__attribute__((always_inline)) inline void SampleWarp8x4(const texture2d& t, __m128 u, __m128 v, float4* out,
                                                         size_t stride) {
    float4 four[4];
    t.sampleLinear8x4(kWarpSampler, u, v, four);
    for (int k = 0; k < 4; ++k) *reinterpret_cast<float4*>(reinterpret_cast<char*>(out) + k * stride) = four[k];
}
#endif

#if defined(__x86_64__) && defined(__GNUC__)
// The warp's eight-lane form (AVX2 processors; both strips served by the eight-lane sampler, the
// flow texture addressed by 32-bit byte offsets): the coordinate steps of eight pixels side by
// side (the flow's bilinear read through gathers of its two channels, the half-way shift, both
// strips' taps) and their texels prefetched, over the whole run first; then the samples fetched
// and blended two pixels at a time. Each lane does FlowResizeWithRGBAWarpSpan's operations in its
// order, so each colour is the one-pixel form's to the bit.
__attribute__((target("avx2"), noinline)) void FlowWarpRunEightLanes(const VertexOut* in, uint n, const texture2d& flow,
                                                                     const texture2d& img_l, const texture2d& img_r,
                                                                     float2 scale, TwoColors* out) {
    constexpr uint kChunk = metal::abi::kFragmentChunk;
    static_assert(kChunk % 8 == 0, "the taps come in eights");
    const __m256 fw = _mm256_set1_ps(float(flow.width)), fh = _mm256_set1_ps(float(flow.height));
    const __m256 half = _mm256_set1_ps(0.5f), minus1 = _mm256_set1_ps(-1.0f);
    const __m256i one = _mm256_set1_epi32(1);
    const __m256i lastX = _mm256_set1_epi32(int32_t(flow.width) - 1);
    const __m256i lastY = _mm256_set1_epi32(int32_t(flow.height) - 1);
    const __m256i rowBytes = _mm256_set1_epi32(int32_t(flow.bytesPerRow));
    const __m256 sx = _mm256_set1_ps(scale.x), sy = _mm256_set1_ps(scale.y);
    const __m256 wl = _mm256_set1_ps(float(img_l.width)), hl = _mm256_set1_ps(float(img_l.height));
    const float* flowX = reinterpret_cast<const float*>(flow.data);
    const float* flowY = flowX + 1;
    texture2d::Taps8x8 left[kChunk / 8], right[kChunk / 8];
    for (uint i = 0; i < n; i += 8) {
        const uint count = n - i < 8 ? n - i : 8;
        alignas(32) float us[8], vs[8];
        for (uint k = 0; k < 8; ++k) {  // past the run the last pixel stands in
            const VertexOut& p = in[i + (k < count ? k : count - 1)];
            us[k] = p.texCoord.x;
            vs[k] = p.texCoord.y;
        }
        const __m256 u = _mm256_load_ps(us), v = _mm256_load_ps(vs);
        const __m256 x = _mm256_min_ps(fw, _mm256_max_ps(minus1, _mm256_sub_ps(_mm256_mul_ps(u, fw), half)));
        const __m256 y = _mm256_min_ps(fh, _mm256_max_ps(minus1, _mm256_sub_ps(_mm256_mul_ps(v, fh), half)));
        __m256 ax, ay;
        const __m256i x0 = texture2d::floorLanes8(x, ax), y0 = texture2d::floorLanes8(y, ay);
        const __m256i c0 = _mm256_slli_epi32(texture2d::clampLanes8(x0, lastX), 4);
        const __m256i c1 = _mm256_slli_epi32(texture2d::clampLanes8(_mm256_add_epi32(x0, one), lastX), 4);
        const __m256i r0 = _mm256_mullo_epi32(texture2d::clampLanes8(y0, lastY), rowBytes);
        const __m256i r1 = _mm256_mullo_epi32(texture2d::clampLanes8(_mm256_add_epi32(y0, one), lastY), rowBytes);
        const __m256i o00 = _mm256_add_epi32(r0, c0), o10 = _mm256_add_epi32(r0, c1);
        const __m256i o01 = _mm256_add_epi32(r1, c0), o11 = _mm256_add_epi32(r1, c1);
        // SampleFlow's blend of one channel (the texels' floats at byte offsets from base).
        auto channel = [&](const float* base) __attribute__((target("avx2"), always_inline)) {
            const __m256 t00 = _mm256_i32gather_ps(base, o00, 1), t10 = _mm256_i32gather_ps(base, o10, 1);
            const __m256 t01 = _mm256_i32gather_ps(base, o01, 1), t11 = _mm256_i32gather_ps(base, o11, 1);
            const __m256 top = _mm256_add_ps(t00, _mm256_mul_ps(_mm256_sub_ps(t10, t00), ax));
            const __m256 bottom = _mm256_add_ps(t01, _mm256_mul_ps(_mm256_sub_ps(t11, t01), ax));
            return _mm256_add_ps(top, _mm256_mul_ps(_mm256_sub_ps(bottom, top), ay));
        };
        const __m256 du = _mm256_div_ps(_mm256_mul_ps(_mm256_mul_ps(channel(flowX), sx), half), wl);
        const __m256 dv = _mm256_div_ps(_mm256_mul_ps(_mm256_mul_ps(channel(flowY), sy), half), hl);
        img_l.taps8x8(kWarpSampler, _mm256_sub_ps(u, du), _mm256_sub_ps(v, dv), left[i / 8]);
        img_r.taps8x8(kWarpSampler, _mm256_add_ps(u, du), _mm256_add_ps(v, dv), right[i / 8]);
        img_l.prefetch8x8(left[i / 8], count);
        img_r.prefetch8x8(right[i / 8], count);
    }
    // Two pixels per step: their left colours in the halves of one register, their right ones in
    // another, regrouped into each pixel's record (left, right). The textures' data and formats are
    // read once: the colour stores may alias them.
    const uint8_t* const lData = img_l.data;
    const uint8_t* const rData = img_r.data;
    const bool lBgra = img_l.format == fmt::BGRA8Unorm, rBgra = img_r.format == fmt::BGRA8Unorm;
    for (uint i = 0; i < n; i += 8) {
        const uint count = n - i < 8 ? n - i : 8;
        const texture2d::Taps8x8& l = left[i / 8];
        const texture2d::Taps8x8& r = right[i / 8];
        uint k = 0;
        for (; k + 2 <= count; k += 2) {
            const __m256 cl = texture2d::blendPair8x8(lData, l, k, lBgra);
            const __m256 cr = texture2d::blendPair8x8(rData, r, k, rBgra);
            _mm256_storeu_ps(reinterpret_cast<float*>(out + i + k), _mm256_permute2f128_ps(cl, cr, 0x20));
            _mm256_storeu_ps(reinterpret_cast<float*>(out + i + k + 1), _mm256_permute2f128_ps(cl, cr, 0x31));
        }
        if (k < count)
            _mm256_storeu_ps(reinterpret_cast<float*>(out + i + k),
                             _mm256_set_m128(img_r.blendOne8x8(r, k), img_l.blendOne8x8(l, k)));
    }
}
#endif

// The warp of a run of pixels, one at a time: the form with the vector forms off.
void FlowResizeWithRGBAWarpOnePixel(const VertexOut* in, uint n, const Args& args, TwoColors* out) {
    for (uint i = 0; i < n; ++i) out[i] = FlowResizeWithRGBAWarpFragment(in[i], args);
}

// The warp of a run of pixels: four at a time with the coordinate steps of the four side by side
// (the flow's bilinear read, the half-way shift and both samples), each lane doing
// FlowResizeWithRGBAWarpFragment's operations in its order; the rest, and textures of other
// formats, pixel by pixel.
void FlowResizeWithRGBAWarpFourLanes(const VertexOut* in, uint n, const Args& args, TwoColors* out) {
    uint i = 0;
#if defined(__SSE2__)
    const texture2d& flow = args.texture(0);
    const texture2d& img_l = args.texture(1);
    const texture2d& img_r = args.texture(2);
    if (flow.format == fmt::RGBA32Float && flow.width > 0 && flow.height > 0 && img_l.lanes8x4(kWarpSampler) &&
        img_r.lanes8x4(kWarpSampler)) {
        const float2 scale = args.constant<float2>(0);
        const __m128 fw = _mm_set1_ps(float(flow.width)), fh = _mm_set1_ps(float(flow.height));
        const __m128 half = _mm_set1_ps(0.5f), minus1 = _mm_set1_ps(-1.0f);
        const __m128i one = _mm_set1_epi32(1);
        const __m128i lastX = _mm_set1_epi32(int32_t(flow.width) - 1), lastY = _mm_set1_epi32(int32_t(flow.height) - 1);
        const __m128 sx = _mm_set1_ps(scale.x), sy = _mm_set1_ps(scale.y);
        const __m128 wl = _mm_set1_ps(float(img_l.width)), hl = _mm_set1_ps(float(img_l.height));
        for (; i + 4 <= n; i += 4) {
            const VertexOut* p = in + i;
            const __m128 u = _mm_setr_ps(p[0].texCoord.x, p[1].texCoord.x, p[2].texCoord.x, p[3].texCoord.x);
            const __m128 v = _mm_setr_ps(p[0].texCoord.y, p[1].texCoord.y, p[2].texCoord.y, p[3].texCoord.y);
            // SampleFlow: clamp (min and max as metal::clamp orders them), floor, clamped indices.
            const __m128 x = _mm_min_ps(fw, _mm_max_ps(minus1, _mm_sub_ps(_mm_mul_ps(u, fw), half)));
            const __m128 y = _mm_min_ps(fh, _mm_max_ps(minus1, _mm_sub_ps(_mm_mul_ps(v, fh), half)));
            __m128 ax, ay;
            const __m128i x0 = texture2d::floorLanes(x, ax), y0 = texture2d::floorLanes(y, ay);
            alignas(16) int32_t ix0[4], ix1[4], iy0[4], iy1[4];
            alignas(16) float fax[4], fay[4];
            _mm_store_si128(reinterpret_cast<__m128i*>(ix0), texture2d::clampLanes(x0, lastX));
            _mm_store_si128(reinterpret_cast<__m128i*>(ix1), texture2d::clampLanes(_mm_add_epi32(x0, one), lastX));
            _mm_store_si128(reinterpret_cast<__m128i*>(iy0), texture2d::clampLanes(y0, lastY));
            _mm_store_si128(reinterpret_cast<__m128i*>(iy1), texture2d::clampLanes(_mm_add_epi32(y0, one), lastY));
            _mm_store_ps(fax, ax);
            _mm_store_ps(fay, ay);
            // The two flow channels of pixels k and k + 1 side by side: (x, y, x, y).
            auto texels = [&](const int32_t* row, const int32_t* col, int k) {
                auto at = [&](int kk) {
                    const uint8_t* r = flow.data + size_t(row[kk]) * flow.bytesPerRow + size_t(col[kk]) * 16;
                    return _mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(r)));
                };
                return _mm_movelh_ps(at(k), at(k + 1));
            };
            __m128 f[2];
            for (int k = 0; k < 4; k += 2) {
                const __m128 t00 = texels(iy0, ix0, k), t10 = texels(iy0, ix1, k);
                const __m128 t01 = texels(iy1, ix0, k), t11 = texels(iy1, ix1, k);
                const __m128 wx = _mm_setr_ps(fax[k], fax[k], fax[k + 1], fax[k + 1]);
                const __m128 wy = _mm_setr_ps(fay[k], fay[k], fay[k + 1], fay[k + 1]);
                const __m128 top = _mm_add_ps(t00, _mm_mul_ps(_mm_sub_ps(t10, t00), wx));
                const __m128 bottom = _mm_add_ps(t01, _mm_mul_ps(_mm_sub_ps(t11, t01), wx));
                f[k / 2] = _mm_add_ps(top, _mm_mul_ps(_mm_sub_ps(bottom, top), wy));
            }
            const __m128 flowX = _mm_shuffle_ps(f[0], f[1], _MM_SHUFFLE(2, 0, 2, 0));
            const __m128 flowY = _mm_shuffle_ps(f[0], f[1], _MM_SHUFFLE(3, 1, 3, 1));
            const __m128 du = _mm_div_ps(_mm_mul_ps(_mm_mul_ps(flowX, sx), half), wl);
            const __m128 dv = _mm_div_ps(_mm_mul_ps(_mm_mul_ps(flowY, sy), half), hl);
            SampleWarp8x4(img_l, _mm_sub_ps(u, du), _mm_sub_ps(v, dv), &out[i].c0, sizeof(TwoColors));
            SampleWarp8x4(img_r, _mm_add_ps(u, du), _mm_add_ps(v, dv), &out[i].c1, sizeof(TwoColors));
        }
    }
#endif
    for (; i < n; ++i) out[i] = FlowResizeWithRGBAWarpFragment(in[i], args);
}

// Eight at a time where both strips and the flow texture suit FlowWarpRunEightLanes, else (and
// where there is no AVX2 form) the four-lane form.
void FlowResizeWithRGBAWarpEightLanes(const VertexOut* in, uint n, const Args& args, TwoColors* out) {
#if defined(__x86_64__) && defined(__GNUC__)
    const texture2d& flow = args.texture(0);
    const texture2d& img_l = args.texture(1);
    const texture2d& img_r = args.texture(2);
    if (n > 0 && flow.format == fmt::RGBA32Float && flow.width > 0 && flow.height > 0 &&
        uint64_t(flow.bytesPerRow) * flow.height <= uint64_t(INT32_MAX) && img_l.lanes8x8(kWarpSampler) &&
        img_r.lanes8x8(kWarpSampler)) {
        FlowWarpRunEightLanes(in, n, flow, img_l, img_r, args.constant<float2>(0), out);
        return;
    }
#endif
    FlowResizeWithRGBAWarpFourLanes(in, n, args, out);
}

// The warp's forms by vector level (cpu::VectorLevel: off, four lanes, eight lanes), and the one
// this process runs, chosen when the library is loaded.
using WarpSpanFn = void (*)(const VertexOut*, uint, const Args&, TwoColors*);
constexpr WarpSpanFn kWarpForms[] = {FlowResizeWithRGBAWarpOnePixel, FlowResizeWithRGBAWarpFourLanes,
                                     FlowResizeWithRGBAWarpEightLanes};
const WarpSpanFn kWarpForm = kWarpForms[int(cpu::vectorLevel())];

void FlowResizeWithRGBAWarpSpan(const VertexOut* in, uint n, const Args& args, TwoColors* out) {
    kWarpForm(in, n, args, out);
}

}  // namespace
}  // namespace seam_shaders

using namespace seam_shaders;
SHADER_KERNEL(CvtGrayWithXBorder)
SHADER_KERNEL(CvtGrayAlphaWithXBorder)
SHADER_KERNEL(GrayMakeXBorder)
SHADER_KERNEL(MakeXBorder)
SHADER_KERNEL(DeborderFlowShader)
SHADER_KERNEL(precomputeStructureTensorVerShader)
SHADER_KERNEL(precomputeStructureTensorHorShader)
SHADER_KERNEL(MergeFlowShader)
SHADER_KERNEL(prepareMotionShader)
SHADER_KERNEL(EMAMotionFilterShader)
SHADER_KERNEL(linerAddtextures)
SHADER_KERNEL(KalmanPriorVarInit)
SHADER_KERNEL(KalmanFlowFilter)
SHADER_KERNEL(StatFlowInfoShader)
SHADER_KERNEL(RGBAFlowWarpShader)
SHADER_KERNEL(RGBAFlowStatWarpShader)
SHADER_FRAGMENT_SPAN(FlowResizeWithRGBAWarpFragment, FlowResizeWithRGBAWarpSpan)
