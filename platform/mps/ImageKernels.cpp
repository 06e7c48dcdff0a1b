// Image kernels of the MPS stand-in (see ImageKernels.hpp): texel conversion, row bands and the
// filters.
#include "mps/ImageKernels.hpp"

#include "metal/Metal.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace mps_kernels {

// ---------------------------------------------------------------------------------------------
// Texel conversion

namespace {
enum : uint64_t {
    kR8Unorm = 10,
    kR32Float = 55,
    kRGBA8Unorm = 70,
    kBGRA8Unorm = 80,
    kRG32Float = 105,
    kRGBA16Float = 115,
    kRGBA32Float = 125,
};

inline float unorm8(uint8_t v) { return v * (1.0f / 255.0f); }
inline uint8_t toUnorm8(float v) {
    // NaN goes to 0 like the hardware's conversion.
    if (!(v > 0.0f)) return 0;
    if (v >= 1.0f) return 255;
    return uint8_t(v * 255.0f + 0.5f);
}
}  // namespace

bool supportedFormat(uint64_t f) { return bytesPerTexel(f) != 0; }

size_t bytesPerTexel(uint64_t f) {
    switch (f) {
        case kR8Unorm: return 1;
        case kR32Float: return 4;
        case kRGBA8Unorm:
        case kBGRA8Unorm: return 4;
        case kRG32Float:
        case kRGBA16Float: return 8;
        case kRGBA32Float: return 16;
        default: return 0;
    }
}

void loadRow(const ImageRef& img, int y, float4* out) {
    const uint8_t* row = img.bytes + size_t(y) * img.bytesPerRow;
    const int w = img.width;
    switch (img.pixelFormat) {
        case kR8Unorm:
            for (int x = 0; x < w; ++x) out[x] = {unorm8(row[x]), 0, 0, 1};
            break;
        case kR32Float: {
            const float* p = reinterpret_cast<const float*>(row);
            for (int x = 0; x < w; ++x) out[x] = {p[x], 0, 0, 1};
            break;
        }
        case kRGBA8Unorm:
            for (int x = 0; x < w; ++x)
                out[x] = {unorm8(row[4 * x]), unorm8(row[4 * x + 1]), unorm8(row[4 * x + 2]), unorm8(row[4 * x + 3])};
            break;
        case kBGRA8Unorm:
            for (int x = 0; x < w; ++x)
                out[x] = {unorm8(row[4 * x + 2]), unorm8(row[4 * x + 1]), unorm8(row[4 * x]), unorm8(row[4 * x + 3])};
            break;
        case kRG32Float: {
            const float* p = reinterpret_cast<const float*>(row);
            for (int x = 0; x < w; ++x) out[x] = {p[2 * x], p[2 * x + 1], 0, 1};
            break;
        }
        case kRGBA16Float: {
            const _Float16* p = reinterpret_cast<const _Float16*>(row);
            for (int x = 0; x < w; ++x)
                out[x] = {float(p[4 * x]), float(p[4 * x + 1]), float(p[4 * x + 2]), float(p[4 * x + 3])};
            break;
        }
        case kRGBA32Float:
            std::memcpy(out, row, size_t(w) * sizeof(float4));
            break;
        default:
            std::fill(out, out + w, float4{0, 0, 0, 0});
    }
}

