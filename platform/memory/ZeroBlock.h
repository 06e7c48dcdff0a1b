// Frame-sized blocks of memory, zero-filled, taken straight from the kernel.
//
// A block is an anonymous private mapping: the kernel hands out its pages zeroed when they are
// first touched, so a fresh block needs no memset, and its pages land on the thread that first
// writes them rather than on the one that asked. A block of kHugePagesFromBytes or more starts on
// a 2 MiB boundary and is advised as huge pages (a sampler reading a frame along curves touches a
// new 4 KiB page nearly every row; small pages then cost more in address translations than the
// texel reads). The advice may be refused; the block reads the same either way.
// This is the mapping alone: callers go through LargeBlock.h, which decides when a block is mapped.
#pragma once

#include <cstddef>

namespace platform {

// A zero-filled, page-aligned block of at least bytes bytes; null when bytes is 0 or the kernel
// refuses. Give it back with unmapZeroBlock and the same byte count.
void* mapZeroBlock(size_t bytes);
void unmapZeroBlock(void* block, size_t bytes);

// The page size: every block starts on a page boundary at least.
size_t pageBytes();

}  // namespace platform
