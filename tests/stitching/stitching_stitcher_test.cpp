// Tests of the Stitcher: set-up with and without mask files, its assertion paths, the blends,
// the compensation factors before any compensation, and the shared library's exports.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>

#include "SeamStitcher.h"
#include "config/StitcherSharedContext.h"
#include "scratch_dir.h"
#include "stitch_test_support.h"

using namespace stitch_test;

namespace {

// Fixture for every stitcher test: each case gets its own GPU objects and a scratch folder called
// "stitcher", which holds the mask files the case writes.
class StitcherTest : public ::testing::Test {
protected:
    void SetUp() override { UseBuiltFramework(); }

    // The setup struct takes height before width, so Info(512, 19) builds a strip 512 wide and 19
    // high; the mask paths stay null unless given.
    _StitcherSetupInfo Info(int32_t w, int32_t h, const NSString* m0 = nullptr, const NSString* m1 = nullptr) {
        return _StitcherSetupInfo{gpu.device.get(), gpu.queue.get(), MTL::PixelFormatBGRA8Unorm, m0, m1, h, w};
    }
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // on disk before its path is returned.
    std::string TempFile(const std::string& name, const std::vector<uint8_t>& bytes) {
        const std::string path = (dir_ / name).string();
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return path;
    }
    Gpu gpu;
    scratch::ScratchDir dir_{"stitcher"};
};

// Reads a buffer as 4-byte floats; a 512-wide stitcher's 2048-byte stick buffer gives 512 values,
// one per column.
std::vector<float> StickValues(const MTL::BufferPtr& b) {
    const float* f = static_cast<const float*>(b->contents());
    return std::vector<float>(f, f + b->length() / 4);
}

}  // namespace

// With no mask paths, both masks read 255 at every pixel and every stick value is zero.
TEST_F(StitcherTest, SetUpWithoutMasksMakesThemValidEverywhere) {
    auto info = Info(512, 19);
    auto s = Stitcher::initWithStitcherInfo(&info);
    ASSERT_TRUE(s);
    s->context()->CommitWait();  // the stick information is encoded at set-up
    // Masks hold one byte per pixel, unlike the four-byte strips.
    for (uint8_t m : ReadBytes(s->maskLeft())) ASSERT_EQ(m, 255);
    for (uint8_t m : ReadBytes(s->maskRight())) ASSERT_EQ(m, 255);
    EXPECT_EQ(s->stickInfoLeft()->length(), 512u * 4);
    for (float v : StickValues(s->stickInfoLeft())) ASSERT_EQ(v, 0.f);
    // Only one path: the masks stay all valid.
    NSString only("/nonexistent/mask.bin");
    auto one = Info(512, 19, &only, nullptr);
    auto s1 = Stitcher::initWithStitcherInfo(&one);
    for (uint8_t m : ReadBytes(s1->maskRight())) ASSERT_EQ(m, 255);
}

// Lens 00's mask is all white; lens 01's has its first three channels zeroed on columns 100 to 139
// of every row.
TEST_F(StitcherTest, SetUpWithMaskFilesUsesTheirGreyValues) {
    const uint32_t w = 512, h = 19;
    std::vector<uint8_t> m0(w * h * 4, 255), m1(w * h * 4, 255);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 100; x < 140; ++x) std::fill_n(&m1[(y * w + x) * 4], 3, 0);  // a stick in lens 01
    NSString p0(TempFile("mask00.bin", m0)), p1(TempFile("mask01.bin", m1));
    auto info = Info(w, h, &p0, &p1);
    auto s = Stitcher::initWithStitcherInfo(&info);
    s->context()->CommitWait();
    const auto r = ReadBytes(s->maskRight());
    // Row 5, column 120 lies inside the zeroed block and comes back 0; column 50 lies outside it
    // and stays 255.
    EXPECT_EQ(r[5 * w + 120], 0);
    EXPECT_EQ(r[5 * w + 50], 255);
    const auto stick = StickValues(s->stickInfoRight());
    // That column's stick value is 1 in the right buffer; lens 00 has no dark pixels, so the left
    // buffer stays all zero.
    EXPECT_FLOAT_EQ(stick[120], 1.f);
    EXPECT_FLOAT_EQ(stick[50], 0.f);
    for (float v : StickValues(s->stickInfoLeft())) ASSERT_EQ(v, 0.f);
}

