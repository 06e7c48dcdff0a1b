// The clip worker's frame road on recordings made at test time: which decoded frames a request
// gets (every frame carries its index as a block code in both lens pictures), when the decoders
// are repositioned, the host frame the worker creates over the host's planes, what happens when
// nothing can be rendered, the per-frame tables, and the order in which the render objects go.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "ClipWriter.h"
#include "FrameCode.h"
#include "ImporterHost.h"
#include "importer/PanoramaWorker.h"
#include "metadata/MetaCollector.h"
#include "render/PanoContext.h"
#include "scratch_dir.h"

namespace fs = std::filesystem;

namespace {

fs::path gDir;
std::string gTwoStreams, gOneStream, gMixedRates;
constexpr int kLens = 256;  // the block code needs 20 blocks of 8 pixels
constexpr int kFrames = 40;

// The index stamped into a decoded lens picture (-1 when unreadable).
int codeOf(const FrameData* f) {
    if (!f || !f->pixelBuffer) return -1;
    CVPixelBufferLockBaseAddress(f->pixelBuffer, kCVPixelBufferLock_ReadOnly);
    const auto* p = static_cast<const uint8_t*>(CVPixelBufferGetBaseAddress(f->pixelBuffer));
    const int stride = static_cast<int>(CVPixelBufferGetBytesPerRow(f->pixelBuffer));
    const int w = static_cast<int>(CVPixelBufferGetWidth(f->pixelBuffer));
    const int h = static_cast<int>(CVPixelBufferGetHeight(f->pixelBuffer));
    // One stream holding both lenses: the left lens is the left half.
    const int lens = std::min(w, h);
    int code = makeclip::readFrameCodeBgra(p, stride, lens, lens);
    CVPixelBufferUnlockBaseAddress(f->pixelBuffer, kCVPixelBufferLock_ReadOnly);
    return code;
}

// A worker on a recording, prepared and started, with the host's frame suites.
struct Worker {
    ImporterHost host;
    PanoramaWorker worker;
    explicit Worker(const std::string& path, bool withSuites = true) {
        if (withSuites) {
            const void* s = nullptr;
            host.acquireSuite(kPrSDKPPixCreatorSuite, kPrSDKPPixCreatorSuiteVersion, &s);
            worker.setPPixCreatorSuite(static_cast<PrSDKPPixCreatorSuite*>(const_cast<void*>(s)));
            host.acquireSuite(kPrSDKPPix2Suite, kPrSDKPPix2SuiteVersion, &s);
            worker.setPPix2Suite(static_cast<PrSDKPPix2Suite*>(const_cast<void*>(s)));
            host.acquireSuite(kPrSDKPPixSuite, kPrSDKPPixSuiteVersion, &s);
            worker.setPPixSuite(static_cast<PrSDKPPixSuite*>(const_cast<void*>(s)));
        }
        worker.prepare(path.c_str());
        worker.start();
    }
    // Takes frame i and checks that both streams delivered the picture of index i.
    void expectFrame(int i) {
        FrameData* f0 = nullptr;
        FrameData* f1 = nullptr;
        ASSERT_TRUE(worker.takeFrames(i, &f0, &f1)) << "frame " << i;
        ASSERT_NE(f0, nullptr);
        EXPECT_EQ(f0->timeUs, worker.frameTimeUs(i));
        EXPECT_EQ(codeOf(f0), i) << "stream 0, frame " << i;
        if (f1) {
            EXPECT_EQ(codeOf(f1), i) << "stream 1, frame " << i;
        }
        EXPECT_EQ(worker.getLastFrameIndex(), i);
    }
};

class FrameRoad : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        gDir = scratch::makeDir("pano_frame_road");
        makeclip::ClipOptions o;
        o.lensWidth = kLens;
        o.frameCount = kFrames;
        o.threads = 2;
        o.audio = false;
        o.frameRateNum = 30;  // two frame durations are exactly 66667 us apart: no rounding at the window's edge
        o.frameRateDen = 1;
        gTwoStreams = (gDir / "two.mp4").string();
        ASSERT_TRUE(makeclip::writeClip(gTwoStreams, o));
        o.layout = makeclip::VideoLayout::OneStream;
        o.frameCount = 12;
        gOneStream = (gDir / "one.mp4").string();
        ASSERT_TRUE(makeclip::writeClip(gOneStream, o));
        // Two lens streams at different rates (30 and 25 per second): the second stream's frame
        // times never equal those of the first stream's rate after time 0.
        o.layout = makeclip::VideoLayout::TwoStreams;
        o.frameCount = 30;
        o.frameRateNum = 25;
        const std::string slow = (gDir / "slow.mp4").string();
        ASSERT_TRUE(makeclip::writeClip(slow, o));
        gMixedRates = (gDir / "mixed.mp4").string();
        const std::string mux =
            "ffmpeg -v error -y -i " + gTwoStreams + " -i " + slow + " -map 0:v:0 -map 1:v:1 -c copy " + gMixedRates;
        ASSERT_EQ(std::system(mux.c_str()), 0);
    }
    static void TearDownTestSuite() { fs::remove_all(gDir); }
};

}  // namespace

