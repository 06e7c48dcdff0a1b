// Neutral edge compensation (see EdgeCompensator.hpp).
#include "modules/EdgeCompensator.hpp"

#include <vector>

namespace stitching_modules {
namespace {

MTL::BufferPtr FloatBuffer(const MTL::DevicePtr& dev, size_t count, float value) {
  std::vector<float> v(count, value);
  return dev->newBufferWithBytes(v.data(), count * sizeof(float));
}

MTL::TexturePtr FloatTexture(const MTL::DevicePtr& dev, uint32_t w, uint32_t h, float value) {
  MTL::TextureDescriptor desc = MTL::TextureDescriptor::texture2DDescriptor(MTL::PixelFormatR32Float, w, h, false);
  desc.setUsage(MTL::TextureUsageShaderRead | MTL::TextureUsageShaderWrite);
  MTL::TexturePtr t = dev->newTextureWithDescriptor(desc);
  if (t) {
    std::vector<float> v(static_cast<size_t>(w) * h, value);
    t->replaceRegion(MTL::Region::Make2D(0, 0, w, h), 0, v.data(), w * sizeof(float));
  }
  return t;
}

}  // namespace

EdgeCompensator::EdgeCompensator(std::shared_ptr<StitcherSharedContext> context, int seam_w, int seam_h)
    : _context(std::move(context)) {
  _ext_ratio = static_cast<float>(seam_w) * 0.038f / static_cast<float>(seam_h) * 1.5f;
  const auto& dev = _context->mtl_device;
  _rnd_tex = FloatTexture(dev, static_cast<uint32_t>(seam_w), static_cast<uint32_t>(seam_h), 0.f);
  _col_gains_00 = FloatBuffer(dev, static_cast<size_t>(seam_w) * 3, 0.f);
  _col_gains_01 = FloatBuffer(dev, static_cast<size_t>(seam_w) * 3, 0.f);
}

FactorMap EdgeCompensator::calc(const MTL::TexturePtr&, const MTL::TexturePtr&, bool) { return _cpst_factors; }

}  // namespace stitching_modules
