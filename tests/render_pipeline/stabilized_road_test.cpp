// The stabilized road against a truth that owes nothing to the renderer: lens frames rendered by a
// small reference written here from the synthetic camera's description (design: equidistant
// back-to-back lenses, thetaMax = 1.0843333 x 90 degrees), under a known camera rotation per frame
// or per sensor row, with an IMU attitude track written in the IMU's own axes. The renderer's
// output panorama is then searched for bright markers of the scene at known directions; the
// rotation that best maps where they should be onto where they were found is the residual.
//
// Cases: a yaw turn, a yaw/pitch/roll wobble and a fast turn read out by a rolling shutter, each
// with stabilization on (the output must hold the world still) and off (it must turn with the
// camera); direction lock (the output keeps the camera's heading, level); and a marker at a known
// direction that must land on its output pixel within half a pixel on both roads (calibration
// files, type 3; stabilization meshes, type 4).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "render/PanoPipeline.h"
#include "render/PanoRendererImpl.h"
#include "render_pipeline_test_support.h"
#include "scratch_dir.h"

using namespace rptest;

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kDeg = kPi / 180.0;

// ---- small vector and rotation maths (row-major 3 x 3) -------------------------------------------

struct V3 {
    double x, y, z;
};
struct M3 {
    double m[3][3];
};

V3 apply(const M3& a, const V3& v) {
    return {a.m[0][0] * v.x + a.m[0][1] * v.y + a.m[0][2] * v.z, a.m[1][0] * v.x + a.m[1][1] * v.y + a.m[1][2] * v.z,
            a.m[2][0] * v.x + a.m[2][1] * v.y + a.m[2][2] * v.z};
}
M3 transposed(const M3& a) {
    M3 r;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) r.m[i][j] = a.m[j][i];
    return r;
}
M3 product(const M3& a, const M3& b) {
    M3 r{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 3; ++k) r.m[i][j] += a.m[i][k] * b.m[k][j];
    return r;
}
double dot(const V3& a, const V3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
V3 cross(const V3& a, const V3& b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
V3 unit(const V3& a) {
    const double n = std::sqrt(dot(a, a));
    return {a.x / n, a.y / n, a.z / n};
}
double angleDeg(const V3& a, const V3& b) {
    return std::atan2(std::sqrt(dot(cross(a, b), cross(a, b))), dot(a, b)) / kDeg;
}

// Unit quaternion (w, x, y, z) of an active turn by `angle` about a unit axis, its product and its
// usual active matrix.
struct Q {
    double w, x, y, z;
};
Q turn(double ax, double ay, double az, double angleRad) {
    const double s = std::sin(angleRad / 2);
    return {std::cos(angleRad / 2), ax * s, ay * s, az * s};
}
Q operator*(const Q& a, const Q& b) {
    return {a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z, a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y,
            a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x, a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w};
}
M3 activeMatrix(const Q& q) {
    const double w = q.w, x = q.x, y = q.y, z = q.z;
    return M3{{{1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)},
               {2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)},
               {2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)}}};
}

// ---- the synthetic camera, from its description --------------------------------------------------
//
// World: x right, y up, z forward. Lens 0 (first stream) looks along +z, its image x along -x and
// image y (down) along +y; lens 1 (second stream) looks along -z, image x along +x, image y along
// +y (each image stands upside down when the camera is level). Equidistant: a ray at angle theta
// from the axis lands theta / thetaMax of the half width from the image centre, thetaMax =
// 1.0843333 x 90 degrees.
//
// IMU axes, derived on paper beside eistest::syntheticCamera from the library's axis permutation
// and the camera-IMU quaternion: (back, left, down) in the world, z the vertical about which
// heading and direction lock are taken; with that calibration's lens mountings the library's
// rotations act in IMU axes.
// S holds the IMU axes as world columns; an attitude q (IMU body to IMU world, active) is the
// camera rotation S * act(q) * S^T of the world (world = R * camera).
const M3 kImuToWorld{{{0, -1, 0}, {0, 0, -1}, {-1, 0, 0}}};

M3 cameraRotation(const Q& imuAttitude) {
    return product(kImuToWorld, product(activeMatrix(imuAttitude), transposed(kImuToWorld)));
}

constexpr double kThetaMax = 1.0843333 * kPi / 2;
constexpr int kLens = 512;

