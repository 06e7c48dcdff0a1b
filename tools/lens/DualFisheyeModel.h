// The lens model of our synthetic camera recordings: two back-to-back equidistant fisheye lenses.
//
// Everything that renders, inverts or checks a synthetic picture uses these few functions, so the
// generator (make-clip), the remap/mask generator of the bundle resources and the tests agree to
// the last bit of the model:
//
//   World and panorama: x right, y up, z forward. Longitude lon in [-pi, pi), latitude lat in
//   [-pi/2, pi/2] is the direction (cos lat sin lon, sin lat, cos lat cos lon); the equirectangular
//   panorama puts it at u = 0.5 + lon / 2pi (left to right), v = 0.5 - lat / pi (top to bottom).
//   Lens 0 (the first stream) looks along +z; its image x runs along -x and its image y (down)
//   along +y. Lens 1 (the second stream) looks along -z; its image x runs along +x and its image
//   y along +y. So each lens image stands upside down when the camera stands level: its top edge
//   shows the camera's underside (the IMU's +z side), as the stabilization and flat-view
//   calibrations describe it. A direction at angle theta from the lens axis lands at radius
//   r = theta / thetaMax * (w / 2) from the image centre (w / 2, h / 2) of a w x w image, pixel
//   centres at +0.5; thetaMax = K * 90 degrees with K = 1.0843333 (a 195.2 degree field).
//   Outside the image circle the picture is black. A frame's camera rotation R maps camera axes
//   into the world: a lens ray d (camera space) sees the world direction R * d. The identity
//   renders the panorama as above.
//
// Pairs of small functions, one per direction (pixel -> ray, ray -> pixel with a visibility flag).
#pragma once

#include <cmath>

namespace lens {

constexpr double kPi = 3.14159265358979323846;
constexpr double kFovScale = 1.0843333;                 // K: image-circle edge at K x 90 degrees
constexpr double kThetaMaxRad = kFovScale * kPi / 2.0;  // 97.59 degrees

struct Vec3 {
    double x = 0, y = 0, z = 0;
};

// Row-major 3 x 3 rotation; apply(m, v) = m * v.
struct Mat3 {
    double m[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
};

inline Vec3 apply(const Mat3& r, const Vec3& v) {
    return {r.m[0][0] * v.x + r.m[0][1] * v.y + r.m[0][2] * v.z, r.m[1][0] * v.x + r.m[1][1] * v.y + r.m[1][2] * v.z,
            r.m[2][0] * v.x + r.m[2][1] * v.y + r.m[2][2] * v.z};
}

inline Vec3 applyTransposed(const Mat3& r, const Vec3& v) {
    return {r.m[0][0] * v.x + r.m[1][0] * v.y + r.m[2][0] * v.z, r.m[0][1] * v.x + r.m[1][1] * v.y + r.m[2][1] * v.z,
            r.m[0][2] * v.x + r.m[1][2] * v.y + r.m[2][2] * v.z};
}

inline Mat3 multiply(const Mat3& a, const Mat3& b) {
    Mat3 r;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) r.m[i][j] = a.m[i][0] * b.m[0][j] + a.m[i][1] * b.m[1][j] + a.m[i][2] * b.m[2][j];
    return r;
}

// Rotation by yaw about +y, then pitch about +x, then roll about +z (angles in radians):
// R = Ry(yaw) * Rx(pitch) * Rz(roll).
inline Mat3 rotationYawPitchRoll(double yawRad, double pitchRad, double rollRad) {
    const double cy = std::cos(yawRad), sy = std::sin(yawRad);
    const double cp = std::cos(pitchRad), sp = std::sin(pitchRad);
    const double cr = std::cos(rollRad), sr = std::sin(rollRad);
    Mat3 ry, rx, rz;
    ry.m[0][0] = cy;
    ry.m[0][2] = sy;
    ry.m[2][0] = -sy;
    ry.m[2][2] = cy;
    rx.m[1][1] = cp;
    rx.m[1][2] = -sp;
    rx.m[2][1] = sp;
    rx.m[2][2] = cp;
    rz.m[0][0] = cr;
    rz.m[0][1] = -sr;
    rz.m[1][0] = sr;
    rz.m[1][1] = cr;
    return multiply(ry, multiply(rx, rz));
}

// How the camera is held in the flat-view modes: lens 0 toward the zenith and the underside (the
// IMU's +z side, the top edge of each lens image) toward the subject at longitude 0, latitude 0;
// world = Rx(-90 degrees) * camera. The upper half of each lens image then holds the world in
// front of the camera.
inline Mat3 flatViewHold() { return rotationYawPitchRoll(0, -kPi / 2, 0); }

// ---- panorama <-> direction --------------------------------------------------------------------

inline Vec3 directionFromLonLat(double lonRad, double latRad) {
    return {std::cos(latRad) * std::sin(lonRad), std::sin(latRad), std::cos(latRad) * std::cos(lonRad)};
}

inline void lonLatFromDirection(const Vec3& d, double& lonRad, double& latRad) {
    const double len = std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z);
    lonRad = std::atan2(d.x, d.z);
    latRad = std::asin(std::fmax(-1.0, std::fmin(1.0, d.y / len)));
}

