// The reframe effect's entry: parameter set-up, global and sequence data, preset and UI reactions,
// overlay geometry and drawing calls, hit zones and drags. Driven through the host stand-in the
// way an editor drives it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "EffectHost.h"
#include "SDK_ProcAmp.h"
#include "SDK_ProcAmp_Strings.h"
#include "foundation/Foundation.h"
#include "scratch_dir.h"

namespace {

// HOME, where the effect makes its log folder, is this process's own: the file is made empty at
// each start, and other test processes start at the same time.
const scratch::ScratchDir kHome("reframe_home");
// Runs during static initialisation, after kHome above has been built, so every EffectHost in this
// process finds HOME at the scratch directory before any command reaches the effect; the int
// exists only so the call can stand at namespace scope.
const int kHomeSet = setenv("HOME", kHome.path().c_str(), 1);

// Converts a value to 16.16 fixed point, rounding half away from zero because the cast truncates
// toward zero: Fx(12.5) is 819200, and Fx(-0.3) is -19660.8 - 0.5 = -19661.3, which truncates to
// -19661. It is constexpr so the test tables can use it.
constexpr PF_Fixed Fx(double v) { return static_cast<PF_Fixed>(v * 65536.0 + (v < 0 ? -0.5 : 0.5)); }
// Reads a 16.16 value back as degrees or a plain number; a double holds every 32-bit value
// exactly, so the only error is the rounding Fx made.
double Deg(PF_Fixed v) { return v / 65536.0; }

// Fixture whose SetUp has already driven the effect through host.Setup(), so parameters and a
// sequence record exist when each test body starts.
class ReframeEffect : public ::testing::Test {
protected:
    // Runs once for the suite: if the bundle cannot be found in the build directory, every test in
    // the suite fails here rather than inside the effect.
    static void SetUpTestSuite() {
        ASSERT_NE(NSBundle::bundleWithPath(NSString(PANO_BUILD_DIR "/ZorvReframe.bundle")), nullptr);
    }
    void SetUp() override { ASSERT_EQ(host.Setup(), PF_Err_NONE); }
    // Looked up again on each call because sequence set-up disposes of the old record and makes a
    // new one, so a pointer kept across commands could outlive its handle.
    SequenceSizeData* seq() { return host.handleData<SequenceSizeData>(host.sequenceData()); }
    // A reference into the host's own parameter array: a write here is what the effect reads at
    // its next command, which is how tests set values without a user-change event.
    PF_ParamDef& p(int id) { return host.param(id); }

    EffectHost host{&EffectMain, nullptr};
};

// ---- set-up ---------------------------------------------------------------------------------

TEST_F(ReframeEffect, ParametersFollowTheTable) {
    // Checked first, so the loop below never asks the host for an id past the ones it registered.
    ASSERT_EQ(host.paramCount(), REFRAME_NUM_PARAMS);
    // One expected parameter as registered at set-up; flags and UI flags are compared as raw
    // values.
    struct Row {
        int id;
        PF_ParamType type;
        const char* name;
        A_long flags, uiFlags;
    };
    const Row rows[] = {
        {1, PF_Param_POPUP, "Resolution", 0x40, 0},
        {2, PF_Param_POINT, "Custom", 0, 0},
        {3, PF_Param_GROUP_START, "Camera Operation", 0, 0},
        {4, PF_Param_POPUP, "Preset Perspective", 0x44, 0x4},
        {5, PF_Param_ANGLE, "Pan Angle", 0, 0},
        {6, PF_Param_ANGLE, "Tilt Angle", 0, 0},
        {7, PF_Param_ANGLE, "Roll Angle", 0, 0},
        {8, PF_Param_FIX_SLIDER, "FOV", 0x40, 0},
        {9, PF_Param_FIX_SLIDER, "Correction Angle", 0x40, 0},
        {10, PF_Param_GROUP_END, "", 0, 0},
        {11, PF_Param_GROUP_START, "Source File Operation", 0x20, 0x20},
        {12, PF_Param_ANGLE, "Pan Angle", 0, 0x20},
        {13, PF_Param_ANGLE, "Tilt Angle", 0, 0x20},
        {14, PF_Param_ANGLE, "Roll Angle", 0, 0x20},
        {15, PF_Param_GROUP_END, "", 0, 0},
    };
    // SCOPED_TRACE tags each failure with the row's id, since several rows share a name, such as
    // the two sets of Pan, Tilt and Roll.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.id);
        EXPECT_EQ(p(r.id).id, r.id);
        EXPECT_EQ(p(r.id).param_type, r.type);
        EXPECT_STREQ(p(r.id).name, r.name);
        EXPECT_EQ(p(r.id).flags, r.flags);
        // Parameter 2 may have been hidden by the UI update after set-up; compare the rest.
        EXPECT_EQ(p(r.id).ui_flags & ~PF_PUI_INVISIBLE, r.uiFlags);
    }
    // The resolution popup has twelve choices and starts at the twelfth; its names are checked
    // only by the length of the joined string.
    EXPECT_EQ(p(1).u.pd.value, 12);
    EXPECT_EQ(p(1).u.pd.dephault, 12);
    EXPECT_EQ(p(1).u.pd.num_choices, 12);
    EXPECT_EQ(std::string(p(1).u.pd.namesptr).size(), 239u);
    // Popup values count from 1, so the default 3 picks "Wide" from the list checked below.
    EXPECT_EQ(p(4).u.pd.value, 3);
    EXPECT_EQ(p(4).u.pd.num_choices, 5);
    EXPECT_STREQ(p(4).u.pd.namesptr, "Crystal Ball|Asteroid|Wide|Ultra Wide|Dewarping");
    // 0x003C028F is 60.01 in 16.16 (60 × 65536 = 0x3C0000, plus 655 for the 0.01), and the range
    // is 1 to 178 (0xB20000 = 178 × 65536), the same limits the FOV drags stop at.
    EXPECT_EQ(p(8).u.fd.value, 0x003C028F);
    EXPECT_EQ(p(8).u.fd.dephault, 0x003C028F);
    EXPECT_EQ(p(8).u.fd.valid_min, 0x00010000);
    EXPECT_EQ(p(8).u.fd.valid_max, 0x00B20000);
    EXPECT_EQ(p(8).u.fd.slider_max, 0x00B20000);
    EXPECT_EQ(p(8).u.fd.precision, 1);
    // 0x99DB is 39387, which is 0.601 × 65536 rounded. The reaction table shows that a change to
    // this slider while it holds exactly this default loads the preset's 0.6 in its place.
    EXPECT_EQ(p(9).u.fd.value, 0x000099DB);
    EXPECT_EQ(p(9).u.fd.valid_min, 0);
    EXPECT_EQ(p(9).u.fd.precision, 2);
    // The declared maximum holds the Crystal Ball preset's 1.8 (0x1CCCD).
    EXPECT_EQ(p(9).u.fd.valid_max, 0x0001CCCD);
    EXPECT_EQ(p(9).u.fd.slider_max, 0x0001CCCD);
    EXPECT_EQ(host.out.num_params, 0);  // the last command was sequence set-up
}

