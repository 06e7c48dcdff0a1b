// Export functions: JSON and wire text, the analysis record, drone series, the virtual flight
// report, and the drone shooting files, whose records are checked byte by byte.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "assemble.pb.h"
#include "meta_clips.h"
#include "metadata/VideoMetadataInformationExtractor.h"
#include "proto/metadata.pb.h"

namespace {

using Extractor = VideoMetadataInformationExtractor;
namespace fs = std::filesystem;

// Reads a whole file as raw bytes; a file that cannot be opened reads as an empty string, so size
// checks such as the one on pose.bin after a failed export still compare cleanly.
std::string readFile(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// Reads a value of type T at a byte offset in host byte order; memcpy avoids misaligned or
// aliasing reads. Nothing checks bounds, so each test asserts the file sizes before reading
// fields.
template <class T>
T at(const std::string& bytes, size_t offset) {
    T v;
    std::memcpy(&v, bytes.data() + offset, sizeof(T));
    return v;
}

// Removes and recreates the folder so files left by an earlier run cannot satisfy or disturb the
// size checks.
fs::path freshFolder(const std::string& name) {
    const fs::path p = metaclips::tempDir() / name;
    fs::remove_all(p);
    fs::create_directories(p);
    return p;
}

TEST(Export, JsonAndWireText) {
    assemble::ProductMeta c;
    c.mutable_clip_meta()->mutable_itd_value()->set_itd_value(0);
    c.mutable_clip_meta()->mutable_eis_status()->set_status(::EisStatus::EIS_GRAVLOCK);
    c.add_frame_meta()->mutable_frame_meta_header()->set_frame_timestamp(42);
    // Starting from "stale" shows that the JSON output replaces the string's content rather than
    // appending to it.
    std::string json = "stale";
    ASSERT_TRUE(Extractor::AssemblePBToJsonString(c, json));
    EXPECT_NE(json.find("\"ITD_value\": 0"), std::string::npos) << json;  // schema name, default printed
    EXPECT_NE(json.find("\"EIS_GRAVLOCK\""), std::string::npos);
    // The 64-bit timestamp is printed as a quoted string, as protobuf's JSON mapping does for
    // 64-bit integers.
    EXPECT_NE(json.find("\"frame_timestamp\": \"42\""), std::string::npos);
    EXPECT_EQ(json.find("stale"), std::string::npos);
    EXPECT_NE(json.find('\n'), std::string::npos);

    std::string wire;
    ASSERT_TRUE(Extractor::serializeAssemblePBToString(c, wire));
    assemble::ProductMeta back;
    ASSERT_TRUE(back.ParseFromString(wire));
    EXPECT_EQ(back.frame_meta(0).frame_meta_header().frame_timestamp(), 42u);
    // A freshly created message is empty and serializes to zero bytes.
    EXPECT_EQ(Extractor::creatAssemblePB()->ByteSizeLong(), 0u);
}

TEST(Export, ClipValuesAndStatusNames) {
    assemble::ProductMeta c;
    std::string status;
    // With no clip meta at all, each getter reports its fallback: the "NoEisStatus" name, -1 for
    // the field of view (written to the argument and returned), 0 for the lens mode and -1.0 for
    // the focal length.
    Extractor::getEisStatusFromAssemblePB(c, status);
    EXPECT_EQ(status, "NoEisStatus");
    int32_t fov = 5;
    EXPECT_EQ(Extractor::getFovTypeFromAssemblePB(fov, c), -1);
    EXPECT_EQ(fov, -1);
    EXPECT_EQ(Extractor::getExtriLensModeTypeFromAssemblePB(c), 0);
    float dfl = 0;
    Extractor::getDigitalFocalLengthFromAssemblePB(dfl, c);
    EXPECT_EQ(dfl, -1.0f);
    const std::pair<int, const char*> names[] = {
        {0, "EIS_OFF"}, {3, "EIS_TORVEX"}, {7, "EIS_OFF_WITH_CROP"}, {9, "EIS_STATUS_9"}};
    for (auto [n, name] : names) {
        c.mutable_clip_meta()->mutable_eis_status()->set_status(::EisStatus_EisStatusType(n));
        Extractor::getEisStatusFromAssemblePB(c, status);
        EXPECT_EQ(status, name);
    }
}

TEST(Export, AnalysisRecord) {
    assemble::ProductMeta c;
    assemble::FrameMeta* a = c.add_frame_meta();
    a->mutable_frame_meta_header()->set_frame_timestamp(7);
    a->mutable_drone_frame_meta()->mutable_velocity()->set_velocity_y(2.5f);
    a->mutable_drone_frame_meta()->mutable_relative_altitude()->set_relative_altitude_mm(100.f);
    c.add_frame_meta()->mutable_gimbal_frame_meta()->mutable_gimbal_attitude()->set_yaw_decidegree(-900);
    // Three frames: one with a header and drone data, one with gimbal data only, one empty. The
    // output keeps one record per input frame, including the empty one.
    c.add_frame_meta();
    metadata::ProductMeta out;
    Extractor::convertAssemblePBToAnalysisPB(c, out);
    ASSERT_EQ(out.frame_meta_size(), 3);
    EXPECT_FALSE(out.has_device());
    EXPECT_EQ(out.frame_meta(0).timestamp(), 7);
    EXPECT_EQ(out.frame_meta(0).drone_frame_meta().velocity().velocity_y(), 2.5f);
    EXPECT_EQ(out.frame_meta(0).drone_frame_meta().relative_altitude().relative_altitude(), 100.f);
    EXPECT_FALSE(out.frame_meta(0).drone_frame_meta().has_attitude());
    EXPECT_EQ(out.frame_meta(1).gimbal_frame_meta().gimbal_attitude().yaw_decidegree(), -900);
    EXPECT_FALSE(out.frame_meta(2).has_timestamp());
    // The device field is filled only once the clip header carries a product name.
    c.mutable_clip_meta()->mutable_clip_meta_header()->set_product_name("ZORV 360");
    metadata::ProductMeta named;
    Extractor::convertAssemblePBToAnalysisPB(c, named);
    EXPECT_EQ(named.device(), "ZORV 360");
}

TEST(Export, Acceleration) {
    assemble::ProductMeta c;
    std::vector<std::pair<uint64_t, std::vector<float>>> acc;
    auto frame = [&](uint64_t t, float vx) {
        assemble::FrameMeta* f = c.add_frame_meta();
        f->mutable_frame_meta_header()->set_frame_timestamp(t);
        f->mutable_drone_frame_meta()->mutable_velocity()->set_velocity_x(vx);
    };
    frame(1000000, 1.0f);
    // A single frame yields no acceleration, so at least two are needed.
    Extractor::getAccelerationFromAssemblePB(acc, c);
    EXPECT_TRUE(acc.empty());
    // Worked example: velocity_x goes from 1.0 to 2.0 between 1,000,000 and 1,500,000 (0.5 s apart
    // if the stamps are microseconds), giving (2 - 1) / 0.5 = 2.0. Both timestamps receive that
    // same value.
    frame(1500000, 2.0f);
    Extractor::getAccelerationFromAssemblePB(acc, c);
    ASSERT_EQ(acc.size(), 2u);
    EXPECT_EQ(acc[0].first, 1000000u);
    EXPECT_EQ(acc[1].first, 1500000u);
    EXPECT_EQ(acc[0].second[0], 2.0f);
    EXPECT_EQ(acc[1].second[0], 2.0f);
}

// Target rotations stored as zero floats (xor the serial) count toward the virtual flight.
TEST(Export, VirtualFlightReport) {
    // The 14-byte serial is zero-padded to 16 bytes and read as four 32-bit words. Each stored
    // shift value is the float's bit pattern xor the matching word, so the reader must undo the
    // xor with the same serial.
    const std::string sn = "DV270B00678901";
    uint8_t block[16] = {};
    std::memcpy(block, sn.data(), 14);
    uint32_t s[4];
    std::memcpy(s, block, 16);
    assemble::ProductMeta c;
    c.mutable_stream_meta()->mutable_camera_stream_meta()->mutable_device_sn()->set_device_sn(sn);
    c.mutable_clip_meta()->mutable_eis_status()->set_status(::EisStatus::EIS_VANTLEVEL);
    for (int i = 0; i < 5; ++i) {
        assemble::FrameMeta* f = c.add_frame_meta();
        f->mutable_frame_meta_header()->set_frame_timestamp(uint64_t(100 * (i + 1)));
        ::SensorShiftParam* p = f->mutable_camera_frame_meta()->mutable_sensor_shift_param();
        // Frames 0 and 1 carry nonzero rotations; frames 2 to 4 (timestamps 300, 400 and 500)
        // carry zeros and make up the virtual flight.
        for (int k = 0; k < 4; ++k) p->add_sensor_shift_arr(s[k] ^ (i < 2 ? 0x3f800000u : 0u));  // 1.0 or 0.0
    }
    Extractor::VirtualFlightReportInfo info;
    ASSERT_TRUE(Extractor::virtualFlightReportFromAssemblePB(info, c, 0));
    // The span is under one millisecond, so the millisecond duration comes out as 0.
    EXPECT_EQ(info.duration_ms, 0u);  // 300 us
    EXPECT_EQ(info.eis_status, "EIS_VANTLEVEL");
    Extractor::VirtualFlightReportInfo kept{77, "x"};
    // With 1 as the last argument the call fails, and the report passed in keeps its earlier
    // values.
    EXPECT_FALSE(Extractor::virtualFlightReportFromAssemblePB(kept, c, 1));
    EXPECT_EQ(kept.duration_ms, 77u);

    // A 13-character serial makes the call fail.
    c.mutable_stream_meta()->mutable_camera_stream_meta()->mutable_device_sn()->set_device_sn(sn.substr(0, 13));
    EXPECT_FALSE(Extractor::virtualFlightReportFromAssemblePB(info, c, 0));
}

// Defaults describe a valid frame: focal length 24/1, exposure 1/100 s, gimbal pose present. Tests
// override single fields to make a frame fail.
struct DroneFrame {
    bool gimbal = true;
    std::vector<int32_t> focal{24, 1};
    std::vector<int32_t> exposure{1, 100};
};

void addDroneFrame(assemble::ProductMeta& c, uint64_t seq, const DroneFrame& d) {
    assemble::FrameMeta* f = c.add_frame_meta();
    f->mutable_frame_meta_header()->set_frame_seq_num(seq);
    // The timestamp is 1000 + seq, so frame 9 yields 1009 and appears in camera.bin as 1009000.
    f->mutable_frame_meta_header()->set_frame_timestamp(1000 + seq);
    assemble::FrameMetaOfCamera* cam = f->mutable_camera_frame_meta();
    for (int32_t v : d.focal) cam->mutable_focal_length()->add_focal_length(v);
    // 6400 x 4800 micrometres appear in camera.bin as 6.4 and 4.8.
    cam->mutable_sensor_active_size()->set_sensor_active_physical_width_um(6400);
    cam->mutable_sensor_active_size()->set_sensor_active_physical_height_um(4800);
    cam->mutable_digital_zoom_ratio()->set_digital_zoom_ratio(2.0f);
    for (int32_t v : d.exposure) cam->mutable_exposure_time()->add_exposure_time(v);
    // Frames without gimbal data have no pose. The export counts these as failures (see
    // DroneShootingStopsAfterTenFailures).
    if (d.gimbal) {
        f->mutable_gimbal_frame_meta()->mutable_gimbal_dev_header()->set_device_timestamp(3);
        ::Quaternion* q = f->mutable_gimbal_frame_meta()->mutable_gimbal_pose_quaternions();
        q->set_quaternion_w(0.5f);
        q->set_quaternion_x(0.1f);
        q->set_quaternion_y(0.2f);
        q->set_quaternion_z(0.3f);
    }
    f->mutable_drone_frame_meta()->mutable_drone_dev_header()->set_device_timestamp(5);
    f->mutable_drone_frame_meta()->mutable_velocity()->set_velocity_z(-1.5f);
}

TEST(Export, DroneShootingRecords) {
    assemble::ProductMeta c;
    addDroneFrame(c, 9, {});
    addDroneFrame(c, 10, {true, {8, 2, 4}, {1, 100}});
    addDroneFrame(c, 11, {true, {0, 1}, {1, 100}});  // invalid focal length: skipped
    addDroneFrame(c, 12, {true, {24, 1}, {1, 0}});   // no exposure (zero denominator): skipped
    const fs::path dir = freshFolder("drone");
    ASSERT_EQ(Extractor::extractDroneShootingMetadata(c, dir.c_str()), 0);
    const std::string camera = readFile(dir / "camera.bin"), pose = readFile(dir / "pose.bin"),
                      velocity = readFile(dir / "velocity.bin");
    // Frames 11 and 12 are skipped in every file, so each file holds two records: 40 bytes each in
    // camera.bin, 32 in pose.bin and 28 in velocity.bin.
    ASSERT_EQ(camera.size(), 80u);
    ASSERT_EQ(pose.size(), 64u);
    ASSERT_EQ(velocity.size(), 56u);
    EXPECT_EQ(at<uint64_t>(camera, 0), 9u);
    EXPECT_EQ(at<uint64_t>(camera, 8), 1009000u);
    EXPECT_EQ(at<float>(camera, 16), 24.0f);
    EXPECT_EQ(at<float>(camera, 20), 6.4f);
    EXPECT_EQ(at<float>(camera, 24), 4.8f);
    EXPECT_EQ(at<float>(camera, 28), 2.0f);
    EXPECT_EQ(at<uint64_t>(camera, 32), 9999999u);  // 1/100 in single precision, truncated
    EXPECT_EQ(at<float>(camera, 40 + 16), 16.0f);   // 8 / (2 / 4)
    EXPECT_EQ(at<uint64_t>(pose, 8), 3000000u);
    // The pose record stores the quaternion as x, y, z, w: x = 0.1 at offset 16 and w = 0.5 at
    // offset 28.
    EXPECT_EQ(at<float>(pose, 16), 0.1f);
    EXPECT_EQ(at<float>(pose, 28), 0.5f);
    // Offset 28 starts the second 28-byte velocity record, whose first field is the sequence
    // number 10.
    EXPECT_EQ(at<uint64_t>(velocity, 28), 10u);
    // The drone device stamp 5 is stored as 5000, while the gimbal stamp 3 is stored as 3000000 in
    // pose.bin.
    EXPECT_EQ(at<uint64_t>(velocity, 8), 5000u);
    EXPECT_EQ(at<float>(velocity, 24), -1.5f);
}

TEST(Export, DroneShootingStopsAfterTenFailures) {
    // Run with failing = 10: frames 0 to 9 lack a gimbal pose, ten failures in a row, and the
    // export returns 2 with an empty pose.bin. Run with failing = 9: only nine fail, and frames 9
    // to 11 give three 32-byte pose records.
    for (int failing : {10, 9}) {
        assemble::ProductMeta c;
        for (int i = 0; i < 12; ++i) addDroneFrame(c, uint64_t(i), DroneFrame{i >= failing});
        const fs::path dir = freshFolder("drone-fail-" + std::to_string(failing));
        EXPECT_EQ(Extractor::extractDroneShootingMetadata(c, dir.c_str()), failing == 10 ? 2 : 0);
        EXPECT_EQ(readFile(dir / "pose.bin").size(), failing == 10 ? 0u : 3u * 32u);
    }
    assemble::ProductMeta bad;
    for (int i = 0; i < 10; ++i) addDroneFrame(bad, uint64_t(i), DroneFrame{true, {0, 1}});
    addDroneFrame(bad, 10, {});
    // Ten invalid focal lengths before a good frame give result 3, a different code from the
    // gimbal case.
    EXPECT_EQ(Extractor::extractDroneShootingMetadata(bad, freshFolder("drone-focal").c_str()), 3);
}

// The export only replaces plain files or links of its three names.
TEST(Export, DroneShootingFolderSafety) {
    assemble::ProductMeta c;
    addDroneFrame(c, 1, {});
    // A null, empty or missing folder gives result 1, the same code as a folder blocked by a
    // directory named like an output file.
    EXPECT_EQ(Extractor::extractDroneShootingMetadata(c, nullptr), 1);
    EXPECT_EQ(Extractor::extractDroneShootingMetadata(c, ""), 1);
    EXPECT_EQ(Extractor::extractDroneShootingMetadata(c, (metaclips::tempDir() / "no-such-folder").c_str()), 1);

    // A folder named like an export file is left alone, with its content.
    const fs::path dir = freshFolder("drone-safety");
    fs::create_directories(dir / "pose.bin");
    { std::ofstream(dir / "pose.bin" / "keep.txt") << "keep"; }
    EXPECT_EQ(Extractor::extractDroneShootingMetadata(c, dir.c_str()), 1);
    EXPECT_EQ(readFile(dir / "pose.bin" / "keep.txt"), "keep");

    // A link named like an export file is replaced; what it pointed at is not written.
    const fs::path dir2 = freshFolder("drone-link");
    const fs::path outside = metaclips::tempDir() / "outside.txt";
    { std::ofstream(outside) << "outside"; }
    fs::create_symlink(outside, dir2 / "camera.bin");
    EXPECT_EQ(Extractor::extractDroneShootingMetadata(c, dir2.c_str()), 0);
    EXPECT_EQ(readFile(outside), "outside");
    EXPECT_FALSE(fs::is_symlink(dir2 / "camera.bin"));
    // The link is replaced by a regular file holding the single 40-byte camera record of frame 1.
    EXPECT_EQ(readFile(dir2 / "camera.bin").size(), 40u);
}

TEST(Export, SamplesHeldByTheCaller) {
    // Registration binds the product names to their schemas. "ZORV 360" decodes the three samples,
    // while a name that was never registered yields no frames.
    metaclips::registerProducts();
    std::vector<std::string> s = metaclips::samples(true, 3);
    std::string key = "ZORV 360";
    assemble::ProductMeta out;
    Extractor::getMetadataFromSerialProtoVec(out, s, key);
    EXPECT_EQ(out.frame_meta_size(), 3);
    std::string unknown = "nope";
    assemble::ProductMeta none;
    Extractor::getMetadataFromSerialProtoVec(none, s, unknown);
    EXPECT_EQ(none.frame_meta_size(), 0);
}

}  // namespace
