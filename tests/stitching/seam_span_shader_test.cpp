// The span forms of the seam shaders against their one-pixel forms: the shader sources are
// compiled into this test, both forms run over the same inputs, and every colour must match to
// the bit (the rasterizer takes the span form, the pictures were made with the one-pixel one).
// The compensation pass likewise, over neutral, brightening (the highlight curve) and darkening
// gains, edge corrections with and without their dither, and buffers shorter than the strip.
// Likewise the Gaussian's 8-bit path against its generic path on the same picture in floats.
// Inputs reach the corners of each form: coordinates outside the strip in both axes (columns
// wrap, rows clamp), flows that push samples across the edge, alphas either side of one half,
// stick fractions outside [0, 1] or missing, runs of every length up to a chunk, and runs that
// end past the textures or the stick buffers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "../../stitching/shaders/BlendShaders.cpp"
#include "../../stitching/shaders/CompensationShaders.cpp"
#include "../../stitching/shaders/FlowShaders.cpp"
#include "../../stitching/shaders/ImgProcShaders.cpp"
#include "cpu/CpuFeatures.h"

namespace {

struct Texture {
    std::vector<uint8_t> bytes;
    texture2d view;
    Texture(uint32_t w, uint32_t h, uint32_t format, uint32_t texel, std::mt19937& rng) : bytes(size_t(w) * h * texel) {
        for (uint8_t& b : bytes) b = uint8_t(rng());
        view = {bytes.data(), w, h, size_t(w) * texel, format, texel};
    }
};

// A float flow texture with flows of up to `reach` pixels either way.
Texture FlowTexture(uint32_t w, uint32_t h, float reach, std::mt19937& rng) {
    Texture t(w, h, fmt::RGBA32Float, 16, rng);
    std::uniform_real_distribution<float> d(-reach, reach);
    float* f = reinterpret_cast<float*>(t.bytes.data());
    for (size_t i = 0; i < size_t(w) * h * 4; ++i) f[i] = d(rng);
    return t;
}

// The span form over the run `in` and the one-pixel form on each of its pixels: the same bits.
template <class Out, class In>
void ExpectSpanMatches(void (*span)(const In*, uint, const Args&, Out*), Out (*one)(const In&, const Args&),
                       const std::vector<In>& in, const Args& args, const char* what) {
    const uint32_t n = uint32_t(in.size());
    std::vector<Out> a(n), b(n);
    span(in.data(), n, args, a.data());
    for (uint32_t i = 0; i < n; ++i) b[i] = one(in[i], args);
    EXPECT_EQ(std::memcmp(a.data(), b.data(), n * sizeof(Out)), 0) << what << ", run of " << n;
}

// A run of n pixels of one row as the rasterizer hands it: texture coordinates from (u0, v) in
// steps of du.
std::vector<VertexOut> CoordinateRun(uint32_t n, float u0, float v, float du) {
    std::vector<VertexOut> in(n);
    for (uint32_t i = 0; i < n; ++i) in[i].texCoord = float2(u0 + du * float(i), v);
    return in;
}

TEST(SeamSpanShaders, WarpRunsGiveTheOnePixelColours) {
    std::mt19937 rng(7);
    for (uint32_t format : {fmt::BGRA8Unorm, fmt::RGBA8Unorm}) {
        Texture flow = FlowTexture(24, 6, 30.0f, rng);
        Texture left(96, 9, format, 4, rng), right(96, 9, format, 4, rng);
        const float2 scale(4.0f, 1.5f);
        Args args;
        args.buffers[0] = const_cast<float2*>(&scale);
        args.textures[0] = flow.view;
        args.textures[1] = left.view;
        args.textures[2] = right.view;
        // Rows of texture coordinates across and beyond the strip, in steps a rasterized row takes.
        std::uniform_real_distribution<float> start(-0.3f, 1.3f), row(-0.2f, 1.2f);
        // Every form this processor runs (the four-lane one too where it has eight).
        for (int level = 0; level < cpu::levelCount(); ++level)
            for (uint32_t n = 1; n <= metal::abi::kFragmentChunk; ++n) {
                const float u0 = start(rng), v = row(rng);
                ExpectSpanMatches(kWarpForms[level], &FlowResizeWithRGBAWarpFragment,
                                  CoordinateRun(n, u0, v, 1.0f / 96.0f), args,
                                  ("warp, vector level " + std::to_string(level)).c_str());
            }
    }
}

TEST(SeamSpanShaders, BlendRunsGiveTheOnePixelColours) {
    std::mt19937 rng(11);
    const uint32_t w = 80, h = 7;
    Texture wl(w, h, fmt::BGRA8Unorm, 4, rng), wr(w, h, fmt::BGRA8Unorm, 4, rng);
    Texture gl(w, h, fmt::RGBA8Unorm, 4, rng), gr(w, h, fmt::BGRA8Unorm, 4, rng);
    // Alphas on both sides of one half, and a run where neither strip is valid.
    for (Texture* t : {&wl, &wr})
        for (size_t i = 3; i < t->bytes.size(); i += 4) t->bytes[i] = uint8_t(127 + (rng() % 2));
    for (size_t x = 40; x < 48; ++x) wl.bytes[4 * x + 3] = wr.bytes[4 * x + 3] = 0;
    std::vector<float> stick0(w), stick1(w - 10);  // the second one shorter than the strip
    std::uniform_real_distribution<float> frac(-0.2f, 1.2f);
    for (float& s : stick0) s = frac(rng);
    for (float& s : stick1) s = frac(rng);
    stick0[20] = stick1[21] = 1.0f;  // a column masked in a lens
    for (int32_t bands : {2, 3}) {
        for (bool sticks : {true, false}) {
            Args args;
            args.buffers[0] = sticks ? stick0.data() : nullptr;
            args.bufferLengths[0] = sticks ? stick0.size() * sizeof(float) : 0;
            args.buffers[1] = stick1.data();
            args.bufferLengths[1] = stick1.size() * sizeof(float);
            const float texel_h = 1.0f / float(h);
            args.buffers[2] = &bands;
            args.buffers[4] = const_cast<float*>(&texel_h);
            args.textures[0] = wl.view;
            args.textures[1] = wr.view;
            args.textures[2] = gl.view;
            args.textures[3] = gr.view;
            for (uint32_t n = 1; n <= metal::abi::kFragmentChunk; ++n) {
                const uint32_t x0 = uint32_t(rng() % (w - (n < w ? n : w) + 8));  // some runs end past the strip
                const uint32_t y = uint32_t(rng() % (h + 1));                     // one row past it
                const uint32_t count = n < w ? n : w;
                std::vector<VertexOut> in(count);
                for (uint32_t i = 0; i < count; ++i)
                    in[i].position = float4(float(x0 + i) + 0.5f, float(y) + 0.5f, 0.5f, 1.0f);
                ExpectSpanMatches(&multibandBlendOptSpan, &multibandBlendOptShader, in, args, "blend");
            }
        }
    }
}

TEST(SeamSpanShaders, CompensationRunsGiveTheOnePixelColours) {
    std::mt19937 rng(23);
    const uint32_t w = 72, h = 6;
    Texture s0(w, h, fmt::BGRA8Unorm, 4, rng), s1(w, h, fmt::RGBA8Unorm, 4, rng);
    Texture rnd(w, h, fmt::R32Float, 4, rng), curve(64, 1, fmt::R32Float, 4, rng);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f), gain(0.7f, 1.4f), edge(-0.05f, 0.05f);
    for (Texture* t : {&rnd, &curve}) {
        float* f = reinterpret_cast<float*>(t->bytes.data());
        for (size_t i = 0; i < t->bytes.size() / 4; ++i) f[i] = unit(rng);
    }
    // Row weights: none, whole and partial (the second lens's buffer ends a row early).
    std::vector<float> rows0 = {0.0f, 1.0f, 0.5f, 0.25f, 1.0f, 0.75f}, rows1 = {1.0f, 0.0f, 0.3f, 1.0f, 0.6f};
    // Per column: gains neutral, brightening or darkening; edges zero in some columns; the second
    // lens's buffers end before the strip does.
    std::vector<float> gains0(4 * w), gains1(4 * (w - 9)), edges0(3 * w), edges1(3 * (w - 5));
    for (std::vector<float>* g : {&gains0, &gains1})
        for (size_t x = 0; x < g->size() / 4; ++x)
            for (int c = 0; c < 4; ++c) (*g)[4 * x + c] = x % 5 == 0 ? 1.0f : gain(rng);
    for (std::vector<float>* e : {&edges0, &edges1})
        for (size_t x = 0; x < e->size() / 3; ++x)
            for (int c = 0; c < 3; ++c) (*e)[3 * x + c] = x % 3 == 0 ? 0.0f : edge(rng);
    for (const float edge_max : {0.0f, 0.8f}) {
        for (const bool with_rnd : {true, false}) {
            Args args;
            args.textures[0] = s0.view;
            args.textures[1] = s1.view;
            args.textures[2] = curve.view;
            if (with_rnd) args.textures[3] = rnd.view;
            std::vector<float>* bufs[6] = {&rows0, &rows1, &gains0, &gains1, &edges0, &edges1};
            for (int k = 0; k < 6; ++k) {
                args.buffers[k] = bufs[k]->data();
                args.bufferLengths[k] = bufs[k]->size() * sizeof(float);
            }
            args.buffers[6] = const_cast<float*>(&edge_max);
            args.bufferLengths[6] = sizeof(float);
            for (int level = 0; level < cpu::levelCount(); ++level)  // each form this processor runs
                for (uint32_t n = 1; n <= metal::abi::kFragmentChunk; ++n) {
                    const uint32_t count = n < w ? n : w;
                    const uint32_t x0 = uint32_t(rng() % (w - count + 1));
                    const uint32_t y = uint32_t(rng() % h);
                    std::vector<VertexOut> in(count);
                    for (uint32_t i = 0; i < count; ++i)
                        in[i].position = float4(float(x0 + i) + 0.5f, float(y) + 0.5f, 0.5f, 1.0f);
                    ExpectSpanMatches(kCompensationForms[level], &CompensateSeamsWithEdgeRenderShader, in, args,
                                      ("compensation, vector level " + std::to_string(level)).c_str());
                }
        }
    }
}

