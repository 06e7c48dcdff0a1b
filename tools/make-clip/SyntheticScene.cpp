// Procedural panorama and fisheye rendering for the synthetic recordings (see SyntheticScene.h).
#include "SyntheticScene.h"

#include <algorithm>
#include <cmath>
#include <thread>

#include "thread/ThreadStart.h"

namespace makeclip {

namespace {

constexpr double kDeg = lens::kPi / 180.0;

// Integer hash -> [0, 1): the fine texture.
inline double hash01(int64_t x, int64_t y) {
    // Mixes both coordinates into one 64-bit value; the avalanche steps below spread nearby
    // integer inputs so that neighbouring cells get unrelated values, and the high bits are scaled
    // into [0, 1).
    uint64_t h = static_cast<uint64_t>(x) * 0x9E3779B97F4A7C15ull ^
                 (static_cast<uint64_t>(y) + 0x632BE59BD9B4E019ull) * 0xC2B2AE3D27D4EB4Full;
    h ^= h >> 29;
    h *= 0xBF58476D1CE4E5B9ull;
    h ^= h >> 32;
    return static_cast<double>(h >> 11) * (1.0 / 9007199254740992.0);
}

// Smooth value noise over cells of `cellDegree`, wrapping in longitude.
double valueNoise(double lonDeg, double latDeg, double cellDegree) {
    // Cells around the full circle of longitude (240 for 1.5-degree cells); column indices are
    // taken modulo this so the cell east of the last one is cell 0 and the noise joins at the
    // +-180 seam.
    const int64_t cellsAround = static_cast<int64_t>(std::llround(360.0 / cellDegree));
    // Shifting by 180 and 90 makes cell indices start at zero at longitude -180 and latitude -90.
    const double fx = (lonDeg + 180.0) / cellDegree, fy = (latDeg + 90.0) / cellDegree;
    const double x0 = std::floor(fx), y0 = std::floor(fy);
    const double tx = fx - x0, ty = fy - y0;
    // Smoothstep weights 3t^2 - 2t^3 have zero slope at cell edges, so the blend shows no creases;
    // for example t = 0.25 gives 0.15625.
    const double sx = tx * tx * (3 - 2 * tx), sy = ty * ty * (3 - 2 * ty);
    auto at = [&](int64_t ix, int64_t iy) {
        // Only the column wraps; rows are left as they are because latitude does not wrap.
        ix %= cellsAround;
        if (ix < 0) ix += cellsAround;
        return hash01(ix, iy);
    };
    const int64_t ix = static_cast<int64_t>(x0), iy = static_cast<int64_t>(y0);
    const double a = at(ix, iy), b = at(ix + 1, iy), c = at(ix, iy + 1), d = at(ix + 1, iy + 1);
    return (a + (b - a) * sx) * (1 - sy) + (c + (d - c) * sx) * sy;
}

}  // namespace

// A function-local static is built once on first use, and C++ makes that initialisation
// thread-safe, so the concurrent sceneColor calls from the row bands can share it.
const std::vector<SceneMarker>& sceneMarkers() {
    static const std::vector<SceneMarker> markers = {
        {0, 0, 4, {230, 30, 30}},     // forward: red
        {90, 0, 4, {30, 200, 30}},    // right: green
        {180, 0, 4, {30, 60, 230}},   // back: blue (lon -180 is the same direction)
        {-90, 0, 4, {235, 220, 40}},  // left: yellow
        {0, 90, 6, {220, 40, 220}},   // up: magenta
        {0, -90, 6, {40, 220, 220}},  // down: cyan
    };
    return markers;
}

Rgb8 sceneColor(double lonRad, double latRad) {
    const double lonDeg = lonRad / kDeg, latDeg = latRad / kDeg;
    const lens::Vec3 d = lens::directionFromLonLat(lonRad, latRad);
    for (const SceneMarker& m : sceneMarkers()) {
        const lens::Vec3 md = lens::directionFromLonLat(m.lonDegree * kDeg, m.latDegree * kDeg);
        // The dot product of two unit-length directions is the cosine of the angle between them,
        // so comparing it with the cosine of the radius tests the angular distance without acos;
        // the first marker that matches wins.
        const double c = d.x * md.x + d.y * md.y + d.z * md.z;
        if (c >= std::cos(m.radiusDegree * kDeg)) return m.color;
    }
    // Smooth colour field, continuous across the +-180 degree seam and at the poles.
    double r = 0.5 + 0.3 * std::sin(lonRad) * std::cos(latRad);
    double g = 0.5 + 0.3 * std::sin(latRad);
    double b = 0.5 + 0.3 * std::cos(lonRad) * std::cos(latRad);
    // Fine texture: two octaves of value noise (about 1.5 and 0.5 degree cells).
    const double tex = 0.12 * (valueNoise(lonDeg, latDeg, 1.5) - 0.5) + 0.08 * (valueNoise(lonDeg, latDeg, 0.5) - 0.5);
    r += tex;
    g += tex;
    b += tex;
    // Grid every 15 degrees, about 0.4 degree wide (longitude lines thin out towards the poles).
    const double lonRem = std::fabs(std::remainder(lonDeg, 15.0)) * std::cos(latRad);
    const double latRem = std::fabs(std::remainder(latDeg, 15.0));
    // A threshold of 0.2 on each side makes the band about 0.4 degrees wide.
    if (lonRem < 0.2 || latRem < 0.2) {
        r *= 0.35;
        g *= 0.35;
        b *= 0.35;
    }
    // Clamping comes before rounding because the texture can push a channel outside [0, 1].
    auto to8 = [](double v) { return static_cast<uint8_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255.0)); };
    return {to8(r), to8(g), to8(b)};
}

