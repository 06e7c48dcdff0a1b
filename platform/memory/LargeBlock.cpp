// Where blocks come from and when kept ones go back (see LargeBlock.h).
#include "memory/LargeBlock.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "memory/ZeroBlock.h"
#include "thread/ThreadStart.h"

namespace platform {
namespace {

std::atomic<size_t> gHeapBytes{0};
std::atomic<size_t> gMappedBytes{0};

}  // namespace

BlockSource blockSource(size_t bytes, size_t alignment) {
    if (bytes < kMapFromBytes || alignment > pageBytes()) return BlockSource::Heap;
    return hugePages(bytes) ? BlockSource::MappedHuge : BlockSource::Mapped;
}

void* allocateBlock(size_t bytes, size_t alignment, BlockFill fill) {
    if (bytes == 0 || alignment == 0 || (alignment & (alignment - 1))) return nullptr;
    // A refusal is noted: the GPU stand-in's callers go on without the texture or buffer, and the
    // importer must not hand out what they drew without it (thread/ThreadStart.h).
    if (isMappedBlock(bytes, alignment)) {
        void* p = mapZeroBlock(bytes);
        if (p)
            gMappedBytes.fetch_add(bytes, std::memory_order_relaxed);
        else
            noteShortage();
        return p;
    }
    void* p = nullptr;
    if (::posix_memalign(&p, std::max(alignment, sizeof(void*)), bytes) != 0) {
        noteShortage();
        return nullptr;
    }
    if (fill == BlockFill::Zero) std::memset(p, 0, bytes);
    gHeapBytes.fetch_add(bytes, std::memory_order_relaxed);
    return p;
}

void releaseBlock(void* block, size_t bytes, size_t alignment) {
    if (!block) return;
    if (isMappedBlock(bytes, alignment)) {
        unmapZeroBlock(block, bytes);
        gMappedBytes.fetch_sub(bytes, std::memory_order_relaxed);
    } else {
        std::free(block);
        gHeapBytes.fetch_sub(bytes, std::memory_order_relaxed);
    }
}

BlockBytes liveBlockBytes() {
    BlockBytes b;
    b.heap = gHeapBytes.load(std::memory_order_relaxed);
    b.mapped = gMappedBytes.load(std::memory_order_relaxed);
    return b;
}

void keepHeapBlocks() {
    ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 1 << 30);
}

size_t RecentNeed::note(size_t bytes) {
    need_[next_] = bytes;
    next_ = (next_ + 1) % kIdleRounds;
    return *std::max_element(need_, need_ + kIdleRounds);
}

}  // namespace platform