// The calc images' pass, four texels per thread, against one texel per thread: the same bytes in
// both strips (in place), on a width that is not a multiple of four and with the second lens's
// gains ending before its row does.
TEST(SeamSpanShaders, CompensationOfFourTexelsMatchesOneByOne) {
    std::mt19937 rng(29);
    const uint32_t w = 45, h = 5;
    Texture curve(64, 1, fmt::R32Float, 4, rng);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f), gain(0.7f, 1.4f);
    float* f = reinterpret_cast<float*>(curve.bytes.data());
    for (size_t i = 0; i < 64; ++i) f[i] = unit(rng);
    std::vector<float> rows0 = {1.0f, 0.0f, 0.5f, 1.0f, 0.8f}, rows1 = {0.4f, 1.0f, 1.0f};
    std::vector<float> gains0(4 * w), gains1(4 * (w - 6));
    for (std::vector<float>* g : {&gains0, &gains1})
        for (size_t x = 0; x < g->size() / 4; ++x)
            for (int c = 0; c < 4; ++c) (*g)[4 * x + c] = x % 4 == 1 ? 1.0f : gain(rng);
    gains0[4 * 6] = std::nanf("");  // a column whose luma gain is not a number
    gains1[4 * 11 + 2] = std::nanf("");
    for (uint32_t format : {fmt::BGRA8Unorm, fmt::RGBA8Unorm}) {
        Texture one0(w, h, format, 4, rng), one1(w, h, fmt::BGRA8Unorm, 4, rng);
        Texture four0 = one0, four1 = one1;
        four0.view.data = four0.bytes.data();
        four1.view.data = four1.bytes.data();
        auto bind = [&](Texture& t0, Texture& t1) {
            Args args;
            args.textures[0] = t0.view;
            args.textures[1] = t1.view;
            args.textures[2] = curve.view;
            std::vector<float>* bufs[4] = {&rows0, &rows1, &gains0, &gains1};
            for (int k = 0; k < 4; ++k) {
                args.buffers[k] = bufs[k]->data();
                args.bufferLengths[k] = bufs[k]->size() * sizeof(float);
            }
            return args;
        };
        const Args a = bind(one0, one1), b = bind(four0, four1);
        for (uint32_t y = 0; y < h; ++y) {
            for (uint32_t x = 0; x < w; ++x) CompensateSeamsShader(uint2(x, y), a);
            for (uint32_t x = 0; x < (w + 3) / 4; ++x) CompensateSeams4Shader(uint2(x, y), b);
        }
        EXPECT_EQ(one0.bytes, four0.bytes);
        EXPECT_EQ(one1.bytes, four1.bytes);
    }
}

