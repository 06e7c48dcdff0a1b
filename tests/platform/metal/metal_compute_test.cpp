// Compute on the GPU stand-in: grids that are not multiples of the threadgroup size, atomics,
// and sampling (filters and address modes) against direct formulas.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "cpu/CpuFeatures.h"
#include "test_support.h"

using metal::float2;
using metal::float4;
using metal_test::Gpu;

namespace {

struct GridCase {
    MTL::Size grid, group;
};

class MetalGrid : public ::testing::TestWithParam<GridCase> {};

TEST_P(MetalGrid, EveryPositionRunsExactlyOnce) {
    const GridCase& c = GetParam();
    Gpu gpu;
    const size_t n = c.grid.width * c.grid.height * c.grid.depth;
    auto out = gpu.device->newBufferWithLength(n * 4);
    auto count = gpu.device->newBufferWithLength(4);
    auto cb = gpu.queue->commandBuffer();
    auto enc = cb->computeCommandEncoder();
    enc->setComputePipelineState(gpu.kernel("gridKernel"));
    enc->setBuffer(out, 0, 0);
    enc->setBuffer(count, 0, 1);
    enc->dispatchThreads(c.grid, c.group);
    enc->endEncoding();
    cb->commit();
    EXPECT_EQ(*static_cast<uint32_t*>(count->contents()), n);
    const auto* v = static_cast<const uint32_t*>(out->contents());
    for (uint32_t z = 0; z < c.grid.depth; ++z)
        for (uint32_t y = 0; y < c.grid.height; ++y)
            for (uint32_t x = 0; x < c.grid.width; ++x)
                ASSERT_EQ(v[(z * c.grid.height + y) * c.grid.width + x], x + 1000 * y + 1000000 * z);
}

INSTANTIATE_TEST_SUITE_P(NonUniform, MetalGrid,
                         ::testing::Values(GridCase{{1, 1, 1}, {32, 8, 1}}, GridCase{{33, 7, 1}, {32, 4, 1}},
                                           GridCase{{500, 1, 1}, {32, 1, 1}}, GridCase{{5, 3, 4}, {8, 8, 1}},
                                           GridCase{{100000, 1, 1}, {1024, 1, 1}}, GridCase{{3, 997, 1}, {1, 1, 1}},
                                           // Threadgroups larger than the grid, or of width 0.
                                           GridCase{{7, 2, 1}, {1024, 1, 1}}, GridCase{{9, 9, 1}, {0, 0, 0}},
                                           // Few rows cut into pieces that do not divide the row.
                                           GridCase{{3841, 1, 1}, {256, 1, 1}}, GridCase{{1921, 12, 1}, {64, 4, 1}},
                                           GridCase{{700, 3, 2}, {16, 1, 1}}, GridCase{{16383, 63, 1}, {64, 1, 1}}));

TEST(MetalCompute, DispatchThreadgroupsCoversWholeGroups) {
    Gpu gpu;
    auto out = gpu.device->newBufferWithLength(24 * 8 * 4);
    auto count = gpu.device->newBufferWithLength(4);
    auto cb = gpu.queue->commandBuffer();
    auto enc = cb->computeCommandEncoder();
    enc->setComputePipelineState(gpu.kernel("gridKernel"));
    enc->setBuffer(out, 0, 0);
    enc->setBuffer(count, 0, 1);
    enc->dispatchThreadgroups(MTL::Size{3, 2, 1}, MTL::Size{8, 4, 1});
    enc->endEncoding();
    cb->commit();
    EXPECT_EQ(*static_cast<uint32_t*>(count->contents()), 24u * 8u);
}

TEST(MetalCompute, AtomicAddsFromAllThreadsAreNotLost) {
    Gpu gpu;
    const uint32_t n = 200000, bins = 16;
    std::vector<uint32_t> values(n);
    std::vector<uint32_t> expected(bins, 0);
    std::mt19937 rng(7);
    double sum = 0;
    for (auto& v : values) {
        v = rng() % 64;
        ++expected[v % bins];
        sum += v;
    }
    auto in = gpu.buffer(values);
    auto hist = gpu.device->newBufferWithLength(bins * 4);
    auto total = gpu.device->newBufferWithLength(4);
    for (int round = 0; round < 2; ++round) {  // adds onto what is there
        auto cb = gpu.queue->commandBuffer();
        auto enc = cb->computeCommandEncoder();
        enc->setComputePipelineState(gpu.kernel("histogramKernel"));
        enc->setBuffer(in, 0, 0);
        enc->setBuffer(hist, 0, 1);
        enc->setBytes(&bins, 4, 2);
        enc->setBuffer(total, 0, 3);
        enc->dispatchThreads(MTL::Size{n, 1, 1}, MTL::Size{256, 1, 1});
        enc->endEncoding();
        cb->commit();
    }
    const auto* h = static_cast<const uint32_t*>(hist->contents());
    for (uint32_t b = 0; b < bins; ++b) EXPECT_EQ(h[b], 2 * expected[b]) << "bin " << b;
    // Integer-valued partial sums below 2^24 are exact in float whatever the order.
    EXPECT_EQ(*static_cast<const float*>(total->contents()), float(2 * sum));
}

TEST(MetalCompute, SetBytesIsCopiedWhenEncoded) {
    Gpu gpu;
    auto in = gpu.buffer(std::vector<uint32_t>{5, 6, 7});
    auto hist = gpu.device->newBufferWithLength(8 * 4);
    auto total = gpu.device->newBufferWithLength(4);
    uint32_t bins = 4;
    auto cb = gpu.queue->commandBuffer();
    auto enc = cb->computeCommandEncoder();
    enc->setComputePipelineState(gpu.kernel("histogramKernel"));
    enc->setBuffer(in, 0, 0);
    enc->setBuffer(hist, 0, 1);
    enc->setBytes(&bins, 4, 2);
    enc->setBuffer(total, 0, 3);
    bins = 8;  // changed after encoding: the dispatch keeps 4
    enc->dispatchThreads(MTL::Size{3, 1, 1}, MTL::Size{3, 1, 1});
    enc->endEncoding();
    cb->commit();
    const auto* h = static_cast<const uint32_t*>(hist->contents());
    EXPECT_EQ(std::vector<uint32_t>(h, h + 4), (std::vector<uint32_t>{0, 1, 1, 1}));
}

// ---- sampling ---------------------------------------------------------------------------------

enum Mode : uint32_t { Nearest = 0, Linear = 1 };
enum Addr : uint32_t { Clamp = 0, Repeat = 1, Mirror = 2, Zero = 3 };

// Direct formula of a sampler on a W x H single-channel float texture with values t(x, y).
float expectedSample(const std::vector<float>& t, int W, int H, float u, float v, uint32_t mode) {
    const Addr a = Addr(mode >> 1);
    auto at = [&](int x, int y) -> float {
        auto wrap = [&](int i, int n) -> int {
            switch (a) {
            case Clamp:
                return std::clamp(i, 0, n - 1);
            case Repeat:
                return ((i % n) + n) % n;
            case Mirror: {
                int m = ((i % (2 * n)) + 2 * n) % (2 * n);
                return m < n ? m : 2 * n - 1 - m;
            }
            case Zero:
                return (i < 0 || i >= n) ? -1 : i;
            }
            return -1;
        };
        const int wx = wrap(x, W), wy = wrap(y, H);
        return (wx < 0 || wy < 0) ? 0.0f : t[wy * W + wx];
    };
    const float x = u * W, y = v * H;
    if (!(mode & Linear)) return at(int(std::floor(x)), int(std::floor(y)));
    const float fx = x - 0.5f, fy = y - 0.5f;
    const int x0 = int(std::floor(fx)), y0 = int(std::floor(fy));
    const float ax = fx - x0, ay = fy - y0;
    return (1 - ay) * ((1 - ax) * at(x0, y0) + ax * at(x0 + 1, y0)) +
           ay * ((1 - ax) * at(x0, y0 + 1) + ax * at(x0 + 1, y0 + 1));
}

TEST(MetalSampler, FiltersAndAddressModesMatchTheirFormulas) {
    Gpu gpu;
    const int W = 5, H = 3;
    std::vector<float> values(W * H);
    for (int i = 0; i < W * H; ++i) values[i] = float(i * i % 11) + 0.25f * i;
    auto tex = gpu.texture(MTL::PixelFormatR32Float, W, H);
    tex->replaceRegion(MTLRegionMake2D(0, 0, W, H), 0, values.data(), W * 4);
    std::vector<float2> coords;
    for (float u : {-0.7f, -0.1f, 0.0f, 0.05f, 0.1f, 0.33f, 0.5f, 0.95f, 1.0f, 1.3f, 2.2f})
        for (float v : {-0.4f, 0.0f, 1.0f / 6, 0.5f, 0.9f, 1.0f, 1.7f}) coords.push_back(float2(u, v));
    // Texel centres sample to the texel itself under every mode.
    coords.push_back(float2(2.5f / W, 1.5f / H));
    auto in = gpu.buffer(coords);
    for (uint32_t mode = 0; mode < 8; ++mode) {
        auto out = gpu.device->newBufferWithLength(coords.size() * 16);
        auto cb = gpu.queue->commandBuffer();
        auto enc = cb->computeCommandEncoder();
        enc->setComputePipelineState(gpu.kernel("sampleKernel"));
        enc->setTexture(tex, 0);
        enc->setBuffer(in, 0, 0);
        enc->setBuffer(out, 0, 1);
        enc->setBytes(&mode, 4, 2);
        enc->dispatchThreads(MTL::Size{coords.size(), 1, 1}, MTL::Size{64, 1, 1});
        enc->endEncoding();
        cb->commit();
        const auto* r = static_cast<const float4*>(out->contents());
        for (size_t i = 0; i < coords.size(); ++i)
            EXPECT_NEAR(r[i].x, expectedSample(values, W, H, coords[i].x, coords[i].y, mode), 1e-4f)
                << "mode " << mode << " at " << coords[i].x << ", " << coords[i].y;
        EXPECT_EQ(r[coords.size() - 1].x, values[1 * W + 2]);
    }
}

}  // namespace

