// The pipeline base: seam strips, the mask (loaded, scaled, kept on failure), the stabilization
// meshes in the shared buffers, and the packing of the stitching library's compensation factors
// into float textures (through the tests' own compute library that follows the packing contract).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "imageio/PngFile.h"
#include "render/PanoPipeline.h"
#include "render/Seamwright.h"
#include "render/eis/EisWrapper.h"
#include "render_pipeline_test_support.h"
#include "scratch_dir.h"

using namespace rptest;

namespace {

// Implements only the two overrides, a render that does nothing and a fixed name, so the base
// class's own helpers can be called on a pipeline with no passes of its own.
struct BarePipeline : PanoPipeline {
    void renderToTexture(const MTL::TexturePtr&, const MTL::TexturePtr&, const MTL::TexturePtr&,
                         const PanoMatrixBlock&) override {}
    const char* className() const override { return "BarePipeline"; }
};

struct PipelineBaseTest : ::testing::Test {
    PanoContext ctx;
    BarePipeline pipe;
    std::string dir;

    void SetUp() override {
        // Lens frames of 64 pixels and the default 64 x 32 output, so a 64 x 64 mask matches the
        // input exactly.
        fillContext(ctx, 64);
        ctx.metal_lib_path = RENDER_PIPELINE_TEST_LIBRARY;
        pipe.panoContext = &ctx;
        dir = scratch::makeDir("render_pipeline");
        // updateMask resolves ctx.mask_name under resource_path, so pointing it at the scratch
        // directory lets it find the masks that writeMask leaves there.
        ctx.resource_path = dir;
    }
    // Removes the scratch directory with everything written into it, so no mask outlives its test.
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }

    void writeMask(const std::string& name, int w, int h, uint8_t value) {
        // Every byte of the RGBA8 image, alpha included, holds the same value, so any texel and
        // channel read back after scaling must equal it.
        std::vector<uint8_t> px(size_t(w) * h * 4, value);
        ASSERT_TRUE(
            imageio::writePngFile(dir + "/" + name, px.data(), w, h, size_t(w) * 4, imageio::PngPixelFormat::RGBA8));
    }

    MTL::BufferPtr floats(const std::vector<float>& v) {
        return ctx.mtl_device->newBufferWithBytes(v.data(), v.size() * sizeof(float));
    }

    // The channel count must match the texture's pixel format, since it sets both the buffer size
    // and the row stride of 4-byte floats.
    static std::vector<float> texels(const MTL::TexturePtr& t, int channels) {
        std::vector<float> out(t->width() * t->height() * channels);
        t->getBytes(out.data(), t->width() * channels * sizeof(float),
                    MTL::Region::Make2D(0, 0, t->width(), t->height()), 0);
        return out;
    }
};

}  // namespace

TEST_F(PipelineBaseTest, SeamStripsOfTheLensWidth) {
    ctx.input_width = 3840;
    pipe.initUpDownSeamTexture();
    ASSERT_NE(pipe.upSeamTexture, nullptr);
    ASSERT_NE(pipe.downSeamTexture, nullptr);
    EXPECT_NE(pipe.upSeamTexture, pipe.downSeamTexture);
    // Two lens widths side by side: 2 x 3840 = 7680; the height is floor(0.076 x 3840) =
    // floor(291.84) = 291.
    EXPECT_EQ(pipe.upSeamTexture->width(), 7680u);
    EXPECT_EQ(pipe.upSeamTexture->height(), 291u);
    EXPECT_EQ(pipe.upSeamTexture->pixelFormat(), MTL::PixelFormatBGRA8Unorm);
    EXPECT_EQ(pipe.upSeamTexture->usage(), MTL::TextureUsageShaderRead | MTL::TextureUsageRenderTarget);
}

TEST_F(PipelineBaseTest, MaskOfInputWidthIsUsedAsLoadedOthersAreScaled) {
    writeMask("exact.png", 64, 64, 200);
    ctx.mask_name = "exact.png";
    // The file is 64 x 64, equal to the input width, so the loaded texture is kept as it is, which
    // the shader-read-only usage below shows.
    EXPECT_EQ(pipe.updateMask(), 0);
    ASSERT_NE(pipe.maskTexture, nullptr);
    EXPECT_EQ(pipe.maskPath, "exact.png");
    EXPECT_EQ(pipe.maskTexture->width(), 64u);
    EXPECT_EQ(pipe.maskTexture->usage(), MTL::TextureUsageShaderRead);  // the loader's texture itself

    writeMask("big.png", 160, 100, 90);
    ctx.mask_name = "big.png";
    // A 160 x 100 mask is rescaled to the 64 x 64 lens size; a uniform 90 stays 90 at any texel,
    // here (32, 32) at byte (32 x 64 + 32) x 4 = 8320.
    EXPECT_EQ(pipe.updateMask(), 0);
    ASSERT_NE(pipe.maskTexture, nullptr);
    EXPECT_EQ(pipe.maskTexture->width(), 64u);
    EXPECT_EQ(pipe.maskTexture->height(), 64u);
    const auto px = readTexture(pipe.maskTexture);  // RGBA8, 4 bytes a texel like BGRA
    EXPECT_EQ(px[(32 * 64 + 32) * 4], 90);

    // A missing file: failure, the name is noted, the previous mask stays.
    const MTL::TexturePtr previous = pipe.maskTexture;
    ctx.mask_name = "missing.png";
    // A failed load returns 1 but still records the requested name in maskPath.
    EXPECT_EQ(pipe.updateMask(), 1);
    EXPECT_EQ(pipe.maskPath, "missing.png");
    EXPECT_EQ(pipe.maskTexture, previous);

    // Without a context there is no name to load, and the call fails the same way.
    pipe.panoContext = nullptr;
    EXPECT_EQ(pipe.updateMask(), 1);
}

