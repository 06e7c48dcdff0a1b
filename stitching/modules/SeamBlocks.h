// Column blocks of the compensation modules: the helpers that the colour compensation and the
// edge compensation share.
//
// Both modules measure a 1920-column copy of the strips and cut it into 64 blocks. Where the
// lens-00 brightness curve jumps (a change of scene along the seam), a block end snaps to the
// jump so that no block straddles it:
//   1. FilterCurve smooths a per-column curve circularly (a forward pass on the curve and one on
//      its reverse, averaged);
//   2. optimized_find_peaks takes the largest jumps of the smoothed curve, at least one block
//      apart, as boundaries;
//   3. UpdateBlockEnds moves each block end to the nearest boundary within half a block of its
//      nominal end, recomputes the block centres, labels the blocks by boundary segment and maps
//      every column to its block.
// Both stages then spread their 64 block gains over the columns and smooth them with one column
// smoother (SmoothColumnGains): a forward and a backward exponential pass over the periodic
// strip whose rate changes per block, averaged.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace stitching_modules {

// a: curve, b: the same curve in reverse column order (both n entries); r: smoothing rate.
void FilterCurve(float* a, float* b, int n, float r);
// The same on a copy of a curve: its reverse is formed here.
std::vector<float> FilteredCurve(const std::vector<float>& curve, float r);

// Boundaries (ascending columns) of a curve of n columns: jumps |c[i+1] - c[i]| > 0.7, largest
// first, at least blk_w columns apart.
void optimized_find_peaks(std::vector<int32_t>& boundaries, const float* curve, int n, int blk_w);

struct BlockLayout {
    std::vector<int32_t> blk_end;             // end column (exclusive) of each block
    std::vector<int32_t> blk_center;          // centre column of each block
    std::vector<int32_t> blk_seg;             // boundary segment label of each block
    void Init(int blocks, int blk_w, int n);  // nominal ends and centres, labels 0
};

// Block ends, centres and segment labels from this frame's boundaries; col_blk (n entries, may
// be null) receives the block of every column. Centres are always recomputed from the ends.
void UpdateBlockEnds(const std::vector<int32_t>& boundaries, int n, int blk_w, BlockLayout& layout, int32_t* col_blk);

// Columns [x0, x1) of every block at `width` columns: the calc-column ends scaled by
// width / calc_w and truncated (the last block reaches `width`); a range may be empty.
struct ColumnRange {
    int x0, x1;
};
std::vector<ColumnRange> BlockColumnRanges(const std::vector<int32_t>& blk_end, int width, int calc_w);

// The column smoother of both stages. fwd00 / fwd01 hold `comps` floats per column of lens 00 /
// lens 01 over `width` periodic columns; bwd00 / bwd01 enter as copies of them. The forward pass
// runs over the blocks in order and pulls every column of block b toward its left neighbour
// column with rate_fwd[b]; the backward pass runs the other way with rate_bwd[b]; a negative rate
// leaves the block alone in that pass. On return fwd holds the mean of the two passes.
void SmoothColumnGains(float* fwd00, float* fwd01, float* bwd00, float* bwd01, int width, int comps,
                       const std::vector<ColumnRange>& ranges, const std::vector<float>& rate_fwd,
                       const std::vector<float>& rate_bwd);

// Running average of per-block histograms: the current ones on the first frame, else
// current + rate (average - current), formed in double precision.
template <std::size_t Bins>
void UpdateHistogramAverages(std::vector<std::array<float, Bins>>& average,
                             const std::vector<std::array<float, Bins>>& current, bool first_frame, float rate) {
    for (std::size_t b = 0; b < average.size(); ++b)
        for (std::size_t k = 0; k < Bins; ++k) {
            float& ema = average[b][k];
            const float cur = current[b][k];
            ema = first_frame ? cur : static_cast<float>(cur + rate * (static_cast<double>(ema) - cur));
        }
}

}  // namespace stitching_modules
