// Set-up, stabilization rotation, heading, direction lock and subject-following view of the
// stabilization object, against rotations computed independently from the attitudes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "eis_test_support.h"

using namespace DARAREZEVARURADEVOV;
using namespace eistest;

namespace {

// Axis change from the IMU frame to the panorama frame for identity lens mountings:
// permB * Rx(90 degrees) * permA, i.e. IMU (x, y, z) -> panorama (z, y, -x).
const std::array<double, 9> kImuToPano = {0, 0, 1, 0, 1, 0, -1, 0, 0};

void expectMatrixNear(const std::array<double, 9>& a, const double* b, double tol) {
    ASSERT_NE(b, nullptr);
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(a[i], b[i], tol) << "element " << i;
}

double zAngleDeg(const Quaternion& q) { return 2 * std::atan2(q.z, q.w) * 180.0 / kPi; }

// Attitude samples turning about the IMU z axis by 0.5 degrees per sample, from `first` on.
std::vector<Quaternion> ramp(int first, int count) {
    std::vector<Quaternion> out;
    for (int i = 0; i < count; ++i) out.push_back(axisAngle(0, 0, 1, deg(0.5 * (first + i))));
    return out;
}

const FrameMetaOfIMU kNone{};

}  // namespace

// ---- set-up --------------------------------------------------------------------------------------

TEST(EisSetUp, SummaryShowsEffectiveFlags) {
    struct Case {
        const char* what;
        void (*change)(ClipSetup&);
        const char* expect;
    };
    const Case cases[] = {
        {"plain", [](ClipSetup&) {}, "mIsCamImuExtriQRealValue 1, mIsTemperatureRealValue 1"},
        {"schema without IMU data", [](ClipSetup& s) { s.protoFileName = "qpxn_KR615.proto"; },
         "mIsCamImuExtriQRealValue 0, mIsTemperatureRealValue 0"},
        {"name differing in case", [](ClipSetup& s) { s.protoFileName = "QPXN_KR615.proto"; },
         "mIsCamImuExtriQRealValue 1, mIsTemperatureRealValue 1"},
        {"unmeasured calibration", [](ClipSetup& s) { s.intrinsic00.temperature = 0.5f; },
         "mIsCamImuExtriQRealValue 0, mIsTemperatureRealValue 0"},
        {"1920 wide",
         [](ClipSetup& s) {
             s.sensorWidth = 1920;
             s.ITDValue = 11;
         },
         "mITDValue 267  mIsModePhotogonist 0"},
        {"3840 wide",
         [](ClipSetup& s) {
             s.sensorWidth = 3840;
             s.ITDValue = 11;
         },
         "mITDValue 275  mIsModePhotogonist 0"},
        {"2880 wide", [](ClipSetup& s) { s.ITDValue = 11; }, "mITDValue 11  mIsModePhotogonist 0"},
        {"half-height layout",
         [](ClipSetup& s) {
             s.sensorWidth = 3840;
             s.sensorHeight = 1920;
         },
         "mITDValue 275  mIsModePhotogonist 1"},
        {"unknown lens model", [](ClipSetup& s) { s.camLensType = 7; }, "camLensType 7,"},
        {"unknown lens model, effective", [](ClipSetup& s) { s.camLensType = 7; }, "mCamModelType 5,"},
        {"fisheye model", [](ClipSetup&) {}, "mCamModelType 8,"},
        {"extrinsic type echoed", [](ClipSetup& s) { s.extrinsicType = 2; },
         "extrinsicType 2, reserved0 0 mExtrinsicType 0,"},
    };
    for (const Case& c : cases) {
        ClipSetup s;
        c.change(s);
        Handle h = make(s);
        const std::string log = EisGetLog(h.get());
        EXPECT_NE(log.find(c.expect), std::string::npos) << c.what << ": " << log;
        EXPECT_EQ(log.rfind("productName ZORV 360, protoFileName ", 0), 0u) << log;
    }
    EXPECT_EQ(EisGetVersion(nullptr), "eis version 3.1.6");
}

