// The clip worker's render step: when the pipeline
// is rebuilt, which pipeline a clip gets from its video mode and metadata, which settings the
// frame road forces off, and the flat-view and one-stream layouts.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "ClipWriter.h"
#include "FrameExport.h"
#include "ImporterHost.h"
#include "foundation/Foundation.h"
#include "importer/PanoramaWorker.h"
#include "meta_clips.h"
#include "render/PanoContext.h"
#include "render/PanoRendererImpl.h"
#include "render/PanoUtils.h"
#include "scratch_dir.h"

namespace fs = std::filesystem;

namespace {

// Clip paths and the scratch folder are filled once by SetUpTestSuite and read by every test; each
// test opens its own Worker on one of these files.
fs::path gDir;
std::string gPlain, gWithMeta, gMode4, gFlat, gFlatWithMeta, gOneStream, gBt601;
// Lens width of the generated clips: the flat view comes out kLens by kLens*9/16 (256 by 144), and
// the equirectangular and one-stream outputs come out 2*kLens (512) wide.
constexpr int kLens = 256;
// Frames per generated clip; tests render indices 0 to kFrames-1 and may go back to an earlier
// index.
constexpr int kFrames = 4;

// Holds a host and a worker together; the host's suites must be handed to the worker before
// prepare and start, and every non-null frame handle rendered is kept in frames for the Worker's
// lifetime.
struct Worker {
    ImporterHost host;
    PanoramaWorker worker;
    std::vector<PPixHand> frames;
    explicit Worker(const std::string& path) {
        const void* s = nullptr;
        // The same pointer s is reused: each acquireSuite call overwrites it before the cast that
        // hands it to the worker.
        host.acquireSuite(kPrSDKPPixCreatorSuite, kPrSDKPPixCreatorSuiteVersion, &s);
        worker.setPPixCreatorSuite(static_cast<PrSDKPPixCreatorSuite*>(const_cast<void*>(s)));
        host.acquireSuite(kPrSDKPPix2Suite, kPrSDKPPix2SuiteVersion, &s);
        worker.setPPix2Suite(static_cast<PrSDKPPix2Suite*>(const_cast<void*>(s)));
        host.acquireSuite(kPrSDKPPixSuite, kPrSDKPPixSuiteVersion, &s);
        worker.setPPixSuite(static_cast<PrSDKPPixSuite*>(const_cast<void*>(s)));
        worker.prepare(path.c_str());
        worker.start();
    }
    // Renders frame i; the host frame, or null.
    HostFrame* render(int i) {
        // getFrameData may give a null handle; only non-null ones are kept, and frameOf is asked
        // for the host frame either way.
        PPixHand h = worker.getFrameData(i);
        if (h) frames.push_back(h);
        return ImporterHost::frameOf(h);
    }
};

// Spread of the luma plane: a drawn picture is not flat.
int lumaSpread(const HostFrame& f) {
    // lo and hi start at opposite extremes, so the first sample sets both; a flat plane, for
    // example all 120, gives 0. Only width columns are read, so row padding up to rowBytes never
    // counts.
    int lo = 255, hi = 0;
    for (int y = 0; y < f.height; ++y)
        for (int x = 0; x < f.width; ++x) {
            const int v = f.planes[0][static_cast<size_t>(y) * f.rowBytes[0] + x];
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
    return hi - lo;
}

// A failed write is recorded as a non-fatal expectation and the path is still returned, so setup
// carries on and the tests using that clip fail when they use it.
std::string makeRecording(const std::string& name, const makeclip::ClipOptions& o) {
    const std::string path = (gDir / name).string();
    EXPECT_TRUE(makeclip::writeClip(path, o)) << name;
    return path;
}

class FrameRender : public ::testing::Test {
public:
    // Order matters here: gPlain must exist before ffmpeg reads it for the retag, and
    // registerProducts runs before the metadata tracks are built. The meta options are reused, so
    // the mode-4 and flat clips with metadata carry the same two tracks and differ only in dbpm.
    static void SetUpTestSuite() {
        gDir = scratch::makeDir("pano_frame_render");
        NSBundle::bundleWithPath(IMPORTER_BUNDLE_DIR);
        makeclip::ClipOptions o;
        o.lensWidth = kLens;
        o.frameCount = kFrames;
        o.threads = 2;
        o.audio = false;
        gPlain = makeRecording("plain.mp4", o);
        makeclip::ClipOptions flat = o;
        flat.dbpm = std::vector<uint8_t>{0, 0, 0, 0x19};  // video mode 1
        gFlat = makeRecording("flat.mp4", flat);
        makeclip::ClipOptions one = o;
        one.layout = makeclip::VideoLayout::OneStream;
        gOneStream = makeRecording("one.mp4", one);
        // The same pictures tagged BT.601: the host format becomes "Yv12".
        gBt601 = (gDir / "bt601.mp4").string();
        // Only the video stream is copied, without re-encoding; the h264_metadata filter rewrites
        // the matrix coefficients to 6 (BT.601), so the pictures stay those of gPlain and only
        // their tag changes.
        const std::string retag = "ffmpeg -v error -y -i " + gPlain +
                                  " -map 0:v -c copy -bsf:v h264_metadata=matrix_coefficients=6 " + gBt601;
        // std::system returns 0 when the command succeeds; a failure is recorded, and gBt601 still
        // names a path that may not exist.
        EXPECT_EQ(std::system(retag.c_str()), 0);
        // Valid camera metadata (calibration and per-frame values) in two tracks.
        metaclips::registerProducts();
        makeclip::ClipOptions meta = o;
        meta.metadataTracks.push_back(metaclips::track(metaclips::samples(true, kFrames)));
        meta.metadataTracks.push_back(metaclips::track(metaclips::samples(true, kFrames), "kpwe"));
        gWithMeta = makeRecording("meta.mp4", meta);
        meta.dbpm = std::vector<uint8_t>{0, 0, 0, 0x18};  // video mode 4
        gMode4 = makeRecording("mode4.mp4", meta);
        meta.dbpm = std::vector<uint8_t>{0, 0, 0, 0x19};  // video mode 1
        gFlatWithMeta = makeRecording("flat_meta.mp4", meta);
    }
    // gDir stays empty if SetUpTestSuite never assigned it, and then there is nothing to remove.
    static void TearDownTestSuite() {
        if (!gDir.empty()) fs::remove_all(gDir);
    }
};

}  // namespace

// The build counter goes 1, 1, 2, 2, 3: field of view, eye distance and colour adjustment leave
// the pipeline as it is, while the lens type and the stitcher type each force one rebuild, and
// rendering again with unchanged settings does not.
TEST_F(FrameRender, PipelineIsRebuiltOnlyWhenOneOfItsSettingsChanges) {
    Worker w(gPlain);
    ASSERT_NE(w.render(0), nullptr);
    EXPECT_EQ(w.worker.getPipelineBuilds(), 1);
    w.worker.setFov(70);
    w.worker.setEyez(0.5);
    w.worker.setColorAdjust(false);
    ASSERT_NE(w.render(1), nullptr);
    EXPECT_EQ(w.worker.getPipelineBuilds(), 1);
    w.worker.setInnateLensType(1);  // mask and built-in preset change
    ASSERT_NE(w.render(2), nullptr);
    EXPECT_EQ(w.worker.getPipelineBuilds(), 2);
    EXPECT_EQ(w.worker.getRenderContext()->mask_name, "mask+10px_CAM_20240105010324_0019_D.QZV.mp4.00.png");
    EXPECT_EQ(w.worker.getRenderContext()->static_innate, 20);
    ASSERT_NE(w.render(3), nullptr);
    EXPECT_EQ(w.worker.getPipelineBuilds(), 2);
    w.worker.setStitcherType(PanoStitcherTypeSimple);
    ASSERT_NE(w.render(0), nullptr);
    EXPECT_EQ(w.worker.getPipelineBuilds(), 3);
    // PanoStitcherTypeSimple reaches the render context as stitcher_type 1.
    EXPECT_EQ(w.worker.getRenderContext()->stitcher_type, 1);
}

TEST_F(FrameRender, MetadataChoosesThePipelineAndForcesSettingsOff) {
    {
        // No metadata: the remap pipeline, stabilization switched off by the frame.
        Worker w(gPlain);
        // Asserting the setting is on before the first render shows that the later false comes
        // from rendering this clip, not from the default.
        ASSERT_TRUE(w.worker.getStabilize());
        ASSERT_NE(w.render(0), nullptr);
        EXPECT_EQ(w.worker.getRenderContext()->in_out_type, PanoPipelineTypeCylinderCSV);
        EXPECT_FALSE(w.worker.getStabilize());
    }
    {
        // Usable metadata: the stabilization-mesh pipeline, with the wrapper made from the
        // calibration; the settings stay as they were.
        Worker w(gWithMeta);
        w.worker.setStabilize(true, true);
        HostFrame* f = w.render(0);
        ASSERT_NE(f, nullptr);
        const PanoContext* ctx = w.worker.getRenderContext();
        EXPECT_EQ(ctx->in_out_type, PanoPipelineTypeCylinderEis);
        EXPECT_TRUE(ctx->innate_meta_usable);
        EXPECT_TRUE(ctx->innate_ready);
        // The 240 by 120 grid comes from the calibration in the metadata tracks.
        EXPECT_EQ(ctx->innate_meta.wGridForPano, 240);
        EXPECT_EQ(ctx->innate_meta.hGridForPano, 120);
        EXPECT_TRUE(w.worker.getStabilize());
        EXPECT_TRUE(w.worker.getDirectionLock());
        for (int i = 1; i < kFrames; ++i) EXPECT_NE(w.render(i), nullptr) << i;
        // A negative stitcher type selects the remap pipeline even with usable metadata.
        w.worker.setStitcherType(PanoStitcherTypeNone);
        EXPECT_NE(w.render(1), nullptr);
        EXPECT_EQ(ctx->in_out_type, PanoPipelineTypeCylinderCSV);
    }
    {
        // Video mode 4: stabilization and direction lock forced off on every frame.
        Worker w(gMode4);
        ASSERT_EQ(w.worker.getVideoMode(), 4);
        w.worker.setStabilize(true, true);
        ASSERT_NE(w.render(2), nullptr);
        EXPECT_EQ(w.worker.getRenderContext()->in_out_type, PanoPipelineTypeCylinderEis);
        EXPECT_FALSE(w.worker.getStabilize());
        EXPECT_FALSE(w.worker.getDirectionLock());
    }
}

TEST_F(FrameRender, FlatViewAndOneStreamLayouts) {
    {
        Worker w(gFlat);
        ASSERT_EQ(w.worker.getVideoMode(), 1);
        HostFrame* f = w.render(0);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->width, kLens);
        EXPECT_EQ(f->height, kLens * 9 / 16);
        EXPECT_EQ(w.worker.getRenderContext()->in_out_type, PanoPipelineTypePlaneCSV);
        // A spread above 40 luma steps shows a picture was drawn rather than a flat fill.
        EXPECT_GT(lumaSpread(*f), 40);
    }
    {
        Worker w(gOneStream);
        HostFrame* f = w.render(1);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->width, 2 * kLens);
        // The one-stream layout renders with fisheye_texture_mode 0 and comes out twice the lens
        // width.
        EXPECT_EQ(w.worker.getRenderContext()->fisheye_texture_mode, 0);
        EXPECT_GT(lumaSpread(*f), 40);
    }
}

