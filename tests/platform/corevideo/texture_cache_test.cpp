// Texture views of pixel-buffer planes: shared memory both ways, the plane's row pitch, lifetime
// beyond the cache and the buffer reference, refused requests, and GPU work (a filter) writing
// straight into a caller-owned buffer.
#include "corevideo/CoreVideo.h"
#include "metal/Metal.h"
#include "mps/MPS.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// Each test gets a fresh cache on the system default device, and TearDown releases whatever the
// member holds. A test that releases the cache itself must therefore store a new one there before
// it ends.
class TextureCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(CVMetalTextureCacheCreate(nullptr, nullptr, device, nullptr, &cache), kCVReturnSuccess);
    }
    void TearDown() override { CVMetalTextureCacheRelease(cache); }
    // Asks the cache for a texture over one plane and checks the return code against want. It
    // hands back the Metal texture after dropping the CoreVideo wrapper, so the caller holds the
    // texture only through the returned pointer. Refused requests give null.
    MTL::TexturePtr view(CVPixelBufferRef pb, MTL::PixelFormat f, size_t w, size_t h, size_t plane,
                         CVReturn want = kCVReturnSuccess) {
        CVMetalTextureRef cvTex = nullptr;
        // This uses EXPECT rather than ASSERT because gtest's fatal assertions only compile in
        // functions that return void.
        EXPECT_EQ(CVMetalTextureCacheCreateTextureFromImage(nullptr, cache, pb, nullptr, f, w, h, plane, &cvTex), want);
        if (!cvTex) return nullptr;
        MTL::TexturePtr t = CVMetalTextureGetTexture(cvTex);
        // The wrapper is released at once; the lifetime test depends on the texture staying usable
        // without it.
        CVBufferRelease(cvTex);
        return t;
    }
    MTL::DevicePtr device = MTLCreateSystemDefaultDevice();
    CVMetalTextureCacheRef cache = nullptr;
};

TEST_F(TextureCacheTest, BgraViewSharesMemoryWithPaddedRows) {
    CVPixelBufferRef pb = nullptr;
    // Five 4-byte pixels make 20 bytes of texels per row. The buffer's row pitch can be larger,
    // and the view must adopt that pitch rather than 20.
    ASSERT_EQ(CVPixelBufferCreate(nullptr, 5, 3, kCVPixelFormatType_32BGRA, nullptr, &pb), kCVReturnSuccess);
    MTL::TexturePtr t = view(pb, MTL::PixelFormatBGRA8Unorm, 5, 3, 0);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->width(), 5u);
    EXPECT_EQ(t->height(), 3u);
    EXPECT_EQ(t->pixelFormat(), MTL::PixelFormatBGRA8Unorm);
    EXPECT_EQ(t->bytesPerRow(), CVPixelBufferGetBytesPerRow(pb));
    // Equal base addresses mean the texture aliases the buffer's memory, so neither side copies.
    EXPECT_EQ(t->baseAddress(), CVPixelBufferGetBaseAddress(pb));
    // GPU side writes, CPU side reads at the padded row pitch.
    const uint8_t texel[4] = {1, 2, 3, 4};
    // Pixel (4, 2) sits two pitches down and 4 × 4 = 16 bytes across, which is the offset checked
    // next.
    t->replaceRegion(MTL::Region::Make2D(4, 2, 1, 1), 0, texel, 4);
    auto* base = static_cast<uint8_t*>(CVPixelBufferGetBaseAddress(pb));
    EXPECT_EQ(std::memcmp(base + 2 * CVPixelBufferGetBytesPerRow(pb) + 16, texel, 4), 0);
    // CPU side writes, GPU side reads.
    base[CVPixelBufferGetBytesPerRow(pb) + 4] = 99;
    uint8_t back[4];
    t->getBytes(back, 4, MTL::Region::Make2D(1, 1, 1, 1), 0);
    EXPECT_EQ(back[0], 99);
    CVPixelBufferRelease(pb);
}

