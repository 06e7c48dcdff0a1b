// The fragment wrappers the descriptors point at: the one-pixel wrapper, and the span wrapper
// that hands a span or lanes function many pixels per call, in its baseline and AVX2 copies, the
// copy chosen once per function from the vector level. Part of the shader-side header
// (ShaderTypes.h).
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "cpu/CpuFeatures.h"
#include "metal/shader/FragmentInputs.h"
#include "metal/shader/ShaderAbi.h"
#include "metal/shader/TexelStores.h"

namespace metal {
namespace abi {

// The fragment wrapper: shades the rows of a batch in chunks of up to kFragmentChunk pixels. Per
// pixel: its input record (chunkPlanes, pixelInput), the call of the fragment function (inlined:
// one call site, so the store modes below are not template copies).
// Where every attachment written is 8-bit RGBA or BGRA (the render passes' targets), each colour
// goes straight into its texel as it is made; otherwise a chunk's colours are kept and converted
// by storeColors.
template <auto Fn>
void fragmentBatch(const Args& args, const ColorTarget* out, const FragmentBatch* batches, uint32_t count) {
    using In = typename FnTraits<decltype(Fn)>::First;
    using Out = typename FnTraits<decltype(Fn)>::Result;
    constexpr int kColors = int(sizeof(Out) / sizeof(float4));
    constexpr uint32_t kChunk = kFragmentChunk;
    bool direct = false, bgra[kColors];
#if defined(__SSE2__)
    direct = true;
    for (int k = 0; k < kColors; ++k) {
        bgra[k] = out[k].format == fmt::BGRA8Unorm;
        if (out[k].base) direct = direct && (bgra[k] || out[k].format == fmt::RGBA8Unorm);
    }
#endif
    float4 colors[kColors][kChunk];
    In in;
    for (uint32_t t = 0; t < count; ++t)
        forEachChunk<In, (sizeof(In) > 16)>(
            batches[t], [&](const FragmentRow& row, uint32_t x0, uint32_t n, auto&& input,
                            auto&&) __attribute__((always_inline)) {
                uint8_t* dst[kColors];
                for (int k = 0; k < kColors; ++k)
                    dst[k] = direct && out[k].base ? out[k].base + size_t(row.y) * out[k].bytesPerRow + size_t(x0) * 4
                                                   : nullptr;
                for (uint32_t i = 0; i < n; ++i) {
                    input(i, in);
                    const Out o = Fn(in, args);
                    if constexpr (std::is_same_v<Out, float4>) {
#if defined(__SSE2__)
                        if (dst[0])
                            storeTexel8(dst[0] + 4 * i, o, bgra[0]);
                        else
#endif
                            colors[0][i] = o;
                    } else {
                        float4 c[kColors];
                        std::memcpy(c, &o, sizeof(Out));
                        for (int k = 0; k < kColors; ++k) {
#if defined(__SSE2__)
                            if (dst[k]) {
                                storeTexel8(dst[k] + 4 * i, c[k], bgra[k]);
                                continue;
                            }
#endif
                            colors[k][i] = c[k];
                        }
                    }
                }
                if (!direct)
                    for (int k = 0; k < kColors; ++k)
                        if (out[k].base) storeColors(out[k], x0, row.y, colors[k], n);
            });
}

// The span form of the wrapper, for a shader that also has a function seeing many pixels at once,
// `void spanFn(const In* in, uint32_t n, const Args&, Out* out)`: out[i] is the colour(s) of in[i],
// for n from 1 to kFragmentChunk pixels. The rows are cut into chunks as the one-pixel wrapper cuts
// them; a call gets one chunk (consecutive pixels of one row), or, when kRows, the chunks of
// consecutive rows, of this triangle and the next ones of the wrapper's call, packed while they
// fit: the rows of a mesh of small triangles are a few pixels long, and a call per row (or per
// triangle) leaves many of the span function's SSE lanes to its tail. The inputs are made as
// the one-pixel wrapper makes them and the colours stored as it stores them (storeColors' 8-bit path quantizes as
// storeTexel8 does), so a span function that gives Fn's results gives Fn's picture. Running many
// pixels through one call is what lets a shader overlap the long dependent chains of several
// pixels.
// On AVX2 processors the wrapper runs as a copy compiled for AVX2 (fragmentSpanBatchAvx2): the records
// made and the colours quantized in eight lanes, bit for bit the same.
//
// With a mask (kMask != 0: SHADER_FRAGMENT_LANES), the span function takes the varyings as lanes
// rather than records: only the floats of the mask are made, each into its own array, eight
// pixels per step on AVX2 processors (laneRun8), and no record is stored or read back.
template <auto Fn, auto SpanFn, bool kRows, bool kAvx2, uint32_t kMask = 0>
__attribute__((always_inline)) inline void spanBatch(const Args& args, const ColorTarget* out,
                                                     const FragmentBatch* batches, uint32_t count) {
    using In = typename FnTraits<decltype(Fn)>::First;
    using Out = typename FnTraits<decltype(Fn)>::Result;
    constexpr bool kLanes = kMask != 0;
    constexpr int kVary = int(sizeof(In) / 4) - 4;
    if constexpr (kLanes) {
        static_assert(std::is_same_v<decltype(SpanFn), void (*)(const float* const*, uint32_t, const Args&, Out*)>,
                      "a lanes function is void(const float* const* v, uint32_t n, const Args&, Out* out)");
        static_assert(kVary < 32 && (kMask >> kVary) == 0, "the mask names varying floats of the input record");
    } else {
        static_assert(std::is_same_v<decltype(SpanFn), void (*)(const In*, uint32_t, const Args&, Out*)>,
                      "a span function is void(const In* in, uint32_t n, const Args&, Out* out)");
    }
    constexpr int kColors = int(sizeof(Out) / sizeof(float4));
    constexpr uint32_t kChunk = kFragmentChunk;
    // Records (unused with lanes) or lanes (a single float with records): the lanes of a call, with
    // room past its last pixel for the eight-lane steps' tail and the padding.
    alignas(32) In ins[kLanes ? 1 : kChunk];
    constexpr int kLaneCount = kLanes ? __builtin_popcount(kMask) : 1;
    constexpr uint32_t kLaneStride = kLanes ? kChunk + 8 : 1;  // a multiple of eight: each lane 32-byte aligned
    alignas(32) float laneData[kLaneCount * kLaneStride];
    const float* lanes[kVary > 0 ? kVary : 1] = {};
    float* laneOf[kVary > 0 ? kVary : 1] = {};
    if constexpr (kLanes) {
        int at = 0;
        for (int j = 0; j < kVary; ++j)
            if (kMask >> j & 1) lanes[j] = laneOf[j] = laneData + kLaneStride * at++;
    }
    alignas(16) Out outs[kChunk];
    float4 colors[kColors > 1 ? kChunk : 1];
    struct Piece {
        uint32_t y, x0, n;  // a chunk of a row: its pixels are ins[offset .. offset + n)
    };
    Piece pieces[kChunk];
    uint32_t npieces = 0, filled = 0;
    // Colour k of the call's pixels into attachment t, piece by piece. An 8-bit attachment's colours
    // are quantized over the whole call first (read in place from the span function's results),
    // into a scratch row, then copied into the pieces' rows: the pieces are a few pixels long, and
    // quantized per piece most of them went one by one (the quantizer's steps take four or eight).
    auto storePieces = [&](const ColorTarget& t, int k) __attribute__((always_inline)) {
        const float4* c = reinterpret_cast<const float4*>(outs) + k;
#if defined(__SSE2__)
        if (t.format == fmt::BGRA8Unorm || t.format == fmt::RGBA8Unorm) {
            alignas(32) uint32_t texels[kChunk];
            storeTexelRow8<kAvx2 ? 8 : 4>(reinterpret_cast<uint8_t*>(texels), c, kColors, filled,
                                          t.format == fmt::BGRA8Unorm);
            const uint32_t* src = texels;
            for (uint32_t j = 0; j < npieces; src += pieces[j].n, ++j) {
                uint8_t* dst = t.base + size_t(pieces[j].y) * t.bytesPerRow + size_t(pieces[j].x0) * 4;
                const uint32_t n = pieces[j].n;
                uint32_t m = 0;
                for (; m + 4 <= n; m += 4)
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 4 * m),
                                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + m)));
                // The last one to three texels as a pair and a single (most pieces are that short).
                if (m + 2 <= n) {
                    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + 4 * m),
                                     _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + m)));
                    m += 2;
                }
                if (m < n)
                    _mm_store_ss(reinterpret_cast<float*>(dst + 4 * m),
                                 _mm_load_ss(reinterpret_cast<const float*>(src + m)));
            }
            return;
        }
