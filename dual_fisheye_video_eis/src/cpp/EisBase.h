// The stabilization object: set-up from the clip's calibration, and every algorithm behind the
// handle API.
//
//   - Set-up (constructor): effective flags, camera model and timing, the lens rotations from the
//     Euler angles, the camera-IMU quaternions, the rolling-shutter buffers and the summary text.
//   - Stabilization rotation: the IMU attitude at the frame's middle row (slerp in a list made of
//     a history prefix, the frame's own samples and, in some modes, the next frame's), expressed in
//     the panorama's frame and inverted.
//   - Heading: a yaw-only rotation, and direction lock (windowed mean, hysteresis, smoothing).
//   - Subject-following view: live-view and footage variants (Catmull-Rom through anchors).
//   - Lens meshes: an equirectangular grid on the unit sphere, optional angle remapping, the lens
//     rotation, an optional per-row rotation, the camera model 5 or 8 and a temperature-corrected
//     focal length; the rolling-shutter variant refines each node's sensor row in passes.
// Every result matrix is owned here and stays valid until the next call of the same getter.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "EisApi.h"

namespace DARAREZEVARURADEVOV {

class EisBase {
public:
    EisBase(std::string productName, std::string protoFileName, VideoResource videoResource, VideoMode videoMode,
            float qzvFps, int dbpa, Intrinsic intrinsic00, Intrinsic intrinsic01, Extrinsic extrinsic00,
            Extrinsic extrinsic01, int64_t readOutTime, int imuSamplingRate, double sensorFrameRate, int ITDValue,
            int LROValue, int sensorWidth, int sensorHeight, int wGridForPano, int hGridForPano, int wCalibration,
            int hCalibration, LensType lensType, std::string resourcePath, CamLensType camLensType,
            ExtrinsicType extrinsicType, int reserved0);
    ~EisBase();
    EisBase(const EisBase&) = delete;
    EisBase& operator=(const EisBase&) = delete;

    std::string getLog() const { return mLog; }

    // ---- stabilization rotation ----
    Quaternion getQuaternionForEisAndHorizontal(int frameIndex, const FrameMetaOfIMU& previous,
                                                const FrameMetaOfIMU& current, const FrameMetaOfIMU& next,
                                                int64_t exposureTimeEle0, int64_t exposureTimeEle1,
                                                int64_t frameTimeStamp, int reserved);
    // Writes the history prefix, curList and nextList into out (resized as needed); returns the count.
    int getGlobalQuaternions(std::vector<Quaternion>& out, const std::vector<Quaternion>& prevList,
                             const std::vector<Quaternion>& curList, const std::vector<Quaternion>& nextList) const;
    void getFineTonedRotation(const double* in, double* out) const;
    const double* getMatrixForEisAndHorizontal(int frameIndex, const FrameMetaOfIMU& previous,
                                               const FrameMetaOfIMU& current, const FrameMetaOfIMU& next,
                                               int64_t exposureTimeEle0, int64_t exposureTimeEle1,
                                               int64_t frameTimeStamp, int reserved);

    // ---- heading ----
    const double* getMatrixForDirection(int frameIndex, std::vector<Quaternion>& physicalQuaternions,
                                        int64_t imuTimeStamp, int64_t exposureTimeEle0, int64_t exposureTimeEle1,
                                        int64_t frameTimeStamp, int vsyncPos, double offset, int halfTurn);
    const double* getMatrixForDirectionLock(int frameIndex, const FrameMetaOfIMU& previous,
                                            const FrameMetaOfIMU& current, const FrameMetaOfIMU& next,
                                            int64_t exposureTimeEle0, int64_t exposureTimeEle1, int64_t frameTimeStamp,
                                            std::vector<Quaternion>& firstFront, std::vector<Quaternion>& firstBack,
                                            int mode, int strengthPercent, int decayPercent, int useCustom);

    // ---- subject-following view ----
    const double* getMatrixForProtagonist(int frameIndex, const FrameMetaOfIMU& previous, const FrameMetaOfIMU& current,
                                          const FrameMetaOfIMU& next, int64_t exposureTimeEle0,
                                          int64_t exposureTimeEle1, int64_t frameTimeStamp,
                                          std::vector<Quaternion>& firstFront, std::vector<Quaternion>& firstBack,
                                          float fov, float ratio, float eyez, int reserved);
    const double* getMatrixForProtagonistLiveView(int frameIndex, const FrameMetaOfIMU& previous,
                                                  const FrameMetaOfIMU& current, const FrameMetaOfIMU& next,
                                                  int64_t exposureTimeEle0, int64_t exposureTimeEle1,
                                                  int64_t frameTimeStamp, std::vector<Quaternion>& firstFront,
                                                  std::vector<Quaternion>& firstBack, float fov, float ratio,
                                                  float eyez, int reserved);
    const double* getMatrixForProtagonistFootage(int frameIndex, const FrameMetaOfIMU& previous,
                                                 const FrameMetaOfIMU& current, const FrameMetaOfIMU& next,
                                                 int64_t exposureTimeEle0, int64_t exposureTimeEle1,
                                                 int64_t frameTimeStamp, std::vector<Quaternion>& firstFront,
                                                 std::vector<Quaternion>& firstBack, float fov, float ratio, float eyez,
                                                 int reserved);

