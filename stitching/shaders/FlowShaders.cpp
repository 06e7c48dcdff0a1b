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
            ix += args.texture(8).read(p).x;
            iy += args.texture(9).read(p).x;
            ixx += args.texture(5).read(p).x;
            iyy += args.texture(6).read(p).x;
            ixy += args.texture(7).read(p).x;
        }
        const uint2 o(gid, j);
        args.texture(0).write(float4(ix, 0.0f, 0.0f, 1.0f), o);
        args.texture(1).write(float4(iy, 0.0f, 0.0f, 1.0f), o);
        args.texture(2).write(float4(ixx, 0.0f, 0.0f, 1.0f), o);
        args.texture(3).write(float4(iyy, 0.0f, 0.0f, 1.0f), o);
        args.texture(4).write(float4(ixy, 0.0f, 0.0f, 1.0f), o);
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
    out_f.write(float4(ReadClamped(args.texture(0), x, y).x, ReadClamped(args.texture(1), x, y).x, 0.0f, 0.0f), gid);
    args.texture(5).write(
        float4(ReadClamped(args.texture(2), x, y).x, ReadClamped(args.texture(3), x, y).x, 0.0f, 0.0f), gid);
}

// Motion of each strip between the previous and the current call: mean absolute grey change
// (grey levels 0..255) over the 3 x 3 neighbourhood.
void prepareMotionShader(uint2 gid, const Args& args) {
    const texture2d& cur_l = args.texture(0);
    if (Outside(gid, cur_l)) return;
    float ml = 0.0f, mr = 0.0f;
    for (int j = -1; j <= 1; ++j)
        for (int i = -1; i <= 1; ++i) {
            const int x = int(gid.x) + i, y = int(gid.y) + j;
            ml += std::fabs(Grey(ReadClamped(cur_l, x, y)) - Grey(ReadClamped(args.texture(2), x, y)));
            mr += std::fabs(Grey(ReadClamped(args.texture(1), x, y)) - Grey(ReadClamped(args.texture(3), x, y)));
        }
    args.texture(4).write(float4(ml * (255.0f / 9.0f), 0.0f, 0.0f, 1.0f), gid);
    args.texture(5).write(float4(mr * (255.0f / 9.0f), 0.0f, 0.0f, 1.0f), gid);
}

// Exponential moving average of the flows over calls. The weight of the current flow grows with
// the motion of either strip: 0.3 for a still scene (steady flows settle quickly without
// flicker), 1.0 from a change of 11 grey levels on (a moving scene follows at once).
inline float EmaWeight(float motion) { return clamp(0.3f + motion / 16.0f, 0.3f, 1.0f); }

void EMAMotionFilterShader(uint2 gid, const Args& args) {
    const texture2d& fwd = args.texture(4);
    if (Outside(gid, fwd)) return;
    const float m = max(args.texture(0).read(gid).x, args.texture(1).read(gid).x);
    const float a = EmaWeight(m);
    const float4 pf = args.texture(2).read(gid), pb = args.texture(3).read(gid);
    const float4 cf = fwd.read(gid), cb = args.texture(5).read(gid);
    fwd.write(pf + (cf - pf) * a, gid);
    args.texture(5).write(pb + (cb - pb) * a, gid);
}

// out = alpha a + beta b (bytes 0, 1), over a's grid.
void linerAddtextures(uint2 gid, const Args& args) {
    const texture2d& a = args.texture(0);
    if (Outside(gid, a)) return;
    const float wa = args.constant<float>(0), wb = args.constant<float>(1);
    args.texture(2).write(a.read(gid) * wa + args.texture(1).read(gid) * wb, gid);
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
SHADER_FRAGMENT(FlowResizeWithRGBAWarpFragment)
