// Texture loader: PNG files of several kinds into RGBA8 textures with the requested usage and
// storage, file URLs, and the failures that leave no texture.
#include "imageio/PngFile.h"
#include "metalkit/TextureLoader.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "scratch_dir.h"

namespace {

// Each test gets its own scratch directory, and TearDown deletes it.
class TextureLoaderTest : public ::testing::Test {
protected:
    void SetUp() override { dir = scratch::makeDir("texture_loader_test"); }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::filesystem::path dir;
    MTL::DevicePtr device = MTLCreateSystemDefaultDevice();
};

// Reads level 0 as tightly packed rows of 4 bytes per texel, so it only fits four-byte formats
// such as RGBA8.
std::vector<uint8_t> texels(const MTL::TexturePtr& t) {
    std::vector<uint8_t> out(t->width() * t->height() * 4);
    t->getBytes(out.data(), t->width() * 4, MTL::Region::Make2D(0, 0, t->width(), t->height()), 0);
    return out;
}

TEST_F(TextureLoaderTest, RgbaFileRoundTripsWithRowZeroOnTop) {
    const int w = 7, h = 3;
    std::vector<uint8_t> rgba(w * h * 4);
    // i * 7 + 1 wraps modulo 256 and gives neighbouring bytes different values, so a channel swap
    // or a flipped row changes the result.
    for (size_t i = 0; i < rgba.size(); ++i) rgba[i] = uint8_t(i * 7 + 1);
    const std::string path = (dir / "mask.png").string();
    ASSERT_TRUE(imageio::writePngFile(path, rgba.data(), w, h, w * 4, imageio::PngPixelFormat::RGBA8));
    MTKTextureLoader loader(device);
    MTKTextureLoaderOptions opts;
    opts.SRGB = false;
    opts.textureUsage = MTL::TextureUsageShaderRead;
    opts.textureStorageMode = MTL::StorageModeShared;
    // The error starts out non-empty so the test can check that a successful load clears it.
    std::string error = "stale";
    for (const std::string& url : {path, "file://" + path}) {
        MTL::TexturePtr t = loader.newTextureWithContentsOfURL(url, opts, &error);
        ASSERT_TRUE(t) << error;
        EXPECT_TRUE(error.empty());
        EXPECT_EQ(t->pixelFormat(), MTL::PixelFormatRGBA8Unorm);
        EXPECT_EQ(t->width(), unsigned(w));
        EXPECT_EQ(t->height(), unsigned(h));
        EXPECT_EQ(t->usage(), MTL::TextureUsageShaderRead);
        EXPECT_EQ(t->storageMode(), MTL::StorageModeShared);
        // Equal bytes in the same order show that the file's first row becomes row 0 of the
        // texture, with no vertical flip.
        EXPECT_EQ(texels(t), rgba);
    }
}

TEST_F(TextureLoaderTest, GreyFileBecomesOpaqueGreyRgba) {
    const uint8_t grey[6] = {0, 50, 100, 150, 200, 255};
    const std::string path = (dir / "grey.png").string();
    // A 3 x 2 grey image with one byte per pixel, so the row stride is 3.
    ASSERT_TRUE(imageio::writePngFile(path, grey, 3, 2, 3, imageio::PngPixelFormat::Gray8));
    // Default options and a null error pointer must both be accepted.
    MTL::TexturePtr t = MTKTextureLoader(device).newTextureWithContentsOfURL(path, {}, nullptr);
    ASSERT_TRUE(t);
    auto px = texels(t);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(px[4 * i], grey[i]);
        EXPECT_EQ(px[4 * i + 1], grey[i]);
        EXPECT_EQ(px[4 * i + 2], grey[i]);
        EXPECT_EQ(px[4 * i + 3], 255);
    }
}

TEST_F(TextureLoaderTest, MissingOrBrokenFilesGiveNoTextureAndAReason) {
    MTKTextureLoader loader(device);
    std::string error;
    EXPECT_FALSE(loader.newTextureWithContentsOfURL((dir / "absent.png").string(), {}, &error));
    // The reason given for a missing file has to name that file.
    EXPECT_NE(error.find("absent.png"), std::string::npos);
    const std::string junk = (dir / "junk.png").string();
    FILE* f = std::fopen(junk.c_str(), "wb");
    // A file that exists but does not hold PNG data must give its own error.
    std::fputs("not a png", f);
    std::fclose(f);
    error.clear();
    EXPECT_FALSE(loader.newTextureWithContentsOfURL(junk, {}, &error));
    EXPECT_FALSE(error.empty());
    // An empty path and a loader made with a null device also yield no texture.
    EXPECT_FALSE(loader.newTextureWithContentsOfURL("", {}, &error));
    EXPECT_FALSE(MTKTextureLoader(nullptr).newTextureWithContentsOfURL(junk, {}, &error));
}

}  // namespace
