// Public face of the stabilization library: the records that cross its boundary and a handle API
// of free functions over one stabilization object per clip.
//
// How it is used:
//   1. EisInit(&handle, clip description, both lenses' calibration, sensor timing, grid sizes, ...)
//      creates the object (an Eis) and hands back an opaque handle.
//   2. Per frame the caller asks for rotations (nine row-major doubles owned by the object, valid
//      until the next call of the same getter) and lens meshes (u, v pairs per grid node, in the
//      object's buffer or the caller's).
//   3. EisRelease(handle) destroys the object.
// Conventions: quaternions (x, y, z, w); rotations row-major; angles in radians; times in
// microseconds; the lenses are camera 00 and camera 01 in the library's own numbering.
// Mesh frame: grid row 0 is the direction (0, -1, 0), the last row (0, 1, 0), columns run from
// longitude -pi to +pi (x = sin(lon) cos(lat), z = cos(lon) cos(lat)). Camera 00 fills the upper
// 65 % of the rows and camera 01 the lower 65 %, so a lens mounting (yaw, pitch, roll) turns
// camera 00's view axis onto -y and camera 01's onto +y (pitch -90 and +90 degrees with no yaw
// or roll); in the camera's own axes the image x runs along x, the image y along y and the view
// axis is z.
// The library starts no threads and takes no locks: one object serves one thread at a time.
// A null handle is refused by every entry (nullptr or -1), never dereferenced.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "quaternionFunctions.h"

namespace DARAREZEVARURADEVOV {

struct SensorTemperature {
    bool isSensorTemperatureValid = false;
    float sensorTemperature = -1000.0f;  // degrees Celsius
};

// No measurement.
inline constexpr SensorTemperature SensorTemperatureEmpty{false, -1000.0f};

// One lens's calibration, in pixels of the calibration image.
struct Intrinsic {
    double fx = 0.0;
    double fy = 0.0;
    double cx = 0.0;
    double cy = 0.0;
    std::vector<double> k;     // model 5: radial k1, k2, ... (all used); model 8: odd polynomial k1..k5
    std::vector<double> p;     // tangential p1, p2
    double xi = 0.0;           // unified-model offset of the projection centre (model 5)
    double s = 0.0;            // skew (model 5)
    float temperature = 0.0f;  // sensor temperature at calibration, degrees Celsius
};

// One lens's mounting.
struct Extrinsic {
    double yaw = 0.0;              // degrees
    double pitch = 0.0;            // degrees
    double roll = 0.0;             // degrees
    Quaternion camImuExtriQ;       // rotation between the lens and the IMU
    Quaternion camExtriQ;          // echoed in the set-up summary only
    std::vector<double> rotation;  // nine row-major values, not used by the library

