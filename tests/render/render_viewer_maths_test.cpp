// Viewer orientation maths and curve fitting: worked quaternions of Euler angles, the round trip
// through the inverse, angle cleaning, picking on the unit sphere, the matrix inverse, the fits
// (recovering known polynomials) and the de-distortion intensity.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>

#include "render/PanoContext.h"
#include "render/PanoUtils.h"
#include "scratch_dir.h"

namespace {
constexpr float kPi = 3.14159265358979f;

// Each component is compared on its own, so q and -q, though the same rotation, do not match: the
// tables pin the sign. The default tolerance of 1e-4 suits their four-decimal values.
void expectQuat(const _MKQuaternion& q, float x, float y, float z, float w, float tol = 1e-4f) {
    EXPECT_NEAR(q.x, x, tol);
    EXPECT_NEAR(q.y, y, tol);
    EXPECT_NEAR(q.z, z, tol);
    EXPECT_NEAR(q.w, w, tol);
}
}  // namespace

// Worked case: a quarter turn in the first angle gives x = sin(pi/4) = 0.7071 and w = cos(pi/4) =
// 0.7071, with y and z zero. The third angle likewise lands in z alone.
TEST(ViewerMaths, EulerAnglesToQuaternion) {
    struct Case {
        _MKVector3 angles;
        _MKQuaternion q;
    } cases[] = {
        {{0, 0, 0}, {0, 0, 0, 1}},
        {{kPi / 2, 0, 0}, {0.7071f, 0, 0, 0.7071f}},
        {{0, 0, kPi / 2}, {0, 0, 0.7071f, 0.7071f}},
        {{0.3f, 0.5f, 0.7f}, {0.0521f, 0.2794f, 0.3632f, 0.8873f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(PanoUtils::toString(c.angles));
        // The table goes through the PanoUtilsWrapper entry point, and the half-turn check below
        // goes through PanoUtils, so both are exercised.
        expectQuat(PanoUtilsWrapper::convertPanoramaEulerAngleToQuaternion(c.angles), c.q.x, c.q.y, c.q.z, c.q.w);
    }
    // Beyond a half turn the largest-diagonal branch is taken; the result is still a unit quaternion.
    const _MKQuaternion q = PanoUtils::convertPanoramaEulerAngleToQuaternion({0.1f, 3.0f, -0.2f});
    EXPECT_NEAR(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w, 1.0f, 1e-5);
}

// The first angle stays within ±1.4, clear of ±pi/2, and the others within ±3, inside (-pi, pi].
// Without a reference, the angles returned are expected to be the inputs themselves.
TEST(ViewerMaths, QuaternionToEulerInvertsTheConvention) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> pitch(-1.4f, 1.4f), other(-3.0f, 3.0f);
    for (int i = 0; i < 200; ++i) {
        const _MKVector3 a{pitch(rng), other(rng), other(rng)};
        const _MKVector3 b =
            PanoUtils::convertPanoramaQuaternionToEulerAngle(PanoUtils::convertPanoramaEulerAngleToQuaternion(a));
        ASSERT_NEAR(b.x, a.x, 2e-3) << i;
        ASSERT_NEAR(b.y, a.y, 2e-3) << i;
        ASSERT_NEAR(b.z, a.z, 2e-3) << i;
    }
    // With a reference near the second solution, the second solution is returned.
    const _MKVector3 a{0.2f, 0.3f, 0.4f};
    // (pi - x, y + pi, z + pi) is the second angle triple of the same rotation. Cleaning wraps it
    // into ±pi; for example, y = 0.3 + pi ≈ 3.4416 becomes about -2.8416.
    const _MKVector3 second = PanoUtils::cleanPanoramaEulerAngle({kPi - 0.2f, 0.3f + kPi, 0.4f + kPi});
    const _MKVector3 b =
        PanoUtils::convertPanoramaQuaternionToEulerAngle(PanoUtils::convertPanoramaEulerAngleToQuaternion(a), &second);
    EXPECT_NEAR(b.x, second.x, 2e-3);
    EXPECT_NEAR(b.y, second.y, 2e-3);
    EXPECT_NEAR(b.z, second.z, 2e-3);
}

TEST(ViewerMaths, CleanAndDistance) {
    const double pi = 3.14159265358979323846;
    // pi + 5e-6 is kept as it is, while pi + 2e-5 wraps to -pi + 2e-5. So there is a small margin
    // above pi that cleaning leaves alone. 3 pi lands on +pi or -pi, and either is accepted.
    const _MKVector3 c = PanoUtils::cleanPanoramaEulerAngle(
        {static_cast<float>(pi + 0.000005), static_cast<float>(pi + 0.00002), static_cast<float>(3 * pi)});
    EXPECT_NEAR(c.x, pi + 0.000005, 1e-6);
    EXPECT_NEAR(c.y, -pi + 0.00002, 1e-5);
    EXPECT_NEAR(std::fabs(c.z), pi, 1e-5);
    // The way round through +-pi counts.
    EXPECT_NEAR(PanoUtils::panoramaEulerAngleDistance({kPi - 0.1f, 0, 0}, {-kPi + 0.1f, 0, 0}), 0.2f, 1e-5);
    // Differences of 0.3 and 0.4 on two components give 0.5, a Euclidean 3-4-5 distance.
    EXPECT_NEAR(PanoUtils::panoramaEulerAngleDistance({0.3f, 0, 0}, {0, 0.4f, 0}), 0.5f, 1e-6);
}

TEST(ViewerMaths, GyroscopeStepAndFilter) {
    // 1 rad/s about y for one second: half angle 0.5 about -y (the rate's y is negated).
    expectQuat(PanoUtils::gyroscopeToQuaternion(nullptr, 1000000000, 0, 1, 0), 0, -std::sin(0.5f), 0, std::cos(0.5f),
               1e-6f);
    // A zero rate gives exactly the identity; the tolerance here is zero.
    expectQuat(PanoUtils::gyroscopeToQuaternion(nullptr, 1000000000, 0, 0, 0), 0, 0, 0, 1, 0);
    // With factor 0.5, the first update passes the input through unchanged (2). The second blends
    // old and new: 0.5 * 2 + 0.5 * 4 = 3.
    LowPassFilter f(0.5);
    const _MKVector3 first = f.update({2, 0, 0});
    EXPECT_FLOAT_EQ(first.x, 2.0f);
    EXPECT_FLOAT_EQ(f.update({4, 0, 0}).x, 3.0f);
    // Combining with the identity rotation keeps the angles.
    expectQuat(PanoUtils::combinePanoramaRotateWithGyroscope({0.3f, 0.5f, 0.7f}, {0, 0, 0, 1}), 0.0521f, 0.2794f,
               0.3632f, 0.8873f);
}

TEST(ViewerMaths, MatrixInverse) {
    bool invertible = true;
    // For the all-zero matrix the flag is cleared and the identity is returned. Indices 0, 5, 10
    // and 15 are its diagonal.
    const _MKMatrix4 z = _MKMatrix4Invert(_MKMatrix4{}, &invertible);
    EXPECT_FALSE(invertible);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(z.m[i], i % 5 == 0 ? 1.0f : 0.0f);
    _MKMatrix4Invert(_MKMatrix4{}, nullptr);  // the flag is optional

    // Storage is column-major, so 4, 5, 6 is a translation. The upper 3x3 block has determinant
    // 2*3*1 - 1*3*1 = 3, so the matrix is invertible.
    const _MKMatrix4 m{{2, 0, 1, 0, 0, 3, 0, 0, 1, 0, 1, 0, 4, 5, 6, 1}};
    const _MKMatrix4 inv = _MKMatrix4Invert(m, &invertible);
    EXPECT_TRUE(invertible);
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) {
            float s = 0;
            // With column-major storage, s is entry (r, c) of m times inv, which must be the
            // identity.
            for (int k = 0; k < 4; ++k) s += m.m[4 * k + r] * inv.m[4 * c + k];
            EXPECT_NEAR(s, r == c ? 1.0f : 0.0f, 1e-5) << r << "," << c;
        }
}

