// MPS filters against direct formulas: Gaussian blur of an impulse and of a constant at the edges,
// box means and convolutions computed texel by texel, bilinear scaling, column sums; formats,
// the order of work inside a command buffer, and independence of the thread count.
#include "mps/MPS.h"
#include "metal/Metal.h"
#include "metal/shader/ShaderTypes.h"
#include "mps/ImageKernels.h"
#include "thread_destructors.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

namespace {

struct F4 {
    float v[4];
};

class MpsTest : public ::testing::Test {
protected:
    MTL::DevicePtr device = MTLCreateSystemDefaultDevice();
    MTL::CommandQueuePtr queue = device->newCommandQueue();

    MTL::TexturePtr texture(MTL::PixelFormat f, int w, int h) {
        auto d = MTL::TextureDescriptor::texture2DDescriptor(f, w, h, false);
        d.setUsage(MTL::TextureUsageShaderRead | MTL::TextureUsageShaderWrite);
        return device->newTextureWithDescriptor(d);
    }
    // RGBA32Float texture from a function of the texel.
    MTL::TexturePtr floatTexture(int w, int h, const std::function<F4(int, int)>& f) {
        auto t = texture(MTL::PixelFormatRGBA32Float, w, h);
        std::vector<F4> px(size_t(w) * h);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) px[size_t(y) * w + x] = f(x, y);
        t->replaceRegion(MTL::Region::Make2D(0, 0, w, h), 0, px.data(), w * sizeof(F4));
        return t;
    }
    static std::vector<F4> readFloat(const MTL::TexturePtr& t) {
        std::vector<F4> px(t->width() * t->height());
        t->getBytes(px.data(), t->width() * sizeof(F4), MTL::Region::Make2D(0, 0, t->width(), t->height()), 0);
        return px;
    }
    void run(const MPSUnaryImageKernel& k, const MTL::TexturePtr& src, const MTL::TexturePtr& dst) {
        auto cmd = queue->commandBuffer();
        k.encodeToCommandBuffer(cmd, src, dst);
        cmd->commit();
        cmd->waitUntilCompleted();
        ASSERT_EQ(cmd->status(), MTL::CommandBufferStatusCompleted);
    }
};

F4 randomTexel(std::mt19937& rng) {
    std::uniform_real_distribution<float> u(-1.0f, 2.0f);
    return {{u(rng), u(rng), u(rng), u(rng)}};
}

// Direct 2D correlation with the given edge rule, in double.
std::vector<F4> directFilter(const std::vector<F4>& src, int w, int h, int kw, int kh, const std::vector<double>& k,
                             bool clampEdges, double bias = 0) {
    std::vector<F4> out(src.size());
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 4; ++c) {
                double a = bias;
                for (int j = 0; j < kh; ++j)
                    for (int i = 0; i < kw; ++i) {
                        int sx = x + i - kw / 2, sy = y + j - kh / 2;
                        if (sx < 0 || sy < 0 || sx >= w || sy >= h) {
                            if (!clampEdges) continue;
                            sx = std::clamp(sx, 0, w - 1), sy = std::clamp(sy, 0, h - 1);
                        }
                        a += k[size_t(j) * kw + i] * src[size_t(sy) * w + sx].v[c];
                    }
                out[size_t(y) * w + x].v[c] = float(a);
            }
    return out;
}

void expectNear(const std::vector<F4>& got, const std::vector<F4>& want, float tol) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i)
        for (int c = 0; c < 4; ++c) ASSERT_NEAR(got[i].v[c], want[i].v[c], tol) << "texel " << i << " channel " << c;
}

std::vector<double> gaussian1D(double sigma, int radius) {
    std::vector<double> g(2 * radius + 1);
    double s = 0;
    for (int i = -radius; i <= radius; ++i) s += g[i + radius] = std::exp(-i * i / (2 * sigma * sigma));
    for (double& v : g) v /= s;
    return g;
}

