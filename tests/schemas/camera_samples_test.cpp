// One realistic metadata sample per camera model, written by hand from the field numbers
// (test_samples.h), parsed with the generated product classes. Every value that the metadata
// reader takes must land in its field, renumbered ones included, nothing may fall into the
// unknown fields, and serialising the parsed sample must give back the very same bytes.
#include <gtest/gtest.h>

#include "qpxn_library.pb.h"
#include "qpxn_tolva2_vmx270.pb.h"
#include "qpxn_zyq410.pb.h"
#include "test_samples.h"
#include "wire_util.h"

using namespace schema_test;
using namespace pano_samples;

namespace {

void expectQuat(const Quaternion& q, const Quat& want) {
    EXPECT_EQ(q.quaternion_w(), want[0]);
    EXPECT_EQ(q.quaternion_x(), want[1]);
    EXPECT_EQ(q.quaternion_y(), want[2]);
    EXPECT_EQ(q.quaternion_z(), want[3]);
}

void expectLens(const DewarpParams& d, const LensCalibration& c) {
    EXPECT_EQ(d.fx(), c.fx);
    EXPECT_EQ(d.fy(), c.fy);
    EXPECT_EQ(d.cx(), c.cx);
    EXPECT_EQ(d.cy(), c.cy);
    // The nine coefficients are gathered into an array so that one loop can check them all, and a
    // failure can still name the coefficient it belongs to.
    const float k[9] = {d.k1(), d.k2(), d.k3(), d.k4(), d.k5(), d.k6(), d.k7(), d.k8(), d.k9()};
    // The streamed label turns the zero-based index into the field's own number, so i = 0 reports
    // as k1 and i = 8 as k9.
    for (int i = 0; i < 9; ++i) EXPECT_EQ(k[i], c.k[i]) << "k" << i + 1;
    EXPECT_EQ(d.xi(), c.xi);
    EXPECT_EQ(d.width(), c.width);
    EXPECT_EQ(d.height(), c.height);
    EXPECT_EQ(d.yaw(), c.yaw);
    EXPECT_EQ(d.pitch(), c.pitch);
    EXPECT_EQ(d.roll(), c.roll);
    // The size is asserted before the loop so that a shorter list stops this helper rather than
    // indexing past the end of c.p; a failed ASSERT in a void helper returns only from the helper,
    // not from the test.
    ASSERT_EQ(d.p_size(), int(c.p.size()));
    for (int i = 0; i < d.p_size(); ++i) EXPECT_EQ(d.p(i), c.p[i]);
    ASSERT_EQ(d.q_size(), int(c.q.size()));
    for (int i = 0; i < d.q_size(); ++i) EXPECT_EQ(d.q(i), c.q[i]);
    EXPECT_EQ(d.lens_model(), c.lensModel);
    EXPECT_EQ(d.temperature(), c.temperature);
    // Reading an unset submessage gives its default instance, so presence is asserted first;
    // otherwise an all-zero expected quaternion would pass without the block ever being written.
    ASSERT_TRUE(d.has_cam_imu_extri_q());
    expectQuat(d.cam_imu_extri_q(), c.camImuExtriQ);
    ASSERT_TRUE(d.has_cam_extri_q());
    expectQuat(d.cam_extri_q(), c.camExtriQ);
}

// The near and far blocks of each lens are checked against the same calibration, so the sample
// must write identical near and far blocks, while the far_11 pair has its own calibration.
void expectCalibration(const PanoDewarpParams& pano, const ClipSampleInfo& c) {
    ASSERT_TRUE(pano.has_native_refine_slave() && pano.has_native_refine_master());
    expectLens(pano.native_refine_slave(), c.slave);
    expectLens(pano.native_refine_master(), c.master);
    expectLens(pano.native_refine_far_slave(), c.slave);
    expectLens(pano.native_refine_far_master(), c.master);
    expectLens(pano.native_refine_far_11_slave(), c.slaveFar11);
    expectLens(pano.native_refine_far_11_master(), c.masterFar11);
    // The guards block must stay unset, so writing it into the sample fails this check.
    EXPECT_FALSE(pano.has_lens_guards_slave());
}

void expectHeader(const ClipMetaHeader& h, const ClipSampleInfo& c) {
    EXPECT_EQ(h.proto_file_name(), c.protoFileName);
    // The library version is a fixed literal that is checked for both products, not a value taken
    // from the clip info.
    EXPECT_EQ(h.library_proto_version(), "02.01.07");
    EXPECT_EQ(h.product_sn(), c.productSn);
    EXPECT_EQ(h.product_firmware_version(), c.firmwareVersion);
    EXPECT_EQ(h.product_name(), c.productName);
}

// Checks one attitude block: its timestamp, vsync and offset, then its quaternions one by one in
// order, after the count matches.
void expectBlock(const DeviceAttitude& d, const AttitudeBlock& b) {
    EXPECT_EQ(d.timestamp(), b.timestamp);
    EXPECT_EQ(d.vsync(), b.vsync);
    EXPECT_EQ(d.offset(), b.offset);
    ASSERT_EQ(d.attitude_size(), int(b.attitude.size()));
    for (int i = 0; i < d.attitude_size(); ++i) expectQuat(d.attitude(i), b.attitude[i]);
}

// This is a template because each product has its own IMU frame class with the same accessors; the
// fused attitude must hold all three blocks, current, previous and next, each matched to the
// frame's block of the same role.
template <class Imu>
void expectImu(const Imu& imu, const FrameSampleInfo& f) {
    ASSERT_TRUE(imu.has_imu_attitude_after_fusion());
    const DeviceMultiAttitude& multi = imu.imu_attitude_after_fusion();
    ASSERT_TRUE(multi.has_current_frame() && multi.has_prev_frame() && multi.has_next_frame());
    expectBlock(multi.current_frame(), f.current);
    expectBlock(multi.prev_frame(), f.prev);
    expectBlock(multi.next_frame(), f.next);
    ASSERT_TRUE(imu.has_imu_vsync_pos());
    EXPECT_EQ(imu.imu_vsync_pos().vsync_pos(), f.vsyncPos);
}

// This is shared by both products' camera frame classes; exposure time is a two-entry list, which
// for the typical frame is {1, 120}, i.e. 1/120 s.
template <class Camera>
void expectCommonCamera(const Camera& cam, const FrameSampleInfo& f) {
    ASSERT_TRUE(cam.has_exposure_time());
    ASSERT_EQ(cam.exposure_time().exposure_time_size(), 2);
    EXPECT_EQ(cam.exposure_time().exposure_time(0), f.exposureTime[0]);
    EXPECT_EQ(cam.exposure_time().exposure_time(1), f.exposureTime[1]);
    EXPECT_EQ(cam.iso().iso(), f.iso);
    ASSERT_TRUE(cam.has_sensor_temperature());
    EXPECT_EQ(cam.sensor_temperature().sensor_temperature(), f.sensorTemperature);
    EXPECT_EQ(cam.digital_zoom_ratio().digital_zoom_ratio(), f.digitalZoom);
    // The camera device header carries the frame's device timestamp; the gimbal and drone headers
    // are later checked against the same value.
    EXPECT_EQ(cam.camera_dev_header().device_timestamp(), f.deviceTimestampUs);
}

// The position unit must be degrees; latitude and longitude are widened from float to double, and
// that widening is exact, so the comparison stays exact as long as the sample wrote that same
// float.
void expectGps(const GpsBasic& gps, const FrameSampleInfo& f) {
    ASSERT_TRUE(gps.has_gps_coordinates());
    EXPECT_EQ(gps.gps_coordinates().position_coord_unit(), PositionCoord::UNIT_DEG);
    EXPECT_EQ(gps.gps_coordinates().latitude(), double(f.latitudeDeg));
    EXPECT_EQ(gps.gps_coordinates().longitude(), double(f.longitudeDeg));
    EXPECT_EQ(gps.gps_altitude_mm(), f.altitudeMm);
    EXPECT_EQ(gps.gps_status(), f.gpsStatus);
}

TEST(CameraSamples, Zyq410FirstSampleLandsEveryReadValue) {
    // Passing the clip info to the builder makes this a first sample carrying clip and stream
    // metadata as well as the frame.
    const ClipSampleInfo clip = typicalClip(true);
    const FrameSampleInfo frame = typicalFrame(3);
    const std::string bytes = buildZyq410Sample(frame, &clip);

    zyq410::ProductMeta s;
    ASSERT_TRUE(s.ParseFromString(bytes));
    EXPECT_EQ(unknownFieldPath(s), "");
    // Hex strings make a mismatch readable; the generated serialiser writes known fields in
    // field-number order, so the bytes match only if the hand-built sample uses that order and the
    // same encodings.
    EXPECT_EQ(hex(s.SerializeAsString()), hex(bytes));

    ASSERT_TRUE(s.has_clip_meta());
    const zyq410::ClipMeta& c = s.clip_meta();
    expectHeader(c.clip_meta_header(), clip);
    EXPECT_EQ(c.sensor_readout_time().readout_time(), clip.readoutTimeNs);
    EXPECT_EQ(c.imu_sampling_rate().imu_sampling_rate(), clip.imuRate);
    EXPECT_EQ(c.sensor_fps().sensor_frame_rate(), clip.sensorFps);
    EXPECT_EQ(c.itd_value().itd_value(), clip.itd);
    EXPECT_EQ(c.lro_value().lro_value(), clip.lroNs);
    EXPECT_EQ(c.eis_status().status(), EisStatus::EIS_GRAVLOCK);
    EXPECT_EQ(c.digital_focal_length().focal_length(), clip.digitalFocalLength);
    ASSERT_EQ(c.distortion_coefficients().coeffients_size(), int(clip.distortion.size()));
    // After the length check, only the third coefficient is compared, as a spot check that the
    // list landed in place.
    EXPECT_EQ(c.distortion_coefficients().coeffients(2), clip.distortion[2]);
    // This model numbers sensor_res 14 and f_number 15, the other way round from the container.
    EXPECT_EQ(c.sensor_res().sensor_width(), clip.sensorWidth);
    EXPECT_EQ(c.sensor_res().sensor_height(), clip.sensorHeight);
    ASSERT_EQ(c.f_number().f_number_size(), 2);
    // The first f-number entry is a fixed literal of the sample, not a value from the clip info.
    EXPECT_EQ(c.f_number().f_number(0), 20u);

    ASSERT_TRUE(s.has_stream_meta());
    const zyq410::StreamMeta& st = s.stream_meta();
    EXPECT_EQ(st.video_stream_meta().resolution_width(), clip.videoWidth);
    EXPECT_EQ(st.video_stream_meta().resolution_height(), clip.videoHeight);
    EXPECT_EQ(st.video_stream_meta().framerate(), clip.videoFps);
    EXPECT_EQ(st.fov_type().fov_type(), FOVType::FOV_TYPE_WIDE);
    EXPECT_EQ(st.color_mode().color_mode(), ColorMode::COLOR_MODE_HLG);
    ASSERT_TRUE(st.has_extri_lens_mode());
    EXPECT_EQ(st.extri_lens_mode().mode(), ExtriLensMode::EXTRI_LENS_MODE_NATIVE_REFINE);
    expectCalibration(st.pano_dewarp_params(), clip);

    ASSERT_TRUE(s.has_frame_meta());
    const zyq410::FrameMeta& fm = s.frame_meta();
    EXPECT_EQ(fm.frame_meta_header().frame_seq_num(), frame.seq);
    EXPECT_EQ(fm.frame_meta_header().frame_timestamp(), frame.timestampUs);
    const zyq410::FrameMetaOfCamera& cam = fm.camera_frame_meta();
    expectCommonCamera(cam, frame);
    ASSERT_TRUE(cam.has_aec_ae());
    EXPECT_EQ(cam.aec_ae().adrc_gain(), frame.adrcGain);
    EXPECT_EQ(cam.aec_ae().ae_mode(), AE_MODE_ON);
    ASSERT_TRUE(cam.has_track_ret());
    const TrackResultBox& box = cam.track_ret();
    // The corner pointers follow the row order of trackBox: top-left, top-right, bottom-left,
    // bottom-right; the streamed index names the corner that failed.
    const Coordinate* corners[4] = {&box.vertex_top_left(), &box.vertex_top_right(), &box.vertex_bottom_left(),
                                    &box.vertex_bottom_right()};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(corners[i]->fx(), frame.trackBox[i][0]) << i;
        EXPECT_EQ(corners[i]->fy(), frame.trackBox[i][1]) << i;
    }
    // Only presence is required for these two blocks; their values are not compared.
    EXPECT_TRUE(cam.has_equivalent_focal_length());
    EXPECT_TRUE(cam.has_camera_attitude());
    EXPECT_EQ(cam.camera_acc().accelerometer_z(), -9.8f);
    expectImu(fm.imu_frame_meta(), frame);
    ASSERT_TRUE(fm.has_gimbal_frame_meta());
    // On this model GPS sits inside the gimbal frame meta; on vmx270 it sits inside the drone
    // frame meta.
    expectGps(fm.gimbal_frame_meta().gps_basic(), frame);
    EXPECT_EQ(fm.gimbal_frame_meta().velocity().velocity_x(), frame.velocity[0]);
    EXPECT_EQ(fm.gimbal_frame_meta().velocity().velocity_z(), frame.velocity[2]);
    EXPECT_EQ(fm.gimbal_frame_meta().gimbal_dev_header().device_timestamp(), frame.deviceTimestampUs);
}

