// Shared helpers of the stabilization tests: a clip set-up with sensible defaults that a test
// changes field by field, an owning handle, attitude builders and an independent rotation
// reference (the usual active matrix of a quaternion, by Rodrigues' formula).
#pragma once

#include <array>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "CameraAxes.h"
#include "Eis.h"
#include "EisApi.h"

namespace eistest {

using namespace DARAREZEVARURADEVOV;

constexpr double kPi = 3.14159265358979323846;

inline double deg(double d) { return d * kPi / 180.0; }

// Everything EisInit takes, with defaults: 1000 Hz IMU, a 2880 x 2880 sensor (keeps ITD and the
// normal layout), identity lens mountings and camera-IMU quaternions, the equidistant fisheye
// (model 8, no distortion) on a 3841 x 3841 calibration image, a 65 x 33 grid.
struct ClipSetup {
    std::string productName = "ZORV 360";
    std::string protoFileName = "zyq410.proto";
    int videoResource = 0;
    int videoMode = 0;
    float qzvFps = 30.0f;
    int dbpa = 0;
    Intrinsic intrinsic00;
    Intrinsic intrinsic01;
    Extrinsic extrinsic00;
    Extrinsic extrinsic01;
    int64_t readOutTime = 30000;
    int imuSamplingRate = 1000;
    double sensorFrameRate = 30.0;
    int ITDValue = 267;
    int LROValue = 0;
    int sensorWidth = 2880;
    int sensorHeight = 2880;
    int wGridForPano = 65;
    int hGridForPano = 33;
    int wCalibration = 3841;
    int hCalibration = 3841;
    int lensType = 0;
    int camLensType = 8;
    int extrinsicType = 0;
    int reserved0 = 0;

