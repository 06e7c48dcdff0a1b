// The stabilization object's set-up and its rotation algorithms: stabilization and horizon
// levelling, heading and direction lock, subject-following view. The lens meshes live in
// EisBaseMesh.cpp.
//
// Timing model shared with the rolling-shutter meshes: a sensor row r (of 1920 normalised rows)
// is exposed at t = r / 1920 * LRO * sensorHeight / 1000 + ITD * 125 - exposure / 2 microseconds
// after the frame's IMU reference; the IMU sample index is that time, less the vsync phase, over
// the IMU period, counted in a list that starts with a history of the previous frame's samples.
#include "EisBase.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace DARAREZEVARURADEVOV {

namespace {

// Row-major 3x3 identity that seeds every result matrix and fixed rotation in the constructor.
const double kIdentity9[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
constexpr double kPiSetUp = 3.141592653;  // the value the Euler angles are converted with
// Frame quaternion of the subject-following view (this value, not the full square root of one half).
constexpr Quaternion kViewFrame{0.0, 0.707106, 0.707106, 0.0};

// Copies exactly nine doubles, so both pointers must address full 3x3 row-major matrices.
void copy9(double* out, const double* in) { std::memcpy(out, in, 9 * sizeof(double)); }

// Uses kPiSetUp rather than std's pi, so every lens rotation is built with that same constant; for
// example, 90 degrees becomes 90/180*kPiSetUp.
double degreesToRadians(double degrees) { return degrees / 180 * kPiSetUp; }

// Passes the angles in pitch, yaw, roll order, which is the argument order three_axis_rotation
// expects here.
void rotationOfLens(double* out, const Extrinsic& e) {
    three_axis_rotation(out, degreesToRadians(e.pitch), degreesToRadians(e.yaw), degreesToRadians(e.roll));
}

// Converts a gimbal attitude to camera axes, then premultiplies the fixed view frame, so attitudes
// compared or splined in the subject-following code share one frame.
Quaternion viewExpressed(const Quaternion& attitude) {
    return quaternionMul(kViewFrame, convertQuatGimbal2Camera(attitude));
}

}  // namespace

// Adds the Euler angles component-wise. Both quaternions come from the left operand unchanged, so
// a + b and b + a can differ in camImuExtriQ and camExtriQ.
Extrinsic Extrinsic::operator+(const Extrinsic& o) const {
    Extrinsic r;
    r.yaw = yaw + o.yaw;
    r.pitch = pitch + o.pitch;
    r.roll = roll + o.roll;
    r.camImuExtriQ = camImuExtriQ;
    r.camExtriQ = camExtriQ;
    return r;
}

// Subtracts the angles component-wise; like operator+, it keeps the left operand's quaternions.
Extrinsic Extrinsic::operator-(const Extrinsic& o) const {
    Extrinsic r;
    r.yaw = yaw - o.yaw;
    r.pitch = pitch - o.pitch;
    r.roll = roll - o.roll;
    r.camImuExtriQ = camImuExtriQ;
    r.camExtriQ = camExtriQ;
    return r;
}

// ---- set-up ---------------------------------------------------------------------------------------

EisBase::EisBase(std::string productName, std::string protoFileName, VideoResource videoResource, VideoMode videoMode,
                 float qzvFps, int dbpa, Intrinsic intrinsic00, Intrinsic intrinsic01, Extrinsic extrinsic00,
                 Extrinsic extrinsic01, int64_t readOutTime, int imuSamplingRate, double sensorFrameRate, int ITDValue,
                 int LROValue, int sensorWidth, int sensorHeight, int wGridForPano, int hGridForPano, int wCalibration,
                 int hCalibration, LensType lensType, std::string resourcePath, CamLensType camLensType,
                 ExtrinsicType extrinsicType, int reserved0)
    : mProductName(std::move(productName)),
      mProtoFileName(std::move(protoFileName)),
      mVideoResource(videoResource),
      mVideoMode(videoMode),
      mQzvFps(qzvFps),
      mDbpa(dbpa),
      mIntrinsic00(std::move(intrinsic00)),
      mIntrinsic01(std::move(intrinsic01)),
      mExtrinsic00(std::move(extrinsic00)),
      mExtrinsic01(std::move(extrinsic01)),
      mReadOutTime(readOutTime / 1000),
      mImuSamplingRate(imuSamplingRate),
      mSensorFrameRate(sensorFrameRate),
      mITDValueArg(ITDValue),
      mLROValue(LROValue),
      mSensorWidth(sensorWidth),
      mSensorHeight(sensorHeight),
      mWGridForPano(wGridForPano),
      mHGridForPano(hGridForPano),
      mWCalibrationMinusOne(wCalibration - 1),
      mHCalibrationMinusOne(hCalibration - 1),
      mLensType(lensType),
      mResourcePath(std::move(resourcePath)),
      mCamLensTypeArg(camLensType),
      mExtrinsicTypeArg(extrinsicType),
      mReserved0(reserved0) {
    // 1. Result matrices and fixed rotations start as identity.
    for (double* m : {mEisMatrix, mFrozenEisMatrix, mDirectionMatrix, mDirectionLockMatrix, mProtagonistMatrix,
                      mRotation00, mRotation01, mRotationX90})
        copy9(m, kIdentity9);
    // permA maps a vector (x, y, z) to (y, z, x), and permB maps it to (z, x, y). permB is the
    // transpose, and so the inverse, of permA.
    const double permA[9] = {0, 1, 0, 0, 0, 1, 1, 0, 0};
    const double permB[9] = {0, 0, 1, 1, 0, 0, 0, 1, 0};
    copy9(mAxisPermA, permA);
    copy9(mAxisPermB, permB);

    // 2.-3. Camera-IMU quaternions and temperatures are trusted unless a calibration temperature
    // below 1 degree says the calibration was never measured.
    mIsCamImuExtriQRealValue = 1;
    // Both flags start at 1 and are only ever cleared below; either clearing condition alone is
    // enough to switch to derived quaternions.
    mIsTemperatureRealValue = 1;
    mExtrinsicType = 0;
    if (mIntrinsic00.temperature < 1.0f || mIntrinsic01.temperature < 1.0f) {
        mIsCamImuExtriQRealValue = 0;
        mIsTemperatureRealValue = 0;
    }
    // 4.-6. Camera model, timing delay, half-height sensor layout.
    mCamModelType = (camLensType == 5 || camLensType == 8) ? static_cast<int>(camLensType) : 5;
    // The two known sensor widths override the caller's ITD, so ITDValue only takes effect for
    // other widths. For example, width 3840 gives 275 whatever was passed.
    mITDValue = sensorWidth == 1920 ? 267 : (sensorWidth == 3840 ? 275 : ITDValue);
    // A 2:1 sensor, such as 3840x1920, selects the photogonist timing branch in rowTimeUs.
    mIsModePhotogonist = sensorWidth == 2 * sensorHeight ? 1 : 0;
    // 7. This schema's cameras carry no usable camera-IMU quaternion nor temperatures.
    if (mProtoFileName == "qpxn_KR615.proto") {
        mIsCamImuExtriQRealValue = 0;
        mIsTemperatureRealValue = 0;
    }
    // 8.-9. Lens rotations from the Euler angles. The built-in calibration sets (reserved0 != 0)
    // are not part of this library: the system always passes 0, and any other number is
    // treated as 0 (the caller's calibration is used).
    rotationOfLens(mRotation00, mExtrinsic00);
    // Must run before step 10, which turns these matrices into quaternions when the supplied ones
    // are not used.
    rotationOfLens(mRotation01, mExtrinsic01);
    // 10. Camera-IMU quaternions, or ones derived from the lens rotations.
    mCamImuQ00 = mExtrinsic00.camImuExtriQ;
    mCamImuQ01 = mExtrinsic01.camImuExtriQ;
    // Lens 01 becomes the reference with an identity quaternion. Lens 00 gets permB-frame q00
    // times q01 inverse, wrapped by the axis permutations, so only the relative rotation between
    // the lenses is kept.
    if (mIsCamImuExtriQRealValue == 0) {
        const Quaternion q00 = rotationToQuaternion(mRotation00);
        const Quaternion q01 = rotationToQuaternion(mRotation01);
        const Quaternion qA = rotationToQuaternion(mAxisPermA);
        const Quaternion qB = rotationToQuaternion(mAxisPermB);
        mCamImuQ01 = kIdentityQuaternion;
        mCamImuQ00 = quaternionMul(qB, quaternionMul(q00, quaternionMul(quaternionInverse(q01), qA)));
    }
    // 11.-13.
    mLastTemperature00 = mIntrinsic00.temperature;
    mLastTemperature01 = mIntrinsic01.temperature;
    // Builds the fixed rotation through the first angle argument, which is the pitch slot in
    // rotationOfLens's call order.
    three_axis_rotation(mRotationX90, 1.5707963265, 0, 0);
    // The inverses are cached once here, because getFineTonedRotation uses them on every frame.
    rotationInv(mRotationInv00, mRotation00);
    rotationInv(mRotationInv01, mRotation01);
    rotationInv(mRotationX90Inv, mRotationX90);
    mCamImuQInv00 = quaternionInverse(mCamImuQ00);
    mCamImuQInv01 = quaternionInverse(mCamImuQ01);

    // 14. Rolling-shutter buffers.
    mSensorRows = 1920;
    mSliceRowOffset = 240;
    mSliceCount = 2400;
    mRefinePasses = 3;
    // Each slice holds one quaternion and one 4x4 float matrix (16 floats). makeIdentityMatrix
    // resets all 2400 matrices, and the slice index gets one entry per pano grid vertex.
    mSliceQuaternions.assign(mSliceCount, kIdentityQuaternion);
    mSliceMatrices.assign(static_cast<size_t>(mSliceCount) * 16, 0.0f);
    makeIdentityMatrix(mSliceMatrices.data(), mSliceCount);
    mSliceIndex.assign(static_cast<size_t>(mWGridForPano) * mHGridForPano, 0);

    // 15. Set-up summary.
    const Intrinsic& i0 = mIntrinsic00;
    const Intrinsic& i1 = mIntrinsic01;
    const Extrinsic& e0 = mExtrinsic00;
    const Extrinsic& e1 = mExtrinsic01;
    // snprintf truncates at sizeof mLog, so a long product or schema name cuts off the summary's
    // tail instead of overrunning the buffer.
    std::snprintf(mLog, sizeof mLog,
                  "productName %s, protoFileName %s, videoResource %d, videoMode %d, qzvFps %.6f, rate %d, "
                  "00 %.6f %.6f %.6f %.6f %.6f %.6f %.6f %.6f %.6f %.6f %.6f %.6f %.6f %.6f %.6f %.6f, "
                  "01 %.6f %.6f %.6f %.6f %.6f %.6f %.6f %.6f %.6f %.6f %.6f %.6f %.6f %.6f %.6f %.6f, "
                  "%ld, %d, %.6f, %d, %d, %d, %d, %d, %d, %d, %d, lensType %d, camLensType %d, extrinsicType %d, "
                  "reserved0 %d mExtrinsicType %d, mIsCamImuExtriQRealValue %d, mIsTemperatureRealValue %d, "
                  "mCamModelType %d, mITDValue %d  mIsModePhotogonist %d",
                  mProductName.c_str(), mProtoFileName.c_str(), static_cast<int>(videoResource),
                  static_cast<int>(videoMode), static_cast<double>(qzvFps), dbpa, i0.fx, i0.fy, i0.cx, i0.cy,
                  static_cast<double>(i0.temperature), e0.yaw, e0.pitch, e0.roll, e0.camExtriQ.x, e0.camExtriQ.y,
                  e0.camExtriQ.z, e0.camExtriQ.w, e0.camImuExtriQ.x, e0.camImuExtriQ.y, e0.camImuExtriQ.z,
                  e0.camImuExtriQ.w, i1.fx, i1.fy, i1.cx, i1.cy, static_cast<double>(i1.temperature), e1.yaw, e1.pitch,
                  e1.roll, e1.camExtriQ.x, e1.camExtriQ.y, e1.camExtriQ.z, e1.camExtriQ.w, e1.camImuExtriQ.x,
                  e1.camImuExtriQ.y, e1.camImuExtriQ.z, e1.camImuExtriQ.w, static_cast<long>(readOutTime),
                  imuSamplingRate, sensorFrameRate, ITDValue, LROValue, sensorWidth, sensorHeight, wGridForPano,
                  hGridForPano, wCalibration, hCalibration, static_cast<int>(lensType), static_cast<int>(camLensType),
                  static_cast<int>(extrinsicType), reserved0, mExtrinsicType, mIsCamImuExtriQRealValue,
                  mIsTemperatureRealValue, mCamModelType, mITDValue, mIsModePhotogonist);
}

// Writes the message with no trailing newline, so it can run into the next output on stdout.
EisBase::~EisBase() { std::fputs("EIS RELEASED!", stdout); }

// ---- stabilization rotation -----------------------------------------------------------------------

void EisBase::chooseLists(const FrameMetaOfIMU& previous, const FrameMetaOfIMU& current,
                          const std::vector<Quaternion>*& prevList, const std::vector<Quaternion>*& curList,
                          const std::vector<Quaternion>*& nextList) const {
    // The static empty vector outlives every call, so the pointers handed back through prevList
    // and nextList stay valid after this method returns.
    static const std::vector<Quaternion> kNone;
    // The current frame's samples are always used, whatever the source and mode.
    curList = &current.currentFrame.attitude;
    // Live view has no neighbouring frames, so only the current samples feed the attitude list.
    if (mVideoResource == VideoResourceLiveView) {
        prevList = &kNone;
        nextList = &kNone;
    } else if (mVideoMode == VideoModeTimeLapse || mVideoMode == VideoModeTimeLapseFrozen ||
               (mVideoResource == VideoResourceOneStream && mVideoMode == VideoModeBulletTime)) {
        // These modes take both neighbours from the current frame's own metadata, so the history
        // may come from prevFrame and samples may extend past the frame into nextFrame.
        prevList = &current.prevFrame.attitude;
        nextList = &current.nextFrame.attitude;
    } else {
        // Otherwise the history comes from the current meta's prevFrame. When that is empty, it
        // comes from the previous call's currentFrame, and no following samples are used.
        prevList = current.prevFrame.attitude.empty() ? &previous.currentFrame.attitude : &current.prevFrame.attitude;
        nextList = &kNone;
    }
}

int EisBase::getGlobalQuaternions(std::vector<Quaternion>& out, const std::vector<Quaternion>& prevList,
                                  const std::vector<Quaternion>& curList,
                                  const std::vector<Quaternion>& nextList) const {
    // Integer division: 1000 Hz gives (1)*33 = 33 history samples, and any rate below 1000 Hz
    // gives 0, meaning no history, so index 0 is then the first current sample.
    const int n = (mImuSamplingRate / 1000) * 33;
    out.clear();
    if (n > 0) {
        if (!prevList.empty()) {
            const int P = static_cast<int>(prevList.size());
            // Takes the last n samples of the history. If P is below n, the front repeats
            // prevList[0]; for example, P = 10 and n = 33 gives 23 copies of index 0, followed by
            // indices 1 to 9.
            for (int m = 0; m < n; ++m) out.push_back(prevList[std::max(P - n + m, 0)]);
        } else if (!curList.empty()) {
            // Without history, the first current sample is repeated n times, so sample indices
            // still count from the same offset.
            out.insert(out.end(), n, curList[0]);
        } else if (!nextList.empty()) {
            // Only the next frame's samples exist: the history repeats the first one we have.
            out.insert(out.end(), n, nextList[0]);
        }
    }
    // After the history, current then next samples follow. The returned count is the length the
    // interpolation clamps against.
    out.insert(out.end(), curList.begin(), curList.end());
    out.insert(out.end(), nextList.begin(), nextList.end());
    return static_cast<int>(out.size());
}

double EisBase::halfExposureUs(int64_t exposureTimeEle0, int64_t exposureTimeEle1) {
    // An exposure with a zero denominator is unknown: no exposure shift.
    if (exposureTimeEle1 == 0) return 0.0;
    // The exposure ratio is read as seconds and halved into microseconds; for example, 1/100 gives
    // 0.01 * 1e6 * 0.5 = 5000 us.
    return static_cast<double>(exposureTimeEle0) / static_cast<double>(exposureTimeEle1) * 1000000 * 0.5;
}

Quaternion EisBase::attitudeAtTime(const std::vector<Quaternion>& global, int count, double timeUs,
                                   int vsyncPos) const {
    // An empty list yields identity; otherwise index 0 is valid for every early return below.
    if (count <= 0) return kIdentityQuaternion;
    // A rate of 0 (or above 1 MHz) has no period: there is only the first sample to take.
    const int period = mImuSamplingRate > 0 ? 1000000 / mImuSamplingRate : 0;
    if (period <= 0) return global[0];
    // Subtracts the vsync phase in eighths of a period, then divides by the period to get a
    // fractional sample index. Example: at 1000 Hz the period is 1000 us; vsyncPos 4 removes 125*4
    // = 500 us; 16000 us then gives w = 15.5.
    const float w = static_cast<float>((timeUs - static_cast<double>((period / 8) * (8 - vsyncPos))) / period);
    // A NaN or infinite time cannot be clamped meaningfully, so the first sample is returned
    // instead.
    if (!std::isfinite(w)) return global[0];
    const double last = count - 1;
    // Floor and ceil are clamped into [0, count-1]. A time past either end collapses both to the
    // same sample, f becomes 0, and the edge sample is returned unchanged.
    const double loD = std::clamp(std::floor(static_cast<double>(w)), 0.0, last);
    const double hiD = std::clamp(std::ceil(static_cast<double>(w)), 0.0, last);
    const int lo = static_cast<int>(loD), hi = static_cast<int>(hiD);
    // With w = 15.5 this gives lo = 15, hi = 16 and f = 0.5, halfway along the slerp between those
    // samples.
    const float f = lo == hi ? 0.0f : w - static_cast<float>(lo);
    return quaternionSlerp(global[lo], global[hi], f);
}

double EisBase::rowTimeUs(float t, int itdValue, int lroValue, int sensorHeight, int photogonist, int videoMode,
                          double half) {
    // The ITD register counts 125 us steps; for example, 267 becomes 33375 us.
    const int itd = itdValue * 125;
    // Non-photogonist: t is taken in nanoseconds (divided by 1000), and the half exposure moves
    // the time to mid-exposure.
    if (photogonist == 0) return static_cast<double>(t / 1000.0f + static_cast<float>(itd)) - half;
    // Bullet time in the photogonist layout skips the half-exposure shift.
    const double h = videoMode == VideoModeBulletTime ? 0.0 : half;
    const float lead = static_cast<float>(lroValue * sensorHeight) / 1000.0f;
    // Photogonist: the row time is doubled and the full read-out lead LRO*sensorHeight/1000 is
    // subtracted before the ITD offset is added.
    return static_cast<double>(2.0f * t / 1000.0f - lead + static_cast<float>(itd)) - h;
}

Quaternion EisBase::getQuaternionForEisAndHorizontal(int /*frameIndex*/, const FrameMetaOfIMU& previous,
                                                     const FrameMetaOfIMU& current, const FrameMetaOfIMU& /*next*/,
                                                     int64_t exposureTimeEle0, int64_t exposureTimeEle1,
                                                     int64_t /*frameTimeStamp*/, int /*reserved*/) {
    // The lists point into the caller's metadata or the static empty vector, so they are only
    // valid while previous and current are alive.
    const std::vector<Quaternion>*prevList, *curList, *nextList;
    chooseLists(previous, current, prevList, curList, nextList);
    // Without any samples, stabilisation is a no-op rotation.
    if (prevList->empty() && curList->empty() && nextList->empty()) return kIdentityQuaternion;
    std::vector<Quaternion> global;
    // Reserves history plus current plus next up front, so the three inserts in
    // getGlobalQuaternions do not reallocate.
    global.reserve(static_cast<size_t>(std::max(0, (mImuSamplingRate / 1000) * 33)) + curList->size() +
                   nextList->size());
    const int count = getGlobalQuaternions(global, *prevList, *curList, *nextList);

    const int rows = mSensorRows;
    // (1920-1)/2 = 959, the middle row that one whole-frame attitude is sampled at.
    const int mid = (rows - 1) / 2;
    // The row's read-out position: sensorHeight * LRO * 959/1920. For example, height 1000 and LRO
    // 10 give about 4994.8, which rowTimeUs divides by 1000.
    const float t = static_cast<float>(mSensorHeight) *
                    (static_cast<float>(mLROValue) * (static_cast<float>(mid) / static_cast<float>(rows)));
    const double time = rowTimeUs(t, mITDValue, mLROValue, mSensorHeight, mIsModePhotogonist, mVideoMode,
                                  halfExposureUs(exposureTimeEle0, exposureTimeEle1));
    // The vsync phase comes from the current frame only.
    return attitudeAtTime(global, count, time, current.vsyncPos);
}

// out = C * B * in * B^-1 * C^-1. C is permB * X90 * inverse(lens-01 rotation) * permA, and B is
// lens 01's camera-IMU rotation, so the IMU rotation is conjugated into the camera frame.
void EisBase::getFineTonedRotation(const double* in, double* out) const {
    double c[9], tmp[9];
    // rotationMul is called with tmp as both output and input, which relies on it supporting
    // in-place use.
    rotationMul(tmp, mAxisPermB, mRotationX90);
    rotationMul(tmp, tmp, mRotationInv01);
    rotationMul(c, tmp, mAxisPermA);
    double cInv[9];
    rotationInv(cInv, c);
    double a[9], b[9];
    quaternionToRotation(a, mCamImuQInv01);
    quaternionToRotation(b, mCamImuQ01);
    double r[9];
    rotationMul(r, c, b);
    rotationMul(r, r, in);
    rotationMul(r, r, a);
    rotationMul(out, r, cInv);
}

void EisBase::computeEisMatrix(const Quaternion& q) {
    double r[9], fine[9];
    quaternionToRotation(r, q);
    getFineTonedRotation(r, fine);
    // The stored matrix is the inverse of the camera-frame attitude, so it undoes the measured
    // rotation.
    rotationInv(mEisMatrix, fine);
}

const double* EisBase::getMatrixForEisAndHorizontal(int frameIndex, const FrameMetaOfIMU& previous,
                                                    const FrameMetaOfIMU& current, const FrameMetaOfIMU& next,
                                                    int64_t exposureTimeEle0, int64_t exposureTimeEle1,
                                                    int64_t frameTimeStamp, int reserved) {
    // mEisMatrix is recomputed on every call, even in frozen mode, because the subject-following
    // paths also read it.
    const Quaternion q = getQuaternionForEisAndHorizontal(frameIndex, previous, current, next, exposureTimeEle0,
                                                          exposureTimeEle1, frameTimeStamp, reserved);
    computeEisMatrix(q);
    // Frozen time-lapse keeps the first matrix computed while the flag is unset, and returns that
    // copy from then on.
    if (mVideoMode == VideoModeTimeLapseFrozen) {
        if (!mFrozenEisMatrixTaken) {
            copy9(mFrozenEisMatrix, mEisMatrix);
            mFrozenEisMatrixTaken = true;
        }
        return mFrozenEisMatrix;
    }
    return mEisMatrix;
}

// ---- heading ------------------------------------------------------------------------------------------

const double* EisBase::getMatrixForDirection(int /*frameIndex*/, std::vector<Quaternion>& physicalQuaternions, int64_t,
                                             int64_t, int64_t, int64_t, int, double, int halfTurn) {
    // With no samples, the last stored heading matrix, or identity from the constructor, is
    // returned unchanged.
    if (physicalQuaternions.empty()) return mDirectionMatrix;
    const Quaternion& q = physicalQuaternions[0];
    // The first term is x*z (not the x*y of the textbook yaw); the heading follows this formula.
    const float yaw = std::atan2(static_cast<float>(2 * (q.x * q.z + q.w * q.z)),
                                 static_cast<float>(1 - 2 * (q.y * q.y + q.z * q.z)));
    // halfTurn == 1 adds 3.1415 to the negated yaw, turning the heading round; any other value
    // uses the plain negated yaw.
    const Quaternion g = halfTurn == 1 ? genQuaternion(0, 0, -static_cast<double>(yaw) + 3.1415)
                                       : genQuaternion(0, 0, -static_cast<double>(yaw));
    double r[9];
    quaternionToRotation(r, g);
    // Like the EIS matrix, the heading matrix holds the inverse of the yaw-only rotation.
    rotationInv(mDirectionMatrix, r);
    return mDirectionMatrix;
}

const double* EisBase::getMatrixForDirectionLock(int frameIndex, const FrameMetaOfIMU& previous,
                                                 const FrameMetaOfIMU& current, const FrameMetaOfIMU& next,
                                                 int64_t exposureTimeEle0, int64_t exposureTimeEle1,
                                                 int64_t frameTimeStamp, std::vector<Quaternion>& firstFront,
                                                 std::vector<Quaternion>& firstBack, int /*mode*/, int strengthPercent,
                                                 int decayPercent, int useCustom) {
    // Defaults apply unless useCustom is non-zero. Percentages then map linearly; for example,
    // strengthPercent 50 gives 0.5.
    float strength = 1.0f;
    float decay = 0.95f;
    if (useCustom != 0) {
        strength = static_cast<float>(strengthPercent) / 100.0f;
        decay = static_cast<float>(decayPercent / 100.0);
    }
    const Quaternion q = getQuaternionForEisAndHorizontal(frameIndex, previous, current, next, exposureTimeEle0,
                                                          exposureTimeEle1, frameTimeStamp, 0);
    // quaternionFTR blends the attitude with the two sample lists using the given strength; its
    // output is then moved to camera axes and conjugated.
    const Quaternion qf = quaternionFTR(firstFront, firstBack, q, strength);
    const Quaternion qc = convertQuatGimbal2Camera(qf);
    double R[9];
    quaternionToRotation(R, Quaternion{-qc.x, -qc.y, -qc.z, qc.w});

    const double ez[3] = {0, 0, 1}, eyNeg[3] = {0, -1, 0}, ey[3] = {0, 1, 0};
    double a[3], b[3], c[3], d[3];
    // a is the rotated z axis and b the rotated negative y axis. d is (a x b) x y, and its length
    // is the value the upright test compares.
    rotationMulVector(a, R, ez);
    rotationMulVector(b, R, eyNeg);
    crossProduct(a, b, c);
    crossProduct(c, ey, d);
    const double n = vectorNorm(d, 3);
    // Hysteresis between looking along the optical axis and along the horizon.
    const bool upright = mLockUpright ? n < 0.8660254037844386 : n < 0.5;
    mLockUpright = upright;
    // Upright takes the heading from the rotated z axis; otherwise it comes from d.
    const double* v = upright ? a : d;
    const double heading = calculateAngle(v[0], v[2], 0, 1);
    const Quaternion target = convertQuatCamera2Gimbal(genQuaternion(0, heading, 0));

    // The first call snaps to the target heading with no smoothing.
    if (!mLockInitialised) {
        mLockQuaternion = target;
        mLockInitialised = true;
    } else if (frameIndex != mLastLockFrameIndex) {
        // t is 0 at the target and 1 at the old lock. Example: F = 1, K = 24, decay 0.95 gives
        // kept 0.9 and t = 0.855, mostly the old heading. A gap of 10 or more frames gives t = 0,
        // a jump to the target.
        const int F = std::abs(frameIndex - mLastLockFrameIndex);
        // Fewer than 24 samples in the longer list scale the smoothing down, so K = 12 halves t.
        const int K = std::min(static_cast<int>(std::max(firstFront.size(), firstBack.size())), 24);
        const float kept = 1.0f - static_cast<float>(std::min(F, 10)) / 10.0f;
        const float t = kept * decay * static_cast<float>(K) / 24.0f;
        mLockQuaternion = quaternionSlerp(target, mLockQuaternion, t);
    }
    quaternionToRotation(mDirectionLockMatrix, mLockQuaternion);
    mLastLockFrameIndex = frameIndex;
    return mDirectionLockMatrix;
}

// ---- subject-following view --------------------------------------------------------------------

double EisBase::cornerAngle(const Quaternion& q1, const Quaternion& q2, float fov, float eyez, float ratio) const {
    // Only eyez's magnitude reaches getOffsetTheta; a negative eyez acts like its positive value.
    return getOffsetTheta(q1, q2, fov, std::fabs(eyez), ratio);
}

const double* EisBase::getMatrixForProtagonist(int frameIndex, const FrameMetaOfIMU& previous,
                                               const FrameMetaOfIMU& current, const FrameMetaOfIMU& next,
                                               int64_t exposureTimeEle0, int64_t exposureTimeEle1,
                                               int64_t frameTimeStamp, std::vector<Quaternion>& firstFront,
                                               std::vector<Quaternion>& firstBack, float fov, float ratio, float eyez,
                                               int reserved) {
    // Live view and recorded footage keep separate frame indices, rolls and caches, so the two
    // paths do not disturb each other.
    if (mVideoResource == VideoResourceLiveView)
        return getMatrixForProtagonistLiveView(frameIndex, previous, current, next, exposureTimeEle0, exposureTimeEle1,
                                               frameTimeStamp, firstFront, firstBack, fov, ratio, eyez, reserved);
    return getMatrixForProtagonistFootage(frameIndex, previous, current, next, exposureTimeEle0, exposureTimeEle1,
                                          frameTimeStamp, firstFront, firstBack, fov, ratio, eyez, reserved);
}

const double* EisBase::getMatrixForProtagonistLiveView(int frameIndex, const FrameMetaOfIMU& previous,
                                                       const FrameMetaOfIMU& current, const FrameMetaOfIMU& next,
                                                       int64_t exposureTimeEle0, int64_t exposureTimeEle1,
                                                       int64_t frameTimeStamp, std::vector<Quaternion>& firstFront,
                                                       std::vector<Quaternion>& firstBack, float fov, float ratio,
                                                       float eyez, int /*reserved*/) {
    // The same frame index returns the cached matrix without reading the IMU or changing the
    // strength.
    if (frameIndex == mLiveLastFrameIndex) return mProtagonistMatrix;
    const Quaternion q = getQuaternionForEisAndHorizontal(frameIndex, previous, current, next, exposureTimeEle0,
                                                          exposureTimeEle1, frameTimeStamp, 0);
    computeEisMatrix(q);

    // The strength persists across frames: it is adapted from the previous value and stored back
    // at the end.
    float s = mProtagonistStrength;
    const Quaternion qa = viewExpressed(q);
    Quaternion qv = viewExpressed(quaternionFTR(firstFront, firstBack, q, s));
    // X is the corner angle between the raw view attitude and the blended one; it is the quantity
    // both thresholds test.
    double X = cornerAngle(qa, qv, fov, eyez, ratio);
    // Above 1.57075 the strength is scaled by the factor once. Below 1.3962222 it is reset from
    // the stored strength divided by the factor, capped at mProtagonistStrengthMax; in between it
    // stays unchanged.
    if (X > 1.57075)
        s = s * mProtagonistStrengthFactor;
    else if (X < 1.3962222222222223)
        s = std::min(mProtagonistStrengthMax, mProtagonistStrength / mProtagonistStrengthFactor);
    // Shrink the averaging until the view's corners stay on the covered part of the sphere.
    while (X > 1.57075) {
        // The strength is scaled again before each retry, so the first retry uses the factor
        // applied twice.
        s = s * mProtagonistStrengthFactor;
        qv = viewExpressed(quaternionFTR(firstFront, firstBack, q, s));
        X = cornerAngle(qa, qv, fov, eyez, ratio);
        // Below 0.1 the blend is dropped and the raw view attitude qa is used, which ends the
        // loop.
        if (s < 0.1f) {
            qv = qa;
            break;
        }
    }
    int unusedState = 0;
    // getRoll receives the previous frame index, because mLiveLastFrameIndex is only updated at
    // the end.
    const Quaternion rr = getRoll(qv, mLiveRoll, unusedState, 0, mLiveLastFrameIndex);
    double view[9];
    // Removes the roll from the view attitude, returns it to gimbal axes, and applies it after the
    // EIS correction: protagonist = view * eis.
    quaternionToRotation(view, convertQuatCamera2Gimbal(quaternionMul(quaternionInverse(rr), qv)));
    rotationMul(mProtagonistMatrix, view, mEisMatrix);
    mProtagonistStrength = s;
    mLiveLastFrameIndex = frameIndex;
    return mProtagonistMatrix;
}

const double* EisBase::getMatrixForProtagonistFootage(int frameIndex, const FrameMetaOfIMU& previous,
                                                      const FrameMetaOfIMU& current, const FrameMetaOfIMU& next,
                                                      int64_t exposureTimeEle0, int64_t exposureTimeEle1,
                                                      int64_t frameTimeStamp, std::vector<Quaternion>& firstFront,
                                                      std::vector<Quaternion>& firstBack, float fov, float ratio,
                                                      float eyez, int /*reserved*/) {
    // Cached per frame index, as in live view, but with a separate index field.
    if (frameIndex == mFootageLastFrameIndex) return mProtagonistMatrix;
    const Quaternion q = getQuaternionForEisAndHorizontal(frameIndex, previous, current, next, exposureTimeEle0,
                                                          exposureTimeEle1, frameTimeStamp, 0);
    computeEisMatrix(q);

    // 1. A view that is itself wide at its corners gets a larger allowance.
    const float ownCorner = static_cast<float>(cornerAngle(kIdentityQuaternion, kIdentityQuaternion, fov, eyez, ratio));
    mFootageLimit = ownCorner > 1.3962222222222223 ? 2.6179166f : 1.57075f;
    // 2. Anchor spacing: a third of a second in the flat-view modes. At least one frame, so
    // that anchors never coincide (frame rates below 3 would make it 0).
    int I = 15;
    // Resource 0 or 1 with mode 1 or 2 spaces anchors at the frame rate over 3; for example, 30
    // fps gives 10. Other cases use 15 frames.
    if ((mVideoResource == 0 || mVideoResource == 1) && (mVideoMode == 1 || mVideoMode == 2))
        I = static_cast<int>(mQzvFps / 3.0f);
    I = std::max(I, 1);

    // a holds anchor frame numbers and Q the anchor attitudes. spline(j, k) evaluates the
    // Catmull-Rom curve through anchors j to j+3 at frame k, and the segment in use runs from a[1]
    // to a[2].
    auto& a = mAnchorFrames;
    auto& Q = mAnchorQuaternions;
    const int f = frameIndex;
    auto spline = [&](int j, int k) {
        return catmullRomQuaternion(Q[j], Q[j + 1], Q[j + 2], Q[j + 3], static_cast<float>(a[j]),
                                    static_cast<float>(a[j + 1]), static_cast<float>(a[j + 2]),
                                    static_cast<float>(a[j + 3]), static_cast<float>(k), 1.0f);
    };
    // 3. Inside the current segment the stored anchors serve as they are.
    if (!(a[1] <= f && f < a[2])) {
        // 4. The view-expressed attitudes around the current time, signs aligned.
        std::vector<Quaternion> frontQ, backQ;
        frontQ.reserve(firstFront.size());
        backQ.reserve(firstBack.size());
        for (const Quaternion& p : firstFront) frontQ.push_back(viewExpressed(p));
        for (const Quaternion& p : firstBack) backQ.push_back(viewExpressed(p));
        // A frame without samples of its own falls back to its middle-row attitude.
        const Quaternion& first = current.currentFrame.attitude.empty() ? q : current.currentFrame.attitude[0];
        Quaternion qCur = viewExpressed(first);
        identityQuaternion(frontQ, qCur, backQ, mFootageSignRef);
        // An anchor is the attitude getQuaternionForAnchor builds for frame k from the front,
        // current and back lists around frame f.
        auto anchor = [&](int k) { return getQuaternionForAnchor(k, f, frontQ, qCur, backQ); };
        // Tests whether the spline between anchors has drifted from the true attitude at frame k
        // by more than the limit chosen in step 1.
        auto tooFar = [&](int k, int j) {
            return cornerAngle(anchor(k), spline(j, k), fov, eyez, ratio) > mFootageLimit;
        };

        // Frame f falls in the next segment, so the anchors advance by one instead of being
        // rebuilt.
        if (a[2] <= f && f < a[3]) {
            // 5. Next segment: one more anchor, pulled closer where the spline would stray.
            a[5] = a[4] + I;
            // Anchors 2 to 5 are refreshed, because the spline at j = 2 reads Q[2] to Q[5].
            for (int j = 2; j <= 5; ++j) Q[j] = anchor(a[j]);
            // Checks each frame strictly between a[3] and a[4]. The first one that strays becomes
            // the new a[4], and a[5] moves to keep spacing I.
            for (int k = a[3] + 1; k < a[4]; ++k)
                if (tooFar(k, 2)) {
                    a[4] = k;
                    a[5] = k + I;
                    break;
                }
            // Shifts the frame numbers down one slot. Q is not shifted here; step 8 recomputes it
            // for the new frames.
            for (int j = 0; j < 5; ++j) a[j] = a[j + 1];
        } else {
            // 6.-7. New anchors around the frame, pulled closer where the spline would stray.
            a[0] = f - I;
            a[1] = f;
            a[2] = f + I;
            a[3] = f + 2 * I;
            a[4] = f + 3 * I;
            for (int j = 0; j <= 3; ++j) Q[j] = anchor(a[j]);
            // If frame 104 strays from the first segment's spline, the example's anchors become
            // 104, 114, 124 for a[2] to a[4].
            for (int k = a[1]; k < a[2]; ++k)
                if (tooFar(k, 0)) {
                    a[2] = k;
                    a[3] = k + I;
                    a[4] = k + 2 * I;
                    break;
                }
            // Q[4] is needed before the second check, because spline(1, k) reads Q[1] to Q[4].
            for (int j = 2; j <= 4; ++j) Q[j] = anchor(a[j]);
            // Refines the following segment the same way, possibly pulling a[3] closer and moving
            // a[4].
            for (int k = a[2]; k < a[3]; ++k)
                if (tooFar(k, 1)) {
                    a[3] = k;
                    a[4] = k + I;
                    break;
                }
        }
        // 8.
        for (int j = 0; j <= 3; ++j) Q[j] = anchor(a[j]);
    }
    // 9.-10.
    const Quaternion qs = spline(0, f);
    int unusedState = 0;
    // As in live view, the roll state and previous frame index are the footage path's own.
    const Quaternion rr = getRoll(qs, mFootageRoll, unusedState, 0, mFootageLastFrameIndex);
    double view[9];
    quaternionToRotation(view, convertQuatCamera2Gimbal(quaternionMul(quaternionInverse(rr), qs)));
    // Same composition as live view, view * eis, using the splined view attitude in place of the
    // blended one.
    rotationMul(mProtagonistMatrix, view, mEisMatrix);
    mFootageLastFrameIndex = frameIndex;
    return mProtagonistMatrix;
}

}  // namespace DARAREZEVARURADEVOV
