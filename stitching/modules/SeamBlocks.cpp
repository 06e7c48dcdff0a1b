// Shared column-block helpers of the compensation modules (see SeamBlocks.h).
#include "modules/SeamBlocks.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <utility>

namespace stitching_modules {

// Both passes are recursive: a[i - 1] is already smoothed when a[i] reads it, while column 0 reads
// the unsmoothed last entry, so the curve is treated as circular. With r 0.5 and a = {0, 0, 4} the
// pass gives 2, 1, 2.5.
void FilterCurve(float* a, float* b, int n, float r) {
    if (n <= 0) return;
    for (int i = 0; i < n; ++i) {
        const int p = i == 0 ? n - 1 : i - 1;
        a[i] = a[i] + (a[p] - a[i]) * r;
        b[i] = b[i] + (b[p] - b[i]) * r;
    }
    // b[n - 1 - i] is column i of the reversed pass, so each column ends as the mean of a
    // left-to-right and a right-to-left smoothing.
    for (int i = 0; i < n; ++i) a[i] = (b[n - 1 - i] + a[i]) * 0.5f;
}

std::vector<float> FilteredCurve(const std::vector<float>& curve, float r) {
    // b is built in reverse order here, the layout FilterCurve expects; an empty curve comes back
    // empty.
    std::vector<float> a = curve, b(curve.rbegin(), curve.rend());
    FilterCurve(a.data(), b.data(), static_cast<int>(a.size()), r);
    return a;
}

void optimized_find_peaks(std::vector<int32_t>& boundaries, const float* c, int n, int blk_w) {
    boundaries.clear();
    if (n < 2) return;
    std::vector<std::pair<int, float>> cand;
    for (int i = 0; i + 1 < n; ++i) {
        const float d = std::fabs(c[i + 1] - c[i]);
        // Index i marks the jump between columns i and i + 1; only jumps strictly above 0.7 become
        // candidates.
        if (d > 0.7f) cand.emplace_back(i, d);
    }
    // std::sort is not stable, so the order among equal jumps, and with it which of them is kept,
    // is unspecified.
    std::sort(cand.begin(), cand.end(), [](const auto& x, const auto& y) { return x.second > y.second; });
    std::vector<char> visited(static_cast<size_t>(n), 0);
    for (const auto& [i, d] : cand) {
        if (visited[i]) continue;
        boundaries.push_back(i);
        // Marking i - blk_w .. i + blk_w makes a kept boundary suppress any smaller jump at most
        // blk_w columns away: with blk_w 30, jumps at 10 and 40 keep only the larger.
        for (int k = std::max(i - blk_w, 0); k <= std::min(i + blk_w, n - 1); ++k) visited[k] = 1;
    }
    std::sort(boundaries.begin(), boundaries.end());
}

void BlockLayout::Init(int blocks, int blk_w, int n) {
    blk_end.assign(blocks, 0);
    blk_center.assign(blocks, 0);
    blk_seg.assign(blocks, 0);
    for (int i = 0; i < blocks; ++i) {
        blk_end[i] = blk_w * (i + 1);
        blk_center[i] = blk_w / 2 + i * blk_w;
    }
    // The last block takes the remainder: 64 blocks of 30 columns over n 1930 end the last one at
    // 1930, not 1920.
    if (blocks > 0) blk_end[blocks - 1] = n;
}

void UpdateBlockEnds(const std::vector<int32_t>& boundaries, int n, int w, BlockLayout& L, int32_t* col_blk) {
    const int N = static_cast<int>(L.blk_end.size());
    if (N == 0) return;
    // Ends restart from nominal on every call, so a snap lasts only for the frame whose boundaries
    // caused it.
    for (int i = 0; i < N - 1; ++i) L.blk_end[i] = w * (i + 1);
    L.blk_end[N - 1] = n;
    std::fill(L.blk_seg.begin(), L.blk_seg.end(), 0);
    if (!boundaries.empty()) {
        std::vector<int32_t> nearest(L.blk_end);
        std::vector<int64_t> dist(N, INT32_MAX);
        for (int32_t p : boundaries) {
            // k is the block whose nominal end w(k + 1) lies nearest p: w 30 and p 95 give k 2,
            // end 90.
            const int k = (p - w / 2) / w;
            // A tie keeps the earlier, lower boundary, since only a strictly smaller distance
            // replaces it.
            if (k >= 0 && k < N && std::abs(p - L.blk_end[k]) < dist[k]) {
                dist[k] = std::abs(p - L.blk_end[k]);
                nearest[k] = p;
            }
        }
        for (int i = 0; i < N - 1; ++i) {
            const int lo = i * w + w / 2;
            const int e = nearest[i];
            // The end is clamped to within half a block of its nominal value, [75, 105] for i 2
            // and w 30; a block without a boundary keeps its nominal end, and the last block stays
            // at n.
            L.blk_end[i] = e < lo ? lo : std::min(w * (i + 2) - w / 2, e);
        }
        // Segment labels: the blocks up to the one that reaches boundary j carry label j; the run of
        // the last boundary, and the blocks after it, carry 0.
        const int B = static_cast<int>(boundaries.size());
        int cursor = 0;
        for (int j = 0; j < B && cursor < N; ++j) {
            while (cursor < N) {
                L.blk_seg[cursor] = (j == B - 1) ? 0 : j;
                const bool reached = L.blk_end[cursor] >= boundaries[j];
                ++cursor;
                if (reached) break;
            }
        }
    }
    // Centres from the ends, also in a frame without boundaries (the ends are then nominal again).
    for (int i = 0; i < N; ++i) {
        // The modulo turns an end equal to n into 0; nominal ends 30 and 60 give block 1 centre
        // 45, as Init does.
        const int prev = i == 0 ? 0 : L.blk_end[i - 1] % n;
        L.blk_center[i] = (prev + L.blk_end[i]) / 2;
    }
    if (col_blk) {
        int c = 0;
        for (int b = 0; b < N; ++b)
            for (; c < L.blk_end[b] && c < n; ++c) col_blk[c] = b;
        for (; c < n; ++c) col_blk[c] = N - 1;
    }
}

std::vector<ColumnRange> BlockColumnRanges(const std::vector<int32_t>& blk_end, int width, int calc_w) {
    const int N = static_cast<int>(blk_end.size());
    const float s = static_cast<float>(width) / static_cast<float>(calc_w);
    std::vector<ColumnRange> r(static_cast<size_t>(N));
    for (int b = 0; b < N; ++b) {
        // Each x0 reuses the previous block's scaled, truncated end, so the ranges abut: width
        // 3840 and calc_w 1920 turn end 95 into x1 190 and the next x0 190.
        r[b].x0 = b == 0 ? 0 : static_cast<int>(static_cast<float>(blk_end[b - 1]) * s);
        r[b].x1 = b == N - 1 ? width : std::min(width, static_cast<int>(static_cast<float>(blk_end[b]) * s));
    }
    return r;
}

void SmoothColumnGains(float* fwd00, float* fwd01, float* bwd00, float* bwd01, int width, int comps,
                       const std::vector<ColumnRange>& ranges, const std::vector<float>& rate_fwd,
                       const std::vector<float>& rate_bwd) {
    const int N = static_cast<int>(ranges.size());
    for (int b = 0; b < N; ++b) {
        const float r = rate_fwd[b];
        if (r < 0.f) continue;
        for (int x = ranges[b].x0; x < ranges[b].x1; ++x) {
            // Blocks run left to right, so column x - 1 is already smoothed when x reads it;
            // column 0 wraps to width - 1, which this pass has not reached yet.
            const int q = x == 0 ? width - 1 : x - 1;
            for (int k = 0; k < comps; ++k) {
                fwd00[comps * x + k] += (fwd00[comps * q + k] - fwd00[comps * x + k]) * r;
                fwd01[comps * x + k] += (fwd01[comps * q + k] - fwd01[comps * x + k]) * r;
            }
        }
    }
    for (int b = N - 1; b >= 0; --b) {
        const float r = rate_bwd[b];
        if (r < 0.f) continue;
        for (int x = ranges[b].x1 - 1; x >= ranges[b].x0; --x) {
            // Mirror of the forward pass: column x + 1 is already smoothed, and column width - 1
            // wraps to column 0.
            const int q = x == width - 1 ? 0 : x + 1;
            for (int k = 0; k < comps; ++k) {
                bwd00[comps * x + k] += (bwd00[comps * q + k] - bwd00[comps * x + k]) * r;
                bwd01[comps * x + k] += (bwd01[comps * q + k] - bwd01[comps * x + k]) * r;
            }
        }
    }
    for (int i = 0; i < comps * width; ++i) {
        // Only fwd receives the mean; bwd00 and bwd01 keep the backward pass.
        fwd00[i] = (fwd00[i] + bwd00[i]) * 0.5f;
        fwd01[i] = (fwd01[i] + bwd01[i]) * 0.5f;
    }
}

}  // namespace stitching_modules
