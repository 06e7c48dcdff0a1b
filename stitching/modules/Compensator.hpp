// Compensator: makes the colours of the two seam strips agree across the seam.
//
// Per compensated stitch (calc):
//   1. both strips are scaled to a 1920-column copy and blurred (the calc images);
//   2. a GPU pass per calc column counts the rows usable in each lens, sums their grey values,
//      builds 24-bin grey histograms and counts the pixels accepted for the two-lens comparison;
//   3. on the CPU: the per-column grey curves are smoothed and cut into 64 blocks whose ends snap
//      to jumps of the lens-00 curve (SeamBlocks); each block is classed by how far its two
//      measurements can be trusted (coverage, rejection, histogram similarity and peakedness);
//   4. a second GPU pass sums Y, Cr and Cb per column over four pixel sets; per block and
//      channel a small least-squares problem gives the two lenses' gains, which are bounded,
//      equalised, filled in where a block has none, cleaned of outliers and smoothed over time
//      and across blocks, then spread over the columns at seam and calc size;
//   5. the gains are applied to the calc images (the edge compensation measures those next);
//      the Stitcher applies the seam-size gains to the real strips.
//
// Conventions of the compensation (shared with the shaders, see shaders/CompensationShaders.cpp):
//   - grey value: BT.601 luma 0.299 R + 0.587 G + 0.114 B of the colour in 0..1; curves and
//     thresholds on the CPU use the 0..255 scale of that grey value (the curve texture too);
//   - Y/Cr/Cb: full-range BT.601, Y = grey, Cr = 0.5 + 0.713 (R - Y), Cb = 0.5 + 0.564 (B - Y),
//     all in 0..1 (chroma centred on 0.5);
//   - colour gains are multiplicative on Y, Cr and Cb (1 = no change); edge gains are additive
//     in units of full scale (0 = no change);
//   - a row weight w in 0..1 applies the fraction w of a gain: g' = 1 + (g - 1) w;
//   - the curve texture, indexed by the texel's grey level (0..255 over its 500 entries), fades a
//     brightening luma gain in the highlights (factor min(1, 2 curve)) so that it does not clip;
//     darkening gains and chroma gains apply in full;
//   - the grey level of a column's gain entry is reported (mean_gray) and does not change texels;
//   - histogram blocks are the nominal 30-column blocks of the calc width (grouped before the
//     frame's boundaries are known).
#pragma once

#include <array>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/StitcherSharedContext.hpp"
#include "modules/SeamBlocks.hpp"

class MPSImageBilinearScale;
class MPSImageGaussianBlur;

namespace stitching_modules {

using FactorMap = std::map<std::string, MTL::BufferPtr>;

constexpr int kCpstBlocks = 64;
constexpr int kGreyBins = 24;
using BlockHist = std::array<float, kGreyBins>;

// Peak of a normalised histogram: the 3-bin window of largest mass (earliest of equal ones).
struct HistPeak {
  int bin = 0;
  float mass = 0.f;
};
HistPeak HistogramPeak(const float* h);
float HistogramSpread(const float* h, int peak_bin);
float HistogramSimilarity(const float* a, const float* b);  // cosine + 0.00001
float HistogramMatch(const float* a, const float* b);       // similarity raised by peak agreement

// Luma gain bounds of a block from its grey level (0..1).
struct LumaBounds {
  float lo, hi;
};
LumaBounds LumaGainBounds(float gray);

// The vertical weight ramp: ramp_len entries, at least E + H so that every index is covered.
std::vector<float> CompensationRamp(float ext_ratio, int H, int E, float a, float b, float c);

class Compensator {
 public:
  Compensator(std::shared_ptr<StitcherSharedContext> context, int W, int H);
  ~Compensator();
  Compensator(const Compensator&) = delete;
  Compensator& operator=(const Compensator&) = delete;

  const FactorMap& calc(const MTL::TexturePtr& seam0, const MTL::TexturePtr& seam1, bool is_calc);

