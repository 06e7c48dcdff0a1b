// Device, buffers, textures, shader libraries and pipeline states of the CPU GPU.
//
// Buffers and textures are blocks of CPU memory (64-byte aligned, zero-filled; frame-sized ones
// mapped from the kernel) or views of memory that someone else owns (a buffer, a pixel buffer
// plane): a texture is described by its first texel's address and its row pitch, whatever holds
// the memory. Shader libraries are shared objects opened with dlopen by the exact path given; a
// function is found through the descriptor its library exports under "pano_shader_fn_<name>"
// (see shader/ShaderTypes.h).
#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "memory/LargeBlock.h"
#include "metal/Internal.h"
#include "thread/ThreadStart.h"

namespace MTL {
namespace {

// Provides the CPU-side resources a device hands out: buffers and textures over pooled or
// caller-owned memory, shader functions found in opened libraries, and pipeline states that are
// checked when they are made. Device memory comes from allocateZeroed. A small block is freed when
// its last reference drops. A large block is taken from the process-wide BlockPool when one of the
// same size is free, and is given back to the pool afterwards. Buffers and textures keep that
// shared_ptr, a caller's owner or their parent buffer, so the bytes outlive every view of them.
// Libraries share one LoadedLibrary with each Function they return, so the shared object stays
// open while any function descriptor from it is in use. Textures the device allocates itself are
// capped at kMaxTextureSize texels per side.
constexpr UInteger kMaxTextureSize = 16384;

// Large blocks (a frame-sized texture or buffer) come zeroed from the kernel (memory/LargeBlock.h
// decides which are large) and are kept for reuse when released: a program that makes and drops a
// frame per render would otherwise have every page of a fresh block faulted in and zeroed by the
// kernel each time, which costs more than the render. A reused block is zeroed again (over the
// worker pool), so it reads as a fresh one; a fresh mapping is zero already. The pool holds a few
// blocks and a bounded number of bytes; a block is reused only for a request of its exact
// (rounded) size. A block passed over by kIdleRounds requests in a row is of a size no longer
// asked for (a pipeline rebuilt for another output size, one large render) and goes back to the
// kernel; trim gives every free block back at once.
constexpr size_t kBlockAlignment = 64;

class BlockPool {
public:
    // Only a block of at most this size can be kept; give releases a bigger one at once, without
    // touching held_.
    static constexpr size_t kMaxBytes = platform::kPoolMaxBytes;  // bytes held while unused
    // give evicts from the front until both this count and kMaxBytes hold again.
    static constexpr size_t kMaxBlocks = 8;

    // Counts the request, then in one pass under the lock takes the first free block of exactly
    // this size and removes every other block that has waited more than kIdleRounds requests.
    // Removed blocks are released after the lock is dropped. Returns null when no size matches,
    // and the caller then maps a fresh block.
    void* take(size_t size) {
        std::vector<Free> drop;
        void* p = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++requests_;
            for (auto it = free_.begin(); it != free_.end();) {
                // The !p test lets one pass take at most one block; later blocks of the same size
                // stay and are only aged.
                if (!p && it->size == size) {
                    p = it->block;
                    held_ -= size;
                    it = free_.erase(it);
                } else if (requests_ - it->givenAt > platform::kIdleRounds) {
                    drop.push_back(*it);
                    held_ -= it->size;
                    it = free_.erase(it);
                } else {
                    ++it;
                }
            }
        }
        release(drop);
        return p;
    }
    // Stamps the block with the current request count, so its idle age starts when it comes back.
    void give(void* p, size_t size) {
        std::vector<Free> drop;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (size > kMaxBytes) {
                drop.push_back(Free{p, size, requests_});
            } else {
                free_.push_back(Free{p, size, requests_});
                held_ += size;
                // The block just given is never evicted itself: it is at most kMaxBytes, so once
                // it is the only one left the loop stops. Example: a ninth block arriving with
                // kMaxBlocks 8 sends the oldest one back to the kernel.
                while (held_ > kMaxBytes || free_.size() > kMaxBlocks) {  // the oldest go first
                    drop.push_back(free_.front());
                    held_ -= free_.front().size;
                    free_.erase(free_.begin());
                }
            }
        }
        release(drop);
    }
    // Swaps the whole free list out under the lock and releases it outside. requests_ is left as
    // it is, so aging carries on from the same count.
    void trim() {
        std::vector<Free> drop;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            drop.swap(free_);
            held_ = 0;
        }
        release(drop);
    }
    size_t held() {
        std::lock_guard<std::mutex> lock(mutex_);
        return held_;
    }

