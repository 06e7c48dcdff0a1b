// The GPU of this machine: a Metal-like device that runs on the CPU.
//
// Objects and names follow the GPU framework's C++ spelling (MTL::Device, newCommandQueue,
// commandBuffer, renderCommandEncoderWithDescriptor, dispatchThreads, ...). Reference-counted
// objects are std::shared_ptr (MTL::DevicePtr, MTL::TexturePtr, ...); where the framework would
// return nil, these return nullptr and the caller checks. Descriptors are plain values.
//
// How work runs:
//   1. Encoders record commands into their command buffer; bindings are captured per draw or
//      dispatch (setBytes copies the bytes, setBuffer/setTexture hold the object, read when the
//      command runs).
//   2. commit() runs the recorded commands, in order, on the committing thread; command buffers of
//      one queue run one after the other in commit order. Inside a draw or a dispatch the work is
//      spread over a pool of worker threads (all cores). The status then moves
//      NotEnqueued -> Enqueued -> Committed -> Scheduled -> Completed, and waitUntilScheduled /
//      waitUntilCompleted return at once.
//   3. Shared-storage buffers and textures are plain memory: contents(), replaceRegion and
//      getBytes work on them directly (private storage is plain memory too).
//
// Conventions, as on the real GPU:
//   - Clip space: x, y in [-w, w] with y up; z clipped to [0, w]. The viewport maps x = -1 to its
//     left edge and y = +1 to its top edge (window y runs down). A viewport may be larger than
//     the attachments or start at a negative origin: pixels outside the attachments are dropped.
//   - Pixel centres are at (x + 0.5, y + 0.5); a pixel is covered when its centre is inside the
//     triangle; centres exactly on an edge follow the top-left rule, so two triangles sharing an
//     edge cover every pixel along it exactly once.
//   - Interpolation of vertex outputs is perspective-correct.
//   - Winding is judged as the viewer sees the triangle on screen (y up): setFrontFacingWinding
//     (WindingClockwise) makes triangles that appear clockwise front faces. In a triangle strip,
//     every second triangle has its order swapped so that a strip keeps one winding. Strip
//     joins made of degenerate triangles draw nothing; index 0xFFFFFFFF restarts a strip.
//   - Texture coordinate (0, 0) is the top-left corner of texel (0, 0) (row 0 is the top row).
//   - BGRA8Unorm is stored B, G, R, A in memory and read and written by shaders as RGBA.
//   - Shader libraries are shared objects loaded by their path only; see shader/ShaderTypes.h
//     and README.md for how to write and build them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "metal/shader/ShaderTypes.h"

