// MetaCollector: lookups by frame index and by time offset (see MetaCollector.h).
//
// Nearest frame: binary search for the first offset not below t (the last frame when all are
// below), then look one frame to each side; a neighbour wins only when it is strictly nearer, so
// a time halfway between two frames selects the later one.
// Every public lookup checks that the store holds the frames it reads. The stabilization view
// of a store without frames points at the empty IMU record and at an invalid temperature, so a
// caller that asks too early never reads outside the store.
#include <algorithm>
#include <cstdlib>

#include "MetaCollector.h"

namespace {

// Invalid temperature that both temperature pointers of getEisFrameMetaAtIndex point at when the
// store has no frames. It is a namespace-scope constant, so its address stays valid for the whole
// program.
const DARAREZEVARURADEVOV::SensorTemperature kNoTemperature{false, -1000.0f};

// The record of an invalid store: every number 0, no attitudes, temperatures invalid at 0.0.
EisArgs::FrameMeta zeroFrameMeta() {
    EisArgs::FrameMeta r;
    r.frameIndex = 0;
    r.physicalQuaternions.clear();
    r.sensorTemperature0 = {false, 0.0f};
    r.sensorTemperature1 = {false, 0.0f};
    r.imuTimeStamp = 0;
    r.exposureTimeEle0 = 0;
    r.exposureTimeEle1 = 0;
    r.frameTimeStamp = 0;
    r.vsyncPos = 0;
    r.offset = 0.0;
    return r;
}

// Absolute difference taken in unsigned arithmetic. The true gap between two int64 values is at
// most 2^64 - 1, so the wrapped subtraction is exact, where a signed a - b could overflow, as
// between INT64_MIN and INT64_MAX.
uint64_t distance(int64_t a, int64_t b) { return a > b ? uint64_t(a) - uint64_t(b) : uint64_t(b) - uint64_t(a); }

}  // namespace

// Returns the nearest index of t in offsets, or -1 when the store is invalid or the series is
// empty; std::lower_bound needs the offsets in ascending order. Example with offsets {0, 33, 66}:
// t = 50 gives c = 2, and 33 (gap 17) is not nearer than 66 (gap 16), so the result is 2. t = 49
// returns 1. t = 100 gives c = 3, which is clamped to 2.
int64_t MetaCollector::_getTimeOffsetIndex(const std::vector<int64_t>& offsets, int64_t t) const {
    if (!_valid || offsets.empty()) return -1;
    const int64_t last = int64_t(offsets.size()) - 1;
    int64_t c = std::lower_bound(offsets.begin(), offsets.end(), t) - offsets.begin();
    if (c > last) c = last;
    const int64_t p = c > 0 ? c - 1 : 0;
    if (distance(offsets[size_t(p)], t) < distance(offsets[size_t(c)], t)) return p;
    // With ascending offsets, the frame after c is never strictly nearer than c, so this check
    // changes the result only where the series is out of order.
    const int64_t q = c < last ? c + 1 : last;
    if (distance(offsets[size_t(q)], t) < distance(offsets[size_t(c)], t)) return q;
    return c;
}

// Precondition: the time-offset series is not empty. With size 0 the upper bound would be -1,
// below the lower bound, which std::clamp does not allow, so each caller checks for frames first.
long MetaCollector::_clampIndex(long i) const {
    const long last = long(_time_offset_vec.size()) - 1;
    return std::clamp(i, 0L, last);
}

int64_t MetaCollector::getIndexAtTimeOffset(int64_t t) const { return _getTimeOffsetIndex(_time_offset_vec, t); }

// Reads every per-frame series at i without bounds checks, so i must lie inside each of them;
// public callers pass an index found in, or clamped to, the time-offset series. The temperatures
// are not filled and stay invalid at 0.0.
EisArgs::FrameMeta MetaCollector::_getFrameMetaAtIndex(long i) const {
    const size_t k = size_t(i);
    EisArgs::FrameMeta r = zeroFrameMeta();
    r.frameIndex = int32_t(i);
    r.physicalQuaternions = _imu_quaternions_vec[k];
    r.imuTimeStamp = _imu_time_stamp_vec[k];
    r.exposureTimeEle0 = _expose_time_vec[k].first;
    r.exposureTimeEle1 = _expose_time_vec[k].second;
    r.frameTimeStamp = _frame_time_stamp_vec[k];
    r.vsyncPos = _imu_vsync_pos_vec[k];
    r.offset = _imu_offset_vec[k];
    return r;
}