    // ---- lens meshes ----
    int getCpuMeshForPanoCamera00(float* buffer, int frameIndex, SensorTemperature temperature);
    int getCpuMeshForPanoCamera01(float* buffer, int frameIndex, SensorTemperature temperature);
    float* getCpuMeshForPanoCamera00(int frameIndex, SensorTemperature temperature);
    float* getCpuMeshForPanoCamera01(int frameIndex, SensorTemperature temperature);
    void initPart0();
    void computeMeshData(int rowStart, int rowEnd, const float* grid, const double* rotation,
                         const Intrinsic& intrinsic, const int* sliceIndex, const float* sliceMatrices, float* out,
                         int unused, int gridWidth, int widthMinusOne, int heightMinusOne, CamLensType model,
                         float temperature) const;
    float smoothTemperature(float measured, float last, int frameIndex) const;

    // ---- rolling-shutter meshes ----
    int getCpuMeshForPanoAndRollingShutterCalibrationCamera00(float* buffer, int frameIndex,
                                                              const FrameMetaOfIMU& previous,
                                                              const FrameMetaOfIMU& current, const FrameMetaOfIMU& next,
                                                              int64_t exposureTimeEle0, int64_t exposureTimeEle1,
                                                              int64_t frameTimeStamp, DeRollingLevel level,
                                                              SensorTemperature temperature, int reserved);
    int getCpuMeshForPanoAndRollingShutterCalibrationCamera01(float* buffer, int frameIndex,
                                                              const FrameMetaOfIMU& previous,
                                                              const FrameMetaOfIMU& current, const FrameMetaOfIMU& next,
                                                              int64_t exposureTimeEle0, int64_t exposureTimeEle1,
                                                              int64_t frameTimeStamp, DeRollingLevel level,
                                                              SensorTemperature temperature, int reserved);
    float* getCpuMeshForPanoAndRollingShutterCalibrationCamera00(int frameIndex, const FrameMetaOfIMU& previous,
                                                                 const FrameMetaOfIMU& current,
                                                                 const FrameMetaOfIMU& next, int64_t exposureTimeEle0,
                                                                 int64_t exposureTimeEle1, int64_t frameTimeStamp,
                                                                 DeRollingLevel level, SensorTemperature temperature,
                                                                 int reserved);
    float* getCpuMeshForPanoAndRollingShutterCalibrationCamera01(int frameIndex, const FrameMetaOfIMU& previous,
                                                                 const FrameMetaOfIMU& current,
                                                                 const FrameMetaOfIMU& next, int64_t exposureTimeEle0,
                                                                 int64_t exposureTimeEle1, int64_t frameTimeStamp,
                                                                 DeRollingLevel level, SensorTemperature temperature,
                                                                 int reserved);
    void getSliceRotations(float* sliceMatrices, int unused0, int64_t unused1, int itd, int lro, int unused2,
                           int sensorHeight, int unused3, const FrameMetaOfIMU& previous, const FrameMetaOfIMU& current,
                           const FrameMetaOfIMU& next, int64_t exposureTimeEle0, int64_t exposureTimeEle1,
                           int64_t unused4, Quaternion qa, Quaternion qb, int photogonist);
    void initPart1();

    // IMU time (microseconds) of a sensor row whose line term is t (see EisBase.cpp).
    static double rowTimeUs(float t, int itdValue, int lroValue, int sensorHeight, int photogonist, int videoMode,
                            double half);

    // ---- read-only views for diagnostics and tests ----
    const std::vector<Quaternion>& sliceQuaternions() const { return mSliceQuaternions; }
    const double* eisMatrix() const { return mEisMatrix; }
    int lastLockFrameIndex() const { return mLastLockFrameIndex; }
    int refinePasses() const { return mRefinePasses; }
    float lastTemperature00() const { return mLastTemperature00; }
    float lastTemperature01() const { return mLastTemperature01; }
    const std::array<int, 6>& anchorFrames() const { return mAnchorFrames; }
    bool lockUpright() const { return mLockUpright; }
    float protagonistStrength() const { return mProtagonistStrength; }
    float footageLimit() const { return mFootageLimit; }

private:
    // The three attitude lists of a frame, chosen by video source and mode.
    void chooseLists(const FrameMetaOfIMU& previous, const FrameMetaOfIMU& current,
                     const std::vector<Quaternion>*& prevList, const std::vector<Quaternion>*& curList,
                     const std::vector<Quaternion>*& nextList) const;
    // Half the exposure in microseconds (0 when the denominator is 0).
    static double halfExposureUs(int64_t exposureTimeEle0, int64_t exposureTimeEle1);
    // Slerp in the global list at the IMU time (microseconds) of a sensor row.
    Quaternion attitudeAtTime(const std::vector<Quaternion>& global, int count, double timeUs, int vsyncPos) const;
    // Temperature of a mesh call (measured, smoothed, or the calibration temperature).
    float meshTemperature(int frameIndex, SensorTemperature temperature, float calibration, float last) const;
    void computeEisMatrix(const Quaternion& q);
    void buildSphereGrids();
    int rollingShutterMesh(int camera, float* buffer, int frameIndex, const FrameMetaOfIMU& previous,
                           const FrameMetaOfIMU& current, const FrameMetaOfIMU& next, int64_t exposureTimeEle0,
                           int64_t exposureTimeEle1, int64_t frameTimeStamp, DeRollingLevel level,
                           SensorTemperature temperature);
    int plainMesh(int camera, float* buffer, int frameIndex, SensorTemperature temperature);
    double cornerAngle(const Quaternion& q1, const Quaternion& q2, float fov, float eyez, float ratio) const;

