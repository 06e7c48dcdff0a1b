// Stitcher: set-up (context, work textures, masks, pipelines, modules) and the stitch
// operations, each encoded into the shared command buffer and committed once at its end.
#include "SeamStitcher.h"

#include <chrono>
#include <cmath>
#include <fstream>
#include <iterator>
#include <utility>
#include <vector>

#include "config/SWAssert.h"
#include "config/StitcherSharedContext.h"
#include "imgproc.h"
#include "modules/Compensator.h"
#include "modules/EdgeCompensator.h"
#include "modules/FlowBlender.h"
#include "modules/PISFlow.h"

using namespace stitching_modules;

extern "C" SEAMWRIGHT_EXPORT const double SeamwrightVersionNumber = 1.0;
extern "C" SEAMWRIGHT_EXPORT const unsigned char SeamwrightVersionString[] =
    "@(#)PROGRAM:Seamwright  PROJECT:Seamwright-1\n";

namespace {

// True when the text of s ends with suffix, compared byte for byte; for "m.bin" and ".bin" the 4
// bytes from offset 1 are compared, and a suffix longer than the text gives false.
bool HasSuffix(const NSString* s, const char* suffix) {
    const std::string& t = s->str();
    const std::string x(suffix);
    return t.size() >= x.size() && t.compare(t.size() - x.size(), x.size(), x) == 0;
}

// Every work texture is a single-level 2D texture that shaders read and write and render passes
// draw into, so any of them can serve as a compute target or a colour attachment.
MTL::TexturePtr SeamTexture(const MTL::DevicePtr& dev, MTL::PixelFormat f, uint32_t w, uint32_t h) {
    MTL::TextureDescriptor desc = MTL::TextureDescriptor::texture2DDescriptor(f, w, h, false);
    desc.setUsage(MTL::TextureUsageShaderRead | MTL::TextureUsageShaderWrite | MTL::TextureUsageRenderTarget);
    return dev->newTextureWithDescriptor(desc);
}

// A texture format of 4 bytes per texel for mask files: the context's when it has 4 bytes.
MTL::PixelFormat MaskFileFormat(MTL::PixelFormat context_format) {
    // For the formats that set-up accepts, BGRA8Unorm and RGBA8Unorm are kept, while RGBA16Float
    // (8 bytes per texel) and RGBA32Float (16) fall back to BGRA8Unorm, so a file is always read
    // as W x H x 4 bytes.
    return MTL::bytesPerPixel(context_format) == 4 && context_format != MTL::PixelFormatR32Float
               ? context_format
               : MTL::PixelFormatBGRA8Unorm;
}

}  // namespace

