// Zero-filled blocks from the kernel: every size reads as zero, is writable to its last byte and
// aligned as promised, and giving a block back unmaps all of it (nothing of it stays mapped).
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "address_checker.h"
#include "memory/ZeroBlock.h"

namespace {

// Builds with the address checker take blocks from the heap (checked for overruns), which stays
// mapped after a block is freed.
constexpr bool kFromHeap = addresschecker::kOn;

constexpr size_t kMiB = size_t(1) << 20;

// True when no page of [p, p + n) is mapped any more.
bool unmapped(const void* p, size_t n) {
    const size_t page = size_t(::sysconf(_SC_PAGESIZE));
    for (size_t at = 0; at < n; at += page) {
        errno = 0;
        unsigned char in = 0;
        if (::mincore(const_cast<char*>(static_cast<const char*>(p)) + at, page, &in) == 0 || errno != ENOMEM)
            return false;
    }
    return true;
}

TEST(ZeroBlock, EverySizeIsZeroWritableAlignedAndWhollyReleased) {
    const size_t page = size_t(::sysconf(_SC_PAGESIZE));
    struct Case {
        size_t bytes;
        size_t alignment;
    };
    // Below 4 MiB pages; from 4 MiB on, whole 2 MiB pages (the last one partly used).
    const Case cases[] = {{1, page},
                          {page - 1, page},
                          {page + 1, page},
                          {kMiB + 1, page},
                          {4 * kMiB - 1, page},
                          {4 * kMiB, 2 * kMiB},
                          {5 * kMiB + 3, 2 * kMiB},
                          {33 * kMiB, 2 * kMiB}};
    for (const Case& c : cases) {
        auto* p = static_cast<uint8_t*>(platform::mapZeroBlock(c.bytes));
        ASSERT_NE(p, nullptr) << c.bytes;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % c.alignment, 0u) << c.bytes;
        bool zero = true;
        for (size_t i = 0; i < c.bytes; i += 509) zero = zero && p[i] == 0;
        EXPECT_TRUE(zero && p[c.bytes - 1] == 0) << c.bytes;
        std::memset(p, 0xA5, c.bytes);
        const size_t whole = (c.bytes + c.alignment - 1) / c.alignment * c.alignment;
        platform::unmapZeroBlock(p, c.bytes);
        if (!kFromHeap) {
            EXPECT_TRUE(unmapped(p, whole)) << c.bytes;
        }
    }
}

TEST(ZeroBlock, NothingForNoBytes) {
    EXPECT_EQ(platform::mapZeroBlock(0), nullptr);
    EXPECT_EQ(platform::mapZeroBlock(SIZE_MAX), nullptr);
    platform::unmapZeroBlock(nullptr, 4 * kMiB);  // no effect
}

}  // namespace
