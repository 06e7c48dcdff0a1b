// The rolling-shutter mesh worker: pairs handed out by frame, the worker moved when a request
// jumps, requests behind the worker, and stopping a worker that waits on a full queue. Frames come
// from a test source (index = time in ms / 10) and each pair's meshes are filled with its index,
// so a test can tell which frame's meshes it got.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "render/RollingShutterHelper.h"
#include "render_pipeline_test_support.h"

using namespace rptest;

namespace {

struct RollingShutterTest : ::testing::Test {
    PanoContext ctx;
    std::atomic<int> filled{0};

    void SetUp() override {
        ctx.innate_meta.wGridForPano = 4;
        ctx.innate_meta.hGridForPano = 3;
    }

    std::unique_ptr<RollingShutterHelper> makeHelper() {
        auto h = std::make_unique<RollingShutterHelper>(nullptr, &ctx);
        RollingShutterHelper::FrameSource source;
        source.indexAtTimeOffset = [](int64_t t) { return t / 10; };
        source.eisFrameMetaAtIndex = [](int64_t i) {
            EisFrameMeta m;
            m.frameIndex = static_cast<int32_t>(i);
            return m;
        };
        h->setFrameSource(source);
        h->setMeshFiller([this](CalibrationMeshPair& pair, const EisFrameMeta& meta) {
            pair.meshTexCoords0[0] = static_cast<float>(meta.frameIndex);
            pair.meshTexCoords1[0] = static_cast<float>(-meta.frameIndex);
            ++filled;
        });
        return h;
    }
};

}  // namespace

TEST_F(RollingShutterTest, PairHoldsRoomForTheGrid) {
    CalibrationMeshPair pair(&ctx, 7, 0, 0);
    EXPECT_EQ(pair.frameIndex, 7);
    EXPECT_EQ(pair.floatCount, 4u * 3u * 8u);
    ASSERT_NE(pair.meshTexCoords0, nullptr);
    ASSERT_NE(pair.meshTexCoords1, nullptr);
}

TEST_F(RollingShutterTest, FramesInOrderAndTheSameFrameTwice) {
    auto h = makeHelper();
    h->start(0);
    EXPECT_TRUE(h->running());
    for (int64_t frame = 0; frame < 20; ++frame) {
        const auto meshes = h->getRollingShutterCalibrationMesh(frame * 10);
        ASSERT_NE(meshes.first, nullptr);
        EXPECT_EQ(meshes.first[0], float(frame));
        EXPECT_EQ(meshes.second[0], float(-frame));
        // The same frame again: the same arrays, nothing popped.
        const auto again = h->getRollingShutterCalibrationMesh(frame * 10 + 3);
        EXPECT_EQ(again, meshes);
    }
    h->release();
    EXPECT_FALSE(h->running());
}

TEST_F(RollingShutterTest, JumpsMoveTheWorker) {
    auto h = makeHelper();
    h->start(0);
    ASSERT_EQ(h->getRollingShutterCalibrationMesh(0).first[0], 0.0f);
    // Five ahead: the worker continues from there.
    const auto ahead = h->getRollingShutterCalibrationMesh(50);
    ASSERT_NE(ahead.first, nullptr);
    EXPECT_EQ(ahead.first[0], 5.0f);
    EXPECT_EQ(h->currentPair()->frameIndex, 5);
    // Back to an earlier frame.
    const auto back = h->getRollingShutterCalibrationMesh(20);
    ASSERT_NE(back.first, nullptr);
    EXPECT_EQ(back.first[0], 2.0f);
    // And on from there.
    EXPECT_EQ(h->getRollingShutterCalibrationMesh(30).first[0], 3.0f);
}

TEST_F(RollingShutterTest, FirstRequestBehindTheStartIsServed) {
    auto h = makeHelper();
    h->start(100);  // the worker begins at frame 10
    const auto meshes = h->getRollingShutterCalibrationMesh(30);
    ASSERT_NE(meshes.first, nullptr);
    EXPECT_EQ(meshes.first[0], 3.0f);
}

TEST_F(RollingShutterTest, ReleaseStopsAWorkerWaitingOnAFullQueue) {
    auto h = makeHelper();
    h->start(0);
    // Nobody pops: the worker fills the queue (2) plus the pair it holds, then waits.
    while (filled.load() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    h->release();  // returns: the worker is woken, stopped and joined
    EXPECT_FALSE(h->running());
    EXPECT_EQ(h->currentPair(), nullptr);
    // Nothing to hand out any more.
    EXPECT_EQ(h->getRollingShutterCalibrationMesh(0).first, nullptr);
}

TEST_F(RollingShutterTest, StopAloneDoesNotHangTheFrameThread) {
    auto h = makeHelper();
    h->start(0);
    while (filled.load() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    h->stopAhead();
    EXPECT_FALSE(h->running());
    // What the worker prepared is still handed out; then nothing, without waiting.
    std::vector<float> got;
    for (int i = 0; i < 4; ++i) {
        const auto m = h->getRollingShutterCalibrationMesh(999999);
        if (!m.first) break;
        got.push_back(m.first[0]);
        h->getRollingShutterCalibrationMesh(0);  // a different frame: the current pair goes
    }
    EXPECT_FALSE(got.empty());
}

TEST_F(RollingShutterTest, WithoutSourceNothingStartsAndNothingIsHandedOut) {
    RollingShutterHelper h(nullptr, &ctx);
    h.start(0);
    EXPECT_FALSE(h.running());
    EXPECT_EQ(h.getRollingShutterCalibrationMesh(0), (std::pair<float*, float*>{nullptr, nullptr}));
    EXPECT_EQ(h.seekIfNeed(5), 0);
}

TEST_F(RollingShutterTest, SeekIfNeed) {
    auto h = makeHelper();
    h->start(0);
    ASSERT_NE(h->getRollingShutterCalibrationMesh(40).first, nullptr);  // current pair: frame 4
    EXPECT_EQ(h->seekIfNeed(5), 6);                                     // within reach: nothing moves
    EXPECT_EQ(h->seekIfNeed(9), 6);                                     // far ahead: the worker jumps
    EXPECT_EQ(h->nextIndex() >= 9, true);
    EXPECT_EQ(h->seekIfNeed(1), 4);  // behind
}