namespace MTL {

using UInteger = uint64_t;
using Integer = int64_t;

class Device;
class CommandQueue;
class CommandBuffer;
class RenderCommandEncoder;
class ComputeCommandEncoder;
class BlitCommandEncoder;
class Texture;
class Buffer;
class Library;
class Function;
class RenderPipelineState;
class ComputePipelineState;

using DevicePtr = std::shared_ptr<Device>;
using CommandQueuePtr = std::shared_ptr<CommandQueue>;
using CommandBufferPtr = std::shared_ptr<CommandBuffer>;
using RenderCommandEncoderPtr = std::shared_ptr<RenderCommandEncoder>;
using ComputeCommandEncoderPtr = std::shared_ptr<ComputeCommandEncoder>;
using BlitCommandEncoderPtr = std::shared_ptr<BlitCommandEncoder>;
using TexturePtr = std::shared_ptr<Texture>;
using BufferPtr = std::shared_ptr<Buffer>;
using LibraryPtr = std::shared_ptr<Library>;
using FunctionPtr = std::shared_ptr<Function>;
using RenderPipelineStatePtr = std::shared_ptr<RenderPipelineState>;
using ComputePipelineStatePtr = std::shared_ptr<ComputePipelineState>;

// ------------------------------------------------------------------------------------------------
// Enumerations (the framework's numeric values).

enum PixelFormat : UInteger {
    PixelFormatInvalid = 0,
    PixelFormatR8Unorm = 10,
    PixelFormatR16Float = 25,
    PixelFormatRG8Unorm = 30,
    PixelFormatR32Float = 55,
    PixelFormatRG16Float = 65,
    PixelFormatRGBA8Unorm = 70,
    PixelFormatBGRA8Unorm = 80,
    PixelFormatRG32Float = 105,
    PixelFormatRGBA16Float = 115,
    PixelFormatRGBA32Float = 125,
};
// Bytes per texel of a format, 0 for a format this device does not support.
inline UInteger bytesPerPixel(PixelFormat f) { return metal::fmt::bytesPerTexel(uint32_t(f)); }

enum TextureType : UInteger {
    TextureType1D = 0,
    TextureType1DArray = 1,
    TextureType2D = 2,
    TextureType2DArray = 3,
    TextureType2DMultisample = 4,
    TextureTypeCube = 5,
    TextureTypeCubeArray = 6,
    TextureType3D = 7,
    TextureTypeTextureBuffer = 9,
};

enum TextureUsage : UInteger {
    TextureUsageUnknown = 0,
    TextureUsageShaderRead = 1,
    TextureUsageShaderWrite = 2,
    TextureUsageRenderTarget = 4,
    TextureUsagePixelFormatView = 0x10,
};
inline TextureUsage operator|(TextureUsage a, TextureUsage b) { return TextureUsage(UInteger(a) | UInteger(b)); }

enum StorageMode : UInteger {
    StorageModeShared = 0,
    StorageModeManaged = 1,
    StorageModePrivate = 2,
    StorageModeMemoryless = 3,
};

enum CPUCacheMode : UInteger {
    CPUCacheModeDefaultCache = 0,
    CPUCacheModeWriteCombined = 1,
};

enum ResourceOptions : UInteger {
    ResourceCPUCacheModeDefaultCache = 0,
    ResourceCPUCacheModeWriteCombined = 1,
    ResourceStorageModeShared = 0,
    ResourceStorageModeManaged = 1 << 4,
    ResourceStorageModePrivate = 2 << 4,
    ResourceStorageModeMemoryless = 3 << 4,
    ResourceHazardTrackingModeDefault = 0,
    ResourceHazardTrackingModeUntracked = 1 << 8,
    ResourceHazardTrackingModeTracked = 2 << 8,
    ResourceOptionCPUCacheModeDefault = 0,
    ResourceOptionCPUCacheModeWriteCombined = 1,
};
inline ResourceOptions operator|(ResourceOptions a, ResourceOptions b) {
    return ResourceOptions(UInteger(a) | UInteger(b));
}
constexpr UInteger ResourceStorageModeShift = 4;

enum LoadAction : UInteger { LoadActionDontCare = 0, LoadActionLoad = 1, LoadActionClear = 2 };
enum StoreAction : UInteger { StoreActionDontCare = 0, StoreActionStore = 1 };
enum PrimitiveType : UInteger {
    PrimitiveTypePoint = 0,
    PrimitiveTypeLine = 1,
    PrimitiveTypeLineStrip = 2,
    PrimitiveTypeTriangle = 3,
    PrimitiveTypeTriangleStrip = 4,
};
enum IndexType : UInteger { IndexTypeUInt16 = 0, IndexTypeUInt32 = 1 };
enum CullMode : UInteger { CullModeNone = 0, CullModeFront = 1, CullModeBack = 2 };
enum Winding : UInteger { WindingClockwise = 0, WindingCounterClockwise = 1 };
enum FunctionType : UInteger { FunctionTypeVertex = 1, FunctionTypeFragment = 2, FunctionTypeKernel = 3 };

enum CommandBufferStatus : UInteger {
    CommandBufferStatusNotEnqueued = 0,
    CommandBufferStatusEnqueued = 1,
    CommandBufferStatusCommitted = 2,
    CommandBufferStatusScheduled = 3,
    CommandBufferStatusCompleted = 4,
    CommandBufferStatusError = 5,
};

// ------------------------------------------------------------------------------------------------
// Small value types.

struct Origin {
    UInteger x = 0, y = 0, z = 0;
    static Origin Make(UInteger x, UInteger y, UInteger z) { return {x, y, z}; }
};
struct Size {
    UInteger width = 0, height = 0, depth = 0;
    static Size Make(UInteger w, UInteger h, UInteger d) { return {w, h, d}; }
};
struct Region {
    Origin origin;
    Size size;
    static Region Make1D(UInteger x, UInteger width) { return {{x, 0, 0}, {width, 1, 1}}; }
    static Region Make2D(UInteger x, UInteger y, UInteger width, UInteger height) {
        return {{x, y, 0}, {width, height, 1}};
    }
};
struct Range {
    UInteger location = 0, length = 0;
    static Range Make(UInteger loc, UInteger len) { return {loc, len}; }
};
struct ClearColor {
    double red = 0.0, green = 0.0, blue = 0.0, alpha = 1.0;
    static ClearColor Make(double r, double g, double b, double a) { return {r, g, b, a}; }
};
struct Viewport {
    double originX = 0.0, originY = 0.0, width = 0.0, height = 0.0, znear = 0.0, zfar = 1.0;
};
struct ScissorRect {
    UInteger x = 0, y = 0, width = 0, height = 0;
};
// Stand-in only: which of its row bands a draw shades (see setBandSelection).
enum BandSelection : UInteger {
    BandSelectionAll = 0,
    BandSelectionTouching = 1,  // the bands that hold any of the given rows
    BandSelectionClearOf = 2,   // the others
};

// ------------------------------------------------------------------------------------------------
// Descriptors.

class TextureDescriptor {
public:
    static TextureDescriptor texture2DDescriptor(PixelFormat format, UInteger width, UInteger height, bool mipmapped);
    // A 1D texture meant to view a buffer (texture type 1D here).
    static TextureDescriptor textureBufferDescriptor(PixelFormat format, UInteger width, ResourceOptions options,
                                                     TextureUsage usage);