TEST_F(TextureCacheTest, ViewKeepsTheBufferAliveAfterEveryoneElseLetsGo) {
    // There are 16 × 4 one-byte pixels at a 64-byte pitch: 256 bytes, with 48 bytes of padding per
    // row.
    std::vector<uint8_t> mem(64 * 4, 0);
    int released = 0;
    CVPixelBufferRef pb = nullptr;
    // The release callback counts through the context pointer, so released shows how many times
    // the buffer has given up mem.
    ASSERT_EQ(CVPixelBufferCreateWithBytes(
                  nullptr, 16, 4, kCVPixelFormatType_OneComponent8, mem.data(), 64,
                  [](void* c, const void*) { ++*static_cast<int*>(c); }, &released, nullptr, &pb),
              kCVReturnSuccess);
    MTL::TexturePtr t = view(pb, MTL::PixelFormatR8Unorm, 16, 4, 0);
    ASSERT_TRUE(t);
    CVPixelBufferRelease(pb);
    // With the buffer and the cache both released, only the texture still holds the buffer. A new
    // cache is made so TearDown has one to release.
    CVMetalTextureCacheRelease(cache);
    ASSERT_EQ(CVMetalTextureCacheCreate(nullptr, nullptr, device, nullptr, &cache), kCVReturnSuccess);
    EXPECT_EQ(released, 0);
    const uint8_t v = 42;
    t->replaceRegion(MTL::Region::Make2D(3, 2, 1, 1), 0, &v, 1);
    EXPECT_EQ(mem[2 * 64 + 3], 42);
    // Dropping the last texture reference frees the buffer, which fires the callback exactly once.
    t.reset();
    EXPECT_EQ(released, 1);
}

TEST_F(TextureCacheTest, PlanesOfCallerOwnedFourTwoZeroBuffer) {
    // Luma is 6 × 6 at a 32-byte pitch, and the two chroma planes are 3 × 3 at 16. No release
    // callback is given; the vectors outlive the buffer, which is released before the test
    // returns.
    std::vector<uint8_t> y(32 * 6), u(16 * 3), v(16 * 3);
    void* bases[3] = {y.data(), u.data(), v.data()};
    size_t w[3] = {6, 3, 3}, h[3] = {6, 3, 3}, rows[3] = {32, 16, 16};
    CVPixelBufferRef pb = nullptr;
    ASSERT_EQ(CVPixelBufferCreateWithPlanarBytes(nullptr, 6, 6, kCVPixelFormatType_420YpCbCr8PlanarFullRange, nullptr,
                                                 0, 3, bases, w, h, rows, nullptr, nullptr, nullptr, &pb),
              kCVReturnSuccess);
    // Plane 0 is the full-size luma; plane 2 is the second half-size chroma plane, backed by v.
    MTL::TexturePtr luma = view(pb, MTL::PixelFormatR8Unorm, 6, 6, 0), cr = view(pb, MTL::PixelFormatR8Unorm, 3, 3, 2);
    ASSERT_TRUE(luma && cr);
    EXPECT_EQ(luma->bytesPerRow(), 32u);
    EXPECT_EQ(cr->bytesPerRow(), 16u);
    const uint8_t val = 7;
    // Writing pixel (2, 2) of plane 2 reaches v at 2 × 16 + 2, which shows the view uses that
    // plane's own base and pitch.
    cr->replaceRegion(MTL::Region::Make2D(2, 2, 1, 1), 0, &val, 1);
    EXPECT_EQ(v[2 * 16 + 2], 7);
    // Requests that do not fit the plane are refused.
    view(pb, MTL::PixelFormatR8Unorm, 4, 3, 1, kCVReturnInvalidArgument);     // wider than the plane
    view(pb, MTL::PixelFormatR8Unorm, 3, 4, 1, kCVReturnInvalidArgument);     // taller
    view(pb, MTL::PixelFormatBGRA8Unorm, 6, 6, 0, kCVReturnInvalidArgument);  // 24-byte texel rows in 6-byte plane rows
    view(pb, MTL::PixelFormatR8Unorm, 3, 3, 3, kCVReturnInvalidArgument);     // no such plane
    // A format value the cache does not recognise gives the pixel-format error rather than the
    // argument error.
    view(pb, MTL::PixelFormat(999), 3, 3, 0, kCVReturnInvalidPixelFormat);
    CVPixelBufferRelease(pb);
}

