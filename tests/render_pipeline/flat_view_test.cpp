// The flat-view modes' default view against a truth that owes nothing to the renderer.
//
// A recording of a known scene as the flat-view modes make it: the camera held with lens 0 toward
// the zenith and its underside toward the subject (world = Rx(-90 degrees) * camera), each frame
// the upper half of its lens image turned by 180 degrees. Both roads read it with the view the
// clip worker sets by default (no stabilization: the Euler angles (-pi/2, -pi, 0); stabilization
// on: the zero angles and the library's rotation of a still camera), for each projection's field
// and eye distance:
//   type 7, no metadata: the bundle generator's remap files;
//   type 8, metadata: a calibration that describes the half frames, stabilization on and off.
// The truth is a ray cast written here: the eye `eyez` behind the centre of the unit sphere with
// the projection's vertical field, each pixel's ray met with the sphere, the scene looked up at
// that direction (view forward = world +z, up = +y, right = +x). Each case must show recorded
// content nearly everywhere, look at the subject (longitude 0, latitude 0) level, match the ray
// cast, and types 7 and 8 must agree.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "DualFisheyeModel.h"
#include "render/PanoPipeline.h"
#include "render/PanoRendererImpl.h"
#include "render/PanoUtils.h"
#include "render_pipeline_test_support.h"
#include "scratch_dir.h"

using namespace rptest;

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kDeg = kPi / 180.0;
constexpr int kLens = 512;  // whole lens image; a frame is kLens x kLens / 2
constexpr int kOutW = 256, kOutH = 144;
constexpr int kGridW = 960, kGridH = 480;  // remap grid, 240 x 120 mesh cells at a step of 4

struct V3 {
    double x, y, z;
};

double dot(const V3& a, const V3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
V3 unit(const V3& a) {
    const double n = std::sqrt(dot(a, a));
    return {a.x / n, a.y / n, a.z / n};
}
V3 fromLonLat(double lonDeg, double latDeg) {
    const double lo = lonDeg * kDeg, la = latDeg * kDeg;
    return {std::cos(la) * std::sin(lo), std::sin(la), std::cos(la) * std::cos(lo)};
}

// ---- the known scene ----------------------------------------------------------------------------
//
// A smooth colour field, soft dark lines every 15 degrees and three saturated markers on the
// horizon: red at the subject (longitude 0), green at +30 degrees, blue at -30 degrees.
struct Marker {
    double lonDeg, latDeg;
    int channel;  // 0 red, 1 green, 2 blue
};
const Marker kMarkers[] = {{0, 0, 0}, {30, 0, 1}, {-30, 0, 2}};
constexpr double kMarkerSigmaDeg = 1.5;

void scene(const V3& dir, double rgb[3]) {
    const V3 d = unit(dir);
    const double lon = std::atan2(d.x, d.z), lat = std::asin(std::clamp(d.y, -1.0, 1.0));
    rgb[0] = 128 + 40 * std::sin(lon) * std::cos(lat);
    rgb[1] = 128 + 40 * std::sin(lat);
    rgb[2] = 128 + 40 * std::cos(lon) * std::cos(lat);
    // Lines of 15-degree longitude and latitude, a Gaussian of 0.5 degrees across.
    const double dLon = std::remainder(lon / kDeg, 15.0) * std::cos(lat), dLat = std::remainder(lat / kDeg, 15.0);
    const double line = std::max(std::exp(-dLon * dLon / 0.5), std::exp(-dLat * dLat / 0.5));
    for (int c = 0; c < 3; ++c) rgb[c] *= 1.0 - 0.5 * line;
    for (const Marker& m : kMarkers) {
        const double a = std::acos(std::clamp(dot(d, fromLonLat(m.lonDeg, m.latDeg)), -1.0, 1.0)) / kDeg;
        const double w = std::exp(-a * a / (2 * kMarkerSigmaDeg * kMarkerSigmaDeg));
        for (int c = 0; c < 3; ++c) rgb[c] = rgb[c] * (1 - w) + w * (c == m.channel ? 245.0 : 15.0);
    }
}

// ---- the recording --------------------------------------------------------------------------------

// One frame of the flat-view modes, BGRA: row r, column c is the whole lens image's row
// h - 1 - r, column w - 1 - c (the upper half turned by 180 degrees); the camera held as the
// modes hold it.
MTL::TexturePtr halfFrame(const PanoContext& ctx, int lensIndex) {
    const int h = kLens / 2;
    const lens::Mat3 hold = lens::flatViewHold();
    std::vector<uint8_t> px(size_t(kLens) * h * 4, 0);
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < kLens; ++c) {
            uint8_t* p = &px[(size_t(r) * kLens + c) * 4];
            p[3] = 255;
            lens::Vec3 ray;
            if (!lens::pixelToRay(lensIndex, kLens - c - 0.5, h - r - 0.5, kLens, ray)) continue;
            const lens::Vec3 w = lens::cameraToWorld(hold, ray);
            double rgb[3];
            scene({w.x, w.y, w.z}, rgb);
            for (int k = 0; k < 3; ++k) p[2 - k] = uint8_t(std::lround(std::clamp(rgb[k], 0.0, 255.0)));
        }
    MTL::TexturePtr t = bgraTexture(ctx, kLens, h);
    t->replaceRegion(MTL::Region::Make2D(0, 0, kLens, h), 0, px.data(), kLens * 4);
    return t;
}

