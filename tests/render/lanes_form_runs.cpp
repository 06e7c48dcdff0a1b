// The runs of lanes_form_runs.h: the shader source compiled in here, in a file of its own (its
// code names metal::abi as abi under a global using-directive, which gtest's headers, bringing the
// C++ runtime's abi namespace, make ambiguous).
#include "lanes_form_runs.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "cpu/CpuFeatures.h"
#include "render/shaders/PanoShaders.cpp"

namespace {

struct Texture {
    std::vector<uint8_t> bytes;
    texture2d view;
    // Noise bytes, or floats in [0, 1] for RGBA32Float.
    Texture(uint32_t w, uint32_t h, uint32_t format, std::mt19937& rng) {
        const uint32_t texel = format == fmt::RGBA32Float ? 16 : 4;
        bytes.resize(size_t(w) * h * texel);
        if (format == fmt::RGBA32Float) {
            for (size_t i = 0; i < bytes.size(); i += 4) {
                const float f = float(rng() % 1000) / 999.0f;
                std::memcpy(&bytes[i], &f, 4);
            }
        } else {
            for (uint8_t& b : bytes) b = uint8_t(rng());
        }
        view = {bytes.data(), w, h, size_t(w) * texel, format, texel};
    }
};

constexpr uint kChunk = metal::abi::kFragmentChunk;

// The varyings of a run of n pixels as the lanes wrapper hands them.
struct Run {
    alignas(32) float lanes[4][kChunk + 8];
    const float* v[4] = {lanes[0], lanes[1], lanes[2], lanes[3]};
};

// A coordinate: mostly in [lo, hi), now and then NaN, an infinity or exactly 0.5.
float Coordinate(std::mt19937& rng, float lo, float hi) {
    switch (rng() % 40) {
    case 0:
        return std::numeric_limits<float>::quiet_NaN();
    case 1:
        return std::numeric_limits<float>::infinity();
    case 2:
        return -std::numeric_limits<float>::infinity();
    case 3:
    case 4:
        return 0.5f;
    default:
        return std::uniform_real_distribution<float>(lo, hi)(rng);
    }
}

// A run of n pixels over `count` varyings: u-like varyings (even ones) all right of the middle,
// all left of it, or either, by the run's kind; v-like ones anywhere around the texture.
Run MakeRun(uint n, int count, int kind, std::mt19937& rng) {
    Run r;
    for (int j = 0; j < count; ++j) {
        const bool u = j % 2 == 0;
        const float lo = u && kind == 1 ? 0.5f : -0.3f, hi = u && kind == 2 ? 0.5f : 1.3f;
        for (uint i = 0; i < n; ++i) r.lanes[j][i] = Coordinate(rng, lo, hi);
        for (uint i = n; i % 8 != 0; ++i) r.lanes[j][i] = r.lanes[j][n - 1];
    }
    return r;
}

// The same colours: each float's bits, except that any NaN matches any NaN. An infinite coordinate
// makes a NaN of its own in the blend (zero times infinity) beside the coordinate's NaN, and which
// of two NaNs an addition or multiplication passes on follows its operands' order, which the
// compiler is free to swap; every NaN is quantized to the same 8-bit value (0) in the targets.
template <class Out>
bool SameColours(const Out& a, const Out& b) {
    constexpr size_t kFloats = sizeof(Out) / 4;
    float x[kFloats], y[kFloats];
    std::memcpy(x, &a, sizeof(Out));
    std::memcpy(y, &b, sizeof(Out));
    for (size_t k = 0; k < kFloats; ++k)
        if (std::memcmp(&x[k], &y[k], 4) != 0 && !(std::isnan(x[k]) && std::isnan(y[k]))) return false;
    return true;
}

template <class Out>
using LanesForm = void (*)(const float* const*, uint, const Args&, Out*);

// Each form of the list this processor runs (the eight-lane one only with AVX2) over runs of every
// length, against the one-pixel colours one(run, i): counted into the result, with each run whose
// bytes differ named.
template <class Out, class One>
void CompareForms(LanesForm<Out> four, LanesForm<Out> eight, int varyings, const Args& args, One one,
                  const std::string& what, std::mt19937& rng, LanesFormRuns& result) {
    std::vector<std::pair<const char*, LanesForm<Out>>> forms = {{"four lanes", four}};
    if (cpu::processorFeatures().avx2) forms.push_back({"eight lanes", eight});
    for (const auto& [name, form] : forms)
        for (uint n = 1; n <= kChunk; ++n) {
            const Run run = MakeRun(n, varyings, int(n % 3), rng);
            std::vector<Out> got(n);
            form(run.v, n, args, got.data());
            ++result.runs;
            for (uint i = 0; i < n; ++i)
                if (!SameColours(got[i], one(run, i))) {
                    result.mismatches.push_back(what + ", " + name + ", run of " + std::to_string(n) + ", pixel " +
                                                std::to_string(i));
                    break;
                }
        }
}

}  // namespace