    TextureType textureType() const { return type_; }
    void setTextureType(TextureType t) { type_ = t; }
    PixelFormat pixelFormat() const { return format_; }
    void setPixelFormat(PixelFormat f) { format_ = f; }
    UInteger width() const { return width_; }
    void setWidth(UInteger w) { width_ = w; }
    UInteger height() const { return height_; }
    void setHeight(UInteger h) { height_ = h; }
    UInteger depth() const { return depth_; }
    void setDepth(UInteger d) { depth_ = d; }
    UInteger mipmapLevelCount() const { return mipmapLevelCount_; }
    void setMipmapLevelCount(UInteger n) { mipmapLevelCount_ = n; }
    UInteger arrayLength() const { return arrayLength_; }
    void setArrayLength(UInteger n) { arrayLength_ = n; }
    UInteger sampleCount() const { return sampleCount_; }
    void setSampleCount(UInteger n) { sampleCount_ = n; }
    TextureUsage usage() const { return usage_; }
    void setUsage(TextureUsage u) { usage_ = u; }
    // Storage mode and resource options are two views of the same setting.
    StorageMode storageMode() const { return StorageMode((options_ >> ResourceStorageModeShift) & 0xf); }
    void setStorageMode(StorageMode m) {
        options_ = ResourceOptions((options_ & ~(UInteger(0xf) << ResourceStorageModeShift)) |
                                   (UInteger(m) << ResourceStorageModeShift));
    }
    CPUCacheMode cpuCacheMode() const { return CPUCacheMode(options_ & 0xf); }
    void setCpuCacheMode(CPUCacheMode m) { options_ = ResourceOptions((options_ & ~UInteger(0xf)) | UInteger(m)); }
    ResourceOptions resourceOptions() const { return options_; }
    void setResourceOptions(ResourceOptions o) { options_ = o; }

private:
    TextureType type_ = TextureType2D;
    PixelFormat format_ = PixelFormatRGBA8Unorm;
    UInteger width_ = 1, height_ = 1, depth_ = 1, mipmapLevelCount_ = 1, arrayLength_ = 1, sampleCount_ = 1;
    TextureUsage usage_ = TextureUsageShaderRead;
    ResourceOptions options_ = ResourceStorageModeShared;
};

class RenderPassColorAttachmentDescriptor {
public:
    TexturePtr texture() const { return texture_; }
    void setTexture(TexturePtr t) { texture_ = std::move(t); }
    LoadAction loadAction() const { return load_; }
    void setLoadAction(LoadAction a) { load_ = a; }
    StoreAction storeAction() const { return store_; }
    void setStoreAction(StoreAction a) { store_ = a; }
    ClearColor clearColor() const { return clear_; }
    void setClearColor(ClearColor c) { clear_ = c; }
    UInteger level() const { return 0; }
    UInteger slice() const { return 0; }

private:
    TexturePtr texture_;
    LoadAction load_ = LoadActionDontCare;
    StoreAction store_ = StoreActionStore;
    ClearColor clear_{0.0, 0.0, 0.0, 1.0};
};

template <class T, size_t N>
class DescriptorArray {
public:
    T* object(UInteger i) { return i < N ? &items_[i] : nullptr; }
    const T* object(UInteger i) const { return i < N ? &items_[i] : nullptr; }
    T& operator[](UInteger i) { return items_.at(i); }
    const T& operator[](UInteger i) const { return items_.at(i); }
    static constexpr size_t size() { return N; }

private:
    std::array<T, N> items_{};
};

constexpr size_t kMaxColorAttachments = 8;

class RenderPassDescriptor {
public:
    static RenderPassDescriptor renderPassDescriptor() { return {}; }
    DescriptorArray<RenderPassColorAttachmentDescriptor, kMaxColorAttachments>& colorAttachments() { return color_; }
    const DescriptorArray<RenderPassColorAttachmentDescriptor, kMaxColorAttachments>& colorAttachments() const {
        return color_;
    }

private:
    DescriptorArray<RenderPassColorAttachmentDescriptor, kMaxColorAttachments> color_;
};

class RenderPipelineColorAttachmentDescriptor {
public:
    PixelFormat pixelFormat() const { return format_; }
    void setPixelFormat(PixelFormat f) { format_ = f; }
    bool isBlendingEnabled() const { return blending_; }
    void setBlendingEnabled(bool b) { blending_ = b; }  // not supported: pipeline creation fails

private:
    PixelFormat format_ = PixelFormatInvalid;
    bool blending_ = false;
};

class RenderPipelineDescriptor {
public:
    FunctionPtr vertexFunction() const { return vertex_; }
    void setVertexFunction(FunctionPtr f) { vertex_ = std::move(f); }
    FunctionPtr fragmentFunction() const { return fragment_; }
    void setFragmentFunction(FunctionPtr f) { fragment_ = std::move(f); }
    DescriptorArray<RenderPipelineColorAttachmentDescriptor, kMaxColorAttachments>& colorAttachments() {
        return color_;
    }
    const DescriptorArray<RenderPipelineColorAttachmentDescriptor, kMaxColorAttachments>& colorAttachments() const {
        return color_;
    }
    const std::string& label() const { return label_; }
    void setLabel(std::string l) { label_ = std::move(l); }

private:
    FunctionPtr vertex_, fragment_;
    DescriptorArray<RenderPipelineColorAttachmentDescriptor, kMaxColorAttachments> color_;
    std::string label_;
};

// ------------------------------------------------------------------------------------------------
// Resources.

class Buffer : public std::enable_shared_from_this<Buffer> {
public:
    void* contents() const { return bytes_; }
    UInteger length() const { return length_; }
    ResourceOptions resourceOptions() const { return options_; }
    StorageMode storageMode() const { return StorageMode((options_ >> ResourceStorageModeShift) & 0xf); }
    void didModifyRange(Range) {}
    const std::string& label() const { return label_; }
    void setLabel(std::string l) { label_ = std::move(l); }
    DevicePtr device() const { return device_.lock(); }

