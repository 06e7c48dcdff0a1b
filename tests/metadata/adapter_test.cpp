// Product registry and the two camera models' adapters, on samples encoded by hand.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "assemble.pb.h"
#include "meta_clips.h"
#include "metadata/ProductAdapters.h"

namespace {

using pano_samples::Wire;
namespace ps = pano_samples;

// Passes the string's bytes and its length (cast to int) to the adapter, so each call adds one
// sample and returns the adapter's result; the tests expect 0 even for broken input.
int convert(assemble::BaseProductMeta& a, assemble::ProductMeta& out, const std::string& bytes) {
    return a.ConvertToAssemble(out, reinterpret_cast<const uint8_t*>(bytes.data()), int(bytes.size()));
}

TEST(ProductRegistry, RegistrationAndLookup) {
    // Null and empty keys are refused with -1 before anything is registered, and creating from an
    // empty key gives no adapter.
    EXPECT_EQ(mltproto_register_zyq410(nullptr), -1);
    EXPECT_EQ(mltproto_register_zyq410(""), -1);
    EXPECT_EQ(mltproto_register_vmx270(nullptr), -1);
    EXPECT_EQ(assemble::factory.create(""), nullptr);

    // After registration, each key yields its own model's adapter; the dynamic_cast checks the
    // concrete type, not just that something was returned.
    metaclips::registerProducts();
    auto z = assemble::factory.create("ZORV 360");
    auto v = assemble::factory.create("DEV EDIVODAZIDO");
    EXPECT_NE(dynamic_cast<assemble::ZYQ410ProductMeta*>(z.get()), nullptr);
    EXPECT_NE(dynamic_cast<assemble::VMX270ProductMeta*>(v.get()), nullptr);
    // Lookup is exact: a change of case, a trailing space or newline, or an empty key all miss and
    // give null.
    for (const char* key : {"zorv 360", "ZORV 360 ", "", "DEV EDIVODAZIDO\n"})
        EXPECT_EQ(assemble::factory.create(key), nullptr) << key;

    // Two creations are two adapters; the last registration of a key wins, across models.
    EXPECT_NE(assemble::factory.create("ZORV 360").get(), z.get());
    // Registering the first model's key under the second model replaces the mapping, and
    // registering the products again restores it, so the last registration of a key decides what
    // create returns.
    EXPECT_EQ(mltproto_register_vmx270("ZORV 360"), 0);
    EXPECT_NE(dynamic_cast<assemble::VMX270ProductMeta*>(assemble::factory.create("ZORV 360").get()), nullptr);
    metaclips::registerProducts();
    EXPECT_NE(dynamic_cast<assemble::ZYQ410ProductMeta*>(assemble::factory.create("ZORV 360").get()), nullptr);
}

// Clips opened on several host threads register and create at the same time.
TEST(ProductRegistry, ConcurrentRegistrationAndCreation) {
    // Atomic because all four threads count their failures into it at the same time.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            // Each pass registers again and then creates both keys, so registrations overlap with
            // lookups on other threads; a null or wrong-typed adapter counts as a failure.
            for (int i = 0; i < 300; ++i) {
                metaclips::registerProducts();
                if (!dynamic_cast<assemble::VMX270ProductMeta*>(assemble::factory.create("DEV EDIVODAZIDO").get()))
                    ++wrong;
                if (!assemble::factory.create("ZORV 360")) ++wrong;
            }
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

// One frame entry per sample, whatever the sample holds.
TEST(ProductAdapter, OneFrameEntryPerSampleEvenWhenBroken) {
    // The same broken inputs are fed to both models, which must keep the one-entry-per-sample rule
    // alike.
    for (bool zyq : {true, false}) {
        std::unique_ptr<assemble::BaseProductMeta> a;
        if (zyq)
            a = std::make_unique<assemble::ZYQ410ProductMeta>();
        else
            a = std::make_unique<assemble::VMX270ProductMeta>();
        assemble::ProductMeta out;
        const std::vector<std::string> good = metaclips::samples(zyq, 3);
        // Three good samples give entries 0 to 2.
        for (const std::string& s : good) EXPECT_EQ(convert(*a, out, s), 0);
        // The zero-byte sample and the invalid encoding give entries 3 and 4, which are checked
        // below to be empty.
        EXPECT_EQ(convert(*a, out, ""), 0);                     // zero bytes
        EXPECT_EQ(convert(*a, out, "\xff\xff\xff"), 0);         // not a valid encoding
        EXPECT_EQ(convert(*a, out, good[1].substr(0, 40)), 0);  // cut short
        // A null pointer and a negative length still return 0 and add an entry, bringing the
        // ConvertToAssemble calls to eight.
        EXPECT_EQ(a->ConvertToAssemble(out, nullptr, 12), 0);   // no bytes at all
        EXPECT_EQ(a->ConvertToAssemble(out, reinterpret_cast<const uint8_t*>("x"), -5), 0);
        // Parse alone adds no entry: the count below equals the eight ConvertToAssemble calls
        // only.
        EXPECT_FALSE(a->Parse(nullptr, 12));
        EXPECT_FALSE(a->Parse(reinterpret_cast<const uint8_t*>("x"), -1));
        // 3 good + 5 broken conversions = 8 entries.
        ASSERT_EQ(out.frame_meta_size(), 8) << zyq;
        EXPECT_EQ(out.frame_meta(3).ByteSizeLong(), 0u);
        EXPECT_EQ(out.frame_meta(4).ByteSizeLong(), 0u);
        // Entry 1 is the second good sample, so its timestamp must be the one typicalFrame(1) was
        // encoded with.
        EXPECT_EQ(out.frame_meta(1).frame_meta_header().frame_timestamp(), ps::typicalFrame(1).timestampUs);
    }
}

// The clip and stream parts come from the first sample that has them.
TEST(ProductAdapter, ClipAndStreamPartsFromFirstSampleThatHasThem) {
    assemble::ZYQ410ProductMeta a;
    assemble::ProductMeta out;
    ps::ClipSampleInfo first = ps::typicalClip(true), other = ps::typicalClip(true);
    first.productSn = "FIRST";
    other.productSn = "OTHER";
    const ps::FrameSampleInfo f = ps::typicalFrame(0);
    // Built without clip information, this sample carries neither a clip nor a stream part, so
    // both stay absent.
    convert(a, out, ps::buildZyq410Sample(f));
    EXPECT_FALSE(out.has_clip_meta());
    EXPECT_FALSE(out.has_stream_meta());
    convert(a, out, ps::buildZyq410Sample(f, &first));
    // The third sample's "OTHER" serial is ignored because the clip part was already taken from
    // the second.
    convert(a, out, ps::buildZyq410Sample(f, &other));
    EXPECT_EQ(out.frame_meta_size(), 3);
    EXPECT_EQ(out.clip_meta().clip_meta_header().product_sn(), "FIRST");
    // The stream part also came with the "FIRST" sample, which is the first to have one.
    EXPECT_TRUE(out.stream_meta().has_pano_dewarp_params());
}

// zyq410 numbers: sensor_res 14 -> 15, f_number 15 -> 14, stream 6 -> 7, IMU 2 -> 4, aec_ae carried.
TEST(ProductAdapter, Zyq410FieldMap) {
    // Wire encodes each message by hand with the given field numbers, so the test checks the
    // model's numbering against the container's fields rather than shared definitions.
    Wire clip;
    clip.msg(14, Wire().u64(1, 4000).u64(2, 3000));
    clip.msg(15, Wire().packedVarints(1, {28, 10}));
    Wire stream;
    // Field 6 carries the dewarp parameters and field 7 the lens mode, both read back below from
    // the container's stream part.
    stream.msg(6, Wire().msg(1, Wire().f32(1, 1234.5f)));
    stream.msg(7, Wire().i32(1, 2));
    Wire imu;
    // The IMU attitude block under field 2 must land in the multi-attitude field, with timestamp
    // 77, and leave the single-attitude field absent.
    imu.msg(2, Wire().msg(1, Wire().u64(1, 77).msg(3, ps::quaternion({1, 0, 0, 0}))));
    Wire camera;
    camera.msg(15, Wire().f32(6, 2.5f));                      // aec_ae
    camera.msg(16, Wire().f32(1, 41.5f));                     // sensor_temperature
    camera.msg(9, ps::quaternion({0.5f, 0.5f, 0.5f, 0.5f}));  // camera_attitude
    Wire frame;
    frame.msg(1, Wire().u64(1, 9).u64(2, 5000));
    // The gimbal part is an empty message, yet it must still be present in the container with zero
    // size.
    frame.msg(2, camera).msg(3, imu).msg(4, Wire());  // gimbal part present but empty
    Wire sample;
    sample.msg(1, clip).msg(2, stream).msg(3, frame);

    assemble::ZYQ410ProductMeta a;
    assemble::ProductMeta out;
    convert(a, out, sample.str());
    const assemble::ClipMeta& c = out.clip_meta();
    EXPECT_EQ(c.sensor_res().sensor_width(), 4000u);
    EXPECT_EQ(c.sensor_res().sensor_height(), 3000u);
    ASSERT_EQ(c.f_number().f_number_size(), 2);
    EXPECT_EQ(c.f_number().f_number(0), 28u);
    // Nothing in the sample maps to the ITD value, so it stays absent.
    EXPECT_FALSE(c.has_itd_value());
    EXPECT_FLOAT_EQ(out.stream_meta().pano_dewarp_params().native_refine_slave().fx(), 1234.5f);
    EXPECT_EQ(out.stream_meta().extri_lens_mode().mode(), 2);
    // No camera part was given in the stream part, and none is created.
    EXPECT_FALSE(out.stream_meta().has_camera_stream_meta());

    const assemble::FrameMeta& f = out.frame_meta(0);
    EXPECT_EQ(f.frame_meta_header().frame_seq_num(), 9u);
    EXPECT_TRUE(f.imu_frame_meta().has_imu_multi_attitude_after_fusion());
    EXPECT_FALSE(f.imu_frame_meta().has_imu_attitude_after_fusion());
    EXPECT_EQ(f.imu_frame_meta().imu_multi_attitude_after_fusion().current_frame().timestamp(), 77u);
    EXPECT_FLOAT_EQ(f.camera_frame_meta().aec_ae().adrc_gain(), 2.5f);
    EXPECT_FLOAT_EQ(f.camera_frame_meta().sensor_temperature().sensor_temperature(), 41.5f);
    EXPECT_FLOAT_EQ(f.camera_frame_meta().camera_attitude().quaternion_y(), 0.5f);
    EXPECT_TRUE(f.has_gimbal_frame_meta());
    EXPECT_EQ(f.gimbal_frame_meta().ByteSizeLong(), 0u);
    EXPECT_FALSE(f.has_drone_frame_meta());
    EXPECT_FALSE(f.has_ebike_frame_meta());
}

// vmx270 numbers: camera f_number 14 -> 5, drone fcm_data 10 -> 6, battery 6 -> 7, stream camera part.
TEST(ProductAdapter, Vmx270FieldMap) {
    Wire streamCam;
    // A 14-character serial, stored in the stream's camera part.
    streamCam.msg(3, Wire().bytes(1, "DV270B00678901"));
    streamCam.msg(5, Wire());  // sharpness -> 6
    Wire stream;
    stream.msg(2, streamCam).msg(5, Wire().msg(18, Wire().f32(1, 99.f)));
    Wire camera;
    camera.msg(14, Wire().packedVarints(1, {18, 10}));
    camera.msg(16, Wire().packedVarints(2, {1, 2, 3, 4}).u64(5, 3));
    Wire drone;
    drone.msg(6, Wire().fixed32(1, 55));
    // The fcm_data content is passed as ready-made bytes; only its presence is checked below.
    drone.msg(10, Wire().raw(std::string("\x08\x01", 2)));
    Wire frame;
    frame.msg(1, Wire().u64(2, 1)).msg(2, camera).msg(4, drone);
    Wire sample;
    sample.msg(2, stream).msg(3, frame);

    assemble::VMX270ProductMeta a;
    assemble::ProductMeta out;
    convert(a, out, sample.str());
    // A later sample's stream part, with another serial, changes nothing.
    Wire stream2;
    stream2.msg(2, Wire().msg(3, Wire().bytes(1, "XXXXXXXXXXXXXX")));
    // This second sample holds only a stream part, yet it still adds a frame entry, which is why
    // two entries are expected.
    convert(a, out, Wire().msg(2, stream2).str());

    EXPECT_FALSE(out.has_clip_meta());
    // The serial is still the first sample's, so the later stream part changed nothing.
    EXPECT_EQ(out.stream_meta().camera_stream_meta().device_sn().device_sn(), "DV270B00678901");
    EXPECT_TRUE(out.stream_meta().camera_stream_meta().has_sharpness());
    EXPECT_FLOAT_EQ(out.stream_meta().pano_dewarp_params().native_refine_far_11_master().fx(), 99.f);
    ASSERT_EQ(out.frame_meta_size(), 2);
    const assemble::FrameMeta& f = out.frame_meta(0);
    EXPECT_EQ(f.camera_frame_meta().f_number().f_number_size(), 2);
    EXPECT_EQ(f.camera_frame_meta().sensor_shift_param().sensor_shift_arr_with_roll_size(), 4);
    EXPECT_EQ(f.camera_frame_meta().sensor_shift_param().sensor_shift_ctrl_type(), 3u);
    EXPECT_EQ(f.drone_frame_meta().battery().battery_percent(), 55u);
    EXPECT_TRUE(f.drone_frame_meta().has_fcm_data());
    // The frame gave no IMU or gimbal part, and the container gets none.
    EXPECT_FALSE(f.has_imu_frame_meta());
    EXPECT_FALSE(f.has_gimbal_frame_meta());

    // A stream part without a camera part leaves the container's camera part absent.
    assemble::ProductMeta out2;
    // A stream part holding only the video part (width 640) must not create an empty camera part.
    convert(a, out2, Wire().msg(2, Wire().msg(3, Wire().u64(1, 640))).str());
    EXPECT_TRUE(out2.has_stream_meta());
    EXPECT_FALSE(out2.stream_meta().has_camera_stream_meta());
    EXPECT_EQ(out2.stream_meta().video_stream_meta().resolution_width(), 640u);
}

// The typical samples of both models carry everything the reader takes from the container.
TEST(ProductAdapter, TypicalSamplesRoundTheWholeRecord) {
    for (bool zyq : {true, false}) {
        std::unique_ptr<assemble::BaseProductMeta> a;
        if (zyq)
            a = std::make_unique<assemble::ZYQ410ProductMeta>();
        else
            a = std::make_unique<assemble::VMX270ProductMeta>();
        assemble::ProductMeta out;
        // Two typical samples, so frame entries 0 and 1 exist for the checks below.
        for (const std::string& s : metaclips::samples(zyq, 2)) convert(*a, out, s);
        const ps::ClipSampleInfo clip = ps::typicalClip(zyq);
        EXPECT_EQ(out.clip_meta().clip_meta_header().product_name(), clip.productName);
        EXPECT_EQ(out.clip_meta().itd_value().itd_value(), clip.itd);
        EXPECT_EQ(out.clip_meta().sensor_readout_time().readout_time(), clip.readoutTimeNs);
        EXPECT_FLOAT_EQ(out.stream_meta().video_stream_meta().framerate(), clip.videoFps);
        EXPECT_EQ(out.frame_meta(1).imu_frame_meta().imu_vsync_pos().vsync_pos(), 4u);
        // Each typical frame was encoded with 33 attitudes, and all of them must survive the
        // conversion.
        EXPECT_EQ(out.frame_meta(1).imu_frame_meta().imu_multi_attitude_after_fusion().current_frame().attitude_size(),
                  33);
        // Only the first model's samples carry a gimbal part and only the second model's a drone
        // part, so each flag follows the model.
        EXPECT_EQ(out.frame_meta(0).has_gimbal_frame_meta(), zyq);
        EXPECT_EQ(out.frame_meta(0).has_drone_frame_meta(), !zyq);
    }
}

}  // namespace
