// The camera file reader and the accessors that pull values out of its clip containers.
//
// Reading (VideoMetadataInformationExtractor.cpp):
//   1. Open the recording with FFmpeg (through the entry table of mltmeta_ffmpeg.h) and expose
//      the camera's user-data atoms; read "dbpm"/"dbpa" (hexadecimal text) and the product key
//      (container tag "encoder"), and take the key's adapter from `assemble::factory`.
//   2. Find the metadata tracks (sample entries 'zvqa'/'kpwe', the first two in stream order),
//      first in a nested container carried whole by a top-level 'camd' or 'META' box, else in
//      the file itself.
//   3. Read every packet once; each sample of track k goes through the adapter into clip
//      container k (one frame entry per sample).
// Every open is closed again before the reading operation returns; failures are small negative
// results and messages on standard error.
//
// Accessors (VideoMetadataInformationExtractorAccessors.cpp) and export functions
// (VideoMetadataInformationExtractorExport.cpp) are class-level: they read the container they
// are given, use no reader state, and append per-frame series (uint64 key, value) to the
// caller's vector in frame order, keyed by the frame header's `frame_timestamp` (microseconds)
// unless told otherwise.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

struct AVFormatContext;
struct AVIOContext;

namespace assemble {
class ProductMeta;
class BaseProductMeta;
}  // namespace assemble
namespace metadata {
class ProductMeta;
}
namespace google::protobuf {
class Message;
}
class DewarpParams;  // the library message

// Library message to JSON text (indented, default values printed, enums by name, field names as
// in the schema), appended to `out`. True when the printer reports success.
bool proto_to_json(const google::protobuf::Message& message, std::string& out);

class VideoMetadataInformationExtractor {
public:
    // ---- value records --------------------------------------------------------------------

    struct VideoDescription {
        int32_t width = -1;
        int32_t height = -1;
        float fps = -1.0f;
    };

    // One attitude block: quaternions as (w, x, y, z).
    struct DeviceAttitude {
        uint32_t timestamp = 0;
        uint32_t vsync = 0;
        std::vector<std::vector<float>> attitude;
        float offset = 0.0f;
    };

    struct DeviceMultiAttitude {
        DeviceAttitude current_frame;
        DeviceAttitude prev_frame;
        DeviceAttitude next_frame;
    };

    struct FrameMetaOfIMU {
        DeviceMultiAttitude multi_attitude;
        uint32_t vsync_pos = 0;
    };

    // Four corner lists (one point each when the sample has that corner).
    struct TrackResultPoints {
        std::vector<std::pair<float, float>> vertex_top_left;
        std::vector<std::pair<float, float>> vertex_top_right;
        std::vector<std::pair<float, float>> vertex_bottom_left;
        std::vector<std::pair<float, float>> vertex_bottom_right;
    };

    struct LiveViewHfov {
        float lv_hfov = 0.0f;
        float lv_hfov_camera = 0.0f;
        float lv_view_site = 0.0f;
        float lv_frame_ratio = 0.0f;
    };

    // One lens's calibration set. `p` always holds at least two values.
    struct DewarpParams {
        float fx = 0, fy = 0, cx = 0, cy = 0, k1 = 0, k2 = 0, k3 = 0, k4 = 0, xi = 0, width = 0, height = 0, yaw = 0,
              pitch = 0, roll = 0, k5 = 0, k6 = 0, k7 = 0, k8 = 0, k9 = 0;
        std::vector<float> p{0.0f, 0.0f};
        std::vector<float> q{0.0f, 0.0f, 0.0f, 0.0f};
        float lens_model = 0;
        float temperature = 0;
        std::vector<float> cam_imu_extri_q;  // w, x, y, z; appended per filled set
        std::vector<float> cam_extri_q;      // w, x, y, z; appended per filled set
    };

    struct VirtualFlightReportInfo {
        uint64_t duration_ms = 0;
        std::string eis_status;
    };

