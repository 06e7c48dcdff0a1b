// Maths of the rotation pass: the polynomial arctangent against the C library's atan2 (its stated
// bound), and the four- and eight-lane forms of the cylinder coordinates against the one-pixel
// form, bit for bit, on the awkward inputs (zeros of either sign, axes, diagonals, NaN) and on a
// sweep of directions under a general rotation.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "cpu/CpuFeatures.h"
#include "render/shaders/PanoShaderMath.h"

namespace {

using namespace pano_shader_math;

uint32_t bits(float v) {
    uint32_t b;
    std::memcpy(&b, &v, 4);
    return b;
}

TEST(ShaderMaths, PolynomialArctangentStaysWithinItsBound) {
    double worst = 0.0;
    for (int i = 0; i < 3600; ++i)
        for (float r : {1e-3f, 0.7f, 1.0f, 250.0f}) {
            const double a = (i + 0.5) * 2.0 * M_PI / 3600.0;
            const float y = r * float(std::sin(a)), x = r * float(std::cos(a));
            worst = std::max(worst, std::fabs(double(fastAtan2(y, x)) - std::atan2(double(y), double(x))));
        }
    EXPECT_LT(worst, 1.2e-5);
    EXPECT_EQ(fastAtan2(0.0f, 0.0f), 0.0f);
    EXPECT_NEAR(fastAtan2(1.0f, -1.0f), 0.75 * M_PI, 1.2e-5);
    EXPECT_NEAR(fastAtan2(-1.0f, -1.0f), -0.75 * M_PI, 1.2e-5);
}

#if defined(__SSE2__)
// Four lanes of fastAtan2x4 against fastAtan2, bit for bit.
void expectLanesMatch(const float* y, const float* x) {
    alignas(16) float r[4];
    _mm_store_ps(r, fastAtan2x4(_mm_loadu_ps(y), _mm_loadu_ps(x)));
    for (int k = 0; k < 4; ++k)
        EXPECT_EQ(bits(r[k]), bits(fastAtan2(y[k], x[k]))) << "atan2(" << y[k] << ", " << x[k] << ")";
}

TEST(ShaderMaths, FourLaneArctangentIsTheScalarToTheBit) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float cases[][2] = {{0.0f, 0.0f},   {-0.0f, 0.0f},  {0.0f, -0.0f}, {-0.0f, -0.0f}, {0.0f, 1.0f},
                              {0.0f, -1.0f},  {-0.0f, -1.0f}, {1.0f, 0.0f},  {-1.0f, 0.0f},  {1.0f, -0.0f},
                              {1.0f, 1.0f},   {-1.0f, 1.0f},  {1.0f, -1.0f}, {-1.0f, -1.0f}, {1e-30f, 1.0f},
                              {1.0f, 1e-30f}, {3.0f, -4.0f},  {-4.0f, 3.0f}, {nan, 1.0f},    {1.0f, nan},
                              {nan, 0.0f},    {0.0f, nan}};
    constexpr int n = sizeof(cases) / sizeof(cases[0]);
    for (int i = 0; i < n; i += 4) {
        float y[4], x[4];
        for (int k = 0; k < 4; ++k) {
            y[k] = cases[(i + k) % n][0];
            x[k] = cases[(i + k) % n][1];
        }
        expectLanesMatch(y, x);
    }
}

// A general rotation (yaw, pitch and roll all non-zero) and the identity.
struct Rotations {
    float3x3 general, identity{1.0f};
    Rotations() {
        const float cy = std::cos(0.7f), sy = std::sin(0.7f), cp = std::cos(-0.4f), sp = std::sin(-0.4f);
        const float cr = std::cos(1.9f), sr = std::sin(1.9f);
        general =
            float3x3(float3(cy * cp, sy * cp, -sp), float3(cy * sp * sr - sy * cr, sy * sp * sr + cy * cr, cp * sr),
                     float3(cy * sp * cr + sy * sr, sy * sp * cr - cy * sr, cp * cr));
    }
};

// The poles and the seam of the output (longitude +-pi: y of either sign of zero, and just either
// side of it), the zero direction, directions along and near each axis; then random
// (unnormalised, as interpolated) directions. Padded to a multiple of eight.
std::vector<float3> directions() {
    std::vector<float3> dirs = {
        float3(0.0f, 0.0f, 1.0f),    float3(0.0f, 0.0f, -1.0f),   float3(-1.0f, 0.0f, 0.0f),
        float3(-1.0f, -0.0f, 0.0f),  float3(0.0f, 0.0f, 0.0f),    float3(-0.0f, -0.0f, -0.0f),
        float3(-1.0f, 1e-7f, 0.3f),  float3(-1.0f, -1e-7f, 0.3f), float3(1.0f, 0.0f, 0.0f),
        float3(0.0f, 1.0f, 0.0f),    float3(0.0f, -1.0f, 0.0f),   float3(1e-30f, 0.0f, 1.0f),
        float3(0.0f, 1e-30f, -1.0f), float3(0.5f, 0.5f, 0.7071f), float3(-0.5f, -0.5f, -0.7071f),
        float3(3e4f, -2e4f, 1e4f)};
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> lon(-kPi, kPi), lat(-0.5f * kPi, 0.5f * kPi), scale(0.5f, 1.5f);
    for (int i = 0; i < 4000; ++i) {
        const float a = lon(rng), b = lat(rng), k = scale(rng);
        dirs.emplace_back(k * std::cos(b) * std::cos(a), -k * std::cos(b) * std::sin(a), -k * std::sin(b));
    }
    while (dirs.size() % 8) dirs.push_back(dirs[dirs.size() % 8]);
    return dirs;
}

