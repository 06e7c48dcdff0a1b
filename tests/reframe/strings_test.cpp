// Interface texts when the effect's bundle cannot be found: every lookup fails, and parameter
// set-up still labels every parameter with its default text.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "EffectHost.hpp"
#include "SDK_ProcAmp.hpp"
#include "SDK_ProcAmp_Strings.hpp"

namespace {
const int kHomeSet = setenv("HOME", PANO_BUILD_DIR "/tests", 1);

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
