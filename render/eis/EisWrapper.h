// EisWrapper: the render side's adapter to the stabilization library.
//
// One wrapper per render-pipeline set-up of a clip whose calibration is valid. It creates the
// library object (EisInit) from the clip's calibration record and description, keeps the current
// frame's stabilization inputs, and hands the renderer:
//   - rotations as GLKit float matrices, column by column, in the renderer's axes: the library's
//     row-major 3x3 double rotation M (of its own axes) becomes X * (C * M4) * X^T, where X maps a
//     library point (x, y, z) to the renderer's (y, -z, x) and C is the cached direction rotation;
//   - lens meshes with the two lenses swapped: the wrapper's camera 00 is the library's camera 01
//     and its camera 01 the library's camera 00.
// The wrapper keeps (and only keeps) the GPU device and command queue it was made for.
// All calls come from the thread that renders the clip's frames; nothing here takes a lock.
// Pointers inside the current EisFrameMeta point into the metadata store, which outlives the
// wrapper's calls; a pointer that is missing reads as the empty record.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "EisApi.h"
#include "glkit/GLKMath.h"
#include "metadata/EisRecords.h"

// The GPU objects are only held here; their declarations match the GPU stand-in's
// (metal/Metal.h), so both headers may be included together.
namespace MTL {
class Device;
class CommandQueue;
using DevicePtr = std::shared_ptr<Device>;
using CommandQueuePtr = std::shared_ptr<CommandQueue>;
}  // namespace MTL

class EisWrapper {
public:
    // Creates the library object for the clip. Returns nullptr when the library refuses to start
    // or when the calibration record or the description is missing. staticInnate is not used
    // (the library never gets a built-in calibration set); resourcePath only reaches the log.
    static std::shared_ptr<EisWrapper> initWithDevice(MTL::DevicePtr device, MTL::CommandQueuePtr commandQueue,
                                                      const EisArgs::InnateMeta* innateMeta, const VideoInfo* videoInfo,
                                                      int32_t staticInnate, int32_t lensType,
                                                      const std::string& resourcePath);
    ~EisWrapper();  // releases the library object
    EisWrapper(const EisWrapper&) = delete;
    EisWrapper& operator=(const EisWrapper&) = delete;

    const MTL::DevicePtr& device() const { return _device; }
    void setDevice(MTL::DevicePtr device) { _device = std::move(device); }
    const MTL::CommandQueuePtr& commandQueue() const { return _commandQueue; }
    void setCommandQueue(MTL::CommandQueuePtr queue) { _commandQueue = std::move(queue); }
    void* getHandle() const { return _pEisHandle; }

    // Per-frame inputs: each copies its argument (a null pointer is ignored).
    void setInnateMeta(const EisArgs::InnateMeta* innateMeta);
    void setEisFrameMeta(const EisFrameMeta* eisFrameMeta);
    void setEisFirstPhysicalQuaternionsFront(const std::vector<DARAREZEVARURADEVOV::Quaternion>* list);
    void setEisFirstPhysicalQuaternionsBack(const std::vector<DARAREZEVARURADEVOV::Quaternion>* list);
    void setDeRollingLevel(int32_t level) { _deRollingLevel = level; }
    void setFrameMetaFront(const EisArgs::FrameMeta* frameMeta);
    void setFrameMetaCurrent(const EisArgs::FrameMeta* frameMeta);
    void setFrameMetaBack(const EisArgs::FrameMeta* frameMeta);
    void setFrameMetaArray(const std::vector<EisArgs::FrameMeta>* frameMetaArray);

    // Direction rotation C: each replaces it.
    void getMatrixForDirectionLock(int32_t mode);
    void getMatrixWithFrameMeta(EisArgs::FrameMeta frameMeta);
    void getMatrixForDirection();
    void getMatrixIdentity();
    const GLKMatrix4& directionMatrix() const { return _directionMatrix; }

    // Output matrices, column by column.
    GLKMatrix4 getMatrixForEisAndHorizontal();
    GLKMatrix3 getMatrixForCylinderEisAndHorizontal();
    GLKMatrix4 getMatrixForProtagonistWithFov(float fovDegree, float WHratio, float eyez, int32_t isBullet);
    GLKMatrix4 getMatrixForProtagonist();

    // Meshes into the caller's buffer of wGridForPano * hGridForPano (u, v) pairs; the library's
    // result (0), or -1 without a buffer.
    int64_t EisGetCpuMeshForPanoCamera00(float* buffer);
    int64_t EisGetCpuMeshForPanoCamera01(float* buffer);
    int64_t EisGetCpuMeshForPanoAndRollingShutterCalibrationCamera00(float* buffer);
    int64_t EisGetCpuMeshForPanoAndRollingShutterCalibrationCamera01(float* buffer);
    // The same meshes in the library's own buffers.
    float* EisGetCpuMeshForPanoCamera00_ptr();
    float* EisGetCpuMeshForPanoCamera01_ptr();
    float* EisGetCpuMeshForPanoAndRollingShutterCalibrationCamera00_ptr();
    float* EisGetCpuMeshForPanoAndRollingShutterCalibrationCamera01_ptr();
    int32_t getMeshFromMetadata00(const float* metadata00, const float* metadata01) { return 0; }

    static std::string QuaternionToNSString(const DARAREZEVARURADEVOV::Quaternion& q);

private:
    EisWrapper() = default;

    // The current frame's IMU records and temperatures, with the empty ones for missing pointers.
    const DARAREZEVARURADEVOV::FrameMetaOfIMU& imuFront() const;
    const DARAREZEVARURADEVOV::FrameMetaOfIMU& imuCurrent() const;
    const DARAREZEVARURADEVOV::FrameMetaOfIMU& imuBack() const;
    DARAREZEVARURADEVOV::SensorTemperature temperature(int libraryCamera) const;
    void logInputs(const char* prefix) const;
    const double* stabilizationMatrix();
    void setDirection(const double* m, const char* label);

    EisArgs::InnateMeta _innateMeta;
    EisFrameMeta _eisFrameMeta;
    EisArgs::FrameMeta _frameMetaFront;
    EisArgs::FrameMeta _frameMetaCurrent;
    EisArgs::FrameMeta _frameMetaBack;
    std::vector<EisArgs::FrameMeta> _frameMetaArray;
    std::vector<DARAREZEVARURADEVOV::Quaternion> _firstPhysicalQuaternionsFront;
    std::vector<DARAREZEVARURADEVOV::Quaternion> _firstPhysicalQuaternionsBack;
    int32_t _deRollingLevel = 0;
    void* _pEisHandle = nullptr;
    GLKMatrix4 _directionMatrix = GLKMatrix4Identity;
    MTL::DevicePtr _device;
    MTL::CommandQueuePtr _commandQueue;
};
