// Rotation maths of the stabilization library against independent references: the transpose
// convention, products matching matrix products, round trips, slerp ends, the windowed mean,
// table lookups, splines and the guards that keep degenerate inputs finite.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "eis_test_support.h"
#include "quaternionFunctions.h"

using namespace DARAREZEVARURADEVOV;
using namespace eistest;

namespace {

std::vector<Quaternion> randomUnitQuaternions(int n, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> g;
    std::vector<Quaternion> out;
    for (int i = 0; i < n; ++i) {
        Quaternion q{g(rng), g(rng), g(rng), g(rng)};
        q.norm();
        out.push_back(q);
    }
    // Half turns about each axis reach every branch of the matrix-to-quaternion conversion.
    out.push_back(axisAngle(1, 0, 0, kPi));
    out.push_back(axisAngle(0, 1, 0, kPi));
    out.push_back(axisAngle(0, 0, 1, kPi));
    out.push_back(axisAngle(0.6, 0.8, 0, 3.0));
    return out;
}

void expectMatrixNear(const std::array<double, 9>& a, const double* b, double tol) {
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(a[i], b[i], tol) << "element " << i;
}

}  // namespace

TEST(EisMaths, QuaternionToRotationIsTheTransposeOfTheActiveMatrix) {
    const double t = deg(35);
    double m[9];
    quaternionToRotation(m, Quaternion{0, 0, std::sin(t / 2), std::cos(t / 2)});
    EXPECT_NEAR(m[0], std::cos(t), 1e-15);
    EXPECT_NEAR(m[1], std::sin(t), 1e-15);
    EXPECT_NEAR(m[2], 0.0, 1e-15);
    for (const Quaternion& q : randomUnitQuaternions(20, 1)) {
        quaternionToRotation(m, q);
        expectMatrixNear(transpose(activeMatrix(q)), m, 1e-12);
    }
}

TEST(EisMaths, ProductMatchesMatrixProductAndInverseTransposes) {
    const auto qs = randomUnitQuaternions(12, 2);
    for (size_t i = 0; i + 1 < qs.size(); ++i) {
        double ma[9], mb[9], mab[9];
        quaternionToRotation(ma, qs[i]);
        quaternionToRotation(mb, qs[i + 1]);
        quaternionToRotation(mab, quaternionMul(qs[i], qs[i + 1]));
        expectMatrixNear(mul(toArray(ma), toArray(mb)), mab, 1e-12);
        double mi[9];
        quaternionToRotation(mi, quaternionInverse(qs[i]));
        expectMatrixNear(transpose(toArray(ma)), mi, 1e-12);
    }
}

TEST(EisMaths, RotationToQuaternionRoundTripsUpToSign) {
    for (const Quaternion& q : randomUnitQuaternions(40, 3)) {
        double m[9];
        quaternionToRotation(m, q);
        const Quaternion r = rotationToQuaternion(m);
        EXPECT_NEAR(angleBetween(q, r), 0.0, 1e-7) << q.x << " " << q.y << " " << q.z << " " << q.w;
        EXPECT_NEAR(std::sqrt(r.x * r.x + r.y * r.y + r.z * r.z + r.w * r.w), 1.0, 1e-12);
    }
}

TEST(EisMaths, DegenerateQuaternionsGiveTheIdentity) {
    const Quaternion zero{0, 0, 0, 0};
    const Quaternion a = quaternionMul(zero, axisAngle(0, 1, 0, 1.0));
    EXPECT_EQ(a.x, 0.0);
    EXPECT_EQ(a.y, 0.0);
    EXPECT_EQ(a.z, 0.0);
    EXPECT_EQ(a.w, 1.0);
    // A missing camera-IMU quaternion (all zero) must not turn into NaN when inverted.
    const Quaternion inv = quaternionInverse(zero);
    EXPECT_EQ(inv.w, 1.0);
    const Quaternion s = quaternionSlerp(zero, zero, 0.5);
    EXPECT_TRUE(std::isfinite(s.x) && std::isfinite(s.w));
    const Quaternion g = genQuaternion(0, 0, 0);
    EXPECT_EQ(g.x, 0.0);
    EXPECT_EQ(g.w, 1.0);
    const Quaternion gz = genQuaternion(0, 0, 0.8);
    EXPECT_NEAR(gz.z, std::sin(0.4), 1e-15);
    EXPECT_NEAR(gz.w, std::cos(0.4), 1e-15);
}

