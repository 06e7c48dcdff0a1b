// MetaHelper::fetchMetadata from recordings made at test time to a validated store: the values
// the store hands the stabilizer against the hand-encoded samples, the calibration-set choice by
// schema version, and the clips it must refuse.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <thread>

#include "meta_clips.h"
#include "metadata/MetaCollector.h"
#include "metadata/MetaHelper.h"

namespace {

namespace ps = pano_samples;
using metaclips::samples;
using metaclips::track;

class Fetch : public ::testing::Test {
protected:
    static void SetUpTestSuite() { metaclips::registerProducts(); }
};

// Distinct focal lengths per calibration set: sets 0/2 (fields 1/3) 1082.4 / 1083.7 (typical),
// sets 16/17 2000 / 2001; lens 1's far-11 set is 2000 pixels wide.
void distinctSets(ps::ClipSampleInfo& c) {
    c.slaveFar11.fx = c.slaveFar11.fy = 2000.f;
    c.masterFar11.fx = c.masterFar11.fy = 2001.f;
    c.masterFar11.width = 2000.f;
    c.masterFar11.height = 1999.f;
}

std::string zyqClip(const std::string& name, int frames, void (*tweakClip)(ps::ClipSampleInfo&), int tracks = 2) {
    makeclip::ClipOptions o = metaclips::tinyOptions("ZORV 360");
    o.metadataTracks.push_back(track(samples(true, frames, tweakClip)));
    if (tracks > 1)
        o.metadataTracks.push_back(
            track(samples(true, frames, tweakClip,
                          [](uint64_t i, ps::FrameSampleInfo& f) { f.sensorTemperature = 60.f + float(i); }),
                  "kpwe"));
    return metaclips::write(name, o);
}

TEST_F(Fetch, TypicalClipFillsAValidStore) {
    const std::string path = zyqClip("typical", 5, distinctSets);
    MetaCollector s;
    ASSERT_EQ(MetaHelper::fetchMetadata(path.c_str(), &s, 2, 21, 0), 0) << s.getErrorInfo();
    EXPECT_TRUE(s.getValid());
    EXPECT_TRUE(s.getInnateMetaValid());
    EXPECT_TRUE(s.getSensorTemperatureValid());

    const VideoInfo v = s.getVideoInfo();
    EXPECT_EQ(v.productName, "ZORV 360");
    EXPECT_EQ(v.protoFileName, "qpxn_zyq410.proto");
    EXPECT_FLOAT_EQ(v.qzvFps, 29.97f);
    EXPECT_EQ(v.videoResource, 0);
    EXPECT_EQ(v.videoMode, 0);

    const ps::ClipSampleInfo clip = ps::typicalClip(true);
    const EisArgs::InnateMeta m = s.getInnateMeta(240);
    EXPECT_EQ(m.wGridForPano, 240);
    EXPECT_EQ(m.hGridForPano, 120);
    EXPECT_EQ(m.readOutTime, int64_t(clip.readoutTimeNs));
    EXPECT_EQ(m.imuSamplingRate, 1000);
    EXPECT_DOUBLE_EQ(m.sensorFrameRate, 30.0);
    EXPECT_EQ(m.ITDValue, clip.itd);
    EXPECT_EQ(m.LROValue, int32_t(clip.lroNs));
    EXPECT_EQ(m.sensorWidth, 3840);
    EXPECT_EQ(m.wCalibration, 2000);  // lens 1's
    EXPECT_EQ(m.hCalibration, 1999);
    EXPECT_EQ(m.camLensType, 8);
    // Version 02.01.07: the far-11 sets.
    EXPECT_DOUBLE_EQ(m.intrinsic00.fx, 2000.0);
    EXPECT_DOUBLE_EQ(m.intrinsic01.fx, 2001.0);
    ASSERT_EQ(m.intrinsic00.k.size(), 9u);
    EXPECT_DOUBLE_EQ(m.intrinsic00.k[0], double(0.0231f));
    EXPECT_DOUBLE_EQ(m.intrinsic00.k[4], double(0.00003f));
    ASSERT_EQ(m.intrinsic00.p.size(), 2u);
    EXPECT_DOUBLE_EQ(m.intrinsic00.p[1], double(-0.0003f));
    EXPECT_FLOAT_EQ(m.intrinsic00.temperature, 39.f);
    EXPECT_DOUBLE_EQ(m.extrinsic01.yaw, 180.0);
    EXPECT_DOUBLE_EQ(m.extrinsic00.pitch, double(0.2f));
    // Camera-IMU quaternions (w, x, y, z) become (x, y, z, w): lens 0 (1, 0, 0, 0), lens 1 (0, 0, 1, 0).
    EXPECT_EQ(m.extrinsic00.camImuExtriQ.w, 1.0);
    EXPECT_EQ(m.extrinsic00.camImuExtriQ.x, 0.0);
    EXPECT_EQ(m.extrinsic01.camImuExtriQ.y, 1.0);
    EXPECT_EQ(m.extrinsic01.camImuExtriQ.w, 0.0);

    // Frames: offsets 0, 33, 67, 100, 133 ms; 33 attitudes per block.
    EXPECT_EQ(s.getIndexAtTimeOffset(70), 2);
    const EisArgs::FrameMeta f = s.getFrameMeta(100);
    EXPECT_EQ(f.frameIndex, 3);
    ASSERT_EQ(f.physicalQuaternions.size(), 33u);
    const double a = 0.001 * (3 * 33);
    EXPECT_NEAR(f.physicalQuaternions[0].y, std::sin(a / 2), 1e-7);
    EXPECT_NEAR(f.physicalQuaternions[0].w, std::cos(a / 2), 1e-7);
    EXPECT_EQ(f.physicalQuaternions[0].x, 0.0);
    EXPECT_EQ(f.frameTimeStamp, int64_t(ps::typicalFrame(3).timestampUs));
    EXPECT_EQ(f.exposureTimeEle0, 1);
    EXPECT_EQ(f.exposureTimeEle1, 120);
    EXPECT_EQ(f.vsyncPos, 4);
    EXPECT_DOUBLE_EQ(f.offset, 0.25);
    EXPECT_EQ(f.imuTimeStamp, 100);  // the block's own stamp: 3 / 30 s in ms

    const EisFrameMeta e = s.getEisFrameMetaAtIndex(4);
    EXPECT_EQ(e.imuBack, &EmptyFrameMetaOfIMU);
    EXPECT_EQ(e.imuCurrent->currentFrame.attitude.size(), 33u);
    EXPECT_EQ(e.imuCurrent->prevFrame.timestamp, 100u);
    EXPECT_EQ(e.imuCurrent->vsyncPos, 4);
    EXPECT_FLOAT_EQ(e.sensorTemperature0->sensorTemperature, 40.04f);  // track 1
    EXPECT_FLOAT_EQ(e.sensorTemperature1->sensorTemperature, 64.f);    // track 2

    EXPECT_EQ(s.getFirstPhysicalQuaternions(1, 1001).size(), 4u);
    EXPECT_FLOAT_EQ(s.getAdrcGain(0), 1.5f);
    EXPECT_FLOAT_EQ(s.getCamISO(33), 150.f);
    EXPECT_EQ(s.getTrackPoints(0)[3], std::make_pair(0.75f, 0.75f));
}

// The calibration sets by the clip's message-library version (lens 0 fx: 1082.4 old, 2000 new).
TEST_F(Fetch, CalibrationSetByVersion) {
    struct Case {
        const char* version;
        bool vmx;
        double fx0;
    } cases[] = {
        {"02.01.06", false, double(1082.4f)}, {"02.01.07", false, 2000.0},
        {"02.01.07.1", false, 2000.0},        {"02.2", false, 2000.0},
        {"2.1", false, double(1082.4f)},      {"", false, 2000.0},
        {"01.00.00", true, 2000.0},           {"02..x7", false, double(1082.4f)},
    };
    for (const Case& c : cases) {
        static std::string version;
        version = c.version;
        makeclip::ClipOptions o = metaclips::tinyOptions(c.vmx ? "DEV EDIVODAZIDO" : "ZORV 360");
        o.metadataTracks = {track(samples(!c.vmx, 2, [](ps::ClipSampleInfo& clip) {
            distinctSets(clip);
            clip.libraryVersion = version;
        }))};
        const std::string path = metaclips::write(std::string("version-") + (c.vmx ? "vmx-" : "zyq-") + c.version, o);
        MetaCollector s;
        EXPECT_EQ(MetaHelper::fetchMetadata(path.c_str(), &s, 2, 21, 0), 0) << c.version;
        EXPECT_DOUBLE_EQ(s.getInnateMeta(240).intrinsic00.fx, c.fx0) << c.version;
    }
    EXPECT_EQ(splitVersion("02.01.07"), (std::vector<int>{2, 1, 7}));
    EXPECT_EQ(splitVersion("3..x"), (std::vector<int>{3, 0, 0}));
}

// A lens whose chosen set has no focal length falls back to set 2; lens 1 keeps set 17; lens 0
// keeps the quaternions of the first set that carried them.
TEST_F(Fetch, CalibrationFallbackAndDefaultQuaternions) {
    const std::string path = zyqClip("fallback", 2, [](ps::ClipSampleInfo& c) {
        distinctSets(c);
        c.slaveFar11.fx = c.slaveFar11.fy = 0.f;
        c.slaveFar11.camImuExtriQ = {0.f, 1.f, 0.f, 0.f};
        c.masterFar11.hasCamImuExtriQ = false;
        c.master.hasCamImuExtriQ = false;
        c.masterFar11.hasCamExtriQ = false;
        c.master.hasCamExtriQ = false;
    });
    MetaCollector s;
    ASSERT_EQ(MetaHelper::fetchMetadata(path.c_str(), &s, 1, 21, 0), 0) << s.getErrorInfo();
    const EisArgs::InnateMeta m = s.getInnateMeta(240);
    EXPECT_DOUBLE_EQ(m.intrinsic00.fx, double(1082.4f));
    EXPECT_FLOAT_EQ(m.intrinsic00.temperature, 38.5f);
    EXPECT_DOUBLE_EQ(m.intrinsic01.fx, 2001.0);
    EXPECT_EQ(m.extrinsic00.camImuExtriQ.x, 1.0);  // (w, x, y, z) = (0, 1, 0, 0) of the far-11 set
    // Lens 1 has none anywhere: the defaults (1, 0, 0, 0) and (0.7071, -0.7071, 0, 0).
    EXPECT_EQ(m.extrinsic01.camImuExtriQ.w, 1.0);
    EXPECT_FLOAT_EQ(float(m.extrinsic01.camExtriQ.w), 0.70710677f);
    EXPECT_FLOAT_EQ(float(m.extrinsic01.camExtriQ.x), -0.70710677f);
    EXPECT_EQ(s.getVideoInfo().videoResource, 1);
}

// A second model clip: the sensor-shift values restored from the serial.
TEST_F(Fetch, SecondModelWithSensorShift) {
    makeclip::ClipOptions o = metaclips::tinyOptions("DEV EDIVODAZIDO");
    o.metadataTracks = {track(samples(false, 3), "kpwe")};
    const std::string path = metaclips::write("vmx-shift", o);
    MetaCollector s;
    ASSERT_EQ(MetaHelper::fetchMetadata(path.c_str(), &s, 2, 33, 0), 0) << s.getErrorInfo();
    EXPECT_FALSE(s.getSensorTemperatureValid());  // one track: no lens-1 temperatures
    ASSERT_TRUE(s.getSensorShiftArr());
    ASSERT_EQ(s.getSensorShiftArr()->size(), 3u);
    // Stored 0x11111111.. 0x44444444 (w, x, y, z) xor the serial words; out come x, y, z, w.
    const char* sn = "DV270B00678901";
    uint8_t block[16] = {};
    std::memcpy(block, sn, 14);
    uint32_t w[4];
    std::memcpy(w, block, 16);
    const uint32_t stored[4] = {0x11111111u, 0x22222222u, 0x33333333u, 0x44444444u};
    auto f = [&](int k) {
        const uint32_t bits = stored[k] ^ w[k];
        float v;
        std::memcpy(&v, &bits, 4);
        return double(v);
    };
    const std::vector<double>& got = s.getSensorShiftArr()->at(1).second;
    ASSERT_EQ(got.size(), 4u);
    auto same = [](double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; };
    for (int k = 0; k < 3; ++k) EXPECT_TRUE(same(got[size_t(k)], f(k + 1))) << k;
    EXPECT_TRUE(same(got[3], f(0)));
    EXPECT_EQ(s.getSensorShiftCtrlType()->at(0).second, 2u);
    EXPECT_EQ(s.getLiveViewHfov()->at(2).second.lv_hfov_camera, 120.f);
}

// First frames of several clips on several threads: each fetch fills its own store.
TEST_F(Fetch, ConcurrentFetches) {
    const std::string path = zyqClip("concurrent", 4, distinctSets);
    MetaCollector stores[4];
    int64_t results[4] = {-2, -2, -2, -2};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            metaclips::registerProducts();
            results[t] = MetaHelper::fetchMetadata(path.c_str(), &stores[t], 2, 21, 0);
        });
    for (std::thread& t : threads) t.join();
    for (int t = 0; t < 4; ++t) {
        EXPECT_EQ(results[t], 0) << t;
        EXPECT_EQ(stores[t].getFrameCount(), 4u) << t;
        EXPECT_DOUBLE_EQ(stores[t].getInnateMeta(240).intrinsic01.fx, 2001.0) << t;
    }
}

