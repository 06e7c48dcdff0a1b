// One level of one patch-search direction with every plane owned here (grey pictures from two
// functions, masks, Sobel derivatives, row and patch sums, patch grid, initial flow), for the
// tests of the CPU search and the benchmark of its stages.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

#include "modules/PISFlowCPU.h"

namespace pis_test {

using namespace stitching_modules;

// Clamps to [0, 255] and then rounds to the nearest integer, halves away from zero: 127.5 gives
// 128, 300 gives 255 and -3 gives 0.
inline uint8_t ToByte(double v) { return static_cast<uint8_t>(std::lround(std::clamp(v, 0.0, 255.0))); }

// Unnormalised 3 x 3 Sobel of grey values, edges clamped (the convention of the GPU kernels).
inline void Sobel(const std::vector<uint8_t>& g, int w, int h, std::vector<float>& gx, std::vector<float>& gy) {
    gx.assign(static_cast<size_t>(w) * h, 0.f);
    gy.assign(static_cast<size_t>(w) * h, 0.f);
    auto at = [&](int x, int y) {
        x = std::clamp(x, 0, w - 1);
        y = std::clamp(y, 0, h - 1);
        return static_cast<float>(g[static_cast<size_t>(y) * w + x]);
    };
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Right column minus left column, weighted 1, 2, 1 and not divided. A ramp rising one
            // grey per pixel gives 8 inside, but 4 at x = 0, because the clamped left column reads
            // the edge pixel itself.
            gx[y * w + x] = (at(x + 1, y - 1) + 2 * at(x + 1, y) + at(x + 1, y + 1)) -
                            (at(x - 1, y - 1) + 2 * at(x - 1, y) + at(x - 1, y + 1));
            gy[y * w + x] = (at(x - 1, y + 1) + 2 * at(x, y + 1) + at(x + 1, y + 1)) -
                            (at(x - 1, y - 1) + 2 * at(x, y - 1) + at(x + 1, y - 1));
        }
}

// One level of one search direction, with every plane owned here.
struct Level {
    PisSettings s;
    PisLevel lv;
    int w, h, gw, gh;
    std::vector<uint8_t> tmpl, tgt, tmask, gmask;
    std::vector<float> gx, gy, init_u, init_v, pu, pv;
    // rs holds one value per patch column for each pixel row (gw x h). ps holds one value per
    // patch (gw x gh), and both share the row stride gw.
    std::vector<float> rs[5], ps[5];

    Level(int w_, int h_, int level_index, const std::function<double(int, int)>& ft,
          const std::function<double(int, int)>& fg)
        : w(w_), h(h_) {
        lv = MakePisLevel(s, level_index, w, h);
        // gw and gh come from the patch stride alone, so the grid planes can be wider or taller
        // than lv's patch_cols and patch_rows.
        gw = w / s.patch_stride;
        gh = h / s.patch_stride;
        tmpl.resize(static_cast<size_t>(w) * h);
        tgt.resize(tmpl.size());
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                tmpl[y * w + x] = ToByte(ft(x, y));
                tgt[y * w + x] = ToByte(fg(x, y));
            }
        tmask.assign(tmpl.size(), 255);
        gmask.assign(tmpl.size(), 255);
        init_u.assign(tmpl.size(), 0.f);
        init_v.assign(tmpl.size(), 0.f);
        pu.assign(static_cast<size_t>(gw) * gh, 0.f);
        pv.assign(pu.size(), 0.f);
        // All the planes are sized before Stats runs, because Stats writes through their data
        // pointers.
        for (auto& r : rs) r.assign(static_cast<size_t>(gw) * h, 0.f);
        for (auto& p : ps) p.assign(pu.size(), 0.f);
        Stats();
    }
    // Derivatives and sums are taken from tmpl only. A test that changes tmpl after construction
    // must call this again, or the gradients and sums will no longer match the picture.
    void Stats() {
        Sobel(tmpl, w, h, gx, gy);
        RowStatsPlanes rows{rs[0].data(), rs[1].data(), rs[2].data(), rs[3].data(), rs[4].data(), gw};
        // The row pass must run first: the vertical pass reads the rows it filled and sums them
        // into whole patches.
        PrecomputeStructureTensorHorCPU(s, lv, gx.data(), gy.data(), w, rows);
        PatchStatsPlanes out{ps[0].data(), ps[1].data(), ps[2].data(), ps[3].data(), ps[4].data(), gw};
        PrecomputeStructureTensorVerCPU(s, lv, rows, out);
    }
    // Every pointer refers to this Level's vectors. They stay valid only while the Level lives and
    // none of its vectors is resized.
    PisPlanes Planes(int sigma) {
        PisPlanes p;
        p.tmpl_gray = tmpl.data();
        p.tgt_gray = tgt.data();
        p.tmpl_mask = tmask.data();
        p.tgt_mask = gmask.data();
        p.gray_stride = w;
        p.grad_x = gx.data();
        p.grad_y = gy.data();
        p.grad_stride = w;
        p.sum_ix = ps[0].data();
        p.sum_iy = ps[1].data();
        p.sum_ixx = ps[2].data();
        p.sum_iyy = ps[3].data();
        p.sum_ixy = ps[4].data();
        p.patch_u = pu.data();
        p.patch_v = pv.data();
        p.grid_stride = gw;
        p.init_u = init_u.data();
        p.init_v = init_v.data();
        p.flow_stride = w;
        p.sigma = sigma;
        return p;
    }
    bool Eval(int row, int col, float u, float v, float& cost, float& ogx, float& ogy, StitchRect& tr, StitchRect& gr,
              bool masks = true) {
        const size_t idx = static_cast<size_t>(row) * gw + col;
        // The patch's Ix and Iy sums come from ps[0] and ps[1] at its grid index. Both pictures
        // and derivatives use the row stride w, and masks = false passes null masks.
        return COMPUTE_PATCH_MEAN_NORM(ogx, ogy, cost, tmpl.data(), tgt.data(), gx.data(), gy.data(), ps[0][idx],
                                       ps[1][idx], row, col, u, v, lv.patch_cols, lv.patch_rows, h, w, s.patch_size,
                                       s.patch_stride, 2, w, w, tr, gr, 1.0f, masks ? tmask.data() : nullptr,
                                       masks ? gmask.data() : nullptr);
    }
};

}  // namespace pis_test
