// MetaCollector: the per-clip store of the camera metadata that stabilization and rendering read.
//
// Life of a store:
//   1. The worker creates it empty at the clip's first frame; `MetaHelper::fetchMetadata` fills
//      it through the setters: the calibration ("innate") values, each of which sets one bit of
//      `_innateFlags`, the clip description, and one raw list per kind of per-frame value, each
//      entry keyed by the time stamp under which the extractor delivered it.
//   2. `parseMetadata` validates (all eleven innate values present, a recognised clip
//      description, one attitude block, exposure pair and vsync position per frame, previous-frame
//      blocks for time-lapse clips, lens temperatures for every frame or none) and converts the raw
//      lists into per-frame vectors indexed by frame number and the stabilization library's IMU
//      records. The raw lists are handed over by exchange, and freed after a successful
//      conversion, so a clip's metadata is held once.
//   3. From then on it is only read (MetaCollectorLookup.cpp): per-frame records by index or by the
//      nearest time offset (milliseconds from the first frame), pointer views for the stabilizer,
//      and the calibration record. Lookups never index outside the store: on a store without
//      frames they answer neutral records (the empty IMU record, invalid temperatures).
// Two flags summarise: `getInnateMetaValid` (calibration complete) and `getValid` (per-frame
// metadata parsed and consistent); a third tells whether lens temperatures are present.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "EisRecords.h"
#include "VideoMetadataInformationExtractor.h"

class MetaCollector {
public:
    using Extractor = VideoMetadataInformationExtractor;
    using QuaternionList = std::vector<DARAREZEVARURADEVOV::Quaternion>;
    using TrackPointLists = std::array<std::vector<std::pair<float, float>>, 4>;
    using TrackPoints = std::array<std::pair<float, float>, 4>;
    using TrackPointSeries = std::vector<std::pair<uint64_t, TrackPointLists>>;
    using LiveViewHfovPtr = std::shared_ptr<Extractor::LiveViewHfovSeries>;
    using U32SeriesPtr = std::shared_ptr<Extractor::U32Series>;
    using SensorShiftPtr = std::shared_ptr<Extractor::SensorShiftSeries>;

    // Innate bits; all set is kInnateAll.
    enum InnateParam : int {
        INNATE_PARAM_CALIBRATION_SIZE = 0,
        INNATE_PARAM_INTRINSIC_00,
        INNATE_PARAM_INTRINSIC_01,
        INNATE_PARAM_EXTRINSIC_00,
        INNATE_PARAM_EXTRINSIC_01,
        INNATE_PARAM_READ_OUT_TIME,
        INNATE_PARAM_SENSOR_FRAME_RATE,
        INNATE_PARAM_IMU_SAMPLEING_RATE,
        INNATE_PARAM_ITD_VALUE,
        INNATE_PARAM_LRO_VALUE,
        INNATE_PARAM_SENSOR_SIZE,
        INNATE_PARAM_COUNT
    };
    static constexpr int32_t kInnateAll = (1 << INNATE_PARAM_COUNT) - 1;  // 2047
    // Name of an innate bit as the missing-value message prints it.
    static const char* innateParamName(int bit);

    MetaCollector();
    ~MetaCollector();
    MetaCollector(const MetaCollector&) = delete;
    MetaCollector& operator=(const MetaCollector&) = delete;

    // ---- innate values (each sets its bit) -------------------------------------------------
    void setCalibrationSize(int width, int height);
    void setIntrinsic00(const DARAREZEVARURADEVOV::Intrinsic& v);
    void setIntrinsic01(const DARAREZEVARURADEVOV::Intrinsic& v);
    void setExtrinsic00(const DARAREZEVARURADEVOV::Extrinsic& v);
    void setExtrinsic01(const DARAREZEVARURADEVOV::Extrinsic& v);
    void setReadOutTime(uint64_t v);
    void setSensorFrameRate(float v);
    void setImuSampleingRate(uint32_t v);
    void setITDValue(int32_t v);
    void setLROValue(uint32_t v);
    void setSensorSize(const std::pair<uint32_t, uint32_t>& v);

