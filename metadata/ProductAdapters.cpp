// Field maps of the two camera models' adapters (see ProductAdapters.h).
//
// Each table below is one part of the model's sample: `CARRY(src, a, dst, b)` copies the
// model's field `a` into the container's field `b` when `a` is present. Both fields are the
// same library message type; the copy goes through the wire form, as every reader of the
// container expects (unknown fields inside a library message travel with it).
#include "ProductAdapters.h"

#include <string>

#include "assemble.pb.h"
#include "qpxn_tolva2_vmx270.pb.h"
#include "qpxn_zyq410.pb.h"

namespace assemble {
namespace {

// Copies by serializing src and parsing the bytes into dst. ParseFromString clears dst first, so
// dst is replaced rather than merged.
template <class M>
void carry(const M& src, M* dst) {
    std::string bytes;
    src.SerializeToString(&bytes);
    dst->ParseFromString(bytes);
}

// An absent source field leaves the destination untouched, and the destination's sub-message is
// not created. The macro expands to a bare if statement, so an else written right after it binds
// to the macro's own if.
#define CARRY(src, a, dst, b) \
    if ((src).has_##a()) carry((src).a(), (dst)->mutable_##b())

// The parts below are the same in both models' schemas: the same field names, each of the
// same library message type, so one body serves either model's record.

// Clip fields both models carry (the "ZORV 360" adds `f_number`).
template <class S>
void carryClipMeta(const S& s, ClipMeta* d) {
    // Compiles for any model record whose accessors carry these names and whose fields share the
    // container's message types. A mismatched type fails to compile, because carry takes one type
    // M for both sides.
    CARRY(s, clip_meta_header, d, clip_meta_header);
    CARRY(s, clip_streams_meta, d, clip_streams_meta);
    CARRY(s, distortion_coefficients, d, distortion_coefficients);
    CARRY(s, sensor_readout_time, d, sensor_readout_time);
    CARRY(s, sensor_read_direction, d, sensor_read_direction);
    CARRY(s, digital_focal_length, d, digital_focal_length);
    CARRY(s, eis_status, d, eis_status);
    CARRY(s, imu_sampling_rate, d, imu_sampling_rate);
    CARRY(s, sensor_fps, d, sensor_fps);
    CARRY(s, itd_value, d, itd_value);
    CARRY(s, lro_value, d, lro_value);
    CARRY(s, sensor_res, d, sensor_res);
}

// Per-frame camera fields both models carry; each model adds its own below.
template <class S>
void carryCameraFrameMeta(const S& s, FrameMetaOfCamera* d) {
    // Only these eight fields are shared between the models; anything else in a model's camera
    // record reaches the container only through that model's own lines after the call.
    CARRY(s, camera_dev_header, d, camera_dev_header);
    CARRY(s, exposure_index, d, exposure_index);
    CARRY(s, iso, d, iso);
    CARRY(s, exposure_time, d, exposure_time);
    CARRY(s, digital_zoom_ratio, d, digital_zoom_ratio);
    CARRY(s, white_balance_cct, d, white_balance_cct);
    CARRY(s, orientation, d, orientation);
    CARRY(s, sensor_temperature, d, sensor_temperature);
}

// The IMU record is the same in both models.
template <class S>
void carryImuFrameMeta(const S& s, FrameMetaOfIMU* d) {
    CARRY(s, imu_dev_header, d, imu_dev_header);
    CARRY(s, imu_vsync_pos, d, imu_vsync_pos);
    // The one field here whose names differ: the model's imu_attitude_after_fusion fills the
    // container's imu_multi_attitude_after_fusion, and carry still requires both to be one message
    // type.
    CARRY(s, imu_attitude_after_fusion, d, imu_multi_attitude_after_fusion);
}

bool parseSample(google::protobuf::MessageLite& m, const uint8_t* data, int size) {
    // The runtime aborts on a negative size; treat it, and missing bytes, as a broken sample.
    if (size < 0 || (size > 0 && data == nullptr)) {
        m.Clear();
        return false;
    }
    // A zero size passes the check above even when data is null; ParseFromArray returns false on
    // malformed bytes.
    return m.ParseFromArray(data, size);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// "ZORV 360"

ZYQ410ProductMeta::ZYQ410ProductMeta() : _product(std::make_shared<zyq410::ProductMeta>()) {}
ZYQ410ProductMeta::~ZYQ410ProductMeta() = default;

// Each call parses one sample into the same _product, replacing what the previous call read, so
// ConvertToAssemble must run before the next Parse.
bool ZYQ410ProductMeta::Parse(const uint8_t* data, int size) { return parseSample(*_product, data, size); }

// Accumulates into out across calls. Clip and stream metadata come from the first sample that
// holds them and are never overwritten, while each call appends exactly one frame record. Returns
// 0 on every path.
int ZYQ410ProductMeta::ConvertToAssemble(ProductMeta& out) {
    const zyq410::ProductMeta& p = *_product;

    if (p.has_clip_meta() && !out.has_clip_meta()) {
        const zyq410::ClipMeta& s = p.clip_meta();
        ClipMeta* d = out.mutable_clip_meta();
        carryClipMeta(s, d);
        // Only this model's clip metadata carries f_number.
        CARRY(s, f_number, d, f_number);
    }

    // This model's stream fields are copied flat into the container's stream record, whereas the
    // other model nests its color mode inside a camera stream part.
    if (p.has_stream_meta() && !out.has_stream_meta()) {
        const zyq410::StreamMeta& s = p.stream_meta();
        StreamMeta* d = out.mutable_stream_meta();
        CARRY(s, stream_meta_header, d, stream_meta_header);
        CARRY(s, video_stream_meta, d, video_stream_meta);
        CARRY(s, color_mode, d, color_mode);
        CARRY(s, fov_type, d, fov_type);
        CARRY(s, pano_dewarp_params, d, pano_dewarp_params);
        CARRY(s, extri_lens_mode, d, extri_lens_mode);
    }

    // The frame record is appended before the presence check, so a sample without frame metadata
    // still adds an empty entry, and frame positions stay one per call.
    FrameMeta* f = out.add_frame_meta();
    if (!p.has_frame_meta()) return 0;
    const zyq410::FrameMeta& pf = p.frame_meta();
    CARRY(pf, frame_meta_header, f, frame_meta_header);

    if (pf.has_camera_frame_meta()) {
        const zyq410::FrameMetaOfCamera& s = pf.camera_frame_meta();
        FrameMetaOfCamera* d = f->mutable_camera_frame_meta();
        carryCameraFrameMeta(s, d);
        CARRY(s, current_underwater_confidence, d, current_underwater_confidence);
        CARRY(s, camera_attitude, d, camera_attitude);
        CARRY(s, camera_acc, d, camera_acc);
        CARRY(s, sharpness, d, sharpness);
        CARRY(s, denoising, d, denoising);
        CARRY(s, track_ret, d, track_ret);
        CARRY(s, aec_ae, d, aec_ae);
        CARRY(s, equivalent_focal_length, d, equivalent_focal_length);
    }
    if (pf.has_imu_frame_meta()) {
        const zyq410::FrameMetaOfIMU& s = pf.imu_frame_meta();
        FrameMetaOfIMU* d = f->mutable_imu_frame_meta();
        carryImuFrameMeta(s, d);
    }
    // The gimbal and e-bike parts are created in the container only when the sample has them.
    if (pf.has_gimbal_frame_meta()) {
        const zyq410::FrameMetaOfGimbal& s = pf.gimbal_frame_meta();
        FrameMetaOfGimbal* d = f->mutable_gimbal_frame_meta();
        CARRY(s, gimbal_dev_header, d, gimbal_dev_header);
        CARRY(s, gps_basic, d, gps_basic);
        CARRY(s, velocity, d, velocity);
    }
    if (pf.has_ebike_frame_meta()) {
        const zyq410::FrameMetaOfEbike& s = pf.ebike_frame_meta();
        FrameMetaOfEbike* d = f->mutable_ebike_frame_meta();
        CARRY(s, ebike_dev_header, d, ebike_dev_header);
        CARRY(s, ebike_gps, d, ebike_gps);
        CARRY(s, ebike_acc, d, ebike_acc);
        CARRY(s, tilt_angle, d, tilt_angle);
        CARRY(s, motor_power, d, motor_power);
        CARRY(s, pedaling_power, d, pedaling_power);
        CARRY(s, cadence, d, cadence);
        CARRY(s, motor_torque, d, motor_torque);
        CARRY(s, pedaling_torque, d, pedaling_torque);
        CARRY(s, slope, d, slope);
        CARRY(s, mileage, d, mileage);
        CARRY(s, speed, d, speed);
        CARRY(s, heart_rate, d, heart_rate);
        CARRY(s, pressure, d, pressure);
        CARRY(s, calories, d, calories);
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// "DEV EDIVODAZIDO"

VMX270ProductMeta::VMX270ProductMeta() : _product(std::make_shared<vmx270::ProductMeta>()) {}
VMX270ProductMeta::~VMX270ProductMeta() = default;

bool VMX270ProductMeta::Parse(const uint8_t* data, int size) { return parseSample(*_product, data, size); }

// Follows the same flow as the "ZORV 360" conversion: clip and stream metadata from the first
// sample that holds them, one appended frame record per call, and 0 on every path.
int VMX270ProductMeta::ConvertToAssemble(ProductMeta& out) {
    const vmx270::ProductMeta& p = *_product;

    if (p.has_clip_meta() && !out.has_clip_meta()) {
        const vmx270::ClipMeta& s = p.clip_meta();
        ClipMeta* d = out.mutable_clip_meta();
        carryClipMeta(s, d);
    }

    if (p.has_stream_meta() && !out.has_stream_meta()) {
        const vmx270::StreamMeta& s = p.stream_meta();
        StreamMeta* d = out.mutable_stream_meta();
        CARRY(s, stream_meta_header, d, stream_meta_header);
        // The camera stream part is built field by field, like its parent, so only the six listed
        // fields reach the container.
        if (s.has_camera_stream_meta()) {
            const vmx270::StreamMetaOfCamera& sc = s.camera_stream_meta();
            StreamMetaOfCamera* dc = d->mutable_camera_stream_meta();
            CARRY(sc, device_header, dc, device_header);
            CARRY(sc, device_version, dc, device_version);
            CARRY(sc, device_sn, dc, device_sn);
            CARRY(sc, color_mode, dc, color_mode);
            CARRY(sc, sharpness, dc, sharpness);
            CARRY(sc, denoise, dc, denoise);
        }
        CARRY(s, video_stream_meta, d, video_stream_meta);
        CARRY(s, fov_type, d, fov_type);
        CARRY(s, pano_dewarp_params, d, pano_dewarp_params);
    }

    // Appended before the check, as in the other model, so that each call adds exactly one frame
    // record.
    FrameMeta* f = out.add_frame_meta();
    if (!p.has_frame_meta()) return 0;
    const vmx270::FrameMeta& pf = p.frame_meta();
    CARRY(pf, frame_meta_header, f, frame_meta_header);

    if (pf.has_camera_frame_meta()) {
        const vmx270::FrameMetaOfCamera& s = pf.camera_frame_meta();
        FrameMetaOfCamera* d = f->mutable_camera_frame_meta();
        carryCameraFrameMeta(s, d);
        // This model carries f_number and digital_focal_length in each frame's camera record,
        // whereas the "ZORV 360" carries f_number in its clip metadata.
        CARRY(s, exposure_value, d, exposure_value);
        CARRY(s, color_temp_atmosphere, d, color_temp_atmosphere);
        CARRY(s, focal_length, d, focal_length);
        CARRY(s, absolute_altitude, d, absolute_altitude);
        CARRY(s, sensor_active_size, d, sensor_active_size);
        CARRY(s, f_number, d, f_number);
        CARRY(s, digital_focal_length, d, digital_focal_length);
        CARRY(s, sensor_shift_param, d, sensor_shift_param);
        CARRY(s, fancy_mode, d, fancy_mode);
        CARRY(s, liveview_hfov, d, liveview_hfov);
    }
    if (pf.has_imu_frame_meta()) {
        const vmx270::FrameMetaOfIMU& s = pf.imu_frame_meta();
        FrameMetaOfIMU* d = f->mutable_imu_frame_meta();
        carryImuFrameMeta(s, d);
    }
    // The drone part takes the place of the other model's gimbal and e-bike parts and is copied
    // only when present.
    if (pf.has_drone_frame_meta()) {
        const vmx270::FrameMetaOfDrone& s = pf.drone_frame_meta();
        FrameMetaOfDrone* d = f->mutable_drone_frame_meta();
        CARRY(s, drone_dev_header, d, drone_dev_header);
        CARRY(s, velocity, d, velocity);
        CARRY(s, attitude, d, attitude);
        CARRY(s, gps, d, gps);
        CARRY(s, relative_altitude, d, relative_altitude);
        CARRY(s, battery, d, battery);
        CARRY(s, rc_mode, d, rc_mode);
        CARRY(s, barr_dist, d, barr_dist);
        CARRY(s, fai_degree, d, fai_degree);
        CARRY(s, fcm_data, d, fcm_data);
        CARRY(s, gimbal_angle_deviation, d, gimbal_angle_deviation);
        CARRY(s, filming_target_position, d, filming_target_position);
    }
    return 0;
}

}  // namespace assemble