// Camera-space ray of a lens pixel position (pixel centres at +0.5); false outside the circle.
bool lensRay(int lens, double px, double py, V3& ray) {
    const double dx = px / (kLens / 2.0) - 1.0, dy = py / (kLens / 2.0) - 1.0;
    const double r = std::sqrt(dx * dx + dy * dy);
    if (r > 1.0) return false;
    const double theta = r * kThetaMax;
    const double ix = r > 0 ? std::sin(theta) * dx / r : 0.0, iy = r > 0 ? std::sin(theta) * dy / r : 0.0;
    const double iz = std::cos(theta);
    ray = lens == 0 ? V3{-ix, iy, iz} : V3{ix, iy, -iz};
    return true;
}

// Output panorama (equirectangular): longitude left to right from -180 degrees, latitude top to
// bottom, direction (cos lat sin lon, sin lat, cos lat cos lon).
V3 directionOfLonLat(double lonRad, double latRad) {
    return {std::cos(latRad) * std::sin(lonRad), std::sin(latRad), std::cos(latRad) * std::cos(lonRad)};
}

// ---- the scene: bright markers on black ---------------------------------------------------------

constexpr double kMarkerSigmaDeg = 1.2;
const double kMarkers[][2] = {{0, 0},    {30, 40},    {60, -30},  {120, 20}, {150, -45}, {180, 10}, {-30, -20},
                              {-60, 35}, {-120, -10}, {-150, 45}, {45, -5},  {-95, -40}, {-20, 25}, {10, 65}};

std::vector<V3> markerDirections() {
    std::vector<V3> out;
    for (const auto& m : kMarkers) out.push_back(directionOfLonLat(m[0] * kDeg, m[1] * kDeg));
    return out;
}

double sceneIntensity(const V3& d) {
    static const std::vector<V3> markers = markerDirections();
    double sum = 0;
    for (const V3& m : markers) {
        const double a = angleDeg(d, m);
        if (a < 6 * kMarkerSigmaDeg) sum += std::exp(-a * a / (2 * kMarkerSigmaDeg * kMarkerSigmaDeg));
    }
    return std::min(1.0, sum);
}

// ---- a recording: IMU samples at 1 kHz, 33 per frame --------------------------------------------
//
// Sample j is the attitude at j ms. Frame k carries samples 33k .. 33k + 32 as its own block and
// the previous frame's as its history, which starts at 33 (k - 1) ms. With the calibration's
// timing (the first row ITD / 8 ms after the history's start, ITD 267 unless a case says
// otherwise; vertical sync at the period's end; no exposure) the library reads sensor row r of
// frame k at 33 (k - 1) + ITD / 8 + r * LRO * sensorHeight / 1920 / 10^6 ms.

constexpr int kSamplesPerFrame = 33;
constexpr int kSensorHeight = 2880;

struct Motion {
    std::function<Q(double ms)> attitude;  // IMU attitude at a time
    int lro = 0;                           // row read-out, ns per sensor row
    int itd = 267;                         // frame start to the first row, in eighths of a ms
};

double rowTimeMs(const Motion& m, int frame, double row) {
    return kSamplesPerFrame * (frame - 1) + m.itd / 8.0 + row * m.lro * double(kSensorHeight) / 1920.0 / 1e6;
}

DARAREZEVARURADEVOV::Quaternion libraryQuaternion(const Q& q) {
    DARAREZEVARURADEVOV::Quaternion r;
    r.x = q.x;
    r.y = q.y;
    r.z = q.z;
    r.w = q.w;
    return r;
}

DARAREZEVARURADEVOV::FrameMetaOfIMU imuRecord(const Motion& m, int frame) {
    DARAREZEVARURADEVOV::FrameMetaOfIMU f;
    for (int j = 0; j < kSamplesPerFrame; ++j) {
        f.prevFrame.attitude.push_back(libraryQuaternion(m.attitude(kSamplesPerFrame * (frame - 1) + j)));
        f.currentFrame.attitude.push_back(libraryQuaternion(m.attitude(kSamplesPerFrame * frame + j)));
    }
    f.vsyncPos = 8;
    return f;
}