// ---- the truth: an eye-distance perspective of the scene --------------------------------------

struct Projection {
    const char* name;
    double fovDeg, eyez;
};
// The importer's three projections (the settings dialog's table).
const Projection kProjections[] = {{"wide", 48.4, 0.81}, {"ultra-wide", 52.0, 0.89}, {"dewarping", 80.0, 0.2}};

// The world direction a pixel centre (x, y) shows: the ray from the eye at eyez behind the
// centre, through the pixel on a screen of the vertical field, meets the unit sphere there.
V3 pixelDirection(const Projection& p, double x, double y) {
    const double t = std::tan(p.fovDeg * kDeg / 2);
    const V3 d = unit({(2 * x / kOutW - 1) * t * kOutW / kOutH, (1 - 2 * y / kOutH) * t, 1});
    // |e + s d| = 1 with e = (0, 0, -eyez), s > 0.
    const double b = -p.eyez * d.z, c = p.eyez * p.eyez - 1;
    const double s = -b + std::sqrt(b * b - c);
    return {s * d.x, s * d.y, s * d.z - p.eyez};
}

std::vector<double> truthPicture(const Projection& p) {
    std::vector<double> rgb(size_t(kOutW) * kOutH * 3);
    for (int y = 0; y < kOutH; ++y)
        for (int x = 0; x < kOutW; ++x) {
            // 2 x 2 samples per pixel, as a rendered pixel averages its footprint.
            double sum[3] = {0, 0, 0};
            for (double oy : {0.25, 0.75})
                for (double ox : {0.25, 0.75}) {
                    double c[3];
                    scene(pixelDirection(p, x + ox, y + oy), c);
                    for (int k = 0; k < 3; ++k) sum[k] += c[k] / 4;
                }
            for (int k = 0; k < 3; ++k) rgb[(size_t(y) * kOutW + x) * 3 + k] = sum[k];
        }
    return rgb;
}

// ---- measures -------------------------------------------------------------------------------------

// Weighted centroid (pixel coordinates) of a marker's saturated colour; false when absent.
bool markerCentroid(const std::function<double(int, int, int)>& at, int channel, double& cx, double& cy) {
    double sx = 0, sy = 0, sw = 0;
    for (int y = 0; y < kOutH; ++y)
        for (int x = 0; x < kOutW; ++x) {
            const double own = at(x, y, channel);
            const double others = (at(x, y, 0) + at(x, y, 1) + at(x, y, 2) - own) / 2;
            const double w = std::max(0.0, own - others - 120.0);
            sx += w * (x + 0.5), sy += w * (y + 0.5), sw += w;
        }
    if (sw < 200) return false;
    cx = sx / sw, cy = sy / sw;
    return true;
}

struct Figures {
    double coverage = 0, directionDeg = 1e9, rollDeg = 1e9, psnr = 0;
    std::array<std::array<double, 2>, 3> markers{};
    bool found = false;
};