private:
    struct Free {
        void* block;
        size_t size;
        uint64_t givenAt;  // requests_ when it came back
    };
    // Releases with the same alignment the blocks were allocated with.
    static void release(const std::vector<Free>& blocks) {
        for (const Free& f : blocks) platform::releaseBlock(f.block, f.size, kBlockAlignment);
    }

    std::mutex mutex_;
    std::vector<Free> free_;  // oldest first
    size_t held_ = 0;
    // Only take advances this, so small allocations never age the pool's blocks.
    uint64_t requests_ = 0;  // requests for a large block so far
};

// Created on first use and never deleted. Deleters of resources still alive during static
// destruction can then still call give.
BlockPool& blockPool() {
    static BlockPool* pool = new BlockPool;  // never destroyed: blocks may be released at exit
    return *pool;
}

// Returns null when allocation fails. The deleter goes with the block: small blocks are released
// directly, large ones go back to the pool.
std::shared_ptr<void> allocateZeroed(UInteger length) {
    // Rounds up to a multiple of 64, with a minimum of 64: a length of 1 gives 64, 100 gives 128,
    // and 0 would give 64.
    const size_t rounded =
        std::max<size_t>((size_t(length) + kBlockAlignment - 1) & ~(kBlockAlignment - 1), kBlockAlignment);
    if (!platform::isMappedBlock(rounded, kBlockAlignment)) {
        void* p = platform::allocateBlock(rounded, kBlockAlignment, platform::BlockFill::Zero);
        if (!p) return nullptr;
        return std::shared_ptr<void>(p, [rounded](void* q) { platform::releaseBlock(q, rounded, kBlockAlignment); });
    }
    // A reused block holds old data, so it is cleared in 1 MiB slices across parallelFor. Example:
    // rounded = 3 MiB + 64 gives 4 slices, and the last slice clears only 64 bytes.
    void* p = blockPool().take(rounded);
    if (p) {
        static constexpr size_t kSlice = size_t(1) << 20;
        parallelFor((rounded + kSlice - 1) / kSlice, [p, rounded](size_t i) {
            const size_t at = i * kSlice;
            std::memset(static_cast<uint8_t*>(p) + at, 0, std::min(kSlice, rounded - at));
        });
    } else {
        p = platform::allocateBlock(rounded, kBlockAlignment, platform::BlockFill::Zero);
        if (!p) return nullptr;
    }
    // A freshly mapped block also gets the pool deleter, so after its first use it becomes
    // available for reuse.
    return std::shared_ptr<void>(p, [rounded](void* q) { blockPool().give(q, rounded); });
}

// A format is known exactly when bytesPerPixel gives a nonzero size for it.
bool knownFormat(PixelFormat f) { return bytesPerPixel(f) != 0; }

// Copies rows between two pitched blocks.
void copyRows(uint8_t* dst, size_t dstPitch, const uint8_t* src, size_t srcPitch, size_t rowBytes, size_t rows) {
    // memmove allows src and dst to overlap. A pitch of 0 makes every row use the same address,
    // which callers pass for single-row copies.
    for (size_t y = 0; y < rows; ++y) std::memmove(dst + y * dstPitch, src + y * srcPitch, rowBytes);
}

}  // namespace

// ------------------------------------------------------------------------------------------------
// Descriptors

TextureDescriptor TextureDescriptor::texture2DDescriptor(PixelFormat format, UInteger width, UInteger height, bool) {
    // The mipmapped flag is ignored; fields not set here keep the descriptor's defaults.
    TextureDescriptor d;
    d.setPixelFormat(format);
    d.setWidth(width);
    d.setHeight(height);
    return d;
}

