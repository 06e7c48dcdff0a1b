// EdgeCompensator: the second compensation stage. After the colour compensation has evened out
// the two lenses on its 1920-column measurement images, this stage measures what is left near
// the dark and the bright end of the light range:
//   1. GPU: per texel, marks of usability in each lens and of agreement between them; column
//      sums of the marks; per column and lens the grey curve, 16-bin light histograms per block
//      and the sums of Y, Cr, Cb over eight light levels (nominal luminances 0.05 ... 0.95);
//   2. CPU: the colour compensation's block helpers place the 64 blocks; per block the level
//      means of both lenses give how much darker lens 01 is at the dark end (its luma gain) and
//      lens 00 at the bright end (its luma gain), with the chroma differences there; the gains
//      are capped, filled in where a block has none, cleaned of outliers, smoothed over time and
//      across blocks and spread over the seam columns.
// Edge gains are additive corrections in units of full scale (0 = no change), per seam column:
// _col_gains_00 / _col_gains_01 (luma, Cr, Cb), applied by the Stitcher's compensation pass with
// the row weights of the colour compensation; _edge_alpha_max (0 when the band does not reach
// beyond the strip) switches them on.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/StitcherSharedContext.hpp"
#include "modules/SeamBlocks.hpp"

class MPSImageReduceColumnSum;

namespace stitching_modules {

using FactorMap = std::map<std::string, MTL::BufferPtr>;

constexpr int kEdgeBins = 16;
constexpr int kLightLevels = 8;
using EdgeHist = std::array<float, kEdgeBins>;

// 16-bin histogram helpers of the edge stage.
float EdgeSimilarity(const float* a, const float* b);       // cosine + 1e-5
float EdgePlainSimilarity(const float* a, const float* b);  // cosine
float EdgeSimilarityP(const float* a, const float* b);      // with the peak rule

class EdgeCompensator {
 public:
  EdgeCompensator(std::shared_ptr<StitcherSharedContext> context, int seam_w, int seam_h);
  ~EdgeCompensator();
  EdgeCompensator(const EdgeCompensator&) = delete;
  EdgeCompensator& operator=(const EdgeCompensator&) = delete;

  FactorMap calc(const MTL::TexturePtr& dsp_bgra_l, const MTL::TexturePtr& dsp_bgra_r, bool is_calc);

  // Read by the Stitcher.
  float _ext_ratio;
  float _edge_alpha_max;
  MTL::TexturePtr _rnd_tex;
  MTL::BufferPtr _col_gains_00, _col_gains_01;  // three floats per seam column
  FactorMap _cpst_factors;

  // State, exposed for diagnostics and tests.
  int _cpst_w = 1920, _cpst_h = 0, _blk_num = 64, _blk_w = 30;
  int _ext_rows = 0;  // E
  BlockLayout _blocks;
  std::vector<int32_t> _boundaries, _blk_dense, _blk_valid;
  std::vector<float> _blk_area, _blk_sim, _blk_peak;
  std::vector<float> _y_gain_00, _prev_y_gain_00, _y_gain_01, _prev_y_gain_01, _cr_gain_00, _cr_gain_01,
      _cb_gain_00, _cb_gain_01;
  std::vector<EdgeHist> _blk_hist_00, _blk_hist_01, _blk_hist_ema_00, _blk_hist_ema_01;
  // Per block and level (64 x 8): means (0..255) and usable flags of each lens.
  std::vector<float> _lvl_y_00, _lvl_cr_00, _lvl_cb_00, _lvl_y_01, _lvl_cr_01, _lvl_cb_01;
  std::vector<int32_t> _lvl_ok_00, _lvl_ok_01;
  MTL::BufferPtr _col_cnt_00, _col_cnt_01, _col_accept, _hist_buf_00, _hist_buf_01, _light_buf_00, _light_buf_01;
  std::vector<float> _curve_l, _curve_l_rev, _curve_r, _curve_r_rev;
  float _col_rate_same, _col_rate_diff, _curve_rate;
  bool _first_frame = true;
  bool _is_calc = false;

  // CPU stages, public so that tests can drive them on hand-made measurements.
  void searchValidArea();
  void statGrayInfo();
  void calcGains();
  void postProcessGains();
  void interpolateInvalidGains();
  void deleteOutliers(std::vector<float>& A, std::vector<float>& B);
  void smoothTemporalYchannel();
  void smoothBlockYchannel(std::vector<float>& A, std::vector<float>& B, float strength);
  void extendGains();
  void smoothExtendedGains();
  void refreshBuffers();

 private:
  void initCalcVairables();
  void initRndTexture();
  void CmpValidArea();
  void statLightInfo(const MTL::TexturePtr& image, const MTL::BufferPtr& curve, const MTL::BufferPtr& curve_rev,
                     const MTL::BufferPtr& hist, const MTL::BufferPtr& light, int32_t lens);
  void searchBoundary();

  std::shared_ptr<StitcherSharedContext> _context;
  int W_, H_;
  float _blk_smooth_y = 0.8f, _blk_smooth_c = 0.35f, _temporal_smooth_y = 0.8f;
  float _mid_diff_max = 2.0f, _valid_col_thr = 0.3f, _end_diff_max = 10.0f, _valid_thr = 0.08f;
  MTL::TexturePtr _calc_img_l, _calc_img_r, _marks_tex, _col_sum_tex;
  MTL::BufferPtr _gpu_curve_l, _gpu_curve_l_rev, _gpu_curve_r, _gpu_curve_r_rev;
  MTL::BufferPtr _col_gains_bwd_00, _col_gains_bwd_01;
  MTL::BufferPtr _edge_alpha_00, _edge_alpha_01, _edge_y_00, _edge_y_01, _edge_cr_00, _edge_cr_01, _edge_cb_00,
      _edge_cb_01;
  MTL::ComputePipelineStatePtr _cmp_valid_state, _stat_light_state, _scatter_state;
  std::unique_ptr<MPSImageReduceColumnSum> _col_sum;
};

}  // namespace stitching_modules
