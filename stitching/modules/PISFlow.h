// PISFlow: dense optical flow between the two seam strips, and the warp that aligns them.
//
// Patch inverse search (Dense Inverse Search) on a two-level pyramid at a small, fixed flow
// resolution (30 rows; the width keeps the strip's aspect and tiles the patches exactly):
//   1. both strips are downsampled (halving chain + Gaussian blur) to flow size; their grey
//      values and alpha (validity) go into CPU-visible planes shared with the GPU;
//   2. per level, coarse to fine: Sobel derivatives (GPU), structure-tensor sums (rows on the
//      CPU, columns on the GPU), the patch search in both directions and the densification (CPU,
//      PISFlowCPU), then the flow is carried one level up (GPU, x2);
//   3. the level-0 flows are packed, smoothed over calls by a motion-guided moving average,
//      combined into one symmetric flow (fwd - bwd) / 2, box-filtered 5 x 5, and used to draw
//      both strips half-way toward each other at seam resolution.
// The CPU stages read GPU results after CommitWait on the shared context; everything after the
// last CPU stage stays encoded for the caller's commit.
#pragma once

#include <memory>
#include <vector>

#include "config/StitcherSharedContext.h"
#include "corevideo/CoreVideo.h"
#include "modules/PISFlowCPU.h"

class MPSImageBox;

namespace stitching_modules {

// A pixel buffer with a texture over the same memory (CPU and GPU share it).
struct SharedPlane {
    CVPixelBufferRef buffer = nullptr;
    MTL::TexturePtr texture;
    SharedPlane() = default;
    SharedPlane(const SharedPlane&) = delete;
    SharedPlane& operator=(const SharedPlane&) = delete;
    ~SharedPlane();
    uint8_t* bytes() const { return static_cast<uint8_t*>(CVPixelBufferGetBaseAddress(buffer)); }
    float* floats() const { return reinterpret_cast<float*>(bytes()); }
    int stride_bytes() const { return static_cast<int>(CVPixelBufferGetBytesPerRow(buffer)); }
    int stride_floats() const { return stride_bytes() / 4; }
};
using PlanePtr = std::unique_ptr<SharedPlane>;

// Sizes derived from the seam size (all in texels).
struct FlowGeometry {
    uint32_t flow_w = 0;
    uint32_t flow_h = 0;
    float flow_scale = 0.f;    // (seam.w / flow.w + seam.h / flow.h) / 2
    float flow_scale_x = 0.f;  // seam.w / flow.w
    float flow_scale_y = 0.f;  // seam.h / flow.h
    int downsample_steps = 0;  // entries of the halving chain
};
FlowGeometry ComputeFlowGeometry(uint32_t seam_w, uint32_t seam_h, int patch_size, int patch_stride, int pyramid_depth);
// True when every pyramid level is at least one patch in each direction and the flow fits a
// texture.
bool FlowGeometryUsable(const FlowGeometry& g, int patch_size, int pyramid_depth);

class PISFlow {
public:
    PISFlow(std::shared_ptr<StitcherSharedContext> context, int patch_size, int patch_stride, int iter_budget,
            int pyramid_depth, const MTL::TexturePtr& mask_l, const MTL::TexturePtr& mask_r);
    ~PISFlow();
    PISFlow(const PISFlow&) = delete;
    PISFlow& operator=(const PISFlow&) = delete;

    // Flow between the strips and the warp of both into the outputs (left encoded for the caller).
    void calcBidirection(const MTL::TexturePtr& img_l, const MTL::TexturePtr& img_r,
                         const MTL::TexturePtr& warped_bgra_l, const MTL::TexturePtr& warped_bgra_r, bool alpha);

    // Operations kept for experiments; the stitch does not use them.
    void KalmanInit();
    void KalmanFilter();
    void FlowStatistics();
    void makeBorder(const MTL::TexturePtr& src, const MTL::TexturePtr& dst, uint32_t border);
    void deBorder(const MTL::TexturePtr& src, const MTL::TexturePtr& dst, uint32_t border);
    void ImageFlowWarp(const MTL::TexturePtr& a, const MTL::TexturePtr& b, const MTL::TexturePtr& c,
                       const MTL::TexturePtr& d, bool flag);
    void meanFilterMPS(const MTL::TexturePtr& src, const MTL::TexturePtr& dst, int, int);
    void updateMasks(const MTL::TexturePtr& mask_l, const MTL::TexturePtr& mask_r);