TEST(ViewerMaths, PickingOnTheUnitSphere) {
    const _MKMatrix4 id{{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}};
    // With identity matrices, the ray runs along z through the origin. It meets the unit sphere at
    // z = +1 and z = -1, with the +1 hit listed first.
    const auto hits = PanoUtils::calcWorldCoordOnSphereWithNDCCoord({0, 0, 0.5f}, id, id, {0, 0, 0});
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_NEAR(hits[0].z, 1.0f, 1e-6);
    EXPECT_NEAR(hits[1].z, -1.0f, 1e-6);
    // A ray from outside that passes the sphere by: no point. One that grazes it: one point.
    EXPECT_TRUE(PanoUtils::calcWorldCoordOnSphereWithNDCCoord({5, 2, 0}, id, id, {5, 0, 0}).empty());
    const auto graze = PanoUtils::calcWorldCoordOnSphereWithNDCCoord({1, 0, 0}, id, id, {1, -2, 0});
    ASSERT_EQ(graze.size(), 1u);
    EXPECT_NEAR(graze[0].x, 1.0f, 1e-6);
    EXPECT_NEAR(graze[0].y, 0.0f, 1e-6);
    // A singular matrix gives nothing.
    EXPECT_TRUE(PanoUtils::calcWorldCoordOnSphereWithNDCCoord({0, 0, 0}, _MKMatrix4{}, id, {0, 0, 0}).empty());
    // NDC of a world point through a scaling projection.
    const _MKMatrix4 proj{{2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 1, 0, 0, 0, 0, 2}};
    // The world point (1, 2, 3, 1) maps to clip (2, 4, 3, 2). Division by w = 2 gives (1, 2, 1.5).
    const _MKVector3 ndc = PanoUtils::calcNDCCoordWithWorldCoordOnSphere({1, 2, 3}, id, proj);
    EXPECT_FLOAT_EQ(ndc.x, 1.0f);
    EXPECT_FLOAT_EQ(ndc.y, 2.0f);
    EXPECT_FLOAT_EQ(ndc.z, 1.5f);
}

