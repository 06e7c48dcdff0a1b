// Where the program's memory blocks come from and when kept ones go back: the one place that
// decides it, for every caller (the GPU stand-in's buffers and textures, Core Video's pixel
// buffers, the decoders' pictures, the host's frame planes, the rasterizer's draw memory).
//
//  1. A block of kMapFromBytes or more is mapped from the kernel (ZeroBlock.h): it reads as zero
//     without a memset, its pages land on the thread that first writes them, and it goes back to
//     the kernel whole when released. A smaller block comes from the heap (zeroed when asked),
//     where a mapping would cost a system call and a page fault per page for little.
//  2. A mapped block of kHugePagesFromBytes or more starts on a 2 MiB boundary and is advised as
//     huge pages; a smaller one would leave much of its last huge page unused.
//  3. An alignment above a page cannot come from a mapping: such a block is taken from the heap.
//  4. Keepers of memory for reuse (a pool of free blocks, a thread's draw memory) give back what
//     kIdleRounds of their rounds (requests, draws) in a row did not need, so that one large render
//     does not leave its memory held for good; a pool of free blocks holds kPoolMaxBytes at most.
// The decision depends on the byte count and alignment alone, so releaseBlock, given the same two,
// gives a block back the way it came. Live blocks are counted (liveBlockBytes).
#pragma once

#include <cstddef>

namespace platform {

constexpr size_t kMapFromBytes = size_t(1) << 20;
constexpr size_t kHugePagesFromBytes = size_t(4) << 20;
constexpr size_t kPoolMaxBytes = size_t(256) << 20;
constexpr unsigned kIdleRounds = 64;

inline bool hugePages(size_t bytes) { return bytes >= kHugePagesFromBytes; }

enum class BlockSource {
    Heap,        // the allocator
    Mapped,      // an anonymous mapping in small pages
    MappedHuge,  // an anonymous mapping on a 2 MiB boundary, advised as huge pages
};

// Where a block of bytes bytes aligned to alignment (a power of two) comes from.
BlockSource blockSource(size_t bytes, size_t alignment);
inline bool isMappedBlock(size_t bytes, size_t alignment) { return blockSource(bytes, alignment) != BlockSource::Heap; }

enum class BlockFill { Zero, Any };

// A block of at least bytes bytes aligned to alignment (a power of two), zero-filled when fill is
// Zero (a mapped block is zero either way); null when bytes is 0 or memory runs out. Give it back
// with releaseBlock and the same bytes and alignment.
void* allocateBlock(size_t bytes, size_t alignment, BlockFill fill);
void releaseBlock(void* block, size_t bytes, size_t alignment);

// Bytes of the blocks allocateBlock handed out and not yet released, by where they came from.
struct BlockBytes {
    size_t heap = 0;
    size_t mapped = 0;
};
BlockBytes liveBlockBytes();

// For a program that frees and asks for frame-sized heap blocks all through its run (the import:
// the encoder's pictures, the probing decoders'): the allocator keeps heap blocks up to 32 MiB
// in the heap instead of mapping each anew, and never trims the heap, so that a freed block is
// taken again with its pages in place instead of faulted in and zeroed by the kernel once more.
void keepHeapBlocks();

// The most a keeper of memory needed in each of its last kIdleRounds rounds (one note a round).
class RecentNeed {
public:
    // Notes what this round needed; returns the most that any of the last kIdleRounds needed.
    size_t note(size_t bytes);

private:
    size_t need_[kIdleRounds] = {};
    unsigned next_ = 0;
};

}  // namespace platform