TEST(EisSetUp, ReleasePrintsAndAcceptsNull) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(EisRelease(nullptr), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    void* h = nullptr;
    ASSERT_EQ(init(ClipSetup{}, &h), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(EisRelease(h), 0);
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "EIS RELEASED!");
}

TEST(EisSetUp, RefusesGridsItCannotMesh) {
    for (auto change : {+[](ClipSetup& s) { s.wGridForPano = 1; }, +[](ClipSetup& s) { s.hGridForPano = 0; },
                        +[](ClipSetup& s) { s.wCalibration = 1; }, +[](ClipSetup& s) { s.hCalibration = 0; }}) {
        ClipSetup s;
        change(s);
        void* h = reinterpret_cast<void*>(0x1);
        EXPECT_EQ(init(s, &h), -1);
        EXPECT_EQ(h, nullptr);
    }
    EXPECT_EQ(init(ClipSetup{}, nullptr), -1);
    // Entries refuse a null handle instead of dereferencing it.
    std::vector<Quaternion> none;
    EXPECT_EQ(EisGetMatrixForEisAndHorizontal(nullptr, 0, kNone, kNone, kNone, 0, 1, 0, 0), nullptr);
    EXPECT_EQ(EisGetMatrixForDirection(nullptr, 0, none, 0, 0, 1, 0, 0, 0, 0), nullptr);
    EXPECT_EQ(EisGetCpuMeshForPanoCamera00(nullptr, 0, SensorTemperatureEmpty), nullptr);
}

// ---- stabilization rotation ---------------------------------------------------------------------------

TEST(EisStabilization, EmptyAndConstantIdentityAttitudesGiveTheIdentity) {
    Handle h = make(ClipSetup{});
    const std::array<double, 9> id{1, 0, 0, 0, 1, 0, 0, 0, 1};
    expectMatrixNear(id, EisGetMatrixForEisAndHorizontal(h.get(), 0, kNone, kNone, kNone, 0, 1, 0, 0), 1e-9);
    const FrameMetaOfIMU still = constantFrame({0, 0, 0, 1});
    expectMatrixNear(id, EisGetMatrixForEisAndHorizontal(h.get(), 1, still, still, still, 1, 100, 0, 0), 1e-9);
}

TEST(EisStabilization, HeldRotationGivesItsInverseInThePanoramaFrame) {
    struct Case {
        Quaternion attitude;
        Quaternion camImu;
        double yaw01;
    };
    const Case cases[] = {
        {axisAngle(0, 0, 1, deg(25)), {0, 0, 0, 1}, 0},
        {axisAngle(0.48, 0.6, 0.64, deg(-70)), {0, 0, 0, 1}, 0},
        {axisAngle(0, 1, 0, deg(40)), axisAngle(1, 0, 0, deg(3)), 0},
        {axisAngle(0.8, 0, 0.6, deg(33)), {0, 0, 0, 1}, 30},
    };
    for (const Case& c : cases) {
        ClipSetup s;
        s.extrinsic01.camImuExtriQ = c.camImu;
        s.extrinsic01.yaw = c.yaw01;
        Handle h = make(s);
        const FrameMetaOfIMU held = constantFrame(c.attitude);
        const double* m = EisGetMatrixForEisAndHorizontal(h.get(), 3, held, held, kNone, 1, 200, 0, 0);
        // The inverse of C * B * R(q) * A * inverse(C), with R the library's (transposed) matrix of
        // q, B and A those of the camera-IMU quaternion and its inverse, and
        // C = permB * Rx(90) * inverse(lens rotation) * permA, built here from active matrices.
        const std::array<double, 9> permA{0, 1, 0, 0, 0, 1, 1, 0, 0}, permB{0, 0, 1, 1, 0, 0, 0, 1, 0};
        const auto C = mul(permB, mul(activeMatrix(axisAngle(1, 0, 0, kPi / 2)),
                                      mul(activeMatrix(axisAngle(0, 1, 0, deg(-c.yaw01))), permA)));
        const auto qc = activeMatrix(c.camImu);
        const auto expect = mul(C, mul(transpose(qc), mul(activeMatrix(c.attitude), mul(qc, transpose(C)))));
        expectMatrixNear(expect, m, 1e-8);
    }
}

