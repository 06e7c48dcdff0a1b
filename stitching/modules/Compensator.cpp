// Compensator: construction, per-frame statistics, block classes, block gains, column gains and
// the compensation pass. See Compensator.hpp for the steps and the conventions.
#include "modules/Compensator.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "config/SWAssert.hpp"
#include "foundation/Foundation.hpp"
#include "mps/MPS.hpp"

namespace stitching_modules {

using stitching_details::MakeComputeState;

namespace {

constexpr float kLn015 = -1.89712f;
constexpr float kLn02 = -1.609438f;
constexpr float kLn005 = -2.9957323f;

struct Range4 {
  float a0, a1, a2, a3;
};
constexpr Range4 kYRange{0.1f, 12.5f, 80.f, 120.f};
constexpr Range4 kCrRange{0.1f, 1.2f, 100.f, 120.f};
constexpr Range4 kCbRange{0.1f, 1.5f, 100.f, 120.f};
constexpr float kYSpread[2] = {0.01f, 150.f};
constexpr float kCrSpread[2] = {0.1f, 130.f};
constexpr float kCbSpread[2] = {0.1f, 130.f};
constexpr float kPeakThr = 0.6f;
constexpr float kSpreadThr = 0.35f;
constexpr float kHistArg5 = 0.18f;
constexpr float kHistArg6 = 0.22f;
constexpr float kYCapSparse[2] = {0.75f, 1.2f};
constexpr float kCCapSparse[2] = {0.975f, 1.025f};
constexpr float kYCapWeak[2] = {0.97f, 1.025f};
constexpr float kCCapWeak[2] = {0.985f, 1.015f};
constexpr float kTemporalSmoothY = 0.7f;
constexpr float kTemporalSmoothC = 0.4f;

template <typename T>
T* Words(const MTL::BufferPtr& b) {
  return b ? static_cast<T*>(b->contents()) : nullptr;
}

MTL::BufferPtr Floats(const MTL::DevicePtr& dev, size_t n, float v) {
  std::vector<float> f(std::max<size_t>(n, 1), v);
  return dev->newBufferWithBytes(f.data(), f.size() * sizeof(float));
}

MTL::BufferPtr Gains4(const MTL::DevicePtr& dev, size_t n) {
  std::vector<float> f(std::max<size_t>(n, 1) * 4);
  for (size_t i = 0; i < f.size(); i += 4) {
    f[i] = f[i + 1] = f[i + 2] = 1.f;
    f[i + 3] = 0.5f;
  }
  return dev->newBufferWithBytes(f.data(), f.size() * sizeof(float));
}

inline int Wrap(int i, int n) { return ((i % n) + n) % n; }
inline float Clamp(float v, float lo, float hi) { return std::min(std::max(v, lo), hi); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Histogram helpers

HistPeak HistogramPeak(const float* h) {
  HistPeak p;
  float best = 0.f;
  for (int k = 0; k + 2 < kGreyBins; ++k) {
    const float s = h[k] + h[k + 1] + h[k + 2];
    if (s > best + 0.00001f) {
      best = s;
      p.bin = k + 1;
      p.mass = s;
    }
  }
  return p;
}

float HistogramSpread(const float* h, int p) {
  float s = 0.f;
  for (int k = 0; k < kGreyBins; ++k) {
    const int d = std::abs(k - p);
    float w = d <= 1 ? 0.f : (d == 2 ? 0.5f : 1.f + static_cast<float>(d - 3) / 23.f);
    w = d <= 2 ? w : Clamp(w, 1.f, 2.f);
    s += w * h[k];
  }
  return s;
}

float HistogramSimilarity(const float* a, const float* b) {
  float sa = 0.f, sb = 0.f, dot = 0.f;
  for (int k = 0; k < kGreyBins; ++k) {
    sa += a[k] * a[k];
    sb += b[k] * b[k];
    dot += a[k] * b[k];
  }
  const float na = std::sqrt(0.00001f + sa), nb = std::sqrt(0.00001f + sb);
  if (na < 0.0001f || nb < 0.0001f) return 0.00001f;
  return static_cast<float>(static_cast<double>(dot / (na * nb)) + 0.00001);
}

float HistogramMatch(const float* a, const float* b) {
  float sim = HistogramSimilarity(a, b);
  if (sim < 0.9f) {
    const HistPeak pa = HistogramPeak(a), pb = HistogramPeak(b);
    const int d = std::abs(pa.bin - pb.bin) - 1;
    const float F = d < 0 ? 6.f : (d <= 6 ? static_cast<float>(6 - d) : 0.f);
    const float v = Clamp(F * std::min(pa.mass, pb.mass) / 6.f, 0.f, 1.f);
    sim = std::max(sim, v);
  }
  return sim;
}

LumaBounds LumaGainBounds(float gray) {
  const float m = Clamp(gray, 0.01f, 1.f);
  const float L = 116.f * std::cbrt(m) - 16.f;
  const float k = (1.f - L / 100.f) * 0.1f + 0.05f;
  const float Llo = Clamp(L - k * L, 0.f, 100.f), Lhi = Clamp(L + k * L, 0.f, 100.f);
  auto Y = [](float l) {
    const float t = (l + 16.f) / 116.f;
    return Clamp(t * t * t, 0.f, 100.f);
  };
  return {Clamp(Y(Llo) / (m + 0.0001f), 0.5f, 1.f), Clamp(Y(Lhi) / (m + 0.0001f), 1.f, 2.f)};
}

std::vector<float> CompensationRamp(float ext_ratio, int H, int E, float a, float b, float c) {
  // The ramp covers every index the distribution reads, also when ceil(ext_ratio H) is one
  // short of E + H or the strip is taller than its band.
  const int n = std::max(static_cast<int>(std::ceil(ext_ratio * static_cast<float>(H))), E + H);
  std::vector<float> v(static_cast<size_t>(std::max(n, 0)));
  if (n <= 0) return v;
  const int k = static_cast<int>((1.f - a) * static_cast<float>(H));
  const int m = n - k;
  for (int i = 0; i < n; ++i) {
    if (i < m) {
      const float t = static_cast<float>(i) / static_cast<float>(m);
      v[i] = std::pow(t, std::max(0.f, b - (b - c) * t));
    } else {
      v[i] = 1.f;
    }
  }
  const float q = ext_ratio * static_cast<float>(H) * 20.f / 276.f;
  const float r = std::exp(kLn015 / static_cast<float>(std::max(static_cast<double>(q), 5.0)));
  std::vector<float> u(v.rbegin(), v.rend());
  for (int i = 1; i < n; ++i) {
    v[i] = v[i] + (v[i - 1] - v[i]) * r;
    u[i] = u[i] + (u[i - 1] - u[i]) * r;
  }
  std::reverse(u.begin(), u.end());
  for (int i = 0; i < n; ++i)
    v[i] = static_cast<float>((static_cast<double>(v[i]) - u[i]) * 0.5 + static_cast<double>(u[i]));
  const auto [lo_it, hi_it] = std::minmax_element(v.begin(), v.end());
  const float lo = *lo_it, hi = *hi_it;
  for (float& x : v) x = hi == lo ? 0.f : (x - lo) / (hi - lo);
  return v;
}

// ---------------------------------------------------------------------------------------------
// Construction

Compensator::Compensator(std::shared_ptr<StitcherSharedContext> context, int W, int H)
    : _context(std::move(context)), W_(W), H_(H) {
  _cpst_h = static_cast<int>(std::ceil(1920.f * static_cast<float>(H) / static_cast<float>(W)));
  _blk_w = _cpst_w / _blk_num;
  _ext_ratio = ((static_cast<float>(W) * 0.038f) / static_cast<float>(H)) * 4.0f;
  initPublicBuffers();
  initCalcVairables();
  refreshBuffers();
  initMask(0.15f, 2.7f, 1.f / 45.f);
  const auto& dev = _context->mtl_device;
  const auto& lib = _context->mtl_library;
  _stat_ycrcb_state = MakeComputeState(dev, lib, "StatisticsYCrCbInfoShader");
  _stat_hist_state = MakeComputeState(dev, lib, "StatisticsHistPreShader");
  _cpst_state = MakeComputeState(dev, lib, "CompensateSeamsShader");
  _col_rate_same = std::exp(kLn015 / std::max(static_cast<float>(W) / 128.f, 20.f));
  _col_rate_diff = std::exp(kLn02 / std::max(static_cast<float>(W) / 128.f, 25.f));
  _calc_col_rate_same = std::exp(kLn015 / std::max(static_cast<float>(_cpst_w) / 128.f, 20.f));
  _calc_col_rate_diff = std::exp(kLn02 / std::max(static_cast<float>(_cpst_w) / 128.f, 25.f));
  _curve_rate = std::exp(kLn005 / static_cast<float>(std::max(static_cast<double>(_cpst_w * 50.f / 7680.f), 5.0)));
  _gaussian = std::make_unique<MPSImageGaussianBlur>(dev, 1.5f);
  _gaussian->setEdgeMode(MPSImageEdgeModeClamp);
  _bilinear = std::make_unique<MPSImageBilinearScale>(dev);
  initCurveTexture();
}

Compensator::~Compensator() = default;

void Compensator::initPublicBuffers() {
  const auto& dev = _context->mtl_device;
  const int E = std::max(0, static_cast<int>(std::ceil((_ext_ratio - 1.f) * static_cast<float>(H_))));
  const size_t alpha_n = _ext_ratio > 1.0f ? static_cast<size_t>(E) : 1;
  auto alpha00 = Floats(dev, alpha_n, 0.f), alpha01 = Floats(dev, alpha_n, 0.f);
  const char* keys[8] = {"y00", "cr00", "cb00", "mean_gray00", "y01", "cr01", "cb01", "mean_gray01"};
  MTL::BufferPtr named[8];
  for (int k = 0; k < 8; ++k) named[k] = Floats(dev, W_, 1.f);
  _col_gains_00 = Gains4(dev, W_);
  _col_gains_01 = Gains4(dev, W_);
  _col_gains_bwd_00 = Gains4(dev, W_);
  _col_gains_bwd_01 = Gains4(dev, W_);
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
  const int N = _blk_num;
  _blocks.Init(N, _blk_w, _cpst_w);
  _blk_dense.assign(N, 0);
  _blk_class.assign(N, 1);
  for (auto* v : {&_blk_area, &_blk_reject, &_blk_sim, &_blk_peak, &_blk_spread, &_blk_gray_00, &_blk_gray_01})
    v->assign(N, 0.f);
  _y_data_w.assign(N, kYRange.a1);
  _cr_data_w.assign(N, kCrRange.a1);
  _cb_data_w.assign(N, kCbRange.a1);
  _y_prior_w.assign(N, kYRange.a2);
  _cr_prior_w.assign(N, kCrRange.a2);
  _cb_prior_w.assign(N, kCbRange.a2);
  // Gains are factors: they start at 1 (no change), as do the previous-frame gains.
  for (auto* v : {&_y_gain_00, &_cr_gain_00, &_cb_gain_00, &_y_gain_01, &_cr_gain_01, &_cb_gain_01,
                  &_prev_y_gain_00, &_prev_cr_gain_00, &_prev_cb_gain_00, &_prev_y_gain_01, &_prev_cr_gain_01,
                  &_prev_cb_gain_01})
    v->assign(N, 1.f);
  for (auto* v : {&_curve_l, &_curve_l_rev, &_curve_r, &_curve_r_rev}) v->assign(_cpst_w, 0.f);
  const auto& dev = _context->mtl_device;
  const size_t cw = static_cast<size_t>(_cpst_w);
  _col_cnt_00 = dev->newBufferWithLength(cw * 4);
  _col_cnt_01 = dev->newBufferWithLength(cw * 4);
  _col_sums = dev->newBufferWithLength(cw * 16);
  _col_hist = dev->newBufferWithLength(cw * 192);
  _col_accept = dev->newBufferWithLength(cw * 4);
  _col_blk = dev->newBufferWithLength(cw * 4);
  UpdateBlockEnds({}, _cpst_w, _blk_w, _blocks, Words<int32_t>(_col_blk));
  _hist_buf_00 = dev->newBufferWithLength(N * kGreyBins * 4);
  _hist_buf_01 = dev->newBufferWithLength(N * kGreyBins * 4);
  BlockHist zero{};
  _blk_hist_00.assign(N, zero);
  _blk_hist_01.assign(N, zero);
  _blk_hist_ema_00.assign(N, zero);
  _blk_hist_ema_01.assign(N, zero);
  _blk_info = dev->newBufferWithLength(1792);
  _ycrcb_cnt = dev->newBufferWithLength(cw * 16);
  _ycrcb_y = dev->newBufferWithLength(cw * 16);
  _ycrcb_cr = dev->newBufferWithLength(cw * 16);
  _ycrcb_cb = dev->newBufferWithLength(cw * 16);
  auto tex = [&]() {
    MTL::TextureDescriptor d = MTL::TextureDescriptor::texture2DDescriptor(_context->mtl_pixel_format, _cpst_w,
                                                                           _cpst_h, false);
    d.setUsage(MTL::TextureUsageShaderRead | MTL::TextureUsageShaderWrite | MTL::TextureUsageRenderTarget);
    return dev->newTextureWithDescriptor(d);
  };
  _scaled_img_l = tex();
  _scaled_img_r = tex();
  _calc_img_l = tex();
  _calc_img_r = tex();
  _stat_tex = tex();
}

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

void Compensator::initCurveTexture() {
  MTL::TextureDescriptor d = MTL::TextureDescriptor::texture2DDescriptor(MTL::PixelFormatR32Float, 500, 1, false);
  d.setTextureType(MTL::TextureType1D);
  d.setUsage(MTL::TextureUsageShaderRead | MTL::TextureUsageShaderWrite | MTL::TextureUsageRenderTarget);
  d.setStorageMode(MTL::StorageModePrivate);
  MTL::TexturePtr t = _context->mtl_device->newTextureWithDescriptor(d);
  std::vector<float> v(500);
  for (int i = 0; i < 500; ++i) v[i] = 1.f - 1.f / (1.f + std::exp(-7.f * (static_cast<float>(i) / 499.f - 0.5f)));
  MTL::BufferPtr staging = _context->mtl_device->newBufferWithBytes(v.data(), 2000);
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
  blit->copyFromBuffer(staging, 0, 2000, 2000, MTL::Size::Make(500, 1, 1), t, 0, 0, MTL::Origin::Make(0, 0, 0));
  blit->endEncoding();
  cb->commit();
  _curve_tex = t;
}

// ---------------------------------------------------------------------------------------------
// calc

const FactorMap& Compensator::calc(const MTL::TexturePtr& seam0, const MTL::TexturePtr& seam1, bool is_calc) {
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
  _context->CommitWait();
  adjustGainFactors();
  calcGains();
  postProcessGains();
  refreshBuffers();
  if (_is_calc) {
    compensateStitchSeams(_calc_img_l, _calc_img_r, _calc_row_w_00, _calc_row_w_01, _calc_col_gains_00,
                          _calc_col_gains_01);
  } else {
    compensateStitchSeams(seam0, seam1, _row_w_00, _row_w_01, _col_gains_00, _col_gains_01);
  }
  _context->DebugCommitWait();
  _first_frame = false;
  _is_calc = false;
  return _cpst_factors;
}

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
    enc->setBytes(&kHistArg5, sizeof(float), 5);
    enc->setBytes(&kHistArg6, sizeof(float), 6);
    const MTL::UInteger t = _stat_hist_state ? std::min<MTL::UInteger>(_stat_hist_state->threadExecutionWidth(),
                                                                      _stat_hist_state->maxTotalThreadsPerThreadgroup())
                                             : 32;
    enc->dispatchThreads(MTL::Size::Make(_cpst_w, 1, 1), MTL::Size::Make(t, 1, 1));
    enc->endEncoding();
  }
  _context->CommitWait();
  const float* sums = Words<float>(_col_sums);
  if (!sums) {
    NSLog("CPU Error: Failed to get contents for curve buffers.");
    return;
  }
  for (int i = 0; i < _cpst_w; ++i) {
    const float l = 255.f * sums[4 * i] / (sums[4 * i + 1] + 0.00001f);
    const float r = 255.f * sums[4 * i + 2] / (sums[4 * i + 3] + 0.00001f);
    _curve_l[i] = l;
    _curve_l_rev[_cpst_w - 1 - i] = l;
    _curve_r[i] = r;
    _curve_r_rev[_cpst_w - 1 - i] = r;
  }
  const uint32_t* hist = Words<uint32_t>(_col_hist);
  uint32_t* h00 = Words<uint32_t>(_hist_buf_00);
  uint32_t* h01 = Words<uint32_t>(_hist_buf_01);
  if (!hist || !h00 || !h01) {
    NSLog("CPU Error: Failed to get contents for histogram buffers.");
    return;
  }
  std::memset(h00, 0, _blk_num * kGreyBins * 4);
  std::memset(h01, 0, _blk_num * kGreyBins * 4);
  const int c = _cpst_w >= 64 ? _cpst_w / 64 : 1;
  for (int i = 0; i < _cpst_w; ++i) {
    const int b = std::min(i / c, 63);
    for (int k = 0; k < kGreyBins; ++k) {
      h00[b * kGreyBins + k] += hist[i * 48 + k];
      h01[b * kGreyBins + k] += hist[i * 48 + kGreyBins + k];
    }
  }
}

void Compensator::searchBoundary() {
  FilterCurve(_curve_l.data(), _curve_l_rev.data(), _cpst_w, _curve_rate);
  FilterCurve(_curve_r.data(), _curve_r_rev.data(), _cpst_w, _curve_rate);
  optimized_find_peaks(_boundaries, _curve_l.data(), _cpst_w, _blk_w);
  UpdateBlockEnds(_boundaries, _cpst_w, _blk_w, _blocks, Words<int32_t>(_col_blk));
  searchValidArea();
}

void Compensator::searchValidArea() {
  const float Hf = static_cast<float>(_cpst_h);
  const int32_t* c00 = Words<int32_t>(_col_cnt_00);
  const int32_t* c01 = Words<int32_t>(_col_cnt_01);
  const int32_t* acc = Words<int32_t>(_col_accept);
  std::fill(_blk_dense.begin(), _blk_dense.end(), 0);
  std::fill(_blk_class.begin(), _blk_class.end(), 1);
  for (int b = 0; b < _blk_num; ++b) {
    const int s = b == 0 ? 0 : _blocks.blk_end[b - 1], e = _blocks.blk_end[b];
    const int n = e - s;
    float area = 0.f, reject = 0.f, count = 0.f;
    for (int x = s; x < e; ++x) {
      const int v = c00[x] + c01[x] - _cpst_h;
      const float o = v < 0 ? 0.f : std::min(Hf, static_cast<float>(v));
      if (o / Hf >= 0.7f) count += 1.f;
      area += o / (Hf + 0.000001f);
      reject += 1.f - (static_cast<float>(acc[x]) + 0.0001f) / (o + 0.0001f);
    }
    const float nf = static_cast<float>(std::max(n, 0)) + 0.000001f;
    const float ar = area / nf, rj = reject / nf, frac = count / nf;
    if (frac > 0.45f) {
      _blk_dense[b] = 1;
      if (rj > 0.7f) _blk_class[b] = 0;
    } else if (rj > 0.3f) {
      _blk_class[b] = 0;
    }
    _blk_reject[b] = Clamp(rj, 0.f, 1.f);
    _blk_area[b] = Clamp(ar, 0.f, 1.f);
  }
  _blk_class[0] = _blk_class[_blk_num - 1] = 0;
  for (int b = 0; b < _blk_num; ++b) {
    if (_blk_class[b] != 1) continue;
    const int l = Wrap(b - 1, _blk_num), r = Wrap(b + 1, _blk_num);
    if (_blk_class[l] != 0 && _blk_class[r] != 0) continue;
    if (_blk_dense[b] ? std::fabs(_blk_reject[b] - 0.7f) < 0.1f : std::fabs(_blk_reject[b] - 0.3f) < 0.15f)
      _blk_class[b] = 0;
  }
}

void Compensator::classifyBlock(int b) {
  int c = _blk_class[b];
  const float pm = _blk_peak[b], sp = _blk_spread[b], sim = _blk_sim[b], rj = _blk_reject[b], ar = _blk_area[b];
  const bool dense = _blk_dense[b] != 0;
  const float gmax = std::max(_blk_gray_00[b], _blk_gray_01[b]), gmin = std::min(_blk_gray_00[b], _blk_gray_01[b]);
  int step = 2;
  if (c == 0 && b > 0 && b < _blk_num - 1 && pm > 0.95f && rj < 0.8f) {
    c = 1;
    step = dense ? 5 : 7;
  }
  auto done = [&](int cls) {
    _blk_class[b] = cls;
  };
  if (step == 2) {
    if (pm < 0.5f) {
      c = 0;
    } else if (pm < 0.7f && sp > 0.25f && sim < 0.75f) {
      c = 0;
    }
    if (!dense) {
      step = 6;
    } else {
      if (c == 0) {
        if ((rj < 0.5f && sim > 0.75f) || (rj < 0.8f && sim > 0.8f) || sim > 0.9f) return done(2);
        if (rj > 0.9f && sim > 0.76f && pm > 0.97f) return done(4);
      }
      step = 5;
    }
  }
  if (step == 5) {
    if (gmax / gmin > 2.0f && rj < 0.3f && sim > 0.9f && pm > 0.97f) return done(4);
    step = 6;
  }
  if (step == 6) {
    if (c == 0 && rj > 0.9f && ar > 0.32f && sim > 0.8f && pm > 0.9f) return done(3);
    step = 7;
  }
  if (ar > 0.9f && std::fabs(_blk_gray_00[b] - _blk_gray_01[b]) < 0.3f && pm >= 0.99f && sim > 0.75f) c = 3;
  done(c);
}

void Compensator::statGrayInfo() {
  const int* h00 = Words<int>(_hist_buf_00);
  const int* h01 = Words<int>(_hist_buf_01);
  for (int b = 0; b < _blk_num; ++b) {
    const int s = b == 0 ? -(_blk_w / 3) : _blocks.blk_end[b - 1];
    const int e = b == _blk_num - 1 ? _cpst_w + _blk_w / 3 : _blocks.blk_end[b];
    float sl = 0.f, sr = 0.f;
    for (int c = s; c < e; ++c) {
      const int cc = Wrap(c, _cpst_w);
      sl += _curve_l[cc];
      sr += _curve_r[cc];
    }
    const float n = static_cast<float>(std::max(e - s, 1));
    _blk_gray_00[b] = Clamp(sl / n, 0.f, 255.f) / 255.f;
    _blk_gray_01[b] = Clamp(sr / n, 0.f, 255.f) / 255.f;

    float S0 = 0.f, S1 = 0.f;
    for (int k = 0; k < kGreyBins; ++k) {
      S0 += static_cast<float>(h00[b * kGreyBins + k]);
      S1 += static_cast<float>(h01[b * kGreyBins + k]);
    }
    for (int k = 0; k < kGreyBins; ++k) {
      _blk_hist_00[b][k] = std::fabs(S0) > 0.0001f ? static_cast<float>(h00[b * kGreyBins + k]) / S0 : 0.f;
      _blk_hist_01[b][k] = std::fabs(S1) > 0.0001f ? static_cast<float>(h01[b * kGreyBins + k]) / S1 : 0.f;
    }
    float sim = HistogramSimilarity(_blk_hist_00[b].data(), _blk_hist_01[b].data());
    const HistPeak p0 = HistogramPeak(_blk_hist_00[b].data()), p1 = HistogramPeak(_blk_hist_01[b].data());
    const float sp0 = HistogramSpread(_blk_hist_00[b].data(), p0.bin);
    const float sp1 = HistogramSpread(_blk_hist_01[b].data(), p1.bin);
    _blk_peak[b] = std::min(p0.mass, p1.mass);
    _blk_spread[b] = std::max(sp0, sp1);
    if (kSpreadThr > _blk_spread[b] && sim < 0.8f) {
      const float mB = (p0.mass + p1.mass) * 0.5f + 0.00001f, mS = (sp0 + sp1) * 0.5f + 0.00001f;
      const float v = Clamp(
          (24.f - static_cast<float>(std::min(std::abs(p0.bin - p1.bin), 12))) * mB / (mB + mS) / 24.f, 0.f, 1.f);
      sim = std::max(sim, v);
    }
    _blk_sim[b] = sim;
    classifyBlock(b);
  }
  // Block-info buffer for the colour-statistics kernel; an isolated class 4 counts as class 3.
  int32_t* info = Words<int32_t>(_blk_info);
  float* finfo = Words<float>(_blk_info);
  std::vector<int32_t> words(_blk_num);
  for (int b = 0; b < _blk_num; ++b) {
    const int c = _blk_class[b];
    if (c == 4)
      words[b] = (_blk_class[Wrap(b - 1, _blk_num)] == 4 && _blk_class[Wrap(b + 1, _blk_num)] == 4) ? 4 : 3;
    else
      words[b] = c;
  }
  for (int b = 0; b < _blk_num; ++b) {
    _blk_class[b] = words[b];
    info[2 * b] = b == 0 ? 0 : _blocks.blk_end[b - 1];
    info[2 * b + 1] = _blocks.blk_end[b];
    finfo[128 + b] = _blk_sim[b];
    finfo[192 + b] = _blk_peak[b];
    finfo[256 + b] = _blk_gray_00[b];
    finfo[320 + b] = _blk_gray_01[b];
    info[384 + b] = words[b];
  }
}

void Compensator::statColorInfo() {
  MTL::ComputeCommandEncoderPtr enc = _context->GetComputeCommandEncoder();
  if (!enc) return;
  enc->setComputePipelineState(_stat_ycrcb_state);
  enc->setTexture(_calc_img_l, 0);
  enc->setTexture(_calc_img_r, 1);
  enc->setTexture(_stat_tex, 2);
  const MTL::BufferPtr bufs[8] = {_ycrcb_cnt, _ycrcb_y, _ycrcb_cr, _ycrcb_cb, _col_cnt_00, _col_cnt_01, _blk_info, _col_blk};
  for (int i = 0; i < 8; ++i) enc->setBuffer(bufs[i], 0, i);
  const MTL::UInteger t = _stat_ycrcb_state
                              ? std::min<MTL::UInteger>(_stat_ycrcb_state->maxTotalThreadsPerThreadgroup(), 256)
                              : 256;
  enc->dispatchThreads(MTL::Size::Make(_cpst_w, 1, 1), MTL::Size::Make(t, 1, 1));
  enc->endEncoding();
  _context->DebugCommitWait();
}

// ---------------------------------------------------------------------------------------------
// Block gains

void Compensator::adjustGainFactors() {
  const int32_t* info = Words<int32_t>(_blk_info);
  for (int b = 0; b < _blk_num; ++b) {
    const int c = info[384 + b];
    _blk_class[b] = c;
    const float pm = _blk_peak[b], sp = _blk_spread[b], sim = _blk_sim[b];
    const int d = _blk_dense[b];
    if (c == 2 || static_cast<double>(pm - kPeakThr) < 0.00001 ||
        (d == 1 && static_cast<double>(sp - kSpreadThr) > 0.00001) ||
        (d == 0 && static_cast<double>(sp - 0.25f) > 0.00001)) {
      _y_data_w[b] = kYRange.a0;
      _cr_data_w[b] = kCrRange.a0;
      _cb_data_w[b] = kCbRange.a0;
      _y_prior_w[b] = kYRange.a3;
      _cr_prior_w[b] = kCrRange.a3;
      _cb_prior_w[b] = kCbRange.a3;
      continue;
    }
    const float t = Clamp((pm - 0.6f) / (1.f - 0.6f), 0.f, 1.f);
    const float u = (sim - 0.45f) / 0.45f;
    const float r = u < 0.f ? 0.3f : (u > 1.f ? 0.f : (1.f - u) * 0.3f);
    const float q = std::pow(Clamp(sp, 0.f, 0.35f) / 0.35f, 0.8f);
    float g = 0.7f * q + r;
    if (d == 0) g = Clamp(g + 0.3f, 0.f, 1.f);
    auto weights = [&](const Range4& R, const float* S, float& data, float& prior) {
      const float lo = R.a0 + (R.a1 - R.a0) * t, hi = R.a3 + (R.a2 - R.a3) * t;
      data = lo + (S[0] - lo) * g;
      prior = hi + (S[1] - hi) * g;
      if (d == 0) {
        data *= 0.8f;
        prior *= 0.8f;
      }
    };
    weights(kYRange, kYSpread, _y_data_w[b], _y_prior_w[b]);
    weights(kCrRange, kCrSpread, _cr_data_w[b], _cr_prior_w[b]);
    weights(kCbRange, kCbSpread, _cb_data_w[b], _cb_prior_w[b]);
  }
}

void Compensator::calcGains() {
  const int32_t* cnt = Words<int32_t>(_ycrcb_cnt);
  const float* ys = Words<float>(_ycrcb_y);
  const float* crs = Words<float>(_ycrcb_cr);
  const float* cbs = Words<float>(_ycrcb_cb);
  const int cw = _cpst_w;
  for (int b = 0; b < _blk_num; ++b) {
    int c = _blk_class[b];
    float* g00[3] = {&_y_gain_00[b], &_cr_gain_00[b], &_cb_gain_00[b]};
    float* g01[3] = {&_y_gain_01[b], &_cr_gain_01[b], &_cb_gain_01[b]};
    if (c == 0) {
      for (int k = 0; k < 3; ++k) *g00[k] = *g01[k] = 1.f;
      continue;
    }
    const int s = b == 0 ? 0 : _blocks.blk_end[b - 1], e = _blocks.blk_end[b];
    float N[4] = {0, 0, 0, 0}, X[3][4] = {};
    for (int x = s; x < e; ++x)
      for (int p = 0; p < 4; ++p) {
        N[p] += static_cast<float>(cnt[p * cw + x]);
        X[0][p] += ys[p * cw + x];
        X[1][p] += crs[p * cw + x];
        X[2][p] += cbs[p * cw + x];
      }
    auto mean = [&](int ch, int p) { return N[p] > 0.f ? X[ch][p] / N[p] : 0.f; };
    const float gray00 = _blk_gray_00[b], gray01 = _blk_gray_01[b];
    const float ratio = std::max(gray00 / gray01, gray01 / gray00);
    const float pm = _blk_peak[b], sp = _blk_spread[b], sim = _blk_sim[b], rj = _blk_reject[b];
    const int d = _blk_dense[b];
    const LumaBounds lb00 = LumaGainBounds(gray00), lb01 = LumaGainBounds(gray01);
    if (c != 4) {
      // 2. Least squares per channel.
      const float dw[3] = {_y_data_w[b], _cr_data_w[b], _cb_data_w[b]};
      const float pw[3] = {_y_prior_w[b], _cr_prior_w[b], _cb_prior_w[b]};
      for (int ch = 0; ch < 3; ++ch) {
        const float a = N[1] > 0.f ? 100.f * X[ch][1] / N[1] : 0.f;
        const float ee = N[2] > 0.f ? 100.f * X[ch][2] / N[2] : 0.f;
        const float l = dw[ch], w = pw[ch];
        const float m00 = 2.f * l * N[1] * a * a + w * (N[0] + N[1]), m01 = -2.f * l * N[1] * a * ee;
        const float m10 = -2.f * l * N[2] * a * ee, m11 = 2.f * l * N[2] * ee * ee + w * (N[2] + N[3]);
        const float det = m00 * m11 - m01 * m10;
        if (det == 0.f) {
          *g00[ch] = *g01[ch] = 1.f;
        } else {
          // Solved for the deviation from 1: M (1 + d) = r gives M d = r - M 1, whose right side
          // is 2 l N1 a (e - a) and 2 l N2 e (a - e); equal measurements give exactly 1.
          const float s0 = 2.f * l * N[1] * a * (ee - a), s1 = 2.f * l * N[2] * ee * (a - ee);
          *g00[ch] = 1.f + (m11 * s0 - m01 * s1) / det;
          *g01[ch] = 1.f + (-m10 * s0 + m00 * s1) / det;
        }
      }
      // 3-4. Bounds.
      *g00[0] = Clamp(*g00[0], lb00.lo, lb00.hi);
      *g01[0] = Clamp(*g01[0], lb01.lo, lb01.hi);
      for (int ch = 1; ch < 3; ++ch) {
        *g00[ch] = Clamp(*g00[ch], 0.92f, 1.08f);
        *g01[ch] = Clamp(*g01[ch], 0.92f, 1.08f);
      }
      // 5. Equalising toward the common mean (a target needs both lenses' measurements).
      if ((c == 1 || c == 2) && sim > 0.7f) {
        const float f = (1.f - rj) < 0.25f ? 0.25f : std::min(1.f, 1.f - rj);
        const float w = std::min(0.75f, sim * f);
        if (N[0] > 0.f && N[3] > 0.f) {
          for (int ch = 0; ch < 3; ++ch) {
            const float m0 = mean(ch, 0), m3 = mean(ch, 3);
            const float m = (m0 + m3) / 2.f + 0.00001f;
            float t0 = m / (m0 + 0.00001f), t1 = m / (m3 + 0.00001f);
            if (ch == 0) {
              t0 = Clamp(t0, lb00.lo, lb00.hi);
              t1 = Clamp(t1, lb01.lo, lb01.hi);
            } else {
              t0 = Clamp(t0, 0.965f, 1.036f);
              t1 = Clamp(t1, 0.965f, 1.036f);
            }
            *g00[ch] = *g00[ch] + (t0 - *g00[ch]) * w;
            *g01[ch] = *g01[ch] + (t1 - *g01[ch]) * w;
          }
        }
      }
    }
    // 6. Strongly peaked blocks (class 4 starts here from last frame's gains).
    if (pm > 0.9f || (sp < 0.15f && pm > 0.85f && sim > 0.7f)) {
      const float s6 = (pm - 0.8f) / static_cast<float>(1.f - 0.8f);
      bool have_targets = true;
      float t0 = 1.f, t1 = 1.f;
      if (c == 4) {
        const float gmin = std::min(gray00, gray01);
        const float m = gmin + 0.4f * (std::max(gray00, gray01) - gmin) + 0.0001f;  // 0.6 min + 0.4 max
        t0 = Clamp(m / (gray00 + 0.0001f), 0.75f, 1.5f);
        t1 = Clamp(m / (gray01 + 0.0001f), 0.75f, 1.5f);
        for (int ch = 1; ch < 3; ++ch) *g00[ch] = *g01[ch] = 1.f;
      } else if (N[0] > 0.f && N[3] > 0.f) {
        const float y0 = mean(0, 0), y3 = mean(0, 3);
        const float L0 = 116.f * std::cbrt(y0) - 16.f, L3 = 116.f * std::cbrt(y3) - 16.f;
        const float Lt = (0.6f * std::min(L0, L3) + 0.4f * std::max(L0, L3) + 16.f) / 116.f;
        float Yt = Lt * Lt * Lt;
        Yt = Yt < 0.f ? 0.0001f : (Yt > 100.f ? 100.0001f : Yt + 0.0001f);
        t0 = Clamp(Yt / (y0 + 0.0001f), 0.5f, 2.f);
        t1 = Clamp(Yt / (y3 + 0.0001f), 0.5f, 2.f);
        if (y0 == y3) t0 = t1 = 1.f;  // equal lenses: the common level is their own
        if (c == 1 && pm > 0.92f && sim > 0.8f && ratio < 1.02f) {
          for (int ch = 1; ch < 3; ++ch) {
            const float m0 = mean(ch, 0), m3 = mean(ch, 3);
            const float m = (m0 + m3) / 2.f + 0.00001f;
            *g00[ch] = Clamp(m / (m0 + 0.00001f), 0.965f, 1.036f);
            *g01[ch] = Clamp(m / (m3 + 0.00001f), 0.965f, 1.036f);
          }
        }
      } else {
        have_targets = false;  // no measurement of one lens: nothing to pull toward
      }
      if (have_targets) {
        const float k = Clamp(s6, 0.f, 1.f);
        *g00[0] = Clamp(*g00[0] + (t0 - *g00[0]) * k, lb00.lo, lb00.hi);
        *g01[0] = Clamp(*g01[0] + (t1 - *g01[0]) * k, lb01.lo, lb01.hi);
      }
    }
    // 7. Grey-level mismatch.
    if (ratio > 1.5f) {
      const float f = std::pow(Clamp((3.5f - ratio) / 2.f, 0.f, 1.f), 1.5f);
      for (int ch = 0; ch < 3; ++ch) {
        *g00[ch] = (*g00[ch] - 1.f) * f + 1.f;
        *g01[ch] = (*g01[ch] - 1.f) * f + 1.f;
      }
      c = ratio > 1.85f ? 4 : 3;
    }
    // 8. Sparse block.
    if (d == 0) {
      *g00[0] = Clamp(*g00[0], kYCapSparse[0], kYCapSparse[1]);
      *g01[0] = Clamp(*g01[0], kYCapSparse[0], kYCapSparse[1]);
      for (int ch = 1; ch < 3; ++ch) {
        *g00[ch] = Clamp(*g00[ch], kCCapSparse[0], kCCapSparse[1]);
        *g01[ch] = Clamp(*g01[ch], kCCapSparse[0], kCCapSparse[1]);
      }
      if (pm < 0.7f && sp > 0.25f && (std::fabs(*g00[0] - 1.f) > 0.01f || std::fabs(*g01[0] - 1.f) > 0.01f)) {
        for (int ch = 0; ch < 3; ++ch) *g00[ch] = *g01[ch] = 1.f;
        c = 0;
      } else if (c == 3 || c == 4) {
        for (int ch = 1; ch < 3; ++ch) *g00[ch] = *g01[ch] = 1.f;
      }
    }
    // 9. Weak block.
    if ((pm < kPeakThr || sp > kSpreadThr) && sim < 0.7f) {
      *g00[0] = Clamp(*g00[0], kYCapWeak[0], kYCapWeak[1]);
      *g01[0] = Clamp(*g01[0], kYCapWeak[0], kYCapWeak[1]);
      for (int ch = 1; ch < 3; ++ch) {
        *g00[ch] = Clamp(*g00[ch], kCCapWeak[0], kCCapWeak[1]);
        *g01[ch] = Clamp(*g01[ch], kCCapWeak[0], kCCapWeak[1]);
      }
    }
    // 10.
    if (c == 4)
      for (int ch = 1; ch < 3; ++ch) *g00[ch] = *g01[ch] = 1.f;
    _blk_class[b] = c;
  }
}

void Compensator::postProcessGains() {
  interpolateInvalidGains();
  deleteOutliers();
  smoothTemporalYchannel();
  smoothBlockYchannel();
  extendGains();
  smoothExtendedGains();
}

void Compensator::interpolateInvalidGains() {
  const int N = _blk_num;
  bool any_valid = false;
  for (int b = 0; b < N; ++b) any_valid = any_valid || _blk_class[b] == 1;
  std::vector<float>* gains[2] = {&_y_gain_00, &_y_gain_01};
  std::vector<float>* grays[2] = {&_blk_gray_00, &_blk_gray_01};
  const std::vector<BlockHist>* hists[2] = {&_blk_hist_00, &_blk_hist_01};
  for (int b = 0; b < N; ++b) {
    const int c = _blk_class[b];
    if (c == 1) continue;
    int l = b, r = b;
    if (any_valid) {
      for (int k = 1; k <= N; ++k)
        if (_blk_class[Wrap(b - k, N)] == 1) {
          l = Wrap(b - k, N);
          break;
        }
      for (int k = 1; k <= N; ++k)
        if (_blk_class[Wrap(b + k, N)] == 1) {
          r = Wrap(b + k, N);
          break;
        }
    }
    float dl = static_cast<float>(_blocks.blk_center[b] - _blocks.blk_center[l]);
    float dr = static_cast<float>(_blocks.blk_center[r] - _blocks.blk_center[b]);
    if (dl < 0) dl += static_cast<float>(_cpst_w);
    if (dr < 0) dr += static_cast<float>(_cpst_w);
    const float wl = (dr + 1.f) / ((dl + dr + 2.f) + 0.000001f);
    float sl[2], sr[2];
    for (int lens = 0; lens < 2; ++lens) {
      const auto& h = *hists[lens];
      sl[lens] = std::max(0.75f, HistogramMatch(h[b].data(), h[l].data()) + 0.00001f);
      sr[lens] = std::max(0.75f, HistogramMatch(h[b].data(), h[r].data()) + 0.00001f);
      auto& g = *gains[lens];
      float interp = 1.f;
      if (any_valid) {
        const float gl = (g[l] - 1.f) * sl[lens] + 1.f, gr = (g[r] - 1.f) * sr[lens] + 1.f;
        interp = (gl - gr) * wl + gr;
      }
      const float keep = c == 0 ? 0.f : (c == 2 ? 0.45f : (c == 3 ? 0.85f : 0.75f));
      g[b] = interp + (g[b] - interp) * keep;
    }
    if (_blk_reject[b] > 0.8f && any_valid) {
      for (int lens = 0; lens < 2; ++lens) {
        auto& gray = *grays[lens];
        const float al = gray[b] + (gray[l] - gray[b]) * sl[lens];
        const float ar = gray[b] + (gray[r] - gray[b]) * sr[lens];
        gray[b] = (al - ar) * wl + ar;
      }
    }
  }
  // End blocks: 0.65 / 0.35 mixes of blocks 1 and 62 (written so that equal gains stay exact).
  for (auto* g : gains) {
    (*g)[0] = (*g)[1] + 0.35f * ((*g)[N - 2] - (*g)[1]);
    (*g)[N - 1] = (*g)[N - 2] + 0.35f * ((*g)[1] - (*g)[N - 2]);
  }
}

void Compensator::deleteOutliers() {
  const int N = _blk_num;
  std::vector<float>* vecs[6] = {&_y_gain_00, &_y_gain_01, &_cr_gain_00, &_cr_gain_01, &_cb_gain_00, &_cb_gain_01};
  std::vector<float> copies[6];
  for (int i = 0; i < 6; ++i) copies[i] = *vecs[i];
  for (int b = 0; b < N; ++b) {
    if (_blk_class[b] == 0) continue;
    const int k = _blk_dense[b] ? 4 : 6;
    const float rate = _blk_dense[b] ? 0.9f : 0.98f;
    float mean[6], sd[6];
    for (int i = 0; i < 6; ++i) {
      float s = 0.f;
      for (int o = 1; o <= k; ++o) s += copies[i][Wrap(b - o, N)] + copies[i][Wrap(b + o, N)];
      mean[i] = s / (2.f * k + 0.0001f);
      float q = 0.f;
      for (int o = 1; o <= k; ++o) {
        const float a = copies[i][Wrap(b - o, N)] - mean[i], c = copies[i][Wrap(b + o, N)] - mean[i];
        q += a * a + c * c;
      }
      sd[i] = std::sqrt(q / (2.f * k + 0.0001f)) + 0.02f;
    }
    const float f = Clamp(1.f - (std::max({sd[0], sd[1], 0.025f}) - 0.05f) / (0.15f - 0.05f), 0.f, 0.5f);
    for (int i = 0; i < 6; ++i) {
      const bool luma = i < 2;
      const float half = luma ? f * sd[i] : 0.5f * sd[i];
      const float hi = mean[i] + half, lo = mean[i] - half;
      const float x = copies[i][b];
      float& g = (*vecs[i])[b];
      if (x > hi && std::fabs(hi - 1.f) < std::fabs(x - 1.f)) {
        const float T = luma ? hi : hi + (1.f - hi) * 0.65f;
        g = g + (T - g) * rate;
      } else if (x < lo && std::fabs(lo - 1.f) < std::fabs(x - 1.f)) {
        const float T = luma ? lo : lo + (1.f - lo) * 0.65f;
        g = g + (T - g) * rate;
      }
    }
  }
}

void Compensator::smoothTemporalYchannel() {
  if (_first_frame) return;
  const int N = _blk_num;
  for (int b = 0; b < N; ++b) {
    int j = Wrap(b - 1, N);
    float s00 = HistogramMatch(_blk_hist_00[b].data(), _blk_hist_ema_00[j].data());
    float s01 = HistogramMatch(_blk_hist_01[b].data(), _blk_hist_ema_01[j].data());
    {
      const float t00 = HistogramMatch(_blk_hist_00[b].data(), _blk_hist_ema_00[b].data());
      const float t01 = HistogramMatch(_blk_hist_01[b].data(), _blk_hist_ema_01[b].data());
      if (t00 + t01 > s00 + s01) {
        j = b;
        s00 = t00;
        s01 = t01;
      }
    }
    if (s00 < 0.5f || s01 < 0.5f) {
      _y_gain_00[b] = _y_gain_00[b] + (_prev_y_gain_00[b] - _y_gain_00[b]) * 0.5f;
      _y_gain_01[b] = _y_gain_01[b] + (_prev_y_gain_01[b] - _y_gain_01[b]) * 0.5f;
      continue;
    }
    const float s = std::max(s00, s01);
    float a = std::max(kTemporalSmoothY * s, _blk_dense[b] ? 0.2f : 0.5f);
    const bool p0 = _blk_peak[Wrap(j - 1, N)] < 0.8f, p1 = _blk_peak[j] < 0.8f, p2 = _blk_peak[Wrap(j + 1, N)] < 0.8f;
    float crate;
    if (p0 == p1 && p1 == p2) {
      crate = std::min(kTemporalSmoothC * s, 0.35f);
    } else {
      a = std::min(a, 0.7f);
      crate = 0.f;
    }
    _y_gain_00[b] += (_prev_y_gain_00[j] - _y_gain_00[b]) * a;
    _y_gain_01[b] += (_prev_y_gain_01[j] - _y_gain_01[b]) * a;
    _cr_gain_00[b] += (_prev_cr_gain_00[j] - _cr_gain_00[b]) * crate;
    _cr_gain_01[b] += (_prev_cr_gain_01[j] - _cr_gain_01[b]) * crate;
    _cb_gain_00[b] += (_prev_cb_gain_00[j] - _cb_gain_00[b]) * crate;
    _cb_gain_01[b] += (_prev_cb_gain_01[j] - _cb_gain_01[b]) * crate;
  }
}

void Compensator::smoothBlockYchannel() {
  const int N = _blk_num;
  std::vector<float>* gains[2] = {&_y_gain_00, &_y_gain_01};
  std::vector<float>* grays[2] = {&_blk_gray_00, &_blk_gray_01};
  for (int lens = 0; lens < 2; ++lens) {
    const std::vector<float> gray0 = *grays[lens];  // weights from the levels before this step
    auto weight = [&](int x, int y) {
      const float q = std::min(gray0[x], gray0[y]) / (std::max(gray0[x], gray0[y]) + 0.0001f);
      float w = Clamp(0.2f * q + 0.9f * (1.f - q), 0.5f, 1.f);
      return w * (_blocks.blk_seg[x] == _blocks.blk_seg[y] ? 0.75f : 0.85f);
    };
    std::vector<float> fg = *gains[lens], fy = gray0, bg = *gains[lens], by = gray0;
    std::vector<int> fwd_order{N - 1};
    for (int c = 0; c < N; ++c) fwd_order.push_back(c);
    for (int c : fwd_order) {
      const int p = Wrap(c - 1, N);
      const float w = weight(c, p);
      fg[c] = fg[c] + (fg[p] - fg[c]) * w;
      fy[c] = fy[c] + (fy[p] - fy[c]) * w;
    }
    std::vector<int> bwd_order{1, 0};
    for (int c = N - 1; c >= 0; --c) bwd_order.push_back(c);
    for (int c : bwd_order) {
      const int n = Wrap(c + 1, N);
      const float w = weight(c, n);
      bg[c] = bg[c] + (bg[n] - bg[c]) * w;
      by[c] = by[c] + (by[n] - by[c]) * w;
    }
    auto& g = *gains[lens];
    auto& gy = *grays[lens];
    for (int c = 0; c < N; ++c) {
      g[c] = (fg[c] + bg[c]) * 0.5f;
      gy[c] = (fy[c] + by[c]) * 0.5f;
    }
    g[0] = g[1] + 0.35f * (g[N - 2] - g[1]);
    g[N - 1] = g[N - 2] + 0.35f * (g[1] - g[N - 2]);
    gy[0] = (0.65f * gy[1] + 0.35f * gy[N - 2] + gy[0]) / 2.f;
    gy[N - 1] = (0.35f * gy[1] + 0.65f * gy[N - 2] + gy[N - 1]) / 2.f;
  }
  for (auto* v : {&_cr_gain_00, &_cb_gain_00, &_cr_gain_01, &_cb_gain_01}) (*v)[0] = (*v)[N - 1] = 1.f;
}

// ---------------------------------------------------------------------------------------------
// Column gains

void Compensator::extendGains() {
  const int N = _blk_num, cw = _cpst_w;
  float* c00 = Words<float>(_col_gains_00);
  float* c01 = Words<float>(_col_gains_01);
  float* b00 = Words<float>(_col_gains_bwd_00);
  float* b01 = Words<float>(_col_gains_bwd_01);
  const float s = static_cast<float>(W_) / static_cast<float>(cw);
  for (int b = 0; b < N; ++b) {
    const int x0 = b == 0 ? 0 : static_cast<int>(static_cast<float>(_blocks.blk_end[b - 1]) * s);
    const int x1 = b == N - 1 ? W_ : std::min(W_, static_cast<int>(static_cast<float>(_blocks.blk_end[b]) * s));
    const float wt = (b <= 1 || b >= N - 2) ? 0.1f : 0.75f;
    for (int x = x0; x < x1; ++x) {
      const float xf = Clamp((static_cast<float>(x) + 0.5f) * (static_cast<float>(cw) / static_cast<float>(W_)) - 0.5f,
                             0.f, static_cast<float>(cw));
      const int i0 = std::min(static_cast<int>(std::floor(xf)), cw - 1);
      const float fr = xf - static_cast<float>(i0);
      const int i1 = (i0 + 1) % cw;
      const float gl = _blk_gray_00[b] +
                       ((_curve_l[i0] * (1.f - fr) + _curve_l[i1] * fr) / 255.f - _blk_gray_00[b]) * wt;
      const float gr = _blk_gray_01[b] +
                       ((_curve_r[i0] * (1.f - fr) + _curve_r[i1] * fr) / 255.f - _blk_gray_01[b]) * wt;
      const float e00[4] = {_y_gain_00[b], _cr_gain_00[b], _cb_gain_00[b], gl};
      const float e01[4] = {_y_gain_01[b], _cr_gain_01[b], _cb_gain_01[b], gr};
      std::memcpy(c00 + 4 * x, e00, 16);
      std::memcpy(b00 + 4 * x, e00, 16);
      std::memcpy(c01 + 4 * x, e01, 16);
      std::memcpy(b01 + 4 * x, e01, 16);
    }
  }
  if (_is_calc) {
    float* k00 = Words<float>(_calc_col_gains_00);
    float* k01 = Words<float>(_calc_col_gains_01);
    float* kb00 = Words<float>(_calc_col_gains_bwd_00);
    float* kb01 = Words<float>(_calc_col_gains_bwd_01);
    for (int b = 0; b < N; ++b) {
      const int x0 = b == 0 ? 0 : _blocks.blk_end[b - 1];
      const int x1 = b == N - 1 ? cw : _blocks.blk_end[b];
      const float wt = (b == 0 || b == N - 1) ? 0.1f : 0.6f;
      for (int x = x0; x < x1; ++x) {
        const float gl = _blk_gray_00[b] + (_curve_l[x] / 255.f - _blk_gray_00[b]) * wt;
        const float gr = _blk_gray_01[b] + (_curve_r[x] / 255.f - _blk_gray_01[b]) * wt;
        const float e00[4] = {_y_gain_00[b], _cr_gain_00[b], _cb_gain_00[b], gl};
        const float e01[4] = {_y_gain_01[b], _cr_gain_01[b], _cb_gain_01[b], gr};
        std::memcpy(k00 + 4 * x, e00, 16);
        std::memcpy(kb00 + 4 * x, e00, 16);
        std::memcpy(k01 + 4 * x, e01, 16);
        std::memcpy(kb01 + 4 * x, e01, 16);
      }
    }
  }
}

void Compensator::SmoothColumns(float* g00, float* g01, float* b00, float* b01, int width, float scale,
                                float rate_same, float rate_diff) {
  const int N = _blk_num;
  auto range = [&](int b, int& x0, int& x1) {
    if (scale == 1.f) {
      x0 = b == 0 ? 0 : _blocks.blk_end[b - 1];
      x1 = b == N - 1 ? width : _blocks.blk_end[b];
    } else {
      x0 = b == 0 ? 0 : static_cast<int>(static_cast<float>(_blocks.blk_end[b - 1]) * scale);
      x1 = b == N - 1 ? width : std::min(width, static_cast<int>(static_cast<float>(_blocks.blk_end[b]) * scale));
    }
  };
  auto rate = [&](int b, int o) {
    return (_blk_dense[b] == _blk_dense[o] && _blk_class[b] == _blk_class[o] && _blocks.blk_seg[b] == _blocks.blk_seg[o])
               ? rate_same
               : rate_diff;
  };
  for (int b = 0; b < N; ++b) {
    const int p = Wrap(b - 1, N);
    if (!(_blk_area[b] >= 0.01f && _blk_area[p] >= 0.01f)) continue;
    const float r = rate(b, p);
    int x0, x1;
    range(b, x0, x1);
    for (int x = x0; x < x1; ++x) {
      const int q = x == 0 ? width - 1 : x - 1;
      for (int k = 0; k < 4; ++k) {
        g00[4 * x + k] += (g00[4 * q + k] - g00[4 * x + k]) * r;
        g01[4 * x + k] += (g01[4 * q + k] - g01[4 * x + k]) * r;
      }
    }
  }
  for (int b = N - 1; b >= 0; --b) {
    const int n = Wrap(b + 1, N);
    if (!(_blk_area[b] >= 0.01f && _blk_area[n] >= 0.01f)) continue;
    const float r = rate(b, n);
    int x0, x1;
    range(b, x0, x1);
    for (int x = x1 - 1; x >= x0; --x) {
      const int q = x == width - 1 ? 0 : x + 1;
      for (int k = 0; k < 4; ++k) {
        b00[4 * x + k] += (b00[4 * q + k] - b00[4 * x + k]) * r;
        b01[4 * x + k] += (b01[4 * q + k] - b01[4 * x + k]) * r;
      }
    }
  }
  for (int i = 0; i < 4 * width; ++i) {
    g00[i] = (g00[i] + b00[i]) / 2.f;
    g01[i] = (g01[i] + b01[i]) / 2.f;
  }
}

void Compensator::smoothExtendedGains() {
  float* c00 = Words<float>(_col_gains_00);
  float* c01 = Words<float>(_col_gains_01);
  SmoothColumns(c00, c01, Words<float>(_col_gains_bwd_00), Words<float>(_col_gains_bwd_01), W_,
                static_cast<float>(W_) / static_cast<float>(_cpst_w), _col_rate_same, _col_rate_diff);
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
    SmoothColumns(Words<float>(_calc_col_gains_00), Words<float>(_calc_col_gains_01),
                  Words<float>(_calc_col_gains_bwd_00), Words<float>(_calc_col_gains_bwd_01), _cpst_w, 1.f,
                  _calc_col_rate_same, _calc_col_rate_diff);
  }
}

