// PNG files: round trips through padded rows in every pixel format, channel order checked
// across formats, the header fields of the written file, and the failure paths.
#include "imageio/PngFile.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "scratch_dir.h"

namespace fs = std::filesystem;
using imageio::PngImage;
using imageio::PngPixelFormat;

namespace {

class PngFileTest : public ::testing::Test {
protected:
    void SetUp() override { dir_ = scratch::makeDir("pngfile"); }
    void TearDown() override { fs::remove_all(dir_); }
    std::string path(const char* name) const { return (dir_ / name).string(); }
    fs::path dir_;
};

// A picture with a distinct value in every byte, in rows of bytesPerRow with padding filled
// with a marker that must not reach the file.
std::vector<uint8_t> makePixels(int width, int height, int bpp, size_t bytesPerRow) {
    std::vector<uint8_t> pixels(bytesPerRow * height, 0xEE);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width * bpp; ++x) pixels[y * bytesPerRow + x] = static_cast<uint8_t>(7 * x + 31 * y + 1);
    return pixels;
}

std::vector<uint8_t> fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

uint32_t bigEndian32(const std::vector<uint8_t>& b, size_t at) {
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

}  // namespace

TEST_F(PngFileTest, RoundTripWithPaddedRows) {
    struct Case {
        PngPixelFormat format;
        int width, height;
        size_t padding;
        uint8_t colourType;
    };
    const Case cases[] = {
        {PngPixelFormat::Gray8, 13, 7, 3, 0}, {PngPixelFormat::RGBA8, 9, 5, 12, 6}, {PngPixelFormat::BGRA8, 9, 5, 0, 6},
        {PngPixelFormat::BGRA8, 6, 4, 2, 6},  // a stride that is no whole number of pixels
        {PngPixelFormat::Gray8, 1, 1, 0, 0},
    };
    for (const Case& c : cases) {
        const int bpp = imageio::pngBytesPerPixel(c.format);
        const size_t stride = size_t(c.width) * bpp + c.padding;
        std::vector<uint8_t> pixels = makePixels(c.width, c.height, bpp, stride);
        std::string error;
        ASSERT_TRUE(imageio::writePngFile(path("a.png"), pixels.data(), c.width, c.height, stride, c.format, &error))
            << error;

        // The file's own header, byte by byte: signature, IHDR width, height, depth 8, colour type.
        std::vector<uint8_t> bytes = fileBytes(path("a.png"));
        ASSERT_GT(bytes.size(), 33u);
        EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 8),
                  (std::vector<uint8_t>{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}));
        EXPECT_EQ(std::string(bytes.begin() + 12, bytes.begin() + 16), "IHDR");
        EXPECT_EQ(bigEndian32(bytes, 16), uint32_t(c.width));
        EXPECT_EQ(bigEndian32(bytes, 20), uint32_t(c.height));
        EXPECT_EQ(bytes[24], 8);
        EXPECT_EQ(bytes[25], c.colourType);

        PngImage image;
        ASSERT_TRUE(imageio::readPngFile(path("a.png"), c.format, image, &error)) << error;
        ASSERT_EQ(image.width, c.width);
        ASSERT_EQ(image.height, c.height);
        ASSERT_EQ(image.bytesPerRow, size_t(c.width) * bpp);
        for (int y = 0; y < c.height; ++y)
            for (int x = 0; x < c.width * bpp; ++x)
                ASSERT_EQ(image.pixels[y * image.bytesPerRow + x], pixels[y * stride + x])
                    << "row " << y << " byte " << x;
    }
}