    // ---- clip values -------------------------------------------------------------------------
    void setLensModel(int32_t v) { _lensModel = v; }
    void setProductName(const std::string& v) { _productName = v; }
    void setProtoFileName(const std::string& v) { _protoFileName = v; }
    void setQzvFps(float v) { _qzvFps = v; }
    void setVideoResource(int32_t v) { _videoResource = v; }
    void setDbpm(int32_t v) { _dbpm = v; }
    void setDbpa(int32_t v) { _dbpa = v; }
    void setIsTimeLapse(bool v) { _isTimeLapse = v; }
    // The clip has no readable metadata at all: calibration and per-frame metadata are invalid.
    void setNoMetadata();

    // ---- raw per-frame lists (exchanged with the caller's vector, except the IMU records) -----
    void setFrameMetaOfIMUs(const std::vector<Extractor::FrameMetaOfIMU>& v) { _assembleFrameMetaOfIMU_raw = v; }
    void setImuAfterFusionQuaternions(Extractor::QuaternionSeries& v) { _assembleQua_raw.swap(v); }
    void setPrevImuAfterFusionQuaternions(Extractor::QuaternionSeries& v) { _assemblePrevQua_raw.swap(v); }
    void setExposeTime(Extractor::ExposeTimeSeries& v) { _assembleExposeTime_raw.swap(v); }
    void setImuVsyncPos(Extractor::U32Series& v) { _assembleVsyncPos_raw.swap(v); }
    void setTrackPoints(TrackPointSeries& v) { _assembleTrackPoints_raw.swap(v); }
    void setCamISO(Extractor::FloatSeries& v) { _assembleCamISO_raw.swap(v); }
    void setAdrcGain(Extractor::FloatSeries& v) { _assembleAdrcGain_raw.swap(v); }
    void setSensorTemperature0(Extractor::FloatSeries& v) { _assembleSensorTemperature[0].swap(v); }
    void setSensorTemperature1(Extractor::FloatSeries& v) { _assembleSensorTemperature[1].swap(v); }

    // ---- side data, shared ---------------------------------------------------------------------
    void setLiveViewHfov(const LiveViewHfovPtr& v) { _liveViewHfov = v; }
    void setSensorShiftCtrlType(const U32SeriesPtr& v) { _sensorShiftCtrlType = v; }
    void setSensorShiftArr(const SensorShiftPtr& v) { _sensorShiftArr = v; }
    void setSensorShiftArrWithoutRoll(const SensorShiftPtr& v) { _sensorShiftArrWithoutRoll = v; }
    void setSensorShiftArrOnlyYaw(const SensorShiftPtr& v) { _sensorShiftArrOnlyYaw = v; }
    const LiveViewHfovPtr& getLiveViewHfov() const { return _liveViewHfov; }
    const U32SeriesPtr& getSensorShiftCtrlType() const { return _sensorShiftCtrlType; }
    const SensorShiftPtr& getSensorShiftArr() const { return _sensorShiftArr; }
    const SensorShiftPtr& getSensorShiftArrWithoutRoll() const { return _sensorShiftArrWithoutRoll; }
    const SensorShiftPtr& getSensorShiftArrOnlyYaw() const { return _sensorShiftArrOnlyYaw; }

    // ---- processing ------------------------------------------------------------------------------
    bool parseMetadata();
    std::string getErrorInfo() const { return _errorInfo; }

    // ---- status and clip values -------------------------------------------------------------------
    bool getValid() const { return _valid; }
    bool getInnateMetaValid() const { return _innateMetaValid; }
    bool getSensorTemperatureValid() const { return _sensorTemperatureValid; }
    VideoInfo getVideoInfo() const;
    EisArgs::InnateMeta getInnateMeta(int gridWidth) const;
    static EisArgs::InnateMeta getInnateMetaStatic();
    size_t getFrameCount() const { return _time_offset_vec.size(); }

    // ---- per-frame lookups (t: milliseconds from the first frame; i: frame index) --------------
    int64_t getIndexAtTimeOffset(int64_t t) const;
    EisArgs::FrameMeta getFrameMeta(int64_t t) const;
    EisArgs::FrameMeta getFrameMetaFront(int64_t t) const;
    EisArgs::FrameMeta getFrameMetaBack(int64_t t) const;
    EisArgs::FrameMeta getFrameMetaAtIndex(long i) const;
    EisArgs::FrameMeta getTimeLapsePrevFrameMeta(int64_t t) const;
    EisArgs::FrameMeta getTimeLapsePrevFrameMetaAtIndex(long i) const;
    EisFrameMeta getEisFrameMetaAtIndex(long i) const;
    QuaternionList getFirstPhysicalQuaternions(int64_t t0, int64_t t1) const;
    float getCamISO(int64_t t) const;
    float getAdrcGain(int64_t t) const;
    const DARAREZEVARURADEVOV::SensorTemperature* getSensorTemperature(int64_t t) const;
    int64_t getTrackPointIndexAtTimeOffset(int64_t t) const;
    TrackPoints getTrackPoints(int64_t t) const;
    std::vector<int64_t> getTrackPointsTimeVec() const { return _track_point_time_offset_vec; }
    std::vector<TrackPoints> getTrackPointsVec() const { return _track_points_vec; }