    // A texture over this buffer's memory from `offset`, rows `bytesPerRow` apart. nullptr when
    // the format is unknown, the rows are too short or the texture would reach past the end.
    TexturePtr newTextureWithDescriptor(const TextureDescriptor& desc, UInteger offset, UInteger bytesPerRow);

    // Construction through Device (public for std::make_shared).
    Buffer(std::weak_ptr<Device> device, uint8_t* bytes, UInteger length, ResourceOptions options,
           std::shared_ptr<void> owner);

private:
    std::weak_ptr<Device> device_;
    uint8_t* bytes_;
    UInteger length_;
    ResourceOptions options_;
    std::shared_ptr<void> owner_;  // keeps the memory alive
    std::string label_;
};

class Texture {
public:
    TextureType textureType() const { return type_; }
    PixelFormat pixelFormat() const { return format_; }
    UInteger width() const { return width_; }
    UInteger height() const { return height_; }
    UInteger depth() const { return 1; }
    UInteger mipmapLevelCount() const { return 1; }
    UInteger arrayLength() const { return 1; }
    UInteger sampleCount() const { return 1; }
    TextureUsage usage() const { return usage_; }
    StorageMode storageMode() const { return storage_; }
    // The buffer this texture views (nullptr otherwise), the view's offset and row pitch.
    BufferPtr buffer() const { return buffer_; }
    UInteger bufferOffset() const { return buffer_ ? bufferOffset_ : 0; }
    UInteger bufferBytesPerRow() const { return buffer_ ? bytesPerRow_ : 0; }
    const std::string& label() const { return label_; }
    void setLabel(std::string l) { label_ = std::move(l); }
    DevicePtr device() const { return device_.lock(); }

    // Copy texels in from / out to CPU memory. Regions are clipped to the texture; mipmap level
    // must be 0.
    void replaceRegion(Region region, UInteger mipmapLevel, const void* bytes, UInteger bytesPerRow);
    void replaceRegion(Region region, UInteger mipmapLevel, UInteger slice, const void* bytes, UInteger bytesPerRow,
                       UInteger bytesPerImage);
    void getBytes(void* bytes, UInteger bytesPerRow, Region region, UInteger mipmapLevel) const;
    void getBytes(void* bytes, UInteger bytesPerRow, UInteger bytesPerImage, Region region, UInteger mipmapLevel,
                  UInteger slice) const;