std::shared_ptr<Stitcher> Stitcher::initWithStitcherInfo(const _StitcherSetupInfo* setup_info) {
    SW_ASSERT(setup_info != nullptr, "SeamStitcher", 286, "setup_info != NULL");
    const _StitcherSetupInfo& info = *setup_info;
    // Sizes must be positive and fit a texture (the context alone only refuses zero).
    SW_ASSERT(
        info.seam_h > 0 && info.seam_w > 0 && info.seam_h <= 16384 && info.seam_w <= 16384, "SeamStitcher", 288,
        "setup_info.seam_h > 0 && setup_info.seam_w > 0 && setup_info.seam_h <= 16384 && setup_info.seam_w <= 16384");
    // The strips are colour images: the resampling and blur helpers take four-channel formats only.
    const uint64_t f0 = info.mtl_pixel_format;
    SW_ASSERT(f0 == MTL::PixelFormatBGRA8Unorm || f0 == MTL::PixelFormatRGBA8Unorm ||
                  f0 == MTL::PixelFormatRGBA16Float || f0 == MTL::PixelFormatRGBA32Float,
              "SeamStitcher", 289, "setup_info.mtl_pixel_format is a four-channel colour format");
    // The constructor is private, so this factory is the only way to get a Stitcher, and it always
    // returns one owned by a shared_ptr.
    std::shared_ptr<Stitcher> self(new Stitcher());

    // A null device or queue in the record is passed on as null; the context is left to refuse it.
    MTL::DevicePtr device = info.mtl_device ? info.mtl_device->shared_from_this() : nullptr;
    MTL::CommandQueuePtr queue = info.mtl_cmd_queue ? info.mtl_cmd_queue->shared_from_this() : nullptr;
    self->_context =
        std::make_shared<StitcherSharedContext>(device, queue, static_cast<MTL::PixelFormat>(info.mtl_pixel_format),
                                                static_cast<uint32_t>(info.seam_h), static_cast<uint32_t>(info.seam_w));
    auto& ctx = self->_context;
    // The sizes are read back from the context, so every texture and buffer below matches what the
    // context holds.
    const uint32_t W = ctx->seam.w, H = ctx->seam.h;
    // Start of the monotonic clock in milliseconds; the timer's other fields stay zero.
    self->timer._start_time =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();

    // Four bytes per seam column in each buffer; for seam_w 1920 that is 7680 bytes. The init and
    // update kernels run one thread per column over these buffers.
    self->_selfi_stick_mask_info_l = ctx->mtl_device->newBufferWithLength(W * 4);
    self->_selfi_stick_mask_info_r = ctx->mtl_device->newBufferWithLength(W * 4);

    const MTL::PixelFormat f = ctx->mtl_pixel_format;
    self->_warped_bgra_l = SeamTexture(ctx->mtl_device, f, W, H);
    self->_warped_bgra_r = SeamTexture(ctx->mtl_device, f, W, H);
    self->_tmp_bgra_l = SeamTexture(ctx->mtl_device, f, W, H);
    self->_tmp_bgra_r = SeamTexture(ctx->mtl_device, f, W, H);
    self->_gauss_warped_bgra_l = SeamTexture(ctx->mtl_device, f, W, H);
    self->_gauss_warped_bgra_r = SeamTexture(ctx->mtl_device, f, W, H);
    self->_img_blended = SeamTexture(ctx->mtl_device, f, W, H);
    // The masks take one 8-bit channel; ClearMask and the file conversion both write into this
    // format.
    self->_mask_l = SeamTexture(ctx->mtl_device, MTL::PixelFormatR8Unorm, W, H);
    self->_mask_r = SeamTexture(ctx->mtl_device, MTL::PixelFormatR8Unorm, W, H);
    SW_ASSERT(self->_img_blended != nullptr && self->_warped_bgra_l != nullptr && self->_mask_l != nullptr,
              "SeamStitcher", 292, "work textures != nil");

    // Masks: from both files when both are named; all valid otherwise, and when a file cannot be
    // read (the texel validity then comes from the strips' alpha alone).
    bool masks_loaded = false;
    // Both paths have to be present and non-nil; with only one of them named, both masks are
    // cleared to valid.
    if (info.Mask00Path && info.Mask01Path && !info.Mask00Path->isNil() && !info.Mask01Path->isNil()) {
        SW_ASSERT(HasSuffix(info.Mask00Path, ".bin") && HasSuffix(info.Mask01Path, ".bin"), "SeamStitcher", 298,
                  "[setup_info.Mask00Path hasSuffix:@\".bin\"] && [setup_info.Mask01Path hasSuffix:@\".bin\"]");
        // Each file must hold exactly seam_w x seam_h x 4 bytes, or the size assertion in
        // createTextureFromFile stops the process.
        MTL::TexturePtr m0 = self->createTextureFromFile(*info.Mask00Path, ctx->mtl_device, W, H);
        MTL::TexturePtr m1 = self->createTextureFromFile(*info.Mask01Path, ctx->mtl_device, W, H);
        if (m0 && m1) {
            // The 4-byte file texels are converted into the single-channel masks on the shared
            // command buffer.
            stitching_utils::CvtContextMask(m0, self->_mask_l, ctx);
            stitching_utils::CvtContextMask(m1, self->_mask_r, ctx);
            // Waits until both conversions have run on the GPU before the masks are handed on to
            // the stick kernel and to PISFlow.
            ctx->CommitWait();
            masks_loaded = true;
        } else {
            // The message names the file that failed: when m0 was read, mask 01 is named,
            // otherwise mask 00 is, even when both failed.
            NSLog("Seamwright: mask file %s cannot be read; every texel counts as valid",
                  (m0 ? info.Mask01Path : info.Mask00Path)->UTF8String());
        }
    }
    if (!masks_loaded) {
        // When the masks are not loaded, both are cleared together, so the two lenses are never
        // left with one mask from a file and the other from a clear.
        self->ClearMask(self->_mask_l);
        self->ClearMask(self->_mask_r);
    }

    // The kernels are looked up by name in the context's shader library; initStickInfo below needs
    // the first of these states.
    self->_init_stick_state =
        stitching_details::MakeComputeState(ctx->mtl_device, ctx->mtl_library, "initSelfiStickMaskInfoShader");
    self->_update_stick_state =
        stitching_details::MakeComputeState(ctx->mtl_device, ctx->mtl_library, "updateSelfiStickMaskInfoShader");
    // Both pixel formats are the context's, as are the two colour attachments that
    // drawCompensation draws into.
    self->_cpst_with_edge_state = stitching_details::MakeRenderState(
        ctx->mtl_device, ctx->mtl_library, "MeshVertexShader", "CompensateSeamsWithEdgeRenderShader", f, f);
    // Encoded only, not committed: the kernel runs with the first commit of the shared command
    // buffer, which is the first stitch's CommitWait.
    self->initStickInfo();

    // The flow module takes the finished masks.
    self->_pis_flow = std::make_shared<PISFlow>(ctx, 8, 5, 8, 1, self->_mask_l, self->_mask_r);
    self->_flow_blender = std::make_shared<FlowBlender>(ctx);
    // Both compensators are sized to the seam, and drawCompensation reads their buffers and
    // textures.
    self->_compensator = std::make_shared<Compensator>(ctx, static_cast<int>(W), static_cast<int>(H));
    self->_edge_compensator = std::make_shared<EdgeCompensator>(ctx, static_cast<int>(W), static_cast<int>(H));
    return self;
}