// fn receives half-open row ranges and may run on several threads at once, so it must only write
// its own rows.
void parallelRows(int rows, int threads, const std::function<void(int, int)>& fn) {
    if (threads <= 0) threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    // Each band gets at least 8 rows: 20 rows allow at most 2 threads, and fewer than 16 rows run
    // on this thread. With 100 rows and 3 threads the bands are [0,33), [33,66) and [66,100); the
    // 64-bit product keeps rows * t from overflowing.
    threads = std::min(threads, std::max(1, rows / 8));
    if (threads <= 1) {
        fn(0, rows);
        return;
    }
    // Fixed bands; a band whose thread is refused is drawn on this thread.
    platform::runParts(static_cast<unsigned>(threads), [&fn, rows, threads](unsigned t) {
        const int b = static_cast<int>(static_cast<int64_t>(rows) * t / threads);
        const int e = static_cast<int>(static_cast<int64_t>(rows) * (t + 1) / threads);
        fn(b, e);
    });
}

// An equirectangular RGB image, row-major, with height width/2. Pixel centres map u to longitude
// (u - 0.5) * 2pi and v to latitude (0.5 - v) * pi, so row 0 lies near latitude +90.
ScenePanorama::ScenePanorama(int width, int threads) : width_(width), height_(width / 2) {
    rgb_.resize(static_cast<size_t>(width_) * height_ * 3);
    parallelRows(height_, threads, [&](int y0, int y1) {
        for (int y = y0; y < y1; ++y) {
            const double v = (y + 0.5) / height_;
            for (int x = 0; x < width_; ++x) {
                const double u = (x + 0.5) / width_;
                const Rgb8 c = sceneColor((u - 0.5) * 2 * lens::kPi, (0.5 - v) * lens::kPi);
                uint8_t* p = &rgb_[(static_cast<size_t>(y) * width_ + x) * 3];
                p[0] = c.r;
                p[1] = c.g;
                p[2] = c.b;
            }
        }
    });
}

// Bilinear lookup with texel centres at (x + 0.5) / width, hence the 0.5 offset. Longitude wraps
// and latitude clamps to the edge rows. For example u = 0 gives fx = -0.5, so x0 becomes width -
// 1, x1 becomes 0 and tx is 0.5, blending the last and first columns.
void ScenePanorama::sample(double u, double v, float out[3]) const {
    double fx = u * width_ - 0.5, fy = v * height_ - 0.5;
    fy = std::clamp(fy, 0.0, static_cast<double>(height_ - 1));
    const double x0f = std::floor(fx), y0f = std::floor(fy);
    const float tx = static_cast<float>(fx - x0f), ty = static_cast<float>(fy - y0f);
    // The modulo with a fix-up for negatives also wraps u at or beyond 1.
    int x0 = static_cast<int>(x0f) % width_;
    if (x0 < 0) x0 += width_;
    const int x1 = (x0 + 1) % width_;
    const int y0 = static_cast<int>(y0f), y1 = std::min(y0 + 1, height_ - 1);
    const uint8_t* a = &rgb_[(static_cast<size_t>(y0) * width_ + x0) * 3];
    const uint8_t* b = &rgb_[(static_cast<size_t>(y0) * width_ + x1) * 3];
    const uint8_t* c = &rgb_[(static_cast<size_t>(y1) * width_ + x0) * 3];
    const uint8_t* d = &rgb_[(static_cast<size_t>(y1) * width_ + x1) * 3];
    for (int k = 0; k < 3; ++k) {
        const float top = a[k] + (b[k] - a[k]) * tx;
        const float bot = c[k] + (d[k] - c[k]) * tx;
        out[k] = top + (bot - top) * ty;
    }
}

