// The geometry of the render side's intermediate equirectangular ("cylinder") picture, shared by
// the remap-file generator, the shader library (which has its own float copy) and the tests.
//
// The cylinder picture is a full sphere parametrised around the lens axis, so that each lens fills
// one half and the seam between the lenses is a horizontal band in the middle:
//   (s, t) in [0, 1]^2, s left to right, t top to bottom;
//   polar angle theta = t pi from -x, azimuth psi = 2 pi s - pi;
//   cylinder direction c = (-cos theta, sin theta cos psi, -sin theta sin psi).
// The azimuth runs the way the stabilization library's mesh columns run (its grid is the same
// picture), so that lens meshes of either source draw the same cylinder.
// The top row is the lens of the first video stream (looking along world +z), the bottom row the
// lens of the second stream (world -z), the middle row their common edge.
//
// The output rotation R of the pipelines (-90 degrees about y; columns (0, 0, 1), (0, 1, 0),
// (-1, 0, 0)) takes a world direction d of the output panorama to the cylinder: c = M R d, with M
// the stabilization rotation (identity without stabilization). The output panorama follows the
// world convention of the synthetic lens model: longitude lon = (u - 0.5) 2 pi, latitude
// lat = (0.5 - v) pi, d = (cos lat sin lon, sin lat, cos lat cos lon).
//
// Remap records: record (row r, column k) of the 3840 x 1920 grid stands for the cylinder point
// s = k / 3840, t = (r + 1) / 1920, which is where the remap rectangle puts the vertex that
// samples it (row 1919 - 16 i at t = 1 - i / 120). Its value is the fisheye position P (pixel
// centres at +0.5) stored as round(100 P (W - 1) / W) for a W-pixel image, so that the readers'
// u = x / (W - 1) / 100 is the exact texture coordinate P / W.
#pragma once

#include <cmath>

namespace pano_cylinder {

constexpr double kPi = 3.14159265358979323846;

struct Dir {
    double x, y, z;
};

inline Dir directionOfCylinder(double s, double t) {
    const double theta = t * kPi, psi = 2.0 * kPi * s - kPi;
    return {-std::cos(theta), std::sin(theta) * std::cos(psi), -std::sin(theta) * std::sin(psi)};
}

inline void cylinderOfDirection(const Dir& c, double& s, double& t) {
    t = std::atan2(std::sqrt(c.y * c.y + c.z * c.z), -c.x) / kPi;
    s = (std::atan2(-c.z, c.y) + kPi) / (2.0 * kPi);
}

// c = R d and d = R^T c for the output rotation R (exact quarter turn).
inline Dir worldToCylinder(const Dir& d) { return {-d.z, d.y, d.x}; }
inline Dir cylinderToWorld(const Dir& c) { return {c.z, c.y, -c.x}; }

}  // namespace pano_cylinder
