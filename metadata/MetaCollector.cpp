// MetaCollector: setters, validation and conversion (see MetaCollector.h).
//
// Validation (`_checkDataRaw`) checks, in order: the innate bits (a missing value clears the
// calibration flag for good), the clip description, the per-frame list counts (the exposure
// list's count n is the frame count; attitude, vsync and IMU lists must match it, time-lapse
// clips also need n previous-frame blocks), and the lens temperatures (a count mismatch marks
// them invalid but does not refuse the clip). Conversion (`_parseDataRaw`) builds the per-frame
// vectors frame by frame and stops at the first malformed attitude list or exposure pair.
#include "MetaCollector.h"

#include <cstdarg>
#include <cstdio>

namespace {

// Indexed by bit + 1. Entry 0 is the "none" name and entries 1 to 11 follow the InnateParam order,
// so this table must stay in step with the enum.
const char* const kInnateNames[] = {
    "INNATE_PARAM_NONE",          "INNATE_PARAM_CALIBRATION_SIZE",  "INNATE_PARAM_INTRINSIC_00",
    "INNATE_PARAM_INTRINSIC_01",  "INNATE_PARAM_EXTRINSIC_00",      "INNATE_PARAM_EXTRINSIC_01",
    "INNATE_PARAM_READ_OUT_TIME", "INNATE_PARAM_SENSOR_FRAME_RATE", "INNATE_PARAM_IMU_SAMPLEING_RATE",
    "INNATE_PARAM_ITD_VALUE",     "INNATE_PARAM_LRO_VALUE",         "INNATE_PARAM_SENSOR_SIZE",
};

// printf into a buffer of `limit` bytes (terminating zero included), as the messages are sized.
std::string formatLimited(size_t limit, const char* format, ...) __attribute__((format(printf, 2, 3)));
std::string formatLimited(size_t limit, const char* format, ...) {
    // The buffer holds limit bytes. vsnprintf writes at most limit - 1 characters plus the
    // terminating zero, and it returns the length the full text would have had.
    std::string buf(limit, '\0');
    va_list ap;
    va_start(ap, format);
    const int n = std::vsnprintf(buf.data(), limit, format, ap);
    va_end(ap);
    // A negative return means formatting failed, and the message is then empty.
    if (n < 0) return std::string();
    // Trims to what was actually written. With limit 511, a 40-character text keeps 40 bytes,
    // while a 600-character text is cut to 510, so neither the terminating zero nor the unused
    // tail stays in the string.
    buf.resize(std::min(static_cast<size_t>(n), limit - 1));
    return buf;
}

// [w, x, y, z, ...] -> (x, y, z, w); false for fewer than four values.
template <class T>
bool toQuaternion(const std::vector<T>& v, DARAREZEVARURADEVOV::Quaternion& q) {
    // Values past the fourth are ignored. The first stored value is w and moves to the last slot
    // of the quaternion.
    if (v.size() < 4) return false;
    q = DARAREZEVARURADEVOV::Quaternion{double(v[1]), double(v[2]), double(v[3]), double(v[0])};
    return true;
}

// Milliseconds between two microsecond keys. Keys are unsigned; the difference is taken as a
// signed count so that a frame stamped before the first one gets a small negative offset
// rather than one of some 1.8e16 ms, which would break the nearest-frame search.
int64_t offsetMs(uint64_t key, uint64_t first) { return static_cast<int64_t>(key - first) / 1000; }

}  // namespace

// Bit 0 maps to index 1, so bit -1 yields the "none" name. Any bit below -1, and any bit at or
// past the table's end (INNATE_PARAM_COUNT included), yields the all-values name.
const char* MetaCollector::innateParamName(int bit) {
    const int index = bit + 1;
    if (index < 0 || index >= static_cast<int>(sizeof(kInnateNames) / sizeof(kInnateNames[0])))
        return "INNATE_PARAM_ALL";
    return kInnateNames[index];
}

MetaCollector::MetaCollector() = default;
MetaCollector::~MetaCollector() = default;

