// The GPU context shared by the Stitcher and its modules.
//
// One device, one shader library (Resources/default.metallib beside the library), the caller's
// command queue and ONE current command buffer into which every module encodes its passes. The
// buffer is committed only where a module needs finished results (before CPU work on GPU data,
// at the end of a stitch); each commit hands out a fresh buffer, so passes of all modules run in
// the order they were encoded. The context also carries the seam size, the flow-field size the
// optical flow writes into it, and ImgProcLibs, the common pipelines with the full-screen quad.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "metal/Metal.h"

namespace stitching_modules {

// Six vertices of 32 bytes (float4 position, float4 texture coordinate) covering clip space,
// texture v running downwards.
extern const float _quad_basic_vertices[48];

// Marker type whose code address finds the library's own bundle.
class DummyNameClass {
public:
    static const void* Address();
};

namespace stitching_details {

struct ImgProcLibs {
    MTL::BufferPtr quad_vertices;
    MTL::RenderPipelineStatePtr resample_state;
    MTL::RenderPipelineStatePtr resample_r8_state;
    MTL::RenderPipelineStatePtr resample_r32f_state;
    MTL::RenderPipelineStatePtr dual_resample_state;
    MTL::RenderPipelineStatePtr resize_rescale_rg32f_state;
    MTL::RenderPipelineStatePtr resize_rescale_r32f_state;
    MTL::ComputePipelineStatePtr resize_rescale_state;
    MTL::ComputePipelineStatePtr resize_rescale_linear_buffer_state;
    MTL::ComputePipelineStatePtr rescale_state;
    MTL::ComputePipelineStatePtr sobel_x_state;
    MTL::ComputePipelineStatePtr sobel_y_state;
    MTL::RenderPipelineStatePtr gray_state;
    MTL::ComputePipelineStatePtr gaussian_kernel5_state;
    MTL::RenderPipelineStatePtr gaussian_render_state;
    MTL::RenderPipelineStatePtr dual_gaussian_render_state;
    MTL::RenderPipelineStatePtr vertical_gaussian_state;
    MTL::RenderPipelineStatePtr horizontal_gaussian_state;
    MTL::ComputePipelineStatePtr subtract_state;
    MTL::ComputePipelineStatePtr add_state;

    void InitImgProcLibs(const MTL::DevicePtr& device, const MTL::LibraryPtr& library,
                         const MTL::CommandQueuePtr& queue, MTL::PixelFormat pixel_format);
};

// Pipeline builders: a missing function or a failed pipeline gives nullptr (set-up goes on).
MTL::ComputePipelineStatePtr MakeComputeState(const MTL::DevicePtr& device, const MTL::LibraryPtr& library,
                                              const char* function);
MTL::RenderPipelineStatePtr MakeRenderState(const MTL::DevicePtr& device, const MTL::LibraryPtr& library,
                                            const char* vertex, const char* fragment, MTL::PixelFormat format0,
                                            MTL::PixelFormat format1 = MTL::PixelFormatInvalid);

}  // namespace stitching_details

struct SeamExtent {
    uint32_t h = 0;
    uint32_t w = 0;
};

class StitcherSharedContext {
public:
    StitcherSharedContext(MTL::DevicePtr device, MTL::CommandQueuePtr cmd_queue, MTL::PixelFormat pixel_format,
                          uint32_t seam_h, uint32_t seam_w);
    ~StitcherSharedContext();
    StitcherSharedContext(const StitcherSharedContext&) = delete;
    StitcherSharedContext& operator=(const StitcherSharedContext&) = delete;

    void CommitWait();
    void CommitUntilScheduled();
    void CommandCommit();
    void DebugCommitWait() {}

    MTL::ComputeCommandEncoderPtr GetComputeCommandEncoder();
    MTL::RenderCommandEncoderPtr GetRenderCommandEncoder(const MTL::RenderPassDescriptor& pass);
    MTL::BlitCommandEncoderPtr GetBlitCommandEncoder();

    MTL::DevicePtr mtl_device;
    MTL::LibraryPtr mtl_library;
    MTL::PixelFormat mtl_pixel_format;
    MTL::CommandQueuePtr mtl_cmd_queue;
    MTL::CommandBufferPtr mtl_cmd_buffer;
    SeamExtent seam;
    SeamExtent flow;           // written by PISFlow
    float flow_scale = 0.f;    // mean of the two axis ratios seam / flow (written by PISFlow)
    float flow_scale_x = 0.f;  // seam.w / flow.w: seam pixels per flow pixel, horizontally
    float flow_scale_y = 0.f;  // seam.h / flow.h: vertically
    stitching_details::ImgProcLibs img_proc_libs;

private:
    enum class CommitKind { Wait, Scheduled, NoWait };
    void Commit(CommitKind kind);
};

// Where the library finds its bundle (the folder holding Resources/default.metallib). Normally
// the framework around the loaded library; programs that link the library's code directly
// (tests, benchmarks) point it at the built framework.
void SetSeamwrightBundlePathOverride(const std::string& path);
std::string SeamwrightBundlePath();

}  // namespace stitching_modules
