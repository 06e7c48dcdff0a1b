// PNG read and write on libpng's simplified (png_image) API, which handles every colour type
// and bit depth and reports errors without longjmp reaching our code.
#include "imageio/PngFile.h"

#include <fcntl.h>
#include <png.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include "thread/ThreadStart.h"

namespace imageio {
namespace {

png_uint_32 libpngFormat(PngPixelFormat format) {
    switch (format) {
    case PngPixelFormat::Gray8:
        return PNG_FORMAT_GRAY;
    case PngPixelFormat::RGB8:
        return PNG_FORMAT_RGB;
    case PngPixelFormat::RGBA8:
        return PNG_FORMAT_RGBA;
    case PngPixelFormat::BGRA8:
        return PNG_FORMAT_BGRA;
    }
    return PNG_FORMAT_RGBA;
}

bool fail(std::string* error, const std::string& reason) {
    if (error != nullptr) *error = reason;
    return false;
}

// Opens `path` for writing as fopen(path, "wb") would, and tells whether this call created the
// file: a new file is made exclusively; one that is there is truncated. A name that comes and goes
// meanwhile is tried again; a dangling link is followed, and the file it makes is not counted as
// created (it is not known to be new).
int openForWriting(const std::string& path, bool* created) {
    *created = false;
    for (int attempt = 0; attempt < 8; ++attempt) {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            *created = true;
            return fd;
        }
        if (errno != EEXIST) return -1;
        fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (fd >= 0 || errno != ENOENT) return fd;
    }
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
}

// libpng keeps picture sizes in 32 bits and row strides in png_int_32 components.
constexpr int kMaxSide = 1 << 20;

}  // namespace

bool writePngFile(const std::string& path, const void* pixels, int width, int height, std::size_t bytesPerRow,
                  PngPixelFormat format, std::string* error) {
    if (pixels == nullptr) return fail(error, "no pixels");
    if (width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide)
        return fail(error, "picture size " + std::to_string(width) + " x " + std::to_string(height) + " out of range");
    const std::size_t channels = static_cast<std::size_t>(pngBytesPerPixel(format));
    const std::size_t rowBytes = static_cast<std::size_t>(width) * channels;
    if (bytesPerRow < rowBytes) return fail(error, "rows shorter than the picture's width");
    // libpng takes the stride in components, which for 8-bit pixels are bytes.
    if (bytesPerRow > static_cast<std::size_t>(std::numeric_limits<png_int_32>::max()))
        return fail(error, "row stride too large");

    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(width);
    image.height = static_cast<png_uint_32>(height);
    image.format = libpngFormat(format);
    // The file is opened and closed here rather than by libpng's own file writer, which says only
    // "Write Error" when the disk is full: so a failure carries the system's reason. The bytes are
    // those libpng writes into any file.
    bool created = false;
    const int fd = openForWriting(path, &created);
    if (fd < 0) return fail(error, "cannot write " + path + ": " + platform::errorWords(errno));
    // A failed write removes the file only when this call created it: a file that was there (or a
    // device, or a link to one) is not the writer's to remove.
    auto failWrite = [&](const std::string& why) {
        if (created) ::unlink(path.c_str());
        return fail(error, "cannot write " + path + ": " + why);
    };
    FILE* file = ::fdopen(fd, "wb");
    if (file == nullptr) {
        const int e = errno;
        ::close(fd);
        return failWrite(platform::errorWords(e));
    }
    errno = 0;
    const bool written =
        png_image_write_to_stdio(&image, file, 0, pixels, static_cast<png_int_32>(bytesPerRow), nullptr) != 0;
    const int writeErrno = errno;
    if (!written) {
        const std::string reason =
            std::ferror(file) != 0 && writeErrno != 0 ? platform::errorWords(writeErrno) : std::string(image.message);
        png_image_free(&image);
        std::fclose(file);
        return failWrite(reason);
    }
    errno = 0;
    if (std::fflush(file) != 0 || std::ferror(file) != 0) {
        const int e = errno;
        std::fclose(file);
        return failWrite(e != 0 ? platform::errorWords(e) : "the write failed");
    }
    if (std::fclose(file) != 0) return failWrite(platform::errorWords(errno));
    return true;
}