TEST_F(MpsTest, GaussianBlurOfAnImpulseIsTheGaussian) {
    const int n = 21, c = 10;
    auto src = floatTexture(n, n, [&](int x, int y) {
        return (x == c && y == c) ? F4{{1, 2, 3, 4}} : F4{{0, 0, 0, 0}};
    });
    auto dst = texture(MTL::PixelFormatRGBA32Float, n, n);
    MPSImageGaussianBlur blur(device, 1.5f);
    blur.setEdgeMode(MPSImageEdgeModeClamp);
    run(blur, src, dst);
    auto g = gaussian1D(1.5, 5);  // reaches ceil(3 sigma) = 5 texels
    auto px = readFloat(dst);
    double total = 0;
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
            int dx = x - c, dy = y - c;
            double want = (std::abs(dx) <= 5 && std::abs(dy) <= 5) ? g[dx + 5] * g[dy + 5] : 0.0;
            ASSERT_NEAR(px[size_t(y) * n + x].v[0], want, 1e-6) << x << "," << y;
            ASSERT_NEAR(px[size_t(y) * n + x].v[3], 4 * want, 4e-6);
            total += px[size_t(y) * n + x].v[1];
        }
    EXPECT_NEAR(total, 2.0, 1e-5);
}

TEST_F(MpsTest, EdgeModesOfTheGaussianBlur) {
    const int w = 16, h = 9;
    auto src = floatTexture(w, h, [](int, int) { return F4{{0.5f, 0.5f, 0.5f, 1}}; });
    auto dst = texture(MTL::PixelFormatRGBA32Float, w, h);
    MPSImageGaussianBlur blur(device, 1.5f);
    EXPECT_EQ(blur.edgeMode(), MPSImageEdgeModeZero);  // the platform's default
    run(blur, src, dst);
    auto g = gaussian1D(1.5, 5);
    double half = 0;
    for (int i = 5; i <= 10; ++i) half += g[i];  // taps inside the image at a corner
    EXPECT_NEAR(readFloat(dst)[0].v[0], 0.5 * half * half, 1e-6);
    blur.setEdgeMode(MPSImageEdgeModeClamp);
    run(blur, src, dst);
    for (const F4& t : readFloat(dst)) ASSERT_NEAR(t.v[0], 0.5f, 1e-6);
}

TEST_F(MpsTest, BoxMeanMatchesDirectFormula) {
    // Narrow, and wider than one column tile of the kernels (512 texels) with a partial last tile.
    for (const std::pair<int, int>& size : {std::pair{37, 23}, std::pair{1100, 40}}) {
        const int w = size.first, h = size.second;  // plain variables: lambdas capture them
        SCOPED_TRACE(w);
        std::mt19937 rng(3);
        std::vector<F4> in(size_t(w) * h);
        for (auto& t : in) t = randomTexel(rng);
        auto src = floatTexture(w, h, [&](int x, int y) { return in[size_t(y) * w + x]; });
        auto dst = texture(MTL::PixelFormatRGBA32Float, w, h);
        MPSImageBox box(device, 5, 5);
        std::vector<double> k(25, 1.0 / 25);
        run(box, src, dst);
        expectNear(readFloat(dst), directFilter(in, w, h, 5, 5, k, false), 1e-5f);
        box.setEdgeMode(MPSImageEdgeModeClamp);
        run(box, src, dst);
        expectNear(readFloat(dst), directFilter(in, w, h, 5, 5, k, true), 1e-5f);
    }
}