// Mixes two frames: the previous-IMU blocks are read at i itself, while exposure, frame time stamp
// and vsync come from frame i - 1, and frameIndex reports that earlier frame. For i = 0, both
// reads use frame 0.
EisArgs::FrameMeta MetaCollector::_getTimeLapsePrevFrameMeta(long i) const {
    const size_t k = size_t(i);
    const size_t a = i > 0 ? size_t(i - 1) : 0;
    EisArgs::FrameMeta r = zeroFrameMeta();
    r.frameIndex = int32_t(a);
    r.physicalQuaternions = _prev_imu_quaternions_vec[k];
    r.imuTimeStamp = _prev_imu_time_stamp_vec[k];
    r.offset = _prev_imu_offset_vec[k];
    r.exposureTimeEle0 = _expose_time_vec[a].first;
    r.exposureTimeEle1 = _expose_time_vec[a].second;
    r.frameTimeStamp = _frame_time_stamp_vec[a];
    r.vsyncPos = _imu_vsync_pos_vec[a];
    return r;
}

EisArgs::FrameMeta MetaCollector::getFrameMeta(int64_t t) const {
    const int64_t i = getIndexAtTimeOffset(t);
    if (i < 0) return zeroFrameMeta();
    return _getFrameMetaAtIndex(long(i));
}

// Returns the frame before the nearest one; when the nearest is frame 0, it returns frame 0 again.
EisArgs::FrameMeta MetaCollector::getFrameMetaFront(int64_t t) const {
    const int64_t i = getIndexAtTimeOffset(t);
    if (i < 0) return zeroFrameMeta();
    return _getFrameMetaAtIndex(long(i > 0 ? i - 1 : 0));
}

// Returns the frame after the nearest one, clamped so that the last frame returns itself.
EisArgs::FrameMeta MetaCollector::getFrameMetaBack(int64_t t) const {
    const int64_t i = getIndexAtTimeOffset(t);
    if (i < 0) return zeroFrameMeta();
    return _getFrameMetaAtIndex(_clampIndex(long(i + 1)));
}

EisArgs::FrameMeta MetaCollector::getFrameMetaAtIndex(long i) const {
    if (!_hasFrames()) return zeroFrameMeta();
    return _getFrameMetaAtIndex(_clampIndex(i));
}

EisArgs::FrameMeta MetaCollector::getTimeLapsePrevFrameMeta(int64_t t) const {
    const int64_t i = getIndexAtTimeOffset(t);
    // Previous-frame blocks exist only when the clip delivered one per frame.
    if (i < 0 || _prev_imu_quaternions_vec.size() != _time_offset_vec.size()) return zeroFrameMeta();
    return _getTimeLapsePrevFrameMeta(long(i));
}

EisArgs::FrameMeta MetaCollector::getTimeLapsePrevFrameMetaAtIndex(long i) const {
    if (!_hasFrames() || _prev_imu_quaternions_vec.size() != _time_offset_vec.size()) return zeroFrameMeta();
    return _getTimeLapsePrevFrameMeta(_clampIndex(i));
}

// The pointers go into the store's own vectors, so they stay valid only while those vectors are
// not refilled or resized. Example with 5 frames: i = 0 gives the empty record as front, frame 0
// as current and frame 1 as back. i = 7 is cut to 4, giving frame 3 as front and the empty record
// as back. i = -3 gives frame 0 as current with the empty record as front.
EisFrameMeta MetaCollector::getEisFrameMetaAtIndex(long i) const {
    EisFrameMeta r;
    if (!_hasFrames() || _frame_meta_of_imu.size() != _time_offset_vec.size()) {
        // Nothing to point into: neutral inputs, never a null or dangling pointer.
        r.imuFront = r.imuCurrent = r.imuBack = &EmptyFrameMetaOfIMU;
        r.sensorTemperature0 = r.sensorTemperature1 = &kNoTemperature;
        return r;
    }
    const long last = long(_time_offset_vec.size()) - 1;
    const long b = std::min(i, last);
    const long c = b < 1 ? 0 : b;
    r.imuFront = b >= 1 ? &_frame_meta_of_imu[size_t(c - 1)] : &EmptyFrameMetaOfIMU;
    r.imuCurrent = &_frame_meta_of_imu[size_t(c)];
    r.imuBack = c < last ? &_frame_meta_of_imu[size_t(c + 1)] : &EmptyFrameMetaOfIMU;
    r.sensorTemperature0 = &_sensor_temperature_vec0[size_t(c)];
    r.sensorTemperature1 = &_sensor_temperature_vec1[size_t(c)];
    r.exposureTimeEle0 = _expose_time_vec[size_t(c)].first;
    r.exposureTimeEle1 = _expose_time_vec[size_t(c)].second;
    r.frameTimeStamp = _frame_time_stamp_vec[size_t(c)];
    r.frameIndex = int32_t(c);
    return r;
}