TEST(EisMaths, SlerpEndsAndMidpoint) {
    const Quaternion a = axisAngle(0, 0, 1, deg(10));
    const Quaternion b = axisAngle(0, 0, 1, deg(70));
    const Quaternion s0 = quaternionSlerp(a, b, 0.0);
    EXPECT_NEAR(angleBetween(s0, a), 0.0, 1e-6);
    // t = 1 gives b or -b, whichever is nearer a.
    const Quaternion negB{-b.x, -b.y, -b.z, -b.w};
    const Quaternion s1 = quaternionSlerp(a, negB, 1.0);
    EXPECT_NEAR(s1.w, b.w, 1e-6);
    EXPECT_NEAR(s1.z, b.z, 1e-6);
    const Quaternion mid = quaternionSlerp(a, b, 0.5);
    EXPECT_NEAR(angleBetween(mid, axisAngle(0, 0, 1, deg(40))), 0.0, 1e-6);
    // Nearly equal ends use the linear weights.
    const Quaternion c = axisAngle(0, 0, 1, deg(10.00001));
    EXPECT_NEAR(angleBetween(quaternionSlerp(a, c, 0.5), a), 0.0, 1e-6);
}

TEST(EisMaths, WindowedMeanTakesTheDocumentedWindows) {
    const Quaternion q = axisAngle(0, 0, 1, 0.0);
    EXPECT_NEAR(quaternionFTR({}, {}, Quaternion{0, 0, 0, 2}, 1.0f).w, 1.0, 1e-15);

    // The last element of each list never takes part: make it wildly different.
    std::vector<Quaternion> front(10, axisAngle(0, 0, 1, deg(10)));
    std::vector<Quaternion> back(10, axisAngle(0, 0, 1, deg(-10)));
    front.back() = axisAngle(1, 0, 0, deg(170));
    back.back() = axisAngle(0, 1, 0, deg(170));
    // Strength 1: q, nine of front (10 degrees), nine of back (-10 degrees): the mean is q.
    EXPECT_NEAR(angleBetween(quaternionFTR(front, back, q, 1.0f), q), 0.0, 1e-12);
    // Strength 0: both windows empty.
    EXPECT_NEAR(angleBetween(quaternionFTR(front, back, axisAngle(0, 0, 1, deg(3)), 0.0f), axisAngle(0, 0, 1, deg(3))),
                0.0, 1e-12);
    // Strength 0.5 on front only: l = 10 - 5 = 5, window 5..8 (four at 10 degrees) plus q at 0:
    // a mean of equally weighted quaternions about one axis.
    const Quaternion r = quaternionFTR(front, {}, q, 0.5f);
    Quaternion expect{0, 0, 4 * std::sin(deg(5)), 1 + 4 * std::cos(deg(5))};
    expect.norm();
    EXPECT_NEAR(angleBetween(r, expect), 0.0, 1e-12);
    // Sign flips in the lists do not change the mean.
    std::vector<Quaternion> flipped = front;
    for (size_t i = 0; i < flipped.size(); i += 2) flipped[i] = flipped[i] * -1.0f;
    EXPECT_NEAR(angleBetween(quaternionFTR(flipped, back, q, 1.0f), q), 0.0, 1e-7);
}

TEST(EisMaths, TableLookup) {
    std::vector<float> in(121), out(121);
    for (int i = 0; i <= 120; ++i) in[i] = out[i] = static_cast<float>(i);
    struct Case {
        float angle, expect;
    };
    for (const Case c : {Case{37.5f, 37.5f}, Case{37.0f, 37.0f}, Case{0.0f, 0.0f}, Case{0.25f, 0.25f},
                         Case{130.0f, 120.0f}, Case{120.0f, 120.0f}}) {
        float r = -1;
        findThetaOut(c.angle, in, out, r, 0);
        EXPECT_FLOAT_EQ(r, c.expect) << c.angle;
    }
    float r = -1;
    findThetaOut(12.0f, {}, {}, r, 0);  // no table: the angle as it is
    EXPECT_EQ(r, 12.0f);
}