#endif
        if (t.format == fmt::RGBA32Float) {  // texels of the colours' own bits, read in place
            for (uint32_t j = 0; j < npieces; c += size_t(pieces[j].n) * kColors, ++j) {
                uint8_t* dst = t.base + size_t(pieces[j].y) * t.bytesPerRow + size_t(pieces[j].x0) * 16;
                for (uint32_t m = 0; m < pieces[j].n; ++m) std::memcpy(dst + 16 * m, c + size_t(m) * kColors, 16);
            }
            return;
        }
        if constexpr (kColors > 1) {  // storeColors takes a row of one attachment's colours
            for (uint32_t i = 0; i < filled; ++i) colors[i] = c[size_t(i) * kColors];
            c = colors;
        }
        for (uint32_t j = 0; j < npieces; c += pieces[j].n, ++j)
            storeColors<kAvx2 ? 8 : 4>(t, pieces[j].x0, pieces[j].y, c, pieces[j].n);
    };
    auto shadeAndStore = [&]() __attribute__((always_inline)) {
        if constexpr (kLanes) {
            // Up to the next eight, the last pixel's values stand in: an eight-lane step of the
            // span function reads whole eights, and a repeated value is as finite as the pixel's.
            for (int j = 0; j < kVary; ++j)
                if (kMask >> j & 1)
                    for (uint32_t i = filled; i % 8 != 0; ++i) laneOf[j][i] = laneOf[j][filled - 1];
            SpanFn(lanes, filled, args, outs);
        } else {
            SpanFn(ins, filled, args, outs);
        }
        for (int k = 0; k < kColors; ++k)
            if (out[k].base) storePieces(out[k], k);
        npieces = filled = 0;
    };
    auto chunk = [&](const FragmentRow& row, uint32_t x0, uint32_t n, auto&&, auto&& inputs)
        __attribute__((always_inline)) {
        if (filled && (!kRows || filled + n > kChunk)) shadeAndStore();
        inputs(ins + filled);
        pieces[npieces++] = Piece{row.y, x0, n};
        filled += n;
    };
    if constexpr (kLanes) {
        alignas(32) float wq[kChunk];
#if defined(__x86_64__) && defined(__GNUC__)
        [[maybe_unused]] BatchLanes8 planes8;
#endif
        for (uint32_t t = 0; t < count; ++t) {
            const FragmentBatch& b = batches[t];
            const bool affine = b.affine != 0;
#if defined(__x86_64__) && defined(__GNUC__)
            if constexpr (kAvx2 && kVary <= 8) batchLanes8<kVary, kMask>(b, planes8);
#endif
            forEachRowChunk(
                b, [&](const FragmentRow& row, uint32_t x0, uint32_t n, float ry, float)
                       __attribute__((always_inline)) {
                           if (filled + n > kChunk) shadeAndStore();
                           // chunkPlanes' values at the chunk's first pixel, then per pixel base plus x step
                           // times i, times w: the operations of the records' lanes, in their order.
                           const float kx = float(int32_t(x0) - b.ox);
                           if (!affine) chunkW<kAvx2>(b.qB + b.qY * ry + b.qX * kx, b.qX, n, wq);
#if defined(__x86_64__) && defined(__GNUC__)
                           if constexpr (kAvx2 && kVary <= 8) {
                               chunkLanes8<kVary, kMask, kLaneStride>(planes8, ry, kx, n, affine ? nullptr : wq,
                                                                      laneData + filled);
                           } else
#endif
                               for (int j = 0; j < kVary; ++j) {
                                   if (!(kMask >> j & 1)) continue;
                                   const float a0 = b.aB[j] + b.aY[j] * ry + b.aX[j] * kx;
                                   laneRun<kAvx2>(a0, b.aX[j], n, affine ? nullptr : wq, laneOf[j] + filled);
                               }
                           pieces[npieces++] = Piece{row.y, x0, n};
                           filled += n;
                       });
        }
    } else {
        for (uint32_t t = 0; t < count; ++t) forEachChunk<In, true, decltype(chunk)&, kAvx2>(batches[t], chunk);
    }
    if (filled) shadeAndStore();
}

