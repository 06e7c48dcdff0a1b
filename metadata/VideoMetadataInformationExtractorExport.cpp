// Export functions of the extractor, for tools that export or analyse a clip's metadata:
// JSON text and wire encodings, the reduced analysis record, per-frame drone/gimbal/camera/IMU
// series, the virtual flight report and the drone shooting export files. Nothing on the import
// road calls them.
//
// The drone shooting export writes three files of fixed-size little-endian records, one record
// per frame that passes every check, the same frames in all three. It only ever replaces plain
// files (or links) of those three names inside the folder it is given: a folder in the way is
// left alone and the export fails, and the files are opened without following links.
#include <fcntl.h>
#include <google/protobuf/util/json_util.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "SensorShift.h"
#include "VideoMetadataInformationExtractor.h"
#include "assemble.pb.h"
#include "foundation/Foundation.h"
#include "proto/metadata.pb.h"

using Extractor = VideoMetadataInformationExtractor;

namespace {

// Copies src into dst through the wire encoding, so the two messages need only agree on field
// numbers and wire types, not on C++ type. The results of both calls are ignored, so a parse
// failure goes unreported.
template <class M>
void carryBytes(const google::protobuf::MessageLite& src, M* dst) {
    std::string bytes;
    src.SerializeToString(&bytes);
    dst->ParseFromString(bytes);
}

}  // namespace

// Appends the JSON text to out instead of replacing it, and appends even when conversion fails.
// The options give indented output, print fields that hold default values, write enums by name and
// keep the schema's field names instead of lowerCamel.
bool proto_to_json(const google::protobuf::Message& message, std::string& out) {
    google::protobuf::util::JsonPrintOptions options;
    options.add_whitespace = true;
    options.always_print_primitive_fields = true;
    options.always_print_enums_as_ints = false;
    options.preserve_proto_field_names = true;
    std::string text;
    const bool ok = google::protobuf::util::MessageToJsonString(message, &text, options).ok();
    out += text;
    return ok;
}

// ---- set-up and conversion ------------------------------------------------------------------

std::shared_ptr<assemble::ProductMeta> Extractor::creatAssemblePB() {
    return std::make_shared<assemble::ProductMeta>();
}
std::shared_ptr<metadata::ProductMeta> Extractor::creatAnalysisPB() {
    return std::make_shared<metadata::ProductMeta>();
}

// Clears out first, so unlike proto_to_json the result holds only this message's JSON.
bool Extractor::ProtobufToJsonString(const google::protobuf::Message& m, std::string& out) {
    out.clear();
    return proto_to_json(m, out);
}
bool Extractor::AssemblePBToJsonString(const assemble::ProductMeta& m, std::string& out) {
    return ProtobufToJsonString(m, out);
}
bool Extractor::AnalysisPBToJsonString(const metadata::ProductMeta& m, std::string& out) {
    return ProtobufToJsonString(m, out);
}

// out receives the wire bytes, replacing what it held before.
bool Extractor::serializeAssemblePBToString(const assemble::ProductMeta& m, std::string& out) {
    return m.SerializeToString(&out);
}
bool Extractor::serializeAnalysisPBToString(const metadata::ProductMeta& m, std::string& out) {
    return m.SerializeToString(&out);
}

// Sets device from the product name, then appends one analysis frame per input frame, in order,
// even when an input frame has none of the carried parts, so frame indices line up between the two
// messages. Velocity, attitude, relative altitude and gimbal attitude go through carryBytes, and
// the header timestamp is cast to int64_t.
void Extractor::convertAssemblePBToAnalysisPB(const assemble::ProductMeta& in, metadata::ProductMeta& out) {
    if (in.has_clip_meta() && in.clip_meta().has_clip_meta_header())
        out.set_device(in.clip_meta().clip_meta_header().product_name());
    for (const assemble::FrameMeta& f : in.frame_meta()) {
        metadata::FrameMeta* a = out.add_frame_meta();
        if (f.has_drone_frame_meta()) {
            const assemble::FrameMetaOfDrone& d = f.drone_frame_meta();
            metadata::FrameMetaOfDrone* ad = a->mutable_drone_frame_meta();
            if (d.has_velocity()) carryBytes(d.velocity(), ad->mutable_velocity());
            if (d.has_attitude()) carryBytes(d.attitude(), ad->mutable_attitude());
            if (d.has_relative_altitude()) carryBytes(d.relative_altitude(), ad->mutable_relative_altitude());
        }
        if (f.has_gimbal_frame_meta()) {
            metadata::FrameMetaOfGimbal* ag = a->mutable_gimbal_frame_meta();
            if (f.gimbal_frame_meta().has_gimbal_attitude())
                carryBytes(f.gimbal_frame_meta().gimbal_attitude(), ag->mutable_gimbal_attitude());
        }
        if (f.has_frame_meta_header()) a->set_timestamp(static_cast<int64_t>(f.frame_meta_header().frame_timestamp()));
    }
}