    ClipSetup() {
        for (Intrinsic* in : {&intrinsic00, &intrinsic01}) {
            in->fx = in->fy = 1920.0 / (1.0843333 * kPi / 2.0);  // equidistant: image circle at 97.6 degrees
            in->cx = in->cy = 1920.0;
            in->k = {0, 0, 0, 0, 0};
            in->p = {0, 0};
            in->temperature = 40.0f;
        }
        for (Extrinsic* ex : {&extrinsic00, &extrinsic01}) {
            ex->camImuExtriQ = {0, 0, 0, 1};
            ex->camExtriQ = {0, 0, 0, 1};
        }
    }
};

// Both lens images turned by 180 degrees about their axes, the camera body and its IMU left in
// place: each mounting's roll turns by 180 degrees, and so does the camera-IMU quaternion, about
// the library camera's x axis, because the library ties the IMU axes to the lens image's axes
// through its axis permutation A (below): with R01' R01^-1 = Rz(180) for the mounting,
// A^-1 Rz(180) A = Rx(180). Turning twice gives the first calibration back.
inline void turnLensImages(ClipSetup& clip) {
    for (Extrinsic* ex : {&clip.extrinsic00, &clip.extrinsic01}) {
        ex->roll = ex->roll >= 0 ? ex->roll - 180 : ex->roll + 180;
        const Quaternion q = ex->camImuExtriQ;  // q * (1, 0, 0, 0): then 180 degrees about x
        ex->camImuExtriQ = {q.w, q.z, -q.y, -q.x};
    }
}

// The synthetic camera of our recordings (tools/lens/DualFisheyeModel.h: lens 0 along world +z,
// lens 1 along -z, equidistant, each image upside down when the camera stands level) as the
// library mounts it, on the road's 240 x 120 grid: the mountings and the camera-IMU quaternions
// come from the lens model (tools/camera-meta/CameraAxes.h), as make-clip's camera metadata
// carries them. On paper, from upright images: library camera 00 (the first stream's lens) yaw
// 180, pitch 90; camera 01 (the second stream's) yaw 180, pitch -90, roll 180; with the camera-IMU
// quaternion the identity, the axis permutation A (rows (0, 1, 0), (0, 0, 1), (1, 0, 0)) takes IMU
// axes to camera 01's axes (image x, image y, lens axis), cam = (imu.y, imu.z, imu.x); so IMU x is
// the second lens's axis (world -z, back), IMU y its upright image x (world -x, left), IMU z its
// upright image y (world -y, down). The IMU axes are (back, left, down), z the vertical of heading
// and direction lock, and with these mountings B * RotX90 * Rot01^-1 * A is the identity: the
// library's rotations act in IMU axes. The model's images are those turned (turnLensImages): roll
// 180 and 0, the camera-IMU quaternions 180 degrees about x; the IMU axes stay (back, left, down),
// and the top edge of each image shows the IMU's +z side.
inline ClipSetup syntheticCamera() {
    ClipSetup clip;
    clip.wGridForPano = 240;
    clip.hGridForPano = 120;
    const camerameta::Quat q = camerameta::imuCameraQuaternion();  // w, x, y, z
    for (int lens : {0, 1}) {
        const camerameta::Mounting m = camerameta::lensMounting(lens);
        Extrinsic& e = lens == 0 ? clip.extrinsic00 : clip.extrinsic01;
        e.yaw = m.yawDeg;
        e.pitch = m.pitchDeg;
        e.roll = m.rollDeg;
        e.camImuExtriQ = {q[1], q[2], q[3], q[0]};
    }
    return clip;
}

struct Releaser {
    void operator()(void* h) const { EisRelease(h); }
};
using Handle = std::unique_ptr<void, Releaser>;

inline int init(const ClipSetup& s, void** out) {
    return EisInit(out, s.productName, s.protoFileName, static_cast<VideoResource>(s.videoResource),
                   static_cast<VideoMode>(s.videoMode), s.qzvFps, s.dbpa, s.intrinsic00, s.intrinsic01, s.extrinsic00,
                   s.extrinsic01, s.readOutTime, s.imuSamplingRate, s.sensorFrameRate, s.ITDValue, s.LROValue,
                   s.sensorWidth, s.sensorHeight, s.wGridForPano, s.hGridForPano, s.wCalibration, s.hCalibration,
                   static_cast<LensType>(s.lensType), "", static_cast<CamLensType>(s.camLensType),
                   static_cast<ExtrinsicType>(s.extrinsicType), s.reserved0);
}

inline Handle make(const ClipSetup& s) {
    void* h = nullptr;
    init(s, &h);
    return Handle(h);
}

inline Eis* object(const Handle& h) { return static_cast<Eis*>(h.get()); }

// Active quaternion of a turn by `angle` radians about the unit axis (ax, ay, az).
inline Quaternion axisAngle(double ax, double ay, double az, double angle) {
    const double s = std::sin(angle / 2);
    return {ax * s, ay * s, az * s, std::cos(angle / 2)};
}

// The usual active rotation matrix of a unit quaternion, row-major.
inline std::array<double, 9> activeMatrix(const Quaternion& q) {
    const double n = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
    const double x = q.x / n, y = q.y / n, z = q.z / n, w = q.w / n;
    const double angle = 2 * std::atan2(std::sqrt(x * x + y * y + z * z), w);
    const double s = std::sqrt(x * x + y * y + z * z);
    std::array<double, 9> r{1, 0, 0, 0, 1, 0, 0, 0, 1};
    if (s == 0) return r;
    const double ux = x / s, uy = y / s, uz = z / s, c = std::cos(angle), si = std::sin(angle), k = 1 - c;
    r = {c + ux * ux * k,       ux * uy * k - uz * si, ux * uz * k + uy * si, uy * ux * k + uz * si, c + uy * uy * k,
         uy * uz * k - ux * si, uz * ux * k - uy * si, uz * uy * k + ux * si, c + uz * uz * k};
    return r;
}

inline std::array<double, 9> mul(const std::array<double, 9>& a, const std::array<double, 9>& b) {
    std::array<double, 9> r{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 3; ++k) r[3 * i + j] += a[3 * i + k] * b[3 * k + j];
    return r;
}

inline std::array<double, 9> transpose(const std::array<double, 9>& a) {
    return {a[0], a[3], a[6], a[1], a[4], a[7], a[2], a[5], a[8]};
}

inline std::array<double, 9> toArray(const double* m) { return {m[0], m[1], m[2], m[3], m[4], m[5], m[6], m[7], m[8]}; }

// Angle of the rotation between two unit quaternions (sign-insensitive).
inline double angleBetween(const Quaternion& a, const Quaternion& b) {
    const double d = std::fabs(a.x * b.x + a.y * b.y + a.z * b.z + a.w * b.w);
    return 2 * std::acos(std::fmin(1.0, d));
}

// A frame record whose own block holds `n` copies of q.
inline FrameMetaOfIMU constantFrame(const Quaternion& q, int n = 33, int vsyncPos = 8) {
    FrameMetaOfIMU f;
    f.currentFrame.attitude.assign(n, q);
    f.vsyncPos = vsyncPos;
    return f;
}

}  // namespace eistest