TEST_F(ReframeEffect, GlobalSetupFlagsPixelFormatAndSuites) {
    // A host of its own that skips the fixture's set-up, so its output flags and suite counts
    // reflect global set-up alone.
    EffectHost h(&EffectMain, nullptr);
    ASSERT_EQ(h.Command(PF_Cmd_GLOBAL_SETUP), PF_Err_NONE);
    EXPECT_EQ(h.out.my_version, 0x00080000u);
    EXPECT_EQ(h.out.out_flags, 0x06000440);
    EXPECT_EQ(h.out.out_flags2, 0x08001108);
    // Exactly one pixel format is added, after exactly one clear of the list.
    ASSERT_EQ(h.pixelFormats.size(), 1u);
    EXPECT_EQ(h.pixelFormats[0], 0x61795556u);
    EXPECT_EQ(h.pixelFormatClears, 1);
    ASSERT_NE(h.globalData(), nullptr);
    auto* g = h.handleData<GlobalSuites>(h.globalData());
    EXPECT_NE(g->sequenceInfoSuite, nullptr);
    EXPECT_NE(g->utilitySuite, nullptr);
    EXPECT_NE(g->paramUtilsSuite, nullptr);
    // By the end of global set-up the Pixel Format and Handle suites have been released, while
    // Param Utils stays held until setdown; the loop below then checks that every count is back to
    // zero.
    EXPECT_EQ(h.heldSuites["PF Pixel Format Suite"], 0);
    EXPECT_EQ(h.heldSuites["PF Handle Suite"], 0);
    EXPECT_EQ(h.heldSuites["PF Param Utils Suite"], 1);
    ASSERT_EQ(h.Command(PF_Cmd_GLOBAL_SETDOWN), PF_Err_NONE);
    EXPECT_EQ(h.globalData(), nullptr);
    EXPECT_EQ(h.liveHandles(), 0);
    for (auto& [name, n] : h.heldSuites) EXPECT_EQ(n, 0) << name;
    EXPECT_TRUE(h.misuse.empty());
}

TEST_F(ReframeEffect, OtherHostsGetNoPixelFormatCall) {
    EffectHost h(&EffectMain, nullptr);
    // With the After Effects application id the effect never asks for the pixel format suite, so
    // set-up succeeds with the same flags and keeps its global data even though that suite is
    // missing.
    h.applId = PF_APPL_ID_AFTER_EFFECTS;
    h.missingSuites.insert("PF Pixel Format Suite");
    ASSERT_EQ(h.Command(PF_Cmd_GLOBAL_SETUP), PF_Err_NONE);
    EXPECT_EQ(h.pixelFormatClears, 0);
    EXPECT_EQ(h.out.out_flags, 0x06000440);
    EXPECT_NE(h.globalData(), nullptr);
}

// A suite the scoper cannot acquire becomes the command's result instead of an exception that
// crosses into the host.
TEST_F(ReframeEffect, MissingSuiteIsReportedNotThrown) {
    EffectHost h(&EffectMain, nullptr);
    h.missingSuites.insert("PF Pixel Format Suite");
    // In the default host the same missing suite makes global set-up fail with
    // A_Err_MISSING_SUITE, and the effect raises the error-message flag with its text.
    EXPECT_EQ(h.Command(PF_Cmd_GLOBAL_SETUP), A_Err_MISSING_SUITE);
    EXPECT_TRUE(h.out.out_flags & PF_OutFlag_DISPLAY_ERROR_MESSAGE);
    EXPECT_STREQ(h.out.return_msg, "Not able to acquire AEFX Suite.");

    // Missing the Handle suite instead: the failure still leaves no suite held, so suites acquired
    // before the failure are released on the way out.
    EffectHost h2(&EffectMain, nullptr);
    h2.missingSuites.insert("PF Handle Suite");
    EXPECT_EQ(h2.Command(PF_Cmd_GLOBAL_SETUP), A_Err_MISSING_SUITE);
    for (auto& [name, n] : h2.heldSuites) EXPECT_EQ(n, 0) << name;
}

TEST_F(ReframeEffect, GlobalHandleRefused) {
    EffectHost h(&EffectMain, nullptr);
    h.refuseHandles = true;
    // The host's refusal of the handle comes back as the command's result, and no global data is
    // left behind.
    EXPECT_EQ(h.Command(PF_Cmd_GLOBAL_SETUP), 0x200);
    EXPECT_EQ(h.globalData(), nullptr);
    // Without global data the UI update does nothing.
    h.refuseHandles = false;
    // Later commands still return no error without global data; they simply have no suites to work
    // with.
    ASSERT_EQ(h.Command(PF_Cmd_PARAMS_SETUP), PF_Err_NONE);
    ASSERT_EQ(h.Command(PF_Cmd_SEQUENCE_SETUP), PF_Err_NONE);
    ASSERT_EQ(h.Command(PF_Cmd_UPDATE_PARAMS_UI), PF_Err_NONE);
    EXPECT_TRUE(h.uiUpdates.empty());
    // A sequence record is made, but its width stays 0 because no size was read without the suites
    // kept in global data.
    EXPECT_EQ(h.handleData<SequenceSizeData>(h.sequenceData())->width, 0);
}

TEST_F(ReframeEffect, RefusedParameterEndsSetup) {
    EffectHost h(&EffectMain, nullptr);
    // The host refuses the add at this point; set-up stops with out-of-memory after five
    // parameters, and num_params is left unset.
    h.refuseAddParamAt = 5;
    ASSERT_EQ(h.Command(PF_Cmd_GLOBAL_SETUP), PF_Err_NONE);
    EXPECT_EQ(h.Command(PF_Cmd_PARAMS_SETUP), PF_Err_OUT_OF_MEMORY);
    EXPECT_EQ(h.paramCount(), 5);
    EXPECT_EQ(h.out.num_params, 0);
}

TEST_F(ReframeEffect, LogFileIsMadeOnce) {
    const std::string path = (kHome / "pluginLog" / "reframeLog.txt").string();
    // The fixture's set-up has already made the log, so a marker appended now survives only if
    // later commands do not open the file again with truncation.
    FILE* f = std::fopen(path.c_str(), "a");
    ASSERT_NE(f, nullptr);
    std::fputs("marker\n", f);
    std::fclose(f);
    // More commands do not empty the file again: it was opened once, at the first call.
    ASSERT_EQ(host.Command(PF_Cmd_ABOUT), PF_Err_NONE);
    ASSERT_EQ(host.Command(PF_Cmd_UPDATE_PARAMS_UI), PF_Err_NONE);
    f = std::fopen(path.c_str(), "r");
    ASSERT_NE(f, nullptr);
    char buf[16] = {0};
    EXPECT_NE(std::fgets(buf, sizeof(buf), f), nullptr);
    std::fclose(f);
    EXPECT_STREQ(buf, "marker\n");
}

TEST_F(ReframeEffect, UnhandledCommandsDoNothing) {
    // A byte copy of the sequence record, compared at the end to show that none of these commands
    // touched it.
    const auto before = *seq();
    for (PF_Cmd cmd :
         {PF_Cmd_ABOUT, PF_Cmd_UNUSED_0, PF_Cmd_SEQUENCE_RESETUP, PF_Cmd_SEQUENCE_FLATTEN, PF_Cmd_DO_DIALOG,
          PF_Cmd_FRAME_SETUP, PF_Cmd_RENDER, PF_Cmd_FRAME_SETDOWN, PF_Cmd_GET_EXTERNAL_DEPENDENCIES, PF_Cmd(40)}) {
        EXPECT_EQ(host.Command(cmd), PF_Err_NONE);
        EXPECT_EQ(host.out.out_flags, 0);
    }
    // PF_Cmd(40) is outside the commands the effect names, yet it gets the same silent success as
    // the others.
    EXPECT_EQ(std::memcmp(&before, seq(), sizeof(before)), 0);
}