// ---- per-clip values ------------------------------------------------------------------------

void Extractor::getDigitalFocalLengthFromAssemblePB(float& out, const Container& c) {
    // -1.0f when the clip focal length is absent; out is always written.
    out = (c.has_clip_meta() && c.clip_meta().has_digital_focal_length())
              ? c.clip_meta().digital_focal_length().focal_length()
              : -1.0f;
}

void Extractor::getDistortionCofFromAssemblePB(std::vector<double>& out, const Container& c) {
    if (!c.has_clip_meta() || !c.clip_meta().has_distortion_coefficients()) return;
    // Appends each float widened to double; out is not cleared, and an absent list appends
    // nothing.
    for (float v : c.clip_meta().distortion_coefficients().coeffients()) out.push_back(double(v));
}

int32_t Extractor::getFovTypeFromAssemblePB(int32_t& out, const Container& c) {
    // The same value is written to out and returned; -1 marks an absent FOV type.
    out = (c.has_stream_meta() && c.stream_meta().has_fov_type())
              ? static_cast<int32_t>(c.stream_meta().fov_type().fov_type())
              : -1;
    return out;
}

float Extractor::getVideoStreamMetaFramerateFromAssemblePB(const Container& c) {
    if (!c.has_stream_meta() || !c.stream_meta().has_video_stream_meta()) return -1.0f;
    return c.stream_meta().video_stream_meta().framerate();
}

int32_t Extractor::getExtriLensModeTypeFromAssemblePB(const Container& c) {
    // 0 stands for absent, which a stored mode of 0 also returns.
    if (!c.has_stream_meta() || !c.stream_meta().has_extri_lens_mode()) return 0;
    return static_cast<int32_t>(c.stream_meta().extri_lens_mode().mode());
}

void Extractor::getEisStatusFromAssemblePB(const Container& c, std::string& out) {
    if (!c.has_clip_meta() || !c.clip_meta().has_eis_status()) {
        // "NoEisStatus" is the absence marker that virtualFlightReportFromAssemblePB tests for.
        out = "NoEisStatus";
        return;
    }
    const int value = static_cast<int>(c.clip_meta().eis_status().status());
    const google::protobuf::EnumValueDescriptor* d = ::EisStatus_EisStatusType_descriptor()->FindValueByNumber(value);
    // A number the schema does not name (a newer camera) is reported by its number.
    out = d ? d->name() : "EIS_STATUS_" + std::to_string(value);
}

// ---- per-frame series -----------------------------------------------------------------------

namespace {

// Calls fn(header timestamp, drone part) for each frame holding both, in container order.
template <class Fn>
void forEachDroneFrame(const assemble::ProductMeta& c, Fn fn) {
    for (const assemble::FrameMeta& f : c.frame_meta())
        if (f.has_frame_meta_header() && f.has_drone_frame_meta())
            fn(f.frame_meta_header().frame_timestamp(), f.drone_frame_meta());
}

template <class Fn>
void forEachCameraFrame(const assemble::ProductMeta& c, Fn fn) {
    for (const assemble::FrameMeta& f : c.frame_meta())
        if (f.has_frame_meta_header() && f.has_camera_frame_meta())
            fn(f.frame_meta_header().frame_timestamp(), f.camera_frame_meta());
}

// Reorders to (x, y, z, w) in double, the order that the quaternion series below use.
std::vector<double> xyzw(const ::Quaternion& q) {
    return {double(q.quaternion_x()), double(q.quaternion_y()), double(q.quaternion_z()), double(q.quaternion_w())};
}

}  // namespace

