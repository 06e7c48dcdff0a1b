// The reframe program's colour row kernels: colours worked out on paper from the BT.709 and
// BT.601 formulas, and each vector form held to its one-pixel form bit for bit over every width
// up to a few vectors and over the awkward values (out of range, NaN, -0, halfway points).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "ColourRows.h"
#include "metal/Metal.h"

namespace {

using namespace mediaio;

// RGB to 8-bit YUV of single colours (a 2 x 2 block of one colour), against the textbook values.
TEST(ReframeColourRows, FlatColoursGiveTheTextbookYuv) {
    struct Case {
        const char* what;
        double kr, kb;
        bool full;
        float r, g, b;
        int y, cb, cr;
    };
    const Case cases[] = {
        {"709 white", 0.2126, 0.0722, false, 1, 1, 1, 235, 128, 128},
        {"709 black", 0.2126, 0.0722, false, 0, 0, 0, 16, 128, 128},
        // 16 + 219 x 0.2126 = 62.56; 128 - 112 x 0.2126 / 0.9278 = 102.34; 128 + 112.
        {"709 red", 0.2126, 0.0722, false, 1, 0, 0, 63, 102, 240},
        // 16 + 219 x 0.7152 = 172.63; 128 - 112 x 0.7152 / 0.9278 = 41.66; 128 - 112 x 0.7152 / 0.7874 = 26.27.
        {"709 green", 0.2126, 0.0722, false, 0, 1, 0, 173, 42, 26},
        // 16 + 219 x 0.0722 = 31.81; 240; 128 - 112 x 0.0722 / 0.7874 = 117.73.
        {"709 blue", 0.2126, 0.0722, false, 0, 0, 1, 32, 240, 118},
        // 255 x 0.299 = 76.25; 128 - 127.5 x 0.299 / 0.886 = 84.97; 128 + 127.5 = 255.5: the top.
        {"601 full red", 0.299, 0.114, true, 1, 0, 0, 76, 85, 255},
        // Out of range and NaN are clamped first (NaN as 0).
        {"709 clamped", 0.2126, 0.0722, false, 2.f, -1.f, std::numeric_limits<float>::quiet_NaN(), 63, 102, 240},
    };
    for (const Case& c : cases)
        for (int level = 0; level < cpu::levelCount(); ++level) {
            SCOPED_TRACE(std::string(c.what) + " at vector level " + std::to_string(level));
            const RgbToYuv k = RgbToYuvFor(c.kr, c.kb, c.full);
            std::vector<float> row;
            for (int i = 0; i < 20; ++i) row.insert(row.end(), {c.r, c.g, c.b, 1.f});
            uint8_t y0[20], y1[20], cb[10], cr[10];
            RgbaRowsToYuv420(row.data(), row.data(), 20, k, y0, y1, cb, cr, cpu::VectorLevel(level));
            for (int x = 0; x < 20; ++x) EXPECT_EQ(y0[x], c.y);
            for (int x = 0; x < 10; ++x) {
                EXPECT_EQ(cb[x], c.cb);
                EXPECT_EQ(cr[x], c.cr);
            }
        }
}

// YUV to RGB at the ends of the ranges and of one colour, against the formula on paper.
TEST(ReframeColourRows, TextbookYuvGivesItsColours) {
    struct Case {
        const char* what;
        int bits;
        bool full;
        int y, cb, cr;
        float r, g, b;
    };
    const Case cases[] = {
        {"8-bit white", 8, false, 235, 128, 128, 1, 1, 1},
        {"8-bit black", 8, false, 16, 128, 128, 0, 0, 0},
        {"below black clamps", 8, false, 0, 128, 128, 0, 0, 0},
        {"10-bit white", 10, false, 940, 512, 512, 1, 1, 1},
        {"full-range grey", 8, true, 51, 128, 128, 0.2f, 0.2f, 0.2f},
        // Y 63, Cb 102, Cr 240 (BT.709 red rounded): R = 47/219 + 2 x 0.7874 x 112/224 clamps at 1,
        // G = 47/219 - 2 (0.0722 x 0.9278 x -26 + 0.2126 x 0.7874 x 112) / (0.7152 x 224) = 0.0022927,
        // B = 47/219 + 2 x 0.9278 x -26/224 = 0.00000 (clamped from -0.0008).
        {"709 red", 8, false, 63, 102, 240, 1, 0.0022927f, 0},
    };
    for (const Case& c : cases)
        for (int level = 0; level < cpu::levelCount(); ++level) {
            SCOPED_TRACE(std::string(c.what) + " at vector level " + std::to_string(level));
            const YuvToRgb k = YuvToRgbFor(0.2126, 0.0722, c.bits, c.full, 16);
            std::vector<uint16_t> luma(24, uint16_t(c.y));
            std::vector<uint8_t> luma8(24, uint8_t(c.y));
            std::vector<int32_t> cb(12 + 2 + kChromaRowSlack), cr(cb.size());
            std::vector<uint16_t> cbRow(12, uint16_t(c.cb)), crRow(12, uint16_t(c.cr));
            YuvChromaRow(cbRow.data(), 3, cbRow.data(), 1, 1, 12, cb.data());
            YuvChromaRow(crRow.data(), 3, crRow.data(), 1, 1, 12, cr.data());
            const YuvRow row{c.bits > 8 ? reinterpret_cast<const uint8_t*>(luma.data()) : luma8.data(), c.bits > 8,
                             cb.data(), cr.data(), true};
            std::vector<float> out(24 * 4);
            YuvRowToRgba(row, 24, k, out.data(), cpu::VectorLevel(level));
            for (int x = 0; x < 24; ++x) {
                EXPECT_NEAR(out[4 * x + 0], c.r, 2e-6);
                EXPECT_NEAR(out[4 * x + 1], c.g, 2e-6);
                EXPECT_NEAR(out[4 * x + 2], c.b, 2e-6);
                EXPECT_EQ(out[4 * x + 3], 1.f);
            }
        }
}

// Grey is YUV whose chroma rows hold the zero of chroma: R, G and B come out the same bits, the
// luma's level in its range on paper (video range: (Y - 16 x 2^(b-8)) / (219 x 2^(b-8)); full:
// Y / (2^b - 1)), black exactly 0 and white 1 to the float's last bit.
TEST(ReframeColourRows, GreyRowsGiveTheirLevelOnEveryChannel) {
    for (int bits : {8, 10, 16})
        for (bool full : {false, true})
            for (int level = 0; level < cpu::levelCount(); ++level) {
                SCOPED_TRACE(std::to_string(bits) + " bits, full range " + std::to_string(full) + ", vector level " +
                             std::to_string(level));
                const int top = (1 << bits) - 1, width = 61;
                const double scale = std::ldexp(1.0, bits - 8);
                const YuvToRgb k = YuvToRgbFor(0.2126, 0.0722, bits, full, 1);
                std::vector<int32_t> zero(width + 2 + kChromaRowSlack, 1 << (bits - 1));
                size_t wrong = 0;
                for (int first = 0; first <= top; first += width) {
                    std::vector<uint16_t> luma(width);
                    std::vector<uint8_t> luma8(width);
                    for (int x = 0; x < width; ++x) luma8[x] = uint8_t(luma[x] = uint16_t(std::min(first + x, top)));
                    const YuvRow row{bits > 8 ? reinterpret_cast<const uint8_t*>(luma.data()) : luma8.data(), bits > 8,
                                     zero.data(), zero.data(), false};
                    std::vector<float> out(width * 4);
                    YuvRowToRgba(row, width, k, out.data(), cpu::VectorLevel(level));
                    for (int x = 0; x < width; ++x) {
                        const float* px = &out[4 * x];
                        const double paper =
                            std::clamp(full ? luma[x] / double(top) : (luma[x] - 16 * scale) / (219 * scale), 0.0, 1.0);
                        wrong += std::memcmp(&px[0], &px[1], 4) || std::memcmp(&px[0], &px[2], 4) ||
                                 std::abs(px[0] - paper) > 1e-6 || px[3] != 1.f || (paper == 0 && px[0] != 0.f) ||
                                 (paper == 1 && px[0] < 1 - 6e-8);
                    }
                }
                EXPECT_EQ(wrong, 0u);
            }
}

// Every vector form against the one-pixel form, bit for bit, for every width up to 70 (all tails
// and both edges of the chroma) and one long row, on random samples and awkward floats.
TEST(ReframeColourRows, VectorFormsGiveTheOnePixelFormsBits) {
    if (cpu::levelCount() < 3) GTEST_SKIP() << "no eight-lane forms on this processor";
    std::mt19937 random(5);
    std::vector<size_t> widths;
    for (size_t w = 1; w <= 70; ++w) widths.push_back(w);
    widths.push_back(1001);
    const cpu::VectorLevel off = cpu::VectorLevel::Off, best = cpu::VectorLevel::Avx2;
    for (size_t width : widths) {
        SCOPED_TRACE("width " + std::to_string(width));
        // YUV to RGBA: 8 and 16 bits, half- and full-width chroma, centre- and left-sited, each
        // vertical blend of the chroma rows, the matrices' extremes.
        struct Blend {
            int32_t near, far;  // far 0: the near row alone
        };
        for (int bits : {8, 16})
            for (bool halfWidth : {true, false})
                for (bool left : {false, true})
                    for (Blend blend : {Blend{3, 1}, Blend{4, 0}, Blend{2, 2}, Blend{1, 0}}) {
                        if (left && !halfWidth) continue;
                        const size_t chroma = halfWidth ? (width + 1) / 2 : width;
                        std::vector<uint16_t> luma(width), cbRow(chroma), crRow(chroma), cbFar(chroma), crFar(chroma);
                        std::vector<uint8_t> luma8(width);
                        const uint32_t top = (1u << bits) - 1;
                        for (size_t x = 0; x < width; ++x) luma8[x] = uint8_t(luma[x] = uint16_t(random() & top));
                        for (auto* v : {&cbRow, &crRow, &cbFar, &crFar})
                            for (uint16_t& s : *v) s = uint16_t(random() & top);
                        std::vector<int32_t> cb(chroma + 2 + kChromaRowSlack), cr(cb.size());
                        YuvChromaRow(cbRow.data(), blend.near, blend.far ? cbFar.data() : nullptr, blend.far, 1, chroma,
                                     cb.data());
                        YuvChromaRow(crRow.data(), blend.near, blend.far ? crFar.data() : nullptr, blend.far, 1, chroma,
                                     cr.data());
                        const YuvRow row{bits > 8 ? reinterpret_cast<const uint8_t*>(luma.data()) : luma8.data(),
                                         bits > 8,
                                         cb.data(),
                                         cr.data(),
                                         halfWidth,
                                         left};
                        const std::string what = std::to_string(bits) + " bits, half width " +
                                                 std::to_string(halfWidth) + ", left " + std::to_string(left) +
                                                 ", rows " + std::to_string(blend.near) + ":" +
                                                 std::to_string(blend.far);
                        for (bool full : {false, true}) {
                            const int weight = (halfWidth ? 4 : 1) * (blend.near + blend.far);
                            const YuvToRgb k = YuvToRgbFor(0.299, 0.114, bits, full, weight);
                            std::vector<float> slow(width * 4), fast(width * 4);
                            YuvRowToRgba(row, width, k, slow.data(), off);
                            YuvRowToRgba(row, width, k, fast.data(), best);
                            EXPECT_EQ(std::memcmp(slow.data(), fast.data(), slow.size() * 4), 0)
                                << what << ", full range " << full;
                            // Into a frame's row (stored past the caches where it is aligned): the same.
                            std::vector<float> frame(width * 4 + 8);
                            float* aligned =
                                frame.data() + (32 - reinterpret_cast<uintptr_t>(frame.data()) % 32) % 32 / 4;
                            YuvRowToRgba(row, width, k, aligned, best, true);
                            EXPECT_EQ(std::memcmp(slow.data(), aligned, slow.size() * 4), 0)
                                << "into a frame: " << what << ", full range " << full;
                        }
                    }
        // RGBA to YUV 4:2:0: values in and out of range, on and beside the rounding's halfway
        // points, NaN, infinities and -0.
        std::vector<float> rows[2];
        for (auto& r : rows) {
            r.resize(width * 4);
            for (float& v : r) {
                switch (random() % 8) {
                case 0:
                    v = (float(random() % 256) - 15.5f) / 219.f;
                    break;
                case 1:
                    v = std::numeric_limits<float>::quiet_NaN();
                    break;
                case 2:
                    v = random() % 2 ? std::numeric_limits<float>::infinity() : -0.f;
                    break;
                default:
                    v = std::uniform_real_distribution<float>(-0.2f, 1.2f)(random);
                }
            }
        }
        for (bool full : {false, true}) {
            const RgbToYuv k = RgbToYuvFor(0.2126, 0.0722, full);
            const size_t chroma = (width + 1) / 2;
            std::vector<uint8_t> slow(2 * width + 2 * chroma), fast(slow.size());
            for (auto [out, level] : {std::pair{&slow, off}, std::pair{&fast, best}})
                RgbaRowsToYuv420(rows[0].data(), rows[1].data(), width, k, out->data(), out->data() + width,
                                 out->data() + 2 * width, out->data() + 2 * width + chroma, level);
            EXPECT_EQ(slow, fast) << "full range " << full;
        }
    }
}

// The processor's half-float conversion gives the one-pixel form's bits: every half to a float,
// and floats around every half's rounding boundary back.
TEST(ReframeColourRows, HalfFloatFormsGiveTheOnePixelFormsBits) {
    std::vector<uint16_t> halves(65536 + 5);
    for (size_t i = 0; i < halves.size(); ++i) halves[i] = uint16_t(i);
    std::vector<float> floats[2];
    for (int level = 0; level < 2; ++level) {
        floats[level].resize(halves.size());
        HalvesToFloats(halves.data(), halves.size(), floats[level].data(),
                       level ? cpu::vectorLevel() : cpu::VectorLevel::Off);
    }
    // NaN's payload aside (the processor quietens a signalling one; FromFloat reads NaN as 0).
    size_t wrong = 0;
    for (size_t i = 0; i < halves.size(); ++i)
        wrong += std::isnan(floats[0][i]) ? !std::isnan(floats[1][i])
                                          : std::memcmp(&floats[0][i], &floats[1][i], sizeof(float)) != 0;
    EXPECT_EQ(wrong, 0u);
    std::vector<float> near;
    for (size_t h = 0; h < 0x7c00; h += 7) {
        const float v = metal::halfBitsToFloat(uint16_t(h)), next = metal::halfBitsToFloat(uint16_t(h + 1));
        near.insert(near.end(), {v, (v + next) / 2, std::nextafter((v + next) / 2, 0.f), -v});
    }
    std::vector<uint16_t> back[2];
    for (int level = 0; level < 2; ++level) {
        back[level].resize(near.size());
        FloatsToHalves(near.data(), near.size(), back[level].data(),
                       level ? cpu::vectorLevel() : cpu::VectorLevel::Off);
    }
    EXPECT_EQ(back[0], back[1]);
}

}  // namespace
