// Viewer maths: Euler angles <-> quaternions in the panorama's convention M = Rz(z) Rx(x) Ry(y),
// gyroscope steps, picking on the unit view sphere, the de-distortion curves (two cubics fitted
// once per process over 13 eye distances), the least-squares helpers and the file logger.
#include "PanoUtils.h"

#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <sstream>
#include <stdexcept>

namespace {

constexpr double kPi = 3.14159265358979323846;

using M3 = float[3][3];  // [row][column]

// Row-major product out = a * b. out must be distinct from a and b, because it is written while
// their rows are still being read.
void mul3(const M3 a, const M3 b, M3 out) {
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) out[r][c] = a[r][0] * b[0][c] + a[r][1] * b[1][c] + a[r][2] * b[2][c];
}

// _MKMatrix3 is column-major, with (row, col) at m[3 * col + row]. MKQuaternionMakeFromMatrix3
// reads this same layout back.
_MKMatrix3 toColumnMajor(const M3 m) {
    _MKMatrix3 r;
    for (int row = 0; row < 3; ++row)
        for (int col = 0; col < 3; ++col) r.m[3 * col + row] = m[row][col];
    return r;
}

// Rz(z) Rx(x) Ry(y).
_MKMatrix3 eulerMatrix(const _MKVector3& a) {
    // Angles are in radians. The product is built as Rx * Ry and then multiplied by Rz on the
    // left, so a vector is turned about y first, then x, then z.
    const float cx = std::cos(a.x), sx = std::sin(a.x);
    const float cy = std::cos(a.y), sy = std::sin(a.y);
    const float cz = std::cos(a.z), sz = std::sin(a.z);
    // Each matrix is written row by row. For x = pi/2, rx maps (0, 1, 0) to (0, 0, 1).
    const M3 rx = {{1, 0, 0}, {0, cx, -sx}, {0, sx, cx}};
    const M3 ry = {{cy, 0, sy}, {0, 1, 0}, {-sy, 0, cy}};
    const M3 rz = {{cz, -sz, 0}, {sz, cz, 0}, {0, 0, 1}};
    M3 t, m;
    mul3(rx, ry, t);
    mul3(rz, t, m);
    return toColumnMajor(m);
}

// A zero quaternion becomes the identity (0, 0, 0, 1) instead of being divided by zero.
_MKQuaternion normalize(const _MKQuaternion& q) {
    const float n = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
    if (n == 0.0f) return {0, 0, 0, 1};
    return {q.x / n, q.y / n, q.z / n, q.w / n};
}

// Hamilton product a * b with w as the scalar part. Applied to a vector, b acts first and then a.
_MKQuaternion multiply(const _MKQuaternion& a, const _MKQuaternion& b) {
    return {a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y, a.w * b.y + a.y * b.w + a.z * b.x - a.x * b.z,
            a.w * b.z + a.z * b.w + a.x * b.y - a.y * b.x, a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z};
}

// Euler angles of q; at the gimbal limits x is clamped to +-pi/2, the middle angle comes from the
// remaining terms (negated at -pi/2 when negateAtLowerLimit) and the last is 0.
_MKVector3 quaternionToEuler(const _MKQuaternion& q, bool negateAtLowerLimit) {
    // s is element (2, 1) of q's rotation matrix, which in Rz Rx Ry equals sin x. Rounding can
    // push it to or past +-1, and the branch below catches that before asin sees it.
    const float s = 2.0f * (q.y * q.z + q.x * q.w);
    _MKVector3 e{0, 0, 0};
    const float halfPi = static_cast<float>(kPi / 2.0);
    if (s <= -1.0f || s >= 1.0f) {
        e.x = s <= -1.0f ? -halfPi : halfPi;
        e.y = std::atan2(2.0f * (q.y * q.w + q.z * q.x), 1.0f - 2.0f * (q.y * q.y + q.z * q.z));
        if (negateAtLowerLimit && s <= -1.0f) e.y = -e.y;
        e.z = 0.0f;
        return e;
    }
    // y comes from elements (2, 0) and (2, 2) of the matrix, and z from (0, 1) and (1, 1); atan2
    // removes the common cos x factor.
    e.x = std::asin(s);
    e.y = std::atan2(-2.0f * (q.x * q.z - q.y * q.w), 1.0f - 2.0f * (q.x * q.x + q.y * q.y));
    e.z = std::atan2(-2.0f * (q.x * q.y - q.z * q.w), 1.0f - 2.0f * (q.x * q.x + q.z * q.z));
    return e;
}