    // Platform stand-ins reach the memory directly (Core Video, MPS, texture loader).
    uint8_t* baseAddress() const { return data_; }
    UInteger bytesPerRow() const { return bytesPerRow_; }
    metal::texture2d shaderView() const;

    // Construction through Device or Buffer (public for std::make_shared).
    Texture(std::weak_ptr<Device> device, const TextureDescriptor& desc, uint8_t* data, UInteger bytesPerRow,
            std::shared_ptr<void> owner, BufferPtr buffer, UInteger bufferOffset);

private:
    std::weak_ptr<Device> device_;
    TextureType type_;
    PixelFormat format_;
    UInteger width_, height_;
    TextureUsage usage_;
    StorageMode storage_;
    uint8_t* data_;
    UInteger bytesPerRow_;
    std::shared_ptr<void> owner_;
    BufferPtr buffer_;
    UInteger bufferOffset_;
    std::string label_;
};

// ------------------------------------------------------------------------------------------------
// Libraries, functions, pipeline states.

struct LoadedLibrary;  // the dlopen handle; closed when the last function of the library is gone

class Function {
public:
    const std::string& name() const { return name_; }
    FunctionType functionType() const { return type_; }
    DevicePtr device() const { return device_.lock(); }

    Function(std::weak_ptr<Device> device, std::shared_ptr<LoadedLibrary> lib, const metal::abi::FunctionEntry* entry);
    const metal::abi::FunctionEntry* entry() const { return entry_; }

private:
    std::weak_ptr<Device> device_;
    std::shared_ptr<LoadedLibrary> lib_;
    const metal::abi::FunctionEntry* entry_;
    std::string name_;
    FunctionType type_;
};

class Library {
public:
    // The function of that name, or nullptr (and the reason in *error when given).
    FunctionPtr newFunctionWithName(const std::string& name, std::string* error = nullptr) const;
    const std::string& path() const;
    DevicePtr device() const { return device_.lock(); }
    const std::string& label() const { return label_; }
    void setLabel(std::string l) { label_ = std::move(l); }

    Library(std::weak_ptr<Device> device, std::shared_ptr<LoadedLibrary> lib);

private:
    std::weak_ptr<Device> device_;
    std::shared_ptr<LoadedLibrary> lib_;
    std::string label_;
};

class RenderPipelineState {
public:
    const std::string& label() const { return label_; }
    DevicePtr device() const { return device_.lock(); }

    RenderPipelineState(std::weak_ptr<Device> device, const RenderPipelineDescriptor& desc);
    const FunctionPtr& vertexFunction() const { return vertex_; }
    const FunctionPtr& fragmentFunction() const { return fragment_; }
    PixelFormat colorFormat(size_t i) const { return formats_[i]; }

private:
    std::weak_ptr<Device> device_;
    FunctionPtr vertex_, fragment_;
    std::array<PixelFormat, kMaxColorAttachments> formats_{};
    std::string label_;
};

class ComputePipelineState {
public:
    UInteger threadExecutionWidth() const { return 32; }
    UInteger maxTotalThreadsPerThreadgroup() const { return 1024; }
    UInteger staticThreadgroupMemoryLength() const { return 0; }
    DevicePtr device() const { return device_.lock(); }

