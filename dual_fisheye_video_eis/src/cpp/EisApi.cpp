// The handle API: each entry casts the handle back to the object and forwards to EisBase.
// A null handle is answered with nullptr (pointer results) or -1 (int results) instead of being
// dereferenced.
#include "EisApi.h"

#include "Eis.h"

namespace DARAREZEVARURADEVOV {

namespace {

// An unchecked cast: every entry below tests the handle for null before calling this, so only
// handles made by EisInit should reach it.
Eis* object(void* handle) { return static_cast<Eis*>(handle); }

}  // namespace

// The strings and calibration records are taken by value and moved into the object, so the
// caller's copies are not kept. On success the caller owns the handle until EisRelease.
int EisInit(void** handleOut, std::string productName, std::string protoFileName, VideoResource videoResource,
            VideoMode videoMode, float qzvFps, int dbpa, Intrinsic intrinsic00, Intrinsic intrinsic01,
            Extrinsic extrinsic00, Extrinsic extrinsic01, int64_t readOutTime, int imuSamplingRate,
            double sensorFrameRate, int ITDValue, int LROValue, int sensorWidth, int sensorHeight, int wGridForPano,
            int hGridForPano, int wCalibration, int hCalibration, LensType lensType, std::string resourcePath,
            CamLensType camLensType, ExtrinsicType extrinsicType, int reserved0) {
    // A null handleOut is refused before anything is written; otherwise the handle is set to
    // nullptr first, so a call refused below still leaves a defined value.
    if (handleOut == nullptr) return -1;
    *handleOut = nullptr;
    // A mesh grid needs two nodes per direction and the mesh coordinates divide by size - 1.
    if (wGridForPano < 2 || hGridForPano < 2 || wCalibration < 2 || hCalibration < 2) return -1;
    *handleOut = new Eis(std::move(productName), std::move(protoFileName), videoResource, videoMode, qzvFps, dbpa,
                         std::move(intrinsic00), std::move(intrinsic01), std::move(extrinsic00), std::move(extrinsic01),
                         readOutTime, imuSamplingRate, sensorFrameRate, ITDValue, LROValue, sensorWidth, sensorHeight,
                         wGridForPano, hGridForPano, wCalibration, hCalibration, lensType, std::move(resourcePath),
                         camLensType, extrinsicType, reserved0);
    // The object's own constructor does not report failure here, so any call that gets past the
    // grid checks returns 0.
    return 0;
}

// Deleting a null handle does nothing, so EisRelease(nullptr) also returns 0; once released, the
// handle must not be passed to any entry again.
int EisRelease(void* handle) {
    delete object(handle);
    return 0;
}

// The handle is ignored and the string is fixed, so this works even before EisInit or with a null
// handle.
std::string EisGetVersion(void* /*handle*/) { return "eis version 3.1.6"; }

// A null handle yields an empty string instead of a log.
std::string EisGetLog(void* handle) { return handle != nullptr ? object(handle)->getLog() : std::string(); }

// Returns the object's own mesh, so the memory belongs to the object and must not be freed by the
// caller.
float* EisGetCpuMeshForPanoCamera00(void* handle, int frameIndex, SensorTemperature temperature) {
    return handle != nullptr ? object(handle)->getCpuMeshForPanoCamera00(frameIndex, temperature) : nullptr;
}

// The caller's buffer must hold wGridForPano * hGridForPano (u, v) pairs, that is 2 * w * h
// floats; a 64 by 32 grid needs 4096. The object's result is passed back as is; -1 here means a
// null handle or buffer.
int EisGetCpuMeshForPanoCamera00(void* handle, float* buffer, int frameIndex, SensorTemperature temperature) {
    if (handle == nullptr || buffer == nullptr) return -1;
    return object(handle)->getCpuMeshForPanoCamera00(buffer, frameIndex, temperature);
}

// The same as the camera 00 form, for the other lens; the result lives in the object.
float* EisGetCpuMeshForPanoCamera01(void* handle, int frameIndex, SensorTemperature temperature) {
    return handle != nullptr ? object(handle)->getCpuMeshForPanoCamera01(frameIndex, temperature) : nullptr;
}

// Needs the same 2 * wGridForPano * hGridForPano floats as the camera 00 buffer form.
int EisGetCpuMeshForPanoCamera01(void* handle, float* buffer, int frameIndex, SensorTemperature temperature) {
    if (handle == nullptr || buffer == nullptr) return -1;
    return object(handle)->getCpuMeshForPanoCamera01(buffer, frameIndex, temperature);
}

// All IMU records and times are forwarded unchanged, including `next`, frameTimeStamp and
// reserved, which the object does not use.
float* EisGetCpuMeshForPanoAndRollingShutterCalibrationCamera00(
    void* handle, int frameIndex, const FrameMetaOfIMU& previous, const FrameMetaOfIMU& current,
    const FrameMetaOfIMU& next, int64_t exposureTimeEle0, int64_t exposureTimeEle1, int64_t frameTimeStamp,
    DeRollingLevel level, SensorTemperature temperature, int reserved) {
    if (handle == nullptr) return nullptr;
    return object(handle)->getCpuMeshForPanoAndRollingShutterCalibrationCamera00(
        frameIndex, previous, current, next, exposureTimeEle0, exposureTimeEle1, frameTimeStamp, level, temperature,
        reserved);
}

// The buffer form fills the caller's memory on each call; a null buffer or handle gives -1 before
// any IMU data is read.
int EisGetCpuMeshForPanoAndRollingShutterCalibrationCamera00(void* handle, float* buffer, int frameIndex,
                                                             const FrameMetaOfIMU& previous,
                                                             const FrameMetaOfIMU& current, const FrameMetaOfIMU& next,
                                                             int64_t exposureTimeEle0, int64_t exposureTimeEle1,
                                                             int64_t frameTimeStamp, DeRollingLevel level,
                                                             SensorTemperature temperature, int reserved) {
    if (handle == nullptr || buffer == nullptr) return -1;
    return object(handle)->getCpuMeshForPanoAndRollingShutterCalibrationCamera00(
        buffer, frameIndex, previous, current, next, exposureTimeEle0, exposureTimeEle1, frameTimeStamp, level,
        temperature, reserved);
}

// The camera 01 rolling-shutter mesh comes back in the object's storage, the same way as for
// camera 00.
float* EisGetCpuMeshForPanoAndRollingShutterCalibrationCamera01(
    void* handle, int frameIndex, const FrameMetaOfIMU& previous, const FrameMetaOfIMU& current,
    const FrameMetaOfIMU& next, int64_t exposureTimeEle0, int64_t exposureTimeEle1, int64_t frameTimeStamp,
    DeRollingLevel level, SensorTemperature temperature, int reserved) {
    if (handle == nullptr) return nullptr;
    return object(handle)->getCpuMeshForPanoAndRollingShutterCalibrationCamera01(
        frameIndex, previous, current, next, exposureTimeEle0, exposureTimeEle1, frameTimeStamp, level, temperature,
        reserved);
}

// The caller's buffer must be sized for the full grid, as in the other buffer forms.
int EisGetCpuMeshForPanoAndRollingShutterCalibrationCamera01(void* handle, float* buffer, int frameIndex,
                                                             const FrameMetaOfIMU& previous,
                                                             const FrameMetaOfIMU& current, const FrameMetaOfIMU& next,
                                                             int64_t exposureTimeEle0, int64_t exposureTimeEle1,
                                                             int64_t frameTimeStamp, DeRollingLevel level,
                                                             SensorTemperature temperature, int reserved) {
    if (handle == nullptr || buffer == nullptr) return -1;
    return object(handle)->getCpuMeshForPanoAndRollingShutterCalibrationCamera01(
        buffer, frameIndex, previous, current, next, exposureTimeEle0, exposureTimeEle1, frameTimeStamp, level,
        temperature, reserved);
}

// The nine row-major doubles belong to the object and stay valid only until this getter is called
// again, so the caller copies them if needed later.
const double* EisGetMatrixForEisAndHorizontal(void* handle, int frameIndex, const FrameMetaOfIMU& previous,
                                              const FrameMetaOfIMU& current, const FrameMetaOfIMU& next,
                                              int64_t exposureTimeEle0, int64_t exposureTimeEle1,
                                              int64_t frameTimeStamp, int reserved) {
    if (handle == nullptr) return nullptr;
    return object(handle)->getMatrixForEisAndHorizontal(frameIndex, previous, current, next, exposureTimeEle0,
                                                        exposureTimeEle1, frameTimeStamp, reserved);
}

// This call also rewrites the storage that EisGetMatrixForEisAndHorizontal returned, so that
// earlier pointer must be read first. firstFront and firstBack are passed by non-const reference,
// so the object can change them.
const double* EisGetMatrixForProtagonist(void* handle, int frameIndex, const FrameMetaOfIMU& previous,
                                         const FrameMetaOfIMU& current, const FrameMetaOfIMU& next,
                                         int64_t exposureTimeEle0, int64_t exposureTimeEle1, int64_t frameTimeStamp,
                                         std::vector<Quaternion>& firstFront, std::vector<Quaternion>& firstBack,
                                         float fov, float ratio, float eyez, int reserved) {
    if (handle == nullptr) return nullptr;
    return object(handle)->getMatrixForProtagonist(frameIndex, previous, current, next, exposureTimeEle0,
                                                   exposureTimeEle1, frameTimeStamp, firstFront, firstBack, fov, ratio,
                                                   eyez, reserved);
}

// Unlike the other matrix getters, this one takes a plain attitude list and its own IMU timestamp,
// vsync position and offset instead of FrameMetaOfIMU records.
const double* EisGetMatrixForDirection(void* handle, int frameIndex, std::vector<Quaternion>& physicalQuaternions,
                                       int64_t imuTimeStamp, int64_t exposureTimeEle0, int64_t exposureTimeEle1,
                                       int64_t frameTimeStamp, int vsyncPos, double offset, int halfTurn) {
    if (handle == nullptr) return nullptr;
    return object(handle)->getMatrixForDirection(frameIndex, physicalQuaternions, imuTimeStamp, exposureTimeEle0,
                                                 exposureTimeEle1, frameTimeStamp, vsyncPos, offset, halfTurn);
}

// The mode, strength, decay and useCustom values are passed through as plain ints, with no range
// check at this layer.
const double* EisGetMatrixForDirectionLock(void* handle, int frameIndex, const FrameMetaOfIMU& previous,
                                           const FrameMetaOfIMU& current, const FrameMetaOfIMU& next,
                                           int64_t exposureTimeEle0, int64_t exposureTimeEle1, int64_t frameTimeStamp,
                                           std::vector<Quaternion>& firstFront, std::vector<Quaternion>& firstBack,
                                           int mode, int strengthPercent, int decayPercent, int useCustom) {
    if (handle == nullptr) return nullptr;
    return object(handle)->getMatrixForDirectionLock(frameIndex, previous, current, next, exposureTimeEle0,
                                                     exposureTimeEle1, frameTimeStamp, firstFront, firstBack, mode,
                                                     strengthPercent, decayPercent, useCustom);
}

}  // namespace DARAREZEVARURADEVOV