// Column-major matrix times a column vector: element (row, col) is m[4 * col + row].
_MKVector4 transform(const _MKMatrix4& m, const _MKVector4& v) {
    _MKVector4 r;
    float* out = &r.x;
    for (int row = 0; row < 4; ++row)
        out[row] = m.m[row] * v.x + m.m[4 + row] * v.y + m.m[8 + row] * v.z + m.m[12 + row] * v.w;
    return r;
}

// Column-major r = a * b, so transforming by r equals transforming by b and then by a.
_MKMatrix4 multiply4(const _MKMatrix4& a, const _MKMatrix4& b) {
    _MKMatrix4 r;
    for (int c = 0; c < 4; ++c)
        for (int row = 0; row < 4; ++row) {
            float s = 0.0f;
            for (int k = 0; k < 4; ++k) s += a.m[4 * k + row] * b.m[4 * c + k];
            r.m[4 * c + row] = s;
        }
    return r;
}

// The two cached intensity curves over the eye distances 0.0, 0.1, ..., 1.2.
struct IntensityCurves {
    std::array<double, 4> lower, upper;
    // Both 13-point tables are fitted in the constructor. calcDeDistortionIntensity keeps one
    // instance as a function-local static, so the fit runs at its first call.
    IntensityCurves() {
        std::vector<double> xs;
        for (int i = 0; i <= 12; ++i) xs.push_back(i / 10.0);
        // lower runs from 100.65 at 0.0 down to 52.95 at 1.2, and upper from 109.65 down to 66.
        // upper is the larger value at every sample, which keeps the ramp denominator in
        // calcDeDistortionIntensity positive there.
        lower = PanoFitter::CubicPolynomialFit::fit(
            xs, {100.65, 93.45, 86.25, 81.45, 76.95, 72.75, 68.7, 65.85, 62.7, 59.7, 56.85, 55.5, 52.95});
        upper = PanoFitter::CubicPolynomialFit::fit(
            xs, {109.65, 105.15, 100.65, 95.55, 91.05, 87.15, 83.7, 79.95, 77.25, 74.1, 71.25, 68.55, 66});
    }
};

// Horner form of c0 + c1 x + c2 x^2 + c3 x^3, the coefficient order that CubicPolynomialFit::fit
// returns.
double cubic(const std::array<double, 4>& c, double x) { return c[0] + x * (c[1] + x * (c[2] + x * c[3])); }

}  // namespace

_MKQuaternion MKQuaternionMakeFromMatrix3(const _MKMatrix3& mat) {
    auto m = [&](int r, int c) { return mat.m[3 * c + r]; };
    const float t = m(0, 0) + m(1, 1) + m(2, 2);
    // For a rotation matrix with a positive trace, w = sqrt(t + 1) / 2 is above 1/2, so dividing
    // by it is well conditioned. The identity gives t = 3, s = 2, f = 0.25 and the result (0, 0,
    // 0, 1).
    if (t > 0.0f) {
        const float s = std::sqrt(t + 1.0f);
        const float f = 0.5f / s;
        return {(m(2, 1) - m(1, 2)) * f, (m(0, 2) - m(2, 0)) * f, (m(1, 0) - m(0, 1)) * f, 0.5f * s};
    }
    // i is the index of the largest diagonal element, and j, k are the next two in cyclic order.
    // For a rotation matrix this keeps r at 1 or more when this branch is reached.
    int i = m(1, 1) > m(0, 0) ? 1 : 0;
    if (m(2, 2) > m(i, i)) i = 2;
    const int j = (i + 1) % 3, k = (j + 1) % 3;
    const float r = std::sqrt(m(i, i) - m(j, j) - m(k, k) + 1.0f);
    const float g = 0.5f / r;
    float q[3];
    q[i] = 0.5f * r;
    q[j] = (m(j, i) + m(i, j)) * g;
    q[k] = (m(k, i) + m(i, k)) * g;
    // For a half turn about x (diagonal 1, -1, -1): i = 0, r = 2, g = 0.25, and the result is (1,
    // 0, 0, 0).
    return {q[0], q[1], q[2], (m(k, j) - m(j, k)) * g};
}

