// Image filters of the GPU stand-in, in the shape of Metal Performance Shaders: Gaussian blur,
// bilinear scale, box mean, convolution with given weights and column-sum reduction.
//
// How it works:
//  1. A filter object holds its parameters (sigma, kernel size, weights, edge mode) and is made
//     once; encodeToCommandBuffer(commandBuffer, source, destination) records the filter into the
//     command buffer with the parameters as they are at that moment. Nothing runs before commit:
//     the filter then runs at its place among the buffer's other commands.
//  2. The work is done on the textures' memory by the kernels of ImageKernels.h: in float, in row
//     bands over all cores, separable filters as two one-dimensional passes. Every texture format
//     of the device is accepted; unorm results are rounded to the nearest level.
//  3. Each output texel (x, y) of the destination reads the source around (x, y) (no offset, no
//     clip rectangle); texels outside the source read as 0 (MPSImageEdgeModeZero, the default) or
//     as the nearest edge texel (MPSImageEdgeModeClamp).
// A filter encoded with a missing texture or a texture format the device does not know encodes
// nothing and says so on standard error.
#pragma once

#include "metal/Metal.h"

#include <functional>
#include <memory>
#include <vector>

namespace mps_kernels {
struct ImageRef;
}

enum MPSImageEdgeMode : MTL::UInteger {
    MPSImageEdgeModeZero = 0,
    MPSImageEdgeModeClamp = 1,
};

// Base of the filters: one source texture, one destination texture.
class MPSUnaryImageKernel {
public:
    explicit MPSUnaryImageKernel(MTL::DevicePtr device);
    virtual ~MPSUnaryImageKernel() = default;
    MPSUnaryImageKernel(const MPSUnaryImageKernel&) = delete;
    MPSUnaryImageKernel& operator=(const MPSUnaryImageKernel&) = delete;

    MTL::DevicePtr device() const { return device_; }
    MPSImageEdgeMode edgeMode() const { return edgeMode_; }
    void setEdgeMode(MPSImageEdgeMode mode) { edgeMode_ = mode; }

    // Records the filter from sourceTexture into destinationTexture (the same texture works too:
    // the filter then reads a copy of it).
    void encodeToCommandBuffer(const MTL::CommandBufferPtr& commandBuffer, const MTL::TexturePtr& sourceTexture,
                               const MTL::TexturePtr& destinationTexture) const;

protected:
    // The work of one encoded filter on the two textures' memory, with the parameters captured
    // at encode time.
    using Work = std::function<void(const mps_kernels::ImageRef& src, const mps_kernels::ImageRef& dst)>;
    virtual Work makeWork() const = 0;
    virtual const char* filterName() const = 0;

private:
    MTL::DevicePtr device_;
    MPSImageEdgeMode edgeMode_ = MPSImageEdgeModeZero;
};

// Gaussian blur of standard deviation sigma (texels); the kernel reaches ceil(3 sigma) texels
// each way and its weights add up to 1.
class MPSImageGaussianBlur : public MPSUnaryImageKernel {
public:
    MPSImageGaussianBlur(MTL::DevicePtr device, float sigma);
    float sigma() const { return sigma_; }

private:
    Work makeWork() const override;
    const char* filterName() const override { return "MPSImageGaussianBlur"; }
    float sigma_;
    std::vector<float> weights_;
};

// Bilinear resampling of the whole source onto the whole destination (texel centres aligned:
// destination x maps to (x + 0.5) sw / dw - 0.5), edges clamped.
class MPSImageBilinearScale : public MPSUnaryImageKernel {
public:
    explicit MPSImageBilinearScale(MTL::DevicePtr device);

private:
    Work makeWork() const override;
    const char* filterName() const override { return "MPSImageBilinearScale"; }
};

// Mean over a kernelWidth x kernelHeight box centred on the texel (odd sizes; an even size is
// taken as the next odd one). With edge mode zero, texels outside count as 0 in the mean.
class MPSImageBox : public MPSUnaryImageKernel {
public:
    MPSImageBox(MTL::DevicePtr device, MTL::UInteger kernelWidth, MTL::UInteger kernelHeight);
    MTL::UInteger kernelWidth() const { return kernelWidth_; }
    MTL::UInteger kernelHeight() const { return kernelHeight_; }

private:
    Work makeWork() const override;
    const char* filterName() const override { return "MPSImageBox"; }
    MTL::UInteger kernelWidth_, kernelHeight_;
};

// Convolution with the given kernelWidth x kernelHeight weights (row by row, odd sizes), centred
// on the texel: dst(x, y) = bias + sum_j sum_i w[j * kernelWidth + i] src(x + i - kw/2, y + j - kh/2).
class MPSImageConvolution : public MPSUnaryImageKernel {
public:
    MPSImageConvolution(MTL::DevicePtr device, MTL::UInteger kernelWidth, MTL::UInteger kernelHeight,
                        const float* kernelWeights);
    MTL::UInteger kernelWidth() const { return kernelWidth_; }
    MTL::UInteger kernelHeight() const { return kernelHeight_; }
    float bias() const { return bias_; }
    void setBias(float bias) { bias_ = bias; }
    const std::vector<float>& weights() const { return weights_; }

private:
    Work makeWork() const override;
    const char* filterName() const override { return "MPSImageConvolution"; }
    MTL::UInteger kernelWidth_, kernelHeight_;
    std::vector<float> weights_;
    float bias_ = 0.0f;
};

// Column sums: texel (x, 0) of the destination receives the sum of column x of the source, channel
// by channel (float sums, stored in the destination's format); columns past either width and rows
// below 0 of the destination are left alone.
class MPSImageReduceColumnSum : public MPSUnaryImageKernel {
public:
    explicit MPSImageReduceColumnSum(MTL::DevicePtr device);

private:
    Work makeWork() const override;
    const char* filterName() const override { return "MPSImageReduceColumnSum"; }
};