// One lens frame of `frame`, BGRA grey: every pixel sees the world through the camera rotation of
// the time its sensor row is read (row = 1919 v for the image's v = y / width).
std::vector<uint8_t> renderLens(const Motion& m, int frame, int lens) {
    std::vector<uint8_t> px(size_t(kLens) * kLens * 4, 0);
    for (int y = 0; y < kLens; ++y) {
        const M3 r = cameraRotation(m.attitude(rowTimeMs(m, frame, 1919.0 * (y + 0.5) / kLens)));
        for (int x = 0; x < kLens; ++x) {
            uint8_t* p = &px[(size_t(y) * kLens + x) * 4];
            p[3] = 255;
            V3 ray;
            if (!lensRay(lens, x + 0.5, y + 0.5, ray)) continue;
            const uint8_t g = uint8_t(std::lround(255.0 * sceneIntensity(apply(r, ray))));
            p[0] = p[1] = p[2] = g;
        }
    }
    return px;
}

// ---- finding the markers in an output panorama --------------------------------------------------

constexpr int kOutW = 1024, kOutH = 512;

// Brightness-weighted mean direction of the output pixels within 5 degrees of `expected` (each
// pixel weighted by its solid angle); false when nothing bright is there.
bool locate(const std::vector<uint8_t>& rgba, const V3& expected, V3& found) {
    const double lat0 = std::asin(expected.y);
    const int yc = int((0.5 - lat0 / kPi) * kOutH);
    V3 sum{0, 0, 0};
    double weight = 0;
    for (int y = std::max(0, yc - 20); y < std::min(kOutH, yc + 21); ++y)
        for (int x = 0; x < kOutW; ++x) {
            const double lon = ((x + 0.5) / kOutW - 0.5) * 2 * kPi, lat = (0.5 - (y + 0.5) / kOutH) * kPi;
            const V3 d = directionOfLonLat(lon, lat);
            if (angleDeg(d, expected) > 5.0) continue;
            const double w = std::max(0.0, double(rgba[(size_t(y) * kOutW + x) * 4 + 1]) - 8.0) * std::cos(lat);
            sum = {sum.x + w * d.x, sum.y + w * d.y, sum.z + w * d.z};
            weight += w;
        }
    if (weight < 255.0 * 4) return false;
    found = unit(sum);
    return true;
}

// Least-squares small rotation w (radians, axis times angle) taking each expected direction e onto
// its found direction f (f ~ e + w x e): sum (I - e e^T) w = sum e x f.
struct Fit {
    double residualDeg = 0, worstDeg = 0;
    int markers = 0;
    V3 omega{0, 0, 0};
};

Fit fitRotation(const std::vector<V3>& expected, const std::vector<V3>& found) {
    double a[3][3] = {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}}, b[3] = {0, 0, 0};
    Fit fit;
    for (size_t i = 0; i < expected.size(); ++i) {
        const V3& e = expected[i];
        const double ev[3] = {e.x, e.y, e.z};
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) a[r][c] += (r == c ? 1.0 : 0.0) - ev[r] * ev[c];
        const V3 ef = cross(e, found[i]);
        b[0] += ef.x, b[1] += ef.y, b[2] += ef.z;
        fit.worstDeg = std::max(fit.worstDeg, angleDeg(e, found[i]));
    }
    fit.markers = int(expected.size());
    // Cramer's rule on the symmetric 3 x 3 system.
    auto det = [](const double m[3][3]) {
        return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
               m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    };
    const double d = det(a);
    double w[3];
    for (int k = 0; k < 3; ++k) {
        double t[3][3];
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) t[r][c] = c == k ? b[r] : a[r][c];
        w[k] = det(t) / d;
    }
    fit.omega = {w[0], w[1], w[2]};
    fit.residualDeg = std::sqrt(w[0] * w[0] + w[1] * w[1] + w[2] * w[2]) / kDeg;
    return fit;
}

// The synthetic lenses as the stabilization library mounts them (see the IMU axes above), an ideal
// equidistant calibration on a 3841-unit calibration image, the road's 240 x 120 grid.
eistest::ClipSetup syntheticCalibration(int lro, int itd) {
    eistest::ClipSetup clip = eistest::syntheticCamera();
    clip.LROValue = lro;
    clip.ITDValue = itd;
    clip.sensorHeight = kSensorHeight;
    return clip;
}

struct StabilizedRoad : ::testing::Test {
    PanoContext ctx;
    std::shared_ptr<PanoRendererImpl> renderer;
    std::vector<DARAREZEVARURADEVOV::FrameMetaOfIMU> records;  // kept alive for the frame view

    bool halfFrames = false;  // the flat-view modes' frames: the upper half of each lens turned

