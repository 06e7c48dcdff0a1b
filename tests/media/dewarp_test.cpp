// CPU fisheye dewarp: the map's formula at known directions, remapping inside each row, and the
// worker's pairing by time, wanted-time discards and clean stop.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <thread>
#include <vector>

#include "importer/DewarpFishEye.h"

namespace {

// Source lenses are 128 x 128 and the dewarped output is 256 x 128, so each lens fills half of the
// output width.
constexpr int kSw = 128, kSh = 128, kDw = 256, kDh = 128;

// Holds a Y plane and two half-size chroma planes, with every row padded by `pad` bytes. For
// example, w 256 and pad 16 give a stride of 272, a chroma stride of 144 and 64 chroma rows.
struct Planes {
    int w, h, stride, cstride;
    std::vector<uint8_t> y, cb, cr;
    Planes(int w, int h, int pad, uint8_t fill) : w(w), h(h), stride(w + pad), cstride((w + 1) / 2 + pad) {
        y.assign(static_cast<size_t>(stride) * h, fill);
        cb.assign(static_cast<size_t>(cstride) * ((h + 1) / 2), fill);
        cr.assign(static_cast<size_t>(cstride) * ((h + 1) / 2), fill);
    }
};

TEST(Dewarp, MapFollowsTheLensFormula) {
    // Lens 0 is filled with 200 and lens 1 with 50, so each output pixel shows which lens it came
    // from. The destination's padding is set to 0xEE so that any write past a row shows up.
    Planes src0(kSw, kSh, 0, 200), src1(kSw, kSh, 0, 50), dst(kDw, kDh, 16, 0xEE);
    FrameData0 source{{src0.y.data(), src0.cb.data(), src0.cr.data()},
                      {uint32_t(src0.stride), uint32_t(src0.cstride), uint32_t(src0.cstride)},
                      kSw,
                      kSh,
                      {src1.y.data(), src1.cb.data(), src1.cr.data()},
                      {uint32_t(src1.stride), uint32_t(src1.cstride), uint32_t(src1.cstride)}};
    FrameData0 destination{{dst.y.data(), dst.cb.data(), dst.cr.data()},
                           {uint32_t(dst.stride), uint32_t(dst.cstride), uint32_t(dst.cstride)},
                           kDw,
                           kDh,
                           {nullptr, nullptr, nullptr},
                           {0, 0, 0}};
    float* map = nullptr;
    ASSERT_EQ(initMapData(&map, kDw, kDh), 0);
    ASSERT_NE(map, nullptr);
    ASSERT_EQ(dewarpFishEyeFrame(&source, &destination, map), 0);
    // The map stores two floats per output pixel: the source x and y for output row i, column j.
    auto entry = [&](int i, int j) {
        return std::pair<float, float>(map[2 * (i * kDw + j)], map[2 * (i * kDw + j) + 1]);
    };
    // Equator, longitude pi: the lens axis, the image centre.
    EXPECT_NEAR(entry(kDh / 2, kDw / 2).first, kSw / 2.f, 1e-3);
    EXPECT_NEAR(entry(kDh / 2, kDw / 2).second, kSh / 2.f, 1e-3);
    // 45 degrees along the equator (lambda = pi - 45 deg): radius 45/93 of the half width, azimuth +90 degrees.
    const int j45 = kDw / 2 + kDw / 8;
    EXPECT_NEAR(entry(kDh / 2, j45).first, kSw / 2.f, 1e-3);
    EXPECT_NEAR(entry(kDh / 2, j45).second, kSh / 2.f + 45.f / 93.f * kSw / 2.f, 1e-2);
    // Behind the lens (longitude 0) and beyond 93 degrees: no source.
    EXPECT_EQ(entry(kDh / 2, 0), std::make_pair(0.f, 0.f));
    // Each entry must be either the (0, 0) no-source marker or lie strictly inside [0, size - 1)
    // on both axes.
    for (int i = 0; i < kDh; ++i)
        for (int j = 0; j < kDw; ++j) {
            const auto [x, y] = entry(i, j);
            ASSERT_TRUE((x == 0 && y == 0) || (x >= 0 && x < kSw - 1 && y >= 0 && y < kSh - 1));
        }
    // Lens 0 lands left of the map's centre, lens 1 right of it; nothing is written past a row.
    EXPECT_EQ(dst.y[(kDh / 2) * dst.stride + kDw / 4], 200);
    EXPECT_EQ(dst.y[(kDh / 2) * dst.stride + 3 * kDw / 4], 50);
    EXPECT_EQ(dst.cb[(kDh / 4) * dst.cstride + kDw / 8], 200);
    // Luma columns 256 to 271 and chroma columns 128 to 143 are padding and must still hold 0xEE.
    for (int i = 0; i < kDh; ++i)
        for (int k = kDw; k < dst.stride; ++k) ASSERT_EQ(dst.y[i * dst.stride + k], 0xEE) << i;
    for (int i = 0; i < kDh / 2; ++i)
        for (int k = kDw / 2; k < dst.cstride; ++k) ASSERT_EQ(dst.cr[i * dst.cstride + k], 0xEE) << i;
    // Releasing the map must also reset the caller's pointer to null.
    EXPECT_EQ(releaseMapData(&map), 0);
    EXPECT_EQ(map, nullptr);
}

TEST(Dewarp, RemapSamplesWhereTheMapPoints) {
    Planes src(kSw, kSh, 0, 0), dst(kDw, kDh, 0, 0);
    // Luma equals twice x, so a sampled value reveals the x it was read at.
    for (int y = 0; y < kSh; ++y)
        for (int x = 0; x < kSw; ++x) src.y[y * src.stride + x] = static_cast<uint8_t>(x * 2);  // a ramp along x
    std::vector<float> map(static_cast<size_t>(kDw) * kDh * 2, 0.f);
    for (int i = 0; i < kDh; ++i)
        for (int j = 0; j < kDw; ++j) {
            map[2 * (i * kDw + j)] = 10.25f + (j % 100);
            map[2 * (i * kDw + j) + 1] = 5.f;
        }
    uint8_t* sp[3] = {src.y.data(), src.cb.data(), src.cr.data()};
    uint8_t* dp[3] = {dst.y.data(), dst.cb.data(), dst.cr.data()};
    const uint32_t ss[3] = {uint32_t(src.stride), uint32_t(src.cstride), uint32_t(src.cstride)};
    const uint32_t ds[3] = {uint32_t(dst.stride), uint32_t(dst.cstride), uint32_t(dst.cstride)};
    remap(sp, dp, map.data(), kSh, kSw, ss, kDh, kDw, ds, true);
    // Output for map column j is expected at destination column j - 64. For example, j = 64 gives
    // x = 74.25 and an expected value of about 148.5 at column 0.
    for (int j = kDw / 4; j < kDw; j += 7) {
        const float x = 10.25f + (j % 100);
        EXPECT_NEAR(dst.y[3 * dst.stride + (j - kDw / 4)], 2 * x, 1.0) << j;
    }
}

// The pool owns every frame, so the pointers pushed to the queues stay valid until the test ends.
FrameData* frameAt(std::vector<std::unique_ptr<FrameData>>& pool, int64_t timeUs) {
    pool.push_back(std::make_unique<FrameData>());
    pool.back()->timeUs = timeUs;
    return pool.back().get();
}

// Two 64-wide lenses give an output width of 128. Frames before time 66 are dropped: input 0 loses
// frames 0 and 33, input 1 loses frame 33. The first pair out is therefore at 66.
TEST(Dewarp, WorkerPairsByTimeAndFollowsTheWantedTime) {
    BlockDeque in0(1), in1(1);
    DewarpFishEye worker(64, 64, 2);
    EXPECT_EQ(worker.outputWidth(), 128);
    worker.setFishEyeFrame(&in0, &in1);
    worker.setVideoTimeUs(66);  // frames before it are discarded
    worker.start("clip");
    std::vector<std::unique_ptr<FrameData>> pool0, pool1;
    std::thread left([&] {
        for (int64_t t : {0, 33, 66, 99}) in0.push(frameAt(pool0, t));
    });
    std::thread right([&] {
        for (int64_t t : {33, 66, 99}) in1.push(frameAt(pool1, t));
    });  // one frame behind at first
    // The unmatched frame 0 must not block pairing; frames are matched by time, not by arrival.
    auto* out = static_cast<FrameData*>(worker.getOutBlockDeque()->pop());
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->timeUs, 66);
    EXPECT_EQ(out->width, 128);
    EXPECT_EQ(out->rotation[0][0], 1.f);
    EXPECT_EQ(out->rotation[0][1], 0.f);
    out = static_cast<FrameData*>(worker.getOutBlockDeque()->pop());
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->timeUs, 99);  // nothing wanted any more: pairs pass through
    left.join();
    right.join();
    // Inputs idle: stop and join return at once.
    worker.stop();
    worker.threadJoin();
    // Once the worker is stopped, popping from its output returns null.
    EXPECT_EQ(worker.getOutBlockDeque()->pop(), nullptr);
}

