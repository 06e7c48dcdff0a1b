// 4:2:0 chroma spread onto luma rows, against values worked out by hand for a 5 x 5 picture whose
// chroma planes are cut to 2 x 2 (the host's planes), planar and interleaved.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <tuple>
#include <vector>

#include "videotoolbox/ChromaSiting.h"

namespace {

// Chroma rows {1, 100} and {3, 41}. Row y takes 3/4 of row y / 2 and 1/4 of the row on its side,
// (3 * near + far + 2) / 4: row 1 = (3 * {1, 100} + {3, 41} + 2) / 4 = {2 (1.5 up), 85 (85.25)},
// row 2 = (3 * {3, 41} + {1, 100} + 2) / 4 = {3 (2.5 up), 56 (55.75)}. Rows 0 and 3 have no
// neighbour on their side and repeat their own row; row 4 has no chroma row of its own and takes
// the last one. Column 2 repeats column 1.
const uint8_t kExpected[5][3] = {{1, 100, 100}, {2, 85, 85}, {3, 56, 56}, {3, 41, 41}, {3, 41, 41}};

TEST(ChromaSiting, OddPictureFromCutPlanesPlanarAndInterleaved) {
    const std::vector<uint8_t> planar = {1, 100, 0xEE, 3, 41, 0xEE};  // rows of 3 bytes, one of padding
    const std::vector<uint8_t> interleaved = {1, 0xCC, 100, 0xCC, 3, 0xCC, 41, 0xCC};
    for (const auto& [src, rowBytes, step] :
         {std::tuple{&planar, size_t{3}, size_t{1}}, std::tuple{&interleaved, size_t{4}, size_t{2}}}) {
        std::vector<uint8_t> out(5 * 4, 0xAB);  // rows of 4 bytes: the fourth is never written
        videotoolbox::spreadChromaRows(src->data(), rowBytes, step, 2, 2, out.data(), 4, 3, 0, 5);
        for (int y = 0; y < 5; ++y) {
            for (int x = 0; x < 3; ++x) EXPECT_EQ(out[y * 4 + x], kExpected[y][x]) << "step " << step << " y " << y;
            EXPECT_EQ(out[y * 4 + 3], 0xAB);
        }
    }
}

TEST(ChromaSiting, RowRangeAndEmptySource) {
    const uint8_t src[] = {1, 100, 3, 41};
    std::vector<uint8_t> out(5 * 3, 0xAB);
    videotoolbox::spreadChromaRows(src, 2, 1, 2, 2, out.data(), 3, 3, 2, 4);  // rows 2 and 3 only
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 3; ++x) EXPECT_EQ(out[y * 3 + x], y == 2 || y == 3 ? kExpected[y][x] : 0xAB);
    // A one-pixel-wide picture has no chroma column: neutral chroma.
    videotoolbox::spreadChromaRows(src, 2, 1, 0, 2, out.data(), 3, 1, 0, 5);
    for (int y = 0; y < 5; ++y) EXPECT_EQ(out[y * 3], 128);
}

// Wide rows (sixteen samples at a time, then the rest) against the rule itself, every pair of
// extreme and random samples, for a width with a tail and one without.
TEST(ChromaSiting, WideRowsFollowTheRule) {
    for (size_t w : {size_t{37}, size_t{64}}) {
        std::vector<uint8_t> src(w * 2);
        std::mt19937 rng(5);
        for (size_t i = 0; i < src.size(); ++i) src[i] = i % 5 == 0 ? 255 : i % 7 == 0 ? 0 : uint8_t(rng());
        std::vector<uint8_t> out(w * 4);
        videotoolbox::spreadChromaRows(src.data(), w, 1, w, 2, out.data(), w, w, 0, 4);
        for (size_t y = 0; y < 4; ++y)
            for (size_t x = 0; x < w; ++x) {
                const int near = src[(y / 2) * w + x], far = src[(y == 1 || y == 2 ? 1 - y / 2 : y / 2) * w + x];
                ASSERT_EQ(out[y * w + x], (3 * near + far + 2) / 4) << "width " << w << " (" << x << ", " << y << ")";
            }
    }
}

}  // namespace