// Returns frames i0 up to but not including i1, or an empty list when i1 <= i0; the indexes are
// not checked here.
std::vector<EisArgs::FrameMeta> MetaCollector::_getFrameMetaInterval(long i0, long i1) const {
    std::vector<EisArgs::FrameMeta> out;
    for (long k = i0; k < i1; ++k) out.push_back(_getFrameMetaAtIndex(k));
    return out;
}

// Clamps the window to the first and last offsets, turns each end into its nearest frame, and
// returns the frames from the start frame up to, not including, the end frame. Example with
// offsets {0, 33, 66, 100}: t0 = 10 and t1 = 70 give frames 0 and 1. t1 < t0 gives an empty list,
// as do two ends that fall on the same frame.
std::vector<EisArgs::FrameMeta> MetaCollector::_getFrameMetaTimeInterval(int64_t t0, int64_t t1) const {
    if (t1 < t0 || _time_offset_vec.empty()) return {};
    t0 = std::max(t0, _time_offset_vec.front());
    t1 = std::min(t1, _time_offset_vec.back());
    const int64_t i0 = getIndexAtTimeOffset(t0);
    const int64_t i1 = getIndexAtTimeOffset(t1);
    if (i0 < 0 || i1 < 0) return {};
    return _getFrameMetaInterval(long(i0), long(i1));
}

// Returns one attitude per frame in the window, the first of that frame's list. Frames without
// attitudes are skipped, so the result can be shorter than the window.
MetaCollector::QuaternionList MetaCollector::getFirstPhysicalQuaternions(int64_t t0, int64_t t1) const {
    QuaternionList out;
    for (const EisArgs::FrameMeta& r : _getFrameMetaTimeInterval(t0, t1))
        if (!r.physicalQuaternions.empty()) out.push_back(r.physicalQuaternions.front());
    return out;
}

// -1.0 marks a frame beyond the ISO series, which can hold fewer entries than there are frames.
float MetaCollector::_getCamISOAtIndex(long i) const {
    return (i >= 0 && size_t(i) < _cam_iso_vec.size()) ? _cam_iso_vec[size_t(i)] : -1.0f;
}

float MetaCollector::_getAdrcGainAtIndex(long i) const {
    return (i >= 0 && size_t(i) < _adrc_gain_vec.size()) ? _adrc_gain_vec[size_t(i)] : -1.0f;
}

// Returns 0.0 when no frame is found at all and -1.0 when the frame exists but has no ISO value,
// so callers can tell the two cases apart.
float MetaCollector::getCamISO(int64_t t) const {
    const int64_t i = getIndexAtTimeOffset(t);
    return i < 0 ? 0.0f : _getCamISOAtIndex(long(i));
}

float MetaCollector::getAdrcGain(int64_t t) const {
    const int64_t i = getIndexAtTimeOffset(t);
    return i < 0 ? 0.0f : _getAdrcGainAtIndex(long(i));
}

// nullptr when no frame is found or the lens-0 series is too short; otherwise a pointer into the
// store, valid while that series is unchanged.
const DARAREZEVARURADEVOV::SensorTemperature* MetaCollector::getSensorTemperature(int64_t t) const {
    const int64_t i = getIndexAtTimeOffset(t);
    if (i < 0 || size_t(i) >= _sensor_temperature_vec0.size()) return nullptr;
    return &_sensor_temperature_vec0[size_t(i)];
}

// Track points have their own time-offset series, so their indexes do not follow frame indexes.
int64_t MetaCollector::getTrackPointIndexAtTimeOffset(int64_t t) const {
    return _getTimeOffsetIndex(_track_point_time_offset_vec, t);
}

