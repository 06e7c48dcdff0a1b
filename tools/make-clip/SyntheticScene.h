// The synthetic scene of our test recordings: a procedural equirectangular panorama and the
// fisheye pictures rendered from it through the shared lens model (DualFisheyeModel.h).
//
// The panorama is a pure function of (longitude, latitude): a smooth colour field, a darker
// longitude/latitude grid every 15 degrees, coloured disc markers at six known directions, and a
// fine hash texture that optical flow can lock on to. `ScenePanorama` samples that function once
// into an RGB image; `FisheyeRenderer` builds a per-pixel lookup for each lens once (configure)
// and then only gathers from the panorama per frame, rotating the lookup rays when the frame has
// a camera rotation.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "DualFisheyeModel.h"

namespace makeclip {

struct Rgb8 {
    uint8_t r, g, b;
};

// The scene's colour for a world direction, straight from the formula (no image in between).
Rgb8 sceneColor(double lonRad, double latRad);

// Known marker directions (degrees): the tests look for them in rendered pictures.
struct SceneMarker {
    double lonDegree, latDegree, radiusDegree;
    Rgb8 color;
};
const std::vector<SceneMarker>& sceneMarkers();

class ScenePanorama {
public:
    // width x width/2 RGB image of the scene, pixel centres at +0.5.
    explicit ScenePanorama(int width, int threads = 0);
    int width() const { return width_; }
    int height() const { return height_; }
    const uint8_t* rgb() const { return rgb_.data(); }
    // Bilinear sample at normalised (u, v); u wraps around, v clamps.
    void sample(double u, double v, float out[3]) const;

private:
    int width_, height_;
    std::vector<uint8_t> rgb_;
};

// Renders lens pictures of w x w (square) as 8-bit BT.709 limited-range YUV 4:2:0 planes.
class FisheyeRenderer {
public:
    FisheyeRenderer(const ScenePanorama& pano, int lensWidth, int threads = 0);
    // Renders lens `lens` under camera rotation `rotation` (world = rotation * camera) into the
    // given planes (luma stride yStride, chroma strides cStride; chroma is (w+1)/2 square).
    void render(int lens, const lens::Mat3& rotation, bool identityRotation, uint8_t* y, int yStride, uint8_t* cb,
                uint8_t* cr, int cStride) const;
    int lensWidth() const { return w_; }

private:
    const ScenePanorama& pano_;
    int w_;
    int threads_;
    // Per lens and pixel: camera-space ray (x, y, z); z = NaN outside the image circle.
    std::vector<float> rays_[2];
    // Per lens and pixel: panorama (u, v) under the identity rotation; u < 0 outside the circle.
    std::vector<float> uvIdentity_[2];
};

// RGB (0..255 floats) -> BT.709 limited-range Y, Cb, Cr.
inline void rgbToYuv709(const float rgb[3], float& y, float& cb, float& cr) {
    const float r = rgb[0] / 255.f, g = rgb[1] / 255.f, b = rgb[2] / 255.f;
    const float yl = 0.2126f * r + 0.7152f * g + 0.0722f * b;
    y = 16.f + 219.f * yl;
    cb = 128.f + 224.f * (b - yl) / 1.8556f;
    cr = 128.f + 224.f * (r - yl) / 1.5748f;
}

// Runs fn(rowBegin, rowEnd) over disjoint row bands on `threads` threads (0: hardware count).
void parallelRows(int rows, int threads, const std::function<void(int, int)>& fn);

}  // namespace makeclip