TEST(EisMaths, EulerAnglesRoundTripAndRoll) {
    for (const _euler_t e : {_euler_t{0.2f, 0.3f, -0.7f}, _euler_t{-1.0f, 0.5f, 2.5f}, _euler_t{0.0f, 0.0f, 1.0f}}) {
        Quaternion q;
        angle2quat(e, q);
        _euler_t back;
        quat2angle(q, back);
        EXPECT_NEAR(back.y, e.y, 1e-5);
        EXPECT_NEAR(back.x, e.x, 1e-5);
        EXPECT_NEAR(back.z, e.z, 1e-5);
    }
    Quaternion pureZ;
    angle2quat(_euler_t{0, 0, 0.9f}, pureZ);
    EXPECT_NEAR(pureZ.z, std::sin(0.45f), 1e-7);
    EXPECT_NEAR(pureZ.w, std::cos(0.45f), 1e-7);

    // Tilt 30 degrees: the pure roll.
    Quaternion tilted;
    angle2quat(_euler_t{0.4f, static_cast<float>(deg(30)), 0.6f}, tilted);
    Quaternion previous{0, 0, 0, 1};
    int state = 0;
    const Quaternion roll = getRoll(tilted, previous, state, 0, -1);
    EXPECT_NEAR(angleBetween(roll, axisAngle(0, 0, 1, 0.6)), 0.0, 1e-5);
    // Tilt 90 degrees: the previous roll is held.
    Quaternion upright;
    angle2quat(_euler_t{0.0f, static_cast<float>(deg(90)), 0.3f}, upright);
    Quaternion held = axisAngle(0, 0, 1, 1.2);
    const Quaternion kept = held;
    const Quaternion r90 = getRoll(upright, held, state, 0, 5);
    EXPECT_NEAR(angleBetween(r90, kept), 0.0, 1e-6);
}

TEST(EisMaths, SplineInterpolatesAndSurvivesCoincidentKnots) {
    // Points on a line with even spacing: the spline is that line.
    for (float x : {10.0f, 12.5f, 17.0f, 20.0f}) {
        const float v = catmullRom(1.0f, 2.0f, 3.0f, 4.0f, 0.0f, 10.0f, 20.0f, 30.0f, x, 1.0f);
        EXPECT_NEAR(v, 2.0f + (x - 10.0f) / 10.0f, 1e-5) << x;
    }
    // Coincident anchors (a segment pulled to zero length) stay finite.
    EXPECT_TRUE(std::isfinite(catmullRom(1, 2, 3, 4, 10, 10, 10, 20, 10, 1.0f)));
    EXPECT_EQ(catmullRom(1, 2, 3, 4, 0, 10, 10, 20, 10, 1.0f), 2.0f);
    const Quaternion a = axisAngle(0, 1, 0, 0.1), b = axisAngle(0, 1, 0, 0.2);
    const Quaternion mid = catmullRomQuaternion(a, a, b, b, 0, 10, 20, 30, 15, 1.0f);
    EXPECT_NEAR(std::sqrt(mid.x * mid.x + mid.y * mid.y + mid.z * mid.z + mid.w * mid.w), 1.0, 1e-12);
    EXPECT_GT(angleBetween(mid, a), 0.0);
    EXPECT_GT(angleBetween(mid, b), 0.0);
}

TEST(EisMaths, AnchorsAndSignAlignment) {
    const Quaternion q = axisAngle(1, 0, 0, 0.1);
    const std::vector<Quaternion> front = {axisAngle(1, 0, 0, -0.3), axisAngle(1, 0, 0, -0.2)};
    const std::vector<Quaternion> back = {axisAngle(1, 0, 0, 0.2), axisAngle(1, 0, 0, 0.3), axisAngle(1, 0, 0, 0.4)};
    // Before the frame: front[size + d]; after it: back[min(d, size - 1)].
    struct Case {
        int index;
        double angle;
    };
    for (const Case c :
         {Case{50, 0.1}, Case{49, -0.2}, Case{48, -0.3}, Case{40, -0.3}, Case{51, 0.3}, Case{52, 0.4}, Case{60, 0.4}}) {
        EXPECT_NEAR(angleBetween(getQuaternionForAnchor(c.index, 50, front, q, back), axisAngle(1, 0, 0, c.angle)), 0.0,
                    1e-7)
            << c.index;
    }
    EXPECT_EQ(getQuaternionForAnchor(10, 50, {}, q, {}).x, q.x);

    std::vector<Quaternion> f = {axisAngle(0, 1, 0, 0.2) * -1.0f, axisAngle(0, 1, 0, 0.1)};
    std::vector<Quaternion> b = {axisAngle(0, 1, 0, 0.3) * -1.0f};
    Quaternion cur = axisAngle(0, 1, 0, 0.15) * -1.0f;
    Quaternion ref{0, 0, 0, 1};
    identityQuaternion(f, cur, b, ref);
    EXPECT_GT(cur.w, 0.0);
    EXPECT_GT(f[0].w, 0.0);
    EXPECT_GT(f[1].w, 0.0);
    EXPECT_GT(b[0].w, 0.0);
    EXPECT_EQ(ref.w, cur.w);
}

