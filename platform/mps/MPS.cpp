// MPS stand-in: filter objects that record their work into command buffers (see MPS.h).
//
// encodeToCommandBuffer checks the textures, captures the filter's parameters in a closure and
// hands it to the command buffer as a CPU command; at commit the closure reads both textures'
// memory through ImageRefs and runs the kernel.
#include "mps/MPS.h"

#include "mps/ImageKernels.h"

#include <cstdio>
#include <vector>

using mps_kernels::EdgeMode;
using mps_kernels::ImageRef;

namespace {

// Builds a view of the texture's memory as it stands when called; the closure calls it at commit,
// so the kernel sees the texture's format, size and base address at run time.
ImageRef refOf(const MTL::Texture& t) {
    ImageRef r;
    r.pixelFormat = t.pixelFormat();
    r.width = int(t.width());
    r.height = int(t.height());
    r.bytes = t.baseAddress();
    r.bytesPerRow = t.bytesPerRow();
    return r;
}

// Any edge mode other than MPSImageEdgeModeClamp becomes EdgeMode::Zero.
EdgeMode edgeOf(MPSImageEdgeMode m) { return m == MPSImageEdgeModeClamp ? EdgeMode::Clamp : EdgeMode::Zero; }

// Setting the low bit rounds an even size up to the next odd one and leaves odd sizes alone: 4
// gives 5, 7 stays 7. Zero gives 1.
MTL::UInteger oddSize(MTL::UInteger n) { return n == 0 ? 1 : (n | 1); }

}  // namespace

MPSUnaryImageKernel::MPSUnaryImageKernel(MTL::DevicePtr device) : device_(std::move(device)) {}

void MPSUnaryImageKernel::encodeToCommandBuffer(const MTL::CommandBufferPtr& commandBuffer,
                                                const MTL::TexturePtr& sourceTexture,
                                                const MTL::TexturePtr& destinationTexture) const {
    // A null command buffer returns quietly; the missing-texture and format cases below print a
    // message.
    if (!commandBuffer) return;
    if (!sourceTexture || !destinationTexture) {
        std::fprintf(stderr, "%s: encode without a %s texture; nothing encoded\n", filterName(),
                     sourceTexture ? "destination" : "source");
        return;
    }
    if (!mps_kernels::supportedFormat(sourceTexture->pixelFormat()) ||
        !mps_kernels::supportedFormat(destinationTexture->pixelFormat())) {
        std::fprintf(stderr, "%s: unsupported pixel format (%llu -> %llu); nothing encoded\n", filterName(),
                     (unsigned long long)sourceTexture->pixelFormat(),
                     (unsigned long long)destinationTexture->pixelFormat());
        return;
    }
    // The parameters are taken here, at encode time, so a later setEdgeMode or setBias does not
    // change filters already recorded.
    Work work = makeWork();
    commandBuffer->addCPUCommand([work = std::move(work), src = sourceTexture, dst = destinationTexture] {
        ImageRef s = refOf(*src), d = refOf(*dst);
        std::vector<uint8_t> copy;
        // Only base addresses are compared. The copy runs from the first byte to the end of the
        // last texel, without the padding after the last row. For example, a 4x3 four-byte format
        // with bytesPerRow 32 gives 32*2 + 4*4 = 80 bytes.
        if (s.bytes == d.bytes) {
            // Filtering a texture onto itself: read from a copy of it.
            copy.assign(s.bytes, s.bytes + s.bytesPerRow * size_t(s.height - 1) +
                                     s.width * mps_kernels::bytesPerTexel(s.pixelFormat));
            // s keeps the texture's bytesPerRow, so rows are found in the copy at the same offsets
            // as in the texture.
            s.bytes = copy.data();
        }
        work(s, d);
    });
}

// ---------------------------------------------------------------------------------------------

MPSImageGaussianBlur::MPSImageGaussianBlur(MTL::DevicePtr device, float sigma)
    : MPSUnaryImageKernel(std::move(device)),
      sigma_(sigma),
      weights_(sigma > 0.0f ? mps_kernels::gaussianWeights(sigma) : std::vector<float>{1.0f}) {}