TEST_F(TextureCacheTest, FilterWritesIntoAFloatPixelBuffer) {
    CVPixelBufferRef src = nullptr, dst = nullptr;
    ASSERT_EQ(CVPixelBufferCreate(nullptr, 9, 5, kCVPixelFormatType_OneComponent32Float, nullptr, &src),
              kCVReturnSuccess);
    ASSERT_EQ(CVPixelBufferCreate(nullptr, 9, 5, kCVPixelFormatType_OneComponent32Float, nullptr, &dst),
              kCVReturnSuccess);
    auto* s = static_cast<uint8_t*>(CVPixelBufferGetBaseAddress(src));
    // Every pixel holds its column index, so each row reads 0, 1, …, 8. Rows are addressed by the
    // buffer's pitch, not by 9 × 4 bytes.
    for (int yy = 0; yy < 5; ++yy)
        for (int xx = 0; xx < 9; ++xx)
            reinterpret_cast<float*>(s + yy * CVPixelBufferGetBytesPerRow(src))[xx] = float(xx);
    MTL::TexturePtr ts = view(src, MTL::PixelFormatR32Float, 9, 5, 0),
                    td = view(dst, MTL::PixelFormatR32Float, 9, 5, 0);
    // A 3 × 3 box averages nine neighbours. Since all rows are equal, each output is the mean of a
    // column and its two neighbours, and clamping repeats the edge column.
    MPSImageBox box(device, 3, 3);
    box.setEdgeMode(MPSImageEdgeModeClamp);
    auto cmd = device->newCommandQueue()->commandBuffer();
    box.encodeToCommandBuffer(cmd, ts, td);
    cmd->commit();
    // Waiting for completion before locking ensures the filter's writes are in dst before the CPU
    // reads them.
    cmd->waitUntilCompleted();
    ASSERT_EQ(CVPixelBufferLockBaseAddress(dst, kCVPixelBufferLock_ReadOnly), kCVReturnSuccess);
    const auto* row = reinterpret_cast<const float*>(static_cast<uint8_t*>(CVPixelBufferGetBaseAddress(dst)) +
                                                     2 * CVPixelBufferGetBytesPerRow(dst));
    EXPECT_NEAR(row[0], 1.0f / 3.0f, 1e-6);  // (0 + 0 + 1) / 3 with the edge clamped
    // Column 4 gives (3 + 4 + 5) / 3 = 4.
    EXPECT_NEAR(row[4], 4.0f, 1e-6);
    // Column 8 clamps its right neighbour to itself: (7 + 8 + 8) / 3 = 23 / 3.
    EXPECT_NEAR(row[8], 23.0f / 3.0f, 1e-5);
    CVPixelBufferUnlockBaseAddress(dst, kCVPixelBufferLock_ReadOnly);
    CVPixelBufferRelease(src);
    CVPixelBufferRelease(dst);
}

TEST(TextureCache, NeedsADevice) {
    // The non-null sentinel proves that the failed call writes null back rather than leaving the
    // out value untouched.
    CVMetalTextureCacheRef cache = reinterpret_cast<CVMetalTextureCacheRef>(1);
    EXPECT_EQ(CVMetalTextureCacheCreate(nullptr, nullptr, nullptr, nullptr, &cache), kCVReturnInvalidArgument);
    EXPECT_EQ(cache, nullptr);
    EXPECT_EQ(CVMetalTextureGetTexture(nullptr), nullptr);
}

}  // namespace