void MetaCollector::setCalibrationSize(int width, int height) {
    setInnate(_calibrationSize, std::make_pair(width, height), INNATE_PARAM_CALIBRATION_SIZE);
}
void MetaCollector::setIntrinsic00(const DARAREZEVARURADEVOV::Intrinsic& v) {
    setInnate(_intrinsic00, v, INNATE_PARAM_INTRINSIC_00);
}
void MetaCollector::setIntrinsic01(const DARAREZEVARURADEVOV::Intrinsic& v) {
    setInnate(_intrinsic01, v, INNATE_PARAM_INTRINSIC_01);
}
void MetaCollector::setExtrinsic00(const DARAREZEVARURADEVOV::Extrinsic& v) {
    setInnate(_extrinsic00, v, INNATE_PARAM_EXTRINSIC_00);
}
void MetaCollector::setExtrinsic01(const DARAREZEVARURADEVOV::Extrinsic& v) {
    setInnate(_extrinsic01, v, INNATE_PARAM_EXTRINSIC_01);
}
// Every setter overwrites the stored value, so setting a value twice keeps the last one and leaves
// its bit set.
void MetaCollector::setReadOutTime(uint64_t v) { setInnate(_readOutTime, v, INNATE_PARAM_READ_OUT_TIME); }
void MetaCollector::setSensorFrameRate(float v) { setInnate(_sensorFrameRate, v, INNATE_PARAM_SENSOR_FRAME_RATE); }
void MetaCollector::setImuSampleingRate(uint32_t v) {
    setInnate(_imuSampleingRate, v, INNATE_PARAM_IMU_SAMPLEING_RATE);
}
void MetaCollector::setITDValue(int32_t v) { setInnate(_ITDValue, v, INNATE_PARAM_ITD_VALUE); }
void MetaCollector::setLROValue(uint32_t v) { setInnate(_LROValue, v, INNATE_PARAM_LRO_VALUE); }
void MetaCollector::setSensorSize(const std::pair<uint32_t, uint32_t>& v) {
    setInnate(_sensorSize, v, INNATE_PARAM_SENSOR_SIZE);
}

// Lists, comma-separated and in bit order, the names of the innate values whose bit is still
// clear. For example, flags 2015 (only bit 5 clear) list just the read-out-time name, and flags
// 2047 give an empty list.
void MetaCollector::_setInnateMissingError() {
    std::string names;
    for (int bit = 0; bit < INNATE_PARAM_COUNT; ++bit) {
        if (_innateFlags & (1 << bit)) continue;
        if (!names.empty()) names += ",";
        names += innateParamName(bit);
    }
    // With the 511-byte limit, the whole message, terminating zero included, fits in 511 bytes; a
    // longer list of names is cut off.
    _errorInfo = formatLimited(511, "增稳metadata缺失%s", names.c_str());
}

void MetaCollector::setNoMetadata() {
    // Both flags are cleared. The message still names exactly the innate values that never
    // arrived, even when part of the calibration was set.
    _innateMetaValid = false;
    _valid = false;
    _setInnateMissingError();
}

VideoInfo MetaCollector::getVideoInfo() const {
    return VideoInfo::getVideoInfo(_productName, _protoFileName, _qzvFps, _videoResource, _dbpm, _dbpa);
}

bool MetaCollector::parseMetadata() {
    // Validation runs first, so a refused clip converts nothing and keeps its raw lists. _valid
    // always reflects the latest call.
    if (!_checkDataRaw()) {
        _valid = false;
        return false;
    }
    if (_parseDataRaw()) {
        // The raw lists are freed only after a complete conversion. After a failed conversion the
        // partial vectors are dropped instead, and the raw lists stay.
        _clearRaw();
        _valid = true;
        return true;
    }
    _clearParsed();
    _valid = false;
    return false;
}

template <class V>
static void release(V& v) {
    // Swapping with a fresh empty container frees the capacity too, which clear() alone does not
    // promise.
    V().swap(v);
}

// Only the raw per-frame lists are released. The innate values, the clip values and the shared
// side data are left untouched.
void MetaCollector::_clearRaw() {
    release(_assembleFrameMetaOfIMU_raw);
    release(_assembleQua_raw);
    release(_assemblePrevQua_raw);
    release(_assembleExposeTime_raw);
    release(_assembleVsyncPos_raw);
    release(_assembleCamISO_raw);
    release(_assembleAdrcGain_raw);
    release(_assembleTrackPoints_raw);
    release(_assembleSensorTemperature[0]);
    release(_assembleSensorTemperature[1]);
}