TEST_F(FrameRoad, FramesInOrderNeverSeek) {
    Worker w(gTwoStreams);
    for (int i = 0; i < kFrames; ++i) w.expectFrame(i);
    EXPECT_EQ(w.worker.getSeekRequests(), 0);
}

TEST_F(FrameRoad, SeekOnlyBeyondTwoFramesAfterTheWaitingOne) {
    {
        // After frame 10 the waiting frame is 11: 13 is within two frames of it and is reached by
        // popping (11 and 12 dropped).
        Worker w(gTwoStreams);
        for (int i = 0; i <= 10; ++i) w.expectFrame(i);
        w.expectFrame(13);
        EXPECT_EQ(w.worker.getSeekRequests(), 0);
        w.expectFrame(14);
        EXPECT_EQ(w.worker.getSeekRequests(), 0);
    }
    {
        Worker w(gTwoStreams);
        for (int i = 0; i <= 10; ++i) w.expectFrame(i);
        w.expectFrame(14);  // three frames after the waiting one
        EXPECT_EQ(w.worker.getSeekRequests(), 1);
        w.expectFrame(14);  // the frame handed out last: seek to it again
        EXPECT_EQ(w.worker.getSeekRequests(), 2);
        w.expectFrame(3);  // backwards
        EXPECT_EQ(w.worker.getSeekRequests(), 3);
        w.expectFrame(4);
        EXPECT_EQ(w.worker.getSeekRequests(), 3);
    }
}

TEST_F(FrameRoad, FramesInRandomOrderAreTheRightOnes) {
    Worker w(gTwoStreams);
    std::vector<int> order;
    for (int i = 0; i < kFrames; ++i) order.push_back(i);
    order.push_back(kFrames - 1);
    order.push_back(0);
    std::mt19937 rng(7);
    std::shuffle(order.begin(), order.end(), rng);
    for (int i : order) w.expectFrame(i);
    // And the clip still plays on from wherever it is.
    const int from = w.worker.getLastFrameIndex();
    for (int i = from + 1; i < std::min(from + 4, kFrames); ++i) w.expectFrame(i);
}

TEST_F(FrameRoad, OneStreamClipHasNoSecondFrame) {
    Worker w(gOneStream);
    for (int i : {0, 1, 5, 2, 11}) {
        FrameData* f0 = nullptr;
        FrameData* f1 = reinterpret_cast<FrameData*>(1);
        ASSERT_TRUE(w.worker.takeFrames(i, &f0, &f1));
        EXPECT_EQ(f1, nullptr);
        EXPECT_EQ(codeOf(f0), i);
    }
}

TEST_F(FrameRoad, IndicesOutsideTheClipAnswerAtOnce) {
    Worker w(gTwoStreams);
    w.expectFrame(0);
    FrameData* f0 = nullptr;
    FrameData* f1 = nullptr;
    for (int i : {-1, kFrames, kFrames + 100, INT32_MAX}) {
        EXPECT_FALSE(w.worker.takeFrames(i, &f0, &f1)) << i;
        EXPECT_EQ(f0, nullptr);
        EXPECT_EQ(w.worker.getLastFrameIndex(), 0);
        EXPECT_EQ(w.worker.getFrameData(i), nullptr);
    }
    w.expectFrame(1);  // the decoders were left where they were
    EXPECT_EQ(w.worker.getSeekRequests(), 0);
    EXPECT_EQ(w.worker.getRenderContext(), nullptr);  // and nothing was set up for a frame that is not there
}