TEST(EisStabilization, RolledAttitudeIsLevelled) {
    // The camera rolls 20 degrees about its forward axis (IMU x, the panorama's -z): the
    // stabilization turns the panorama back about z by the same angle, leaving z in place.
    // The library's matrix of an attitude is the transpose of the usual active matrix.
    Handle h = make(ClipSetup{});
    const Quaternion roll = axisAngle(1, 0, 0, deg(20));
    const FrameMetaOfIMU held = constantFrame(roll);
    const auto m = toArray(EisGetMatrixForEisAndHorizontal(h.get(), 0, held, held, kNone, 0, 1, 0, 0));
    const auto cameraInPano = mul(kImuToPano, mul(transpose(activeMatrix(roll)), transpose(kImuToPano)));
    const auto level = mul(m, cameraInPano);
    expectMatrixNear({1, 0, 0, 0, 1, 0, 0, 0, 1}, level.data(), 1e-8);
    EXPECT_NEAR(m[8], 1.0, 1e-9);  // the forward axis stays
    EXPECT_NEAR(std::acos(m[0]), deg(20), 1e-8);
    EXPECT_NEAR(std::fabs(m[1]), std::sin(deg(20)), 1e-8);
}

struct TimingCase {
    const char* what;
    int sensorWidth, sensorHeight, ITD, LRO, rate, vsync, videoMode, videoResource;
    int64_t e0, e1;
    double expectDeg;
};

TEST(EisStabilization, MiddleRowTiming) {
    // previous frame: samples 0..39; this frame: 40..72. With 1000 Hz the list keeps a history of
    // 33 samples (7..39) ahead of this frame's, so list index i holds sample i + 7.
    const TimingCase cases[] = {
        {"1000 Hz vsync 8", 1920, 2880, 0, 0, 1000, 8, 0, 0, 0, 1, 40.375},
        {"vsync 0 takes a whole period", 1920, 2880, 0, 0, 1000, 0, 0, 0, 0, 1, 39.375},
        {"vsync 4", 1920, 2880, 0, 0, 1000, 4, 0, 0, 0, 1, 39.875},
        {"exposure 1/100", 1920, 2880, 0, 0, 1000, 8, 0, 0, 1, 100, 35.375},
        {"exposure denominator 0", 1920, 2880, 0, 0, 1000, 8, 0, 0, 1, 0, 40.375},
        {"exact index", 2880, 2880, 264, 0, 1000, 8, 0, 0, 0, 1, 40.0},
        {"before the history", 2880, 2880, 0, 0, 1000, 0, 0, 0, 0, 1, 7.0},
        {"past the end", 2880, 2880, 2000, 0, 1000, 8, 0, 0, 0, 1, 72.0},
        {"800 Hz: no history", 1920, 2880, 0, 0, 800, 8, 0, 0, 0, 1, 40 + 26.7},
        {"800 Hz vsync 0", 1920, 2880, 0, 0, 800, 0, 0, 0, 0, 1, 40 + (33375.0 - 1248.0) / 1250.0},
        {"line readout", 1920, 2880, 0, 10, 1000, 8, 0, 0, 0, 1, 7 + (33375.0 + 14.385) / 1000.0},
        {"half-height layout", 3840, 1920, 0, 10, 1000, 8, 0, 0, 1, 100, 7 + (34375.0 - 0.02 - 5000.0) / 1000.0},
        {"half-height, bullet time keeps exposure out", 3840, 1920, 0, 10, 1000, 8, 2, 0, 1, 100,
         7 + (34375.0 - 0.02) / 1000.0},
        {"live view repeats its first sample", 1920, 2880, 0, 0, 1000, 0, 0, 2, 0, 1, 40.0},
    };
    FrameMetaOfIMU previous, current;
    previous.currentFrame.attitude = ramp(0, 40);
    current.currentFrame.attitude = ramp(40, 33);
    for (const TimingCase& c : cases) {
        ClipSetup s;
        s.sensorWidth = c.sensorWidth;
        s.sensorHeight = c.sensorHeight;
        s.ITDValue = c.ITD;
        s.LROValue = c.LRO;
        s.imuSamplingRate = c.rate;
        s.videoMode = c.videoMode;
        s.videoResource = c.videoResource;
        current.vsyncPos = c.vsync;
        Handle h = make(s);
        const Quaternion q = object(h)->getQuaternionForEisAndHorizontal(0, previous, current, kNone, c.e0, c.e1, 0, 0);
        // 800 Hz has no history: list index i holds sample i + 40 of this frame.
        EXPECT_NEAR(zAngleDeg(q) / 0.5, c.expectDeg, 2e-4) << c.what;
    }
}

