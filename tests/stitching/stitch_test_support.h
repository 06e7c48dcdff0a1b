// Shared helpers of the stitching tests: the GPU stand-in's device and queue, textures from and
// to CPU memory, and seam strips cut from one analytic picture.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "metal/Metal.h"

namespace stitch_test {

struct Gpu {
    MTL::DevicePtr device;
    MTL::CommandQueuePtr queue;
    Gpu();
};

// Points the library at the built framework's shader library (call before making a Stitcher).
void UseBuiltFramework();

MTL::TexturePtr MakeTexture(const MTL::DevicePtr& dev, MTL::PixelFormat f, uint32_t w, uint32_t h,
                            const void* bytes = nullptr);
std::vector<uint8_t> ReadBytes(const MTL::TexturePtr& t);  // rows packed
std::vector<float> ReadFloats(const MTL::TexturePtr& t);   // rows packed, all channels

// A smooth grey picture with structure in both directions, given in flow pixels.
double Picture(double u, double v);

// A BGRA8 seam strip of w x h: texel (x, y) shows grey(x, y) (0..255, rounded) with alpha(x, y).
std::vector<uint8_t> StripBytes(uint32_t w, uint32_t h, const std::function<double(double, double)>& grey,
                                const std::function<uint8_t(uint32_t, uint32_t)>& alpha = nullptr);

// Mean absolute difference of the colour channels of two BGRA8 byte images (texels with both
// alphas >= 128, and rows in [y0, y1)).
double MeanAbsDiff(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, uint32_t w, uint32_t y0, uint32_t y1);

}  // namespace stitch_test
