// The metadata store: validation with its messages, conversion into per-frame vectors, and the
// lookups by time offset and index, on stores filled through the setters.
#include <gtest/gtest.h>

#include <functional>

#include "metadata/MetaCollector.h"

namespace {

using Extractor = VideoMetadataInformationExtractor;
namespace eis = DARAREZEVARURADEVOV;

// What goes into a store; every list has one entry per frame unless a test changes it.
struct StoreInput {
    // The number of keys sets the frame count for every list that build() fills, and each key is
    // also that frame's raw frameTimeStamp. FrameStampedBeforeTheFirst reorders these keys, and
    // StabilizationViewAtTheEnds shortens them to a single frame.
    std::vector<uint64_t> keysUs{1000, 34000, 68000};  // offsets 0, 33, 67 ms
    // 21 passes validation as an ordinary clip. In ValidationRefusals, 22 is refused as an unknown
    // mode, and 23 turns on the time-lapse check that needs previous-frame attitudes.
    int dbpm = 21;
    // A rate of 0 is refused, and the refusal message echoes the video info.
    float fps = 29.97f;
    // -1 is refused with the same video-info message as a zero frame rate.
    int videoResource = 0;
    // Bit k skips the k-th innate setter in fill(), from bit 0 for calibration size to bit 10 for
    // sensor size. For example, 256 skips setITDValue, and 1 | 1024 skips both ends of that range.
    int innateMissing = 0;  // bits not to set
    // When false, build() adds no previous-frame attitudes. Only time-lapse mode refuses that; an
    // ordinary clip is accepted.
    bool prevBlocks = true;
    // A value such as 2 fills the lens-1 list for the first two keys only, so it is one entry
    // short of three frames.
    int temperatures1 = -1;  // entries of the lens-1 temperature list; -1: one per frame

    // Each attitude entry is {IMU stamp, {offset, list of quaternions}}. The stamp surfaces as
    // imuTimeStamp and the offset as FrameMeta.offset.
    Extractor::QuaternionSeries qua, prev;
    Extractor::ExposeTimeSeries exposure;
    Extractor::U32Series vsync;
    Extractor::FloatSeries iso, adrc, t0, t1;
    // Kept in frame order. The stabilization view of frame i points at records i-1, i and i+1.
    std::vector<Extractor::FrameMetaOfIMU> imu;
    // Each entry pairs a microsecond key with four point lists. TrackPoints expects the two keys
    // here to become offsets 0 and 50 ms.
    MetaCollector::TrackPointSeries track;

    // Frame i's attitude list: one quaternion (w, x, y, z) = (1, i, 2i, 3i) / tagged.
    void build() {
        // Each series below gets exactly n entries, except t1 when temperatures1 is set, and the
        // track points, which always get two.
        const size_t n = keysUs.size();
        for (size_t i = 0; i < n; ++i) {
            const double f = double(i);
            // For i = 2 this gives key 502 and quaternion (1, 2, 4, 6), which
            // ValidStoreConvertsEveryFrame reads back as imuTimeStamp 502 and x, y, z, w = 2, 4,
            // 6, 1.
            qua.push_back({500 + i, {0.25f, {{1.0, f, 2 * f, 3 * f}}}});
            // Previous-frame attitudes use keys 400 + i and offset 0.5, so index 2 reads back with
            // imuTimeStamp 402 and x = -2.
            if (prevBlocks) prev.push_back({400 + i, {0.5f, {{1.0, -f, 0, 0}}}});
            // Two exposure values per frame; a single value is refused.
            exposure.push_back({keysUs[i], {1, 120}});
            // The vsync series is 4 + i, so frame 2 reports vsyncPos 6. This is separate from the
            // IMU records' vsync_pos, which is i.
            vsync.push_back({keysUs[i], uint32_t(4 + i)});
            iso.push_back({keysUs[i], 100.f + float(i)});
            // Temperatures are 40 + i for lens 0 and 50 + i for lens 1. They appear only in the
            // stabilization view, for example 41 and 51 at frame 1.
            t0.push_back({keysUs[i], 40.f + float(i)});
            Extractor::FrameMetaOfIMU r;
            r.vsync_pos = uint32_t(i);
            r.multi_attitude.current_frame.timestamp = uint32_t(500 + i);
            // The four floats are read as (w, x, y, z): at frame 1 the view reports y = 1 and w =
            // 1.
            r.multi_attitude.current_frame.attitude = {{1.f, 0.f, float(i), 0.f}};
            imu.push_back(r);
        }
        // -1 means one entry per frame. A non-negative value is the exact count taken from the
        // front of keysUs.
        for (size_t i = 0; i < (temperatures1 < 0 ? n : size_t(temperatures1)); ++i)
            t1.push_back({keysUs[i], 50.f + float(i)});
        // Lens list 2 holds two points, but the lookup returns only the first, (0.5, 0.6). Empty
        // lists read back as (0, 0).
        track.push_back({2000, {{{{0.1f, 0.2f}}, {}, {{0.5f, 0.6f}, {9.f, 9.f}}, {}}}});
        track.push_back({52000, {{{{0.3f, 0.4f}}, {}, {}, {{0.7f, 0.8f}}}}});
    }

