// GLKit-style maths: 2/3/4-component float vectors, 3x3 and 4x4 float matrices and quaternions,
// with GLKit's names and conventions, header-only.
//
// Conventions (the GPU side reads the same bytes):
//   - Matrices are column-major: GLKMatrix3 element (row r, column c) is m[3c + r], GLKMatrix4
//     element (row r, column c) is m[4c + r]; the translation of a 4x4 sits in m[12..14].
//     GLKMatrix4Make / GLKMatrix3Make take their arguments column after column.
//   - Vectors are columns: Multiply(A, B) is A·B and applies B first; RotateX(M, a) is M·Rx(a).
//   - Rotations are right-handed: Rx(a) has columns (1,0,0), (0,cos a,sin a), (0,-sin a,cos a).
//   - Quaternions are (x, y, z, w) with w the scalar part; identity (0, 0, 0, 1).
//   - Everything is computed in 32-bit float, as the GPU-facing code expects bit-for-bit.
#pragma once

#include <cmath>
#include <type_traits>

// The vector, quaternion and matrix types are plain aggregates of floats with no padding, so brace
// initialisation fills them member by member.
struct GLKVector2 {
    float x, y;
};
struct GLKVector3 {
    float x, y, z;
};
struct GLKVector4 {
    float x, y, z, w;
};
struct GLKQuaternion {
    float x, y, z, w;
};
// m holds the columns one after another: m[0..2] is column 0 and m[3..5] is column 1.
struct GLKMatrix3 {
    float m[9];
};
// m[0..3] is column 0, and m[12..14] is the translation column.
struct GLKMatrix4 {
    float m[16];
};

// These asserts pin the byte sizes the GPU-facing code reads, so any padding added by the compiler
// stops the build.
static_assert(sizeof(GLKVector3) == 12 && sizeof(GLKVector4) == 16 && sizeof(GLKQuaternion) == 16);
static_assert(sizeof(GLKMatrix3) == 36 && sizeof(GLKMatrix4) == 64);
// Trivially copyable, standard-layout matrices can be copied as raw bytes.
static_assert(std::is_trivially_copyable_v<GLKMatrix4> && std::is_standard_layout_v<GLKMatrix4>);

// ---- Angles ---------------------------------------------------------------------------------

inline float GLKMathDegreesToRadians(float degrees) { return static_cast<float>(degrees * (M_PI / 180.0)); }
// Multiplies in double and rounds to float once. For example, float pi gives exactly 180.0f.
inline float GLKMathRadiansToDegrees(float radians) { return static_cast<float>(radians * (180.0 / M_PI)); }

// ---- Vectors --------------------------------------------------------------------------------

inline GLKVector2 GLKVector2Make(float x, float y) { return {x, y}; }
inline GLKVector3 GLKVector3Make(float x, float y, float z) { return {x, y, z}; }
inline GLKVector4 GLKVector4Make(float x, float y, float z, float w) { return {x, y, z, w}; }
// w = 1 lets the translation column of a 4x4 apply in GLKMatrix4MultiplyVector4, and w = 0 leaves
// it out.
inline GLKVector4 GLKVector4MakeWithVector3(GLKVector3 v, float w) { return {v.x, v.y, v.z, w}; }