TEST_F(MpsTest, ConvolutionMatchesDirectFormula) {
    // The 5 x 5 low-pass of the blender: rounded outer product of the sigma-1 Gaussian.
    const std::vector<float> g5 = {0.002969f, 0.013306f, 0.021938f, 0.013306f, 0.002969f, 0.013306f, 0.059634f,
                                   0.09832f,  0.059634f, 0.013306f, 0.021938f, 0.09832f,  0.162103f, 0.09832f,
                                   0.021938f, 0.013306f, 0.059634f, 0.09832f,  0.059634f, 0.013306f, 0.002969f,
                                   0.013306f, 0.021938f, 0.013306f, 0.002969f};
    // An asymmetric kernel pins the orientation: weights apply as written, row by row.
    const std::vector<float> skew = {0, 0, 1, 0, 0, 0, 0.5f, 0, 0};
    const int w = 600, h = 19;  // more than one column tile of the kernels
    std::mt19937 rng(5);
    std::vector<F4> in(size_t(w) * h);
    for (auto& t : in) t = randomTexel(rng);
    auto src = floatTexture(w, h, [&](int x, int y) { return in[size_t(y) * w + x]; });
    auto dst = texture(MTL::PixelFormatRGBA32Float, w, h);
    struct Case {
        int kw, kh;
        const std::vector<float>* weights;
        bool clamp;
        float bias;
    };
    const std::vector<float> row7 = {0.1f, 0.2f, 0.3f, 0.4f, -0.3f, -0.2f, 0.5f};
    for (const Case& c : {Case{5, 5, &g5, true, 0}, Case{5, 5, &g5, false, 0}, Case{3, 3, &skew, true, 0.25f},
                          Case{7, 1, &row7, true, 0}, Case{1, 7, &row7, false, 0}, Case{7, 1, &row7, false, -1}}) {
        SCOPED_TRACE(::testing::Message() << c.kw << "x" << c.kh << " clamp " << c.clamp << " bias " << c.bias);
        MPSImageConvolution conv(device, c.kw, c.kh, c.weights->data());
        conv.setEdgeMode(c.clamp ? MPSImageEdgeModeClamp : MPSImageEdgeModeZero);
        conv.setBias(c.bias);
        run(conv, src, dst);
        std::vector<double> k(c.weights->begin(), c.weights->end());
        expectNear(readFloat(dst), directFilter(in, w, h, c.kw, c.kh, k, c.clamp, c.bias), 2e-5f);
    }
    // The skewed kernel really shifts: texel (x, y) takes (x + 1, y - 1) and half of (x - 1, y + 1).
    MPSImageConvolution conv(device, 3, 3, skew.data());
    run(conv, src, dst);
    auto px = readFloat(dst);
    EXPECT_NEAR(px[size_t(5) * w + 7].v[0], in[size_t(4) * w + 8].v[0] + 0.5f * in[size_t(6) * w + 6].v[0], 1e-6);
}

// The convolution's sum is made in float from the bias, tap after tap row by row, on every machine
// and whatever the position of the texel in its tile: a width whose last tile ends in part blocks,
// summed here in that order, must match to the bit. Rows outside the image are left out under the
// zero edge rule; columns outside count as zero texels.
TEST_F(MpsTest, ConvolutionSumsItsTapsInOrder) {
    // 523 columns: a last column tile of 11 texels. 6 rows: one band; 40 rows (a strip, like the
    // seam's): cut into two bands and narrow tiles so that more cores get a piece, whose borders
    // must not change a texel.
    for (const int h : {6, 40}) {
        SCOPED_TRACE(h);
        const int w = 523;
        std::mt19937 rng(9);
        std::vector<F4> in(size_t(w) * h);
        for (auto& t : in) t = randomTexel(rng);
        auto src = floatTexture(w, h, [&](int x, int y) { return in[size_t(y) * w + x]; });
        auto dst = texture(MTL::PixelFormatRGBA32Float, w, h);
        std::vector<float> k(25);
        for (float& v : k) v = std::uniform_real_distribution<float>(-0.3f, 0.7f)(rng);
        for (bool clampEdges : {true, false}) {
            SCOPED_TRACE(clampEdges ? "clamp" : "zero");
            MPSImageConvolution conv(device, 5, 5, k.data());
            conv.setEdgeMode(clampEdges ? MPSImageEdgeModeClamp : MPSImageEdgeModeZero);
            conv.setBias(0.125f);
            run(conv, src, dst);
            const auto out = readFloat(dst);
            int differ = 0;
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x)
                    for (int c = 0; c < 4; ++c) {
                        float a = 0.125f;
                        for (int j = 0; j < 5; ++j) {
                            int sy = y + j - 2;
                            if (sy < 0 || sy >= h) {
                                if (!clampEdges) continue;
                                sy = std::clamp(sy, 0, h - 1);
                            }
                            for (int i = 0; i < 5; ++i) {
                                const int sx = x + i - 2;
                                const bool inside = sx >= 0 && sx < w;
                                const float t =
                                    inside || clampEdges ? in[size_t(sy) * w + std::clamp(sx, 0, w - 1)].v[c] : 0.0f;
                                a += k[size_t(j) * 5 + i] * t;
                            }
                        }
                        differ += std::memcmp(&a, &out[size_t(y) * w + x].v[c], 4) != 0;
                    }
            EXPECT_EQ(differ, 0);
        }
    }
}