// After a failed conversion, this leaves getFrameCount (the size of _time_offset_vec) at 0 instead
// of a partial count.
void MetaCollector::_clearParsed() {
    release(_frame_meta_of_imu);
    release(_track_point_time_offset_vec);
    release(_track_points_vec);
    release(_imu_offset_vec);
    release(_prev_imu_offset_vec);
    release(_imu_quaternions_vec);
    release(_prev_imu_quaternions_vec);
    release(_time_offset_vec);
    release(_imu_time_stamp_vec);
    release(_prev_imu_time_stamp_vec);
    release(_frame_time_stamp_vec);
    release(_expose_time_vec);
    release(_imu_vsync_pos_vec);
    release(_cam_iso_vec);
    release(_adrc_gain_vec);
    release(_sensor_temperature_vec0);
    release(_sensor_temperature_vec1);
}

bool MetaCollector::_checkDataRaw() {
    // Cleared first so that a message from an earlier call cannot survive. A temperature mismatch
    // may set it again even when the check passes.
    _errorInfo.clear();

    // The calibration flag can only go from true to false here. Once it is cleared, here or by
    // setNoMetadata, nothing sets it back, so the _innate* copies are made only while the flag
    // holds and all eleven bits are set.
    if (_innateFlags != kInnateAll) {
        _innateMetaValid = false;
    } else if (_innateMetaValid) {
        _innateReadOutTime = static_cast<int64_t>(_readOutTime);
        _innateSensorFrameRate = double(_sensorFrameRate);
        _innateImuSamplingRate = static_cast<int32_t>(_imuSampleingRate);
        _innateITDValue = _ITDValue;
        _innateLROValue = static_cast<int32_t>(_LROValue);
        _innateSensorWidth = static_cast<int32_t>(_sensorSize.first);
        _innateSensorHeight = static_cast<int32_t>(_sensorSize.second);
        _innateCalibrationWidth = _calibrationSize.first;
        _innateCalibrationHeight = _calibrationSize.second;
        _innateIntrinsic00 = _intrinsic00;
        _innateIntrinsic01 = _intrinsic01;
        _innateExtrinsic00 = _extrinsic00;
        _innateExtrinsic01 = _extrinsic01;
    }

    const VideoInfo info = getVideoInfo();
    // The clip description is checked before the innate bits, so a clip with both problems reports
    // the description error.
    if (info.qzvFps == 0.0f || info.videoResource == -1 || info.videoMode == -1) {
        _errorInfo = formatLimited(511, "增稳VideoInfo未识别%s", info.toString().c_str());
        return false;
    }
    // The time-lapse flag is derived from mode 3 or 4 and overrides any value given through
    // setIsTimeLapse.
    _isTimeLapse = info.videoMode == 3 || info.videoMode == 4;

    // Checked only after the step above, so a missing value has already cleared _innateMetaValid
    // before the clip is refused.
    if (_innateFlags != kInnateAll) {
        _setInnateMissingError();
        return false;
    }

    const size_t n = _assembleExposeTime_raw.size();
    // n is the frame count. For example, 300 exposure entries with 299 attitude entries refuse the
    // clip.
    if (n == 0 || _assembleQua_raw.size() != n || _assembleVsyncPos_raw.size() != n) {
        _errorInfo = formatLimited(255,
                                   "增稳metadata数据量异常 data_size = %ld _assembleQua_raw.size = %ld "
                                   "_assembleExposeTime_raw.size = %ld _assembleVsyncPos_raw.size = %ld",
                                   long(n), long(_assembleQua_raw.size()), long(n), long(_assembleVsyncPos_raw.size()));
        return false;
    }
    if (_assembleFrameMetaOfIMU_raw.size() != n) {
        _errorInfo = "增稳metadata数据量异常 _assembleFrameMetaOfIMU_raw";
        return false;
    }
    // Clips that are not time-lapse may carry any number of previous-frame blocks.
    if (_isTimeLapse && _assemblePrevQua_raw.size() != n) {
        _errorInfo = formatLimited(255, "延时摄影metadata数据量异常 data_size = %ld _assemblePrevQua_raw.size = %ld",
                                   long(n), long(_assemblePrevQua_raw.size()));
        return false;
    }
    // A temperature mismatch does not refuse the clip. It marks the temperatures invalid and sets
    // an error text while the check still returns true, so getErrorInfo can be non-empty after a
    // successful parse.
    if (_assembleSensorTemperature[0].size() == n && _assembleSensorTemperature[1].size() == n) {
        _sensorTemperatureValid = true;
    } else {
        _sensorTemperatureValid = false;
        _errorInfo = formatLimited(
            255, "传感器温度数据量异常 data_size = %ld  _assembleSensorTemperature.size = %ld,%ld", long(n),
            long(_assembleSensorTemperature[0].size()), long(_assembleSensorTemperature[1].size()));
    }
    return true;
}