TEST(ShaderMaths, FourLaneCylinderCoordinatesAreTheOnePixelOnesToTheBit) {
    const Rotations r;
    const std::vector<float3> dirs = directions();
    const float3x3* none = nullptr;
    for (const float3x3* m : {&r.general, &r.identity, none}) {
        for (size_t i = 0; i < dirs.size(); i += 4) {
            __m128 s, t;
            cylinderCoords4(m, _mm_setr_ps(dirs[i].x, dirs[i + 1].x, dirs[i + 2].x, dirs[i + 3].x),
                            _mm_setr_ps(dirs[i].y, dirs[i + 1].y, dirs[i + 2].y, dirs[i + 3].y),
                            _mm_setr_ps(dirs[i].z, dirs[i + 1].z, dirs[i + 2].z, dirs[i + 3].z), s, t);
            alignas(16) float sv[4], tv[4];
            _mm_store_ps(sv, s);
            _mm_store_ps(tv, t);
            for (int k = 0; k < 4; ++k) {
                const float2 one = cylinderCoords(m, dirs[i + k]);
                ASSERT_EQ(bits(sv[k]), bits(one.x)) << "direction " << i + k;
                ASSERT_EQ(bits(tv[k]), bits(one.y)) << "direction " << i + k;
            }
        }
    }
}

#if defined(__x86_64__) && defined(__GNUC__)
// The eight-lane forms of dirs[i .. i + 8) into s, t (cylinderCoords8) and of the pairs (y, x) into
// a (fastAtan2x8).
__attribute__((target("avx2"))) void coords8(const float3x3* m, const float3* d, float* s, float* t) {
    auto lane = [&](int c) __attribute__((target("avx2"))) {
        alignas(32) float v[8];
        for (int k = 0; k < 8; ++k) v[k] = d[k][c];
        return _mm256_load_ps(v);
    };
    __m256 vs, vt;
    cylinderCoords8(m, lane(0), lane(1), lane(2), vs, vt);
    _mm256_storeu_ps(s, vs);
    _mm256_storeu_ps(t, vt);
}
__attribute__((target("avx2"))) void atan8(const float* y, const float* x, float* a) {
    _mm256_storeu_ps(a, fastAtan2x8(_mm256_loadu_ps(y), _mm256_loadu_ps(x)));
}

// The AVX2 form against the one-pixel form (and so against the four-lane form), bit for bit: the
// awkward arctangent inputs, NaN included, and the directions under each rotation.
TEST(ShaderMaths, EightLaneFormsAreTheOnePixelOnesToTheBit) {
    if (!cpu::processorFeatures().avx2) GTEST_SKIP() << "no AVX2 on this processor";
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float cases[][2] = {{0.0f, 0.0f},   {-0.0f, 0.0f},  {0.0f, -0.0f}, {-0.0f, -0.0f}, {0.0f, 1.0f},
                              {0.0f, -1.0f},  {-0.0f, -1.0f}, {1.0f, 0.0f},  {-1.0f, 0.0f},  {1.0f, -0.0f},
                              {1.0f, 1.0f},   {-1.0f, 1.0f},  {1.0f, -1.0f}, {-1.0f, -1.0f}, {1e-30f, 1.0f},
                              {1.0f, 1e-30f}, {3.0f, -4.0f},  {-4.0f, 3.0f}, {nan, 1.0f},    {1.0f, nan},
                              {nan, 0.0f},    {0.0f, nan},    {nan, nan},    {-5e-8f, -1.0f}};
    static_assert(sizeof(cases) / sizeof(cases[0]) % 8 == 0);
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i += 8) {
        float y[8], x[8], a[8];
        for (int k = 0; k < 8; ++k) {
            y[k] = cases[i + k][0];
            x[k] = cases[i + k][1];
        }
        atan8(y, x, a);
        for (int k = 0; k < 8; ++k)
            EXPECT_EQ(bits(a[k]), bits(fastAtan2(y[k], x[k]))) << "atan2(" << y[k] << ", " << x[k] << ")";
    }
    const Rotations r;
    const std::vector<float3> dirs = directions();
    const float3x3* none = nullptr;
    for (const float3x3* m : {&r.general, &r.identity, none})
        for (size_t i = 0; i < dirs.size(); i += 8) {
            float s[8], t[8];
            coords8(m, &dirs[i], s, t);
            for (int k = 0; k < 8; ++k) {
                const float2 one = cylinderCoords(m, dirs[i + k]);
                ASSERT_EQ(bits(s[k]), bits(one.x)) << "direction " << i + k;
                ASSERT_EQ(bits(t[k]), bits(one.y)) << "direction " << i + k;
            }
        }
}
#endif
#endif

}  // namespace
