// Byte-exact wire cases of the schemas. Every input is written by hand from the field numbers
// and wire types; the test parses it into the registered type, checks that nothing went to the
// unknown fields (so number and wire type matched a declared field), that the values read back
// under the declared names (text form), and that serialising gives the expected canonical bytes.
#include <gtest/gtest.h>

#include "GlenvoMediaMetadata.pb.h"
#include "assemble.pb.h"
#include "proto/metadata.pb.h"
#include "qpxn_library.pb.h"
#include "qpxn_tolva2_vmx270.pb.h"
#include "qpxn_zyq410.pb.h"
#include "wire_util.h"

#include <google/protobuf/text_format.h>

#include <cmath>

using namespace schema_test;

namespace {

// One hand-written wire case: the parameterised test parses `in` into the message named by `type`,
// compares its text form with `text`, and checks that serialising reproduces `out`, or `in` again
// when `out` is null.
struct WireCase {
    const char* type;  // full name in the pool
    const char* in;    // hand-written bytes
    // A non-null value marks a case whose input is valid but not canonical. Examples are unpacked
    // repeated scalars that are rewritten packed, a bool varint of 2 that is rewritten as 1, and a
    // duplicate singular field where only the last value is kept.
    const char* out;   // canonical bytes after a round trip; nullptr: same as `in`
    // The text must match what `shortText` produces, so the form is single-line and has no
    // trailing space.
    const char* text;  // the parsed message in short text form
};

// Prints a message on one line so that a whole expected value fits in a single string literal.
std::string shortText(const google::protobuf::Message& m) {
    google::protobuf::TextFormat::Printer p;
    // Single-line mode separates fields with spaces and leaves one trailing space, which the loop
    // below strips.
    p.SetSingleLineMode(true);
    std::string s;
    p.PrintToString(m, &s);
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

// Nine 0xFF bytes followed by the " 01" written after the macro form a ten-byte varint of -1. A
// negative int32 or int64 is sign-extended to 64 bits on the wire, so for example "10 " FF9 " 01"
// reads back as `stream_type: -1`.
#define FF9 "FF FF FF FF FF FF FF FF FF"

// Each tag byte is (field number << 3) | wire type. For example, 0x52 is field 10 with wire type 2
// (length-delimited), so "52 01 58" is a one-byte string 'X'. Numbers of 16 or more take two-byte
// tags such as "85 01". Values outside an enum's declared numbers, such as `stream_type: 5` or
// `rc_mode: 5`, still parse and print as numbers. The rows for `EbikeCadence` and
// `ObjGroup2DBoxWithDistance` show unsigned fields: the ten-byte -1 is rewritten as the five-byte
// 4294967295.
const WireCase kCases[] = {
    // clip, stream, frame and device headers
    {"ClipMetaHeader", "52 01 58", nullptr, R"(product_name: "X")"},
    {"ClipMetaHeader", "38 2A", nullptr, "meta_encryption_type: 42"},
    {"VideoStreamMeta", "1D 00 00 F0 41", nullptr, "framerate: 30"},
    {"StreamMetaHeader", "10 " FF9 " 01", nullptr, "stream_type: -1"},
    {"StreamMetaHeader", "10 05", nullptr, "stream_type: 5"},
    {"FrameMetaHeader", "10 E8 07 20 01 28 01 30 2A", nullptr,
     "frame_timestamp: 1000 check_code_enable: true check_code_type: CHECK_CODE_TYPE_CRC32 check_code: 42"},
    {"MetaHeaderOfDevice", "2D 00 00 C0 7F 30 07", nullptr, "device_frequency: nan device_timestamp: 7"},
    {"DeviceSN", "0A 03 41 42 43", nullptr, R"(device_sn: "ABC")"},
    // image geometry and colour
    {"FOVType", "08 07", nullptr, "fov_type: 7"},
    {"ImageArea", "0A 04 01 02 AC 02", nullptr, "active_image_area: 1 active_image_area: 2 active_image_area: 300"},
    {"ImageArea", "08 01 08 02 08 AC 02", "0A 04 01 02 AC 02",
     "active_image_area: 1 active_image_area: 2 active_image_area: 300"},
    {"ProjectFps", "0D 00 00 C0 7F", nullptr, "project_fps: nan"},
    {"ColorSpace", "08 01", nullptr, "color_space: COLOR_SPACE_TYPE_ZEMBRIX"},
    {"ColorMatrix", "0A 00 0A 0A 0A 08 00 00 80 3F 00 00 00 40", nullptr,
     "color_matrix_box { } color_matrix_box { color_matrix: 1 color_matrix: 2 }"},
    {"ColorMatrixBox", "0D 00 00 80 3F 0D 00 00 00 40", "0A 08 00 00 80 3F 00 00 00 40",
     "color_matrix: 1 color_matrix: 2"},
    {"OpGroup", "12 00 0A 02 08 01 12 00", "0A 02 08 01 12 00 12 00",
     "op_group1 { type: OP_TYPE_WARP_FISHEYE } op_group2 { } op_group2 { }"},
    {"CalibrationIlluminant", "0A 0A " FF9 " 01", nullptr, "calibration_illuminant: -1"},
    {"NoiseProfile", "0A 10 00 00 00 00 00 00 F0 3F 00 00 00 00 00 00 00 40", nullptr,
     "noise_profile: 1 noise_profile: 2"},
    {"LookUpTable3DFile", "12 03 00 FF C0", nullptr, R"(lut3d_file_data: "\000\377\300")"},
    // exposure, lens, white balance
    {"ExposureTime", "0A 02 01 78", nullptr, "exposure_time: 1 exposure_time: 120"},
    {"ExposureTime", "08 01 08 78", "0A 02 01 78", "exposure_time: 1 exposure_time: 120"},
    {"ExposureTime", "0A 01 01 08 78", "0A 02 01 78", "exposure_time: 1 exposure_time: 120"},
    {"FocalLength", "0A 0A " FF9 " 01", nullptr, "focal_length: -1"},
    {"ISO", "0D 00 00 C0 7F", nullptr, "iso: nan"},
    {"NDFilter", "08 01", nullptr, "nd_filter_enable: true"},
    {"Orientation", "08 07", nullptr, "orientation: 7"},
    {"TimeCode", "08 01 12 02 30 31 18 05", nullptr,
     R"(timecode_run_mode: TIMECODE_RUN_MODE_RECORD timecode: "01" sub_second_frame_count: 5)"},
    // attitude, motion, position
    {"Quaternion", "0D 00 00 80 3F 1D 00 00 00 BF", nullptr, "quaternion_w: 1 quaternion_y: -0.5"},
    {"EulerAngle", "08 FB FF FF FF FF FF FF FF FF 01 18 84 07", nullptr, "pitch_decidegree: -5 yaw_decidegree: 900"},
    {"GimbalModeFollowSubStatus", "08 02", "08 01", "pan_follow: true"},
    {"GimbalMode", "08 07", nullptr, "gimbal_mode: 7"},
    {"GpsBasic", "0A 00", nullptr, "gps_coordinates { }"},
    {"GpsBasic", "0A 09 11 00 00 00 00 00 00 F0 3F 18 02 32 00", nullptr,
     "gps_coordinates { latitude: 1 } gps_status: GPS_RTK gps_time { }"},
    {"Gyroscope", "08 01 15 00 00 80 3F", nullptr, "msg_timestamp: 1 gyroscope_x: 1"},
    // laser and infrared
    {"LaserRawData", "0A 03 01 AC 02", nullptr, "distance: 1 distance: 300"},
    {"LaserRawData", "08 05 08 06 0A 02 07 08", "0A 04 05 06 07 08", "distance: 5 distance: 6 distance: 7 distance: 8"},
    {"InfraredIsotherm", "18 " FF9 " 01", nullptr, "infrared_isotherm_low_threshold: -1"},
    {"InfraredSceneMode", "18 FA 01", nullptr, "infrared_contrast_percent: 250"},
    {"InfraredPseudoColor", "08 0C", nullptr, "infrared_pseudo_color: 12"},
    // sensor timing and IMU attitude
    {"SensorShiftParam", "12 04 01 02 03 04", nullptr,
     "sensor_shift_arr_with_roll: 1 sensor_shift_arr_with_roll: 2 sensor_shift_arr_with_roll: 3 "
     "sensor_shift_arr_with_roll: 4"},
    {"SensorShiftParam", "10 01 10 02 10 03 10 04", "12 04 01 02 03 04",
     "sensor_shift_arr_with_roll: 1 sensor_shift_arr_with_roll: 2 sensor_shift_arr_with_roll: 3 "
     "sensor_shift_arr_with_roll: 4"},
    {"SensorShiftParam", "28 03", nullptr, "sensor_shift_ctrl_type: 3"},
    {"DeviceAttitude", "08 05 1A 05 0D 00 00 80 3F 1A 00 25 00 00 80 3F", nullptr,
     "timestamp: 5 attitude { quaternion_w: 1 } attitude { } offset: 1"},
    {"DeviceMultiAttitude", "12 02 08 07", nullptr, "prev_frame { timestamp: 7 }"},
    {"ITDValue", "08 " FF9 " 01", nullptr, "ITD_value: -1"},
    {"LROValue", "08 91 21", nullptr, "LRO_value: 4241"},
    {"SensorFrameReadOutTime", "08 80 80 80 80 80 20", nullptr, "readout_time: 1099511627776"},
    {"ImuVsyncPos", "08 04", nullptr, "vsync_pos: 4"},
    {"SensorRes", "08 80 1E 10 80 1E", nullptr, "sensor_width: 3840 sensor_height: 3840"},
    {"SensorReadDirection", "08 07", nullptr, "direction: LEFT_BOTTOM"},
    // camera state and subject tracking
    {"LensDistortionCoefficients", "0A 08 00 00 80 3F 00 00 00 BF", nullptr, "coeffients: 1 coeffients: -0.5"},
    {"LensDistortionCoefficients", "0D 00 00 80 3F 0D 00 00 00 BF", "0A 08 00 00 80 3F 00 00 00 BF",
     "coeffients: 1 coeffients: -0.5"},
    {"UavToTargetPos", "38 01", nullptr, "is_target_coord_valid: true"},
    {"UavToTargetPos", "12 04 00 00 80 3F", nullptr, "drone_coord_navi: 1"},
    {"UavToTargetPos", "28 02", nullptr, "target_type: TARGET_TYPE_CAR"},
    {"UavToTargetPos", "1A 00 32 00", nullptr, "q_drone2navi { } q_target2navi { }"},
    {"UavToTargetPos", "08 80 80 80 80 80 20", nullptr, "time_stamp_us: 1099511627776"},
    {"EisStatus", "08 07", nullptr, "status: EIS_OFF_WITH_CROP"},
    {"FaiDegree", "08 A6 FF FF FF FF FF FF FF FF 01", nullptr, "fai_g_deg: -90"},
    {"FancyMode", "10 05 18 02", nullptr, "fancy_mode_type: FANCY_MODE_TURN_OVER_BACK fancy_mode_act_cnt: 2"},
    {"LiveViewHfov", "25 00 00 80 3F", nullptr, "lv_frame_ratio: 1"},
    // lens calibration
    {"DewarpParams", "0D 00 00 80 3F 85 01 00 00 80 3F", nullptr, "fx: 1 k6: 1"},
    {"DewarpParams", "A2 01 08 6F 12 83 3A 6F 12 03 BB", nullptr, "p: 0.001 p: -0.002"},
    {"DewarpParams", "A5 01 6F 12 83 3A A5 01 6F 12 03 BB", "A2 01 08 6F 12 83 3A 6F 12 03 BB", "p: 0.001 p: -0.002"},
    {"DewarpParams", "C5 01 00 00 00 41 CD 01 00 00 1A 42 D2 01 05 0D 00 00 80 3F E2 01 00", nullptr,
     "lens_model: 8 temperature: 38.5 cam_imu_extri_q { quaternion_w: 1 } cam_extri_q { }"},
    {"PanoDewarpParams", "92 01 00", nullptr, "native_refine_far_11_master { }"},
    {"PanoDewarpParams", "0A 00 8A 01 00", nullptr, "native_refine_slave { } native_refine_far_11_slave { }"},
    {"ExtriLensMode", "08 07", nullptr, "mode: 7"},
    // drone flight values
    {"Battery_Info", "0D 64 00 00 00", nullptr, "battery_percent: 100"},
    {"Barrier_Distance", "08 01 15 FB FF FF FF", nullptr, "below_tof_state: TOF_STATE_REFLECTED below_dist_cm: -5"},
    {"Barometer", "10 " FF9 " 01 18 F5 07", nullptr, "altitude_dm: -1 atmospheric_hpa: 1013"},
    {"Barometer", "08 02", "08 01", "is_in_water: true"},
    {"FCMData", "09 01 00 00 00 00 00 00 00", nullptr, "timestamp: 1"},
    {"FCMData", "85 01 00 00 00 3F", nullptr, "score: 0.5"},
    {"RC_Mode", "08 05", nullptr, "rc_mode: 5"},
    {"RC_Mode", "08 0C", nullptr, "rc_mode: CAM_COMMAND_MODE_TRIPOD"},
    {"EquivalentFocalLength", "0A 02 18 23", nullptr, "equivalent_focal_length: 24 equivalent_focal_length: 35"},
    {"EquivalentFocalLength", "08 18 08 23", "0A 02 18 23", "equivalent_focal_length: 24 equivalent_focal_length: 35"},
    // exposure control and AI tracking
    {"AecAe", "35 00 00 80 3F", nullptr, "adrc_gain: 1"},
    {"AecAe", "40 01", nullptr, "ae_mode: AE_MODE_ON"},
    {"AecAe", "40 " FF9 " 01", nullptr, "ae_mode: -1"},
    {"TrackResultBox", "0A 00", nullptr, "vertex_top_left { }"},
    {"ObjGroup2DBoxWithDistance", "25 01 00 00 00", nullptr, "cx: 1"},
    {"ObjGroup2DBoxWithDistance", "25 FF FF FF FF", nullptr, "cx: 4294967295"},
    {"AIMOTData", "0D 02 00 00 00 12 01 6D 32 02 18 01 32 00", nullptr,
     R"(third_party_model: 2 model_name: "m" ai_mot_obj_data { obj_state: AI_MOT_OBJ_STATE_TRACKED } ai_mot_obj_data { })"},
    // e-bike, fitness, export
    {"EbikeMotorPower", "08 AC 02", nullptr, "power: 300"},
    {"EbikeSpeed", "0D 00 00 C0 7F", nullptr, "speed: nan"},
    {"EbikeGps", "0A 00", nullptr, "gps_basic { }"},
    {"EbikeAcc", "0A 05 15 00 00 80 3F", nullptr, "ebike_acc { accelerometer_x: 1 }"},
    {"YltmEnable", "08 02", nullptr, "enable: 2"},
    {"AnyAspectRatioExport", "08 01 10 01", nullptr, "support: 1 has_black_corner: 1"},
    {"AnyAspectRatioExport", "10 01", nullptr, "has_black_corner: 1"},
    {"EbikeCadence", "08 " FF9 " 01", "08 FF FF FF FF 0F", "cadence: 4294967295"},
    // containers and product schemas: renumbered fields, two-byte tags
    {"assemble.ClipMeta", "72 00 7A 00", nullptr, "f_number { } sensor_res { }"},
    {"assemble.FrameMetaOfCamera", "2A 00 82 01 00 CA 01 00 D2 01 00 DA 01 00", nullptr,
     "f_number { } sensor_active_size { } track_ret { } aec_ae { } liveview_hfov { }"},
    {"assemble.FrameMetaOfIMU", "12 00 22 00", nullptr,
     "IMU_attitude_after_fusion { } IMU_multi_attitude_after_fusion { }"},
    {"assemble.ProductMeta", "1A 00 1A 02 0A 00", nullptr, "frame_meta { } frame_meta { frame_meta_header { } }"},
    {"zyq410.ClipMeta", "72 04 08 01 10 02 7A 00", nullptr,
     "sensor_res { sensor_width: 1 sensor_height: 2 } f_number { }"},
    {"zyq410.FrameMetaOfCamera", "72 00 7A 00 82 01 00 8A 01 00", nullptr,
     "track_ret { } aec_ae { } sensor_temperature { } equivalent_focal_length { }"},
    {"zyq410.ProductMeta", "1A 02 0A 00 1A 02 12 00", "1A 04 0A 00 12 00",
     "frame_meta { frame_meta_header { } camera_frame_meta { } }"},
    {"vmx270.ClipMeta", "32 00 3A 00 62 00", nullptr, "digital_focal_length { } eis_status { } sensor_res { }"},
    {"vmx270.FrameMetaOfCamera", "72 00 82 01 00 8A 01 00 92 01 00", nullptr,
     "f_number { } sensor_shift_param { } fancy_mode { } liveview_hfov { }"},
    {"vmx270.FrameMetaOfDrone", "32 00 52 00", nullptr, "battery { } fcm_data { }"},
    // analysis record (explicit presence) and editing metadata
    {"metadata.ProductMeta", "12 00", nullptr, R"(device: "")"},
    {"metadata.FrameMetaOfDrone", "0A 00", nullptr, "velocity { }"},
    {"metadata.Velocity", "0D 00 00 00 00", nullptr, "velocity_x: 0"},
    {"metadata.EulerAngle", "08 " FF9 " 01", nullptr, "pitch_decidegree: -1"},
    {"metadata.FrameMeta", "18 00", nullptr, "timestamp: 0"},
    {"cam.playbackcore.MediaMetadataInformation", "1A 00", nullptr, "commonInfo { }"},
    {"cam.playbackcore.MediaCommonMetadataInformation", "29 00 00 00 00 00 00 F0 3F 60 07", nullptr,
     "timestamp: 1 templateStyle: 7"},
    {"cam.playbackcore.MediaTemplateSegmentInfos", "12 00 12 02 08 01 12 00", nullptr,
     "segmentInfos { } segmentInfos { storyElement: ARollSubject } segmentInfos { }"},
};

// GoogleTest calls this to name a failing parameter. It shows the type and the input bytes instead
// of a raw byte dump of the struct.
void PrintTo(const WireCase& c, std::ostream* os) { *os << c.type << " [" << c.in << "]"; }

class WireBytes : public ::testing::TestWithParam<WireCase> {};

// Every row of `kCases` runs through the same four checks: clean parse, no unknown records,
// expected text and canonical bytes.
TEST_P(WireBytes, ParsesIntoDeclaredFieldsAndWritesCanonicalBytes) {
    const WireCase& c = GetParam();
    // The type is looked up by its full name, so names like "assemble.ClipMeta" select the
    // package-qualified schemas. A name that yields no message fails the assertion below, and the
    // rest of the case is skipped.
    auto m = newMessage(c.type);
    ASSERT_TRUE(m) << c.type;
    // `ParseFromString` returns false for malformed bytes, such as a truncated varint or a length
    // running past the end.
    ASSERT_TRUE(m->ParseFromString(unhex(c.in))) << c.type << " " << c.in;
    // An empty result means every record matched a declared field number and wire type. A wrong
    // number or wire type would have been kept as an unknown field instead.
    EXPECT_EQ(unknownFieldPath(*m), "") << c.type << " " << c.in;
    EXPECT_EQ(shortText(*m), c.text) << c.type << " " << c.in;
    // Both sides go through the same hex form, so the case strings may use any spacing and a
    // mismatch is reported as readable bytes.
    EXPECT_EQ(hex(m->SerializeAsString()), hex(unhex(c.out ? c.out : c.in))) << c.type << " " << c.in;
    // The computed size must agree with the canonical byte count; it is checked independently of
    // the serialised string.
    EXPECT_EQ(m->ByteSizeLong(), unhex(c.out ? c.out : c.in).size());
}

// `ValuesIn` creates one test instance per row of `kCases`, so a failing row does not hide the
// rows after it.
INSTANTIATE_TEST_SUITE_P(Schemas, WireBytes, ::testing::ValuesIn(kCases));

// The same bytes from the other side: messages built through the generated accessors.
TEST(WireBytesBuilt, AccessorsWriteTheDocumentedBytes) {
    // This test builds messages through setters and checks the bytes the parse cases expect,
    // confirming that the accessors map to the same field numbers.
    ClipMetaHeader header;
    header.set_product_name("X");
    EXPECT_EQ(hex(header.SerializeAsString()), "52 01 58");

    ExposureTime exposure;
    exposure.add_exposure_time(1);
    exposure.add_exposure_time(120);
    EXPECT_EQ(hex(exposure.SerializeAsString()), "0A 02 01 78");

    // `k6` is a float at field 16, so its tag (16<<3)|5 = 133 is written as the varint "85 01".
    // Calling `mutable_cam_extri_q` alone makes the sub-message present, and it is written as tag
    // "E2 01" (field 28) with length 0.
    DewarpParams lens;
    lens.set_k6(1.f);
    lens.mutable_cam_extri_q();
    EXPECT_EQ(hex(lens.SerializeAsString()), "85 01 00 00 80 3F E2 01 00");

    assemble::ClipMeta clip;
    // The `ITD_value` wrapper sits at field 12 (0x62). Its length 0x0B = 11 is one tag byte plus
    // the ten-byte varint of -1. Fields are written in number order, so `sensor_res` at field 15
    // (0x7A) comes after it.
    clip.mutable_itd_value()->set_itd_value(-1);
    clip.mutable_sensor_res()->set_sensor_width(1);
    EXPECT_EQ(hex(clip.SerializeAsString()), "62 0B 08 " FF9 " 01 7A 02 08 01");

    // In this schema `sensor_res` is field 14 (0x72) and `f_number` is field 15, unlike the
    // container above. Inside `f_number` the repeated value is packed as "0A 01 02".
    zyq410::ClipMeta zclip;
    zclip.mutable_sensor_res()->set_sensor_width(1);
    zclip.mutable_f_number()->add_f_number(2);
    EXPECT_EQ(hex(zclip.SerializeAsString()), "72 02 08 01 7A 03 0A 01 02");

    // The analysis record uses explicit presence, so a false flag that has been set is still
    // written as "10 00". A field without presence would write nothing for false.
    metadata::RelativeAltitude alt;
    alt.set_is_relative_altitude_valid(false);
    EXPECT_EQ(hex(alt.SerializeAsString()), "10 00");
}

// NaN compares unequal to itself, so the checks use `std::isnan` rather than `EXPECT_EQ`.
TEST(WireBytesBuilt, NanIsWrittenAndReadBackAndMergedOver) {
    MetaHeaderOfDevice a, b;
    a.set_device_frequency(std::nanf(""));
    b.set_device_frequency(50.f);
    MetaHeaderOfDevice back;
    // The NaN bit pattern is written as four fixed32 bytes and must survive the parse.
    ASSERT_TRUE(back.ParseFromString(a.SerializeAsString()));
    EXPECT_TRUE(std::isnan(back.device_frequency()));
    // Merging must copy the NaN from `a` over the 50 already in `b`, because the test expects a
    // NaN value not to be treated as unset.
    b.MergeFrom(a);
    EXPECT_TRUE(std::isnan(b.device_frequency()));
}

// `IsValid` accepts only declared enum numbers, while parsing keeps undeclared ones. For example,
// `rc_mode: 5` and `fov_type: 7` parse in `kCases`, yet `IsValid` rejects them here.
TEST(EnumValidity, DeclaredNumbersOnly) {
    // The range -1..16 covers one number below zero and some above the declared values. Each
    // number is expected valid exactly when it is one of the six listed.
    for (int n = -1; n <= 16; ++n) {
        bool rc = n == 0 || n == 3 || n == 7 || n == 8 || n == 12 || n == 15;
        // The number 12 is valid here, and a parse case prints it by its name
        // `CAM_COMMAND_MODE_TRIPOD`.
        EXPECT_EQ(RC_Mode_Rc_Mode_Enum_IsValid(n), rc) << n;
    }
    EXPECT_FALSE(StreamMetaHeader_StreamType_IsValid(-1));
    EXPECT_FALSE(StreamMetaHeader_StreamType_IsValid(5));
    EXPECT_TRUE(FOVType_FOVTypeType_IsValid(4));
    EXPECT_FALSE(FOVType_FOVTypeType_IsValid(7));
    EXPECT_TRUE(OpBox_OpType_IsValid(10));
    EXPECT_FALSE(OpBox_OpType_IsValid(11));
    EXPECT_TRUE(ColorMode_ColorModeType_IsValid(21));
    EXPECT_FALSE(ColorMode_ColorModeType_IsValid(22));
    EXPECT_FALSE(ExtriLensMode_ExtriLensModeType_IsValid(7));
    EXPECT_FALSE(AeMode_IsValid(5));
    EXPECT_TRUE(cam::playbackcore::ScenesType_IsValid(8));
    EXPECT_FALSE(cam::playbackcore::ScenesType_IsValid(9));
    EXPECT_TRUE(cam::playbackcore::SubScenesType_IsValid(0));
    EXPECT_FALSE(cam::playbackcore::SubScenesType_IsValid(1));
    EXPECT_FALSE(cam::playbackcore::TemplateCategory_IsValid(7));

    // Names of the stabilization status, as the export prints them.
    const auto* eis = EisStatus_EisStatusType_descriptor();
    // The position in this array equals the enum number, so `names[n]` is the expected name for
    // value n.
    const char* names[] = {"EIS_OFF",      "EIS_GRAVLOCK",  "EIS_VANTLEVEL", "EIS_TORVEX",
                           "EIS_TRADEOFF", "EIS_VANTPOISE", "EIS_NOXHALO",   "EIS_OFF_WITH_CROP"};
    // Numbers 0 to 7 must each map to the name at the same position, so a renamed or renumbered
    // value fails here.
    for (int n = 0; n < 8; ++n) EXPECT_EQ(eis->FindValueByNumber(n)->name(), names[n]);
    // No value may exist beyond the eighth.
    EXPECT_EQ(eis->FindValueByNumber(8), nullptr);
}

}  // namespace