    void build(const Motion& m, int inOutType = PanoPipelineTypeCylinderEis) {
        fillContext(ctx, kLens, kOutW, kOutH);
        eistest::ClipSetup clip = syntheticCalibration(m.lro, m.itd);
        if (halfFrames) {
            // The same lenses seen through the half frames: the image turned by 180 degrees about
            // each lens axis, the centre on the top edge, half the height.
            clip.hCalibration = (clip.hCalibration - 1) / 2 + 1;
            clip.intrinsic00.cy = clip.intrinsic01.cy = 0;
            eistest::turnLensImages(clip);
            ctx.input_height = kLens / 2;
        }
        ctx.innate_meta = innateOf(clip);
        ctx.video_info = infoOf(clip);
        ctx.innate_ready = true;
        ctx.innate_meta_usable = true;
        ctx.in_out_type = inOutType;
        ctx.mask_name = "none.png";
        renderer = PanoRendererImpl::initWithPanoContext(&ctx);
        ASSERT_NE(renderer, nullptr);
        ASSERT_NE(ctx.eis, nullptr);
        renderer->setUseStitcher(PanoStitcherTypeOpticalFlow);
        renderer->setEisDeRollingLevel(0);
    }

    MTL::TexturePtr lensTexture(const Motion& m, int frame, int lens) {
        const auto whole = renderLens(m, frame, lens);
        if (!halfFrames) {
            MTL::TexturePtr t = bgraTexture(ctx, kLens, kLens);
            t->replaceRegion(MTL::Region::Make2D(0, 0, kLens, kLens), 0, whole.data(), kLens * 4);
            return t;
        }
        // Row r, column c of the half frame is row h - 1 - r, column w - 1 - c of the lens image.
        const int h = kLens / 2;
        std::vector<uint8_t> px(size_t(kLens) * h * 4);
        for (int r = 0; r < h; ++r)
            for (int c = 0; c < kLens; ++c)
                std::memcpy(&px[(size_t(r) * kLens + c) * 4], &whole[(size_t(h - 1 - r) * kLens + kLens - 1 - c) * 4],
                            4);
        MTL::TexturePtr t = bgraTexture(ctx, kLens, h);
        t->replaceRegion(MTL::Region::Make2D(0, 0, kLens, h), 0, px.data(), kLens * 4);
        return t;
    }

    // Renders frame `frame` with stabilization on or off; `directionLock` takes the heading from
    // the frames' first attitudes `firsts` (frame indices 0 .. n-1).
    std::vector<uint8_t> render(const Motion& m, int frame, bool stabilize, bool directionLock = false,
                                int firstFrames = 0) {
        records = {imuRecord(m, frame - 1), imuRecord(m, frame), imuRecord(m, frame + 1)};
        EisFrameMeta meta;
        meta.frameIndex = frame;
        meta.imuFront = &records[0];
        meta.imuCurrent = &records[1];
        meta.imuBack = &records[2];
        meta.exposureTimeEle0 = 0;
        meta.exposureTimeEle1 = 1;
        renderer->setEisFrameMeta(&meta);
        std::vector<DARAREZEVARURADEVOV::Quaternion> front, back;
        for (int k = 0; k < firstFrames; ++k)
            (k <= frame ? front : back).push_back(libraryQuaternion(m.attitude(kSamplesPerFrame * k)));
        renderer->setEisFirstPhysicalQuaternionsFront(&front);
        renderer->setEisFirstPhysicalQuaternionsBack(&back);
        renderer->setFrameIndex(frame);
        if (directionLock) renderer->getEisMatrixForDirectionLock(0);
        renderer->setIntraFrameStabilize(stabilize ? 1 : 0);
        renderer->setInterFrameStabilize(stabilize ? 1 : 0);
        MTL::TexturePtr out = bgraTexture(ctx, kOutW, kOutH);
        renderer->renderToTexture(out, lensTexture(m, frame, 0), lensTexture(m, frame, 1));
        return readTexture(out);
    }
};