    // Arguments of EisInit.
    std::string mProductName;
    std::string mProtoFileName;
    int mVideoResource;
    int mVideoMode;
    float mQzvFps;
    int mDbpa;
    Intrinsic mIntrinsic00;
    Intrinsic mIntrinsic01;
    Extrinsic mExtrinsic00;
    Extrinsic mExtrinsic01;
    int64_t mReadOutTime;  // stored divided by 1000
    int mImuSamplingRate;
    double mSensorFrameRate;
    int mITDValueArg;
    int mLROValue;
    int mSensorWidth;
    int mSensorHeight;
    int mWGridForPano;
    int mHGridForPano;
    int mWCalibrationMinusOne;
    int mHCalibrationMinusOne;
    int mLensType;
    std::string mResourcePath;
    int mCamLensTypeArg;
    int mExtrinsicTypeArg;
    int mReserved0;

    // Effective set-up values.
    int mIsCamImuExtriQRealValue = 1;
    int mIsTemperatureRealValue = 1;
    int mIsModePhotogonist = 0;
    int mCamModelType = 5;
    int mITDValue = 0;
    int mExtrinsicType = 0;

    double mRotation00[9];
    double mRotation01[9];
    double mRotationInv00[9];
    double mRotationInv01[9];
    double mRotationX90[9];
    double mRotationX90Inv[9];
    double mAxisPermA[9];
    double mAxisPermB[9];
    Quaternion mCamImuQ00;
    Quaternion mCamImuQ01;
    Quaternion mCamImuQInv00;
    Quaternion mCamImuQInv01;
    float mLastTemperature00 = 0.0f;
    float mLastTemperature01 = 0.0f;
    int mLastLockFrameIndex = 0;

    // Rolling-shutter constants and buffers.
    int mSensorRows = 1920;
    int mSliceRowOffset = 240;
    int mSliceCount = 2400;
    int mRefinePasses = 3;
    std::vector<Quaternion> mSliceQuaternions;
    std::vector<float> mSliceMatrices;    // identity slices of the plain meshes
    std::vector<int> mSliceIndex;         // all zero: every node uses slice 0 of mSliceMatrices
    std::vector<float> mRsSliceMatrices;  // this call's slice rotations (scratch, kept for reuse)
    std::vector<int> mSliceIndexFirst00, mSliceIndexWork00, mSliceIndexFirst01, mSliceIndexWork01;
    bool mPart1Ready = false;

    // Results.
    double mEisMatrix[9];
    double mFrozenEisMatrix[9];
    bool mFrozenEisMatrixTaken = false;
    double mDirectionMatrix[9];
    double mDirectionLockMatrix[9];
    double mProtagonistMatrix[9];

    // Direction lock.
    Quaternion mLockQuaternion = kIdentityQuaternion;
    bool mLockInitialised = false;
    bool mLockUpright = false;

    // Subject following.
    float mProtagonistStrength = 0.3f;
    float mProtagonistStrengthMax = 0.3f;
    float mProtagonistStrengthFactor = 0.99f;
    int mLiveLastFrameIndex = -100;
    Quaternion mLiveRoll = kIdentityQuaternion;
    std::array<int, 6> mAnchorFrames{-100, -100, -100, -100, -100, -100};
    std::array<Quaternion, 6> mAnchorQuaternions{kIdentityQuaternion, kIdentityQuaternion, kIdentityQuaternion,
                                                 kIdentityQuaternion, kIdentityQuaternion, kIdentityQuaternion};
    float mFootageLimit = 1.570795f;
    Quaternion mFootageSignRef = kIdentityQuaternion;
    Quaternion mFootageRoll = kIdentityQuaternion;
    int mFootageLastFrameIndex = -100;

    // Lens meshes.
    bool mPart0Ready = false;
    std::vector<float> mSphereGrid, mSphereGridLens00, mSphereGridLens01;  // x, y, z, 1 per node
    std::vector<float> mPlainMesh00, mPlainMesh01;                         // object-kept plain meshes
    std::vector<float> mRsMesh00, mRsMesh01;                               // object-kept rolling-shutter meshes

    char mLog[2048];
};

}  // namespace DARAREZEVARURADEVOV