// Appends [x, y, z] for each frame that has a header and a drone velocity, keyed by the header
// timestamp.
void Extractor::getVelocityFromAssemblePB(std::vector<std::pair<uint64_t, std::vector<float>>>& out,
                                          const Container& c) {
    forEachDroneFrame(c, [&](uint64_t t, const assemble::FrameMetaOfDrone& d) {
        if (d.has_velocity())
            out.emplace_back(
                t, std::vector<float>{d.velocity().velocity_x(), d.velocity().velocity_y(), d.velocity().velocity_z()});
    });
}

// Differences consecutive velocity samples: entry i is (v[i+1] - v[i]) / dt, keyed by v[i]'s
// timestamp, with dt the timestamp gap divided by 1,000,000. Example: velocities 0 and 2 at
// timestamps 0 and 500000 give dt = 0.5 and a = 4. The last sample has no successor and repeats
// the previous acceleration, so out gains as many entries as there are velocity samples.
void Extractor::getAccelerationFromAssemblePB(std::vector<std::pair<uint64_t, std::vector<float>>>& out,
                                              const Container& c) {
    std::vector<std::pair<uint64_t, std::vector<float>>> v;
    getVelocityFromAssemblePB(v, c);
    // With fewer than two samples nothing is appended.
    if (v.size() < 2) return;
    std::vector<float> a(3);
    for (size_t i = 0; i + 1 < v.size(); ++i) {
        // The subtraction is done in uint64_t, so timestamps must rise from frame to frame for dt
        // to be positive.
        const float dt = static_cast<float>(v[i + 1].first - v[i].first) / 1000000.0f;
        for (int k = 0; k < 3; ++k) a[k] = (v[i + 1].second[k] - v[i].second[k]) / dt;
        out.emplace_back(v[i].first, a);
    }
    out.emplace_back(v.back().first, a);
}

void Extractor::getEulerAngleFromAssemblePB(std::vector<std::pair<uint64_t, std::vector<int32_t>>>& out,
                                            const Container& c) {
    forEachDroneFrame(c, [&](uint64_t t, const assemble::FrameMetaOfDrone& d) {
        if (!d.has_attitude()) return;
        const ::EulerAngle& e = d.attitude();
        // Kept as the stored integers in pitch, roll, yaw order, with no scaling.
        out.emplace_back(t, std::vector<int32_t>{e.pitch_decidegree(), e.roll_decidegree(), e.yaw_decidegree()});
    });
}

void Extractor::getGPSAltitudeFromAssemblePB(std::vector<std::pair<uint64_t, std::pair<int32_t, int32_t>>>& out,
                                             const Container& c) {
    forEachDroneFrame(c, [&](uint64_t t, const assemble::FrameMetaOfDrone& d) {
        if (d.has_gps())
            out.emplace_back(t, std::make_pair(static_cast<int32_t>(d.gps().gps_status()), d.gps().gps_altitude_mm()));
    });
}

int32_t Extractor::getGPSPositionCoordFromAssemblePB(
    std::vector<std::pair<uint64_t, std::pair<int32_t, std::vector<double>>>>& out, const Container& c) {
    // -1 remains when no frame has coordinates. Otherwise the unit of the last frame that had them
    // is returned, and units that differ between frames go unreported.
    int32_t unit = -1;
    forEachDroneFrame(c, [&](uint64_t t, const assemble::FrameMetaOfDrone& d) {
        if (!d.has_gps() || !d.gps().has_gps_coordinates()) return;
        const ::PositionCoord& p = d.gps().gps_coordinates();
        // Each value holds latitude then longitude, paired with the GPS status as an int.
        out.emplace_back(t, std::make_pair(static_cast<int32_t>(d.gps().gps_status()),
                                           std::vector<double>{p.latitude(), p.longitude()}));
        unit = static_cast<int32_t>(p.position_coord_unit());
    });
    return unit;
}

void Extractor::getRelativeAltitudeFromAssemblePB(std::vector<std::pair<uint64_t, std::pair<bool, float>>>& out,
                                                  const Container& c) {
    forEachDroneFrame(c, [&](uint64_t t, const assemble::FrameMetaOfDrone& d) {
        if (d.has_relative_altitude())
            out.emplace_back(t, std::make_pair(d.relative_altitude().is_relative_altitude_valid(),
                                               d.relative_altitude().relative_altitude_mm()));
    });
}