// Height is forced to 1 because the result is a one-row 1D texture.
TextureDescriptor TextureDescriptor::textureBufferDescriptor(PixelFormat format, UInteger width,
                                                             ResourceOptions options, TextureUsage usage) {
    TextureDescriptor d;
    d.setTextureType(TextureType1D);
    d.setPixelFormat(format);
    d.setWidth(width);
    d.setHeight(1);
    d.setResourceOptions(options);
    d.setUsage(usage);
    return d;
}

// ------------------------------------------------------------------------------------------------
// Buffer

Buffer::Buffer(std::weak_ptr<Device> device, uint8_t* bytes, UInteger length, ResourceOptions options,
               std::shared_ptr<void> owner)
    : device_(std::move(device)), bytes_(bytes), length_(length), options_(options), owner_(std::move(owner)) {}

// Makes a texture over this buffer's bytes without copying them. It rejects unknown formats, zero
// sizes, types other than 2D, 1D or texture buffer, a row pitch shorter than one row, and any
// region running past length_.
TexturePtr Buffer::newTextureWithDescriptor(const TextureDescriptor& desc, UInteger offset, UInteger bytesPerRow) {
    const UInteger bpp = bytesPerPixel(desc.pixelFormat());
    if (!bpp || desc.width() == 0 || desc.height() == 0) return nullptr;
    if (desc.textureType() != TextureType2D && desc.textureType() != TextureType1D &&
        desc.textureType() != TextureTypeTextureBuffer)
        return nullptr;
    // 1D and texture-buffer types always cover a single row, whatever height the descriptor holds.
    const UInteger height = desc.textureType() == TextureType2D ? desc.height() : 1;
    if (bytesPerRow < desc.width() * bpp) return nullptr;
    // Counts whole pitches for every row but the last, and only the texel bytes for the last row.
    // Example: offset 64, pitch 512, height 10, width 100 at 4 bytes per pixel gives 64 + 512·9 +
    // 400 = 5072.
    const UInteger needed = offset + bytesPerRow * (height - 1) + desc.width() * bpp;
    if (offset > length_ || needed > length_) return nullptr;
    TextureDescriptor d = desc;
    d.setHeight(height);
    // Stored as 1D, so code that reads textures only ever meets 2D or 1D types.
    if (d.textureType() == TextureTypeTextureBuffer) d.setTextureType(TextureType1D);
    // The texture holds this buffer through shared_from_this, so the buffer's memory outlives the
    // view. This needs the Buffer to be owned by a shared_ptr.
    return std::make_shared<Texture>(device_, d, bytes_ + offset, bytesPerRow, nullptr, shared_from_this(), offset);
}

// ------------------------------------------------------------------------------------------------
// Texture

Texture::Texture(std::weak_ptr<Device> device, const TextureDescriptor& desc, uint8_t* data, UInteger bytesPerRow,
                 std::shared_ptr<void> owner, BufferPtr buffer, UInteger bufferOffset)
    : device_(std::move(device)),
      type_(desc.textureType()),
      format_(desc.pixelFormat()),
      width_(desc.width()),
      height_(desc.textureType() == TextureType1D ? 1 : desc.height()),
      usage_(desc.usage()),
      storage_(desc.storageMode()),
      data_(data),
      bytesPerRow_(bytesPerRow),
      owner_(std::move(owner)),
      buffer_(std::move(buffer)),
      bufferOffset_(bufferOffset) {}

// Flattens the texture into the plain struct that shader functions read. Width and height are
// narrowed to 32 bits.
metal::texture2d Texture::shaderView() const {
    metal::texture2d v;
    v.data = data_;
    v.width = uint32_t(width_);
    v.height = uint32_t(height_);
    v.bytesPerRow = bytesPerRow_;
    v.format = uint32_t(format_);
    v.texelBytes = uint32_t(bytesPerPixel(format_));
    return v;
}

// Only mip level 0 exists. The region is clipped to the texture, and an origin outside it copies
// nothing. Example: width 100, origin.x 90 and size.width 20 copy 10 texels per row.
void Texture::replaceRegion(Region region, UInteger mipmapLevel, const void* bytes, UInteger bytesPerRow) {
    if (mipmapLevel != 0 || !bytes) return;
    const UInteger bpp = bytesPerPixel(format_);
    if (region.origin.x >= width_ || region.origin.y >= height_) return;
    const UInteger w = std::min(region.size.width, width_ - region.origin.x);
    const UInteger h = std::min(region.size.height, height_ - region.origin.y);
    if (!w || !h) return;
    copyRows(data_ + region.origin.y * bytesPerRow_ + region.origin.x * bpp, bytesPerRow_,
             static_cast<const uint8_t*>(bytes), h > 1 ? bytesPerRow : 0, w * bpp, h);
}