TEST_F(FrameRoad, FramesWhoseTimesNeverMatchGiveUpAfterTwentyFrames) {
    Worker w(gMixedRates);
    FrameData* f0 = nullptr;
    FrameData* f1 = nullptr;
    ASSERT_TRUE(w.worker.takeFrames(0, &f0, &f1));  // time 0 exists in both
    EXPECT_EQ(codeOf(f1), 0);
    // 100 ms exists in the 30 per second stream only (frame 3); the 25 per second stream has 80 and
    // 120 ms: the request ends, without waiting, after 20 unmatched frames.
    EXPECT_FALSE(w.worker.takeFrames(3, &f0, &f1));
    EXPECT_EQ(w.worker.getLastFrameIndex(), 0);
    // The 25 per second stream has reached its end meanwhile with nothing queued; the next request
    // goes without a seek (stream 0's waiting frame is near) and must not wait for ever on it.
    PPixHand h = w.worker.getFrameData(6);
    if (h) w.host.disposeFrame(h);
    // Frame 0 again still works (the decoders are sent back to it).
    ASSERT_TRUE(w.worker.takeFrames(0, &f0, &f1));
    EXPECT_EQ(codeOf(f0), 0);
}

TEST_F(FrameRoad, HostFrameOverTheHostPlanes) {
    Worker w(gTwoStreams);
    CVPixelBufferRef buffer = nullptr;
    PPixHand h = w.worker.createFrame(&buffer);
    HostFrame* f = ImporterHost::frameOf(h);
    ASSERT_NE(f, nullptr);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(f->width, 2 * kLens);
    EXPECT_EQ(f->height, kLens);
    EXPECT_EQ(f->pixelFormat, w.worker.getPrPixelFormat());
    EXPECT_EQ(CVPixelBufferGetPixelFormatType(buffer), kCVPixelFormatType_420YpCbCr8Planar);  // "Yv17": video range
    ASSERT_EQ(CVPixelBufferGetPlaneCount(buffer), 3u);
    for (size_t p = 0; p < 3; ++p) {
        EXPECT_EQ(CVPixelBufferGetBaseAddressOfPlane(buffer, p), f->planes[p].data()) << p;
        EXPECT_EQ(CVPixelBufferGetBytesPerRowOfPlane(buffer, p), f->rowBytes[p]) << p;
        EXPECT_EQ(CVPixelBufferGetWidthOfPlane(buffer, p), p ? kLens : 2u * kLens);
        EXPECT_EQ(CVPixelBufferGetHeightOfPlane(buffer, p), p ? kLens / 2u : kLens);
    }
    CVPixelBufferRelease(buffer);
    w.host.disposeFrame(h);

    // Without the host's frame creator there is no frame and no pixel buffer.
    Worker bare(gTwoStreams, false);
    buffer = reinterpret_cast<CVPixelBufferRef>(1);
    EXPECT_EQ(bare.worker.createFrame(&buffer), nullptr);
    EXPECT_EQ(buffer, nullptr);

    // A host frame without reachable planes is made, but no pixel buffer; the frame road then
    // hands out nothing rather than a blank picture.
    Worker noPlanes(gTwoStreams);
    noPlanes.worker.setPPix2Suite(nullptr);
    buffer = reinterpret_cast<CVPixelBufferRef>(1);
    h = noPlanes.worker.createFrame(&buffer);
    EXPECT_NE(h, nullptr);
    EXPECT_EQ(buffer, nullptr);
    noPlanes.host.disposeFrame(h);
    EXPECT_EQ(noPlanes.worker.getFrameData(0), nullptr);
}

TEST_F(FrameRoad, FirstFrameReadsTheMetadataOnce) {
    Worker w(gTwoStreams);
    EXPECT_EQ(w.worker.getMetaCollector(), nullptr);
    PPixHand h = w.worker.getFrameData(0);
    const MetaCollector* store = w.worker.getMetaCollector();
    ASSERT_NE(store, nullptr);
    // A recording without metadata tracks: rendered through the remap calibration.
    EXPECT_FALSE(store->getValid());
    w.worker.getFrameData(1);
    EXPECT_EQ(w.worker.getMetaCollector(), store);
    if (h) w.host.disposeFrame(h);
}

