// GLKit-style maths against worked numbers: the renderer's and the reframe effect's projection,
// view and model matrices, the equirectangular rotation, Euler angles to quaternions; and
// properties: quaternion and matrix products agree, matrices and quaternions round-trip.
#include "glkit/GLKMath.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace {

// Copies the float's bit pattern with memcpy, so tests can compare exact representations without
// aliasing through a pointer cast.
uint32_t bits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

// With tol 0, EXPECT_NEAR demands exact equality, which several tests below rely on.
void expectNear(const GLKMatrix4& a, const GLKMatrix4& b, float tol, const char* what) {
    for (int i = 0; i < 16; ++i) EXPECT_NEAR(a.m[i], b.m[i], tol) << what << " element " << i;
}
void expectNear(const GLKMatrix3& a, const GLKMatrix3& b, float tol, const char* what) {
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(a.m[i], b.m[i], tol) << what << " element " << i;
}
void expectNear(GLKQuaternion a, GLKQuaternion b, float tol, const char* what) {
    EXPECT_NEAR(a.x, b.x, tol) << what;
    EXPECT_NEAR(a.y, b.y, tol) << what;
    EXPECT_NEAR(a.z, b.z, tol) << what;
    EXPECT_NEAR(a.w, b.w, tol) << what;
}

// The viewer's Euler angles as a rotation: Rz(z)·Rx(x)·Ry(y).
GLKMatrix3 eulerRotation(float x, float y, float z) {
    // Reading right to left, a vector is turned about y first, then about x, then about z.
    return GLKMatrix3Multiply(GLKMatrix3Multiply(GLKMatrix3MakeZRotation(z), GLKMatrix3MakeXRotation(x)),
                              GLKMatrix3MakeYRotation(y));
}

}  // namespace

TEST(GLKMath, PerspectiveOfTheSphereViews) {
    // fovy = (float)(fov x 0.017453292519943295), near 0.0005, far 10, in single precision.
    for (float fov : {60.01f, 90.0f, 145.0f}) {
        // The product is taken in double and rounded once to float, so each element can be
        // compared bit for bit.
        float fovy = static_cast<float>(fov * 0.017453292519943295);
        float aspect = static_cast<float>(1920.0 / 1080.0);
        GLKMatrix4 p = GLKMatrix4MakePerspective(fovy, aspect, 0.0005f, 10.0f);
        // m[10] and m[14] depend only on near and far, so they are identical for every fov: (10 +
        // 0.0005) / (0.0005 − 10) and 2 × 10 × 0.0005 / (0.0005 − 10).
        EXPECT_EQ(bits(p.m[10]), 0xbf800346u) << fov;  // -1.0001
        EXPECT_EQ(bits(p.m[14]), 0xba83141cu) << fov;  // -0.00100005
        EXPECT_EQ(p.m[11], -1.0f);
        EXPECT_EQ(p.m[15], 0.0f);
        float f = 1.0f / std::tan(fovy / 2.0f);
        // m[5] is the cotangent of half the vertical field, and m[0] is that divided by the
        // aspect; both are expected exactly as float arithmetic gives them.
        EXPECT_EQ(p.m[5], f);
        EXPECT_EQ(p.m[0], f / aspect);
        for (int i : {1, 2, 3, 4, 6, 7, 8, 9, 12, 13}) EXPECT_EQ(p.m[i], 0.0f) << i;
    }
    // A 90° field gives cot 45° = 1.
    EXPECT_NEAR(GLKMatrix4MakePerspective(GLKMathDegreesToRadians(90), 1, 0.0005f, 10).m[5], 1.0f, 1e-6f);
    EXPECT_EQ(GLKMathDegreesToRadians(90.0f), static_cast<float>(90.0 * M_PI / 180.0));
}

