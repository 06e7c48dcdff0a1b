// Shader library of the reframe effect (shaders.metalLib): four functions.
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
#include <cmath>

#include "ReframeShaderTypes.hpp"

using namespace metal;

namespace {
constexpr float kPi = 3.14159265358979323846f;

// Bilinear sampling of an equirectangular picture: u repeats across the seam, v is clamped at the
// poles (a sampler with filter::linear, s_address::repeat, t_address::clamp_to_edge), written out
// with the texel format fixed so that the per-pixel path has no format switch and no division.
inline int WrapRepeat(int i, int n) {
  if (static_cast<unsigned>(i) < static_cast<unsigned>(n)) return i;
  i %= n;
  return i < 0 ? i + n : i;
}
inline int ClampIndex(int i, int n) { return i < 0 ? 0 : (i >= n ? n - 1 : i); }

template <uint32_t F>
__attribute__((always_inline)) inline float4 SampleEquirect(const texture2d& t, float2 uv) {
  const int w = static_cast<int>(t.width), h = static_cast<int>(t.height);
  const float x = uv.x * static_cast<float>(w) - 0.5f;
  const float y = uv.y * static_cast<float>(h) - 0.5f;
  if (!(x > -1e7f && x < 1e7f && y > -1e7f && y < 1e7f)) return float4(0.0f);  // NaN or far off
  const float fx = std::floor(x), fy = std::floor(y);
  const float ax = x - fx, ay = y - fy;
  const int xi = static_cast<int>(fx), yi = static_cast<int>(fy);
  const int x0 = WrapRepeat(xi, w), x1 = WrapRepeat(xi + 1, w);
  const uint8_t* r0 = t.data + static_cast<size_t>(ClampIndex(yi, h)) * t.bytesPerRow;
  const uint8_t* r1 = t.data + static_cast<size_t>(ClampIndex(yi + 1, h)) * t.bytesPerRow;
  const size_t b0 = static_cast<size_t>(x0) * t.texelBytes, b1 = static_cast<size_t>(x1) * t.texelBytes;
  const float4 t00 = fmt::load<F>(r0 + b0), t10 = fmt::load<F>(r0 + b1);
  const float4 t01 = fmt::load<F>(r1 + b0), t11 = fmt::load<F>(r1 + b1);
  const float4 top = t00 + (t10 - t00) * ax;
  const float4 bottom = t01 + (t11 - t01) * ax;
  return top + (bottom - top) * ay;
}

__attribute__((always_inline)) inline float4 SamplePicture(const texture2d& t, float2 uv) {
  if (!t.valid() || t.width == 0 || t.height == 0) return float4(0.0f);
  if (t.format == fmt::RGBA32Float) return SampleEquirect<fmt::RGBA32Float>(t, uv);
  if (t.format == fmt::RGBA16Float) return SampleEquirect<fmt::RGBA16Float>(t, uv);
  constexpr sampler kPictureSampler(filter::linear, s_address::repeat, t_address::clamp_to_edge);
  return t.sample(kPictureSampler, uv);
}
}  // namespace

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

float4 samplingShaderCylinder(const ReframeVertexOut& in, const Args& args) {
  const CylinderRotation& r = args.constant<CylinderRotation>(0);
  const float lon = -2.0f * kPi * in.texCoord.x;
  const float lat = kPi * (0.5f - in.texCoord.y);
  const float cl = std::cos(lat);
  const float3 d(cl * std::cos(lon), cl * std::sin(lon), std::sin(lat));
  const float3 e = r.m * d;
  const float z = e.z > 1.0f ? 1.0f : (e.z < -1.0f ? -1.0f : e.z);
  const float lon2 = std::atan2(e.y, e.x);
  const float lat2 = std::asin(z);
  const float2 uv(0.5f + lon2 / (2.0f * kPi), 0.5f - lat2 / kPi);
  return SamplePicture(args.texture(0), uv);
}

SHADER_VERTEX(vertexShaderSphere)
SHADER_FRAGMENT(samplingShaderSphere)
SHADER_VERTEX(vertexShaderCylinder)
SHADER_FRAGMENT(samplingShaderCylinder)
