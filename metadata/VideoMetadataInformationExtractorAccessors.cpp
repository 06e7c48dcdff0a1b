// Accessors of the clip container: per-clip values, one lens calibration set, and per-frame
// series keyed by time stamp (see VideoMetadataInformationExtractor.h).
//
// Each accessor walks the container it is given and appends what it finds; absent values give
// fixed defaults, frames without the value contribute nothing. The sensor-shift arrays are
// stored by the camera combined (exclusive or) with its 14-character serial, which travels in
// the same container; they are restored here and reordered from (w, x, y, z) to (x, y, z, w).
#include <cmath>
#include <cstring>

#include "SensorShift.h"
#include "VideoMetadataInformationExtractor.h"
#include "assemble.pb.h"

using Extractor = VideoMetadataInformationExtractor;

namespace {

// Keeps the stored (w, x, y, z) order and float precision; copyAttitude and the two extrinsic
// quaternions of a calibration set use it.
std::vector<float> quaternionWxyz(const ::Quaternion& q) {
    return {q.quaternion_w(), q.quaternion_x(), q.quaternion_y(), q.quaternion_z()};
}

// Overwrites every scalar of out and replaces its quaternion list, so a reused record keeps
// nothing of an earlier block; each quaternion becomes a four-element (w, x, y, z) vector.
void copyAttitude(Extractor::DeviceAttitude& out, const ::DeviceAttitude& m) {
    out.timestamp = m.timestamp();
    out.vsync = m.vsync();
    out.offset = m.offset();
    out.attitude.clear();
    out.attitude.reserve(static_cast<size_t>(m.attitude_size()));
    for (const ::Quaternion& q : m.attitude()) out.attitude.push_back(quaternionWxyz(q));
}

// For each frame with a frame header and a camera part, calls fn(timestamp, camera part).
template <class Fn>
void forEachCameraFrame(const assemble::ProductMeta& c, Fn fn) {
    for (const assemble::FrameMeta& f : c.frame_meta()) {
        if (!f.has_frame_meta_header() || !f.has_camera_frame_meta()) continue;
        fn(f.frame_meta_header().frame_timestamp(), f.camera_frame_meta());
    }
}

// Appends one entry per frame whose IMU part has a fused multi-attitude holding the chosen block:
// prev_frame when previous is true, otherwise current_frame. The key is the block's own timestamp,
// not the frame header's, so frames without a header still contribute. The value pairs the block
// offset with its quaternions as double (w, x, y, z) lists, and that list may be empty.
void attitudeSeries(Extractor::QuaternionSeries& out, const assemble::ProductMeta& c, bool previous) {
    for (const assemble::FrameMeta& f : c.frame_meta()) {
        if (!f.has_imu_frame_meta() || !f.imu_frame_meta().has_imu_multi_attitude_after_fusion()) continue;
        const ::DeviceMultiAttitude& multi = f.imu_frame_meta().imu_multi_attitude_after_fusion();
        // The presence test matches the block being read, so a frame that lacks only the other
        // block is still used.
        if (previous ? !multi.has_prev_frame() : !multi.has_current_frame()) continue;
        const ::DeviceAttitude& block = previous ? multi.prev_frame() : multi.current_frame();
        std::vector<std::vector<double>> quats;
        quats.reserve(static_cast<size_t>(block.attitude_size()));
        for (const ::Quaternion& q : block.attitude())
            quats.push_back({double(q.quaternion_w()), double(q.quaternion_x()), double(q.quaternion_y()),
                             double(q.quaternion_z())});
        out.emplace_back(uint64_t(block.timestamp()), std::make_pair(block.offset(), std::move(quats)));
    }
}

// Overwrites element i or appends (the record's extra elements stay as they were).
void overwriteOrAppend(std::vector<float>& dst, const google::protobuf::RepeatedField<float>& src) {
    // Example: dst {1, 2, 3} and src {9} give {9, 2, 3}; dst {} and src {4, 5} give {4, 5}; an
    // empty src leaves dst unchanged.
    for (int i = 0; i < src.size(); ++i) {
        if (static_cast<size_t>(i) < dst.size())
            dst[static_cast<size_t>(i)] = src.Get(i);
        else
            dst.push_back(src.Get(i));
    }
}

}  // namespace