bool readPngFile(const std::string& path, PngPixelFormat format, PngImage& out, std::string* error) {
    out = PngImage{};
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) {
        std::string reason = image.message;
        png_image_free(&image);
        return fail(error, "cannot read " + path + ": " + reason);
    }
    if (image.width == 0 || image.height == 0 || image.width > kMaxSide || image.height > kMaxSide) {
        png_image_free(&image);
        return fail(error, "picture size of " + path + " out of range");
    }
    image.format = libpngFormat(format);
    PngImage result;
    result.width = static_cast<int>(image.width);
    result.height = static_cast<int>(image.height);
    result.format = format;
    result.bytesPerRow = static_cast<std::size_t>(result.width) * pngBytesPerPixel(format);
    result.pixels.resize(result.bytesPerRow * static_cast<std::size_t>(result.height));
    if (!png_image_finish_read(&image, nullptr, result.pixels.data(), 0, nullptr)) {
        std::string reason = image.message;
        png_image_free(&image);
        return fail(error, "cannot decode " + path + ": " + reason);
    }
    out = std::move(result);
    return true;
}

namespace {

// libpng's error handler for writePngFileRows: keeps libpng's message and the system's reason that
// a failed write leaves in errno, then leaves the write.
struct RowsWriteErrors {
    std::string message;
    static void error(png_structp png, png_const_charp text) {
        const int e = errno;
        std::string& message = static_cast<RowsWriteErrors*>(png_get_error_ptr(png))->message;
        message = e != 0 ? platform::errorWords(e) : text != nullptr ? text : "libpng error";
        png_longjmp(png, 1);
    }
    static void warning(png_structp, png_const_charp) {}
};

}  // namespace

bool writePngFileRows(const std::string& path, int width, int height, PngPixelFormat format, const PngRowSource& rows,
                      std::string* error) {
    if (width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide)
        return fail(error, "picture size " + std::to_string(width) + " x " + std::to_string(height) + " out of range");
    constexpr int kRows = 64;  // rows asked for at a time
    const std::size_t rowBytes = static_cast<std::size_t>(width) * pngBytesPerPixel(format);
    std::vector<uint8_t> band(rowBytes * static_cast<std::size_t>(std::min(kRows, height)));
    // As writePngFile: a failed write removes the file only when this call created it.
    bool created = false;
    const int fd = openForWriting(path, &created);
    FILE* file = fd >= 0 ? ::fdopen(fd, "wb") : nullptr;
    if (file == nullptr) {
        const int e = errno;
        if (fd >= 0) ::close(fd);
        if (created) ::unlink(path.c_str());
        return fail(error, "cannot write " + path + ": " + platform::errorWords(e));
    }
    errno = 0;
    RowsWriteErrors errors;
    std::string sourceError;
    png_structp png =
        png_create_write_struct(PNG_LIBPNG_VER_STRING, &errors, &RowsWriteErrors::error, &RowsWriteErrors::warning);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    if (png == nullptr || info == nullptr || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(file);
        if (created) ::unlink(path.c_str());
        return fail(error, "cannot write " + path + ": " + (errors.message.empty() ? "libpng error" : errors.message));
    }
    png_init_io(png, file);
    const int colourType = format == PngPixelFormat::Gray8  ? PNG_COLOR_TYPE_GRAY
                           : format == PngPixelFormat::RGB8 ? PNG_COLOR_TYPE_RGB
                                                            : PNG_COLOR_TYPE_RGB_ALPHA;
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8, colourType,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
    png_write_info(png, info);
    if (format == PngPixelFormat::BGRA8) png_set_bgr(png);
    bool gaveUp = false;
    for (int y0 = 0; y0 < height && !gaveUp; y0 += kRows) {
        const int count = std::min(kRows, height - y0);
        if (!rows(y0, count, band.data(), &sourceError)) {
            gaveUp = true;
            break;
        }
        for (int r = 0; r < count; ++r) png_write_row(png, band.data() + rowBytes * static_cast<std::size_t>(r));
    }
    if (!gaveUp) png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    if (gaveUp) {
        std::fclose(file);
        if (created) ::unlink(path.c_str());
        return fail(error, sourceError);
    }
    errno = 0;
    const bool flushed = std::fflush(file) == 0 && std::ferror(file) == 0;
    const int e = errno;
    if (std::fclose(file) != 0 || !flushed) {
        const int reason = !flushed ? e : errno;
        if (created) ::unlink(path.c_str());
        return fail(error,
                    "cannot write " + path + ": " + (reason != 0 ? platform::errorWords(reason) : "the write failed"));
    }
    return true;
}

}  // namespace imageio
