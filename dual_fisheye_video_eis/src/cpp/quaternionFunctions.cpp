// Rotation maths of the stabilization library (see quaternionFunctions.h for the conventions).
//
// Each function follows a fixed sequence of double and float steps; the casts to float below are
// rounding points, not decoration. Guards against division by zero return the documented
// fallbacks instead of NaN, because a NaN here would poison every later frame's state.
#include "quaternionFunctions.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace DARAREZEVARURADEVOV {

namespace {

// Euclidean length of all four components in double; used for every normalisation and for the
// zero-length checks below.
double length4(const Quaternion& q) { return std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w); }

// q divided by its length; a zero (or non-finite) length gives the identity.
Quaternion normalisedOrIdentity(const Quaternion& q) {
    const double len = length4(q);
    // Written as !(len > 0.0) so that a NaN length also takes the identity branch; e.g. (0, 0, 0,
    // 0) or a quaternion with an infinite component returns (0, 0, 0, 1).
    if (!(len > 0.0) || !std::isfinite(len)) return kIdentityQuaternion;
    return {q.x / len, q.y / len, q.z / len, q.w / len};
}

// A NaN input fails both comparisons and is returned unchanged.
float clampUnitF(float v) { return v > 1.0f ? 1.0f : (v < -1.0f ? -1.0f : v); }
double clampUnit(double v) { return v > 1.0 ? 1.0 : (v < -1.0 ? -1.0 : v); }

Quaternion negated(const Quaternion& q) { return {-q.x, -q.y, -q.z, -q.w}; }

}  // namespace

void Quaternion::norm() {
    const double len = length4(*this);
    // Zero or NaN length returns early and leaves the components untouched.
    if (!(len > 0.0)) return;
    x /= len;
    y /= len;
    z /= len;
    w /= len;
}

// ---- 3x3 matrices and vectors ---------------------------------------------------------------

void matrix_mul_3x3_v1(const double* a, const double* b, double* out) {
    // The product is built in a local buffer and copied out last, so out may be the same array as
    // a or b.
    double r[9];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) r[3 * i + j] = a[3 * i] * b[j] + a[3 * i + 1] * b[3 + j] + a[3 * i + 2] * b[6 + j];
    std::memcpy(out, r, sizeof r);
}

// Same product with the output argument first.
void rotationMul(double* out, const double* a, const double* b) { matrix_mul_3x3_v1(a, b, out); }

void rotationInv(double* out, const double* m) {
    // Adjugate (transposed cofactor matrix), row-major, so that dividing by the determinant gives
    // the inverse.
    double adj[9];
    adj[0] = m[4] * m[8] - m[5] * m[7];
    adj[1] = m[2] * m[7] - m[1] * m[8];
    adj[2] = m[1] * m[5] - m[2] * m[4];
    adj[3] = m[5] * m[6] - m[3] * m[8];
    adj[4] = m[0] * m[8] - m[2] * m[6];
    adj[5] = m[2] * m[3] - m[0] * m[5];
    adj[6] = m[3] * m[7] - m[4] * m[6];
    adj[7] = m[1] * m[6] - m[0] * m[7];
    adj[8] = m[0] * m[4] - m[1] * m[3];
    // Determinant by expansion along row 0, reusing the cofactors stored at adj[0], adj[3] and
    // adj[6].
    const double det = m[0] * adj[0] + m[1] * adj[3] + m[2] * adj[6];
    // A zero or non-finite determinant would turn every element into inf or NaN, so the identity
    // is returned instead.
    if (det == 0.0 || !std::isfinite(det)) {
        static const double kIdentity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
        std::memcpy(out, kIdentity, sizeof kIdentity);
        return;
    }
    // For an orthonormal rotation det is 1 and this equals the transpose up to rounding.
    for (int i = 0; i < 9; ++i) out[i] = adj[i] / det;
}

void rotationMulVector(double* out, const double* m, const double* v) {
    double r[3];
    // Local buffer so out may alias v.
    for (int i = 0; i < 3; ++i) r[i] = m[3 * i] * v[0] + m[3 * i + 1] * v[1] + m[3 * i + 2] * v[2];
    std::memcpy(out, r, sizeof r);
}