TEST_F(ReframeEffect, SequenceSetupAndSizeRefresh) {
    ASSERT_NE(seq(), nullptr);
    EXPECT_EQ(seq()->width, 1920);
    EXPECT_EQ(seq()->height, 1080);
    EXPECT_EQ(seq()->bordersDrawn, 0);
    EXPECT_EQ(seq()->borderLeft, 0.f);
    EXPECT_EQ(seq()->borderBottom, 0.f);
    // A frame rectangle that does not start at 0.
    host.sequenceRect = {10, 20, 730, 1300};
    ASSERT_EQ(host.Command(PF_Cmd_SEQUENCE_SETUP), PF_Err_NONE);
    EXPECT_EQ(seq()->width, 1280);
    EXPECT_EQ(seq()->height, 720);
    // A size that differs from the stored one is flagged in the record that replaces the old one.
    EXPECT_EQ(seq()->sizeChanged, 1);
    EXPECT_EQ(host.liveHandles(), 2);  // global + one sequence record: the old one was disposed
    // Teardown must free both handles and release every suite, including those kept in global data
    // since set-up.
    host.Teardown();
    EXPECT_EQ(host.liveHandles(), 0);
    for (auto& [name, n] : host.heldSuites) EXPECT_EQ(n, 0) << name;
}

// ---- presets and UI reactions ------------------------------------------------------------------

TEST(ReframePresets, FixedPointRounding) {
    // Rounds to the nearest 16.16 value; whole numbers, including negative ones, convert exactly:
    // -90 × 65536 is 0xFFA60000 in two's complement.
    EXPECT_EQ(FloatToFixedRounded(60.f), 0x003C0000);
    EXPECT_EQ(FloatToFixedRounded(-90.f), static_cast<PF_Fixed>(0xFFA60000));
    EXPECT_EQ(FloatToFixedRounded(1.8f), 0x0001CCCD);
    EXPECT_EQ(FloatToFixedRounded(1.0f), 0x00010000);
    // 0.6 × 65536 = 39321.6 rounds up to 39322 = 0x999A, 0.2 × 65536 = 13107.2 rounds down to
    // 0x3333, and 1.8 gives 117964.8, which rounds to 0x1CCCD.
    EXPECT_EQ(FloatToFixedRounded(0.6f), 0x0000999A);
    EXPECT_EQ(FloatToFixedRounded(0.5f), 0x00008000);
    EXPECT_EQ(FloatToFixedRounded(0.2f), 0x00003333);
    // A value far beyond the 16.16 range saturates at the largest positive PF_Fixed instead of
    // wrapping.
    EXPECT_EQ(FloatToFixedRounded(1e9f), 0x7FFFFFFF);
}

// The popups are set first, then the `changed` parameter is reported as changed by the user; fov
// and tilt are expected values in degrees, and the correction is checked through its exact fixed
// value.
struct ReactionCase {
    int projection, resolution, changed;
    double fov, eyez, tilt;  // expected afterwards
    PF_Fixed eyezFixed;
};

class ReframeReaction : public ReframeEffect, public ::testing::WithParamInterface<ReactionCase> {};

TEST_P(ReframeReaction, PresetLoaded) {
    const ReactionCase& c = GetParam();
    // Tilt starts at 12.5 so each row shows whether a preset overwrites the tilt (Asteroid sets
    // -90) or leaves it alone.
    p(REFRAME_TILT).u.ad.value = Fx(12.5);
    p(REFRAME_PROJECTION).u.pd.value = c.projection;
    p(REFRAME_RESOLUTION).u.pd.value = c.resolution;
    ASSERT_EQ(host.UserChanged(c.changed), PF_Err_NONE);
    EXPECT_EQ(p(REFRAME_FOV).u.fd.value, Fx(c.fov));
    EXPECT_EQ(p(REFRAME_EYEZ).u.fd.value, c.eyezFixed);
    EXPECT_EQ(p(REFRAME_TILT).u.ad.value, Fx(c.tilt));
    // Whatever a preset loads must lie within the declared maximum of the correction slider.
    EXPECT_LE(p(REFRAME_EYEZ).u.fd.value, p(REFRAME_EYEZ).u.fd.valid_max);
}

// FOV depends on both popups: Wide gives 60 at resolution 1, 90 at 2 and 8, and 72 at 6. The last
// three rows move one slider that holds its default, and only that slider takes the preset value:
// changing FOV yields 60 or 110 while correction stays at 0.601, and changing correction yields
// 0.6 while FOV stays at 60.01.
INSTANTIATE_TEST_SUITE_P(
    Table, ReframeReaction,
    ::testing::Values(ReactionCase{2, 1, REFRAME_PROJECTION, 138, 1.0, -90, 0x00010000},
                      ReactionCase{3, 1, REFRAME_PROJECTION, 60, 0.6, 12.5, 0x0000999A},
                      ReactionCase{3, 2, REFRAME_RESOLUTION, 90, 0.6, 12.5, 0x0000999A},
                      ReactionCase{3, 8, REFRAME_RESOLUTION, 90, 0.6, 12.5, 0x0000999A},
                      ReactionCase{3, 6, REFRAME_RESOLUTION, 72, 0.6, 12.5, 0x0000999A},
                      ReactionCase{1, 1, REFRAME_PROJECTION, 75, 1.8, 12.5, 0x0001CCCD},
                      ReactionCase{1, 2, REFRAME_PROJECTION, 110, 1.8, 12.5, 0x0001CCCD},
                      ReactionCase{2, 6, REFRAME_RESOLUTION, 147, 1.0, -90, 0x00010000},
                      ReactionCase{4, 11, REFRAME_RESOLUTION, 78, 0.5, 12.5, 0x00008000},
                      ReactionCase{5, 12, REFRAME_PROJECTION, 80, 0.2, 12.5, 0x00003333},
                      ReactionCase{5, 6, REFRAME_PROJECTION, 97, 0.2, 12.5, 0x00003333},
                      // The FOV / correction value at its declared default loads the preset's value.
                      ReactionCase{3, 1, REFRAME_FOV, 60, 0.601, 12.5, 0x000099DB},
                      ReactionCase{4, 2, REFRAME_FOV, 110, 0.601, 12.5, 0x000099DB},
                      ReactionCase{3, 1, REFRAME_EYEZ, 60.01, 0.6, 12.5, 0x0000999A}));

// Asteroid sets tilt to -90; switching to Wide then loads FOV 60 and correction 0.6 but keeps that
// tilt and a zero pan.
TEST_F(ReframeEffect, AsteroidThenWideKeepsTilt) {
    p(REFRAME_RESOLUTION).u.pd.value = 1;
    ASSERT_EQ(host.UserSetPopup(REFRAME_PROJECTION, 2), PF_Err_NONE);
    EXPECT_EQ(p(REFRAME_TILT).u.ad.value, static_cast<PF_Fixed>(0xFFA60000));
    ASSERT_EQ(host.UserSetPopup(REFRAME_PROJECTION, 3), PF_Err_NONE);
    EXPECT_EQ(p(REFRAME_FOV).u.fd.value, 0x003C0000);
    EXPECT_EQ(p(REFRAME_EYEZ).u.fd.value, 0x0000999A);
    EXPECT_EQ(p(REFRAME_TILT).u.ad.value, static_cast<PF_Fixed>(0xFFA60000));
    EXPECT_EQ(p(REFRAME_PAN).u.ad.value, 0);
}