TEST_F(PngFileTest, ChannelOrderAcrossFormats) {
    // One BGRA pixel, straight (not premultiplied) alpha: B 10, G 20, R 200, A 128.
    const uint8_t bgra[4] = {10, 20, 200, 128};
    ASSERT_TRUE(imageio::writePngFile(path("p.png"), bgra, 1, 1, 4, PngPixelFormat::BGRA8));
    PngImage rgba;
    ASSERT_TRUE(imageio::readPngFile(path("p.png"), PngPixelFormat::RGBA8, rgba));
    EXPECT_EQ(rgba.pixels, (std::vector<uint8_t>{200, 20, 10, 128}));

    const uint8_t grey[2] = {0, 255};
    ASSERT_TRUE(imageio::writePngFile(path("g.png"), grey, 2, 1, 2, PngPixelFormat::Gray8));
    PngImage grey4;
    ASSERT_TRUE(imageio::readPngFile(path("g.png"), PngPixelFormat::BGRA8, grey4));
    EXPECT_EQ(grey4.pixels, (std::vector<uint8_t>{0, 0, 0, 255, 255, 255, 255, 255}));
}

TEST_F(PngFileTest, FailuresAreReported) {
    const uint8_t pixels[16] = {};
    std::string error;
    struct Case {
        const char* what;
        const void* pixels;
        int width, height;
        size_t stride;
    };
    for (Case c : {Case{"null pixels", nullptr, 2, 2, 8}, Case{"zero width", pixels, 0, 2, 8},
                   Case{"negative height", pixels, 2, -1, 8}, Case{"short rows", pixels, 2, 2, 7}}) {
        error.clear();
        EXPECT_FALSE(imageio::writePngFile(path("bad.png"), c.pixels, c.width, c.height, c.stride,
                                           PngPixelFormat::RGBA8, &error))
            << c.what;
        EXPECT_FALSE(error.empty()) << c.what;
        EXPECT_FALSE(fs::exists(path("bad.png"))) << c.what;
    }
    EXPECT_FALSE(imageio::writePngFile(path("no/such/folder.png"), pixels, 2, 2, 8, PngPixelFormat::RGBA8, &error));

    PngImage image;
    image.width = 5;
    EXPECT_FALSE(imageio::readPngFile(path("missing.png"), PngPixelFormat::RGBA8, image, &error));
    EXPECT_EQ(image.width, 0);
    EXPECT_TRUE(image.pixels.empty());
    std::ofstream(path("text.png")) << "not a picture at all";
    EXPECT_FALSE(imageio::readPngFile(path("text.png"), PngPixelFormat::RGBA8, image, &error));

    // A valid file cut short in its image data.
    std::vector<uint8_t> big(64 * 64 * 4);
    for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 2654435761u >> 13);
    ASSERT_TRUE(imageio::writePngFile(path("cut.png"), big.data(), 64, 64, 256, PngPixelFormat::RGBA8));
    fs::resize_file(path("cut.png"), fs::file_size(path("cut.png")) / 2);
    EXPECT_FALSE(imageio::readPngFile(path("cut.png"), PngPixelFormat::RGBA8, image, &error));
    EXPECT_TRUE(image.pixels.empty());
}