// The flow's float formats read, written and sampled straight from memory against the texture's
// own read, write and sampler: positions inside and outside, coordinates across and beyond every
// edge, textures of one texel, one row and one column.
TEST(SeamSpanShaders, FloatTexelsStraightFromMemoryMatchTheTexture) {
    std::mt19937 rng(41);
    std::uniform_real_distribution<float> value(-50.0f, 50.0f), coord(-0.6f, 1.6f);
    const uint32_t sizes[][2] = {{1, 1}, {1, 5}, {7, 1}, {13, 6}};
    for (uint32_t format : {fmt::R32Float, fmt::RGBA32Float}) {
        const uint32_t texel = format == fmt::R32Float ? 4 : 16;
        for (const auto& size : sizes) {
            const uint32_t w = size[0], h = size[1];
            Texture t(w, h, format, texel, rng);
            float* f = reinterpret_cast<float*>(t.bytes.data());
            for (size_t i = 0; i < t.bytes.size() / 4; ++i) f[i] = value(rng);
            for (uint32_t y = 0; y <= h; ++y)
                for (uint32_t x = 0; x <= w; ++x) {
                    const float4 a = ReadFast(t.view, x, y), b = t.view.read(uint2(x, y));
                    EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0) << "read at " << x << ", " << y;
                }
            Texture fast(w, h, format, texel, rng), slow = fast;
            slow.view.data = slow.bytes.data();
            for (uint32_t y = 0; y <= h; ++y)
                for (uint32_t x = 0; x <= w; ++x) {
                    const float4 c(value(rng), value(rng), value(rng), value(rng));
                    WriteFast(fast.view, c, uint2(x, y));
                    slow.view.write(c, uint2(x, y));
                }
            EXPECT_EQ(fast.bytes, slow.bytes) << "writes of " << w << " x " << h;
            if (format != fmt::R32Float) continue;
            std::vector<float2> uvs = {{0.0f, 0.0f}, {1.0f, 1.0f}, {0.5f, 0.5f}, {-3.0f, 4.0f}};
            for (int k = 0; k < 200; ++k) uvs.emplace_back(coord(rng), coord(rng));
            for (const float2& uv : uvs) {
                const float a = SampleR32Clamped(t.view, uv), b = t.view.sample(kLinearClamp, uv).x;
                EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0) << "sample at " << uv.x << ", " << uv.y;
            }
        }
    }
}