// Values the user sets away from the defaults are not replaced by preset values.
TEST_F(ReframeEffect, UserValuesOtherThanTheDefaultStay) {
    ASSERT_EQ(host.UserSetFixed(REFRAME_FOV, 45.5), PF_Err_NONE);
    EXPECT_EQ(p(REFRAME_FOV).u.fd.value, Fx(45.5));
    ASSERT_EQ(host.UserSetFixed(REFRAME_EYEZ, 0.3), PF_Err_NONE);
    EXPECT_EQ(p(REFRAME_EYEZ).u.fd.value, Fx(0.3));
    // An unsupervised parameter only clears the resolution flag.
    seq()->resolutionChanged = 1;
    PF_UserChangedParamExtra extra{REFRAME_PAN};
    ASSERT_EQ(host.Command(PF_Cmd_USER_CHANGED_PARAM, &extra), PF_Err_NONE);
    EXPECT_EQ(seq()->resolutionChanged, 0);
    EXPECT_EQ(p(REFRAME_FOV).u.fd.value, Fx(45.5));
}

// The parameter indices the effect sent UI updates for, in the order it sent them.
std::vector<int> UpdatedIndices(const EffectHost& h) {
    std::vector<int> v;
    for (auto& u : h.uiUpdates) v.push_back(u.index);
    return v;
}

TEST_F(ReframeEffect, OriginalSwitchesParameterSets) {
    host.uiUpdates.clear();
    ASSERT_EQ(host.UserSetPopup(REFRAME_RESOLUTION, kResolutionOriginal), PF_Err_NONE);
    // The camera group is updated first, then the source-file group, and the Custom point last.
    EXPECT_EQ(UpdatedIndices(host), (std::vector<int>{3, 4, 5, 6, 7, 8, 9, 11, 12, 13, 14, 2}));
    for (int id = 3; id <= 9; ++id) EXPECT_TRUE(p(id).ui_flags & PF_PUI_DISABLED) << id;
    for (int id = 11; id <= 14; ++id) EXPECT_FALSE(p(id).ui_flags & PF_PUI_DISABLED) << id;
    EXPECT_TRUE(p(REFRAME_CUSTOM).ui_flags & PF_PUI_INVISIBLE);
    EXPECT_EQ(seq()->resolutionChanged, 0);
    // The same flags the UI update sets when it asks for a refresh and a re-render.
    EXPECT_EQ(host.out.out_flags, 0x00420000);

    host.uiUpdates.clear();
    // Going back to a fixed resolution swaps which group is enabled, while the Custom point stays
    // hidden.
    ASSERT_EQ(host.UserSetPopup(REFRAME_RESOLUTION, 1), PF_Err_NONE);
    for (int id = 3; id <= 9; ++id) EXPECT_FALSE(p(id).ui_flags & PF_PUI_DISABLED) << id;
    for (int id = 11; id <= 14; ++id) EXPECT_TRUE(p(id).ui_flags & PF_PUI_DISABLED) << id;
    EXPECT_TRUE(p(REFRAME_CUSTOM).ui_flags & PF_PUI_INVISIBLE);
}

TEST_F(ReframeEffect, CustomShowsThePointAtTheSequenceSize) {
    p(REFRAME_CUSTOM).u.td.x_value = Fx(640);
    p(REFRAME_CUSTOM).u.td.y_value = Fx(480);
    // Choosing resolution 1 first makes the change to Custom a fresh selection.
    ASSERT_EQ(host.UserSetPopup(REFRAME_RESOLUTION, 1), PF_Err_NONE);
    ASSERT_EQ(host.UserSetPopup(REFRAME_RESOLUTION, kResolutionCustom), PF_Err_NONE);
    EXPECT_FALSE(p(REFRAME_CUSTOM).ui_flags & PF_PUI_INVISIBLE);
    // The 640 × 480 point is replaced by the sequence size: 0x07800000 is 1920 << 16 and
    // 0x04380000 is 1080 << 16.
    EXPECT_EQ(p(REFRAME_CUSTOM).u.td.x_value, 0x07800000);
    EXPECT_EQ(p(REFRAME_CUSTOM).u.td.y_value, 0x04380000);
}

// Three passes of the UI update: with nothing changed, after a size change, and with a zero point.
TEST_F(ReframeEffect, UiUpdateFollowsTheSequenceSize) {
    // Nothing changed and the point is set: no update, but refresh and re-render are asked for.
    p(REFRAME_CUSTOM).u.td.x_value = Fx(100);
    p(REFRAME_CUSTOM).u.td.y_value = Fx(100);
    host.uiUpdates.clear();
    ASSERT_EQ(host.Command(PF_Cmd_UPDATE_PARAMS_UI), PF_Err_NONE);
    EXPECT_TRUE(host.uiUpdates.empty());
    EXPECT_EQ(host.out.out_flags, 0x00420000);

    // The sequence changes size: the point follows, hidden unless Custom.
    p(REFRAME_RESOLUTION).u.pd.value = 1;
    // By the corner rule this is 1280 wide and 720 high; the update touches only the Custom point,
    // and the point stays hidden because the resolution is not Custom.
    host.sequenceRect = {0, 0, 720, 1280};
    ASSERT_EQ(host.Command(PF_Cmd_UPDATE_PARAMS_UI), PF_Err_NONE);
    ASSERT_EQ(UpdatedIndices(host), std::vector<int>{2});
    EXPECT_EQ(p(REFRAME_CUSTOM).u.td.x_value, Fx(1280));
    EXPECT_EQ(p(REFRAME_CUSTOM).u.td.y_value, Fx(720));
    EXPECT_TRUE(p(REFRAME_CUSTOM).ui_flags & PF_PUI_INVISIBLE);

    // A zero point is filled from the sequence, its visibility left alone.
    host.uiUpdates.clear();
    // An all-zero point is treated as unset and filled from the sequence, even though the size did
    // not change since the last pass.
    p(REFRAME_CUSTOM).u.td.x_value = 0;
    p(REFRAME_CUSTOM).u.td.y_value = 0;
    ASSERT_EQ(host.Command(PF_Cmd_UPDATE_PARAMS_UI), PF_Err_NONE);
    ASSERT_EQ(UpdatedIndices(host), std::vector<int>{2});
    EXPECT_EQ(p(REFRAME_CUSTOM).u.td.x_value, Fx(1280));
    EXPECT_TRUE(p(REFRAME_CUSTOM).ui_flags & PF_PUI_INVISIBLE);
}

// ---- overlay drawing ---------------------------------------------------------------------------

