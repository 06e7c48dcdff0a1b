// The stabilization input records (calibration record, clip description) of a test clip set-up,
// as the metadata store would hand them over. Shared by the wrapper and render-pipeline tests.
#pragma once

#include "eis_test_support.h"
#include "metadata/EisRecords.h"

namespace eistest {

inline EisArgs::InnateMeta innateOf(const ClipSetup& s) {
    EisArgs::InnateMeta m;
    m.intrinsic00 = s.intrinsic00;
    m.intrinsic01 = s.intrinsic01;
    m.extrinsic00 = s.extrinsic00;
    m.extrinsic01 = s.extrinsic01;
    m.readOutTime = s.readOutTime;
    m.imuSamplingRate = s.imuSamplingRate;
    m.sensorFrameRate = s.sensorFrameRate;
    m.ITDValue = s.ITDValue;
    m.LROValue = s.LROValue;
    m.sensorWidth = s.sensorWidth;
    m.sensorHeight = s.sensorHeight;
    m.wGridForPano = s.wGridForPano;
    m.hGridForPano = s.hGridForPano;
    m.wCalibration = s.wCalibration;
    m.hCalibration = s.hCalibration;
    m.camLensType = s.camLensType;
    m.extrinsicType = s.extrinsicType;
    return m;
}

inline VideoInfo infoOf(const ClipSetup& s) {
    VideoInfo v;
    v.productName = s.productName;
    v.protoFileName = s.protoFileName;
    v.qzvFps = s.qzvFps;
    v.videoResource = s.videoResource;
    v.videoMode = s.videoMode;
    v.dbpa = s.dbpa;
    return v;
}

}  // namespace eistest
