// Helpers of the stitching tests (see stitch_test_support.h).
#include "stitch_test_support.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "config/StitcherSharedContext.h"

namespace stitch_test {

// The queue is made from device, which works because device is declared before queue in the struct
// and so is initialised first.
Gpu::Gpu() : device(MTLCreateSystemDefaultDevice()), queue(device->newCommandQueue()) {}

void UseBuiltFramework() { stitching_modules::SetSeamwrightBundlePathOverride(SEAMWRIGHT_FRAMEWORK_DIR); }

MTL::TexturePtr MakeTexture(const MTL::DevicePtr& dev, MTL::PixelFormat f, uint32_t w, uint32_t h, const void* bytes) {
    MTL::TextureDescriptor d = MTL::TextureDescriptor::texture2DDescriptor(f, w, h, false);
    d.setUsage(MTL::TextureUsageShaderRead | MTL::TextureUsageShaderWrite | MTL::TextureUsageRenderTarget);
    MTL::TexturePtr t = dev->newTextureWithDescriptor(d);
    // Without bytes the texture is returned unfilled; with bytes the source must hold w x h texels
    // packed row after row, since the row stride passed is w times the texel size.
    if (t && bytes) t->replaceRegion(MTL::Region::Make2D(0, 0, w, h), 0, bytes, w * MTL::bytesPerPixel(f));
    return t;
}

std::vector<uint8_t> ReadBytes(const MTL::TexturePtr& t) {
    const size_t bpp = MTL::bytesPerPixel(t->pixelFormat());
    // The copy has no row padding: for a 4 x 2 BGRA8 texture it is 4 x 2 x 4 = 32 bytes.
    std::vector<uint8_t> out(t->width() * t->height() * bpp);
    t->getBytes(out.data(), t->width() * bpp, MTL::Region::Make2D(0, 0, t->width(), t->height()), 0);
    return out;
}

std::vector<float> ReadFloats(const MTL::TexturePtr& t) {
    std::vector<uint8_t> b = ReadBytes(t);
    // Every four bytes become one float in memory order, so this suits 32-bit float channel
    // formats.
    std::vector<float> f(b.size() / 4);
    std::memcpy(f.data(), b.data(), b.size());
    return f;
}

double Picture(double u, double v) {
    return 128.0 + 55.0 * std::sin(0.31 * u + 0.23 * v) + 40.0 * std::cos(0.37 * v - 0.17 * u + 0.4) +
           20.0 * std::sin(0.29 * v + 0.43 * u + 1.0);
}

std::vector<uint8_t> StripBytes(uint32_t w, uint32_t h, const std::function<double(double, double)>& grey,
                                const std::function<uint8_t(uint32_t, uint32_t)>& alpha) {
    std::vector<uint8_t> out(static_cast<size_t>(w) * h * 4);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            // Each texel samples grey at its centre, and out-of-range values are clamped before
            // rounding (300 gives 255, -4 gives 0).
            const double g = std::clamp(grey(x + 0.5, y + 0.5), 0.0, 255.0);
            const uint8_t v = static_cast<uint8_t>(std::lround(g));
            uint8_t* p = &out[(static_cast<size_t>(y) * w + x) * 4];
            p[0] = p[1] = p[2] = v;
            p[3] = alpha ? alpha(x, y) : 255;
        }
    return out;
}

double MeanAbsDiff(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, uint32_t w, uint32_t y0, uint32_t y1) {
    double s = 0;
    size_t n = 0;
    for (uint32_t y = y0; y < y1; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            const size_t i = (static_cast<size_t>(y) * w + x) * 4;
            // A texel is skipped wholly if either image's alpha is below 128.
            if (a[i + 3] < 128 || b[i + 3] < 128) continue;
            for (int c = 0; c < 3; ++c) s += std::abs(int(a[i + c]) - int(b[i + c]));
            // n counts channels, so the result is a per-channel mean; with no texels counted,
            // including y0 >= y1, it is 0.
            n += 3;
        }
    return n ? s / n : 0.0;
}

}  // namespace stitch_test
