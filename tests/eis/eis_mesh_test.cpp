// Lens meshes of the stabilization object: the synthetic equidistant lens pair as a known truth,
// the pinhole case of the unified model, the row ranges of the two cameras, the temperature
// correction, the protective-lens angle tables and the rolling-shutter meshes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "DualFisheyeModel.h"
#include "eis_test_support.h"

using namespace DARAREZEVARURADEVOV;
using namespace eistest;

namespace {

const FrameMetaOfIMU kNone{};

struct Mesh {
    int w = 0, h = 0;
    std::vector<float> uv;
    float u(int row, int col) const { return uv[2 * (row * w + col)]; }
    float v(int row, int col) const { return uv[2 * (row * w + col) + 1]; }
};

Mesh plain(const Handle& h, const ClipSetup& s, int camera, int frame = 0,
           SensorTemperature t = SensorTemperatureEmpty) {
    Mesh m{s.wGridForPano, s.hGridForPano, std::vector<float>(s.wGridForPano * s.hGridForPano * 2, -1.0f)};
    const int r = camera == 0 ? EisGetCpuMeshForPanoCamera00(h.get(), m.uv.data(), frame, t)
                              : EisGetCpuMeshForPanoCamera01(h.get(), m.uv.data(), frame, t);
    EXPECT_EQ(r, 0);
    return m;
}

Mesh rolling(const Handle& h, const ClipSetup& s, int camera, const FrameMetaOfIMU& prev, const FrameMetaOfIMU& cur,
             int level, int frame = 3) {
    Mesh m{s.wGridForPano, s.hGridForPano, std::vector<float>(s.wGridForPano * s.hGridForPano * 2, -1.0f)};
    const auto lvl = static_cast<DeRollingLevel>(level);
    const int r = camera == 0
                      ? EisGetCpuMeshForPanoAndRollingShutterCalibrationCamera00(
                            h.get(), m.uv.data(), frame, prev, cur, kNone, 1, 120, 0, lvl, SensorTemperatureEmpty, 0)
                      : EisGetCpuMeshForPanoAndRollingShutterCalibrationCamera01(
                            h.get(), m.uv.data(), frame, prev, cur, kNone, 1, 120, 0, lvl, SensorTemperatureEmpty, 0);
    EXPECT_EQ(r, 0);
    return m;
}

// Direction of a grid node in the panorama frame of the meshes (y down).
lens::Vec3 nodeDirection(const ClipSetup& s, int row, int col) {
    const double a = static_cast<double>(row) / (s.hGridForPano - 1) * kPi - kPi / 2;
    const double b = static_cast<double>(col) / (s.wGridForPano - 1) * 2 * kPi - kPi;
    return {std::sin(b) * std::cos(a), std::sin(a), std::cos(b) * std::cos(a)};
}

int rowsOf00(const ClipSetup& s) { return static_cast<int>(s.hGridForPano * 0.65); }
int firstRowOf01(const ClipSetup& s) { return static_cast<int>(s.hGridForPano * 0.35); }

// Every node of rows [rowStart, rowEnd) inside the lens's image circle lands where the synthetic
// lens model puts that direction (lens 0 along +z, lens 1 along -z; world y up = -mesh y).
void expectSyntheticLens(const Mesh& m, const ClipSetup& s, int lensIndex, int rowStart, int rowEnd, double tol) {
    int compared = 0;
    for (int row = rowStart; row < rowEnd; ++row)
        for (int col = 0; col < m.w; ++col) {
            const lens::Vec3 d = nodeDirection(s, row, col);
            double px, py;
            if (!lens::rayToPixel(lensIndex, {d.x, -d.y, d.z}, 3840, px, py)) continue;
            EXPECT_NEAR(m.u(row, col), px / 3840.0, tol) << row << "," << col;
            EXPECT_NEAR(m.v(row, col), py / 3840.0, tol) << row << "," << col;
            ++compared;
        }
    EXPECT_GT(compared, 100);
}

void expectRowsZero(const Mesh& m, int rowStart, int rowEnd) {
    for (int row = rowStart; row < rowEnd; ++row)
        for (int col = 0; col < m.w; ++col) {
            ASSERT_EQ(m.u(row, col), 0.0f) << row << "," << col;
            ASSERT_EQ(m.v(row, col), 0.0f) << row << "," << col;
        }
}

void expectRowsNear(const Mesh& a, const Mesh& b, int rowStart, int rowEnd, double tol) {
    for (int row = rowStart; row < rowEnd; ++row)
        for (int col = 0; col < a.w; ++col) {
            ASSERT_NEAR(a.u(row, col), b.u(row, col), tol) << row << "," << col;
            ASSERT_NEAR(a.v(row, col), b.v(row, col), tol) << row << "," << col;
        }
}

ClipSetup syntheticPair() {
    ClipSetup s;
    s.extrinsic01.yaw = 180.0;  // camera 01 looks along -z
    turnLensImages(s);          // the model's images stand upside down
    return s;
}

}  // namespace