// The same weights serve both passes. They are computed once in the constructor, and a sigma of 0
// or less gives the single weight 1, which copies the source.
MPSUnaryImageKernel::Work MPSImageGaussianBlur::makeWork() const {
    return [w = weights_, edge = edgeOf(edgeMode())](const ImageRef& src, const ImageRef& dst) {
        mps_kernels::separableFilter(src, dst, w, w, edge);
    };
}

MPSImageBilinearScale::MPSImageBilinearScale(MTL::DevicePtr device) : MPSUnaryImageKernel(std::move(device)) {}

MPSUnaryImageKernel::Work MPSImageBilinearScale::makeWork() const {
    return [](const ImageRef& src, const ImageRef& dst) { mps_kernels::bilinearScale(src, dst); };
}

MPSImageBox::MPSImageBox(MTL::DevicePtr device, MTL::UInteger kernelWidth, MTL::UInteger kernelHeight)
    : MPSUnaryImageKernel(std::move(device)),
      kernelWidth_(oddSize(kernelWidth)),
      kernelHeight_(oddSize(kernelHeight)) {}

MPSUnaryImageKernel::Work MPSImageBox::makeWork() const {
    // Each tap is 1/size, so a 3x3 box weights every texel by 1/3 in each pass, 1/9 in all. Under
    // edge mode zero, texels outside the source still take their share of the weight.
    std::vector<float> kx(kernelWidth_, 1.0f / float(kernelWidth_)), ky(kernelHeight_, 1.0f / float(kernelHeight_));
    return [kx = std::move(kx), ky = std::move(ky), edge = edgeOf(edgeMode())](
               const ImageRef& src, const ImageRef& dst) { mps_kernels::separableFilter(src, dst, kx, ky, edge); };
}

MPSImageConvolution::MPSImageConvolution(MTL::DevicePtr device, MTL::UInteger kernelWidth, MTL::UInteger kernelHeight,
                                         const float* kernelWeights)
    : MPSUnaryImageKernel(std::move(device)), kernelWidth_(kernelWidth), kernelHeight_(kernelHeight) {
    // Unlike the box, an even size is not rounded up here. A zero size also fails this test (0 % 2
    // == 0) and falls back to 1x1.
    if (kernelWidth_ % 2 == 0 || kernelHeight_ % 2 == 0 || !kernelWeights) {
        // Not a centred kernel: keep a unit kernel so that an encode copies rather than reads
        // past the weights.
        std::fprintf(stderr, "MPSImageConvolution: kernel %llux%llu must be odd-sized with weights; using 1x1\n",
                     (unsigned long long)kernelWidth, (unsigned long long)kernelHeight);
        kernelWidth_ = kernelHeight_ = 1;
        weights_ = {1.0f};
        return;
    }
    // Reads kernelWidth * kernelHeight floats from the caller, row by row, so kernelWeights must
    // point to at least that many.
    weights_.assign(kernelWeights, kernelWeights + kernelWidth_ * kernelHeight_);
}

MPSUnaryImageKernel::Work MPSImageConvolution::makeWork() const {
    // The bias is captured with the weights, so setBias after encoding affects only later encodes.
    return [w = weights_, kw = int(kernelWidth_), kh = int(kernelHeight_), bias = bias_, edge = edgeOf(edgeMode())](
               const ImageRef& src, const ImageRef& dst) { mps_kernels::convolve(src, dst, kw, kh, w, bias, edge); };
}

MPSImageReduceColumnSum::MPSImageReduceColumnSum(MTL::DevicePtr device) : MPSUnaryImageKernel(std::move(device)) {}

MPSUnaryImageKernel::Work MPSImageReduceColumnSum::makeWork() const {
    // This filter has no parameters and does not use the edge mode.
    return [](const ImageRef& src, const ImageRef& dst) { mps_kernels::columnSum(src, dst); };
}
