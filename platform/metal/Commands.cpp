// Command queues, command buffers and the three encoders of the CPU GPU.
//
// An encoder appends closures to its command buffer's list; each closure holds what its command
// needs (bound objects by reference count, setBytes data by copy). commit() takes the queue's
// execution lock, so buffers of one queue run one at a time in commit order, runs the closures
// in encoding order and moves the status on. A buffer dropped before commit drops its work.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "metal/Internal.h"

namespace MTL {
namespace detail {

// Out-of-range indices are dropped silently. The slot keeps the buffer by reference count, with
// its offset, and clears any setBytes copy held there, so whichever of setBuffer and setBytes is
// called last for an index wins.
void StageBindings::setBuffer(const BufferPtr& b, UInteger offset, UInteger index) {
    if (index >= buffers.size()) return;
    buffers[index] = BufferSlot{b, offset, nullptr};
}

// The bytes are copied now, so the caller may reuse its memory right after the call. The vector is
// value-initialised, so with null bytes and a nonzero length the slot holds that many zeros. The
// copy sits behind a shared pointer, so the snapshots of these bindings taken per draw or dispatch
// share it rather than copy it again.
void StageBindings::setBytes(const void* bytes, UInteger length, UInteger index) {
    if (index >= buffers.size()) return;
    auto copy = std::make_shared<std::vector<uint8_t>>(length);
    if (length && bytes) std::memcpy(copy->data(), bytes, length);
    buffers[index] = BufferSlot{nullptr, 0, std::move(copy)};
}

void StageBindings::setTexture(const TexturePtr& t, UInteger index) {
    if (index >= textures.size()) return;
    textures[index] = t;
}

// Runs when a command executes, so a buffer's length and contents pointer are read then. Copied
// bytes take precedence over a buffer. For a buffer of 256 bytes, offset 256 gives a pointer at
// its end with length 0, while offset 300 gives null and 0.
void StageBindings::resolve(metal::Args& args) const {
    for (size_t i = 0; i < buffers.size(); ++i) {
        const auto& s = buffers[i];
        if (s.bytes) {
            args.buffers[i] = s.bytes->data();
            args.bufferLengths[i] = s.bytes->size();
        } else if (s.buffer && s.offset <= s.buffer->length()) {
            args.buffers[i] = static_cast<uint8_t*>(s.buffer->contents()) + s.offset;
            args.bufferLengths[i] = s.buffer->length() - s.offset;
        } else {
            args.buffers[i] = nullptr;
            args.bufferLengths[i] = 0;
        }
    }
    // An empty texture slot becomes a default texture2d view.
    for (size_t i = 0; i < textures.size(); ++i)
        args.textures[i] = textures[i] ? textures[i]->shaderView() : metal::texture2d{};
}

namespace {
// Repeats one encoded texel of N bytes across w texels; N is fixed at compile time so each memcpy
// has a constant size.
template <size_t N>
void fillTexels(uint8_t* row, UInteger w, const uint8_t* texel) {
    for (UInteger x = 0; x < w; ++x) std::memcpy(row + x * N, texel, N);
}
}  // namespace

// Clears rows [y0, y1), with y1 clipped to the height: with height 100, y0 64 and y1 128, rows 64
// to 99 are cleared. The colour is encoded once into the texture's format (16 bytes covers the
// widest texel). The first row is filled texel by texel and then copied to each later row. A texel
// size other than 1, 2, 4, 8 or 16 leaves the texture untouched.
void clearRows(const TexturePtr& t, const ClearColor& c, UInteger y0, UInteger y1) {
    y1 = std::min(y1, t->height());
    if (y0 >= y1) return;
    const metal::float4 colour(float(c.red), float(c.green), float(c.blue), float(c.alpha));
    uint8_t texel[16];
    metal::fmt::storeAny(uint32_t(t->pixelFormat()), texel, colour);
    const UInteger pitch = t->bytesPerRow(), w = t->width();
    uint8_t* first = t->baseAddress() + y0 * pitch;
    switch (bytesPerPixel(t->pixelFormat())) {
    case 1:
        fillTexels<1>(first, w, texel);
        break;
    case 2:
        fillTexels<2>(first, w, texel);
        break;
    case 4:
        fillTexels<4>(first, w, texel);
        break;
    case 8:
        fillTexels<8>(first, w, texel);
        break;
    case 16:
        fillTexels<16>(first, w, texel);
        break;
    default:
        return;
    }
    // Only the texels are copied, not the whole pitch, so any padding at the end of each row keeps
    // its bytes.
    const UInteger rowBytes = w * bytesPerPixel(t->pixelFormat());
    for (UInteger y = y0 + 1; y < y1; ++y) std::memcpy(t->baseAddress() + y * pitch, first, rowBytes);
}

// Splits the texture into 64-row bands cleared in parallel, and no two bands share a row. With
// height 1080 there are 17 bands; the last asks for rows 1024 to 1088, and clearRows cuts that to
// 1080.
void clearTexture(const TexturePtr& t, const ClearColor& c) {
    const UInteger h = t->height();
    parallelFor((h + 63) / 64, [&](size_t band) { clearRows(t, c, band * 64, (band + 1) * 64); });
}

// In All mode the whole texture is cleared. Otherwise each row run that forRuns yields within [0,
// height) for the selection's bounds goes to clearRows.
void clearSelectedRows(const TexturePtr& t, const ClearColor& c, const RowSelection& rows) {
    if (rows.mode == BandSelectionAll) return clearTexture(t, c);
    rows.forRuns(0, int64_t(t->height()), rows.first, rows.end,
                 [&](int64_t a, int64_t b) { clearRows(t, c, UInteger(a), UInteger(b)); });
}

}  // namespace detail

// ------------------------------------------------------------------------------------------------
// Encoders

DevicePtr CommandEncoder::device() const { return list_ ? list_->device.lock() : nullptr; }

// What the encoder has been told so far. Each draw copies it, so set calls made after a draw do
// not change that draw.
struct RenderCommandEncoder::State {
    std::vector<std::shared_ptr<detail::PendingClear>> clears;  // not yet taken over by a draw
    // Only the first two colour attachments become draw targets. Attachments at higher indices
    // still count toward the default viewport and still get their clears.
    std::array<TexturePtr, 2> targets;
    RenderPipelineStatePtr pipeline;
    Viewport viewport;
    bool scissorSet = false;
    ScissorRect scissor;
    CullMode cull = CullModeNone;
    Winding winding = WindingClockwise;
    detail::StageBindings vertex, fragment;
    detail::RowSelection rows;
};

// The default viewport covers the smallest width and the smallest height among the attachments:
// 1920x1080 with 1280x1440 gives 1280x1080. Each clear attachment queues its closure here, ahead
// of every later command. The PendingClear is shared between that closure and the state, so flags
// set after this point but before commit are what the closure sees.
RenderCommandEncoder::RenderCommandEncoder(std::shared_ptr<detail::CommandList> list, const RenderPassDescriptor& pass)
    : CommandEncoder(std::move(list)), state_(std::make_unique<State>()) {
    UInteger w = 0, h = 0;
    bool first = true;
    for (size_t i = 0; i < kMaxColorAttachments; ++i) {
        const auto& a = pass.colorAttachments()[i];
        const TexturePtr t = a.texture();
        if (!t) continue;
        if (i < state_->targets.size()) state_->targets[i] = t;
        w = first ? t->width() : std::min(w, t->width());
        h = first ? t->height() : std::min(h, t->height());
        first = false;
        if (a.loadAction() == LoadActionClear) {
            auto pc = std::make_shared<detail::PendingClear>();
            pc->texture = t;
            pc->color = a.clearColor();
            state_->clears.push_back(pc);
            list_->add([pc] {
                if (!pc->absorbed) detail::clearSelectedRows(pc->texture, pc->color, pc->rows);
            });
        }
    }
    // Depth range 0 to 1.
    state_->viewport = Viewport{0.0, 0.0, double(w), double(h), 0.0, 1.0};
}

RenderCommandEncoder::~RenderCommandEncoder() = default;

void RenderCommandEncoder::setRenderPipelineState(RenderPipelineStatePtr s) { state_->pipeline = std::move(s); }
void RenderCommandEncoder::setViewport(Viewport v) { state_->viewport = v; }
void RenderCommandEncoder::setScissorRect(ScissorRect r) {
    state_->scissor = r;
    state_->scissorSet = true;
}
// Any mode other than Touching or ClearOf falls back to All. Rows are capped at INT32_MAX before
// being widened to int64_t. Only clears not yet taken by a draw are updated, since a draw moves
// the ones it takes out of state_->clears.
void RenderCommandEncoder::setBandSelection(BandSelection selection, UInteger firstRow, UInteger endRow) {
    const int64_t limit = INT32_MAX;  // rows beyond any target
    if (selection != BandSelectionTouching && selection != BandSelectionClearOf) selection = BandSelectionAll;
    state_->rows = detail::RowSelection{selection, int64_t(std::min<UInteger>(firstRow, limit)),
                                        int64_t(std::min<UInteger>(endRow, limit))};
    for (auto& pc : state_->clears) pc->rows = state_->rows;  // set before commit, read when it runs
}
void RenderCommandEncoder::setCullMode(CullMode m) { state_->cull = m; }
void RenderCommandEncoder::setFrontFacingWinding(Winding w) { state_->winding = w; }
void RenderCommandEncoder::setVertexBuffer(BufferPtr b, UInteger offset, UInteger index) {
    state_->vertex.setBuffer(b, offset, index);
}
void RenderCommandEncoder::setVertexBytes(const void* bytes, UInteger length, UInteger index) {
    state_->vertex.setBytes(bytes, length, index);
}
void RenderCommandEncoder::setVertexTexture(TexturePtr t, UInteger index) { state_->vertex.setTexture(t, index); }
void RenderCommandEncoder::setFragmentBuffer(BufferPtr b, UInteger offset, UInteger index) {
    state_->fragment.setBuffer(b, offset, index);
}
void RenderCommandEncoder::setFragmentBytes(const void* bytes, UInteger length, UInteger index) {
    state_->fragment.setBytes(bytes, length, index);
}
void RenderCommandEncoder::setFragmentTexture(TexturePtr t, UInteger index) { state_->fragment.setTexture(t, index); }

// The instanced form repeats the same draw instanceCount times, each as its own DrawCall with no
// instance number passed on; an instanceCount of 0 encodes nothing.
void RenderCommandEncoder::drawPrimitives(PrimitiveType type, UInteger vertexStart, UInteger vertexCount) {
    draw(type, vertexStart, vertexCount, nullptr, IndexTypeUInt32, 0);
}
void RenderCommandEncoder::drawPrimitives(PrimitiveType type, UInteger vertexStart, UInteger vertexCount,
                                          UInteger instanceCount) {
    for (UInteger i = 0; i < instanceCount; ++i) draw(type, vertexStart, vertexCount, nullptr, IndexTypeUInt32, 0);
}
// Without an index buffer nothing is encoded. Vertex start is 0 and the index count becomes the
// draw's count.
void RenderCommandEncoder::drawIndexedPrimitives(PrimitiveType type, UInteger indexCount, IndexType indexType,
                                                 BufferPtr indexBuffer, UInteger indexBufferOffset) {
    if (!indexBuffer) return;
    draw(type, 0, indexCount, std::move(indexBuffer), indexType, indexBufferOffset);
}
void RenderCommandEncoder::drawIndexedPrimitives(PrimitiveType type, UInteger indexCount, IndexType indexType,
                                                 BufferPtr indexBuffer, UInteger indexBufferOffset,
                                                 UInteger instanceCount) {
    for (UInteger i = 0; i < instanceCount; ++i)
        drawIndexedPrimitives(type, indexCount, indexType, indexBuffer, indexBufferOffset);
}

// Nothing is encoded when open() is false or count is 0. All state is copied into one DrawCall
// that the closure shares; the stage bindings are copied, while their setBytes vectors stay
// shared.
void RenderCommandEncoder::draw(PrimitiveType type, UInteger first, UInteger count, BufferPtr indices,
                                IndexType indexType, UInteger indexOffset) {
    if (!open() || count == 0) return;
    auto d = std::make_shared<detail::DrawCall>();
    d->pipeline = state_->pipeline;
    d->targets = state_->targets;
    d->viewport = state_->viewport;
    d->scissorSet = state_->scissorSet;
    d->scissor = state_->scissor;
    d->cull = state_->cull;
    d->winding = state_->winding;
    d->type = type;
    d->first = first;
    d->count = count;
    d->indices = std::move(indices);
    d->indexType = indexType;
    d->indexOffset = indexOffset;
    d->vertex = state_->vertex;
    d->fragment = state_->fragment;
    d->rows = state_->rows;
    // Marking the clears absorbed turns their queued closures into no-ops and hands the clears to
    // this draw. The swap empties state_->clears because the new DrawCall's list starts empty, so
    // only the first draw after the pass begins, or after a pass with clears, takes them.
    for (auto& pc : state_->clears) pc->absorbed = true;  // set before commit, read when it runs
    d->clears.swap(state_->clears);
    list_->add([d] { detail::executeDraw(*d); });
}

ComputeCommandEncoder::ComputeCommandEncoder(std::shared_ptr<detail::CommandList> list)
    : CommandEncoder(std::move(list)) {}

void ComputeCommandEncoder::setComputePipelineState(ComputePipelineStatePtr s) { pipeline_ = std::move(s); }
void ComputeCommandEncoder::setBuffer(BufferPtr b, UInteger offset, UInteger index) {
    bindings_.setBuffer(b, offset, index);
}
void ComputeCommandEncoder::setBytes(const void* bytes, UInteger length, UInteger index) {
    bindings_.setBytes(bytes, length, index);
}
void ComputeCommandEncoder::setTexture(TexturePtr t, UInteger index) { bindings_.setTexture(t, index); }

// Without a pipeline nothing is encoded. The bindings are copied at this call, so later setBuffer,
// setBytes or setTexture calls leave this dispatch as it was.
void ComputeCommandEncoder::dispatchThreads(Size grid, Size group) {
    if (!open() || !pipeline_) return;
    auto p = pipeline_;
    auto b = std::make_shared<detail::StageBindings>(bindings_);
    list_->add([p, b, grid, group] { detail::executeDispatch(p, *b, grid, group); });
}

// Converts a group count into a thread count per axis: 8x4x1 groups of 16x16x1 give a 128x64x1
// grid.
void ComputeCommandEncoder::dispatchThreadgroups(Size groups, Size group) {
    dispatchThreads(Size{groups.width * group.width, groups.height * group.height, groups.depth * group.depth}, group);
}

BlitCommandEncoder::BlitCommandEncoder(std::shared_ptr<detail::CommandList> list) : CommandEncoder(std::move(list)) {}

// Only slice 0 and level 0 are copied. Textures of different pixel formats are reported on stderr
// and skipped.
void BlitCommandEncoder::copyFromTexture(TexturePtr src, UInteger srcSlice, UInteger srcLevel, Origin srcOrigin,
                                         Size srcSize, TexturePtr dst, UInteger dstSlice, UInteger dstLevel,
                                         Origin dstOrigin) {
    if (!open() || !src || !dst) return;
    if (srcSlice || srcLevel || dstSlice || dstLevel) return;
    if (src->pixelFormat() != dst->pixelFormat()) {
        std::fprintf(stderr, "MTL blit: texture copy between pixel formats %llu and %llu skipped\n",
                     (unsigned long long)src->pixelFormat(), (unsigned long long)dst->pixelFormat());
        return;
    }
    // Bounds are checked when the closure runs, against the sizes at that time. The region is
    // clipped to both textures: source width 100 at x 90 with size 20, into destination width 50
    // at x 45, gives w = min(20, 10, 5) = 5. memmove keeps overlapping copies within one texture
    // correct.
    list_->add([src, dst, srcOrigin, srcSize, dstOrigin] {
        if (srcOrigin.x >= src->width() || srcOrigin.y >= src->height()) return;
        if (dstOrigin.x >= dst->width() || dstOrigin.y >= dst->height()) return;
        const UInteger w = std::min({srcSize.width, src->width() - srcOrigin.x, dst->width() - dstOrigin.x});
        const UInteger h = std::min({srcSize.height, src->height() - srcOrigin.y, dst->height() - dstOrigin.y});
        const UInteger bpp = bytesPerPixel(src->pixelFormat());
        const uint8_t* s = src->baseAddress() + srcOrigin.y * src->bytesPerRow() + srcOrigin.x * bpp;
        uint8_t* d = dst->baseAddress() + dstOrigin.y * dst->bytesPerRow() + dstOrigin.x * bpp;
        for (UInteger y = 0; y < h; ++y) std::memmove(d + y * dst->bytesPerRow(), s + y * src->bytesPerRow(), w * bpp);
    });
}

// Copies the whole source to the destination's origin; the three-argument form above clips it to
// the destination.
void BlitCommandEncoder::copyFromTexture(TexturePtr src, TexturePtr dst) {
    if (!src) return;
    copyFromTexture(src, 0, 0, Origin{}, Size{src->width(), src->height(), 1}, dst, 0, 0, Origin{});
}

// The unnamed argument is ignored.
void BlitCommandEncoder::copyFromBuffer(BufferPtr src, UInteger srcOffset, UInteger srcBytesPerRow, UInteger,
                                        Size srcSize, TexturePtr dst, UInteger dstSlice, UInteger dstLevel,
                                        Origin dstOrigin) {
    if (!open() || !src || !dst || dstSlice || dstLevel) return;
    list_->add([src, srcOffset, srcBytesPerRow, srcSize, dst, dstOrigin] {
        if (dstOrigin.x >= dst->width() || dstOrigin.y >= dst->height()) return;
        const UInteger bpp = bytesPerPixel(dst->pixelFormat());
        const UInteger w = std::min(srcSize.width, dst->width() - dstOrigin.x);
        UInteger h = std::min(srcSize.height, dst->height() - dstOrigin.y);
        const UInteger rowBytes = w * bpp;
        if (!w || !h || srcOffset >= src->length()) return;
        // Rows that lie wholly inside the source buffer.
        const UInteger avail = src->length() - srcOffset;
        if (avail < rowBytes) return;
        // Limits h to the rows lying wholly inside the buffer. With 1000 bytes available, 300-byte
        // rows and a 400-byte stride, (700 / 400) + 1 = 2 rows, because a third would end at 1100.
        if (srcBytesPerRow) h = std::min(h, (avail - rowBytes) / srcBytesPerRow + 1);
        const uint8_t* s = static_cast<const uint8_t*>(src->contents()) + srcOffset;
        uint8_t* d = dst->baseAddress() + dstOrigin.y * dst->bytesPerRow() + dstOrigin.x * bpp;
        for (UInteger y = 0; y < h; ++y) std::memmove(d + y * dst->bytesPerRow(), s + y * srcBytesPerRow, rowBytes);
    });
}

// Mirrors the buffer-to-texture copy: slice 0 and level 0 only, with the unnamed argument ignored.
void BlitCommandEncoder::copyFromTexture(TexturePtr src, UInteger srcSlice, UInteger srcLevel, Origin srcOrigin,
                                         Size srcSize, BufferPtr dst, UInteger dstOffset, UInteger dstBytesPerRow,
                                         UInteger) {
    if (!open() || !src || !dst || srcSlice || srcLevel) return;
    list_->add([src, srcOrigin, srcSize, dst, dstOffset, dstBytesPerRow] {
        if (srcOrigin.x >= src->width() || srcOrigin.y >= src->height() || dstOffset >= dst->length()) return;
        const UInteger bpp = bytesPerPixel(src->pixelFormat());
        const UInteger w = std::min(srcSize.width, src->width() - srcOrigin.x);
        UInteger h = std::min(srcSize.height, src->height() - srcOrigin.y);
        const UInteger rowBytes = w * bpp;
        const UInteger avail = dst->length() - dstOffset;
        if (!w || !h || avail < rowBytes) return;
        // With 1000 bytes after dstOffset, 300-byte rows and a 400-byte stride, 2 rows fit.
        if (dstBytesPerRow) h = std::min(h, (avail - rowBytes) / dstBytesPerRow + 1);
        const uint8_t* s = src->baseAddress() + srcOrigin.y * src->bytesPerRow() + srcOrigin.x * bpp;
        uint8_t* d = static_cast<uint8_t*>(dst->contents()) + dstOffset;
        for (UInteger y = 0; y < h; ++y) std::memmove(d + y * dstBytesPerRow, s + y * src->bytesPerRow(), rowBytes);
    });
}

// The copy is clipped to both buffers' lengths, taken when the closure runs. An offset at or past
// either end copies nothing, and memmove allows overlapping ranges of one buffer.
void BlitCommandEncoder::copyFromBuffer(BufferPtr src, UInteger srcOffset, BufferPtr dst, UInteger dstOffset,
                                        UInteger size) {
    if (!open() || !src || !dst) return;
    list_->add([src, srcOffset, dst, dstOffset, size] {
        if (srcOffset >= src->length() || dstOffset >= dst->length()) return;
        const UInteger n = std::min({size, src->length() - srcOffset, dst->length() - dstOffset});
        std::memmove(static_cast<uint8_t*>(dst->contents()) + dstOffset,
                     static_cast<const uint8_t*>(src->contents()) + srcOffset, n);
    });
}

// The fill is clipped to the buffer's end; a start at or past the end does nothing.
void BlitCommandEncoder::fillBuffer(BufferPtr buffer, Range range, uint8_t value) {
    if (!open() || !buffer) return;
    list_->add([buffer, range, value] {
        if (range.location >= buffer->length()) return;
        const UInteger n = std::min(range.length, buffer->length() - range.location);
        std::memset(static_cast<uint8_t*>(buffer->contents()) + range.location, value, n);
    });
}

// ------------------------------------------------------------------------------------------------
// Command buffer and queue

CommandBuffer::CommandBuffer(CommandQueuePtr queue)
    : queue_(std::move(queue)), list_(std::make_shared<detail::CommandList>()) {
    // Encoders reach the device through this field of the list, which CommandEncoder::device()
    // locks.
    list_->device = queue_->device();
}

CommandBuffer::~CommandBuffer() = default;

DevicePtr CommandBuffer::device() const { return queue_->device(); }

// After commit no encoder is handed out. A render pass needs at least one attachment, and each
// attachment's format must have a nonzero texel size. Encoders of one buffer share its list, so
// their commands run in the order they were encoded.
RenderCommandEncoderPtr CommandBuffer::renderCommandEncoderWithDescriptor(const RenderPassDescriptor& pass) {
    if (status() >= CommandBufferStatusCommitted) return nullptr;
    bool any = false;
    for (size_t i = 0; i < kMaxColorAttachments; ++i) {
        const auto t = pass.colorAttachments()[i].texture();
        if (!t) continue;
        if (!bytesPerPixel(t->pixelFormat())) return nullptr;
        any = true;
    }
    if (!any) return nullptr;
    return std::make_shared<RenderCommandEncoder>(list_, pass);
}

ComputeCommandEncoderPtr CommandBuffer::computeCommandEncoder() {
    if (status() >= CommandBufferStatusCommitted) return nullptr;
    return std::make_shared<ComputeCommandEncoder>(list_);
}

BlitCommandEncoderPtr CommandBuffer::blitCommandEncoder() {
    if (status() >= CommandBufferStatusCommitted) return nullptr;
    return std::make_shared<BlitCommandEncoder>(list_);
}

// Work runs in encoding order among the encoders' commands; an empty function is ignored.
void CommandBuffer::addCPUCommand(std::function<void()> work) {
    if (status() >= CommandBufferStatusCommitted || !work) return;
    list_->add(std::move(work));
}

// Only moves NotEnqueued to Enqueued. The order of execution is set by commit.
void CommandBuffer::enqueue() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (status_ == CommandBufferStatusNotEnqueued) status_ = CommandBufferStatusEnqueued;
}