// One readable mask is not enough: when the second path cannot be read, both masks fall back to
// all 255. That includes the readable black one.
TEST_F(StitcherTest, UnreadableMaskFileFallsBackToValidMasks) {
    std::vector<uint8_t> m(512 * 19 * 4, 0);
    NSString good(TempFile("black00.bin", m)), missing("/nonexistent/mask01.bin");
    auto info = Info(512, 19, &good, &missing);
    auto s = Stitcher::initWithStitcherInfo(&info);
    ASSERT_TRUE(s);
    for (uint8_t v : ReadBytes(s->maskLeft())) ASSERT_EQ(v, 255);
    for (uint8_t v : ReadBytes(s->maskRight())) ASSERT_EQ(v, 255);
}

TEST_F(StitcherTest, IdenticalStripsComeBackUnchanged) {
    auto info = Info(512, 19);
    auto s = Stitcher::initWithStitcherInfo(&info);
    const auto px = StripBytes(512, 19, [](double x, double y) { return Picture(x * 1.6, y * 1.6); });
    auto a = MakeTexture(gpu.device, MTL::PixelFormatBGRA8Unorm, 512, 19, px.data());
    auto b = MakeTexture(gpu.device, MTL::PixelFormatBGRA8Unorm, 512, 19, px.data());
    // Runs modes 0 to 3 in turn: dynamic, novel, simple and equal-weights.
    for (int mode = 0; mode < 4; ++mode) {
        MTL::TexturePtr out = mode == 0   ? s->dynamicStitchSeams(a, b)
                              : mode == 1 ? s->novelStitchSeams(a, b, true)
                              : mode == 2 ? s->simpleStitchSeams(a, b)
                                          : s->equalWeightsStitchSeams(a, b);
        const auto got = ReadBytes(out);
        double maxdiff = 0;
        for (size_t i = 0; i < px.size(); ++i) maxdiff = std::max(maxdiff, std::fabs(double(got[i]) - px[i]));
        // The dynamic and novel stitches may differ by up to 2 per byte on equal inputs; the
        // simple and equal-weights blends must return the bytes exactly.
        EXPECT_LE(maxdiff, mode < 2 ? 2.0 : 0.0) << "mode " << mode;
    }
    EXPECT_EQ(ReadBytes(a), px);  // the client's strips are left alone
}

TEST_F(StitcherTest, SharpEdgeKeepsItsContrast) {
    // Both lenses see a sharp vertical edge at the same place.
    const uint32_t w = 3840, h = 145;
    auto info = Info(w, h);
    auto s = Stitcher::initWithStitcherInfo(&info);
    // Bars 160 columns wide alternate 30 and 220. Column 1598 gives 1598/160 = 9 (odd, 220) and
    // column 1601 gives 10 (even, 30), so the edge falls at column 1600.
    const auto px = StripBytes(w, h, [](double x, double) { return (int(x) / 160) % 2 ? 220.0 : 30.0; });
    auto a = MakeTexture(gpu.device, MTL::PixelFormatBGRA8Unorm, w, h, px.data());
    auto b = MakeTexture(gpu.device, MTL::PixelFormatBGRA8Unorm, w, h, px.data());
    const auto got = ReadBytes(s->dynamicStitchSeams(a, b));
    // Checks the top, middle and last of the 145 rows, so the edge must stay sharp along the whole
    // seam.
    for (uint32_t y : {0u, 70u, 144u}) {
        const size_t left = (y * w + 1598) * 4, right = (y * w + 1601) * 4;
        EXPECT_GE(got[left], 218) << y;  // column 1598 lies in a bright bar, 1601 in a dark one
        EXPECT_LE(got[right], 32) << y;
    }
}