// The markers that the output should show at `view * marker` (view: world to output), found
// where they are; markers that the camera sees within 12 degrees of its lenses' common edge (the
// seam band, where the stitch blends) are left out.
Fit measure(const std::vector<uint8_t>& rgba, const M3& view, const M3& camera, std::string* missing = nullptr) {
    std::vector<V3> expected, found;
    for (const V3& m : markerDirections()) {
        const V3 inCamera = apply(transposed(camera), m);
        if (std::fabs(inCamera.z) < std::sin(12 * kDeg)) continue;
        const V3 e = apply(view, m);
        V3 f;
        if (!locate(rgba, e, f)) {
            if (missing)
                *missing += " (" + std::to_string(e.x) + ", " + std::to_string(e.y) + ", " + std::to_string(e.z) + ")";
            continue;
        }
        expected.push_back(e);
        found.push_back(f);
    }
    return expected.size() >= 3 ? fitRotation(expected, found) : Fit{1e9, 1e9, int(expected.size())};
}

const M3 kIdentity{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};

// Bright blobs of a flat picture: centroids (x, y, weight) of the pixels above half brightness,
// grown by their faint rims (brightness-weighted).
std::vector<std::array<double, 3>> blobs(const std::vector<uint8_t>& rgba) {
    std::vector<int> label(size_t(kOutW) * kOutH, -1);
    std::vector<std::array<double, 3>> found;  // x, y, weight
    for (int y0 = 0; y0 < kOutH; ++y0)
        for (int x0 = 0; x0 < kOutW; ++x0) {
            if (rgba[(size_t(y0) * kOutW + x0) * 4 + 1] < 128 || label[size_t(y0) * kOutW + x0] >= 0) continue;
            std::vector<std::pair<int, int>> stack{{x0, y0}};
            label[size_t(y0) * kOutW + x0] = int(found.size());
            double sx = 0, sy = 0, sw = 0;
            while (!stack.empty()) {
                const auto [x, y] = stack.back();
                stack.pop_back();
                const double w = rgba[(size_t(y) * kOutW + x) * 4 + 1] - 8.0;
                sx += w * (x + 0.5), sy += w * (y + 0.5), sw += w;
                for (const auto& [dx, dy] : {std::pair{1, 0}, {-1, 0}, {0, 1}, {0, -1}}) {
                    const int nx = x + dx, ny = y + dy;
                    if (nx < 0 || ny < 0 || nx >= kOutW || ny >= kOutH) continue;
                    const size_t i = size_t(ny) * kOutW + nx;
                    if (label[i] >= 0 || rgba[i * 4 + 1] < 16) continue;
                    label[i] = int(found.size());
                    stack.push_back({nx, ny});
                }
            }
            found.push_back({sx / sw, sy / sw, sw});
        }
    return found;
}

}  // namespace

// A yaw turn of 3 degrees per frame, a wobble about all three IMU axes, and a turn of 6 degrees
// per frame read out in 14.4 ms by a rolling shutter: stabilized, the world stands still; not
// stabilized, the output turns with the camera (for the rolling shutter: with the middle row's).
TEST_F(StabilizedRoad, OutputHoldsTheWorldStillOrTurnsWithTheCamera) {
    struct Case {
        const char* name;
        Motion motion;
        std::vector<int> frames;
        double offLimitDeg;  // unstabilized residual against the middle row's camera
    };
    const double yawRate = 3.0 * kDeg / kSamplesPerFrame;  // per ms
    const Case cases[] = {
        {"yaw turn", {[=](double ms) { return turn(0, 0, 1, yawRate * ms); }, 0}, {0, 10, 29}, 0.1},
        {"wobble",
         {[](double ms) {
              const double f = ms / kSamplesPerFrame;  // frames
              return turn(0, 0, 1, 6 * kDeg * std::sin(0.9 * f)) * turn(0, 1, 0, 4 * kDeg * std::sin(1.3 * f + 1)) *
                     turn(1, 0, 0, 5 * kDeg * std::sin(0.7 * f + 2));
          },
          0},
         {1, 4, 7},
         0.1},
        {"rolling shutter", {[=](double ms) { return turn(0, 0, 1, 2 * yawRate * ms); }, 5000}, {3, 12}, 1e9},
    };
    for (const Case& c : cases) {
        build(c.motion);
        if (HasFatalFailure()) return;
        for (int frame : c.frames) {
            const M3 camera = cameraRotation(c.motion.attitude(rowTimeMs(c.motion, frame, 959)));
            std::string missing;
            const Fit on = measure(render(c.motion, frame, true), kIdentity, camera, &missing);
            const Fit off = measure(render(c.motion, frame, false), transposed(camera), camera, &missing);
            std::printf(
                "[ residual ] %-15s frame %2d: stabilized %.4f deg (worst marker %.4f, %d markers), "
                "unstabilized %.4f deg (worst %.4f)\n",
                c.name, frame, on.residualDeg, on.worstDeg, on.markers, off.residualDeg, off.worstDeg);
            EXPECT_LT(on.residualDeg, 0.1) << c.name << " frame " << frame << missing;
            EXPECT_LT(on.worstDeg, 0.2) << c.name << " frame " << frame;
            EXPECT_LT(off.residualDeg, c.offLimitDeg) << c.name << " frame " << frame << missing;
        }
    }
}