// Cofactor inverse: inv holds the adjugate, which is scaled by 1 / det. invertible may be null.
_MKMatrix4 _MKMatrix4Invert(const _MKMatrix4& matrix, bool* invertible) {
    const float* m = matrix.m;
    float inv[16];
    inv[0] = m[5] * m[10] * m[15] - m[5] * m[11] * m[14] - m[9] * m[6] * m[15] + m[9] * m[7] * m[14] +
             m[13] * m[6] * m[11] - m[13] * m[7] * m[10];
    inv[4] = -m[4] * m[10] * m[15] + m[4] * m[11] * m[14] + m[8] * m[6] * m[15] - m[8] * m[7] * m[14] -
             m[12] * m[6] * m[11] + m[12] * m[7] * m[10];
    inv[8] = m[4] * m[9] * m[15] - m[4] * m[11] * m[13] - m[8] * m[5] * m[15] + m[8] * m[7] * m[13] +
             m[12] * m[5] * m[11] - m[12] * m[7] * m[9];
    inv[12] = -m[4] * m[9] * m[14] + m[4] * m[10] * m[13] + m[8] * m[5] * m[14] - m[8] * m[6] * m[13] -
              m[12] * m[5] * m[10] + m[12] * m[6] * m[9];
    inv[1] = -m[1] * m[10] * m[15] + m[1] * m[11] * m[14] + m[9] * m[2] * m[15] - m[9] * m[3] * m[14] -
             m[13] * m[2] * m[11] + m[13] * m[3] * m[10];
    inv[5] = m[0] * m[10] * m[15] - m[0] * m[11] * m[14] - m[8] * m[2] * m[15] + m[8] * m[3] * m[14] +
             m[12] * m[2] * m[11] - m[12] * m[3] * m[10];
    inv[9] = -m[0] * m[9] * m[15] + m[0] * m[11] * m[13] + m[8] * m[1] * m[15] - m[8] * m[3] * m[13] -
             m[12] * m[1] * m[11] + m[12] * m[3] * m[9];
    inv[13] = m[0] * m[9] * m[14] - m[0] * m[10] * m[13] - m[8] * m[1] * m[14] + m[8] * m[2] * m[13] +
              m[12] * m[1] * m[10] - m[12] * m[2] * m[9];
    inv[2] = m[1] * m[6] * m[15] - m[1] * m[7] * m[14] - m[5] * m[2] * m[15] + m[5] * m[3] * m[14] +
             m[13] * m[2] * m[7] - m[13] * m[3] * m[6];
    inv[6] = -m[0] * m[6] * m[15] + m[0] * m[7] * m[14] + m[4] * m[2] * m[15] - m[4] * m[3] * m[14] -
             m[12] * m[2] * m[7] + m[12] * m[3] * m[6];
    inv[10] = m[0] * m[5] * m[15] - m[0] * m[7] * m[13] - m[4] * m[1] * m[15] + m[4] * m[3] * m[13] +
              m[12] * m[1] * m[7] - m[12] * m[3] * m[5];
    inv[14] = -m[0] * m[5] * m[14] + m[0] * m[6] * m[13] + m[4] * m[1] * m[14] - m[4] * m[2] * m[13] -
              m[12] * m[1] * m[6] + m[12] * m[2] * m[5];
    inv[3] = -m[1] * m[6] * m[11] + m[1] * m[7] * m[10] + m[5] * m[2] * m[11] - m[5] * m[3] * m[10] -
             m[9] * m[2] * m[7] + m[9] * m[3] * m[6];
    inv[7] = m[0] * m[6] * m[11] - m[0] * m[7] * m[10] - m[4] * m[2] * m[11] + m[4] * m[3] * m[10] +
             m[8] * m[2] * m[7] - m[8] * m[3] * m[6];
    inv[11] = -m[0] * m[5] * m[11] + m[0] * m[7] * m[9] + m[4] * m[1] * m[11] - m[4] * m[3] * m[9] -
              m[8] * m[1] * m[7] + m[8] * m[3] * m[5];
    inv[15] = m[0] * m[5] * m[10] - m[0] * m[6] * m[9] - m[4] * m[1] * m[10] + m[4] * m[2] * m[9] + m[8] * m[1] * m[6] -
              m[8] * m[2] * m[5];
    // The determinant is expanded along the first column, m[0..3], using the cofactors stored in
    // inv[0], inv[4], inv[8] and inv[12].
    const float det = m[0] * inv[0] + m[1] * inv[4] + m[2] * inv[8] + m[3] * inv[12];
    _MKMatrix4 r{};
    // Only an exact zero counts as singular. The identity is then returned with *invertible false,
    // which calcWorldCoordOnSphereWithNDCCoord checks.
    if (det == 0.0f) {
        if (invertible) *invertible = false;
        for (int i = 0; i < 4; ++i) r.m[5 * i] = 1.0f;
        return r;
    }
    if (invertible) *invertible = true;
    const float invDet = 1.0f / det;
    for (int i = 0; i < 16; ++i) r.m[i] = inv[i] * invDet;
    return r;
}

// Exponential smoothing in double precision. The first sample seeds the state unchanged; each
// later sample moves the state by alpha_ of the gap. With alpha_ 0.2, state 0 and input 10, the
// result is 2.
_MKVector3 LowPassFilter::update(const _MKVector3& v) {
    if (first_) {
        state_ = v;
        first_ = false;
        return state_;
    }
    state_.x = static_cast<float>(state_.x + alpha_ * (static_cast<double>(v.x) - state_.x));
    state_.y = static_cast<float>(state_.y + alpha_ * (static_cast<double>(v.y) - state_.y));
    state_.z = static_cast<float>(state_.z + alpha_ * (static_cast<double>(v.z) - state_.z));
    return state_;
}

