// Rules of the colour compensation, as plain functions of one frame's measurements.
//
// The Compensator's two GPU passes are read once each into a ColourMeasurements record:
//   1. the histogram pass: per calc column the rows usable in each lens, the pixels accepted for
//      the two-lens comparison and the grey curves, and the 24-bin grey histograms grouped per
//      nominal block;
//   2. the colour pass: per calc column four planes of pixel counts and Y, Cr, Cb sums (plane 0
//      every usable lens-00 pixel, 1 and 2 the accepted pixels of lens 00 and lens 01, 3 every
//      usable lens-01 pixel) and the block classes as the pass left them.
// The rules below turn that record into the per-block state (ColourBlocks: coverage, histogram
// statistics, classes) and the six block gains (ColourGains), with no GPU object involved:
//   SearchValidArea      coverage and rejection per block, first classes
//   BlockStatistics      grey levels, histograms, similarity, peak, spread, class decision
//   BlockGains           weights, least squares, bounds, equalising and caps of one block
//   InterpolateInvalidGains, DeleteOutliers, SmoothTemporal, SmoothAcrossBlocks
//                        the post-processing over the 64 blocks, in this order.
// Parameters and their units: config/CompensationParams.h.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "config/CompensationParams.h"
#include "modules/SeamBlocks.h"

namespace stitching_modules {

constexpr int kCpstBlocks = cpst_params::kBlocks;
constexpr int kGreyBins = cpst_params::kGreyBins;
using BlockHist = std::array<float, kGreyBins>;
using BlockCounts = std::array<uint32_t, kGreyBins>;

// ---- histogram helpers ----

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

// The highlight curve (kCurveTexels values over grey 0..1) of the compensation pass.
std::vector<float> HighlightCurve();

// Column smoothing rate exp(ln_base / max(columns / kColumnsPerSpan, shortest_span)).
float ColumnRate(float ln_base, int columns, float shortest_span);
// Rate of the curve filter of both stages at the calc width.
float CurveRate();

// ---- the measurement record ----

struct ColourMeasurements {
    int calc_h = 0;  // rows of the calc images
    // Histogram pass, per calc column.
    std::vector<int32_t> rows_00, rows_01;      // rows usable in lens 00 / lens 01
    std::vector<int32_t> accepted;              // pixels accepted among those usable in both
    std::vector<float> curve_l, curve_r;        // mean grey of the usable rows, levels
    std::vector<BlockCounts> hist_00, hist_01;  // grey counts per nominal 30-column block
    // Colour pass, per plane and calc column.
    std::array<std::vector<int32_t>, 4> n;
    std::array<std::vector<float>, 4> y, cr, cb;
    std::vector<int32_t> class_words;  // block classes as the colour pass left them
    void Resize(int calc_w, int calc_h);
};

// Per-plane pixel counts and Y, Cr, Cb sums over one block's columns.
struct PlaneSums {
    float n[4] = {0, 0, 0, 0};
    float x[3][4] = {};  // [channel Y, Cr, Cb][plane]
};
PlaneSums SumPlanes(const ColourMeasurements& m, int x0, int x1);

// ---- per-block state ----

// Block classes: 0 not usable; 1 valid; 2 overlapping but invalid, similar histograms; 3 and 4
// flat blocks with strongly peaked histograms (4 the stronger).
struct ColourBlocks {
    BlockLayout layout;  // ends, centres and segment labels
    std::vector<int32_t> dense, cls;
    std::vector<float> area, reject, sim, peak, spread, gray_00, gray_01;
    std::vector<BlockHist> hist_00, hist_01;          // this frame's normalised histograms
    std::vector<BlockHist> hist_ema_00, hist_ema_01;  // their running averages up to last frame
    void Init(int calc_w);
};

// The six gain vectors (64 blocks each).
struct ColourGains {
    std::vector<float> y_00, cr_00, cb_00, y_01, cr_01, cb_01;
    static ColourGains Neutral();  // every gain 1
};

// One block's gains: [0] luma, [1] Cr, [2] Cb of each lens.
struct BlockGainSet {
    float g00[3], g01[3];
};

// Data and prior weights of the three channels of one block (Y, Cr, Cb).
struct GainWeights {
    float data[3], prior[3];
};

// ---- rules ----

// Dense flags, first classes, rejection and area of every block from the column counts.
void SearchValidArea(const ColourMeasurements& m, ColourBlocks& s);
// Class decision of block b from its statistics and the class SearchValidArea gave it.
int ClassifyBlock(const ColourBlocks& s, int b);
// Grey levels (from the filtered curves), normalised histograms, similarity, peak and spread of
// every block, then the class decision; a class-4 block without class-4 neighbours on both
// sides ends as class 3.
void BlockStatistics(const ColourMeasurements& m, const std::vector<float>& curve_l, const std::vector<float>& curve_r,
                     int calc_w, ColourBlocks& s);
// Weights of block b of class cls.
GainWeights AdjustGainWeights(const ColourBlocks& s, int b, int cls);
// Gains of block b of class cls from its plane sums; g enters with the block's gains of the
// previous frame (the start of a class-4 block). Returns the block's class after the rules.
int BlockGains(const ColourBlocks& s, int b, int cls, const PlaneSums& p, const GainWeights& w, BlockGainSet& g);
BlockGainSet GainsOf(const ColourGains& g, int b);
void SetGains(ColourGains& g, int b, const BlockGainSet& v);

// Post-processing over the 64 blocks.
void InterpolateInvalidGains(ColourBlocks& s, ColourGains& g, int calc_w);
void DeleteOutliers(const ColourBlocks& s, ColourGains& g);
void SmoothTemporal(const ColourBlocks& s, const ColourGains& prev, ColourGains& g);
void SmoothAcrossBlocks(ColourBlocks& s, ColourGains& g);

}  // namespace stitching_modules