MetaCollector::TrackPoints MetaCollector::getTrackPoints(int64_t t) const {
    const int64_t i = getTrackPointIndexAtTimeOffset(t);
    if (i < 0 || size_t(i) >= _track_points_vec.size()) return TrackPoints{};
    return _track_points_vec[size_t(i)];
}

// Returns a default-constructed record when the calibration is invalid. The rolling-shutter grid
// is fixed at 1920 by 1920, and the pano grid is twice as wide as it is high: gridWidth 480 gives
// a height of 240, and an odd width rounds the height down.
EisArgs::InnateMeta MetaCollector::getInnateMeta(int gridWidth) const {
    EisArgs::InnateMeta m;
    if (!_innateMetaValid) return m;
    m.intrinsic00 = _innateIntrinsic00;
    m.intrinsic01 = _innateIntrinsic01;
    m.extrinsic00 = _innateExtrinsic00;
    m.extrinsic01 = _innateExtrinsic01;
    m.readOutTime = _innateReadOutTime;
    m.imuSamplingRate = _innateImuSamplingRate;
    m.sensorFrameRate = _innateSensorFrameRate;
    m.ITDValue = _innateITDValue;
    m.LROValue = _innateLROValue;
    m.sensorWidth = _innateSensorWidth;
    m.sensorHeight = _innateSensorHeight;
    m.wGridForRollingShutterCalibration = 1920;
    m.hGridForRollingShutterCalibration = 1920;
    m.wGridForPano = gridWidth;
    m.hGridForPano = gridWidth / 2;
    m.wCalibration = _innateCalibrationWidth;
    m.hCalibration = _innateCalibrationHeight;
    m.camLensType = _lensModel;
    m.extrinsicType = 0;
    return m;
}

// Static: builds a fixed calibration without reading any store, so it works before any metadata is
// loaded. Both camera quaternions of each lens are all zero.
EisArgs::InnateMeta MetaCollector::getInnateMetaStatic() {
    EisArgs::InnateMeta m;
    m.sensorWidth = 3840;
    m.sensorHeight = 3840;
    m.readOutTime = 24020639;
    m.imuSamplingRate = 1000;
    m.sensorFrameRate = 29.970029830932617;
    m.ITDValue = -275;
    m.LROValue = 4766;
    m.wGridForRollingShutterCalibration = 1920;
    m.hGridForRollingShutterCalibration = 1920;
    m.wGridForPano = 480;
    m.hGridForPano = 240;
    m.wCalibration = 3840;
    m.hCalibration = 3840;
    m.camLensType = 0;
    m.extrinsicType = 0;

    DARAREZEVARURADEVOV::Intrinsic& a = m.intrinsic00;
    a.fx = 1777.2772216796875;
    a.fy = 1777.3818359375;
    a.cx = 1912.8631591796875;
    a.cy = 1918.660400390625;
    a.k = {-0.18337500095367432, 0.018614299595355988, 0, 0};
    a.p = {0.00019113700545858592, 0.00009906019840855151};
    a.xi = 0.7076900005340576;
    a.s = 0;
    a.temperature = 0;
    DARAREZEVARURADEVOV::Intrinsic& b = m.intrinsic01;
    b.fx = 1783.12939453125;
    b.fy = 1783.13720703125;
    b.cx = 1934.6285400390625;
    b.cy = 1948.74072265625;
    b.k = {-0.18380500376224518, 0.018532900139689445, 0, 0};
    b.p = {-0.000019869299649144523, 0.000012994800272281282};
    b.xi = 0.7164689898490906;
    b.s = 0;
    b.temperature = 0;

    m.extrinsic00.yaw = 179.4009552001953;
    m.extrinsic00.pitch = 90.73179626464844;
    m.extrinsic00.roll = 0.03794962167739868;
    m.extrinsic01.yaw = -0.5893281698226929;
    m.extrinsic01.pitch = 90.61378479003906;
    m.extrinsic01.roll = 0.021793855354189873;
    m.extrinsic00.camImuExtriQ = m.extrinsic00.camExtriQ = DARAREZEVARURADEVOV::Quaternion{0, 0, 0, 0};
    m.extrinsic01.camImuExtriQ = m.extrinsic01.camExtriQ = DARAREZEVARURADEVOV::Quaternion{0, 0, 0, 0};
    return m;
}