TEST(EisMesh, SyntheticEquidistantLensPair) {
    const ClipSetup s = syntheticPair();
    Handle h = make(s);
    const Mesh m00 = plain(h, s, 0), m01 = plain(h, s, 1);
    expectSyntheticLens(m00, s, 0, 0, rowsOf00(s), 2e-6);
    expectRowsZero(m00, rowsOf00(s), s.hGridForPano);
    expectSyntheticLens(m01, s, 1, firstRowOf01(s), s.hGridForPano, 2e-6);
    expectRowsZero(m01, 0, firstRowOf01(s));
}

TEST(EisMesh, LensesAlongTheMeshFrameAxisCoverTheirImageCircles) {
    // The library's own layout: camera 00 looks along -y of the mesh frame (the upper rows),
    // camera 01 along +y (the lower rows). Every node within the image circle of a camera lies in
    // that camera's rows, at the equidistant radius theta / thetaMax * 0.5 from the centre.
    ClipSetup s;
    s.extrinsic00.pitch = -90.0;
    s.extrinsic01.pitch = 90.0;
    Handle h = make(s);
    const Mesh m00 = plain(h, s, 0), m01 = plain(h, s, 1);
    int covered = 0;
    for (int row = 0; row < s.hGridForPano; ++row)
        for (int col = 0; col < s.wGridForPano; ++col) {
            const lens::Vec3 d = nodeDirection(s, row, col);
            const double theta00 = std::acos(std::clamp(-d.y, -1.0, 1.0));
            const double theta01 = kPi - theta00;
            EXPECT_LE(std::min(theta00, theta01), lens::kThetaMaxRad);
            if (theta00 <= lens::kThetaMaxRad) {
                ASSERT_LT(row, rowsOf00(s));
                EXPECT_NEAR(std::hypot(m00.u(row, col) - 0.5, m00.v(row, col) - 0.5),
                            theta00 / lens::kThetaMaxRad * 0.5, 2e-6)
                    << row << "," << col;
                ++covered;
            }
            if (theta01 <= lens::kThetaMaxRad) {
                ASSERT_GE(row, firstRowOf01(s));
                EXPECT_NEAR(std::hypot(m01.u(row, col) - 0.5, m01.v(row, col) - 0.5),
                            theta01 / lens::kThetaMaxRad * 0.5, 2e-6)
                    << row << "," << col;
                ++covered;
            }
        }
    EXPECT_GT(covered, s.wGridForPano * s.hGridForPano);  // the overlap band is seen by both
}

TEST(EisMesh, UnifiedModelPinholeCase) {
    ClipSetup s;
    s.camLensType = 5;
    for (Intrinsic* in : {&s.intrinsic00, &s.intrinsic01}) {
        in->fx = in->fy = 1000.0;
        in->k = {0};
        in->xi = 0.0;
        in->s = 0.0;
    }
    Handle h = make(s);
    const Mesh m = plain(h, s, 0);
    const int midRow = (s.hGridForPano - 1) / 2, midCol = (s.wGridForPano - 1) / 2;
    EXPECT_FLOAT_EQ(m.u(midRow, midCol), 0.5f);
    EXPECT_FLOAT_EQ(m.v(midRow, midCol), 0.5f);
    for (int row = 0; row < rowsOf00(s); ++row)
        for (int col = 0; col < m.w; ++col) {
            const lens::Vec3 d = nodeDirection(s, row, col);
            if (d.z <= 1e-6) {
                // Directions behind the projection centre stay at (0, 0).
                if (d.z < -1e-6) {
                    EXPECT_EQ(m.u(row, col), 0.0f) << row << "," << col;
                }
                continue;
            }
            EXPECT_NEAR(m.u(row, col), (1000.0 * d.x / d.z + 1920.0) / 3840.0, 2e-6 * (1 + std::fabs(d.x / d.z)));
            EXPECT_NEAR(m.v(row, col), (1000.0 * d.y / d.z + 1920.0) / 3840.0, 2e-6 * (1 + std::fabs(d.y / d.z)));
        }
}

