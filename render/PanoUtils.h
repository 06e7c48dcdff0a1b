// Viewer orientation maths of the render side, the curve-fitting helpers and a file logger.
//
// Panorama Euler angles (x, y, z) stand for the rotation M = Rz(z) * Rx(x) * Ry(y) (right-handed,
// acting on column vectors). The flat-view road uses one function: the worker turns the viewer's
// Euler angles into the renderer's quaternion with
// PanoUtilsWrapper::convertPanoramaEulerAngleToQuaternion once per frame. The rest (gyroscope
// integration, picking on the view sphere, de-distortion curves) are maths the viewer may use.
// All arithmetic is float unless a function says otherwise; angles are radians unless named.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "PanoContext.h"

// Matrix of a quaternion-free rotation -> quaternion (the classic trace / largest-diagonal method).
_MKQuaternion MKQuaternionMakeFromMatrix3(const _MKMatrix3& m);
// Inverse by cofactors; a determinant of exactly 0 gives the identity and *invertible = false.
_MKMatrix4 _MKMatrix4Invert(const _MKMatrix4& matrix, bool* invertible);

// First-order low-pass filter on 3-vectors: state += alpha * (v - state), the first sample
// initialises the state.
class LowPassFilter {
public:
    explicit LowPassFilter(double alpha) : alpha_(alpha) {}
    _MKVector3 update(const _MKVector3& v);

private:
    _MKVector3 state_{0, 0, 0};
    double alpha_;
    bool first_ = true;
};

class PanoUtils {
public:
    PanoUtils() = delete;

    // Each component reduced by 2 pi into about (-pi, pi] (a margin of 1e-5 either way).
    static _MKVector3 cleanPanoramaEulerAngle(const _MKVector3& v);
    static _MKQuaternion convertPanoramaEulerAngleToQuaternion(const _MKVector3& angles);
    // With a reference, the other solution (pi - x, y + pi, z + pi) is returned when it lies not
    // farther from the reference.
    static _MKVector3 convertPanoramaQuaternionToEulerAngle(const _MKQuaternion& q,
                                                            const _MKVector3* reference = nullptr);
    static float panoramaEulerAngleDistance(const _MKVector3& a, const _MKVector3& b);
    // Rotation over dtNs nanoseconds at the rates (gx, -gy, gz) rad/s, optionally low-passed.
    static _MKQuaternion gyroscopeToQuaternion(LowPassFilter* filter, int64_t dtNs, float gx, float gy, float gz);
    static _MKQuaternion combinePanoramaRotateWithGyroscope(const _MKVector3& angles, const _MKQuaternion& q);
    static _MKQuaternion calcGyroscopeQuaternionShowWithGyroscopeQuaternionReal(const _MKQuaternion& q);
    static void rotatePanoramaWithQuaternion(const _MKQuaternion& step, const _MKQuaternion& view,
                                             _MKQuaternion& current, _MKQuaternion& shown, bool& nearIdentity);
    static _MKVector3 calcNDCCoordWithWorldCoordOnSphere(const _MKVector3& point, const _MKMatrix4& view,
                                                         const _MKMatrix4& projection);
    // Intersections of the ray from eye through the unprojected NDC point with the unit sphere,
    // mapped through the inverse of matrixB; empty when a matrix is singular or the ray misses.
    static std::vector<_MKVector3> calcWorldCoordOnSphereWithNDCCoord(const _MKVector3& ndc, const _MKMatrix4& matrixA,
                                                                      const _MKMatrix4& matrixB, const _MKVector3& eye);
    // fovyDegree: vertical field of view in degrees; aspect plays no part.
    static double calcDeDistortionIntensity(double aspect, double fovyDegree, double eyez);
    static std::array<float, 4> calcDeDistortionCof(int gridCnt, double aspect, double fovyDegree, double eyez);

    static std::string toString(const _MKQuaternion& q);
    static std::string toString(const _MKVector3& v);
    static std::string toString(const _MKVector4& v);
    static std::string toString(const _MKMatrix4& m);
};

namespace PanoFitter {

struct Matrix {
    using Mat = std::vector<std::vector<double>>;
    static Mat transposeMultiply(const Mat& A);                                                      // A^T A
    static std::vector<double> transposeMultiplyVector(const Mat& A, const std::vector<double>& b);  // A^T b
    // Gaussian elimination with partial pivoting, then back substitution.
    static std::vector<double> solveLinearSystem(Mat A, std::vector<double> b);
};

struct CubicSurfaceFit {
    // Least squares over 1, x, y, x^2, xy, y^2, x^3, x^2 y, x y^2, y^3; throws std::logic_error
    // ("需要至少10个数据点") for fewer than 10 points.
    static std::vector<double> fit(const std::vector<std::array<double, 3>>& points);
    static double evaluate(const std::vector<double>& coefficients, double x, double y);
};

struct CubicPolynomialFit {
    // c0..c3 of y = c0 + c1 x + c2 x^2 + c3 x^3; four zeros unless both lists have the same
    // length of at least 4.
    static std::array<double, 4> fit(const std::vector<double>& xs, const std::vector<double>& ys);
    static void gaussJordan(double m[4][5]);
    static double solveCubicBisection(int maxIter, double a, double b, double c, double d, double lo, double hi);
};

}  // namespace PanoFitter

// Root of a + b t + c t^2 + d t^3 in [lo, hi] by bisection (as CubicPolynomialFit's).
double solve_cubic_bisection(int maxIter, double a, double b, double c, double d, double lo, double hi);

class PanoUtilsWrapper {
public:
    PanoUtilsWrapper() = delete;
    static _MKVector3 cleanPanoramaEulerAngle(const _MKVector3& v) { return PanoUtils::cleanPanoramaEulerAngle(v); }
    static _MKQuaternion convertPanoramaEulerAngleToQuaternion(const _MKVector3& v) {
        return PanoUtils::convertPanoramaEulerAngleToQuaternion(v);
    }
    static _MKQuaternion combinePanoramaRotate(const _MKVector3& angles, const _MKQuaternion& gyroscopeQuaternion) {
        return PanoUtils::combinePanoramaRotateWithGyroscope(angles, gyroscopeQuaternion);
    }
    static std::array<float, 4> calcDistortionCofWithGridCnt(int gridCnt, double aspect, double fovy, double eyez) {
        return PanoUtils::calcDeDistortionCof(gridCnt, aspect, fovy, eyez);
    }
    static double calcDeDistortionIntensityWithAspect(double aspect, double fovy, double eyez) {
        return PanoUtils::calcDeDistortionIntensity(aspect, fovy, eyez);
    }
    static bool getDeDistortionValidWithAspect(double aspect, double fovy, double eyez) {
        return PanoUtils::calcDeDistortionIntensity(aspect, fovy, eyez) > 0.3;
    }
};

// Appends "<date> panoLog[<pid>:<thread id>] <message>" to "~/Documents/Logs/PanoLog/Log.txt"
// (standard error when the file cannot be opened). printf-style format; each line is flushed.
void PANOPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