Stitcher::~Stitcher() = default;

// A mask of 1.0 everywhere: a cleared render pass on a command buffer of its own.
void Stitcher::ClearMask(const MTL::TexturePtr& mask) {
    // Clearing with the red channel at 1 fills the single-channel mask with 1.0; the pass draws
    // nothing.
    MTL::RenderPassDescriptor pass;
    auto& att = pass.colorAttachments()[0];
    att.setLoadAction(MTL::LoadActionClear);
    att.setStoreAction(MTL::StoreActionStore);
    att.setClearColor(MTL::ClearColor::Make(1, 0, 0, 1));
    att.setTexture(mask);
    // The mask is cleared on a command buffer of its own, committed without a wait. Command
    // buffers on one queue run in commit order, so later work from this queue sees the cleared
    // mask.
    MTL::CommandBufferPtr cb = _context->mtl_cmd_queue->commandBuffer();
    MTL::RenderCommandEncoderPtr enc = cb->renderCommandEncoderWithDescriptor(pass);
    // When no encoder can be made, the buffer is still committed, and the mask keeps whatever
    // contents it had.
    if (enc) enc->endEncoding();
    cb->commit();
}

MTL::TexturePtr Stitcher::createTextureFromFile(const NSString& path, const MTL::DevicePtr& device, uint32_t width,
                                                uint32_t height) {
    // A nil path, a file that cannot be opened or a failed read each give null, and the caller
    // then falls back to cleared masks.
    if (path.isNil()) return nullptr;
    std::ifstream in(path.str(), std::ios::binary);
    if (!in) return nullptr;
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return nullptr;
    // The texture is created before the size check, so a file of the wrong size stops the process
    // instead of returning null.
    MTL::TexturePtr t = SeamTexture(device, MaskFileFormat(_context->mtl_pixel_format), width, height);
    SW_ASSERT(data.size() == static_cast<size_t>(width) * height * 4, "SeamStitcher", 70,
              "data.length == width * height * 4");
    // Rows are width x 4 bytes, packed without padding; for a 1920 x 200 seam the file holds
    // 1,536,000 bytes.
    if (t) t->replaceRegion(MTL::Region::Make2D(0, 0, width, height), 0, data.data(), width * 4);
    return t;
}

