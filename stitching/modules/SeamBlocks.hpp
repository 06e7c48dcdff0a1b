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
#pragma once

#include <cstdint>
#include <vector>

namespace stitching_modules {

// a: curve, b: the same curve in reverse column order (both n entries); r: smoothing rate.
void FilterCurve(float* a, float* b, int n, float r);

// Boundaries (ascending columns) of a curve of n columns: jumps |c[i+1] - c[i]| > 0.7, largest
// first, at least blk_w columns apart.
void optimized_find_peaks(std::vector<int32_t>& boundaries, const float* curve, int n, int blk_w);

struct BlockLayout {
  std::vector<int32_t> blk_end;     // end column (exclusive) of each block
  std::vector<int32_t> blk_center;  // centre column of each block
  std::vector<int32_t> blk_seg;     // boundary segment label of each block
  void Init(int blocks, int blk_w, int n);  // nominal ends and centres, labels 0
};

// Block ends, centres and segment labels from this frame's boundaries; col_blk (n entries, may
// be null) receives the block of every column. Centres are always recomputed from the ends.
void UpdateBlockEnds(const std::vector<int32_t>& boundaries, int n, int blk_w, BlockLayout& layout,
                     int32_t* col_blk);

}  // namespace stitching_modules