    // Read access for diagnostics and tests.
    const MTL::TexturePtr& flowSmooth() const { return _flow_smooth; }
    const MTL::TexturePtr& flowForward() const { return _flow_fwd; }
    const MTL::TexturePtr& flowBackward() const { return _flow_bwd; }
    const MTL::TexturePtr& prevFlowForward() const { return _prev_flow_fwd; }
    const MTL::TexturePtr& prevSmallLeft() const { return _prev_small_l; }
    const MTL::TexturePtr& smallLeft() const { return _small_l; }
    const SharedPlane& maskPlane(bool left, int level) const {
        return left ? *_mask_pyr_l[level] : *_mask_pyr_r[level];
    }
    const SharedPlane& grayPlane(bool left, int level) const {
        return left ? *_gray_pyr_l[level] : *_gray_pyr_r[level];
    }
    const SharedPlane& flowPlane(bool fwd, bool v, int level) const;
    size_t downsampleSteps() const { return _downsample_l.size(); }
    bool isFirstFrame() const { return _is_first_frame; }

private:
    void InitComputeState();
    void prepareBuffers(const MTL::TexturePtr& mask_l, const MTL::TexturePtr& mask_r);
    void prepareDownsampleBuffers();
    PlanePtr NewPlane(int w, int h, bool float_plane);
    MTL::TexturePtr NewTexture(MTL::PixelFormat f, uint32_t w, uint32_t h);

    void antiAliasingDownsample(const MTL::TexturePtr& img_l, const MTL::TexturePtr& img_r);
    void cvtGrayAlphaWithBorder(const MTL::TexturePtr& src, const MTL::TexturePtr& gray, const MTL::TexturePtr& mask);
    void cvtGrayWithBorder(const MTL::TexturePtr& src, const MTL::TexturePtr& gray);
    void grayMakeBorder(const MTL::TexturePtr& src, const MTL::TexturePtr& dst);
    void prepareGradient();
    void CalcPyramidFlow();
    void precomputeStructureTensorHorCPU(const SharedPlane& gx, const SharedPlane& gy);
    void precomputeStructureTensorVer(const std::vector<PlanePtr>& stats);
    void calcSinglePyramid(bool forward, int l);
    void mergeFlow();
    void prepareMotion();
    void EMAFilter();
    void linerAddTextures(const MTL::TexturePtr& a, const MTL::TexturePtr& b, const MTL::TexturePtr& out, float wa,
                          float wb);
    void upsampleFlowWithImgWarp(const MTL::TexturePtr& flow, float scale_x, float scale_y,
                                 const MTL::TexturePtr& img_l, const MTL::TexturePtr& img_r,
                                 const MTL::TexturePtr& warped_bgra_l, const MTL::TexturePtr& warped_bgra_r);
    void Dispatch2D(const MTL::ComputePipelineStatePtr& state, std::initializer_list<MTL::TexturePtr> textures,
                    MTL::UInteger w, MTL::UInteger h, MTL::UInteger tw, MTL::UInteger th, const void* bytes0 = nullptr,
                    size_t len0 = 0, const void* bytes1 = nullptr, size_t len1 = 0);

    std::shared_ptr<StitcherSharedContext> _context;
    int _pyramid_depth;
    int _patch_size;
    int _patch_stride;
    int _iter_budget;
    int _border = 0;
    int _fwd_sign = -1;
    int _bwd_sign = 1;
    float _cost_eps = 1e-4f;
    float _improve_eps = 1e-5f;
    bool _is_first_frame = true;
    PisSettings _settings;
    PisLevel _level;  // level being searched (_level_index, _level_w, _level_h, _patch_cols, _patch_rows)

    std::vector<PlanePtr> _gray_pyr_l, _gray_pyr_r, _mask_pyr_l, _mask_pyr_r;
    std::vector<PlanePtr> _flow_fwd_u, _flow_fwd_v, _flow_bwd_u, _flow_bwd_v;
    std::vector<PlanePtr> _grad_x_l, _grad_y_l, _grad_x_r, _grad_y_r;
    PlanePtr _patch_fwd_u, _patch_fwd_v, _patch_bwd_u, _patch_bwd_v;
    std::vector<PlanePtr> _patch_stats_l, _patch_stats_r;  // sum_ix, sum_iy, sum_ixx, sum_iyy, sum_ixy
    std::vector<PlanePtr> _row_stats;                      // sum_ixx, sum_iyy, sum_ixy, sum_ix, sum_iy

    std::vector<MTL::TexturePtr> _downsample_l, _downsample_r;
    MTL::TexturePtr _small_l, _small_r, _prev_small_l, _prev_small_r;
    MTL::TexturePtr _flow_mask_l, _flow_mask_r, _motion_l, _motion_r;
    MTL::TexturePtr _flow_fwd, _flow_bwd, _prev_flow_fwd, _prev_flow_bwd, _flow_sym, _flow_smooth;
    MTL::TexturePtr _warp_tmp_l, _warp_tmp_r;
    MTL::BufferPtr _flow_stat_buffer;
    std::unique_ptr<MPSImageBox> _mean_filter;

    MTL::ComputePipelineStatePtr _prepare_motion_state, _ema_state, _st_hor_state, _st_ver_state, _cvt_gray_state,
        _cvt_gray_alpha_state, _gray_border_state, _make_border_state, _merge_state, _deborder_state, _warp_state,
        _stat_warp_state, _kalman_init_state, _kalman_state, _stat_state, _liner_add_state, _sobel_pair_state,
        _rescale4_state;
    MTL::RenderPipelineStatePtr _flow_warp_state;
};

}  // namespace stitching_modules