TEST_F(FrameRoad, RenderContextOfTheFirstFrame) {
    struct Case {
        const std::string* clip;
        int textureMode;
        double inputWidth;
        double outWidth;
    };
    for (const Case& c : {Case{&gTwoStreams, 1, kLens, 2.0 * kLens}, Case{&gOneStream, 0, 2.0 * kLens, 2.0 * kLens}}) {
        Worker w(*c.clip);
        w.worker.setInnateLensType(1);
        w.worker.setStitcherType(PanoStitcherTypeSimple);
        PPixHand h = w.worker.getFrameData(0);
        if (h) w.host.disposeFrame(h);
        const PanoContext* ctx = w.worker.getRenderContext();
        ASSERT_NE(ctx, nullptr);
        EXPECT_EQ(ctx->mesh_width, 3840);
        EXPECT_EQ(ctx->mesh_height, 1920);
        EXPECT_EQ(ctx->fisheye_width, 3840);
        EXPECT_EQ(ctx->fisheye_height, 3840);
        EXPECT_EQ(ctx->downsample_step, 16);
        EXPECT_EQ(ctx->longitude_offset, 0);
        EXPECT_EQ(ctx->fisheye_texture_mode, c.textureMode);
        EXPECT_EQ(w.worker.getPipelineBuilds(), 1);  // made while the frames were decoded, not again
        EXPECT_EQ(ctx->input_width, c.inputWidth);
        EXPECT_EQ(ctx->input_height, kLens);
        EXPECT_EQ(ctx->view_rect[2], c.outWidth);
        EXPECT_EQ(ctx->view_rect[3], kLens);
        EXPECT_NE(ctx->mtl_device, nullptr);
        EXPECT_NE(ctx->mtl_cmd_queue, nullptr);
        EXPECT_EQ(ctx->mtl_pixel_format, 80u);
        EXPECT_NE(ctx->metal_lib_path.find("Contents/Resources/MetalLib/pano.metalLib"), std::string::npos);
        EXPECT_NE(ctx->resource_path.find("Contents/Resources/Resource"), std::string::npos);
        EXPECT_EQ(ctx->mask_name, "mask+10px_CAM_20240105010324_0019_D.QZV.mp4.00.png");
        EXPECT_EQ(ctx->static_innate, 20);
        EXPECT_EQ(w.worker.getStaticInnate(), 20);
        EXPECT_EQ(ctx->lens_type, 1);
        EXPECT_EQ(ctx->stitcher_type, 1);
        // No metadata in these recordings: the remap pipeline, no stabilization.
        EXPECT_EQ(ctx->in_out_type, PanoPipelineTypeCylinderCSV);
        EXPECT_FALSE(ctx->innate_meta_usable);
        EXPECT_FALSE(ctx->innate_ready);
        EXPECT_EQ(ctx->video_info.videoMode, -1);
        EXPECT_EQ(ctx->meta_collector, w.worker.getMetaCollector());
        EXPECT_EQ(ctx->dbpm, w.worker.getDbpm());
        EXPECT_TRUE(ctx->rolling_shutter_serial);
        EXPECT_FLOAT_EQ(ctx->seam_ratio, 0.038f);
    }
}