inline GLKVector3 GLKVector3Add(GLKVector3 a, GLKVector3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
inline GLKVector3 GLKVector3Subtract(GLKVector3 a, GLKVector3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline GLKVector3 GLKVector3MultiplyScalar(GLKVector3 v, float s) { return {v.x * s, v.y * s, v.z * s}; }
inline GLKVector3 GLKVector3Negate(GLKVector3 v) { return {-v.x, -v.y, -v.z}; }
inline float GLKVector3DotProduct(GLKVector3 a, GLKVector3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
// Right-handed: (1,0,0) × (0,1,0) gives (0,0,1).
inline GLKVector3 GLKVector3CrossProduct(GLKVector3 a, GLKVector3 b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
// For example, (3, 4, 0) gives 5.
inline float GLKVector3Length(GLKVector3 v) { return std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z); }
// A zero vector has no direction and comes back as non-finite values, as with GLKit.
inline GLKVector3 GLKVector3Normalize(GLKVector3 v) { return GLKVector3MultiplyScalar(v, 1.0f / GLKVector3Length(v)); }
inline float GLKVector4DotProduct(GLKVector4 a, GLKVector4 b) { return a.x * b.x + a.y * b.y + a.z * b.z + a.w * b.w; }

// ---- 3x3 matrices ---------------------------------------------------------------------------

inline constexpr GLKMatrix3 GLKMatrix3Identity = {{1, 0, 0, 0, 1, 0, 0, 0, 1}};

// Arguments column after column.
inline GLKMatrix3 GLKMatrix3Make(float c0r0, float c0r1, float c0r2, float c1r0, float c1r1, float c1r2, float c2r0,
                                 float c2r1, float c2r2) {
    // GLKMatrix3Make(1,2,3, …) puts 1, 2, 3 into column 0, which is m[0..2].
    return {{c0r0, c0r1, c0r2, c1r0, c1r1, c1r2, c2r0, c2r1, c2r2}};
}
// Arguments row after row.
inline GLKMatrix3 GLKMatrix3MakeAndTranspose(float r0c0, float r0c1, float r0c2, float r1c0, float r1c1, float r1c2,
                                             float r2c0, float r2c1, float r2c2) {
    // Each row is scattered into the columns, so r0c1, the second argument, lands in m[3].
    return {{r0c0, r1c0, r2c0, r0c1, r1c1, r2c1, r0c2, r1c2, r2c2}};
}
// The nine values are taken as already column-major.
inline GLKMatrix3 GLKMatrix3MakeWithArray(const float values[9]) {
    GLKMatrix3 r;
    for (int i = 0; i < 9; ++i) r.m[i] = values[i];
    return r;
}
// From nine values stored row after row.
inline GLKMatrix3 GLKMatrix3MakeWithArrayAndTranspose(const float values[9]) {
    GLKMatrix3 r;
    // A row-major index 3·row + col moves to the column-major index 3·col + row; values[1] (row 0,
    // col 1) lands in m[3].
    for (int row = 0; row < 3; ++row)
        for (int col = 0; col < 3; ++col) r.m[3 * col + row] = values[3 * row + col];
    return r;
}
// Reading a column-major array as if it were row-major swaps rows and columns.
inline GLKMatrix3 GLKMatrix3Transpose(GLKMatrix3 a) { return GLKMatrix3MakeWithArrayAndTranspose(a.m); }
// Element (row, col) is row `row` of a (m[row], m[3+row], m[6+row]) dotted with column col of b
// (m[3col..3col+2]). a and b are copies, so r never overlaps them.
inline GLKMatrix3 GLKMatrix3Multiply(GLKMatrix3 a, GLKMatrix3 b) {
    GLKMatrix3 r;
    for (int col = 0; col < 3; ++col)
        for (int row = 0; row < 3; ++row)
            r.m[3 * col + row] =
                a.m[row] * b.m[3 * col] + a.m[3 + row] * b.m[3 * col + 1] + a.m[6 + row] * b.m[3 * col + 2];
    return r;
}
inline GLKVector3 GLKMatrix3MultiplyVector3(GLKMatrix3 a, GLKVector3 v) {
    // Each output component is one row of a (stride 3) dotted with v.
    return {a.m[0] * v.x + a.m[3] * v.y + a.m[6] * v.z, a.m[1] * v.x + a.m[4] * v.y + a.m[7] * v.z,
            a.m[2] * v.x + a.m[5] * v.y + a.m[8] * v.z};
}
inline GLKMatrix3 GLKMatrix3MakeScale(float sx, float sy, float sz) { return {{sx, 0, 0, 0, sy, 0, 0, 0, sz}}; }
// Rotation by radians about the axis (x, y, z), which is normalised first.
inline GLKMatrix3 GLKMatrix3MakeRotation(float radians, float x, float y, float z) {
    // Rodrigues' form c·I + (1−c)·n·nᵀ + s·[n]×. A zero axis normalises to non-finite values.
    // About (0,0,1), it gives the same columns as GLKMatrix3MakeZRotation.
    GLKVector3 n = GLKVector3Normalize({x, y, z});
    float c = std::cos(radians), s = std::sin(radians), k = 1.0f - c;
    return {{c + k * n.x * n.x, k * n.x * n.y + s * n.z, k * n.x * n.z - s * n.y, k * n.x * n.y - s * n.z,
             c + k * n.y * n.y, k * n.y * n.z + s * n.x, k * n.x * n.z + s * n.y, k * n.y * n.z - s * n.x,
             c + k * n.z * n.z}};
}
inline GLKMatrix3 GLKMatrix3MakeXRotation(float radians) {
    float c = std::cos(radians), s = std::sin(radians);
    // A quarter turn (c = 0, s = 1) sends (0,1,0) to column 1, which is (0,0,1).
    return {{1, 0, 0, 0, c, s, 0, -s, c}};
}
inline GLKMatrix3 GLKMatrix3MakeYRotation(float radians) {
    float c = std::cos(radians), s = std::sin(radians);
    // A quarter turn sends (0,0,1) to column 2, which is (1,0,0).
    return {{c, 0, -s, 0, 1, 0, s, 0, c}};
}
inline GLKMatrix3 GLKMatrix3MakeZRotation(float radians) {
    float c = std::cos(radians), s = std::sin(radians);
    // A quarter turn sends (1,0,0) to (0,1,0).
    return {{c, s, 0, -s, c, 0, 0, 0, 1}};
}
inline GLKMatrix3 GLKMatrix3RotateX(GLKMatrix3 a, float radians) {
    // The rotation is multiplied on the right, so with column vectors it acts on v before a:
    // RotateX(a, t)·v = a·(Rx(t)·v).
    return GLKMatrix3Multiply(a, GLKMatrix3MakeXRotation(radians));
}
inline GLKMatrix3 GLKMatrix3RotateY(GLKMatrix3 a, float radians) {
    return GLKMatrix3Multiply(a, GLKMatrix3MakeYRotation(radians));
}
inline GLKMatrix3 GLKMatrix3RotateZ(GLKMatrix3 a, float radians) {
    return GLKMatrix3Multiply(a, GLKMatrix3MakeZRotation(radians));
}

// ---- Quaternions ----------------------------------------------------------------------------

inline constexpr GLKQuaternion GLKQuaternionIdentity = {0, 0, 0, 1};

inline GLKQuaternion GLKQuaternionMake(float x, float y, float z, float w) { return {x, y, z, w}; }
inline GLKQuaternion GLKQuaternionMakeWithVector3(GLKVector3 v, float w) { return {v.x, v.y, v.z, w}; }
// Rotation by radians about a unit axis.
inline GLKQuaternion GLKQuaternionMakeWithAngleAndAxis(float radians, float x, float y, float z) {
    // Uses half angles. The axis is not normalised here, so a non-unit axis gives a non-unit
    // quaternion. For 180° about z, w = cos(π/2), which in float is about −4.4e-8 rather than 0.
    float s = std::sin(radians * 0.5f);
    return {s * x, s * y, s * z, std::cos(radians * 0.5f)};
}
inline float GLKQuaternionLength(GLKQuaternion q) { return std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w); }
inline GLKQuaternion GLKQuaternionNormalize(GLKQuaternion q) {
    // A zero quaternion gives an infinite scale and non-finite components.
    float s = 1.0f / GLKQuaternionLength(q);
    return {q.x * s, q.y * s, q.z * s, q.w * s};
}
// For a unit quaternion this equals the inverse.
inline GLKQuaternion GLKQuaternionConjugate(GLKQuaternion q) { return {-q.x, -q.y, -q.z, q.w}; }
inline GLKQuaternion GLKQuaternionInvert(GLKQuaternion q) {
    // Divides by the squared length, so non-unit quaternions invert as well: (0,0,0,2) gives
    // (0,0,0,0.5).
    float s = 1.0f / (q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
    return {-q.x * s, -q.y * s, -q.z * s, q.w * s};
}
// Hamilton product: rotating by the result rotates by b first, then by a.
inline GLKQuaternion GLKQuaternionMultiply(GLKQuaternion a, GLKQuaternion b) {
    // Not commutative: swapping a and b reverses the order of the two rotations.
    return {a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y, a.w * b.y + a.y * b.w + a.z * b.x - a.x * b.z,
            a.w * b.z + a.z * b.w + a.x * b.y - a.y * b.x, a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z};
}
inline GLKVector3 GLKQuaternionRotateVector3(GLKQuaternion q, GLKVector3 v) {
    // Computes q·(v, 0)·q⁻¹ and keeps the vector part. Because Invert divides by the squared
    // length, a scaled q rotates the same way. For example, 90° about z takes (1,0,0) to about
    // (0,1,0).
    GLKQuaternion r = GLKQuaternionMultiply(GLKQuaternionMultiply(q, {v.x, v.y, v.z, 0}), GLKQuaternionInvert(q));
    return {r.x, r.y, r.z};
}
// The quaternion of a rotation matrix (trace method, switching to the largest diagonal element
// when the trace is not positive).
inline GLKQuaternion GLKQuaternionMakeWithMatrix3(GLKMatrix3 a) {
    // The accessor reads (row, col) from column-major storage, so the formulas below use row and
    // column indices.
    auto m = [&a](int row, int col) { return a.m[3 * col + row]; };
    float q[4];  // x, y, z, w
    float trace = m(0, 0) + m(1, 1) + m(2, 2);
    // A positive trace means w is large enough to divide by. The identity has trace 3, so s = 2, w
    // = 1 and x = y = z = 0.
    if (trace > 0.0f) {
        float s = std::sqrt(trace + 1.0f), f = 0.5f / s;
        q[0] = (m(2, 1) - m(1, 2)) * f;
        q[1] = (m(0, 2) - m(2, 0)) * f;
        q[2] = (m(1, 0) - m(0, 1)) * f;
        q[3] = 0.5f * s;
    } else {
        // Picks i as the largest diagonal entry, with ties keeping the lower index; j and k are
        // the next indices in cyclic order (i = 2 gives j = 0, k = 1). That component comes from
        // the square root, so the divisor r stays away from zero. For 180° about x (diagonal 1,
        // −1, −1; trace −1), i = 0 and r = 2, giving x = 1 and w = 0.
        int i = m(1, 1) > m(0, 0) ? 1 : 0;
        if (m(2, 2) > m(i, i)) i = 2;
        int j = (i + 1) % 3, k = (j + 1) % 3;
        float r = std::sqrt(m(i, i) - m(j, j) - m(k, k) + 1.0f), g = 0.5f / r;
        q[i] = 0.5f * r;
        // w comes from the antisymmetric difference and the other two components from symmetric
        // sums. These are the positive-trace formulas rotated by i.
        q[3] = (m(k, j) - m(j, k)) * g;
        q[j] = (m(j, i) + m(i, j)) * g;
        q[k] = (m(k, i) + m(i, k)) * g;
    }
    return {q[0], q[1], q[2], q[3]};
}

// The rotation matrix of q, which is normalised first.
inline GLKMatrix3 GLKMatrix3MakeWithQuaternion(GLKQuaternion q) {
    // Normalising first makes a scaled quaternion give the same rotation matrix.
    q = GLKQuaternionNormalize(q);
    float x = q.x, y = q.y, z = q.z, w = q.w;
    return {{1 - 2 * (y * y + z * z), 2 * (x * y + z * w), 2 * (x * z - y * w), 2 * (x * y - z * w),
             1 - 2 * (x * x + z * z), 2 * (y * z + x * w), 2 * (x * z + y * w), 2 * (y * z - x * w),
             1 - 2 * (x * x + y * y)}};
}

// ---- 4x4 matrices ---------------------------------------------------------------------------

inline constexpr GLKMatrix4 GLKMatrix4Identity = {{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}};

// Arguments column after column.
inline GLKMatrix4 GLKMatrix4Make(float c0r0, float c0r1, float c0r2, float c0r3, float c1r0, float c1r1, float c1r2,
                                 float c1r3, float c2r0, float c2r1, float c2r2, float c2r3, float c3r0, float c3r1,
                                 float c3r2, float c3r3) {
    // Arguments 13 to 15 (c3r0 to c3r2) become the translation in m[12..14].
    return {{c0r0, c0r1, c0r2, c0r3, c1r0, c1r1, c1r2, c1r3, c2r0, c2r1, c2r2, c2r3, c3r0, c3r1, c3r2, c3r3}};
}
inline GLKMatrix4 GLKMatrix4MakeWithArray(const float values[16]) {
    GLKMatrix4 r;
    for (int i = 0; i < 16; ++i) r.m[i] = values[i];
    return r;
}
// From sixteen values stored row after row.
inline GLKMatrix4 GLKMatrix4MakeWithArrayAndTranspose(const float values[16]) {
    GLKMatrix4 r;
    for (int row = 0; row < 4; ++row)
        for (int col = 0; col < 4; ++col) r.m[4 * col + row] = values[4 * row + col];
    return r;
}
// Each vector becomes one column, with c3 in the translation slots.
inline GLKMatrix4 GLKMatrix4MakeWithColumns(GLKVector4 c0, GLKVector4 c1, GLKVector4 c2, GLKVector4 c3) {
    return {{c0.x, c0.y, c0.z, c0.w, c1.x, c1.y, c1.z, c1.w, c2.x, c2.y, c2.z, c2.w, c3.x, c3.y, c3.z, c3.w}};
}
inline GLKVector4 GLKMatrix4GetColumn(GLKMatrix4 a, int col) {
    // A column is four consecutive floats. col is not range-checked, so it must be 0 to 3.
    return {a.m[4 * col], a.m[4 * col + 1], a.m[4 * col + 2], a.m[4 * col + 3]};
}
inline GLKVector4 GLKMatrix4GetRow(GLKMatrix4 a, int row) {
    // A row takes one float from each column, at stride 4.
    return {a.m[row], a.m[4 + row], a.m[8 + row], a.m[12 + row]};
}
// The upper-left 3x3.
inline GLKMatrix3 GLKMatrix4GetMatrix3(GLKMatrix4 a) {
    // Drops the fourth row and column by keeping indices 0–2, 4–6 and 8–10.
    return {{a.m[0], a.m[1], a.m[2], a.m[4], a.m[5], a.m[6], a.m[8], a.m[9], a.m[10]}};
}
inline GLKMatrix4 GLKMatrix4Transpose(GLKMatrix4 a) { return GLKMatrix4MakeWithArrayAndTranspose(a.m); }
// Same scheme as the 3x3 product, with stride 4.
inline GLKMatrix4 GLKMatrix4Multiply(GLKMatrix4 a, GLKMatrix4 b) {
    GLKMatrix4 r;
    for (int col = 0; col < 4; ++col)
        for (int row = 0; row < 4; ++row)
            r.m[4 * col + row] = a.m[row] * b.m[4 * col] + a.m[4 + row] * b.m[4 * col + 1] +
                                 a.m[8 + row] * b.m[4 * col + 2] + a.m[12 + row] * b.m[4 * col + 3];
    return r;
}
inline GLKVector4 GLKMatrix4MultiplyVector4(GLKMatrix4 a, GLKVector4 v) {
    // Each output component is one row of a (stride 4) dotted with v.
    return {a.m[0] * v.x + a.m[4] * v.y + a.m[8] * v.z + a.m[12] * v.w,
            a.m[1] * v.x + a.m[5] * v.y + a.m[9] * v.z + a.m[13] * v.w,
            a.m[2] * v.x + a.m[6] * v.y + a.m[10] * v.z + a.m[14] * v.w,
            a.m[3] * v.x + a.m[7] * v.y + a.m[11] * v.z + a.m[15] * v.w};
}
// The upper-left 3x3 applied to v (no translation).
inline GLKVector3 GLKMatrix4MultiplyVector3(GLKMatrix4 a, GLKVector3 v) {
    // With w = 0, m[12..14] drop out, so a pure translation leaves v unchanged.
    GLKVector4 r = GLKMatrix4MultiplyVector4(a, {v.x, v.y, v.z, 0.0f});
    return {r.x, r.y, r.z};
}
inline GLKVector3 GLKMatrix4MultiplyVector3WithTranslation(GLKMatrix4 a, GLKVector3 v) {
    // With w = 1, the translation is added. The resulting w is discarded with no divide, so
    // projective matrices give clip-space x, y, z.
    GLKVector4 r = GLKMatrix4MultiplyVector4(a, {v.x, v.y, v.z, 1.0f});
    return {r.x, r.y, r.z};
}

inline GLKMatrix4 GLKMatrix4MakeTranslation(float tx, float ty, float tz) {
    // Applied to the point (0,0,0) with w = 1, this gives (tx, ty, tz).
    return {{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, tx, ty, tz, 1}};
}
inline GLKMatrix4 GLKMatrix4MakeScale(float sx, float sy, float sz) {
    return {{sx, 0, 0, 0, 0, sy, 0, 0, 0, 0, sz, 0, 0, 0, 0, 1}};
}
// Embeds a 3x3 as the upper-left block of a 4x4 whose last row and column are (0, 0, 0, 1).
inline GLKMatrix4 GLKMatrix4MakeWithMatrix3(GLKMatrix3 a) {
    return {{a.m[0], a.m[1], a.m[2], 0, a.m[3], a.m[4], a.m[5], 0, a.m[6], a.m[7], a.m[8], 0, 0, 0, 0, 1}};
}
inline GLKMatrix4 GLKMatrix4MakeRotation(float radians, float x, float y, float z) {
    // These builders embed a 3x3 rotation with no translation.
    return GLKMatrix4MakeWithMatrix3(GLKMatrix3MakeRotation(radians, x, y, z));
}
inline GLKMatrix4 GLKMatrix4MakeXRotation(float radians) {
    return GLKMatrix4MakeWithMatrix3(GLKMatrix3MakeXRotation(radians));
}
inline GLKMatrix4 GLKMatrix4MakeYRotation(float radians) {
    return GLKMatrix4MakeWithMatrix3(GLKMatrix3MakeYRotation(radians));
}
inline GLKMatrix4 GLKMatrix4MakeZRotation(float radians) {
    return GLKMatrix4MakeWithMatrix3(GLKMatrix3MakeZRotation(radians));
}
inline GLKMatrix4 GLKMatrix4MakeWithQuaternion(GLKQuaternion q) {
    return GLKMatrix4MakeWithMatrix3(GLKMatrix3MakeWithQuaternion(q));
}
inline GLKQuaternion GLKQuaternionMakeWithMatrix4(GLKMatrix4 a) {
    // Ignores the translation and the fourth row.
    return GLKQuaternionMakeWithMatrix3(GLKMatrix4GetMatrix3(a));
}

inline GLKMatrix4 GLKMatrix4Translate(GLKMatrix4 a, float tx, float ty, float tz) {
    // Multiplying on the right means the translation happens in a's own frame.
    // Translate(MakeScale(2,2,2), 1, 0, 0) moves the origin to (2, 0, 0).
    return GLKMatrix4Multiply(a, GLKMatrix4MakeTranslation(tx, ty, tz));
}
inline GLKMatrix4 GLKMatrix4Scale(GLKMatrix4 a, float sx, float sy, float sz) {
    return GLKMatrix4Multiply(a, GLKMatrix4MakeScale(sx, sy, sz));
}
inline GLKMatrix4 GLKMatrix4Rotate(GLKMatrix4 a, float radians, float x, float y, float z) {
    return GLKMatrix4Multiply(a, GLKMatrix4MakeRotation(radians, x, y, z));
}
inline GLKMatrix4 GLKMatrix4RotateX(GLKMatrix4 a, float radians) {
    return GLKMatrix4Multiply(a, GLKMatrix4MakeXRotation(radians));
}
inline GLKMatrix4 GLKMatrix4RotateY(GLKMatrix4 a, float radians) {
    return GLKMatrix4Multiply(a, GLKMatrix4MakeYRotation(radians));
}
inline GLKMatrix4 GLKMatrix4RotateZ(GLKMatrix4 a, float radians) {
    return GLKMatrix4Multiply(a, GLKMatrix4MakeZRotation(radians));
}

// Perspective projection onto clip space with z in [-w, w] (OpenGL's convention):
// f = 1 / tan(fovy / 2); columns (f / aspect, 0, 0, 0), (0, f, 0, 0),
// (0, 0, (far + near) / (near - far), -1), (0, 0, 2 far near / (near - far), 0).
inline GLKMatrix4 GLKMatrix4MakePerspective(float fovyRadians, float aspect, float nearZ, float farZ) {
    // With fovy 90°, aspect 1, near 1 and far 3: f = 1, m[10] = −2 and m[14] = −3. A point at z =
    // −1 gives clip z −1 and w 1, so depth −1. A point at z = −3 gives clip z 3 and w 3, so depth
    // 1.
    float f = 1.0f / std::tan(fovyRadians / 2.0f);
    return {{f / aspect, 0, 0, 0, 0, f, 0, 0, 0, 0, (farZ + nearZ) / (nearZ - farZ), -1.0f, 0, 0,
             (2.0f * farZ * nearZ) / (nearZ - farZ), 0}};
}
inline GLKMatrix4 GLKMatrix4MakeOrtho(float left, float right, float bottom, float top, float nearZ, float farZ) {
    // Maps left..right and bottom..top to −1..1, and z = −near to −1 and z = −far to 1.
    return {{2.0f / (right - left), 0, 0, 0, 0, 2.0f / (top - bottom), 0, 0, 0, 0, -2.0f / (farZ - nearZ), 0,
             (right + left) / (left - right), (top + bottom) / (bottom - top), (farZ + nearZ) / (nearZ - farZ), 1}};
}
// View matrix of an eye looking at centre: n = normalise(eye - centre), u = normalise(up x n),
// v = n x u; columns (u.x, v.x, n.x, 0), (u.y, v.y, n.y, 0), (u.z, v.z, n.z, 0),
// (-u.eye, -v.eye, -n.eye, 1).
inline GLKMatrix4 GLKMatrix4MakeLookAt(float eyeX, float eyeY, float eyeZ, float centerX, float centerY, float centerZ,
                                       float upX, float upY, float upZ) {
    GLKVector3 eye = {eyeX, eyeY, eyeZ};
    // n points from the centre back to the eye, so the camera looks along −n. up must not be
    // parallel to n, or the cross product is zero and normalising gives non-finite values.
    GLKVector3 n = GLKVector3Normalize(GLKVector3Subtract(eye, {centerX, centerY, centerZ}));
    GLKVector3 u = GLKVector3Normalize(GLKVector3CrossProduct({upX, upY, upZ}, n));
    // v is recomputed from n and u, so the axes are orthonormal even when up is not perpendicular
    // to the view.
    GLKVector3 v = GLKVector3CrossProduct(n, u);
    // u, v and n form the rows of the rotation, stored here as columns, and the last column is
    // −R·eye, so the eye maps to the origin. For eye (0,0,5), centre at the origin and up (0,1,0):
    // u = (1,0,0), v = (0,1,0), n = (0,0,1), and the translation is (0,0,−5).
    return {{u.x, v.x, n.x, 0, u.y, v.y, n.y, 0, u.z, v.z, n.z, 0, -GLKVector3DotProduct(u, eye),
             -GLKVector3DotProduct(v, eye), -GLKVector3DotProduct(n, eye), 1}};
}

// Inverse by cofactors. A singular matrix (determinant exactly 0) gives the identity and
// *isInvertible = false; isInvertible may be null.
inline GLKMatrix4 GLKMatrix4Invert(GLKMatrix4 a, bool* isInvertible) {
    const float* m = a.m;
    float inv[16];
    // inv is filled with the adjugate, the transpose of the cofactor matrix. Each entry is a
    // signed 3x3 minor written out in full.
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
    // Laplace expansion down column 0: m[0..3] times their cofactors, which sit at inv[0], inv[4],
    // inv[8] and inv[12] in the adjugate.
    float det = m[0] * inv[0] + m[1] * inv[4] + m[2] * inv[8] + m[3] * inv[12];
    if (isInvertible != nullptr) *isInvertible = det != 0.0f;
    // Only an exactly zero determinant counts as singular. A nearly singular matrix still divides
    // and can give very large entries.
    if (det == 0.0f) return GLKMatrix4Identity;
    GLKMatrix4 r;
    // The inverse is the adjugate divided by the determinant.
    for (int i = 0; i < 16; ++i) r.m[i] = inv[i] / det;
    return r;
}