void Extractor::getBarrierDistanceFromAssemblePB(std::vector<std::pair<uint64_t, int32_t>>& out, const Container& c) {
    forEachDroneFrame(c, [&](uint64_t t, const assemble::FrameMetaOfDrone& d) {
        if (d.has_barr_dist()) out.emplace_back(t, d.barr_dist().below_dist_cm());
    });
}

void Extractor::getPhiDegreeFromAssemblePB(std::vector<std::pair<uint64_t, double>>& out, const Container& c) {
    forEachDroneFrame(c, [&](uint64_t t, const assemble::FrameMetaOfDrone& d) {
        if (d.has_fai_degree()) out.emplace_back(t, double(d.fai_degree().fai_g_deg()));
    });
}

void Extractor::getBatteryInfoFromAssemblePB(std::vector<std::pair<uint64_t, uint32_t>>& out, const Container& c) {
    forEachDroneFrame(c, [&](uint64_t t, const assemble::FrameMetaOfDrone& d) {
        if (d.has_battery()) out.emplace_back(t, d.battery().battery_percent());
    });
}

void Extractor::getDigitalZoomRatioFromAssemblePB(FloatSeries& out, const Container& c) {
    forEachCameraFrame(c, [&](uint64_t t, const assemble::FrameMetaOfCamera& cam) {
        if (cam.has_digital_zoom_ratio()) out.emplace_back(t, cam.digital_zoom_ratio().digital_zoom_ratio());
    });
}

void Extractor::getFocalLengthFromAssemblePB(std::vector<std::pair<uint64_t, std::vector<int32_t>>>& out,
                                             const Container& c) {
    forEachCameraFrame(c, [&](uint64_t t, const assemble::FrameMetaOfCamera& cam) {
        if (cam.has_focal_length())
            out.emplace_back(t, std::vector<int32_t>(cam.focal_length().focal_length().begin(),
                                                     cam.focal_length().focal_length().end()));
    });
}

void Extractor::getFocalLengthCurrentFromAssemblePB(std::vector<std::pair<uint64_t, double>>& out, const Container& c) {
    forEachCameraFrame(c, [&](uint64_t t, const assemble::FrameMetaOfCamera& cam) {
        if (cam.has_digital_focal_length()) out.emplace_back(t, double(cam.digital_focal_length().focal_length()));
    });
}

void Extractor::getCurrentQuaternionFromAssemblePB(std::vector<std::pair<uint64_t, std::vector<double>>>& out,
                                                   const Container& c) {
    for (const assemble::FrameMeta& f : c.frame_meta()) {
        if (!f.has_frame_meta_header() || !f.has_imu_frame_meta() ||
            !f.imu_frame_meta().has_imu_attitude_after_fusion())
            continue;
        const ::DeviceAttitude& a = f.imu_frame_meta().imu_attitude_after_fusion();
        // Frames with an empty attitude list are skipped; from a longer list only the first
        // quaternion is kept.
        if (a.attitude_size() == 0) continue;
        out.emplace_back(f.frame_meta_header().frame_timestamp(), xyzw(a.attitude(0)));
    }
}

// Unlike getCurrentQuaternionFromAssemblePB, entries are keyed by the attitude block's own
// timestamp. No frame header is needed, every quaternion is kept, and blocks with an empty list
// are still appended.
void Extractor::getDeviceAttitudeFromAssemblePB(std::vector<std::pair<uint64_t, std::vector<std::vector<double>>>>& out,
                                                const Container& c) {
    for (const assemble::FrameMeta& f : c.frame_meta()) {
        if (!f.has_imu_frame_meta() || !f.imu_frame_meta().has_imu_attitude_after_fusion()) continue;
        const ::DeviceAttitude& a = f.imu_frame_meta().imu_attitude_after_fusion();
        std::vector<std::vector<double>> quats;
        for (const ::Quaternion& q : a.attitude()) quats.push_back(xyzw(q));
        out.emplace_back(uint64_t(a.timestamp()), std::move(quats));
    }
}

