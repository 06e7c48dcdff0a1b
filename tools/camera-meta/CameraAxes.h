// The axes of the synthetic camera as the stabilization library reads them, derived from the lens
// model (DualFisheyeModel.h) so that a change of the model carries over: each lens's mounting
// angles, and the IMU's axes, in which the camera's attitudes are written.
//
// - A lens is mounted by the lens rotation that takes a direction of the library's panorama grid
//   into the lens's image axes (image x, image y down, lens axis). The grid's axes are fixed by the
//   road (the library's grid and the renderer's panorama), whatever the lenses: grid direction
//   (x, y, z) is the camera's (-x, z, -y). So a lens whose image axes are the rows of A gets the
//   lens rotation A * kGridToCamera, given as the angles of Ry(yaw) * Rz(roll) * Rx(pitch).
// - The library ties the IMU's axes to the second lens: through its axis permutation, IMU x is
//   the lens axis, IMU y its image x and IMU z its image y, turned by the second lens's camera-IMU
//   quaternion. The body's IMU has x along that lens axis and its +z side on the camera's
//   underside (down when the camera stands level; the lens model's images show it on their top
//   edge), so the camera-IMU quaternion is the turn about IMU x that takes the one onto the other.
//   An attitude q (IMU body to world, active) is then the camera rotation S * act(q) * S^T of the
//   world (world = R * camera), S holding the IMU axes as columns.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>

#include "DualFisheyeModel.h"

namespace camerameta {

using Quat = std::array<float, 4>;  // w, x, y, z, as the metadata stores them

// A lens mounting as the stabilization library takes it, in degrees: its lens rotation is
// Ry(yaw) * Rz(roll) * Rx(pitch).
struct Mounting {
    double yawDeg = 0, pitchDeg = 0, rollDeg = 0;
};

namespace detail {

constexpr double kDeg = lens::kPi / 180.0;

inline lens::Mat3 transposed(const lens::Mat3& a) {
    lens::Mat3 r;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) r.m[i][j] = a.m[j][i];
    return r;
}

// The usual active matrix of a unit quaternion (w, x, y, z).
inline lens::Mat3 activeMatrix(const Quat& q) {
    const double n = std::sqrt(double(q[0]) * q[0] + double(q[1]) * q[1] + double(q[2]) * q[2] + double(q[3]) * q[3]);
    const double w = q[0] / n, x = q[1] / n, y = q[2] / n, z = q[3] / n;
    lens::Mat3 r;
    r.m[0][0] = 1 - 2 * (y * y + z * z);
    r.m[0][1] = 2 * (x * y - z * w);
    r.m[0][2] = 2 * (x * z + y * w);
    r.m[1][0] = 2 * (x * y + z * w);
    r.m[1][1] = 1 - 2 * (x * x + z * z);
    r.m[1][2] = 2 * (y * z - x * w);
    r.m[2][0] = 2 * (x * z - y * w);
    r.m[2][1] = 2 * (y * z + x * w);
    r.m[2][2] = 1 - 2 * (x * x + y * y);
    return r;
}

// Unit quaternion (w >= 0) of a rotation matrix.
inline Quat quaternionOf(const lens::Mat3& r) {
    const auto& m = r.m;
    double w, x, y, z;
    const double tr = m[0][0] + m[1][1] + m[2][2];
    if (tr > 0) {
        const double s = 2 * std::sqrt(1 + tr);
        w = s / 4, x = (m[2][1] - m[1][2]) / s, y = (m[0][2] - m[2][0]) / s, z = (m[1][0] - m[0][1]) / s;
    } else if (m[0][0] > m[1][1] && m[0][0] > m[2][2]) {
        const double s = 2 * std::sqrt(1 + m[0][0] - m[1][1] - m[2][2]);
        w = (m[2][1] - m[1][2]) / s, x = s / 4, y = (m[0][1] + m[1][0]) / s, z = (m[0][2] + m[2][0]) / s;
    } else if (m[1][1] > m[2][2]) {
        const double s = 2 * std::sqrt(1 + m[1][1] - m[0][0] - m[2][2]);
        w = (m[0][2] - m[2][0]) / s, x = (m[0][1] + m[1][0]) / s, y = s / 4, z = (m[1][2] + m[2][1]) / s;
    } else {
        const double s = 2 * std::sqrt(1 + m[2][2] - m[0][0] - m[1][1]);
        w = (m[1][0] - m[0][1]) / s, x = (m[0][2] + m[2][0]) / s, y = (m[1][2] + m[2][1]) / s, z = s / 4;
    }
    if (w < 0) w = -w, x = -x, y = -y, z = -z;
    return {float(w), float(x), float(y), float(z)};
}

// The library's panorama grid axes in camera axes (see above).
inline const lens::Mat3 kGridToCamera{{{-1, 0, 0}, {0, 0, 1}, {0, -1, 0}}};

// The library's permutation from IMU axes to the second lens's image axes: (image x, image y,
// axis) = (imu y, imu z, imu x).
inline const lens::Mat3 kImuToLens01{{{0, 1, 0}, {0, 0, 1}, {1, 0, 0}}};

// The camera's underside, the IMU's +z side, in camera axes: down when the camera stands level.
inline const lens::Vec3 kUnderside{0, -1, 0};

inline double roundedDeg(double rad) {
    // Whole millionths of a degree: keeps 90 as 90 through the float of the sample.
    const double d = std::round(rad / kDeg * 1e6) / 1e6;
    return d == 0 ? 0.0 : d;
}

}  // namespace detail

