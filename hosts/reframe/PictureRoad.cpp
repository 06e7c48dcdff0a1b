// The picture road of the reframe program: the input's picture through the effect into an 8-bit
// RGB PNG. The floats become 8-bit RGB directly (round(v * 255), so that a picture comes back with
// the values it went in with), a band of rows at a time (in parallel) as the system's PNG writer
// asks for them: no picture-sized buffer is made.
#include <cmath>
#include <vector>

#include "MediaInputImpl.h"
#include "imageio/PngFile.h"

using namespace mediaio;

namespace {

uint8_t To8(float v) {
    v = std::isnan(v) ? 0.f : std::clamp(v, 0.f, 1.f);
    return static_cast<uint8_t>(std::lround(v * 255.0f));
}

// Writes frame pixels as an 8-bit RGB PNG (rows unfiltered at zlib's default level).
bool WritePng(const std::string& path, const FramePixels& in, std::string* error) {
    const size_t rowOut = static_cast<size_t>(in.width) * 3;
    return imageio::writePngFileRows(
        path, in.width, in.height, imageio::PngPixelFormat::RGB8,
        [&](int y0, int rows, uint8_t* out, std::string*) {
            MTL::parallelFor(static_cast<size_t>(rows), [&](size_t r) {
                const uint8_t* row = in.data + in.rowBytes * (y0 + r);
                uint8_t* dst = out + rowOut * r;
                for (int x = 0; x < in.width; ++x)
                    for (int c = 0; c < 3; ++c)
                        dst[3 * x + c] = To8(Load(row, in.half, 4 * static_cast<size_t>(x) + c));
            });
            return true;
        },
        error);
}

}  // namespace

bool PictureRoad(MediaInput& in, const std::string& path, const ProcessPicture& process, std::string* error) {
    FramePixels result;
    if (!ReadFirstPicture(
            in, [&](DecodedPicture& p) { return process(p, &result, error); }, error))
        return false;
    if (!result.data || result.width <= 0 || result.height <= 0) {
        *error = "the effect gave no picture";
        return false;
    }
    return WritePng(path, result, error);
}