CommandBufferStatus CommandBuffer::status() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return status_;
}

// No error is ever reported.
std::string CommandBuffer::error() const { return {}; }

void CommandBuffer::addScheduledHandler(Handler h) {
    std::lock_guard<std::mutex> lock(mutex_);
    scheduled_.push_back(std::move(h));
}

void CommandBuffer::addCompletedHandler(Handler h) {
    std::lock_guard<std::mutex> lock(mutex_);
    completed_.push_back(std::move(h));
}

// Runs on the calling thread and returns once the work and the handlers are done. The first step
// sets Committed, so a second commit returns at once and no further encoders are handed out.
void CommandBuffer::commit() {
    std::vector<std::function<void()>> commands;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (status_ >= CommandBufferStatusCommitted) return;
        status_ = CommandBufferStatusCommitted;
    }
    {
        // Marks the list closed and takes its commands, leaving it empty.
        std::lock_guard<std::mutex> lock(list_->mutex);
        list_->closed = true;
        commands.swap(list_->commands);
    }
    // shared_from_this needs the buffer to be owned by a shared_ptr, as those made by
    // CommandQueue::commandBuffer are.
    const CommandBufferPtr self = shared_from_this();
    std::vector<Handler> handlers;
    {
        // The execution lock is recursive, so a command or a scheduled handler can commit another
        // buffer of the same queue on this thread without deadlock.
        std::lock_guard<std::recursive_mutex> exec(queue_->executionMutex());
        {
            std::lock_guard<std::mutex> lock(mutex_);
            status_ = CommandBufferStatusScheduled;
            handlers.swap(scheduled_);
        }
        for (auto& h : handlers) h(self);
        for (auto& c : commands) c();
        commands.clear();  // release what the commands held before the completion handlers run
    }
    // Handlers run outside the queue's lock: they may commit more work on the same queue.
    {
        std::lock_guard<std::mutex> lock(mutex_);
        status_ = CommandBufferStatusCompleted;
        handlers.clear();
        handlers.swap(completed_);
    }
    // Completed handlers run after the status reads Completed, in the order they were added.
    for (auto& h : handlers) h(self);
}

// Each buffer holds its queue by shared pointer, so the queue outlives the buffers made from it.
CommandBufferPtr CommandQueue::commandBuffer() { return std::make_shared<CommandBuffer>(shared_from_this()); }

}  // namespace MTL