TEST_F(MpsTest, BilinearScaleMapsWholeSourceOntoWholeDestination) {
    // A horizontal ramp 0..3 over 4 texels scaled to 8: centres map as (x + 0.5) / 2 - 0.5.
    auto src = floatTexture(4, 2, [](int x, int) { return F4{{float(x), 0, 0, 1}}; });
    auto dst = texture(MTL::PixelFormatRGBA32Float, 8, 3);
    MPSImageBilinearScale scale(device);
    run(scale, src, dst);
    const float want[8] = {0, 0.25f, 0.75f, 1.25f, 1.75f, 2.25f, 2.75f, 3};
    auto px = readFloat(dst);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 8; ++x) EXPECT_NEAR(px[size_t(y) * 8 + x].v[0], want[x], 1e-6) << x;

    // A constant BGRA picture stays that constant at any size, channels in place.
    auto bgraSrc = texture(MTL::PixelFormatBGRA8Unorm, 50, 30), bgraDst = texture(MTL::PixelFormatBGRA8Unorm, 17, 64);
    std::vector<uint8_t> fill(50 * 30 * 4);
    for (size_t i = 0; i < fill.size(); i += 4) fill[i] = 10, fill[i + 1] = 120, fill[i + 2] = 250, fill[i + 3] = 255;
    bgraSrc->replaceRegion(MTL::Region::Make2D(0, 0, 50, 30), 0, fill.data(), 200);
    run(scale, bgraSrc, bgraDst);
    std::vector<uint8_t> out(17 * 64 * 4);
    bgraDst->getBytes(out.data(), 17 * 4, MTL::Region::Make2D(0, 0, 17, 64), 0);
    for (size_t i = 0; i < out.size(); i += 4) {
        ASSERT_EQ(out[i], 10);
        ASSERT_EQ(out[i + 1], 120);
        ASSERT_EQ(out[i + 2], 250);
        ASSERT_EQ(out[i + 3], 255);
    }
}

TEST_F(MpsTest, BilinearScaleAgreesWithPlainBilinearFormula) {
    std::mt19937 rng(9);
    const int sw = 53, sh = 31;
    std::vector<F4> in(size_t(sw) * sh);
    for (auto& t : in) t = randomTexel(rng);
    auto src = floatTexture(sw, sh, [&](int x, int y) { return in[size_t(y) * sw + x]; });
    MPSImageBilinearScale scale(device);
    for (auto [dw, dh] : {std::pair{20, 11}, std::pair{120, 77}, std::pair{53, 1}}) {
        auto dst = texture(MTL::PixelFormatRGBA32Float, dw, dh);
        run(scale, src, dst);
        auto px = readFloat(dst);
        for (int y = 0; y < dh; ++y)
            for (int x = 0; x < dw; ++x) {
                double sx = std::clamp((x + 0.5) * sw / dw - 0.5, 0.0, sw - 1.0);
                double sy = std::clamp((y + 0.5) * sh / dh - 0.5, 0.0, sh - 1.0);
                int x0 = int(sx), y0 = int(sy), x1 = std::min(x0 + 1, sw - 1), y1 = std::min(y0 + 1, sh - 1);
                double fx = sx - x0, fy = sy - y0;
                for (int c = 0; c < 4; ++c) {
                    auto at = [&](int xx, int yy) { return double(in[size_t(yy) * sw + xx].v[c]); };
                    double want = (at(x0, y0) * (1 - fx) + at(x1, y0) * fx) * (1 - fy) +
                                  (at(x0, y1) * (1 - fx) + at(x1, y1) * fx) * fy;
                    ASSERT_NEAR(px[size_t(y) * dw + x].v[c], want, 2e-5) << dw << "x" << dh << " at " << x << "," << y;
                }
            }
    }
}