// Only slice 0 exists; other slices are ignored, and the bytes-per-image argument is unused.
void Texture::replaceRegion(Region region, UInteger mipmapLevel, UInteger slice, const void* bytes,
                            UInteger bytesPerRow, UInteger) {
    if (slice == 0) replaceRegion(region, mipmapLevel, bytes, bytesPerRow);
}

// Mirrors replaceRegion with the copy direction reversed: the same clipping applies, and the
// caller's pitch is used for the destination.
void Texture::getBytes(void* bytes, UInteger bytesPerRow, Region region, UInteger mipmapLevel) const {
    if (mipmapLevel != 0 || !bytes) return;
    const UInteger bpp = bytesPerPixel(format_);
    if (region.origin.x >= width_ || region.origin.y >= height_) return;
    const UInteger w = std::min(region.size.width, width_ - region.origin.x);
    const UInteger h = std::min(region.size.height, height_ - region.origin.y);
    if (!w || !h) return;
    copyRows(static_cast<uint8_t*>(bytes), h > 1 ? bytesPerRow : 0,
             data_ + region.origin.y * bytesPerRow_ + region.origin.x * bpp, bytesPerRow_, w * bpp, h);
}

// Forwards only slice 0; any other slice leaves the caller's bytes untouched.
void Texture::getBytes(void* bytes, UInteger bytesPerRow, UInteger, Region region, UInteger mipmapLevel,
                       UInteger slice) const {
    if (slice == 0) getBytes(bytes, bytesPerRow, region, mipmapLevel);
}

// ------------------------------------------------------------------------------------------------
// Libraries and functions

LoadedLibrary::~LoadedLibrary() {
    // Runs when the last Library or Function sharing this handle is destroyed.
    if (handle) dlclose(handle);
}

Library::Library(std::weak_ptr<Device> device, std::shared_ptr<LoadedLibrary> lib)
    : device_(std::move(device)), lib_(std::move(lib)) {}

const std::string& Library::path() const { return lib_->path; }

// Looks up the descriptor exported under the prefixed symbol. dlerror is called first to clear any
// pending error before dlsym. An empty name fails without a lookup.
FunctionPtr Library::newFunctionWithName(const std::string& name, std::string* error) const {
    const std::string symbol = "pano_shader_fn_" + name;
    dlerror();
    const auto* entry =
        name.empty() ? nullptr : static_cast<const metal::abi::FunctionEntry*>(dlsym(lib_->handle, symbol.c_str()));
    if (!entry) {
        if (error) *error = "Function " + name + " was not found in the library " + lib_->path;
        return nullptr;
    }
    // The descriptor must use this build's interface version and carry the requested name, so a
    // symbol whose descriptor names another function is rejected.
    if (entry->abiVersion != metal::abi::kVersion || !entry->name || name != entry->name) {
        if (error) *error = "Function " + name + " in " + lib_->path + " was built for another shader interface";
        return nullptr;
    }
    if (error) error->clear();
    // The Function keeps lib_ because entry points into the opened shared object.
    return std::make_shared<Function>(device_, lib_, entry);
}

Function::Function(std::weak_ptr<Device> device, std::shared_ptr<LoadedLibrary> lib,
                   const metal::abi::FunctionEntry* entry)
    : device_(std::move(device)), lib_(std::move(lib)), entry_(entry), name_(entry->name) {
    // Any kind other than vertex or fragment is treated as a kernel.
    switch (entry->kind) {
    case metal::abi::FunctionKind::Vertex:
        type_ = FunctionTypeVertex;
        break;
    case metal::abi::FunctionKind::Fragment:
        type_ = FunctionTypeFragment;
        break;
    default:
        type_ = FunctionTypeKernel;
        break;
    }
}

// ------------------------------------------------------------------------------------------------
// Pipeline states