void Stitcher::initStickInfo() {
    MTL::ComputeCommandEncoderPtr enc = _context->GetComputeCommandEncoder();
    if (!enc) return;
    enc->setComputePipelineState(_init_stick_state);
    enc->setTexture(_mask_l, 0);
    enc->setTexture(_mask_r, 1);
    enc->setBuffer(_selfi_stick_mask_info_l, 0, 0);
    enc->setBuffer(_selfi_stick_mask_info_r, 0, 1);
    // One thread runs per seam column, in threadgroups of 16; the masks are bound at texture slots
    // 0 and 1 and the two stick buffers at buffer slots 0 and 1.
    enc->dispatchThreads(MTL::Size::Make(_context->seam.w, 1, 1), MTL::Size::Make(16, 1, 1));
    enc->endEncoding();
}

void Stitcher::updateStickInfoFromSeams(const MTL::TexturePtr& seam0, const MTL::TexturePtr& seam1) {
    MTL::ComputeCommandEncoderPtr enc = _context->GetComputeCommandEncoder();
    // With no encoder, the stick buffers keep their last values and the stitch goes on with them.
    if (!enc) return;
    enc->setComputePipelineState(_update_stick_state);
    enc->setTexture(seam0, 0);
    enc->setTexture(seam1, 1);
    enc->setBuffer(_selfi_stick_mask_info_l, 0, 0);
    enc->setBuffer(_selfi_stick_mask_info_r, 0, 1);
    // The same bindings as initStickInfo, except that the strips take the place of the masks and
    // threadgroups hold 32 threads.
    enc->dispatchThreads(MTL::Size::Make(_context->seam.w, 1, 1), MTL::Size::Make(32, 1, 1));
    enc->endEncoding();
}

MTL::TexturePtr Stitcher::dynamicStitchSeams(const MTL::TexturePtr& seam0, const MTL::TexturePtr& seam1,
                                             bool isCompensate) {
    // Differs from novelStitchSeams only in that it renews the stick buffers from the warped
    // strips.
    return FlowStitchSeams(seam0, seam1, true, isCompensate);
}

MTL::TexturePtr Stitcher::novelStitchSeams(const MTL::TexturePtr& seam0, const MTL::TexturePtr& seam1,
                                           bool isCompensate) {
    return FlowStitchSeams(seam0, seam1, false, isCompensate);
}

MTL::TexturePtr Stitcher::FlowStitchSeams(const MTL::TexturePtr& src_seam_00, const MTL::TexturePtr& src_seam_01,
                                          bool isDynamic, bool isCompensate) {
    SW_ASSERT(src_seam_00 != nullptr && src_seam_01 != nullptr && src_seam_01->width() == _context->seam.w &&
                  src_seam_00->height() == src_seam_01->height(),
              "SeamStitcher", 388,
              "id(src_seam_00) != nil && id(src_seam_01) != nil && src_seam_01.width == _context->seam.w && "
              "src_seam_00.height == src_seam_01.height");
    SW_ASSERT(src_seam_00->pixelFormat() == _context->mtl_pixel_format &&
                  src_seam_01->pixelFormat() == _context->mtl_pixel_format,
              "SeamStitcher", 391,
              "src_seam_00.pixelFormat == _context->mtl_pixel_format && src_seam_01.pixelFormat == "
              "_context->mtl_pixel_format");
    // Fills the warped pair from the two source strips; the sources themselves are not written
    // here.
    _pis_flow->calcBidirection(src_seam_00, src_seam_01, _warped_bgra_l, _warped_bgra_r, true);
    if (isCompensate) {
        // The compensated strips are drawn into the spare pair, which then takes the warped pair's
        // place: the same texels as compensating in place, without copying both strips first.
        measureCompensation(_warped_bgra_l, _warped_bgra_r);
        drawCompensation(_warped_bgra_l, _warped_bgra_r, _tmp_bgra_l, _tmp_bgra_r);
        std::swap(_warped_bgra_l, _tmp_bgra_l);
        std::swap(_warped_bgra_r, _tmp_bgra_r);
    }
    // The novel stitch leaves the stick buffers as the last init or dynamic stitch left them.
    if (isDynamic) updateStickInfoFromSeams(_warped_bgra_l, _warped_bgra_r);
    _flow_blender->MultiBandBlendLowHighFrequOpt(_warped_bgra_l, _warped_bgra_r, _gauss_warped_bgra_l,
                                                 _gauss_warped_bgra_r, _selfi_stick_mask_info_l,
                                                 _selfi_stick_mask_info_r, _img_blended);
    // Commits everything encoded since the last commit (on the first stitch this includes the
    // set-up's initStickInfo) and returns once the GPU has finished.
    _context->CommitWait();
    return _img_blended;
}