    // ---- index and calibration helpers (0 <= i < frames) -----------------------------------------
    EisArgs::FrameMeta _getFrameMetaAtIndex(long i) const;
    EisArgs::FrameMeta _getTimeLapsePrevFrameMeta(long i) const;
    const DARAREZEVARURADEVOV::FrameMetaOfIMU* _getEisFrameMetaOfIMUAtIndex(long i) const {
        return &_frame_meta_of_imu[size_t(i)];
    }
    const DARAREZEVARURADEVOV::SensorTemperature* _getSensorTemperatureAtIndex0(long i) const {
        return &_sensor_temperature_vec0[size_t(i)];
    }
    const DARAREZEVARURADEVOV::SensorTemperature* _getSensorTemperatureAtIndex1(long i) const {
        return &_sensor_temperature_vec1[size_t(i)];
    }
    std::pair<int64_t, int64_t> _getExposeTimeAtIndex(long i) const { return _expose_time_vec[size_t(i)]; }
    int64_t _getFrameTimeStampAtIndex(long i) const { return _frame_time_stamp_vec[size_t(i)]; }
    int64_t _getImuTimeStampAtIndex(long i) const { return _imu_time_stamp_vec[size_t(i)]; }
    int64_t _getPrevImuTimeStampAtIndex(long i) const { return _prev_imu_time_stamp_vec[size_t(i)]; }
    int32_t _getImuVsyncPosAtIndex(long i) const { return _imu_vsync_pos_vec[size_t(i)]; }
    double _getImuAfterFusionOffsetAtIndex(long i) const { return _imu_offset_vec[size_t(i)]; }
    double _getPrevImuAfterFusionOffsetAtIndex(long i) const { return _prev_imu_offset_vec[size_t(i)]; }
    QuaternionList _getImuAfterFusionQuaternionsAtIndex(long i) const { return _imu_quaternions_vec[size_t(i)]; }
    QuaternionList _getPrevImuAfterFusionQuaternionsAtIndex(long i) const {
        return _prev_imu_quaternions_vec[size_t(i)];
    }
    float _getCamISOAtIndex(long i) const;
    float _getAdrcGainAtIndex(long i) const;
    std::vector<EisArgs::FrameMeta> _getFrameMetaTimeInterval(int64_t t0, int64_t t1) const;
    std::vector<EisArgs::FrameMeta> _getFrameMetaInterval(long i0, long i1) const;

    DARAREZEVARURADEVOV::Intrinsic _getIntrinsic00() const { return _innateIntrinsic00; }
    DARAREZEVARURADEVOV::Intrinsic _getIntrinsic01() const { return _innateIntrinsic01; }
    DARAREZEVARURADEVOV::Extrinsic _getExtrinsic00() const { return _innateExtrinsic00; }
    DARAREZEVARURADEVOV::Extrinsic _getExtrinsic01() const { return _innateExtrinsic01; }
    int64_t _getReadOutTime() const { return _innateReadOutTime; }
    int32_t _getImuSamplingRate() const { return _innateImuSamplingRate; }
    double _getSensorFrameRate() const { return _innateSensorFrameRate; }
    int32_t _getITDValue() const { return _innateITDValue; }
    int32_t _getLROValue() const { return _innateLROValue; }
    int32_t _getSensorWidth() const { return _innateSensorWidth; }
    int32_t _getSensorHeight() const { return _innateSensorHeight; }
    std::pair<int32_t, int32_t> _getCalibrationSize() const {
        return {_innateCalibrationWidth, _innateCalibrationHeight};
    }
    int32_t _getLensModel() const { return _lensModel; }

private:
    bool _checkDataRaw();
    bool _parseDataRaw();
    void _clearRaw();
    void _clearParsed();
    void _setInnateMissingError();
    // Stores one innate value and marks it present in `_innateFlags`.
    template <class T, class V>
    void setInnate(T& field, const V& value, int bit) {
        field = value;
        _innateFlags |= 1 << bit;
    }
    // Nearest entry of `offsets` to t; -1 when the store is not valid or `offsets` is empty.
    int64_t _getTimeOffsetIndex(const std::vector<int64_t>& offsets, int64_t t) const;
    bool _hasFrames() const { return _valid && !_time_offset_vec.empty(); }
    long _clampIndex(long i) const;