// The merged dispatches of the flow pyramid against the one-texture kernels: both derivatives of
// two grey planes (of different sizes, so that each keeps to its own), and four planes resized up
// a level with the flow's scale.
TEST(SeamSpanShaders, MergedPyramidKernelsMatchTheSingleOnes) {
    std::mt19937 rng(31);
    const Texture grey0(21, 9, fmt::R8Unorm, 1, rng), grey1(19, 7, fmt::R8Unorm, 1, rng);
    std::vector<Texture> pair, single;
    for (int k = 0; k < 4; ++k) {
        const uint32_t w = k < 2 ? 21 : 19, h = k < 2 ? 9 : 7;
        pair.emplace_back(w, h, fmt::R32Float, 4, rng);
        single.push_back(pair.back());
        single.back().view.data = single.back().bytes.data();
    }
    Args merged;
    merged.textures[0] = grey0.view;
    merged.textures[1] = grey1.view;
    for (int k = 0; k < 4; ++k) merged.textures[2 + k] = pair[k].view;
    for (uint32_t y = 0; y < 9; ++y)
        for (uint32_t x = 0; x < 21; ++x) {
            sobelPairShader(uint2(x, y), merged);
            for (int k = 0; k < 4; ++k) {
                Args one;
                one.textures[0] = k < 2 ? grey0.view : grey1.view;
                one.textures[1] = single[k].view;
                (k % 2 == 0 ? sobelXShader : sobelYShader)(uint2(x, y), one);
            }
        }
    for (int k = 0; k < 4; ++k) EXPECT_EQ(pair[k].bytes, single[k].bytes) << "derivative " << k;

    std::vector<Texture> small, big4, big1;
    for (int k = 0; k < 4; ++k) {
        small.push_back(FlowTexture(11, 4, 6.0f, rng));
        small.back().view.format = fmt::R32Float;  // one float a texel: the first of each four
        small.back().view.width = 44;
        small.back().view.texelBytes = 4;
        big4.emplace_back(88, 8, fmt::R32Float, 4, rng);
        big1.push_back(big4.back());
        big1.back().view.data = big1.back().bytes.data();
    }
    const float scale = 2.0f;
    Args four;
    four.buffers[0] = const_cast<float*>(&scale);
    for (int k = 0; k < 4; ++k) {
        four.textures[k] = small[k].view;
        four.textures[4 + k] = big4[k].view;
    }
    for (uint32_t y = 0; y < 8; ++y)
        for (uint32_t x = 0; x < 88; ++x) {
            ResizeRescale4Shader(uint2(x, y), four);
            for (int k = 0; k < 4; ++k) {
                Args one;
                one.buffers[0] = const_cast<float*>(&scale);
                one.textures[0] = small[k].view;
                one.textures[1] = big1[k].view;
                ResizeRescaleShader(uint2(x, y), one);
            }
        }
    for (int k = 0; k < 4; ++k) EXPECT_EQ(big4[k].bytes, big1[k].bytes) << "plane " << k;
}