namespace {

// A tightly packed four-channel 8-bit texture over the given texels.
metal::texture2d eightBitTexture(std::vector<uint8_t>& texels, uint32_t W, uint32_t H, uint32_t format) {
    metal::texture2d t;
    t.data = texels.data();
    t.width = W;
    t.height = H;
    t.bytesPerRow = W * 4;
    t.format = format;
    t.texelBytes = 4;
    return t;
}

// The fast paths of the shader header against their plain scalar forms.
TEST(MetalFastPaths, EightBitSamplingEqualsTheScalarReference) {
    const uint32_t W = 7, H = 5;
    std::mt19937 rng(3);
    std::vector<uint8_t> texels(W * H * 4);
    for (auto& b : texels) b = uint8_t(rng());
    std::uniform_real_distribution<float> coord(-0.6f, 1.6f);
    for (uint32_t format : {metal::fmt::BGRA8Unorm, metal::fmt::RGBA8Unorm}) {
        const metal::texture2d t = eightBitTexture(texels, W, H, format);
        for (metal::filter f : {metal::filter::nearest, metal::filter::linear})
            for (metal::address a : {metal::address::clamp_to_edge, metal::address::repeat,
                                     metal::address::mirrored_repeat, metal::address::clamp_to_zero}) {
                const metal::sampler s(f, a);
                for (int i = 0; i < 400; ++i) {
                    const float2 uv(coord(rng), coord(rng));
                    const float4 fast = t.sample(s, uv);
                    const float4 ref = format == metal::fmt::BGRA8Unorm
                                           ? t.sampleReference<metal::fmt::BGRA8Unorm>(s, uv)
                                           : t.sampleReference<metal::fmt::RGBA8Unorm>(s, uv);
                    for (int k = 0; k < 4; ++k) ASSERT_NEAR(fast[k], ref[k], 2e-6f) << uv.x << ", " << uv.y;
                }
            }
    }
}

#if defined(__x86_64__) && defined(__GNUC__)
// The eight-lane sampling form (AVX2): the taps of uv[0 .. 8), the first count fetched into out.
__attribute__((target("avx2"))) void sample8(const metal::texture2d& t, const metal::sampler& s, const float2* uv,
                                             float4* out, uint32_t count, bool opaque) {
    alignas(32) float u[8], v[8];
    for (int k = 0; k < 8; ++k) {
        u[k] = uv[k].x;
        v[k] = uv[k].y;
    }
    metal::texture2d::Taps8x8 taps;
    t.taps8x8(s, _mm256_load_ps(u), _mm256_load_ps(v), taps);
    t.fetch8x8(taps, out, count, opaque);
}
#endif

// Linear sampling of 8-bit textures has a one-coordinate path of its own under clamp_to_edge, and
// four- and eight-lane forms under clamp_to_edge and under s repeat / t clamp_to_edge; they must give the
// scalar steps' colour to the bit, also at texel centres and edges, just outside and far outside
// (where repeat wraps more than once), at NaN and infinities and in pixel coordinates. The lanes
// are filled so that far and near coordinates share a call.
TEST(MetalFastPaths, LinearEightBitSamplingIsBitIdenticalToTheScalarSteps) {
    const uint32_t W = 6, H = 4;
    std::mt19937 rng(17);
    std::vector<uint8_t> texels(W * H * 4);
    for (auto& b : texels) b = uint8_t(rng());
    const float nan = std::nanf("");
    std::vector<float2> uvs = {{0.5f / W, 0.5f / H},
                               {0, 0},
                               {1, 1},
                               {-0.01f, 1.01f},
                               {1.0f / W, 2.0f / H},
                               {-3e9f, 4e9f},
                               {3e9f, -3e9f},
                               {nan, 0.3f},
                               {0.3f, INFINITY},
                               {-INFINITY, 0.5f},
                               {-1.0f, 0.5f},
                               {2.0f, 0.5f},
                               {-0.5f / W, 0.2f},
                               {1.0f + 0.5f / W, 0.7f},
                               {-7.3f, 0.4f},
                               {12.9f, nan}};
    std::uniform_real_distribution<float> near(-0.3f, 1.3f), far(-5.0f, 6.0f);
    for (int i = 0; i < 500; ++i) uvs.push_back(float2(i % 3 ? near(rng) : far(rng), near(rng)));
    while (uvs.size() % 4) uvs.push_back(uvs[uvs.size() % 7]);
    const metal::sampler clamped(metal::filter::linear, metal::address::clamp_to_edge),
        wrapped(metal::filter::linear, metal::s_address::repeat, metal::t_address::clamp_to_edge);
    for (uint32_t format : {metal::fmt::BGRA8Unorm, metal::fmt::RGBA8Unorm}) {
        const metal::texture2d t = eightBitTexture(texels, W, H, format);
        auto scalar = [&](const metal::sampler& s, float2 uv) {
            return format == metal::fmt::BGRA8Unorm ? t.sampleScalar<metal::fmt::BGRA8Unorm>(s, uv)
                                                    : t.sampleScalar<metal::fmt::RGBA8Unorm>(s, uv);
        };
        for (metal::coord c : {metal::coord::normalized, metal::coord::pixel})
            for (metal::sampler s : {clamped, wrapped}) {
                s.set(c);
                ASSERT_TRUE(t.lanes8x4(s));
                std::vector<float2> q(uvs);
                if (c == metal::coord::pixel)
                    for (float2& uv : q) uv = float2(uv.x * W, uv.y * H);
                for (float2 uv : q) {
                    const float4 one = t.sample(s, uv), ref = scalar(s, uv);
                    ASSERT_EQ(std::memcmp(&one, &ref, sizeof(float4)), 0) << uv.x << ", " << uv.y;
                }
                // A four cut short (count below 4, at the end of a run) writes only its first count.
                for (size_t i = 0; i < q.size(); i += 4) {
                    const uint32_t count = 4 - uint32_t(i / 4 % 4);
                    float4 four[4];
                    std::fill(std::begin(four), std::end(four), float4(-7.0f));
                    t.sampleLinear8x4(s, _mm_setr_ps(q[i].x, q[i + 1].x, q[i + 2].x, q[i + 3].x),
                                      _mm_setr_ps(q[i].y, q[i + 1].y, q[i + 2].y, q[i + 3].y), four, count);
                    for (uint32_t k = 0; k < 4; ++k) {
                        const float4 ref = k < count ? scalar(s, q[i + k]) : float4(-7.0f);
                        ASSERT_EQ(std::memcmp(&four[k], &ref, sizeof(float4)), 0)
                            << q[i + k].x << ", " << q[i + k].y << " repeat " << (s.sAddr == metal::address::repeat);
                    }
                }
#if defined(__x86_64__) && defined(__GNUC__)
                // The eight-lane form likewise (cut short at every count, and with alpha made 1).
                if (cpu::processorFeatures().avx2) {
                    ASSERT_TRUE(t.lanes8x8(s));
                    while (q.size() % 8) q.push_back(q[q.size() % 5]);
                    for (size_t i = 0; i < q.size(); i += 8) {
                        const uint32_t count = 8 - uint32_t(i / 8 % 8);
                        const bool opaque = i / 8 % 3 == 1;
                        float4 eight[8];
                        std::fill(std::begin(eight), std::end(eight), float4(-7.0f));
                        sample8(t, s, &q[i], eight, count, opaque);
                        for (uint32_t k = 0; k < 8; ++k) {
                            float4 ref = k < count ? scalar(s, q[i + k]) : float4(-7.0f);
                            if (opaque && k < count) ref.w = 1.0f;
                            ASSERT_EQ(std::memcmp(&eight[k], &ref, sizeof(float4)), 0)
                                << q[i + k].x << ", " << q[i + k].y << " repeat "
                                << (s.sAddr == metal::address::repeat);
                        }
                    }
                }
#endif
            }
    }
    // What the lanes do not serve.
    metal::texture2d t = eightBitTexture(texels, W, H, metal::fmt::BGRA8Unorm);
    EXPECT_FALSE(t.lanes8x4(metal::sampler(metal::filter::nearest)));
    EXPECT_FALSE(t.lanes8x4(metal::sampler(metal::filter::linear, metal::address::repeat)));
    EXPECT_FALSE(t.lanes8x4(metal::sampler(metal::filter::linear, metal::s_address::mirrored_repeat)));
    t.format = metal::fmt::R8Unorm;
    EXPECT_FALSE(t.lanes8x4(clamped));
    t.format = metal::fmt::BGRA8Unorm;
    t.bytesPerRow = 1u << 20;  // 4 GiB of texels: beyond the eight-lane form's 31-bit offsets
    t.height = 4096;
    EXPECT_TRUE(t.lanes8x4(clamped));
    EXPECT_FALSE(t.lanes8x8(clamped));
    t.width = 0;
    EXPECT_FALSE(t.lanes8x4(clamped));
}

#if defined(__x86_64__) && defined(__GNUC__)
// The eight-lane row store, compiled for AVX2 as the span wrapper's AVX2 copy compiles it.
__attribute__((target("avx2"))) void storeColorsInEightLanes(const metal::abi::ColorTarget& t, uint32_t x, uint32_t y,
                                                             const float4* c, uint32_t n) {
    metal::abi::storeColors<8>(t, x, y, c, n);
}
#endif

TEST(MetalFastPaths, RowStoresEqualThePerTexelConversion) {
    std::mt19937 rng(9);
    std::uniform_real_distribution<float> v(-0.5f, 1.5f);
    // Up to 21: the eight-lane form's steps (AVX2 processors) twice, the four-lane one's and the tail.
    std::vector<float4> colours(21);
    for (auto& c : colours) c = float4(v(rng), v(rng), v(rng), v(rng));
    colours[0] = float4(std::nanf(""), 0.5f, 1.0f / 510.0f, 254.5f / 255.0f);  // NaN and rounding ties
    colours[5] = float4(INFINITY, -INFINITY, 3e38f, -3e38f);                   // beyond the integers
    colours[6] = float4(-0.0f, -1e-6f, -1.0f / 510.0f, 1.0f + 1e-6f);          // just outside [0, 1]
    colours[11] = colours[0], colours[14] = colours[5], colours[18] = colours[6];
    // Each form: one texel at a time, four, eight (where the processor has AVX2).
    using StoreFn = void (*)(const metal::abi::ColorTarget&, uint32_t, uint32_t, const float4*, uint32_t);
    std::vector<std::pair<int, StoreFn>> forms = {{1, metal::abi::storeColors<1>}, {4, metal::abi::storeColors<4>}};
#if defined(__x86_64__) && defined(__GNUC__)
    if (cpu::processorFeatures().avx2) forms.push_back({8, storeColorsInEightLanes});
#endif
    // Float texels (copied as a row) keep every bit, NaN and signs of zero included.
    for (const auto& [lanes, store] : forms)
        for (uint32_t format : {metal::fmt::BGRA8Unorm, metal::fmt::RGBA8Unorm, metal::fmt::RGBA32Float})
            for (uint32_t n = 1; n <= colours.size(); ++n) {
                const uint32_t bytes = format == metal::fmt::RGBA32Float ? 16 : 4;
                std::vector<uint8_t> fast(n * bytes), ref(n * bytes);
                metal::abi::ColorTarget t{fast.data(), n * bytes, format, bytes};
                store(t, 0, 0, colours.data(), n);
                for (uint32_t i = 0; i < n; ++i) metal::fmt::storeAny(format, &ref[i * bytes], colours[i]);
                ASSERT_EQ(fast, ref) << lanes << " lanes, format " << format << ", n = " << n;
            }
}

// 1/w of a chunk's pixels in eight lanes (the AVX2 fragment wrappers) has the four-lane form's bits,
// for every pixel count of a chunk, on w growing, shrinking, crossing zero along the row, and at
// the ends of the float range.
TEST(MetalFastPaths, EightLaneChunkWEqualsTheFourLaneForm) {
#if defined(__x86_64__) && defined(__GNUC__)
    if (!cpu::processorFeatures().avx2) GTEST_SKIP() << "no AVX2 on this processor";
    const struct {
        float q0, qX;
    } planes[] = {{1.0f, 0.0f},   {0.731f, 0.0137f}, {2.5f, -0.0391f}, {0.3f, -0.01f},    {1e-30f, 1e-32f},
                  {3e38f, 1e37f}, {-0.2f, 0.0071f},  {0.0f, 0.0f},     {0.123456f, 1e-7f}};
    for (const auto& p : planes)
        for (uint32_t n = 1; n <= metal::abi::kFragmentChunk; ++n) {
            alignas(32) float four[metal::abi::kFragmentChunk], eight[metal::abi::kFragmentChunk];
            metal::abi::chunkW(p.q0, p.qX, n, four);
            metal::abi::chunkW8(p.q0, p.qX, n, eight);
            ASSERT_EQ(std::memcmp(four, eight, n * sizeof(float)), 0) << p.q0 << " + " << p.qX << " i, n = " << n;
        }
#else
    GTEST_SKIP() << "x86-64 only";
#endif
}

}  // namespace