void Extractor::getTargetQuaternionFromAssemblePB(std::vector<std::pair<uint64_t, std::vector<double>>>& out,
                                                  const Container& c) {
    uint32_t s[4];
    // Nothing is appended when the serial words cannot be read from c.
    if (!sensor_shift::serialWords(c, s)) return;
    for (const assemble::FrameMeta& f : c.frame_meta()) {
        if (!f.has_frame_meta_header() || !f.has_camera_frame_meta() || !f.camera_frame_meta().has_sensor_shift_param())
            continue;
        // Reads sensor_shift_arr, not the three mode-specific arrays that getSensorShiftArr uses.
        const auto& list = f.camera_frame_meta().sensor_shift_param().sensor_shift_arr();
        if (list.size() != 4) return;  // the series ends at the first malformed frame
        out.emplace_back(f.frame_meta_header().frame_timestamp(), sensor_shift::decode(list, s));
    }
}

// ---- reports --------------------------------------------------------------------------------

bool Extractor::virtualFlightReportFromAssemblePB(VirtualFlightReportInfo& info, const Container& c,
                                                  uint64_t minimumMs) {
    // Reports the longest stretch of target quaternions that are exactly (0, 0, 0, 0), measured in
    // timestamp units. It succeeds only when the clip has an EIS status, at least two target
    // samples exist, and that stretch reaches minimumMs * 1000 units.
    std::string status;
    getEisStatusFromAssemblePB(c, status);
    if (status == "NoEisStatus") return false;
    std::vector<std::pair<uint64_t, std::vector<double>>> t;
    getTargetQuaternionFromAssemblePB(t, c);
    if (t.size() < 2) return false;

    // run is the length of the current zero stretch and last is the index of the previous zero
    // sample. A stretch's first sample counts the gap back to its predecessor, or forward to
    // sample 1 when it is sample 0; each consecutive zero adds its gap from the one before.
    // Example: timestamps 0, 33000, 66000, 99000 with zeros at 1 and 2 give run 33000, then 66000.
    uint64_t longest = 0, run = 0;
    size_t last = 0;
    for (size_t i = 0; i < t.size(); ++i) {
        const std::vector<double>& q = t[i].second;
        if (!(q[0] == 0.0 && q[1] == 0.0 && q[2] == 0.0 && q[3] == 0.0)) continue;
        // longest stays 0 until some stretch has a nonzero length, so the first branch applies
        // only after one has been measured.
        if (longest != 0)
            run = (last + 1 == i) ? run + (t[i].first - t[last].first) : t[i].first - t[i - 1].first;
        else
            run = i > 0 ? t[i].first - t[i - 1].first : t[1].first - t[0].first;
        last = i;
        longest = std::max(longest, run);
    }
    // With the example above and minimumMs = 50, 66000 >= 50000 passes and duration_ms is 66; the
    // division truncates.
    if (longest < minimumMs * 1000) return false;
    info.duration_ms = static_cast<uint64_t>(double(longest) / 1000.0);
    info.eis_status = status;
    return true;
}