TEST(SeamSpanShaders, ResampleRunsGiveTheOnePixelColours) {
    std::mt19937 rng(3);
    for (uint32_t format : {fmt::BGRA8Unorm, fmt::RGBA8Unorm, fmt::R8Unorm}) {
        Texture src(37, 5, format, format == fmt::R8Unorm ? 1 : 4, rng);
        Args args;
        args.textures[0] = src.view;
        std::uniform_real_distribution<float> coord(-0.2f, 1.2f);
        for (uint32_t n = 1; n <= metal::abi::kFragmentChunk; ++n) {
            const float u0 = coord(rng), v = coord(rng);
            ExpectSpanMatches(&ResampleImageSpan, &ResampleImageTexture, CoordinateRun(n, u0, v, 0.013f), args,
                              "resample");
        }
    }
}

// An 8-bit colour texture's picture in floats, each byte times 1 / 255 (the texture's own read),
// which the shaders read through their generic path.
struct FloatCopy {
    std::vector<float> floats;
    texture2d view;
    explicit FloatCopy(const Texture& t) : floats(size_t(t.view.width) * t.view.height * 4) {
        const bool bgra = t.view.format == fmt::BGRA8Unorm;
        const int order[4] = {bgra ? 2 : 0, 1, bgra ? 0 : 2, 3};
        for (size_t i = 0; i < floats.size() / 4; ++i)
            for (int c = 0; c < 4; ++c) floats[4 * i + c] = float(t.bytes[4 * i + order[c]]) * (1.0f / 255.0f);
        view = {reinterpret_cast<uint8_t*>(floats.data()),
                t.view.width,
                t.view.height,
                size_t(t.view.width) * 16,
                fmt::RGBA32Float,
                16};
    }
};