namespace {

// Two host threads commit on their own queues at the same time; the worker pool serves both and
// neither sees the other's work.
TEST(MetalCompute, ConcurrentQueuesKeepTheirWorkApart) {
    auto run = [](uint32_t seed, bool* ok) {
        Gpu gpu;
        auto pipeline = gpu.kernel("gridKernel");
        *ok = true;
        for (int round = 0; round < 20; ++round) {
            const uint32_t w = 300 + seed * 7 + round, h = 40 + round;
            auto out = gpu.device->newBufferWithLength(w * h * 4);
            auto count = gpu.device->newBufferWithLength(4);
            auto cb = gpu.queue->commandBuffer();
            auto enc = cb->computeCommandEncoder();
            enc->setComputePipelineState(pipeline);
            enc->setBuffer(out, 0, 0);
            enc->setBuffer(count, 0, 1);
            enc->dispatchThreads(MTL::Size{w, h, 1}, MTL::Size{32, 8, 1});
            enc->endEncoding();
            cb->commit();
            cb->waitUntilCompleted();
            const auto* v = static_cast<const uint32_t*>(out->contents());
            *ok = *ok && *static_cast<uint32_t*>(count->contents()) == w * h &&
                  v[(h - 1) * w + w - 1] == (w - 1) + 1000 * (h - 1);
        }
    };
    bool ok1 = false, ok2 = false;
    std::thread a(run, 1, &ok1), b(run, 2, &ok2);
    a.join();
    b.join();
    EXPECT_TRUE(ok1);
    EXPECT_TRUE(ok2);
}

// Runs a job of n items, each waiting until all n have started (or giving up after `patience`):
// the number of distinct threads that ran it, and whether an item gave up.
struct BarrierRun {
    size_t threads;
    bool gaveUp;
};
BarrierRun runBarrierJob(unsigned n, std::chrono::milliseconds patience) {
    std::atomic<unsigned> arrived{0};
    std::atomic<bool> gaveUp{false};
    std::mutex mutex;
    std::set<std::thread::id> ids;
    MTL::parallelFor(n, [&](size_t) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            ids.insert(std::this_thread::get_id());
        }
        arrived.fetch_add(1);
        const auto until = std::chrono::steady_clock::now() + patience;
        while (arrived.load() < n)
            if (std::chrono::steady_clock::now() > until) {
                gaveUp = true;
                return;
            }
    });
    return {ids.size(), gaveUp};
}