// ---- per-clip values ------------------------------------------------------------------------

uint64_t Extractor::getReadOutTimeFromAssemblePB(const Container& c) {
    // An absent readout time returns uint64_t(-1), the largest 64-bit value
    // (18446744073709551615), so callers must test for that value and not for zero.
    if (!c.has_clip_meta() || !c.clip_meta().has_sensor_readout_time()) return uint64_t(-1);
    return c.clip_meta().sensor_readout_time().readout_time();
}

float Extractor::getSensorFrameRateFromAssemblePB(const Container& c) {
    // -1.0f marks an absent sensor frame rate; a present value is returned as stored, zero
    // included.
    if (!c.has_clip_meta() || !c.clip_meta().has_sensor_fps()) return -1.0f;
    return c.clip_meta().sensor_fps().sensor_frame_rate();
}

uint32_t Extractor::getImuSampleingRateFromAssemblePB(const Container& c) {
    // Absence gives 0 here, which a stored rate of 0 also gives, so the two cases cannot be told
    // apart.
    if (!c.has_clip_meta() || !c.clip_meta().has_imu_sampling_rate()) return 0;
    return c.clip_meta().imu_sampling_rate().imu_sampling_rate();
}

namespace {
// Returns a pointer into c, valid only while c lives and is unchanged; nullptr when the clip part
// or its header is absent.
const ::ClipMetaHeader* clipHeader(const assemble::ProductMeta& c) {
    if (!c.has_clip_meta() || !c.clip_meta().has_clip_meta_header()) return nullptr;
    return &c.clip_meta().clip_meta_header();
}
}  // namespace

std::string Extractor::getProductSNFromAssemblePB(const Container& c) {
    const ::ClipMetaHeader* h = clipHeader(c);
    // An absent header and a present but empty field both yield an empty string.
    return h ? h->product_sn() : std::string();
}

std::string Extractor::getLibraryProtoVersionFromAssemblePB(const Container& c) {
    const ::ClipMetaHeader* h = clipHeader(c);
    return h ? h->library_proto_version() : std::string();
}

void Extractor::getProductFirmwareVersionFromAssemblePB(std::string& out, const Container& c) {
    const ::ClipMetaHeader* h = clipHeader(c);
    // out is always assigned, so an earlier value is cleared when the header is absent; the two
    // getters below behave the same way.
    out = h ? h->product_firmware_version() : std::string();
}

void Extractor::getProtoFileNameFromAssemblePB(std::string& out, const Container& c) {
    const ::ClipMetaHeader* h = clipHeader(c);
    out = h ? h->proto_file_name() : std::string();
}

void Extractor::getProductNameFromAssemblePB(std::string& out, const Container& c) {
    const ::ClipMetaHeader* h = clipHeader(c);
    out = h ? h->product_name() : std::string();
}

void Extractor::getVideoDescriptionFromAssemblePB(VideoDescription& out, const Container& c) {
    // When the video stream part is absent, out keeps whatever it held, so callers must preset any
    // defaults.
    if (!c.has_stream_meta() || !c.stream_meta().has_video_stream_meta()) return;
    const ::VideoStreamMeta& v = c.stream_meta().video_stream_meta();
    out.width = static_cast<int32_t>(v.resolution_width());
    out.height = static_cast<int32_t>(v.resolution_height());
    out.fps = v.framerate();
}

bool Extractor::getITDValueFromAssemblePB(int32_t& out, const Container& c) {
    // Returns false and leaves out untouched when the value is missing; the bool is the only
    // presence signal, since any int32 can be a stored value.
    if (!c.has_clip_meta() || !c.clip_meta().has_itd_value()) return false;
    out = c.clip_meta().itd_value().itd_value();
    return true;
}

bool Extractor::getLROValueFromAssemblePB(uint32_t& out, const Container& c) {
    if (!c.has_clip_meta() || !c.clip_meta().has_lro_value()) return false;
    out = c.clip_meta().lro_value().lro_value();
    return true;
}