bool MetaCollector::_parseDataRaw() {
    const size_t n = _assembleExposeTime_raw.size();
    // This depends only on the count, not on time-lapse, so a clip that is not time-lapse but has
    // exactly n previous-frame blocks gets the previous-frame vectors too.
    const bool withPrev = _assemblePrevQua_raw.size() == n;
    _time_offset_vec.reserve(n);
    _imu_offset_vec.reserve(n);
    _imu_quaternions_vec.reserve(n);
    _imu_time_stamp_vec.reserve(n);
    _frame_time_stamp_vec.reserve(n);
    _expose_time_vec.reserve(n);
    _imu_vsync_pos_vec.reserve(n);
    _sensor_temperature_vec0.reserve(n);
    _sensor_temperature_vec1.reserve(n);
    if (withPrev) {
        _prev_imu_offset_vec.reserve(n);
        _prev_imu_quaternions_vec.reserve(n);
        _prev_imu_time_stamp_vec.reserve(n);
    }
    if (!_assembleCamISO_raw.empty()) _cam_iso_vec.reserve(n);
    if (!_assembleAdrcGain_raw.empty()) _adrc_gain_vec.reserve(n);

    // Converts one frame's attitude list. An empty list, or any entry with fewer than four values,
    // fails the whole conversion with a matching error text.
    auto convertList = [this](const std::vector<std::vector<double>>& raw, QuaternionList& out) {
        if (raw.empty()) {
            _errorInfo = "增稳metadata四元数为空";
            return false;
        }
        out.reserve(raw.size());
        for (const std::vector<double>& v : raw) {
            DARAREZEVARURADEVOV::Quaternion q;
            if (!toQuaternion(v, q)) {
                _errorInfo = "增稳metadata四元数非法";
                return false;
            }
            out.push_back(q);
        }
        return true;
    };

    // Offsets are measured from the first exposure key. For example, keys 1000000 and 1033366 µs
    // give 0 and 33 ms, because integer division truncates; a key 1500 µs before the first gives
    // -1 ms.
    const uint64_t firstKey = _assembleExposeTime_raw[0].first;
    for (size_t i = 0; i < n; ++i) {
        _time_offset_vec.push_back(offsetMs(_assembleExposeTime_raw[i].first, firstKey));
        // The ISO and gain lists need not match the frame count. Frame i takes entry min(i, size -
        // 1), so a one-entry list repeats for every frame and a short list repeats its last value.
        if (!_assembleCamISO_raw.empty())
            _cam_iso_vec.push_back(_assembleCamISO_raw[std::min(i, _assembleCamISO_raw.size() - 1)].second);
        if (!_assembleAdrcGain_raw.empty())
            _adrc_gain_vec.push_back(_assembleAdrcGain_raw[std::min(i, _assembleAdrcGain_raw.size() - 1)].second);

        // From each attitude entry, the key becomes the IMU time stamp, the inner first value
        // becomes the offset and the inner second value becomes the quaternion list.
        _imu_offset_vec.push_back(double(_assembleQua_raw[i].second.first));
        if (withPrev) _prev_imu_offset_vec.push_back(double(_assemblePrevQua_raw[i].second.first));

        QuaternionList current;
        if (!convertList(_assembleQua_raw[i].second.second, current)) return false;
        _imu_quaternions_vec.push_back(std::move(current));
        if (withPrev) {
            QuaternionList prev;
            if (!convertList(_assemblePrevQua_raw[i].second.second, prev)) return false;
            _prev_imu_quaternions_vec.push_back(std::move(prev));
        }

        _imu_time_stamp_vec.push_back(static_cast<int64_t>(_assembleQua_raw[i].first));
        if (withPrev) _prev_imu_time_stamp_vec.push_back(static_cast<int64_t>(_assemblePrevQua_raw[i].first));

        _frame_time_stamp_vec.push_back(static_cast<int64_t>(_assembleExposeTime_raw[i].first));
        const std::vector<uint32_t>& exposure = _assembleExposeTime_raw[i].second;
        // Checked here rather than during validation, so a short pair stops conversion partway
        // through, and parseMetadata then discards the partial vectors.
        if (exposure.size() < 2) {
            _errorInfo = "增稳metadata曝光时间非法";
            return false;
        }
        _expose_time_vec.emplace_back(int64_t(exposure[0]), int64_t(exposure[1]));
        _imu_vsync_pos_vec.push_back(static_cast<int32_t>(_assembleVsyncPos_raw[i].second));

        // Both branches push one entry per frame, so the temperature vectors always have n entries
        // and index lookups stay in range.
        if (_sensorTemperatureValid) {
            _sensor_temperature_vec0.push_back({true, _assembleSensorTemperature[0][i].second});
            _sensor_temperature_vec1.push_back({true, _assembleSensorTemperature[1][i].second});
        } else {
            _sensor_temperature_vec0.push_back({false, -1000.0f});
            _sensor_temperature_vec1.push_back({false, -1000.0f});
        }
    }

    // Track points keep their own time base. Their offsets count from the first track-point key,
    // and their count m is independent of n.
    if (const size_t m = _assembleTrackPoints_raw.size(); m > 0) {
        _track_points_vec.assign(m, TrackPoints{});
        _track_point_time_offset_vec.reserve(m);
        const uint64_t first = _assembleTrackPoints_raw[0].first;
        for (size_t j = 0; j < m; ++j) {
            _track_point_time_offset_vec.push_back(offsetMs(_assembleTrackPoints_raw[j].first, first));
            // Only the first point of each of the four lists is kept. An empty list leaves its
            // slot at the value-initialised pair (0, 0).
            for (size_t k = 0; k < 4; ++k) {
                const auto& list = _assembleTrackPoints_raw[j].second[k];
                if (!list.empty()) _track_points_vec[j][k] = list.front();
            }
        }
    }

    _frame_meta_of_imu.reserve(_assembleFrameMetaOfIMU_raw.size());
    // Unlike convertList, an empty attitude list is accepted here. Only an entry with fewer than
    // four values fails.
    auto convertBlock = [this](const Extractor::DeviceAttitude& raw, DARAREZEVARURADEVOV::AttitudeBlock& out) {
        out.timestamp = raw.timestamp;
        out.vsync = raw.vsync;
        out.offset = raw.offset;
        out.attitude.reserve(raw.attitude.size());
        for (const std::vector<float>& v : raw.attitude) {
            DARAREZEVARURADEVOV::Quaternion q;
            if (!toQuaternion(v, q)) {
                _errorInfo = "增稳metadata四元数非法";
                return false;
            }
            out.attitude.push_back(q);
        }
        return true;
    };
    // Each IMU record needs all three blocks (current, previous, next) to convert. One malformed
    // block fails the whole parse.
    for (const Extractor::FrameMetaOfIMU& raw : _assembleFrameMetaOfIMU_raw) {
        DARAREZEVARURADEVOV::FrameMetaOfIMU r;
        if (!convertBlock(raw.multi_attitude.current_frame, r.currentFrame)) return false;
        if (!convertBlock(raw.multi_attitude.prev_frame, r.prevFrame)) return false;
        if (!convertBlock(raw.multi_attitude.next_frame, r.nextFrame)) return false;
        r.vsyncPos = static_cast<int32_t>(raw.vsync_pos);
        _frame_meta_of_imu.push_back(std::move(r));
    }
    return true;
}