_MKVector3 PanoUtils::cleanPanoramaEulerAngle(const _MKVector3& v) {
    auto clean = [](float a) {
        // fmod keeps the sign of its input, so r lies in (-2pi, 2pi), and one 2pi shift brings it
        // to about [-pi, pi]. The 0.00001 margin leaves values just past +-pi unshifted. Example:
        // 4.0 becomes 4.0 - 2pi, about -2.283.
        double r = std::fmod(static_cast<double>(a), 2.0 * kPi);
        if (r < -(kPi - 0.00001)) r += 2.0 * kPi;
        if (r > kPi + 0.00001) r -= 2.0 * kPi;
        return static_cast<float>(r);
    };
    return {clean(v.x), clean(v.y), clean(v.z)};
}

_MKQuaternion PanoUtils::convertPanoramaEulerAngleToQuaternion(const _MKVector3& angles) {
    return MKQuaternionMakeFromMatrix3(eulerMatrix(angles));
}

// In this convention (pi - x, y + pi, z + pi) is a second triple for the same rotation. With a
// reference, whichever triple is nearer to it by panoramaEulerAngleDistance is returned, and a tie
// goes to the second.
_MKVector3 PanoUtils::convertPanoramaQuaternionToEulerAngle(const _MKQuaternion& q, const _MKVector3* reference) {
    const _MKVector3 first = quaternionToEuler(q, false);
    if (reference == nullptr) return first;
    const float pi = static_cast<float>(kPi);
    const _MKVector3 second = cleanPanoramaEulerAngle({pi - first.x, first.y + pi, first.z + pi});
    return panoramaEulerAngleDistance(second, *reference) <= panoramaEulerAngleDistance(first, *reference) ? second
                                                                                                           : first;
}

