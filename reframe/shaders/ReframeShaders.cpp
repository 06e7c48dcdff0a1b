// Shader library of the reframe effect (shaders.metalLib).
//
// Sphere view ("vertexShaderSphere", "samplingShaderSphere"): the sphere mesh is transformed by
// projection x view x model and the equirectangular picture is sampled at the mesh's texture
// coordinate (bilinear, repeating across the u seam, clamped at the poles).
//
// Equirectangular rotation ("vertexShaderCylinder", "samplingShaderCylinder"): a full-frame grid;
// each output pixel's grid coordinate (s, t) (t = 0 at the bottom of the output) becomes a unit
// direction, is rotated by the 3x3 matrix and is turned back into picture coordinates.
//
// Direction conventions of the rotation (the matrix's frame has pan about z, tilt about y, roll
// about x; z is up):
//   grid:     longitude  = -2 pi s,        latitude  = pi (0.5 - t)
//   picture:  u = 0.5 + longitude / 2 pi,  v = 0.5 - latitude / pi     (v = 0 is the top row)
//   direction = (cos lat cos lon, cos lat sin lon, sin lat)
// They are chosen so that
//   - zero angles, whose matrix is the half turn about y, give the picture back unchanged
//     (the half turn maps longitude -2 pi s to pi + 2 pi s and latitude pi (0.5 - t) to
//     pi (t - 0.5): u = s + 1, which repeats to s, and v = 1 - t, the output row itself);
//   - a source pan p brings picture column u = 0.5 - p / 360 to the centre of the output, as the
//     same pan does at the centre of the sphere view, and a source tilt (handed over negated) brings
//     v = 0.5 - tilt / 180 there, again as in the sphere view. (Each on its own: with both, the
//     rotation tilts about a fixed axis after panning, as its matrix order says.)
//
// Drawing from a map ("samplingShaderSphereRecord", "samplingShaderCylinderRecord",
// "samplingKernelMap"): the record forms draw the view as above and also write each pixel's
// picture coordinate into a second attachment (ReframeShaderTypes.h); later frames with the same
// parameters run a kernel over the output that reads each coordinate back and samples the picture
// there, a run of a row per thread, and stores the colours as the draw's colour attachment does.
// The coordinate is the one the direct draw samples at, so both roads give the same bits; only the
// geometry (interpolation, rotation, trigonometry) and the rasterizer are skipped.
//
// Runs of pixels: the two direct samplers are registered with span forms, which the rasterizer
// hands up to 64 pixels at a time (of one row or several); SamplePictureSpan samples them (and the
// map kernel its runs) eight at a time and gives the one-pixel forms' bits (EquirectSampler.h).
// The sphere's takes its texture coordinates as lanes (one array of u, one of v), which the
// sampler reads eight at a time.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

#include "EquirectSampler.h"
#include "ReframeShaderTypes.h"

using namespace metal;
using reframe_shader::SamplePicture;
using reframe_shader::SamplePictureRun;
using reframe_shader::SamplePictureSpan;