// Every worker must join a job that has work for all of them, whether the workers are still
// polling after the previous job (back to back) or have gone to sleep (after a pause): blocked
// workers are woken one after the other, and a broken chain leaves some asleep. Each item waits
// until as many items as there are threads have started; it gives up after a while, so a lost
// wake-up fails instead of hanging.
TEST(MetalPool, EveryThreadJoinsAJobAfterShortAndLongIdleGaps) {
    const unsigned n = MTL::workerThreadCount();
    ASSERT_GE(n, 1u);
    for (const int pauseMs : {0, 0, 30, 30, 0}) {
        std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
        const BarrierRun run = runBarrierJob(n, std::chrono::seconds(20));
        EXPECT_FALSE(run.gaveUp) << "pause " << pauseMs << " ms";
        EXPECT_EQ(run.threads, n) << "pause " << pauseMs << " ms";
    }
}

// Waits (up to `patience`) until ready() holds; whether it did.
template <class Ready>
bool waitFor(Ready&& ready, std::chrono::seconds patience) {
    const auto until = std::chrono::steady_clock::now() + patience;
    while (!ready())
        if (std::chrono::steady_clock::now() > until)
            return false;
        else
            std::this_thread::yield();
    return true;
}

// A background thread's job holds every worker (each item waits at a gate) when a normal job is
// published. The normal job's first item opens the gate: every worker must then come over to the
// normal job (its items wait until all threads have joined it), starting no background item
// before they all have; the background thread goes on with its own job, which still runs every
// item once.
TEST(MetalPool, ANormalJobTakesTheWorkersAheadOfABackgroundJob) {
    const unsigned n = MTL::workerThreadCount();
    if (n < 2) GTEST_SKIP() << "one thread: no workers to rank jobs for";
    const size_t bgCount = 64 * size_t(n);
    std::atomic<unsigned> inside{0};
    std::atomic<bool> gate{false};
    std::atomic<unsigned> joined{0};  // threads that have begun an item of the normal job
    std::atomic<int> workerBgItemsBeforeAllJoined{0};
    std::vector<std::atomic<int>> bgRuns(bgCount);
    std::thread::id bgThread;
    std::thread bg([&] {
        bgThread = std::this_thread::get_id();
        MTL::setThreadJobPriority(MTL::JobPriority::Background);
        MTL::parallelFor(bgCount, [&](size_t i) {
            bgRuns[i].fetch_add(1);
            if (gate.load() && joined.load() < n && std::this_thread::get_id() != bgThread)
                workerBgItemsBeforeAllJoined++;
            inside.fetch_add(1);
            waitFor([&] { return gate.load(); }, std::chrono::seconds(20));
        });
    });
    // All workers and the background thread are held in the background job.
    if (!waitFor([&] { return inside.load() >= n; }, std::chrono::seconds(20))) {
        gate = true;
        bg.join();
        FAIL() << "the workers did not all join the background job";
    }

    std::atomic<bool> gaveUp{false};
    MTL::parallelFor(n, [&](size_t) {
        gate = true;
        joined.fetch_add(1);
        if (!waitFor([&] { return joined.load() >= n; }, std::chrono::seconds(20))) gaveUp = true;
    });
    bg.join();
    EXPECT_FALSE(gaveUp) << "not every worker joined the normal job";
    EXPECT_EQ(workerBgItemsBeforeAllJoined.load(), 0);
    for (size_t i = 0; i < bgCount; ++i) ASSERT_EQ(bgRuns[i].load(), 1) << "item " << i;
}