RenderPipelineState::RenderPipelineState(std::weak_ptr<Device> device, const RenderPipelineDescriptor& desc)
    : device_(std::move(device)),
      vertex_(desc.vertexFunction()),
      fragment_(desc.fragmentFunction()),
      label_(desc.label()) {
    // Formats are copied, so later changes to the descriptor do not affect this state.
    for (size_t i = 0; i < kMaxColorAttachments; ++i) formats_[i] = desc.colorAttachments()[i].pixelFormat();
}

ComputePipelineState::ComputePipelineState(std::weak_ptr<Device> device, FunctionPtr fn)
    : device_(std::move(device)), fn_(std::move(fn)) {}

// ------------------------------------------------------------------------------------------------
// Device

KeptMemory keptMemory() {
    KeptMemory k;
    // The two figures are reported separately: free pool blocks and the drawing memory held by the
    // detail code.
    k.freeBlockBytes = blockPool().held();
    k.drawBytes = detail::drawMemoryBytes();
    return k;
}

void trimKeptMemory() {
    // Gives back only memory that is not in use; live buffers and textures keep their blocks.
    blockPool().trim();
    detail::trimDrawMemory();
}

DevicePtr CreateSystemDefaultDevice() {
    // Function-local static: initialised once even with concurrent callers, and every call returns
    // the same device.
    static DevicePtr device = std::make_shared<Device>();
    return device;
}

CommandQueuePtr Device::newCommandQueue() { return std::make_shared<CommandQueue>(weak_from_this()); }

BufferPtr Device::newBufferWithLength(UInteger length, ResourceOptions options) {
    // Zero length returns null. length_ keeps the requested size, even though the memory behind it
    // is rounded up.
    if (length == 0) return nullptr;
    auto mem = allocateZeroed(length);
    if (!mem) return nullptr;
    auto* bytes = static_cast<uint8_t*>(mem.get());
    return std::make_shared<Buffer>(weak_from_this(), bytes, length, options, std::move(mem));
}

BufferPtr Device::newBufferWithBytes(const void* bytes, UInteger length, ResourceOptions options) {
    auto b = newBufferWithLength(length, options);
    // A null bytes pointer leaves a zero-filled buffer of the requested length.
    if (b && bytes) std::memcpy(b->contents(), bytes, length);
    return b;
}

BufferPtr Device::newBufferWithBytesNoCopy(void* bytes, UInteger length, ResourceOptions options,
                                           std::function<void(void*, UInteger)> deallocator) {
    if (!bytes || length == 0) return nullptr;
    // The deallocator runs when the last buffer or texture over this memory drops. Without a
    // deallocator, the memory is left to the caller.
    std::shared_ptr<void> owner(bytes, [deallocator, length](void* p) {
        if (deallocator) deallocator(p, length);
    });
    return std::make_shared<Buffer>(weak_from_this(), static_cast<uint8_t*>(bytes), length, options, std::move(owner));
}

TexturePtr Device::newTextureWithDescriptor(const TextureDescriptor& desc) {
    const UInteger bpp = bytesPerPixel(desc.pixelFormat());
    if (!bpp) return nullptr;
    if (desc.textureType() != TextureType2D && desc.textureType() != TextureType1D) return nullptr;
    const UInteger height = desc.textureType() == TextureType1D ? 1 : desc.height();
    if (desc.width() == 0 || height == 0 || desc.width() > kMaxTextureSize || height > kMaxTextureSize) return nullptr;
    // Rows are packed tightly. Example: 1920×1080 at 4 bytes per pixel gives a pitch of 7680 and
    // 8,294,400 bytes.
    const UInteger pitch = desc.width() * bpp;
    auto mem = allocateZeroed(pitch * height);
    if (!mem) return nullptr;
    auto* data = static_cast<uint8_t*>(mem.get());
    return std::make_shared<Texture>(weak_from_this(), desc, data, pitch, std::move(mem), nullptr, 0);
}