// Direction lock: a camera held at a heading of 30 degrees that rocks by 5 degrees about its
// IMU x axis, one way on even frames and the other on odd ones. The locked heading is the
// camera's mean heading, so the output shows the world as a level camera at that heading sees
// it.
TEST_F(StabilizedRoad, DirectionLockKeepsTheHeadingLevel) {
    const Motion rocking{[](double ms) {
                             const int frame = int(std::floor(ms / kSamplesPerFrame));
                             return turn(0, 0, 1, 30 * kDeg) * turn(1, 0, 0, (frame % 2 ? -5 : 5) * kDeg);
                         },
                         0};
    build(rocking);
    if (HasFatalFailure()) return;
    const M3 heading = cameraRotation(turn(0, 0, 1, 30 * kDeg));
    // Nine frames: the lock averages the first attitudes of frames 0 .. 7, four each way.
    for (int frame : {2, 5}) {
        const M3 camera = cameraRotation(rocking.attitude(rowTimeMs(rocking, frame, 959)));
        std::string missing;
        const Fit locked = measure(render(rocking, frame, true, true, 9), transposed(heading), camera, &missing);
        std::printf("[ residual ] direction lock frame %d: %.4f deg (worst marker %.4f, %d markers)\n", frame,
                    locked.residualDeg, locked.worstDeg, locked.markers);
        EXPECT_LT(locked.residualDeg, 0.1) << "frame " << frame << missing;
    }
}

// A still camera: each marker must land on the output pixel of its direction, within half a pixel
// both ways, through the calibration files (type 3) and through the stabilization meshes (type 4).
TEST_F(StabilizedRoad, MarkersLandOnTheirPixelsOnBothRoads) {
    const Motion still{[](double) { return Q{1, 0, 0, 0}; }, 0};
    const scratch::ScratchDir scratch("stabilized_road");
    const std::string dir = scratch.path();
    const std::string cmd =
        std::string(PANO_BUILD_DIR) + "/bin/make-remap " + dir + " 960 480 " + std::to_string(kLens);
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    for (int type : {PanoPipelineTypeCylinderCSV, PanoPipelineTypeCylinderEis}) {
        if (type == PanoPipelineTypeCylinderCSV) {
            fillContext(ctx, kLens, kOutW, kOutH);
            ctx.mesh_width = 960;
            ctx.mesh_height = 480;
            ctx.downsample_step = 4;
            ctx.resource_path = dir;
            ctx.mask_name = "mask_00.png";
            ctx.in_out_type = PanoPipelineTypeCylinderCSV;
            renderer = PanoRendererImpl::initWithPanoContext(&ctx);
            ASSERT_NE(renderer, nullptr);
            renderer->setUseStitcher(PanoStitcherTypeOpticalFlow);
        } else {
            build(still);
            if (HasFatalFailure()) return;
        }
        const std::vector<uint8_t> px = render(still, 0, true);
        double worstX = 0, worstY = 0, meanY = 0;
        int n = 0;
        for (const V3& m : markerDirections()) {
            if (std::fabs(m.z) < std::sin(12 * kDeg)) continue;  // the seam band
            V3 f;
            ASSERT_TRUE(locate(px, m, f)) << "type " << type;
            auto pixel = [](const V3& d, double& x, double& y) {
                x = (0.5 + std::atan2(d.x, d.z) / (2 * kPi)) * kOutW;
                y = (0.5 - std::asin(d.y) / kPi) * kOutH;
            };
            double ex, ey, fx, fy;
            pixel(m, ex, ey);
            pixel(f, fx, fy);
            double dx = fx - ex;
            if (dx > kOutW / 2.0) dx -= kOutW;
            if (dx < -kOutW / 2.0) dx += kOutW;
            worstX = std::max(worstX, std::fabs(dx));
            worstY = std::max(worstY, std::fabs(fy - ey));
            meanY += fy - ey;
            ++n;
        }
        std::printf("[ pixels   ] type %d: %d markers, worst %.3f px across, %.3f px down, mean %.3f px down\n", type,
                    n, worstX, worstY, meanY / n);
        EXPECT_LT(worstX, 0.5) << "type " << type;
        EXPECT_LT(worstY, 0.5) << "type " << type;
    }
}

