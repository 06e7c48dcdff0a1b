// EdgeCompensator: set-up, the GPU measurement passes and their reading into the frame's
// measurement record, the order of the rules, and the edge factors. See EdgeCompensator.h for
// the steps, EdgeRules.h for the rules.
#include "modules/EdgeCompensator.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "config/SWAssert.h"
#include "mps/MPS.h"

namespace stitching_modules {

using namespace cpst_params;
using stitching_details::MakeComputeState;

namespace {

template <typename T>
T* Words(const MTL::BufferPtr& b) {
    return b ? static_cast<T*>(b->contents()) : nullptr;
}
inline int Wrap(int i, int n) { return ((i % n) + n) % n; }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Set-up

EdgeCompensator::EdgeCompensator(std::shared_ptr<StitcherSharedContext> context, int /*seam_w*/, int /*seam_h*/)
    : _context(std::move(context)) {
    // The seam size comes from the shared context; the constructor's width and height arguments
    // are ignored.
    W_ = static_cast<int>(_context->seam.w);
    H_ = static_cast<int>(_context->seam.h);
    // The geometry is derived from the seam size. Later steps read calc_h, ext_ratio, ext_rows,
    // alpha_max, curve_rate and the column rates from it, so it must be built before any buffer is
    // allocated.
    _geo = MakeEdgeGeometry(W_, H_);
    // Integer division, so any remainder of the calc width is dropped. For example, 1920 columns
    // in 64 blocks gives 30 columns per block.
    _blk_w = _cpst_w / _blk_num;
    // Allocation must come first: refreshBuffers clears the count and histogram buffers and fills
    // the block vectors that initCalcVairables sizes.
    initCalcVairables();
    refreshBuffers();
    const auto& dev = _context->mtl_device;
    const auto& lib = _context->mtl_library;
    _stat_light_state = MakeComputeState(dev, lib, "EdgeStatLightInfoShader");
    _cmp_valid_state = MakeComputeState(dev, lib, "CmpValidTexture_GenerateDstAndMarks");
    _scatter_state = MakeComputeState(dev, lib, "TextureFloatToBufferScatter");
    _col_sum = std::make_unique<MPSImageReduceColumnSum>(dev);
}

EdgeCompensator::~EdgeCompensator() = default;

void EdgeCompensator::initCalcVairables() {
    // The block, gain and measurement state, and both filtered curves, are all sized to the calc
    // width, so every per-column index used later runs over 0.._cpst_w-1.
    _blocks.Init(_cpst_w);
    _gains.Init();
    _meas.Resize(_cpst_w, _geo.calc_h);
    _curve_l.assign(_cpst_w, 0.f);
    _curve_r.assign(_cpst_w, 0.f);

    const auto& dev = _context->mtl_device;
    const size_t cw = static_cast<size_t>(_cpst_w);
    // Each per-column buffer holds one 4-byte word per calc column. The passes write them, and
    // readMeasurements copies them with the same byte count.
    _gpu_curve_l = dev->newBufferWithLength(cw * 4);
    _gpu_curve_l_rev = dev->newBufferWithLength(cw * 4);
    _gpu_curve_r = dev->newBufferWithLength(cw * 4);
    _gpu_curve_r_rev = dev->newBufferWithLength(cw * 4);
    _col_cnt_00 = dev->newBufferWithLength(cw * 4);
    _col_cnt_01 = dev->newBufferWithLength(cw * 4);
    _col_accept = dev->newBufferWithLength(cw * 4);
    // Each histogram buffer holds kEdgeBins 32-bit words per block, read as int32 counts at b *
    // kEdgeBins + k.
    _hist_buf_00 = dev->newBufferWithLength(static_cast<size_t>(_blk_num) * kEdgeBins * 4);
    _hist_buf_01 = dev->newBufferWithLength(static_cast<size_t>(_blk_num) * kEdgeBins * 4);
    // Each light buffer holds four planes of kLightLevels levels, with one float per calc column
    // in each, matching the indexing in readMeasurements.
    _light_buf_00 = dev->newBufferWithLength(4 * kLightLevels * cw * 4);
    _light_buf_01 = dev->newBufferWithLength(4 * kLightLevels * cw * 4);
    const size_t sw = static_cast<size_t>(W_);
    // These gain buffers hold 12 bytes per seam column: three floats for the Y, Cr and Cb gains,
    // stored interleaved at 3 x + k.
    _col_gains_00 = dev->newBufferWithLength(sw * 12);
    _col_gains_01 = dev->newBufferWithLength(sw * 12);
    _col_gains_bwd_00 = dev->newBufferWithLength(sw * 12);
    _col_gains_bwd_01 = dev->newBufferWithLength(sw * 12);
    // Every texture gets read, write and render-target usage. Private storage is requested only
    // for the marks and column-sum textures, which are touched only by GPU passes.
    auto tex = [&](MTL::PixelFormat f, uint32_t w, uint32_t h, bool private_storage) {
        MTL::TextureDescriptor d = MTL::TextureDescriptor::texture2DDescriptor(f, w, h, false);
        d.setUsage(MTL::TextureUsageShaderRead | MTL::TextureUsageShaderWrite | MTL::TextureUsageRenderTarget);
        if (private_storage) d.setStorageMode(MTL::StorageModePrivate);
        return dev->newTextureWithDescriptor(d);
    };
    // These calc-size textures are replaced in calc by the caller's images. Their width is what
    // the first width assertion compares against.
    _calc_img_l = tex(_context->mtl_pixel_format, _cpst_w, _geo.calc_h, false);
    _calc_img_r = tex(_context->mtl_pixel_format, _cpst_w, _geo.calc_h, false);
    // The random texture is filled by a GPU pass that is committed and waited on, so it is ready
    // before the constructor returns.
    initRndTexture();
    _marks_tex = tex(MTL::PixelFormatRGBA8Unorm, _cpst_w, _geo.calc_h, true);
    _col_sum_tex = tex(MTL::PixelFormatRGBA16Float, _cpst_w, 1, true);
    _edge_y_00 = dev->newBufferWithLength(sw * 4);
    _edge_y_01 = dev->newBufferWithLength(sw * 4);
    _edge_cr_00 = dev->newBufferWithLength(sw * 4);
    _edge_cr_01 = dev->newBufferWithLength(sw * 4);
    _edge_cb_00 = dev->newBufferWithLength(sw * 4);
    _edge_cb_01 = dev->newBufferWithLength(sw * 4);
    // Alpha ramps are built only when the band reaches beyond the strip. Lens 01 gets the ramp
    // reversed: with E = 4, a01[3] = ramp[0] and a01[0] = ramp[3]. The max with 1 keeps the buffer
    // length non-zero when E is 0.
    if (_geo.ext_ratio > 1.0f) {
        const int E = _geo.ext_rows;
        _edge_alpha_00 = dev->newBufferWithLength(static_cast<size_t>(std::max(E, 1)) * 4);
        _edge_alpha_01 = dev->newBufferWithLength(static_cast<size_t>(std::max(E, 1)) * 4);
        float* a00 = Words<float>(_edge_alpha_00);
        float* a01 = Words<float>(_edge_alpha_01);
        const std::vector<float> ramp = EdgeAlphaRamp(E, _geo.alpha_max);
        for (int i = 0; i < E; ++i) {
            a00[i] = ramp[i];
            a01[E - 1 - i] = ramp[i];
        }
    } else {
        // Without an extended band, each alpha buffer is a single word, so the factor map always
        // names a real buffer.
        _edge_alpha_00 = dev->newBufferWithLength(4);
        _edge_alpha_01 = dev->newBufferWithLength(4);
    }
    // The map holds the same buffer objects that the steps write into. The Stitcher therefore sees
    // each calc's new contents through unchanged entries.
    _cpst_factors["edge_alpha_00"] = _edge_alpha_00;
    _cpst_factors["edge_alpha_01"] = _edge_alpha_01;
    _cpst_factors["edge_y_00"] = _edge_y_00;
    _cpst_factors["edge_y_01"] = _edge_y_01;
    _cpst_factors["edge_cr_00"] = _edge_cr_00;
    _cpst_factors["edge_cr_01"] = _edge_cr_01;
    _cpst_factors["edge_cb_00"] = _edge_cb_00;
    _cpst_factors["edge_cb_01"] = _edge_cb_01;
}

void EdgeCompensator::initRndTexture() {
    // The texture is one float per seam pixel. The kernel writes it once here and nothing in this
    // file rewrites it.
    MTL::TextureDescriptor d = MTL::TextureDescriptor::texture2DDescriptor(MTL::PixelFormatR32Float, W_, H_, false);
    d.setUsage(MTL::TextureUsageShaderRead | MTL::TextureUsageShaderWrite);
    _rnd_tex = _context->mtl_device->newTextureWithDescriptor(d);
    MTL::ComputePipelineStatePtr state = MakeComputeState(_context->mtl_device, _context->mtl_library, "intiRndShader");
    MTL::ComputeCommandEncoderPtr enc = _context->GetComputeCommandEncoder();
    if (enc) {
        enc->setComputePipelineState(state);
        enc->setTexture(_rnd_tex, 0);
        // A 32 x 8 threadgroup is used; dispatchThreads covers exactly W_ x H_.
        enc->dispatchThreads(MTL::Size::Make(W_, H_, 1), MTL::Size::Make(32, 8, 1));
        enc->endEncoding();
    }
    // The commit and wait run even when no encoder was obtained.
    _context->CommitWait();
}

// ---------------------------------------------------------------------------------------------
// calc

FactorMap EdgeCompensator::calc(const MTL::TexturePtr& dsp_bgra_l, const MTL::TexturePtr& dsp_bgra_r, bool is_calc) {
    // Frames that are not calc frames return the factors of the last calc unchanged, so the edge
    // gains stay in effect between measurements.
    _is_calc = is_calc;
    if (!is_calc) return _cpst_factors;
    // A texture the device could not make (memory refused) fails the first assertion, before its size is read.
    SW_ASSERT(_calc_img_l && _calc_img_r && dsp_bgra_l && dsp_bgra_r, "EdgeCompensator", 2217,
              "_calc_img_l && _calc_img_r && dsp_bgra_l && dsp_bgra_r");
    // Both incoming images must have the calc width, because every pass below dispatches exactly
    // _cpst_w columns.
    SW_ASSERT(_calc_img_l->width() == dsp_bgra_l->width() && dsp_bgra_l->width() == static_cast<MTL::UInteger>(_cpst_w),
              "EdgeCompensator", 2218, "_calc_img_l.width == dsp_bgra_l.width && dsp_bgra_l.width == _cpst_w");
    SW_ASSERT(_calc_img_r->width() == dsp_bgra_r->width() && dsp_bgra_r->width() == static_cast<MTL::UInteger>(_cpst_w),
              "EdgeCompensator", 2219, "_calc_img_r.width == dsp_bgra_r.width && dsp_bgra_r.width == _cpst_w");
    // From here on, the calc images are the caller's textures; the marks texture stays at _cpst_w
    // x calc_h.
    _calc_img_l = dsp_bgra_l;
    _calc_img_r = dsp_bgra_r;
    // CmpValidArea must be encoded first: it fills the marks texture and the count buffers that
    // both lens passes bind. The single CommitWait after the two lens passes is what lets the CPU
    // read the buffers.
    CmpValidArea();
    statLightInfo(_calc_img_l, _gpu_curve_l, _gpu_curve_l_rev, _hist_buf_00, _light_buf_00, 0);
    statLightInfo(_calc_img_r, _gpu_curve_r, _gpu_curve_r_rev, _hist_buf_01, _light_buf_01, 1);
    _context->CommitWait();
    // The rules follow the data: boundaries need the curves, block statistics need the boundaries,
    // and gains need the statistics. refreshBuffers then clears the GPU accumulators for the next
    // calc.
    readMeasurements();
    searchBoundary();
    EdgeBlockStatistics(_meas, _blocks);
    EdgeBlockGains(_meas, _cpst_w, _blocks, _gains);
    postProcessGains();
    refreshBuffers();
    // This is cleared only after refreshBuffers. On the first calc, the histogram averages are
    // therefore started with _first_frame still true, and temporal smoothing is skipped.
    _first_frame = false;
    _is_calc = false;
    return _cpst_factors;
}

// There are three stages on one command buffer. A kernel compares the two calc images, using the
// kEdgeAgreeGrey threshold, and writes per-pixel marks. The MPS column sum reduces the marks to
// one row. A scatter kernel then splits that row into the two lens row counts and the
// accepted-pixel count.
void EdgeCompensator::CmpValidArea() {
    MTL::ComputeCommandEncoderPtr enc = _context->GetComputeCommandEncoder();
    if (enc) {
        enc->setComputePipelineState(_cmp_valid_state);
        enc->setTexture(_calc_img_l, 0);
        enc->setTexture(_calc_img_r, 1);
        enc->setTexture(_marks_tex, 2);
        enc->setBytes(&kEdgeAgreeGrey, sizeof(float), 0);
        const MTL::UInteger tw = _cmp_valid_state ? _cmp_valid_state->threadExecutionWidth() : 32;
        const MTL::UInteger maxt = _cmp_valid_state ? _cmp_valid_state->maxTotalThreadsPerThreadgroup() : 1024;
        // Rows per threadgroup are maxt / width only when a whole row fits in one group. Otherwise
        // it is 1: with maxt 1024 and width 1920, th = 1.
        const MTL::UInteger th = maxt >= static_cast<MTL::UInteger>(_cpst_w) ? maxt / _cpst_w : 1;
        enc->dispatchThreads(MTL::Size::Make(_cpst_w, _geo.calc_h, 1),
                             MTL::Size::Make(tw, std::max<MTL::UInteger>(th, 1), 1));
        enc->endEncoding();
    }
    // This is encoded between the two compute encoders, after the first has ended, so the
    // reduction reads finished marks.
    _col_sum->encodeToCommandBuffer(_context->mtl_cmd_buffer, _marks_tex, _col_sum_tex);
    enc = _context->GetComputeCommandEncoder();
    if (enc) {
        enc->setComputePipelineState(_scatter_state);
        enc->setTexture(_col_sum_tex, 0);
        enc->setBuffer(_col_cnt_00, 0, 0);
        enc->setBuffer(_col_cnt_01, 0, 1);
        enc->setBuffer(_col_accept, 0, 2);
        const MTL::UInteger tw =
            _scatter_state ? std::max<MTL::UInteger>(1, _scatter_state->threadExecutionWidth()) : 32;
        enc->dispatchThreads(MTL::Size::Make(_cpst_w, 1, 1), MTL::Size::Make(tw, 1, 1));
        enc->endEncoding();
    }
}

// Both lenses run the same kernel. The lens index is passed as bytes at slot 6, and both lenses'
// row counts are bound for each pass.
void EdgeCompensator::statLightInfo(const MTL::TexturePtr& image, const MTL::BufferPtr& curve,
                                    const MTL::BufferPtr& curve_rev, const MTL::BufferPtr& hist,
                                    const MTL::BufferPtr& light, int32_t lens) {
    // A zero width gives nothing to dispatch and would leave no valid threadgroup size.
    if (_cpst_w == 0) return;
    MTL::ComputeCommandEncoderPtr enc = _context->GetComputeCommandEncoder();
    if (!enc) return;
    enc->setComputePipelineState(_stat_light_state);
    enc->setTexture(image, 0);
    enc->setTexture(_marks_tex, 1);
    enc->setBuffer(_col_cnt_00, 0, 0);
    enc->setBuffer(_col_cnt_01, 0, 1);
    enc->setBuffer(curve, 0, 2);
    enc->setBuffer(curve_rev, 0, 3);
    enc->setBuffer(hist, 0, 4);
    enc->setBuffer(light, 0, 5);
    enc->setBytes(&lens, sizeof(lens), 6);
    // Threads per group are the smallest of the pipeline limit, the calc width and 256. The
    // fallback to the width covers a pipeline that reports 0.
    MTL::UInteger t = std::min<MTL::UInteger>(
        {_stat_light_state ? _stat_light_state->maxTotalThreadsPerThreadgroup() : 256, MTL::UInteger(_cpst_w), 256});
    if (t == 0) t = _cpst_w;
    enc->dispatchThreads(MTL::Size::Make(_cpst_w, 1, 1), MTL::Size::Make(t, 1, 1));
    enc->endEncoding();
    _context->DebugCommitWait();
}

// The passes' buffers into the record, once per frame.
void EdgeCompensator::readMeasurements() {
    const size_t column_bytes = static_cast<size_t>(_cpst_w) * 4;
    // Each per-column plane is copied as _cpst_w words. The record's vectors were sized to _cpst_w
    // in initCalcVairables.
    std::memcpy(_meas.rows_00.data(), _col_cnt_00->contents(), column_bytes);
    std::memcpy(_meas.rows_01.data(), _col_cnt_01->contents(), column_bytes);
    std::memcpy(_meas.agree.data(), _col_accept->contents(), column_bytes);
    std::memcpy(_meas.curve_l.data(), _gpu_curve_l->contents(), column_bytes);
    std::memcpy(_meas.curve_r.data(), _gpu_curve_r->contents(), column_bytes);
    const int32_t* h00 = Words<int32_t>(_hist_buf_00);
    const int32_t* h01 = Words<int32_t>(_hist_buf_01);
    for (int b = 0; b < _blk_num; ++b)
        for (int k = 0; k < kEdgeBins; ++k) {
            // The kernel's int32 bin counts are converted into the record's histogram entries,
            // block by block.
            _meas.hist_00[b][k] = h00[b * kEdgeBins + k];
            _meas.hist_01[b][k] = h01[b * kEdgeBins + k];
        }
    // Light buffers: plane p (luma, Cr, Cb sums, count), level L, column x at (8 p + L) columns + x.
    const float* L00 = Words<float>(_light_buf_00);
    const float* L01 = Words<float>(_light_buf_01);
    for (int x = 0; x < _cpst_w; ++x)
        for (int L = 0; L < kLightLevels; ++L) {
            // For example, the Cr sum (plane 1) at level L of column x is read at (kLightLevels +
            // L) * _cpst_w + x.
            auto at = [&](const float* buf, int p) { return buf[(kLightLevels * p + L) * _cpst_w + x]; };
            _meas.light_00[x][L] = {at(L00, 0), at(L00, 1), at(L00, 2), at(L00, 3)};
            _meas.light_01[x][L] = {at(L01, 0), at(L01, 1), at(L01, 2), at(L01, 3)};
        }
}

void EdgeCompensator::searchBoundary() {
    // Both curves are smoothed at the geometry's curve rate. Only the left curve's jumps place the
    // block boundaries, which UpdateBlockEnds then turns into block ends.
    _curve_l = FilteredCurve(_meas.curve_l, _geo.curve_rate);
    _curve_r = FilteredCurve(_meas.curve_r, _geo.curve_rate);
    optimized_find_peaks(_boundaries, _curve_l.data(), _cpst_w, _blk_w);
    UpdateBlockEnds(_boundaries, _cpst_w, _blk_w, _blocks.layout, nullptr);
    EdgeSearchValidArea(_meas, _blocks);
}

void EdgeCompensator::postProcessGains() {
    // Interpolation comes first, so that blocks without gains have values before outliers are
    // judged. Temporal smoothing needs the previous calc's gains, so it runs only from the second
    // calc on. Y and chroma are smoothed across blocks at their own strengths.
    EdgeInterpolateInvalidGains(_blocks, _cpst_w, _gains);
    EdgeDeleteOutliers(_blocks, _gains.y_00, _gains.y_01);
    EdgeDeleteOutliers(_blocks, _gains.cr_00, _gains.cr_01);
    EdgeDeleteOutliers(_blocks, _gains.cb_00, _gains.cb_01);
    if (!_first_frame) EdgeSmoothTemporal(_blocks, _gains);
    EdgeSmoothAcrossBlocks(_blocks, _gains.y_00, _gains.y_01, kEdgeBlockSmoothY);
    EdgeSmoothAcrossBlocks(_blocks, _gains.cr_00, _gains.cr_01, kEdgeBlockSmoothC);
    EdgeSmoothAcrossBlocks(_blocks, _gains.cb_00, _gains.cb_01, kEdgeBlockSmoothC);
    extendGains();
    smoothExtendedGains();
}

void EdgeCompensator::extendGains() {
    float* c00 = Words<float>(_col_gains_00);
    float* c01 = Words<float>(_col_gains_01);
    float* b00 = Words<float>(_col_gains_bwd_00);
    float* b01 = Words<float>(_col_gains_bwd_01);
    // The ranges map each block's calc-width end onto seam columns. Every seam column inside block
    // b's range receives that block's three gains.
    const std::vector<ColumnRange> ranges = BlockColumnRanges(_blocks.layout.blk_end, W_, _cpst_w);
    for (int b = 0; b < _blk_num; ++b) {
        const float e00[3] = {_gains.y_00[b], _gains.cr_00[b], _gains.cb_00[b]};
        const float e01[3] = {_gains.y_01[b], _gains.cr_01[b], _gains.cb_01[b]};
        for (int x = ranges[b].x0; x < ranges[b].x1; ++x) {
            std::memcpy(c00 + 3 * x, e00, 12);
            // The backward buffers start as copies of the forward ones and are the second input of
            // the column smoother.
            std::memcpy(b00 + 3 * x, e00, 12);
            std::memcpy(c01 + 3 * x, e01, 12);
            std::memcpy(b01 + 3 * x, e01, 12);
        }
    }
}

void EdgeCompensator::smoothExtendedGains() {
    const int N = _blk_num;
    float* c00 = Words<float>(_col_gains_00);
    float* c01 = Words<float>(_col_gains_01);
    // Like blocks (same dense and valid flags) smooth at the same-kind rate.
    std::vector<float> rate_fwd(static_cast<size_t>(N)), rate_bwd(static_cast<size_t>(N));
    // A neighbour with the same dense and valid flags gives the same-kind rate. The forward
    // neighbour is the previous block and the backward neighbour is the next. Both wrap: with N =
    // 64, block 0's forward neighbour is block 63.
    auto rate = [&](int b, int o) {
        return (_blocks.dense[b] == _blocks.dense[o] && _blocks.valid[b] == _blocks.valid[o]) ? _geo.col_rate_same
                                                                                              : _geo.col_rate_diff;
    };
    for (int b = 0; b < N; ++b) {
        rate_fwd[b] = rate(b, Wrap(b - 1, N));
        rate_bwd[b] = rate(b, Wrap(b + 1, N));
    }
    // Three channels are smoothed together, interleaved in the same 3 x + k layout that
    // extendGains wrote.
    SmoothColumnGains(c00, c01, Words<float>(_col_gains_bwd_00), Words<float>(_col_gains_bwd_01), W_, 3,
                      BlockColumnRanges(_blocks.layout.blk_end, W_, _cpst_w), rate_fwd, rate_bwd);
    float* out00[3] = {Words<float>(_edge_y_00), Words<float>(_edge_cr_00), Words<float>(_edge_cb_00)};
    float* out01[3] = {Words<float>(_edge_y_01), Words<float>(_edge_cr_01), Words<float>(_edge_cb_01)};
    // Without an extended band, every edge output is 0, which means no change for additive edge
    // gains.
    const bool extended = _geo.ext_ratio > 1.0f;
    for (int x = 0; x < W_; ++x)
        for (int k = 0; k < 3; ++k) {
            out00[k][x] = extended ? c00[3 * x + k] : 0.f;
            out01[k][x] = extended ? c01[3 * x + k] : 0.f;
        }
}

void EdgeCompensator::refreshBuffers() {
    // The averages take this frame's block histograms before those histograms are cleared for the
    // next calc.
    UpdateHistogramAverages(_blocks.hist_ema_00, _blocks.hist_00, _first_frame, kHistAverageRate);
    UpdateHistogramAverages(_blocks.hist_ema_01, _blocks.hist_01, _first_frame, kHistAverageRate);
    for (auto* h : {&_blocks.hist_00, &_blocks.hist_01}) std::fill(h->begin(), h->end(), EdgeHist{});
    // The light histograms are accumulated by the kernel: they start each frame from zero.
    for (const auto& buf : {_hist_buf_00, _hist_buf_01, _col_cnt_00, _col_cnt_01, _col_accept})
        if (buf) std::memset(buf->contents(), 0, buf->length());
    // Only the Y gains are kept as the previous values for the next calc.
    _gains.prev_y_00 = _gains.y_00;
    _gains.prev_y_01 = _gains.y_01;
    // The block flags return to their starting state: similarity 0, every block valid, none dense.
    // The constructor relies on this too.
    std::fill(_blocks.sim.begin(), _blocks.sim.end(), 0.f);
    std::fill(_blocks.valid.begin(), _blocks.valid.end(), 1);
    std::fill(_blocks.dense.begin(), _blocks.dense.end(), 0);
}

}  // namespace stitching_modules