// Nine samples from x = -1 to 1.4 in steps of 0.3 lie exactly on the cubic. Coefficients come back
// lowest power first, within 1e-9.
TEST(CurveFitting, PolynomialRecoversACubic) {
    std::vector<double> xs, ys;
    for (int i = 0; i < 9; ++i) {
        const double x = -1.0 + 0.3 * i;
        xs.push_back(x);
        ys.push_back(1.5 - 2.0 * x + 0.25 * x * x + 3.0 * x * x * x);
    }
    const auto c = PanoFitter::CubicPolynomialFit::fit(xs, ys);
    EXPECT_NEAR(c[0], 1.5, 1e-9);
    EXPECT_NEAR(c[1], -2.0, 1e-9);
    EXPECT_NEAR(c[2], 0.25, 1e-9);
    EXPECT_NEAR(c[3], 3.0, 1e-9);
    // Three points, fewer than the four coefficients, and x and y lists of different lengths both
    // give all zeros.
    const auto none = PanoFitter::CubicPolynomialFit::fit({1, 2, 3}, {1, 2, 3});
    for (double v : none) EXPECT_EQ(v, 0.0);
    const auto mismatched = PanoFitter::CubicPolynomialFit::fit({1, 2, 3, 4, 5}, {1, 2, 3, 4});
    for (double v : mismatched) EXPECT_EQ(v, 0.0);
    // All x equal: singular, the elimination stops without dividing by zero.
    const auto flat = PanoFitter::CubicPolynomialFit::fit({1, 1, 1, 1}, {1, 2, 3, 4});
    for (double v : flat) EXPECT_TRUE(std::isfinite(v));
}

TEST(CurveFitting, SurfaceRecoversACubicSurfaceAndRefusesTooFewPoints) {
    // Ten coefficients are sampled on a 5 x 5 grid. Cutting the grid to nine points, one fewer
    // than the coefficients, must throw.
    const std::vector<double> truth = {0.5, 1, -1, 2, 0.5, -0.25, 0.1, 0.2, -0.3, 0.4};
    std::vector<std::array<double, 3>> pts;
    for (int i = 0; i < 5; ++i)
        for (int j = 0; j < 5; ++j) {
            const double x = i * 0.5 - 1, y = j * 0.4 - 0.8;
            pts.push_back({x, y, PanoFitter::CubicSurfaceFit::evaluate(truth, x, y)});
        }
    const auto c = PanoFitter::CubicSurfaceFit::fit(pts);
    ASSERT_EQ(c.size(), 10u);
    for (int i = 0; i < 10; ++i) EXPECT_NEAR(c[i], truth[i], 1e-8) << i;
    pts.resize(9);
    EXPECT_THROW(PanoFitter::CubicSurfaceFit::fit(pts), std::logic_error);
}