    ComputePipelineState(std::weak_ptr<Device> device, FunctionPtr fn);
    const FunctionPtr& function() const { return fn_; }

private:
    std::weak_ptr<Device> device_;
    FunctionPtr fn_;
};

// ------------------------------------------------------------------------------------------------
// Encoders. Each records into its command buffer until endEncoding(); calls after that are
// ignored.

namespace detail {
struct CommandList;
// One binding slot of a stage: a buffer at an offset, or bytes copied at encode time.
struct BufferSlot {
    BufferPtr buffer;
    UInteger offset = 0;
    std::shared_ptr<std::vector<uint8_t>> bytes;
};
struct StageBindings {
    std::array<BufferSlot, metal::Args::kMaxBuffers> buffers;
    std::array<TexturePtr, metal::Args::kMaxTextures> textures;
    void setBuffer(const BufferPtr& b, UInteger offset, UInteger index);
    void setBytes(const void* bytes, UInteger length, UInteger index);
    void setTexture(const TexturePtr& t, UInteger index);
    // Resolve into what shaders see (addresses, texture views).
    void resolve(metal::Args& args) const;
};
}  // namespace detail

class CommandEncoder {
public:
    virtual ~CommandEncoder() = default;
    void endEncoding() { ended_ = true; }
    const std::string& label() const { return label_; }
    void setLabel(std::string l) { label_ = std::move(l); }
    void pushDebugGroup(const std::string&) {}
    void popDebugGroup() {}
    DevicePtr device() const;

protected:
    explicit CommandEncoder(std::shared_ptr<detail::CommandList> list) : list_(std::move(list)) {}
    bool open() const { return !ended_ && list_; }
    std::shared_ptr<detail::CommandList> list_;
    bool ended_ = false;
    std::string label_;
};

class RenderCommandEncoder : public CommandEncoder {
public:
    void setRenderPipelineState(RenderPipelineStatePtr state);
    void setViewport(Viewport v);
    void setScissorRect(ScissorRect r);
    void setCullMode(CullMode m);
    void setFrontFacingWinding(Winding w);
    void setVertexBuffer(BufferPtr buffer, UInteger offset, UInteger index);
    void setVertexBytes(const void* bytes, UInteger length, UInteger index);
    void setVertexTexture(TexturePtr texture, UInteger index);
    void setFragmentBuffer(BufferPtr buffer, UInteger offset, UInteger index);
    void setFragmentBytes(const void* bytes, UInteger length, UInteger index);
    void setFragmentTexture(TexturePtr texture, UInteger index);
    // Stand-in only, for drawing one pass in two parts at different times (or on two queues at
    // once): the draws that follow shade only some of the row bands the rasterizer cuts the
    // drawable rectangle into, the bands that touch rows [firstRow, endRow) or those clear of
    // them. The band split stays the full draw's, so the Touching and the ClearOf draw of the
    // same rows together write exactly the full draw's pixels (a scissor would not: a band's
    // interpolation starts from its own first row). The pass's load action clear covers only
    // the rows of the selection in force at its first draw: the selected bands' rows, and of the
    // rows outside the rectangle the given ones (Touching) or the others (ClearOf).
    void setBandSelection(BandSelection selection, UInteger firstRow, UInteger endRow);

    void drawPrimitives(PrimitiveType type, UInteger vertexStart, UInteger vertexCount);
    void drawPrimitives(PrimitiveType type, UInteger vertexStart, UInteger vertexCount, UInteger instanceCount);
    void drawIndexedPrimitives(PrimitiveType type, UInteger indexCount, IndexType indexType, BufferPtr indexBuffer,
                               UInteger indexBufferOffset);
    void drawIndexedPrimitives(PrimitiveType type, UInteger indexCount, IndexType indexType, BufferPtr indexBuffer,
                               UInteger indexBufferOffset, UInteger instanceCount);

    struct State;  // everything a draw captures
    RenderCommandEncoder(std::shared_ptr<detail::CommandList> list, const RenderPassDescriptor& pass);
    ~RenderCommandEncoder() override;

private:
    void draw(PrimitiveType type, UInteger first, UInteger count, BufferPtr indices, IndexType indexType,
              UInteger indexOffset);
    std::unique_ptr<State> state_;
};

class ComputeCommandEncoder : public CommandEncoder {
public:
    void setComputePipelineState(ComputePipelineStatePtr state);
    void setBuffer(BufferPtr buffer, UInteger offset, UInteger index);
    void setBytes(const void* bytes, UInteger length, UInteger index);
    void setTexture(TexturePtr texture, UInteger index);
    // One thread per position of the grid, however it divides into threadgroups.
    void dispatchThreads(Size threadsPerGrid, Size threadsPerThreadgroup);
    // Whole threadgroups: the grid is threadgroupsPerGrid x threadsPerThreadgroup.
    void dispatchThreadgroups(Size threadgroupsPerGrid, Size threadsPerThreadgroup);