    // Innate setters are skipped by mask. Everything else is always set, and the adrc series stays
    // empty unless a tweak fills it, so getAdrcGain answers -1.
    void fill(MetaCollector& s) {
        if (!(innateMissing & 1)) s.setCalibrationSize(3840, 3840);
        eis::Intrinsic in;
        in.fx = 1000;
        if (!(innateMissing & 2)) s.setIntrinsic00(in);
        if (!(innateMissing & 4)) s.setIntrinsic01(in);
        if (!(innateMissing & 8)) s.setExtrinsic00(eis::Extrinsic{});
        if (!(innateMissing & 16)) s.setExtrinsic01(eis::Extrinsic{});
        if (!(innateMissing & 32)) s.setReadOutTime(16500000);
        if (!(innateMissing & 64)) s.setSensorFrameRate(30.f);
        if (!(innateMissing & 128)) s.setImuSampleingRate(1000);
        if (!(innateMissing & 256)) s.setITDValue(40);
        if (!(innateMissing & 512)) s.setLROValue(4297);
        if (!(innateMissing & 1024)) s.setSensorSize({3840, 3840});
        // Product name, proto file name, fps, video resource and dbpa are echoed in the video-info
        // refusal text.
        s.setLensModel(8);
        s.setProductName("ZORV 360");
        s.setProtoFileName("qpxn_zyq410.proto");
        s.setQzvFps(fps);
        s.setVideoResource(videoResource);
        s.setDbpm(dbpm);
        s.setDbpa(0);
        s.setImuAfterFusionQuaternions(qua);
        s.setPrevImuAfterFusionQuaternions(prev);
        s.setExposeTime(exposure);
        s.setImuVsyncPos(vsync);
        s.setCamISO(iso);
        s.setAdrcGain(adrc);
        s.setFrameMetaOfIMUs(imu);
        s.setSensorTemperature0(t0);
        s.setSensorTemperature1(t1);
        s.setTrackPoints(track);
    }
};

// The tweak runs twice. The first pass sets scalars that build() reads (keysUs, fps, flags) while
// the lists are still empty. The second pass edits the built lists. This is why list edits guard
// with !empty(): on the first pass they must do nothing, and on the second they act once.
template <class Tweak>
bool parsed(MetaCollector& s, Tweak tweak) {
    StoreInput in;
    tweak(in);
    in.build();
    tweak(in);  // second pass for changes to the built lists
    in.fill(s);
    return s.parseMetadata();
}
bool parsed(MetaCollector& s) {
    return parsed(s, [](StoreInput&) {});
}

// Before any parse, the innate flag is already true, the store is not valid, and the video info
// reports -1 fields.
TEST(MetaStore, FreshStore) {
    MetaCollector s;
    EXPECT_TRUE(s.getInnateMetaValid());
    EXPECT_FALSE(s.getValid());
    const VideoInfo v = s.getVideoInfo();
    EXPECT_EQ(v.videoResource, -1);
    EXPECT_EQ(v.dbpa, -1);
    EXPECT_EQ(v.videoMode, -1);
}

TEST(MetaStore, ValidStoreConvertsEveryFrame) {
    MetaCollector s;
    ASSERT_TRUE(parsed(s));
    EXPECT_TRUE(s.getValid());
    EXPECT_TRUE(s.getInnateMetaValid());
    EXPECT_TRUE(s.getSensorTemperatureValid());
    EXPECT_EQ(s.getErrorInfo(), "");
    ASSERT_EQ(s.getFrameCount(), 3u);

    // Frame 2 is the last of three. Its values come from index i = 2 in build().
    const EisArgs::FrameMeta f = s.getFrameMetaAtIndex(2);
    EXPECT_EQ(f.frameIndex, 2);
    ASSERT_EQ(f.physicalQuaternions.size(), 1u);
    // (w, x, y, z) = (1, 2, 4, 6) becomes (x, y, z, w).
    EXPECT_EQ(f.physicalQuaternions[0].x, 2.0);
    EXPECT_EQ(f.physicalQuaternions[0].y, 4.0);
    EXPECT_EQ(f.physicalQuaternions[0].z, 6.0);
    EXPECT_EQ(f.physicalQuaternions[0].w, 1.0);
    EXPECT_EQ(f.imuTimeStamp, 502);
    EXPECT_EQ(f.exposureTimeEle0, 1);
    EXPECT_EQ(f.exposureTimeEle1, 120);
    // This is the raw microsecond key, not the 67 ms offset.
    EXPECT_EQ(f.frameTimeStamp, 68000);
    EXPECT_EQ(f.vsyncPos, 6);
    EXPECT_DOUBLE_EQ(f.offset, 0.25);
    // FrameMeta carries no temperature even though t0 has data; only the stabilization view
    // carries temperatures.
    EXPECT_FALSE(f.sensorTemperature0.isSensorTemperatureValid);
    EXPECT_EQ(f.sensorTemperature0.sensorTemperature, 0.0f);

    // The previous-frame view of frame 2 takes the previous attitude block at index 2 (key 402, x
    // = -2), but reports frame 1's index and stamp (1, 34000).
    const EisArgs::FrameMeta p = s.getTimeLapsePrevFrameMetaAtIndex(2);
    EXPECT_EQ(p.frameIndex, 1);
    EXPECT_EQ(p.imuTimeStamp, 402);
    EXPECT_EQ(p.frameTimeStamp, 34000);
    EXPECT_EQ(p.physicalQuaternions[0].x, -2.0);
    EXPECT_DOUBLE_EQ(p.offset, 0.5);

    // Frame 1's view links the IMU records before, at and after it, so the vsync_pos values are 0,
    // 1 and 2.
    const EisFrameMeta e = s.getEisFrameMetaAtIndex(1);
    EXPECT_EQ(e.frameIndex, 1);
    EXPECT_EQ(e.imuFront->vsyncPos, 0);
    EXPECT_EQ(e.imuCurrent->vsyncPos, 1);
    EXPECT_EQ(e.imuBack->vsyncPos, 2);
    EXPECT_EQ(e.imuCurrent->currentFrame.attitude[0].y, 1.0);
    EXPECT_EQ(e.imuCurrent->currentFrame.attitude[0].w, 1.0);
    EXPECT_TRUE(e.sensorTemperature0->isSensorTemperatureValid);
    EXPECT_EQ(e.sensorTemperature0->sensorTemperature, 41.f);
    EXPECT_EQ(e.sensorTemperature1->sensorTemperature, 51.f);
    EXPECT_EQ(e.frameTimeStamp, 34000);
    EXPECT_EQ(e.exposureTimeEle1, 120);

    // The grid width argument is passed through as wGridForPano; the remaining fields come from
    // the innate setters in fill().
    const EisArgs::InnateMeta m = s.getInnateMeta(241);
    EXPECT_EQ(m.wGridForPano, 241);
    EXPECT_EQ(m.hGridForPano, 120);
    EXPECT_EQ(m.wGridForRollingShutterCalibration, 1920);
    EXPECT_EQ(m.ITDValue, 40);
    EXPECT_EQ(m.LROValue, 4297);
    EXPECT_EQ(m.readOutTime, 16500000);
    EXPECT_EQ(m.wCalibration, 3840);
    EXPECT_EQ(m.camLensType, 8);
    EXPECT_EQ(m.intrinsic00.fx, 1000.0);

    // Parsed once: the raw lists are gone, a second parse fails on the count.
    EXPECT_FALSE(s.parseMetadata());
    EXPECT_FALSE(s.getValid());
    EXPECT_NE(s.getErrorInfo().find("data_size = 0"), std::string::npos);
}

// Each case names the tweak, the expected error prefix, and whether the innate flag survives. Only
// the innate-missing cases clear it.
TEST(MetaStore, ValidationRefusals) {
    struct Case {
        const char* name;
        std::function<void(StoreInput&)> tweak;
        std::string error;  // expected prefix (or whole text)
        bool innateValid;
    } cases[] = {
        {"one innate missing", [](StoreInput& in) { in.innateMissing = 256; }, "增稳metadata缺失INNATE_PARAM_ITD_VALUE",
         false},
        {"bits 0 and 10", [](StoreInput& in) { in.innateMissing = 1 | 1024; },
         "增稳metadata缺失INNATE_PARAM_CALIBRATION_SIZE,INNATE_PARAM_SENSOR_SIZE", false},
        {"frame rate 0", [](StoreInput& in) { in.fps = 0; },
         "增稳VideoInfo未识别{[VideoInfo] :  productName = ZORV 360 protoFileName = qpxn_zyq410.proto qzvFps = 0 "
         "videoResource = 0 videoMode = 0 dbpa = 0}\n",
         true},
        {"unknown mode", [](StoreInput& in) { in.dbpm = 22; }, "增稳VideoInfo未识别", true},
        {"no video resource", [](StoreInput& in) { in.videoResource = -1; }, "增稳VideoInfo未识别", true},
        {"no exposure", [](StoreInput& in) { in.exposure.clear(); },
         "增稳metadata数据量异常 data_size = 0 _assembleQua_raw.size = 3 _assembleExposeTime_raw.size = 0 "
         "_assembleVsyncPos_raw.size = 3",
         true},
        {"attitude short",
         [](StoreInput& in) {
             // On the first tweak pass the list is still empty; the guard makes the pop happen
             // once, on the second pass.
             if (!in.qua.empty()) in.qua.pop_back();
         },
         "增稳metadata数据量异常 data_size = 3 _assembleQua_raw.size = 2", true},
        {"imu short",
         [](StoreInput& in) {
             if (!in.imu.empty()) in.imu.pop_back();
         },
         "增稳metadata数据量异常 _assembleFrameMetaOfIMU_raw", true},
        {"time-lapse without previous blocks",
         [](StoreInput& in) {
             in.dbpm = 23;
             in.prevBlocks = false;
         },
         "延时摄影metadata数据量异常 data_size = 3 _assemblePrevQua_raw.size = 0", true},
        {"empty attitude list",
         [](StoreInput& in) {
             // This empties frame 1's list of quaternions, while the frame entry itself stays.
             if (!in.qua.empty()) in.qua[1].second.second.clear();
         },
         "增稳metadata四元数为空", true},
        {"short quaternion",
         [](StoreInput& in) {
             // A quaternion cut to three components counts as malformed.
             if (!in.qua.empty()) in.qua[2].second.second[0].resize(3);
         },
         "增稳metadata四元数非法", true},
        {"short imu quaternion",
         [](StoreInput& in) {
             // Two floats in the IMU next-frame attitude are refused the same way as a short
             // physical quaternion.
             if (!in.imu.empty()) in.imu[0].multi_attitude.next_frame.attitude = {{1.f, 0.f}};
         },
         "增稳metadata四元数非法", true},
        {"one exposure value",
         [](StoreInput& in) {
             if (!in.exposure.empty()) in.exposure[1].second = {1};
         },
         "增稳metadata曝光时间非法", true},
    };
    for (const Case& c : cases) {
        MetaCollector s;
        EXPECT_FALSE(parsed(s, c.tweak)) << c.name;
        EXPECT_FALSE(s.getValid()) << c.name;
        EXPECT_EQ(s.getInnateMetaValid(), c.innateValid) << c.name;
        // Only a prefix is compared, because the messages go on with further sizes. The full text
        // is printed when the check fails.
        EXPECT_EQ(s.getErrorInfo().substr(0, c.error.size()), c.error) << c.name << ": " << s.getErrorInfo();
        // A failed conversion leaves no per-frame data behind.
        EXPECT_EQ(s.getFrameCount(), 0u) << c.name;
        EXPECT_EQ(s.getIndexAtTimeOffset(0), -1) << c.name;
    }
}

// A 2000-character product name goes into the video-info refusal, and the stored message is cut to
// 510 characters.
TEST(MetaStore, ErrorTextIsBounded) {
    MetaCollector s;
    EXPECT_FALSE(parsed(s, [](StoreInput& in) { in.fps = 0; }));
    MetaCollector t;
    StoreInput in;
    in.build();
    in.fill(t);
    // This overrides the name fill() set, after the fact.
    t.setProductName(std::string(2000, 'n'));
    t.setQzvFps(0);
    EXPECT_FALSE(t.parseMetadata());
    EXPECT_EQ(t.getErrorInfo().size(), 510u);
}

TEST(MetaStore, AcceptedWithGaps) {
    // Lens temperatures one short: accepted, every frame carries the invalid temperature.
    MetaCollector s;
    // Lens 1 has two entries for three frames. Parsing still succeeds, but it records a message
    // and flags the temperatures invalid.
    ASSERT_TRUE(parsed(s, [](StoreInput& in) { in.temperatures1 = 2; }));
    EXPECT_FALSE(s.getSensorTemperatureValid());
    EXPECT_EQ(s.getErrorInfo(), "传感器温度数据量异常 data_size = 3  _assembleSensorTemperature.size = 3,2");
    for (long i = 0; i < 3; ++i) {
        const EisFrameMeta e = s.getEisFrameMetaAtIndex(i);
        EXPECT_FALSE(e.sensorTemperature0->isSensorTemperatureValid);
        // -1000 marks a missing temperature. Lens 0 is reported invalid as well, although its list
        // was complete.
        EXPECT_EQ(e.sensorTemperature1->sensorTemperature, -1000.f);
    }

    // An ordinary clip with an incomplete previous-frame list: accepted, no previous-frame data.
    MetaCollector p;
    // dbpm stays 21, so two previous blocks for three frames are tolerated instead of refused.
    ASSERT_TRUE(parsed(p, [](StoreInput& in) {
        if (!in.prev.empty()) in.prev.pop_back();
    }));
    const EisArgs::FrameMeta none = p.getTimeLapsePrevFrameMetaAtIndex(1);
    EXPECT_TRUE(none.physicalQuaternions.empty());
    EXPECT_EQ(none.frameTimeStamp, 0);

    // ISO shorter than the frames repeats its last value; no gain values answer -1.
    MetaCollector q;
    // ISO keeps two entries. Frame 2, at offset 67 ms, then reads 101, the last stored value.
    ASSERT_TRUE(parsed(q, [](StoreInput& in) { in.iso.resize(std::min<size_t>(in.iso.size(), 2)); }));
    EXPECT_EQ(q.getCamISO(0), 100.f);
    EXPECT_EQ(q.getCamISO(67), 101.f);
    EXPECT_EQ(q.getAdrcGain(33), -1.0f);
}

// Offsets are 0, 33 and 67 ms. 16 is nearer 0 and 17 nearer 33. At 50, the exact midpoint of 33
// and 67, the later frame wins. Offsets out of range clamp to the first or last frame.
TEST(MetaStore, NearestFrameByTimeOffset) {
    MetaCollector s;
    ASSERT_TRUE(parsed(s));
    const std::pair<int64_t, int64_t> cases[] = {{16, 0}, {17, 1}, {50, 2}, {-5, 0}, {1000, 2}, {33, 1}, {0, 0}};
    for (auto [t, want] : cases) EXPECT_EQ(s.getIndexAtTimeOffset(t), want) << t;
    EXPECT_EQ(s.getFrameMeta(50).frameIndex, 2);
    EXPECT_EQ(s.getFrameMetaFront(0).frameIndex, 0);
    // 40 ms resolves to frame 1, so its front neighbour is 0 and its back neighbour is 2. Both
    // clamp at the ends.
    EXPECT_EQ(s.getFrameMetaFront(40).frameIndex, 0);
    EXPECT_EQ(s.getFrameMetaBack(40).frameIndex, 2);
    EXPECT_EQ(s.getFrameMetaBack(1000).frameIndex, 2);
    EXPECT_EQ(s.getFrameMetaAtIndex(-4).frameIndex, 0);
    EXPECT_EQ(s.getFrameMetaAtIndex(99).frameIndex, 2);
    EXPECT_EQ(s.getTimeLapsePrevFrameMeta(0).frameIndex, 0);
    EXPECT_EQ(s.getSensorTemperature(40)->sensorTemperature, 41.f);
}

// The results fit a half-open range of nearest-frame indices. -1000 → 0 and 40 → 1 give frame 0
// alone. 1 → 0 and 1001 → 2 give frames 0 and 1, which is why b[1] has x = 1. A reversed or empty
// window gives nothing.
TEST(MetaStore, FirstAttitudesOverAWindow) {
    MetaCollector s;
    ASSERT_TRUE(parsed(s));
    EXPECT_TRUE(s.getFirstPhysicalQuaternions(0, 0).empty());
    EXPECT_TRUE(s.getFirstPhysicalQuaternions(10, 5).empty());
    const auto a = s.getFirstPhysicalQuaternions(-1000, 40);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].x, 0.0);
    const auto b = s.getFirstPhysicalQuaternions(1, 1001);
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(b[1].x, 1.0);
    EXPECT_EQ(b[1].z, 3.0);
}