// The flat view (type 8) of a camera held at a heading of 30 degrees that shakes by up to 4
// degrees between frame starts (the first attitudes, which the view follows, stay put; the middle
// rows, read half a frame in, are shaken): stabilized, every frame shows the same view, each
// marker on the same pixel; unstabilized, the markers move.
TEST_F(StabilizedRoad, FlatViewHoldsItsDirection) {
    const Motion shaking{[](double ms) {
                             const int frame = int(std::floor(ms / kSamplesPerFrame));
                             const double phase = (ms - frame * kSamplesPerFrame) / kSamplesPerFrame;
                             const V3 axis = unit(V3{std::cos(frame * 2.1), std::sin(frame * 2.1), 0.6});
                             return turn(0, 0, 1, 30 * kDeg) *
                                    turn(axis.x, axis.y, axis.z, 4 * kDeg * std::sin(kPi * phase));
                         },
                         0, 396};
    build(shaking, PanoPipelineTypePlaneEis);
    if (HasFatalFailure()) return;
    renderer->setFovDegree(90.0f);
    renderer->setEyez(0.0f);
    const float s = std::sqrt(0.5f);
    renderer->setQuaternion({s, 0.0f, 0.0f, s});
    for (bool stabilize : {true, false}) {
        std::vector<std::array<double, 3>> first;
        double worst = 0;
        for (int frame = 2; frame < 7; ++frame) {
            const auto found = blobs(render(shaking, frame, stabilize, false, 9));
            if (first.empty()) {
                first = found;
                ASSERT_GE(first.size(), stabilize ? 3u : 1u) << "markers in view";
                continue;
            }
            for (const auto& b : first) {
                double nearest = 1e9;
                for (const auto& f : found) nearest = std::min(nearest, std::hypot(f[0] - b[0], f[1] - b[1]));
                worst = std::max(worst, nearest);
            }
        }
        // At the centre of a 90-degree view a pixel spans 2 / height radians, its widest angle.
        const double worstDeg = worst * 2.0 / kOutH / kDeg;
        std::printf("[ residual ] flat view %s: %zu markers, worst move %.3f px (%.4f deg)\n",
                    stabilize ? "stabilized" : "unstabilized", first.size(), worst, worstDeg);
        if (stabilize)
            EXPECT_LT(worstDeg, 0.1);
        else
            EXPECT_GT(worstDeg, 1.0);
    }
}

// Both flat-view roads read one recording: from the flat-view modes' half frames, through a
// calibration that describes them, the stabilization road (type 8) shows a still camera's view as
// it does from whole lens images, each marker on the same pixel.
TEST_F(StabilizedRoad, FlatViewReadsTheHalfFramesOfTheFlatViewModes) {
    const Motion still{[](double) { return Q{1, 0, 0, 0}; }, 0};
    std::vector<std::array<double, 3>> seen[2];
    for (bool half : {false, true}) {
        halfFrames = half;
        build(still, PanoPipelineTypePlaneEis);
        if (HasFatalFailure()) return;
        renderer->setFovDegree(90.0f);
        renderer->setEyez(0.0f);
        // The flat-view modes' default view with stabilization on: the zero rotation, which the
        // library's rotation of a still camera turns toward the camera's underside, the side the
        // half frames hold.
        renderer->setQuaternion({0.0f, 0.0f, 0.0f, 1.0f});
        seen[half] = blobs(render(still, 2, true, false, 9));
    }
    int matched = 0;
    double worst = 0;
    for (const auto& w : seen[0]) {
        double nearest = 1e9;
        for (const auto& h : seen[1]) nearest = std::min(nearest, std::hypot(h[0] - w[0], h[1] - w[1]));
        if (nearest < 3.0) ++matched, worst = std::max(worst, nearest);
    }
    std::printf("[ pixels   ] flat view from half frames: %d of %zu markers found again, worst %.3f px\n", matched,
                seen[0].size(), worst);
    EXPECT_GE(seen[0].size(), 3u);
    EXPECT_EQ(matched, int(seen[0].size()));
    EXPECT_LT(worst, 0.5);
}
