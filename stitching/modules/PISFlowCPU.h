// CPU half of the seam optical flow: row sums of the structure tensor, the patch inverse search
// (forward search and reverse sweep) and the densification of patch flows into a dense flow.
//
// Everything here works on plain planes (base address + row stride) so that the flow object can
// hand in its shared pixel buffers and the tests can hand in ordinary vectors.
//
// One search direction on one pyramid level:
//   1. the row sums (PrecomputeStructureTensorHorCPU) feed the GPU column pass that yields the
//      per-patch gradient sums (sx, sy, Ixx, Iyy, Ixy) of the template image;
//   2. PISFwdCPUNew visits the patches column by column; each patch starts from the initial dense
//      flow, tries a few vertical hypotheses, its left and upper neighbours' flows and their
//      cost-weighted mean, then refines by inverse-compositional Gauss-Newton steps;
//   3. PISBwdCPU sweeps in reverse order and lets a patch take its right or lower neighbour's flow
//      when that costs less;
//   4. DensificationCPU gives every pixel the photometrically weighted mean of the flows of the
//      patches that cover it.
// The patch cost is the variance of the residual (mean-normalised SSD), so a constant brightness
// offset between the two strips costs nothing; masked pixels (byte < 128) take no part.
//
// Parallel form: the search of patch (column i, row j) reads only the final flows of (i-1, j) and
// (i, j-1). The sweep is a wavefront (ParallelWavefront): rows cut into pieces of columns, row j
// advancing through the columns behind row j-1. That gives exactly the sequential result for any
// number of threads. The reverse sweep is the mirror image (row j behind row j+1). Row sums are
// split into fixed row bands, the densification into fixed pieces of rows.
#pragma once

#include <cstdint>