namespace {

// Replaces a plain file or link of that name; never a folder (the open then fails).
void removeOldExport(const NSString& path) {
    NSFileManager* fm = NSFileManager::defaultManager();
    struct stat st;
    // lstat examines the name itself, so a link is removed and its target is not touched; a
    // missing path makes lstat fail, and nothing is needed.
    if (::lstat(path.UTF8String(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) return;
    fm->removeItemAtPath(path);
}

FILE* openExport(const NSString& path) {
    // O_NOFOLLOW makes the open fail if a link reappeared at the name after removal. O_TRUNC
    // empties a file that survived, and the 0644 mode applies only to a newly created file, before
    // the umask.
    const int fd = ::open(path.UTF8String(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return nullptr;
    FILE* f = ::fdopen(fd, "wb");
    // When fdopen fails the descriptor is closed here, since no FILE owns it.
    if (!f) ::close(fd);
    return f;
}

template <class T>
void put(std::string& rec, T v) {
    // memcpy copies the bytes of v, so each call appends exactly sizeof(T) bytes: 8 for uint64_t,
    // 4 for float.
    char b[sizeof(T)];
    std::memcpy(b, &v, sizeof(T));  // host order: little-endian
    rec.append(b, sizeof(T));
}

// Focal value from the focal-length list: a0 / (a1 / (a2 / ...)); 1.0 for an empty list.
bool focalValue(const google::protobuf::RepeatedField<int32_t>& a, float& v) {
    // Example: {3, 6, 2} gives v = 2, then 6 / 2 = 3, then 3 / 3 = 1; {50, 1} gives 50. Any zero
    // element fails before it is divided by, and a zero result also fails.
    const int m = a.size();
    if (m == 0) {
        v = 1.0f;
        return true;
    }
    if (a.Get(m - 1) == 0) return false;
    // Dividing by 1.0f only converts the integer; the value is unchanged.
    v = static_cast<float>(a.Get(m - 1)) / 1.0f;
    for (int j = m - 2; j >= 0; --j) {
        if (a.Get(j) == 0) return false;
        v = static_cast<float>(a.Get(j)) / v;
    }
    return v != 0.0f;
}

// Exposure in nanoseconds from (numerator, denominator), the quotient formed in single precision.
// A list without two values, or a quotient that is no finite, non-negative 64-bit count
// (a zero denominator, a negative value), has no exposure: the frame fails its camera check.
bool exposureValue(const google::protobuf::RepeatedField<int32_t>& b, uint64_t& ns) {
    if (b.size() < 2 || b.Get(1) == 0) return false;
    // Example: (1, 100) gives 0.01f, and times 1e9 this truncates to 9,999,999, not 10,000,000,
    // because the float quotient lies slightly below 0.01; (1, 2) gives exactly 500,000,000.
    const double x = double(static_cast<float>(b.Get(0)) / static_cast<float>(b.Get(1))) * 1000000000.0;
    // The negated comparison also rejects NaN; 18446744073709551616 is 2^64, the first value that
    // does not fit in uint64_t.
    if (!(x >= 0.0 && x < 18446744073709551616.0)) return false;
    ns = static_cast<uint64_t>(x);
    return true;
}

}  // namespace

// Returns 0 on success, 1 when the folder is missing or a file cannot be opened, and otherwise the
// code of the latest rejection (2 or 3) once ten frames are rejected. All three files are opened
// before any frame is read, so an open failure writes no records, though files already opened are
// left truncated.
int Extractor::extractDroneShootingMetadata(const Container& c, const char* folder) {
    if (folder == nullptr || folder[0] == '\0') {
        std::fprintf(stderr, "drone shooting sky exchange metadata record open file failed.\n");
        return 1;
    }
    const NSString dir = NSString::stringWithUTF8String(folder);
    const NSString paths[3] = {dir.stringByAppendingPathComponent("pose.bin"),
                               dir.stringByAppendingPathComponent("camera.bin"),
                               dir.stringByAppendingPathComponent("velocity.bin")};
    // Removing first means a link at any of the names is replaced by a fresh file instead of
    // redirecting the write.
    for (const NSString& p : paths) removeOldExport(p);

    FILE* files[3] = {};
    bool failed = false;
    // Every open is attempted even after one fails, so each failing path gets its own message.
    for (int i = 0; i < 3; ++i) {
        files[i] = openExport(paths[i]);
        if (!files[i]) {
            std::printf("Write File:%s Error ... \n", paths[i].UTF8String());
            failed = true;
        }
    }
    // Closes each open file once and nulls its slot, so later calls do no harm.
    auto closeAll = [&] {
        for (FILE*& f : files)
            if (f) {
                std::fclose(f);
                f = nullptr;
            }
    };
    if (failed) {
        closeAll();
        std::fprintf(stderr, "drone shooting sky exchange metadata record open file failed.\n");
        return 1;
    }
    FILE* pose = files[0];
    FILE* camera = files[1];
    FILE* velocity = files[2];

    int errors = 0, code = 0;
    for (const assemble::FrameMeta& f : c.frame_meta()) {
        // The check runs before each frame, so the tenth rejection stops the export only if
        // another frame follows; when it falls on the last frame, the loop ends and 0 is returned.
        // Records already written stay in the files.
        if (errors >= 10) {
            closeAll();
            std::fprintf(stderr,
                         "drone shooting sky exchange metadata lost 10 frames metadata at least, error return.\n");
            return code;
        }
        // Prints the message and keeps the latest code. The rejected frame writes to none of the
        // three files, which keeps them aligned record for record.
        auto reject = [&](const char* message, int c) {
            std::fputs(message, stderr);
            code = c;
            ++errors;
        };
        if (!f.has_frame_meta_header()) {
            reject("FrameMeta don't have FrameMetaHeader\n", 2);
            continue;
        }
        if (!f.has_camera_frame_meta()) {
            reject("FrameMeta don't have FrameMetaOfCamera\n", 2);
            continue;
        }
        const assemble::FrameMetaOfCamera& cam = f.camera_frame_meta();
        if (!cam.has_focal_length() || !cam.has_sensor_active_size() || !cam.has_digital_zoom_ratio() ||
            !cam.has_exposure_time()) {
            reject("FrameMetaOfCamera don't have enough data for drone shooting sky exchange\n", 2);
            continue;
        }
        // Exposure is checked before focal length, so a frame that fails both reports code 2.
        uint64_t exposureNs = 0;
        if (!exposureValue(cam.exposure_time().exposure_time(), exposureNs)) {
            reject("FrameMetaOfCamera don't have enough data for drone shooting sky exchange\n", 2);
            continue;
        }
        float focal = 0;
        if (!focalValue(cam.focal_length().focal_length(), focal)) {
            reject("focal length is invalid. \n", 3);
            continue;
        }
        if (!f.has_gimbal_frame_meta()) {
            reject("FrameMeta don't have FrameMetaOfGimbal\n", 2);
            continue;
        }
        const assemble::FrameMetaOfGimbal& g = f.gimbal_frame_meta();
        if (!g.has_gimbal_dev_header() || !g.has_gimbal_pose_quaternions()) {
            reject("FrameMetaOfGimbal don't have enough data for drone shooting sky exchange\n", 2);
            continue;
        }
        if (!f.has_drone_frame_meta()) {
            reject("FrameMeta don't have FrameMetaOfDrone\n", 2);
            continue;
        }
        const assemble::FrameMetaOfDrone& d = f.drone_frame_meta();
        if (!d.has_drone_dev_header() || !d.has_velocity()) {
            reject("FrameMetaOfDrone don't have enough data for drone shooting sky exchange\n", 2);
            continue;
        }

        // The sequence number opens every record, so readers can pair records across the three
        // files.
        const uint64_t seq = f.frame_meta_header().frame_seq_num();

        // Camera record, 40 bytes: seq, frame timestamp times 1000, focal value, active width and
        // height each divided by 1000, zoom ratio, then exposure in nanoseconds.
        std::string rec;
        put<uint64_t>(rec, seq);
        put<uint64_t>(rec, f.frame_meta_header().frame_timestamp() * 1000u);
        put<float>(rec, focal);
        put<float>(rec, static_cast<float>(cam.sensor_active_size().sensor_active_physical_width_um()) / 1000.0f);
        put<float>(rec, static_cast<float>(cam.sensor_active_size().sensor_active_physical_height_um()) / 1000.0f);
        put<float>(rec, cam.digital_zoom_ratio().digital_zoom_ratio());
        put<uint64_t>(rec, exposureNs);
        std::fwrite(rec.data(), 1, rec.size(), camera);

        rec.clear();
        // Pose record, 32 bytes: seq, gimbal device timestamp times 1000000, then the quaternion
        // in x, y, z, w order.
        const ::Quaternion& q = g.gimbal_pose_quaternions();
        put<uint64_t>(rec, seq);
        put<uint64_t>(rec, g.gimbal_dev_header().device_timestamp() * 1000000u);
        put<float>(rec, q.quaternion_x());
        put<float>(rec, q.quaternion_y());
        put<float>(rec, q.quaternion_z());
        put<float>(rec, q.quaternion_w());
        std::fwrite(rec.data(), 1, rec.size(), pose);

        rec.clear();
        // Velocity record, 28 bytes: seq, drone device timestamp times 1000, then velocity x, y,
        // z.
        put<uint64_t>(rec, seq);
        put<uint64_t>(rec, d.drone_dev_header().device_timestamp() * 1000u);
        put<float>(rec, d.velocity().velocity_x());
        put<float>(rec, d.velocity().velocity_y());
        put<float>(rec, d.velocity().velocity_z());
        std::fwrite(rec.data(), 1, rec.size(), velocity);
    }
    closeAll();
    std::printf("extract Drone Shooting Metadata finish.\n");
    return 0;
}
