// The geometry of the render side's intermediate equirectangular ("cylinder") picture and of the
// output panorama, shared by the remap-file generator, the shader library (which has its own float
// copy) and the tests.
//
// One set of axes for every road. The stabilization library hands its rotations over in its own
// frame L; the wrapper turns them into the cylinder frame with K (rows (0, 0, -1), (0, 1, 0),
// (-1, 0, 0)), so the cylinder's axes are c = K L. L itself is fixed to the library's lens-mesh
// grid: for the grid direction G of a mesh node, L = PermB * RotX90 * G = (G.y, G.x, -G.z), hence
// c = (G.z, G.x, -G.y). Written out for the grid node of (s, t) (G = (sin psi sin theta,
// -cos theta, cos psi sin theta)):
//   (s, t) in [0, 1]^2, s left to right, t top to bottom;
//   polar angle theta = t pi from +z, azimuth psi = 2 pi s - pi from +x towards +y;
//   cylinder direction c = (sin theta cos psi, sin theta sin psi, cos theta).
// The top row is the lens of the first video stream, the bottom row the lens of the second, the
// middle row their common edge; the library's vertical (L's z axis) is the cylinder's -x axis.
//
// Output panorama: the rotation pass turns the output point at longitude lon = (u - 0.5) 2 pi and
// latitude lat = (0.5 - v) pi into the output direction
//   w = (cos lat cos lon, -cos lat sin lon, -sin lat)
// (x at longitude 0, z at the bottom) and samples the cylinder at c = M R w, with R the pipelines'
// output rotation (-90 degrees about y; c = (-w.z, w.y, w.x)) and M the stabilization's cylinder
// rotation (identity without stabilization). R^T K flips L's x axis only, so w is the library's
// frame with x reversed: the library's vertical is the output's z, and a turn about it is a turn
// of the panorama along its rows.
//
// The synthetic lens model's world d (x right, y up, z forward; tools/lens/DualFisheyeModel.h)
// appears in the output at its own longitude and latitude: w = (d.z, -d.x, -d.y). The synthetic
// camera's calibration (tests, make-clip) mounts its lenses so that this holds.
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
    return {std::sin(theta) * std::cos(psi), std::sin(theta) * std::sin(psi), std::cos(theta)};
}

inline void cylinderOfDirection(const Dir& c, double& s, double& t) {
    t = std::atan2(std::sqrt(c.x * c.x + c.y * c.y), c.z) / kPi;
    s = (std::atan2(c.y, c.x) + kPi) / (2.0 * kPi);
}

// c = R w and w = R^T c for the output rotation R (exact quarter turn).
inline Dir outputToCylinder(const Dir& w) { return {-w.z, w.y, w.x}; }
inline Dir cylinderToOutput(const Dir& c) { return {c.z, c.y, -c.x}; }

// Output direction of an output-panorama point and back (radians).
inline Dir outputDirection(double lonRad, double latRad) {
    return {std::cos(latRad) * std::cos(lonRad), -std::cos(latRad) * std::sin(lonRad), -std::sin(latRad)};
}

// The synthetic world's direction d (x right, y up, z forward) shown at a cylinder direction c
// without stabilization, and back: d = (-w.y, -w.z, w.x) for w = R^T c.
inline Dir cylinderToWorld(const Dir& c) {
    const Dir w = cylinderToOutput(c);
    return {-w.y, -w.z, w.x};
}
inline Dir worldToCylinder(const Dir& d) { return outputToCylinder({d.z, -d.x, -d.y}); }

}  // namespace pano_cylinder
