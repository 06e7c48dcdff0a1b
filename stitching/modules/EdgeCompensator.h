// EdgeCompensator: the second compensation stage. After the colour compensation has evened out
// the two lenses on its 1920-column measurement images, this stage measures what is left near
// the dark and the bright end of the light range:
//   1. GPU: per texel, marks of usability in each lens and of agreement between them; column
//      sums of the marks; per column and lens the grey curve, 16-bin light histograms per block
//      and the sums of Y, Cr, Cb over eight light levels (nominal luminances 0.05 ... 0.95);
//   2. CPU: the passes' buffers are read once into the frame's measurement record; the block
//      helpers shared with the colour compensation place the 64 blocks; per block the level
//      means of both lenses give how much darker lens 01 is at the dark end (its luma gain) and
//      lens 00 at the bright end (its luma gain), with the chroma differences there; the gains
//      are capped, filled in where a block has none, cleaned of outliers, smoothed over time and
//      across blocks (the rules: EdgeRules) and spread over the seam columns by the column
//      smoother both stages share.
// Edge gains are additive corrections in units of full scale (0 = no change), per seam column:
// _col_gains_00 / _col_gains_01 (luma, Cr, Cb), applied by the Stitcher's compensation pass with
// the row weights of the colour compensation; _edge_alpha_max (0 when the band does not reach
// beyond the strip) switches them on.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/StitcherSharedContext.h"
#include "modules/EdgeRules.h"

class MPSImageReduceColumnSum;

namespace stitching_modules {

using FactorMap = std::map<std::string, MTL::BufferPtr>;

class EdgeCompensator {
public:
    EdgeCompensator(std::shared_ptr<StitcherSharedContext> context, int seam_w, int seam_h);
    ~EdgeCompensator();
    EdgeCompensator(const EdgeCompensator&) = delete;
    EdgeCompensator& operator=(const EdgeCompensator&) = delete;

    // Measures the colour-compensated calc images (when is_calc is set) and returns the named
    // edge factor buffers.
    FactorMap calc(const MTL::TexturePtr& dsp_bgra_l, const MTL::TexturePtr& dsp_bgra_r, bool is_calc);

    // Read by the Stitcher.
    float ext_ratio() const { return _geo.ext_ratio; }
    float edge_alpha_max() const { return _geo.alpha_max; }
    const MTL::TexturePtr& rnd_tex() const { return _rnd_tex; }
    const MTL::BufferPtr& col_gains_00() const { return _col_gains_00; }  // three floats per seam column
    const MTL::BufferPtr& col_gains_01() const { return _col_gains_01; }

private:
    void initCalcVairables();
    void initRndTexture();
    void CmpValidArea();
    void statLightInfo(const MTL::TexturePtr& image, const MTL::BufferPtr& curve, const MTL::BufferPtr& curve_rev,
                       const MTL::BufferPtr& hist, const MTL::BufferPtr& light, int32_t lens);
    void readMeasurements();
    void searchBoundary();
    void postProcessGains();
    void extendGains();
    void smoothExtendedGains();
    void refreshBuffers();

    std::shared_ptr<StitcherSharedContext> _context;
    int W_, H_;  // seam size
    int _cpst_w = cpst_params::kCalcWidth, _blk_num = cpst_params::kBlocks, _blk_w = 30;
    EdgeGeometry _geo;
    bool _first_frame = true;
    bool _is_calc = false;

    // The frame's measurements and the state the rules keep across frames.
    EdgeMeasurements _meas;
    EdgeBlocks _blocks;
    EdgeGains _gains;
    std::vector<int32_t> _boundaries;
    std::vector<float> _curve_l, _curve_r;  // filtered grey curves, levels

    // GPU objects.
    MTL::TexturePtr _calc_img_l, _calc_img_r, _marks_tex, _col_sum_tex, _rnd_tex;
    MTL::BufferPtr _col_cnt_00, _col_cnt_01, _col_accept, _hist_buf_00, _hist_buf_01, _light_buf_00, _light_buf_01;
    MTL::BufferPtr _gpu_curve_l, _gpu_curve_l_rev, _gpu_curve_r, _gpu_curve_r_rev;
    MTL::BufferPtr _col_gains_00, _col_gains_01, _col_gains_bwd_00, _col_gains_bwd_01;
    MTL::BufferPtr _edge_alpha_00, _edge_alpha_01, _edge_y_00, _edge_y_01, _edge_cr_00, _edge_cr_01, _edge_cb_00,
        _edge_cb_01;
    MTL::ComputePipelineStatePtr _cmp_valid_state, _stat_light_state, _scatter_state;
    std::unique_ptr<MPSImageReduceColumnSum> _col_sum;
    FactorMap _cpst_factors;
};

}  // namespace stitching_modules