// The span wrapper's entry points, one copy per instruction set; kMask != 0 gives the lanes form
// (the calls then carry the pixels of several rows, as SHADER_FRAGMENT_SPAN_ROWS's do).
#if defined(__x86_64__) && defined(__GNUC__)
template <auto Fn, auto SpanFn, bool kRows, uint32_t kMask = 0>
__attribute__((target("avx2"), noinline)) void fragmentSpanBatchAvx2(const Args& args, const ColorTarget* out,
                                                                     const FragmentBatch* batches, uint32_t count) {
    spanBatch<Fn, SpanFn, kRows, true, kMask>(args, out, batches, count);
}
#endif

template <auto Fn, auto SpanFn, bool kRows, uint32_t kMask = 0>
void fragmentSpanBatchSse(const Args& args, const ColorTarget* out, const FragmentBatch* batches, uint32_t count) {
    spanBatch<Fn, SpanFn, kRows, false, kMask>(args, out, batches, count);
}

// The wrapper's form for a vector level: the AVX2 copy, the baseline copy, or with the vector forms
// off the one-pixel wrapper (the span function is then never called).
template <auto Fn, auto SpanFn, bool kRows, uint32_t kMask = 0>
FragmentBatchFn fragmentSpanForm(cpu::VectorLevel level) {
#if defined(__x86_64__) && defined(__GNUC__)
    if (cpu::avx2Forms(level)) return &fragmentSpanBatchAvx2<Fn, SpanFn, kRows, kMask>;
#endif
    if (level == cpu::VectorLevel::Off) return &fragmentBatch<Fn>;
    return &fragmentSpanBatchSse<Fn, SpanFn, kRows, kMask>;
}

// The entry the descriptor points at: the form chosen once, at the first draw.
template <auto Fn, auto SpanFn, bool kRows, uint32_t kMask = 0>
void fragmentSpanBatch(const Args& args, const ColorTarget* out, const FragmentBatch* batches, uint32_t count) {
    static const FragmentBatchFn form = fragmentSpanForm<Fn, SpanFn, kRows, kMask>(cpu::vectorLevel());
    form(args, out, batches, count);
}

}  // namespace abi
}  // namespace metal
