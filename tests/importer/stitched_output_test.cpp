// The importer's stitched output against the known scene: a recording made from the synthetic
// panorama with the camera turning by a known yaw per frame goes through the real entry point
// (frame selector, worker, renderer, conversion into the host frame); each output panorama must
// show the scene as the camera of that frame saw it, at sample points away from the seam and the
// poles. Frames asked for in random order must each be the frame asked for (the yaw step makes
// neighbouring frames clearly different). The export program's MP4 and PNG output are checked
// against the same truth.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "ClipWriter.h"
#include "DualFisheyeModel.h"
#include "FrameExport.h"
#include "ImporterHost.h"
#include "SyntheticScene.h"
#include "foundation/Foundation.h"
#include "imageio/PngFile.h"
#include "importer/PanoramaWorker.h"
#include "importer/SDK_File_Import.h"
#include "scratch_dir.h"

namespace fs = std::filesystem;

namespace {

constexpr int kLens = 256;
constexpr int kFrames = 6;
constexpr double kYawPerFrameDeg = 12.0;

fs::path gDir;
std::string gClip, gOneStreamClip;

lens::Mat3 cameraRotation(int frame) {
    return lens::rotationYawPitchRoll(frame * kYawPerFrameDeg * lens::kPi / 180.0, 0, 0);
}

// Mean absolute RGB difference between an output panorama (RGB, w x h) and the scene seen by
// the camera of `frame`, over sample points at least 20 degrees from the lens seam (longitude
// +-90 degrees) and 30 degrees from the poles. Each sample compares the mean over a box of 7 x 7
// output pixels with the mean of the scene at the same pixel centres: the scene's fine texture
// does not survive lenses of this size, its colour field, grid and markers do.
double errorAgainstFrame(const std::vector<uint8_t>& rgb, int w, int h, int frame) {
    const lens::Mat3 r = cameraRotation(frame);
    constexpr int kBox = 3;
    double sum = 0;
    int n = 0;
    for (int lat = -60; lat <= 60; lat += 6) {
        for (int lon = -175; lon <= 175; lon += 5) {
            const int fromSeam = std::abs(std::abs(lon) - 90);
            if (fromSeam < 20) continue;
            double u, v;
            lens::panoramaUvFromDirection(lens::directionFromLonLat(lon * lens::kPi / 180.0, lat * lens::kPi / 180.0),
                                          u, v);
            const int cx = std::clamp(static_cast<int>(u * w), kBox, w - 1 - kBox);
            const int cy = std::clamp(static_cast<int>(v * h), kBox, h - 1 - kBox);
            double got[3] = {0, 0, 0}, want[3] = {0, 0, 0};
            for (int y = cy - kBox; y <= cy + kBox; ++y) {
                for (int x = cx - kBox; x <= cx + kBox; ++x) {
                    const uint8_t* p = rgb.data() + 3 * (static_cast<size_t>(y) * w + x);
                    const lens::Vec3 d = lens::directionFromPanoramaUv((x + 0.5) / w, (y + 0.5) / h);
                    double wl, wa;
                    lens::lonLatFromDirection(lens::cameraToWorld(r, d), wl, wa);
                    const makeclip::Rgb8 e = makeclip::sceneColor(wl, wa);
                    got[0] += p[0], got[1] += p[1], got[2] += p[2];
                    want[0] += e.r, want[1] += e.g, want[2] += e.b;
                }
            }
            for (int c = 0; c < 3; ++c) sum += std::abs(got[c] - want[c]) / ((2 * kBox + 1) * (2 * kBox + 1));
            n += 3;
        }
    }
    return sum / n;
}

// The frame whose scene fits the picture best, with the errors of all frames.
int bestFrame(const std::vector<uint8_t>& rgb, int w, int h, std::vector<double>* errors = nullptr) {
    int best = -1;
    double bestError = 1e9;
    for (int f = 0; f < kFrames; ++f) {
        const double e = errorAgainstFrame(rgb, w, h, f);
        if (errors) errors->push_back(e);
        if (e < bestError) {
            bestError = e;
            best = f;
        }
    }
    return best;
}

class StitchedOutput : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        gDir = scratch::makeDir("pano_stitched");
        makeclip::ClipOptions o;
        o.lensWidth = kLens;
        o.frameCount = kFrames;
        o.threads = 2;
        o.frameCode = false;  // the code blocks would cover part of the scene
        o.rotation = cameraRotation;
        gClip = (gDir / "turning.mp4").string();
        ASSERT_TRUE(makeclip::writeClip(gClip, o));
        o.layout = makeclip::VideoLayout::OneStream;  // both lenses side by side in one stream
        o.audio = false;
        gOneStreamClip = (gDir / "turning_one.mp4").string();
        ASSERT_TRUE(makeclip::writeClip(gOneStreamClip, o));
        // The importer finds its shader library and resources through its bundle.
        NSBundle::bundleWithPath(IMPORTER_BUNDLE_DIR);
    }
    static void TearDownTestSuite() { fs::remove_all(gDir); }
};

}  // namespace