TEST_F(StitcherTest, BlendFollowsTheSeamProfile) {
    // Lens 00 dark, lens 01 bright: the top row is lens 00's, the bottom row lens 01's.
    const uint32_t w = 512, h = 19;
    auto info = Info(w, h);
    auto s = Stitcher::initWithStitcherInfo(&info);
    const auto dark = StripBytes(w, h, [](double, double) { return 40.0; });
    const auto bright = StripBytes(w, h, [](double, double) { return 200.0; });
    auto a = MakeTexture(gpu.device, MTL::PixelFormatBGRA8Unorm, w, h, dark.data());
    auto b = MakeTexture(gpu.device, MTL::PixelFormatBGRA8Unorm, w, h, bright.data());
    const auto got = ReadBytes(s->simpleStitchSeams(a, b));
    // Lens 01's weight at row y works out to (y + 0.5) / 19. Row 0 gives 40 + 160·0.5/19 ≈ 44.2,
    // row 18 gives 200 − 4.2 ≈ 195.8, and row 9 gives weight 0.5, so 40 + 80 = 120.
    EXPECT_NEAR(got[(0 * w + 7) * 4], 40 + 160 * 0.5 / 19, 1.0);
    EXPECT_NEAR(got[(18 * w + 7) * 4], 200 - 160 * 0.5 / 19, 1.0);
    EXPECT_NEAR(got[(9 * w + 7) * 4], 120, 1.0);
}

TEST_F(StitcherTest, SuccessiveStitchesReturnTheSameTexture) {
    auto info = Info(512, 19);
    auto s = Stitcher::initWithStitcherInfo(&info);
    const auto p1 = StripBytes(512, 19, [](double, double) { return 50.0; });
    const auto p2 = StripBytes(512, 19, [](double, double) { return 150.0; });
    auto a = MakeTexture(gpu.device, MTL::PixelFormatBGRA8Unorm, 512, 19, p1.data());
    auto b = MakeTexture(gpu.device, MTL::PixelFormatBGRA8Unorm, 512, 19, p2.data());
    auto first = s->dynamicStitchSeams(a, a);
    EXPECT_EQ(ReadBytes(first)[0], 50);
    auto second = s->dynamicStitchSeams(b, b);
    // The second stitch hands back the very same texture and overwrites it, so a caller must copy
    // a result before the next stitch.
    EXPECT_EQ(first, second);
    EXPECT_EQ(ReadBytes(first)[0], 150);
}

TEST_F(StitcherTest, FactorsBeforeAnyCompensation) {
    struct Case {
        int32_t w, h;
        int ext, edge_ext;
    } cases[] = {{7680, 291, 877, 147}, {3840, 145, 439, 74}, {512, 100, 0, 0}};  // a tall strip: no negative heights
    for (const Case& c : cases) {
        auto info = Info(c.w, c.h);
        auto s = Stitcher::initWithStitcherInfo(&info);
        const auto d = s->getCpstFactorsResult();
        // Before any compensation the result holds exactly two entries, and both are ints.
        ASSERT_EQ(d.size(), 2u);
        EXPECT_EQ(std::get<int>(d.at("ext_alpha_h")), c.ext) << c.w;
        EXPECT_EQ(std::get<int>(d.at("edge_ext_alpha_h")), c.edge_ext) << c.w;
    }
}

TEST_F(StitcherTest, SharedLibraryExportsOnlyItsInterface) {
    const std::string path = std::string(SEAMWRIGHT_FRAMEWORK_DIR) + "/Seamwright";
    // RTLD_NOW resolves every symbol at load, so an unresolved dependency fails here and dlerror
    // names it.
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(h, nullptr) << dlerror();
    auto* number = static_cast<const double*>(dlsym(h, "SeamwrightVersionNumber"));
    ASSERT_NE(number, nullptr);
    EXPECT_EQ(*number, 1.0);
    auto* text = static_cast<const char*>(dlsym(h, "SeamwrightVersionString"));
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "@(#)PROGRAM:Seamwright  PROJECT:Seamwright-1\n");
    // The set-up entry point must be exported under its mangled name, while the two
    // stitching_modules functions must not be visible.
    EXPECT_NE(dlsym(h, "_ZN8Stitcher20initWithStitcherInfoEPK18_StitcherSetupInfo"), nullptr);
    EXPECT_EQ(dlsym(h, "_ZN17stitching_modules16AssertionFailureEPKcS1_iS1_"), nullptr);
    EXPECT_EQ(
        dlsym(h, "_ZN17stitching_modules24DensificationCPUERKNS_11PisSettingsERKNS_8PisLevelERKNS_11DensePlanesE"),
        nullptr);
    dlclose(h);
}