TEST_F(MpsTest, ColumnSumsCountMarksPerChannel) {
    // Marks of 0 or 1 in RGBA8Unorm summed into an RGBA16Float row: exact counts.
    const int w = 37, h = 300;
    std::mt19937 rng(1);
    std::vector<uint8_t> marks(size_t(w) * h * 4);
    std::vector<int> count(size_t(w) * 4, 0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 4; ++c) {
                bool on = (rng() % (c + 2)) == 0;
                marks[(size_t(y) * w + x) * 4 + c] = on ? 255 : 0;
                count[size_t(x) * 4 + c] += on;
            }
    auto src = texture(MTL::PixelFormatRGBA8Unorm, w, h), dst = texture(MTL::PixelFormatRGBA16Float, w, 1);
    src->replaceRegion(MTL::Region::Make2D(0, 0, w, h), 0, marks.data(), w * 4);
    MPSImageReduceColumnSum sum(device);
    run(sum, src, dst);
    std::vector<uint16_t> out(size_t(w) * 4);  // binary16
    dst->getBytes(out.data(), w * 8, MTL::Region::Make2D(0, 0, w, 1), 0);
    for (int x = 0; x < w; ++x)
        for (int c = 0; c < 4; ++c)
            ASSERT_EQ(metal::halfBitsToFloat(out[size_t(x) * 4 + c]), float(count[size_t(x) * 4 + c])) << x << "," << c;

    // Float sums of arbitrary values in float.
    std::vector<F4> in(size_t(w) * 50);
    for (auto& t : in) t = randomTexel(rng);
    auto fsrc = floatTexture(w, 50, [&](int x, int y) { return in[size_t(y) * w + x]; });
    auto fdst = texture(MTL::PixelFormatRGBA32Float, w, 1);
    run(sum, fsrc, fdst);
    auto px = readFloat(fdst);
    for (int x = 0; x < w; ++x) {
        double s = 0;
        for (int y = 0; y < 50; ++y) s += in[size_t(y) * w + x].v[2];
        ASSERT_NEAR(px[x].v[2], s, 1e-4);
    }
}

TEST_F(MpsTest, FormatsKeepTheirChannelsAndRoundToNearestLevel) {
    // A clamped blur of a constant image returns it exactly in every format of the device.
    for (MTL::PixelFormat f :
         {MTL::PixelFormatR8Unorm, MTL::PixelFormatR32Float, MTL::PixelFormatRGBA8Unorm, MTL::PixelFormatBGRA8Unorm,
          MTL::PixelFormatRG32Float, MTL::PixelFormatRGBA16Float, MTL::PixelFormatRGBA32Float}) {
        SCOPED_TRACE(f);
        const int w = 9, h = 7;
        const size_t bpp = MTL::bytesPerPixel(f);
        std::vector<uint8_t> texel(bpp);
        for (size_t i = 0; i < bpp; ++i) texel[i] = uint8_t(17 + 40 * i);  // distinct bytes per channel
        if (f == MTL::PixelFormatRGBA16Float || f == MTL::PixelFormatR32Float || f == MTL::PixelFormatRG32Float ||
            f == MTL::PixelFormatRGBA32Float) {
            // Use small normal values instead of byte patterns for float formats.
            if (f == MTL::PixelFormatRGBA16Float) {
                const uint16_t v[4] = {0x3400, 0xBE00, 0x4200, 0x3000};  // binary16 0.25, -1.5, 3, 0.125
                std::memcpy(texel.data(), v, 8);
            } else {
                float v[4] = {0.25f, -1.5f, 3.0f, 0.125f};
                std::memcpy(texel.data(), v, bpp);
            }
        }
        std::vector<uint8_t> img(bpp * w * h);
        for (int i = 0; i < w * h; ++i) std::memcpy(img.data() + i * bpp, texel.data(), bpp);
        auto src = texture(f, w, h), dst = texture(f, w, h);
        src->replaceRegion(MTL::Region::Make2D(0, 0, w, h), 0, img.data(), w * bpp);
        MPSImageGaussianBlur blur(device, 2.0f);
        blur.setEdgeMode(MPSImageEdgeModeClamp);
        run(blur, src, dst);
        std::vector<uint8_t> out(img.size());
        dst->getBytes(out.data(), w * bpp, MTL::Region::Make2D(0, 0, w, h), 0);
        if (f == MTL::PixelFormatR32Float || f == MTL::PixelFormatRG32Float || f == MTL::PixelFormatRGBA32Float) {
            // Weights that add up to 1 within rounding: equal within a few units in the last place.
            for (size_t i = 0; i < out.size(); i += 4) {
                float a, b;
                std::memcpy(&a, out.data() + i, 4);
                std::memcpy(&b, img.data() + i, 4);
                ASSERT_NEAR(a, b, 1e-6f * std::abs(b));
            }
        } else {
            EXPECT_EQ(out, img);
        }
    }
    // Unorm stores round to the nearest level: the 1 x 3 mean of 0, 0 and 255 is 85.
    auto src = texture(MTL::PixelFormatR8Unorm, 3, 1), dst = texture(MTL::PixelFormatR8Unorm, 3, 1);
    uint8_t row[3] = {0, 0, 255};
    src->replaceRegion(MTL::Region::Make2D(0, 0, 3, 1), 0, row, 3);
    MPSImageBox box(device, 3, 1);
    run(box, src, dst);
    uint8_t out[3];
    dst->getBytes(out, 3, MTL::Region::Make2D(0, 0, 3, 1), 0);
    EXPECT_EQ(out[1], 85);
    EXPECT_EQ(out[2], 85);  // zero edge: (0 + 255 + 0) / 3
}