TEST(CurveFitting, CubicRootByBisection) {
    // The coefficients are lowest power first, so f(x) = x^3 - 2, bisected 100 times on [0, 2]. A
    // root exactly at lo comes back exactly.
    EXPECT_NEAR(solve_cubic_bisection(100, -2, 0, 0, 1, 0, 2), std::cbrt(2.0), 1e-5);
    EXPECT_EQ(solve_cubic_bisection(100, -2, 0, 0, 1, std::cbrt(2.0), 5), std::cbrt(2.0));  // root at lo
    // Same sign at both ends: the end with the smaller |f|.
    EXPECT_EQ(solve_cubic_bisection(100, 1, 0, 0, 1, 0, 1), 0.0);
    EXPECT_EQ(PanoFitter::CubicPolynomialFit::solveCubicBisection(100, -2, 0, 0, 1, 0, 2),
              solve_cubic_bisection(100, -2, 0, 0, 1, 0, 2));
}

TEST(ViewerMaths, DeDistortionIntensity) {
    std::vector<double> xs;
    for (int i = 0; i <= 12; ++i) xs.push_back(i / 10.0);
    // C and D are the lower and upper boundary curves, each fitted to 13 samples at x = 0, 0.1,
    // ... 1.2.
    const auto C = PanoFitter::CubicPolynomialFit::fit(
        xs, {100.65, 93.45, 86.25, 81.45, 76.95, 72.75, 68.7, 65.85, 62.7, 59.7, 56.85, 55.5, 52.95});
    const auto D = PanoFitter::CubicPolynomialFit::fit(
        xs, {109.65, 105.15, 100.65, 95.55, 91.05, 87.15, 83.7, 79.95, 77.25, 74.1, 71.25, 68.55, 66});
    auto at = [](const std::array<double, 4>& c, double x) {
        return c[0] + c[1] * x + c[2] * x * x + c[3] * x * x * x;
    };
    // The fitted curves follow their samples.
    EXPECT_NEAR(at(C, 0.6), 68.7, 1.5);
    EXPECT_NEAR(at(D, 0.6), 83.7, 1.5);
    const double lo = at(C, 0.6), hi = at(D, 0.6), mid = 0.5 * (lo + hi);
    // Between the curves the intensity falls linearly from 1 at C to 0 at D, so the midpoint gives
    // 0.5. Beyond them it is clamped to 1 below C and 0 above D.
    EXPECT_NEAR(PanoUtils::calcDeDistortionIntensity(1.0, mid, 0.6), 0.5, 1e-9);
    EXPECT_EQ(PanoUtils::calcDeDistortionIntensity(1.0, lo - 1, 0.6), 1.0);
    EXPECT_EQ(PanoUtils::calcDeDistortionIntensity(1.0, hi + 1, 0.6), 0.0);
    // At x = 0 the same rule applies: 1 - (value - C) / (D - C), capped at 1.
    const double e0 = std::fmin(1.0, 1.0 - (100.0 - at(C, 0)) / (at(D, 0) - at(C, 0)));
    EXPECT_NEAR(PanoUtils::calcDeDistortionIntensity(1.0, 100.0, 0.0), e0, 1e-9);
    // Outside the sampled range, whether x = 1.3 or x = -0.1, the intensity is 0.
    EXPECT_EQ(PanoUtils::calcDeDistortionIntensity(1.0, 100.0, 1.3), 0.0);
    EXPECT_EQ(PanoUtils::calcDeDistortionIntensity(1.0, 60.0, -0.1), 0.0);
    EXPECT_TRUE(PanoUtilsWrapper::getDeDistortionValidWithAspect(1.0, lo, 0.6));
    EXPECT_FALSE(PanoUtilsWrapper::getDeDistortionValidWithAspect(1.0, hi, 0.6));
    // The pinhole view (eye at the centre) needs no correction.
    for (float c : PanoUtils::calcDeDistortionCof(10, 16.0 / 9.0, 90.0, 0.0)) EXPECT_NEAR(c, 0.0f, 1e-6);
}