struct Seg {
    // One straight stroke, from a MoveTo to the LineTo right after it.
    float x0, y0, x1, y1;
};
// Pairs each MoveTo with the LineTo right after it; other calls such as Close or NewPath never
// form a segment, so a full overlay yields 26 segments.
std::vector<Seg> DrawnSegments(const DrawbotRecorder& rec) {
    std::vector<Seg> segs;
    for (size_t i = 0; i + 1 < rec.calls.size(); ++i)
        if (rec.calls[i].op == "MoveTo" && rec.calls[i + 1].op == "LineTo")
            segs.push_back({rec.calls[i].x, rec.calls[i].y, rec.calls[i + 1].x, rec.calls[i + 1].y});
    return segs;
}
// Operation names only, in call order, for checking the drawing sequence and counting calls.
std::vector<std::string> Ops(const DrawbotRecorder& rec) {
    std::vector<std::string> ops;
    for (auto& c : rec.calls) ops.push_back(c.op);
    return ops;
}

TEST_F(ReframeEffect, OverlayGeometryPortraitViewInLandscapeSequence) {
    p(REFRAME_RESOLUTION).u.pd.value = 2;  // 1080 x 1920 in a 1920 x 1080 sequence
    ASSERT_EQ(host.Draw(PF_Window_LAYER), PF_Err_NONE);
    EXPECT_EQ(host.event.evt_out_flags, PF_EO_HANDLED_EVENT);
    const auto segs = DrawnSegments(host.drawbot);
    // Segments 0 to 3 are the grid lines, the ticks start at 4, the crosses at 16, and the centre
    // cross is the last two.
    ASSERT_EQ(segs.size(), 26u);
    // Grid lines: the view spans x 420..1500, y 0..1080.
    EXPECT_FLOAT_EQ(segs[0].x0, 528);
    // The grid is inset by a tenth of each view side: 420 + 0.1 × 1080 = 528 and 1500 − 108 =
    // 1392, while vertically 0 + 108 and 1080 − 108 give 108 and 972, for an 864 × 864 grid.
    EXPECT_FLOAT_EQ(segs[0].y0, 0);
    EXPECT_FLOAT_EQ(segs[0].y1, 1080);
    EXPECT_FLOAT_EQ(segs[1].x0, 1392);
    EXPECT_FLOAT_EQ(segs[2].y0, 108);
    EXPECT_FLOAT_EQ(segs[2].x0, 420);
    EXPECT_FLOAT_EQ(segs[2].x1, 1500);
    EXPECT_FLOAT_EQ(segs[3].y0, 972);
    // Ticks 27 long (2 x 0.0125 x 1080), at the quarters of the 864-wide grid.
    EXPECT_FLOAT_EQ(segs[4].x1 - segs[4].x0, 27);
    // A tick is centred on its grid line, half its 27 length on each side, so the one on the right
    // line starts at 1392 − 13.5.
    EXPECT_FLOAT_EQ(segs[4].y0, 108 + 864 / 4.0f);
    EXPECT_FLOAT_EQ(segs[7].x0, 528 - 13.5f + 864);
    EXPECT_FLOAT_EQ(segs[11].x0, 528 + 432);
    EXPECT_FLOAT_EQ(segs[14].y0, 108 - 13.5f + 864);
    // Crosses and the centre cross (54 long).
    EXPECT_FLOAT_EQ(segs[16].x0, 528 + 216);
    // Crosses sit at the grid's quarter points, and the centre cross is at the sequence centre
    // (960, 540).
    EXPECT_FLOAT_EQ(segs[18].y0, 108 + 648 - 13.5f);
    EXPECT_FLOAT_EQ(segs[24].y1 - segs[24].y0, 54);
    EXPECT_FLOAT_EQ(segs[24].x0, 960);
    EXPECT_FLOAT_EQ(segs[25].y0, 540);
    // The grid lines are the handles.
    EXPECT_EQ(seq()->bordersDrawn, 1);
    // The stored borders, in window coordinates, are what clicks are later tested against to pick
    // a zone.
    EXPECT_FLOAT_EQ(seq()->borderLeft, 528);
    EXPECT_FLOAT_EQ(seq()->borderRight, 1392);
    EXPECT_FLOAT_EQ(seq()->borderTop, 108);
    EXPECT_FLOAT_EQ(seq()->borderBottom, 972);
}

TEST_F(ReframeEffect, OverlayCallSequenceInPremiere) {
    p(REFRAME_RESOLUTION).u.pd.value = 1;
    ASSERT_EQ(host.Draw(PF_Window_COMP), PF_Err_NONE);
    const auto ops = Ops(host.drawbot);
    // Three setup calls and NewPath; then MoveTo, LineTo and Close for each of the 26 segments;
    // then a pen, a stroke and two releases.
    ASSERT_EQ(ops.size(), 4u + 26 * 3 + 4);
    EXPECT_EQ(ops[0], "GetDrawingReference");
    EXPECT_EQ(ops[1], "GetSurface");
    EXPECT_EQ(ops[2], "GetSupplier");
    EXPECT_EQ(ops[3], "NewPath");
    EXPECT_EQ(ops[4], "MoveTo");
    EXPECT_EQ(ops[5], "LineTo");
    EXPECT_EQ(ops[6], "Close");
    // Every segment goes into one path, which is stroked once with a single pen.
    const auto& pen = host.drawbot.calls[4 + 78];
    EXPECT_EQ(pen.op, "NewPen");
    EXPECT_FLOAT_EQ(pen.size, 1.92f);
    EXPECT_FLOAT_EQ(pen.color.red, 0.6f);
    EXPECT_FLOAT_EQ(pen.color.green, 0.588235f);
    EXPECT_FLOAT_EQ(pen.color.blue, 0.584314f);
    EXPECT_FLOAT_EQ(pen.color.alpha, 0.38f);
    EXPECT_EQ(ops[4 + 79], "StrokePath");
    EXPECT_EQ(ops[4 + 80], "ReleaseObject");
    EXPECT_EQ(ops[4 + 81], "ReleaseObject");
    EXPECT_EQ(host.drawbot.liveObjects(), 0);
    for (auto& [name, n] : host.heldSuites)
        if (name.rfind("DRAWBOT", 0) == 0 || name.find("Custom UI") != std::string::npos) {
            EXPECT_EQ(n, 0) << name;
        }
}

TEST_F(ReframeEffect, OverlayOutsidePremiereUsesTheStandardStyle) {
    host.applId = PF_APPL_ID_AFTER_EFFECTS;
    p(REFRAME_RESOLUTION).u.pd.value = 1;
    ASSERT_EQ(host.Draw(PF_Window_COMP), PF_Err_NONE);
    const auto ops = Ops(host.drawbot);
    // Outside Premiere no pen is made; the single path is stroked in the host's standard overlay
    // style.
    EXPECT_EQ(std::count(ops.begin(), ops.end(), "NewPen"), 0);
    ASSERT_EQ(std::count(ops.begin(), ops.end(), "StrokeStandardOverlayPath"), 1);
    EXPECT_EQ(host.drawbot.liveObjects(), 0);
}