TexturePtr Device::newTextureWithDescriptor(const TextureDescriptor& desc, void* memory, UInteger bytesPerRow,
                                            std::shared_ptr<void> owner) {
    const UInteger bpp = bytesPerPixel(desc.pixelFormat());
    if (!bpp || !memory) return nullptr;
    if (desc.textureType() != TextureType2D && desc.textureType() != TextureType1D) return nullptr;
    const UInteger height = desc.textureType() == TextureType1D ? 1 : desc.height();
    if (desc.width() == 0 || height == 0 || bytesPerRow < desc.width() * bpp) return nullptr;
    return std::make_shared<Texture>(weak_from_this(), desc, static_cast<uint8_t*>(memory), bytesPerRow,
                                     std::move(owner), nullptr, 0);
}

LibraryPtr Device::newLibraryWithFile(const std::string& path, std::string* error) {
    auto fail = [&](const std::string& why) -> LibraryPtr {
        if (error) *error = why;
        return nullptr;
    };
    if (path.empty()) return fail("No library path was given");
    struct stat st;
    // Rejects anything that is not a regular file, such as a directory, before dlopen is tried.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return fail("Library file not found: " + path);
    // A name without a slash would make dlopen search the library path: keep it to this file.
    const std::string exact = path.find('/') == std::string::npos ? "./" + path : path;
    // A library refused for want of a descriptor or memory is noted as a shortage (openLibrary),
    // so that the plug-in that asked answers with its memory error.
    std::string why;
    void* handle = platform::openLibrary(exact, &why);
    if (!handle) return fail("Library file " + path + " could not be loaded: " + why);
    auto lib = std::make_shared<LoadedLibrary>();
    lib->handle = handle;
    // Keeps the path as it was given, not the "./" form, so error messages show what the caller
    // passed.
    lib->path = path;
    if (error) error->clear();
    return std::make_shared<Library>(weak_from_this(), std::move(lib));
}

LibraryPtr Device::newLibraryWithURL(const std::string& url, std::string* error) {
    const std::string prefix = "file://";
    return newLibraryWithFile(url.compare(0, prefix.size(), prefix) == 0 ? url.substr(prefix.size()) : url, error);
}

// Checks run in this order, and the first failure is reported. A vertex function is required and
// the fragment function is optional. Colour attachments are checked one by one.
RenderPipelineStatePtr Device::newRenderPipelineStateWithDescriptor(const RenderPipelineDescriptor& desc,
                                                                    std::string* error) {
    auto fail = [&](const std::string& why) -> RenderPipelineStatePtr {
        if (error) *error = why;
        return nullptr;
    };
    const auto& v = desc.vertexFunction();
    const auto& f = desc.fragmentFunction();
    if (!v) return fail("No vertex function was set");
    if (v->functionType() != FunctionTypeVertex) return fail("Function " + v->name() + " is not a vertex function");
    if (f && f->functionType() != FunctionTypeFragment)
        return fail("Function " + f->name() + " is not a fragment function");
    // Equal stage sizes pass; only a fragment function that reads more floats than the vertex
    // function writes is refused.
    if (f && f->entry()->stageFloats > v->entry()->stageFloats)
        return fail("Fragment function " + f->name() + " reads more than vertex function " + v->name() + " writes");
    for (size_t i = 0; i < kMaxColorAttachments; ++i) {
        const auto& a = desc.colorAttachments()[i];
        // PixelFormatInvalid marks an unused attachment and is allowed.
        if (a.pixelFormat() != PixelFormatInvalid && !knownFormat(a.pixelFormat()))
            return fail("Colour attachment " + std::to_string(i) + " has a pixel format that cannot be rendered to");
        // Blending on any attachment is refused, even on one whose format is invalid.
        if (a.isBlendingEnabled()) return fail("Blending is not supported");
    }
    if (error) error->clear();
    return std::make_shared<RenderPipelineState>(weak_from_this(), desc);
}

ComputePipelineStatePtr Device::newComputePipelineStateWithFunction(const FunctionPtr& function, std::string* error) {
    // Only a kernel function can back a compute pipeline; a null function gets its own message.
    if (!function || function->functionType() != FunctionTypeKernel) {
        if (error)
            *error = function ? "Function " + function->name() + " is not a kernel function" : "No function was given";
        return nullptr;
    }
    if (error) error->clear();
    return std::make_shared<ComputePipelineState>(weak_from_this(), function);
}

}  // namespace MTL