// Normalised panorama coordinates (u, v in [0, 1]) of a direction.
inline void panoramaUvFromDirection(const Vec3& d, double& u, double& v) {
    double lon, lat;
    lonLatFromDirection(d, lon, lat);
    u = 0.5 + lon / (2.0 * kPi);
    v = 0.5 - lat / kPi;
}

inline Vec3 directionFromPanoramaUv(double u, double v) {
    return directionFromLonLat((u - 0.5) * 2.0 * kPi, (0.5 - v) * kPi);
}

// ---- lens <-> camera-space direction -----------------------------------------------------------

inline Vec3 lensToCamera(int lens, double ix, double iy, double iz) {
    // ix: along image x, iy: along image y (down), iz: along the lens axis.
    if (lens == 0) return {-ix, iy, iz};
    return {ix, iy, -iz};
}

inline void cameraToLens(int lens, const Vec3& c, double& ix, double& iy, double& iz) {
    if (lens == 0) {
        ix = -c.x;
        iy = c.y;
        iz = c.z;
    } else {
        ix = c.x;
        iy = c.y;
        iz = -c.z;
    }
}

// Pixel (px, py) of a lens image of width w (square, pixel centres at +0.5) -> camera-space unit
// ray. Returns false outside the image circle (theta above thetaMax).
inline bool pixelToRay(int lens, double px, double py, int w, Vec3& ray) {
    const double half = w * 0.5;
    const double dx = (px - half) / half, dy = (py - half) / half;  // image-circle radius 1
    const double r = std::sqrt(dx * dx + dy * dy);
    if (r > 1.0) return false;
    const double theta = r * kThetaMaxRad;
    const double s = std::sin(theta);
    double ix = 0, iy = 0;
    if (r > 0) {
        ix = s * dx / r;
        iy = s * dy / r;
    }
    ray = lensToCamera(lens, ix, iy, std::cos(theta));
    return true;
}

// Camera-space direction -> pixel of lens `lens` (w x w). Returns false when the direction lies
// outside the lens's image circle.
inline bool rayToPixel(int lens, const Vec3& camDir, int w, double& px, double& py) {
    double ix, iy, iz;
    cameraToLens(lens, camDir, ix, iy, iz);
    const double len = std::sqrt(ix * ix + iy * iy + iz * iz);
    if (len <= 0) return false;
    const double theta = std::acos(std::fmax(-1.0, std::fmin(1.0, iz / len)));
    const double half = w * 0.5;
    const double rho = std::sqrt(ix * ix + iy * iy);
    const double r = theta / kThetaMaxRad;
    if (rho > 0) {
        px = half + r * half * ix / rho;
        py = half + r * half * iy / rho;
    } else {
        px = half;
        py = half;
    }
    return theta <= kThetaMaxRad;
}

// World direction seen by a camera-space ray under camera rotation R (world = R * camera).
inline Vec3 cameraToWorld(const Mat3& cameraRotation, const Vec3& camDir) { return apply(cameraRotation, camDir); }
inline Vec3 worldToCamera(const Mat3& cameraRotation, const Vec3& worldDir) {
    return applyTransposed(cameraRotation, worldDir);
}

}  // namespace lens
