// The stabilized sample, as the main job makes it: make-clip renders a shaking camera and writes
// its camera metadata (--shake, --camera-meta), panorama-import exports it with stabilization on
// and off. The measure owes nothing to the renderer: the scene's four horizon markers (coloured
// discs on the equator) are found in every exported frame by their colour, and the rows of their
// centres are compared across frames. Stabilized, they hold still on the panorama's middle row;
// unstabilized, they move with the camera. Without --camera-meta make-clip renders the same
// pictures: the recording differs only by its metadata tracks.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "SyntheticScene.h"
#include "imageio/PngFile.h"
#include "program_run.h"
#include "scratch_dir.h"

namespace fs = std::filesystem;

namespace {

constexpr int kLens = 320;
constexpr int kFrames = 8;
constexpr double kShakeDeg = 4.0;

fs::path gDir;

// Exit status of one of the project's programs (bin/NAME) run with args.
int run(const std::string& name, const std::string& args) {
    return programrun::run(gDir, std::string(PANO_BUILD_DIR) + "/bin/" + name, args).status;
}

struct MarkerCentres {
    // Per horizon marker (scene order), the row and the column of its centre in each frame (NaN:
    // not found).
    std::vector<std::vector<double>> rows, columns;
    int width = 0, height = 0;
};

// Colour distance of a pixel to a marker colour: the largest difference over the channels.
int colourDistance(const uint8_t* p, const makeclip::Rgb8& c) {
    return std::max({std::abs(p[0] - c.r), std::abs(p[1] - c.g), std::abs(p[2] - c.b)});
}

// Centre of each equator marker: around the pixel nearest its colour (a disc of 4 degrees is
// about 14 pixels across here), the mean position of the pixels near the colour, each weighted by
// how near (full weight up to 25 levels from it in every channel, none from 45 on).
MarkerCentres markerCentres(const fs::path& dir) {
    std::vector<makeclip::SceneMarker> horizon;
    for (const makeclip::SceneMarker& m : makeclip::sceneMarkers())
        if (m.latDegree == 0) horizon.push_back(m);
    MarkerCentres out;
    out.rows.resize(horizon.size());
    out.columns.resize(horizon.size());
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().extension() == ".png") files.push_back(e.path());
    std::sort(files.begin(), files.end());
    for (const fs::path& f : files) {
        imageio::PngImage img;
        if (!imageio::readPngFile(f.string(), imageio::PngPixelFormat::RGBA8, img)) {
            ADD_FAILURE() << "cannot read " << f;
            continue;
        }
        out.width = img.width;
        out.height = img.height;
        auto pixel = [&](int x, int y) {
            x = (x % img.width + img.width) % img.width;  // longitude wraps around
            return &img.pixels[size_t(y) * img.bytesPerRow + size_t(x) * 4];
        };
        for (size_t k = 0; k < horizon.size(); ++k) {
            const makeclip::Rgb8 c = horizon[k].color;
            int bestX = 0, bestY = 0, best = 256;
            for (int y = 0; y < img.height; ++y)
                for (int x = 0; x < img.width; ++x)
                    if (const int d = colourDistance(pixel(x, y), c); d < best) best = d, bestX = x, bestY = y;
            double sumY = 0, sumX = 0, weight = 0;
            for (int y = std::max(0, bestY - 16); y < std::min(img.height, bestY + 17); ++y)
                for (int x = bestX - 16; x <= bestX + 16; ++x) {
                    const double w = std::clamp((45.0 - colourDistance(pixel(x, y), c)) / 20.0, 0.0, 1.0);
                    sumY += w * (y + 0.5);
                    sumX += w * (x + 0.5);
                    weight += w;
                }
            out.rows[k].push_back(weight > 20 ? sumY / weight : std::nan(""));
            out.columns[k].push_back(weight > 20 ? sumX / weight : std::nan(""));
        }
    }
    return out;
}

double spread(const std::vector<double>& v) {
    const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    return *hi - *lo;
}

// The spread of columns on a panorama `width` wide: each taken on the side of the first one.
double columnSpread(std::vector<double> v, int width) {
    for (double& c : v) c = v[0] + std::remainder(c - v[0], double(width));
    return spread(v);
}

