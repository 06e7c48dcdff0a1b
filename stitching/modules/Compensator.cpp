// Compensator: construction, the GPU passes and their reading into the frame's measurement
// record, the order of the rules, the column gains and the compensation pass. See
// Compensator.h for the steps and the conventions, CompensationRules.h for the rules.
#include "modules/Compensator.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "config/SWAssert.h"
#include "foundation/Foundation.h"
#include "mps/MPS.h"

namespace stitching_modules {

using namespace cpst_params;
using stitching_details::MakeComputeState;

namespace {

// Typed view of a buffer's CPU-visible contents, or nullptr when the buffer pointer is empty; the
// read-back methods test this result before copying from it.
template <typename T>
T* Words(const MTL::BufferPtr& b) {
    return b ? static_cast<T*>(b->contents()) : nullptr;
}

// Buffer of n floats all set to v, with at least one float, so that n = 0 still yields a non-empty
// buffer.
MTL::BufferPtr Floats(const MTL::DevicePtr& dev, size_t n, float v) {
    std::vector<float> f(std::max<size_t>(n, 1), v);
    return dev->newBufferWithBytes(f.data(), f.size() * sizeof(float));
}

// n records of four floats: three neutral gains of 1 and a fourth slot of 0.5, the slot where
// extendGains later writes each column's grey level.
MTL::BufferPtr Gains4(const MTL::DevicePtr& dev, size_t n) {
    std::vector<float> f(std::max<size_t>(n, 1) * 4);
    for (size_t i = 0; i < f.size(); i += 4) {
        f[i] = f[i + 1] = f[i + 2] = 1.f;
        f[i + 3] = 0.5f;
    }
    return dev->newBufferWithBytes(f.data(), f.size() * sizeof(float));
}

// Modulo that stays in 0..n-1 for negative i too: Wrap(-1, 64) = ((-1 % 64) + 64) % 64 = 63, so in
// columnRates block 0's left neighbour is the last block.
inline int Wrap(int i, int n) { return ((i % n) + n) % n; }
inline float Clamp(float v, float lo, float hi) { return std::min(std::max(v, lo), hi); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Construction

Compensator::Compensator(std::shared_ptr<StitcherSharedContext> context, int W, int H)
    : _context(std::move(context)), W_(W), H_(H) {
    // The calc height keeps the W:H aspect ratio at width kCalcWidth, rounded up; for example, a
    // calc width of 1000 with W = 4000 and H = 500 gives 125 rows.
    _cpst_h =
        static_cast<int>(std::ceil(static_cast<float>(kCalcWidth) * static_cast<float>(H) / static_cast<float>(W)));
    // Integer division, so any remainder columns are left over from the nominal width;
    // readHistogramPass assigns them to the last block.
    _blk_w = _cpst_w / _blk_num;
    // 4 · 0.038 · W / H, above 1 only when W / H exceeds about 6.58; W = 4000 and H = 500 give
    // 1.216, and initPublicBuffers and initMask then derive about 0.216 · 500 = 108 extension rows
    // E.
    _ext_ratio = ((static_cast<float>(W) * 0.038f) / static_cast<float>(H)) * 4.0f;
    // Order matters here: initMask writes into the alpha and row-weight buffers made by
    // initPublicBuffers, and refreshBuffers works on the block histograms sized by _blocks.Init in
    // initCalcVairables.
    initPublicBuffers();
    initCalcVairables();
    // Run once at construction so that _prev_gains holds the starting gains before the first
    // frame.
    refreshBuffers();
    initMask(kRampFlatShare, kRampExpStart, kRampExpEnd);
    const auto& dev = _context->mtl_device;
    const auto& lib = _context->mtl_library;
    _stat_ycrcb_state = MakeComputeState(dev, lib, "StatisticsYCrCbInfoShader");
    _stat_hist_state = MakeComputeState(dev, lib, "StatisticsHistPreShader");
    _cpst_state = MakeComputeState(dev, lib, "CompensateSeams4Shader");
    // Column smoothing rates for the full width W and for the calc width; columnRates later picks
    // the "same" rate for matching neighbour blocks and the "diff" rate otherwise.
    _col_rate_same = ColumnRate(kColRateSameLn, W, kColSpanSame);
    _col_rate_diff = ColumnRate(kColRateDiffLn, W, kColSpanDiff);
    _calc_col_rate_same = ColumnRate(kColRateSameLn, _cpst_w, kColSpanSame);
    _calc_col_rate_diff = ColumnRate(kColRateDiffLn, _cpst_w, kColSpanDiff);
    _curve_rate = CurveRate();
    _gaussian = std::make_unique<MPSImageGaussianBlur>(dev, kCalcBlurSigma);
    // Clamp edge mode repeats the border pixels, so the blur near the calc images' edges never
    // reads outside the image.
    _gaussian->setEdgeMode(MPSImageEdgeModeClamp);
    _bilinear = std::make_unique<MPSImageBilinearScale>(dev);
    initCurveTexture();
}

Compensator::~Compensator() = default;

void Compensator::initPublicBuffers() {
    const auto& dev = _context->mtl_device;
    // Extension rows beyond H; when _ext_ratio ≤ 1 the ceil is 0 or negative and the max yields 0.
    const int E = std::max(0, static_cast<int>(std::ceil((_ext_ratio - 1.f) * static_cast<float>(H_))));
    // The alpha buffers hold one float per extension row, or a single float when there is no
    // extension.
    const size_t alpha_n = _ext_ratio > 1.0f ? static_cast<size_t>(E) : 1;
    auto alpha00 = Floats(dev, alpha_n, 0.f), alpha01 = Floats(dev, alpha_n, 0.f);
    // Eight per-column factor buffers of W_ floats at 1, published through _cpst_factors and
    // returned by calc; smoothExtendedGains refills them every frame.
    const char* keys[8] = {"y00", "cr00", "cb00", "mean_gray00", "y01", "cr01", "cb01", "mean_gray01"};
    MTL::BufferPtr named[8];
    for (int k = 0; k < 8; ++k) named[k] = Floats(dev, W_, 1.f);
    // Forward and backward column-gain buffers per lens; extendGains writes identical records into
    // both, and SmoothColumnGains takes both.
    _col_gains_00 = Gains4(dev, W_);
    _col_gains_01 = Gains4(dev, W_);
    _col_gains_bwd_00 = Gains4(dev, W_);
    _col_gains_bwd_01 = Gains4(dev, W_);
    // Full-height row weights start at 0 and are filled by initMask, whereas the calc-size row
    // weights below stay at 1, so calc-mode compensation weights every row equally.
    _row_w_00 = Floats(dev, H_, 0.f);
    _row_w_01 = Floats(dev, H_, 0.f);
    _cpst_factors["alpha00"] = alpha00;
    _cpst_factors["alpha01"] = alpha01;
    for (int k = 0; k < 8; ++k) _cpst_factors[keys[k]] = named[k];
    _calc_row_w_00 = Floats(dev, _cpst_h, 1.f);
    _calc_row_w_01 = Floats(dev, _cpst_h, 1.f);
    _calc_col_gains_00 = Gains4(dev, _cpst_w);
    _calc_col_gains_01 = Gains4(dev, _cpst_w);
    _calc_col_gains_bwd_00 = Gains4(dev, _cpst_w);
    _calc_col_gains_bwd_01 = Gains4(dev, _cpst_w);
}

void Compensator::initCalcVairables() {
    _blocks.Init(_cpst_w);
    _meas.Resize(_cpst_w, _cpst_h);
    _curve_l.assign(_cpst_w, 0.f);
    _curve_r.assign(_cpst_w, 0.f);
    const auto& dev = _context->mtl_device;
    const size_t cw = static_cast<size_t>(_cpst_w);
    // Four bytes per calc column: one int32 row count per column for each lens, read back in
    // readHistogramPass.
    _col_cnt_00 = dev->newBufferWithLength(cw * 4);
    _col_cnt_01 = dev->newBufferWithLength(cw * 4);
    // Sixteen bytes per column: four floats, a grey sum and a count for each lens, which
    // readHistogramPass turns into the two curves.
    _col_sums = dev->newBufferWithLength(cw * 16);
    // Per column, kGreyBins uint32 counts for lens 00 followed by kGreyBins for lens 01.
    _col_hist = dev->newBufferWithLength(cw * 2 * kGreyBins * 4);
    _col_accept = dev->newBufferWithLength(cw * 4);
    _col_blk = dev->newBufferWithLength(cw * 4);
    // Builds an initial layout from an empty boundary list and is handed the words of _col_blk,
    // the column-to-block map bound to the colour pass.
    UpdateBlockEnds({}, _cpst_w, _blk_w, _blocks.layout, Words<int32_t>(_col_blk));
    // 1792 bytes = 448 words = 7 × 64: the start/end pairs in words 0..2N, then sim, peak and the
    // two grey levels, and finally the classes at 6N, as laid out in statGrayInfo.
    _blk_info = dev->newBufferWithLength(1792);
    // Sixteen bytes per column hold four planes of one 32-bit value; plane p starts at word p ·
    // _cpst_w, which is how readColourPass slices them.
    _ycrcb_cnt = dev->newBufferWithLength(cw * 16);
    _ycrcb_y = dev->newBufferWithLength(cw * 16);
    _ycrcb_cr = dev->newBufferWithLength(cw * 16);
    _ycrcb_cb = dev->newBufferWithLength(cw * 16);
    // Calc-size textures in the context's pixel format, readable, writable and usable as render
    // targets, so that MPS scaling and blurring can write them.
    auto tex = [&]() {
        MTL::TextureDescriptor d =
            MTL::TextureDescriptor::texture2DDescriptor(_context->mtl_pixel_format, _cpst_w, _cpst_h, false);
        d.setUsage(MTL::TextureUsageShaderRead | MTL::TextureUsageShaderWrite | MTL::TextureUsageRenderTarget);
        return dev->newTextureWithDescriptor(d);
    };
    _scaled_img_l = tex();
    _scaled_img_r = tex();
    _calc_img_l = tex();
    _calc_img_r = tex();
    _stat_tex = tex();
}

// The ramp has E + H entries: the first E go to the alpha buffers, alpha00 in order and alpha01
// reversed, and the rest to the row weights, r00 in order and r01 reversed; for example, E = 2 and
// H = 3 give v[0], v[1] → a00[0], a00[1] and a01[1], a01[0], and v[2..4] → r00[0..2] and
// r01[2..0].
void Compensator::initMask(float a, float b, float c) {
    const int E = std::max(0, static_cast<int>(std::ceil((_ext_ratio - 1.f) * static_cast<float>(H_))));
    const std::vector<float> v = CompensationRamp(_ext_ratio, H_, E, a, b, c);
    float* a00 = Words<float>(_cpst_factors["alpha00"]);
    float* a01 = Words<float>(_cpst_factors["alpha01"]);
    float* r00 = Words<float>(_row_w_00);
    float* r01 = Words<float>(_row_w_01);
    const bool has_alpha = _ext_ratio > 1.0f;
    for (int j = 0; j < E + H_; ++j) {
        if (j < E) {
            if (!has_alpha) continue;  // the alpha buffers then hold one 0
            a00[j] = v[j];
            a01[E - 1 - j] = v[j];
        } else {
            r00[j - E] = v[j];
            r01[H_ - 1 - (j - E)] = v[j];
        }
    }
}

// The highlight curve goes into a private 1D R32Float texture through a staging buffer and a blit;
// the blit is committed without a wait, and on any failure _curve_tex is left unchanged.
void Compensator::initCurveTexture() {
    MTL::TextureDescriptor d =
        MTL::TextureDescriptor::texture2DDescriptor(MTL::PixelFormatR32Float, kCurveTexels, 1, false);
    d.setTextureType(MTL::TextureType1D);
    d.setUsage(MTL::TextureUsageShaderRead | MTL::TextureUsageShaderWrite | MTL::TextureUsageRenderTarget);
    d.setStorageMode(MTL::StorageModePrivate);
    MTL::TexturePtr t = _context->mtl_device->newTextureWithDescriptor(d);
    const std::vector<float> v = HighlightCurve();
    const size_t bytes = v.size() * sizeof(float);
    MTL::BufferPtr staging = _context->mtl_device->newBufferWithBytes(v.data(), bytes);
    if (!staging) {
        NSLog("Failed to create staging buffer.");
        return;
    }
    MTL::CommandBufferPtr cb = _context->mtl_cmd_queue->commandBuffer();
    if (!cb) {
        NSLog("Failed to create command buffer.");
        return;
    }
    MTL::BlitCommandEncoderPtr blit = cb->blitCommandEncoder();
    if (!blit) {
        NSLog("Failed to create blit command encoder.");
        return;
    }
    blit->copyFromBuffer(staging, 0, bytes, bytes, MTL::Size::Make(kCurveTexels, 1, 1), t, 0, 0,
                         MTL::Origin::Make(0, 0, 0));
    blit->endEncoding();
    cb->commit();
    _curve_tex = t;
}

// ---------------------------------------------------------------------------------------------
// calc

const FactorMap& Compensator::calc(const MTL::TexturePtr& seam0, const MTL::TexturePtr& seam1, bool is_calc) {
    // Per-frame sequence: scale both seams to calc size, blur them, run the histogram pass and
    // read it, then find boundaries and statistics on the CPU; after that the colour pass runs
    // and, once it completes, is read, followed by gains, post-processing and refresh.
    _is_calc = is_calc;
    _bilinear->encodeToCommandBuffer(_context->mtl_cmd_buffer, seam0, _scaled_img_l);
    _bilinear->encodeToCommandBuffer(_context->mtl_cmd_buffer, seam1, _scaled_img_r);
    _gaussian->encodeToCommandBuffer(_context->mtl_cmd_buffer, _scaled_img_l, _calc_img_l);
    _gaussian->encodeToCommandBuffer(_context->mtl_cmd_buffer, _scaled_img_r, _calc_img_r);
    statHistInfo();
    _context->CommitWait();
    searchBoundary();
    statGrayInfo();
    statColorInfo();
    // Waits for the colour pass so that readColourPass copies finished buffers.
    _context->CommitWait();
    readColourPass();
    calcGains();
    postProcessGains();
    // Folds this frame's histograms into their running averages and saves the final gains as
    // _prev_gains for the next frame's SmoothTemporal.
    refreshBuffers();
    // Calc mode writes into the calc images with the calc row weights (all 1) and calc column
    // gains; otherwise the full seams receive the ramp weights.
    if (_is_calc) {
        compensateStitchSeams(_calc_img_l, _calc_img_r, _calc_row_w_00, _calc_row_w_01, _calc_col_gains_00,
                              _calc_col_gains_01);
    } else {
        compensateStitchSeams(seam0, seam1, _row_w_00, _row_w_01, _col_gains_00, _col_gains_01);
    }
    _context->DebugCommitWait();
    // From the second call on, postProcessGains applies SmoothTemporal.
    _first_frame = false;
    _is_calc = false;
    return _cpst_factors;
}

// One thread per calc column; the group width is the SIMD width capped by the pipeline's limit, or
// 32 without a pipeline; the two acceptance thresholds are bound as constants at indices 5 and 6.
void Compensator::statHistInfo() {
    MTL::ComputeCommandEncoderPtr enc = _context->GetComputeCommandEncoder();
    if (enc) {
        enc->setComputePipelineState(_stat_hist_state);
        enc->setTexture(_calc_img_l, 0);
        enc->setTexture(_calc_img_r, 1);
        enc->setTexture(_stat_tex, 2);
        enc->setBuffer(_col_cnt_00, 0, 0);
        enc->setBuffer(_col_cnt_01, 0, 1);
        enc->setBuffer(_col_sums, 0, 2);
        enc->setBuffer(_col_hist, 0, 3);
        enc->setBuffer(_col_accept, 0, 4);
        enc->setBytes(&kAcceptAbsGrey, sizeof(float), 5);
        enc->setBytes(&kAcceptRelGrey, sizeof(float), 6);
        const MTL::UInteger t = _stat_hist_state
                                    ? std::min<MTL::UInteger>(_stat_hist_state->threadExecutionWidth(),
                                                              _stat_hist_state->maxTotalThreadsPerThreadgroup())
                                    : 32;
        enc->dispatchThreads(MTL::Size::Make(_cpst_w, 1, 1), MTL::Size::Make(t, 1, 1));
        enc->endEncoding();
    }
    _context->CommitWait();
    // Must follow the wait, because it reads the pass's buffers from the CPU.
    readHistogramPass();
}

// The histogram pass's buffers into the record, once per frame: column counts, grey curves, and
// the column histograms grouped per nominal block (the frame's boundaries are not known yet).
void Compensator::readHistogramPass() {
    // Mean grey on a 0..255 scale: 255 · sum / count, where the 0.00001 keeps an empty column at 0
    // rather than dividing by zero; a sum of 30 over 60 rows gives 127.5.
    const float* sums = Words<float>(_col_sums);
    if (!sums) {
        NSLog("CPU Error: Failed to get contents for curve buffers.");
        return;
    }
    for (int i = 0; i < _cpst_w; ++i) {
        _meas.curve_l[i] = 255.f * sums[4 * i] / (sums[4 * i + 1] + 0.00001f);
        _meas.curve_r[i] = 255.f * sums[4 * i + 2] / (sums[4 * i + 3] + 0.00001f);
    }
    // These copies rely on the counts being 4-byte int32 values, one per calc column.
    const size_t column_bytes = static_cast<size_t>(_cpst_w) * 4;
    std::memcpy(_meas.rows_00.data(), _col_cnt_00->contents(), column_bytes);
    std::memcpy(_meas.rows_01.data(), _col_cnt_01->contents(), column_bytes);
    std::memcpy(_meas.accepted.data(), _col_accept->contents(), column_bytes);
    const uint32_t* hist = Words<uint32_t>(_col_hist);
    if (!hist) {
        NSLog("CPU Error: Failed to get contents for histogram buffers.");
        return;
    }
    // The block histograms persist in _meas across frames, so they are cleared before
    // accumulating.
    for (auto* h : {&_meas.hist_00, &_meas.hist_01}) std::fill(h->begin(), h->end(), BlockCounts{});
    // Nominal block width c, with the remainder going to the last block: for _cpst_w = 1000 and 64
    // blocks, c = 15, so columns 945..999 give i / c = 63..66, which the min turns into 63,
    // leaving block 63 with 55 columns.
    const int c = _cpst_w >= _blk_num ? _cpst_w / _blk_num : 1;
    for (int i = 0; i < _cpst_w; ++i) {
        const int b = std::min(i / c, _blk_num - 1);
        for (int k = 0; k < kGreyBins; ++k) {
            _meas.hist_00[b][k] += hist[i * 2 * kGreyBins + k];
            _meas.hist_01[b][k] += hist[i * 2 * kGreyBins + kGreyBins + k];
        }
    }
}

// The peaks are searched on the filtered left curve; the filtered curves _curve_l and _curve_r are
// kept for BlockStatistics and extendGains, and SearchValidArea then runs on the new layout.
void Compensator::searchBoundary() {
    _curve_l = FilteredCurve(_meas.curve_l, _curve_rate);
    _curve_r = FilteredCurve(_meas.curve_r, _curve_rate);
    optimized_find_peaks(_boundaries, _curve_l.data(), _cpst_w, _blk_w);
    UpdateBlockEnds(_boundaries, _cpst_w, _blk_w, _blocks.layout, Words<int32_t>(_col_blk));
    SearchValidArea(_meas, _blocks);
}

// Fills _blk_info for the colour pass: int words 2b and 2b+1 hold block b's first column and its
// end, float regions 2N..6N hold the statistics, and int region 6N holds the classes.
void Compensator::statGrayInfo() {
    BlockStatistics(_meas, _curve_l, _curve_r, _cpst_w, _blocks);
    // Block-info buffer for the colour-statistics kernel.
    int32_t* info = Words<int32_t>(_blk_info);
    // The same memory is viewed as floats for the statistics regions.
    float* finfo = Words<float>(_blk_info);
    const int N = _blk_num;
    for (int b = 0; b < N; ++b) {
        info[2 * b] = b == 0 ? 0 : _blocks.layout.blk_end[b - 1];
        info[2 * b + 1] = _blocks.layout.blk_end[b];
        finfo[2 * N + b] = _blocks.sim[b];
        finfo[3 * N + b] = _blocks.peak[b];
        finfo[4 * N + b] = _blocks.gray_00[b];
        finfo[5 * N + b] = _blocks.gray_01[b];
        info[6 * N + b] = _blocks.cls[b];
    }
}

// The eight buffers are bound in order: four plane outputs, the two lens row counts from the
// histogram pass, the block info and the column-to-block map; groups hold at most 256 threads.
void Compensator::statColorInfo() {
    MTL::ComputeCommandEncoderPtr enc = _context->GetComputeCommandEncoder();
    if (!enc) return;
    enc->setComputePipelineState(_stat_ycrcb_state);
    enc->setTexture(_calc_img_l, 0);
    enc->setTexture(_calc_img_r, 1);
    enc->setTexture(_stat_tex, 2);
    const MTL::BufferPtr bufs[8] = {_ycrcb_cnt,  _ycrcb_y,    _ycrcb_cr, _ycrcb_cb,
                                    _col_cnt_00, _col_cnt_01, _blk_info, _col_blk};
    for (int i = 0; i < 8; ++i) enc->setBuffer(bufs[i], 0, i);
    const MTL::UInteger t =
        _stat_ycrcb_state ? std::min<MTL::UInteger>(_stat_ycrcb_state->maxTotalThreadsPerThreadgroup(), 256) : 256;
    enc->dispatchThreads(MTL::Size::Make(_cpst_w, 1, 1), MTL::Size::Make(t, 1, 1));
    enc->endEncoding();
    _context->DebugCommitWait();
}

// The colour pass's buffers into the record, once per frame: four planes per column, and the
// block classes as the pass left them.
void Compensator::readColourPass() {
    const int32_t* cnt = Words<int32_t>(_ycrcb_cnt);
    const float* ys = Words<float>(_ycrcb_y);
    const float* crs = Words<float>(_ycrcb_cr);
    const float* cbs = Words<float>(_ycrcb_cb);
    const size_t column_bytes = static_cast<size_t>(_cpst_w) * 4;
    for (int p = 0; p < 4; ++p) {
        std::memcpy(_meas.n[p].data(), cnt + p * _cpst_w, column_bytes);
        std::memcpy(_meas.y[p].data(), ys + p * _cpst_w, column_bytes);
        std::memcpy(_meas.cr[p].data(), crs + p * _cpst_w, column_bytes);
        std::memcpy(_meas.cb[p].data(), cbs + p * _cpst_w, column_bytes);
    }
    const int32_t* info = Words<int32_t>(_blk_info);
    // Reads the classes back from region 6N of _blk_info.
    for (int b = 0; b < _blk_num; ++b) _meas.class_words[b] = info[6 * _blk_num + b];
}

// ---------------------------------------------------------------------------------------------
// Block gains

void Compensator::calcGains() {
    // For each block, this takes the class from the colour pass, weights that depend on it, and
    // the block's columns from the layout; it starts from the gains _gains still holds from the
    // previous frame, and BlockGains may return a changed class, which is stored into _blocks.cls.
    for (int b = 0; b < _blk_num; ++b) {
        int c = _meas.class_words[b];
        const GainWeights w = AdjustGainWeights(_blocks, b, c);
        const int x0 = b == 0 ? 0 : _blocks.layout.blk_end[b - 1], x1 = _blocks.layout.blk_end[b];
        BlockGainSet g = GainsOf(_gains, b);
        c = BlockGains(_blocks, b, c, SumPlanes(_meas, x0, x1), w, g);
        SetGains(_gains, b, g);
        _blocks.cls[b] = c;
    }
}

// The order of the four rules is fixed; SmoothTemporal is skipped on the first frame, when
// _prev_gains holds only the construction gains.
void Compensator::postProcessGains() {
    InterpolateInvalidGains(_blocks, _gains, _cpst_w);
    DeleteOutliers(_blocks, _gains);
    if (!_first_frame) SmoothTemporal(_blocks, _prev_gains, _gains);
    SmoothAcrossBlocks(_blocks, _gains);
    extendGains();
    smoothExtendedGains();
}

// ---------------------------------------------------------------------------------------------
// Column gains

void Compensator::extendGains() {
    // Per column: the block's gains and a grey level that follows the column's own curve by the
    // share wt (less in the end blocks, which reach around the strip's ends).
    auto spread = [&](float* c00, float* c01, float* b00, float* b01, int width, float wt_inner, int end_blocks,
                      bool interpolate) {
        // For each block's column range at the target width, this writes four floats per column;
        // wt pulls the block grey toward the column curve: with block grey 0.4, a curve of 127.5
        // (0.5) and wt 0.75, the result is 0.4 + 0.1 · 0.75 = 0.475.
        const int N = _blk_num, cw = _cpst_w;
        const std::vector<ColumnRange> ranges = BlockColumnRanges(_blocks.layout.blk_end, width, cw);
        for (int b = 0; b < N; ++b) {
            const float wt = (b < end_blocks || b >= N - end_blocks) ? 0.1f : wt_inner;
            for (int x = ranges[b].x0; x < ranges[b].x1; ++x) {
                float cl, cr;
                if (interpolate) {
                    // Maps column x to a calc-column position: with width 4000 and cw 1000, x = 10
                    // gives 10.5 · 0.25 − 0.5 = 2.125, so i0 = 2 and fr = 0.125; at the last calc
                    // column, i1 wraps to 0.
                    const float xf = Clamp(
                        (static_cast<float>(x) + 0.5f) * (static_cast<float>(cw) / static_cast<float>(width)) - 0.5f,
                        0.f, static_cast<float>(cw));
                    const int i0 = std::min(static_cast<int>(std::floor(xf)), cw - 1);
                    const float fr = xf - static_cast<float>(i0);
                    const int i1 = (i0 + 1) % cw;
                    cl = _curve_l[i0] * (1.f - fr) + _curve_l[i1] * fr;
                    cr = _curve_r[i0] * (1.f - fr) + _curve_r[i1] * fr;
                } else {
                    cl = _curve_l[x];
                    cr = _curve_r[x];
                }
                const float gl = _blocks.gray_00[b] + (cl / 255.f - _blocks.gray_00[b]) * wt;
                const float gr = _blocks.gray_01[b] + (cr / 255.f - _blocks.gray_01[b]) * wt;
                const float e00[4] = {_gains.y_00[b], _gains.cr_00[b], _gains.cb_00[b], gl};
                const float e01[4] = {_gains.y_01[b], _gains.cr_01[b], _gains.cb_01[b], gr};
                // Sixteen bytes are the four floats, copied to both the forward and backward
                // buffers so that SmoothColumnGains starts them from the same values.
                std::memcpy(c00 + 4 * x, e00, 16);
                std::memcpy(b00 + 4 * x, e00, 16);
                std::memcpy(c01 + 4 * x, e01, 16);
                std::memcpy(b01 + 4 * x, e01, 16);
            }
        }
    };
    // The full-width columns are always refilled, with wt 0.75 and two end blocks per side; the
    // calc-width columns are refilled only in calc mode, with wt 0.6, one end block, and direct
    // indexing.
    spread(Words<float>(_col_gains_00), Words<float>(_col_gains_01), Words<float>(_col_gains_bwd_00),
           Words<float>(_col_gains_bwd_01), W_, 0.75f, 2, true);
    if (_is_calc)
        spread(Words<float>(_calc_col_gains_00), Words<float>(_calc_col_gains_01), Words<float>(_calc_col_gains_bwd_00),
               Words<float>(_calc_col_gains_bwd_01), _cpst_w, 0.6f, 1, false);
}

// Rate of every block toward its neighbour at `step` (-1: left, +1: right); -1 leaves the block
// alone where it or that neighbour holds almost no overlap.
std::vector<float> Compensator::columnRates(float rate_same, float rate_diff, int step) const {
    // The rate toward the neighbour is the "same" rate only when the dense flag, class and segment
    // label all match; otherwise it is the "diff" rate, and the neighbour index wraps around the
    // strip.
    std::vector<float> r(static_cast<size_t>(_blk_num));
    for (int b = 0; b < _blk_num; ++b) {
        const int o = Wrap(b + step, _blk_num);
        if (!(_blocks.area[b] >= kMinOverlapArea && _blocks.area[o] >= kMinOverlapArea)) {
            r[b] = -1.f;
            continue;
        }
        const bool same = _blocks.dense[b] == _blocks.dense[o] && _blocks.cls[b] == _blocks.cls[o] &&
                          _blocks.layout.blk_seg[b] == _blocks.layout.blk_seg[o];
        r[b] = same ? rate_same : rate_diff;
    }
    return r;
}

// After both full-width buffers are smoothed, the grey slot goes to mean_gray and the three gains
// go to the named factors, which are forced to 1 when there is no extension.
void Compensator::smoothExtendedGains() {
    float* c00 = Words<float>(_col_gains_00);
    float* c01 = Words<float>(_col_gains_01);
    SmoothColumnGains(c00, c01, Words<float>(_col_gains_bwd_00), Words<float>(_col_gains_bwd_01), W_, 4,
                      BlockColumnRanges(_blocks.layout.blk_end, W_, _cpst_w),
                      columnRates(_col_rate_same, _col_rate_diff, -1), columnRates(_col_rate_same, _col_rate_diff, 1));
    float* mg00 = Words<float>(_cpst_factors["mean_gray00"]);
    float* mg01 = Words<float>(_cpst_factors["mean_gray01"]);
    float* named00[3] = {Words<float>(_cpst_factors["y00"]), Words<float>(_cpst_factors["cr00"]),
                         Words<float>(_cpst_factors["cb00"])};
    float* named01[3] = {Words<float>(_cpst_factors["y01"]), Words<float>(_cpst_factors["cr01"]),
                         Words<float>(_cpst_factors["cb01"])};
    const bool extended = _ext_ratio > 1.0f;
    for (int x = 0; x < W_; ++x) {
        mg00[x] = c00[4 * x + 3];
        mg01[x] = c01[4 * x + 3];
        for (int k = 0; k < 3; ++k) {
            named00[k][x] = extended ? c00[4 * x + k] : 1.f;
            named01[k][x] = extended ? c01[4 * x + k] : 1.f;
        }
    }
    if (_is_calc) {
        SmoothColumnGains(Words<float>(_calc_col_gains_00), Words<float>(_calc_col_gains_01),
                          Words<float>(_calc_col_gains_bwd_00), Words<float>(_calc_col_gains_bwd_01), _cpst_w, 4,
                          BlockColumnRanges(_blocks.layout.blk_end, _cpst_w, _cpst_w),
                          columnRates(_calc_col_rate_same, _calc_col_rate_diff, -1),
                          columnRates(_calc_col_rate_same, _calc_col_rate_diff, 1));
    }
}

// The histograms are cleared after folding so that this frame's stale values never enter the next
// average.
void Compensator::refreshBuffers() {
    UpdateHistogramAverages(_blocks.hist_ema_00, _blocks.hist_00, _first_frame, kHistAverageRate);
    UpdateHistogramAverages(_blocks.hist_ema_01, _blocks.hist_01, _first_frame, kHistAverageRate);
    for (auto* h : {&_blocks.hist_00, &_blocks.hist_01}) std::fill(h->begin(), h->end(), BlockHist{});
    _prev_gains = _gains;
}

// The texture must have either seam size or calc size; both are bound with the curve texture, the
// row weights and the column gains.
void Compensator::compensateStitchSeams(const MTL::TexturePtr& warped_bgra_l, const MTL::TexturePtr& second,
                                        const MTL::BufferPtr& row_w_00, const MTL::BufferPtr& row_w_01,
                                        const MTL::BufferPtr& col_gains_00, const MTL::BufferPtr& col_gains_01) {
    SW_ASSERT(warped_bgra_l != nullptr, "Compensator", 2718, "warped_bgra_l != nil");  // memory refused
    SW_ASSERT((warped_bgra_l->width() == _context->seam.w && warped_bgra_l->height() == _context->seam.h) ||
                  (warped_bgra_l->width() == static_cast<MTL::UInteger>(_cpst_w) &&
                   warped_bgra_l->height() == static_cast<MTL::UInteger>(_cpst_h)),
              "Compensator", 2719,
              "(warped_bgra_l.width == _context->seam.w && warped_bgra_l.height == _context->seam.h ) || "
              "((warped_bgra_l.width == _cpst_w && warped_bgra_l.height == _cpst_h) )");
    SW_ASSERT(_context->mtl_cmd_queue != nullptr, "Compensator", 2721, "_context->mtl_cmd_queue != nil");
    _context->DebugCommitWait();
    MTL::ComputeCommandEncoderPtr enc = _context->GetComputeCommandEncoder();
    if (!enc) return;
    enc->setComputePipelineState(_cpst_state);
    enc->setTexture(warped_bgra_l, 0);
    enc->setTexture(second, 1);
    enc->setTexture(_curve_tex, 2);
    enc->setBuffer(row_w_00, 0, 0);
    enc->setBuffer(row_w_01, 0, 1);
    enc->setBuffer(col_gains_00, 0, 2);
    enc->setBuffer(col_gains_01, 0, 3);
    // The grid of the textures it writes (the calc images are smaller than the seam), four texels
    // of a row per thread.
    const MTL::UInteger gw = std::max(warped_bgra_l->width(), second->width());
    const MTL::UInteger gh = std::max(warped_bgra_l->height(), second->height());
    // Each thread covers four texels of a row, so the rounded-up width gives 4000 → 1000 threads
    // and 4001 → 1001.
    enc->dispatchThreads(MTL::Size::Make((gw + 3) / 4, gh, 1), MTL::Size::Make(32, 8, 1));
    enc->endEncoding();
}

}  // namespace stitching_modules