TEST(GLKMath, LookAtIsAHalfTurnAboutZAndAShift) {
    // Eye (0, 0, eyez), centre (0, 0, -1), up (0, -1, 0); for eyez > -1:
    // columns (-1, 0, 0, 0), (0, -1, 0, 0), (0, 0, 1, 0), (0, 0, -eyez, 1).
    for (float eyez : {-0.5f, 0.0f, 0.6f, 0.99f, 2.0f}) {
        GLKMatrix4 v = GLKMatrix4MakeLookAt(0, 0, eyez, 0, 0, -1, 0, -1, 0);
        const GLKMatrix4 expected = GLKMatrix4Make(-1, 0, 0, 0, 0, -1, 0, 0, 0, 0, 1, 0, 0, 0, -eyez, 1);
        for (int i = 0; i < 16; ++i) EXPECT_EQ(v.m[i], expected.m[i]) << "eyez " << eyez << " element " << i;
    }
    // An oblique eye: the view maps the eye to the origin and the centre onto the -z axis.
    GLKMatrix4 v = GLKMatrix4MakeLookAt(1, 2, 3, -2, 0, 1, 0, 1, 0);
    GLKVector3 eye = GLKMatrix4MultiplyVector3WithTranslation(v, {1, 2, 3});
    GLKVector3 centre = GLKMatrix4MultiplyVector3WithTranslation(v, {-2, 0, 1});
    EXPECT_NEAR(GLKVector3Length(eye), 0.0f, 1e-6f);
    EXPECT_NEAR(centre.x, 0.0f, 1e-6f);
    EXPECT_NEAR(centre.y, 0.0f, 1e-6f);
    EXPECT_NEAR(centre.z, -std::sqrt(17.0f), 1e-5f);
}

TEST(GLKMath, AxisRotationsAndProductOrder) {
    const float a = 0.4f, c = std::cos(a), s = std::sin(a);
    // Matrices are column-major, so each group of four arguments is a column; Rx's second column
    // is (0, c, s, 0).
    expectNear(GLKMatrix4MakeXRotation(a), GLKMatrix4Make(1, 0, 0, 0, 0, c, s, 0, 0, -s, c, 0, 0, 0, 0, 1), 0, "Rx");
    expectNear(GLKMatrix4MakeYRotation(a), GLKMatrix4Make(c, 0, -s, 0, 0, 1, 0, 0, s, 0, c, 0, 0, 0, 0, 1), 0, "Ry");
    expectNear(GLKMatrix4MakeZRotation(a), GLKMatrix4Make(c, s, 0, 0, -s, c, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1), 0, "Rz");
    // The axis is normalised first, so (2, 0, 0) and (0, 0, 5) give the plain x and z rotations.
    expectNear(GLKMatrix4MakeRotation(a, 2, 0, 0), GLKMatrix4MakeXRotation(a), 1e-7f, "axis x");
    expectNear(GLKMatrix4MakeRotation(a, 0, 0, 5), GLKMatrix4MakeZRotation(a), 1e-7f, "axis z");

    // Model of the sphere view: identity, then on the right Rz(roll), Rx(tilt), Ry(pan).
    const float pan = 0.3f, tilt = -0.2f, roll = 0.1f;
    // Each Rotate call multiplies on the right, so chaining Z, then X, then Y builds exactly
    // Rz·Rx·Ry. This matches the explicit product with no tolerance.
    GLKMatrix4 model = GLKMatrix4RotateY(GLKMatrix4RotateX(GLKMatrix4RotateZ(GLKMatrix4Identity, roll), tilt), pan);
    GLKMatrix4 product = GLKMatrix4Multiply(
        GLKMatrix4Multiply(GLKMatrix4MakeZRotation(roll), GLKMatrix4MakeXRotation(tilt)), GLKMatrix4MakeYRotation(pan));
    expectNear(model, product, 0, "RotateZ/X/Y");
    // A·B applies B first: (Rz·Rx) sends y to Rz(Rx y).
    GLKVector3 y = GLKMatrix4MultiplyVector3(
        GLKMatrix4Multiply(GLKMatrix4MakeZRotation(M_PI_2), GLKMatrix4MakeXRotation(M_PI_2)), {0, 1, 0});
    EXPECT_NEAR(y.x, 0, 1e-6f);  // Rx(90°) y = z; Rz leaves z
    EXPECT_NEAR(y.y, 0, 1e-6f);
    EXPECT_NEAR(y.z, 1, 1e-6f);
}