    explicit ComputeCommandEncoder(std::shared_ptr<detail::CommandList> list);

private:
    ComputePipelineStatePtr pipeline_;
    detail::StageBindings bindings_;
};

class BlitCommandEncoder : public CommandEncoder {
public:
    // Texture -> texture (same pixel format; the region is clipped to both textures).
    void copyFromTexture(TexturePtr source, UInteger sourceSlice, UInteger sourceLevel, Origin sourceOrigin,
                         Size sourceSize, TexturePtr destination, UInteger destinationSlice, UInteger destinationLevel,
                         Origin destinationOrigin);
    // The whole of source into destination at the origin (clipped to the smaller).
    void copyFromTexture(TexturePtr source, TexturePtr destination);
    // Buffer -> texture.
    void copyFromBuffer(BufferPtr source, UInteger sourceOffset, UInteger sourceBytesPerRow,
                        UInteger sourceBytesPerImage, Size sourceSize, TexturePtr destination,
                        UInteger destinationSlice, UInteger destinationLevel, Origin destinationOrigin);
    // Texture -> buffer.
    void copyFromTexture(TexturePtr source, UInteger sourceSlice, UInteger sourceLevel, Origin sourceOrigin,
                         Size sourceSize, BufferPtr destination, UInteger destinationOffset,
                         UInteger destinationBytesPerRow, UInteger destinationBytesPerImage);
    // Buffer -> buffer.
    void copyFromBuffer(BufferPtr source, UInteger sourceOffset, BufferPtr destination, UInteger destinationOffset,
                        UInteger size);
    void fillBuffer(BufferPtr buffer, Range range, uint8_t value);
    void synchronizeResource(const TexturePtr&) {}
    void synchronizeResource(const BufferPtr&) {}

    explicit BlitCommandEncoder(std::shared_ptr<detail::CommandList> list);
};

// ------------------------------------------------------------------------------------------------
// Command buffers and queues.

class CommandBuffer : public std::enable_shared_from_this<CommandBuffer> {
public:
    using Handler = std::function<void(const CommandBufferPtr&)>;

    // New encoders; nullptr once the buffer is committed (and, for a render pass, when colour
    // attachment 0 has no texture or an attachment has a format the device cannot render to).
    RenderCommandEncoderPtr renderCommandEncoderWithDescriptor(const RenderPassDescriptor& pass);
    RenderCommandEncoderPtr renderCommandEncoder(const RenderPassDescriptor& pass) {
        return renderCommandEncoderWithDescriptor(pass);
    }
    ComputeCommandEncoderPtr computeCommandEncoder();
    BlitCommandEncoderPtr blitCommandEncoder();

    void enqueue();
    // Runs the recorded work now, on this thread (see the top of this file). Committing twice does
    // nothing the second time.
    void commit();
    void waitUntilScheduled() {}
    void waitUntilCompleted() {}
    CommandBufferStatus status() const;
    // Why the status is Error (empty otherwise).
    std::string error() const;
    void addScheduledHandler(Handler h);
    void addCompletedHandler(Handler h);

    CommandQueuePtr commandQueue() const { return queue_; }
    DevicePtr device() const;
    const std::string& label() const { return label_; }
    void setLabel(std::string l) { label_ = std::move(l); }

    // For platform stand-ins (image filters): a CPU operation that runs at its place in the order
    // of this buffer's commands.
    void addCPUCommand(std::function<void()> work);

    explicit CommandBuffer(CommandQueuePtr queue);
    ~CommandBuffer();

private:
    CommandQueuePtr queue_;
    std::shared_ptr<detail::CommandList> list_;
    mutable std::mutex mutex_;
    CommandBufferStatus status_ = CommandBufferStatusNotEnqueued;
    std::vector<Handler> scheduled_, completed_;
    std::string label_;
};

class CommandQueue : public std::enable_shared_from_this<CommandQueue> {
public:
    CommandBufferPtr commandBuffer();
    CommandBufferPtr commandBufferWithUnretainedReferences() { return commandBuffer(); }
    DevicePtr device() const { return device_.lock(); }
    const std::string& label() const { return label_; }
    void setLabel(std::string l) { label_ = std::move(l); }

    explicit CommandQueue(std::weak_ptr<Device> device) : device_(std::move(device)) {}
    std::recursive_mutex& executionMutex() { return exec_; }

private:
    std::weak_ptr<Device> device_;
    // Command buffers of one queue run one at a time, in commit order. Recursive: a command that
    // commits on its own queue (a CPU command of a stand-in) runs that buffer at once instead of
    // waiting for itself.
    std::recursive_mutex exec_;
    std::string label_;
};

// ------------------------------------------------------------------------------------------------
// The device.

class Device : public std::enable_shared_from_this<Device> {
public:
    std::string name() const { return "CPU GPU stand-in"; }
    Size maxThreadsPerThreadgroup() const { return {1024, 1024, 64}; }

    CommandQueuePtr newCommandQueue();
    CommandQueuePtr newCommandQueue(UInteger maxCommandBufferCount) { return newCommandQueue(); }

