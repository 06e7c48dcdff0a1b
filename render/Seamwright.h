// Seamwright: the render side's client of the seam-stitching library.
//
// Each stitching pipeline makes one wrapper when it is set up. The wrapper
//   1. derives the seam strip size from the render context: seam_w = (int)(2 x input_width) and
//      seam_h = floor(2 x seam_ratio x input_width), seam_ratio taken in single precision and the
//      product formed in double precision (7680 x 291 for 3840-pixel lens frames);
//   2. fills the library's set-up record from the context (device, queue, pixel format, that seam
//      size, no mask files) and creates one Stitcher, which it owns;
//   3. forwards the pipeline's stitch requests (up strip as seam0, down strip as seam1), makes new
//      seam-strip textures of the right size, and hands out the library's compensation factors.
// The blended strip a stitch returns belongs to the library and is overwritten by its next stitch.
// Everything runs on the thread that renders the clip's frames; the library serves one thread.
#pragma once

#include <cstdint>
#include <memory>

#include "metal/Metal.h"
#include "stitching/SeamStitcher.h"

struct PanoContext;

class Seamwright {
public:
    // The wrapper with its Stitcher for this context (which must outlive the wrapper); null when
    // the context is missing.
    static std::shared_ptr<Seamwright> initWithPanoContext(PanoContext* panoContext);
    ~Seamwright() = default;
    Seamwright(const Seamwright&) = delete;
    Seamwright& operator=(const Seamwright&) = delete;

    // Seam strip size of a context (see the top of this file).
    static int32_t seamWidthForContext(const PanoContext& ctx);
    static int32_t seamHeightForContext(const PanoContext& ctx);

    MTL::TexturePtr dynamicStitchSeamUp(const MTL::TexturePtr& up, const MTL::TexturePtr& down);
    MTL::TexturePtr dynamicStitchSeamUp(const MTL::TexturePtr& up, const MTL::TexturePtr& down, bool isCompensate);
    MTL::TexturePtr novelStitchSeamUp(const MTL::TexturePtr& up, const MTL::TexturePtr& down);
    MTL::TexturePtr novelStitchSeamUp(const MTL::TexturePtr& up, const MTL::TexturePtr& down, bool isCompensate);
    MTL::TexturePtr simpleStitchSeamUp(const MTL::TexturePtr& up, const MTL::TexturePtr& down);
    MTL::TexturePtr simpleStitchSeamUp(const MTL::TexturePtr& up, const MTL::TexturePtr& down, bool isCompensate);
    // Both strips with equal weights, no compensation (the stitch method value 2 of the
    // stabilization pipelines).
    MTL::TexturePtr equalStitchSeamUp(const MTL::TexturePtr& up, const MTL::TexturePtr& down);

    // The library's compensation factors of its last compensated stitch, unchanged.
    CpstFactorsDictionary getCpstBuffers() const;
    // Channel 0 alpha, 1 Y, 2 Cr, 3 Cb factor buffer; null (with a log line) when unknown or absent.
    MTL::BufferPtr getCpstBufferForChannel(uint64_t channel) const;
    // Writes the seam overlap ratio 0.076 (2 x 0.038); false for a null pointer.
    bool getSeamOverlap(float* overlap) const;

    // Two new seam-strip textures (up, then down) of the wrapper's seam size in ctx's pixel format
    // on ctx's device, usage shader read, shader write and render target; the caller owns them.
    void initUpSeamTexture(MTL::TexturePtr* up, MTL::TexturePtr* down, PanoContext* ctx) const;
    // Two one-channel 8-bit strips of height floor(overlap x input_width), shader read and render
    // target.
    void initUpMaskSeamTexture(MTL::TexturePtr* up, MTL::TexturePtr* down, PanoContext* ctx) const;

    const std::shared_ptr<Stitcher>& stitcher() const { return _stitcher; }
    void setStitcher(std::shared_ptr<Stitcher> stitcher) { _stitcher = std::move(stitcher); }
    PanoContext* panoContext() const { return _panoContext; }
    int32_t seamWidth() const { return _seamW; }
    int32_t seamHeight() const { return _seamH; }

private:
    Seamwright() = default;

    std::shared_ptr<Stitcher> _stitcher;
    PanoContext* _panoContext = nullptr;
    int32_t _seamW = 0;
    int32_t _seamH = 0;
};
