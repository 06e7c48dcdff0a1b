// Where blocks come from: the decision around both thresholds and for large alignments, blocks
// that read as zero when asked and are aligned as asked, the count of live blocks going back to
// where it started, and the window of recent needs a keeper gives memory back by.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "memory/LargeBlock.h"

namespace {

using platform::BlockSource;

constexpr size_t kMiB = size_t(1) << 20;

TEST(LargeBlock, SourceBySizeAndAlignment) {
    struct Case {
        size_t bytes, alignment;
        BlockSource source;
    };
    // The thresholds as the callers rely on them: frame-sized blocks from 1 MiB are mapped, in
    // huge pages from 4 MiB; an alignment above a page keeps any block in the heap.
    const Case cases[] = {
        {1, 64, BlockSource::Heap},
        {kMiB - 1, 64, BlockSource::Heap},
        {kMiB, 64, BlockSource::Mapped},
        {kMiB, 4096, BlockSource::Mapped},
        {kMiB, 8192, BlockSource::Heap},
        {4 * kMiB - 1, 1, BlockSource::Mapped},
        {4 * kMiB, 1, BlockSource::MappedHuge},
        {4 * kMiB, 64, BlockSource::MappedHuge},
        {64 * kMiB, 8192, BlockSource::Heap},
    };
    EXPECT_EQ(platform::kMapFromBytes, kMiB);
    EXPECT_EQ(platform::kHugePagesFromBytes, 4 * kMiB);
    for (const Case& c : cases)
        EXPECT_EQ(platform::blockSource(c.bytes, c.alignment), c.source) << c.bytes << " aligned to " << c.alignment;
}

TEST(LargeBlock, BlocksAreZeroAlignedAndCountedUntilReleased) {
    const platform::BlockBytes before = platform::liveBlockBytes();
    struct Case {
        size_t bytes, alignment;
    };
    const Case cases[] = {{100, 64}, {kMiB - 64, 64}, {kMiB, 64}, {5 * kMiB + 3, 16}, {2 * kMiB, 16384}};
    for (const Case& c : cases) {
        const bool mapped = platform::isMappedBlock(c.bytes, c.alignment);
        // A heap block is dirtied first so that a missing memset would show.
        void* dirty = platform::allocateBlock(c.bytes, c.alignment, platform::BlockFill::Any);
        ASSERT_NE(dirty, nullptr);
        std::memset(dirty, 0x5A, c.bytes);
        platform::releaseBlock(dirty, c.bytes, c.alignment);

        auto* p = static_cast<uint8_t*>(platform::allocateBlock(c.bytes, c.alignment, platform::BlockFill::Zero));
        ASSERT_NE(p, nullptr) << c.bytes;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % c.alignment, 0u) << c.bytes;
        bool zero = p[c.bytes - 1] == 0;
        for (size_t i = 0; i < c.bytes; i += 61) zero = zero && p[i] == 0;
        EXPECT_TRUE(zero) << c.bytes;
        const platform::BlockBytes live = platform::liveBlockBytes();
        EXPECT_EQ(live.mapped - before.mapped, mapped ? c.bytes : 0) << c.bytes;
        EXPECT_EQ(live.heap - before.heap, mapped ? 0 : c.bytes) << c.bytes;
        platform::releaseBlock(p, c.bytes, c.alignment);
        EXPECT_EQ(platform::liveBlockBytes().mapped, before.mapped) << c.bytes;
        EXPECT_EQ(platform::liveBlockBytes().heap, before.heap) << c.bytes;
    }
    EXPECT_EQ(platform::allocateBlock(0, 64, platform::BlockFill::Zero), nullptr);
    EXPECT_EQ(platform::allocateBlock(100, 48, platform::BlockFill::Zero), nullptr);  // not a power of two
    platform::releaseBlock(nullptr, kMiB, 64);                                        // no effect
    EXPECT_EQ(platform::liveBlockBytes().heap, before.heap);
}

TEST(LargeBlock, RecentNeedIsTheMostOfTheLastRounds) {
    platform::RecentNeed need;
    EXPECT_EQ(need.note(10), 10u);
    EXPECT_EQ(need.note(500), 500u);
    // The large round stays the answer for the rounds that follow it in the window, then drops out.
    for (unsigned i = 2; i < platform::kIdleRounds; ++i) EXPECT_EQ(need.note(20), 500u) << i;
    EXPECT_EQ(need.note(20), 500u);
    EXPECT_EQ(need.note(20), 20u);
    EXPECT_EQ(need.note(30), 30u);
}

}  // namespace
