// Extractor accessors: defaults of an empty container, the calibration-set copy rules, the
// sensor-shift decoding against values encoded by hand, and the per-frame rows' skipping rules.
#include <gtest/gtest.h>

#include <cstring>

#include "assemble.pb.h"
#include "meta_clips.h"
#include "metadata/ProductAdapters.h"
#include "metadata/VideoMetadataInformationExtractor.h"

namespace {

using Extractor = VideoMetadataInformationExtractor;
namespace ps = pano_samples;

uint32_t bitsOf(float f) {
    uint32_t b;
    std::memcpy(&b, &f, 4);
    return b;
}

// The serial block's words, as the camera combines them.
std::array<uint32_t, 4> serialWords(const std::string& sn) {
    uint8_t block[16] = {};
    std::memcpy(block, sn.data(), 14);
    std::array<uint32_t, 4> w;
    std::memcpy(w.data(), block, 16);
    return w;
}

assemble::FrameMeta* addFrame(assemble::ProductMeta& c, uint64_t timestampUs) {
    assemble::FrameMeta* f = c.add_frame_meta();
    f->mutable_frame_meta_header()->set_frame_timestamp(timestampUs);
    return f;
}

TEST(Accessors, EmptyContainerDefaults) {
    const assemble::ProductMeta c;
    EXPECT_EQ(Extractor::getReadOutTimeFromAssemblePB(c), ~uint64_t(0));
    EXPECT_EQ(Extractor::getSensorFrameRateFromAssemblePB(c), -1.0f);
    EXPECT_EQ(Extractor::getImuSampleingRateFromAssemblePB(c), 0u);
    EXPECT_EQ(Extractor::getProductSNFromAssemblePB(c), "");
    EXPECT_EQ(Extractor::getLibraryProtoVersionFromAssemblePB(c), "");
    std::string s = "keep";
    Extractor::getProductNameFromAssemblePB(s, c);
    EXPECT_EQ(s, "");
    int32_t itd = 7;
    uint32_t lro = 8;
    EXPECT_FALSE(Extractor::getITDValueFromAssemblePB(itd, c));
    EXPECT_FALSE(Extractor::getLROValueFromAssemblePB(lro, c));
    EXPECT_EQ(itd, 7);
    Extractor::VideoDescription v;
    Extractor::getVideoDescriptionFromAssemblePB(v, c);
    EXPECT_EQ(v.width, -1);
    EXPECT_EQ(v.fps, -1.0f);
    std::pair<uint32_t, uint32_t> res{1, 1};
    EXPECT_FALSE(Extractor::getSensorResFromAssemblePB(res, c));
}

TEST(Accessors, SensorResolutionSources) {
    assemble::ProductMeta c;
    addFrame(c, 1)->mutable_camera_frame_meta();
    addFrame(c, 2)->mutable_camera_frame_meta()->mutable_sensor_active_size()->set_sensor_active_physical_width_um(5);
    std::pair<uint32_t, uint32_t> res{1, 1};
    EXPECT_FALSE(Extractor::getSensorResFromAssemblePB(res, c));  // frame 0 only
    c.mutable_frame_meta(0)
        ->mutable_camera_frame_meta()
        ->mutable_sensor_active_size()
        ->set_sensor_active_physical_height_um(6400);
    EXPECT_TRUE(Extractor::getSensorResFromAssemblePB(res, c));
    EXPECT_EQ(res, std::make_pair(0u, 6400u));
    c.mutable_clip_meta()->mutable_sensor_res();  // present, (0, 0)
    EXPECT_TRUE(Extractor::getSensorResFromAssemblePB(res, c));
    EXPECT_EQ(res, std::make_pair(0u, 0u));
}

TEST(Accessors, CalibrationSetCopyRules) {
    assemble::ProductMeta c;
    ::PanoDewarpParams* sets = c.mutable_stream_meta()->mutable_pano_dewarp_params();
    ::DewarpParams* a = sets->mutable_native_refine_slave();
    a->set_fx(10);
    a->set_k3(0.25f);
    a->set_k4(-0.5f);
    a->add_p(0);
    a->add_p(0);
    a->add_q(7);
    a->mutable_cam_imu_extri_q()->set_quaternion_w(1);
    ::DewarpParams* b = sets->mutable_native_master();
    b->set_fx(20);
    b->set_k3(0.25f);
    b->add_p(0);
    b->add_p(0.001f);
    b->add_p(0.5f);
    b->mutable_cam_imu_extri_q()->set_quaternion_z(1);
    b->mutable_cam_extri_q();

    Extractor::DewarpParams d;
    Extractor::getPanoDewarpParamsFromAssemblePB(d, Extractor::NATIVE_REFINE_SLAVE, c);
    EXPECT_EQ(d.fx, 10.f);
    EXPECT_EQ(d.p, (std::vector<float>{0.25f, -0.5f}));  // tangential terms moved out of k3, k4
    EXPECT_EQ(d.k3, 0.f);
    EXPECT_EQ(d.k4, 0.f);
    EXPECT_EQ(d.q, (std::vector<float>{7, 0, 0, 0}));
    EXPECT_EQ(d.cam_imu_extri_q, (std::vector<float>{1, 0, 0, 0}));
    EXPECT_TRUE(d.cam_extri_q.empty());

    // A second fill overwrites scalars and p, appends the quaternions.
    Extractor::getPanoDewarpParamsFromAssemblePB(d, Extractor::NATIVE_MASTER, c);
    EXPECT_EQ(d.fx, 20.f);
    EXPECT_EQ(d.p, (std::vector<float>{0.f, 0.001f, 0.5f}));
    EXPECT_EQ(d.k3, 0.25f);  // p was not (0, 0)
    EXPECT_EQ(d.cam_imu_extri_q, (std::vector<float>{1, 0, 0, 0, 0, 0, 0, 1}));
    EXPECT_EQ(d.cam_extri_q, (std::vector<float>{0, 0, 0, 0}));

    // An empty p list leaves the record's zeros, so the k3/k4 rule applies too.
    Extractor::DewarpParams e;
    ::DewarpParams* g = sets->mutable_lens_guards_slave();
    g->set_k3(1.5f);
    Extractor::getPanoDewarpParamsFromAssemblePB(e, Extractor::LENS_GUARDS_SLAVE, c);
    EXPECT_EQ(e.p, (std::vector<float>{1.5f, 0.f}));

    // Types that select nothing, and absent sets, leave the record unchanged.
    for (int type : {12, 13, 14, 15, -1, 18, 3}) {
        Extractor::DewarpParams u;
        Extractor::getPanoDewarpParamsFromAssemblePB(u, Extractor::PANO_DEWARP_PARAMS_TYPE(type), c);
        EXPECT_EQ(u.fx, 0.f) << type;
        EXPECT_EQ(u.p.size(), 2u) << type;
    }
}

// Shift values stored as the float bits of (w, x, y, z) xor the serial words come back as
// exactly (x, y, z, w); frames with another count are skipped, a wrong serial gives nothing.
TEST(Accessors, SensorShiftDecoding) {
    const std::string sn = "DV270B00678901";
    const std::array<uint32_t, 4> s = serialWords(sn);
    const float q[4] = {0.5f, -0.25f, 0.125f, 1.0f};  // w, x, y, z
    assemble::ProductMeta c;
    c.mutable_stream_meta()->mutable_camera_stream_meta()->mutable_device_sn()->set_device_sn(sn);
    auto frame = [&](uint64_t t, int count) {
        ::SensorShiftParam* p = addFrame(c, t)->mutable_camera_frame_meta()->mutable_sensor_shift_param();
        for (int k = 0; k < count; ++k) {
            p->add_sensor_shift_arr_without_roll(bitsOf(q[k % 4]) ^ s[size_t(k % 4)]);
            p->add_sensor_shift_arr(bitsOf(q[k % 4]) ^ s[size_t(k % 4)]);
        }
    };
    frame(100, 4);
    frame(200, 3);
    frame(300, 5);
    frame(400, 4);
    c.add_frame_meta();  // no header: contributes nothing

    Extractor::SensorShiftSeries out;
    Extractor::getSensorShiftArr(out, c, 1);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].first, 100u);
    EXPECT_EQ(out[1].first, 400u);
    EXPECT_EQ(out[1].second, (std::vector<double>{-0.25, 0.125, 1.0, 0.5}));
    Extractor::SensorShiftSeries other;
    Extractor::getSensorShiftArr(other, c, 0);  // with roll: none stored
    Extractor::getSensorShiftArr(other, c, 3);  // no such mode
    EXPECT_TRUE(other.empty());

    // The target rotation series (field 1) stops at the first frame of another count.
    std::vector<std::pair<uint64_t, std::vector<double>>> target;
    Extractor::getTargetQuaternionFromAssemblePB(target, c);
    ASSERT_EQ(target.size(), 1u);
    EXPECT_EQ(target[0].second, (std::vector<double>{-0.25, 0.125, 1.0, 0.5}));

    for (const char* bad : {"DV270B0067890", "DV270B006789012"}) {
        c.mutable_stream_meta()->mutable_camera_stream_meta()->mutable_device_sn()->set_device_sn(bad);
        Extractor::SensorShiftSeries none;
        Extractor::getSensorShiftArr(none, c, 1);
        EXPECT_TRUE(none.empty()) << bad;
    }
}