TEST(GLKMath, EquirectangularRotationWorkedNumbers) {
    // M = Rx(roll)·Ry(tilt + pi)·Rz(pan), the angle tilt + pi added in double, rounded to float.
    auto rotation = [](float pan, float tilt, float roll) {
        GLKMatrix3 m = GLKMatrix3RotateX(GLKMatrix3Identity, roll);
        // The sum is formed in double before rounding, which leaves the tiny off-diagonal term
        // checked below.
        m = GLKMatrix3RotateY(m, static_cast<float>(tilt + M_PI));
        return GLKMatrix3RotateZ(m, pan);
    };
    GLKMatrix3 zero = rotation(0, 0, 0);  // the half turn about y
    expectNear(zero, GLKMatrix3Make(-1, 0, 0, 0, 1, 0, 0, 0, -1), 1e-7f, "half turn");
    EXPECT_NEAR(zero.m[2], 8.74e-8f, 1e-9f);  // -sin of the rounded pi
    GLKMatrix3 roll90 = rotation(0, 0, GLKMathDegreesToRadians(90));
    GLKMatrix3 rxThenRy =
        GLKMatrix3Multiply(GLKMatrix3MakeXRotation(GLKMathDegreesToRadians(90)), GLKMatrix3MakeYRotation(M_PI));
    GLKMatrix3 ryThenRx =
        GLKMatrix3Multiply(GLKMatrix3MakeYRotation(M_PI), GLKMatrix3MakeXRotation(GLKMathDegreesToRadians(90)));
    expectNear(roll90, rxThenRy, 1e-7f, "Rx(90)·Ry(pi)");
    float apart = 0;
    for (int i = 0; i < 9; ++i) apart += std::fabs(roll90.m[i] - ryThenRx.m[i]);
    // Reversing the order flips the sign of two elements of size 1. The two matrices then differ
    // by about 4 in total, well over the threshold.
    EXPECT_GT(apart, 1.0f);
}

TEST(GLKMath, EulerAnglesToQuaternions) {
    struct Case {
        float x, y, z;
        GLKQuaternion q;
    };
    // Expected quaternions are given to four places, hence the 1e-4 tolerance. A quarter turn
    // about x gives (sin 45°, 0, 0, cos 45°) ≈ (0.7071, 0, 0, 0.7071).
    const Case cases[] = {
        {0, 0, 0, {0, 0, 0, 1}},
        {float(M_PI_2), 0, 0, {0.7071f, 0, 0, 0.7071f}},
        {0, 0, float(M_PI_2), {0, 0, 0.7071f, 0.7071f}},
        {0.3f, 0.5f, 0.7f, {0.0521f, 0.2794f, 0.3632f, 0.8873f}},
    };
    for (const Case& c : cases) {
        GLKMatrix3 m = eulerRotation(c.x, c.y, c.z);
        GLKQuaternion q = GLKQuaternionMakeWithMatrix3(m);
        expectNear(q, c.q, 1e-4f, "euler");
        // Turning the quaternion back into a matrix must reproduce the Euler matrix much more
        // closely, within 1e-6.
        expectNear(GLKMatrix3MakeWithQuaternion(q), m, 1e-6f, "back to the matrix");
    }
}

TEST(GLKMath, QuaternionMatrixRoundTripOnEveryBranch) {
    // Near half turns about each axis take the branches of the largest diagonal element.
    const GLKQuaternion cases[] = {
        GLKQuaternionMakeWithAngleAndAxis(3.1f, 1, 0, 0),
        GLKQuaternionMakeWithAngleAndAxis(3.1f, 0, 1, 0),
        GLKQuaternionMakeWithAngleAndAxis(3.1f, 0, 0, 1),
        GLKQuaternionMakeWithAngleAndAxis(float(M_PI), 0.6f, 0, 0.8f),
        GLKQuaternionMakeWithAngleAndAxis(1.0f, 0.48f, 0.6f, 0.64f),
    };
    for (GLKQuaternion q : cases) {
        GLKQuaternion back = GLKQuaternionMakeWithMatrix3(GLKMatrix3MakeWithQuaternion(q));
        // q and −q are the same rotation, so the converted quaternion may come back negated. The
        // sign of the dot product aligns it before comparing.
        float sign = (back.x * q.x + back.y * q.y + back.z * q.z + back.w * q.w) < 0 ? -1.0f : 1.0f;
        expectNear({sign * back.x, sign * back.y, sign * back.z, sign * back.w}, q, 1e-5f, "round trip");
    }
}