// Each case renders the same kind of picture and checks that the host Y plane equals the luma that
// the format's matrix gives from the worker's own BGRA frame.
TEST_F(FrameRender, HostFrameHoldsTheDrawnPictureInTheHostFormatsMatrix) {
    struct Case {
        const std::string* clip;
        PrPixelFormat format;
        double kr, kb;  // luma weights of red and blue
    };
    for (const Case& c : {Case{&gPlain, PrPixelFormat_YUV_420_MPEG4_FRAME_PICTURE_PLANAR_8u_709, 0.2126, 0.0722},
                          Case{&gBt601, PrPixelFormat_YUV_420_MPEG4_FRAME_PICTURE_PLANAR_8u_601, 0.299, 0.114}}) {
        SCOPED_TRACE(*c.clip);
        Worker w(*c.clip);
        ASSERT_EQ(w.worker.getPrPixelFormat(), c.format);
        HostFrame* f = w.render(1);
        ASSERT_NE(f, nullptr);
        const FrameData& own = w.worker.getOwnFrame();
        ASSERT_NE(own.pixelBuffer, nullptr);
        const auto* bgra = static_cast<const uint8_t*>(CVPixelBufferGetBaseAddress(own.pixelBuffer));
        const size_t stride = CVPixelBufferGetBytesPerRow(own.pixelBuffer);
        int checked = 0;
        for (int y = 8; y < f->height; y += 37) {
            for (int x = 8; x < f->width; x += 41) {
                const uint8_t* p = bgra + y * stride + 4 * x;
                // The byte order is BGRA, so red is p[2] and blue is p[0].
                const double r = p[2], g = p[1], b = p[0];
                // Video-range luma: white (255,255,255) gives 16+219 = 235 and black gives 16;
                // BT.709 red (255,0,0) gives 16+219*0.2126 ≈ 62.6, which rounds to 63.
                const double luma = 16 + 219 * (c.kr * r + (1 - c.kr - c.kb) * g + c.kb * b) / 255;
                EXPECT_NEAR(f->planes[0][static_cast<size_t>(y) * f->rowBytes[0] + x], luma, 1.6) << x << "," << y;
                ++checked;
            }
        }
        EXPECT_GT(checked, 20);
    }
}