TEST(Accessors, PerFrameRows) {
    assemble::ProductMeta c;
    for (uint64_t t : {10u, 20u}) {
        assemble::FrameMeta* f = addFrame(c, t);
        ::DeviceAttitude* cur =
            f->mutable_imu_frame_meta()->mutable_imu_multi_attitude_after_fusion()->mutable_current_frame();
        cur->set_timestamp(777);  // same block stamp twice: two elements, same key
        cur->set_offset(0.5f);
        ::Quaternion* q = cur->add_attitude();
        q->set_quaternion_w(1);
        q->set_quaternion_z(-1);
        f->mutable_camera_frame_meta()->mutable_exposure_time();  // present, no values
    }
    assemble::FrameMeta* bare = c.add_frame_meta();  // no header
    bare->mutable_camera_frame_meta()->mutable_iso()->set_iso(5);
    bare->mutable_imu_frame_meta()->mutable_imu_multi_attitude_after_fusion()->mutable_current_frame()->set_timestamp(
        9);
    c.mutable_frame_meta(0)->mutable_camera_frame_meta()->mutable_track_ret()->mutable_vertex_top_right()->set_fx(0.5f);

    Extractor::QuaternionSeries qs;
    Extractor::getImuAfterFusionQuaternionsFromAssemblePB(qs, c);
    ASSERT_EQ(qs.size(), 3u);  // attitude blocks need no frame header
    EXPECT_EQ(qs[0].first, 777u);
    EXPECT_EQ(qs[1].first, 777u);
    EXPECT_EQ(qs[0].second.first, 0.5f);
    EXPECT_EQ(qs[0].second.second[0], (std::vector<double>{1, 0, 0, -1}));
    EXPECT_EQ(qs[2].first, 9u);
    Extractor::QuaternionSeries prev;
    Extractor::getPrevImuAfterFusionQuaternionsFromAssemblePB(prev, c);
    EXPECT_TRUE(prev.empty());

    Extractor::ExposeTimeSeries ex{{1, {1, 2}}};  // appended to, never cleared
    Extractor::getExposeTimeFromAssemblePB(ex, c);
    ASSERT_EQ(ex.size(), 3u);
    EXPECT_TRUE(ex[1].second.empty());
    Extractor::FloatSeries iso;
    Extractor::getCameraISO(iso, c);
    EXPECT_TRUE(iso.empty());  // the only ISO is on a frame without header

    Extractor::TrackPointSeries tp;
    Extractor::getTrackResultPointsFromAssemblePB(tp, c);
    ASSERT_EQ(tp.size(), 1u);
    EXPECT_TRUE(tp[0].second.vertex_top_left.empty());
    ASSERT_EQ(tp[0].second.vertex_top_right.size(), 1u);
    EXPECT_EQ(tp[0].second.vertex_top_right[0].first, 0.5f);

    std::vector<Extractor::FrameMetaOfIMU> imu;
    Extractor::getFrameMetaOfIMU(imu, c);
    ASSERT_EQ(imu.size(), 3u);
    EXPECT_EQ(imu[0].multi_attitude.current_frame.attitude[0], (std::vector<float>{1, 0, 0, -1}));
    EXPECT_TRUE(imu[0].multi_attitude.prev_frame.attitude.empty());
}

