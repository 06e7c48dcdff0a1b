// Seamwright: see the header.
#include "Seamwright.h"

#include <cmath>

#include "PanoContext.h"
#include "PanoUtil.h"
#include "log/log.h"

namespace {
// This value is fixed and is not read from the context. getSeamOverlap hands it out, and
// initUpMaskSeamTexture multiplies it by input_width, so a 3840-pixel frame gives mask strips
// floor(0.076 x 3840) = floor(291.84) = 291 rows high, whatever ctx.seam_ratio holds.
constexpr float kSeamOverlap = 0.076f;  // 2 x the seam ratio 0.038
}

// The double product is truncated toward zero by the cast, so an input_width of 3840 gives a strip
// 7680 wide.
int32_t Seamwright::seamWidthForContext(const PanoContext& ctx) { return static_cast<int32_t>(2.0 * ctx.input_width); }

int32_t Seamwright::seamHeightForContext(const PanoContext& ctx) {
    const float ratio = ctx.seam_ratio;
    // The float ratio is widened to double before the multiply, so its float rounding carries into
    // the product: a ratio of 0.038 and a width of 3840 give about 291.84, floored to 291.
    return static_cast<int32_t>(std::floor(2.0 * static_cast<double>(ratio) * ctx.input_width));
}

std::shared_ptr<Seamwright> Seamwright::initWithPanoContext(PanoContext* ctx) {
    // With no context there is nothing to size or create, so the caller gets null and no Stitcher
    // is made.
    if (!ctx) return nullptr;
    // Plain new is used rather than make_shared, because the constructor is private and
    // make_shared could not reach it.
    std::shared_ptr<Seamwright> w(new Seamwright());
    // The context is kept as a raw pointer; the wrapper neither owns nor frees it.
    w->_panoContext = ctx;

    // The bundle name only reaches the log; nothing below uses it.
    const std::string bundleName = PanoUtil::getMeshPathFromSerialNum(ctx);
    vlog(40, "[PLUGIN-IMPORT][%d][%s] Seamwright bundleName %s", pano_log::gettid(), __func__, bundleName.c_str());

    // The sizes are stored before the set-up record is filled because the record copies them, and
    // initUpSeamTexture later sizes its textures from these same fields.
    w->_seamW = seamWidthForContext(*ctx);
    w->_seamH = seamHeightForContext(*ctx);

    // The record is value-initialized, so every field not set below starts at zero or null.
    _StitcherSetupInfo info{};
    // The record carries raw pointers, while the device and queue stay owned by the context's
    // shared pointers.
    info.mtl_device = ctx->mtl_device.get();
    info.mtl_cmd_queue = ctx->mtl_cmd_queue.get();
    info.mtl_pixel_format = static_cast<uint64_t>(ctx->mtl_pixel_format);
    info.Mask00Path = nullptr;
    info.Mask01Path = nullptr;
    info.seam_h = w->_seamH;
    info.seam_w = w->_seamW;
    // The mask paths are printed as the literal text "(null)" because both were just set to
    // nullptr.
    vlog(8,
         "[PLUGIN-IMPORT][%d][%s] Seamwright 初始化 mtl_device(%p) mtl_pixel_format(%ld) mtl_cmd_queue(%p) "
         "seam_w(%d) seam_h(%d) mask_00_path(%s) mask_01_path(%s)",
         pano_log::gettid(), __func__, static_cast<void*>(info.mtl_device), static_cast<long>(info.mtl_pixel_format),
         static_cast<void*>(info.mtl_cmd_queue), info.seam_w, info.seam_h, "(null)", "(null)");
    // The result is stored unchecked. If it is null, every stitch method returns null and
    // getCpstBuffers returns an empty dictionary.
    w->_stitcher = Stitcher::initWithStitcherInfo(&info);
    return w;
}

// The two-argument forms call the library overload without a compensation flag. The three-argument
// forms pass isCompensate through, and that flag decides whether getCpstBuffers then has factors
// from this stitch.
MTL::TexturePtr Seamwright::dynamicStitchSeamUp(const MTL::TexturePtr& up, const MTL::TexturePtr& down) {
    if (!_stitcher) return nullptr;
    return _stitcher->dynamicStitchSeams(up, down);
}

MTL::TexturePtr Seamwright::dynamicStitchSeamUp(const MTL::TexturePtr& up, const MTL::TexturePtr& down,
                                                bool isCompensate) {
    if (!_stitcher) return nullptr;
    return _stitcher->dynamicStitchSeams(up, down, isCompensate);
}

MTL::TexturePtr Seamwright::novelStitchSeamUp(const MTL::TexturePtr& up, const MTL::TexturePtr& down) {
    if (!_stitcher) return nullptr;
    return _stitcher->novelStitchSeams(up, down);
}

