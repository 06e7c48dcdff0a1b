// PNG image files, read and written through libpng's simplified API.
//
// Pixels are 8 bits per component: grey (1 byte), RGB (3 bytes), RGBA or BGRA (4 bytes, straight
// alpha; the byte order in memory as named). Rows may be padded: bytesPerRow is the distance between rows in
// memory. Reading converts whatever the file holds (palette, grey, RGB, 16-bit, with or without
// alpha) into the format asked for; alpha dropped when reading into grey is composited on black.
// Writing creates or replaces the file; a failed write removes the file when the write created it,
// and nothing else (a file that was there is left as the write left it: a caller that must keep
// the old one writes into a temporary, hosts/common/OutputFile.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace imageio {

enum class PngPixelFormat { Gray8, RGB8, RGBA8, BGRA8 };

inline constexpr int pngBytesPerPixel(PngPixelFormat format) {
    return format == PngPixelFormat::Gray8 ? 1 : format == PngPixelFormat::RGB8 ? 3 : 4;
}

struct PngImage {
    int width = 0;
    int height = 0;
    PngPixelFormat format = PngPixelFormat::RGBA8;
    std::size_t bytesPerRow = 0;  // width x bytes per pixel: rows read are packed
    std::vector<uint8_t> pixels;
};

// Writes width x height pixels of the given format. False, with a reason in error when given,
// for bad arguments (no pixels, empty or oversized picture, rows shorter than a picture row) and
// for failures to create or write the file.
bool writePngFile(const std::string& path, const void* pixels, int width, int height, std::size_t bytesPerRow,
                  PngPixelFormat format, std::string* error = nullptr);

// Reads the file into image, converted to format. False, with a reason in error when given,
// when the file is missing, not a PNG, or damaged; image is then left empty.
bool readPngFile(const std::string& path, PngPixelFormat format, PngImage& image, std::string* error = nullptr);

// Fills `count` packed rows (width x bytes per pixel each) from row `y` on into `out`; false, with
// a reason in `error`, to give up.
using PngRowSource = std::function<bool(int y, int count, uint8_t* out, std::string* error)>;

// Writes width x height pixels of the given format that come a band of rows at a time from `rows`,
// so that no picture-sized buffer is made. The file holds the pixels and nothing else (no colour
// chunks), its rows unfiltered at zlib's default level. Creates or replaces the file; a failed
// write leaves no file behind. False, with a reason in error when given, as writePngFile.
bool writePngFileRows(const std::string& path, int width, int height, PngPixelFormat format, const PngRowSource& rows,
                      std::string* error = nullptr);

}  // namespace imageio
