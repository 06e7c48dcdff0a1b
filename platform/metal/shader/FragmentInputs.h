// The fragment wrappers' inputs: each pixel's record (window position, depth, 1/w, varyings) from
// a batch's planes, one float at a time, in SSE lanes or eight lanes (AVX2), and the varyings alone
// as lanes for the lanes form. Part of the shader-side header (ShaderTypes.h).
#pragma once

#include <cstdint>
#include <cstring>

#include "metal/shader/ShaderAbi.h"
#include "metal/shader/VectorForms.h"

namespace metal {
namespace abi {

// Values of a chunk of n pixels of one row starting at x0 (offset kx from the batch's origin in x,
// ry in y): depth, 1/w and the varyings at the chunk's first pixel. The arithmetic is that of one
// pixel on its own (plane base plus step times the pixel's offset), so spans cut differently give
// the same values.
struct ChunkPlanes {
    float z0, q0;
};
template <int kVary>
__attribute__((always_inline)) inline ChunkPlanes chunkPlanes(const FragmentBatch& b, const float* aX, float zX,
                                                              float qX, float ry, float kx, float* a0) {
    const float z0 = b.zB + b.zY * ry + zX * kx;
    const float q0 = b.qB + b.qY * ry + qX * kx;
    for (int j = 0; j < kVary; ++j) a0[j] = b.aB[j] + b.aY[j] * ry + aX[j] * kx;
    return {z0, q0};
}

#if defined(__x86_64__) && defined(__GNUC__)
// chunkW eight pixels at a time for AVX2 processors: each lane the four-lane form's operations (no
// fused multiply-add: the target does not enable it), half the divisions. Up to the next multiple
// of eight (wq holds a whole chunk, a multiple of eight). Not forced inline: it is inlined only
// into callers compiled for AVX2.
__attribute__((target("avx2"))) inline void chunkW8(float q0, float qX, uint32_t n, float* wq) {
    const __m256 vq0 = _mm256_set1_ps(q0), vqX = _mm256_set1_ps(qX), one = _mm256_set1_ps(1.0f);
    __m256i vi = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    for (uint32_t i = 0; i < n; i += 8, vi = _mm256_add_epi32(vi, _mm256_set1_epi32(8)))
        _mm256_storeu_ps(wq + i, _mm256_div_ps(one, _mm256_add_ps(vq0, _mm256_mul_ps(vqX, _mm256_cvtepi32_ps(vi)))));
}
#endif

// w of each of a chunk's n pixels, 1 / (q0 + qX i), the divisions four at a time; kAvx2 (only in a
// caller compiled for AVX2) takes chunkW8.
template <bool kAvx2 = false>
__attribute__((always_inline)) inline void chunkW(float q0, float qX, uint32_t n, float* wq) {
#if defined(__x86_64__) && defined(__GNUC__)
    if constexpr (kAvx2) {
        chunkW8(q0, qX, n, wq);
        return;
    }
#endif
    uint32_t i = 0;
#if defined(__SSE2__)
    const __m128 vq0 = _mm_set1_ps(q0), vqX = _mm_set1_ps(qX), one = _mm_set1_ps(1.0f);
    // Up to the next multiple of four (wq holds a whole chunk): the lanes past n are not read.
    for (; i < n; i += 4) {
        const __m128 fi = _mm_cvtepi32_ps(_mm_setr_epi32(int(i), int(i + 1), int(i + 2), int(i + 3)));
        _mm_store_ps(wq + i, _mm_div_ps(one, _mm_add_ps(vq0, _mm_mul_ps(vqX, fi))));
    }
#endif
    for (; i < n; ++i) wq[i] = 1.0f / (q0 + qX * float(i));
}

// The input record of pixel i of a chunk (see chunkPlanes), as floats: window position, depth,
// 1/w, then the varyings.
template <int kVary>
__attribute__((always_inline)) inline void pixelInput(float* buf, uint32_t i, uint32_t x0, float yc, ChunkPlanes p,
                                                      float zX, float qX, const float* a0, const float* aX,
                                                      const float* wq, bool affine) {
    const float fi = float(i);
    if (affine) {
        for (int j = 0; j < kVary; ++j) buf[4 + j] = a0[j] + aX[j] * fi;
    } else {
        const float w = wq[i];
        for (int j = 0; j < kVary; ++j) buf[4 + j] = (a0[j] + aX[j] * fi) * w;
    }
    buf[0] = float(x0 + i) + 0.5f;
    buf[1] = yc;
    buf[2] = p.z0 + zX * fi;
    buf[3] = p.q0 + qX * fi;
}

#if defined(__SSE2__)
// The same values in SSE lanes, four fields of the input record per vector (the record is whole
// float4s: it starts with the float4 position): the batch's planes as vectors (base, steps in x
// and y), loaded once per batch; per chunk the record of its first pixel (each lane the scalar
// expression of chunkPlanes), per pixel base plus x step times i. The window position's lanes
// give pixelInput's values too: x0 + 0.5 + 1 i is exact as float(x0 + i) + 0.5 is (window
// positions are far below 2^22), and yc + 0 i is yc.
template <int kGroups>
struct LanePlanes {
    __m128 B[kGroups], X[kGroups], Y[kGroups];
    explicit LanePlanes(const FragmentBatch& b) {
        B[0] = _mm_setr_ps(0.0f, 0.0f, b.zB, b.qB);
        X[0] = _mm_setr_ps(1.0f, 0.0f, b.zX, b.qX);
        Y[0] = _mm_setr_ps(0.0f, 0.0f, b.zY, b.qY);
        for (int g = 1; g < kGroups; ++g) {
            B[g] = _mm_loadu_ps(b.aB + 4 * (g - 1));
            X[g] = _mm_loadu_ps(b.aX + 4 * (g - 1));
            Y[g] = _mm_loadu_ps(b.aY + 4 * (g - 1));
        }
    }
    // The record of the chunk's first pixel into base; returns its 1/w.
    __attribute__((always_inline)) float chunk(uint32_t x0, float yc, float ry, float kx, __m128* base) const {
        const __m128 vy = _mm_set1_ps(ry), vx = _mm_set1_ps(kx);
        for (int g = 0; g < kGroups; ++g)
            base[g] = _mm_add_ps(_mm_add_ps(B[g], _mm_mul_ps(Y[g], vy)), _mm_mul_ps(X[g], vx));
        base[0] = _mm_shuffle_ps(_mm_setr_ps(float(x0) + 0.5f, yc, 0.0f, 0.0f), base[0], _MM_SHUFFLE(3, 2, 1, 0));
        return _mm_cvtss_f32(_mm_shuffle_ps(base[0], base[0], _MM_SHUFFLE(3, 3, 3, 3)));
    }
    // The record of pixel i (fi: i in every lane).
    __attribute__((always_inline)) void pixel(const __m128* base, uint32_t i, __m128 fi, const float* wq, bool affine,
                                              float* out) const {
        _mm_storeu_ps(out, _mm_add_ps(base[0], _mm_mul_ps(X[0], fi)));
        for (int g = 1; g < kGroups; ++g) {
            __m128 v = _mm_add_ps(base[g], _mm_mul_ps(X[g], fi));
            if (!affine) v = _mm_mul_ps(v, _mm_set1_ps(wq[i]));
            _mm_storeu_ps(out + 4 * g, v);
        }
    }
};
#endif

#if defined(__x86_64__) && defined(__GNUC__)
// The record of pixel i at out from the pairs of base and x step (B, X) and fi = i in every lane;
// unless kAffine, the varyings times w = *w (the position, the first float4, is not).
template <int kGroups, bool kAffine>
__attribute__((target("avx2"), always_inline)) inline void pixelRecord8x8(const __m256* B, const __m256* X, __m256 fi,
                                                                          const float* wi, float* out) {
    for (int k = 0; k < (kGroups + 1) / 2; ++k) {
        __m256 v = _mm256_add_ps(B[k], _mm256_mul_ps(X[k], fi));
        if constexpr (!kAffine) {
            const __m256 w = _mm256_set1_ps(*wi);
            v = k == 0 ? _mm256_blend_ps(v, _mm256_mul_ps(v, w), 0xf0) : _mm256_mul_ps(v, w);
        }
        if (2 * k + 1 < kGroups)
            _mm256_storeu_ps(out + 8 * k, v);
        else
            _mm_storeu_ps(out + 8 * k, _mm256_castps256_ps128(v));
    }
}
// The records of a chunk's first n pixels, LanePlanes::pixel's values (the same operations in each
// lane) for AVX2 processors: a record's float4s two to a register, so that a record of up to two
// float4s costs one multiply, add and store; two records per step, i counted in floats from 0 as
// the four-lane form counts it (whole numbers, exact). Each kAffine its own small function, not
// forced inline: it is inlined only into callers compiled for AVX2.
template <int kGroups, bool kAffine>
__attribute__((target("avx2"))) inline void chunkRecords8x8(const LanePlanes<kGroups>& planes, const __m128* base,
                                                            uint32_t n, const float* wq, float* out) {
    constexpr int kPairs = (kGroups + 1) / 2;
    constexpr uint32_t kFloats = 4 * kGroups;
    __m256 B[kPairs], X[kPairs];
    for (int k = 0; k < kPairs; ++k) {
        const int g = 2 * k, h = g + 1 < kGroups ? g + 1 : g;  // an odd last group pairs with itself
        B[k] = _mm256_insertf128_ps(_mm256_castps128_ps256(base[g]), base[h], 1);
        X[k] = _mm256_insertf128_ps(_mm256_castps128_ps256(planes.X[g]), planes.X[h], 1);
    }
    const __m256 one = _mm256_set1_ps(1.0f), two = _mm256_set1_ps(2.0f);
    __m256 fi = _mm256_setzero_ps();
    uint32_t i = 0;
    if constexpr (kGroups == 3 && kAffine) {
        // Two records of three float4s are three registers, (0: g0 g1), (0: g2, 1: g0), (1: g1 g2),
        // the middle one with the two pixels' i in its halves.
        const __m256 bMid = _mm256_permute2f128_ps(B[1], B[0], 0x20), xMid = _mm256_permute2f128_ps(X[1], X[0], 0x20);
        const __m256 bEnd = _mm256_permute2f128_ps(B[0], B[1], 0x21), xEnd = _mm256_permute2f128_ps(X[0], X[1], 0x21);
        const __m256 steps = _mm256_setr_ps(0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 1.0f, 1.0f, 1.0f);
        for (; i + 2 <= n; i += 2, fi = _mm256_add_ps(fi, two), out += 2 * kFloats) {
            const __m256 fi1 = _mm256_add_ps(fi, one);
            _mm256_storeu_ps(out, _mm256_add_ps(B[0], _mm256_mul_ps(X[0], fi)));
            _mm256_storeu_ps(out + 8, _mm256_add_ps(bMid, _mm256_mul_ps(xMid, _mm256_add_ps(fi, steps))));
            _mm256_storeu_ps(out + 16, _mm256_add_ps(bEnd, _mm256_mul_ps(xEnd, fi1)));
        }
    }
    for (; i + 2 <= n; i += 2, fi = _mm256_add_ps(fi, two), out += 2 * kFloats) {
        pixelRecord8x8<kGroups, kAffine>(B, X, fi, wq + i, out);
        pixelRecord8x8<kGroups, kAffine>(B, X, _mm256_add_ps(fi, one), wq + i + 1, out + kFloats);
    }
    if (i < n) pixelRecord8x8<kGroups, kAffine>(B, X, fi, wq + i, out);
}
#endif

constexpr uint32_t kFragmentChunk = 64;  // pixels shaded per step of the fragment wrappers

#if defined(__x86_64__) && defined(__GNUC__)
// One varying of a chunk's n pixels as a lane array, for AVX2 processors: dst[i] = (a0 + aX i) * w[i]
// (w null: affine, no factor), the operations of the records' lanes (LanePlanes::pixel,
// pixelRecord8x8) in their order, eight pixels per step with i counted in floats (whole numbers,
// exact). Up to the next multiple of eight: dst has that room and w holds it (chunkW8). Not
// forced inline: it is inlined only into callers compiled for AVX2.
__attribute__((target("avx2"))) inline void laneRun8(float a0, float aX, uint32_t n, const float* w, float* dst) {
    const __m256 b = _mm256_set1_ps(a0), x = _mm256_set1_ps(aX), eight = _mm256_set1_ps(8.0f);
    __m256 fi = _mm256_setr_ps(0.0f, 1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f, 7.0f);
    if (w == nullptr) {
        for (uint32_t i = 0; i < n; i += 8, fi = _mm256_add_ps(fi, eight))
            _mm256_storeu_ps(dst + i, _mm256_add_ps(b, _mm256_mul_ps(x, fi)));
        return;
    }
    for (uint32_t i = 0; i < n; i += 8, fi = _mm256_add_ps(fi, eight))
        _mm256_storeu_ps(dst + i, _mm256_mul_ps(_mm256_add_ps(b, _mm256_mul_ps(x, fi)), _mm256_loadu_ps(w + i)));
}

// The lanes of a batch for AVX2 processors when its varyings fit one register: the planes as
// vectors over the varyings (base, steps in x and y, zero past the varyings), and for each varying
// its x step times 0 .. 7, so that a chunk's first eight pixels cost one add (and the w multiply)
// per varying made.
struct BatchLanes8 {
    alignas(32) float B[8], X[8], Y[8];
    alignas(32) float xi[8][8];
};
template <int kVary, uint32_t kMask>
__attribute__((target("avx2"))) inline void batchLanes8(const FragmentBatch& b, BatchLanes8& s) {
    static_assert(kVary <= 8);
    for (int j = 0; j < 8; ++j) {
        s.B[j] = j < kVary ? b.aB[j] : 0.0f;
        s.X[j] = j < kVary ? b.aX[j] : 0.0f;
        s.Y[j] = j < kVary ? b.aY[j] : 0.0f;
    }
    const __m256 iota = _mm256_setr_ps(0.0f, 1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f, 7.0f);
#pragma GCC unroll 8
    for (int j = 0; j < kVary; ++j)
        if (kMask >> j & 1) _mm256_store_ps(s.xi[j], _mm256_mul_ps(_mm256_set1_ps(s.X[j]), iota));
}
// The lanes of a chunk of n pixels (offset kx from the batch's origin in x, ry in y) at dst[j] for
// each varying j of the mask: laneRun8's values, its base the chunkPlanes expression of each
// varying in the lanes of one register. Up to the next multiple of eight, as laneRun8.
// The lanes of the mask's varyings are consecutive arrays of kStride floats from lanes, in order.
template <int kVary, uint32_t kMask, uint32_t kStride>
__attribute__((target("avx2"))) inline void chunkLanes8(const BatchLanes8& s, float ry, float kx, uint32_t n,
                                                        const float* w, float* lanes) {
    const __m256 X = _mm256_load_ps(s.X);
    const __m256 base =
        _mm256_add_ps(_mm256_add_ps(_mm256_load_ps(s.B), _mm256_mul_ps(_mm256_load_ps(s.Y), _mm256_set1_ps(ry))),
                      _mm256_mul_ps(X, _mm256_set1_ps(kx)));
    const __m256 w0 = w ? _mm256_loadu_ps(w) : _mm256_setzero_ps();
#pragma GCC unroll 8
    for (int j = 0; j < kVary; ++j) {
        if (!(kMask >> j & 1)) continue;
        float* const dst = lanes + size_t(__builtin_popcount(kMask & ((1u << j) - 1))) * kStride;
        const __m256 bj = _mm256_permutevar8x32_ps(base, _mm256_set1_epi32(j));
        __m256 v = _mm256_add_ps(bj, _mm256_load_ps(s.xi[j]));
        _mm256_storeu_ps(dst, w ? _mm256_mul_ps(v, w0) : v);
        if (n <= 8) continue;
        const __m256 xj = _mm256_permutevar8x32_ps(X, _mm256_set1_epi32(j)), eight = _mm256_set1_ps(8.0f);
        __m256 fi = _mm256_setr_ps(8.0f, 9.0f, 10.0f, 11.0f, 12.0f, 13.0f, 14.0f, 15.0f);
        for (uint32_t i = 8; i < n; i += 8, fi = _mm256_add_ps(fi, eight)) {
            v = _mm256_add_ps(bj, _mm256_mul_ps(xj, fi));
            _mm256_storeu_ps(dst + i, w ? _mm256_mul_ps(v, _mm256_loadu_ps(w + i)) : v);
        }
    }
}
#endif

// laneRun8's values four pixels per step (up to the next multiple of four, as chunkW fills w),
// or one by one without SSE2; kAvx2 (only in a caller compiled for AVX2) takes laneRun8.
template <bool kAvx2>
__attribute__((always_inline)) inline void laneRun(float a0, float aX, uint32_t n, const float* w, float* dst) {
#if defined(__x86_64__) && defined(__GNUC__)
    if constexpr (kAvx2) {
        laneRun8(a0, aX, n, w, dst);
        return;
    }
#endif
#if defined(__SSE2__)
    const __m128 b = _mm_set1_ps(a0), x = _mm_set1_ps(aX), four = _mm_set1_ps(4.0f);
    __m128 fi = _mm_setr_ps(0.0f, 1.0f, 2.0f, 3.0f);
    for (uint32_t i = 0; i < n; i += 4, fi = _mm_add_ps(fi, four)) {
        const __m128 v = _mm_add_ps(b, _mm_mul_ps(x, fi));
        _mm_storeu_ps(dst + i, w ? _mm_mul_ps(v, _mm_loadu_ps(w + i)) : v);
    }
#else
    for (uint32_t i = 0; i < n; ++i) dst[i] = w ? (a0 + aX * float(i)) * w[i] : a0 + aX * float(i);
#endif
}

// The chunks of a batch's rows: g(row, x0, n, ry, yc) for pixels x0 .. x0 + n - 1 of row row.y, ry
// its offset from the batch's origin, yc its window y.
template <class G>
__attribute__((always_inline)) inline void forEachRowChunk(const FragmentBatch& b, G&& g) {
    for (uint32_t r = 0; r < b.rowCount; ++r) {
        const FragmentRow row = b.rows[r];
        const float ry = float(int32_t(row.y) - b.oy);
        const float yc = float(row.y) + 0.5f;
        for (uint32_t done = 0; done < row.count; done += kFragmentChunk) {
            const uint32_t n = row.count - done < kFragmentChunk ? row.count - done : kFragmentChunk;
            g(row, row.x0 + done, n, ry, yc);
        }
    }
}

// Walks the rows of a batch in chunks of up to kFragmentChunk pixels: f(row, x0, n, input, inputs),
// where input(i, in) makes the input record of the chunk's pixel i, and inputs(in) those of all n
// pixels into in[0 .. n). The steps are kept in locals here: the shader's writes to memory cannot
// make them reload per pixel. With kLanes the records are made in SSE lanes (LanePlanes),
// otherwise one float at a time (chunkPlanes, pixelInput): a record of the position alone that
// the one-pixel wrapper hands straight to the shader stays scalar, as the shader then reads
// single floats of it and the compiler keeps those in registers (through a vector store they cost
// the reframe effect's map pass a fifth more time per pixel).
// With kAvx2 (only in a caller compiled for AVX2), inputs() makes the records in eight lanes.
template <class In, bool kLanes, class F, bool kAvx2 = false>
__attribute__((always_inline)) inline void forEachChunk(const FragmentBatch& b, F&& f) {
    static_assert(sizeof(In) % 16 == 0, "an input record is whole float4s (it starts with float4 position)");
    constexpr int kVary = int(sizeof(In) / 4) - 4;
    constexpr uint32_t kChunk = kFragmentChunk;
    alignas(16) float wq[kChunk];
    const bool affine = b.affine != 0;
#if defined(__SSE2__)
    if constexpr (kLanes) {
        constexpr int kGroups = int(sizeof(In) / 16);
        const LanePlanes<kGroups> planes(b);
        __m128 base[kGroups];
        forEachRowChunk(
            b, [&](const FragmentRow& row, uint32_t x0, uint32_t n, float ry, float yc) __attribute__((always_inline)) {
                const float q0 = planes.chunk(x0, yc, ry, float(int32_t(x0) - b.ox), base);
                if (!affine) chunkW<kAvx2>(q0, b.qX, n, wq);
                f(
                    row, x0, n,
                    [&](uint32_t i, In & in) __attribute__((always_inline)) {
                        planes.pixel(base, i, _mm_set1_ps(float(i)), wq, affine, reinterpret_cast<float*>(&in));
                    },
                    [&](In * in) __attribute__((always_inline)) {
#if defined(__x86_64__) && defined(__GNUC__)
                        if constexpr (kAvx2) {
                            if (affine)
                                chunkRecords8x8<kGroups, true>(planes, base, n, wq, reinterpret_cast<float*>(in));
                            else
                                chunkRecords8x8<kGroups, false>(planes, base, n, wq, reinterpret_cast<float*>(in));
                            return;
                        }
#endif
                        __m128 fi = _mm_setzero_ps();  // i counted in floats (exact below 2^24)
                        for (uint32_t i = 0; i < n; ++i, fi = _mm_add_ps(fi, _mm_set1_ps(1.0f)))
                            planes.pixel(base, i, fi, wq, affine, reinterpret_cast<float*>(in + i));
                    });
            });
        return;
    }
#endif
    float a0[kVary > 0 ? kVary : 1], aX[kVary > 0 ? kVary : 1];
    for (int j = 0; j < kVary; ++j) aX[j] = b.aX[j];
    const float zX = b.zX, qX = b.qX;
    forEachRowChunk(
        b, [&](const FragmentRow& row, uint32_t x0, uint32_t n, float ry, float yc) __attribute__((always_inline)) {
            const ChunkPlanes p = chunkPlanes<kVary>(b, aX, zX, qX, ry, float(int32_t(x0) - b.ox), a0);
            if (!affine) chunkW(p.q0, qX, n, wq);
            auto input = [&](uint32_t i, In & in) __attribute__((always_inline)) {
                float buf[sizeof(In) / 4];
                pixelInput<kVary>(buf, i, x0, yc, p, zX, qX, a0, aX, wq, affine);
                std::memcpy(&in, buf, sizeof(In));
            };
            f(
                row, x0, n, input, [&](In * in) __attribute__((always_inline)) {
                    for (uint32_t i = 0; i < n; ++i) input(i, in[i]);
                });
        });
}

}  // namespace abi
}  // namespace metal
