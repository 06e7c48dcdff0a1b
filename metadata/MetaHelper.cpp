// MetaHelper::fetchMetadata (see MetaHelper.h).
//
// Calibration sets: clips of the second camera model, clips without a version text, and clips
// of message-library version 02.01.07 or later use the sets 16/17 (lens 0/1); older clips the
// sets 0/1. A lens whose chosen set has no focal length (fx and fy both 0) falls back to its
// set 2/3, then to 0/1. Camera-IMU and lens quaternions missing from every set take fixed
// defaults; a quaternion list too short to hold (w, x, y, z) is treated as missing.
#include "MetaHelper.h"

#include <cstdlib>
#include <memory>

#include "MetaCollector.h"
#include "VideoMetadataInformationExtractor.h"
#include "assemble.pb.h"
#include "log/log.h"

// Defined here with external linkage, so other files reach it through the declaration in
// MetaHelper.h.
const std::string specifiedLibraryProtoVersion = "02.01.07";

// Cuts the text at each dot and reads each piece with strtol, which stops at the first non-digit.
// "2.1" gives {2, 1}, "7a" gives {7}, "1..2" gives {1, 0, 2}, and an empty text gives {0}.
std::vector<int> splitVersion(const std::string& text) {
    std::vector<int> out;
    size_t start = 0;
    for (;;) {
        const size_t dot = text.find('.', start);
        const std::string piece = text.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        out.push_back(static_cast<int>(std::strtol(piece.c_str(), nullptr, 10)));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    return out;
}

namespace {

using Extractor = VideoMetadataInformationExtractor;
namespace eis = DARAREZEVARURADEVOV;

// -1, 0 or 1: the clip's version against the specified one, missing pieces counting as 0.
int compareVersions(const std::vector<int>& a, const std::vector<int>& b) {
    // Compares piece by piece up to the length of the longer list. {2, 1} against {2, 1, 7}
    // compares 0 with 7 and returns -1, while {2, 1, 7, 0} equals {2, 1, 7}.
    const size_t n = std::max(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        const int x = i < a.size() ? a[i] : 0;
        const int y = i < b.size() ? b[i] : 0;
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

// The calibration carries sizes and the lens model as floats: a value that is not a number or
// lies outside the int32 range has no integer meaning (and converting it is undefined), so it
// counts as absent.
bool toInt32(float v, int32_t& out) {
    // The negated form also rejects NaN, which fails both comparisons. 2147483648.0f is exactly
    // 2^31, so the upper bound is exclusive. The cast truncates toward zero: 3840.7 becomes 3840.
    if (!(v >= -2147483648.0f && v < 2147483648.0f)) return false;
    out = static_cast<int32_t>(v);
    return true;
}

// Copies the nine distortion coefficients as they stand, pads a p list of fewer than two entries
// with 0.0, and always sets s to 0.
eis::Intrinsic intrinsicOf(const Extractor::DewarpParams& d) {
    eis::Intrinsic in;
    in.fx = d.fx;
    in.fy = d.fy;
    in.cx = d.cx;
    in.cy = d.cy;
    in.k = {d.k1, d.k2, d.k3, d.k4, d.k5, d.k6, d.k7, d.k8, d.k9};
    in.p = {d.p.size() > 0 ? d.p[0] : 0.0, d.p.size() > 1 ? d.p[1] : 0.0};
    in.xi = d.xi;
    in.s = 0;
    in.temperature = d.temperature;
    return in;
}

// The first four values [w, x, y, z], or the default when the list cannot hold them.
void ensureQuaternion(std::vector<float>& list, const std::vector<float>& fallback) {
    // Replaces the whole list, so a three-value list becomes the default; lists of four or more
    // values are kept, and only their first four values are used.
    if (list.size() < 4) list = fallback;
}

// Reads four entries without checking, so the list must first pass through ensureQuaternion.
// Example: [1, 0, 0, 0] becomes {0, 0, 0, 1}, with w moved to the end.
eis::Quaternion xyzwOf(const std::vector<float>& wxyz) { return eis::Quaternion{wxyz[1], wxyz[2], wxyz[3], wxyz[0]}; }

// Call this only after both quaternion lists of d have passed ensureQuaternion.
eis::Extrinsic extrinsicOf(const Extractor::DewarpParams& d) {
    eis::Extrinsic ex;
    ex.yaw = d.yaw;
    ex.pitch = d.pitch;
    ex.roll = d.roll;
    ex.camImuExtriQ = xyzwOf(d.cam_imu_extri_q);
    ex.camExtriQ = xyzwOf(d.cam_extri_q);
    ex.rotation.clear();
    return ex;
}

// An exact comparison: any nonzero focal length on either axis counts as present.
bool noFocalLength(const Extractor::DewarpParams& d) { return d.fx == 0.0f && d.fy == 0.0f; }

}  // namespace

namespace MetaHelper {

// Reads every container and the device name before releasing the extractor. The containers are
// shared pointers, so they outlive the extractor and remain usable by fillMetadata.
int64_t fetchMetadata(const char* path, MetaCollector* collector, int videoSources, int dbpm, int dbpa) {
    if (path == nullptr || collector == nullptr) return -1;

    auto extractor = std::make_unique<Extractor>();
    extractor->setVideoPath(path);
    Extractor::ContainerVec containers;
    extractor->getMetadata(containers);
    const std::string productKey = extractor->getDeviceName();
    extractor.reset();
    return fillMetadata(containers, productKey, collector, videoSources, dbpm, dbpa);
}

int64_t fillMetadata(const std::vector<std::shared_ptr<assemble::ProductMeta>>& containers,
                     const std::string& productKey, MetaCollector* collector, int videoSources, int dbpm, int dbpa) {
    if (collector == nullptr) return -1;
    if (containers.empty() || !containers[0]) {
        // No metadata at all: the store must not claim a calibration it never received.
        collector->setNoMetadata();
        return -1;
    }
    const assemble::ProductMeta& c = *containers[0];

    const uint64_t readOutTime = Extractor::getReadOutTimeFromAssemblePB(c);
    const float sensorFrameRate = Extractor::getSensorFrameRateFromAssemblePB(c);
    const uint32_t imuRate = Extractor::getImuSampleingRateFromAssemblePB(c);
    std::string protoFileName, productName;
    Extractor::getProtoFileNameFromAssemblePB(protoFileName, c);
    Extractor::getProductNameFromAssemblePB(productName, c);
    Extractor::VideoDescription video;
    Extractor::getVideoDescriptionFromAssemblePB(video, c);

    Extractor::QuaternionSeries prevQuaternions, quaternions;
    Extractor::getPrevImuAfterFusionQuaternionsFromAssemblePB(prevQuaternions, c);
    Extractor::getImuAfterFusionQuaternionsFromAssemblePB(quaternions, c);
    Extractor::ExposeTimeSeries exposure;
    Extractor::getExposeTimeFromAssemblePB(exposure, c);
    Extractor::U32Series vsync;
    Extractor::getImuVsyncPosFromAssemblePB(vsync, c);
    Extractor::FloatSeries iso, adrc, temperature0, temperature1;
    Extractor::getCameraISO(iso, c);
    Extractor::getAdrcGain(adrc, c);
    Extractor::TrackPointSeries trackPoints;
    Extractor::getTrackResultPointsFromAssemblePB(trackPoints, c);
    std::vector<Extractor::FrameMetaOfIMU> imu;
    Extractor::getFrameMetaOfIMU(imu, c);
    Extractor::getSensorTemperatureFromAssemblePB(temperature0, c);
    auto liveViewHfov = std::make_shared<Extractor::LiveViewHfovSeries>();
    Extractor::getLiveViewHfov(*liveViewHfov, c);
    auto shiftCtrlType = std::make_shared<Extractor::U32Series>();
    Extractor::getSensorShiftCtrlType(*shiftCtrlType, c);
    auto shiftWithRoll = std::make_shared<Extractor::SensorShiftSeries>();
    auto shiftWithoutRoll = std::make_shared<Extractor::SensorShiftSeries>();
    auto shiftOnlyYaw = std::make_shared<Extractor::SensorShiftSeries>();
    // The third argument picks the series: 0, 1 and 2 fill the arrays that later go to
    // setSensorShiftArr, setSensorShiftArrWithoutRoll and setSensorShiftArrOnlyYaw.
    Extractor::getSensorShiftArr(*shiftWithRoll, c, 0);
    Extractor::getSensorShiftArr(*shiftWithoutRoll, c, 1);
    Extractor::getSensorShiftArr(*shiftOnlyYaw, c, 2);
    const std::string clipVersion = Extractor::getLibraryProtoVersionFromAssemblePB(c);

    // Calibration sets by the clip's message-library version.
    Extractor::PANO_DEWARP_PARAMS_TYPE set0 = Extractor::NATIVE_REFINE_FAR_11_SLAVE,
                                       set1 = Extractor::NATIVE_REFINE_FAR_11_MASTER;
    // Example: "02.01.06" splits to {2, 1, 6}, which compares below {2, 1, 7}, so an older clip of
    // another product reads the NATIVE_REFINE sets. "02.01.07", an empty version, or the product
    // key "DEV EDIVODAZIDO" keep the FAR_11 sets.
    if (productKey != "DEV EDIVODAZIDO" && !clipVersion.empty() &&
        compareVersions(splitVersion(clipVersion), splitVersion(specifiedLibraryProtoVersion)) < 0) {
        set0 = Extractor::NATIVE_REFINE_SLAVE;
        set1 = Extractor::NATIVE_REFINE_MASTER;
    }
    Extractor::DewarpParams lens0, lens1;
    Extractor::getPanoDewarpParamsFromAssemblePB(lens0, set0, c);
    Extractor::getPanoDewarpParamsFromAssemblePB(lens1, set1, c);
    // Each step runs only while the lens still has no focal length, so a lens filled by an earlier
    // set keeps it. If every set lacks a focal length, the lens keeps zero focal lengths and no
    // error is raised here.
    if (noFocalLength(lens0))
        Extractor::getPanoDewarpParamsFromAssemblePB(lens0, Extractor::NATIVE_REFINE_FAR_SLAVE, c);
    if (noFocalLength(lens1))
        Extractor::getPanoDewarpParamsFromAssemblePB(lens1, Extractor::NATIVE_REFINE_FAR_MASTER, c);
    if (noFocalLength(lens0)) Extractor::getPanoDewarpParamsFromAssemblePB(lens0, Extractor::NATIVE_REFINE_SLAVE, c);
    if (noFocalLength(lens1)) Extractor::getPanoDewarpParamsFromAssemblePB(lens1, Extractor::NATIVE_REFINE_MASTER, c);

    // Track points: the four corner lists of each sample as one array.
    MetaCollector::TrackPointSeries trackPointArrays;
    // The corner lists are moved out of the extractor's series, which is why the loop binds by
    // non-const reference; trackPoints must not be read for its corners afterward.
    trackPointArrays.reserve(trackPoints.size());
    for (auto& [key, p] : trackPoints)
        trackPointArrays.emplace_back(
            key, MetaCollector::TrackPointLists{std::move(p.vertex_top_left), std::move(p.vertex_top_right),
                                                std::move(p.vertex_bottom_left), std::move(p.vertex_bottom_right)});

    // The intrinsics are built before the quaternion defaults are applied, which is safe because
    // intrinsicOf does not read the quaternions. h is √½ rounded to float, so each default with
    // two ±h entries has unit length, like the defaults holding a single 1.
    const eis::Intrinsic intrinsic0 = intrinsicOf(lens0), intrinsic1 = intrinsicOf(lens1);
    constexpr float h = 0.70710677f;
    ensureQuaternion(lens0.cam_imu_extri_q, {0, 0, 0, 1});
    ensureQuaternion(lens1.cam_imu_extri_q, {1, 0, 0, 0});
    ensureQuaternion(lens0.cam_extri_q, {0, 0, -h, h});
    ensureQuaternion(lens1.cam_extri_q, {h, -h, 0, 0});
    const eis::Extrinsic extrinsic0 = extrinsicOf(lens0), extrinsic1 = extrinsicOf(lens1);

    // ITD and LRO reach the store only when the getter succeeds with a nonzero value; otherwise
    // their setters are not called. The sensor size likewise needs both sides to be nonzero.
    int32_t itd = 0;
    if (Extractor::getITDValueFromAssemblePB(itd, c) && itd != 0) collector->setITDValue(itd);
    uint32_t lro = 0;
    if (Extractor::getLROValueFromAssemblePB(lro, c) && lro != 0) collector->setLROValue(lro);
    std::pair<uint32_t, uint32_t> sensorSize{0, 0};
    if (Extractor::getSensorResFromAssemblePB(sensorSize, c) && sensorSize.first != 0 && sensorSize.second != 0)
        collector->setSensorSize(sensorSize);
    // A videoSources value of 2 becomes 0, 1 becomes 1, and any other value becomes -1.
    collector->setVideoResource(videoSources == 2 ? 0 : videoSources == 1 ? 1 : -1);
    collector->setProductName(productName);
    collector->setProtoFileName(protoFileName);
    collector->setQzvFps(video.fps);
    collector->setDbpm(dbpm);
    collector->setDbpa(dbpa);
    collector->setReadOutTime(readOutTime);
    collector->setSensorFrameRate(sensorFrameRate);
    collector->setImuSampleingRate(imuRate);
    // Both calibration sides come from lens 1 and must both convert, or setCalibrationSize is not
    // called; the lens model is likewise read from lens 1 only.
    int32_t calibrationWidth = 0, calibrationHeight = 0;
    if (toInt32(lens1.width, calibrationWidth) && toInt32(lens1.height, calibrationHeight))
        collector->setCalibrationSize(calibrationWidth, calibrationHeight);
    collector->setIntrinsic00(intrinsic0);
    collector->setIntrinsic01(intrinsic1);
    collector->setExtrinsic00(extrinsic0);
    collector->setExtrinsic01(extrinsic1);
    int32_t lensModel = 0;
    if (toInt32(lens1.lens_model, lensModel)) collector->setLensModel(lensModel);
    collector->setPrevImuAfterFusionQuaternions(prevQuaternions);
    collector->setImuAfterFusionQuaternions(quaternions);
    collector->setExposeTime(exposure);
    collector->setImuVsyncPos(vsync);
    collector->setTrackPoints(trackPointArrays);
    collector->setFrameMetaOfIMUs(imu);
    collector->setSensorTemperature0(temperature0);
    collector->setCamISO(iso);
    collector->setAdrcGain(adrc);
    // Without a usable second container, setSensorTemperature1 is never called.
    if (containers.size() > 1 && containers[1]) {
        Extractor::getSensorTemperatureFromAssemblePB(temperature1, *containers[1]);
        collector->setSensorTemperature1(temperature1);
    }
    collector->setLiveViewHfov(liveViewHfov);
    collector->setSensorShiftCtrlType(shiftCtrlType);
    collector->setSensorShiftArr(shiftWithRoll);
    collector->setSensorShiftArrWithoutRoll(shiftWithoutRoll);
    collector->setSensorShiftArrOnlyYaw(shiftOnlyYaw);

    // Runs after every setter, so its validation and conversion see all the series handed over
    // above.
    collector->parseMetadata();

    // Returns 0 only when the calibration and the frames are both valid. An invalid calibration
    // returns -1 and logs the store's error text, even when the frames are valid.
    const bool frameValid = collector->getValid();
    if (collector->getInnateMetaValid()) {
        vlog(40, "fetchMetadata meta_valid = %d", frameValid ? 1 : 0);
        return frameValid ? 0 : -1;
    }
    vlog(8, "fetchMetadata meta_valid = %d error %s", frameValid ? 1 : 0, collector->getErrorInfo().c_str());
    return -1;
}

}  // namespace MetaHelper