namespace stitching_modules {

struct StitchRect {
    int32_t left;
    int32_t top;
    int32_t width;
    int32_t height;
};

// Tuning of the search; the values are those the flow object uses.
struct PisSettings {
    int patch_size = 8;     // P, patch side in pixels
    int patch_stride = 5;   // S, distance between patch origins
    int iter_budget = 8;    // Gauss-Newton runs at most iter_budget / 2 evaluations
    int pyramid_depth = 1;  // levels after the first
    float cost_eps = 1e-4f;
    float improve_eps = 1e-5f;
};

// The level being searched.
struct PisLevel {
    int level_index = 0;  // k: 0 at the coarsest level
    int level_w = 0;
    int level_h = 0;
    int patch_cols = 0;  // (level_w - P) / S + 1
    int patch_rows = 0;  // (level_h - P) / S + 1
};

PisLevel MakePisLevel(const PisSettings& s, int level_index, int level_w, int level_h);

// Planes of one search direction. Gray images and masks share one byte stride (that of the
// template gray plane); derivatives and dense flows are float planes with their own strides; the
// patch grids and statistics planes share grid_stride (floats).
struct PisPlanes {
    const uint8_t* tmpl_gray = nullptr;
    const uint8_t* tgt_gray = nullptr;
    const uint8_t* tmpl_mask = nullptr;  // may be null: every pixel valid
    const uint8_t* tgt_mask = nullptr;   // may be null
    int gray_stride = 0;                 // bytes
    const float* grad_x = nullptr;       // template derivatives
    const float* grad_y = nullptr;
    int grad_stride = 0;  // floats
    const float* sum_ix = nullptr;
    const float* sum_iy = nullptr;
    const float* sum_ixx = nullptr;
    const float* sum_iyy = nullptr;
    const float* sum_ixy = nullptr;
    float* patch_u = nullptr;
    float* patch_v = nullptr;
    int grid_stride = 0;            // floats
    const float* init_u = nullptr;  // initial dense flow of the level
    const float* init_v = nullptr;
    int flow_stride = 0;  // floats
    int sigma = -1;       // expected sign of the vertical flow
};

// Row sums of one level: for every image row and every patch column i, the sums of Ixx, Iyy,
// Ixy, Ix, Iy over the P pixels starting at x = S i (running single-precision sums).
struct RowStatsPlanes {
    float* sum_ixx;
    float* sum_iyy;
    float* sum_ixy;
    float* sum_ix;
    float* sum_iy;
    int stride;  // floats
};
void PrecomputeStructureTensorHorCPU(const PisSettings& s, const PisLevel& lv, const float* grad_x, const float* grad_y,
                                     int grad_stride, const RowStatsPlanes& out);

// Reference of the GPU column pass (the shader does the same): patch sums over rows S j .. S j + P - 1.
struct PatchStatsPlanes {
    float* sum_ix;
    float* sum_iy;
    float* sum_ixx;
    float* sum_iyy;
    float* sum_ixy;
    int stride;  // floats
};
void PrecomputeStructureTensorVerCPU(const PisSettings& s, const PisLevel& lv, const RowStatsPlanes& rows,
                                     const PatchStatsPlanes& out);

// Evaluation of one patch at flow (u, v). Returns cost < 1e5; a failed placement sets cost 1e10,
// returns false and leaves gx, gy unchanged.
bool COMPUTE_PATCH_MEAN_NORM(float& gx, float& gy, float& cost, const uint8_t* tmpl_gray, const uint8_t* tgt_gray,
                             const float* grad_x, const float* grad_y, float sx, float sy, int row, int col, float u,
                             float v, int patch_cols, int patch_rows, int level_h, int level_w, int P, int S,
                             int min_rows, int gray_stride, int grad_stride, StitchRect& tmpl_rect,
                             StitchRect& tgt_rect, float lambda, const uint8_t* tmpl_mask, const uint8_t* tgt_mask);
bool COMPUTE_SSD_NO_BORDER(float& cost, const uint8_t* tmpl_gray, const uint8_t* tgt_gray, int row, int col, float u,
                           float v, int patch_cols, int patch_rows, int level_h, int level_w, int P, int S,
                           int min_rows, int gray_stride, StitchRect& tmpl_rect, StitchRect& tgt_rect, float lambda,
                           const uint8_t* tmpl_mask, const uint8_t* tgt_mask);

// COMPUTE_PATCH_MEAN_NORM (with grad_x null: COMPUTE_SSD_NO_BORDER) one pixel at a time, for any
// patch width. The search takes patches eight pixels wide a row at a time, in a form that must give
// the same bits as this one.
bool ComputePatchCostOnePixel(float& gx, float& gy, float& cost, const uint8_t* tmpl_gray, const uint8_t* tgt_gray,
                              const float* grad_x, const float* grad_y, float sx, float sy, int row, int col, float u,
                              float v, int patch_rows, int level_h, int level_w, int P, int S, int min_rows,
                              int gray_stride, int grad_stride, float lambda, const uint8_t* tmpl_mask,
                              const uint8_t* tgt_mask);

// The last step of a patch's search: a component beyond the level's limit 8 (k + 1) is set to
// that limit with its sign; smaller ones are kept.
float ClampPatchFlowComponent(float c, int level_index);

// Search of one direction: forward search then reverse sweep. Several directions may be given
// (the flow object passes both); they are independent and run side by side.
void CalcSinglePyramidCPU(const PisSettings& s, const PisLevel& lv, const PisPlanes* dirs, int dir_count);

// The two stages separately (one direction, run row-pipelined as above).
void PISFwdCPUNew(const PisSettings& s, const PisLevel& lv, const PisPlanes& p);
void PISBwdCPU(const PisSettings& s, const PisLevel& lv, const PisPlanes& p);

// Dense flow of the level from the patch grid.
struct DensePlanes {
    const uint8_t* tmpl_gray;
    const uint8_t* tgt_gray;
    int gray_stride;  // bytes
    const float* patch_u;
    const float* patch_v;
    int grid_stride;  // floats
    float* flow_u;
    float* flow_v;
    int flow_stride;  // floats
};
void DensificationCPU(const PisSettings& s, const PisLevel& lv, const DensePlanes& d);
// Several directions in one job (their rows side by side on the pool).
void DensificationCPU(const PisSettings& s, const PisLevel& lv, const DensePlanes* dirs, int dir_count);

}  // namespace stitching_modules