LanesFormRuns stabilizedSeamRuns() {
    LanesFormRuns result;
    std::mt19937 rng(3);
    struct Case {
        const char* what;
        uint32_t lensFormat;
        int mask;  // 0 none, 1 the lens's geometry, 2 another, 3 floats
        uint32_t maskFormat;
    };
    const Case cases[] = {
        {"no mask", fmt::BGRA8Unorm, 0, 0},
        {"mask of the lens's geometry", fmt::BGRA8Unorm, 1, fmt::RGBA8Unorm},
        {"mask of another geometry", fmt::RGBA8Unorm, 2, fmt::BGRA8Unorm},
        {"float mask", fmt::BGRA8Unorm, 3, fmt::RGBA32Float},
        {"float lenses and a mask", fmt::RGBA32Float, 1, fmt::RGBA8Unorm},
    };
    for (const Case& c : cases)
        for (bool oneTexture : {false, true}) {
            Texture lower(oneTexture ? 98 : 49, 37, c.lensFormat, rng), upper(49, 37, c.lensFormat, rng);
            Texture mask = c.mask == 1 ? Texture(49, 37, c.maskFormat, rng) : Texture(23, 61, c.maskFormat, rng);
            Args args;
            args.textures[0] = lower.view;
            args.textures[1] = upper.view;
            if (c.mask != 0) args.textures[2] = mask.view;
            const std::string what = std::string(c.what) + (oneTexture ? ", one texture" : ", two textures");
            auto one = [&](const Run& run, uint i) {
                SeamOut p{};
                p.tex00 = float2(run.v[0][i], run.v[1][i]);
                p.tex01 = float2(run.v[2][i], run.v[3][i]);
                return oneTexture ? rectEisCpuMaskSamplingShader2(p, args) : rectEisCpuMaskSamplingShader(p, args);
            };
            if (oneTexture)
                CompareForms<TwoColors>(&eisSeamSpanLanes<true, 4>, &eisSeamSpanLanes<true, 8>, 4, args, one, what, rng,
                                        result);
            else
                CompareForms<TwoColors>(&eisSeamSpanLanes<false, 4>, &eisSeamSpanLanes<false, 8>, 4, args, one, what,
                                        rng, result);
        }
    return result;
}

LanesFormRuns flatViewRuns() {
    LanesFormRuns result;
    std::mt19937 rng(9);
    for (uint32_t format : {fmt::BGRA8Unorm, fmt::RGBA8Unorm, fmt::RGBA32Float}) {
        Texture a(53, 29, format, rng), b(41, 47, format == fmt::RGBA8Unorm ? fmt::BGRA8Unorm : format, rng);
        Args args;
        args.textures[0] = a.view;
        args.textures[1] = b.view;
        const std::string what = "format " + std::to_string(format);
        auto at = [](const Run& run, uint i) {
            TexOut p{};
            p.tex00 = float2(run.v[0][i], run.v[1][i]);
            return p;
        };
        CompareForms<float4>(
            &flatViewSpanLanes<FlatView::kSphere, 4>, &flatViewSpanLanes<FlatView::kSphere, 8>, 2, args,
            [&](const Run& run, uint i) { return sphereUniformSamplingShader(at(run, i), args); }, "sphere, " + what,
            rng, result);
        CompareForms<float4>(
            &flatViewSpanLanes<FlatView::kHemisphere, 4>, &flatViewSpanLanes<FlatView::kHemisphere, 8>, 2, args,
            [&](const Run& run, uint i) { return hemisphereSimpleSamplingShader(at(run, i), args); },
            "hemisphere, " + what, rng, result);
        CompareForms<float4>(
            &flatViewSpanLanes<FlatView::kHemisphereOne, 4>, &flatViewSpanLanes<FlatView::kHemisphereOne, 8>, 2, args,
            [&](const Run& run, uint i) { return hemisphereSimpleSamplingShader2(at(run, i), args); },
            "one-texture hemisphere, " + what, rng, result);
    }
    return result;
}
