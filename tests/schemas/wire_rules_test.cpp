// Rules the metadata road relies on beyond single values: records at the numbering gaps are
// kept and written back; a present but empty part stays present; text that is not UTF-8 fails
// a proto3 parse (and only there); the analysis record's byte moves from the library messages
// keep proto2 presence; JSON printing uses the field names as declared.
#include <gtest/gtest.h>

#include "GlenvoMediaMetadata.pb.h"
#include "assemble.pb.h"
#include "proto/metadata.pb.h"
#include "qpxn_library.pb.h"
#include "qpxn_tolva2_vmx270.pb.h"
#include "qpxn_zyq410.pb.h"
#include "test_samples.h"
#include "wire_util.h"

#include <google/protobuf/util/json_util.h>

using namespace schema_test;
using pano_samples::Wire;

namespace {

// --- unknown fields at the numbering gaps -------------------------------------------------------

struct GapCase {
    const char* type;
    const char* in;   // a known field, then a record at a gap (or with a foreign wire type)
    const char* out;  // known fields first, the retained record after them
    int unknown;      // records retained
};

const GapCase kGaps[] = {
    {"ClipMetaHeader", "20 07 52 01 58", "52 01 58 20 07", 1},                               // field 4
    {"ClipMetaHeader", "28 05 52 01 58", "52 01 58 28 05", 1},                               // product_sn as varint
    {"Accelerometer", "0D 00 00 80 3F 15 00 00 00 40", "15 00 00 00 40 0D 00 00 80 3F", 1},  // field 1
    {"assemble.ClipMeta", "32 01 00 3A 00 0A 00", "0A 00 32 01 00 3A 00", 2},                // 6 and 7
    {"zyq410.ClipMeta", "32 00 3A 00 0A 00", "0A 00 32 00 3A 00", 2},                        // 6 and 7
    {"zyq410.StreamMeta", "12 00 0A 00", "0A 00 12 00", 1},                                  // 2
    {"zyq410.FrameMetaOfCamera", "6A 00 0A 00", "0A 00 6A 00", 1},                           // 13
    {"vmx270.FrameMetaOfCamera", "9A 01 00 0A 00", "0A 00 9A 01 00", 1},                     // 19, a later revision
    {"metadata.Velocity", "20 01 0D 00 00 80 3F", "0D 00 00 80 3F 20 01", 1},                // 4
    {"cam.playbackcore.LocationCoordinate", "18 01 09 00 00 00 00 00 00 F0 3F", "09 00 00 00 00 00 00 F0 3F 18 01", 1},
};

TEST(UnknownFields, RetainedAtGapsAndWrittenAfterKnownOnes) {
    for (const GapCase& c : kGaps) {
        SCOPED_TRACE(std::string(c.type) + ": " + c.in);
        auto m = newMessage(c.type);
        ASSERT_TRUE(m);
        ASSERT_TRUE(m->ParseFromString(unhex(c.in)));
        EXPECT_EQ(m->GetReflection()->GetUnknownFields(*m).field_count(), c.unknown);
        EXPECT_EQ(hex(m->SerializeAsString()), hex(unhex(c.out)));
        // ...and survive copying and merging.
        std::unique_ptr<google::protobuf::Message> copy(m->New());
        copy->CopyFrom(*m);
        EXPECT_EQ(hex(copy->SerializeAsString()), hex(unhex(c.out)));
    }
}

TEST(UnknownFields, ClipMetaHeaderField5AsVarintLeavesSerialEmpty) {
    ClipMetaHeader h;
    ASSERT_TRUE(h.ParseFromString(unhex("28 05")));
    EXPECT_EQ(h.product_sn(), "");
}

TEST(UnknownFields, TravelInsideALibraryMessageMovedBetweenSchemas) {
    // A camera's library message with a record the library does not know keeps it when it is
    // moved as bytes into the container, as the adapters move it.
    zyq410::FrameMetaOfCamera cam;
    ASSERT_TRUE(cam.ParseFromString(unhex("82 01 07 0D 00 00 20 42 10 01")));  // temperature 40, field 2
    assemble::FrameMetaOfCamera out;
    ASSERT_TRUE(out.mutable_sensor_temperature()->ParseFromString(cam.sensor_temperature().SerializeAsString()));
    EXPECT_EQ(out.sensor_temperature().sensor_temperature(), 40.f);
    EXPECT_EQ(hex(out.SerializeAsString()), "72 07 0D 00 00 20 42 10 01");
}

// --- presence -----------------------------------------------------------------------------------

TEST(Presence, EmptySubMessagesStayPresent) {
    assemble::ProductMeta p;
    EXPECT_EQ(p.ByteSizeLong(), 0u);
    ASSERT_TRUE(p.ParseFromString(""));
    EXPECT_FALSE(p.has_clip_meta());
    EXPECT_EQ(p.frame_meta_size(), 0);

    p.mutable_clip_meta();
    p.add_frame_meta()->mutable_camera_frame_meta();
    EXPECT_EQ(hex(p.SerializeAsString()), "0A 00 1A 02 12 00");
    assemble::ProductMeta back;
    ASSERT_TRUE(back.ParseFromString(p.SerializeAsString()));
    EXPECT_TRUE(back.has_clip_meta());
    EXPECT_FALSE(back.has_stream_meta());
    ASSERT_EQ(back.frame_meta_size(), 1);
    EXPECT_TRUE(back.frame_meta(0).has_camera_frame_meta());
    EXPECT_FALSE(back.frame_meta(0).has_frame_meta_header());

    // A carried zero: the e-bike power is present and zero, not absent.
    zyq410::FrameMetaOfEbike bike;
    bike.mutable_motor_power()->set_power(0);
    zyq410::FrameMetaOfEbike bikeBack;
    ASSERT_TRUE(bikeBack.ParseFromString(bike.SerializeAsString()));
    EXPECT_EQ(hex(bike.SerializeAsString()), "2A 00");
    EXPECT_TRUE(bikeBack.has_motor_power());
    EXPECT_FALSE(bikeBack.has_cadence());

    // A present calibration set whose values are all zero is still present.
    PanoDewarpParams pano;
    pano.mutable_native_refine_far_11_slave();
    PanoDewarpParams panoBack;
    ASSERT_TRUE(panoBack.ParseFromString(pano.SerializeAsString()));
    EXPECT_TRUE(panoBack.has_native_refine_far_11_slave());
    EXPECT_FALSE(panoBack.has_native_refine_far_11_master());
    EXPECT_EQ(panoBack.native_refine_far_11_slave().fx(), 0.f);

    // Absent parts read as default instances.
    EXPECT_FALSE(PanoDewarpParams::default_instance().has_native_refine_slave());
    EXPECT_EQ(PanoDewarpParams::default_instance().native_refine_slave().cam_imu_extri_q().quaternion_w(), 0.f);
    EXPECT_EQ(DeviceMultiAttitude::default_instance().current_frame().attitude_size(), 0);
}

TEST(Presence, EmptySampleParsesWithNothingPresent) {
    zyq410::ProductMeta z;
    vmx270::ProductMeta v;
    ASSERT_TRUE(z.ParseFromString(""));
    ASSERT_TRUE(v.ParseFromString(""));
    EXPECT_FALSE(z.has_clip_meta() || z.has_stream_meta() || z.has_frame_meta());
    EXPECT_FALSE(v.has_clip_meta() || v.has_stream_meta() || v.has_frame_meta());
}

// --- UTF-8 --------------------------------------------------------------------------------------

TEST(Utf8, InvalidTextFailsTheWholeProto3Parse) {
    const std::string bad = "\xC3\x28";  // truncated two-byte sequence
    // Deep inside a camera sample: the camera's serial number.
    Wire sn;
    sn.bytes(1, "DV270B" + bad + "678901");
    Wire sample;
    sample.msg(2, Wire().msg(2, Wire().msg(3, sn)));
    vmx270::ProductMeta v;
    EXPECT_FALSE(v.ParseFromString(sample.str()));

    const struct {
        const char* type;
        uint32_t field;
    } strings[] = {{"ClipMetaHeader", 10},
                   {"GpsTime", 1},
                   {"TimeCode", 2},
                   {"CinemaClipNaming", 2},
                   {"ObjGroup2DBoxWithDistance", 2},
                   {"cam.playbackcore.MediaCommonMetadataInformation", 9}};
    for (const auto& s : strings) {
        auto m = newMessage(s.type);
        ASSERT_TRUE(m) << s.type;
        EXPECT_FALSE(m->ParseFromString(Wire().bytes(s.field, bad).str())) << s.type;
        EXPECT_TRUE(m->ParseFromString(Wire().bytes(s.field, "ok").str())) << s.type;
    }
    // An object with a bad type name fails the whole tracking record.
    AIMOTData ai;
    EXPECT_FALSE(ai.ParseFromString(Wire().msg(6, Wire().bytes(2, bad)).str()));
}

TEST(Utf8, BytesFieldsAndProto2StringsAcceptAnything) {
    const std::string bad = "\xFF\x00\xC3\x28";
    LookUpTable3DFile lut;
    ASSERT_TRUE(lut.ParseFromString(Wire().bytes(2, std::string(bad.data(), 4)).str()));
    EXPECT_EQ(lut.lut3d_file_data(), std::string(bad.data(), 4));
    OpBox op;
    EXPECT_TRUE(op.ParseFromString(Wire().bytes(2, std::string(bad.data(), 4)).str()));

    metadata::ProductMeta record;
    ASSERT_TRUE(record.ParseFromString(Wire().bytes(2, "\xC3\x28", true).str()));
    EXPECT_EQ(record.device(), "\xC3\x28");
    EXPECT_EQ(hex(record.SerializeAsString()), "12 02 C3 28");
}

// --- byte moves between the library and the analysis record ------------------------------------

TEST(AnalysisMoves, ZeroLibraryValuesArriveAbsentButTheirMessageIsPresent) {
    Velocity v;  // all zero: proto3 writes nothing
    metadata::FrameMetaOfDrone drone;
    ASSERT_TRUE(drone.mutable_velocity()->ParseFromString(v.SerializeAsString()));
    EXPECT_FALSE(drone.velocity().has_velocity_x());
    EXPECT_EQ(drone.velocity().ByteSizeLong(), 0u);
    EXPECT_TRUE(drone.has_velocity());
    EXPECT_EQ(hex(drone.SerializeAsString()), "0A 00");
}

TEST(AnalysisMoves, NegativeAnglesAndValuesCrossBothWays) {
    EulerAngle lib;
    lib.set_pitch_decidegree(-1);
    lib.set_yaw_decidegree(1795);
    metadata::EulerAngle rec;
    ASSERT_TRUE(rec.ParseFromString(lib.SerializeAsString()));
    EXPECT_TRUE(rec.has_pitch_decidegree());
    EXPECT_FALSE(rec.has_roll_decidegree());
    EXPECT_EQ(rec.pitch_decidegree(), -1);
    EXPECT_EQ(rec.yaw_decidegree(), 1795);
    EXPECT_EQ(hex(rec.SerializeAsString()), hex(lib.SerializeAsString()));

    rec.set_roll_decidegree(0);  // present zero: written by the record, dropped by the library
    EulerAngle back;
    ASSERT_TRUE(back.ParseFromString(rec.SerializeAsString()));
    EXPECT_EQ(back.pitch_decidegree(), -1);
    EXPECT_EQ(back.roll_decidegree(), 0);
    EXPECT_EQ(back.SerializeAsString(), lib.SerializeAsString());

    Velocity vel;
    vel.set_velocity_x(0.5f);
    vel.set_velocity_z(-2.f);
    metadata::Velocity mvel;
    ASSERT_TRUE(mvel.ParseFromString(vel.SerializeAsString()));
    EXPECT_TRUE(mvel.has_velocity_x() && !mvel.has_velocity_y() && mvel.has_velocity_z());
    EXPECT_EQ(mvel.velocity_z(), -2.f);
}

TEST(AnalysisMoves, RelativeAltitudeKeepsPresenceRules) {
    // Record -> library: a present false flag reads false.
    metadata::RelativeAltitude rec;
    rec.set_is_relative_altitude_valid(false);
    RelativeAltitude lib;
    ASSERT_TRUE(lib.ParseFromString(rec.SerializeAsString()));
    EXPECT_FALSE(lib.is_relative_altitude_valid());

    // Library -> record: a valid non-zero altitude gives both fields present...
    RelativeAltitude valid;
    valid.set_relative_altitude_mm(12000.f);
    valid.set_is_relative_altitude_valid(true);
    metadata::RelativeAltitude a;
    ASSERT_TRUE(a.ParseFromString(valid.SerializeAsString()));
    EXPECT_TRUE(a.has_relative_altitude() && a.has_is_relative_altitude_valid());
    EXPECT_EQ(a.relative_altitude(), 12000.f);  // the millimetres travel unchanged

    // ...a valid altitude of exactly 0.0 only the flag.
    valid.set_relative_altitude_mm(0.f);
    metadata::RelativeAltitude b;
    ASSERT_TRUE(b.ParseFromString(valid.SerializeAsString()));
    EXPECT_FALSE(b.has_relative_altitude());
    EXPECT_TRUE(b.has_is_relative_altitude_valid());
}

TEST(AnalysisMoves, EmptyRecordAndEmptyDevice) {
    metadata::ProductMeta r;
    EXPECT_EQ(r.SerializeAsString(), "");
    r.set_device("");
    EXPECT_EQ(hex(r.SerializeAsString()), "12 00");
    r.Clear();
    EXPECT_FALSE(r.has_device());
}

// --- JSON ---------------------------------------------------------------------------------------

std::string toJson(const google::protobuf::Message& m) {
    google::protobuf::util::JsonPrintOptions opt;
    opt.add_whitespace = true;
    opt.always_print_primitive_fields = true;
    opt.always_print_enums_as_ints = false;
    opt.preserve_proto_field_names = true;
    std::string out;
    EXPECT_TRUE(google::protobuf::util::MessageToJsonString(m, &out, opt).ok());
    return out;
}

TEST(Json, FieldNamesAsDeclared) {
    assemble::ProductMeta p;
    auto* clip = p.mutable_clip_meta();
    clip->mutable_itd_value()->set_itd_value(40);
    clip->mutable_lro_value()->set_lro_value(4297);
    clip->mutable_eis_status()->set_status(EisStatus::EIS_TORVEX);
    p.mutable_stream_meta()->mutable_camera_stream_meta()->mutable_end_sn()->set_end_sn("E1");
    auto* imu = p.add_frame_meta()->mutable_imu_frame_meta();
    imu->mutable_imu_dev_header();
    imu->mutable_imu_attitude_after_fusion();
    imu->mutable_imu_vsync_pos()->set_vsync_pos(4);
    imu->mutable_imu_multi_attitude_after_fusion();
    const std::string j = toJson(p);
    for (const char* key :
         {"\"ITD_value\"", "\"LRO_value\"", "\"eND_sn\"", "\"IMU_dev_header\"", "\"IMU_attitude_after_fusion\"",
          "\"IMU_vsync_pos\"", "\"IMU_multi_attitude_after_fusion\""})
        EXPECT_NE(j.find(key), std::string::npos) << key << "\n" << j;
    EXPECT_NE(j.find("\"EIS_TORVEX\""), std::string::npos);
    EXPECT_NE(j.find("\"vsync_pos\": 4"), std::string::npos) << j;
    EXPECT_EQ(j.find("itdValue"), std::string::npos);

    metadata::ProductMeta rec;
    rec.set_device("ZORV 360");
    rec.add_frame_meta()->mutable_drone_frame_meta()->mutable_relative_altitude()->set_is_relative_altitude_valid(true);
    const std::string r = toJson(rec);
    EXPECT_NE(r.find("\"is_relative_altitude_valid\": true"), std::string::npos) << r;
    EXPECT_NE(r.find("\"drone_frame_meta\""), std::string::npos);

    cam::playbackcore::MediaMetadataInformation info;
    info.mutable_commoninfo()->set_storyuuid("s");
    info.set_groupid(3);
    const std::string g = toJson(info);
    EXPECT_NE(g.find("\"storyUUID\": \"s\""), std::string::npos) << g;
    EXPECT_NE(g.find("\"groupID\": \"3\""), std::string::npos) << g;
    EXPECT_NE(g.find("\"commonInfo\""), std::string::npos);
}

}  // namespace