void rotationTranspose(double* out, const double* m) {
    // Local buffer so out == m transposes in place.
    double r[9];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) r[3 * i + j] = m[3 * j + i];
    std::memcpy(out, r, sizeof r);
}

void matrix_vector_mult(const double* m, const double* v, double* out) { rotationMulVector(out, m, v); }

void three_axis_rotation(double* out, double a, double b, double c) {
    // Each of rx, ry and rz is the usual active rotation about one axis by a, b and c
    // respectively.
    const double rx[9] = {1, 0, 0, 0, std::cos(a), -std::sin(a), 0, std::sin(a), std::cos(a)};
    const double ry[9] = {std::cos(b), 0, std::sin(b), 0, 1, 0, -std::sin(b), 0, std::cos(b)};
    const double rz[9] = {std::cos(c), -std::sin(c), 0, std::sin(c), std::cos(c), 0, 0, 0, 1};
    double yz[9];
    // ry * rz first, then times rx, so a vector multiplied by the result is turned about x first,
    // then z, then y.
    matrix_mul_3x3_v1(ry, rz, yz);
    matrix_mul_3x3_v1(yz, rx, out);
}

void genK(double* out, double f, double cx, double cy) {
    // Pinhole intrinsic matrix with equal focal length f on both axes and principal point (cx,
    // cy).
    const double k[9] = {f, 0, cx, 0, f, cy, 0, 0, 1};
    std::memcpy(out, k, sizeof k);
}

double dotProduct(const double* a, const double* b, int n) {
    double s = 0.0;
    // n <= 0 returns 0.
    for (int i = 0; i < n; ++i) s += a[i] * b[i];
    return s;
}

