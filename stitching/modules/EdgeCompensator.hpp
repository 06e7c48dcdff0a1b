// Edge compensation of the seam strips (EdgeCompensator), in its neutral form: it carries its
// geometry (the height of its band, _ext_ratio; _edge_alpha_max), its per-column gain buffers
// and its random texture with neutral values (edge gains 0, additive in units of full scale),
// and calc measures nothing and returns no factors. The Stitcher's compensation pass applied
// with these values leaves the strips as the colour compensation made them.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "config/StitcherSharedContext.hpp"

namespace stitching_modules {

using FactorMap = std::map<std::string, MTL::BufferPtr>;

class EdgeCompensator {
 public:
  EdgeCompensator(std::shared_ptr<StitcherSharedContext> context, int seam_w, int seam_h);
  FactorMap calc(const MTL::TexturePtr& dsp_bgra_l, const MTL::TexturePtr& dsp_bgra_r, bool is_calc);

  std::shared_ptr<StitcherSharedContext> _context;
  float _ext_ratio;
  float _edge_alpha_max = 0.f;
  MTL::TexturePtr _rnd_tex;                     // seam-sized R32Float
  MTL::BufferPtr _col_gains_00, _col_gains_01;  // three floats per seam column: Y, Cr, Cb (additive)
  FactorMap _cpst_factors;
};

}  // namespace stitching_modules
