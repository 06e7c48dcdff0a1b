// PanoPipeline: see the header.
#include "PanoPipeline.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "PanoUtil.h"
#include "RollingShutterHelper.h"
#include "Seamwright.h"
#include "eis/EisWrapper.h"
#include "log/log.h"
#include "metalkit/TextureLoader.h"
#include "mps/MPS.h"

namespace {

// Every log line carries a fixed tag, the calling thread's id and the enclosing function's name
// before the message; level 8 is used for failures and 40 for trace lines.
#define PIPE_LOG(level, fmt, ...) \
    vlog(level, "[PLUGIN-IMPORT][%d][%s] " fmt, pano_log::gettid(), __func__, ##__VA_ARGS__)

// One 4-byte buffer, made once for the process, stands in for a missing compensation buffer.
MTL::BufferPtr placeholderBuffer(const MTL::DevicePtr& device) {
    // The static is set on the first call only, so the device passed then decides the buffer, and
    // every later call returns that same buffer whatever device it passes; a null device on that
    // first call leaves it null for the rest of the process.
    static MTL::BufferPtr placeholder =
        device ? device->newBufferWithLength(4, MTL::ResourceStorageModeShared) : nullptr;
    return placeholder;
}

// A missing key, or a key whose value holds a number rather than a buffer, yields null;
// combineBuffers then substitutes zeros for that channel.
MTL::BufferPtr bufferOf(const CpstFactorsDictionary& d, const char* key) {
    const auto it = d.find(key);
    if (it == d.end()) return nullptr;
    if (const auto* b = std::get_if<MTL::BufferPtr>(&it->second)) return *b;
    return nullptr;
}

// Only an int alternative counts: a missing key or a buffer-valued entry gives 0, which
// getCpstBuffers turns into a zero width.
int64_t numberOf(const CpstFactorsDictionary& d, const char* key) {
    const auto it = d.find(key);
    if (it == d.end()) return 0;
    if (const auto* n = std::get_if<int>(&it->second)) return *n;
    return 0;
}

// Formats the current local time as six digits, e.g. 14:05:09 gives "140509"; the 8-byte array
// leaves room for the terminator.
std::string localTimeHHmmss() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char text[8];
    std::snprintf(text, sizeof text, "%02d%02d%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
    return text;
}

}  // namespace

// The folder name is fixed here, so it stays the same for the pipeline's whole life.
PanoPipeline::PanoPipeline() : outputFolderName(localTimeHHmmss()) {}

PanoPipeline::~PanoPipeline() {
    // The helper stops and joins its worker before its queue and pairs go.
    rollingShutterHelper.reset();
}

// Returns null without a stitcher; the compensation flag reaches the simple and dynamic methods
// only, never the equal-weights one.
MTL::TexturePtr PanoPipeline::stitchByMethod(const MTL::TexturePtr& up, const MTL::TexturePtr& down) {
    if (!stitcher) return nullptr;
    const bool compensate = stitcherColorAdjust != 0;
    switch (useStitcher) {
    case PanoStitcherTypeSimple:
        return stitcher->simpleStitchSeamUp(up, down, compensate);
    case PanoStitcherTypeEqual:
        return stitcher->equalStitchSeamUp(up, down);
    default:
        return stitcher->dynamicStitchSeamUp(up, down, compensate);
    }
}

// Each grid point stores a (u, v) pair of 4-byte floats, hence 8 bytes per point: a 4 x 3 grid
// gives 96 bytes, or 24 floats. A zero or negative dimension gives 0, which makes
// fetchTexcoordBuffer skip the GPU copy.
size_t PanoPipeline::meshByteSize() const {
    if (!panoContext) return 0;
    const int64_t w = panoContext->innate_meta.wGridForPano;
    const int64_t h = panoContext->innate_meta.hGridForPano;
    return (w > 0 && h > 0) ? static_cast<size_t>(w * h * 8) : 0;
}

// Example: input_width 1000 and seam_ratio 0.25 give 2000 x floor(0.5f x 1000) = 2000 x 500
// strips, both with the same descriptor; nothing changes without a device.
void PanoPipeline::initUpDownSeamTexture() {
    if (!panoContext || !panoContext->mtl_device) return;
    const auto width = static_cast<MTL::UInteger>(2.0 * panoContext->input_width);
    const float factor = 2.0f * panoContext->seam_ratio;  // single precision, as the passes use it
    const auto height = static_cast<MTL::UInteger>(std::floor(factor * panoContext->input_width));
    MTL::TextureDescriptor desc = MTL::TextureDescriptor::texture2DDescriptor(
        static_cast<MTL::PixelFormat>(panoContext->mtl_pixel_format), width, height, false);
    desc.setUsage(MTL::TextureUsageShaderRead | MTL::TextureUsageRenderTarget);
    upSeamTexture = panoContext->mtl_device->newTextureWithDescriptor(desc);
    downSeamTexture = panoContext->mtl_device->newTextureWithDescriptor(desc);
}

// maskPath takes the new name before loading, so it changes even when the load fails and the old
// texture stays.
int32_t PanoPipeline::updateMask() {
    if (!panoContext) return 1;
    const std::string path = panoContext->resource_path + "/" + panoContext->mask_name;
    maskPath = panoContext->mask_name;

    MTKTextureLoader loader(panoContext->mtl_device);
    MTKTextureLoaderOptions options;
    options.SRGB = false;
    options.textureUsage = MTL::TextureUsageShaderRead;
    options.textureStorageMode = MTL::StorageModeShared;
    std::string error;
    MTL::TexturePtr loaded = loader.newTextureWithContentsOfURL(path, options, &error);
    if (!loaded) {
        PIPE_LOG(8, "updateMask err %s", error.c_str());
        return 1;
    }

    // A mask already input_width wide is used as loaded, without checking its height; any other
    // width is scaled to a square n x n.
    const auto n = static_cast<MTL::UInteger>(panoContext->input_width);
    if (loaded->width() == n) {
        maskTexture = loaded;
        return 0;
    }
    // The scaled mask: n x n in the loaded image's format, usage read, write and render target.
    MTL::TexturePtr scaled;
    if (panoContext->mtl_device) {
        MTL::TextureDescriptor desc = MTL::TextureDescriptor::texture2DDescriptor(loaded->pixelFormat(), n, n, false);
        desc.setUsage(MTL::TextureUsageShaderRead | MTL::TextureUsageShaderWrite | MTL::TextureUsageRenderTarget);
        scaled = panoContext->mtl_device->newTextureWithDescriptor(desc);
    }
    // maskTexture switches to the new texture before the scale is encoded; without a command queue
    // it is kept unscaled and the call still reports 0.
    maskTexture = scaled;
    if (!scaled || !panoContext->mtl_cmd_queue) return 0;
    MPSImageBilinearScale scale(panoContext->mtl_device);
    MTL::CommandBufferPtr cb = panoContext->mtl_cmd_queue->commandBuffer();
    scale.encodeToCommandBuffer(cb, loaded, scaled);
    cb->commit();
    // Waiting only until the work is scheduled relies on the commit behaviour described in the
    // header for the scaled mask to be ready before the first pass reads it.
    cb->waitUntilScheduled();
    return 0;
}

// Order per frame: plain meshes (only when their size changes), then the rolling-shutter meshes if
// intraFrameStabilize is set, then a byte copy of the chosen pair into the two shared GPU buffers.
void PanoPipeline::fetchTexcoordBuffer() {
    if (!panoContext) return;
    EisWrapper* eis = panoContext->eis.get();
    const int w = panoContext->innate_meta.wGridForPano;
    const int h = panoContext->innate_meta.hGridForPano;
    const size_t size = meshByteSize();
    PIPE_LOG(40, "cpu mesh %d %d %lld", w, h, static_cast<long long>(size));
    const size_t floats = size / sizeof(float);

    // Plain meshes: once per pipeline (again only if the grid itself changed size).
    if (cameraMeshTexCoords0.size() != floats) {
        // assign zero-fills first, so without a stabilization object the plain mesh stays all
        // zeros rather than holding stale data.
        cameraMeshTexCoords0.assign(floats, 0.0f);
        if (eis && floats) eis->EisGetCpuMeshForPanoCamera00(cameraMeshTexCoords0.data());
    }
    if (cameraMeshTexCoords1.size() != floats) {
        cameraMeshTexCoords1.assign(floats, 0.0f);
        if (eis && floats) eis->EisGetCpuMeshForPanoCamera01(cameraMeshTexCoords1.data());
    }

    const float* source0 = cameraMeshTexCoords0.data();
    const float* source1 = cameraMeshTexCoords1.data();
    // The rolling-shutter meshes are fetched again on every frame, unlike the plain ones, and
    // timers[5] measures only this fetch.
    if (intraFrameStabilize != 0) {
        if (rollingMeshTexCoords0.size() != floats) rollingMeshTexCoords0.assign(floats, 0.0f);
        if (rollingMeshTexCoords1.size() != floats) rollingMeshTexCoords1.assign(floats, 0.0f);
        timers[5].start();
        // The serial road computes both corrected meshes synchronously into the pipeline's own
        // vectors; the other road asks the background helper for the mesh at ptsMs.
        if (panoContext->rolling_shutter_serial) {
            if (eis && floats) {
                eis->EisGetCpuMeshForPanoAndRollingShutterCalibrationCamera00(rollingMeshTexCoords0.data());
                eis->EisGetCpuMeshForPanoAndRollingShutterCalibrationCamera01(rollingMeshTexCoords1.data());
            }
            source0 = rollingMeshTexCoords0.data();
            source1 = rollingMeshTexCoords1.data();
        } else {
            fetchRollingShutterCalibrationMeshForCamera();
            source0 = rollingShutterMeshPair.first;
            source1 = rollingShutterMeshPair.second;
        }
        PIPE_LOG(40, "rollingshutter 关闭并行化 %d", panoContext->rolling_shutter_serial ? 1 : 0);
        timers[5].stop();
    }

    // A zero mesh size, e.g. no context grid yet, stops here before any GPU buffer is made.
    if (!size) return;
    // The buffers only ever grow: a smaller grid reuses the larger buffer and copies just size
    // bytes into its start.
    if (!texCoordBuffer0 || texCoordBuffer0->length() < size)
        texCoordBuffer0 = panoContext->mtl_device ? panoContext->mtl_device->newBufferWithLength(size) : nullptr;
    if (!texCoordBuffer1 || texCoordBuffer1->length() < size)
        texCoordBuffer1 = panoContext->mtl_device ? panoContext->mtl_device->newBufferWithLength(size) : nullptr;
    // A source the asynchronous road could not supply leaves the previous frame's coordinates.
    if (texCoordBuffer0 && source0) std::memcpy(texCoordBuffer0->contents(), source0, size);
    if (texCoordBuffer1 && source1) std::memcpy(texCoordBuffer1->contents(), source1, size);
}

// The helper is made once, on the first call that has both a stabilization object and a meta
// collector; the collector, innate meta, deRollingLevel and start time it receives are those of
// that moment and are not pushed again later.
void PanoPipeline::fetchRollingShutterCalibrationMeshForCamera() {
    if (!panoContext) return;
    EisWrapper* eis = panoContext->eis.get();
    if (eis && panoContext->meta_collector) {
        if (!rollingShutterHelper) {
            rollingShutterHelper = std::make_unique<RollingShutterHelper>(eis->getHandle(), panoContext);
            PIPE_LOG(40, "[rollingshutter] new _rollingShutterHelper = %p",
                     static_cast<void*>(rollingShutterHelper.get()));
            rollingShutterHelper->setMetaCollector(panoContext->meta_collector);
            rollingShutterHelper->setInnateMeta(panoContext->innate_meta);
            rollingShutterHelper->setDeRollingLevel(deRollingLevel);
            try {
                rollingShutterHelper->start(ptsMs);
            } catch (...) {  // no helper without its thread: the next frame tries anew
                // If start throws, the half-made helper is dropped before the exception
                // propagates, so the next call builds a fresh one instead of querying a helper
                // with no worker.
                rollingShutterHelper.reset();
                throw;
            }
        }
        // The pair holds the helper's pointers, which stay owned by the helper; either may be
        // null, and fetchTexcoordBuffer then skips that copy.
        rollingShutterMeshPair = rollingShutterHelper->getRollingShutterCalibrationMesh(ptsMs);
        return;
    }
    PIPE_LOG(40, "无法从rolling队列取出");
    // Fallback when the helper cannot be used: the same synchronous fetch as the serial road, but
    // into private vectors, whose data pointers stay valid until the grid size changes.
    const size_t floats = meshByteSize() / sizeof(float);
    if (rollingPairOwned0_.size() != floats) rollingPairOwned0_.assign(floats, 0.0f);
    if (rollingPairOwned1_.size() != floats) rollingPairOwned1_.assign(floats, 0.0f);
    if (eis && floats) {
        eis->EisGetCpuMeshForPanoAndRollingShutterCalibrationCamera00(rollingPairOwned0_.data());
        eis->EisGetCpuMeshForPanoAndRollingShutterCalibrationCamera01(rollingPairOwned1_.data());
    }
    rollingShutterMeshPair = {rollingPairOwned0_.data(), rollingPairOwned1_.data()};
}

std::optional<PanoCpstList> PanoPipeline::getCpstBuffers() {
    if (!stitcher) return std::nullopt;
    // Each group below is a fixed set of dictionary keys in channel order; any missing key becomes
    // a zero-filled channel inside combineBuffers.
    const CpstFactorsDictionary d = stitcher->getCpstBuffers();

    const std::vector<MTL::BufferPtr> colour00 = {bufferOf(d, "y00"), bufferOf(d, "cr00"), bufferOf(d, "cb00")};
    const std::vector<MTL::BufferPtr> colour01 = {bufferOf(d, "y01"), bufferOf(d, "cr01"), bufferOf(d, "cb01")};
    const std::vector<MTL::BufferPtr> alpha = {bufferOf(d, "alpha00"), bufferOf(d, "alpha01")};
    const std::vector<MTL::BufferPtr> meanGray = {bufferOf(d, "mean_gray00"), bufferOf(d, "mean_gray01")};
    const std::vector<MTL::BufferPtr> edge00 = {bufferOf(d, "edge_y_00"), bufferOf(d, "edge_cr_00"),
                                                bufferOf(d, "edge_cb_00")};
    const std::vector<MTL::BufferPtr> edge01 = {bufferOf(d, "edge_y_01"), bufferOf(d, "edge_cr_01"),
                                                bufferOf(d, "edge_cb_01")};
    const std::vector<MTL::BufferPtr> edgeAlpha = {bufferOf(d, "edge_alpha_00"), bufferOf(d, "edge_alpha_01")};
    const int64_t a = numberOf(d, "ext_alpha_h");
    const int64_t e = numberOf(d, "edge_ext_alpha_h");

    // Colour, grey and edge textures take the width of seamTextureBuffer; without it W is 0 and
    // those five entries are null textures.
    const uint64_t W = seamTextureBuffer ? seamTextureBuffer->width() : 0;
    const uint64_t H = seamTextureBuffer ? seamTextureBuffer->height() : 0;
    PIPE_LOG(40, "buffer_width %lu buffer_height %lu", static_cast<unsigned long>(W),
             static_cast<unsigned long>(2 * H));

    // A negative or zero height number gives width 0, so that alpha texture is null, while the raw
    // number is still appended at the end.
    const auto widthOf = [](int64_t v) { return v > 0 ? static_cast<uint64_t>(v) : 0; };
    PanoCpstList list;
    list.reserve(9);
    // The push order is the layout the passes read: seven textures, then the two integers.
    list.emplace_back(combineBuffers(colour00, W, 1));
    list.emplace_back(combineBuffers(colour01, W, 1));
    list.emplace_back(combineBuffers(alpha, widthOf(a), 1));
    list.emplace_back(combineBuffers(meanGray, W, 1));
    list.emplace_back(combineBuffers(edge00, W, 1));
    list.emplace_back(combineBuffers(edge01, W, 1));
    list.emplace_back(combineBuffers(edgeAlpha, widthOf(e), 1));
    list.emplace_back(a);
    list.emplace_back(e);
    return list;
}

// Loads and compiles the library from disk on each call; callers keep the returned state so this
// happens once per kernel.
MTL::ComputePipelineStatePtr PanoPipeline::computeState(const char* kernel) {
    if (!panoContext || !panoContext->mtl_device) return nullptr;
    std::string error;
    MTL::LibraryPtr library = panoContext->mtl_device->newLibraryWithFile(panoContext->metal_lib_path, &error);
    if (!library) {
        PIPE_LOG(8, "Error!!! library %s", error.c_str());
        return nullptr;
    }
    MTL::FunctionPtr fn = library->newFunctionWithName(kernel, &error);
    if (!fn) {
        PIPE_LOG(8, "Error!!! function %s: %s", kernel, error.c_str());
        return nullptr;
    }
    MTL::ComputePipelineStatePtr state = panoContext->mtl_device->newComputePipelineStateWithFunction(fn, &error);
    if (!state) PIPE_LOG(8, "Error!!! pipelineState %s", error.c_str());
    return state;
}

MTL::TexturePtr PanoPipeline::combineBuffers(const std::vector<MTL::BufferPtr>& buffers, uint64_t width,
                                             uint64_t height) {
    // Channel count picks the format: 1 buffer R32Float, 2 RG32Float, 3 or 4 RGBA32Float, so with
    // 3 the alpha channel comes from the placeholder slot.
    const size_t c = buffers.size();
    if (c == 0 || c > 4) {
        std::fprintf(stderr, "只支持2~4个buffer\n");
        return nullptr;
    }
    if (!panoContext || !panoContext->mtl_device || width == 0 || height == 0) return nullptr;
    const MTL::PixelFormat format =
        c == 1 ? MTL::PixelFormatR32Float : (c == 2 ? MTL::PixelFormatRG32Float : MTL::PixelFormatRGBA32Float);
    MTL::TextureDescriptor desc = MTL::TextureDescriptor::texture2DDescriptor(format, width, height, false);
    desc.setUsage(MTL::TextureUsageShaderRead | MTL::TextureUsageShaderWrite);
    MTL::TexturePtr texture = panoContext->mtl_device->newTextureWithDescriptor(desc);
    if (!texture) return nullptr;

    if (!combineBuffersComputePipelineState) combineBuffersComputePipelineState = computeState("combineBuffers");
    // Without the kernel or a queue, the texture is returned unfilled.
    if (!combineBuffersComputePipelineState || !panoContext->mtl_cmd_queue) return texture;

    // The kernel reads element y x width + x of each of the first c buffers. A missing buffer, or
    // one shorter than the texture, would be read past its end: it is packed from zeros of the
    // full size instead. The 4-byte placeholder only fills the slots beyond c.
    const uint64_t needBytes = width * height * sizeof(float);
    const MTL::BufferPtr placeholder = placeholderBuffer(panoContext->mtl_device);
    MTL::BufferPtr zeros;
    MTL::CommandBufferPtr cb = panoContext->mtl_cmd_queue->commandBuffer();
    MTL::ComputeCommandEncoderPtr enc = cb->computeCommandEncoder();
    enc->setComputePipelineState(combineBuffersComputePipelineState);
    // Slots 0 to 3 are always bound, buffers in indices 0 to 3, then the count at index 4 and the
    // row width at index 5.
    for (size_t i = 0; i < 4; ++i) {
        MTL::BufferPtr b = i < c ? buffers[i] : placeholder;
        if (i < c && (!b || b->length() < needBytes)) {
            if (!zeros) zeros = panoContext->mtl_device->newBufferWithLength(needBytes);
            b = zeros;
        }
        enc->setBuffer(b, 0, i);
    }
    enc->setTexture(texture, 0);
    const uint32_t count = static_cast<uint32_t>(c);
    const uint32_t w32 = static_cast<uint32_t>(width);
    enc->setBytes(&count, sizeof count, 4);
    enc->setBytes(&w32, sizeof w32, 5);
    const MTL::UInteger m = combineBuffersComputePipelineState->maxTotalThreadsPerThreadgroup();
    // The threadgroup is as wide as the row up to the device limit, and the rest of the limit goes
    // to rows: m 1024 and width 300 give 300 x 3; width 2000 gives 1024 x 1.
    const MTL::UInteger t = std::max<MTL::UInteger>(1, std::min<MTL::UInteger>(m, width));
    enc->dispatchThreads(MTL::Size{width, height, 1}, MTL::Size{t, std::max<MTL::UInteger>(1, m / t), 1});
    enc->endEncoding();
    cb->commit();
    cb->waitUntilScheduled();
    return texture;
}

// Copies the source's full size from the origin, so the destination must be at least that large in
// the same format; blocks until the GPU has finished.
void PanoPipeline::copyTexture(const MTL::TexturePtr& source, const MTL::TexturePtr& destination) {
    if (!panoContext || !panoContext->mtl_cmd_queue || !source || !destination) return;
    MTL::CommandBufferPtr cb = panoContext->mtl_cmd_queue->commandBuffer();
    MTL::BlitCommandEncoderPtr blit = cb->blitCommandEncoder();
    blit->copyFromTexture(source, 0, 0, MTL::Origin{0, 0, 0}, MTL::Size{source->width(), source->height(), 1},
                          destination, 0, 0, MTL::Origin{0, 0, 0});
    blit->endEncoding();
    cb->commit();
    cb->waitUntilCompleted();
}

// The region origin plus size must lie inside the source; the new texture is made on the source's
// own device and in its pixel format.
MTL::TexturePtr PanoPipeline::cropSourceTexture(const MTL::TexturePtr& source, MTL::Size size, MTL::Origin origin) {
    if (!panoContext || !panoContext->mtl_cmd_queue || !source) return nullptr;
    MTL::TextureDescriptor desc =
        MTL::TextureDescriptor::texture2DDescriptor(source->pixelFormat(), size.width, size.height, false);
    desc.setUsage(MTL::TextureUsageShaderRead | MTL::TextureUsageShaderWrite);
    MTL::TexturePtr out = source->device() ? source->device()->newTextureWithDescriptor(desc) : nullptr;
    if (!out) return nullptr;
    MTL::CommandBufferPtr cb = panoContext->mtl_cmd_queue->commandBuffer();
    MTL::BlitCommandEncoderPtr blit = cb->blitCommandEncoder();
    blit->copyFromTexture(source, 0, 0, origin, MTL::Size{size.width, size.height, 1}, out, 0, 0, MTL::Origin{0, 0, 0});
    blit->endEncoding();
    cb->commit();
    cb->waitUntilCompleted();
    return out;
}

MTL::TexturePtr PanoPipeline::convertBufferToTexture(const MTL::BufferPtr& buffer, uint64_t width, uint64_t height,
                                                     MTL::PixelFormat pixelFormat, const MTL::DevicePtr& device) {
    if (!buffer || !device) return nullptr;
    // The rows are width x 4 bytes: a buffer too short for the region is refused, not over-read.
    if (buffer->length() < width * height * 4) return nullptr;
    MTL::TextureDescriptor desc = MTL::TextureDescriptor::texture2DDescriptor(pixelFormat, width, height, false);
    desc.setUsage(MTL::TextureUsageShaderRead);
    MTL::TexturePtr texture = device->newTextureWithDescriptor(desc);
    // Rows are read as width x 4 bytes, so the pixel format must use 4 bytes per pixel: 100 x 50
    // needs 20000 bytes with rows of 400.
    if (texture) texture->replaceRegion(MTL::Region::Make2D(0, 0, width, height), 0, buffer->contents(), width * 4);
    return texture;
}

// The result is always RGBA16Float at the source size; without the kernel or a queue it comes back
// unconverted.
MTL::TexturePtr PanoPipeline::get16FloatTextureFrom32Float(const MTL::TexturePtr& source) {
    if (!panoContext || !panoContext->mtl_device || !source) return nullptr;
    MTL::TextureDescriptor desc = MTL::TextureDescriptor::texture2DDescriptor(MTL::PixelFormatRGBA16Float,
                                                                              source->width(), source->height(), false);
    desc.setUsage(MTL::TextureUsageShaderRead | MTL::TextureUsageShaderWrite);
    MTL::TexturePtr out = panoContext->mtl_device->newTextureWithDescriptor(desc);
    if (!out) return nullptr;
    if (!convert32To16ComputePipelineState) convert32To16ComputePipelineState = computeState("convert32To16Texture");
    if (!convert32To16ComputePipelineState || !panoContext->mtl_cmd_queue) return out;
    MTL::CommandBufferPtr cb = panoContext->mtl_cmd_queue->commandBuffer();
    MTL::ComputeCommandEncoderPtr enc = cb->computeCommandEncoder();
    enc->setComputePipelineState(convert32To16ComputePipelineState);
    enc->setTexture(source, 0);
    enc->setTexture(out, 1);
    const MTL::UInteger m = convert32To16ComputePipelineState->maxTotalThreadsPerThreadgroup();
    // Groups of m x 1 threads cover the source grid exactly, because dispatchThreads trims the
    // edge groups; the call waits for completion before returning.
    enc->dispatchThreads(MTL::Size{source->width(), source->height(), 1}, MTL::Size{m, 1, 1});
    enc->endEncoding();
    cb->commit();
    cb->waitUntilCompleted();
    return out;
}