TEST_F(ReframeEffect, OverlayPathErrorStopsThePath) {
    p(REFRAME_RESOLUTION).u.pd.value = 1;
    // Two LineTo calls succeed and the third fails: drawing stops at the third segment, so there
    // are 3 MoveTo calls but only 2 Close calls.
    host.drawbot.failOp = "LineTo";
    host.drawbot.failAfter = 2;
    ASSERT_EQ(host.Draw(PF_Window_COMP), PF_Err_NONE);
    auto ops = Ops(host.drawbot);
    EXPECT_EQ(std::count(ops.begin(), ops.end(), "MoveTo"), 3);
    EXPECT_EQ(std::count(ops.begin(), ops.end(), "Close"), 2);
    EXPECT_EQ(std::count(ops.begin(), ops.end(), "StrokePath"), 1);  // Premiere strokes what it has

    // The same failure in After Effects, this time at the very first MoveTo: nothing is stroked,
    // yet every drawing object is still released.
    EffectHost ae(&EffectMain, nullptr);
    ae.applId = PF_APPL_ID_AFTER_EFFECTS;
    ASSERT_EQ(ae.Setup(), PF_Err_NONE);
    ae.param(REFRAME_RESOLUTION).u.pd.value = 1;
    ae.drawbot.failOp = "MoveTo";
    ASSERT_EQ(ae.Draw(PF_Window_COMP), PF_Err_NONE);
    ops = Ops(ae.drawbot);
    EXPECT_EQ(std::count(ops.begin(), ops.end(), "StrokeStandardOverlayPath"), 0);
    EXPECT_EQ(ae.drawbot.liveObjects(), 0);
}

// With no drawing reference nothing is drawn and no borders are stored, so later clicks find no
// grid.
TEST_F(ReframeEffect, OverlayWithoutDrawingReferenceDrawsNothing) {
    p(REFRAME_RESOLUTION).u.pd.value = 1;
    host.drawbot.noDrawingReference = true;
    ASSERT_EQ(host.Draw(PF_Window_COMP), PF_Err_NONE);
    EXPECT_TRUE(host.drawbot.calls.empty());
    EXPECT_EQ(seq()->bordersDrawn, 0);
    // Only the suites held in global data since set-up remain held (count 1); every suite taken
    // for drawing has been released.
    for (auto& [name, n] : host.heldSuites)
        EXPECT_EQ(n, name.find("Utils") != std::string::npos || name.find("Sequence Info") != std::string::npos ||
                             name.find("Utility") != std::string::npos
                         ? 1
                         : 0)
            << name;
}

TEST_F(ReframeEffect, OverlayLayerCentredAndMappedToTheWindow) {
    // A 3840 x 1920 layer in a 1920 x 1080 sequence, 16:9 view: the sequence frame sits at (960, 420).
    host.layerWidth = 3840;
    // The sequence frame is centred in the layer: (3840 − 1920) / 2 = 960 and (1920 − 1080) / 2 =
    // 420. At 16:9 the grid insets are 192 and 108.
    host.layerHeight = 1920;
    p(REFRAME_RESOLUTION).u.pd.value = 1;
    host.compOffsetX = 10;
    host.compOffsetY = 20;
    host.frameScale = 0.5;
    host.frameOffsetX = 3;
    host.frameOffsetY = 4;
    ASSERT_EQ(host.Draw(PF_Window_COMP), PF_Err_NONE);
    auto segs = DrawnSegments(host.drawbot);
    ASSERT_EQ(segs.size(), 26u);
    // In the comp window the layer position is shifted by the comp offset, then scaled and offset:
    // (960 + 192 + 10) × 0.5 + 3 = 584.
    EXPECT_FLOAT_EQ(segs[0].x0, (960 + 192 + 10) * 0.5f + 3);
    EXPECT_FLOAT_EQ(segs[2].y0, (420 + 108 + 20) * 0.5f + 4);
    EXPECT_FLOAT_EQ(seq()->borderLeft, segs[0].x0);
    // In a layer window only the source-to-frame mapping applies.
    host.drawbot.calls.clear();
    // In the layer window the comp offset is dropped: (960 + 192) × 0.5 + 3 = 579.
    ASSERT_EQ(host.Draw(PF_Window_LAYER), PF_Err_NONE);
    segs = DrawnSegments(host.drawbot);
    EXPECT_FLOAT_EQ(segs[0].x0, (960 + 192) * 0.5f + 3);
}

TEST_F(ReframeEffect, OverlayCustomSizeRoundsAndFallsBack) {
    p(REFRAME_RESOLUTION).u.pd.value = kResolutionCustom;
    // A custom size of 1000.5 × 500.4 rounds to the nearest pixel, giving 1001 × 500.
    p(REFRAME_CUSTOM).u.td.x_value = Fx(1000.5);
    p(REFRAME_CUSTOM).u.td.y_value = Fx(500.4);
    PF_ParamDef* params[16];
    // The array is indexed by parameter id, so params[REFRAME_CUSTOM] is the Custom point the
    // function reads.
    for (int i = 0; i < 16; ++i) params[i] = &p(i);
    PF_InData in{};
    in.width = 1920;
    in.height = 1080;
    ResolutionSize s = ResolutionFromParams(&in, nullptr, params);
    EXPECT_EQ(s.width, 1001);
    EXPECT_EQ(s.height, 500);
    // A zero or negative custom size keeps the frame size instead of an empty view.
    p(REFRAME_CUSTOM).u.td.x_value = 0;
    // A zero width falls back to the full 1920 × 1080 frame rather than an empty view.
    s = ResolutionFromParams(&in, nullptr, params);
    EXPECT_EQ(s.width, 1920);
    EXPECT_EQ(s.height, 1080);
    // A negative width also falls back, even with a valid height.
    p(REFRAME_CUSTOM).u.td.x_value = Fx(-5);
    p(REFRAME_CUSTOM).u.td.y_value = Fx(300);
    s = ResolutionFromParams(&in, nullptr, params);
    EXPECT_EQ(s.width, 1920);
    // Original always uses the frame size, whatever the Custom point holds.
    p(REFRAME_RESOLUTION).u.pd.value = kResolutionOriginal;
    s = ResolutionFromParams(&in, nullptr, params);
    EXPECT_EQ(s.width, 1920);
}

TEST_F(ReframeEffect, OverlayIgnoredAtOriginalAndInTheEffectWindow) {
    // At Original the overlay is neither drawn nor handled, and clicks are not handled either.
    p(REFRAME_RESOLUTION).u.pd.value = kResolutionOriginal;
    ASSERT_EQ(host.Draw(PF_Window_COMP), PF_Err_NONE);
    EXPECT_EQ(host.event.evt_out_flags, 0);
    ASSERT_EQ(host.Click(100, 100, PF_Window_COMP), PF_Err_NONE);
    EXPECT_EQ(host.event.evt_out_flags, 0);
    EXPECT_TRUE(host.drawbot.calls.empty());
    p(REFRAME_RESOLUTION).u.pd.value = 1;
    // In the effect window the overlay is not drawn even at a fixed resolution.
    ASSERT_EQ(host.Draw(PF_Window_EFFECT), PF_Err_NONE);
    EXPECT_EQ(host.event.evt_out_flags, 0);
    EXPECT_TRUE(host.drawbot.calls.empty());
}

// ---- hit zones and drags -----------------------------------------------------------------------