void crossProduct(const double* a, const double* b, double* out) {
    // Built into r first so out may alias a or b.
    const double r[3] = {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
    std::memcpy(out, r, sizeof r);
}

// The 2D cross and dot products of (a, b) and (c, d); e.g. (a, b) = (0, 1), (c, d) = (1, 0) gives
// atan2(-1, 0) = -pi/2.
double calculateAngle(double a, double b, double c, double d) { return std::atan2(a * d - b * c, a * c + b * d); }

double vectorNorm(const double* a, int n) { return std::sqrt(dotProduct(a, a, n)); }
double vectorMagnitude(const double* a, int n) { return vectorNorm(a, n); }

double vectorAngle(const double* a, const double* b, int n) {
    const double la = vectorNorm(a, n), lb = vectorNorm(b, n);
    if (!(la > 0.0) || !(lb > 0.0)) return 0.0;
    // Rounding can push the cosine just past 1 for parallel vectors; the clamp keeps acos from
    // returning NaN.
    return std::acos(clampUnit(dotProduct(a, b, n) / (la * lb)));
}

double vectorAngleNegativePi2Pi(const double* a, const double* b) {
    double c[3];
    crossProduct(a, b, c);
    // The cross-product length is never negative, so atan2 returns a value in [0, pi]; unlike acos
    // it stays accurate for nearly parallel vectors.
    return std::atan2(vectorNorm(c, 3), dotProduct(a, b, 3));
}

void vectorProjective(const double* a, const double* b, double* out) {
    const double bb = dotProduct(b, b, 3);
    // Example: a = (1, 1, 0), b = (2, 0, 0) gives bb = 4, f = 0.5, out = (0, 1, 0); a zero b
    // leaves a unchanged.
    const double f = bb > 0.0 ? dotProduct(a, b, 3) / bb : 0.0;
    for (int i = 0; i < 3; ++i) out[i] = a[i] - f * b[i];
}

// ---- quaternions ------------------------------------------------------------------------------

void quaternionToRotation(double* out, const Quaternion& q) {
    // q is not normalised here; a non-unit q gives a scaled, non-orthogonal matrix.
    const double x = q.x, y = q.y, z = q.z, w = q.w;
    out[0] = 1 - 2 * (y * y + z * z);
    // Example: q = (0, 0, sin(t/2), cos(t/2)) gives out[1] = sin t and out[3] = -sin t, so row 0
    // is (cos t, sin t, 0), a turn by -t about z.
    out[1] = 2 * (x * y + z * w);
    out[2] = 2 * (x * z - y * w);
    out[3] = 2 * (x * y - z * w);
    out[4] = 1 - 2 * (x * x + z * z);
    out[5] = 2 * (y * z + x * w);
    out[6] = 2 * (x * z + y * w);
    out[7] = 2 * (y * z - x * w);
    out[8] = 1 - 2 * (x * x + y * y);
}

void quaternionToRotationFollowNasa(double* out, const Quaternion& q) {
    double m[9];
    quaternionToRotation(m, q);
    // Transposing the library's matrix gives back the usual active matrix of q.
    rotationTranspose(out, m);
}

Quaternion rotationToQuaternion(const double* m) {
    // The branch picks the largest of the trace and the diagonal elements so that the square root,
    // and the divisor s, stay well away from zero.
    const double trace = m[0] + m[4] + m[8];
    double a, b, c, w;
    if (trace > 0.0) {
        const double s = 0.5 / std::sqrt(trace + 1.0);
        // Example: the identity matrix has trace 3, so s = 0.25, w = 1 and a = b = c = 0.
        w = 0.25 / s;
        a = (m[7] - m[5]) * s;
        b = (m[2] - m[6]) * s;
        c = (m[3] - m[1]) * s;
    } else if (m[0] > m[4] && m[0] > m[8]) {
        const double s = 2.0 * std::sqrt(1.0 + m[0] - m[4] - m[8]);
        w = (m[7] - m[5]) / s;
        a = 0.25 * s;
        b = (m[1] + m[3]) / s;
        c = (m[2] + m[6]) / s;
    } else if (m[4] > m[8]) {
        const double s = 2.0 * std::sqrt(1.0 + m[4] - m[0] - m[8]);
        w = (m[2] - m[6]) / s;
        a = (m[1] + m[3]) / s;
        b = 0.25 * s;
        c = (m[5] + m[7]) / s;
    } else {
        const double s = 2.0 * std::sqrt(1.0 + m[8] - m[0] - m[4]);
        w = (m[3] - m[1]) / s;
        a = (m[2] + m[6]) / s;
        b = (m[5] + m[7]) / s;
        c = 0.25 * s;
    }
    // a, b and c come out sign-flipped because the matrix is the transposed form; negating them
    // makes this the inverse of quaternionToRotation for a unit q, returning q or -q, which is the
    // same rotation.
    return {-a, -b, -c, w};
}

Quaternion quatMultiply(const Quaternion& a, const Quaternion& b) {
    // The cross terms carry the opposite sign to the Hamilton product a*b, so this is the Hamilton
    // product b*a; with the transposed matrix form that gives R(a) * R(b).
    return {a.w * b.x + a.x * b.w + a.z * b.y - a.y * b.z, a.w * b.y + a.y * b.w + a.x * b.z - a.z * b.x,
            a.w * b.z + a.z * b.w + a.y * b.x - a.x * b.y, a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z};
}

Quaternion quaternionMul(const Quaternion& a, const Quaternion& b) {
    const Quaternion p = quatMultiply(a, b);
    const double len = length4(p);
    // !(len >= 1e-5) also sends a NaN product to the identity.
    if (!(len >= 1e-5)) return kIdentityQuaternion;
    return {p.x / len, p.y / len, p.z / len, p.w / len};
}

void quaternionMul(const Quaternion& a, const Quaternion& b, Quaternion& out) { out = quaternionMul(a, b); }

Quaternion quaternionInverse(const Quaternion& q) {
    const double len = length4(q);
    if (!(len > 0.0) || !std::isfinite(len)) return kIdentityQuaternion;
    // Divides by the length, not its square: for a unit q this is the exact inverse; for q = (0,
    // 0, 0, 2) it gives (0, 0, 0, 1), not (0, 0, 0, 0.5).
    return {-q.x / len, -q.y / len, -q.z / len, q.w / len};
}

void quaternionInverse(const Quaternion& q, Quaternion& out) { out = quaternionInverse(q); }

void quaternionInverse(const double* q, double* out) {
    // Array order is x, y, z, w on both input and output.
    const Quaternion r = quaternionInverse(Quaternion{q[0], q[1], q[2], q[3]});
    out[0] = r.x;
    out[1] = r.y;
    out[2] = r.z;
    out[3] = r.w;
}

Quaternion quaternionNorm(const Quaternion& q) { return normalisedOrIdentity(q); }

double quaternionDot(const Quaternion& a, const Quaternion& b) { return a.x * b.x + a.y * b.y + a.z * b.z + a.w * b.w; }

void quaternionInter(const double* a, const double* b, double* out) {
    // Normalised product of the two array quaternions via quaternionMul; no interpolation
    // parameter is involved.
    const Quaternion r = quaternionMul(Quaternion{a[0], a[1], a[2], a[3]}, Quaternion{b[0], b[1], b[2], b[3]});
    out[0] = r.x;
    out[1] = r.y;
    out[2] = r.z;
    out[3] = r.w;
}

void quaternionInter(const Quaternion& a, const Quaternion& b, Quaternion& out) { out = quaternionMul(a, b); }

Quaternion genQuaternion(double a, double b, double c) {
    // t is the rotation angle and (a, b, c) / t the axis; e.g. (0, 0, pi) gives (0, 0, 1, 0).
    const double t = std::sqrt(a * a + b * b + c * c);
    // Below 1e-9 the divisor becomes 1, so the vector part is sin(t/2) times (a, b, c) and no 0/0
    // occurs.
    const double d = t > 1e-9 ? t : 1.0;
    const double s = std::sin(t / 2);
    return {s * a / d, s * b / d, s * c / d, std::cos(t / 2)};
}

Quaternion rotvec2quaternion(double a, double b, double c) {
    const double t = std::sqrt(a * a + b * b + c * c);
    // Below 1e-12 the exact identity is returned; above it the axis is divided by t itself.
    if (t < 1e-12) return kIdentityQuaternion;
    const double s = std::sin(t / 2);
    return {s * a / t, s * b / t, s * c / t, std::cos(t / 2)};
}

// Result is in the library's transposed matrix form.
void xyzToRotation(double* out, double a, double b, double c) { quaternionToRotation(out, genQuaternion(a, b, c)); }

Quaternion quaternionSlerp(const Quaternion& a, const Quaternion& bIn, double t) {
    Quaternion b = bIn;
    // The dot product is rounded to float before every later step.
    const float d = static_cast<float>(quaternionDot(a, b));
    // Flipping b to the same hemisphere as a makes the path take the shorter arc.
    if (d < 0.0f) b = negated(b);
    const float e = std::fabs(d);
    double wa, wb;
    // Nearly parallel inputs would make s tiny, so plain linear weights are used instead.
    if (e > 0.999999) {
        wa = 1.0 - t;
        wb = t;
    } else {
        const float s = std::sqrt(1.0f - e * e);
        const float angle = std::atan2(s, e);
        // angle * (1.0 - t) is evaluated in double and only the weights are rounded to float; e.g.
        // a = identity, b = 90 degrees about z, t = 0.5 gives wa = wb = 0.5412 and the 45 degree
        // quaternion (0, 0, 0.3827, 0.9239).
        wa = static_cast<float>(std::sin(angle * (1.0 - t)) / s);
        wb = static_cast<float>(std::sin(angle * t) / s);
    }
    return normalisedOrIdentity({wa * a.x + wb * b.x, wa * a.y + wb * b.y, wa * a.z + wb * b.z, wa * a.w + wb * b.w});
}

// All-float variant using acos instead of atan2; it rounds at different points than
// quaternionSlerp, so the two can differ in the low bits.
void quatSlerp(const Quaternion& a, const Quaternion& bIn, float t, Quaternion& out) {
    Quaternion b = bIn;
    float d = static_cast<float>(quaternionDot(a, b));
    if (d < 0.0f) {
        b = negated(b);
        d = -d;
    }
    float wa = 1.0f - t, wb = t;
    if (d < 0.999999f) {
        // Clamped because the float dot of two unit quaternions can round past 1.
        const float angle = std::acos(clampUnitF(d));
        const float s = std::sin(angle);
        wa = std::sin((1.0f - t) * angle) / s;
        wb = std::sin(t * angle) / s;
    }
    out = normalisedOrIdentity({wa * a.x + wb * b.x, wa * a.y + wb * b.y, wa * a.z + wb * b.z, wa * a.w + wb * b.w});
}

// Mean of q and a window of the first-attitude lists around the current time:
//   1. make both lists sign-continuous (and q continuous with the end of front);
//   2. front window: indices F - (int)(F * strength) .. F - 2; back window: 0 .. (int)(B * strength) - 1,
//      each clamped so that the last element of a list never takes part;
//   3. (q + window sum) / (count + 1), normalised.
Quaternion quaternionFTR(std::vector<Quaternion> front, std::vector<Quaternion> back, const Quaternion& qIn,
                         float strength) {
    // Local copy of q; front and back are taken by value, so the sign flips below never reach the
    // caller.
    Quaternion q = qIn;
    for (size_t i = 1; i < front.size(); ++i)
        if (quaternionDot(front[i - 1], front[i]) < 0.0) front[i] = negated(front[i]);
    // q is matched to the newest front element, then back is chained onward from q.
    if (!front.empty() && quaternionDot(front.back(), q) < 0.0) q = negated(q);
    if (!back.empty()) {
        if (quaternionDot(q, back[0]) < 0.0) back[0] = negated(back[0]);
        for (size_t i = 1; i < back.size(); ++i)
            if (quaternionDot(back[i - 1], back[i]) < 0.0) back[i] = negated(back[i]);
    }
    const int F = static_cast<int>(front.size());
    const int B = static_cast<int>(back.size());
    // Example: F = B = 10, strength 0.3 gives l = 7, m = 9 (front[7], front[8]) and o = 3
    // (back[0..2]), so five list entries plus q are averaged over n = 6; strength 0 averages q
    // alone.
    int l = F - static_cast<int>(static_cast<float>(F) * strength);
    // The upper bound max(F - 1, 0) keeps std::clamp's bounds ordered when front is empty.
    l = std::clamp(l, 0, std::max(F - 1, 0));
    const int m = F > 0 ? F - 1 : 0;
    int o = static_cast<int>(static_cast<float>(B) * strength);
    o = std::clamp(o, 0, std::max(B - 1, 0));

    Quaternion sum = q;
    int count = 0;
    for (int i = l; i < m; ++i, ++count) sum = sum + front[i];
    for (int i = 0; i < o; ++i, ++count) sum = sum + back[i];
    // n counts q itself, so an empty window returns normalised q.
    const double n = count + 1;
    return normalisedOrIdentity({sum.x / n, sum.y / n, sum.z / n, sum.w / n});
}

void quat2angle(const Quaternion& q, _euler_t& e) {
    const double x = q.x, y = q.y, z = q.z, w = q.w;
    // Products are formed in double but rounded to float before atan2, so the angles carry float
    // precision.
    e.y = std::atan2(static_cast<float>(2 * (x * z + w * y)), static_cast<float>(w * w - x * x - y * y + z * z));
    // Clamped because the float argument can round past +-1 and asin would return NaN; e.x lies in
    // [-pi/2, pi/2].
    e.x = std::asin(clampUnitF(static_cast<float>(-2 * (y * z - x * w))));
    e.z = std::atan2(static_cast<float>(2 * (z * w + x * y)), static_cast<float>(w * w - x * x + y * y - z * z));
}

// The inverse of quat2angle: q = qy(e.y) * qx(e.x) * qz(e.z) in the Hamilton product, half angles in float.
void angle2quat(const _euler_t& e, Quaternion& q) {
    // Half angles and their sines and cosines are all float.
    const float cy = std::cos(e.y * 0.5f), sy = std::sin(e.y * 0.5f);
    const float cx = std::cos(e.x * 0.5f), sx = std::sin(e.x * 0.5f);
    const float cz = std::cos(e.z * 0.5f), sz = std::sin(e.z * 0.5f);
    q.x = cy * sx * cz + sy * cx * sz;
    q.y = sy * cx * cz - cy * sx * sz;
    q.z = cy * cx * sz - sy * sx * cz;
    q.w = cy * cx * cz + sy * sx * sz;
}

Quaternion getRoll(const Quaternion& q, Quaternion& previous, int& /*unusedState*/, int /*unused*/, int reset) {
    _euler_t e;
    quat2angle(q, e);
    _euler_t rollOnly;
    // Only z is copied; y and x stay at their default 0, so r is a pure rotation about z.
    rollOnly.z = e.z;
    Quaternion r;
    angle2quat(rollOnly, r);
    // With previous set to r the slerp below returns r itself, whatever f is.
    if (reset < 0) previous = r;
    // 0 up to 45 degrees of tilt, 1 from 85 degrees on.
    float f = (std::fabs(e.x) - 0.7853982f) / 0.6981316f;
    f = std::clamp(f, 0.0f, 1.0f);
    const Quaternion result = quaternionSlerp(r, previous, f);
    // The output becomes the next call's previous, so calls must follow frame order.
    previous = result;
    return result;
}

// Cyclic component permutations; convertQuatGimbal2Camera undoes convertQuatCamera2Gimbal, leaving
// w in place.
Quaternion convertQuatCamera2Gimbal(const Quaternion& q) { return {q.z, q.x, q.y, q.w}; }
Quaternion convertQuatGimbal2Camera(const Quaternion& q) { return {q.y, q.z, q.x, q.w}; }

// ---- subject-following geometry ---------------------------------------------------------------

// Corner of a perspective view (vertical field fov, aspect ratio) seen from (0, 0, -eyez) inside
// the unit sphere, projected onto the sphere.
void lineSphereIntersection(double* out, double fov, double eyez, double ratio) {
    const double h = fov / 2;
    // By the law of sines, a ray leaving the eye at angle h from +z meets the unit sphere at angle
    // h + asin(eyez sin h) seen from the centre; the clamp guards eyez > 1.
    const double v = std::asin(clampUnit(std::sin(h) * eyez)) + h;
    // Horizontal half angle from the aspect ratio: tan u0 = ratio * tan h.
    const double u0 = std::atan(std::tan(h) * ratio);
    const double u = std::asin(clampUnit(std::sin(u0) * eyez)) + u0;
    const double su = std::sin(u), sv = std::sin(v);
    const double mx = std::max(su, sv);
    const double D[3] = {su, sv, std::sqrt(std::max(0.0, 1 - mx * mx))};
    const double P[3] = {0, 0, -eyez};
    const double dp[3] = {D[0] - P[0], D[1] - P[1], D[2] - P[2]};
    // Solves |P + s dp| = 1 for s as the quadratic A s^2 + B s + C = 0.
    const double A = dotProduct(dp, dp, 3);
    const double B = 2 * dotProduct(P, dp, 3);
    const double C = dotProduct(P, P, 3) - 1;
    const double disc = std::max(0.0, B * B - 4 * A * C);
    // The larger root is taken, the hit in the direction of dp; e.g. eyez = 0 gives P at the
    // origin, B = 0, C = -1, s = 1 / |D|, so out is D scaled to unit length.
    const double s = A > 0.0 ? (std::sqrt(disc) - B) / (2 * A) : 0.0;
    for (int i = 0; i < 3; ++i) out[i] = P[i] + s * dp[i];
}

double getOffsetTheta(const Quaternion& q1, const Quaternion& q2, float fov, float eyez, float ratio) {
    double r1[9], r1Inv[9], r2[9], M[9];
    quaternionToRotation(r1, q1);
    quaternionToRotation(r2, q2);
    rotationInv(r1Inv, r1);
    // M = R(q2) * R(q1)^-1, the turn from attitude q1 to q2 in the library's matrix form; the
    // general inverse also copes with non-unit quaternions.
    rotationMul(M, r2, r1Inv);
    double c[3];
    // Only the magnitude of eyez is used.
    lineSphereIntersection(c, fov, std::fabs(eyez), ratio);
    static const double kAxis[3] = {0, 0, 1};
    double largest = 0.0;
    for (int sx = -1; sx <= 1; sx += 2)
        for (int sy = -1; sy <= 1; sy += 2) {
            // The four corners are the computed corner mirrored in x and y signs.
            const double corner[3] = {sx * c[0], sy * c[1], c[2]};
            double turned[3];
            rotationMulVector(turned, M, corner);
            largest = std::max(largest, vectorAngle(turned, kAxis, 3));
        }
    // Largest angle in radians between a turned corner and +z; equal q1 and q2 give the corner's
    // own angle from the axis, not 0.
    return largest;
}

Quaternion getQuaternionForAnchor(int index, int current, const std::vector<Quaternion>& front, const Quaternion& q,
                                  const std::vector<Quaternion>& back) {
    // d is the anchor's offset from the current frame.
    const int d = index - current;
    if (d == 0) return q;
    if (d < 0) {
        if (front.empty()) return q;
        // Negative offsets count back from the end of front: d = -1 gives front.back(); for 5
        // entries d = -7 clamps to front[0].
        return front[std::max(d + static_cast<int>(front.size()), 0)];
    }
    if (back.empty()) return q;
    // Positive offsets index back directly: d = 1 gives back[1], and for 3 entries d = 5 clamps to
    // back[2].
    return back[std::min(d, static_cast<int>(back.size()) - 1)];
}

// Catmull-Rom with knots spaced by |dx|^alpha (float throughout). Terms whose knot interval is
// zero are dropped, and x1 == x2 gives p1, so coincident anchors never divide by zero.
float catmullRom(const float& p0, const float& p1, const float& p2, const float& p3, float x0, float x1, float x2,
                 float x3, float x, float alpha) {
    const float t0 = 0.0f;
    // Knots are spaced by |dx|^alpha; alpha = 0 gives the uniform spacing 0, 1, 2, 3, since pow(0,
    // 0) is 1.
    const float t1 = std::pow(std::fabs(x0 - x1), alpha);
    const float t2 = t1 + std::pow(std::fabs(x1 - x2), alpha);
    const float t3 = t2 + std::pow(std::fabs(x2 - x3), alpha);
    auto ratio = [](float num, float den) { return den != 0.0f ? num / den : 0.0f; };
    // Tangents scaled to the [x1, x2] interval; with alpha = 0 they reduce to (p2 - p0) / 2 and
    // (p3 - p1) / 2.
    const float m1 = (t2 - t1) * (ratio(p1 - p0, t1 - t0) - ratio(p2 - p0, t2 - t0) + ratio(p2 - p1, t2 - t1));
    const float m2 = (t2 - t1) * (ratio(p2 - p1, t2 - t1) - ratio(p3 - p1, t3 - t1) + ratio(p3 - p2, t3 - t2));
    // s is not clamped, so x outside [x1, x2] extrapolates the cubic.
    const float s = ratio(x - x1, x2 - x1);
    // Cubic Hermite in s: s = 0 gives p1 and s = 1 gives p2.
    return p1 + m1 * s + (3.0f * (p2 - p1) - 2.0f * m1 - m2) * s * s + (2.0f * (p1 - p2) + m1 + m2) * s * s * s;
}

Quaternion catmullRomQuaternion(const Quaternion& q0, const Quaternion& q1, const Quaternion& q2, const Quaternion& q3,
                                float x0, float x1, float x2, float x3, float x, float alpha) {
    // Applies the scalar spline to one component through a pointer to member, rounding its inputs
    // and output to float.
    auto component = [&](double Quaternion::*c) {
        const float p0 = static_cast<float>(q0.*c), p1 = static_cast<float>(q1.*c);
        const float p2 = static_cast<float>(q2.*c), p3 = static_cast<float>(q3.*c);
        return static_cast<double>(catmullRom(p0, p1, p2, p3, x0, x1, x2, x3, x, alpha));
    };
    const Quaternion r{component(&Quaternion::x), component(&Quaternion::y), component(&Quaternion::z),
                       component(&Quaternion::w)};
    // No sign alignment is done here; neighbours of opposite sign pull components through zero
    // before normalisation, so the inputs should already be continuous.
    return normalisedOrIdentity(r);
}

void identityQuaternion(std::vector<Quaternion>& front, Quaternion& q, std::vector<Quaternion>& back,
                        Quaternion& reference) {
    // q is first matched to the previous call's reference.
    if (quaternionDot(reference, q) < 0.0) q = negated(q);
    if (!front.empty()) {
        if (quaternionDot(front.back(), q) < 0.0) front.back() = negated(front.back());
        // front is chained backward from its newest element, so every list is anchored at q rather
        // than at front[0].
        for (int i = static_cast<int>(front.size()) - 2; i >= 0; --i)
            if (quaternionDot(front[i + 1], front[i]) < 0.0) front[i] = negated(front[i]);
    }
    if (!back.empty()) {
        if (quaternionDot(q, back[0]) < 0.0) back[0] = negated(back[0]);
        for (size_t i = 1; i < back.size(); ++i)
            if (quaternionDot(back[i - 1], back[i]) < 0.0) back[i] = negated(back[i]);
    }
    // The aligned q becomes the reference for the next call.
    reference = q;
}

// ---- lens-model helpers -----------------------------------------------------------------------

void findThetaOut(float angle, const std::vector<float>& tableIn, const std::vector<float>& tableOut, float& out,
                  int /*unused*/) {
    // Only the length of the shorter table is used; an empty table returns the angle unchanged.
    const int size = static_cast<int>(std::min(tableIn.size(), tableOut.size()));
    if (size == 0) {
        out = angle;
        return;
    }
    int i = 0;
    while (i < size && static_cast<float>(static_cast<int>(tableIn[i])) < angle) ++i;
    const int lo = std::clamp(i - 1, 0, size - 1);
    // Example: tableIn = {0, 1, 2}, tableOut = {0, 10, 40}, angle 1.5 stops at i = 2, so lo = 1,
    // hi = 2, f = 0.5, out = 25.
    const int hi = lo + 1;
    if (hi >= size) {
        // Past the last entry the last output is returned; an angle not above tableIn[0]
        // extrapolates from the first segment.
        out = tableOut[lo];
        return;
    }
    const float f = (angle - tableIn[lo]) / (tableIn[hi] - tableIn[lo]);
    out = f * tableOut[hi] + (1.0f - f) * tableOut[lo];
}

float computeFr(const std::vector<double>& k, int n, float r2) {
    double sum = 1.0;
    float power = 1.0f;
    // Evaluates 1 + sum of k[i] * r2^(i+1), with at most k.size() terms; n <= 0 returns 1.
    const int terms = std::min(n, static_cast<int>(k.size()));
    for (int i = 0; i < terms; ++i) {
        // The powers of r2 are kept in float.
        power = power * r2;
        sum = sum + k[i] * static_cast<double>(power);
        // With more than nine terms each partial sum is also rounded to float.
        if (n > 9) sum = static_cast<float>(sum);
    }
    // Example: k = {0.1, 0.01}, n = 2, r2 = 0.5 gives 1 + 0.05 + 0.0025 = 1.0525.
    return static_cast<float>(sum);
}

void makeIdentityMatrix(float* m, int n) {
    for (int i = 0; i < n; ++i) {
        // m must hold 16 * n floats; each 4x4 block gets ones at 0, 5, 10 and 15, the diagonal of
        // a row-major matrix.
        float* p = m + 16 * i;
        std::fill(p, p + 16, 0.0f);
        p[0] = p[5] = p[10] = p[15] = 1.0f;
    }
}

bool getResourceData(const std::string& path, std::vector<float>& first, std::vector<float>& second) {
    // Opened in text mode; parsed pairs are appended to whatever the vectors already hold.
    std::FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) return false;
    char line[501];
    // Lines longer than 500 characters are read in pieces, each piece parsed as if it were a line.
    while (std::fgets(line, sizeof line, f) != nullptr) {
        char* end = nullptr;
        const float a = std::strtof(line, &end);
        if (end == line) continue;
        // Anything between the first number and the first comma is skipped, so "1.5 deg, 2" yields
        // (1.5, 2).
        char* comma = std::strchr(end, ',');
        if (comma == nullptr) continue;
        char* end2 = nullptr;
        const float b = std::strtof(comma + 1, &end2);
        // Lines without two numbers are skipped; a readable file with no such lines still returns
        // true.
        if (end2 == comma + 1) continue;
        first.push_back(a);
        second.push_back(b);
    }
    std::fclose(f);
    return true;
}

}  // namespace DARAREZEVARURADEVOV