    // Combine the Euler angles; the quaternions of the result are those of the left operand.
    Extrinsic operator+(const Extrinsic& o) const;
    Extrinsic operator-(const Extrinsic& o) const;
};

// The IMU attitudes of one metadata attitude block.
struct AttitudeBlock {
    uint32_t timestamp = 0;            // not read by the library
    uint32_t vsync = 0;                // not read by the library
    std::vector<Quaternion> attitude;  // samples in time order, one per IMU period
    float offset = 0.0f;               // not read by the library
};

struct DeviceMultiAttitude {
    AttitudeBlock currentFrame;  // sampled during this frame
    AttitudeBlock prevFrame;     // the previous frame's, as carried with this frame
    AttitudeBlock nextFrame;     // the next frame's, as carried with this frame
};

// The IMU attitudes that belong to one video frame.
struct FrameMetaOfIMU : DeviceMultiAttitude {
    int32_t vsyncPos = 0;  // vertical sync within the IMU period, in eighths of a period
};

// Plain ints, as the metadata carries them.
enum VideoResource : int { VideoResourceTwoStreams = 0, VideoResourceOneStream = 1, VideoResourceLiveView = 2 };
enum VideoMode : int {
    VideoModeUnknown = -1,  // a recording whose mode is not recognised
    VideoModeNormal = 0,
    VideoModeFlatView = 1,
    VideoModeBulletTime = 2,
    VideoModeTimeLapse = 3,
    VideoModeTimeLapseFrozen = 4
};
enum LensType : int { LensTypeNone = 0, LensTypeTable1 = 1, LensTypeTable2 = 2, LensTypeTable3 = 3 };
enum CamLensType : int { CamLensTypeUnified = 5, CamLensTypeFisheye = 8 };
enum ExtrinsicType : int { ExtrinsicTypeEuler = 0 };
enum DeRollingLevel : int { DeRollingLevelThreePasses = 0, DeRollingLevelOnePass = 1, DeRollingLevelOff = 2 };

// Creates the stabilization object of one clip. Returns 0 and writes the handle; returns -1 (and
// writes nullptr) when the object cannot work at all: a null handleOut, a mesh grid narrower or
// lower than 2 nodes, or a calibration image narrower or lower than 2 pixels.
int EisInit(void** handleOut, std::string productName, std::string protoFileName, VideoResource videoResource,
            VideoMode videoMode, float qzvFps, int dbpa, Intrinsic intrinsic00, Intrinsic intrinsic01,
            Extrinsic extrinsic00, Extrinsic extrinsic01, int64_t readOutTime, int imuSamplingRate,
            double sensorFrameRate, int ITDValue, int LROValue, int sensorWidth, int sensorHeight, int wGridForPano,
            int hGridForPano, int wCalibration, int hCalibration, LensType lensType, std::string resourcePath,
            CamLensType camLensType, ExtrinsicType extrinsicType, int reserved0);

// Destroys the object (null accepted) and returns 0.
int EisRelease(void* handle);
std::string EisGetVersion(void* handle);
std::string EisGetLog(void* handle);

// Plain lens meshes (wGridForPano * hGridForPano (u, v) pairs). The first form returns the
// object-kept mesh computed on its first call; the second fills the caller's buffer every call.
float* EisGetCpuMeshForPanoCamera00(void* handle, int frameIndex, SensorTemperature temperature);
int EisGetCpuMeshForPanoCamera00(void* handle, float* buffer, int frameIndex, SensorTemperature temperature);
float* EisGetCpuMeshForPanoCamera01(void* handle, int frameIndex, SensorTemperature temperature);
int EisGetCpuMeshForPanoCamera01(void* handle, float* buffer, int frameIndex, SensorTemperature temperature);

// Rolling-shutter corrected meshes; `next`, frameTimeStamp and reserved are not used.
float* EisGetCpuMeshForPanoAndRollingShutterCalibrationCamera00(
    void* handle, int frameIndex, const FrameMetaOfIMU& previous, const FrameMetaOfIMU& current,
    const FrameMetaOfIMU& next, int64_t exposureTimeEle0, int64_t exposureTimeEle1, int64_t frameTimeStamp,
    DeRollingLevel level, SensorTemperature temperature, int reserved);
int EisGetCpuMeshForPanoAndRollingShutterCalibrationCamera00(void* handle, float* buffer, int frameIndex,
                                                             const FrameMetaOfIMU& previous,
                                                             const FrameMetaOfIMU& current, const FrameMetaOfIMU& next,
                                                             int64_t exposureTimeEle0, int64_t exposureTimeEle1,
                                                             int64_t frameTimeStamp, DeRollingLevel level,
                                                             SensorTemperature temperature, int reserved);
float* EisGetCpuMeshForPanoAndRollingShutterCalibrationCamera01(
    void* handle, int frameIndex, const FrameMetaOfIMU& previous, const FrameMetaOfIMU& current,
    const FrameMetaOfIMU& next, int64_t exposureTimeEle0, int64_t exposureTimeEle1, int64_t frameTimeStamp,
    DeRollingLevel level, SensorTemperature temperature, int reserved);
int EisGetCpuMeshForPanoAndRollingShutterCalibrationCamera01(void* handle, float* buffer, int frameIndex,
                                                             const FrameMetaOfIMU& previous,
                                                             const FrameMetaOfIMU& current, const FrameMetaOfIMU& next,
                                                             int64_t exposureTimeEle0, int64_t exposureTimeEle1,
                                                             int64_t frameTimeStamp, DeRollingLevel level,
                                                             SensorTemperature temperature, int reserved);

// World-fixed, horizon-level rotation of the frame's middle row.
const double* EisGetMatrixForEisAndHorizontal(void* handle, int frameIndex, const FrameMetaOfIMU& previous,
                                              const FrameMetaOfIMU& current, const FrameMetaOfIMU& next,
                                              int64_t exposureTimeEle0, int64_t exposureTimeEle1,
                                              int64_t frameTimeStamp, int reserved);

// Subject-following view (also rewrites the storage of EisGetMatrixForEisAndHorizontal).
const double* EisGetMatrixForProtagonist(void* handle, int frameIndex, const FrameMetaOfIMU& previous,
                                         const FrameMetaOfIMU& current, const FrameMetaOfIMU& next,
                                         int64_t exposureTimeEle0, int64_t exposureTimeEle1, int64_t frameTimeStamp,
                                         std::vector<Quaternion>& firstFront, std::vector<Quaternion>& firstBack,
                                         float fov, float ratio, float eyez, int reserved);

// Yaw-only heading of the first attitude of the list.
const double* EisGetMatrixForDirection(void* handle, int frameIndex, std::vector<Quaternion>& physicalQuaternions,
                                       int64_t imuTimeStamp, int64_t exposureTimeEle0, int64_t exposureTimeEle1,
                                       int64_t frameTimeStamp, int vsyncPos, double offset, int halfTurn);

// Smoothed heading with hysteresis near the vertical.
const double* EisGetMatrixForDirectionLock(void* handle, int frameIndex, const FrameMetaOfIMU& previous,
                                           const FrameMetaOfIMU& current, const FrameMetaOfIMU& next,
                                           int64_t exposureTimeEle0, int64_t exposureTimeEle1, int64_t frameTimeStamp,
                                           std::vector<Quaternion>& firstFront, std::vector<Quaternion>& firstBack,
                                           int mode, int strengthPercent, int decayPercent, int useCustom);

}  // namespace DARAREZEVARURADEVOV