TEST(EisStabilization, ListChoiceByMode) {
    FrameMetaOfIMU previous, current;
    previous.currentFrame.attitude = ramp(500, 40);  // must not be used when the frame carries its own history
    current.prevFrame.attitude = ramp(0, 40);
    current.currentFrame.attitude = ramp(40, 33);
    current.nextFrame.attitude = ramp(73, 33);
    current.vsyncPos = 8;
    struct Case {
        int mode, resource, itd;
        double expect;
    };
    for (const Case c : {Case{0, 0, 0, 40.375}, Case{0, 0, 2000, 72.0}, Case{3, 0, 2000, 105.0},
                         Case{4, 0, 2000, 105.0}, Case{2, 1, 2000, 105.0}, Case{2, 0, 2000, 72.0}}) {
        ClipSetup s;
        s.sensorWidth = c.itd == 0 ? 1920 : 2880;
        s.ITDValue = c.itd;
        s.videoMode = c.mode;
        s.videoResource = c.resource;
        Handle h = make(s);
        const Quaternion q = object(h)->getQuaternionForEisAndHorizontal(0, previous, current, kNone, 0, 1, 0, 0);
        EXPECT_NEAR(zAngleDeg(q) / 0.5, c.expect, 2e-4) << c.mode << "/" << c.resource << "/" << c.itd;
    }
    // Only the next frame's samples: the history repeats the first of them instead of reading
    // past an empty list.
    FrameMetaOfIMU onlyNext;
    onlyNext.nextFrame.attitude = ramp(10, 5);
    ClipSetup s;
    s.videoMode = 3;
    Handle h = make(s);
    const Quaternion q = object(h)->getQuaternionForEisAndHorizontal(0, kNone, onlyNext, kNone, 0, 1, 0, 0);
    EXPECT_NEAR(zAngleDeg(q) / 0.5, 10.0, 1e-4);
}

TEST(EisStabilization, FrozenModeAndResultStorage) {
    const FrameMetaOfIMU a = constantFrame(axisAngle(0, 0, 1, deg(10)));
    const FrameMetaOfIMU b = constantFrame(axisAngle(0, 1, 0, deg(50)));
    ClipSetup s;
    s.videoMode = 4;
    Handle frozen = make(s);
    const auto first = toArray(EisGetMatrixForEisAndHorizontal(frozen.get(), 0, a, a, kNone, 0, 1, 0, 0));
    const auto second = toArray(EisGetMatrixForEisAndHorizontal(frozen.get(), 1, b, b, kNone, 0, 1, 0, 0));
    EXPECT_EQ(first, second);

    Handle plain = make(ClipSetup{});
    const double* p1 = EisGetMatrixForEisAndHorizontal(plain.get(), 0, a, a, kNone, 0, 1, 0, 0);
    const auto v1 = toArray(p1);
    const double* p2 = EisGetMatrixForEisAndHorizontal(plain.get(), 1, b, b, kNone, 0, 1, 0, 0);
    EXPECT_EQ(p1, p2);
    EXPECT_NE(v1, toArray(p2));
}

