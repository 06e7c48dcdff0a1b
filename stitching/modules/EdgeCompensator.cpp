// EdgeCompensator: set-up, GPU measurement, blocks and validity, light statistics and the edge
// gains. See EdgeCompensator.hpp.
#include "modules/EdgeCompensator.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

#include "config/SWAssert.hpp"
#include "mps/MPS.hpp"

namespace stitching_modules {

using stitching_details::MakeComputeState;

namespace {

constexpr float kLv[kLightLevels] = {0.05f, 0.15f, 0.2f, 0.4f, 0.6f, 0.8f, 0.85f, 0.95f};

template <typename T>
T* Words(const MTL::BufferPtr& b) {
  return b ? static_cast<T*>(b->contents()) : nullptr;
}
inline int Wrap(int i, int n) { return ((i % n) + n) % n; }
inline float Clamp(float v, float lo, float hi) { return std::min(std::max(v, lo), hi); }

struct Peak {
  int bin = 0;
  float mass = 0.f;
};
Peak EdgePeak(const float* h) {
  Peak p;
  float best = 0.f;
  for (int k = 0; k + 2 < kEdgeBins; ++k) {
    const float w = h[k] + h[k + 1] + h[k + 2];
    if (static_cast<double>(w) - best > 1e-5) {
      best = w;
      p.bin = k + 1;
    }
  }
  p.mass = best;
  return p;
}

void Norms(const float* a, const float* b, float& na, float& nb, float& dot) {
  float sa = 0.f, sb = 0.f;
  dot = 0.f;
  for (int k = 0; k < kEdgeBins; ++k) {
    sa += a[k] * a[k];
    sb += b[k] * b[k];
    dot += a[k] * b[k];
  }
  na = std::sqrt(1e-5f + sa);
  nb = std::sqrt(1e-5f + sb);
}

}  // namespace

float EdgeSimilarity(const float* a, const float* b) {
  float na, nb, dot;
  Norms(a, b, na, nb, dot);
  if (na < 1e-4f || nb < 1e-4f) return 1e-5f;
  return static_cast<float>(static_cast<double>(dot / (na * nb)) + 1e-5);
}

float EdgePlainSimilarity(const float* a, const float* b) {
  float na, nb, dot;
  Norms(a, b, na, nb, dot);
  if (na < 1e-4f || nb < 1e-4f) return 0.f;
  return dot / (na * nb);
}

float EdgeSimilarityP(const float* a, const float* b) {
  float s = EdgeSimilarity(a, b);
  if (s < 0.9f) {
    const Peak pa = EdgePeak(a), pb = EdgePeak(b);
    const int d = std::abs(pa.bin - pb.bin) - 1;
    const float f = d < 0 ? 4.f : (d > 4 ? 0.f : static_cast<float>(4 - d));
    const float r = Clamp(std::min(pa.mass, pb.mass) * f * 0.25f, 0.f, 1.f);
    s = std::max(s, r);
  }
  return s;
}

// ---------------------------------------------------------------------------------------------
// Set-up

EdgeCompensator::EdgeCompensator(std::shared_ptr<StitcherSharedContext> context, int /*seam_w*/, int /*seam_h*/)
    : _context(std::move(context)) {
  W_ = static_cast<int>(_context->seam.w);
  H_ = static_cast<int>(_context->seam.h);
  _cpst_h = static_cast<int>(std::ceil(1920.f * static_cast<float>(H_) / static_cast<float>(W_)));
  _blk_w = _cpst_w / _blk_num;
  _ext_ratio = static_cast<float>(W_) * 0.038f / static_cast<float>(H_) * 1.5f;
  _edge_alpha_max = _ext_ratio < 1.0f ? 0.f : 0.3f;
  _ext_rows = _ext_ratio > 1.0f ? static_cast<int>(std::ceil((_ext_ratio - 1.0f) * static_cast<float>(H_))) : 0;
  initCalcVairables();
  refreshBuffers();
  const auto& dev = _context->mtl_device;
  const auto& lib = _context->mtl_library;
  _stat_light_state = MakeComputeState(dev, lib, "EdgeStatLightInfoShader");
  _cmp_valid_state = MakeComputeState(dev, lib, "CmpValidTexture_GenerateDstAndMarks");
  _scatter_state = MakeComputeState(dev, lib, "TextureFloatToBufferScatter");
  float s = static_cast<float>(W_) * 0.013020833f;
  if (!(s == s)) s = 0.f;
  _col_rate_same = std::exp(std::log(0.075f) / std::max(20.f, s));
  _col_rate_diff = std::exp(std::log(0.05f) / std::max(25.f, s));
  const float f = static_cast<float>(_cpst_w) * 50.f / 7680.f;
  _curve_rate = std::exp(std::log(0.05f) / static_cast<float>(std::max(static_cast<double>(f), 5.0)));
  _col_sum = std::make_unique<MPSImageReduceColumnSum>(dev);
}

EdgeCompensator::~EdgeCompensator() = default;

void EdgeCompensator::initCalcVairables() {
  const int N = _blk_num;
  _blocks.Init(N, _blk_w, _cpst_w);
  _blk_sim.assign(N, 0.f);
  _blk_dense.assign(N, 0);
  _blk_valid.assign(N, 1);
  _blk_area.assign(N, 0.f);
  _blk_peak.assign(N, 0.f);
  for (auto* v : {&_y_gain_00, &_prev_y_gain_00, &_y_gain_01, &_prev_y_gain_01, &_cr_gain_00, &_cr_gain_01,
                  &_cb_gain_00, &_cb_gain_01})
    v->assign(N, 0.f);
  EdgeHist zero{};
  _blk_hist_00.assign(N, zero);
  _blk_hist_01.assign(N, zero);
  _blk_hist_ema_00.assign(N, zero);
  _blk_hist_ema_01.assign(N, zero);
  for (auto* v : {&_lvl_y_00, &_lvl_cr_00, &_lvl_cb_00, &_lvl_y_01, &_lvl_cr_01, &_lvl_cb_01})
    v->assign(N * kLightLevels, 1.f);
  _lvl_ok_00.assign(N * kLightLevels, 0);
  _lvl_ok_01.assign(N * kLightLevels, 0);
  for (auto* v : {&_curve_l, &_curve_l_rev, &_curve_r, &_curve_r_rev}) v->assign(_cpst_w, 0.f);

  const auto& dev = _context->mtl_device;
  const size_t cw = static_cast<size_t>(_cpst_w);
  _gpu_curve_l = dev->newBufferWithLength(cw * 4);
  _gpu_curve_l_rev = dev->newBufferWithLength(cw * 4);
  _gpu_curve_r = dev->newBufferWithLength(cw * 4);
  _gpu_curve_r_rev = dev->newBufferWithLength(cw * 4);
  _col_cnt_00 = dev->newBufferWithLength(cw * 4);
  _col_cnt_01 = dev->newBufferWithLength(cw * 4);
  _col_accept = dev->newBufferWithLength(cw * 4);
  _hist_buf_00 = dev->newBufferWithLength(4096);
  _hist_buf_01 = dev->newBufferWithLength(4096);
  _light_buf_00 = dev->newBufferWithLength(245760);
  _light_buf_01 = dev->newBufferWithLength(245760);
  const size_t sw = static_cast<size_t>(W_);
  _col_gains_00 = dev->newBufferWithLength(sw * 12);
  _col_gains_01 = dev->newBufferWithLength(sw * 12);
  _col_gains_bwd_00 = dev->newBufferWithLength(sw * 12);
  _col_gains_bwd_01 = dev->newBufferWithLength(sw * 12);
  auto tex = [&](MTL::PixelFormat f, uint32_t w, uint32_t h, bool private_storage) {
    MTL::TextureDescriptor d = MTL::TextureDescriptor::texture2DDescriptor(f, w, h, false);
    d.setUsage(MTL::TextureUsageShaderRead | MTL::TextureUsageShaderWrite | MTL::TextureUsageRenderTarget);
    if (private_storage) d.setStorageMode(MTL::StorageModePrivate);
    return dev->newTextureWithDescriptor(d);
  };
  _calc_img_l = tex(_context->mtl_pixel_format, _cpst_w, _cpst_h, false);
  _calc_img_r = tex(_context->mtl_pixel_format, _cpst_w, _cpst_h, false);
  initRndTexture();
  _marks_tex = tex(MTL::PixelFormatRGBA8Unorm, _cpst_w, _cpst_h, true);
  _col_sum_tex = tex(MTL::PixelFormatRGBA16Float, _cpst_w, 1, true);
  _edge_y_00 = dev->newBufferWithLength(sw * 4);
  _edge_y_01 = dev->newBufferWithLength(sw * 4);
  _edge_cr_00 = dev->newBufferWithLength(sw * 4);
  _edge_cr_01 = dev->newBufferWithLength(sw * 4);
  _edge_cb_00 = dev->newBufferWithLength(sw * 4);
  _edge_cb_01 = dev->newBufferWithLength(sw * 4);
  if (_ext_ratio > 1.0f) {
    const int E = _ext_rows;
    _edge_alpha_00 = dev->newBufferWithLength(static_cast<size_t>(std::max(E, 1)) * 4);
    _edge_alpha_01 = dev->newBufferWithLength(static_cast<size_t>(std::max(E, 1)) * 4);
    float* a00 = Words<float>(_edge_alpha_00);
    float* a01 = Words<float>(_edge_alpha_01);
    for (int i = 0; i < E; ++i) {
      const float v = _edge_alpha_max * std::pow(static_cast<float>(i) / static_cast<float>(E), 2.5f);
      a00[i] = v;
      a01[E - 1 - i] = v;
    }
  } else {
    _edge_alpha_00 = dev->newBufferWithLength(4);
    _edge_alpha_01 = dev->newBufferWithLength(4);
  }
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
  MTL::TextureDescriptor d = MTL::TextureDescriptor::texture2DDescriptor(MTL::PixelFormatR32Float, W_, H_, false);
  d.setUsage(MTL::TextureUsageShaderRead | MTL::TextureUsageShaderWrite);
  _rnd_tex = _context->mtl_device->newTextureWithDescriptor(d);
  MTL::ComputePipelineStatePtr state = MakeComputeState(_context->mtl_device, _context->mtl_library, "intiRndShader");
  MTL::ComputeCommandEncoderPtr enc = _context->GetComputeCommandEncoder();
  if (enc) {
    enc->setComputePipelineState(state);
    enc->setTexture(_rnd_tex, 0);
    enc->dispatchThreads(MTL::Size::Make(W_, H_, 1), MTL::Size::Make(32, 8, 1));
    enc->endEncoding();
  }
  _context->CommitWait();
}

// ---------------------------------------------------------------------------------------------
// calc

FactorMap EdgeCompensator::calc(const MTL::TexturePtr& dsp_bgra_l, const MTL::TexturePtr& dsp_bgra_r, bool is_calc) {
  _is_calc = is_calc;
  if (!is_calc) return _cpst_factors;
  SW_ASSERT(_calc_img_l->width() == dsp_bgra_l->width() && dsp_bgra_l->width() == static_cast<MTL::UInteger>(_cpst_w),
            "EdgeCompensator", 2218, "_calc_img_l.width == dsp_bgra_l.width && dsp_bgra_l.width == _cpst_w");
  SW_ASSERT(_calc_img_r->width() == dsp_bgra_r->width() && dsp_bgra_r->width() == static_cast<MTL::UInteger>(_cpst_w),
            "EdgeCompensator", 2219, "_calc_img_r.width == dsp_bgra_r.width && dsp_bgra_r.width == _cpst_w");
  _calc_img_l = dsp_bgra_l;
  _calc_img_r = dsp_bgra_r;
  CmpValidArea();
  statLightInfo(_calc_img_l, _gpu_curve_l, _gpu_curve_l_rev, _hist_buf_00, _light_buf_00, 0);
  statLightInfo(_calc_img_r, _gpu_curve_r, _gpu_curve_r_rev, _hist_buf_01, _light_buf_01, 1);
  _context->CommitWait();
  // The kernel's curves into the CPU's working copies (the filter works in place).
  std::memcpy(_curve_l.data(), _gpu_curve_l->contents(), _cpst_w * 4);
  std::memcpy(_curve_l_rev.data(), _gpu_curve_l_rev->contents(), _cpst_w * 4);
  std::memcpy(_curve_r.data(), _gpu_curve_r->contents(), _cpst_w * 4);
  std::memcpy(_curve_r_rev.data(), _gpu_curve_r_rev->contents(), _cpst_w * 4);
  searchBoundary();
  statGrayInfo();
  calcGains();
  postProcessGains();
  refreshBuffers();
  _first_frame = false;
  _is_calc = false;
  return _cpst_factors;
}

void EdgeCompensator::CmpValidArea() {
  MTL::ComputeCommandEncoderPtr enc = _context->GetComputeCommandEncoder();
  if (enc) {
    enc->setComputePipelineState(_cmp_valid_state);
    enc->setTexture(_calc_img_l, 0);
    enc->setTexture(_calc_img_r, 1);
    enc->setTexture(_marks_tex, 2);
    enc->setBytes(&_valid_thr, sizeof(float), 0);
    const MTL::UInteger tw = _cmp_valid_state ? _cmp_valid_state->threadExecutionWidth() : 32;
    const MTL::UInteger maxt = _cmp_valid_state ? _cmp_valid_state->maxTotalThreadsPerThreadgroup() : 1024;
    const MTL::UInteger th = maxt >= static_cast<MTL::UInteger>(_cpst_w) ? maxt / _cpst_w : 1;
    enc->dispatchThreads(MTL::Size::Make(_cpst_w, _cpst_h, 1), MTL::Size::Make(tw, std::max<MTL::UInteger>(th, 1), 1));
    enc->endEncoding();
  }
  _col_sum->encodeToCommandBuffer(_context->mtl_cmd_buffer, _marks_tex, _col_sum_tex);
  enc = _context->GetComputeCommandEncoder();
  if (enc) {
    enc->setComputePipelineState(_scatter_state);
    enc->setTexture(_col_sum_tex, 0);
    enc->setBuffer(_col_cnt_00, 0, 0);
    enc->setBuffer(_col_cnt_01, 0, 1);
    enc->setBuffer(_col_accept, 0, 2);
    const MTL::UInteger tw = _scatter_state ? std::max<MTL::UInteger>(1, _scatter_state->threadExecutionWidth()) : 32;
    enc->dispatchThreads(MTL::Size::Make(_cpst_w, 1, 1), MTL::Size::Make(tw, 1, 1));
    enc->endEncoding();
  }
}

void EdgeCompensator::statLightInfo(const MTL::TexturePtr& image, const MTL::BufferPtr& curve,
                                    const MTL::BufferPtr& curve_rev, const MTL::BufferPtr& hist,
                                    const MTL::BufferPtr& light, int32_t lens) {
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
  MTL::UInteger t = std::min<MTL::UInteger>(
      {_stat_light_state ? _stat_light_state->maxTotalThreadsPerThreadgroup() : 256, MTL::UInteger(_cpst_w), 256});
  if (t == 0) t = _cpst_w;
  enc->dispatchThreads(MTL::Size::Make(_cpst_w, 1, 1), MTL::Size::Make(t, 1, 1));
  enc->endEncoding();
  _context->DebugCommitWait();
}

void EdgeCompensator::searchBoundary() {
  FilterCurve(_curve_l.data(), _curve_l_rev.data(), _cpst_w, _curve_rate);
  FilterCurve(_curve_r.data(), _curve_r_rev.data(), _cpst_w, _curve_rate);
  optimized_find_peaks(_boundaries, _curve_l.data(), _cpst_w, _blk_w);
  UpdateBlockEnds(_boundaries, _cpst_w, _blk_w, _blocks, nullptr);
  searchValidArea();
}

void EdgeCompensator::searchValidArea() {
  const int32_t* C0 = Words<int32_t>(_col_cnt_00);
  const int32_t* C1 = Words<int32_t>(_col_cnt_01);
  const int32_t* C2 = Words<int32_t>(_col_accept);
  const float Hf = static_cast<float>(_cpst_h);
  std::fill(_blk_dense.begin(), _blk_dense.end(), 0);
  std::fill(_blk_valid.begin(), _blk_valid.end(), 1);
  for (int b = 0; b < _blk_num; ++b) {
    const int s = b == 0 ? 0 : _blocks.blk_end[b - 1], e = _blocks.blk_end[b];
    const int n = e - s;
    int good = 0;
    float ratio_sum = 0.f;
    for (int x = s; x < e; ++x) {
      if (static_cast<float>(_cpst_h - C0[x]) / Hf + static_cast<float>(_cpst_h - C1[x]) / Hf < _valid_col_thr) ++good;
      const int div = 2 * C0[x] - _cpst_h;
      // A column where at most half the rows are usable in lens 00 cannot show agreement: it
      // counts as wholly rejected.
      ratio_sum += div > 0 ? 1.f - static_cast<float>(C2[x]) / static_cast<float>(div) : 1.f;
    }
    const float ratio = n > 0 ? ratio_sum / static_cast<float>(n) : 1.f;
    _blk_area[b] = Clamp(ratio, 0.f, 1.f);
    float limit;
    if (n > 0 && static_cast<double>(good) / n > 0.1) {
      _blk_dense[b] = 1;
      limit = 0.4f;
    } else {
      _blk_dense[b] = 0;
      limit = 0.2f;
    }
    _blk_valid[b] = ratio <= limit ? 1 : 0;
  }
  _blk_valid[0] = 0;
  _blk_valid[_blk_num - 1] = 0;
}

void EdgeCompensator::statGrayInfo() {
  const int32_t* h00 = Words<int32_t>(_hist_buf_00);
  const int32_t* h01 = Words<int32_t>(_hist_buf_01);
  for (int b = 0; b < _blk_num; ++b) {
    float S00 = 0.f, S01 = 0.f;
    for (int k = 0; k < kEdgeBins; ++k) {
      S00 += static_cast<float>(h00[b * kEdgeBins + k]);
      S01 += static_cast<float>(h01[b * kEdgeBins + k]);
    }
    for (int k = 0; k < kEdgeBins; ++k) {
      _blk_hist_00[b][k] = std::fabs(static_cast<double>(S00)) > 1e-4 ? h00[b * kEdgeBins + k] / S00 : 0.f;
      _blk_hist_01[b][k] = std::fabs(static_cast<double>(S01)) > 1e-4 ? h01[b * kEdgeBins + k] / S01 : 0.f;
    }
    _blk_sim[b] = EdgeSimilarityP(_blk_hist_00[b].data(), _blk_hist_01[b].data());
    _blk_peak[b] = std::min(EdgePeak(_blk_hist_00[b].data()).mass, EdgePeak(_blk_hist_01[b].data()).mass);
  }
}

namespace {

float Cap(float x) {
  const float u = Clamp((x - 30.f) / 255.f, 0.f, 1.f);
  const float v = x / 40.f;
  const float P = v < 0.f ? 0.f : 5.f * std::min(1.f, v);
  const float c = static_cast<float>(P + (0.12 * u + 0.2 * std::sqrt(1.0 - u)) * (x - 30.f));
  return c < 0.f ? 0.f : std::min(c, 20.f);
}

}  // namespace

void EdgeCompensator::calcGains() {
  const float* L00 = Words<float>(_light_buf_00);
  const float* L01 = Words<float>(_light_buf_01);
  const int cw = 1920;  // the light buffers' column stride
  for (int b = 0; b < _blk_num; ++b) {
    const int s = b == 0 ? 0 : _blocks.blk_end[b - 1], e = _blocks.blk_end[b];
    const float m = _blk_peak[b];
    float* Y00 = &_lvl_y_00[b * kLightLevels];
    float* Cr00 = &_lvl_cr_00[b * kLightLevels];
    float* Cb00 = &_lvl_cb_00[b * kLightLevels];
    float* Y01 = &_lvl_y_01[b * kLightLevels];
    float* Cr01 = &_lvl_cr_01[b * kLightLevels];
    float* Cb01 = &_lvl_cb_01[b * kLightLevels];
    int32_t* ok00 = &_lvl_ok_00[b * kLightLevels];
    int32_t* ok01 = &_lvl_ok_01[b * kLightLevels];
    const int K = _blk_dense[b] ? _blk_w * _cpst_h / 16 : 4 * _blk_w;
    const double T = std::min(4 * (e - s), K);
    for (int L = 0; L < kLightLevels; ++L) {
      float n0 = 0, n1 = 0, y0 = 0, y1 = 0, r0 = 0, r1 = 0, c0 = 0, c1 = 0;
      for (int x = s; x < e; ++x) {
        auto at = [&](const float* buf, int p) { return buf[(8 * p + L) * cw + x]; };
        y0 += at(L00, 0);
        r0 += at(L00, 1);
        c0 += at(L00, 2);
        n0 += at(L00, 3);
        y1 += at(L01, 0);
        r1 += at(L01, 1);
        c1 += at(L01, 2);
        n1 += at(L01, 3);
      }
      if (e <= s || n0 == 0.f || n1 == 0.f) {
        Y00[L] = Cr00[L] = Cb00[L] = Y01[L] = Cr01[L] = Cb01[L] = 1.f;
      } else {
        Y00[L] = y0 / (n0 + 1e-4f) * 255.f;
        Cr00[L] = r0 / (n0 + 1e-4f) * 255.f;
        Cb00[L] = c0 / (n0 + 1e-4f) * 255.f;
        Y01[L] = y1 / (n1 + 1e-4f) * 255.f;
        Cr01[L] = r1 / (n1 + 1e-4f) * 255.f;
        Cb01[L] = c1 / (n1 + 1e-4f) * 255.f;
      }
      ok00[L] = (static_cast<double>(n0) > T && _blk_valid[b] == 1) ? 1 : 0;
      ok01[L] = (static_cast<double>(n1) > T && _blk_valid[b] == 1) ? 1 : 0;
    }
    float* gains[6] = {&_y_gain_00[b], &_y_gain_01[b], &_cr_gain_00[b], &_cr_gain_01[b], &_cb_gain_00[b], &_cb_gain_01[b]};
    auto zero = [&]() {
      for (float* g : gains) *g = 0.f;
    };
    if (_blk_valid[b] == 0) {
      zero();
      continue;
    }
    float dY[kLightLevels];
    for (int L = 0; L < kLightLevels; ++L) dY[L] = Y00[L] - Y01[L];
    int lo = 0, hi = 7;
    float gLo = std::fabs(dY[0]) - std::fabs(dY[1]), gHi = std::fabs(dY[7]) - std::fabs(dY[6]);
    if (_blk_dense[b] == 0 && m < 0.92f) {
      lo = 1;
      hi = 6;
      gLo = std::fabs(dY[1]) - std::fabs(dY[3]);
      gHi = std::fabs(dY[6]) - std::fabs(dY[4]);
    }
    // Dark end.
    float yLo = 0, cLo = 0, bLo = 0, R00 = 0, R01 = 0;
    {
      int l = -1;
      if (ok00[lo] && ok01[lo] && ok00[lo + 1] && ok01[lo + 1] && gLo < _end_diff_max)
        l = lo;
      else if (gLo < _end_diff_max)
        l = 1;
      if (l >= 0) {
        yLo = Y00[l] - Y01[l];
        cLo = Cr00[l] - Cr01[l];
        bLo = Cb00[l] - Cb01[l];
        R00 = Y00[l];
        R01 = Y01[l];
      }
    }
    if (m < 0.85f && yLo <= 1.0f) {
      float best = 100000.f;
      for (int i : {1, 2}) {
        const float d = dY[i];
        const float D = d / (0.95f - kLv[i]);
        float err = 0.f;
        for (int k : {1, 2}) {
          const float t = 1.05f - kLv[k];
          err += std::fabs(Y00[k] - (Y01[k] + D * t)) * t * t;
        }
        err /= 2.000001f;
        if (ok00[i] && ok01[i] && err < best) {
          best = err;
          yLo = d / (1.f - kLv[i]);
          cLo = (Cr00[i] - Cr01[i]) / (1.f - kLv[i]);
          bLo = (Cb00[i] - Cb01[i]) / (1.f - kLv[i]);
          R00 = Y00[i];
          R01 = Y01[i];
        }
      }
    }
    // Bright end.
    float yHi = 0, cHi = 0, bHi = 0, Q00 = 0, Q01 = 0;
    {
      int l = -1;
      if (ok00[hi] && ok01[hi] && ok00[hi - 1] && ok01[hi - 1] && gHi < _end_diff_max)
        l = hi;
      else if (gHi < _end_diff_max)
        l = 6;
      if (l >= 0) {
        yHi = Y01[l] - Y00[l];
        cHi = Cr01[l] - Cr00[l];
        bHi = Cb01[l] - Cb00[l];
        Q00 = Y00[l];
        Q01 = Y01[l];
      }
    }
    if (m < 0.85f && yHi <= 1.0f) {
      float best = 100000.f;
      for (int i : {6, 5}) {
        const float d = Y01[i] - Y00[i];
        const float D = d / (kLv[i] + 0.05f);
        float err = 0.f;
        for (int k : {4, 5, 6}) {
          const float t = kLv[k] + 0.05f;
          err += std::fabs(D * t + Y00[k] - Y01[k]) * t * t;
        }
        err /= 3.000001f;
        if (ok00[i] && ok01[i] && err < best) {
          best = err;
          yHi = d / kLv[i];
          cHi = (Cr01[i] - Cr00[i]) / kLv[i];
          bHi = (Cb01[i] - Cb00[i]) / kLv[i];
          Q00 = Y00[i];
          Q01 = Y01[i];
        }
      }
    }
    // Mid-level re-estimate.
    if (yHi > 0.f || yLo > 0.f) {
      int jbest = -1;
      float dbest = 1000.f;
      for (int j = 2; j <= 5; ++j)
        if (ok00[j] && ok01[j] && std::fabs(dY[j]) < _mid_diff_max && std::fabs(dY[j]) < dbest) {
          dbest = std::fabs(dY[j]);
          jbest = j;
        }
      if (jbest >= 0) {
        const float Lj = kLv[jbest];
        const float nLo = (yHi * Lj + Y00[jbest] - Y01[jbest]) / (1.f - Lj);
        const float nHi = (yLo * (1.f - Lj) + Y01[jbest] - Y00[jbest]) / Lj;
        const float eLo = std::fabs(nLo - yHi), eHi = std::fabs(nHi - yLo), spread = std::fabs(yLo - yHi);
        if (eHi > eLo)
          yLo = eLo < spread ? nLo : nLo + 0.3f * (yLo - nLo);
        else
          yHi = eHi < spread ? nHi : nHi + 0.3f * (yHi - nHi);
        if (yLo < 0.f && nLo > 0.f) yLo = nLo;
        if (yHi < 0.f && nHi > 0.f) yHi = nHi;
      }
    }
    // Flat-block rule (in levels: the previous gain, stored in full scale, is brought back to
    // 0..255 before the blend).
    if ((std::fabs(yLo) > 1.f || std::fabs(yHi) > 1.f) && m > 0.99f && (yLo < 0.f || yHi < 0.f) &&
        _blk_valid[b] == 1 && _blk_sim[b] > 0.98f && _blk_area[b] < 0.05f && ok00[0] && ok00[7] && ok01[0] &&
        ok01[7] && (std::fabs(Y00[0] - Y00[7]) < 8.f || std::fabs(Y01[0] - Y01[7]) < 8.f)) {
      auto c15 = [](float x) { return x < -15.f ? -15.f : std::min(15.f, x); };
      const float d4 = Y01[4] - Y00[4], d5 = Y00[5] - Y01[5];
      const float old00 = _y_gain_00[b] * 255.f, old01 = _y_gain_01[b] * 255.f;
      _y_gain_00[b] = c15(d4 + 0.65f * (old00 - d4));
      _y_gain_01[b] = c15(d5 + 0.65f * (old01 - d5));
      _cr_gain_00[b] = c15(Cr01[4] - Cr00[4]);
      _cr_gain_01[b] = c15(Cr00[5] - Cr01[5]);
      _cb_gain_00[b] = c15(Cb01[4] - Cb00[4]);
      _cb_gain_01[b] = c15(Cb00[5] - Cb01[5]);
      continue;
    }
    if (yHi <= 1.f || yLo <= 1.f || (yHi / Y00[4] < 0.01f && yLo / Y01[4] < 0.01f)) {
      zero();
      if (m < 0.85f) _blk_valid[b] = 0;
      continue;
    }
    float boost00 = 0.f, boost01 = 0.f;
    if (yLo > 1.f && yHi > 1.f && yHi / Y00[4] > 0.01f && yLo / Y01[4] > 0.01f) {
      const float q = _blk_sim[b] * m;
      auto c = [](float x) { return x < 0.f ? 0.f : std::min(150.f, x); };
      boost00 = 4.f * q * c((Y00[4] + Y00[5]) * 0.5f - 30.f) / 150.f;
      boost01 = 4.f * q * c((Y01[4] + Y01[5]) * 0.5f - 30.f) / 150.f;
    }
    const bool ends_ok = ok00[3] && ok00[6] && ok01[3] && ok01[6];
    bool active = false;
    if (_blk_dense[b]) {
      if (std::fabs(yHi - yLo) > 15.f || !ends_ok) {
        zero();
        _blk_valid[b] = 0;
      } else {
        _y_gain_00[b] = yHi + boost00;
        _y_gain_01[b] = yLo + boost01;
        _cr_gain_00[b] = cHi;
        _cr_gain_01[b] = cLo;
        _cb_gain_00[b] = bHi;
        _cb_gain_01[b] = bLo;
        active = true;
      }
    } else {
      if (_blk_sim[b] < 0.75f || b < 2 || b > 61 || std::fabs(yHi - yLo) > 10.f || !ends_ok) {
        zero();
        _blk_valid[b] = 0;
      } else if (m > 0.9f) {
        _y_gain_00[b] = yHi + boost00;
        _y_gain_01[b] = yLo + boost01;
        _cr_gain_00[b] = cHi;
        _cr_gain_01[b] = cLo;
        _cb_gain_00[b] = bHi;
        _cb_gain_01[b] = bLo;
        active = true;
      } else {
        _y_gain_00[b] = yHi + 0.2f * (yLo - yHi);
        _y_gain_01[b] = yLo + 0.2f * (yHi - yLo);
        _cr_gain_00[b] = cHi + 0.2f * (cLo - cHi);
        _cr_gain_01[b] = cLo + 0.2f * (cHi - cLo);
        _cb_gain_00[b] = bHi + 0.2f * (bLo - bHi);
        _cb_gain_01[b] = bLo + 0.2f * (bHi - bLo);
        active = true;
      }
    }
    const float s2 = _blk_sim[b] * _blk_sim[b];
    _y_gain_00[b] *= s2;
    _y_gain_01[b] *= s2;
    for (float* g : {&_cr_gain_00[b], &_cr_gain_01[b], &_cb_gain_00[b], &_cb_gain_01[b]}) *g *= s2 * 0.5f;
    // Limits (the lens-00 cap comes from the dark references and the lens-01 cap from the bright
    // ones, as the rule is tuned).
    const float cap00 = Cap(std::max(R00, R01)), cap01 = Cap(std::max(Q00, Q01));
    if (_y_gain_00[b] - cap00 > 7.5f || _y_gain_01[b] - cap01 > 7.5f) {
      zero();
      _blk_valid[b] = 0;
      continue;
    }
    if (active) {
      if (_y_gain_00[b] > cap00) {
        const float k = cap00 / _y_gain_00[b];
        _y_gain_00[b] *= k;
        _cr_gain_00[b] *= k;
        _cb_gain_00[b] *= k;
      }
      if (_y_gain_01[b] > cap01) {
        const float k = cap01 / _y_gain_01[b];
        _y_gain_01[b] *= k;
        _cr_gain_01[b] *= k;
        _cb_gain_01[b] *= k;
      }
    }
    for (float* g : {&_cr_gain_00[b], &_cr_gain_01[b], &_cb_gain_00[b], &_cb_gain_01[b]}) *g = Clamp(*g, -10.f, 10.f);
  }
  for (auto* v : {&_y_gain_00, &_y_gain_01, &_cr_gain_00, &_cr_gain_01, &_cb_gain_00, &_cb_gain_01})
    for (float& g : *v) g /= 255.f;
}

void EdgeCompensator::postProcessGains() {
  interpolateInvalidGains();
  deleteOutliers(_y_gain_00, _y_gain_01);
  deleteOutliers(_cr_gain_00, _cr_gain_01);
  deleteOutliers(_cb_gain_00, _cb_gain_01);
  smoothTemporalYchannel();
  smoothBlockYchannel(_y_gain_00, _y_gain_01, _blk_smooth_y);
  smoothBlockYchannel(_cr_gain_00, _cr_gain_01, _blk_smooth_c);
  smoothBlockYchannel(_cb_gain_00, _cb_gain_01, _blk_smooth_c);
  extendGains();
  smoothExtendedGains();
}

void EdgeCompensator::interpolateInvalidGains() {
  const int N = _blk_num;
  const std::vector<int32_t> valid = _blk_valid;
  for (int b = 0; b < N; ++b) {
    if (valid[b] != 0) continue;
    int left = b, right = b;
    for (int k = 0; k < N && valid[left] == 0; ++k) left = Wrap(left - 1, N);
    for (int k = 0; k < N && valid[right] == 0; ++k) right = Wrap(right + 1, N);
    if (valid[left] == 0) left = b;
    if (valid[right] == 0) right = b;
    float dl = static_cast<float>(_blocks.blk_center[b] - _blocks.blk_center[left]);
    float dr = static_cast<float>(_blocks.blk_center[right] - _blocks.blk_center[b]);
    if (dl < 0) dl += static_cast<float>(_cpst_w);
    if (dr < 0) dr += static_cast<float>(_cpst_w);
    const float t = (dr + 1.f) / ((dl + 1.f) + (dr + 1.f) + 1e-6f);
    const float sL0 = EdgeSimilarityP(_blk_hist_00[b].data(), _blk_hist_00[left].data());
    const float sR0 = EdgeSimilarityP(_blk_hist_00[b].data(), _blk_hist_00[right].data());
    const float sL1 = EdgeSimilarityP(_blk_hist_01[b].data(), _blk_hist_01[left].data());
    const float sR1 = EdgeSimilarityP(_blk_hist_01[b].data(), _blk_hist_01[right].data());
    auto w = [](float s) { return s == s ? std::max(0.5f, s) : 0.5f; };
    const float aL0 = w(sL0), aR0 = w(sR0), aL1 = w(sL1), aR1 = w(sR1);
    auto interp = [&](const std::vector<float>& g, float aL, float aR) {
      const float x = aL * g[left], y = aR * g[right];
      return (x - y) * t + y;
    };
    _y_gain_00[b] = interp(_y_gain_00, aL0, aR0);
    _y_gain_01[b] = interp(_y_gain_01, aL1, aR1);
    // The distance test compares block centres in columns with 6, as the rule is tuned.
    if (std::max(dl + 1.f, dr + 1.f) < 6.f && std::min(sL1, sR1) > 0.7f) {
      _cr_gain_00[b] = interp(_cr_gain_00, aL0, aR0);
      _cb_gain_00[b] = interp(_cb_gain_00, aL0, aR0);
      _cr_gain_01[b] = interp(_cr_gain_01, aL1, aR1);
      _cb_gain_01[b] = interp(_cb_gain_01, aL1, aR1);
    } else {
      _y_gain_00[b] *= 0.5f;
      _y_gain_01[b] *= 0.5f;
      _cr_gain_00[b] = _cr_gain_01[b] = _cb_gain_00[b] = _cb_gain_01[b] = 0.f;
    }
  }
}

// Edge gains are level differences: 0 is the neutral value they are pulled toward and cleared to.
void EdgeCompensator::deleteOutliers(std::vector<float>& A, std::vector<float>& B) {
  const int N = _blk_num;
  const std::vector<float> a = A, bcopy = B;
  for (int i = 0; i < N; ++i) {
    if (!_blk_valid[i]) continue;
    const bool dense = _blk_dense[i] != 0;
    const float k = dense ? 1.0f : 0.75f, blend = dense ? 0.7f : 0.85f;
    const int h = dense ? 4 : 5;
    auto stats = [&](const std::vector<float>& v, float& mean, float& t) {
      float s = 0.f;
      for (int o = 1; o <= h; ++o) s += v[Wrap(i - o, N)] + v[Wrap(i + o, N)];
      mean = s / (2.f * h + 0.0001f);
      float q = 0.f;
      for (int o = 1; o <= h; ++o) {
        const float x = v[Wrap(i - o, N)] - mean, y = v[Wrap(i + o, N)] - mean;
        q += x * x + y * y;
      }
      t = (std::sqrt(q / (2.f * h + 0.0001f)) + 0.02f) * k;
    };
    auto fix = [&](const std::vector<float>& v, std::vector<float>& out) {
      float mean, t;
      stats(v, mean, t);
      if (v[i] > mean + t && std::fabs(v[i]) > std::fabs(mean + t))
        out[i] += (mean + t - out[i]) * blend;
      else if (v[i] < mean - t && std::fabs(v[i]) > std::fabs(mean - t))
        out[i] += (mean - t - out[i]) * blend;
    };
    fix(a, A);
    fix(bcopy, B);
    if (std::fabs((A[i] + B[i]) * 0.5f) <= 0.01f || A[i] * B[i] < 0.f) A[i] = B[i] = 0.f;
  }
}

void EdgeCompensator::smoothTemporalYchannel() {
  if (_first_frame) return;
  const int N = _blk_num;
  for (int b = 0; b < N; ++b) {
    int best = b;
    float s0 = 0.5f, s1 = 0.5f;
    if (_blk_dense[b] && _blk_valid[b]) {
      for (int j : {Wrap(b - 1, N), b}) {
        if (!(_blk_dense[j] && _blk_valid[j])) continue;
        const float a = EdgeSimilarityP(_blk_hist_00[b].data(), _blk_hist_ema_00[j].data());
        const float c = EdgeSimilarityP(_blk_hist_01[b].data(), _blk_hist_ema_01[j].data());
        if (a + c > s0 + s1) {
          best = j;
          s0 = a;
          s1 = c;
        }
      }
    }
    if (s0 < 0.5f || s1 < 0.5f) {
      for (auto* v : {&_y_gain_00, &_y_gain_01, &_cr_gain_00, &_cr_gain_01, &_cb_gain_00, &_cb_gain_01}) (*v)[b] *= 0.7f;
      continue;
    }
    float w = std::max(std::max(s0, s1) * _temporal_smooth_y, _blk_dense[b] ? 0.35f : 0.7f);
    const bool pb = _blk_peak[best] < 0.8f;
    if ((_blk_peak[Wrap(best - 1, N)] < 0.8f) != pb || (_blk_peak[Wrap(best + 1, N)] < 0.8f) != pb) w = std::min(w, 0.7f);
    _y_gain_00[b] += (_prev_y_gain_00[best] - _y_gain_00[b]) * w;
    _y_gain_01[b] += (_prev_y_gain_01[best] - _y_gain_01[b]) * w;
    _prev_y_gain_00[b] = _y_gain_00[b];
    _prev_y_gain_01[b] = _y_gain_01[b];
  }
}

void EdgeCompensator::smoothBlockYchannel(std::vector<float>& A, std::vector<float>& B, float strength) {
  const int N = _blk_num;
  std::vector<float> fA = A, fB = B, bA = A, bB = B;
  auto weight = [&](int x, int y) {
    float base = std::min(EdgePlainSimilarity(_blk_hist_00[x].data(), _blk_hist_00[y].data()),
                          EdgePlainSimilarity(_blk_hist_01[x].data(), _blk_hist_01[y].data()));
    if (_blocks.blk_seg[x] != _blocks.blk_seg[y]) base = std::max(base, 0.5f);
    return static_cast<float>(std::pow(static_cast<double>(base), 1.2) * strength);
  };
  for (int i = 0; i < N; ++i) {
    const int p = i == 0 ? N - 1 : i - 1;
    const float w = weight(i, p);
    fA[i] += (fA[p] - fA[i]) * w;
    fB[i] += (fB[p] - fB[i]) * w;
    const int q = N - 1 - i, n = q == N - 1 ? 0 : q + 1;
    const float wb = weight(n, q);
    bA[q] += (bA[n] - bA[q]) * wb;
    bB[q] += (bB[n] - bB[q]) * wb;
  }
  for (int i = 0; i < N; ++i) {
    A[i] = (fA[i] + bA[i]) * 0.5f;
    B[i] = (fB[i] + bB[i]) * 0.5f;
  }
}

void EdgeCompensator::extendGains() {
  float* c00 = Words<float>(_col_gains_00);
  float* c01 = Words<float>(_col_gains_01);
  float* b00 = Words<float>(_col_gains_bwd_00);
  float* b01 = Words<float>(_col_gains_bwd_01);
  const float s = static_cast<float>(W_) / static_cast<float>(_cpst_w);
  for (int b = 0; b < _blk_num; ++b) {
    const int x0 = b == 0 ? 0 : static_cast<int>(static_cast<float>(_blocks.blk_end[b - 1]) * s);
    const int x1 = b == _blk_num - 1 ? W_ : std::min(W_, static_cast<int>(static_cast<float>(_blocks.blk_end[b]) * s));
    for (int x = x0; x < x1; ++x) {
      const float e00[3] = {_y_gain_00[b], _cr_gain_00[b], _cb_gain_00[b]};
      const float e01[3] = {_y_gain_01[b], _cr_gain_01[b], _cb_gain_01[b]};
      std::memcpy(c00 + 3 * x, e00, 12);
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
  float* b00 = Words<float>(_col_gains_bwd_00);
  float* b01 = Words<float>(_col_gains_bwd_01);
  const float s = static_cast<float>(W_) / static_cast<float>(_cpst_w);
  auto range = [&](int b, int& x0, int& x1) {
    x0 = b == 0 ? 0 : static_cast<int>(static_cast<float>(_blocks.blk_end[b - 1]) * s);
    x1 = b == N - 1 ? W_ : std::min(W_, static_cast<int>(static_cast<float>(_blocks.blk_end[b]) * s));
  };
  auto rate = [&](int b, int o) {
    return (_blk_dense[b] == _blk_dense[o] && _blk_valid[b] == _blk_valid[o]) ? _col_rate_same : _col_rate_diff;
  };
  for (int b = 0; b < N; ++b) {
    const float r = rate(b, Wrap(b - 1, N));
    int x0, x1;
    range(b, x0, x1);
    for (int x = x0; x < x1; ++x) {
      const int px = x == 0 ? W_ - 1 : x - 1;
      for (int k = 0; k < 3; ++k) {
        c00[3 * x + k] += (c00[3 * px + k] - c00[3 * x + k]) * r;
        c01[3 * x + k] += (c01[3 * px + k] - c01[3 * x + k]) * r;
      }
    }
  }
  for (int b = N - 1; b >= 0; --b) {
    const float r = rate(b, Wrap(b + 1, N));
    int x0, x1;
    range(b, x0, x1);
    for (int x = x1 - 1; x >= x0; --x) {
      const int nx = x == W_ - 1 ? 0 : x + 1;
      for (int k = 0; k < 3; ++k) {
        b00[3 * x + k] += (b00[3 * nx + k] - b00[3 * x + k]) * r;
        b01[3 * x + k] += (b01[3 * nx + k] - b01[3 * x + k]) * r;
      }
    }
  }
  float* out00[3] = {Words<float>(_edge_y_00), Words<float>(_edge_cr_00), Words<float>(_edge_cb_00)};
  float* out01[3] = {Words<float>(_edge_y_01), Words<float>(_edge_cr_01), Words<float>(_edge_cb_01)};
  const bool extended = _ext_ratio > 1.0f;
  for (int x = 0; x < W_; ++x)
    for (int k = 0; k < 3; ++k) {
      c00[3 * x + k] = (c00[3 * x + k] + b00[3 * x + k]) * 0.5f;
      c01[3 * x + k] = (c01[3 * x + k] + b01[3 * x + k]) * 0.5f;
      out00[k][x] = extended ? c00[3 * x + k] : 0.f;
      out01[k][x] = extended ? c01[3 * x + k] : 0.f;
    }
}

void EdgeCompensator::refreshBuffers() {
  for (int b = 0; b < _blk_num; ++b)
    for (int k = 0; k < kEdgeBins; ++k) {
      auto upd = [&](float& ema, float cur) {
        ema = _first_frame ? cur : static_cast<float>(cur + 0.75 * (static_cast<double>(ema) - cur));
      };
      upd(_blk_hist_ema_00[b][k], _blk_hist_00[b][k]);
      upd(_blk_hist_ema_01[b][k], _blk_hist_01[b][k]);
    }
  for (auto& h : _blk_hist_00) h.fill(0.f);
  for (auto& h : _blk_hist_01) h.fill(0.f);
  for (const auto& buf : {_hist_buf_00, _hist_buf_01, _col_cnt_00, _col_cnt_01, _col_accept})
    if (buf) std::memset(buf->contents(), 0, buf->length());
  _prev_y_gain_00 = _y_gain_00;
  _prev_y_gain_01 = _y_gain_01;
  std::fill(_blk_sim.begin(), _blk_sim.end(), 0.f);
  std::fill(_blk_valid.begin(), _blk_valid.end(), 1);
  std::fill(_blk_dense.begin(), _blk_dense.end(), 0);
}

}  // namespace stitching_modules