class StabilizedSample : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        gDir = scratch::makeDir("pano_stabilized_sample");
        fs::create_directories(gDir / "on");
        fs::create_directories(gDir / "off");
        fs::create_directories(gDir / "locked");
        const std::string clip = (gDir / "shaking.mp4").string();
        ASSERT_EQ(run("make-clip", clip + " --size " + std::to_string(kLens) + " --frames " + std::to_string(kFrames) +
                                       " --no-audio --shake " + std::to_string(kShakeDeg) + " --camera-meta"),
                  0);
        const std::string unlocked = clip + " --direction-lock off --png ";
        for (const char* mode : {"on", "off"})
            ASSERT_EQ(run("panorama-import", unlocked + (gDir / mode).string() + " --stabilize " + mode), 0) << mode;
        ASSERT_EQ(run("panorama-import", clip + " --direction-lock on --png " + (gDir / "locked").string()), 0);
    }
    static void TearDownTestSuite() {
        if (!gDir.empty()) fs::remove_all(gDir);
    }
};

}  // namespace

TEST_F(StabilizedSample, HorizonHoldsStillOnlyWhenStabilized) {
    const MarkerCentres on = markerCentres(gDir / "on");
    const MarkerCentres off = markerCentres(gDir / "off");
    const MarkerCentres locked = markerCentres(gDir / "locked");
    ASSERT_EQ(on.rows.size(), 4u);
    for (const MarkerCentres* m : {&on, &off, &locked}) {
        ASSERT_EQ(m->rows[0].size(), size_t(kFrames));
        for (const auto& rows : m->rows)
            for (double r : rows) ASSERT_FALSE(std::isnan(r));
    }
    double widestOff = 0;
    for (size_t k = 0; k < on.rows.size(); ++k) {
        // Level: the horizon on the middle row, with direction lock too.
        for (int f = 0; f < kFrames; ++f) {
            EXPECT_NEAR(on.rows[k][f], on.height / 2.0, 1.0) << "marker " << k << " frame " << f;
            EXPECT_NEAR(locked.rows[k][f], on.height / 2.0, 1.0) << "marker " << k << " frame " << f;
        }
        // Still: without direction lock the world holds still in heading too.
        EXPECT_LT(spread(on.rows[k]), 0.6) << "marker " << k;
        EXPECT_LT(columnSpread(on.columns[k], on.width), 0.6) << "marker " << k;
        widestOff = std::max(widestOff, spread(off.rows[k]));
        std::printf(
            "marker %zu: rows move by %.2f px stabilized (columns %.2f px), %.2f px with direction lock, "
            "%.2f px unstabilized\n",
            k, spread(on.rows[k]), columnSpread(on.columns[k], on.width), spread(locked.rows[k]), spread(off.rows[k]));
    }
    // A shake of 4 degrees is several rows of a panorama of 320 rows (0.56 degree each).
    EXPECT_GT(widestOff, 4.0);
}