bool Extractor::getSensorResFromAssemblePB(std::pair<uint32_t, uint32_t>& out, const Container& c) {
    // The clip-level sensor resolution wins. Only when it is absent is frame 0's sensor active
    // size used; later frames are never searched, and the caller cannot tell which source
    // answered.
    if (c.has_clip_meta() && c.clip_meta().has_sensor_res()) {
        out = {c.clip_meta().sensor_res().sensor_width(), c.clip_meta().sensor_res().sensor_height()};
        return true;
    }
    // With no clip value and no frames, the function returns false and leaves out untouched.
    if (c.frame_meta_size() == 0) return false;
    const assemble::FrameMeta& f0 = c.frame_meta(0);
    if (!f0.has_camera_frame_meta() || !f0.camera_frame_meta().has_sensor_active_size()) return false;
    const ::SensorActiveSize& s = f0.camera_frame_meta().sensor_active_size();
    out = {s.sensor_active_physical_width_um(), s.sensor_active_physical_height_um()};
    return true;
}

// Copies one calibration set into out field by field. p, q and the two extrinsic lists are merged
// into what out already holds rather than replaced.
void getDewarpParamsFromProto(Extractor::DewarpParams& out, const ::DewarpParams& m) {
    out.fx = m.fx();
    out.fy = m.fy();
    out.cx = m.cx();
    out.cy = m.cy();
    out.k1 = m.k1();
    out.k2 = m.k2();
    out.k3 = m.k3();
    out.k4 = m.k4();
    out.xi = m.xi();
    out.width = m.width();
    out.height = m.height();
    out.yaw = m.yaw();
    out.pitch = m.pitch();
    out.roll = m.roll();
    out.k5 = m.k5();
    out.k6 = m.k6();
    out.k7 = m.k7();
    out.k8 = m.k8();
    out.k9 = m.k9();
    // Elements of p beyond the set's own list survive from out's earlier contents.
    overwriteOrAppend(out.p, m.p());
    while (out.p.size() < 2) out.p.push_back(0.0f);  // the record always holds p1, p2
    // Older calibrations carry the tangential terms in k3/k4.
    if (out.p[0] == 0.0f && out.p[1] == 0.0f) {
        // Example: a set with no p values, k3 = 0.1 and k4 = 0.2 ends with p = {0.1, 0.2} and k3 =
        // k4 = 0. A set that stores explicit zero p terms takes the same path.
        out.p[0] = out.k3;
        out.p[1] = out.k4;
        out.k3 = 0.0f;
        out.k4 = 0.0f;
    }
    // q gets the same overwrite-or-append merge but no padding, so it may stay empty.
    overwriteOrAppend(out.q, m.q());
    out.lens_model = m.lens_model();
    out.temperature = m.temperature();
    if (m.has_cam_imu_extri_q()) {
        const std::vector<float> q = quaternionWxyz(m.cam_imu_extri_q());
        // Appended, not replaced: calling this twice on the same out leaves eight values in
        // cam_imu_extri_q, (w, x, y, z) twice; cam_extri_q below behaves the same way.
        out.cam_imu_extri_q.insert(out.cam_imu_extri_q.end(), q.begin(), q.end());
    }
    if (m.has_cam_extri_q()) {
        const std::vector<float> q = quaternionWxyz(m.cam_extri_q());
        out.cam_extri_q.insert(out.cam_extri_q.end(), q.begin(), q.end());
    }
}