TEST(ViewerMaths, TextForms) {
    // Whole floats print without decimals. The matrix prints as four groups of consecutive storage
    // elements.
    EXPECT_EQ(PanoUtils::toString(_MKQuaternion{0, 0.5f, 0, 1}), "{[MKQuaternion] : (0,0.5,0,1)}\n");
    EXPECT_EQ(PanoUtils::toString(_MKVector3{1, 2, 3}), "{[MKVector3] : (1,2,3)}\n");
    EXPECT_EQ(PanoUtils::toString(_MKVector4{1, 2, 3, 4}), "{[MKVector4] : (1,2,3,4)}\n");
    _MKMatrix4 m{};
    for (int i = 0; i < 16; ++i) m.m[i] = static_cast<float>(i);
    EXPECT_EQ(PanoUtils::toString(m), "{[MKMatrix4] : (0,1,2,3)(4,5,6,7)(8,9,10,11)(12,13,14,15)}\n");
}

TEST(RenderContext, TimerAndCopies) {
    Timer t;
    EXPECT_EQ(t._count, 0u);
    EXPECT_EQ(t._total_time, 0.0);
    EXPECT_EQ(t.average(), 0.0);
    t.start();
    // A stop counts even without a matching start: the second stop still adds a span. countBefore
    // is the count before that stop, and the running average is total / count.
    const Timer::Span s1 = t.stop();
    EXPECT_EQ(s1.countBefore, 0u);
    const Timer::Span s2 = t.stop();
    EXPECT_EQ(s2.countBefore, 1u);
    EXPECT_EQ(t._count, 2u);
    EXPECT_DOUBLE_EQ(s2.totalMs, s1.elapsedMs + s2.elapsedMs);
    EXPECT_DOUBLE_EQ(s2.averageMs, s2.totalMs / 2);

    // A copy shares references and duplicates strings and records; destroying it leaves the
    // original whole.
    PanoContext a;
    a.metal_lib_path = "/x/pano.metalLib";
    a.innate_meta.wGridForPano = 240;
    a.video_info.productName = "p";
    {
        // Changes to the copy's string and record must not reach a; the copy is destroyed at the
        // end of this block.
        PanoContext b = a;
        b.metal_lib_path += "2";
        b.innate_meta.wGridForPano = 1;
    }
    EXPECT_EQ(a.metal_lib_path, "/x/pano.metalLib");
    EXPECT_EQ(a.innate_meta.wGridForPano, 240);
    EXPECT_EQ(a.video_info.productName, "p");
    EXPECT_EQ(a.eis, nullptr);  // no calibration, no wrapper
}

TEST(ViewerMaths, FileLoggerWritesBannerAndPrefixedLines) {
    const scratch::ScratchDir scratch("render_panolog");
    const std::string home = scratch.path();
    const char* oldHome = std::getenv("HOME");
    const std::string saved = oldHome ? oldHome : "";
    // HOME points at the scratch directory so that the log file lands inside it. The old value is
    // put back before the file is read.
    setenv("HOME", home.c_str(), 1);
    PANOPrintf("hello %d", 5);
    PANOPrintf("second");
    if (oldHome) setenv("HOME", saved.c_str(), 1);
    std::ifstream in(home + "/Documents/Logs/PanoLog/Log.txt");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("\n******************PANOLog Start*************\n"), std::string::npos) << text;
    // Each line's prefix carries the process id after "panoLog[".
    EXPECT_NE(text.find(" panoLog[" + std::to_string(getpid()) + ":"), std::string::npos) << text;
    EXPECT_NE(text.find("] hello 5\n"), std::string::npos) << text;
    EXPECT_NE(text.find("] second\n"), std::string::npos) << text;
}