// Internal linkage lets the compiler inline each function into the per-pixel loop that its
// registration below instantiates.
namespace {
constexpr float kPi = 3.14159265358979323846f;

ReframeVertexOut vertexShaderSphere(uint vid, const Args& args) {
    const float4 position = args.buffer<const float4>(0)[vid];
    const float2 texCoord = args.buffer<const float2>(1)[vid];
    const SphereUniforms& u = args.constant<SphereUniforms>(2);
    ReframeVertexOut out;
    out.position = u.projection * (u.view * (u.model * position));
    out.texCoord = texCoord;
    return out;
}

float4 samplingShaderSphere(const ReframeVertexOut& in, const Args& args) {
    return SamplePicture(args.texture(0), in.texCoord);
}

ReframeVertexOut vertexShaderCylinder(uint vid, const Args& args) {
    ReframeVertexOut out;
    out.position = args.buffer<const float4>(0)[vid];
    out.texCoord = args.buffer<const float2>(1)[vid];
    return out;
}

// The map's entry for a picture coordinate: the coordinate, or (NaN, 0) when it has a NaN.
float4 MapEntry(float2 uv) {
    if (uv.x != uv.x || uv.y != uv.y) return float4(std::numeric_limits<float>::quiet_NaN(), 0.0f, 0.0f, 0.0f);
    return float4(uv.x, uv.y, 0.0f, 0.0f);
}

ReframeRecordOut samplingShaderSphereRecord(const ReframeVertexOut& in, const Args& args) {
    return {SamplePicture(args.texture(0), in.texCoord), MapEntry(in.texCoord)};
}

// The picture coordinate an output pixel of the rotation shows.
float2 CylinderPictureCoord(const ReframeVertexOut& in, const Args& args) {
    const CylinderRotation& r = args.constant<CylinderRotation>(0);
    const float lon = -2.0f * kPi * in.texCoord.x;
    const float lat = kPi * (0.5f - in.texCoord.y);
    const float cl = std::cos(lat);
    const float3 d(cl * std::cos(lon), cl * std::sin(lon), std::sin(lat));
    const float3 e = r.m * d;
    const float z = e.z > 1.0f ? 1.0f : (e.z < -1.0f ? -1.0f : e.z);
    const float lon2 = std::atan2(e.y, e.x);
    const float lat2 = std::asin(z);
    return float2(0.5f + lon2 / (2.0f * kPi), 0.5f - lat2 / kPi);
}

float4 samplingShaderCylinder(const ReframeVertexOut& in, const Args& args) {
    return SamplePicture(args.texture(0), CylinderPictureCoord(in, args));
}

ReframeRecordOut samplingShaderCylinderRecord(const ReframeVertexOut& in, const Args& args) {
    const float2 uv = CylinderPictureCoord(in, args);
    return {SamplePicture(args.texture(0), uv), MapEntry(uv)};
}

// The span forms of the three samplers (see the file's head).
// The sphere's texture coordinates come as lanes: varying floats 0 and 1 (mask 0x3).
static_assert(offsetof(ReframeVertexOut, texCoord) == sizeof(float4));
void samplingShaderSphereLanes(const float* const* v, uint n, const Args& args, float4* out) {
    reframe_shader::SamplePicturePlanar(args.texture(0), n, v[0], v[1], out);
}

void samplingShaderCylinderSpan(const ReframeVertexOut* in, uint n, const Args& args, float4* out) {
    static_assert(sizeof(float2) == 2 * sizeof(float), "float2s side by side are pairs of floats");
    alignas(32) float2 uv[abi::kFragmentChunk];
    for (uint i = 0; i < n; ++i) uv[i] = CylinderPictureCoord(in[i], args);
    SamplePictureRun(args.texture(0), n, reinterpret_cast<const float*>(uv), out);
}

// Thread (x, y) of the map's kernel: output pixels kMapRun x .. kMapRun x + kMapRun - 1 of row y,
// the run cut at the row's end. Texture 0: the picture; 1: the map; 2: the output, of the map's
// size. A map entry with a NaN samples as transparent black, as in the draw; the uncovered ones
// get the draw's clear colour, opaque black.
void samplingKernelMap(uint2 gid, const Args& args) {
    const texture2d& picture = args.texture(0);
    const texture2d& map = args.texture(1);
    const texture2d& out = args.texture(2);
    const uint x0 = gid.x * kMapRun;
    if (gid.y >= out.height || gid.y >= map.height || x0 >= out.width || x0 >= map.width) return;
    const uint n = std::min(kMapRun, std::min(out.width, map.width) - x0);
    const auto* uv = reinterpret_cast<const float*>(map.data + gid.y * map.bytesPerRow + size_t(x0) * 8u);
    alignas(32) float4 colours[kMapRun];
    reframe_shader::SamplePictureStrided(picture, n, uv, 2, colours);
    for (uint i = 0; i < n; ++i)
        if (uv[2 * i] != uv[2 * i] && uv[2 * i + 1] == kMapUncovered) colours[i] = float4(0.0f, 0.0f, 0.0f, 1.0f);
    abi::storeColors(abi::ColorTarget{out.data, out.bytesPerRow, out.format, out.texelBytes}, x0, gid.y, colours, n);
}

}  // namespace

SHADER_VERTEX(vertexShaderSphere)
SHADER_FRAGMENT_LANES(samplingShaderSphere, samplingShaderSphereLanes, 0x3)
SHADER_VERTEX(vertexShaderCylinder)
SHADER_FRAGMENT_SPAN_ROWS(samplingShaderCylinder, samplingShaderCylinderSpan)
SHADER_FRAGMENT(samplingShaderSphereRecord)
SHADER_FRAGMENT(samplingShaderCylinderRecord)
SHADER_KERNEL(samplingKernelMap)