TEST(EisMesh, TemperatureScalesTheFocalLength) {
    const ClipSetup s;
    Handle h = make(s);
    const Mesh base = plain(h, s, 0);
    const Mesh warm = plain(h, s, 0, 0, {true, 70.0f});  // 30 degrees above calibration
    const int row = 10, col = 20;
    EXPECT_NEAR((warm.u(row, col) - 0.5) / (base.u(row, col) - 0.5), 1.0015, 1e-5);
    EXPECT_NEAR((warm.v(row, col) - 0.5) / (base.v(row, col) - 0.5), 1.0015, 1e-5);
    // Implausible or invalid readings fall back to the calibration temperature.
    EXPECT_EQ(plain(h, s, 0, 0, {true, -150.0f}).uv, base.uv);
    EXPECT_EQ(plain(h, s, 0, 0, {false, 70.0f}).uv, base.uv);
    // A schema without trustworthy temperatures ignores them.
    ClipSetup noTemps;
    noTemps.protoFileName = "qpxn_KR615.proto";
    Handle n = make(noTemps);
    EXPECT_EQ(plain(n, noTemps, 0, 0, {true, 70.0f}).uv, plain(n, noTemps, 0).uv);
}

TEST(EisMesh, TemperatureIsSmoothedNearTheLockedFrame) {
    const ClipSetup s;
    Handle h = make(s);
    std::vector<Quaternion> none;
    const FrameMetaOfIMU f{};
    EisGetMatrixForDirectionLock(h.get(), 5, f, f, f, 0, 1, 0, none, none, 0, 0, 0, 0);
    const Mesh smoothed = plain(h, s, 0, 5, {true, 50.0f});
    EXPECT_FLOAT_EQ(object(h)->lastTemperature00(), 48.0f);  // 0.8 * 50 + 0.2 * 40
    Handle ref = make(s);
    EXPECT_EQ(smoothed.uv, plain(ref, s, 0, 0, {true, 48.0f}).uv);
    // More than 29 frames from the lock: the reading as it is.
    plain(h, s, 0, 40, {true, 50.0f});
    EXPECT_FLOAT_EQ(object(h)->lastTemperature00(), 50.0f);
}

TEST(EisMesh, ObjectKeptMeshIsComputedOnce) {
    const ClipSetup s;
    Handle h = make(s);
    const float* first = EisGetCpuMeshForPanoCamera01(h.get(), 0, SensorTemperatureEmpty);
    const std::vector<float> copy(first, first + s.wGridForPano * s.hGridForPano * 2);
    const float* second = EisGetCpuMeshForPanoCamera01(h.get(), 9, {true, 90.0f});
    EXPECT_EQ(first, second);
    EXPECT_EQ(copy, std::vector<float>(second, second + copy.size()));
    EXPECT_EQ(copy, plain(h, s, 1).uv);
}

TEST(EisMesh, ProtectiveLensTablesRemapThePolarAngle) {
    // Camera 00 turned to look along -y, the axis of its angle table. Row 8 of 33 lies 45 degrees
    // from that axis; the equidistant model puts it at a radius proportional to the remapped angle.
    struct Case {
        int lensType;
        double remappedDeg;
    };
    for (const Case c : {Case{0, 45.0}, Case{1, 45.611736}, Case{2, 45.271862}, Case{3, 45.966869}}) {
        ClipSetup s;
        s.lensType = c.lensType;
        s.extrinsic00.pitch = -90.0;
        Handle h = make(s);
        const Mesh m = plain(h, s, 0);
        const double f = s.intrinsic00.fx;
        for (int col : {3, 20, 40}) {
            const double radius = std::hypot(m.u(8, col) - 0.5, m.v(8, col) - 0.5) * 3840.0;
            EXPECT_NEAR(radius / f, deg(c.remappedDeg), 2e-5) << c.lensType << " col " << col;
        }
    }
    // Lens types without a table do no remapping.
    ClipSetup s;
    s.lensType = 9;
    s.extrinsic00.pitch = -90.0;
    Handle h = make(s);
    const Mesh m = plain(h, s, 0);
    EXPECT_NEAR(std::hypot(m.u(8, 3) - 0.5, m.v(8, 3) - 0.5) * 3840.0 / s.intrinsic00.fx, deg(45), 2e-5);
}

// ---- rolling shutter ----------------------------------------------------------------------------