TEST_F(FrameRender, ViewHandedToTheRenderer) {
    // Compares the four components separately, each within the few-ulp tolerance of
    // EXPECT_FLOAT_EQ.
    auto expectQuaternion = [](const _MKQuaternion& q, const _MKQuaternion& want) {
        EXPECT_FLOAT_EQ(q.x, want.x);
        EXPECT_FLOAT_EQ(q.y, want.y);
        EXPECT_FLOAT_EQ(q.z, want.z);
        EXPECT_FLOAT_EQ(q.w, want.w);
    };
    {
        // Flat view without stabilization: the view turned by (-pi/2, -pi, 0).
        Worker w(gFlat);
        w.worker.setFov(70);
        w.worker.setEyez(0.3);
        ASSERT_NE(w.render(0), nullptr);
        const PanoRendererImpl* r = w.worker.getRenderer();
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->interFrameStabilize(), 0);
        // Exact equality: the angles must be the float values nearest -pi/2 and -pi, not merely
        // close to them.
        EXPECT_EQ(r->eulerAngle().x, -1.5707964f);
        EXPECT_EQ(r->eulerAngle().y, -3.1415927f);
        EXPECT_EQ(r->eulerAngle().z, 0.0f);
        // The quaternion must be the converter's result for the very angles reported.
        expectQuaternion(r->quaternion(), PanoUtilsWrapper::convertPanoramaEulerAngleToQuaternion(r->eulerAngle()));
        EXPECT_FLOAT_EQ(r->fovDegree(), 70.0f);
        EXPECT_FLOAT_EQ(r->eyez(), 0.3f);
        // The view rectangle's width and height, at indices 2 and 3, match the flat frame's 256 by
        // 144.
        EXPECT_EQ(r->viewRect()[2], kLens);
        EXPECT_EQ(r->viewRect()[3], kLens * 9 / 16);
    }
    {
        // Flat view with usable metadata and stabilization on: zero angles, the converted zero
        // rotation, and the frame's index handed on.
        Worker w(gFlatWithMeta);
        ASSERT_NE(w.render(2), nullptr);
        const PanoRendererImpl* r = w.worker.getRenderer();
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(w.worker.getRenderContext()->in_out_type, PanoPipelineTypePlaneEis);
        EXPECT_EQ(r->interFrameStabilize(), 1);
        EXPECT_EQ(r->intraFrameStabilize(), 1);
        EXPECT_EQ(r->eulerAngle().x, 0.0f);
        EXPECT_EQ(r->eulerAngle().y, 0.0f);
        expectQuaternion(r->quaternion(), PanoUtilsWrapper::convertPanoramaEulerAngleToQuaternion({0, 0, 0}));
        // The renderer receives the index that was asked for.
        EXPECT_EQ(r->frameIndex(), 2);
    }
    {
        // Equirectangular output: identity view, the frame's settings pushed as they are.
        Worker w(gPlain);
        w.worker.setColorAdjust(false);
        w.worker.setStitcherType(PanoStitcherTypeSimple);
        ASSERT_NE(w.render(3), nullptr);
        const PanoRendererImpl* r = w.worker.getRenderer();
        ASSERT_NE(r, nullptr);
        // x, y and z are 0 and w is 1: the identity rotation.
        expectQuaternion(r->quaternion(), _MKQuaternion{0, 0, 0, 1});
        EXPECT_EQ(r->useStitcher(), 1);
        EXPECT_EQ(r->stitcherColorAdjust(), 0);
        EXPECT_EQ(r->stitcherMeshType(), 0);
        EXPECT_EQ(r->chooseSeam(), 0);
        EXPECT_FALSE(r->useBufferMode());
        // Integer division turns microseconds into milliseconds, so for example 100100 µs becomes
        // 100 ms.
        EXPECT_EQ(r->ptsMs(), w.worker.frameTimeUs(3) / 1000);
        // Equirectangular output is 2*kLens = 512 wide.
        EXPECT_EQ(r->viewRect()[2], 2 * kLens);
    }
}