    // Calibration set within the stream's panorama dewarp parameters: even = slave lens
    // (lens 0), odd = master lens (lens 1). 12 to 15 and anything outside 0..17 select nothing.
    enum PANO_DEWARP_PARAMS_TYPE : int {
        NATIVE_REFINE_SLAVE = 0,
        NATIVE_REFINE_MASTER = 1,
        NATIVE_REFINE_FAR_SLAVE = 2,
        NATIVE_REFINE_FAR_MASTER = 3,
        LENS_GUARDS_SLAVE = 4,
        LENS_GUARDS_MASTER = 5,
        WATER_PROOF_ABOVE_WATER_SLAVE = 6,
        WATER_PROOF_ABOVE_WATER_MASTER = 7,
        WATER_PROOF_UNDER_WATER_SLAVE = 8,
        WATER_PROOF_UNDER_WATER_MASTER = 9,
        NATIVE_SLAVE = 10,
        NATIVE_MASTER = 11,
        NATIVE_REFINE_FAR_11_SLAVE = 16,
        NATIVE_REFINE_FAR_11_MASTER = 17,
    };

    // ---- per-frame series -----------------------------------------------------------------

    using Container = assemble::ProductMeta;
    using ContainerVec = std::vector<std::shared_ptr<assemble::ProductMeta>>;
    // (block time stamp, (offset, quaternions as (w, x, y, z)))
    using QuaternionSeries = std::vector<std::pair<uint64_t, std::pair<float, std::vector<std::vector<double>>>>>;
    using ExposeTimeSeries = std::vector<std::pair<uint64_t, std::vector<uint32_t>>>;
    using U32Series = std::vector<std::pair<uint64_t, uint32_t>>;
    using FloatSeries = std::vector<std::pair<uint64_t, float>>;
    using TrackPointSeries = std::vector<std::pair<uint64_t, TrackResultPoints>>;
    using LiveViewHfovSeries = std::vector<std::pair<uint64_t, LiveViewHfov>>;
    using SensorShiftSeries = std::vector<std::pair<uint64_t, std::vector<double>>>;

    VideoMetadataInformationExtractor();
    ~VideoMetadataInformationExtractor();
    VideoMetadataInformationExtractor(const VideoMetadataInformationExtractor&) = delete;
    VideoMetadataInformationExtractor& operator=(const VideoMetadataInformationExtractor&) = delete;

    // ---- reading ----------------------------------------------------------------------------

    int setVideoPath(const char* path);
    int setVideoPhotoIdentifier(const char* id);

    // Opens the file and finds its metadata tracks: 0; -1 file cannot be opened; -4 product not
    // determined; -3 no track (any track when anyTrack, else track `index`).
    int openResource(int index, bool anyTrack);
    int closeResource();
    void getBoxValue(AVFormatContext* ctx);
    // Opens the first nested container ('camd'/'META' box) that holds a metadata track: 0, or
    // -1 / -4 with everything closed.
    int openCentralizedStorageResource(int index, bool anyTrack);
    int closeCentralizedStorageResource();

    // Reads the nested container's tracks into `out` (one container per track): 0, or -1.
    int getMetadataFromCentralizedStorage(ContainerVec& out);
    // The import road: the nested container when it yields content, else the file's tracks.
    void getMetadata(ContainerVec& out);
    std::string getDeviceName() const;

    // Single-container variants (track `index` only).
    int getMetadataFromCentralizedStorage(Container& out, int index);
    void getMetadata(Container& out);
    // Samples the caller already holds, through the adapter of `productKey`.
    static void getMetadataFromSerialProtoVec(Container& out, std::vector<std::string>& samples,
                                              std::string& productKey);

    int32_t getDbpm() const { return _dbpm; }
    int32_t getDbpa() const { return _dbpa; }

    // ---- per-clip accessors -----------------------------------------------------------------

