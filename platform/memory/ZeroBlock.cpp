// Zero-filled blocks from the kernel (see ZeroBlock.h). Steps: round the length to whole pages
// (to whole 2 MiB pages when the block is to be advised as huge pages), map a little more than
// that when it must start on a 2 MiB boundary, cut the ends off so that it does, and advise it.
#include "memory/ZeroBlock.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "memory/LargeBlock.h"

// Under the address checker a block comes from the allocator instead, so that reads and writes
// past its end are reported like those of any other heap block (a mapping has no red zone).
#if defined(__SANITIZE_ADDRESS__)
#define PANO_ZERO_BLOCK_FROM_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PANO_ZERO_BLOCK_FROM_HEAP 1
#endif
#endif

namespace platform {
namespace {

constexpr size_t kHugePage = size_t(2) << 20;
static_assert(kHugePagesFromBytes >= kHugePage, "a huge-page block spans at least one huge page");

// The length actually mapped for a request of bytes bytes (the same on map and unmap).
size_t mappedLength(size_t bytes) {
    const size_t unit = hugePages(bytes) ? kHugePage : pageBytes();
    return (bytes + unit - 1) / unit * unit;
}

}  // namespace

size_t pageBytes() {
    static const size_t page = [] {
        const long p = ::sysconf(_SC_PAGESIZE);
        return p > 0 ? size_t(p) : size_t(4096);
    }();
    return page;
}

void* mapZeroBlock(size_t bytes) {
    if (bytes == 0 || bytes > SIZE_MAX - 2 * kHugePage) return nullptr;
    const size_t length = mappedLength(bytes);
#ifdef PANO_ZERO_BLOCK_FROM_HEAP
    void* heap = nullptr;
    if (::posix_memalign(&heap, hugePages(bytes) ? kHugePage : pageBytes(), bytes) != 0) return nullptr;
    return std::memset(heap, 0, bytes);
#endif
    if (!hugePages(bytes)) {
        void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        return p == MAP_FAILED ? nullptr : p;
    }
    // Map one huge page more and unmap what lies before the first 2 MiB boundary and after the
    // block, so that every huge page of the block can be backed by one.
    const size_t span = length + kHugePage;
    void* raw = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return nullptr;
    const uintptr_t start = reinterpret_cast<uintptr_t>(raw);
    const uintptr_t aligned = (start + kHugePage - 1) & ~uintptr_t(kHugePage - 1);
    if (aligned > start) ::munmap(raw, aligned - start);
    const uintptr_t end = start + span;
    if (end > aligned + length) ::munmap(reinterpret_cast<void*>(aligned + length), end - (aligned + length));
    void* p = reinterpret_cast<void*>(aligned);
#ifdef MADV_HUGEPAGE
    ::madvise(p, length, MADV_HUGEPAGE);  // advice only: small pages if refused
#endif
    return p;
}

void unmapZeroBlock(void* block, size_t bytes) {
#ifdef PANO_ZERO_BLOCK_FROM_HEAP
    (void)bytes;
    std::free(block);
    return;
#endif
    if (block && bytes) ::munmap(block, mappedLength(bytes));
}

}  // namespace platform