// Each axis uses circular distance: the smaller of the direct gap and the way round through +-pi.
// For 3.0 and -3.0 that is min(6.0, 0.1416 + 0.1416), about 0.283. The three axis distances are
// combined as a Euclidean norm.
float PanoUtils::panoramaEulerAngleDistance(const _MKVector3& a, const _MKVector3& b) {
    const float pi = static_cast<float>(kPi);
    auto diff = [pi](float p, float q) {
        const float lo = std::fmin(p, q), hi = std::fmax(p, q);
        return std::fmin(std::fabs(hi - lo), std::fabs(hi - pi) + std::fabs(-pi - lo));
    };
    const float dx = diff(a.x, b.x), dy = diff(a.y, b.y), dz = diff(a.z, b.z);
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

// The y rate is negated and optionally smoothed. The result is a turn by |rate| * dt about the
// rate's direction. At 1 rad/s about z for 10 ms the half angle is 0.005, giving (0, 0, sin 0.005,
// cos 0.005).
_MKQuaternion PanoUtils::gyroscopeToQuaternion(LowPassFilter* filter, int64_t dtNs, float gx, float gy, float gz) {
    _MKVector3 rate{gx, -gy, gz};
    if (filter) rate = filter->update(rate);
    const float n = std::sqrt(rate.x * rate.x + rate.y * rate.y + rate.z * rate.z);
    const double halfAngle = static_cast<double>(dtNs) * 1e-9 * n * 0.5;
    // Below a norm of 0.001 the axis is divided by 1 instead of the norm, so a near-zero rate
    // cannot inflate the axis; the angle is then tiny anyway.
    const float d = n > 0.001f ? n : 1.0f;
    const float s = static_cast<float>(std::sin(halfAngle));
    return {rate.x / d * s, rate.y / d * s, rate.z / d * s, static_cast<float>(std::cos(halfAngle))};
}

// Both rotations are reduced to Euler triples, using the lower-limit negation, and added component
// by component. The quaternion is rebuilt from the sum, which is not the quaternion product of the
// two.
_MKQuaternion PanoUtils::combinePanoramaRotateWithGyroscope(const _MKVector3& angles, const _MKQuaternion& q) {
    const _MKVector3 a = quaternionToEuler(convertPanoramaEulerAngleToQuaternion(angles), true);
    const _MKVector3 b = quaternionToEuler(normalize(q), true);
    return normalize(convertPanoramaEulerAngleToQuaternion({a.x + b.x, a.y + b.y, a.z + b.z}));
}

_MKQuaternion PanoUtils::calcGyroscopeQuaternionShowWithGyroscopeQuaternionReal(const _MKQuaternion& q) {
    // Heading and elevation of q without its roll: the first angle (about z) from the asin term,
    // the second (about y) from the remaining terms.
    float s = -2.0f * (q.x * q.y - q.z * q.w);
    // Clamping keeps asin defined when rounding pushes s past +-1. At exactly +-1 the second angle
    // is taken from the other pair of matrix terms.
    s = s > 1.0f ? 1.0f : (s < -1.0f ? -1.0f : s);
    const float first = std::asin(s);
    float second;
    if (s > -1.0f && s < 1.0f)
        second = std::atan2(2.0f * (q.x * q.z + q.y * q.w), 1.0f - 2.0f * (q.y * q.y + q.z * q.z));
    else
        second = std::atan2(2.0f * (q.x * q.z - q.y * q.w), 1.0f - 2.0f * (q.x * q.x + q.z * q.z));
    const float cz = std::cos(first), sz = std::sin(first), cy = std::cos(second), sy = std::sin(second);
    const M3 ry = {{cy, 0, sy}, {0, 1, 0}, {-sy, 0, cy}};
    const M3 rz = {{cz, -sz, 0}, {sz, cz, 0}, {0, 0, 1}};
    M3 m;
    // ry is on the left, so rz acts on a vector first.
    mul3(ry, rz, m);
    return MKQuaternionMakeFromMatrix3(toColumnMajor(m));
}

void PanoUtils::rotatePanoramaWithQuaternion(const _MKQuaternion& step, const _MKQuaternion& view,
                                             _MKQuaternion& current, _MKQuaternion& shown, bool& nearIdentity) {
    // The step is multiplied on the right, so it is taken in current's own frame. Only a copy of
    // current is normalised, and only for the test below.
    current = multiply(current, step);
    // w > 0.98 means a half angle under acos 0.98, about 11.5 degrees, so the accumulated turn is
    // under about 23 degrees.
    nearIdentity = normalize(current).w > 0.98f;
    shown = multiply(calcGyroscopeQuaternionShowWithGyroscopeQuaternionReal(current), view);
}

_MKVector3 PanoUtils::calcNDCCoordWithWorldCoordOnSphere(const _MKVector3& point, const _MKMatrix4& view,
                                                         const _MKMatrix4& projection) {
    // Applies projection * view to (x, y, z, 1) and then divides by w to get NDC.
    const _MKVector4 p = transform(multiply4(projection, view), {point.x, point.y, point.z, 1.0f});
    return {p.x / p.w, p.y / p.w, p.z / p.w};
}

// matrixA's inverse takes the NDC point into eye's space. The line from eye through that point is
// intersected with the unit sphere, and matrixB's inverse maps each hit back out. If either matrix
// is singular, the result is empty.
std::vector<_MKVector3> PanoUtils::calcWorldCoordOnSphereWithNDCCoord(const _MKVector3& ndc, const _MKMatrix4& matrixA,
                                                                      const _MKMatrix4& matrixB,
                                                                      const _MKVector3& eye) {
    bool okA = false, okB = false;
    const _MKMatrix4 invA = _MKMatrix4Invert(matrixA, &okA);
    const _MKMatrix4 invB = _MKMatrix4Invert(matrixB, &okB);
    if (!okA || !okB) return {};
    const _MKVector4 p = transform(invA, {ndc.x, ndc.y, ndc.z, 1.0f});
    const _MKVector3 pt{p.x / p.w, p.y / p.w, p.z / p.w};
    const _MKVector3 d{pt.x - eye.x, pt.y - eye.y, pt.z - eye.z};
    // Solves |eye + s d|^2 = 1 as G s^2 + C s + E = 0. Example: eye at the origin and d = (0, 0,
    // -2) give G = 4, C = 0, E = -1, disc = 16 and s = +-0.5, i.e. (0, 0, -1) and (0, 0, 1) before
    // matrixB.
    const float G = d.x * d.x + d.y * d.y + d.z * d.z;
    const float C = 2.0f * (eye.x * d.x + eye.y * d.y + eye.z * d.z);
    const float E = eye.x * eye.x + eye.y * eye.y + eye.z * eye.z - 1.0f;
    const float disc = C * C - 4.0f * G * E;
    std::vector<_MKVector3> out;
    if (disc < 0.0f || G == 0.0f) return out;
    auto emit = [&](float s) {
        const _MKVector4 w = transform(invB, {eye.x + s * d.x, eye.y + s * d.y, eye.z + s * d.z, 1.0f});
        out.push_back({w.x / w.w, w.y / w.w, w.z / w.w});
    };
    const float root = std::sqrt(disc);
    // The larger root is emitted first. A tangent line (disc 0) gives one point; a miss or a
    // zero-length d gives none.
    emit((root - C) / (2.0f * G));
    if (disc > 0.0f) emit((-root - C) / (2.0f * G));
    return out;
}

double PanoUtils::calcDeDistortionIntensity(double /*aspect*/, double fovyDegree, double eyez) {
    // Outside [0, 1.2] the result is 0 and no fit runs. Inside, the result is 1 below the lower
    // curve, 0 above the upper one and a linear ramp between them. At eyez 0, with curves near
    // 100.65 and 109.65, fovy 105 gives about 0.52.
    if (eyez > 1.2 || eyez < 0.0) return 0.0;
    static const IntensityCurves curves;  // fitted once per process, at the first use
    const double lower = cubic(curves.lower, eyez), upper = cubic(curves.upper, eyez);
    if (fovyDegree < lower) return 1.0;
    if (fovyDegree > upper) return 0.0;
    return 1.0 - (fovyDegree - lower) / (upper - lower);
}

std::array<float, 4> PanoUtils::calcDeDistortionCof(int gridCnt, double aspect, double fovyDegree, double eyez) {
    // A viewer at eyez on the axis of the unit sphere sees a sphere point at polar angle a from
    // the view axis at the image height sin a / (cos a + eyez); a pinhole at the centre sees it at
    // tan a. The cubic maps the normalised pinhole height to the displacement between the two.
    const double fovy = fovyDegree * kPi / 180.0;
    // halfV is the angle whose sine is sin(fovy/2) * |eyez|, capped at 1. When eyez is 0 it is 0,
    // and range falls back to fovy/2.
    const double halfV = std::asin(std::fmin(1.0, std::sin(fovy / 2.0) * std::fabs(eyez)));
    const double halfH = std::atan(std::tan(fovy / 2.0) * aspect);
    (void)halfH;
    // steps is gridCnt rounded down to even, giving steps + 1 samples symmetric about 0. gridCnt
    // below 2 returns zeros, and steps 2 gives only 3 samples, too few for fit, which also returns
    // zeros.
    const int steps = gridCnt / 2 * 2;
    std::vector<double> xs, ys;
    if (steps <= 0) return {0, 0, 0, 0};
    const double tanHalf = std::tan(fovy / 2.0);
    const double range = halfV > 0.0 ? halfV : fovy / 2.0;
    for (int i = 0; i <= steps; ++i) {
        const double a = -range + 2.0 * range * i / steps;
        // Scaling by 1 + eyez gives the sphere curve slope 1 at a = 0, the same as tan. Dividing
        // by tan(fovy/2) makes x reach about +-1 when range is fovy/2.
        const double sphere = std::sin(a) / (std::cos(a) + eyez) * (1.0 + eyez);
        const double pinhole = std::tan(a);
        xs.push_back(pinhole / tanHalf);
        ys.push_back((sphere - pinhole) / tanHalf);
    }
    const std::array<double, 4> c = PanoFitter::CubicPolynomialFit::fit(xs, ys);
    return {static_cast<float>(c[0]), static_cast<float>(c[1]), static_cast<float>(c[2]), static_cast<float>(c[3])};
}

// Each toString ends with std::endl, so the string carries a trailing newline.
std::string PanoUtils::toString(const _MKQuaternion& q) {
    std::ostringstream s;
    s << "{[MKQuaternion] : (" << q.x << "," << q.y << "," << q.z << "," << q.w << ")}" << std::endl;
    return s.str();
}

std::string PanoUtils::toString(const _MKVector3& v) {
    std::ostringstream s;
    s << "{[MKVector3] : (" << v.x << "," << v.y << "," << v.z << ")}" << std::endl;
    return s.str();
}

std::string PanoUtils::toString(const _MKVector4& v) {
    std::ostringstream s;
    s << "{[MKVector4] : (" << v.x << "," << v.y << "," << v.z << "," << v.w << ")}" << std::endl;
    return s.str();
}

// One parenthesised group per column, in storage order.
std::string PanoUtils::toString(const _MKMatrix4& m) {
    std::ostringstream s;
    s << "{[MKMatrix4] : ";
    for (int c = 0; c < 4; ++c)
        s << "(" << m.m[4 * c] << "," << m.m[4 * c + 1] << "," << m.m[4 * c + 2] << "," << m.m[4 * c + 3] << ")";
    s << "}" << std::endl;
    return s.str();
}

// ---- fitting -------------------------------------------------------------------------------------

namespace PanoFitter {

// Returns AᵀA for a matrix with one row per sample. Every row is taken to be as wide as the first.
Matrix::Mat Matrix::transposeMultiply(const Mat& A) {
    const size_t rows = A.size(), cols = rows ? A[0].size() : 0;
    Mat r(cols, std::vector<double>(cols, 0.0));
    for (size_t i = 0; i < cols; ++i)
        for (size_t j = 0; j < cols; ++j)
            for (size_t k = 0; k < rows; ++k) r[i][j] += A[k][i] * A[k][j];
    return r;
}

// Returns Aᵀb; rows beyond b's length are skipped.
std::vector<double> Matrix::transposeMultiplyVector(const Mat& A, const std::vector<double>& b) {
    const size_t rows = A.size(), cols = rows ? A[0].size() : 0;
    std::vector<double> r(cols, 0.0);
    for (size_t i = 0; i < cols; ++i)
        for (size_t k = 0; k < rows && k < b.size(); ++k) r[i] += A[k][i] * b[k];
    return r;
}

// Gaussian elimination with partial pivoting on copies of A and b. A column whose pivot is zero is
// skipped, and its unknown becomes 0 in back substitution, so a singular system still yields a
// vector.
std::vector<double> Matrix::solveLinearSystem(Mat A, std::vector<double> b) {
    const size_t n = b.size();
    for (size_t col = 0; col < n; ++col) {
        size_t pivot = col;
        for (size_t r = col + 1; r < n; ++r)
            if (std::fabs(A[r][col]) > std::fabs(A[pivot][col])) pivot = r;
        std::swap(A[col], A[pivot]);
        std::swap(b[col], b[pivot]);
        if (A[col][col] == 0.0) continue;
        for (size_t r = col + 1; r < n; ++r) {
            const double f = A[r][col] / A[col][col];
            for (size_t c = col; c < n; ++c) A[r][c] -= f * A[col][c];
            b[r] -= f * b[col];
        }
    }
    std::vector<double> x(n, 0.0);
    for (size_t i = n; i-- > 0;) {
        double s = b[i];
        for (size_t c = i + 1; c < n; ++c) s -= A[i][c] * x[c];
        x[i] = A[i][i] != 0.0 ? s / A[i][i] : 0.0;
    }
    return x;
}

namespace {
// The ten monomials of degree up to three in x and y, in the order fit returns and evaluate
// expects.
std::vector<double> surfaceTerms(double x, double y) {
    return {1.0, x, y, x * x, x * y, y * y, x * x * x, x * x * y, x * y * y, y * y * y};
}
}  // namespace

std::vector<double> CubicSurfaceFit::fit(const std::vector<std::array<double, 3>>& points) {
    // Ten unknowns need at least ten points; fewer throws std::logic_error.
    if (points.size() < 10) throw std::logic_error("需要至少10个数据点");
    Matrix::Mat A;
    std::vector<double> z;
    for (const auto& p : points) {
        A.push_back(surfaceTerms(p[0], p[1]));
        z.push_back(p[2]);
    }
    // Least squares via the normal equations AᵀA c = Aᵀz.
    return Matrix::solveLinearSystem(Matrix::transposeMultiply(A), Matrix::transposeMultiplyVector(A, z));
}

double CubicSurfaceFit::evaluate(const std::vector<double>& coefficients, double x, double y) {
    const std::vector<double> t = surfaceTerms(x, y);
    double s = 0.0;
    // Missing coefficients count as zero.
    for (size_t i = 0; i < t.size() && i < coefficients.size(); ++i) s += coefficients[i] * t[i];
    return s;
}

std::array<double, 4> CubicPolynomialFit::fit(const std::vector<double>& xs, const std::vector<double>& ys) {
    // Mismatched lengths or fewer than 4 points give all zeros.
    if (xs.size() != ys.size() || xs.size() < 4) return {0, 0, 0, 0};
    double m[4][5] = {};
    for (size_t n = 0; n < xs.size(); ++n) {
        double pw[7];
        pw[0] = 1.0;
        for (int k = 1; k < 7; ++k) pw[k] = pw[k - 1] * xs[n];
        for (int j = 0; j < 4; ++j) {
            // Entry (j, k) sums x^(j+k), which is why powers up to x^6 are kept; column 4
            // accumulates x^j * y.
            for (int k = 0; k < 4; ++k) m[j][k] += pw[j + k];
            m[j][4] += pw[j] * ys[n];
        }
    }
    gaussJordan(m);
    // After elimination, column 4 holds c0..c3, lowest power first.
    return {m[0][4], m[1][4], m[2][4], m[3][4]};
}

// Gauss-Jordan with partial pivoting: each pivot row is scaled to 1 and its column is cleared in
// every other row. A pivot below 1e-10 stops early, leaving column 4 only partly solved.
void CubicPolynomialFit::gaussJordan(double m[4][5]) {
    for (int col = 0; col < 4; ++col) {
        int pivot = col;
        for (int r = col + 1; r < 4; ++r)
            if (std::fabs(m[r][col]) > std::fabs(m[pivot][col])) pivot = r;
        if (std::fabs(m[pivot][col]) < 1e-10) return;
        if (pivot != col)
            for (int c = 0; c < 5; ++c) std::swap(m[col][c], m[pivot][c]);
        const double p = m[col][col];
        for (int c = 0; c < 5; ++c) m[col][c] /= p;
        for (int r = 0; r < 4; ++r) {
            if (r == col) continue;
            const double f = m[r][col];
            for (int c = 0; c < 5; ++c) m[r][c] -= f * m[col][c];
        }
    }
}

// Bisection for a root of a + b t + c t^2 + d t^3 on [lo, hi]. An end within 1e-6 of zero is
// returned at once. Ends of the same sign return whichever end is nearer zero, without iterating.
// With a sign change and maxIter 0, lo is returned.
double CubicPolynomialFit::solveCubicBisection(int maxIter, double a, double b, double c, double d, double lo,
                                               double hi) {
    auto f = [&](double t) { return a + b * t + c * t * t + d * t * t * t; };
    const double flo = f(lo), fhi = f(hi);
    if (std::fabs(flo) < 1e-6) return lo;
    if (std::fabs(fhi) < 1e-6) return hi;
    if ((flo > 0) == (fhi > 0)) return std::fabs(flo) < std::fabs(fhi) ? lo : hi;
    double mid = lo;
    // fl tracks f(lo), so each step evaluates f only once.
    double fl = flo;
    for (int i = 0; i < maxIter; ++i) {
        mid = 0.5 * (lo + hi);
        const double fm = f(mid);
        // Stops when |f(mid)| < 1e-6 or the bracket is narrower than 1e-6. The returned value is
        // the last midpoint tested.
        if (std::fabs(fm) < 1e-6 || hi - lo < 1e-6) break;
        if ((fl > 0) != (fm > 0)) {
            hi = mid;
        } else {
            lo = mid;
            fl = fm;
        }
    }
    return mid;
}

}  // namespace PanoFitter

// Free-function form of solveCubicBisection with the same argument order.
double solve_cubic_bisection(int maxIter, double a, double b, double c, double d, double lo, double hi) {
    return PanoFitter::CubicPolynomialFit::solveCubicBisection(maxIter, a, b, c, d, lo, hi);
}

// ---- file logger ---------------------------------------------------------------------------------

namespace {
// Shared by every PANOPrintf call: the file is opened once, and the mutex serialises writes so
// lines from different threads never interleave.
FILE* gPanoLogFile = nullptr;
std::once_flag gPanoLogOnce;
std::mutex gPanoLogMutex;

// Creates Documents, Logs and PanoLog one level at a time, ignoring mkdir errors such as an
// existing folder. The file is opened for appending, and stderr is used if it cannot be opened.
void openPanoLog() {
    const char* home = std::getenv("HOME");
    std::string dir = std::string(home && *home ? home : ".") + "/Documents";
    for (const char* part : {"/Logs", "/PanoLog"}) {
        mkdir(dir.c_str(), 0755);
        dir += part;
    }
    mkdir(dir.c_str(), 0755);
    gPanoLogFile = std::fopen((dir + "/Log.txt").c_str(), "a+");
    if (gPanoLogFile == nullptr) gPanoLogFile = stderr;
    std::fprintf(gPanoLogFile, "\n******************PANOLog Start*************\n\n\n");
    std::fflush(gPanoLogFile);
}
}  // namespace

void PANOPrintf(const char* format, ...) {
    // The first caller opens the file; any concurrent callers wait until that finishes.
    std::call_once(gPanoLogOnce, openPanoLog);
    char message[4096];
    va_list args;
    va_start(args, format);
    // Messages longer than 4095 characters are truncated.
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm local{};
    localtime_r(&ts.tv_sec, &local);
    char date[64], zone[16];
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &local);
    std::strftime(zone, sizeof zone, "%z", &local);
    char prefix[160];
    // The prefix is the local time with milliseconds and UTC offset, followed by the process id
    // and the kernel thread id.
    std::snprintf(prefix, sizeof prefix, "%s.%03ld%s panoLog[%ld:%llu]", date, ts.tv_nsec / 1000000L, zone,
                  static_cast<long>(getpid()), static_cast<unsigned long long>(syscall(SYS_gettid)));
    // Formatting happens before the lock is taken; only the write and the flush are serialised.
    std::lock_guard<std::mutex> lock(gPanoLogMutex);
    std::fprintf(gPanoLogFile, "%s %s\n", prefix, message);
    std::fflush(gPanoLogFile);  // a line logged is a line kept, also when the process dies next
}