// Precomputes per lens the camera ray of every pixel centre and the panorama uv for the identity
// rotation. A pixel that pixelToRay rejects keeps NaN as its ray z and -1 as its uv, which render
// checks.
FisheyeRenderer::FisheyeRenderer(const ScenePanorama& pano, int lensWidth, int threads)
    : pano_(pano), w_(lensWidth), threads_(threads) {
    const size_t n = static_cast<size_t>(w_) * w_;
    for (int lensIdx = 0; lensIdx < 2; ++lensIdx) {
        rays_[lensIdx].assign(n * 3, 0.f);
        uvIdentity_[lensIdx].assign(n * 2, -1.f);
        parallelRows(w_, threads_, [&](int y0, int y1) {
            for (int y = y0; y < y1; ++y)
                for (int x = 0; x < w_; ++x) {
                    const size_t i = static_cast<size_t>(y) * w_ + x;
                    lens::Vec3 ray;
                    if (!lens::pixelToRay(lensIdx, x + 0.5, y + 0.5, w_, ray)) {
                        rays_[lensIdx][i * 3 + 2] = NAN;
                        continue;
                    }
                    rays_[lensIdx][i * 3 + 0] = static_cast<float>(ray.x);
                    rays_[lensIdx][i * 3 + 1] = static_cast<float>(ray.y);
                    rays_[lensIdx][i * 3 + 2] = static_cast<float>(ray.z);
                    double u, v;
                    lens::panoramaUvFromDirection(ray, u, v);
                    uvIdentity_[lensIdx][i * 2 + 0] = static_cast<float>(u);
                    uvIdentity_[lensIdx][i * 2 + 1] = static_cast<float>(v);
                }
        });
    }
}

// Each chroma sample covers a 2x2 block of luma pixels. Y is written per pixel, and Cb/Cr are the
// mean over the block's real pixels. A rejected pixel is converted from zero RGB. When
// identityRotation is set, the cached uv skips the rotation and the direction conversion.
void FisheyeRenderer::render(int lensIdx, const lens::Mat3& rotation, bool identityRotation, uint8_t* yPlane,
                             int yStride, uint8_t* cbPlane, uint8_t* crPlane, int cStride) const {
    // Rounding up covers odd widths: with w = 5, cw is 3, the last column of blocks has one pixel
    // per row and the last block holds a single pixel, which count reflects.
    const int cw = (w_ + 1) / 2;
    // Each band covers whole chroma rows (two luma rows), so bands never share a chroma sample.
    parallelRows(cw, threads_, [&](int c0, int c1) {
        for (int cy = c0; cy < c1; ++cy) {
            for (int cx = 0; cx < cw; ++cx) {
                float sumCb = 0, sumCr = 0;
                int count = 0;
                for (int dy = 0; dy < 2; ++dy) {
                    const int y = cy * 2 + dy;
                    // These breaks trim the blocks that fall off the right and bottom edges of an
                    // odd-width image.
                    if (y >= w_) break;
                    for (int dx = 0; dx < 2; ++dx) {
                        const int x = cx * 2 + dx;
                        if (x >= w_) break;
                        const size_t i = static_cast<size_t>(y) * w_ + x;
                        float rgb[3] = {0, 0, 0};
                        if (identityRotation) {
                            const float u = uvIdentity_[lensIdx][i * 2];
                            if (u >= 0) pano_.sample(u, uvIdentity_[lensIdx][i * 2 + 1], rgb);
                        } else {
                            const float* r = &rays_[lensIdx][i * 3];
                            if (!std::isnan(r[2])) {
                                const lens::Vec3 world = lens::cameraToWorld(rotation, {r[0], r[1], r[2]});
                                double u, v;
                                lens::panoramaUvFromDirection(world, u, v);
                                pano_.sample(u, v, rgb);
                            }
                        }
                        float yy, cb, cr;
                        rgbToYuv709(rgb, yy, cb, cr);
                        yPlane[static_cast<size_t>(y) * yStride + x] =
                            static_cast<uint8_t>(std::lround(std::clamp(yy, 0.f, 255.f)));
                        sumCb += cb;
                        sumCr += cr;
                        ++count;
                    }
                }
                cbPlane[static_cast<size_t>(cy) * cStride + cx] =
                    static_cast<uint8_t>(std::lround(std::clamp(sumCb / count, 0.f, 255.f)));
                crPlane[static_cast<size_t>(cy) * cStride + cx] =
                    static_cast<uint8_t>(std::lround(std::clamp(sumCr / count, 0.f, 255.f)));
            }
        }
    });
}

}  // namespace makeclip