TEST(EisStabilization, DegenerateRatesStayFinite) {
    FrameMetaOfIMU f = constantFrame(axisAngle(0, 0, 1, deg(10)));
    for (int rate : {0, -5, 2000000}) {
        ClipSetup s;
        s.imuSamplingRate = rate;
        Handle h = make(s);
        const double* m = EisGetMatrixForEisAndHorizontal(h.get(), 0, f, f, kNone, 1, 30, 0, 0);
        for (int i = 0; i < 9; ++i) EXPECT_TRUE(std::isfinite(m[i])) << rate;
    }
}

// ---- heading ----------------------------------------------------------------------------------------

TEST(EisDirection, YawOnlyHeading) {
    Handle h = make(ClipSetup{});
    std::vector<Quaternion> list;
    expectMatrixNear({1, 0, 0, 0, 1, 0, 0, 0, 1}, EisGetMatrixForDirection(h.get(), 0, list, 0, 0, 1, 0, 0, 0, 0), 0);
    list = {{0, 0, 0, 1}};
    expectMatrixNear({1, 0, 0, 0, 1, 0, 0, 0, 1}, EisGetMatrixForDirection(h.get(), 0, list, 0, 0, 1, 0, 0, 0, 0),
                     1e-15);
    const double c = std::cos(3.1415), s = std::sin(3.1415);
    expectMatrixNear({c, -s, 0, s, c, 0, 0, 0, 1}, EisGetMatrixForDirection(h.get(), 0, list, 0, 0, 1, 0, 0, 0, 1),
                     1e-6);
    // A turn of 40 degrees about z: the heading matrix turns back by 40 degrees.
    list = {axisAngle(0, 0, 1, deg(40)), axisAngle(1, 0, 0, 1.0)};
    const double c4 = std::cos(deg(40)), s4 = std::sin(deg(40));
    expectMatrixNear({c4, s4, 0, -s4, c4, 0, 0, 0, 1}, EisGetMatrixForDirection(h.get(), 0, list, 0, 0, 1, 0, 0, 0, 0),
                     1e-6);
}

namespace {

struct LockInput {
    FrameMetaOfIMU frame;
    std::vector<Quaternion> front, back;
};

// A camera turned by `headingDeg` about the gimbal z axis, with `firsts` first attitudes per side.
LockInput lockInput(double headingDeg, int firsts) {
    LockInput in;
    const Quaternion q = axisAngle(0, 0, 1, deg(headingDeg));
    in.frame = constantFrame(q);
    in.front.assign(firsts, q);
    in.back.assign(firsts, q);
    return in;
}

const double* lock(const Handle& h, int frame, LockInput& in) {
    return EisGetMatrixForDirectionLock(h.get(), frame, in.frame, in.frame, kNone, 0, 1, 0, in.front, in.back, 0, 0, 0,
                                        0);
}

}  // namespace

TEST(EisDirection, LockFollowsTheHeadingWithSmoothing) {
    LockInput a = lockInput(10, 30), b = lockInput(30, 30);
    // The first call of an object is the target heading itself: a turn about z.
    Handle fresh = make(ClipSetup{});
    const auto targetA = toArray(lock(fresh, 7, a));
    EXPECT_NEAR(targetA[8], 1.0, 1e-12);
    EXPECT_NEAR(std::fabs(std::atan2(targetA[1], targetA[0])), deg(10), 1e-6);
    Handle freshB = make(ClipSetup{});
    const auto targetB = toArray(lock(freshB, 8, b));

    // Consecutive frames: slerp(target, previous, 0.9 * 0.95).
    Handle h = make(ClipSetup{});
    lock(h, 7, a);
    const auto smoothed = toArray(lock(h, 8, b));
    const float t = (1.0f - 1.0f / 10.0f) * 0.95f * 24.0f / 24.0f;
    double expect[9];
    quaternionToRotation(
        expect, quaternionSlerp(rotationToQuaternion(targetB.data()), rotationToQuaternion(targetA.data()), t));
    expectMatrixNear(toArray(expect), smoothed.data(), 1e-9);
    EXPECT_EQ(object(h)->lastLockFrameIndex(), 8);
    // The same frame again: nothing moves, whatever the input.
    LockInput c = lockInput(80, 30);
    expectMatrixNear(smoothed, lock(h, 8, c), 0);

    // A jump of ten frames or more takes the new target at once.
    Handle jump = make(ClipSetup{});
    lock(jump, 7, a);
    expectMatrixNear(targetB, lock(jump, 20, b), 1e-12);
    // Without first attitudes there is nothing to smooth over.
    LockInput a0 = lockInput(10, 0), b0 = lockInput(30, 0);
    Handle bare = make(ClipSetup{});
    lock(bare, 7, a0);
    expectMatrixNear(targetB, lock(bare, 8, b0), 1e-12);
}