void Compensator::refreshBuffers() {
  for (int b = 0; b < _blk_num; ++b)
    for (int k = 0; k < kGreyBins; ++k) {
      auto upd = [&](float& ema, float cur) {
        ema = _first_frame ? cur : static_cast<float>(cur + 0.75 * (static_cast<double>(ema) - cur));
      };
      upd(_blk_hist_ema_00[b][k], _blk_hist_00[b][k]);
      upd(_blk_hist_ema_01[b][k], _blk_hist_01[b][k]);
    }
  if (_hist_buf_00) std::memset(_hist_buf_00->contents(), 0, _hist_buf_00->length());
  if (_hist_buf_01) std::memset(_hist_buf_01->contents(), 0, _hist_buf_01->length());
  for (auto& h : _blk_hist_00) h.fill(0.f);
  for (auto& h : _blk_hist_01) h.fill(0.f);
  _prev_y_gain_00 = _y_gain_00;
  _prev_cr_gain_00 = _cr_gain_00;
  _prev_cb_gain_00 = _cb_gain_00;
  _prev_y_gain_01 = _y_gain_01;
  _prev_cr_gain_01 = _cr_gain_01;
  _prev_cb_gain_01 = _cb_gain_01;
}

void Compensator::compensateStitchSeams(const MTL::TexturePtr& warped_bgra_l, const MTL::TexturePtr& second,
                                        const MTL::BufferPtr& row_w_00, const MTL::BufferPtr& row_w_01,
                                        const MTL::BufferPtr& col_gains_00, const MTL::BufferPtr& col_gains_01) {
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
  // The grid of the textures it writes (the calc images are smaller than the seam).
  const MTL::UInteger gw = std::max(warped_bgra_l->width(), second->width());
  const MTL::UInteger gh = std::max(warped_bgra_l->height(), second->height());
  enc->dispatchThreads(MTL::Size::Make(gw, gh, 1), MTL::Size::Make(32, 8, 1));
  enc->endEncoding();
}

}  // namespace stitching_modules