// An item that throws, on the calling thread, on a worker or on all of them, reaches the caller
// as the exception (not the end of the process), no item runs after parallelFor has left, and the
// pool still spreads the next job over every thread; so does a throw from a job run inline.
TEST(MetalPool, AThrowingItemReachesTheCallerAndThePoolGoesOn) {
    const unsigned n = MTL::workerThreadCount();
    struct Case {
        const char* name;
        unsigned threads;
        bool (*throws)(size_t item);
    };
    const Case cases[] = {
        {"every item", n, [](size_t) { return true; }},
        {"one item", n, [](size_t i) { return i == 5; }},
        {"inline job", 1, [](size_t i) { return i == 1; }},
    };
    for (const Case& c : cases) {
        MTL::setWorkerThreadCount(c.threads);
        auto calls = std::make_shared<std::atomic<int>>(0);
        const size_t count = 8 * size_t(n);
        EXPECT_THROW(MTL::parallelFor(count,
                                      [&c, calls](size_t i) {
                                          calls->fetch_add(1);
                                          std::this_thread::sleep_for(std::chrono::microseconds(200));
                                          if (c.throws(i)) throw std::runtime_error("item");
                                      }),
                     std::runtime_error)
            << c.name;
        const int callsAtReturn = calls->load();
        MTL::setWorkerThreadCount(n);
        const BarrierRun run = runBarrierJob(n, std::chrono::seconds(20));
        EXPECT_EQ(calls->load(), callsAtReturn) << c.name;
        EXPECT_FALSE(run.gaveUp) << c.name;
        EXPECT_EQ(run.threads, n) << c.name;
    }
}

}  // namespace