    static uint64_t getReadOutTimeFromAssemblePB(const Container& c);
    static float getSensorFrameRateFromAssemblePB(const Container& c);
    static uint32_t getImuSampleingRateFromAssemblePB(const Container& c);
    static std::string getProductSNFromAssemblePB(const Container& c);
    static std::string getLibraryProtoVersionFromAssemblePB(const Container& c);
    static void getProductFirmwareVersionFromAssemblePB(std::string& out, const Container& c);
    static void getProtoFileNameFromAssemblePB(std::string& out, const Container& c);
    static void getProductNameFromAssemblePB(std::string& out, const Container& c);
    static void getVideoDescriptionFromAssemblePB(VideoDescription& out, const Container& c);
    static bool getITDValueFromAssemblePB(int32_t& out, const Container& c);
    static bool getLROValueFromAssemblePB(uint32_t& out, const Container& c);
    static bool getSensorResFromAssemblePB(std::pair<uint32_t, uint32_t>& out, const Container& c);
    static void getPanoDewarpParamsFromAssemblePB(DewarpParams& out, PANO_DEWARP_PARAMS_TYPE type, const Container& c);

    // ---- per-frame accessors ----------------------------------------------------------------

    static void getImuAfterFusionQuaternionsFromAssemblePB(QuaternionSeries& out, const Container& c);
    static void getPrevImuAfterFusionQuaternionsFromAssemblePB(QuaternionSeries& out, const Container& c);
    static void getExposeTimeFromAssemblePB(ExposeTimeSeries& out, const Container& c);
    static void getImuVsyncPosFromAssemblePB(U32Series& out, const Container& c);
    static void getCameraISO(FloatSeries& out, const Container& c);
    static void getAdrcGain(FloatSeries& out, const Container& c);
    static void getSensorTemperatureFromAssemblePB(FloatSeries& out, const Container& c);
    static void getTrackResultPointsFromAssemblePB(TrackPointSeries& out, const Container& c);
    static void getLiveViewHfov(LiveViewHfovSeries& out, const Container& c);
    static void getSensorShiftCtrlType(U32Series& out, const Container& c);
    // mode 0: with roll, 1: without roll, 2: yaw only; values restored from the serial, (x, y, z, w).
    static void getSensorShiftArr(SensorShiftSeries& out, const Container& c, int mode);
    static void getFrameMetaOfIMU(std::vector<FrameMetaOfIMU>& out, const Container& c);

    // ---- export functions -------------------------------------------------------------------

    static std::shared_ptr<assemble::ProductMeta> creatAssemblePB();
    static std::shared_ptr<metadata::ProductMeta> creatAnalysisPB();
    static bool ProtobufToJsonString(const google::protobuf::Message& m, std::string& out);
    static bool AssemblePBToJsonString(const assemble::ProductMeta& m, std::string& out);
    static bool AnalysisPBToJsonString(const metadata::ProductMeta& m, std::string& out);
    static bool serializeAssemblePBToString(const assemble::ProductMeta& m, std::string& out);
    static bool serializeAnalysisPBToString(const metadata::ProductMeta& m, std::string& out);
    static void convertAssemblePBToAnalysisPB(const assemble::ProductMeta& in, metadata::ProductMeta& out);

    static void getDigitalFocalLengthFromAssemblePB(float& out, const Container& c);
    static void getDistortionCofFromAssemblePB(std::vector<double>& out, const Container& c);
    static int32_t getFovTypeFromAssemblePB(int32_t& out, const Container& c);
    static float getVideoStreamMetaFramerateFromAssemblePB(const Container& c);
    static int32_t getExtriLensModeTypeFromAssemblePB(const Container& c);
    static void getEisStatusFromAssemblePB(const Container& c, std::string& out);