// A 1000 x 750 custom view centred in a 1920 x 1080 sequence: grid 800 x 600 from (560, 240).
class ReframeDrag : public ReframeEffect {
protected:
    // Draws once so the borders exist; FOV 60 and correction 0.6 give the drags known starting
    // values.
    void SetUp() override {
        ReframeEffect::SetUp();
        p(REFRAME_RESOLUTION).u.pd.value = kResolutionCustom;
        p(REFRAME_CUSTOM).u.td.x_value = Fx(1000);
        p(REFRAME_CUSTOM).u.td.y_value = Fx(750);
        p(REFRAME_FOV).u.fd.value = Fx(60);
        p(REFRAME_EYEZ).u.fd.value = Fx(0.6);
        ASSERT_EQ(host.Draw(PF_Window_COMP), PF_Err_NONE);
        // (1920 − 1000) / 2 + 100 = 560 and (1080 − 750) / 2 + 75 = 240 for an 800 × 600 grid.
        ASSERT_FLOAT_EQ(seq()->borderLeft, 560);
        ASSERT_FLOAT_EQ(seq()->borderRight, 1360);
        ASSERT_FLOAT_EQ(seq()->borderTop, 240);
        ASSERT_FLOAT_EQ(seq()->borderBottom, 840);
    }
};

TEST_F(ReframeDrag, ZonesAroundTheGrid) {
    struct Z {
        int x, y;
        HandleZone zone;
    };
    // The borders belong to the grid (560 and 1360, 840 are pan/tilt), one pixel outside left or
    // right is a roll strip, above or below is FOV, and points near the four corners pick the
    // correction zones.
    for (const Z z :
         {Z{900, 500, kZonePanTilt}, Z{560, 500, kZonePanTilt}, Z{1360, 840, kZonePanTilt}, Z{559, 500, kZoneRollLeft},
          Z{1361, 500, kZoneRollRight}, Z{900, 239, kZoneFov}, Z{900, 841, kZoneFov}, Z{100, 100, kZoneEyezTopLeft},
          Z{100, 1000, kZoneEyezBottomLeft}, Z{1800, 100, kZoneEyezTopRight}, Z{1800, 1000, kZoneEyezBottomRight}}) {
        ASSERT_EQ(host.Click(z.x, z.y), PF_Err_NONE);
        // The first refcon slot holds the zone for the drags that follow.
        EXPECT_EQ(host.event.u.do_click.continue_refcon[0], z.zone) << z.x << "," << z.y;
        EXPECT_EQ(host.event.u.do_click.send_drag, 1);
        // The second slot keeps the click's x; the fourth stays 0 while the gesture is open.
        EXPECT_EQ(host.event.u.do_click.continue_refcon[1], z.x);
        EXPECT_EQ(host.event.u.do_click.continue_refcon[3], 0);
        EXPECT_EQ(host.event.evt_out_flags, PF_EO_HANDLED_EVENT);
    }
}

// A click at x, y followed by a drag of dx, dy in total.
struct DragCase {
    const char* what;
    int x, y, dx, dy;
    double roll;      // Roll before the drag
    int param;        // the parameter that changes
    double before;    // its value before
    double expected;  // and after
};

class ReframeDragTable : public ReframeDrag, public ::testing::WithParamInterface<DragCase> {};

TEST_P(ReframeDragTable, ChangesItsParameter) {
    const DragCase& c = GetParam();
    p(REFRAME_ROLL).u.ad.value = Fx(c.roll);
    // FOV and correction are fixed sliders and the rest are angles, but both store a PF_Fixed, so
    // one reference can serve either.
    PF_Fixed& value = c.param == REFRAME_FOV || c.param == REFRAME_EYEZ ? p(c.param).u.fd.value : p(c.param).u.ad.value;
    value = Fx(c.before);
    const PF_Fixed tiltBefore = p(REFRAME_TILT).u.ad.value;
    // The roll is set before the click because, at 90 degrees of roll, a sideways drag turns into
    // tilt.
    ASSERT_EQ(host.ClickAndDrag(c.x, c.y, c.dx, c.dy), PF_Err_NONE);
    const double got =
        (c.param == REFRAME_FOV || c.param == REFRAME_EYEZ ? p(c.param).u.fd.value : p(c.param).u.ad.value) / 65536.0;
    // Allows two fixed-point units for rounding along the drag.
    EXPECT_NEAR(got, c.expected, 2.0 / 65536) << c.what;
    EXPECT_EQ(p(c.param).change_flags, PF_ChangeFlag_CHANGED_VALUE);
    // With no roll, a horizontal pan drag must leave tilt unchanged.
    if (c.param == REFRAME_PAN && c.roll == 0) {
        EXPECT_EQ(p(REFRAME_TILT).u.ad.value, tiltBefore);
    }
    // The last drag event ends the gesture.
    EXPECT_EQ(host.event.u.do_click.continue_refcon[0], 0);
    EXPECT_EQ(host.event.u.do_click.send_drag, 0);
    EXPECT_EQ(host.event.u.do_click.continue_refcon[3], 1);
}

// The grid width is 800 pixels for 90 degrees: 100 pixels pan 11.25, and 80 pixels give 9 degrees
// of tilt or FOV. Dragging right along the top narrows the FOV, and dragging left along the bottom
// widens it. In the corners, a (30, 40) move is 50 pixels and changes the correction by 0.05,
// lowering it when moving away from the centre. The limits hold at 1 and 178 degrees and at 0 and
// 0x1CCCD (1.8).
INSTANTIATE_TEST_SUITE_P(
    Worked, ReframeDragTable,
    ::testing::Values(DragCase{"pan right", 900, 500, 100, 0, 0, REFRAME_PAN, 0, 11.25},
                      DragCase{"rolled: pan unchanged", 900, 500, 100, 0, 90, REFRAME_PAN, 0, 0},
                      DragCase{"rolled: tilt", 900, 500, 100, 0, 90, REFRAME_TILT, 0, -11.25},
                      DragCase{"tilt down", 900, 500, 0, 80, 0, REFRAME_TILT, 5, 5 + 9},
                      DragCase{"left strip", 300, 500, 0, 60, 0, REFRAME_ROLL, 0, -9},
                      DragCase{"right strip", 1600, 500, 0, 60, 0, REFRAME_ROLL, 0, 9},
                      DragCase{"fov narrower", 900, 100, 80, 0, 0, REFRAME_FOV, 60, 51},
                      DragCase{"fov wider", 900, 1000, -80, 0, 0, REFRAME_FOV, 60, 69},
                      DragCase{"fov stops at 1", 900, 100, 800, 0, 0, REFRAME_FOV, 5, 1},
                      DragCase{"fov stops at 178", 900, 100, -800, 0, 0, REFRAME_FOV, 170, 178},
                      DragCase{"corner out", 1800, 1000, 30, 40, 0, REFRAME_EYEZ, 0.6, 0.55},
                      DragCase{"corner in", 1800, 1000, -30, -40, 0, REFRAME_EYEZ, 0.6, 0.65},
                      DragCase{"top-left out", 100, 100, -30, -40, 0, REFRAME_EYEZ, 0.6, 0.55},
                      DragCase{"top-left axis out", 100, 100, -40, 0, 0, REFRAME_EYEZ, 0.6, 0.56},
                      DragCase{"bottom-left axis in", 100, 1000, 0, -40, 0, REFRAME_EYEZ, 0.6, 0.64},
                      DragCase{"top-right out", 1800, 100, 30, -40, 0, REFRAME_EYEZ, 0.6, 0.55},
                      DragCase{"eyez stops at 0", 1800, 1000, 300, 400, 0, REFRAME_EYEZ, 0.2, 0},
                      DragCase{"eyez stops at max", 1800, 1000, -300, -400, 0, REFRAME_EYEZ, 1.7, 0x1CCCD / 65536.0}));

