// Shared helpers of the upper render layer's tests: a render context on the machine's GPU
// stand-in with small sizes, and the stabilization calibration the library accepts.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "eis_records_test_support.h"
#include "metal/Metal.h"
#include "render/PanoContext.h"

namespace rptest {

inline std::string bundleDir() { return std::string(PANO_BUILD_DIR) + "/PanoramaImporter.bundle"; }
inline std::string panoMetalLibPath() { return bundleDir() + "/Contents/Resources/MetalLib/pano.metalLib"; }

using eistest::infoOf;
using eistest::innateOf;

// A context as the worker fills it, with small sizes: lens frames of inputWidth pixels, an output
// of outW x outH, no remap grid (mesh 0 x 0) unless a test sets one.
inline void fillContext(PanoContext& ctx, double inputWidth = 128, double outW = 64, double outH = 32) {
    ctx.mesh_width = 0;
    ctx.mesh_height = 0;
    ctx.fisheye_width = static_cast<int32_t>(inputWidth);
    ctx.fisheye_height = static_cast<int32_t>(inputWidth);
    ctx.downsample_step = 16;
    ctx.longitude_offset = 0;
    ctx.fisheye_texture_mode = 1;
    ctx.input_width = inputWidth;
    ctx.input_height = inputWidth;
    ctx.view_rect[0] = 0;
    ctx.view_rect[1] = 0;
    ctx.view_rect[2] = outW;
    ctx.view_rect[3] = outH;
    ctx.mtl_device = MTLCreateSystemDefaultDevice();
    ctx.mtl_cmd_queue = ctx.mtl_device->newCommandQueue();
    ctx.mtl_pixel_format = MTL::PixelFormatBGRA8Unorm;
    ctx.metal_lib_path = panoMetalLibPath();
    ctx.resource_path = "/nonexistent-resources";
    ctx.mask_name = "mask.png";
    ctx.in_out_type = PanoPipelineTypeCylinderCSV;
    ctx.innate_meta_usable = false;
    ctx.innate_ready = false;
    ctx.static_innate = 0;
    ctx.lens_type = DARAREZEVARURADEVOV::LensTypeNone;
    ctx.stitcher_type = PanoStitcherTypeOpticalFlow;
    ctx.meta_collector = nullptr;
    ctx.dbpm = 0;
    ctx.rolling_shutter_serial = true;
    ctx.seam_ratio = 0.038f;
}

inline MTL::TexturePtr bgraTexture(const PanoContext& ctx, uint64_t w, uint64_t h) {
    MTL::TextureDescriptor d = MTL::TextureDescriptor::texture2DDescriptor(MTL::PixelFormatBGRA8Unorm, w, h, false);
    d.setUsage(MTL::TextureUsageShaderRead | MTL::TextureUsageShaderWrite | MTL::TextureUsageRenderTarget);
    return ctx.mtl_device->newTextureWithDescriptor(d);
}

inline void fillTexture(const MTL::TexturePtr& t, uint8_t b, uint8_t g, uint8_t r, uint8_t a = 255) {
    std::vector<uint8_t> px(t->width() * t->height() * 4);
    for (size_t i = 0; i < px.size(); i += 4) {
        px[i] = b;
        px[i + 1] = g;
        px[i + 2] = r;
        px[i + 3] = a;
    }
    t->replaceRegion(MTL::Region::Make2D(0, 0, t->width(), t->height()), 0, px.data(), t->width() * 4);
}

inline std::vector<uint8_t> readTexture(const MTL::TexturePtr& t) {
    std::vector<uint8_t> px(t->width() * t->height() * 4);
    t->getBytes(px.data(), t->width() * 4, MTL::Region::Make2D(0, 0, t->width(), t->height()), 0);
    return px;
}

inline uint32_t floatBits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

}  // namespace rptest
