// Rectangle passes: what each render method binds where. The passes run on a shader library of
// the tests' own (shaders/rect_binding_shaders.cpp) whose functions write back the contents of
// their binding slots; the expected slots are the passes' binding contract, written out here by
// hand. Covered: the attachment order of the two seam-strip roads and the methods no pipeline
// draws with (their pictures are checked nowhere else).
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <vector>

#include "metal/Metal.h"
#include "render/PanoPass.h"
#include "render/PanoUtil.h"

namespace {

using Bytes = std::array<int, 4>;  // r, g, b, a of one texel
constexpr int E = 255;             // an empty slot
constexpr int kInputHeight = 3;    // every input texture is 3 x 3

// Input textures: each one's red byte names it.
enum : uint8_t { kIn0 = 11, kIn1 = 22, kMask0 = 33, kMask1 = 44, kRolling0 = 55, kRolling1 = 66, kSeam = 77 };

struct RectBindings : ::testing::Test {
    MTL::DevicePtr device = MTLCreateSystemDefaultDevice();
    MTL::CommandQueuePtr queue = device->newCommandQueue();
    PanoContext ctx;

    void SetUp() override {
        ctx.mtl_device = device;
        ctx.mtl_cmd_queue = queue;
        ctx.mtl_pixel_format = MTL::PixelFormatBGRA8Unorm;
        ctx.metal_lib_path = RECT_BINDING_TEST_LIBRARY;
        ctx.input_width = 8;
        ctx.seam_ratio = 0.5f;  // seam band ratio 1.0: a 16 x 8 seam viewport
        ctx.innate_meta.wGridForPano = 4;
        ctx.innate_meta.hGridForPano = 3;
    }

    MTL::TexturePtr target() { return PanoUtil::creatTextureWithDevice(device, 16, 8, MTL::PixelFormatBGRA8Unorm); }

    MTL::TexturePtr input(uint8_t red) {
        std::vector<uint8_t> px(kInputHeight * kInputHeight * 4);
        for (size_t i = 0; i < px.size(); i += 4) px[i + 2] = red;
        MTL::TexturePtr t =
            PanoUtil::creatTextureWithDevice(device, kInputHeight, kInputHeight, MTL::PixelFormatBGRA8Unorm);
        t->replaceRegion(MTLRegionMake2D(0, 0, kInputHeight, kInputHeight), 0, px.data(), kInputHeight * 4);
        return t;
    }

    MTL::BufferPtr floats(float first) {
        const float v[2] = {first, 0.0f};
        return device->newBufferWithBytes(v, sizeof v, MTL::ResourceStorageModeShared);
    }

    // A pass of the label's shader pair: per-lens textures (mode 1) or one texture (mode 0); the
    // texture-coordinate slots hold buffers whose first floats read back as 10 and 20.
    template <class Init>
    std::shared_ptr<PanoRectPass> pass(Init init, int textureMode) {
        ctx.fisheye_texture_mode = textureMode;
        std::shared_ptr<PanoRectPass> p = init(&ctx);
        EXPECT_TRUE(p->pipelineState);
        p->texCoords00 = floats(0.1f);
        p->texCoords01 = floats(0.2f);
        p->intraFrameStabilize = 1;
        return p;
    }

    static Bytes centre(const MTL::TexturePtr& t) {
        uint8_t p[4];
        t->getBytes(p, 4, MTLRegionMake2D(8, 4, 1, 1), 0);
        return {p[2], p[1], p[0], p[3]};
    }
};

// Seam strips, per-lens shaders report textures 0-3 into attachment 0 and textures 4-5, the
// int at F1 and the padding height into attachment 1; the one-texture shaders report vertex
// slots 1-3 (100 x first float; slot 3 is the band ratio 1.0).
TEST_F(RectBindings, SeamStripRoads) {
    const auto seamPass = [](PanoContext* c) { return PanoRectPass::initEisCpuMaskWithPanoContext(c); };
    const MTL::TexturePtr in0 = input(kIn0), in1 = input(kIn1), m0 = input(kMask0), m1 = input(kMask1),
                          r0 = input(kRolling0), r1 = input(kRolling1), mask = input(kSeam);
    const MTL::BufferPtr coords0 = floats(0.3f), coords1 = floats(0.4f);
    struct Case {
        const char* method;
        int textureMode;
        std::function<void(PanoRectPass&, const MTL::TexturePtr&, const MTL::TexturePtr&)> draw;
        Bytes up, down;
    };
    const std::vector<Case> cases = {
        {"stabilized seams, lower strip first",
         1,
         [&](PanoRectPass& p, auto& up, auto& down) {
             p.renderEisCpuMaskToUpSeamTexture(up, down, in0, in1, mask, coords0, coords1);
         },
         {E, E, 1, kInputHeight},
         {kIn0, kIn1, kSeam, E}},
        {"stabilized seams, lens coordinates",
         0,
         [&](PanoRectPass& p, auto& up, auto& down) {
             p.renderEisCpuMaskToUpSeamTexture(up, down, in0, in1, mask, coords0, coords1);
         },
         {30, 40, 100, 0},
         {30, 40, 100, 0}},
        {"masks and rolling-shutter inputs",
         1,
         [&](PanoRectPass& p, auto& up, auto& down) {
             p.renderEisMaskToUpSeamTexture(up, down, in0, in1, m0, m1, r0, r1);
         },
         {kIn0, kIn1, kMask0, kMask1},
         {kRolling0, kRolling1, 1, kInputHeight}},
        {"masks and rolling-shutter inputs, the pass's coordinates",
         0,
         [&](PanoRectPass& p, auto& up, auto& down) {
             p.renderEisMaskToUpSeamTexture(up, down, in0, in1, m0, m1, r0, r1);
         },
         {10, 20, 100, 0},
         {10, 20, 100, 0}},
        {"rolling-shutter inputs in the mask slots",
         1,
         [&](PanoRectPass& p, auto& up, auto& down) { p.renderEisSeamToUpSeamTexture(up, down, in0, in1, r0, r1); },
         {kIn0, kIn1, kRolling0, kRolling1},
         {E, E, 1, kInputHeight}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        std::shared_ptr<PanoRectPass> p = pass(seamPass, c.textureMode);
        const MTL::TexturePtr up = target(), down = target();
        c.draw(*p, up, down);
        EXPECT_EQ(centre(up), c.up);
        EXPECT_EQ(centre(down), c.down);
    }
}

// The stabilized cylinder that no pipeline draws: textures 0-4 (inputs, seam, rolling-shutter
// inputs), padding at F0, the band ratio at F1 and the int at F2.
TEST_F(RectBindings, CylinderWithRollingShutterInputs) {
    const auto cylinderPass = [](PanoContext* c) { return PanoRectPass::initEisCpuCylinderWithPanoContext(c); };
    const MTL::TexturePtr in0 = input(kIn0), in1 = input(kIn1), seam = input(kSeam), r0 = input(kRolling0),
                          r1 = input(kRolling1);
    const _MKMatrix3 identity{{1, 0, 0, 0, 1, 0, 0, 0, 1}};
    const Bytes expected[2] = {{kRolling1, kInputHeight, 100, 1}, {kIn0, kIn1, kSeam, kRolling0}};
    for (int mode : {0, 1}) {
        SCOPED_TRACE(mode);
        std::shared_ptr<PanoRectPass> p = pass(cylinderPass, mode);
        const MTL::TexturePtr out = target();
        p->renderEisCylinderTo(out, seam, in0, in1, r0, r1, identity);
        EXPECT_EQ(centre(out), expected[mode]);
    }
}

}  // namespace
