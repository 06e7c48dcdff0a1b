// Stabilization input records: the clip-mode table, the presets, the debug texts, the empty
// records and deep copies.
#include <gtest/gtest.h>

#include "metadata/EisRecords.h"

TEST(EisRecords, ClipModeFromDbpm) {
    struct Case {
        int dbpm, mode;
    };
    for (const Case c : {Case{20, -1}, Case{21, 0}, Case{22, -1}, Case{23, 3}, Case{24, 4}, Case{25, 1}, Case{26, 0},
                         Case{27, 2}, Case{28, -1}, Case{29, -1}, Case{30, 0}, Case{31, -1}, Case{32, 0}, Case{37, 0},
                         Case{38, -1}, Case{-1, -1}}) {
        // The fifth argument goes through the clip-mode table into videoMode, and any value
        // without an entry (20, 22, 28, 38, -1) gives -1; the sixth is stored as dbpa.
        EXPECT_EQ(VideoInfo::getVideoInfo("p", "f", 30.0f, 0, c.dbpm, 7).videoMode, c.mode) << c.dbpm;
    }
    // Values the store refuses are carried unchanged by the record.
    const VideoInfo odd = VideoInfo::getVideoInfo("ZORV 360", "zyq410.proto", 0.0f, -1, 99, 5);
    EXPECT_EQ(odd.productName, "ZORV 360");
    EXPECT_EQ(odd.protoFileName, "zyq410.proto");
    EXPECT_EQ(odd.qzvFps, 0.0f);
    EXPECT_EQ(odd.videoResource, -1);
    // 99 has no entry, so the mode is -1 while every other field keeps exactly what was passed.
    EXPECT_EQ(odd.videoMode, -1);
    EXPECT_EQ(odd.dbpa, 5);
}

// Both presets fill the same defaults and differ only in videoMode, 0 for the plane preset and 1
// for the follow preset.
TEST(EisRecords, PresetsAndTexts) {
    const VideoInfo plane = VideoInfo::getVideoInfoFpvPlane(), follow = VideoInfo::getVideoInfoFpvProtagonist();
    for (const VideoInfo& v : {plane, follow}) {
        EXPECT_EQ(v.productName, "not-set");
        EXPECT_EQ(v.protoFileName, "not-set");
        EXPECT_EQ(v.qzvFps, 30.0f);
        EXPECT_EQ(v.videoResource, 2);
        EXPECT_EQ(v.dbpa, -2);
    }
    EXPECT_EQ(plane.videoMode, 0);
    EXPECT_EQ(follow.videoMode, 1);
    // A default record prints its defaults; the text ends with a newline.
    EXPECT_EQ(VideoInfo().toString(),
              "{[VideoInfo] :  productName = not-set protoFileName = not-set qzvFps = 0 videoResource = -1 "
              "videoMode = -1 dbpa = -1}\n");
    EXPECT_EQ(VideoInfo::getVideoInfo("A", "B", 29.97f, 1, 21, 3).toString(),
              "{[VideoInfo] :  productName = A protoFileName = B qzvFps = 29.97 videoResource = 1 videoMode = 0 "
              "dbpa = 3}\n");
    const std::string t = EisFrameMeta().toString();
    // rfind with start position 0 returning 0 checks that the text begins with this prefix; the
    // quaternion fields after it are not pinned.
    EXPECT_EQ(t.rfind("{[EisFrameMeta] :  frameIndex = -1 exposureTimeEle0 = 0 exposureTimeEle1 = 0 "
                      "frameTimeStamp = 0 imuFront = ",
                      0),
              0u)
        << t;
    EXPECT_NE(t.find(" sensorTemperature1 = "), std::string::npos);
    EXPECT_EQ(t.back(), '\n');
}

TEST(EisRecords, EmptyRecordsAndCopies) {
    EXPECT_TRUE(EmptyFrameMetaOfIMU.currentFrame.attitude.empty());
    EXPECT_TRUE(EmptyFrameMetaOfIMU.prevFrame.attitude.empty());
    EXPECT_TRUE(EmptyFrameMetaOfIMU.nextFrame.attitude.empty());
    EXPECT_EQ(EmptyFrameMetaOfIMU.vsyncPos, 0);
    EXPECT_EQ(FrameMetaEmpty.frameIndex, 0);
    EXPECT_TRUE(FrameMetaEmpty.physicalQuaternions.empty());
    EXPECT_FALSE(FrameMetaEmpty.sensorTemperature0.isSensorTemperatureValid);
    // Both empty temperatures hold -1000 together with an invalid flag.
    EXPECT_EQ(FrameMetaEmpty.sensorTemperature0.sensorTemperature, -1000.0f);
    EXPECT_EQ(FrameMetaEmpty.sensorTemperature1.sensorTemperature, -1000.0f);
    EXPECT_EQ(FrameMetaEmpty.exposureTimeEle1, 0);

    // A value-initialised calibration record starts with zero grids, an empty distortion list and
    // a zero camera-IMU quaternion.
    const EisArgs::InnateMeta zero;
    EXPECT_EQ(zero.wGridForPano, 0);
    EXPECT_TRUE(zero.intrinsic00.k.empty());
    EXPECT_EQ(zero.extrinsic01.camImuExtriQ.w, 0.0);

    EisArgs::InnateMeta a;
    a.intrinsic00.k = {1, 2, 3};
    a.extrinsic01.rotation = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    // The copy owns its own vectors, so changing the source afterwards leaves b unchanged.
    EisArgs::InnateMeta b = a;
    a.intrinsic00.k[0] = 9;
    EXPECT_EQ(b.intrinsic00.k[0], 1);
    EXPECT_EQ(b.extrinsic01.rotation.size(), 9u);

    EisArgs::FrameMeta f;
    f.physicalQuaternions = {{0, 0, 0, 1}};
    // Copy assignment must also copy the quaternion list rather than share it: g keeps w = 1 after
    // f is changed to 5.
    EisArgs::FrameMeta g;
    g = f;
    f.physicalQuaternions[0].w = 5;
    EXPECT_EQ(g.physicalQuaternions[0].w, 1.0);
}
