// Debug dumps: a BGRA pixel buffer and GPU textures written as PNG and read back (through the
// texture loader for textures), scaled dumps, and failures reported without a file.
#include "log/debug_dump.h"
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

// Each test gets its own scratch directory, and TearDown deletes it with everything the test
// wrote.
class DebugDumpTest : public ::testing::Test {
protected:
    void SetUp() override { dir = scratch::makeDir("debug_dump_test"); }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::string file(const char* name) const { return (dir / name).string(); }
    std::filesystem::path dir;
    MTL::DevicePtr device = MTLCreateSystemDefaultDevice();
};

TEST_F(DebugDumpTest, PixelBufferWithPaddedRowsBecomesStraightAlphaPng) {
    CVPixelBufferRef pb = nullptr;
    ASSERT_EQ(CVPixelBufferCreate(nullptr, 3, 2, kCVPixelFormatType_32BGRA, nullptr, &pb), kCVReturnSuccess);
    // More than 12 bytes per row (3 pixels * 4 bytes) means the rows are padded, so the dump has
    // to follow the buffer's stride instead of assuming packed rows.
    ASSERT_GT(CVPixelBufferGetBytesPerRow(pb), 12u);
    auto* base = static_cast<uint8_t*>(CVPixelBufferGetBaseAddress(pb));
    const uint8_t px[6][4] = {{10, 20, 30, 255}, {0, 0, 255, 255}, {40, 80, 120, 128},  // B, G, R, A premultiplied
                              {0, 0, 0, 0},      {255, 0, 0, 255}, {1, 2, 3, 255}};
    // Pixel i goes to row i / 3 and column i % 3, with each row offset by the buffer's real
    // stride.
    for (int i = 0; i < 6; ++i) std::memcpy(base + (i / 3) * CVPixelBufferGetBytesPerRow(pb) + (i % 3) * 4, px[i], 4);
    ASSERT_TRUE(savePixelBuffer(pb, file("pb.png").c_str()));
    // The save has to unlock the buffer it locked to read the pixels.
    EXPECT_EQ(CVPixelBufferGetLockCount(pb), 0);  // unlocked again
    imageio::PngImage img;
    ASSERT_TRUE(imageio::readPngFile(file("pb.png"), imageio::PngPixelFormat::BGRA8, img));
    ASSERT_EQ(img.width, 3);
    ASSERT_EQ(img.height, 2);
    // Read back as BGRA8, the byte index is 4 * pixel + channel, so index 0 is B and index 2 is R
    // of the first pixel.
    EXPECT_EQ(img.pixels[0], 10);
    EXPECT_EQ(img.pixels[2], 30);
    EXPECT_EQ(img.pixels[4 + 2], 255);
    // Half-transparent texel: colours divided by alpha (40 * 255 / 128 = 79.7 -> 80).
    EXPECT_EQ(img.pixels[8 + 0], 80);
    // Red is 120 * 255 / 128 = 239.06, which gives 239.
    EXPECT_EQ(img.pixels[8 + 2], 239);
    EXPECT_EQ(img.pixels[8 + 3], 128);
    // Byte 20 belongs to pixel 5 (row 1, column 2), an opaque pixel whose R of 3 comes back
    // unchanged.
    EXPECT_EQ(img.pixels[20 + 2], 3);
    CVPixelBufferRelease(pb);
}