MTL::TexturePtr Seamwright::novelStitchSeamUp(const MTL::TexturePtr& up, const MTL::TexturePtr& down,
                                              bool isCompensate) {
    if (!_stitcher) return nullptr;
    return _stitcher->novelStitchSeams(up, down, isCompensate);
}

MTL::TexturePtr Seamwright::simpleStitchSeamUp(const MTL::TexturePtr& up, const MTL::TexturePtr& down) {
    if (!_stitcher) return nullptr;
    return _stitcher->simpleStitchSeams(up, down);
}

MTL::TexturePtr Seamwright::simpleStitchSeamUp(const MTL::TexturePtr& up, const MTL::TexturePtr& down,
                                               bool isCompensate) {
    if (!_stitcher) return nullptr;
    return _stitcher->simpleStitchSeams(up, down, isCompensate);
}

MTL::TexturePtr Seamwright::equalStitchSeamUp(const MTL::TexturePtr& up, const MTL::TexturePtr& down) {
    if (!_stitcher) return nullptr;
    return _stitcher->equalWeightsStitchSeams(up, down);
}

// With no Stitcher held, this returns an empty dictionary rather than failing.
CpstFactorsDictionary Seamwright::getCpstBuffers() const {
    return _stitcher ? _stitcher->getCpstFactorsResult() : CpstFactorsDictionary{};
}

MTL::BufferPtr Seamwright::getCpstBufferForChannel(uint64_t channel) const {
    // The array is indexed by channel, so its order fixes the channel numbers: channel 2 looks up
    // "cpst_cr_factor".
    static const char* const kNames[] = {"cpst_alpha_factor", "cpst_y_factor", "cpst_cr_factor", "cpst_cb_factor"};
    // The channel is checked before kNames is indexed; any channel of 4 or more is logged and
    // gives null.
    if (channel >= 4) {
        vlog(8, "[PLUGIN-IMPORT][%d][%s] Unknown key: %lu", pano_log::gettid(), __func__,
             static_cast<unsigned long>(channel));
        return nullptr;
    }
    const CpstFactorsDictionary factors = getCpstBuffers();
    const auto it = factors.find(kNames[channel]);
    // A key that holds some other alternative of the variant counts as absent, just as a missing
    // key does.
    if (it == factors.end() || !std::holds_alternative<MTL::BufferPtr>(it->second)) {
        vlog(8, "[PLUGIN-IMPORT][%d][%s] No buffer found for key: %s", pano_log::gettid(), __func__, kNames[channel]);
        return nullptr;
    }
    return std::get<MTL::BufferPtr>(it->second);
}

bool Seamwright::getSeamOverlap(float* overlap) const {
    // Only a null pointer fails; otherwise the fixed kSeamOverlap is written and true is returned.
    if (!overlap) return false;
    *overlap = kSeamOverlap;
    return true;
}

void Seamwright::initUpSeamTexture(MTL::TexturePtr* up, MTL::TexturePtr* down, PanoContext* ctx) const {
    // Without a context or device nothing is created, and *up and *down keep whatever they held.
    if (!ctx || !ctx->mtl_device) return;
    // Width and height come from the sizes fixed at creation, while the device and pixel format
    // come from the ctx passed now.
    MTL::TextureDescriptor desc = MTL::TextureDescriptor::texture2DDescriptor(
        static_cast<MTL::PixelFormat>(ctx->mtl_pixel_format), static_cast<MTL::UInteger>(_seamW),
        static_cast<MTL::UInteger>(_seamH), false);
    desc.setUsage(MTL::TextureUsageShaderRead | MTL::TextureUsageShaderWrite | MTL::TextureUsageRenderTarget);
    // A null up or down skips that texture, so a caller may ask for one strip only.
    if (up) *up = ctx->mtl_device->newTextureWithDescriptor(desc);
    if (down) *down = ctx->mtl_device->newTextureWithDescriptor(desc);
}

void Seamwright::initUpMaskSeamTexture(MTL::TexturePtr* up, MTL::TexturePtr* down, PanoContext* ctx) const {
    if (!ctx || !ctx->mtl_device) return;
    float overlap = 0.0f;
    // The return value is not checked because the pointer passed here is never null.
    getSeamOverlap(&overlap);
    // The height follows kSeamOverlap and this ctx's input_width; the width is the stored _seamW.
    const auto height = static_cast<MTL::UInteger>(std::floor(overlap * ctx->input_width));
    MTL::TextureDescriptor desc = MTL::TextureDescriptor::texture2DDescriptor(
        MTL::PixelFormatR8Unorm, static_cast<MTL::UInteger>(_seamW), height, false);
    desc.setUsage(MTL::TextureUsageShaderRead | MTL::TextureUsageRenderTarget);
    if (up) *up = ctx->mtl_device->newTextureWithDescriptor(desc);
    if (down) *down = ctx->mtl_device->newTextureWithDescriptor(desc);
}