void storeRow(const ImageRef& img, int y, const float4* in) {
    uint8_t* row = img.bytes + size_t(y) * img.bytesPerRow;
    const int w = img.width;
    switch (img.pixelFormat) {
        case kR8Unorm:
            for (int x = 0; x < w; ++x) row[x] = toUnorm8(in[x].x);
            break;
        case kR32Float: {
            float* p = reinterpret_cast<float*>(row);
            for (int x = 0; x < w; ++x) p[x] = in[x].x;
            break;
        }
        case kRGBA8Unorm:
            for (int x = 0; x < w; ++x) {
                row[4 * x] = toUnorm8(in[x].x), row[4 * x + 1] = toUnorm8(in[x].y);
                row[4 * x + 2] = toUnorm8(in[x].z), row[4 * x + 3] = toUnorm8(in[x].w);
            }
            break;
        case kBGRA8Unorm:
            for (int x = 0; x < w; ++x) {
                row[4 * x + 2] = toUnorm8(in[x].x), row[4 * x + 1] = toUnorm8(in[x].y);
                row[4 * x] = toUnorm8(in[x].z), row[4 * x + 3] = toUnorm8(in[x].w);
            }
            break;
        case kRG32Float: {
            float* p = reinterpret_cast<float*>(row);
            for (int x = 0; x < w; ++x) p[2 * x] = in[x].x, p[2 * x + 1] = in[x].y;
            break;
        }
        case kRGBA16Float: {
            _Float16* p = reinterpret_cast<_Float16*>(row);
            for (int x = 0; x < w; ++x) {
                p[4 * x] = _Float16(in[x].x), p[4 * x + 1] = _Float16(in[x].y);
                p[4 * x + 2] = _Float16(in[x].z), p[4 * x + 3] = _Float16(in[x].w);
            }
            break;
        }
        case kRGBA32Float:
            std::memcpy(row, in, size_t(w) * sizeof(float4));
            break;
        default:
            break;
    }
}

// ---------------------------------------------------------------------------------------------
// Row bands on the GPU stand-in's worker pool

void parallelRows(int rows, int bandRows, void (*fn)(void*, int, int), void* ctx) {
    if (rows <= 0) return;
    bandRows = std::max(1, bandRows);
    const int bands = (rows + bandRows - 1) / bandRows;
    if (bands == 1) {
        fn(ctx, 0, rows);
        return;
    }
    MTL::parallelFor(size_t(bands), [&](size_t i) {
        int y0 = int(i) * bandRows;
        fn(ctx, y0, std::min(rows, y0 + bandRows));
    });
}

// ---------------------------------------------------------------------------------------------
// Filters

