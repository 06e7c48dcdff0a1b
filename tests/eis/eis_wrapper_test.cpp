// The stabilization wrapper against the library it wraps: the same inputs through a second
// library object give the expected matrices after the axis change and the column-major layout,
// and the wrapper's lenses are the library's swapped.
#include <gtest/gtest.h>

#include <cmath>

#include "eis_records_test_support.h"
#include "render/eis/EisWrapper.h"

using namespace DARAREZEVARURADEVOV;
using namespace eistest;

namespace {

// A non-null stand-in for a GPU object the wrapper only holds.
template <class T>
std::shared_ptr<T> token(const std::shared_ptr<int>& owner) {
    return std::shared_ptr<T>(owner, reinterpret_cast<T*>(owner.get()));
}

struct Fixture {
    ClipSetup setup;
    EisArgs::InnateMeta innate;
    VideoInfo info;
    std::shared_ptr<EisWrapper> wrapper;
    Handle reference;  // a second library object fed the same inputs

    explicit Fixture(const ClipSetup& s) : setup(s), innate(innateOf(s)), info(infoOf(s)) {
        wrapper = EisWrapper::initWithDevice(nullptr, nullptr, &innate, &info, 0, s.lensType, "/nowhere");
        reference = make(s);
    }
};

// Row-major double 3x3 -> the expected renderer matrix X * M * X^T, X rows (0,1,0), (0,0,-1), (1,0,0).
std::array<double, 9> toRender(const std::array<double, 9>& m) {
    const std::array<double, 9> X{0, 1, 0, 0, 0, -1, 1, 0, 0};
    return mul(X, mul(m, transpose(X)));
}

// The upper-left 3x3 of a column-major 4x4 against row-major expectations; the rest is (0, 0, 0, 1).
void expectMatrix4(const std::array<double, 9>& expect, const GLKMatrix4& m, double tol) {
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(m.m[4 * c + r], expect[3 * r + c], tol) << r << "," << c;
    for (int i : {3, 7, 11, 12, 13, 14}) EXPECT_EQ(m.m[i], 0.0f) << i;
    EXPECT_EQ(m.m[15], 1.0f);
}

void expectMatrix3(const std::array<double, 9>& expect, const GLKMatrix3& m, double tol) {
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(m.m[3 * c + r], expect[3 * r + c], tol) << r << "," << c;
}

const std::array<double, 9> kIdentity{1, 0, 0, 0, 1, 0, 0, 0, 1};
const FrameMetaOfIMU kNone{};

}  // namespace

TEST(EisWrapper, CreationKeepsDeviceQueueAndRefusesWhatTheLibraryRefuses) {
    const ClipSetup s;
    EisArgs::InnateMeta innate = innateOf(s);
    const VideoInfo info = infoOf(s);
    auto owner = std::make_shared<int>(1);
    auto device = token<MTL::Device>(owner);
    auto queue = token<MTL::CommandQueue>(owner);
    auto w = EisWrapper::initWithDevice(device, queue, &innate, &info, 7, 0, "");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->device(), device);
    EXPECT_EQ(w->commandQueue(), queue);
    ASSERT_NE(w->getHandle(), nullptr);
    const std::string log = EisGetLog(w->getHandle());
    EXPECT_NE(log.find("productName ZORV 360, protoFileName zyq410.proto"), std::string::npos) << log;
    EXPECT_NE(log.find("reserved0 0 "), std::string::npos) << log;  // never a built-in calibration set
    expectMatrix4(kIdentity, w->directionMatrix(), 0);

    EXPECT_EQ(EisWrapper::initWithDevice(device, queue, nullptr, &info, 0, 0, ""), nullptr);
    EXPECT_EQ(EisWrapper::initWithDevice(device, queue, &innate, nullptr, 0, 0, ""), nullptr);
    innate.wGridForPano = 0;  // an all-zero calibration cannot be meshed
    EXPECT_EQ(EisWrapper::initWithDevice(device, queue, &innate, &info, 0, 0, ""), nullptr);
    EXPECT_EQ(EisWrapper::QuaternionToNSString({0, 0, 0.5, 1}), "(x=0.000000, y=0.000000, z=0.500000, w=1.000000)");
}

TEST(EisWrapper, IdentityInputsGiveIdentityMatrices) {
    Fixture f{ClipSetup{}};
    ASSERT_NE(f.wrapper, nullptr);
    // Without a frame set, the missing IMU records read as empty ones (no attitudes).
    expectMatrix4(kIdentity, f.wrapper->getMatrixForEisAndHorizontal(), 1e-7);
    expectMatrix3(kIdentity, f.wrapper->getMatrixForCylinderEisAndHorizontal(), 1e-7);  // K * K
    std::vector<float> mesh(f.setup.wGridForPano * f.setup.hGridForPano * 2);
    EXPECT_EQ(f.wrapper->EisGetCpuMeshForPanoAndRollingShutterCalibrationCamera00(mesh.data()), 0);
}