// Fills out from the calibration set that type selects. out is left untouched when the panorama
// parameters are absent, when the type number has no case, or when the selected set is absent.
void Extractor::getPanoDewarpParamsFromAssemblePB(DewarpParams& out, PANO_DEWARP_PARAMS_TYPE type, const Container& c) {
    if (!c.has_stream_meta() || !c.stream_meta().has_pano_dewarp_params()) return;
    const ::PanoDewarpParams& p = c.stream_meta().pano_dewarp_params();
    bool has = false;
    const ::DewarpParams* set = nullptr;
    // The enum is switched on as an int; 12 to 15 and any other unlisted number reach default and
    // return without touching out.
    switch (static_cast<int>(type)) {
// Each case records whether the set is present and its address. For an absent set the accessor
// only yields the default message, which is never read because has stays false.
#define PANO_SET(n, field)     \
    case n:                    \
        has = p.has_##field(); \
        set = &p.field();      \
        break;
        PANO_SET(0, native_refine_slave)
        PANO_SET(1, native_refine_master)
        PANO_SET(2, native_refine_far_slave)
        PANO_SET(3, native_refine_far_master)
        PANO_SET(4, lens_guards_slave)
        PANO_SET(5, lens_guards_master)
        PANO_SET(6, water_proof_above_water_slave)
        PANO_SET(7, water_proof_above_water_master)
        PANO_SET(8, water_proof_under_water_slave)
        PANO_SET(9, water_proof_under_water_master)
        PANO_SET(10, native_slave)
        PANO_SET(11, native_master)
        PANO_SET(16, native_refine_far_11_slave)
        PANO_SET(17, native_refine_far_11_master)
#undef PANO_SET
    default:
        return;
    }
    if (!has) return;
    getDewarpParamsFromProto(out, *set);
}

// ---- per-frame series -----------------------------------------------------------------------

void Extractor::getImuAfterFusionQuaternionsFromAssemblePB(QuaternionSeries& out, const Container& c) {
    // Reads the current_frame blocks of the fused multi-attitude and appends them to out.
    attitudeSeries(out, c, false);
}

void Extractor::getPrevImuAfterFusionQuaternionsFromAssemblePB(QuaternionSeries& out, const Container& c) {
    // Reads the prev_frame blocks of the same parts, so a frame can appear in one series and not
    // the other.
    attitudeSeries(out, c, true);
}

void Extractor::getExposeTimeFromAssemblePB(ExposeTimeSeries& out, const Container& c) {
    // Frames whose camera part lacks an exposure time add nothing; present ones append their list
    // even when it is empty.
    forEachCameraFrame(c, [&](uint64_t t, const assemble::FrameMetaOfCamera& cam) {
        if (!cam.has_exposure_time()) return;
        std::vector<uint32_t> values;
        // Each int32 is reinterpreted as uint32, so -1 would become 4294967295.
        for (int32_t v : cam.exposure_time().exposure_time()) values.push_back(static_cast<uint32_t>(v));
        out.emplace_back(t, std::move(values));
    });
}

void Extractor::getImuVsyncPosFromAssemblePB(U32Series& out, const Container& c) {
    for (const assemble::FrameMeta& f : c.frame_meta()) {
        // All three parts are required, so a frame with a vsync position but no header is skipped
        // here, though getFrameMetaOfIMU keeps it.
        if (!f.has_frame_meta_header() || !f.has_imu_frame_meta() || !f.imu_frame_meta().has_imu_vsync_pos()) continue;
        out.emplace_back(f.frame_meta_header().frame_timestamp(), f.imu_frame_meta().imu_vsync_pos().vsync_pos());
    }
}

void Extractor::getCameraISO(FloatSeries& out, const Container& c) {
    forEachCameraFrame(c, [&](uint64_t t, const assemble::FrameMetaOfCamera& cam) {
        if (cam.has_iso()) out.emplace_back(t, cam.iso().iso());
    });
}

void Extractor::getAdrcGain(FloatSeries& out, const Container& c) {
    forEachCameraFrame(c, [&](uint64_t t, const assemble::FrameMetaOfCamera& cam) {
        if (cam.has_aec_ae()) out.emplace_back(t, cam.aec_ae().adrc_gain());
    });
}

void Extractor::getSensorTemperatureFromAssemblePB(FloatSeries& out, const Container& c) {
    forEachCameraFrame(c, [&](uint64_t t, const assemble::FrameMetaOfCamera& cam) {
        if (cam.has_sensor_temperature()) out.emplace_back(t, cam.sensor_temperature().sensor_temperature());
    });
}