using StitcherDeathTest = StitcherTest;

TEST_F(StitcherDeathTest, SetUpAssertions) {
    // The threadsafe style re-runs the test binary up to the death statement instead of forking
    // the process in its current state.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const scratch::TmpdirInside children(dir_.path());
    auto negative = Info(512, -19);
    // Each pattern pins the source file, the assertion's location and its condition text, so the
    // expected check must be the one that fires.
    EXPECT_DEATH(Stitcher::initWithStitcherInfo(&negative), "SeamStitcher.*:288.*seam_h > 0");
    auto narrow = Info(20, 145);
    EXPECT_DEATH(Stitcher::initWithStitcherInfo(&narrow), "PISFlow.*:131.*_patch_size");
    auto grey = Info(512, 19);
    grey.mtl_pixel_format = MTL::PixelFormatR8Unorm;
    EXPECT_DEATH(Stitcher::initWithStitcherInfo(&grey), "SeamStitcher.*:289.*four-channel");
    auto zero = Info(0, 19);
    // A zero width fails at the same set-up check as the negative height.
    EXPECT_DEATH(Stitcher::initWithStitcherInfo(&zero), "SeamStitcher.*:288");
    auto no_queue = Info(512, 19);
    no_queue.mtl_cmd_queue = nullptr;
    // With a null queue, set-up dies inside the shared context before any stitcher check runs.
    EXPECT_DEATH(Stitcher::initWithStitcherInfo(&no_queue), "StitcherSharedContext.*:35");
    NSString png("/nonexistent/mask00.png"), bin("/nonexistent/mask01.bin");
    auto wrong_suffix = Info(512, 19, &png, &bin);
    // A mask path not ending in the expected suffix dies before either file is read.
    EXPECT_DEATH(Stitcher::initWithStitcherInfo(&wrong_suffix), "SeamStitcher.*:298.*hasSuffix");
    // Both files are one byte short of width × height × 4, so the length assertion fires instead
    // of the unreadable-file fallback.
    std::vector<uint8_t> short_file(512 * 19 * 4 - 1, 255);
    NSString s0(TempFile("short00.bin", short_file)), s1(TempFile("short01.bin", short_file));
    auto short_masks = Info(512, 19, &s0, &s1);
    EXPECT_DEATH(Stitcher::initWithStitcherInfo(&short_masks),
                 "SeamStitcher.*:70.*data.length == width \\* height \\* 4");
}

TEST_F(StitcherDeathTest, StitchAssertions) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const scratch::TmpdirInside children(dir_.path());
    auto info = Info(512, 19);
    auto s = Stitcher::initWithStitcherInfo(&info);
    auto ok = MakeTexture(gpu.device, MTL::PixelFormatBGRA8Unorm, 512, 19);
    auto narrow = MakeTexture(gpu.device, MTL::PixelFormatBGRA8Unorm, 511, 19);
    auto short_strip = MakeTexture(gpu.device, MTL::PixelFormatBGRA8Unorm, 512, 18);
    auto rgba = MakeTexture(gpu.device, MTL::PixelFormatRGBA8Unorm, 512, 19);
    // The dynamic and novel stitches reject a width mismatch and a pixel format other than BGRA8.
    EXPECT_DEATH(s->dynamicStitchSeams(ok, narrow), "SeamStitcher.*:388");
    EXPECT_DEATH(s->novelStitchSeams(rgba, ok), "SeamStitcher.*:391.*pixelFormat");
    // The simple and equal-weights stitches check both dimensions of both strips.
    EXPECT_DEATH(s->simpleStitchSeams(narrow, ok), "SeamStitcher.*:529");
    EXPECT_DEATH(s->simpleStitchSeams(ok, short_strip), "SeamStitcher.*:529");
    // The equal-weights stitch checks size and pixel format at separate assertions.
    EXPECT_DEATH(s->equalWeightsStitchSeams(ok, narrow), "SeamStitcher.*:510");
    EXPECT_DEATH(s->equalWeightsStitchSeams(ok, rgba), "SeamStitcher.*:513");
}