    static void getVelocityFromAssemblePB(std::vector<std::pair<uint64_t, std::vector<float>>>& out,
                                          const Container& c);
    static void getAccelerationFromAssemblePB(std::vector<std::pair<uint64_t, std::vector<float>>>& out,
                                              const Container& c);
    static void getEulerAngleFromAssemblePB(std::vector<std::pair<uint64_t, std::vector<int32_t>>>& out,
                                            const Container& c);
    static void getGPSAltitudeFromAssemblePB(std::vector<std::pair<uint64_t, std::pair<int32_t, int32_t>>>& out,
                                             const Container& c);
    static int32_t getGPSPositionCoordFromAssemblePB(
        std::vector<std::pair<uint64_t, std::pair<int32_t, std::vector<double>>>>& out, const Container& c);
    static void getRelativeAltitudeFromAssemblePB(std::vector<std::pair<uint64_t, std::pair<bool, float>>>& out,
                                                  const Container& c);
    static void getBarrierDistanceFromAssemblePB(std::vector<std::pair<uint64_t, int32_t>>& out, const Container& c);
    static void getPhiDegreeFromAssemblePB(std::vector<std::pair<uint64_t, double>>& out, const Container& c);
    static void getBatteryInfoFromAssemblePB(std::vector<std::pair<uint64_t, uint32_t>>& out, const Container& c);
    static void getDigitalZoomRatioFromAssemblePB(FloatSeries& out, const Container& c);
    static void getFocalLengthFromAssemblePB(std::vector<std::pair<uint64_t, std::vector<int32_t>>>& out,
                                             const Container& c);
    static void getFocalLengthCurrentFromAssemblePB(std::vector<std::pair<uint64_t, double>>& out, const Container& c);
    static void getCurrentQuaternionFromAssemblePB(std::vector<std::pair<uint64_t, std::vector<double>>>& out,
                                                   const Container& c);
    static void getDeviceAttitudeFromAssemblePB(std::vector<std::pair<uint64_t, std::vector<std::vector<double>>>>& out,
                                                const Container& c);
    static void getTargetQuaternionFromAssemblePB(std::vector<std::pair<uint64_t, std::vector<double>>>& out,
                                                  const Container& c);

    static bool virtualFlightReportFromAssemblePB(VirtualFlightReportInfo& info, const Container& c,
                                                  uint64_t minimumMs);
    // Writes "pose.bin", "camera.bin" and "velocity.bin" into `folder`: 0 done, 1 a file cannot
    // be opened (or the folder is unusable), 2 / 3 ten frames failed their checks.
    static int extractDroneShootingMetadata(const Container& c, const char* folder);

private:
    struct MemorySource;  // the nested container's bytes and read position

    int openFile();                          // opens _videoPath into _formatContext: 0 or -1
    int recogniseProduct(bool centralized);  // 0 or -4 (file closed)
    void findMetadataTracks(AVFormatContext* ctx);
    bool tracksFound(int index, bool anyTrack) const;
    void packetLoop(AVFormatContext* ctx, ContainerVec& out, bool fileRoad);
    // One new container per metadata track found, filled by packetLoop from every packet of ctx.
    ContainerVec readTrackContainers(AVFormatContext* ctx, bool fileRoad);
    void releaseCentralized();

    AVFormatContext* _formatContext = nullptr;
    int32_t _metaTrackIndex[2] = {-1, -1};
    int32_t _lastResult = 0;
    bool _isVideo = false;
    std::string _videoPath;
    int32_t _dbpm = 0;
    int32_t _dbpa = 0;
    std::unique_ptr<assemble::BaseProductMeta> _productParser;
    std::string _productKey;
    AVFormatContext* _centralizedFormatContext = nullptr;
    AVIOContext* _centralizedIOContext = nullptr;
    std::unique_ptr<MemorySource> _centralizedSource;
};

// Copies one library calibration set into the record (see the accessors' source).
void getDewarpParamsFromProto(VideoMetadataInformationExtractor::DewarpParams& out, const ::DewarpParams& message);