    // Raw inputs
    bool _isTimeLapse = false;
    std::vector<Extractor::FrameMetaOfIMU> _assembleFrameMetaOfIMU_raw;
    Extractor::QuaternionSeries _assemblePrevQua_raw;
    Extractor::QuaternionSeries _assembleQua_raw;
    Extractor::ExposeTimeSeries _assembleExposeTime_raw;
    Extractor::U32Series _assembleVsyncPos_raw;
    Extractor::FloatSeries _assembleCamISO_raw;
    Extractor::FloatSeries _assembleAdrcGain_raw;
    uint64_t _readOutTime = 0;
    float _sensorFrameRate = 0;
    uint32_t _imuSampleingRate = 0;
    int32_t _ITDValue = 0;
    uint32_t _LROValue = 0;
    std::pair<uint32_t, uint32_t> _sensorSize{0, 0};
    std::pair<int32_t, int32_t> _calibrationSize{0, 0};
    DARAREZEVARURADEVOV::Intrinsic _intrinsic00, _intrinsic01;
    DARAREZEVARURADEVOV::Extrinsic _extrinsic00, _extrinsic01;
    TrackPointSeries _assembleTrackPoints_raw;
    Extractor::FloatSeries _assembleSensorTemperature[2];

    // Parsed per-frame vectors
    std::vector<int64_t> _time_offset_vec;
    std::vector<DARAREZEVARURADEVOV::FrameMetaOfIMU> _frame_meta_of_imu;
    std::vector<int64_t> _imu_time_stamp_vec;
    std::vector<int64_t> _prev_imu_time_stamp_vec;
    std::vector<int64_t> _frame_time_stamp_vec;
    std::vector<QuaternionList> _imu_quaternions_vec;
    std::vector<QuaternionList> _prev_imu_quaternions_vec;
    std::vector<double> _imu_offset_vec;
    std::vector<double> _prev_imu_offset_vec;
    std::vector<std::pair<int64_t, int64_t>> _expose_time_vec;
    std::vector<int32_t> _imu_vsync_pos_vec;
    std::vector<DARAREZEVARURADEVOV::SensorTemperature> _sensor_temperature_vec0;
    std::vector<DARAREZEVARURADEVOV::SensorTemperature> _sensor_temperature_vec1;
    std::vector<int64_t> _track_point_time_offset_vec;
    std::vector<TrackPoints> _track_points_vec;
    std::vector<float> _cam_iso_vec;
    std::vector<float> _adrc_gain_vec;

    // Validated per-clip values
    int64_t _innateReadOutTime = 0;
    double _innateSensorFrameRate = 0;
    int32_t _innateImuSamplingRate = 0;
    int32_t _innateITDValue = 0;
    int32_t _innateLROValue = 0;
    int32_t _innateSensorWidth = 0;
    int32_t _innateSensorHeight = 0;
    int32_t _innateCalibrationWidth = 0;
    int32_t _innateCalibrationHeight = 0;
    int32_t _lensModel = 0;
    std::string _productName;
    std::string _protoFileName;
    float _qzvFps = 0;
    int32_t _videoResource = -1;
    int32_t _dbpm = -1;
    int32_t _dbpa = -1;
    DARAREZEVARURADEVOV::Intrinsic _innateIntrinsic00, _innateIntrinsic01;
    DARAREZEVARURADEVOV::Extrinsic _innateExtrinsic00, _innateExtrinsic01;

    // Status and side data
    int32_t _innateFlags = 0;
    bool _innateMetaValid = true;
    bool _valid = false;
    bool _sensorTemperatureValid = false;
    std::string _errorInfo;
    LiveViewHfovPtr _liveViewHfov;
    U32SeriesPtr _sensorShiftCtrlType;
    SensorShiftPtr _sensorShiftArr, _sensorShiftArrWithoutRoll, _sensorShiftArrOnlyYaw;
};
