// Interface texts when the effect's bundle cannot be found: every lookup fails, and parameter
// set-up still labels every parameter with its default text.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "EffectHost.h"
#include "Pano_Cylinder.h"
#include "Pano_Sphere.h"
#include "SDK_ProcAmp.h"
#include "SDK_ProcAmp_Strings.h"
#include "scratch_dir.h"

namespace {
// HOME, where the effect makes its log folder, is this process's own: the file is made empty at
// each start, and other test processes start at the same time.
const scratch::ScratchDir kHome("reframe_home");
const int kHomeSet = setenv("HOME", kHome.path().c_str(), 1);

TEST(ReframeStringsWithoutBundle, LookupFailsAndLabelsFallBackToDefaults) {
    EXPECT_EQ(GetStringInterPtr("Str_Resolution", StrID_Resolution), nullptr);
    EffectHost host(&EffectMain, nullptr);
    ASSERT_EQ(host.Setup(), PF_Err_NONE);
    EXPECT_STREQ(host.param(REFRAME_RESOLUTION).name, "Resolution");
    EXPECT_STREQ(host.param(REFRAME_EYEZ).name, "Correction Angle");
    EXPECT_STREQ(host.param(REFRAME_SOURCE_GROUP).name, "Source File Operation");
    ASSERT_NE(host.param(REFRAME_PROJECTION).u.pd.namesptr, nullptr);
    EXPECT_STREQ(host.param(REFRAME_PROJECTION).u.pd.namesptr, "Crystal Ball|Asteroid|Wide|Ultra Wide|Dewarping");
}

// Without the bundle there is no shader library: the renderers are made without pipeline states
// and a frame holds only the clear colour.
TEST(ReframeStringsWithoutBundle, RenderersWithoutShaderLibraryOnlyClear) {
    MTL::DevicePtr device = MTLCreateSystemDefaultDevice();
    MTL::CommandQueuePtr queue = device->newCommandQueue();
    auto sphere = PanoSphere::initWithDevice(device, queue);
    auto cylinder = PanoCylinder::initWithDevice(device, queue);
    ASSERT_NE(sphere, nullptr);
    ASSERT_NE(cylinder, nullptr);
    EXPECT_EQ(sphere->pipelineStateF32(), nullptr);
    EXPECT_EQ(cylinder->pipelineStateF16(), nullptr);
    sphere->setupVertex();
    cylinder->setupVertex();
    MTL::TextureDescriptor d = MTL::TextureDescriptor::texture2DDescriptor(MTL::PixelFormatRGBA32Float, 4, 4, false);
    d.setUsage(MTL::TextureUsageShaderRead | MTL::TextureUsageRenderTarget);
    MTL::TexturePtr in = device->newTextureWithDescriptor(d);
    MTL::TexturePtr out = device->newTextureWithDescriptor(d);
    const float white[4] = {1, 1, 1, 1};
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) out->replaceRegion(MTL::Region::Make2D(x, y, 1, 1), 0, white, 16);
    sphere->updateViewportRect({0, 0, 4, 4});
    sphere->updateFov(60);
    sphere->renderInTexture(in, out, false);
    float px[4];
    out->getBytes(px, 16, MTL::Region::Make2D(2, 2, 1, 1), 0);
    EXPECT_EQ(px[0], 0.f);
    EXPECT_EQ(px[3], 1.f);
    cylinder->updateViewportRect({0, 0, 4, 4});
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) out->replaceRegion(MTL::Region::Make2D(x, y, 1, 1), 0, white, 16);
    cylinder->renderInTexture(in, out, false);
    out->getBytes(px, 16, MTL::Region::Make2D(1, 1, 1, 1), 0);
    EXPECT_EQ(px[0], 0.f);
}

TEST(ReframeStrings, BoundedCopyKeepsWholeCharacters) {
    char buf[8];
    CopyBoundedText(buf, sizeof(buf), "abcdefghij");
    EXPECT_STREQ(buf, "abcdefg");
    // "ab" then three 3-byte characters: only the first fits in 7 bytes after "ab" (2 + 3 = 5; 8 > 7).
    CopyBoundedText(buf, sizeof(buf), "ab\xe4\xb8\xad\xe6\x96\x87\xe5\xad\x97");
    EXPECT_STREQ(buf, "ab\xe4\xb8\xad");
    CopyBoundedText(buf, sizeof(buf), nullptr);
    EXPECT_STREQ(buf, "");
    EXPECT_STREQ(GetStringPtr(-1), "");
    EXPECT_STREQ(GetStringPtr(kStringCount), "");
    EXPECT_EQ(GetStringInterPtr("Str_Resolution", kStringCount), nullptr);
}

TEST(ReframeStrings, DefaultTable) {
    for (int i = 0; i < kStringCount; ++i) EXPECT_EQ(g_strs[i].id, i);
    const std::string choices = g_strs[StrID_Resolution_Choices].text;
    EXPECT_EQ(choices.size(), 239u);
    EXPECT_EQ(choices.substr(choices.size() - 22), "Custom                ");
    EXPECT_STREQ(g_strs[StrID_Name].text, "Vopa Reframe");
}
}  // namespace