TEST(CameraSamples, Vmx270FirstSampleLandsEveryReadValue) {
    const ClipSampleInfo clip = typicalClip(false);
    const FrameSampleInfo frame = typicalFrame(7);
    // As in the zyq410 test, passing the clip info makes this a first sample; the trailing numbers
    // below give this model's field numbers for the clip fields.
    const std::string bytes = buildVmx270Sample(frame, &clip);

    vmx270::ProductMeta s;
    ASSERT_TRUE(s.ParseFromString(bytes));
    EXPECT_EQ(unknownFieldPath(s), "");
    EXPECT_EQ(hex(s.SerializeAsString()), hex(bytes));

    const vmx270::ClipMeta& c = s.clip_meta();
    expectHeader(c.clip_meta_header(), clip);
    EXPECT_EQ(c.sensor_readout_time().readout_time(), clip.readoutTimeNs);
    EXPECT_EQ(c.digital_focal_length().focal_length(), clip.digitalFocalLength);  // 6
    EXPECT_EQ(c.eis_status().status(), EisStatus::EIS_GRAVLOCK);                  // 7
    EXPECT_EQ(c.imu_sampling_rate().imu_sampling_rate(), clip.imuRate);           // 8
    EXPECT_EQ(c.sensor_fps().sensor_frame_rate(), clip.sensorFps);                // 9
    EXPECT_EQ(c.itd_value().itd_value(), clip.itd);                               // 10
    EXPECT_EQ(c.lro_value().lro_value(), clip.lroNs);                             // 11
    EXPECT_EQ(c.sensor_res().sensor_width(), clip.sensorWidth);                   // 12
    EXPECT_EQ(c.sensor_res().sensor_height(), clip.sensorHeight);

    const vmx270::StreamMeta& st = s.stream_meta();
    ASSERT_TRUE(st.has_camera_stream_meta());
    EXPECT_EQ(st.camera_stream_meta().device_sn().device_sn(), clip.deviceSn);
    // The device serial must be exactly 14 characters long, besides matching the clip info.
    EXPECT_EQ(st.camera_stream_meta().device_sn().device_sn().size(), 14u);
    EXPECT_EQ(st.camera_stream_meta().color_mode().color_mode(), ColorMode::COLOR_MODE_HLG);
    EXPECT_EQ(st.video_stream_meta().framerate(), clip.videoFps);
    EXPECT_EQ(st.video_stream_meta().resolution_width(), clip.videoWidth);
    EXPECT_EQ(st.fov_type().fov_type(), FOVType::FOV_TYPE_WIDE);
    expectCalibration(st.pano_dewarp_params(), clip);

    const vmx270::FrameMeta& fm = s.frame_meta();
    EXPECT_EQ(fm.frame_meta_header().frame_seq_num(), frame.seq);
    EXPECT_EQ(fm.frame_meta_header().frame_timestamp(), frame.timestampUs);
    const vmx270::FrameMetaOfCamera& cam = fm.camera_frame_meta();
    expectCommonCamera(cam, frame);
    EXPECT_EQ(cam.sensor_active_size().sensor_active_physical_width_um(), frame.activeWidthUm);
    EXPECT_EQ(cam.sensor_active_size().sensor_active_physical_height_um(), frame.activeHeightUm);
    ASSERT_EQ(cam.f_number().f_number_size(), 2);  // per frame on this model, field 14
    ASSERT_EQ(cam.focal_length().focal_length_size(), 2);
    // The first focal-length entry is the literal 67, and the per-frame digital focal length is
    // the literal 1.
    EXPECT_EQ(cam.focal_length().focal_length(0), 67);
    EXPECT_EQ(cam.digital_focal_length().focal_length(), 1.f);
    const SensorShiftParam& sh = cam.sensor_shift_param();
    // All four shift arrays must hold four entries before the shared loop indexes them.
    ASSERT_EQ(sh.sensor_shift_arr_size(), 4);
    ASSERT_EQ(sh.sensor_shift_arr_with_roll_size(), 4);
    ASSERT_EQ(sh.sensor_shift_arr_without_roll_size(), 4);
    ASSERT_EQ(sh.sensor_shift_arr_only_yaw_size(), 4);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(sh.sensor_shift_arr(i), frame.shift[i]);
        EXPECT_EQ(sh.sensor_shift_arr_with_roll(i), frame.shiftWithRoll[i]);
        EXPECT_EQ(sh.sensor_shift_arr_without_roll(i), frame.shiftWithoutRoll[i]);
        EXPECT_EQ(sh.sensor_shift_arr_only_yaw(i), frame.shiftOnlyYaw[i]);
    }
    EXPECT_EQ(sh.sensor_shift_ctrl_type(), frame.shiftCtrlType);
    // The four live-view values come from one array, in order: hfov, camera hfov, view site and
    // frame ratio.
    const LiveViewHfov& lv = cam.liveview_hfov();
    EXPECT_EQ(lv.lv_hfov(), frame.liveViewHfov[0]);
    EXPECT_EQ(lv.lv_hfov_camera(), frame.liveViewHfov[1]);
    EXPECT_EQ(lv.lv_view_site(), frame.liveViewHfov[2]);
    EXPECT_EQ(lv.lv_frame_ratio(), frame.liveViewHfov[3]);
    expectImu(fm.imu_frame_meta(), frame);

    ASSERT_TRUE(fm.has_drone_frame_meta());
    const vmx270::FrameMetaOfDrone& d = fm.drone_frame_meta();
    EXPECT_EQ(d.drone_dev_header().device_timestamp(), frame.deviceTimestampUs);
    EXPECT_EQ(d.velocity().velocity_x(), frame.velocity[0]);
    // The drone attitude array is ordered pitch, roll, yaw, each value in decidegrees.
    EXPECT_EQ(d.attitude().pitch_decidegree(), frame.droneAttitude[0]);
    EXPECT_EQ(d.attitude().roll_decidegree(), frame.droneAttitude[1]);
    EXPECT_EQ(d.attitude().yaw_decidegree(), frame.droneAttitude[2]);
    expectGps(d.gps(), frame);
    EXPECT_EQ(d.relative_altitude().relative_altitude_mm(), frame.relativeAltitudeMm);
    // The relative altitude must also be flagged valid, not just carry the expected value.
    EXPECT_TRUE(d.relative_altitude().is_relative_altitude_valid());
    EXPECT_EQ(d.battery().battery_percent(), frame.batteryPercent);
    EXPECT_EQ(d.rc_mode().rc_mode(), RC_Mode::CAM_COMMAND_MODE_GPS_NORMAL);
    EXPECT_EQ(d.barr_dist().below_dist_cm(), frame.belowDistCm);
    EXPECT_EQ(d.fai_degree().fai_g_deg(), frame.faiDeg);
}