namespace {

// Rows per band: about 64k texels of work per band, at least one row.
int bandFor(int width) { return std::max(1, 65536 / std::max(1, width)); }

inline int clampi(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

struct FloatImage {
    int width = 0, height = 0;
    std::vector<float4> texels;
    float4* row(int y) { return texels.data() + size_t(y) * width; }
};

FloatImage loadAll(const ImageRef& src) {
    FloatImage img;
    img.width = src.width;
    img.height = src.height;
    img.texels.resize(size_t(src.width) * src.height);
    parallelRows(src.height, bandFor(src.width), [&](int y0, int y1) {
        for (int y = y0; y < y1; ++y) loadRow(src, y, img.row(y));
    });
    return img;
}

}  // namespace

std::vector<float> gaussianWeights(float sigma) {
    int r = std::max(1, int(std::ceil(3.0f * sigma)));
    std::vector<float> w(2 * r + 1);
    double sum = 0;
    for (int i = -r; i <= r; ++i) sum += (w[i + r] = float(std::exp(-double(i) * i / (2.0 * sigma * sigma))));
    for (float& v : w) v = float(v / sum);
    return w;
}

void separableFilter(const ImageRef& src, const ImageRef& dst, const std::vector<float>& kx,
                     const std::vector<float>& ky, EdgeMode edge) {
    const int sw = src.width, sh = src.height, dw = dst.width, dh = dst.height;
    const int rx = int(kx.size()) / 2, ry = int(ky.size()) / 2;
    // Horizontal pass: every source row that the vertical pass can reach, filtered at dst columns.
    FloatImage tmp;
    tmp.width = dw;
    tmp.height = sh;
    tmp.texels.resize(size_t(dw) * sh);
    parallelRows(sh, bandFor(sw + dw), [&](int y0, int y1) {
        std::vector<float4> in(size_t(sw) + 2 * rx);  // padded row: in[x + rx] = src(x)
        for (int y = y0; y < y1; ++y) {
            loadRow(src, y, in.data() + rx);
            for (int i = 0; i < rx; ++i) {
                in[i] = edge == EdgeMode::Clamp ? in[rx] : float4{0, 0, 0, 0};
                in[rx + sw + i] = edge == EdgeMode::Clamp ? in[rx + sw - 1] : float4{0, 0, 0, 0};
            }
            float4* out = tmp.row(y);
            for (int x = 0; x < dw; ++x) {
                float4 acc{0, 0, 0, 0};
                for (int i = 0; i < int(kx.size()); ++i) {
                    int sx = x + i;  // padded index of src(x + i - rx)
                    const float4* p;
                    float4 zero{0, 0, 0, 0};
                    if (sx < int(in.size())) p = &in[sx];
                    else p = edge == EdgeMode::Clamp ? &in[rx + sw - 1] : &zero;  // dst wider than src
                    const float k = kx[i];
                    acc.x += k * p->x, acc.y += k * p->y, acc.z += k * p->z, acc.w += k * p->w;
                }
                out[x] = acc;
            }
        }
    });
    // Vertical pass into the destination.
    parallelRows(dh, bandFor(dw), [&](int y0, int y1) {
        std::vector<float4> acc(dw);
        for (int y = y0; y < y1; ++y) {
            std::fill(acc.begin(), acc.end(), float4{0, 0, 0, 0});
            for (int j = 0; j < int(ky.size()); ++j) {
                int sy = y + j - ry;
                if (sy < 0 || sy >= sh) {
                    if (edge == EdgeMode::Zero) continue;
                    sy = clampi(sy, 0, sh - 1);
                }
                const float k = ky[j];
                const float4* r = tmp.row(sy);
                for (int x = 0; x < dw; ++x)
                    acc[x].x += k * r[x].x, acc[x].y += k * r[x].y, acc[x].z += k * r[x].z, acc[x].w += k * r[x].w;
            }
            storeRow(dst, y, acc.data());
        }
    });
}

void convolve(const ImageRef& src, const ImageRef& dst, int kw, int kh, const std::vector<float>& w,
              float bias, EdgeMode edge) {
    if (kh == 1 || kw == 1) {
        // A single row or column of weights is separable with a unit tap on the other axis.
        std::vector<float> unit{1.0f};
        if (kh == 1) separableFilter(src, dst, w, unit, edge);
        else separableFilter(src, dst, unit, w, edge);
        if (bias != 0.0f) {
            parallelRows(dst.height, bandFor(dst.width), [&](int y0, int y1) {
                std::vector<float4> row(dst.width);
                for (int y = y0; y < y1; ++y) {
                    loadRow(dst, y, row.data());
                    for (auto& t : row) t.x += bias, t.y += bias, t.z += bias, t.w += bias;
                    storeRow(dst, y, row.data());
                }
            });
        }
        return;
    }
    FloatImage s = loadAll(src);
    const int sw = s.width, sh = s.height, dw = dst.width, rx = kw / 2, ry = kh / 2;
    parallelRows(dst.height, bandFor(dw * kh), [&](int y0, int y1) {
        std::vector<float4> in(size_t(sw) + 2 * rx + dw);
        std::vector<float4> out(dw);
        for (int y = y0; y < y1; ++y) {
            std::fill(out.begin(), out.end(), float4{bias, bias, bias, bias});
            for (int j = 0; j < kh; ++j) {
                int sy = y + j - ry;
                if (sy < 0 || sy >= sh) {
                    if (edge == EdgeMode::Zero) continue;
                    sy = clampi(sy, 0, sh - 1);
                }
                // Padded copy of the row so that the tap loop has no branches.
                const float4* r = s.row(sy);
                for (int i = 0; i < int(in.size()); ++i) {
                    int sx = i - rx;
                    if (sx >= 0 && sx < sw) in[i] = r[sx];
                    else in[i] = edge == EdgeMode::Clamp ? r[clampi(sx, 0, sw - 1)] : float4{0, 0, 0, 0};
                }
                const float* wr = w.data() + size_t(j) * kw;
                for (int x = 0; x < dw; ++x) {
                    float4 a = out[x];
                    for (int i = 0; i < kw; ++i) {
                        const float k = wr[i];
                        const float4& p = in[x + i];
                        a.x += k * p.x, a.y += k * p.y, a.z += k * p.z, a.w += k * p.w;
                    }
                    out[x] = a;
                }
            }
            storeRow(dst, y, out.data());
        }
    });
}

namespace {
struct Tap {
    int i0, i1;
    float f;  // weight of i1
};
std::vector<Tap> bilinearTaps(int srcSize, int dstSize) {
    std::vector<Tap> taps(dstSize);
    const double scale = double(srcSize) / dstSize;
    for (int d = 0; d < dstSize; ++d) {
        double s = (d + 0.5) * scale - 0.5;
        if (s <= 0) {
            taps[d] = {0, 0, 0.0f};
            continue;
        }
        if (s >= srcSize - 1) {
            taps[d] = {srcSize - 1, srcSize - 1, 0.0f};
            continue;
        }
        int i0 = int(std::floor(s));
        taps[d] = {i0, i0 + 1, float(s - i0)};
    }
    return taps;
}
}  // namespace

void bilinearScale(const ImageRef& src, const ImageRef& dst) {
    // The source may be the destination only when sizes match; then it is a copy.
    if (src.bytes == dst.bytes) return;
    const auto tx = bilinearTaps(src.width, dst.width), ty = bilinearTaps(src.height, dst.height);
    parallelRows(dst.height, bandFor(dst.width), [&](int y0, int y1) {
        std::vector<float4> r0(src.width), r1(src.width), out(dst.width);
        int loaded0 = -1, loaded1 = -1;
        for (int y = y0; y < y1; ++y) {
            const Tap t = ty[y];
            if (loaded0 != t.i0) {
                if (loaded1 == t.i0) std::swap(r0, r1), std::swap(loaded0, loaded1);
                else loadRow(src, t.i0, r0.data()), loaded0 = t.i0;
            }
            if (loaded1 != t.i1) loadRow(src, t.i1, r1.data()), loaded1 = t.i1;
            const float fy = t.f;
            for (int x = 0; x < dst.width; ++x) {
                const Tap h = tx[x];
                const float fx = h.f;
                const float4 &a = r0[h.i0], &b = r0[h.i1], &c = r1[h.i0], &d = r1[h.i1];
                auto lerp2 = [&](float pa, float pb, float pc, float pd) {
                    float top = pa + fx * (pb - pa), bot = pc + fx * (pd - pc);
                    return top + fy * (bot - top);
                };
                out[x] = {lerp2(a.x, b.x, c.x, d.x), lerp2(a.y, b.y, c.y, d.y), lerp2(a.z, b.z, c.z, d.z),
                          lerp2(a.w, b.w, c.w, d.w)};
            }
            storeRow(dst, y, out.data());
        }
    });
}

void columnSum(const ImageRef& src, const ImageRef& dst) {
    const int w = std::min(src.width, dst.width);
    // Partial sums per fixed band of rows, added in band order: the same result on any thread count.
    const int band = 64, bands = (src.height + band - 1) / band;
    std::vector<std::vector<double>> partial(bands);
    parallelRows(bands, 1, [&](int b0, int b1) {
        std::vector<float4> row(src.width);
        for (int b = b0; b < b1; ++b) {
            std::vector<double>& p = partial[b];
            p.assign(size_t(w) * 4, 0.0);
            for (int y = b * band; y < std::min(src.height, (b + 1) * band); ++y) {
                loadRow(src, y, row.data());
                for (int x = 0; x < w; ++x)
                    p[4 * x] += row[x].x, p[4 * x + 1] += row[x].y, p[4 * x + 2] += row[x].z, p[4 * x + 3] += row[x].w;
            }
        }
    });
    std::vector<double> total(size_t(w) * 4, 0.0);
    for (const auto& p : partial)
        for (size_t i = 0; i < total.size(); ++i) total[i] += p[i];
    // Columns beyond the source keep what the destination held.
    std::vector<float4> out(dst.width);
    loadRow(dst, 0, out.data());
    for (int x = 0; x < w; ++x)
        out[x] = {float(total[4 * x]), float(total[4 * x + 1]), float(total[4 * x + 2]), float(total[4 * x + 3])};
    storeRow(dst, 0, out.data());
}

}  // namespace mps_kernels
