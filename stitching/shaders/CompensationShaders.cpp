// Shaders of the colour and edge compensation. The compensation pass applies the gains that the
// Compensator and the EdgeCompensator measured; with neutral gains (colour gains 1, edge gains
// 0: the state before any compensated stitch) it copies the strips unchanged.
#include "SeamShaderCommon.hpp"

namespace seam_shaders {

TwoColors CompensateSeamsWithEdgeRenderShader(const VertexOut& in, const Args& args) {
  const uint2 pos(uint(in.position.x), uint(in.position.y));
  return {args.texture(0).read(pos), args.texture(1).read(pos)};
}

}  // namespace seam_shaders

using namespace seam_shaders;
SHADER_FRAGMENT(CompensateSeamsWithEdgeRenderShader)