TEST_F(PipelineBaseTest, MeshesFromTheWrapperIntoTheSharedBuffers) {
    const eistest::ClipSetup clip;
    ctx.innate_meta = innateOf(clip);
    ctx.video_info = infoOf(clip);
    ctx.eis =
        EisWrapper::initWithDevice(ctx.mtl_device, ctx.mtl_cmd_queue, &ctx.innate_meta, &ctx.video_info, 0, 0, "");
    ASSERT_NE(ctx.eis, nullptr);
    // A 65 x 33 vertex grid with a (u, v) pair of 4-byte floats each: 65 x 33 x 8 = 17160 bytes
    // per lens.
    const size_t bytes = 65 * 33 * 8;
    EXPECT_EQ(pipe.meshByteSize(), bytes);

    std::vector<float> lens0(65 * 33 * 2), lens1(65 * 33 * 2);
    // The wrapper's own CPU meshes for the two lenses are the reference the shared buffers must
    // match byte for byte.
    ctx.eis->EisGetCpuMeshForPanoCamera00(lens0.data());
    ctx.eis->EisGetCpuMeshForPanoCamera01(lens1.data());
    pipe.fetchTexcoordBuffer();
    ASSERT_NE(pipe.texCoordBuffer0, nullptr);
    ASSERT_NE(pipe.texCoordBuffer1, nullptr);
    ASSERT_EQ(pipe.texCoordBuffer0->length(), bytes);
    EXPECT_EQ(0, std::memcmp(pipe.texCoordBuffer0->contents(), lens0.data(), bytes));
    EXPECT_EQ(0, std::memcmp(pipe.texCoordBuffer1->contents(), lens1.data(), bytes));
    EXPECT_NE(lens0, lens1);

    // The plain meshes are computed once per pipeline; the buffers are the same objects each frame.
    const MTL::BufferPtr buffer0 = pipe.texCoordBuffer0;
    // After this change the next fetch shows 42 in the same buffer, so the plain mesh is not asked
    // of the wrapper again.
    pipe.cameraMeshTexCoords0[0] = 42.0f;
    pipe.fetchTexcoordBuffer();
    EXPECT_EQ(pipe.texCoordBuffer0, buffer0);
    EXPECT_EQ(static_cast<const float*>(pipe.texCoordBuffer0->contents())[0], 42.0f);

    // Rolling-shutter meshes when intra-frame stabilization is on.
    pipe.intraFrameStabilize = 1;
    pipe.fetchTexcoordBuffer();
    ASSERT_EQ(pipe.rollingMeshTexCoords0.size(), 65u * 33u * 2u);
    EXPECT_EQ(0, std::memcmp(pipe.texCoordBuffer0->contents(), pipe.rollingMeshTexCoords0.data(), bytes));
    EXPECT_EQ(0, std::memcmp(pipe.texCoordBuffer1->contents(), pipe.rollingMeshTexCoords1.data(), bytes));
}

TEST_F(PipelineBaseTest, MeshesWithoutWrapperAreZerosOfTheGridSize) {
    // No wrapper is set on this context, so the mesh takes its size from the grid: 240 x 120 x 2
    // floats x 4 bytes = 230400 bytes, all zero.
    ctx.innate_meta.wGridForPano = 240;
    ctx.innate_meta.hGridForPano = 120;
    pipe.fetchTexcoordBuffer();
    ASSERT_NE(pipe.texCoordBuffer0, nullptr);
    EXPECT_EQ(pipe.texCoordBuffer0->length(), 230400u);
    EXPECT_EQ(pipe.cameraMeshTexCoords1.size() * sizeof(float), 230400u);
    const auto* f = static_cast<const float*>(pipe.texCoordBuffer1->contents());
    for (size_t i = 0; i < 240 * 120 * 2; ++i) ASSERT_EQ(f[i], 0.0f);
}