void Extractor::getTrackResultPointsFromAssemblePB(TrackPointSeries& out, const Container& c) {
    forEachCameraFrame(c, [&](uint64_t t, const assemble::FrameMetaOfCamera& cam) {
        if (!cam.has_track_ret()) return;
        const ::TrackResultBox& b = cam.track_ret();
        // Each vertex list gets at most one point; a frame whose box has no vertices still appends
        // a record with four empty lists.
        TrackResultPoints p;
        if (b.has_vertex_top_left()) p.vertex_top_left.emplace_back(b.vertex_top_left().fx(), b.vertex_top_left().fy());
        if (b.has_vertex_top_right())
            p.vertex_top_right.emplace_back(b.vertex_top_right().fx(), b.vertex_top_right().fy());
        if (b.has_vertex_bottom_left())
            p.vertex_bottom_left.emplace_back(b.vertex_bottom_left().fx(), b.vertex_bottom_left().fy());
        if (b.has_vertex_bottom_right())
            p.vertex_bottom_right.emplace_back(b.vertex_bottom_right().fx(), b.vertex_bottom_right().fy());
        out.emplace_back(t, std::move(p));
    });
}

void Extractor::getLiveViewHfov(LiveViewHfovSeries& out, const Container& c) {
    forEachCameraFrame(c, [&](uint64_t t, const assemble::FrameMetaOfCamera& cam) {
        if (!cam.has_liveview_hfov()) return;
        const ::LiveViewHfov& h = cam.liveview_hfov();
        out.emplace_back(t, LiveViewHfov{h.lv_hfov(), h.lv_hfov_camera(), h.lv_view_site(), h.lv_frame_ratio()});
    });
}

void Extractor::getSensorShiftCtrlType(U32Series& out, const Container& c) {
    forEachCameraFrame(c, [&](uint64_t t, const assemble::FrameMetaOfCamera& cam) {
        if (cam.has_sensor_shift_param()) out.emplace_back(t, cam.sensor_shift_param().sensor_shift_ctrl_type());
    });
}

// mode picks the array: 0 with roll, 1 without roll, 2 yaw only; any other mode appends nothing.
// The serial words are read before the mode is checked, and nothing is appended when they cannot
// be read.
void Extractor::getSensorShiftArr(SensorShiftSeries& out, const Container& c, int mode) {
    uint32_t s[4];
    if (!sensor_shift::serialWords(c, s)) return;
    if (mode < 0 || mode > 2) return;
    forEachCameraFrame(c, [&](uint64_t t, const assemble::FrameMetaOfCamera& cam) {
        if (!cam.has_sensor_shift_param()) return;
        const ::SensorShiftParam& p = cam.sensor_shift_param();
        const auto& list = mode == 0   ? p.sensor_shift_arr_with_roll()
                           : mode == 1 ? p.sensor_shift_arr_without_roll()
                                       : p.sensor_shift_arr_only_yaw();
        // A list of any length other than four skips just that frame, and the series continues
        // with later frames.
        if (list.size() != 4) return;
        out.emplace_back(t, sensor_shift::decode(list, s));
    });
}

// Appends one record per frame with an IMU part, header or not. Parts the frame lacks leave r's
// fields default-constructed, and next_frame is copied here even though the attitude series
// getters read only the current and previous blocks.
void Extractor::getFrameMetaOfIMU(std::vector<FrameMetaOfIMU>& out, const Container& c) {
    for (const assemble::FrameMeta& f : c.frame_meta()) {
        if (!f.has_imu_frame_meta()) continue;
        const assemble::FrameMetaOfIMU& imu = f.imu_frame_meta();
        FrameMetaOfIMU r;
        if (imu.has_imu_vsync_pos()) r.vsync_pos = imu.imu_vsync_pos().vsync_pos();
        if (imu.has_imu_multi_attitude_after_fusion()) {
            const ::DeviceMultiAttitude& m = imu.imu_multi_attitude_after_fusion();
            if (m.has_current_frame()) copyAttitude(r.multi_attitude.current_frame, m.current_frame());
            if (m.has_prev_frame()) copyAttitude(r.multi_attitude.prev_frame, m.prev_frame());
            if (m.has_next_frame()) copyAttitude(r.multi_attitude.next_frame, m.next_frame());
        }
        out.push_back(std::move(r));
    }
}