TEST(MetaStore, StabilizationViewAtTheEnds) {
    MetaCollector s;
    ASSERT_TRUE(parsed(s));
    // Indexes clamp. Neighbours past either end are the shared EmptyFrameMetaOfIMU, compared by
    // address.
    const EisFrameMeta first = s.getEisFrameMetaAtIndex(-3);
    EXPECT_EQ(first.frameIndex, 0);
    EXPECT_EQ(first.imuFront, &EmptyFrameMetaOfIMU);
    EXPECT_NE(first.imuBack, &EmptyFrameMetaOfIMU);
    const EisFrameMeta last = s.getEisFrameMetaAtIndex(7);
    EXPECT_EQ(last.frameIndex, 2);
    EXPECT_EQ(last.imuBack, &EmptyFrameMetaOfIMU);
    EXPECT_EQ(last.imuFront->vsyncPos, 1);

    MetaCollector one;
    // With a single frame, both neighbours are the empty record.
    ASSERT_TRUE(parsed(one, [](StoreInput& in) { in.keysUs = {5000}; }));
    const EisFrameMeta only = one.getEisFrameMetaAtIndex(5);
    EXPECT_EQ(only.frameIndex, 0);
    EXPECT_EQ(only.imuFront, &EmptyFrameMetaOfIMU);
    EXPECT_EQ(only.imuBack, &EmptyFrameMetaOfIMU);
    EXPECT_EQ(only.imuCurrent->vsyncPos, 0);
}