// Both strips must be seam-sized in both directions and in the context's format.
void Stitcher::CheckSimpleSeams(const MTL::TexturePtr& src_seam_00, const MTL::TexturePtr& src_seam_01, int line_size,
                                int line_format) {
    // The caller passes its own numbers into the two reports, so the checks of each caller show up
    // separately.
    SW_ASSERT(src_seam_00 != nullptr && src_seam_01 != nullptr && src_seam_00->width() == _context->seam.w &&
                  src_seam_00->height() == _context->seam.h && src_seam_01->width() == _context->seam.w &&
                  src_seam_01->height() == _context->seam.h,
              "SeamStitcher", line_size,
              "src_seam_00.width == _context->seam.w && src_seam_00.height == _context->seam.h && src_seam_01.width == "
              "_context->seam.w && src_seam_01.height == _context->seam.h");
    SW_ASSERT(src_seam_00->pixelFormat() == _context->mtl_pixel_format &&
                  src_seam_01->pixelFormat() == _context->mtl_pixel_format,
              "SeamStitcher", line_format,
              "src_seam_00.pixelFormat == _context->mtl_pixel_format && src_seam_01.pixelFormat == "
              "_context->mtl_pixel_format");
}

MTL::TexturePtr Stitcher::simpleStitchSeams(const MTL::TexturePtr& seam0, const MTL::TexturePtr& seam1,
                                            bool isCompensate) {
    CheckSimpleSeams(seam0, seam1, 529, 532);
    // The stick buffers are renewed from the strips before compensation changes them.
    updateStickInfoFromSeams(seam0, seam1);
    // Compensation draws its result back into seam0 and seam1, so the caller's textures hold the
    // compensated strips afterwards.
    if (isCompensate) compensateWarpedSeams(seam0, seam1);
    _flow_blender->NovelLinearBlend(seam0, seam1, _selfi_stick_mask_info_l, _selfi_stick_mask_info_r, _img_blended);
    _context->DebugCommitWait();
    return _img_blended;
}

MTL::TexturePtr Stitcher::equalWeightsStitchSeams(const MTL::TexturePtr& seam0, const MTL::TexturePtr& seam1) {
    CheckSimpleSeams(seam0, seam1, 510, 513);
    // Nothing here commits; the blend runs with whatever commit comes next on the shared command
    // buffer.
    _flow_blender->EqualWeightsViewBlend(seam0, seam1, _img_blended);
    return _img_blended;
}

CpstFactorsDictionary Stitcher::compensateWarpedSeams(const MTL::TexturePtr& seam0, const MTL::TexturePtr& seam1) {
    // Measuring must come before drawing, because drawCompensation reads the factor buffers that
    // these calc calls fill.
    measureCompensation(seam0, seam1);
    compensateWithEdge(seam0, seam1);
    return getCpstFactorsResult();
}

void Stitcher::measureCompensation(const MTL::TexturePtr& seam0, const MTL::TexturePtr& seam1) {
    _cpst_factors_res = _compensator->calc(seam0, seam1, true);
    // The edge stage measures the colour stage's calc images, so it has to run after the colour
    // calc.
    _edge_factors_res = _edge_compensator->calc(_compensator->calc_img_l(), _compensator->calc_img_r(), true);
}

void Stitcher::compensateWithEdge(const MTL::TexturePtr& seam0, const MTL::TexturePtr& seam1) {
    // drawCompensation clears and writes its targets, so the originals are first copied into the
    // spare pair and read from there.
    stitching_utils::CopyTo(seam0, _tmp_bgra_l, _context);
    stitching_utils::CopyTo(seam1, _tmp_bgra_r, _context);
    drawCompensation(_tmp_bgra_l, _tmp_bgra_r, seam0, seam1);
}