TEST(EisWrapper, HeadingThenStabilizationInRendererAxes) {
    ClipSetup s;
    s.extrinsic01.yaw = 12.0;
    Fixture f{s};
    ASSERT_NE(f.wrapper, nullptr);
    // C: a heading about the library's z axis, from the first-frame record.
    EisArgs::FrameMeta first;
    first.physicalQuaternions = {axisAngle(0, 0, 1, deg(35))};
    f.wrapper->getMatrixWithFrameMeta(first);
    std::vector<Quaternion> list = first.physicalQuaternions;
    const auto C = toArray(EisGetMatrixForDirection(f.reference.get(), 0, list, 0, 0, 1, 0, 0, 0, 0));
    // With the identity stabilization the view is X * C * X^T.
    expectMatrix4(toRender(C), f.wrapper->getMatrixForEisAndHorizontal(), 1e-6);

    // A held attitude: X * (C * M) * X^T, and the cylinder's K * (C * M)^T * K.
    const FrameMetaOfIMU held = constantFrame(axisAngle(0.6, 0, 0.8, deg(23)));
    EisFrameMeta frame;
    frame.frameIndex = 4;
    frame.imuFront = &held;
    frame.imuCurrent = &held;
    frame.imuBack = &EmptyFrameMetaOfIMU;
    frame.exposureTimeEle0 = 1;
    frame.exposureTimeEle1 = 250;
    f.wrapper->setEisFrameMeta(&frame);
    const auto M = toArray(EisGetMatrixForEisAndHorizontal(f.reference.get(), 4, held, held, kNone, 1, 250, 0, 0));
    expectMatrix4(toRender(mul(C, M)), f.wrapper->getMatrixForEisAndHorizontal(), 1e-6);
    const std::array<double, 9> K{0, 0, -1, 0, 1, 0, -1, 0, 0};
    expectMatrix3(mul(K, mul(transpose(mul(C, M)), K)), f.wrapper->getMatrixForCylinderEisAndHorizontal(), 1e-6);

    // Resetting C leaves the stabilization alone.
    f.wrapper->getMatrixIdentity();
    expectMatrix4(toRender(M), f.wrapper->getMatrixForEisAndHorizontal(), 1e-6);

    // The heading can also come from the current-frame slot.
    f.wrapper->setFrameMetaCurrent(&first);
    f.wrapper->getMatrixForDirection();
    expectMatrix4(toRender(mul(C, M)), f.wrapper->getMatrixForEisAndHorizontal(), 1e-6);
}

TEST(EisWrapper, DirectionLockUsesTheFrameAndFirstAttitudes) {
    Fixture f{ClipSetup{}};
    const Quaternion q = axisAngle(0, 0, 1, deg(50));
    const FrameMetaOfIMU held = constantFrame(q);
    std::vector<Quaternion> firsts(30, q);
    EisFrameMeta frame;
    frame.frameIndex = 9;
    frame.imuFront = frame.imuCurrent = frame.imuBack = &held;
    frame.exposureTimeEle1 = 1;
    f.wrapper->setEisFrameMeta(&frame);
    f.wrapper->setEisFirstPhysicalQuaternionsFront(&firsts);
    f.wrapper->setEisFirstPhysicalQuaternionsBack(&firsts);
    f.wrapper->getMatrixForDirectionLock(0);
    const auto C = toArray(
        EisGetMatrixForDirectionLock(f.reference.get(), 9, held, held, held, 0, 1, 0, firsts, firsts, 0, 0, 0, 0));
    const GLKMatrix4& c = f.wrapper->directionMatrix();
    for (int r = 0; r < 3; ++r)
        for (int col = 0; col < 3; ++col) EXPECT_NEAR(c.m[4 * col + r], C[3 * r + col], 1e-7);
}