// A store without frames answers neutral values and never reads outside itself.
TEST(MetaStore, LookupsOnAStoreWithoutFrames) {
    MetaCollector fresh;
    MetaCollector failed;
    EXPECT_FALSE(parsed(failed, [](StoreInput& in) {
        // Clearing frame 0's attitude list makes the parse fail, so this store gets the same
        // lookups as the fresh one.
        if (!in.qua.empty()) in.qua[0].second.second.clear();
    }));
    for (MetaCollector* s : {&fresh, &failed}) {
        EXPECT_EQ(s->getIndexAtTimeOffset(0), -1);
        const EisArgs::FrameMeta z = s->getFrameMeta(0);
        EXPECT_EQ(z.frameIndex, 0);
        EXPECT_TRUE(z.physicalQuaternions.empty());
        EXPECT_FALSE(z.sensorTemperature1.isSensorTemperatureValid);
        EXPECT_EQ(z.sensorTemperature1.sensorTemperature, 0.0f);
        EXPECT_EQ(s->getCamISO(0), 0.0f);
        EXPECT_EQ(s->getSensorTemperature(0), nullptr);
        EXPECT_TRUE(s->getFirstPhysicalQuaternions(10, 5).empty());
        EXPECT_TRUE(s->getFirstPhysicalQuaternions(0, 100).empty());
        EXPECT_EQ(s->getFrameMetaAtIndex(3).frameTimeStamp, 0);
        EXPECT_EQ(s->getFrameMetaFront(3).frameTimeStamp, 0);
        EXPECT_EQ(s->getTimeLapsePrevFrameMetaAtIndex(3).frameTimeStamp, 0);
        const EisFrameMeta e = s->getEisFrameMetaAtIndex(2);
        // The stabilization view uses -1 as its frame index here, while FrameMeta reports 0.
        EXPECT_EQ(e.frameIndex, -1);
        EXPECT_EQ(e.imuCurrent, &EmptyFrameMetaOfIMU);
        ASSERT_NE(e.sensorTemperature0, nullptr);
        EXPECT_FALSE(e.sensorTemperature0->isSensorTemperatureValid);
        EXPECT_EQ(s->getTrackPointIndexAtTimeOffset(0), -1);
        EXPECT_EQ(s->getTrackPoints(0)[0].first, 0.f);
    }
    EXPECT_EQ(fresh.getInnateMeta(240).wGridForPano, 240);  // calibration flag starts true
    MetaCollector missing;
    // Skipping intrinsic00 clears the innate flag, so getInnateMeta ignores the grid argument and
    // returns zeros.
    EXPECT_FALSE(parsed(missing, [](StoreInput& in) { in.innateMissing = 2; }));
    const EisArgs::InnateMeta zero = missing.getInnateMeta(240);
    EXPECT_EQ(zero.wGridForPano, 0);
    EXPECT_EQ(zero.ITDValue, 0);
    EXPECT_TRUE(zero.intrinsic00.k.empty());
}