Figures measure(const std::vector<uint8_t>& bgra, const std::vector<double>& truth, const Projection& p) {
    Figures f;
    double se = 0;
    int close = 0;
    for (size_t i = 0; i < size_t(kOutW) * kOutH; ++i) {
        double worst = 0;
        for (int k = 0; k < 3; ++k) {
            const double e = double(bgra[i * 4 + 2 - k]) - truth[i * 3 + k];
            se += e * e;
            worst = std::max(worst, std::fabs(e));
        }
        if (worst <= 32) ++close;
    }
    f.coverage = 100.0 * close / (kOutW * kOutH);
    f.psnr = 10 * std::log10(255.0 * 255.0 / (se / (3.0 * kOutW * kOutH)));
    auto out = [&](int x, int y, int c) { return double(bgra[(size_t(y) * kOutW + x) * 4 + 2 - c]); };
    auto tru = [&](int x, int y, int c) { return truth[(size_t(y) * kOutW + x) * 3 + c]; };
    std::array<std::array<double, 2>, 3> want{};
    f.found = true;
    for (int m = 0; m < 3; ++m)
        f.found = f.found && markerCentroid(out, kMarkers[m].channel, f.markers[m][0], f.markers[m][1]) &&
                  markerCentroid(tru, kMarkers[m].channel, want[m][0], want[m][1]);
    if (!f.found) return f;
    // Direction: the angle between what the found and the true centre marker's pixels show.
    const V3 a = unit(pixelDirection(p, f.markers[0][0], f.markers[0][1]));
    const V3 b = unit(pixelDirection(p, want[0][0], want[0][1]));
    f.directionDeg = std::acos(std::clamp(dot(a, b), -1.0, 1.0)) / kDeg;
    // Roll: the turn of the line from the -30 to the +30 degree marker against the truth's.
    const double found = std::atan2(f.markers[1][1] - f.markers[2][1], f.markers[1][0] - f.markers[2][0]);
    const double truthAngle = std::atan2(want[1][1] - want[2][1], want[1][0] - want[2][0]);
    f.rollDeg = std::fabs(std::remainder(found - truthAngle, 2 * kPi)) / kDeg;
    return f;
}

// A still camera's IMU block: the identity attitude, the pose the flat-view modes hold as level.
DARAREZEVARURADEVOV::FrameMetaOfIMU stillImu() {
    DARAREZEVARURADEVOV::FrameMetaOfIMU f;
    for (int j = 0; j < 33; ++j) {
        f.prevFrame.attitude.push_back({0, 0, 0, 1});
        f.currentFrame.attitude.push_back({0, 0, 0, 1});
    }
    f.vsyncPos = 8;
    return f;
}

struct Road {
    const char* name;
    int type;
    bool stabilize;
};

// Renders frame 2 of the recording through `road` with the worker's default view.
std::vector<uint8_t> renderDefaultView(const Road& road, const Projection& proj, const std::string& remapDir) {
    PanoContext ctx;
    fillContext(ctx, kLens, kOutW, kOutH);
    ctx.input_height = kLens / 2;
    ctx.in_out_type = road.type;
    if (road.type == PanoPipelineTypePlaneCSV) {
        ctx.mesh_width = kGridW;
        ctx.mesh_height = kGridH;
        ctx.downsample_step = 4;
        ctx.resource_path = remapDir;
        ctx.mask_name = "mask_00.png";
    } else {
        // The calibration of the half frames: the synthetic lens images turned by 180 degrees
        // about their axes, the image centre on the top edge, half the height.
        eistest::ClipSetup clip = eistest::syntheticCamera();
        clip.hCalibration = (clip.hCalibration - 1) / 2 + 1;
        clip.intrinsic00.cy = clip.intrinsic01.cy = 0;
        eistest::turnLensImages(clip);
        ctx.innate_meta = innateOf(clip);
        ctx.video_info = infoOf(clip);
        ctx.innate_ready = true;
        ctx.innate_meta_usable = true;
        ctx.mask_name = "none.png";
    }
    auto renderer = PanoRendererImpl::initWithPanoContext(&ctx);
    if (!renderer) return {};
    std::vector<DARAREZEVARURADEVOV::FrameMetaOfIMU> records(3, stillImu());
    std::vector<DARAREZEVARURADEVOV::Quaternion> firsts(3, DARAREZEVARURADEVOV::Quaternion{0, 0, 0, 1});
    if (road.type == PanoPipelineTypePlaneEis) {
        EisFrameMeta meta;
        meta.frameIndex = 2;
        meta.imuFront = &records[0];
        meta.imuCurrent = &records[1];
        meta.imuBack = &records[2];
        meta.exposureTimeEle0 = 0;
        meta.exposureTimeEle1 = 1;
        renderer->setEisFrameMeta(&meta);
        renderer->setEisFirstPhysicalQuaternionsFront(&firsts);
        renderer->setEisFirstPhysicalQuaternionsBack(&firsts);
        renderer->setEisDeRollingLevel(0);
        renderer->setFrameIndex(2);
    }
    renderer->setIntraFrameStabilize(road.stabilize ? 1 : 0);
    renderer->setInterFrameStabilize(road.stabilize ? 1 : 0);
    renderer->setUseStitcher(PanoStitcherTypeOpticalFlow);
    // The worker's default view: turned by (-pi/2, -pi, 0) unless the stabilization rotation leads.
    const _MKVector3 angles = road.stabilize ? _MKVector3{0, 0, 0} : _MKVector3{-1.5707964f, -3.1415927f, 0.0f};
    renderer->setFovDegree(float(proj.fovDeg));
    renderer->setEyez(float(proj.eyez));
    renderer->setEulerAngle(angles);
    renderer->setQuaternion(PanoUtilsWrapper::convertPanoramaEulerAngleToQuaternion(angles));
    renderer->setViewRect(0, 0, kOutW, kOutH);
    MTL::TexturePtr out = bgraTexture(ctx, kOutW, kOutH);
    renderer->renderToTexture(out, halfFrame(ctx, 0), halfFrame(ctx, 1));
    return readTexture(out);
}

}  // namespace

