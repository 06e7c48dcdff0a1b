// Parameters of the two compensation stages (colour compensation and edge compensation), named
// once with their units and read by the CPU rules and by the shaders alike.
//
// Units used below:
//   - grey: BT.601 luma of a colour in 0..1 ("full scale"); "levels" are the same on the 0..255
//     scale that the curves and the edge rules work in;
//   - share: a fraction 0..1 (of rows, pixels, histogram mass);
//   - gain: a multiplicative factor on one channel (1 = no change); edge gains are additive in
//     levels while the rules run and in full scale once published (0 = no change);
//   - rate: the weight of the neighbour (or of the previous value) in one smoothing step.
// The header holds nothing but constants, so that the shader sources can include it as they are.
#pragma once

namespace cpst_params {

// ---- geometry of the measurement ----
constexpr int kCalcWidth = 1920;        // columns of the calc (measurement) images
constexpr int kBlocks = 64;             // column blocks of the calc width
constexpr int kGreyBins = 24;           // bins of the colour stage's grey histograms over 0..1
constexpr int kEdgeBins = 16;           // bins of the edge stage's light histograms over 0..1
constexpr int kLightLevels = 8;         // light levels of the edge stage
constexpr float kCalcBlurSigma = 1.5f;  // calc-image Gaussian blur, calc pixels

// ---- what the measurement passes count (shaders) ----
constexpr float kUsableAlpha = 0.5f;              // a texel with alpha below this is masked
constexpr float kUsableGreyLo = 2.0f / 255.0f;    // grey at or below: crushed, not usable
constexpr float kUsableGreyHi = 253.0f / 255.0f;  // grey at or above: clipped, not usable
constexpr float kAcceptAbsGrey = 0.18f;           // two-lens comparison: grey difference below this (grey)
constexpr float kAcceptRelGrey = 0.22f;           // ... or below this share of the two greys' mean
constexpr float kEdgeAgreeGrey = 0.08f;           // edge marks: grey difference of agreeing texels (grey)
// Upper grey edges (grey) of light levels 0..6; level 7 takes the rest. Nominal luminances of
// the levels: kLightLevelGrey.
constexpr float kLightLevelEdge[kLightLevels - 1] = {0.1f, 0.175f, 0.3f, 0.5f, 0.7f, 0.825f, 0.9f};
constexpr float kLightLevelGrey[kLightLevels] = {0.05f, 0.15f, 0.2f, 0.4f, 0.6f, 0.8f, 0.85f, 0.95f};

// ---- application (shaders) ----
constexpr int kCurveTexels = 500;        // entries of the highlight curve texture over grey 0..1
constexpr float kCurveSteepness = 7.0f;  // logistic slope of the curve per unit of grey
constexpr float kCurveFadeScale = 2.0f;  // a brightening luma gain applies min(1, 2 curve) of itself

// ---- colour stage: data and prior weights of the least-squares gains ----
// Per channel: data weight of an unreliable block, of a fully reliable block, prior weight of a
// fully reliable block, of an unreliable block (dimensionless weights).
struct WeightRange {
    float data_lo, data_hi, prior_hi, prior_lo;
};
constexpr WeightRange kYWeights{0.1f, 12.5f, 80.f, 120.f};
constexpr WeightRange kCrWeights{0.1f, 1.2f, 100.f, 120.f};
constexpr WeightRange kCbWeights{0.1f, 1.5f, 100.f, 120.f};
// Data and prior weights approached as the histogram spread grows.
struct SpreadWeights {
    float data, prior;
};
constexpr SpreadWeights kYSpreadWeights{0.01f, 150.f};
constexpr SpreadWeights kCrSpreadWeights{0.1f, 130.f};
constexpr SpreadWeights kCbSpreadWeights{0.1f, 130.f};
constexpr float kPeakThr = 0.6f;           // peak mass (share) below which a block is weak
constexpr float kSpreadThr = 0.35f;        // spread above which a dense block is weak
constexpr float kSparseSpreadThr = 0.25f;  // the same for a block that is not dense

// ---- colour stage: coverage and block classes ----
constexpr float kCoveredRowShare = 0.7f;    // a column is covered when this share of its rows is usable in both lenses
constexpr float kDenseColumnShare = 0.45f;  // a block is dense when more than this share of its columns is covered
constexpr float kDenseRejectMax = 0.7f;     // a dense block rejecting a larger share of its pixels is not usable
constexpr float kSparseRejectMax = 0.3f;    // the same for a block that is not dense
constexpr float kDenseRejectMargin = 0.1f;  // beside an unusable block, a dense block this near its limit is not usable
constexpr float kSparseRejectMargin = 0.15f;  // the same for a block that is not dense
constexpr float kMinOverlapArea = 0.01f;      // column smoothing leaves alone a block overlapping less (share)

// ---- colour stage: gain caps ----
struct GainCap {
    float lo, hi;  // gain
};
constexpr GainCap kYCapSparse{0.75f, 1.2f};     // luma of a block that is not dense
constexpr GainCap kCCapSparse{0.975f, 1.025f};  // chroma of a block that is not dense
constexpr GainCap kYCapWeak{0.97f, 1.025f};     // luma of a weak block
constexpr GainCap kCCapWeak{0.985f, 1.015f};    // chroma of a weak block
constexpr GainCap kCCapSolved{0.92f, 1.08f};    // chroma of the least-squares solution
constexpr GainCap kCCapTarget{0.965f, 1.036f};  // chroma equalising targets
constexpr GainCap kYCapFlat{0.75f, 1.5f};       // luma target of a flat class-4 block
constexpr GainCap kYCapPeaked{0.5f, 2.0f};      // luma target of a strongly peaked block

// ---- colour stage: smoothing ----
constexpr float kTemporalSmoothY = 0.7f;     // luma: rate toward last frame's gain per unit of match
constexpr float kTemporalSmoothC = 0.4f;     // chroma: the same
constexpr float kTemporalMaxC = 0.35f;       // chroma: largest temporal rate
constexpr float kTemporalMatchMin = 0.5f;    // histogram match below which a block only moves ...
constexpr float kTemporalOwnRate = 0.5f;     // ... this far toward its own last luma gain
constexpr float kTemporalMinDense = 0.2f;    // luma: smallest temporal rate of a dense block
constexpr float kTemporalMinSparse = 0.5f;   // luma: the same for a block that is not dense
constexpr float kFlatPeak = 0.8f;            // peak mass (share) from which a block counts as flat
constexpr float kTemporalMaxMixedY = 0.7f;   // luma: largest rate where flat and textured blocks meet
constexpr int kOutlierWindowDense = 4;       // outliers: blocks on each side of a dense block
constexpr int kOutlierWindowSparse = 6;      // ... of a block that is not dense
constexpr float kOutlierRateDense = 0.9f;    // outliers: how far a dense block moves to its target
constexpr float kOutlierRateSparse = 0.98f;  // ... a block that is not dense
constexpr float kOutlierSdFloor = 0.02f;     // added to every window deviation (gain)
constexpr float kOutlierChromaBand = 0.5f;   // chroma outlier band: mean -/+ this many deviations
constexpr float kOutlierChromaPull = 0.65f;  // chroma outliers move to band end + this of (1 - end)
constexpr float kHistAverageRate = 0.75f;    // weight of the running histogram average per frame
// Column and curve smoothing rates are exp(ln(base) / span), span in columns: the rate at which a
// step decays to `base` over `span` columns. The logarithms are fixed single-precision values.
constexpr float kColRateSameLn = -1.89712f;   // ln 0.15: between blocks of the same kind
constexpr float kColRateDiffLn = -1.609438f;  // ln 0.2: across a change of kind
constexpr float kCurveRateLn = -2.9957323f;   // ln 0.05: the curve filter (both stages)
constexpr float kColSpanSame = 20.f;          // shortest span between like blocks, columns
constexpr float kColSpanDiff = 25.f;          // shortest span across a change of kind, columns
constexpr float kColumnsPerSpan = 128.f;      // the span grows by one column per this many columns

// ---- colour stage: row ramp ----
constexpr float kRampFlatShare = 0.15f;      // share of the strip height over which the ramp is flat
constexpr float kRampExpStart = 2.7f;        // exponent at the start of the rise
constexpr float kRampExpEnd = 1.0f / 45.0f;  // exponent at its end

// ---- edge stage ----
constexpr float kEdgeAlphaMax = 0.3f;         // largest edge-band alpha (share)
constexpr float kEdgeAlphaPower = 2.5f;       // rise of the edge-band alpha ramp
constexpr float kEdgeBlockSmoothY = 0.8f;     // block smoothing strength, luma
constexpr float kEdgeBlockSmoothC = 0.35f;    // block smoothing strength, chroma
constexpr float kEdgeTemporalSmoothY = 0.8f;  // luma: rate toward last frame's gain per unit of match
constexpr float kEdgeMidDiffMax = 2.0f;       // mid-level difference usable for the re-estimate, levels
constexpr float kEdgeValidColShare = 0.3f;    // unusable row share of a well covered column
constexpr float kEdgeEndDiffMax = 10.0f;      // largest growth of the level difference at an end, levels
constexpr double kEdgeDenseColumnShare =
    0.1;  // a block is dense when more than this share of its columns is well covered
constexpr float kEdgeDenseRejectMax = 0.4f;     // a dense block rejecting a larger share is not valid
constexpr float kEdgeSparseRejectMax = 0.2f;    // the same for a block that is not dense
constexpr float kEdgeColRateSameBase = 0.075f;  // column smoothing: rate^(span) between like blocks
constexpr float kEdgeColRateDiffBase = 0.05f;   // ... across a change of kind

}  // namespace cpst_params
