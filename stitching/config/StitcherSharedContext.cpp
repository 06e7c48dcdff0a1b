// The shared GPU context: construction (checks, shader library, common pipelines) and the commit
// protocol (commit the current buffer unless it is already past enqueued, wait as asked, hand
// out a fresh buffer).
#include "config/StitcherSharedContext.h"

#include <mutex>

#include "config/SWAssert.h"
#include "foundation/Foundation.h"

namespace stitching_modules {

const float _quad_basic_vertices[48] = {
    1.f,  -1.f, 0.f, 1.f, 1.f, 1.f, 0.f, 0.f,  //
    -1.f, -1.f, 0.f, 1.f, 0.f, 1.f, 0.f, 0.f,  //
    -1.f, 1.f,  0.f, 1.f, 0.f, 0.f, 0.f, 0.f,  //
    1.f,  -1.f, 0.f, 1.f, 1.f, 1.f, 0.f, 0.f,  //
    -1.f, 1.f,  0.f, 1.f, 0.f, 0.f, 0.f, 0.f,  //
    1.f,  1.f,  0.f, 1.f, 1.f, 0.f, 0.f, 0.f,  //
};
// 48 floats of 4 bytes each make 192 bytes, which is the size InitImgProcLibs copies into the quad
// vertex buffer.
static_assert(sizeof(_quad_basic_vertices) == 192, "six vertices of 32 bytes");

// The address of this function lies in the library's own code, so NSBundle::bundleForAddress finds
// the bundle of the binary that holds the library, not that of the host program.
const void* DummyNameClass::Address() { return reinterpret_cast<const void*>(&DummyNameClass::Address); }

namespace {
std::mutex g_bundle_mutex;
// Guarded by g_bundle_mutex, because the override may be set while a context is being built on
// another thread; an empty string means no override.
std::string g_bundle_override;
}  // namespace

void SetSeamwrightBundlePathOverride(const std::string& path) {
    std::lock_guard<std::mutex> lock(g_bundle_mutex);
    g_bundle_override = path;
}

std::string SeamwrightBundlePath() {
    {
        std::lock_guard<std::mutex> lock(g_bundle_mutex);
        // The lock covers only the read of the override. The bundle lookup runs after it is
        // released, and an empty result means neither an override nor a bundle was found.
        if (!g_bundle_override.empty()) return g_bundle_override;
    }
    NSBundle* bundle = NSBundle::bundleForAddress(DummyNameClass::Address());
    return bundle ? bundle->bundlePath().str() : std::string();
}

namespace stitching_details {

MTL::ComputePipelineStatePtr MakeComputeState(const MTL::DevicePtr& device, const MTL::LibraryPtr& library,
                                              const char* function) {
    // A null library, such as one whose default.metallib failed to load, gives nullptr here, so
    // every pipeline of ImgProcLibs then ends up null without any call into the library.
    if (!device || !library) return nullptr;
    MTL::FunctionPtr fn = library->newFunctionWithName(function);
    if (!fn) return nullptr;
    std::string error;
    // The error text is filled by the device but not passed on; the caller sees only a nullptr
    // pipeline.
    return device->newComputePipelineStateWithFunction(fn, &error);
}

MTL::RenderPipelineStatePtr MakeRenderState(const MTL::DevicePtr& device, const MTL::LibraryPtr& library,
                                            const char* vertex, const char* fragment, MTL::PixelFormat format0,
                                            MTL::PixelFormat format1) {
    if (!device || !library) return nullptr;
    MTL::RenderPipelineDescriptor desc;
    desc.setVertexFunction(library->newFunctionWithName(vertex));
    desc.setFragmentFunction(library->newFunctionWithName(fragment));
    if (!desc.vertexFunction() || !desc.fragmentFunction()) return nullptr;
    desc.colorAttachments()[0].setPixelFormat(format0);
    // PixelFormatInvalid, the default, means a single colour attachment. The dual shaders get a
    // second attachment of format1, matching the two targets DrawQuad binds.
    if (format1 != MTL::PixelFormatInvalid) desc.colorAttachments()[1].setPixelFormat(format1);
    std::string error;
    return device->newRenderPipelineStateWithDescriptor(desc, &error);
}

void ImgProcLibs::InitImgProcLibs(const MTL::DevicePtr& device, const MTL::LibraryPtr& library,
                                  const MTL::CommandQueuePtr& /*queue*/, MTL::PixelFormat pixel_format) {
    // The quad buffer is made from the vertex table even when no library loaded, so it does not
    // depend on the pipelines below.
    quad_vertices = device->newBufferWithBytes(_quad_basic_vertices, sizeof(_quad_basic_vertices));
    // The four-channel resample and blur pipelines are built for the context's pixel format. The
    // R8, R32Float and RG32Float variants fix their attachment format, because their targets are
    // single- or two-channel whatever the frame format is.
    resample_state = MakeRenderState(device, library, "MeshVertexShader", "ResampleImageTexture", pixel_format);
    resample_r8_state =
        MakeRenderState(device, library, "MeshVertexShader", "ResampleImageTexture", MTL::PixelFormatR8Unorm);
    resample_r32f_state =
        MakeRenderState(device, library, "MeshVertexShader", "ResampleImageTexture", MTL::PixelFormatR32Float);
    resize_rescale_rg32f_state =
        MakeRenderState(device, library, "MeshVertexShader", "ResizeWithRescaleTexture", MTL::PixelFormatRG32Float);
    resize_rescale_r32f_state =
        MakeRenderState(device, library, "MeshVertexShader", "ResizeWithRescaleTexture", MTL::PixelFormatR32Float);
    dual_resample_state =
        MakeRenderState(device, library, "MeshVertexShader", "DualResampleImageTexture", pixel_format, pixel_format);
    gray_state = MakeRenderState(device, library, "MeshVertexShader", "CvtColorToGrayTexture", MTL::PixelFormatR8Unorm);
    // Each pipeline is built on its own. A missing function leaves just that member null, and
    // set-up goes on to the rest.
    sobel_x_state = MakeComputeState(device, library, "sobelXShader");
    sobel_y_state = MakeComputeState(device, library, "sobelYShader");
    resize_rescale_state = MakeComputeState(device, library, "ResizeRescaleShader");
    resize_rescale_linear_buffer_state = MakeComputeState(device, library, "ResizeRescaleLinearBufferShader");
    rescale_state = MakeComputeState(device, library, "RescaleShader");
    gaussian_kernel5_state = MakeComputeState(device, library, "gaussianBlur_Sigma1_5_Kernel5_Shader");
    gaussian_render_state =
        MakeRenderState(device, library, "MeshVertexShader", "gaussianBlur_Sigma1_5_RenderShader", pixel_format);
    dual_gaussian_render_state = MakeRenderState(device, library, "MeshVertexShader",
                                                 "DualGaussianBlur_Sigma1_5_RenderShader", pixel_format, pixel_format);
    vertical_gaussian_state =
        MakeRenderState(device, library, "MeshVertexShader", "verticalGaussianBlur_Sigma1_5", pixel_format);
    horizontal_gaussian_state =
        MakeRenderState(device, library, "MeshVertexShader", "horizontalGaussianBlur_Sigma1_5", pixel_format);
    subtract_state = MakeComputeState(device, library, "SubstractTextureShader");
    add_state = MakeComputeState(device, library, "AddTextureShader");
}

}  // namespace stitching_details

StitcherSharedContext::StitcherSharedContext(MTL::DevicePtr _device, MTL::CommandQueuePtr _cmd_queue,
                                             MTL::PixelFormat pixel_format, uint32_t seam_h, uint32_t seam_w) {
    // This is checked before anything is moved or a buffer is taken, because a null queue would be
    // dereferenced just below to create the first command buffer.
    SW_ASSERT(_device != nullptr && _cmd_queue != nullptr && seam_h != 0 && seam_w != 0, "StitcherSharedContext", 35,
              "_device!=nil && _cmd_queue!=nil && seam_h != 0 && seam_w !=0");
    mtl_device = std::move(_device);
    mtl_cmd_queue = std::move(_cmd_queue);
    // The first current buffer exists from construction on, so modules can get encoders before any
    // commit.
    mtl_cmd_buffer = mtl_cmd_queue->commandBuffer();
    mtl_pixel_format = pixel_format;

    const std::string bundle_path = SeamwrightBundlePath();
    NSLog("bundlePath %s", bundle_path.c_str());
    std::string error;
    mtl_library = mtl_device->newLibraryWithFile(bundle_path + "/Resources/default.metallib", &error);
    // A missing library is logged but not fatal: construction finishes with null pipelines, and
    // only the passes that use them are affected.
    if (!mtl_library) NSLog("Seamwright: cannot load its shader library: %s", error.c_str());

    img_proc_libs.InitImgProcLibs(mtl_device, mtl_library, mtl_cmd_queue, mtl_pixel_format);
    seam.h = seam_h;
    seam.w = seam_w;
}

StitcherSharedContext::~StitcherSharedContext() {
    // The pipelines and quad buffer are released first, then the buffer, queue and library, and
    // the device last.
    img_proc_libs = {};
    mtl_cmd_buffer.reset();  // encoded, uncommitted work is dropped
    mtl_cmd_queue.reset();
    mtl_library.reset();
    mtl_device.reset();
}

void StitcherSharedContext::Commit(CommitKind kind) {
    // A buffer already committed, scheduled or completed is left in place and no fresh one is
    // handed out. A null buffer also returns here.
    if (!mtl_cmd_buffer || mtl_cmd_buffer->status() > MTL::CommandBufferStatusEnqueued) return;
    mtl_cmd_buffer->commit();
    // Wait blocks until the GPU has finished the buffer, so the CPU can read its results.
    // Scheduled blocks only until it is scheduled, and NoWait returns at once.
    if (kind == CommitKind::Wait) mtl_cmd_buffer->waitUntilCompleted();
    if (kind == CommitKind::Scheduled) mtl_cmd_buffer->waitUntilScheduled();
    // The fresh buffer comes from the same queue, so its passes run after those just committed.
    // Encoders asked for later go into it.
    mtl_cmd_buffer = mtl_cmd_queue->commandBuffer();
}

void StitcherSharedContext::CommitWait() { Commit(CommitKind::Wait); }
void StitcherSharedContext::CommitUntilScheduled() { Commit(CommitKind::Scheduled); }
void StitcherSharedContext::CommandCommit() { Commit(CommitKind::NoWait); }

MTL::ComputeCommandEncoderPtr StitcherSharedContext::GetComputeCommandEncoder() {
    // Encoders always come from the buffer current at the time of the call. An encoder taken
    // before a commit belongs to the buffer that was committed.
    return mtl_cmd_buffer->computeCommandEncoder();
}
MTL::RenderCommandEncoderPtr StitcherSharedContext::GetRenderCommandEncoder(const MTL::RenderPassDescriptor& pass) {
    return mtl_cmd_buffer->renderCommandEncoderWithDescriptor(pass);
}
MTL::BlitCommandEncoderPtr StitcherSharedContext::GetBlitCommandEncoder() {
    return mtl_cmd_buffer->blitCommandEncoder();
}

}  // namespace stitching_modules
