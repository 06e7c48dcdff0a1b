// make-remap: the importer bundle's calibration resources for the synthetic dual-fisheye lenses.
//
// Usage: make-remap <resource folder> [grid width] [grid height] [fisheye size]
// Writes into the folder:
//   remap_0.bin, remap_1.bin  csv_data records of the cylinder grid (3840 x 1920 by default), row
//                             by row; remap_0.bin serves the passes' first input texture, which the
//                             renderer fills with the second video stream (the lens looking along
//                             world -z), remap_1.bin the first stream's lens (+z);
//   the three mask images the clip worker can name (lens image circles, 1920 x 1920 grey PNG).
// Each record: the cylinder point of the record (render/PanoCylinder.h) -> world direction ->
// the lens model's pixel (tools/lens/DualFisheyeModel.h), stored so that the readers'
// u = x / (W - 1) / 100 is that pixel's exact texture coordinate. The flat-view remap road reads
// the same records through its mirrored, doubled-v rule (1 - u, 1 - 2 v): that addresses the
// half-fisheye frames of its recordings (the upper half of each lens image turned by 180 degrees),
// so one layout serves both roads; records whose pixel lies in a lens image's lower half fall
// outside those frames. Directions a lens does not see
// continue its equidistant projection, clamped to the image, so that neighbouring mesh vertices
// stay continuous.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "DualFisheyeModel.h"
#include "imageio/PngFile.h"
#include "render/PanoCylinder.h"

namespace {

struct Record {
    uint32_t x, y;
};
static_assert(sizeof(Record) == 8);

// The equidistant projection of a camera-space direction, also beyond the image circle.
void projectUnclamped(int lens, const lens::Vec3& camDir, int w, double& px, double& py) {
    double ix, iy, iz;
    lens::cameraToLens(lens, camDir, ix, iy, iz);
    const double len = std::sqrt(ix * ix + iy * iy + iz * iz);
    const double theta = std::acos(std::clamp(iz / len, -1.0, 1.0));
    const double rho = std::sqrt(ix * ix + iy * iy);
    const double r = theta / lens::kThetaMaxRad * (w * 0.5);
    px = w * 0.5 + (rho > 0 ? r * ix / rho : 0.0);
    py = w * 0.5 + (rho > 0 ? r * iy / rho : 0.0);
}

uint32_t encode(double position, int w) {
    const double v = std::round(100.0 * position * (w - 1) / w);
    return static_cast<uint32_t>(std::clamp(v, 0.0, 100.0 * (w - 1)));
}

bool writeRemap(const std::string& path, int lens, int gridW, int gridH, int fisheye) {
    std::vector<Record> records(static_cast<size_t>(gridW) * gridH);
    const unsigned threads = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            for (int row = static_cast<int>(t); row < gridH; row += static_cast<int>(threads)) {
                const double tc = static_cast<double>(row + 1) / gridH;
                for (int col = 0; col < gridW; ++col) {
                    const double sc = static_cast<double>(col) / gridW;
                    const pano_cylinder::Dir c = pano_cylinder::directionOfCylinder(sc, tc);
                    const pano_cylinder::Dir d = pano_cylinder::cylinderToWorld(c);
                    double px, py;
                    projectUnclamped(lens, {d.x, d.y, d.z}, fisheye, px, py);
                    records[static_cast<size_t>(row) * gridW + col] = {encode(px, fisheye), encode(py, fisheye)};
                }
            }
        });
    for (auto& th : pool) th.join();
    const std::string tmp = path + ".tmp";
    FILE* f = std::fopen(tmp.c_str(), "wb");
    if (f == nullptr) return false;
    const bool ok = std::fwrite(records.data(), sizeof(Record), records.size(), f) == records.size();
    if (std::fclose(f) != 0 || !ok) return false;
    return std::rename(tmp.c_str(), path.c_str()) == 0;
}

// White inside the image circle grown by `marginPx` pixels of a 3840-pixel lens image.
bool writeMask(const std::string& path, int size, double marginPx) {
    std::vector<uint8_t> pixels(static_cast<size_t>(size) * size);
    const double radius = size * 0.5 * (1.0 + marginPx / 1920.0);
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) {
            const double dx = x + 0.5 - size * 0.5, dy = y + 0.5 - size * 0.5;
            pixels[static_cast<size_t>(y) * size + x] = dx * dx + dy * dy <= radius * radius ? 255 : 0;
        }
    std::string error;
    if (!imageio::writePngFile(path, pixels.data(), size, size, size, imageio::PngPixelFormat::Gray8, &error)) {
        std::fprintf(stderr, "make-remap: %s: %s\n", path.c_str(), error.c_str());
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: make-remap <resource folder> [grid width] [grid height] [fisheye size]\n");
        return 2;
    }
    const std::string dir = argv[1];
    const int gridW = argc > 2 ? std::atoi(argv[2]) : 3840;
    const int gridH = argc > 3 ? std::atoi(argv[3]) : 1920;
    const int fisheye = argc > 4 ? std::atoi(argv[4]) : 3840;
    if (gridW <= 0 || gridH <= 0 || fisheye <= 1) {
        std::fprintf(stderr, "make-remap: sizes must be positive\n");
        return 2;
    }
    // Input 0 of the passes is the second stream's lens (model lens 1), input 1 the first's.
    if (!writeRemap(dir + "/remap_0.bin", 1, gridW, gridH, fisheye) ||
        !writeRemap(dir + "/remap_1.bin", 0, gridW, gridH, fisheye)) {
        std::fprintf(stderr, "make-remap: cannot write the remap files into %s\n", dir.c_str());
        return 1;
    }
    const bool masks = writeMask(dir + "/mask_00.png", 1920, 0.0) &&
                       writeMask(dir + "/mask+10px_CAM_20240105010324_0019_D.QZV.mp4.00.png", 1920, 10.0) &&
                       writeMask(dir + "/mask-15-CAM_20250412142457_0016_D.QZV.mp4.00.png", 1920, -15.0);
    return masks ? 0 : 1;
}