TEST_F(DebugDumpTest, TextureDumpReadsBackThroughTheLoader) {
    auto d = MTL::TextureDescriptor::texture2DDescriptor(MTL::PixelFormatBGRA8Unorm, 4, 2, false);
    MTL::TexturePtr t = device->newTextureWithDescriptor(d);
    std::vector<uint8_t> bgra(4 * 2 * 4);
    // The B byte takes the texel's byte offset (0, 4, ..., 28), so every texel differs and any
    // swapped or misplaced texel shows.
    for (size_t i = 0; i < bgra.size(); i += 4)
        bgra[i] = uint8_t(i), bgra[i + 1] = 100, bgra[i + 2] = 200, bgra[i + 3] = 255;
    // 16 bytes per row: 4 texels of 4 bytes.
    t->replaceRegion(MTL::Region::Make2D(0, 0, 4, 2), 0, bgra.data(), 16);
    ASSERT_TRUE(saveMTLTexture(t, file("tex.png").c_str(), 1.0f));
    // The loader returns RGBA, so the loop checks that B and R traded places and G and A stayed
    // put.
    MTL::TexturePtr back = MTKTextureLoader(device).newTextureWithContentsOfURL(file("tex.png"), {}, nullptr);
    ASSERT_TRUE(back);
    std::vector<uint8_t> rgba(4 * 2 * 4);
    back->getBytes(rgba.data(), 16, MTL::Region::Make2D(0, 0, 4, 2), 0);
    for (size_t i = 0; i < rgba.size(); i += 4) {
        EXPECT_EQ(rgba[i], 200);          // R
        EXPECT_EQ(rgba[i + 1], 100);      // G
        EXPECT_EQ(rgba[i + 2], bgra[i]);  // B
        EXPECT_EQ(rgba[i + 3], 255);
    }
}

TEST_F(DebugDumpTest, ScaledTextureDumpHasTheScaledSize) {
    auto d = MTL::TextureDescriptor::texture2DDescriptor(MTL::PixelFormatRGBA32Float, 10, 6, false);
    MTL::TexturePtr t = device->newTextureWithDescriptor(d);
    // Every channel is 0.5, which should store as 128 in 8 bits (0.5 * 255 = 127.5).
    std::vector<float> px(10 * 6 * 4, 0.5f);
    t->replaceRegion(MTL::Region::Make2D(0, 0, 10, 6), 0, px.data(), 10 * 16);
    ASSERT_TRUE(saveMTLTexture(t, file("half.png").c_str(), 0.5f));
    imageio::PngImage img;
    ASSERT_TRUE(imageio::readPngFile(file("half.png"), imageio::PngPixelFormat::RGBA8, img));
    // A scale of 0.5 turns 10 x 6 into 5 x 3.
    EXPECT_EQ(img.width, 5);
    EXPECT_EQ(img.height, 3);
    EXPECT_EQ(img.pixels[0], 128);
}

TEST_F(DebugDumpTest, FailuresWriteNoFile) {
    EXPECT_FALSE(saveMTLTexture(nullptr, file("none.png").c_str(), 1.0f));
    auto d = MTL::TextureDescriptor::texture2DDescriptor(MTL::PixelFormatBGRA8Unorm, 4, 4, false);
    MTL::TexturePtr t = device->newTextureWithDescriptor(d);
    EXPECT_FALSE(saveMTLTexture(t, file("zero.png").c_str(), 0.0f));
    // A path inside a folder that does not exist must fail; the test expects save not to create
    // the folder.
    EXPECT_FALSE(saveMTLTexture(t, (dir / "no_such_folder" / "x.png").string().c_str(), 1.0f));
    CVPixelBufferRef yuv = nullptr;
    ASSERT_EQ(CVPixelBufferCreate(nullptr, 4, 4, kCVPixelFormatType_420YpCbCr8Planar, nullptr, &yuv), kCVReturnSuccess);
    EXPECT_FALSE(savePixelBuffer(yuv, file("yuv.png").c_str()));
    EXPECT_FALSE(savePixelBuffer(nullptr, file("null.png").c_str()));
    CVPixelBufferRelease(yuv);
    // The failed saves must not have left partial files behind.
    EXPECT_FALSE(std::filesystem::exists(file("none.png")));
    EXPECT_FALSE(std::filesystem::exists(file("zero.png")));
    EXPECT_FALSE(std::filesystem::exists(file("yuv.png")));
}

}  // namespace