// Without clip info the builders emit a later sample, which must hold no clip or stream metadata
// but still carry the frame timestamp; the two branches exist because the two ProductMeta types
// are unrelated.
TEST(CameraSamples, LaterSamplesCarryOnlyTheFrame) {
    for (bool zyq : {true, false}) {
        const FrameSampleInfo frame = typicalFrame(12);
        const std::string bytes = zyq ? buildZyq410Sample(frame) : buildVmx270Sample(frame);
        if (zyq) {
            zyq410::ProductMeta s;
            ASSERT_TRUE(s.ParseFromString(bytes));
            EXPECT_FALSE(s.has_clip_meta());
            EXPECT_FALSE(s.has_stream_meta());
            EXPECT_EQ(s.frame_meta().frame_meta_header().frame_timestamp(), frame.timestampUs);
        } else {
            vmx270::ProductMeta s;
            ASSERT_TRUE(s.ParseFromString(bytes));
            EXPECT_FALSE(s.has_clip_meta());
            EXPECT_FALSE(s.has_stream_meta());
            EXPECT_EQ(s.frame_meta().frame_meta_header().frame_timestamp(), frame.timestampUs);
        }
    }
}

// The frame-to-frame timing the stabilization relies on: monotonic stamps, prev/next blocks one
// frame apart, exposure 1/120 s.
TEST(CameraSamples, FrameSeriesIsConsistent) {
    FrameSampleInfo a = typicalFrame(0), b = typicalFrame(1);
    EXPECT_LT(a.timestampUs, b.timestampUs);
    // Frame 0's next block is frame 1's current block, and frame 1's previous block is frame 0's
    // current block, so neighbouring frames share their attitude stamps.
    EXPECT_EQ(a.next.timestamp, b.current.timestamp);
    EXPECT_EQ(b.prev.timestamp, a.current.timestamp);
    // The braced vector is wrapped in parentheses because its comma would otherwise split the
    // macro arguments.
    EXPECT_EQ(a.exposureTime, (std::vector<int32_t>{1, 120}));
}

}  // namespace