    // Zero-filled memory of `length` bytes (nullptr for length 0).
    BufferPtr newBufferWithLength(UInteger length, ResourceOptions options = ResourceStorageModeShared);
    BufferPtr newBufferWithBytes(const void* bytes, UInteger length,
                                 ResourceOptions options = ResourceStorageModeShared);
    // A buffer over caller memory; `deallocator` (may be empty) runs when the buffer is gone.
    BufferPtr newBufferWithBytesNoCopy(void* bytes, UInteger length, ResourceOptions options,
                                       std::function<void(void*, UInteger)> deallocator);

    // A zero-filled texture; nullptr for an unknown format, a zero or oversized (> 16384) size, or
    // a texture type other than 1D or 2D.
    TexturePtr newTextureWithDescriptor(const TextureDescriptor& desc);
    // For platform stand-ins (pixel buffers): a texture over external memory with its own row
    // pitch; `owner` keeps the memory alive as long as the texture.
    TexturePtr newTextureWithDescriptor(const TextureDescriptor& desc, void* memory, UInteger bytesPerRow,
                                        std::shared_ptr<void> owner);

    // Shader libraries: loaded from exactly this file (no search path). A "file://" URL is taken
    // as its path. nullptr and *error set when the file is missing or not a shader library.
    LibraryPtr newLibraryWithFile(const std::string& path, std::string* error);
    LibraryPtr newLibraryWithURL(const std::string& url, std::string* error);
    LibraryPtr newDefaultLibrary() { return nullptr; }  // there is no application default library

    RenderPipelineStatePtr newRenderPipelineStateWithDescriptor(const RenderPipelineDescriptor& desc,
                                                                std::string* error);
    ComputePipelineStatePtr newComputePipelineStateWithFunction(const FunctionPtr& function, std::string* error);
};

// The one device of this machine (the same object on every call).
DevicePtr CreateSystemDefaultDevice();

// ------------------------------------------------------------------------------------------------
// Stand-in controls (tests, benchmarks, other stand-ins).

// Runs fn(i) for every i in [0, count) over the worker pool and the calling thread; returns when
// all are done. Work items must write disjoint memory; the result must not depend on which thread
// runs which item. Nested calls from inside a work item run inline.
void parallelFor(size_t count, const std::function<void(size_t)>& fn);
// Number of threads that work on one draw or dispatch (default: all cores). 1 runs everything on
// the committing thread. For benchmarks and for tests that compare thread counts.
void setWorkerThreadCount(unsigned n);
unsigned workerThreadCount();
// How the pool ranks the jobs the calling thread submits from now on. A background thread's jobs
// (work that runs beside a frame's critical path) get workers only while no normal job has items
// left, and a worker on one moves to a newly published normal job after its current item; the
// background thread itself works on its own job throughout.
enum class JobPriority { Normal, Background };
void setThreadJobPriority(JobPriority p);
// Which rasterizer draws: the fast one (row spans, threads) or the plain reference one (every pixel
// of the bounding box tested and interpolated on its own, one thread). Tests hold the two equal.
enum class Rasterizer { Fast, Reference };
void setRasterizer(Rasterizer r);
Rasterizer rasterizer();
// Memory kept for reuse: the free frame-sized blocks of released buffers and textures, and the
// calling thread's draw memory (vertex records, projected vertices, binned triangles). Each part
// goes back by itself once kIdleRounds requests for a block, or draws on the thread, have not
// needed it (memory/LargeBlock.h); trimKeptMemory gives it all back now, for a caller that knows
// its next renders differ (a pipeline rebuilt, a large render done).
struct KeptMemory {
    size_t freeBlockBytes = 0;
    size_t drawBytes = 0;
};
KeptMemory keptMemory();
void trimKeptMemory();

}  // namespace MTL

// The framework's C entry point and value helpers.
inline MTL::DevicePtr MTLCreateSystemDefaultDevice() { return MTL::CreateSystemDefaultDevice(); }
inline MTL::Region MTLRegionMake1D(MTL::UInteger x, MTL::UInteger w) { return MTL::Region::Make1D(x, w); }
inline MTL::Region MTLRegionMake2D(MTL::UInteger x, MTL::UInteger y, MTL::UInteger w, MTL::UInteger h) {
    return MTL::Region::Make2D(x, y, w, h);
}
inline MTL::Origin MTLOriginMake(MTL::UInteger x, MTL::UInteger y, MTL::UInteger z) { return {x, y, z}; }
inline MTL::Size MTLSizeMake(MTL::UInteger w, MTL::UInteger h, MTL::UInteger d) { return {w, h, d}; }
inline MTL::ClearColor MTLClearColorMake(double r, double g, double b, double a) { return {r, g, b, a}; }
