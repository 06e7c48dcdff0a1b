// Compensator: makes the colours of the two seam strips agree across the seam.
//
// Per compensated stitch (calc):
//   1. both strips are scaled to a 1920-column copy and blurred (the calc images);
//   2. a GPU pass per calc column counts the rows usable in each lens, sums their grey values,
//      builds 24-bin grey histograms and counts the pixels accepted for the two-lens comparison;
//   3. the pass's buffers are read once into the frame's measurement record; on the CPU the
//      per-column grey curves are smoothed and cut into 64 blocks whose ends snap to jumps of the
//      lens-00 curve (SeamBlocks); each block is classed by how far its two measurements can be
//      trusted (coverage, rejection, histogram similarity and peakedness);
//   4. a second GPU pass sums Y, Cr and Cb per column over four pixel sets, read into the same
//      record; per block and channel a small least-squares problem gives the two lenses' gains,
//      which are bounded, equalised, filled in where a block has none, cleaned of outliers and
//      smoothed over time and across blocks (the rules: CompensationRules), then spread over the
//      columns at seam and calc size by the column smoother both stages share;
//   5. the gains are applied to the calc images (the edge compensation measures those next);
//      the Stitcher applies the seam-size gains to the real strips.
//
// Conventions of the compensation (shared with the shaders, see shaders/CompensationShaders.cpp;
// the parameters and their units: config/CompensationParams.h):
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

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/StitcherSharedContext.h"
#include "modules/CompensationRules.h"

class MPSImageBilinearScale;
class MPSImageGaussianBlur;

namespace stitching_modules {

using FactorMap = std::map<std::string, MTL::BufferPtr>;

class Compensator {
public:
    Compensator(std::shared_ptr<StitcherSharedContext> context, int W, int H);
    ~Compensator();
    Compensator(const Compensator&) = delete;
    Compensator& operator=(const Compensator&) = delete;

    // One compensated stitch: returns the named factor buffers, valid until the next call.
    const FactorMap& calc(const MTL::TexturePtr& seam0, const MTL::TexturePtr& seam1, bool is_calc);

    // Read by the Stitcher after calc.
    float ext_ratio() const { return _ext_ratio; }  // band height, the strip included, in strip heights
    const MTL::TexturePtr& calc_img_l() const { return _calc_img_l; }
    const MTL::TexturePtr& calc_img_r() const { return _calc_img_r; }
    const MTL::TexturePtr& curve_tex() const { return _curve_tex; }
    const MTL::BufferPtr& row_w_00() const { return _row_w_00; }
    const MTL::BufferPtr& row_w_01() const { return _row_w_01; }
    const MTL::BufferPtr& col_gains_00() const { return _col_gains_00; }
    const MTL::BufferPtr& col_gains_01() const { return _col_gains_01; }

private:
    void initPublicBuffers();
    void initCalcVairables();
    void initMask(float a, float b, float c);
    void initCurveTexture();
    void statHistInfo();
    void readHistogramPass();
    void searchBoundary();
    void statGrayInfo();
    void statColorInfo();
    void readColourPass();
    void calcGains();
    void postProcessGains();
    void extendGains();
    void smoothExtendedGains();
    void refreshBuffers();
    void compensateStitchSeams(const MTL::TexturePtr& warped_bgra_l, const MTL::TexturePtr& second,
                               const MTL::BufferPtr& row_w_00, const MTL::BufferPtr& row_w_01,
                               const MTL::BufferPtr& col_gains_00, const MTL::BufferPtr& col_gains_01);
    std::vector<float> columnRates(float rate_same, float rate_diff, int step) const;

    std::shared_ptr<StitcherSharedContext> _context;
    int W_, H_;  // seam size
    int _cpst_w = cpst_params::kCalcWidth, _cpst_h = 0, _blk_num = kCpstBlocks, _blk_w = 30;
    float _ext_ratio;
    float _col_rate_same, _col_rate_diff, _calc_col_rate_same, _calc_col_rate_diff, _curve_rate;
    bool _first_frame = true;
    bool _is_calc = false;

    // The frame's measurements and the state the rules keep across frames.
    ColourMeasurements _meas;
    ColourBlocks _blocks;
    ColourGains _gains = ColourGains::Neutral(), _prev_gains = ColourGains::Neutral();
    std::vector<int32_t> _boundaries;
    std::vector<float> _curve_l, _curve_r;  // filtered grey curves, levels

    // GPU objects.
    MTL::TexturePtr _scaled_img_l, _scaled_img_r, _calc_img_l, _calc_img_r, _stat_tex, _curve_tex;
    std::unique_ptr<MPSImageBilinearScale> _bilinear;
    std::unique_ptr<MPSImageGaussianBlur> _gaussian;
    MTL::ComputePipelineStatePtr _stat_hist_state, _stat_ycrcb_state, _cpst_state;
    MTL::BufferPtr _col_cnt_00, _col_cnt_01, _col_sums, _col_hist, _col_accept, _col_blk, _blk_info;
    MTL::BufferPtr _ycrcb_cnt, _ycrcb_y, _ycrcb_cr, _ycrcb_cb;
    MTL::BufferPtr _row_w_00, _row_w_01, _col_gains_00, _col_gains_01, _col_gains_bwd_00, _col_gains_bwd_01;
    MTL::BufferPtr _calc_row_w_00, _calc_row_w_01, _calc_col_gains_00, _calc_col_gains_01, _calc_col_gains_bwd_00,
        _calc_col_gains_bwd_01;
    FactorMap _cpst_factors;
};

}  // namespace stitching_modules