// Drags across most of the 32-bit window coordinates (a host may report points far outside the
// window while the mouse is captured): the change follows the same rule, and a parameter without
// declared range saturates at the largest 16.16 value instead of overflowing.
struct LongDrag {
    // One click followed by a single drag event straight to the target point, so the whole
    // movement arrives at once.
    const char* what;
    int x, y;      // click
    int toX, toY;  // single drag event to here
    int param;
    double expected;  // degrees or value after the drag
    double tolerance;
};

class ReframeLongDrag : public ReframeDrag, public ::testing::WithParamInterface<LongDrag> {};

TEST_P(ReframeLongDrag, ChangeFollowsTheMovement) {
    const LongDrag& c = GetParam();
    // The gesture starts with a plain click, not ClickAndDrag, so the drag below is its only
    // movement.
    ASSERT_EQ(host.Click(c.x, c.y), PF_Err_NONE);
    ASSERT_EQ(host.Drag(c.toX, c.toY, true), PF_Err_NONE);
    const PF_ParamDef& d = p(c.param);
    const double got = (c.param == REFRAME_FOV || c.param == REFRAME_EYEZ ? d.u.fd.value : d.u.ad.value) / 65536.0;
    EXPECT_NEAR(got, c.expected, c.tolerance) << c.what;
}

// The limits of a 32-bit int, used as drag targets at the very edge of window coordinates.
constexpr int kMaxInt = 2147483647, kMinInt = -2147483647 - 1;
// The largest 16.16 value is 32767.99998… and the smallest is exactly -32768.
constexpr double kMaxFixed = 2147483647 / 65536.0, kMinFixed = -32768.0;

// 250000 pixels give 90 × 250000 / 800 = 28125 degrees, still within range; a drag to kMaxInt
// would give about 2.4 × 10^8 degrees and saturates. The FOV and the correction still stop at
// their declared limits.
INSTANTIATE_TEST_SUITE_P(
    Found, ReframeLongDrag,
    ::testing::Values(
        // 90 degrees per grid width (800 pixels).
        LongDrag{"pan 250000 px", 900, 500, 900 + 250000, 500, REFRAME_PAN, 90.0 * 250000 / 800, 1e-3},
        LongDrag{"tilt of a diagonal", 900, 500, 900 + 250000, 500 + 250000, REFRAME_TILT, 90.0 * 250000 / 800, 0.02},
        LongDrag{"pan of a diagonal", 900, 500, 900 + 250000, 500 + 250000, REFRAME_PAN, 90.0 * 250000 / 800, 0.02},
        LongDrag{"pan to the far edge", 900, 500, kMaxInt, 500, REFRAME_PAN, kMaxFixed, 1e-9},
        // Down the left strip turns the roll negative.
        LongDrag{"roll to the far edge", 300, 500, 300, kMaxInt, REFRAME_ROLL, kMinFixed, 1e-9},
        LongDrag{"fov from edge to edge", 900, 100, kMinInt, 100, REFRAME_FOV, 178, 1e-9},
        LongDrag{"corner from edge to edge", 1800, 1000, kMinInt, kMinInt, REFRAME_EYEZ, 0x1CCCD / 65536.0, 1e-9}));

TEST_F(ReframeDrag, DragInSeveralStepsAddsUp) {
    // 200 pixels in four steps give 22.5 degrees, the same as a single 200-pixel drag: 200 / 800 ×
    // 90.
    ASSERT_EQ(host.ClickAndDrag(900, 500, 200, 0, 4), PF_Err_NONE);
    EXPECT_NEAR(Deg(p(REFRAME_PAN).u.ad.value), 22.5, 1e-4);
}

TEST_F(ReframeDrag, ZeroGridChangesNothing) {
    // Every point maps onto one window point: the grid has no size.
    host.frameScale = 0;
    // Redrawing at scale 0 stores borders that all fall on one point, so the grid has no size to
    // divide a movement by.
    ASSERT_EQ(host.Draw(PF_Window_COMP), PF_Err_NONE);
    // Clicks at the collapsed point and around it leave pan, roll, FOV and correction as they
    // were.
    for (auto [x, y] : {std::pair{0, 0}, std::pair{-5, -5}, std::pair{5, 5}, std::pair{-5, 5}}) {
        const PF_Fixed pan = p(REFRAME_PAN).u.ad.value, roll = p(REFRAME_ROLL).u.ad.value;
        const PF_Fixed fov = p(REFRAME_FOV).u.fd.value, eyez = p(REFRAME_EYEZ).u.fd.value;
        ASSERT_EQ(host.ClickAndDrag(x, y, 30, 40), PF_Err_NONE);
        EXPECT_EQ(p(REFRAME_PAN).u.ad.value, pan);
        EXPECT_EQ(p(REFRAME_ROLL).u.ad.value, roll);
        EXPECT_EQ(p(REFRAME_FOV).u.fd.value, fov);
        EXPECT_EQ(p(REFRAME_EYEZ).u.fd.value, eyez);
    }
}

// No draw has happened yet, so there are no borders; the click starts no gesture.
TEST_F(ReframeEffect, ClicksBeforeTheFirstDrawStartNoGesture) {
    p(REFRAME_RESOLUTION).u.pd.value = 1;
    ASSERT_EQ(host.ClickAndDrag(900, 500, 100, 0), PF_Err_NONE);
    EXPECT_EQ(host.event.u.do_click.send_drag, 0);
    EXPECT_EQ(host.event.u.do_click.continue_refcon[0], 0);
    EXPECT_EQ(p(REFRAME_PAN).u.ad.value, 0);
    // A drag event that comes anyway changes nothing.
    ASSERT_EQ(host.Drag(1000, 500, true), PF_Err_NONE);
    EXPECT_EQ(p(REFRAME_PAN).u.ad.value, 0);
}

TEST_F(ReframeDrag, EffectWindowIgnoresClicksButAppliesDrags) {
    // The gesture is started by a click in the comp window.
    ASSERT_EQ(host.Click(900, 500, PF_Window_COMP), PF_Err_NONE);
    // Its drag arrives in the effect window, still applies 100 / 800 × 90 = 11.25 degrees, but is
    // not marked as handled.
    ASSERT_EQ(host.Drag(1000, 500, false, PF_Window_EFFECT), PF_Err_NONE);
    EXPECT_NEAR(Deg(p(REFRAME_PAN).u.ad.value), 11.25, 1e-4);
    EXPECT_EQ(host.event.evt_out_flags, 0);
    // Clearing the zone makes sure the next check sees only what the effect-window click writes.
    host.event.u.do_click.continue_refcon[0] = 0;
    // A click in the effect window starts no gesture.
    ASSERT_EQ(host.Click(900, 500, PF_Window_EFFECT), PF_Err_NONE);
    EXPECT_EQ(host.event.u.do_click.continue_refcon[0], 0);
    EXPECT_EQ(host.event.evt_out_flags, 0);
}

TEST_F(ReframeDrag, OriginalIgnoresDrags) {
    ASSERT_EQ(host.Click(900, 500), PF_Err_NONE);
    // Switching to Original mid-gesture makes the effect ignore the drag that follows.
    p(REFRAME_RESOLUTION).u.pd.value = kResolutionOriginal;
    ASSERT_EQ(host.Drag(1000, 500, true), PF_Err_NONE);
    EXPECT_EQ(p(REFRAME_PAN).u.ad.value, 0);
}

}  // namespace