TEST(EisRollingShutter, StillImuGivesThePlainMesh) {
    const ClipSetup s = syntheticPair();
    const FrameMetaOfIMU still = constantFrame(axisAngle(0.3, 0.4, 0.866, deg(25)));
    for (const FrameMetaOfIMU* input : {&still, &kNone}) {
        Handle h = make(s);
        const Mesh p00 = plain(h, s, 0), p01 = plain(h, s, 1);
        const Mesh r00 = rolling(h, s, 0, *input, *input, 0), r01 = rolling(h, s, 1, *input, *input, 1);
        expectRowsNear(r00, p00, 0, rowsOf00(s), 2e-6);
        expectRowsNear(r01, p01, firstRowOf01(s), s.hGridForPano, 2e-6);
        // Outside its rows a camera keeps the uncorrected projection (the plain mesh has zeros).
        expectSyntheticLens(r00, s, 0, rowsOf00(s), s.hGridForPano, 2e-6);
        expectSyntheticLens(r01, s, 1, 0, firstRowOf01(s), 2e-6);
    }
}

TEST(EisRollingShutter, LevelsAndFrozenMode) {
    const ClipSetup s = syntheticPair();
    FrameMetaOfIMU prev, cur;
    for (int i = 0; i < 33; ++i) {
        prev.currentFrame.attitude.push_back(axisAngle(0, 0, 1, deg(0.2 * i)));
        cur.currentFrame.attitude.push_back(axisAngle(0, 0, 1, deg(0.2 * (33 + i))));
    }
    cur.vsyncPos = 8;
    ClipSetup moving = s;
    moving.LROValue = 10000;
    moving.sensorHeight = 1000;
    Handle h = make(moving);
    const float* kept = EisGetCpuMeshForPanoCamera00(h.get(), 0, SensorTemperatureEmpty);
    const Mesh off = rolling(h, moving, 0, prev, cur, 2);
    EXPECT_EQ(off.uv, std::vector<float>(kept, kept + off.uv.size()));
    rolling(h, moving, 0, prev, cur, 1);
    EXPECT_EQ(object(h)->refinePasses(), 1);
    const Mesh corrected = rolling(h, moving, 0, prev, cur, 0);
    EXPECT_EQ(object(h)->refinePasses(), 3);
    rolling(h, moving, 0, prev, cur, 3);
    EXPECT_EQ(object(h)->refinePasses(), 3);
    double largest = 0;
    for (size_t i = 0; i < corrected.uv.size(); ++i)
        largest = std::max(largest, static_cast<double>(std::fabs(corrected.uv[i] - off.uv[i])) *
                                        (i / 2 / moving.wGridForPano < static_cast<size_t>(rowsOf00(moving))));
    EXPECT_GT(largest, 1e-4);  // a turning camera is corrected

    ClipSetup frozen = moving;
    frozen.videoMode = 4;
    Handle f = make(frozen);
    const Mesh r = rolling(f, frozen, 0, prev, cur, 0);
    EXPECT_EQ(r.uv, plain(f, frozen, 0).uv);
}

TEST(EisRollingShutter, SliceRotationsFollowTheRowTimes) {
    // 10000 us of readout over the 1920 rows, a 1000 Hz IMU turning 0.5 degrees per sample:
    // slice s is (s - 240 - 959) / 1920 * 10 samples from the middle row.
    ClipSetup s = syntheticPair();
    s.LROValue = 10000;
    s.sensorHeight = 1000;
    s.ITDValue = 80;  // keeps every slice inside the attitude list despite the exposure shift
    FrameMetaOfIMU prev, cur;
    prev.currentFrame.attitude = {};
    for (int i = 0; i < 40; ++i) prev.currentFrame.attitude.push_back(axisAngle(0, 0, 1, deg(0.5 * i)));
    for (int i = 0; i < 33; ++i) cur.currentFrame.attitude.push_back(axisAngle(0, 0, 1, deg(0.5 * (40 + i))));
    cur.vsyncPos = 8;
    Handle h = make(s);
    rolling(h, s, 0, prev, cur, 0);
    const auto& q = object(h)->sliceQuaternions();
    ASSERT_EQ(q.size(), 2400u);
    for (int slice : {0, 240, 600, 1199, 1800, 2159, 2399}) {
        const double samples = (slice - 240.0 - 959.0) / 1920.0 * 10.0;
        EXPECT_NEAR(angleBetween(q[slice], q[1199]), deg(0.5 * std::fabs(samples)), 2e-6) << slice;
    }
}