TEST(EisMaths, ViewCornerGeometry) {
    for (double eyez : {0.0, 0.5, 0.81}) {
        double c[3];
        lineSphereIntersection(c, deg(75), eyez, 16.0 / 9.0);
        EXPECT_NEAR(c[0] * c[0] + c[1] * c[1] + c[2] * c[2], 1.0, 1e-12) << eyez;
    }
    // Seen from the centre, the corner of a view is at its half diagonal.
    const double fov = deg(60), ratio = 1.5;
    const Quaternion id{0, 0, 0, 1};
    // Without a turn, the largest corner angle is the angle of the corner point from the axis.
    double c[3];
    lineSphereIntersection(c, fov, 0.0, ratio);
    const double axis[3] = {0, 0, 1};
    EXPECT_NEAR(getOffsetTheta(id, id, static_cast<float>(fov), 0.0f, static_cast<float>(ratio)),
                vectorAngle(c, axis, 3), 1e-6);
    // Turning the view by 20 degrees about the axis through its top edge moves a corner further.
    const Quaternion turned = axisAngle(1, 0, 0, deg(20));
    EXPECT_GT(getOffsetTheta(id, turned, static_cast<float>(fov), 0.0f, static_cast<float>(ratio)),
              vectorAngle(c, axis, 3));
    // A viewer placed outside the sphere still gets a finite answer.
    EXPECT_TRUE(std::isfinite(getOffsetTheta(id, turned, static_cast<float>(fov), 3.0f, 2.0f)));
}

TEST(EisMaths, VectorAngleAndThreeAxisRotation) {
    const double a[3] = {0.1, 0.2, 0.3}, b[3] = {0.3, 0.6, 0.9}, zero[3] = {0, 0, 0};
    EXPECT_NEAR(vectorAngle(a, b, 3), 0.0, 1e-7);
    EXPECT_FALSE(std::isnan(vectorAngle(a, b, 3)));
    EXPECT_EQ(vectorAngle(a, zero, 3), 0.0);
    EXPECT_NEAR(calculateAngle(1, 0, 0, 1), kPi / 2, 1e-15);                      // atan2(a d - b c, a c + b d)
    EXPECT_NEAR(calculateAngle(std::sin(0.3), std::cos(0.3), 0, 1), 0.3, 1e-15);  // a heading atan2(x, z)

    // Ry(b) * Rz(c) * Rx(a) against the active matrices of the three turns.
    const double ax = 0.3, by = -0.8, cz = 1.1;
    double m[9];
    three_axis_rotation(m, ax, by, cz);
    const auto expect = mul(activeMatrix(axisAngle(0, 1, 0, by)),
                            mul(activeMatrix(axisAngle(0, 0, 1, cz)), activeMatrix(axisAngle(1, 0, 0, ax))));
    expectMatrixNear(expect, m, 1e-12);
    double inv[9], prod[9];
    rotationInv(inv, m);
    rotationMul(prod, m, inv);
    expectMatrixNear({1, 0, 0, 0, 1, 0, 0, 0, 1}, prod, 1e-12);
}

TEST(EisMaths, PolynomialAndIdentityMatrices) {
    EXPECT_FLOAT_EQ(computeFr({0.1, 0.01}, 2, 0.5f), 1.0f + 0.05f + 0.0025f);
    EXPECT_EQ(computeFr({0.1, 0.01}, 0, 0.5f), 1.0f);
    EXPECT_FLOAT_EQ(computeFr({0.1}, 3, 0.5f), 1.05f);  // fewer coefficients than asked: the rest are 0
    std::vector<double> many(12, 0.01);
    double expect = 1.0, p = 1.0;
    for (int i = 0; i < 12; ++i) expect += 0.01 * (p *= 0.25);
    EXPECT_NEAR(computeFr(many, 12, 0.25f), expect, 1e-6);
    float m[32];
    makeIdentityMatrix(m, 2);
    for (int i = 0; i < 32; ++i) EXPECT_EQ(m[i], (i % 16) % 5 == 0 ? 1.0f : 0.0f) << i;
}