// 8-bit stores, four texels at a time and one by one: v 255 + 0.5 in float, clamped to [0, 255.5]
// (NaN to 0) and truncated; BGRA takes the bytes of B, G, R, A. Rows of every length up to 13
// texels hold values past both ends, NaN, infinities and the halfway points between levels.
TEST(MpsTexels, EightBitStoresRoundClampAndOrderTheirChannels) {
    const float special[] = {std::nanf(""),
                             -INFINITY,
                             INFINITY,
                             -0.5f,
                             0.0f,
                             1.0f,
                             1.5f,
                             0.5f / 255.0f,
                             std::nextafter(0.5f / 255.0f, 0.0f),
                             254.5f / 255.0f,
                             127.5f / 255.0f};
    std::mt19937 rng(21);
    std::uniform_real_distribution<float> any(-0.2f, 1.2f);
    for (uint64_t format : {uint64_t(MTL::PixelFormatRGBA8Unorm), uint64_t(MTL::PixelFormatBGRA8Unorm)})
        for (int n = 1; n <= 13; ++n) {
            std::vector<mps_kernels::float4> in(n);
            float* f = &in[0].x;
            for (int t = 0; t < 4 * n; ++t) f[t] = rng() % 3 ? any(rng) : special[rng() % std::size(special)];
            std::vector<uint8_t> row(4 * n + 4, 0xab);  // one texel past the row must stay as it was
            mps_kernels::ImageRef img{format, n, 1, row.data(), row.size()};
            mps_kernels::storeTexels(img, 0, 0, n, in.data());
            for (int x = 0; x < n; ++x)
                for (int c = 0; c < 4; ++c) {
                    const int from = format == MTL::PixelFormatBGRA8Unorm && c != 3 ? 2 - c : c;  // B, G, R, A
                    const float v = f[4 * x + from] * 255.0f + 0.5f;
                    const uint8_t expected = uint8_t(int(v > 0.0f ? (v < 255.5f ? v : 255.5f) : 0.0f));
                    EXPECT_EQ(row[4 * x + c], expected) << "texel " << x << " of " << n << ", byte " << c;
                }
            for (int b = 4 * n; b < 4 * n + 4; ++b) EXPECT_EQ(row[b], 0xab);
        }
}

// 8-bit loads, four texels at a time and one by one: each byte times 1 / 255, BGRA read as R, G,
// B, A, for rows of every length up to 13 texels.
TEST(MpsTexels, EightBitLoadsScaleAndOrderTheirChannels) {
    std::mt19937 rng(23);
    for (uint64_t format : {uint64_t(MTL::PixelFormatRGBA8Unorm), uint64_t(MTL::PixelFormatBGRA8Unorm)})
        for (int n = 1; n <= 13; ++n) {
            std::vector<uint8_t> row(4 * n);
            for (uint8_t& b : row) b = uint8_t(rng());
            mps_kernels::ImageRef img{format, n, 1, row.data(), row.size()};
            std::vector<mps_kernels::float4> out(n + 1, mps_kernels::float4{7, 7, 7, 7});
            mps_kernels::loadTexels(img, 0, 0, n, out.data());
            for (int x = 0; x < n; ++x)
                for (int c = 0; c < 4; ++c) {
                    const int from = format == MTL::PixelFormatBGRA8Unorm && c != 3 ? 2 - c : c;
                    EXPECT_EQ((&out[x].x)[c], float(row[4 * x + from]) * (1.0f / 255.0f))
                        << "texel " << x << " of " << n;
                }
            EXPECT_EQ(out[n].x, 7.0f);  // nothing past the row
        }
}

