// Rotation maths of the stabilization library: quaternions, 3x3 rotations, angles, interpolation,
// averaging, spline interpolation, view-corner geometry and the lens-model helpers.
//
// Conventions every other file of the library relies on:
//   - A quaternion is (x, y, z, w), w the scalar part; the identity is (0, 0, 0, 1).
//   - A 3x3 rotation is nine doubles row after row: element (r, c) at index 3r + c.
//   - quaternionToRotation(q) is the TRANSPOSE of the usual active rotation matrix of q: the
//     quaternion of a turn by t about n gives the matrix that turns vectors by -t about n.
//   - quaternionMul is defined so that R(quaternionMul(a, b)) = R(a) * R(b) for R = quaternionToRotation.
//   - 4x4 float matrices (rolling-shutter slices) are sixteen floats row after row.
// Rounding points are part of the results (the library is built with -ffp-contract=off): where a
// function works in float the comments say so, and the code keeps those float steps explicit.
//
// Degenerate inputs that would divide by zero (zero-length quaternions, zero vectors, coincident
// spline knots, arcsine arguments a rounding step past +-1) give finite, documented results.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace DARAREZEVARURADEVOV {

struct Quaternion {
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
    double w = 0.0;

    // Divides the four components by the Euclidean length, in place (a zero quaternion is left as is).
    void norm();
    Quaternion operator+(const Quaternion& o) const { return {x + o.x, y + o.y, z + o.z, w + o.w}; }
    Quaternion operator/(int d) const { return {x / d, y / d, z / d, w / d}; }
    Quaternion operator*(float s) const { return {x * s, y * s, z * s, w * s}; }
};

inline constexpr Quaternion kIdentityQuaternion{0.0, 0.0, 0.0, 1.0};

// Euler angles of quat2angle / angle2quat (radians): about y, about x, about z, in this order.
struct _euler_t {
    float y = 0.0f;
    float x = 0.0f;
    float z = 0.0f;
};

// ---- 3x3 matrices and vectors ---------------------------------------------------------------
void matrix_mul_3x3_v1(const double* a, const double* b, double* out);  // out = a * b
void rotationMul(double* out, const double* a, const double* b);        // out = a * b
// General inverse: adjugate over determinant. A singular matrix gives the identity.
void rotationInv(double* out, const double* m);
void rotationMulVector(double* out, const double* m, const double* v);  // out = m * v
void rotationTranspose(double* out, const double* m);
void matrix_vector_mult(const double* m, const double* v, double* out);  // out = m * v
// out = Ry(b) * Rz(c) * Rx(a)
void three_axis_rotation(double* out, double a, double b, double c);
void genK(double* out, double f, double cx, double cy);  // rows (f, 0, cx), (0, f, cy), (0, 0, 1)

double dotProduct(const double* a, const double* b, int n);
void crossProduct(const double* a, const double* b, double* out);
// atan2(a d - b c, a c + b d): the signed angle from (c, d) to (a, b).
double calculateAngle(double a, double b, double c, double d);
// Angle between a and b; 0 when either is a zero vector; the cosine is clamped to [-1, 1].
double vectorAngle(const double* a, const double* b, int n);
double vectorAngleNegativePi2Pi(const double* a, const double* b);
double vectorNorm(const double* a, int n);
double vectorMagnitude(const double* a, int n);
void vectorProjective(const double* a, const double* b, double* out);  // a minus its projection on b

// ---- quaternions ------------------------------------------------------------------------------
void quaternionToRotation(double* out, const Quaternion& q);
void quaternionToRotationFollowNasa(double* out, const Quaternion& q);  // usual active matrix
Quaternion rotationToQuaternion(const double* m);
// Normalised product; a product shorter than 1e-5 gives the identity.
Quaternion quaternionMul(const Quaternion& a, const Quaternion& b);
void quaternionMul(const Quaternion& a, const Quaternion& b, Quaternion& out);
Quaternion quatMultiply(const Quaternion& a, const Quaternion& b);  // unnormalised
// (-x, -y, -z, w) divided by the length of q; a zero-length q gives the identity.
Quaternion quaternionInverse(const Quaternion& q);
void quaternionInverse(const Quaternion& q, Quaternion& out);
void quaternionInverse(const double* q, double* out);
Quaternion quaternionNorm(const Quaternion& q);
double quaternionDot(const Quaternion& a, const Quaternion& b);
void quaternionInter(const double* a, const double* b, double* out);
void quaternionInter(const Quaternion& a, const Quaternion& b, Quaternion& out);
Quaternion genQuaternion(double a, double b, double c);  // rotation vector -> quaternion
Quaternion rotvec2quaternion(double a, double b, double c);
void xyzToRotation(double* out, double a, double b, double c);  // rotation vector -> matrix
Quaternion quaternionSlerp(const Quaternion& a, const Quaternion& b, double t);
void quatSlerp(const Quaternion& a, const Quaternion& b, float t, Quaternion& out);
// Windowed mean of q with the first-attitude lists (copies), see the .cpp.
Quaternion quaternionFTR(std::vector<Quaternion> front, std::vector<Quaternion> back, const Quaternion& q,
                         float strength);
void quat2angle(const Quaternion& q, _euler_t& e);
void angle2quat(const _euler_t& e, Quaternion& q);
// Pure roll of q, held towards `previous` near the pole; reset < 0 restarts from the pure roll.
Quaternion getRoll(const Quaternion& q, Quaternion& previous, int& unusedState, int unused, int reset);
Quaternion convertQuatCamera2Gimbal(const Quaternion& q);  // (x, y, z, w) -> (z, x, y, w)
Quaternion convertQuatGimbal2Camera(const Quaternion& q);  // (x, y, z, w) -> (y, z, x, w)

// ---- subject-following geometry ---------------------------------------------------------------
void lineSphereIntersection(double* out, double fov, double eyez, double ratio);
double getOffsetTheta(const Quaternion& q1, const Quaternion& q2, float fov, float eyez, float ratio);
Quaternion getQuaternionForAnchor(int index, int current, const std::vector<Quaternion>& front, const Quaternion& q,
                                  const std::vector<Quaternion>& back);
float catmullRom(const float& p0, const float& p1, const float& p2, const float& p3, float x0, float x1, float x2,
                 float x3, float x, float alpha);
Quaternion catmullRomQuaternion(const Quaternion& q0, const Quaternion& q1, const Quaternion& q2, const Quaternion& q3,
                                float x0, float x1, float x2, float x3, float x, float alpha);
void identityQuaternion(std::vector<Quaternion>& front, Quaternion& q, std::vector<Quaternion>& back,
                        Quaternion& reference);

// ---- lens-model helpers -----------------------------------------------------------------------
void findThetaOut(float angle, const std::vector<float>& tableIn, const std::vector<float>& tableOut, float& out,
                  int unused);
float computeFr(const std::vector<double>& k, int n, float r2);
void makeIdentityMatrix(float* m, int n);
// Appends the two comma-separated numbers of every line of a text file; false when it cannot be read.
bool getResourceData(const std::string& path, std::vector<float>& first, std::vector<float>& second);

}  // namespace DARAREZEVARURADEVOV
