// PISFlow: set-up of the flow's planes, textures and pipelines, the coarse-to-fine driver, and
// the GPU tail (merge, temporal filter, symmetric flow, smoothing, warp). See PISFlow.h.
#include "modules/PISFlow.h"

#include <cmath>
#include <cstdio>

#include "config/SWAssert.h"
#include "imgproc.h"
#include "mps/MPS.h"

namespace stitching_modules {

using stitching_details::MakeComputeState;
using stitching_details::MakeRenderState;

// Drops the texture before releasing the pixel buffer, because the texture was made over that
// buffer's memory; a plane with a null buffer only drops its texture.
SharedPlane::~SharedPlane() {
    texture.reset();
    if (buffer) CVPixelBufferRelease(buffer);
}

// Picks the flow resolution for a seam. flow_h is 30 rows for a one-level pyramid and 60
// otherwise. flow_w follows the seam's aspect ratio, rounded up to one patch P plus an even number
// of strides S. Example: seam 1920 x 256, depth 2, P 8, S 4 gives q = 450 and c = ceil(442 / 4) =
// 111, rounded to 112 strides, so flow_w = 112 * 4 + 8 = 456. The scales are 4.21 and 4.27, with a
// mean of 4.24.
FlowGeometry ComputeFlowGeometry(uint32_t seam_w, uint32_t seam_h, int P, int S, int pyramid_depth) {
    FlowGeometry g;
    g.flow_h = pyramid_depth == 1 ? 30u : 60u;
    const float q = static_cast<float>(seam_w * g.flow_h) / static_cast<float>(seam_h);
    const int c = static_cast<int>(std::ceil((q - static_cast<float>(P)) / static_cast<float>(S)));
    const float w = std::ceil(static_cast<float>(c) * 0.5f) * static_cast<float>(2 * S) + static_cast<float>(P);
    // A width that is not positive gives flow_w 0 and leaves the three scales at their defaults.
    g.flow_w = w > 0.f ? static_cast<uint32_t>(w) : 0u;
    if (g.flow_w > 0) {
        g.flow_scale_x = static_cast<float>(seam_w) / static_cast<float>(g.flow_w);
        g.flow_scale_y = static_cast<float>(seam_h) / static_cast<float>(g.flow_h);
        g.flow_scale = (g.flow_scale_x + g.flow_scale_y) * 0.5f;
    }
    // Counts the halvings of the seam before the final blur: none unless half the seam height is
    // at least 4 flow heights, else enough to bring seam_h >> n to at most 4 flow heights. Seam
    // height 1024 with flow_h 60 gives 8.5, 4.3, then 2.1, so three steps; seam height 256 needs
    // none.
    const uint32_t h2 = seam_h >> 1;
    if (static_cast<double>(h2) / g.flow_h >= 4.0) {
        int n = 1;
        while (static_cast<double>(seam_h >> n) / g.flow_h > 4.0) ++n;
        g.downsample_steps = n;
    }
    return g;
}

// Depth must lie in 0 to 8, width must be at most 16384, and the coarsest level (each level
// halves) must still be at least one patch wide and tall. A 456 x 60 flow with P 8 passes at depth
// 2 (114 x 15) but fails at depth 3 (57 x 7).
bool FlowGeometryUsable(const FlowGeometry& g, int P, int pyramid_depth) {
    if (pyramid_depth < 0 || pyramid_depth > 8) return false;
    return g.flow_w <= 16384u && static_cast<int>(g.flow_w >> pyramid_depth) >= P &&
           static_cast<int>(g.flow_h >> pyramid_depth) >= P;
}

// Order matters. The geometry reaches the shared context before prepareBuffers, which sizes every
// plane from _context->flow. The pipelines are built before that because prepareBuffers already
// dispatches the border shader for the masks.
PISFlow::PISFlow(std::shared_ptr<StitcherSharedContext> context, int patch_size, int patch_stride, int iter_budget,
                 int pyramid_depth, const MTL::TexturePtr& mask_l, const MTL::TexturePtr& mask_r)
    : _context(std::move(context)),
      _pyramid_depth(pyramid_depth),
      _patch_size(patch_size),
      _patch_stride(patch_stride),
      _iter_budget(iter_budget) {
    const FlowGeometry g =
        ComputeFlowGeometry(_context->seam.w, _context->seam.h, _patch_size, _patch_stride, _pyramid_depth);
    // Every level must hold at least one patch: a narrower seam would index outside its planes.
    SW_ASSERT(
        _patch_size > 0 && _patch_stride > 0 && FlowGeometryUsable(g, _patch_size, _pyramid_depth), "PISFlow", 131,
        "(_context->flow.w >> _pyramid_depth) >= _patch_size && (_context->flow.h >> _pyramid_depth) >= _patch_size");
    _context->flow.h = g.flow_h;
    _context->flow.w = g.flow_w;
    _context->flow_scale = g.flow_scale;
    _context->flow_scale_x = g.flow_scale_x;
    _context->flow_scale_y = g.flow_scale_y;

    // The CPU passes receive their sizes and thresholds through _settings.
    _settings.patch_size = _patch_size;
    _settings.patch_stride = _patch_stride;
    _settings.iter_budget = _iter_budget;
    _settings.pyramid_depth = _pyramid_depth;
    _settings.cost_eps = _cost_eps;
    _settings.improve_eps = _improve_eps;

    InitComputeState();
    prepareBuffers(mask_l, mask_r);
    prepareDownsampleBuffers();
}

PISFlow::~PISFlow() = default;

void PISFlow::InitComputeState() {
    const auto& dev = _context->mtl_device;
    const auto& lib = _context->mtl_library;
    _prepare_motion_state = MakeComputeState(dev, lib, "prepareMotionShader");
    _ema_state = MakeComputeState(dev, lib, "EMAMotionFilterShader");
    _st_hor_state = MakeComputeState(dev, lib, "precomputeStructureTensorHorShader");
    _st_ver_state = MakeComputeState(dev, lib, "precomputeStructureTensorVerShader");
    _cvt_gray_state = MakeComputeState(dev, lib, "CvtGrayWithXBorder");
    _cvt_gray_alpha_state = MakeComputeState(dev, lib, "CvtGrayAlphaWithXBorder");
    _gray_border_state = MakeComputeState(dev, lib, "GrayMakeXBorder");
    _make_border_state = MakeComputeState(dev, lib, "MakeXBorder");
    _merge_state = MakeComputeState(dev, lib, "MergeFlowShader");
    _deborder_state = MakeComputeState(dev, lib, "DeborderFlowShader");
    _warp_state = MakeComputeState(dev, lib, "RGBAFlowWarpShader");
    _stat_warp_state = MakeComputeState(dev, lib, "RGBAFlowStatWarpShader");
    _kalman_init_state = MakeComputeState(dev, lib, "KalmanPriorVarInit");
    _kalman_state = MakeComputeState(dev, lib, "KalmanFlowFilter");
    _stat_state = MakeComputeState(dev, lib, "StatFlowInfoShader");
    _liner_add_state = MakeComputeState(dev, lib, "linerAddtextures");
    _sobel_pair_state = MakeComputeState(dev, lib, "sobelPairShader");
    _rescale4_state = MakeComputeState(dev, lib, "ResizeRescale4Shader");
    _flow_warp_state = MakeRenderState(dev, lib, "MeshVertexShader", "FlowResizeWithRGBAWarpFragment",
                                       _context->mtl_pixel_format, _context->mtl_pixel_format);
    // 5 x 5 box mean that calcBidirection uses to smooth the symmetric flow.
    _mean_filter = std::make_unique<MPSImageBox>(dev, 5, 5);
    // Edges take the nearest texel: counting outside texels as zero would pull the flow of the
    // strip's first and last two rows toward zero.
    _mean_filter->setEdgeMode(MPSImageEdgeModeClamp);
}

// One-channel plane whose Metal texture lies over the CVPixelBuffer's memory, so GPU passes and
// the CPU search (after locking the buffer) work on the same data without copies. Grey and masks
// use 8 bits, all other planes 32-bit float; a failed allocation stops at the assertion.
PlanePtr PISFlow::NewPlane(int w, int h, bool float_plane) {
    auto p = std::make_unique<SharedPlane>();
    p->buffer = stitching_utils::setupPixelBufferRef(
        w, h, float_plane ? kCVPixelFormatType_OneComponent32Float : kCVPixelFormatType_OneComponent8);
    p->texture = stitching_utils::TextureOverPixelBuffer(_context->mtl_device, p->buffer);
    SW_ASSERT(p->buffer != nullptr && p->texture != nullptr, "PISFlow", 250, "pixel_buffer != nil && texture != nil");
    return p;
}

// GPU texture allowed as shader input, shader output and render target; asserts on failure.
MTL::TexturePtr PISFlow::NewTexture(MTL::PixelFormat f, uint32_t w, uint32_t h) {
    MTL::TextureDescriptor desc = MTL::TextureDescriptor::texture2DDescriptor(f, w, h, false);
    desc.setUsage(MTL::TextureUsageShaderRead | MTL::TextureUsageShaderWrite | MTL::TextureUsageRenderTarget);
    MTL::TexturePtr t = _context->mtl_device->newTextureWithDescriptor(desc);
    SW_ASSERT(t != nullptr, "PISFlow", 260, "texture != nil");
    return t;
}

// At level 0 the grey and mask planes are _border texels wider than the flow textures (fw = w -
// _border), and the shader receives half of that; the grid covers dst.
void PISFlow::grayMakeBorder(const MTL::TexturePtr& src, const MTL::TexturePtr& dst) {
    const int32_t half = _border / 2;
    Dispatch2D(_gray_border_state, {src, dst}, dst->width(), dst->height(), 8, 4, &half, sizeof(half));
}

// Allocates one plane set per pyramid level, each level halving the flow size (456 x 60, 228 x 30,
// 114 x 15). Patch grids, statistics and flow-size textures exist once, at level-0 size, and
// coarser levels reuse them with their own patch counts from _level. Level 0's mask is the
// caller's mask resized and bordered, and every coarser mask is resized from it, so l == 0 must
// run first.
void PISFlow::prepareBuffers(const MTL::TexturePtr& mask_l, const MTL::TexturePtr& mask_r) {
    const int levels = _pyramid_depth + 1;
    for (auto* v : {&_gray_pyr_l, &_gray_pyr_r, &_mask_pyr_l, &_mask_pyr_r, &_flow_fwd_u, &_flow_fwd_v, &_flow_bwd_u,
                    &_flow_bwd_v, &_grad_x_l, &_grad_y_l, &_grad_x_r, &_grad_y_r})
        v->resize(levels);
    const uint32_t sw = _context->seam.w, sh = _context->seam.h;
    _warp_tmp_l = NewTexture(MTL::PixelFormatRGBA32Float, sw, sh);
    _warp_tmp_r = NewTexture(MTL::PixelFormatRGBA32Float, sw, sh);
    const int S = _patch_stride;
    for (int l = 0; l < levels; ++l) {
        const int w = static_cast<int>(_context->flow.w >> l), h = static_cast<int>(_context->flow.h >> l);
        _gray_pyr_l[l] = NewPlane(w, h, false);
        _gray_pyr_r[l] = NewPlane(w, h, false);
        _mask_pyr_l[l] = NewPlane(w, h, false);
        _mask_pyr_r[l] = NewPlane(w, h, false);
        _flow_fwd_u[l] = NewPlane(w, h, true);
        _flow_fwd_v[l] = NewPlane(w, h, true);
        _flow_bwd_u[l] = NewPlane(w, h, true);
        _flow_bwd_v[l] = NewPlane(w, h, true);
        _grad_x_l[l] = NewPlane(w, h, true);
        _grad_y_l[l] = NewPlane(w, h, true);
        _grad_x_r[l] = NewPlane(w, h, true);
        _grad_y_r[l] = NewPlane(w, h, true);
        if (l == 0) {
            // One grid cell per stride; integer division drops a partial stride, e.g. 456 / 4 =
            // 114.
            const int gw = w / S, gh = h / S;
            _patch_fwd_u = NewPlane(gw, gh, true);
            _patch_fwd_v = NewPlane(gw, gh, true);
            _patch_bwd_u = NewPlane(gw, gh, true);
            _patch_bwd_v = NewPlane(gw, gh, true);
            // Five statistics per strip, read by calcSinglePyramid as sum_ix, sum_iy, sum_ixx,
            // sum_iyy, sum_ixy. _row_stats is one set shared by both strips, one row per image
            // row.
            for (int k = 0; k < 5; ++k) {
                _patch_stats_l.push_back(NewPlane(gw, gh, true));
                _patch_stats_r.push_back(NewPlane(gw, gh, true));
                _row_stats.push_back(NewPlane(gw, h, true));
            }
            // The flow-size textures leave out the border columns of the level-0 planes.
            const uint32_t fw = static_cast<uint32_t>(w - _border), fh = static_cast<uint32_t>(h);
            _prev_flow_fwd = NewTexture(MTL::PixelFormatRGBA32Float, fw, fh);
            _prev_flow_bwd = NewTexture(MTL::PixelFormatRGBA32Float, fw, fh);
            _flow_fwd = NewTexture(MTL::PixelFormatRGBA32Float, fw, fh);
            _flow_bwd = NewTexture(MTL::PixelFormatRGBA32Float, fw, fh);
            _flow_smooth = NewTexture(MTL::PixelFormatRGBA32Float, fw, fh);
            _flow_sym = NewTexture(MTL::PixelFormatRGBA32Float, fw, fh);
            // One float per flow column, written by FlowStatistics.
            _flow_stat_buffer = _context->mtl_device->newBufferWithLength(fw * sizeof(float));
            _flow_mask_l = NewTexture(MTL::PixelFormatR8Unorm, fw, fh);
            _flow_mask_r = NewTexture(MTL::PixelFormatR8Unorm, fw, fh);
            // _small and _prev_small hold the current and previous blurred strips that the motion
            // pass compares.
            _prev_small_l = NewTexture(_context->mtl_pixel_format, fw, fh);
            _prev_small_r = NewTexture(_context->mtl_pixel_format, fw, fh);
            _small_l = NewTexture(_context->mtl_pixel_format, fw, fh);
            _small_r = NewTexture(_context->mtl_pixel_format, fw, fh);
            _motion_l = NewTexture(MTL::PixelFormatR32Float, fw, fh);
            _motion_r = NewTexture(MTL::PixelFormatR32Float, fw, fh);
            stitching_utils::ResizeTexture(mask_l, _flow_mask_l, _context);
            stitching_utils::ResizeTexture(mask_r, _flow_mask_r, _context);
            grayMakeBorder(_flow_mask_l, _mask_pyr_l[0]->texture);
            grayMakeBorder(_flow_mask_r, _mask_pyr_r[0]->texture);
        } else {
            stitching_utils::ResizeTexture(_mask_pyr_l[0]->texture, _mask_pyr_l[l]->texture, _context);
            stitching_utils::ResizeTexture(_mask_pyr_r[0]->texture, _mask_pyr_r[l]->texture, _context);
        }
    }
}

// Recomputes the geometry from the constructor's inputs, so the step count matches. Step i holds
// the seam at 1 / 2^(i + 1) size, e.g. 960 x 512, 480 x 256 and 240 x 128 for a 1920 x 1024 seam.
void PISFlow::prepareDownsampleBuffers() {
    const FlowGeometry g =
        ComputeFlowGeometry(_context->seam.w, _context->seam.h, _patch_size, _patch_stride, _pyramid_depth);
    for (int i = 0; i < g.downsample_steps; ++i) {
        const uint32_t w = _context->seam.w >> (i + 1), h = _context->seam.h >> (i + 1);
        _downsample_l.push_back(NewTexture(_context->mtl_pixel_format, w, h));
        _downsample_r.push_back(NewTexture(_context->mtl_pixel_format, w, h));
    }
}

// fwd picks the direction and v the vertical component; level is not checked and must lie in 0 to
// the pyramid depth.
const SharedPlane& PISFlow::flowPlane(bool fwd, bool v, int level) const {
    if (fwd) return v ? *_flow_fwd_v[level] : *_flow_fwd_u[level];
    return v ? *_flow_bwd_v[level] : *_flow_bwd_u[level];
}

// Shared compute dispatch. Textures are bound in list order from slot 0, and optional constants go
// to byte slots 0 and 1, where a null pointer skips the slot. The grid is w x h in tw x th groups;
// a missing encoder skips the pass silently.
void PISFlow::Dispatch2D(const MTL::ComputePipelineStatePtr& state, std::initializer_list<MTL::TexturePtr> textures,
                         MTL::UInteger w, MTL::UInteger h, MTL::UInteger tw, MTL::UInteger th, const void* bytes0,
                         size_t len0, const void* bytes1, size_t len1) {
    MTL::ComputeCommandEncoderPtr enc = _context->GetComputeCommandEncoder();
    if (!enc) return;
    enc->setComputePipelineState(state);
    MTL::UInteger i = 0;
    for (const auto& t : textures) enc->setTexture(t, i++);
    if (bytes0) enc->setBytes(bytes0, len0, 0);
    if (bytes1) enc->setBytes(bytes1, len1, 1);
    enc->dispatchThreads(MTL::Size::Make(w, h, 1), MTL::Size::Make(tw, th, 1));
    enc->endEncoding();
}

// ---------------------------------------------------------------------------------------------
// calcBidirection

void PISFlow::calcBidirection(const MTL::TexturePtr& img_l, const MTL::TexturePtr& img_r,
                              const MTL::TexturePtr& warped_bgra_l, const MTL::TexturePtr& warped_bgra_r, bool alpha) {
    // Per frame, both strips must be seam-sized and alike. The frame is blurred and shrunk to flow
    // size, turned into grey (plus masks when alpha is set) with borders, and given gradients.
    // Coarse-to-fine flow then runs on CPU and GPU, is merged into two textures and temporally
    // filtered, and the smoothed symmetric flow warps both full-size strips.
    SW_ASSERT(img_l && img_r && img_l->width() == _context->seam.w && img_l->height() == _context->seam.h &&
                  img_l->width() == img_r->width() && img_l->height() == img_r->height(),
              "PISFlow", 2569,
              "img_l.width == _context->seam.w && img_l.height == _context->seam.h && img_l.width == img_r.width && "
              "img_l.height == img_r.height");
    antiAliasingDownsample(img_l, img_r);
    // With alpha, this frame's masks come from the images and overwrite those from the constructor
    // or updateMasks; coarser masks are resized again from level 0.
    if (alpha) {
        cvtGrayAlphaWithBorder(_small_l, _gray_pyr_l[0]->texture, _mask_pyr_l[0]->texture);
        cvtGrayAlphaWithBorder(_small_r, _gray_pyr_r[0]->texture, _mask_pyr_r[0]->texture);
        for (int l = 1; l <= _pyramid_depth; ++l) {
            stitching_utils::ResizeTexture(_mask_pyr_l[0]->texture, _mask_pyr_l[l]->texture, _context);
            stitching_utils::ResizeTexture(_mask_pyr_r[0]->texture, _mask_pyr_r[l]->texture, _context);
        }
    } else {
        cvtGrayWithBorder(_small_l, _gray_pyr_l[0]->texture);
        cvtGrayWithBorder(_small_r, _gray_pyr_r[0]->texture);
    }
    prepareGradient();
    CalcPyramidFlow();
    mergeFlow();
    // The first call has no previous strips or flow, so the motion and temporal passes start with
    // the second call.
    if (_is_first_frame) {
        _is_first_frame = false;
    } else {
        prepareMotion();
        EMAFilter();
    }
    // The filtered state of this call is what the next call smooths toward.
    stitching_utils::CopyTo(_small_l, _prev_small_l, _context);
    stitching_utils::CopyTo(_small_r, _prev_small_r, _context);
    stitching_utils::CopyTo(_flow_fwd, _prev_flow_fwd, _context);
    stitching_utils::CopyTo(_flow_bwd, _prev_flow_bwd, _context);
    // Weights 0.5 and -0.5 combine forward and backward flow into one symmetric field, which the 5
    // x 5 box mean then smooths.
    linerAddTextures(_flow_fwd, _flow_bwd, _flow_sym, 0.5f, -0.5f);
    _mean_filter->encodeToCommandBuffer(_context->mtl_cmd_buffer, _flow_sym, _flow_smooth);
    // Flow-to-seam scale per axis, e.g. 4.21 x 4.27 for a 456 x 60 flow of a 1920 x 256 seam.
    upsampleFlowWithImgWarp(_flow_smooth, _context->flow_scale_x, _context->flow_scale_y, img_l, img_r, warped_bgra_l,
                            warped_bgra_r);
}

// Halves the strips one step at a time, each from the previous step, then blurs the smallest pair
// into _small_l and _small_r. With no steps, the blur starts from the seam-sized input.
void PISFlow::antiAliasingDownsample(const MTL::TexturePtr& img_l, const MTL::TexturePtr& img_r) {
    if (!_downsample_l.empty()) {
        stitching_utils::ResizeTexture(img_l, _downsample_l[0], _context);
        stitching_utils::ResizeTexture(img_r, _downsample_r[0], _context);
        for (size_t i = 1; i < _downsample_l.size(); ++i) {
            stitching_utils::ResizeTexture(_downsample_l[i - 1], _downsample_l[i], _context);
            stitching_utils::ResizeTexture(_downsample_r[i - 1], _downsample_r[i], _context);
        }
        stitching_utils::GaussianBlurTexturePair(_downsample_l.back(), _downsample_r.back(), _small_l, _small_r,
                                                 _context);
    } else {
        stitching_utils::GaussianBlurTexturePair(img_l, img_r, _small_l, _small_r, _context);
    }
}

void PISFlow::cvtGrayAlphaWithBorder(const MTL::TexturePtr& src, const MTL::TexturePtr& gray,
                                     const MTL::TexturePtr& mask) {
    const int32_t half = _border / 2;
    Dispatch2D(_cvt_gray_alpha_state, {src, gray, mask}, gray->width(), gray->height(), 8, 4, &half, sizeof(half));
}

void PISFlow::cvtGrayWithBorder(const MTL::TexturePtr& src, const MTL::TexturePtr& gray) {
    const int32_t half = _border / 2;
    Dispatch2D(_cvt_gray_state, {src, gray}, gray->width(), gray->height(), 8, 4, &half, sizeof(half));
}

// Level 0 grey comes from the conversion. Each coarser grey level is resized straight from level
// 0, not from the level above, and then both strips get their x and y derivatives.
void PISFlow::prepareGradient() {
    for (int l = 0; l <= _pyramid_depth; ++l) {
        if (l >= 1) {
            stitching_utils::ResizeTexture(_gray_pyr_l[0]->texture, _gray_pyr_l[l]->texture, _context);
            stitching_utils::ResizeTexture(_gray_pyr_r[0]->texture, _gray_pyr_r[l]->texture, _context);
        }
        // Both derivatives of both strips in one dispatch.
        const auto& g = _gray_pyr_l[l]->texture;
        Dispatch2D(_sobel_pair_state,
                   {g, _gray_pyr_r[l]->texture, _grad_x_l[l]->texture, _grad_y_l[l]->texture, _grad_x_r[l]->texture,
                    _grad_y_r[l]->texture},
                   g->width(), g->height(), 8, 4);
    }
}

// CommitWait comes first so the GPU has finished the gradients and any earlier pass over the row
// statistics before the CPU touches them. Gradients are locked read-only and the five row planes
// read-write; all five use the first row plane's stride.
void PISFlow::precomputeStructureTensorHorCPU(const SharedPlane& gx, const SharedPlane& gy) {
    _context->CommitWait();
    CVPixelBufferLockBaseAddress(gx.buffer, kCVPixelBufferLock_ReadOnly);
    CVPixelBufferLockBaseAddress(gy.buffer, kCVPixelBufferLock_ReadOnly);
    for (auto& p : _row_stats) CVPixelBufferLockBaseAddress(p->buffer, 0);
    RowStatsPlanes out{_row_stats[0]->floats(), _row_stats[1]->floats(), _row_stats[2]->floats(),
                       _row_stats[3]->floats(), _row_stats[4]->floats(), _row_stats[0]->stride_floats()};
    PrecomputeStructureTensorHorCPU(_settings, _level, gx.floats(), gy.floats(), gx.stride_floats(), out);
    for (auto& p : _row_stats) CVPixelBufferUnlockBaseAddress(p->buffer, 0);
    CVPixelBufferUnlockBaseAddress(gy.buffer, kCVPixelBufferLock_ReadOnly);
    CVPixelBufferUnlockBaseAddress(gx.buffer, kCVPixelBufferLock_ReadOnly);
}

// One thread per patch column sums the row statistics (slots 5 to 9) over each patch's rows into
// the five patch planes (slots 0 to 4). Patch columns, level height, patch size and stride are
// constants 0 to 3.
void PISFlow::precomputeStructureTensorVer(const std::vector<PlanePtr>& stats) {
    MTL::ComputeCommandEncoderPtr enc = _context->GetComputeCommandEncoder();
    if (!enc) return;
    enc->setComputePipelineState(_st_ver_state);
    for (int k = 0; k < 5; ++k) enc->setTexture(stats[k]->texture, k);
    for (int k = 0; k < 5; ++k) enc->setTexture(_row_stats[k]->texture, 5 + k);
    const uint32_t b[4] = {static_cast<uint32_t>(_level.patch_cols), static_cast<uint32_t>(_level.level_h),
                           static_cast<uint32_t>(_patch_size), static_cast<uint32_t>(_patch_stride)};
    for (int k = 0; k < 4; ++k) enc->setBytes(&b[k], sizeof(uint32_t), k);
    enc->dispatchThreads(MTL::Size::Make(b[0], 1, 1), MTL::Size::Make(8, 1, 1));
    enc->endEncoding();
}

// Walks from the coarsest level (level_index 0) to the finest. Per level, a CPU row pass and GPU
// column pass build each strip's patch statistics, the CPU searches both directions, and
// densification turns patch flow into per-pixel flow. Above the finest level, the four flow planes
// are scaled up as the next level's start. _row_stats is shared, so the CommitWait inside the
// second row pass finishes the left strip's column pass before the CPU overwrites those rows.
void PISFlow::CalcPyramidFlow() {
    int level_index = -1;
    for (int l = _pyramid_depth; l >= 0; --l) {
        ++level_index;
        const int w = static_cast<int>(CVPixelBufferGetWidth(_gray_pyr_l[l]->buffer));
        const int h = static_cast<int>(CVPixelBufferGetHeight(_gray_pyr_l[l]->buffer));
        _level = MakePisLevel(_settings, level_index, w, h);

        precomputeStructureTensorHorCPU(*_grad_x_l[l], *_grad_y_l[l]);
        precomputeStructureTensorVer(_patch_stats_l);
        precomputeStructureTensorHorCPU(*_grad_x_r[l], *_grad_y_r[l]);
        precomputeStructureTensorVer(_patch_stats_r);
        // Patch statistics must be finished before the CPU search reads them; this wait also
        // completes the previous level's scale-up that the search starts from.
        _context->CommitWait();

        // Both directions are independent: they search side by side.
        calcSinglePyramid(true, l);

        // At the finest level, the first and last patch column of every row both take their mean
        // in all four grids; 1.0 and 3.0 both become 2.0.
        if (l == 0) {
            const int gs = _patch_fwd_u->stride_floats();
            for (SharedPlane* grid : {_patch_fwd_u.get(), _patch_fwd_v.get(), _patch_bwd_u.get(), _patch_bwd_v.get()}) {
                float* g = grid->floats();
                for (int j = 0; j < _level.patch_rows; ++j) {
                    float* row = g + static_cast<size_t>(j) * gs;
                    const float m = (row[0] + row[_level.patch_cols - 1]) * 0.5f;
                    row[0] = m;
                    row[_level.patch_cols - 1] = m;
                }
            }
        }

        const int gray_stride = _gray_pyr_l[l]->stride_bytes();
        DensePlanes fwd{_gray_pyr_l[l]->bytes(),  _gray_pyr_r[l]->bytes(),  gray_stride,
                        _patch_fwd_u->floats(),   _patch_fwd_v->floats(),   _patch_fwd_u->stride_floats(),
                        _flow_fwd_u[l]->floats(), _flow_fwd_v[l]->floats(), _flow_fwd_u[l]->stride_floats()};
        DensePlanes bwd{_gray_pyr_r[l]->bytes(),  _gray_pyr_l[l]->bytes(),  gray_stride,
                        _patch_bwd_u->floats(),   _patch_bwd_v->floats(),   _patch_bwd_u->stride_floats(),
                        _flow_bwd_u[l]->floats(), _flow_bwd_v[l]->floats(), _flow_bwd_u[l]->stride_floats()};
        const DensePlanes both[2] = {fwd, bwd};
        // Both directions are densified in one call: forward from left to right grey, and backward
        // with the strips swapped.
        DensificationCPU(_settings, _level, both, 2);

        if (l > 0) {
            // The four flow planes up one level, twice the flow, in one dispatch.
            const float scale = 2.0f;
            const auto& d = _flow_fwd_u[l - 1]->texture;
            // The grid covers the finer level, and the coarse flow is doubled along with its size,
            // so a 1.5-texel shift at level l becomes 3 texels at l - 1.
            Dispatch2D(
                _rescale4_state,
                {_flow_fwd_u[l]->texture, _flow_fwd_v[l]->texture, _flow_bwd_u[l]->texture, _flow_bwd_v[l]->texture, d,
                 _flow_fwd_v[l - 1]->texture, _flow_bwd_u[l - 1]->texture, _flow_bwd_v[l - 1]->texture},
                d->width(), d->height(), 32, 4, &scale, sizeof(scale));
        }
    }
}

// Fills one CPU plane set per direction: forward matches the left strip (template) against the
// right, and backward does the reverse. Each has its own statistics, patch grid, start flow and
// sign, and both go to CalcSinglePyramidCPU together. Both use the forward grid's and forward
// flow's strides, which the assert below checks for the shared sizes.
void PISFlow::calcSinglePyramid(bool /*both directions*/, int l) {
    auto make = [&](bool forward) {
        PisPlanes p;
        const auto& tg = forward ? _gray_pyr_l : _gray_pyr_r;
        const auto& gg = forward ? _gray_pyr_r : _gray_pyr_l;
        const auto& tm = forward ? _mask_pyr_l : _mask_pyr_r;
        const auto& gm = forward ? _mask_pyr_r : _mask_pyr_l;
        const auto& gx = forward ? _grad_x_l : _grad_x_r;
        const auto& gy = forward ? _grad_y_l : _grad_y_r;
        const auto& st = forward ? _patch_stats_l : _patch_stats_r;
        p.tmpl_gray = tg[l]->bytes();
        p.tgt_gray = gg[l]->bytes();
        p.tmpl_mask = tm[l]->bytes();
        p.tgt_mask = gm[l]->bytes();
        p.gray_stride = tg[l]->stride_bytes();
        p.grad_x = gx[l]->floats();
        p.grad_y = gy[l]->floats();
        p.grad_stride = gx[l]->stride_floats();
        p.sum_ix = st[0]->floats();
        p.sum_iy = st[1]->floats();
        p.sum_ixx = st[2]->floats();
        p.sum_iyy = st[3]->floats();
        p.sum_ixy = st[4]->floats();
        p.patch_u = (forward ? _patch_fwd_u : _patch_bwd_u)->floats();
        p.patch_v = (forward ? _patch_fwd_v : _patch_bwd_v)->floats();
        p.grid_stride = _patch_fwd_u->stride_floats();
        p.init_u = (forward ? _flow_fwd_u : _flow_bwd_u)[l]->floats();
        p.init_v = (forward ? _flow_fwd_v : _flow_bwd_v)[l]->floats();
        p.flow_stride = _flow_fwd_u[l]->stride_floats();
        p.sigma = forward ? _fwd_sign : _bwd_sign;
        return p;
    };
    // All planes of one size and format share one row stride (the CPU code relies on it).
    SW_ASSERT(_mask_pyr_l[l]->stride_bytes() == _gray_pyr_l[l]->stride_bytes() &&
                  _grad_x_l[l]->stride_floats() == _flow_fwd_u[l]->stride_floats(),
              "PISFlow", 1490, "planes of one size share one stride");
    const PisPlanes dirs[2] = {make(true), make(false)};
    CalcSinglePyramidCPU(_settings, _level, dirs, 2);
}

// ---------------------------------------------------------------------------------------------
// GPU tail

void PISFlow::mergeFlow() {
    // Packs the four level-0 planes into the two RGBA flow textures over the bordered level-0
    // grid, passing the same half border that grayMakeBorder used.
    const int32_t half = _border / 2;
    const auto& t0 = _flow_fwd_u[0]->texture;
    Dispatch2D(_merge_state,
               {t0, _flow_fwd_v[0]->texture, _flow_bwd_u[0]->texture, _flow_bwd_v[0]->texture, _flow_fwd, _flow_bwd},
               t0->width(), t0->height(), 16, 8, &half, sizeof(half));
}

// Derives a per-texel motion map for each strip from this frame's and the previous frame's blurred
// strips.
void PISFlow::prepareMotion() {
    Dispatch2D(_prepare_motion_state, {_small_l, _small_r, _prev_small_l, _prev_small_r, _motion_l, _motion_r},
               _small_l->width(), _small_l->height(), 64, 8);
}

// Temporal pass over the flow textures, using the motion maps and the previous flows;
// calcBidirection then takes _flow_fwd and _flow_bwd as this frame's filtered result.
void PISFlow::EMAFilter() {
    Dispatch2D(_ema_state, {_motion_l, _motion_r, _prev_flow_fwd, _prev_flow_bwd, _flow_fwd, _flow_bwd},
               _flow_fwd->width(), _flow_fwd->height(), 32, 8);
}

// The weights go to byte slots 0 and 1, and the grid is a's size.
void PISFlow::linerAddTextures(const MTL::TexturePtr& a, const MTL::TexturePtr& b, const MTL::TexturePtr& out, float wa,
                               float wb) {
    Dispatch2D(_liner_add_state, {a, b, out}, a->width(), a->height(), 32, 8, &wa, sizeof(wa), &wb, sizeof(wb));
}

// One render pass writes both warped strips: two colour attachments cleared to opaque black, one
// full-screen quad, and a fragment shader reading the flow and both source strips. All four
// textures must share one pixel format; the asserts stop on a null texture or a mismatch.
void PISFlow::upsampleFlowWithImgWarp(const MTL::TexturePtr& flow, float scale_x, float scale_y,
                                      const MTL::TexturePtr& img_l, const MTL::TexturePtr& img_r,
                                      const MTL::TexturePtr& warped_bgra_l, const MTL::TexturePtr& warped_bgra_r) {
    SW_ASSERT(img_l && img_r && warped_bgra_l && warped_bgra_r, "PISFlow", 2525,
              "img_l && img_r && warped_bgra_l && warped_bgra_r");  // a texture the memory refused
    SW_ASSERT(img_l->pixelFormat() == img_r->pixelFormat() &&
                  warped_bgra_l->pixelFormat() == warped_bgra_r->pixelFormat() &&
                  img_l->pixelFormat() == warped_bgra_l->pixelFormat(),
              "PISFlow", 2526,
              "img_l.pixelFormat == img_r.pixelFormat && warped_bgra_l.pixelFormat == warped_bgra_r.pixelFormat && "
              "img_l.pixelFormat == warped_bgra_l.pixelFormat");
    MTL::RenderPassDescriptor pass;
    for (int k = 0; k < 2; ++k) {
        auto& att = pass.colorAttachments()[k];
        att.setTexture(k == 0 ? warped_bgra_l : warped_bgra_r);
        att.setLoadAction(MTL::LoadActionClear);
        att.setClearColor(MTL::ClearColor::Make(0, 0, 0, 1));
        att.setStoreAction(MTL::StoreActionStore);
    }
    MTL::RenderCommandEncoderPtr enc = _context->GetRenderCommandEncoder(pass);
    if (!enc) return;
    enc->setRenderPipelineState(_flow_warp_state);
    enc->setVertexBuffer(_context->img_proc_libs.quad_vertices, 0, 0);
    enc->setFragmentTexture(flow, 0);
    enc->setFragmentTexture(img_l, 1);
    enc->setFragmentTexture(img_r, 2);
    // Seam pixels per flow pixel, each axis by its own ratio.
    const float scale[2] = {scale_x, scale_y};
    enc->setFragmentBytes(scale, sizeof(scale), 0);
    enc->drawPrimitives(MTL::PrimitiveTypeTriangle, 0, 6);
    enc->endEncoding();
}

// ---------------------------------------------------------------------------------------------
// Operations the stitch does not use

void PISFlow::KalmanInit() {
    // The Kalman passes run over the flow-size textures in groups of 64 x 16.
    Dispatch2D(_kalman_init_state, {_flow_fwd, _flow_bwd, _prev_flow_fwd, _prev_flow_bwd}, _flow_fwd->width(),
               _flow_fwd->height(), 64, 16);
}

void PISFlow::KalmanFilter() {
    Dispatch2D(_kalman_state,
               {_grad_x_l[0]->texture, _grad_y_l[0]->texture, _grad_x_r[0]->texture, _grad_y_r[0]->texture, _motion_l,
                _motion_r, _flow_fwd, _flow_bwd, _prev_flow_fwd, _prev_flow_bwd},
               _flow_fwd->width(), _flow_fwd->height(), 64, 16);
}

// One thread per flow column reads the previous flows and writes into _flow_stat_buffer, which
// holds one float per column.
void PISFlow::FlowStatistics() {
    MTL::ComputeCommandEncoderPtr enc = _context->GetComputeCommandEncoder();
    if (!enc) return;
    enc->setComputePipelineState(_stat_state);
    enc->setTexture(_prev_flow_fwd, 0);
    enc->setTexture(_prev_flow_bwd, 1);
    enc->setBuffer(_flow_stat_buffer, 0, 0);
    enc->dispatchThreads(MTL::Size::Make(_prev_flow_fwd->width(), 1, 1), MTL::Size::Make(64, 1, 1));
    enc->endEncoding();
}

// Unlike grayMakeBorder, these take the border width as given, not halved.
void PISFlow::makeBorder(const MTL::TexturePtr& src, const MTL::TexturePtr& dst, uint32_t border) {
    Dispatch2D(_make_border_state, {src, dst}, dst->width(), dst->height(), 8, 4, &border, sizeof(border));
}

void PISFlow::deBorder(const MTL::TexturePtr& src, const MTL::TexturePtr& dst, uint32_t border) {
    Dispatch2D(_deborder_state, {src, dst}, dst->width(), dst->height(), 8, 4, &border, sizeof(border));
}

// Seam-size grid with the two seam-sized scratch textures bound between the inputs and outputs;
// the flag is ignored.
void PISFlow::ImageFlowWarp(const MTL::TexturePtr& a, const MTL::TexturePtr& b, const MTL::TexturePtr& c,
                            const MTL::TexturePtr& d, bool /*flag*/) {
    Dispatch2D(_warp_state, {a, b, _warp_tmp_l, _warp_tmp_r, c, d}, _context->seam.w, _context->seam.h, 64, 16);
}

// Always uses the constructor's 5 x 5 box; both size arguments are ignored.
void PISFlow::meanFilterMPS(const MTL::TexturePtr& src, const MTL::TexturePtr& dst, int, int) {
    _mean_filter->encodeToCommandBuffer(_context->mtl_cmd_buffer, src, dst);
}

// Repeats the level-0 mask set-up of prepareBuffers for masks that change between frames; a later
// calcBidirection with alpha set overwrites them.
void PISFlow::updateMasks(const MTL::TexturePtr& mask_l, const MTL::TexturePtr& mask_r) {
    stitching_utils::ResizeTexture(mask_l, _flow_mask_l, _context);
    stitching_utils::ResizeTexture(mask_r, _flow_mask_r, _context);
    grayMakeBorder(_flow_mask_l, _mask_pyr_l[0]->texture);
    grayMakeBorder(_flow_mask_r, _mask_pyr_r[0]->texture);
    for (int l = 1; l <= _pyramid_depth; ++l) {
        stitching_utils::ResizeTexture(_mask_pyr_l[0]->texture, _mask_pyr_l[l]->texture, _context);
        stitching_utils::ResizeTexture(_mask_pyr_r[0]->texture, _mask_pyr_r[l]->texture, _context);
    }
}

}  // namespace stitching_modules