TEST_F(FrameRoad, PipelineMaskAndPresetTables) {
    struct Case {
        int videoMode;
        bool usable;
        int stitcherType;
        int type;
    };
    for (const Case& c : {Case{0, true, 0, 4}, Case{0, true, 1, 4}, Case{0, false, 0, 3}, Case{0, true, -1, 3},
                          Case{4, true, 0, 4}, Case{-1, false, 1, 3}, Case{1, true, 0, 8}, Case{2, true, 1, 8},
                          Case{1, false, 0, 7}, Case{2, true, -1, 7}}) {
        EXPECT_EQ(PanoramaWorker::pipelineType(c.videoMode, c.usable, c.stitcherType), c.type)
            << c.videoMode << " " << c.usable << " " << c.stitcherType;
    }
    EXPECT_STREQ(PanoramaWorker::maskName(0), "mask_00.png");
    EXPECT_STREQ(PanoramaWorker::maskName(1), "mask+10px_CAM_20240105010324_0019_D.QZV.mp4.00.png");
    EXPECT_STREQ(PanoramaWorker::maskName(2), "mask_00.png");
    EXPECT_STREQ(PanoramaWorker::maskName(3), "mask-15-CAM_20250412142457_0016_D.QZV.mp4.00.png");
    EXPECT_STREQ(PanoramaWorker::maskName(7), "mask_00.png");
    EXPECT_EQ(PanoramaWorker::staticInnateFor(0), 0);
    EXPECT_EQ(PanoramaWorker::staticInnateFor(1), 20);
    EXPECT_EQ(PanoramaWorker::staticInnateFor(2), 18);
    EXPECT_EQ(PanoramaWorker::staticInnateFor(3), 19);
    EXPECT_EQ(PanoramaWorker::staticInnateFor(-1), 0);
}

namespace {
// The order in which watched objects are freed, seen by this program's own global operator
// delete (below): it notes a release of a watched address, from any thread, without allocating.
constexpr int kWatched = 3;
std::atomic<const void*> gWatched[kWatched];
std::atomic<int> gFreed[kWatched];
std::atomic<int> gFreedCount{0};
void noteFree(const void* p) {
    if (!p) return;
    for (int k = 0; k < kWatched; ++k) {
        const void* expected = p;
        if (gWatched[k].compare_exchange_strong(expected, nullptr)) {
            const int n = gFreedCount.fetch_add(1);
            if (n < kWatched) gFreed[n] = k;
        }
    }
}
}  // namespace

// An allocation of gFailSize bytes, armed by a test, fails once.
std::atomic<std::size_t> gFailSize{0};

void* operator new(std::size_t n) {
    std::size_t armed = n;
    if (n && gFailSize.compare_exchange_strong(armed, 0)) throw std::bad_alloc();
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    noteFree(p);
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    noteFree(p);
    std::free(p);
}
// The platform library allocates some objects with the nothrow form: it must come from the same
// heap as the plain form, or a sanitizer build sees operator new freed by free.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return std::malloc(n ? n : 1); }
void operator delete(void* p, const std::nothrow_t&) noexcept {
    noteFree(p);
    std::free(p);
}

TEST_F(FrameRoad, RendererGoesBeforeTheStoreAndContextItPointsInto) {
    enum { kRenderer, kStore, kContext };
    gFreedCount = 0;
    {
        Worker w(gTwoStreams);
        PPixHand h = w.worker.getFrameData(0);
        if (h) w.host.disposeFrame(h);
        ASSERT_NE(w.worker.getRenderer(), nullptr);
        ASSERT_NE(w.worker.getMetaCollector(), nullptr);
        ASSERT_NE(w.worker.getRenderContext(), nullptr);
        gWatched[kRenderer] = w.worker.getRenderer();
        gWatched[kStore] = w.worker.getMetaCollector();
        gWatched[kContext] = w.worker.getRenderContext();
    }
    ASSERT_EQ(gFreedCount.load(), kWatched);
    EXPECT_EQ((std::vector<int>{gFreed[0], gFreed[1], gFreed[2]}), (std::vector<int>{kRenderer, kStore, kContext}));
}

// The first frame's metadata store is made on a helper thread while the frames are decoded: when
// making it fails, the request fails on the caller's thread as it would without the helper (the
// plug-in's entry turns the exception into an error), and the next request makes it.
TEST_F(FrameRoad, FirstFrameSetupFailureReachesTheCaller) {
    Worker w(gTwoStreams);
    gFailSize = sizeof(MetaCollector);
    EXPECT_THROW(w.worker.getFrameData(0), std::bad_alloc);
    EXPECT_EQ(gFailSize.exchange(0), 0u);  // the store's allocation was the one that failed
    EXPECT_EQ(w.worker.getMetaCollector(), nullptr);
    PPixHand h = w.worker.getFrameData(1);
    EXPECT_NE(h, nullptr);
    EXPECT_NE(w.worker.getMetaCollector(), nullptr);
    EXPECT_EQ(w.worker.getPipelineBuilds(), 1);
    if (h) w.host.disposeFrame(h);
}
