// The picture road of the reframe program: the input's picture through the effect into an 8-bit
// RGB PNG. The floats become 8-bit RGB directly (round(v * 255), so that a picture comes back with
// the values it went in with), written by libpng row by row.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include <png.h>

#include "MediaInputImpl.h"

using namespace mediaio;

namespace {

uint8_t To8(float v) {
    v = std::isnan(v) ? 0.f : std::clamp(v, 0.f, 1.f);
    return static_cast<uint8_t>(std::lround(v * 255.0f));
}

struct PngErrors {
    std::string message;
    static void Error(png_structp png, png_const_charp text) {
        // A failed write leaves the system's reason in errno.
        const int e = errno;
        std::string& message = static_cast<PngErrors*>(png_get_error_ptr(png))->message;
        message = text ? text : "libpng error";
        if (e) message += std::string(" (") + std::strerror(e) + ")";
        png_longjmp(png, 1);
    }
    static void Warning(png_structp, png_const_charp) {}
};

// Writes frame pixels as an 8-bit RGB PNG through libpng, a band of rows converted at a time (in
// parallel) and handed over row by row: no picture-sized buffer is made. Rows go unfiltered at
// zlib's default level, as FFmpeg's PNG encoder writes them.
bool WritePngRows(const std::string& path, const FramePixels& in, std::string* error) {
    constexpr int kRows = 64;
    std::vector<uint8_t> band(static_cast<size_t>(in.width) * 3 * std::min(kRows, in.height));
    FILE* out = std::fopen(path.c_str(), "wb");
    if (!out) {
        *error = path + ": cannot write: " + std::strerror(errno);
        return false;
    }
    errno = 0;
    PngErrors errors;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &errors, &PngErrors::Error, &PngErrors::Warning);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!png || !info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(out);
        *error = path + ": cannot write the PNG" + (errors.message.empty() ? "" : ": " + errors.message);
        return false;
    }
    png_init_io(png, out);
    png_set_IHDR(png, info, static_cast<png_uint_32>(in.width), static_cast<png_uint_32>(in.height), 8,
                 PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
    png_write_info(png, info);
    const size_t rowOut = static_cast<size_t>(in.width) * 3;
    for (int y0 = 0; y0 < in.height; y0 += kRows) {
        const int rows = std::min(kRows, in.height - y0);
        MTL::parallelFor(static_cast<size_t>(rows), [&](size_t r) {
            const uint8_t* row = in.data + in.rowBytes * (y0 + r);
            uint8_t* dst = band.data() + rowOut * r;
            for (int x = 0; x < in.width; ++x)
                for (int c = 0; c < 3; ++c) dst[3 * x + c] = To8(Load(row, in.half, 4 * static_cast<size_t>(x) + c));
        });
        for (int r = 0; r < rows; ++r) png_write_row(png, band.data() + rowOut * r);
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    const bool flushed = std::fflush(out) == 0 && !std::ferror(out);
    const int e = errno;
    if (std::fclose(out) != 0 || !flushed) {
        *error = path + ": cannot finish the file: " + std::strerror(flushed ? errno : e);
        return false;
    }
    return true;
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
    return WritePngRows(path, result, error);
}