  // Read by the Stitcher after calc.
  std::shared_ptr<StitcherSharedContext> _context;
  float _ext_ratio;
  MTL::TexturePtr _calc_img_l, _calc_img_r;
  MTL::TexturePtr _curve_tex;
  MTL::BufferPtr _row_w_00, _row_w_01;
  MTL::BufferPtr _col_gains_00, _col_gains_01;
  FactorMap _cpst_factors;

  // Block state, exposed for diagnostics and tests.
  int _cpst_w = 1920, _cpst_h = 0, _blk_num = kCpstBlocks, _blk_w = 30;
  BlockLayout _blocks;
  std::vector<int32_t> _boundaries;
  std::vector<int32_t> _blk_dense, _blk_class;
  std::vector<float> _blk_area, _blk_reject, _blk_sim, _blk_peak, _blk_spread, _blk_gray_00, _blk_gray_01;
  std::vector<float> _y_gain_00, _cr_gain_00, _cb_gain_00, _y_gain_01, _cr_gain_01, _cb_gain_01;
  std::vector<float> _prev_y_gain_00, _prev_cr_gain_00, _prev_cb_gain_00, _prev_y_gain_01, _prev_cr_gain_01,
      _prev_cb_gain_01;
  std::vector<float> _y_data_w, _cr_data_w, _cb_data_w, _y_prior_w, _cr_prior_w, _cb_prior_w;
  std::vector<float> _curve_l, _curve_l_rev, _curve_r, _curve_r_rev;
  float _col_rate_same, _col_rate_diff, _calc_col_rate_same, _calc_col_rate_diff, _curve_rate;

  // Steps, public so that tests can drive them on hand-made statistics.
  void searchValidArea();
  void classifyBlock(int b);  // class decision of block b from its statistics
  void statGrayInfo();
  void adjustGainFactors();
  void calcGains();
  void postProcessGains();
  void interpolateInvalidGains();
  void deleteOutliers();
  void smoothTemporalYchannel();
  void smoothBlockYchannel();
  void extendGains();
  void smoothExtendedGains();
  void refreshBuffers();

  // Colour statistics per column (16 planes of _cpst_w words), for tests.
  MTL::BufferPtr _ycrcb_cnt, _ycrcb_y, _ycrcb_cr, _ycrcb_cb;
  MTL::BufferPtr _col_cnt_00, _col_cnt_01, _col_sums, _col_hist, _col_accept, _col_blk, _blk_info;
  std::vector<BlockHist> _blk_hist_00, _blk_hist_01, _blk_hist_ema_00, _blk_hist_ema_01;
  MTL::BufferPtr _hist_buf_00, _hist_buf_01;
  bool _first_frame = true;
  bool _is_calc = false;

 private:
  void initPublicBuffers();
  void initCalcVairables();
  void initMask(float a, float b, float c);
  void initCurveTexture();
  void statHistInfo();
  void searchBoundary();
  void statColorInfo();
  void compensateStitchSeams(const MTL::TexturePtr& warped_bgra_l, const MTL::TexturePtr& second,
                             const MTL::BufferPtr& row_w_00, const MTL::BufferPtr& row_w_01,
                             const MTL::BufferPtr& col_gains_00, const MTL::BufferPtr& col_gains_01);
  void SmoothColumns(float* g00, float* g01, float* b00, float* b01, int width, float scale, float rate_same,
                     float rate_diff);

  int W_, H_;
  MTL::TexturePtr _scaled_img_l, _scaled_img_r, _stat_tex;
  std::unique_ptr<MPSImageBilinearScale> _bilinear;
  std::unique_ptr<MPSImageGaussianBlur> _gaussian;
  MTL::ComputePipelineStatePtr _stat_hist_state, _stat_ycrcb_state, _cpst_state;
  MTL::BufferPtr _col_gains_bwd_00, _col_gains_bwd_01;
  MTL::BufferPtr _calc_row_w_00, _calc_row_w_01, _calc_col_gains_00, _calc_col_gains_01, _calc_col_gains_bwd_00,
      _calc_col_gains_bwd_01;
};

}  // namespace stitching_modules