TEST(EisDirection, LockHysteresisNearTheVertical) {
    // A roll of r about the gimbal x axis leaves n = |cos r|: 80 degrees is upright (n < 0.5),
    // 53.13 degrees gives n = 0.6, which keeps whichever state was there.
    auto rolled = [](double degrees) {
        LockInput in;
        in.frame = constantFrame(axisAngle(1, 0, 0, deg(degrees)));
        return in;
    };
    LockInput level = rolled(0), steep = rolled(80), middle = rolled(std::acos(0.6) * 180 / kPi);
    Handle h = make(ClipSetup{});
    lock(h, 1, level);
    EXPECT_FALSE(object(h)->lockUpright());
    lock(h, 2, middle);
    EXPECT_FALSE(object(h)->lockUpright());
    lock(h, 3, steep);
    EXPECT_TRUE(object(h)->lockUpright());
    lock(h, 4, middle);
    EXPECT_TRUE(object(h)->lockUpright());
    lock(h, 5, level);
    EXPECT_FALSE(object(h)->lockUpright());
}

// ---- subject-following view -------------------------------------------------------------------------

TEST(EisProtagonist, RepeatedFrameReturnsTheStoredMatrix) {
    Handle h = make(ClipSetup{});
    FrameMetaOfIMU f = constantFrame(axisAngle(0, 1, 0, deg(20)));
    std::vector<Quaternion> front(30, axisAngle(0, 1, 0, deg(20))), back = front;
    const double* p = EisGetMatrixForProtagonist(h.get(), 5, f, f, kNone, 0, 1, 0, front, back, 1.2f, 1.7f, 0.5f, 0);
    const auto first = toArray(p);
    FrameMetaOfIMU g = constantFrame(axisAngle(1, 0, 0, deg(60)));
    const auto eis = toArray(EisGetMatrixForEisAndHorizontal(h.get(), 6, g, g, kNone, 0, 1, 0, 0));
    const double* again =
        EisGetMatrixForProtagonist(h.get(), 5, g, g, kNone, 0, 1, 0, front, back, 1.2f, 1.7f, 0.5f, 0);
    EXPECT_EQ(p, again);
    EXPECT_EQ(first, toArray(again));
    EXPECT_EQ(eis, toArray(object(h)->eisMatrix()));
}

TEST(EisProtagonist, LiveViewShrinksItsAveragingWhenTheViewStrays) {
    ClipSetup s;
    s.videoResource = 2;
    const FrameMetaOfIMU f = constantFrame({0, 0, 0, 1});
    std::vector<Quaternion> wild(30, axisAngle(0.6, 0.8, 0, deg(150))), none;
    const float fov = static_cast<float>(deg(60));
    Handle strayed = make(s), own = make(s);
    const auto withWild =
        toArray(EisGetMatrixForProtagonist(strayed.get(), 0, f, f, kNone, 0, 1, 0, wild, wild, fov, 1.5f, 0.0f, 0));
    const auto plain =
        toArray(EisGetMatrixForProtagonist(own.get(), 0, f, f, kNone, 0, 1, 0, none, none, fov, 1.5f, 0.0f, 0));
    // The strength fell below 0.1 and the view took the camera's own direction.
    EXPECT_LT(object(strayed)->protagonistStrength(), 0.1f);
    expectMatrixNear(plain, withWild.data(), 1e-12);
    EXPECT_FLOAT_EQ(object(own)->protagonistStrength(), 0.3f);
    // A calm frame lets the strength grow back by 1 / 0.99.
    const float before = object(strayed)->protagonistStrength();
    EisGetMatrixForProtagonist(strayed.get(), 1, f, f, kNone, 0, 1, 0, none, none, fov, 1.5f, 0.0f, 0);
    EXPECT_FLOAT_EQ(object(strayed)->protagonistStrength(), before / 0.99f);
}