// A failed write removes the file only when the write created it: an empty folder, a link to a
// device and a file that were there stay (the old code removed whatever stood at the path). The
// write fails by the system's own
// means: a folder cannot be opened for writing, /dev/full is full, and a file size limit of a
// few bytes (RLIMIT_FSIZE, with SIGXFSZ ignored) stops a PNG early.
TEST_F(PngFileTest, AFailedWriteRemovesOnlyWhatItCreated) {
    const std::vector<uint8_t> pixels = makePixels(64, 64, 4, 256);
    struct Case {
        const char* what;
        std::function<void(const std::string&)> make;  // what stands at the path before the write
        bool limitSize;
        const char* reason;
        bool stays;
    };
    const Case cases[] = {
        {"an empty folder", [](const std::string& p) { fs::create_directory(p); }, false, "Is a directory", true},
        {"a link to /dev/full", [](const std::string& p) { fs::create_symlink("/dev/full", p); }, false,
         "No space left on device", true},
        {"a file", [](const std::string& p) { std::ofstream(p) << "a file of the user's"; }, true, "File too large",
         true},
        {"nothing", [](const std::string&) {}, true, "File too large", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string target = path("out.png");
        c.make(target);
        std::string error;
        rlimit old{};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
        void (*oldHandler)(int) = std::signal(SIGXFSZ, SIG_IGN);
        if (c.limitSize) {
            rlimit small = old;
            small.rlim_cur = 16;
            ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        }
        const bool written = imageio::writePngFile(target, pixels.data(), 64, 64, 256, PngPixelFormat::RGBA8, &error);
        ::setrlimit(RLIMIT_FSIZE, &old);
        std::signal(SIGXFSZ, oldHandler);
        EXPECT_FALSE(written);
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        EXPECT_EQ(fs::exists(fs::symlink_status(target)), c.stays);
        EXPECT_TRUE(fs::exists("/dev/full"));
        fs::remove_all(target);
    }
}

// Pictures written a band of rows at a time: every row asked for once, in order, and read back as
// given in each format; the file holds the pixels and nothing else; a source that gives up makes
// the write fail with its reason and leaves no file.
TEST_F(PngFileTest, PicturesWrittenRowByRow) {
    struct Case {
        PngPixelFormat format;
        int width, height;
    };
    for (const Case& c : {Case{PngPixelFormat::RGB8, 37, 130}, Case{PngPixelFormat::Gray8, 5, 64},
                          Case{PngPixelFormat::BGRA8, 9, 3}, Case{PngPixelFormat::RGBA8, 1, 1}}) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        const int bpp = imageio::pngBytesPerPixel(c.format);
        const size_t rowBytes = size_t(c.width) * bpp;
        const std::vector<uint8_t> pixels = makePixels(c.width, c.height, bpp, rowBytes);
        int next = 0;
        std::string error;
        ASSERT_TRUE(imageio::writePngFileRows(
            path("rows.png"), c.width, c.height, c.format,
            [&](int y, int count, uint8_t* out, std::string*) {
                EXPECT_EQ(y, next);
                next = y + count;
                std::copy(pixels.begin() + rowBytes * y, pixels.begin() + rowBytes * (y + count), out);
                return true;
            },
            &error))
            << error;
        EXPECT_EQ(next, c.height);
        PngImage image;
        ASSERT_TRUE(imageio::readPngFile(path("rows.png"), c.format, image, &error)) << error;
        EXPECT_EQ(image.pixels, pixels);
        // The chunks: IHDR, IDAT ..., IEND.
        const std::vector<uint8_t> bytes = fileBytes(path("rows.png"));
        std::string chunks;
        for (size_t at = 8; at + 8 <= bytes.size(); at += 12 + bigEndian32(bytes, at))
            chunks += std::string(bytes.begin() + at + 4, bytes.begin() + at + 8) + " ";
        EXPECT_EQ(std::regex_replace(chunks, std::regex("(IDAT )+"), "IDAT "), "IHDR IDAT IEND ");
    }
    std::string error;
    EXPECT_FALSE(imageio::writePngFileRows(
        path("gaveup.png"), 8, 200, PngPixelFormat::RGB8,
        [](int y, int, uint8_t* out, std::string* why) {
            std::fill(out, out + 8 * 3, uint8_t(1));
            if (y < 64) return true;
            *why = "no more rows";
            return false;
        },
        &error));
    EXPECT_EQ(error, "no more rows");
    EXPECT_FALSE(fs::exists(path("gaveup.png")));
    EXPECT_FALSE(imageio::writePngFileRows(
        path("none.png"), 0, 5, PngPixelFormat::RGB8, [](int, int, uint8_t*, std::string*) { return true; }, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(imageio::writePngFileRows(
        path("no/such/folder.png"), 2, 2, PngPixelFormat::RGB8, [](int, int, uint8_t*, std::string*) { return true; },
        &error));
    EXPECT_NE(error.find("no/such/folder.png"), std::string::npos) << error;
}