TEST_F(PipelineBaseTest, CombineBuffersPacksChannels) {
    const std::vector<float> a{1, 2, 3, 4, 5, 6}, b{10, 20, 30, 40, 50, 60}, c{-1, -2, -3, -4, -5, -6};
    struct Case {
        std::vector<MTL::BufferPtr> buffers;
        MTL::PixelFormat format;
        int channels;
    };
    const Case cases[] = {
        {{floats(a)}, MTL::PixelFormatR32Float, 1},
        {{floats(a), floats(b)}, MTL::PixelFormatRG32Float, 2},
        {{floats(a), floats(b), floats(c)}, MTL::PixelFormatRGBA32Float, 4},
        {{floats(a), floats(b), floats(c), floats(a)}, MTL::PixelFormatRGBA32Float, 4},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.buffers.size());
        // A 3 x 2 texture holds the 6 floats of each buffer; one buffer gives R32Float, two give
        // RG32Float, and three or four give RGBA32Float, read back with 4 channels.
        const MTL::TexturePtr t = pipe.combineBuffers(k.buffers, 3, 2);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->pixelFormat(), k.format);
        EXPECT_EQ(t->width(), 3u);
        EXPECT_EQ(t->height(), 2u);
        const auto v = texels(t, k.channels);
        for (size_t e = 0; e < 6; ++e) {
            EXPECT_EQ(v[e * k.channels], a[e]);
            if (k.buffers.size() >= 2) {
                EXPECT_EQ(v[e * k.channels + 1], b[e]);
            }
            if (k.buffers.size() >= 3) {
                EXPECT_EQ(v[e * k.channels + 2], c[e]);
            }
        }
    }
    // Both no buffers and five buffers give no texture.
    EXPECT_EQ(pipe.combineBuffers({}, 3, 2), nullptr);
    EXPECT_EQ(pipe.combineBuffers({floats(a), floats(a), floats(a), floats(a), floats(a)}, 3, 2), nullptr);

    // A missing buffer (or one too short for the texture) packs as zeros.
    const auto v = texels(pipe.combineBuffers({floats(a), nullptr, floats({1.0f})}, 3, 2), 4);
    for (size_t e = 0; e < 6; ++e) {
        EXPECT_EQ(v[e * 4], a[e]);
        EXPECT_EQ(v[e * 4 + 1], 0.0f);
        EXPECT_EQ(v[e * 4 + 2], 0.0f);
    }
}

TEST_F(PipelineBaseTest, CompensationDataFromTheLastCompensatedStitch) {
    // Without a stitcher there is nothing to pack, and the result is empty.
    EXPECT_FALSE(pipe.getCpstBuffers().has_value());  // no stitcher

    pipe.stitcher = Seamwright::initWithPanoContext(&ctx);
    ASSERT_NE(pipe.stitcher, nullptr);
    MTL::TexturePtr up, down;
    pipe.stitcher->initUpSeamTexture(&up, &down, &ctx);
    fillTexture(up, 60, 80, 100);
    fillTexture(down, 90, 110, 130);
    // The strip from this stitch sets the width W that most packed textures take.
    pipe.seamTextureBuffer = pipe.stitcher->dynamicStitchSeamUp(up, down, true);
    ASSERT_NE(pipe.seamTextureBuffer, nullptr);
    // The library's factor dictionary after the same stitch, to compare against what the pipeline
    // packed.
    const CpstFactorsDictionary d = pipe.stitcher->getCpstBuffers();

    const std::optional<PanoCpstList> list = pipe.getCpstBuffers();
    ASSERT_TRUE(list.has_value());
    // Nine entries: textures at 0 to 6, then the two integer widths ext_alpha_h and
    // edge_ext_alpha_h at 7 and 8.
    ASSERT_EQ(list->size(), 9u);
    const uint64_t W = pipe.seamTextureBuffer->width();
    const int a = std::get<int>(d.at("ext_alpha_h"));
    const int e = std::get<int>(d.at("edge_ext_alpha_h"));
    EXPECT_EQ(std::get<int64_t>((*list)[7]), a);
    EXPECT_EQ(std::get<int64_t>((*list)[8]), e);
    // Entries 2 and 6 take the two integer widths as their widths; the rest take the strip width.
    const uint64_t widths[7] = {W, W, uint64_t(a), W, W, W, uint64_t(e)};
    for (int i = 0; i < 7; ++i) {
        const auto* t = std::get_if<MTL::TexturePtr>(&(*list)[i]);
        ASSERT_NE(t, nullptr) << i;
        // An entry whose expected width is zero may hold no texture, so only its type is checked.
        if (widths[i] == 0) continue;
        ASSERT_NE(*t, nullptr) << i;
        EXPECT_EQ((*t)->width(), widths[i]) << i;
        EXPECT_EQ((*t)->height(), 1u) << i;
    }
    // Colour lens 00: channels Y, Cr, Cb of the library's factor buffers.
    const auto colour00 = texels(std::get<MTL::TexturePtr>((*list)[0]), 4);
    const char* keys[3] = {"y00", "cr00", "cb00"};
    for (int ch = 0; ch < 3; ++ch) {
        const auto& buffer = std::get<MTL::BufferPtr>(d.at(keys[ch]));
        ASSERT_NE(buffer, nullptr);
        const auto* f = static_cast<const float*>(buffer->contents());
        // Samples every W/7-th texel of channel ch against the same index of the library's float
        // buffer.
        for (uint64_t x = 0; x < W; x += W / 7) EXPECT_EQ(colour00[x * 4 + ch], f[x]) << keys[ch] << " " << x;
    }
}