// Asks for every frame of the clip in random order (and one again) through the entry point and
// checks each against the scene of its camera.
static void checkFramesInRandomOrder(const std::string& clip) {
    ImporterHost host;
    host.useEntry(&xImportEntry);
    imImportInfoRec importInfo{};
    host.init(&importInfo);
    ImporterHost::File file;
    file.path = std::u16string(clip.begin(), clip.end());
    ASSERT_EQ(host.open(file), imNoErr);
    ClipInfo info;
    host.getInfo(file, &info);
    ASSERT_EQ(info.width, 2 * kLens);
    ASSERT_EQ(info.height, kLens);
    host.getPrefs(file);

    std::vector<int> order;
    for (int i = 0; i < kFrames; ++i) order.push_back(i);
    std::mt19937 rng(11);
    std::shuffle(order.begin(), order.end(), rng);
    order.push_back(order.front());
    for (int i : order) {
        imFrameFormat format{};
        format.inFrameWidth = info.width;
        format.inFrameHeight = info.height;
        PPixHand frame = nullptr;
        const PrTime t = static_cast<PrTime>(static_cast<__int128>(i) * host.ticksPerSecond() * info.frameRateDen /
                                             info.frameRateNum);
        ASSERT_EQ(host.getSourceVideo(file, t, &format, &frame), imNoErr) << "frame " << i;
        HostFrame* picture = ImporterHost::frameOf(frame);
        ASSERT_NE(picture, nullptr);
        std::vector<uint8_t> rgb;
        ASSERT_TRUE(hostFrameToRgb(*picture, rgb));
        std::vector<double> errors;
        EXPECT_EQ(bestFrame(rgb, picture->width, picture->height, &errors), i);
        EXPECT_LT(errors[i], 6.0) << "frame " << i;
        host.disposeFrame(frame);
    }
    host.quiet(file);
    host.close(file);
}

TEST_F(StitchedOutput, EachFrameShowsTheSceneOfItsCameraInAnyOrder) {
    for (const std::string* clip : {&gClip, &gOneStreamClip}) {
        SCOPED_TRACE(*clip);
        checkFramesInRandomOrder(*clip);
    }
}

TEST_F(StitchedOutput, ConcurrentRequestsOfOneClipEachGetTheirFrame) {
    ImporterHost host;
    host.useEntry(&xImportEntry);
    imImportInfoRec importInfo{};
    host.init(&importInfo);
    ImporterHost::File file;
    file.path = std::u16string(gClip.begin(), gClip.end());
    ASSERT_EQ(host.open(file), imNoErr);
    ClipInfo info;
    host.getInfo(file, &info);
    host.getPrefs(file);
    std::vector<int> results[2];
    std::vector<int> orders[2];
    for (int t = 0; t < 2; ++t) {
        for (int i = 0; i < kFrames; ++i) orders[t].push_back(i);
        std::mt19937 rng(t + 3);
        std::shuffle(orders[t].begin(), orders[t].end(), rng);
    }
    auto run = [&](int t) {
        for (int i : orders[t]) {
            imFrameFormat format{info.width, info.height, 0};
            PPixHand frame = nullptr;
            const PrTime ticks = static_cast<PrTime>(static_cast<__int128>(i) * host.ticksPerSecond() *
                                                     info.frameRateDen / info.frameRateNum);
            std::vector<uint8_t> rgb;
            // The frame is read here while the other thread may already ask for the next one.
            if (host.getSourceVideo(file, ticks, &format, &frame) == imNoErr && ImporterHost::frameOf(frame) &&
                hostFrameToRgb(*ImporterHost::frameOf(frame), rgb)) {
                results[t].push_back(bestFrame(rgb, info.width, info.height));
            } else {
                results[t].push_back(-1);
            }
        }
    };
    std::thread a(run, 0), b(run, 1);
    a.join();
    b.join();
    for (int t = 0; t < 2; ++t) EXPECT_EQ(results[t], orders[t]) << "thread " << t;
    host.quiet(file);
    host.close(file);
}

TEST_F(StitchedOutput, ProgramExportsTheFramesAsMp4AndPng) {
    const fs::path mp4 = gDir / "out.mp4", pngs = gDir / "png";
    const std::string cmd = "timeout 300 " + std::string(PANO_BUILD_DIR) + "/bin/panorama-import " + gClip + " -o " +
                            mp4.string() + " --png " + pngs.string() + " --progress >/dev/null 2>" +
                            (gDir / "err.txt").string();
    const int raw = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(raw));
    ASSERT_EQ(WEXITSTATUS(raw), 0);
    ASSERT_TRUE(fs::exists(mp4));
    std::ifstream errFile(gDir / "err.txt");
    std::stringstream err;
    err << errFile.rdbuf();
    EXPECT_NE(err.str().find("[##############################] 6/6 frames\n"), std::string::npos) << err.str();
    // The MP4: every frame at the panorama's size, and the clip's audio beside it.
    AVFormatContext* fmt = nullptr;
    ASSERT_EQ(avformat_open_input(&fmt, mp4.c_str(), nullptr, nullptr), 0);
    ASSERT_GE(avformat_find_stream_info(fmt, nullptr), 0);
    int video = 0, audio = 0;
    for (unsigned s = 0; s < fmt->nb_streams; ++s) {
        const AVStream* st = fmt->streams[s];
        if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
            ++video;
            EXPECT_EQ(st->codecpar->width, 2 * kLens);
            EXPECT_EQ(st->codecpar->height, kLens);
            EXPECT_EQ(st->nb_frames, kFrames);
        } else if (st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
            ++audio;
            EXPECT_EQ(st->codecpar->ch_layout.nb_channels, 2);
        }
    }
    avformat_close_input(&fmt);
    EXPECT_EQ(video, 1);
    EXPECT_EQ(audio, 1);
    for (int i = 0; i < kFrames; ++i) {
        char name[32];
        std::snprintf(name, sizeof(name), "frame_%06d.png", i);
        imageio::PngImage img;
        std::string error;
        ASSERT_TRUE(imageio::readPngFile((pngs / name).string(), imageio::PngPixelFormat::RGB8, img, &error)) << error;
        EXPECT_EQ(img.width, 2 * kLens);
        EXPECT_EQ(img.height, kLens);
        std::vector<double> errors;
        EXPECT_EQ(bestFrame(img.pixels, img.width, img.height, &errors), i);
        EXPECT_LT(errors[i], 6.0) << "frame " << i;
    }
}