// Rows: the lens's image x, image y (down) and axis, in camera axes (the model's cameraToLens).
inline lens::Mat3 lensAxes(int lensIndex) {
    lens::Mat3 a;
    const lens::Vec3 basis[3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    for (int j = 0; j < 3; ++j) {
        double ix, iy, iz;
        lens::cameraToLens(lensIndex, basis[j], ix, iy, iz);
        a.m[0][j] = ix;
        a.m[1][j] = iy;
        a.m[2][j] = iz;
    }
    return a;
}

// The image axes of the frames a lens records: its image's, or with `turned` those of its image
// turned by 180 degrees about the lens axis (the flat-view modes' half frames).
inline lens::Mat3 frameAxes(int lensIndex, bool turned) {
    lens::Mat3 axes = lensAxes(lensIndex);
    if (turned)
        for (int row = 0; row < 2; ++row)
            for (double& v : axes.m[row]) v = -v;
    return axes;
}

// The mounting of lens 0 or 1 for its frames (see frameAxes).
inline Mounting lensMounting(int lensIndex, bool turned = false) {
    // R = Ry(yaw) Rz(roll) Rx(pitch): its middle row is (sin roll, cos roll cos pitch, -cos roll
    // sin pitch), its first column (cos yaw cos roll, sin roll, -sin yaw cos roll).
    const lens::Mat3 axes = frameAxes(lensIndex, turned);
    const lens::Mat3 r = lens::multiply(axes, detail::kGridToCamera);
    Mounting m;
    m.rollDeg = detail::roundedDeg(std::asin(std::clamp(r.m[1][0], -1.0, 1.0)));
    m.pitchDeg = detail::roundedDeg(std::atan2(-r.m[1][2], r.m[1][1]));
    m.yawDeg = detail::roundedDeg(std::atan2(-r.m[2][0], r.m[0][0]));
    return m;
}

// The camera-IMU quaternion of both lenses: the turn about the second lens's axis that takes the
// IMU axes the library ties to that lens's frames (see frameAxes) onto the body's.
inline Quat imuCameraQuaternion(bool turned = false) {
    const lens::Mat3 tied = lens::multiply(detail::transposed(frameAxes(1, turned)), detail::kImuToLens01);
    const lens::Vec3 u = lens::applyTransposed(tied, detail::kUnderside);  // (0, -sin t, cos t)
    const double t = std::atan2(-u.y, u.z);
    auto snapped = [](double v) { return float(std::round(v * 1e9) / 1e9); };  // 180 degrees: w exactly 0
    float w = snapped(std::cos(t / 2)), x = snapped(std::sin(t / 2));
    if (w < 0 || (w == 0 && x < 0)) w = -w, x = -x;  // one of the two quaternions of the turn
    w += 0.f;                                        // no negative zero
    return {w, x, 0.f, 0.f};
}

// Columns: the IMU's x, y and z axes in camera axes, for the camera-IMU quaternion of the second
// lens.
inline lens::Mat3 imuAxes(const Quat& camImu01 = imuCameraQuaternion()) {
    return lens::multiply(detail::transposed(lensAxes(1)),
                          lens::multiply(detail::kImuToLens01, detail::activeMatrix(camImu01)));
}

// The IMU attitude (IMU body to world, active) of a camera rotation (world = R * camera), and back.
inline Quat imuAttitude(const lens::Mat3& cameraRotation, const Quat& camImu01 = imuCameraQuaternion()) {
    const lens::Mat3 s = imuAxes(camImu01);
    return detail::quaternionOf(lens::multiply(detail::transposed(s), lens::multiply(cameraRotation, s)));
}

inline lens::Mat3 cameraRotationOfAttitude(const Quat& attitude, const Quat& camImu01 = imuCameraQuaternion()) {
    const lens::Mat3 s = imuAxes(camImu01);
    return lens::multiply(s, lens::multiply(detail::activeMatrix(attitude), detail::transposed(s)));
}

}  // namespace camerameta