// Track offsets are 0 and 50 ms. A query at 10 resolves to the first sample and one at 30 to the
// second; the halfway 25 also goes to the later sample.
TEST(MetaStore, TrackPoints) {
    MetaCollector s;
    ASSERT_TRUE(parsed(s));
    EXPECT_EQ(s.getTrackPointsTimeVec(), (std::vector<int64_t>{0, 50}));
    const MetaCollector::TrackPoints a = s.getTrackPoints(10);
    EXPECT_EQ(a[0], std::make_pair(0.1f, 0.2f));
    EXPECT_EQ(a[1], std::make_pair(0.f, 0.f));
    EXPECT_EQ(a[2], std::make_pair(0.5f, 0.6f));  // the first point of the list
    EXPECT_EQ(s.getTrackPoints(30)[3], std::make_pair(0.7f, 0.8f));
    EXPECT_EQ(s.getTrackPointIndexAtTimeOffset(25), 1);  // halfway: the later sample
}

// A frame stamped before the first gets a small negative offset, not an enormous one.
TEST(MetaStore, FrameStampedBeforeTheFirst) {
    // Frame 1 is stamped 33 ms before frame 0 (1000 against 34000 µs), so its offset is -33 and
    // the lookup finds it there.
    MetaCollector s;
    ASSERT_TRUE(parsed(s, [](StoreInput& in) { in.keysUs = {34000, 1000, 68000}; }));
    EXPECT_EQ(s.getFrameMetaAtIndex(1).frameTimeStamp, 1000);
    EXPECT_EQ(s.getIndexAtTimeOffset(-33), 1);
}

TEST(MetaStore, FixedCalibration) {
    // A static call that needs no store and no parse; it returns fixed constants.
    const EisArgs::InnateMeta m = MetaCollector::getInnateMetaStatic();
    EXPECT_EQ(m.readOutTime, 24020639);
    EXPECT_EQ(m.ITDValue, -275);
    EXPECT_EQ(m.wGridForPano, 480);
    EXPECT_EQ(m.hGridForPano, 240);
    EXPECT_DOUBLE_EQ(m.intrinsic01.fx, 1783.12939453125);
    EXPECT_EQ(m.intrinsic00.k.size(), 4u);
    EXPECT_DOUBLE_EQ(m.extrinsic01.yaw, -0.5893281698226929);
}

}  // namespace
