// The built plug-in as the editor loads it: dlopen of the bundle's binary, only the entry
// exported, selectors answered through it. This program links none of the importer's code itself
// (the plug-in carries the metadata schemas, which a process may register only once).
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "ClipWriter.h"
#include "DialogScript.h"
#include "ImporterHost.h"
#include "appkit/AppKit.h"
#include "scratch_dir.h"

namespace {
const std::string kPlugin = std::string(PANO_BUILD_DIR) + "/PanoramaImporter.bundle/Contents/MacOS/PanoramaImporter";
}  // namespace

TEST(Bundle, ExportsOnlyTheEntryAndAnswersThroughDlopen) {
    const std::string& plugin = kPlugin;
    ImporterHost host;
    ASSERT_TRUE(host.load(plugin)) << host.error();
    void* lib = dlopen(plugin.c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(lib, nullptr);
    EXPECT_EQ(dlsym(lib, "_Z16initPrefsSettingP17LocalPrefsSetting"), nullptr);
    EXPECT_EQ(dlsym(lib, "lookupVideoMode"), nullptr);
    dlclose(lib);
    imIndFormatRec rec{};
    EXPECT_EQ(host.getIndFormat(0, &rec), 0);
    EXPECT_STREQ(rec.FormatShortName, "Panorama File");
    EXPECT_EQ(host.call(36, nullptr, nullptr), 101);
}

TEST(Bundle, ImportsAClipWithItsDialogAndAudio) {
    namespace fs = std::filesystem;
    const scratch::ScratchDir scratch("pano_bundle");
    const fs::path dir = scratch.path();
    makeclip::ClipOptions o;
    o.lensWidth = 64;
    o.frameCount = 10;
    o.threads = 2;
    const std::string clip = (dir / "clip.mp4").string();
    ASSERT_TRUE(makeclip::writeClip(clip, o));

    ImporterHost host;
    ASSERT_TRUE(host.load(kPlugin)) << host.error();
    DialogAnswers answers;
    answers.stitching = "protector";
    DialogReport report;
    installDialogScript(answers, &report);

    ImporterHost::File f;
    f.path = std::u16string(clip.begin(), clip.end());
    host.getInfo(f);
    ASSERT_EQ(host.open(f), 0);
    ClipInfo info;
    host.getInfo(f, &info);
    EXPECT_EQ(info.width, 128);
    EXPECT_EQ(info.height, 64);
    EXPECT_EQ(info.frames, 10);
    EXPECT_TRUE(info.hasAudio);
    // The plug-in's dialog runs in the AppKit model this program shares with it, titled from the
    // bundle's own string table.
    EXPECT_EQ(host.getPrefs(f), 0);
    EXPECT_EQ(report.dialogsShown, 1);
    EXPECT_EQ(report.title, "Source File Settings");
    EXPECT_TRUE(report.warnings.empty());
    ASSERT_EQ(f.prefs.size(), 3144u);
    int32_t shotStitchType;
    std::memcpy(&shotStitchType, f.prefs.data() + 2048, 4);
    EXPECT_EQ(shotStitchType, 1);
    std::vector<float> l(1000), r(1000);
    float* buffers[2] = {l.data(), r.data()};
    EXPECT_EQ(host.importAudio(f, 0, 1000, buffers), 0);
    EXPECT_EQ(host.quiet(f), 0);
    EXPECT_EQ(host.close(f), 0);
    EXPECT_EQ(host.liveHandles(), 0);
    EXPECT_EQ(host.suitesHeld(), 0);
    removeDialogScript();
}
