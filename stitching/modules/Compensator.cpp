// Neutral compensation modules (see Compensator.hpp).
#include "modules/Compensator.hpp"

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

Compensator::Compensator(std::shared_ptr<StitcherSharedContext> context, int seam_w, int seam_h)
    : _context(std::move(context)) {
  _ext_ratio = ((static_cast<float>(seam_w) * 0.038f) / static_cast<float>(seam_h)) * 4.0f;
  const auto& dev = _context->mtl_device;
  _curve_tex = FloatTexture(dev, 500, 1, 0.f);
  _row_w_00 = FloatBuffer(dev, static_cast<size_t>(seam_h), 0.f);
  _row_w_01 = FloatBuffer(dev, static_cast<size_t>(seam_h), 0.f);
  std::vector<float> gains(static_cast<size_t>(seam_w) * 4);
  for (size_t x = 0; x < static_cast<size_t>(seam_w); ++x) {
    gains[4 * x] = gains[4 * x + 1] = gains[4 * x + 2] = 1.f;
    gains[4 * x + 3] = 0.f;
  }
  _col_gains_00 = dev->newBufferWithBytes(gains.data(), gains.size() * sizeof(float));
  _col_gains_01 = dev->newBufferWithBytes(gains.data(), gains.size() * sizeof(float));
}

const FactorMap& Compensator::calc(const MTL::TexturePtr& seam0, const MTL::TexturePtr& seam1, bool /*is_calc*/) {
  _calc_img_l = seam0;
  _calc_img_r = seam1;
  return _cpst_factors;
}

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