// The same shake without camera metadata is the same recording less its metadata tracks: every
// video packet the same, so that the two roads (stabilized and calibration) are compared on the
// same pictures. The packets are compared through ffmpeg's stream copy, which decodes nothing.
TEST_F(StabilizedSample, WithoutCameraMetadataThePicturesAreTheSame) {
    if (std::system("ffmpeg -hide_banner -loglevel error -version >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "ffmpeg not found";
    const std::string bare = (gDir / "shaking_bare.mp4").string();
    ASSERT_EQ(run("make-clip", bare + " --size " + std::to_string(kLens) + " --frames " + std::to_string(kFrames) +
                                   " --no-audio --shake " + std::to_string(kShakeDeg)),
              0);
    auto packets = [](const std::string& clip) {
        std::string md5 =
            programrun::capture("ffmpeg -hide_banner -loglevel error -i '" + clip + "' -map 0:v -c copy -f framemd5 -");
        std::string lines;  // without the header's comment lines
        std::istringstream in(md5);
        for (std::string line; std::getline(in, line);)
            if (!line.empty() && line[0] != '#') lines += line + "\n";
        return lines;
    };
    const std::string withMeta = packets((gDir / "shaking.mp4").string());
    EXPECT_EQ(programrun::lineCount(withMeta), 2 * kFrames);
    EXPECT_EQ(packets(bare), withMeta);
}

// Direction lock on a camera that turns at a steady 3 degrees per frame toward growing longitude
// (make-clip's yaw turns the lens axis (0, 0, 1) to (sin yaw, 0, cos yaw), longitude atan2(x, z) =
// yaw). The panorama's column grows with longitude, so a view at heading h shows the forward
// marker (longitude 0) at the column W/2 - h W/360. Off, the view keeps the first frame's heading,
// 0: the marker stays on the middle column. On, the view follows the camera's heading, smoothed:
// a heading within the camera's (0 to 117 degrees), which turns the camera's way over the clip,
// so the marker lies left of the middle and moves left, never back by more than the measure's
// noise.
TEST_F(StabilizedSample, DirectionLockOnFollowsTheCameraAndOffKeepsTheFirstHeading) {
    constexpr int kTurnFrames = 40;
    constexpr double kYawPerFrameDeg = 3.0;
    const std::string clip = (gDir / "turning.mp4").string();
    ASSERT_EQ(run("make-clip", clip + " --size 240 --frames " + std::to_string(kTurnFrames) +
                                   " --no-audio --camera-meta --yaw-per-frame " + std::to_string(kYawPerFrameDeg)),
              0);
    for (const char* lock : {"off", "on"}) {
        fs::create_directories(gDir / ("turning_" + std::string(lock)));
        ASSERT_EQ(run("panorama-import", clip + " --direction-lock " + lock + " --png " +
                                             (gDir / ("turning_" + std::string(lock))).string()),
                  0)
            << lock;
    }
    const MarkerCentres off = markerCentres(gDir / "turning_off"), on = markerCentres(gDir / "turning_on");
    ASSERT_EQ(off.columns[0].size(), size_t(kTurnFrames));
    ASSERT_EQ(on.columns[0].size(), size_t(kTurnFrames));
    const double middle = off.width / 2.0, pixelsPerDegree = off.width / 360.0;
    const double widestTurn = (kTurnFrames - 1) * kYawPerFrameDeg * pixelsPerDegree;
    for (int f = 0; f < kTurnFrames; ++f) {
        ASSERT_FALSE(std::isnan(off.columns[0][f]) || std::isnan(on.columns[0][f])) << "frame " << f;
        EXPECT_NEAR(off.columns[0][f], middle, 1.0) << "frame " << f;
        EXPECT_LT(on.columns[0][f], middle - 1.0) << "frame " << f;
        EXPECT_GT(on.columns[0][f], middle - widestTurn - 1.0) << "frame " << f;
        if (f > 0) {
            EXPECT_LT(on.columns[0][f], on.columns[0][f - 1] + 1.0) << "frame " << f;
        }
    }
    // Over the clip the view turns by 10 pixels (7.5 degrees) at least.
    EXPECT_LT(on.columns[0].back(), on.columns[0].front() - 10.0);
    std::printf("the forward marker's column with direction lock off: %.1f to %.1f; on: %.1f to %.1f (middle %.1f)\n",
                off.columns[0].front(), off.columns[0].back(), on.columns[0].front(), on.columns[0].back(), middle);
}

// A flat-view mode through the same options: the camera held with lens 0 up and its underside
// toward the subject, its metadata describing the half frames it records. The default view looks
// at the subject: the forward marker (longitude 0, latitude 0) in the middle of the frame; with
// the camera shaking, near it (the view follows the camera's heading and level, smoothed).
TEST_F(StabilizedSample, FlatViewLooksAtTheSubject) {
    struct Case {
        double shakeDeg, tolerancePx;
    };
    for (const Case& c : {Case{0, 1.0}, Case{kShakeDeg, 8.0}}) {
        const std::string name = "flat_" + std::to_string(int(c.shakeDeg));
        const std::string clip = (gDir / (name + ".mp4")).string();
        ASSERT_EQ(run("make-clip", clip + " --size 256 --frames 4 --no-audio --dbpm 00000019 --shake " +
                                       std::to_string(c.shakeDeg) + " --camera-meta"),
                  0);
        fs::create_directories(gDir / name);
        ASSERT_EQ(run("panorama-import", clip + " --png " + (gDir / name).string()), 0);
        const MarkerCentres view = markerCentres(gDir / name);
        ASSERT_EQ(view.rows[0].size(), 4u);
        for (size_t f = 0; f < view.rows[0].size(); ++f) {
            ASSERT_FALSE(std::isnan(view.rows[0][f])) << name << " frame " << f;
            EXPECT_NEAR(view.columns[0][f], view.width / 2.0, c.tolerancePx) << name << " frame " << f;
            EXPECT_NEAR(view.rows[0][f], view.height / 2.0, c.tolerancePx) << name << " frame " << f;
        }
        std::printf("%s: the forward marker at %.2f, %.2f in frame 0 (middle %.1f, %.1f)\n", name.c_str(),
                    view.columns[0][0], view.rows[0][0], view.width / 2.0, view.height / 2.0);
    }
}