TEST(GLKMath, QuaternionProductsMatchMatrixProducts) {
    GLKQuaternion a = GLKQuaternionMakeWithAngleAndAxis(0.7f, 0, 0.6f, 0.8f);
    GLKQuaternion b = GLKQuaternionMakeWithAngleAndAxis(-1.2f, 0.8f, 0.6f, 0);
    GLKMatrix4 product = GLKMatrix4Multiply(GLKMatrix4MakeWithQuaternion(a), GLKMatrix4MakeWithQuaternion(b));
    // The matrix of a·b equals matrix(a)·matrix(b), so quaternion products compose in the same
    // order as matrix products.
    expectNear(GLKMatrix4MakeWithQuaternion(GLKQuaternionMultiply(a, b)), product, 1e-6f, "product");
    // The matrix of a quaternion is that of its normalised form.
    expectNear(GLKMatrix4MakeWithQuaternion({3 * a.x, 3 * a.y, 3 * a.z, 3 * a.w}), GLKMatrix4MakeWithQuaternion(a),
               1e-6f, "scaled");
    GLKVector3 v = {0.2f, -1.0f, 3.0f};
    // Rotating a vector directly by the quaternion must agree with multiplying it by the
    // quaternion's matrix.
    GLKVector3 byQuaternion = GLKQuaternionRotateVector3(a, v);
    GLKVector3 byMatrix = GLKMatrix4MultiplyVector3(GLKMatrix4MakeWithQuaternion(a), v);
    EXPECT_NEAR(byQuaternion.x, byMatrix.x, 1e-5f);
    EXPECT_NEAR(byQuaternion.y, byMatrix.y, 1e-5f);
    EXPECT_NEAR(byQuaternion.z, byMatrix.z, 1e-5f);
    expectNear(GLKQuaternionMultiply(a, GLKQuaternionInvert(a)), GLKQuaternionIdentity, 1e-6f, "inverse");
}

TEST(GLKMath, TransposeSubMatrixAndInverse) {
    float rows[16] = {1, 2, 3, 4, 0, 1, 5, 6, 2, 0, 1, 7, 0, 0, 0, 1};
    // The array is written row by row, and the transposing constructor stores it column-major. So
    // m[4] is row 0, column 1, and m[12] is the last column's x.
    GLKMatrix4 m = GLKMatrix4MakeWithArrayAndTranspose(rows);
    EXPECT_EQ(m.m[4], 2.0f);   // row 0, column 1
    EXPECT_EQ(m.m[12], 4.0f);  // translation x
    EXPECT_EQ(GLKMatrix4Transpose(m).m[1], 2.0f);
    // GetMatrix3 keeps the upper-left 3 × 3: upper.m[3] is row 0, column 1 = 2, and upper.m[8] is
    // row 2, column 2 = 1.
    GLKMatrix3 upper = GLKMatrix4GetMatrix3(m);
    EXPECT_EQ(upper.m[3], 2.0f);
    EXPECT_EQ(upper.m[8], 1.0f);
    GLKMatrix3 upperRows = GLKMatrix3MakeAndTranspose(1, 2, 3, 0, 1, 5, 2, 0, 1);
    expectNear(upper, upperRows, 0, "GetMatrix3");
    expectNear(GLKMatrix3Transpose(GLKMatrix3Transpose(upper)), upper, 0, "transpose twice");

    bool invertible = false;
    GLKMatrix4 inverse = GLKMatrix4Invert(m, &invertible);
    EXPECT_TRUE(invertible);
    expectNear(GLKMatrix4Multiply(m, inverse), GLKMatrix4Identity, 1e-5f, "m·inverse");
    GLKMatrix4 zero = {};
    // A zero matrix cannot be inverted: the result is the identity and the flag is cleared.
    expectNear(GLKMatrix4Invert(zero, &invertible), GLKMatrix4Identity, 0, "singular");
    EXPECT_FALSE(invertible);
}
