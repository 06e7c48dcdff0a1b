// Importer UI texts: the default table, bounds of the row ids, and the localized look-up through
// the bundle "com.orbilux.importer" with the row's text as the fallback.
#include "importer/UIStrings.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <unordered_map>

#include "scratch_dir.h"

namespace fs = std::filesystem;

namespace {

// The dialogs' keys and their default rows.
const std::pair<const char*, int> kDialogKeys[] = {
    {"Str_PrefsSetting", 0},
    {"Str_PrefsSetting_Cancel", 1},
    {"Str_PrefsSetting_OK", 2},
    {"Str_ShotStitch", 3},
    {"Str_ShotStitch_Normal", 4},
    {"Str_ShotStitch_ProtectiveLens", 5},
    {"Str_StitchOptimize", 8},
    {"Str_StitchOptimize_OpticalFlow", 9},
    {"Str_StitchOptimize_ChromaticAberrationCorrect", 11},
    {"Str_Stabilize", 12},
    {"Str_Stabilize_Stabilize", 13},
    {"Str_Stabilize_DirectionLock", 14},
    {"Str_Projection_Choices", 15},
    {"Str_Projection_Choices_Wide", 16},
    {"Str_Projection_Choices_Ultra_Wide", 17},
    {"Str_Projection_Choices_Dewarping", 18},
};

}  // namespace

// Runs first in a process of its own (CTest runs every test alone): nothing has made or loaded
// the importer bundle yet.
TEST(UIStrings, WithoutTheBundleTheLookUpGivesNull) {
    ASSERT_EQ(NSBundle::bundleWithIdentifier("com.orbilux.importer"), nullptr);
    EXPECT_EQ(GetStringInterPtr("Str_PrefsSetting", 0), nullptr);
}

TEST(UIStrings, DefaultTable) {
    for (int row = 0; row < kUTF8StrCount; ++row) EXPECT_EQ(utf8Strs[row].id, row);
    EXPECT_STREQ(GetStringPtr(0), "Source File Settings");
    EXPECT_STREQ(GetStringPtr(6), "Invisible Waterproof Case (Above Water)");
    EXPECT_STREQ(GetStringPtr(18), "Dewarping");
    EXPECT_EQ(GetStringPtr(0), utf8Strs[0].text);  // in place
    EXPECT_EQ(GetNSStringPtr(12).str(), "Stabilization");
}

TEST(UIStrings, RowIdsOutsideTheTableGiveNothing) {
    for (int id : {-1, kUTF8StrCount, 1000, -2147483647 - 1}) {
        EXPECT_EQ(GetStringPtr(id), nullptr) << id;
        EXPECT_TRUE(GetNSStringPtr(id).isNil()) << id;
        EXPECT_EQ(GetStringInterPtr("Str_PrefsSetting", id), nullptr) << id;
    }
}

TEST(UIStrings, LocalizedTextOrTheRowDefault) {
    const scratch::ScratchDir scratch("uistrings");
    const fs::path bundle = scratch / "PanoramaImporter.bundle";
    fs::create_directories(bundle / "Contents" / "Resources");
    std::ofstream(bundle / "Contents" / "Info.plist")
        << "<plist><dict><key>CFBundleIdentifier</key><string>com.orbilux.importer</string></dict></plist>\n";
    std::ofstream(bundle / "Contents" / "Resources" / "Localizable.strings")
        << "\"Str_PrefsSetting\" = \"Quelldatei-Einstellungen\";\n\"Str_ShotStitch\" = \"拼接\";\n";
    ASSERT_NE(NSBundle::bundleWithPath(bundle.string()), nullptr);

    const char* title = GetStringInterPtr("Str_PrefsSetting", 0);
    ASSERT_NE(title, nullptr);
    EXPECT_STREQ(title, "Quelldatei-Einstellungen");
    EXPECT_STREQ(GetStringInterPtr("Str_ShotStitch", 3), "拼接");
    EXPECT_STREQ(GetStringInterPtr("Str_PrefsSetting_OK", 2), "OK");  // not translated
    EXPECT_STREQ(GetStringInterPtr("Str_Projection_Choices_Wide", 16), "Wide");
    // The same text comes back at the same place, and stays there.
    EXPECT_EQ(GetStringInterPtr("Str_PrefsSetting", 0), title);
    EXPECT_STREQ(title, "Quelldatei-Einstellungen");
}

TEST(UIStrings, ShippedTableMatchesTheDefaults) {
    std::unordered_map<std::string, std::string> table;
    ASSERT_TRUE(NSReadStringsFile(IMPORTER_BUNDLE_DIR "/Contents/Resources/Localizable.strings", table));
    EXPECT_EQ(table.size(), std::size(kDialogKeys));
    for (auto [key, row] : kDialogKeys) EXPECT_EQ(table[key], utf8Strs[row].text) << key;
}