TEST(Dewarp, OneInputAndInvalidTypes) {
    BlockDeque in0(2);
    // The second argument sets the lens width (64), whatever the output width.
    DewarpFishEye worker(128, 64, 1);
    EXPECT_EQ(worker.lensWidth(), 64);
    worker.setFishEyeFrame(&in0, nullptr);
    worker.start("clip");
    std::vector<std::unique_ptr<FrameData>> pool;
    in0.push(frameAt(pool, 10));
    EXPECT_EQ(worker.getOutBlockDequeFrameTimeUs(false), 10);
    EXPECT_EQ(worker.getOutBlockDequeSize(), 1);
    worker.setVideoTimeUs(10);  // already at the head: nothing to wait for
    worker.stop();
    worker.threadJoin();

    // With a third argument of 3, the output width is 0 and the thread ends at once. The rotation
    // and frame getters still return defaults: an identity-like matrix and a null frame.
    DewarpFishEye none(64, 64, 3);
    EXPECT_EQ(none.outputWidth(), 0);
    none.start("clip");  // ends at once
    none.threadJoin();
    float m[3][3];
    none.getEisRotateMatrix(m);
    EXPECT_EQ(m[2][2], 1.f);
    EXPECT_EQ(none.getFrameData(), nullptr);
}

}  // namespace