TEST(EisWrapper, SubjectFollowingViewConvertsTheFieldOfView) {
    ClipSetup s;
    s.videoMode = 1;
    Fixture f{s};
    const FrameMetaOfIMU held = constantFrame(axisAngle(0, 1, 0, deg(15)));
    std::vector<Quaternion> firsts(20, axisAngle(0, 1, 0, deg(15)));
    EisFrameMeta frame;
    frame.frameIndex = 2;
    frame.imuFront = frame.imuCurrent = frame.imuBack = &held;
    frame.exposureTimeEle1 = 1;
    f.wrapper->setEisFrameMeta(&frame);
    f.wrapper->setEisFirstPhysicalQuaternionsFront(&firsts);
    f.wrapper->setEisFirstPhysicalQuaternionsBack(&firsts);
    // A heading must not enter the subject-following view.
    EisArgs::FrameMeta first;
    first.physicalQuaternions = {axisAngle(0, 0, 1, deg(80))};
    f.wrapper->getMatrixWithFrameMeta(first);
    const GLKMatrix4 view = f.wrapper->getMatrixForProtagonistWithFov(90.0f, 16.0f / 9.0f, 0.5f, 0);
    // 90 degrees reaches the library as 1.5707964 radians; X only permutes and negates, so the
    // float results agree exactly.
    const auto M = toArray(EisGetMatrixForProtagonist(f.reference.get(), 2, held, held, held, 0, 1, 0, firsts, firsts,
                                                      1.5707964f, 16.0f / 9.0f, 0.5f, 0));
    const auto expect = toRender(M);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) EXPECT_EQ(view.m[4 * c + r], static_cast<float>(expect[3 * r + c])) << r << c;

    // The fixed-parameter form: 1.3293781 radians, ratio 0.75, eyez 0.81, on the next frame.
    frame.frameIndex = 3;
    f.wrapper->setEisFrameMeta(&frame);
    const GLKMatrix4 fixedView = f.wrapper->getMatrixForProtagonist();
    const auto F = toRender(toArray(EisGetMatrixForProtagonist(f.reference.get(), 3, held, held, held, 0, 1, 0, firsts,
                                                               firsts, 1.3293781f, 0.75f, 0.81f, 0)));
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) EXPECT_EQ(fixedView.m[4 * c + r], static_cast<float>(F[3 * r + c])) << r << c;
}

TEST(EisWrapper, LensesAreSwapped) {
    ClipSetup s;
    s.extrinsic01.yaw = 180.0;  // two back-to-back lenses
    Fixture f{s};
    const size_t n = s.wGridForPano * s.hGridForPano * 2;
    std::vector<float> w00(n), w01(n), l00(n), l01(n);
    EXPECT_EQ(f.wrapper->EisGetCpuMeshForPanoCamera00(w00.data()), 0);
    EXPECT_EQ(f.wrapper->EisGetCpuMeshForPanoCamera01(w01.data()), 0);
    EisGetCpuMeshForPanoCamera00(f.reference.get(), l00.data(), 0, SensorTemperatureEmpty);
    EisGetCpuMeshForPanoCamera01(f.reference.get(), l01.data(), 0, SensorTemperatureEmpty);
    EXPECT_EQ(w00, l01);
    EXPECT_EQ(w01, l00);
    EXPECT_NE(w00, w01);
    const float* kept = f.wrapper->EisGetCpuMeshForPanoCamera00_ptr();
    EXPECT_EQ(std::vector<float>(kept, kept + n), l01);

    // Rolling-shutter meshes take the temperature of the library camera they ask for.
    const SensorTemperature t0{true, 70.0f}, t1{true, 55.0f};
    FrameMetaOfIMU prev, cur;
    for (int i = 0; i < 33; ++i) {
        prev.currentFrame.attitude.push_back(axisAngle(0, 0, 1, deg(0.3 * i)));
        cur.currentFrame.attitude.push_back(axisAngle(0, 0, 1, deg(0.3 * (33 + i))));
    }
    EisFrameMeta frame;
    frame.frameIndex = 0;
    frame.imuFront = &prev;
    frame.imuCurrent = &cur;
    frame.imuBack = &EmptyFrameMetaOfIMU;
    frame.sensorTemperature0 = &t0;
    frame.sensorTemperature1 = &t1;
    frame.exposureTimeEle0 = 1;
    frame.exposureTimeEle1 = 500;
    f.wrapper->setEisFrameMeta(&frame);
    f.wrapper->setDeRollingLevel(0);
    EXPECT_EQ(f.wrapper->EisGetCpuMeshForPanoAndRollingShutterCalibrationCamera00(w00.data()), 0);
    EXPECT_EQ(f.wrapper->EisGetCpuMeshForPanoAndRollingShutterCalibrationCamera01(w01.data()), 0);
    EisGetCpuMeshForPanoAndRollingShutterCalibrationCamera01(f.reference.get(), l01.data(), 0, prev, cur, kNone, 1, 500,
                                                             0, DeRollingLevelThreePasses, t1, 0);
    EisGetCpuMeshForPanoAndRollingShutterCalibrationCamera00(f.reference.get(), l00.data(), 0, prev, cur, kNone, 1, 500,
                                                             0, DeRollingLevelThreePasses, t0, 0);
    EXPECT_EQ(w00, l01);
    EXPECT_EQ(w01, l00);
}