TEST(EisProtagonist, FootageAnchorsAndSteadyView) {
    struct Case {
        int mode;
        int expectI;
    };
    for (const Case c : {Case{1, 10}, Case{0, 15}}) {
        ClipSetup s;
        s.videoMode = c.mode;
        Handle h = make(s);
        const Quaternion q = axisAngle(0, 1, 0, deg(15));
        const FrameMetaOfIMU f = constantFrame(q);
        std::vector<Quaternion> front(30, q), back(30, q);
        const float fov = static_cast<float>(deg(50));
        auto call = [&](int frame) {
            return toArray(
                EisGetMatrixForProtagonist(h.get(), frame, f, f, kNone, 0, 1, 0, front, back, fov, 1.5f, 0.3f, 0));
        };
        const auto m100 = call(100);
        const int I = c.expectI;
        const auto& a = object(h)->anchorFrames();
        EXPECT_EQ(a[0], 100 - I);
        EXPECT_EQ(a[1], 100);
        EXPECT_EQ(a[2], 100 + I);
        EXPECT_EQ(a[3], 100 + 2 * I);
        EXPECT_EQ(a[4], 100 + 3 * I);
        EXPECT_FLOAT_EQ(object(h)->footageLimit(), 1.57075f);
        // Inside [a1, a2): the same anchors; a steady camera gives a steady view.
        const auto m103 = call(103);
        EXPECT_EQ(object(h)->anchorFrames()[1], 100);
        expectMatrixNear(m100, m103.data(), 1e-9);
        // The next segment shifts the anchors by one.
        call(100 + I);
        EXPECT_EQ(object(h)->anchorFrames()[0], 100);
        EXPECT_EQ(object(h)->anchorFrames()[1], 100 + I);
        EXPECT_EQ(object(h)->anchorFrames()[4], 100 + 4 * I);
        // Going back before a1 sets new anchors around the frame.
        call(95);
        EXPECT_EQ(object(h)->anchorFrames()[1], 95);
    }
    // A view that is wide at its corners gets the larger limit.
    Handle wide = make(ClipSetup{});
    const FrameMetaOfIMU f = constantFrame({0, 0, 0, 1});
    std::vector<Quaternion> none;
    EisGetMatrixForProtagonist(wide.get(), 0, f, f, kNone, 0, 1, 0, none, none, static_cast<float>(deg(90)), 1.5f, 0.8f,
                               0);
    EXPECT_FLOAT_EQ(object(wide)->footageLimit(), 2.6179166f);
}

TEST(EisProtagonist, FootageSurvivesDegenerateInput) {
    // A frame rate below 3 would space the anchors 0 frames apart, and a frame without its own
    // samples has no first attitude: both must still give a finite rotation.
    ClipSetup s;
    s.videoMode = 1;
    s.qzvFps = 2.0f;
    Handle h = make(s);
    FrameMetaOfIMU empty;
    std::vector<Quaternion> front(5, axisAngle(0, 1, 0, 0.2)), back(5, axisAngle(0, 1, 0, 0.4));
    for (int frame : {0, 1, 2, 7}) {
        const double* m = EisGetMatrixForProtagonist(h.get(), frame, empty, empty, kNone, 0, 1, 0, front, back,
                                                     static_cast<float>(deg(170)), 3.0f, 0.9f, 0);
        for (int i = 0; i < 9; ++i) ASSERT_TRUE(std::isfinite(m[i])) << frame;
    }
}