TEST(FlatView, DefaultViewShowsTheSubjectOnEveryRoadAndProjection) {
    const scratch::ScratchDir scratch("flat_view");
    const std::string dir = scratch.path();
    const std::string cmd = std::string(PANO_BUILD_DIR) + "/bin/make-remap " + dir + " " + std::to_string(kGridW) +
                            " " + std::to_string(kGridH) + " " + std::to_string(kLens);
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    const Road roads[] = {{"type 7", PanoPipelineTypePlaneCSV, false},
                          {"type 8 stabilized", PanoPipelineTypePlaneEis, true},
                          {"type 8", PanoPipelineTypePlaneEis, false}};
    const char* dump = std::getenv("FLAT_VIEW_DUMP_DIR");  // optional: where to leave the pictures
    for (const Projection& proj : kProjections) {
        const std::vector<double> truth = truthPicture(proj);
        std::map<std::string, Figures> seen;
        for (const Road& road : roads) {
            const std::string at = std::string(proj.name) + ", " + road.name;
            const std::vector<uint8_t> px = renderDefaultView(road, proj, dir);
            ASSERT_EQ(px.size(), size_t(kOutW) * kOutH * 4) << at;
            if (dump) {
                std::string path = std::string(dump) + "/" + proj.name + "_" + road.name + ".ppm";
                std::replace(path.begin() + long(std::string(dump).size()) + 1, path.end(), ' ', '_');
                if (FILE* f = std::fopen(path.c_str(), "wb")) {
                    std::fprintf(f, "P6\n%d %d\n255\n", kOutW, kOutH);
                    for (size_t i = 0; i < size_t(kOutW) * kOutH; ++i) {
                        const uint8_t rgb[3] = {px[i * 4 + 2], px[i * 4 + 1], px[i * 4]};
                        std::fwrite(rgb, 1, 3, f);
                    }
                    std::fclose(f);
                }
            }
            const Figures f = measure(px, truth, proj);
            std::printf(
                "[ flat view ] %-11s %-18s coverage %6.2f %%, direction %.3f deg, roll %.3f deg, PSNR %.2f dB\n",
                proj.name, road.name, f.coverage, f.directionDeg, f.rollDeg, f.psnr);
            EXPECT_GE(f.coverage, 99.0) << at;
            ASSERT_TRUE(f.found) << at << ": a marker is missing";
            EXPECT_LE(f.directionDeg, 0.5) << at;
            EXPECT_LE(f.rollDeg, 0.5) << at;
            EXPECT_GE(f.psnr, 30.0) << at;
            seen[road.name] = f;
        }
        // Types 7 and 8 show the same view: each marker within a pixel.
        for (const char* other : {"type 8", "type 8 stabilized"}) {
            double worst = 0;
            for (int m = 0; m < 3; ++m)
                worst = std::max(worst, std::hypot(seen["type 7"].markers[m][0] - seen[other].markers[m][0],
                                                   seen["type 7"].markers[m][1] - seen[other].markers[m][1]));
            std::printf("[ flat view ] %-11s type 7 against %s: markers %.3f px apart at most\n", proj.name, other,
                        worst);
            EXPECT_LT(worst, 1.0) << proj.name << ", " << other;
        }
    }
}
