// The records that carry a clip's stabilization inputs from the metadata store to the
// stabilization wrapper and the render side:
//   - VideoInfo: the clip description (names, frame rate, kind of source, clip mode, "dbpa").
//   - EisArgs::InnateMeta: the per-clip calibration (both lenses, sensor timing, grid sizes).
//   - EisArgs::FrameMeta: one frame's values held by copy.
//   - EisFrameMeta: one frame's values held as non-owning pointers into the metadata store, which
//     therefore outlives every stabilization call of the clip.
// EmptyFrameMetaOfIMU stands for the missing neighbour of the first and the last frame;
// FrameMetaEmpty is the empty frame record (both temperatures invalid at -1000).
// The records are plain values: they do nothing beyond construction, copying, one mode table and
// debug text.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "EisApi.h"

struct VideoInfo {
    std::string productName = "not-set";
    std::string protoFileName = "not-set";
    float qzvFps = 0.0f;         // frames per second
    int32_t videoResource = -1;  // VideoResource: 0 two streams, 1 one stream, 2 live view, -1 none
    int32_t videoMode = -1;      // VideoMode, from the clip's "dbpm" value; -1 not recognised
    int32_t dbpa = -1;           // the clip's "dbpa" value as read

    // Names, rate, source and "dbpa" copied; the clip mode looked up from "dbpm". Never fails.
    static VideoInfo getVideoInfo(const std::string& productName, const std::string& protoFileName, float qzvFps,
                                  int32_t videoResource, int32_t dbpm, int32_t dbpa);
    // Clip mode of a "dbpm" value (-1 outside the table).
    static int32_t videoModeFromDbpm(int32_t dbpm);
    // Live-view presets (30 fps, source 2, "dbpa" -2, mode 0 or 1).
    static VideoInfo getVideoInfoFpvPlane();
    static VideoInfo getVideoInfoFpvProtagonist();
    // "{[VideoInfo] :  productName = ... dbpa = -1}\n"
    std::string toString() const;
};

struct EisFrameMeta {
    int32_t frameIndex = -1;
    const DARAREZEVARURADEVOV::FrameMetaOfIMU* imuFront = nullptr;    // previous frame, or EmptyFrameMetaOfIMU
    const DARAREZEVARURADEVOV::FrameMetaOfIMU* imuCurrent = nullptr;  // this frame
    const DARAREZEVARURADEVOV::FrameMetaOfIMU* imuBack = nullptr;     // next frame, or EmptyFrameMetaOfIMU
    const DARAREZEVARURADEVOV::SensorTemperature* sensorTemperature0 = nullptr;
    const DARAREZEVARURADEVOV::SensorTemperature* sensorTemperature1 = nullptr;
    int64_t exposureTimeEle0 = 0;  // exposure = exposureTimeEle0 / exposureTimeEle1 seconds
    int64_t exposureTimeEle1 = 0;
    int64_t frameTimeStamp = 0;  // microseconds, as the camera wrote it

    std::string toString() const;
};

namespace EisArgs {

struct InnateMeta {
    DARAREZEVARURADEVOV::Intrinsic intrinsic00;
    DARAREZEVARURADEVOV::Intrinsic intrinsic01;
    DARAREZEVARURADEVOV::Extrinsic extrinsic00;
    DARAREZEVARURADEVOV::Extrinsic extrinsic01;
    int64_t readOutTime = 0;
    int32_t imuSamplingRate = 0;  // samples per second
    double sensorFrameRate = 0.0;
    int32_t ITDValue = 0;
    int32_t LROValue = 0;
    int32_t sensorWidth = 0;
    int32_t sensorHeight = 0;
    int32_t wGridForRollingShutterCalibration = 0;
    int32_t hGridForRollingShutterCalibration = 0;
    int32_t wGridForPano = 0;
    int32_t hGridForPano = 0;
    int32_t wCalibration = 0;
    int32_t hCalibration = 0;
    int32_t camLensType = 0;    // CamLensType
    int32_t extrinsicType = 0;  // ExtrinsicType
};

struct FrameMeta {
    int32_t frameIndex = 0;
    std::vector<DARAREZEVARURADEVOV::Quaternion> physicalQuaternions;  // in recording order
    DARAREZEVARURADEVOV::SensorTemperature sensorTemperature0;
    DARAREZEVARURADEVOV::SensorTemperature sensorTemperature1;
    int64_t imuTimeStamp = 0;
    int64_t exposureTimeEle0 = 0;
    int64_t exposureTimeEle1 = 0;
    int64_t frameTimeStamp = 0;  // microseconds
    int32_t vsyncPos = 0;
    double offset = 0.0;
};

}  // namespace EisArgs

// Every number 0, every attitude list empty.
extern const DARAREZEVARURADEVOV::FrameMetaOfIMU EmptyFrameMetaOfIMU;
// frameIndex 0, no attitudes, both temperatures invalid at -1000, everything else 0.
extern const EisArgs::FrameMeta FrameMetaEmpty;