void Stitcher::drawCompensation(const MTL::TexturePtr& src0, const MTL::TexturePtr& src1, const MTL::TexturePtr& dst0,
                                const MTL::TexturePtr& dst1) {
    MTL::RenderPassDescriptor pass;
    // Two colour attachments, one per strip; both are cleared to opaque black before the quad
    // covers them.
    for (int k = 0; k < 2; ++k) {
        auto& att = pass.colorAttachments()[k];
        att.setTexture(k == 0 ? dst0 : dst1);
        att.setClearColor(MTL::ClearColor::Make(0, 0, 0, 1));
        att.setLoadAction(MTL::LoadActionClear);
        att.setStoreAction(MTL::StoreActionStore);
    }
    MTL::RenderCommandEncoderPtr enc = _context->GetRenderCommandEncoder(pass);
    if (!enc) return;
    enc->setRenderPipelineState(_cpst_with_edge_state);
    enc->setVertexBuffer(_context->img_proc_libs.quad_vertices, 0, 0);
    enc->setFragmentTexture(src0, 0);
    enc->setFragmentTexture(src1, 1);
    // The texture and buffer slot numbers must match those that the edge-compensation fragment
    // shader declares.
    enc->setFragmentTexture(_compensator->curve_tex(), 2);
    enc->setFragmentTexture(_edge_compensator->rnd_tex(), 3);
    enc->setFragmentBuffer(_compensator->row_w_00(), 0, 0);
    enc->setFragmentBuffer(_compensator->row_w_01(), 0, 1);
    enc->setFragmentBuffer(_compensator->col_gains_00(), 0, 2);
    enc->setFragmentBuffer(_compensator->col_gains_01(), 0, 3);
    enc->setFragmentBuffer(_edge_compensator->col_gains_00(), 0, 4);
    enc->setFragmentBuffer(_edge_compensator->col_gains_01(), 0, 5);
    const float edge_alpha_max = _edge_compensator->edge_alpha_max();
    // The edge alpha limit is passed by value in slot 6, not as a buffer.
    enc->setFragmentBytes(&edge_alpha_max, sizeof(edge_alpha_max), 6);
    // Six vertices make two triangles from the context's shared quad buffer.
    enc->drawPrimitives(MTL::PrimitiveTypeTriangle, 0, 6);
    enc->endEncoding();
}

CpstFactorsDictionary Stitcher::getCpstFactorsResult() const {
    CpstFactorsDictionary out;
    // Copies the buffer references into the result; the GPU buffers themselves stay shared with
    // the modules.
    for (const auto& [key, buffer] : _cpst_factors_res) out[key] = buffer;
    // Rows by which the compensated band reaches beyond the strip; a band no taller than the strip
    // reaches nowhere (never a negative count).
    const float ext = std::ceil((_compensator->ext_ratio() - 1.0f) * static_cast<float>(_context->seam.h));
    out["ext_alpha_h"] = std::max(0, static_cast<int>(ext));
    // The edge results are inserted after the colour ones, so any key present in both ends up
    // holding the edge value.
    for (const auto& [key, buffer] : _edge_factors_res) out[key] = buffer;
    const float edge_ext = std::ceil((_edge_compensator->ext_ratio() - 1.0f) * static_cast<float>(_context->seam.h));
    out["edge_ext_alpha_h"] = std::max(0, static_cast<int>(edge_ext));
    return out;
}

std::shared_ptr<stitching_utils::SeamImage> Stitcher::getDebugNovelStitch(const MTL::TexturePtr& seam0,
                                                                          const MTL::TexturePtr& sourceImg1) {
    // Runs with compensation on; the extra CommitWait finds nothing new left to commit after
    // FlowStitchSeams has already waited.
    novelStitchSeams(seam0, sourceImg1, true);
    _context->CommitWait();
    return stitching_utils::CvtTex2UIImage(_img_blended);
}

std::shared_ptr<stitching_utils::SeamImage> Stitcher::getDebugDynamicStitch(const MTL::TexturePtr& seam0,
                                                                            const MTL::TexturePtr& sourceImg1) {
    dynamicStitchSeams(seam0, sourceImg1, true);
    _context->CommitWait();
    return stitching_utils::CvtTex2UIImage(_img_blended);
}

std::shared_ptr<stitching_utils::SeamImage> Stitcher::getDebugSimpleStitch(const MTL::TexturePtr& seam0,
                                                                           const MTL::TexturePtr& sourceImg1) {
    // Compensation stays off here (the default), so unlike the two flow debug stitches the
    // caller's strips are not rewritten.
    simpleStitchSeams(seam0, sourceImg1);
    _context->CommitWait();
    return stitching_utils::CvtTex2UIImage(_img_blended);
}
