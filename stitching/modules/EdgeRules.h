// Rules of the edge compensation, as plain functions of one frame's measurements.
//
// The EdgeCompensator's GPU passes (marks, their column sums, and the light statistics of each
// lens) are read once per frame into an EdgeMeasurements record: per measurement column the rows
// usable in each lens and the texels where both agree, the grey curves, per column and light
// level the sums of Y, Cr, Cb and the texel count, and the 16-bin light histograms per nominal
// block. From it, with no GPU object involved:
//   EdgeSearchValidArea    coverage, dense and valid flags per block
//   EdgeBlockStatistics    normalised histograms, similarity and peak per block
//   EdgeBlockGains         per block the luma and chroma differences at the dark end (lens 01's
//                          gains) and at the bright end (lens 00's), capped, in full scale
//   EdgeInterpolateInvalidGains, EdgeDeleteOutliers, EdgeSmoothTemporal, EdgeSmoothAcrossBlocks
//                          the post-processing over the 64 blocks, in this order.
// Edge gains are additive: 0 leaves a texel unchanged. Parameters: config/CompensationParams.h.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "config/CompensationParams.h"
#include "modules/SeamBlocks.h"

namespace stitching_modules {

constexpr int kEdgeBins = cpst_params::kEdgeBins;
constexpr int kLightLevels = cpst_params::kLightLevels;
using EdgeHist = std::array<float, kEdgeBins>;

// 16-bin histogram helpers of the edge stage.
float EdgeSimilarity(const float* a, const float* b);       // cosine + 1e-5
float EdgePlainSimilarity(const float* a, const float* b);  // cosine
float EdgeSimilarityP(const float* a, const float* b);      // with the peak rule

// Sizes and rates of the edge stage for a seam of seam_w x seam_h.
struct EdgeGeometry {
    int calc_h;       // rows of the measurement images
    float ext_ratio;  // band height, the strip included, in strip heights
    float alpha_max;  // largest edge alpha; 0 when the band does not reach beyond the strip
    int ext_rows;     // rows by which the band reaches beyond the strip (E)
    float col_rate_same, col_rate_diff, curve_rate;
};
EdgeGeometry MakeEdgeGeometry(int seam_w, int seam_h);
// The alpha ramp over the E extension rows: alpha_max (i / E)^2.5, rising away from the strip.
std::vector<float> EdgeAlphaRamp(int ext_rows, float alpha_max);

// Sums over the texels of one column and light level.
struct LightSum {
    float y = 0.f, cr = 0.f, cb = 0.f;  // full scale
    float n = 0.f;                      // texels
};

struct EdgeMeasurements {
    int calc_h = 0;
    std::vector<int32_t> rows_00, rows_01;  // per column: rows usable in lens 00 / lens 01
    std::vector<int32_t> agree;             // per column: texels usable in both and agreeing
    std::vector<float> curve_l, curve_r;    // per column: mean grey of the usable rows, levels
    std::vector<std::array<LightSum, kLightLevels>> light_00, light_01;  // per column and level
    std::vector<std::array<int32_t, kEdgeBins>> hist_00, hist_01;        // per nominal block
    void Resize(int calc_w, int calc_h);
};

struct EdgeBlocks {
    BlockLayout layout;
    std::vector<int32_t> dense, valid;
    std::vector<float> area, sim, peak;
    std::vector<EdgeHist> hist_00, hist_01, hist_ema_00, hist_ema_01;
    void Init(int calc_w);
};

struct EdgeGains {
    std::vector<float> y_00, y_01, cr_00, cr_01, cb_00, cb_01;
    std::vector<float> prev_y_00, prev_y_01;  // luma gains at the end of the previous frame
    void Init();                              // every gain 0
};

void EdgeSearchValidArea(const EdgeMeasurements& meas, EdgeBlocks& st);
void EdgeBlockStatistics(const EdgeMeasurements& meas, EdgeBlocks& st);
// Gains of every block; eg enters with last frame's gains (the flat-block rule reads them). A
// block whose estimate is not usable loses its valid flag.
void EdgeBlockGains(const EdgeMeasurements& meas, int calc_w, EdgeBlocks& st, EdgeGains& eg);
void EdgeInterpolateInvalidGains(const EdgeBlocks& st, int calc_w, EdgeGains& eg);
void EdgeDeleteOutliers(const EdgeBlocks& st, std::vector<float>& A, std::vector<float>& B);
// Luma toward last frame's gains of the better matching block (itself or its left neighbour);
// also keeps the smoothed luma as the previous-frame gain of the block. Not on the first frame.
void EdgeSmoothTemporal(const EdgeBlocks& st, EdgeGains& eg);
void EdgeSmoothAcrossBlocks(const EdgeBlocks& st, std::vector<float>& A, std::vector<float>& B, float strength);

}  // namespace stitching_modules