// The blur of an 8-bit picture reads its bytes straight; the same picture in floats goes through
// the generic path and must give the same colours, at texel centres too (where the last tap's
// weight is zero) and past the edges.
TEST(SeamSpanShaders, GaussianOfBytesMatchesItsGenericPath) {
    std::mt19937 rng(5);
    const uint32_t w = 29, h = 13;
    for (uint32_t format : {fmt::BGRA8Unorm, fmt::RGBA8Unorm}) {
        Texture bytes(w, h, format, 4, rng);
        const FloatCopy generic(bytes);
        std::uniform_real_distribution<float> coord(-0.3f, 1.3f);
        std::vector<float2> at = {{0.5f / w, 0.5f / h}, {6.5f / w, 3.5f / h}, {1.0f, 1.0f}, {0.0f, 0.0f}};
        for (int k = 0; k < 200; ++k) at.push_back(float2(coord(rng), coord(rng)));
        for (int level = 0; level < cpu::levelCount(); ++level)  // each byte form this processor runs
            for (const float2 uv : at)
                for (const int2 steps : {int2(1, 1), int2(0, 1), int2(1, 0)}) {
                    const float4 fast = Gauss15At(bytes.view, uv, steps.x, steps.y, kGaussBytesForms[level]);
                    const float4 slow = Gauss15At(generic.view, uv, steps.x, steps.y);
                    EXPECT_EQ(std::memcmp(&fast, &slow, sizeof fast), 0)
                        << "at " << uv.x << ", " << uv.y << ", vector level " << level;
                }
    }
}

// The motion of four 8-bit strips (greys in lanes) against the same strips in floats, over every
// texel, the edges' clamped neighbourhoods included.
TEST(SeamSpanShaders, MotionOfBytesMatchesItsGenericPath) {
    std::mt19937 rng(17);
    const uint32_t w = 23, h = 9;
    for (uint32_t format : {fmt::BGRA8Unorm, fmt::RGBA8Unorm}) {
        std::vector<Texture> strips;
        for (int s = 0; s < 4; ++s) strips.emplace_back(w, h, format, 4, rng);
        std::vector<Texture> motion;  // fast left, fast right, generic left, generic right
        for (int s = 0; s < 4; ++s) motion.emplace_back(w, h, fmt::RGBA32Float, 16, rng);
        std::vector<FloatCopy> copies(strips.begin(), strips.end());
        Args fast, generic;
        for (int s = 0; s < 4; ++s) {
            fast.textures[s] = strips[s].view;
            generic.textures[s] = copies[s].view;
        }
        for (int s = 0; s < 2; ++s) {
            fast.textures[4 + s] = motion[s].view;
            generic.textures[4 + s] = motion[2 + s].view;
        }
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x) {
                prepareMotionShader(uint2(x, y), fast);
                prepareMotionShader(uint2(x, y), generic);
            }
        EXPECT_EQ(motion[0].bytes, motion[2].bytes);
        EXPECT_EQ(motion[1].bytes, motion[3].bytes);
    }
}

}  // namespace