TEST_F(MpsTest, FiltersRunAtCommitInEncodingOrder) {
    const int w = 8, h = 8;
    auto a = floatTexture(w, h, [](int, int) { return F4{{1, 1, 1, 1}}; });
    auto b = texture(MTL::PixelFormatRGBA32Float, w, h), c = texture(MTL::PixelFormatRGBA32Float, w, h);
    auto cmd = queue->commandBuffer();
    auto blit = cmd->blitCommandEncoder();
    blit->copyFromTexture(a, b);
    blit->endEncoding();
    MPSImageBox box(device, 3, 3);
    box.setEdgeMode(MPSImageEdgeModeClamp);
    box.encodeToCommandBuffer(cmd, b, c);
    box.setEdgeMode(MPSImageEdgeModeZero);  // changes after encoding do not reach the encoded work
    EXPECT_EQ(readFloat(c)[0].v[0], 0.0f);  // nothing ran yet
    cmd->commit();
    cmd->waitUntilCompleted();
    for (const F4& t : readFloat(c)) ASSERT_NEAR(t.v[0], 1.0f, 1e-6);
}

TEST_F(MpsTest, ResultsDoNotDependOnTheThreadCount) {
    const int w = 300, h = 257;
    std::mt19937 rng(4);
    std::vector<F4> in(size_t(w) * h);
    for (auto& t : in) t = randomTexel(rng);
    auto src = floatTexture(w, h, [&](int x, int y) { return in[size_t(y) * w + x]; });
    MPSImageGaussianBlur blur(device, 1.5f);
    MPSImageReduceColumnSum sum(device);
    auto runAll = [&] {
        auto d1 = texture(MTL::PixelFormatRGBA32Float, w, h), d2 = texture(MTL::PixelFormatRGBA32Float, w, 1);
        run(blur, src, d1);
        run(sum, src, d2);
        auto a = readFloat(d1), b = readFloat(d2);
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const unsigned before = MTL::workerThreadCount();
    MTL::setWorkerThreadCount(1);
    auto one = runAll();
    MTL::setWorkerThreadCount(before);
    auto many = runAll();
    ASSERT_EQ(one.size(), many.size());
    EXPECT_EQ(std::memcmp(one.data(), many.data(), one.size() * sizeof(F4)), 0);
}

TEST_F(MpsTest, BadEncodesEncodeNothing) {
    auto t = texture(MTL::PixelFormatRGBA32Float, 4, 4);
    auto cmd = queue->commandBuffer();
    MPSImageBox box(device, 3, 3);
    box.encodeToCommandBuffer(cmd, nullptr, t);
    box.encodeToCommandBuffer(cmd, t, nullptr);
    box.encodeToCommandBuffer(nullptr, t, t);
    cmd->commit();
    EXPECT_EQ(cmd->status(), MTL::CommandBufferStatusCompleted);
    // An even-sized convolution is refused at construction and acts as a copy.
    float w4[4] = {1, 1, 1, 1};
    MPSImageConvolution even(device, 2, 2, w4);
    EXPECT_EQ(even.kernelWidth(), 1u);
    EXPECT_EQ(even.weights().size(), 1u);
}

// The filters' scratch is kept per thread without a thread_local destructor, whose registration
// the C library ends the program over when memory is short.
TEST_F(MpsTest, ScratchKeptPerThreadRegistersNoThreadDestructor) {
    auto src = floatTexture(40, 24, [](int x, int y) { return F4{{float(x), float(y), 0, 1}}; });
    auto dst = texture(MTL::PixelFormatRGBA32Float, 40, 24);
    MPSImageGaussianBlur blur(device, 1.5f);
    MPSImageBox box(device, 3, 3);
    EXPECT_EQ(thread_destructors::registeredBy([&] {
                  run(blur, src, dst);
                  run(box, src, dst);
              }),
              0);
}

}  // namespace