// The typical first-model sample through the adapter: every value the accessors return is the
// one the sample was encoded with.
TEST(Accessors, TypicalSampleValues) {
    assemble::ZYQ410ProductMeta adapter;
    assemble::ProductMeta c;
    for (const std::string& s : metaclips::samples(true, 2))
        adapter.ConvertToAssemble(c, reinterpret_cast<const uint8_t*>(s.data()), int(s.size()));
    const ps::ClipSampleInfo clip = ps::typicalClip(true);
    EXPECT_EQ(Extractor::getProductSNFromAssemblePB(c), clip.productSn);
    EXPECT_EQ(Extractor::getLibraryProtoVersionFromAssemblePB(c), "02.01.07");
    std::string fw;
    Extractor::getProductFirmwareVersionFromAssemblePB(fw, c);
    EXPECT_EQ(fw, clip.firmwareVersion);
    Extractor::VideoDescription v;
    Extractor::getVideoDescriptionFromAssemblePB(v, c);
    EXPECT_EQ(v.width, 3840);
    EXPECT_EQ(v.fps, 29.97f);
    uint32_t lro = 0;
    EXPECT_TRUE(Extractor::getLROValueFromAssemblePB(lro, c));
    EXPECT_EQ(lro, clip.lroNs);
    Extractor::U32Series vs;
    Extractor::getImuVsyncPosFromAssemblePB(vs, c);
    ASSERT_EQ(vs.size(), 2u);
    EXPECT_EQ(vs[1], std::make_pair(ps::typicalFrame(1).timestampUs, 4u));
    Extractor::FloatSeries temperature;
    Extractor::getSensorTemperatureFromAssemblePB(temperature, c);
    EXPECT_EQ(temperature[1].second, 40.01f);
}

}  // namespace
