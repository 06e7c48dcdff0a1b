// Colour compensation (Compensator) and edge compensation (EdgeCompensator) of the seam strips.
//
// This is the compensation in its "off" state: the modules carry their geometry (the height of
// the compensated band, _ext_ratio), their factor buffers and textures with neutral values
// (colour gains 1, edge gains 0, row weights 0), and calc measures nothing and returns no
// factors. The Stitcher's compensation pass applied with these values leaves the strips as they
// are.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "config/StitcherSharedContext.hpp"

namespace stitching_modules {

using FactorMap = std::map<std::string, MTL::BufferPtr>;

class Compensator {
 public:
  Compensator(std::shared_ptr<StitcherSharedContext> context, int seam_w, int seam_h);
  // Measures both strips and returns the factor map (nothing measured yet: empty).
  const FactorMap& calc(const MTL::TexturePtr& seam0, const MTL::TexturePtr& seam1, bool is_calc);

  std::shared_ptr<StitcherSharedContext> _context;
  float _ext_ratio;                // height of the compensated band, in strip heights
  MTL::TexturePtr _calc_img_l, _calc_img_r;
  MTL::TexturePtr _curve_tex;      // 500 x 1 R32Float
  MTL::BufferPtr _row_w_00, _row_w_01;        // one float per seam row
  MTL::BufferPtr _col_gains_00, _col_gains_01;  // four floats per seam column: Y, Cr, Cb gain, mean grey
  FactorMap _cpst_factors;
};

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