// A second track shorter than the first: the clip is accepted without lens temperatures.
TEST_F(Fetch, ShortSecondTrack) {
    makeclip::ClipOptions o = metaclips::tinyOptions();
    std::vector<std::string> second = samples(true, 4);
    second.pop_back();
    o.metadataTracks = {track(samples(true, 4)), track(second, "kpwe")};
    MetaCollector s;
    ASSERT_EQ(MetaHelper::fetchMetadata(metaclips::write("short-second", o).c_str(), &s, 2, 21, 0), 0);
    EXPECT_FALSE(s.getSensorTemperatureValid());
    EXPECT_EQ(s.getErrorInfo(), "传感器温度数据量异常 data_size = 4  _assembleSensorTemperature.size = 4,3");
    EXPECT_EQ(s.getEisFrameMetaAtIndex(3).sensorTemperature1->sensorTemperature, -1000.f);
}

// Found by fuzzing: calibration sizes and a lens model that are floats without an integer value.
// Such a size counts as absent (the calibration is incomplete and says which value is missing);
// such a lens model leaves the default model.
TEST_F(Fetch, CalibrationFloatsWithoutIntegerValue) {
    struct Case {
        const char* name;
        void (*tweak)(ps::ClipSampleInfo&);
        bool calibrated;
    };
    const Case cases[] = {
        {"nan-width", [](ps::ClipSampleInfo& c) { c.masterFar11.width = std::nanf(""); }, false},
        {"huge-height", [](ps::ClipSampleInfo& c) { c.masterFar11.height = 3e9f; }, false},
        {"negative-infinite-width", [](ps::ClipSampleInfo& c) { c.masterFar11.width = -INFINITY; }, false},
        {"nan-lens-model", [](ps::ClipSampleInfo& c) { c.masterFar11.lensModel = std::nanf(""); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MetaCollector s;
        const int64_t result = MetaHelper::fetchMetadata(zyqClip(c.name, 2, c.tweak, 1).c_str(), &s, 2, 21, 0);
        EXPECT_EQ(s.getInnateMetaValid(), c.calibrated);
        if (c.calibrated) {
            EXPECT_EQ(result, 0) << s.getErrorInfo();
            EXPECT_EQ(s._getLensModel(), 0);
        } else {
            EXPECT_EQ(result, -1);
            EXPECT_EQ(s.getErrorInfo(), "增稳metadata缺失INNATE_PARAM_CALIBRATION_SIZE");
        }
    }
}

TEST_F(Fetch, RefusedClips) {
    MetaCollector untouched;
    EXPECT_EQ(MetaHelper::fetchMetadata(nullptr, &untouched, 2, 21, 0), -1);
    EXPECT_TRUE(untouched.getInnateMetaValid());
    EXPECT_EQ(MetaHelper::fetchMetadata("x.mp4", nullptr, 2, 21, 0), -1);

    // No metadata track: the store claims no calibration.
    makeclip::ClipOptions bare = metaclips::tinyOptions();
    MetaCollector none;
    EXPECT_EQ(MetaHelper::fetchMetadata(metaclips::write("bare", bare).c_str(), &none, 2, 21, 0), -1);
    EXPECT_FALSE(none.getInnateMetaValid());
    EXPECT_FALSE(none.getValid());
    EXPECT_EQ(none.getInnateMeta(240).wGridForPano, 0);

    // No product tag: nothing is read.
    makeclip::ClipOptions untagged = metaclips::tinyOptions();
    untagged.productTag = std::nullopt;
    untagged.metadataTracks = {track(samples(true, 2))};
    MetaCollector noTag;
    EXPECT_EQ(MetaHelper::fetchMetadata(metaclips::write("untagged", untagged).c_str(), &noTag, 2, 21, 0), -1);
    EXPECT_FALSE(noTag.getInnateMetaValid());

    // ITD 0 is not a value: the calibration is incomplete.
    MetaCollector noItd;
    const std::string itdPath = zyqClip(
        "no-itd", 2, [](ps::ClipSampleInfo& c) { c.itd = 0; }, 1);
    EXPECT_EQ(MetaHelper::fetchMetadata(itdPath.c_str(), &noItd, 2, 21, 0), -1);
    EXPECT_FALSE(noItd.getInnateMetaValid());
    EXPECT_EQ(noItd.getErrorInfo(), "增稳metadata缺失INNATE_PARAM_ITD_VALUE");

    // No decoded video stream: the clip description is refused, the calibration stands.
    MetaCollector noVideo;
    const std::string okPath = zyqClip(
        "no-video", 2, [](ps::ClipSampleInfo&) {}, 1);
    EXPECT_EQ(MetaHelper::fetchMetadata(okPath.c_str(), &noVideo, 0, 21, 0), -1);
    EXPECT_TRUE(noVideo.getInnateMetaValid());
    EXPECT_FALSE(noVideo.getValid());
    EXPECT_EQ(noVideo.getErrorInfo().rfind("增稳VideoInfo未识别", 0), 0u);

    // Time-lapse clip of one sample whose IMU block lacks the previous frame.
    MetaCollector timeLapse;
    makeclip::ClipOptions tl = metaclips::tinyOptions();
    std::vector<std::string> s = samples(true, 2);
    ps::FrameSampleInfo bad = ps::typicalFrame(2);
    bad.prev.attitude.clear();
    s.push_back(ps::buildZyq410Sample(bad));
    tl.metadataTracks = {track(s)};
    EXPECT_EQ(MetaHelper::fetchMetadata(metaclips::write("time-lapse", tl).c_str(), &timeLapse, 2, 23, 0), -1);
    EXPECT_TRUE(timeLapse.getInnateMetaValid());
    EXPECT_EQ(timeLapse.getErrorInfo(), "增稳metadata四元数为空");
}

}  // namespace
