// The per-clip settings blob as bytes (layout, defaults, bounded path) and the two settings
// dialogs driven as a user drives them: clicks through the window's hit test, OK, Cancel and the
// close button, with the blob checked after every step.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "appkit/AppKit.h"
#include "importer/LocalPrefsSetting.h"
#include "importer/PrefsSettingController.h"

namespace {

// Reads a little-endian 32-bit signed value, so the checks do not depend on host byte order. The
// top byte is widened to uint32_t before the shift by 24, so a byte of 0x80 or more does not shift
// into int's sign bit. For example, bytes 01 00 00 00 give 1, and FF FF FF FF give -1.
int32_t i32At(const std::vector<uint8_t>& b, std::size_t off) {
    return static_cast<int32_t>(b[off] | b[off + 1] << 8 | b[off + 2] << 16 | static_cast<uint32_t>(b[off + 3]) << 24);
}
// Builds the 64-bit pattern from b[off + 7] down to b[off], so the last byte read ends up lowest.
// The pattern is then copied into a double rather than cast, which reinterprets the bits without
// converting the value.
double f64At(const std::vector<uint8_t>& b, std::size_t off) {
    uint64_t bits = 0;
    for (int i = 7; i >= 0; --i) bits = bits << 8 | b[off + i];
    double d;
    std::memcpy(&d, &bits, 8);
    return d;
}

// A blob as the host keeps it: bytes filled with a marker, the path written.
std::vector<uint8_t> hostBlob(uint8_t fill = 0xA5) {
    // Every byte starts as the marker, so any byte the code under test writes, and any byte it
    // leaves alone, shows up in a byte comparison.
    std::vector<uint8_t> blob(kLocalPrefsSettingSize, fill);
    // sizeof counts the terminating u'\0', so 20 UTF-16 units (40 bytes) are copied and the path
    // reads back as a terminated string.
    const char16_t path[] = u"/clips/CAM_0001.mp4";
    std::memcpy(blob.data(), path, sizeof(path));
    return blob;
}

// Views the vector's bytes as the struct without copying, so writes through the pointer land in
// the blob and the byte comparisons see them.
LocalPrefsSetting* asPrefs(std::vector<uint8_t>& b) { return reinterpret_cast<LocalPrefsSetting*>(b.data()); }

// Runs `dialog` with a responder that plays `user` on the window.
void runDialog(void (*dialog)(LocalPrefsSetting*), LocalPrefsSetting* prefs, std::function<void(NSWindow&)> user) {
    // The responder is set only around the dialog call and cleared afterwards, so a later modal
    // run never replays this test's user actions.
    NSApplication::sharedApplication().setModalResponder(std::move(user));
    dialog(prefs);
    NSApplication::sharedApplication().setModalResponder(nullptr);
}

// Throws instead of returning null, so a missing title fails the test at the lookup rather than at
// a null dereference.
NSButton& button(NSWindow& w, const char* title) {
    NSButton* b = findButtonWithTitle(*w.contentView(), title);
    if (!b) throw std::runtime_error(std::string("no button ") + title);
    return *b;
}

}  // namespace

TEST(LocalPrefsSetting, DefaultsAsBytesLeaveThePathAndTheTailAlone) {
    auto blob = hostBlob();
    const auto before = blob;
    // Only bytes 2048 to 2113 may change: two 32-byte groups (working fields at 2048, committed
    // copy at 2080) and two flag bytes at 2112 and 2113. The checks below show the path before
    // them and the tail after them keep the 0xA5 marker.
    initPrefsSetting(asPrefs(blob));
    // Working fields and their committed copy, read back from the bytes.
    for (std::size_t base : {std::size_t{2048}, std::size_t{2080}}) {
        SCOPED_TRACE(base);
        EXPECT_EQ(i32At(blob, base + 0), 0);   // shotStitchType
        EXPECT_EQ(i32At(blob, base + 4), 1);   // stitchOptimizeType
        EXPECT_EQ(blob[base + 8], 1);          // chromaticAberrationCorrect
        EXPECT_EQ(blob[base + 9], 1);          // stabilize
        EXPECT_EQ(blob[base + 10], 0);         // directionLock
        EXPECT_EQ(blob[base + 11], 1);         // directionLockEnabled
        EXPECT_EQ(i32At(blob, base + 12), 0);  // projectionChoicesType
        // The doubles are compared exactly because the defaults are the same literals as
        // projectionView(ProjectionWide), which is checked below.
        EXPECT_EQ(f64At(blob, base + 16), 48.4);
        EXPECT_EQ(f64At(blob, base + 24), 0.81);
    }
    EXPECT_EQ(blob[2112], 1);
    EXPECT_EQ(blob[2113], 1);
    EXPECT_TRUE(std::equal(blob.begin(), blob.begin() + 2048, before.begin()));
    EXPECT_TRUE(std::equal(blob.begin() + 2114, blob.end(), before.begin() + 2114));
}

TEST(LocalPrefsSetting, ShortOrMissingBlobsAreNotTrusted) {
    std::vector<uint8_t> blob(kLocalPrefsSettingSize);
    // The blob pointer comes back unchanged only when the size reaches kLocalPrefsSettingSize. A
    // size one byte short, zero or negative, or a null pointer, gives nullptr.
    EXPECT_EQ(prefsFromBlob(static_cast<void*>(blob.data()), kLocalPrefsSettingSize), asPrefs(blob));
    EXPECT_EQ(prefsFromBlob(static_cast<void*>(blob.data()), kLocalPrefsSettingSize - 1), nullptr);
    EXPECT_EQ(prefsFromBlob(static_cast<void*>(blob.data()), 0), nullptr);
    EXPECT_EQ(prefsFromBlob(static_cast<void*>(blob.data()), -5), nullptr);
    EXPECT_EQ(prefsFromBlob(static_cast<void*>(nullptr), kLocalPrefsSettingSize), nullptr);
}

TEST(LocalPrefsSetting, PathCopyIsBoundedTo1023UnitsAndTerminated) {
    // 3000 units is far longer than the field. The copy must stop at 1023 units plus the
    // terminator, which is 2048 bytes, so byte 2048 keeps its marker.
    std::u16string longPath(3000, u'x');
    auto blob = hostBlob();
    copyPathBounded(asPrefs(blob)->path, kPrefsPathUnits, longPath.c_str());
    const char16_t* p = asPrefs(blob)->path;
    EXPECT_EQ(std::char_traits<char16_t>::length(p), 1023u);
    EXPECT_EQ(blob[2048], 0xA5);  // nothing written past the field
    // After a long path, a short one is terminated right after "/a". Stale units left behind it
    // are never read as part of the string.
    copyPathBounded(asPrefs(blob)->path, kPrefsPathUnits, u"/a");
    EXPECT_EQ(std::u16string(asPrefs(blob)->path), u"/a");
    // A null source yields an empty, terminated path instead of leaving the old one.
    copyPathBounded(asPrefs(blob)->path, kPrefsPathUnits, nullptr);
    EXPECT_EQ(asPrefs(blob)->path[0], 0);
}

TEST(LocalPrefsSetting, ProjectionTable) {
    EXPECT_EQ(projectionView(ProjectionWide).fov, 48.4);
    EXPECT_EQ(projectionView(ProjectionWide).eyez, 0.81);
    EXPECT_EQ(projectionView(ProjectionUltraWide).fov, 52.0);
    EXPECT_EQ(projectionView(ProjectionUltraWide).eyez, 0.89);
    EXPECT_EQ(projectionView(ProjectionDewarping).fov, 80.0);
    EXPECT_EQ(projectionView(ProjectionDewarping).eyez, 0.2);
}

TEST(SettingsDialog, FreshClipShowsTheDefaultsAndTheWindowIsCentred) {
    // The main screen's centre is (100 + 960, 50 + 540) = (1060, 590). A 320 by 324 window centred
    // on it starts at (900, 428), which is what the origin checks below compute.
    NSScreen::setMainScreenFrame(NSMakeRect(100, 50, 1920, 1080));
    auto blob = hostBlob();
    initPrefsSetting(asPrefs(blob));
    bool seen = false;
    runDialog(showPrefsSettingCustomAlert, asPrefs(blob), [&](NSWindow& w) {
        seen = true;
        EXPECT_EQ(w.title(), "Source File Settings");
        EXPECT_EQ(w.level(), NSFloatingWindowLevel);
        EXPECT_EQ(w.styleMask(), unsigned{NSWindowStyleMaskTitled | NSWindowStyleMaskClosable});
        EXPECT_DOUBLE_EQ(w.contentRect().origin.x, 100 + 960 - 160);
        EXPECT_DOUBLE_EQ(w.contentRect().origin.y, 50 + 540 - 162);
        EXPECT_DOUBLE_EQ(w.contentRect().size.width, 320);
        EXPECT_DOUBLE_EQ(w.contentRect().size.height, 324);
        // The states follow the defaults written above. Stabilization is 1 and so on; direction
        // lock is 0 and so off, but at full alpha because its enabled byte is 1. Optical flow is
        // on because stitchOptimizeType is 1. Normal is on because shotStitchType is 0.
        EXPECT_EQ(button(w, "Stabilization").state(), NSControlStateValueOn);
        EXPECT_EQ(button(w, "Direction Lock").state(), NSControlStateValueOff);
        EXPECT_EQ(button(w, "Direction Lock").alphaValue(), 1.0);
        EXPECT_EQ(button(w, "Chromatic Aberration Correction").state(), NSControlStateValueOn);
        EXPECT_EQ(button(w, "Optical Flow Stitching").state(), NSControlStateValueOn);
        EXPECT_EQ(button(w, "Normal").state(), NSControlStateValueOn);
        EXPECT_EQ(button(w, "Lens Protector").state(), NSControlStateValueOff);
        // Tags from the bottom group up.
        EXPECT_EQ(button(w, "Direction Lock").tag(), 0);
        EXPECT_EQ(button(w, "Stabilization").tag(), 1);
        EXPECT_EQ(button(w, "Chromatic Aberration Correction").tag(), 2);
        EXPECT_EQ(button(w, "Optical Flow Stitching").tag(), 3);
        EXPECT_EQ(button(w, "Lens Protector").tag(), 4);
        EXPECT_EQ(button(w, "Normal").tag(), 5);
        // This dialog has no projection choices; the hemi dialog below has no stabilization.
        EXPECT_EQ(findButtonWithTitle(*w.contentView(), "Dewarping"), nullptr);
        clickControl(button(w, "OK"));
    });
    EXPECT_TRUE(seen);
    // No main screen from here on. The hemi window, 344 high, is centred on (0, 0), so its origin
    // is (-160, -172).
    NSScreen::setMainScreenFrame(std::nullopt);
    runDialog(showHemiPrefsSettingCustomAlert, asPrefs(blob), [&](NSWindow& w) {
        // Without a main screen the window is centred on a zero rectangle.
        EXPECT_DOUBLE_EQ(w.contentRect().origin.x, -160);
        EXPECT_DOUBLE_EQ(w.contentRect().origin.y, -172);
        EXPECT_DOUBLE_EQ(w.contentRect().size.height, 344);
        EXPECT_EQ(button(w, "Wide").state(), NSControlStateValueOn);
        EXPECT_EQ(button(w, "Dewarping").tag(), 0);
        EXPECT_EQ(button(w, "Ultra Wide").tag(), 1);
        EXPECT_EQ(button(w, "Wide").tag(), 2);
        EXPECT_EQ(button(w, "Chromatic Aberration Correction").tag(), 3);
        EXPECT_EQ(button(w, "Normal").tag(), 6);
        EXPECT_EQ(findButtonWithTitle(*w.contentView(), "Stabilization"), nullptr);
        clickControl(button(w, "Cancel"));
    });
    // A main screen is set again, so the dialogs opened after this test are not centred on a zero
    // rectangle.
    NSScreen::setMainScreenFrame(NSMakeRect(0, 0, 1920, 1080));
}

TEST(SettingsDialog, ClearingStabilizeDisablesDirectionLockAndClicksFallThrough) {
    auto blob = hostBlob();
    initPrefsSetting(asPrefs(blob));
    runDialog(showPrefsSettingCustomAlert, asPrefs(blob), [&](NSWindow& w) {
        auto* p = asPrefs(blob);
        // clickControl reports whether the click reached the button through the window's hit test.
        EXPECT_TRUE(clickControl(button(w, "Direction Lock")));
        EXPECT_EQ(p->directionLock, 1);
        EXPECT_TRUE(clickControl(button(w, "Stabilization")));  // cleared
        EXPECT_EQ(p->stabilize, 0);
        EXPECT_EQ(p->directionLock, 0);
        // Clearing stabilization clears both direction lock and its enabled flag in the blob at
        // once, not only the button on screen.
        EXPECT_EQ(p->directionLockEnabled, 0);
        NSButton& lock = button(w, "Direction Lock");
        EXPECT_EQ(lock.state(), NSControlStateValueOff);
        EXPECT_EQ(lock.alphaValue(), 0.5);
        // The button refuses hits while shown disabled, so the click goes nowhere and neither the
        // state nor the blob changes.
        EXPECT_FALSE(clickControl(lock));  // shown disabled: the click does not reach it
        EXPECT_EQ(lock.state(), NSControlStateValueOff);
        EXPECT_EQ(p->directionLock, 0);
        EXPECT_TRUE(clickControl(button(w, "Stabilization")));  // checked again
        EXPECT_EQ(p->stabilize, 1);
        EXPECT_EQ(p->directionLockEnabled, 1);
        // Enabling it again does not restore the earlier lock; the user must check it again, as
        // the next click does.
        EXPECT_EQ(lock.state(), NSControlStateValueOff);
        EXPECT_EQ(lock.alphaValue(), 1.0);
        EXPECT_TRUE(clickControl(lock));
        EXPECT_EQ(p->directionLock, 1);
        clickControl(button(w, "OK"));
    });
    // OK copies the working fields into committedSetting.
    EXPECT_EQ(asPrefs(blob)->committedSetting.directionLock, 1);
    EXPECT_EQ(asPrefs(blob)->committedSetting.stabilize, 1);
}

TEST(SettingsDialog, ButtonPositionsGiveTheValues) {
    auto blob = hostBlob();
    initPrefsSetting(asPrefs(blob));
    runDialog(showPrefsSettingCustomAlert, asPrefs(blob), [&](NSWindow& w) {
        auto* p = asPrefs(blob);
        clickControl(button(w, "Lens Protector"));
        // Normal and Lens Protector act as a pair: Normal gives shotStitchType 0 and Lens
        // Protector gives 1, and checking one clears the other.
        EXPECT_EQ(p->shotStitchType, 1);
        EXPECT_EQ(button(w, "Normal").state(), NSControlStateValueOff);
        clickControl(button(w, "Normal"));
        EXPECT_EQ(p->shotStitchType, 0);
        EXPECT_EQ(button(w, "Lens Protector").state(), NSControlStateValueOff);
        clickControl(button(w, "Optical Flow Stitching"));
        // Optical Flow Stitching toggles stitchOptimizeType between 1 (checked) and 0 (cleared).
        EXPECT_EQ(p->stitchOptimizeType, 0);
        EXPECT_EQ(button(w, "Chromatic Aberration Correction").state(),
                  NSControlStateValueOn);  // not part of the choice
        clickControl(button(w, "Optical Flow Stitching"));
        EXPECT_EQ(p->stitchOptimizeType, 1);
        clickControl(button(w, "Chromatic Aberration Correction"));
        EXPECT_EQ(p->chromaticAberrationCorrect, 0);
        // Lens Protector is chosen again just before OK. Both the working field and its committed
        // copy therefore end at 1.
        clickControl(button(w, "Lens Protector"));
        clickControl(button(w, "OK"));
    });
    auto* p = asPrefs(blob);
    EXPECT_EQ(p->shotStitchType, 1);
    EXPECT_EQ(p->committedSetting.shotStitchType, 1);
    EXPECT_EQ(p->committedSetting.stitchOptimizeType, 1);
    EXPECT_EQ(p->committedSetting.chromaticAberrationCorrect, 0);
}

TEST(SettingsDialog, ProjectionChoiceSetsTheViewAtOnceAndCancelRestoresIt) {
    auto blob = hostBlob();
    initPrefsSetting(asPrefs(blob));
    const auto before = blob;
    runDialog(showHemiPrefsSettingCustomAlert, asPrefs(blob), [&](NSWindow& w) {
        auto* p = asPrefs(blob);
        clickControl(button(w, "Dewarping"));
        // A projection click writes its type and its view from projectionView at once. Dewarping
        // gives type 2, fov 80 and eyez 0.2; Ultra Wide gives type 1 and fov 52.
        EXPECT_EQ(p->projectionChoicesType, 2);
        EXPECT_EQ(p->fov, 80.0);
        EXPECT_EQ(p->eyez, 0.2);
        EXPECT_EQ(button(w, "Wide").state(), NSControlStateValueOff);
        clickControl(button(w, "Ultra Wide"));
        EXPECT_EQ(p->projectionChoicesType, 1);
        EXPECT_EQ(p->fov, 52.0);
        EXPECT_EQ(button(w, "Dewarping").state(), NSControlStateValueOff);
        clickControl(button(w, "Lens Protector"));
        clickControl(button(w, "Cancel"));
    });
    EXPECT_EQ(blob, before);  // byte for byte: the host's cached frames for this blob match again

    runDialog(showHemiPrefsSettingCustomAlert, asPrefs(blob), [&](NSWindow& w) {
        clickControl(button(w, "Dewarping"));
        clickControl(button(w, "OK"));
    });
    EXPECT_EQ(asPrefs(blob)->committedSetting.projectionChoicesType, 2);
    EXPECT_EQ(asPrefs(blob)->committedSetting.fov, 80.0);
    EXPECT_EQ(asPrefs(blob)->committedSetting.eyez, 0.2);
}

TEST(SettingsDialog, CancelAndCloseLeaveTheBlobByteForByte) {
    // The three ways out without OK are the Cancel button, the close button, and returning without
    // acting, where the modal loop closes the window. Each must restore every byte the clicks
    // above changed.
    for (const char* how : {"cancel", "close", "nothing"}) {
        SCOPED_TRACE(how);
        auto blob = hostBlob();
        initPrefsSetting(asPrefs(blob));
        const auto before = blob;
        runDialog(showPrefsSettingCustomAlert, asPrefs(blob), [&](NSWindow& w) {
            clickControl(button(w, "Stabilization"));
            clickControl(button(w, "Lens Protector"));
            clickControl(button(w, "Optical Flow Stitching"));
            clickControl(button(w, "Chromatic Aberration Correction"));
            if (std::string(how) == "cancel") clickControl(button(w, "Cancel"));
            if (std::string(how) == "close") w.performClose(nullptr);
            // "nothing": the modal loop closes the window for the user.
        });
        EXPECT_EQ(blob, before);
    }
}

// With nothing changed, a second OK writes the same bytes as the first.
TEST(SettingsDialog, OkTwiceWithoutChangesKeepsTheBlob) {
    auto blob = hostBlob();
    initPrefsSetting(asPrefs(blob));
    runDialog(showPrefsSettingCustomAlert, asPrefs(blob), [&](NSWindow& w) { clickControl(button(w, "OK")); });
    const auto after = blob;
    runDialog(showPrefsSettingCustomAlert, asPrefs(blob), [&](NSWindow& w) { clickControl(button(w, "OK")); });
    EXPECT_EQ(blob, after);
}

TEST(SettingsDialog, ModeFourBlobShowsStabilizationDisabledAndCancelRestoresTheCommittedValues) {
    auto blob = hostBlob();
    initPrefsSetting(asPrefs(blob));
    auto* p = asPrefs(blob);
    // What the settings selector does for a clip in video mode 4.
    p->stabilize = p->directionLock = p->stabilizeEnabled = p->directionLockEnabled = 0;
    runDialog(showPrefsSettingCustomAlert, p, [&](NSWindow& w) {
        NSButton& stabilize = button(w, "Stabilization");
        EXPECT_EQ(stabilize.state(), NSControlStateValueOff);
        EXPECT_EQ(stabilize.alphaValue(), 0.5);
        // The button is refused by the hit test below even though its action name stays set.
        EXPECT_EQ(stabilize.action(), "stabilizeStabilizeButtonClicked:");  // keeps its own action
        EXPECT_EQ(button(w, "Direction Lock").alphaValue(), 0.5);
        EXPECT_FALSE(clickControl(stabilize));
        clickControl(button(w, "Cancel"));
    });
    // Cancel restores the working fields from committedSetting, not from the values they had when
    // the dialog opened. That is why stabilize and both enabled flags come back as 1.
    EXPECT_EQ(p->stabilize, 1);
    EXPECT_EQ(p->stabilizeEnabled, 1);
    EXPECT_EQ(p->directionLockEnabled, 1);
}

TEST(CustomButton, BezelIsARoundedRectInTheBackgroundColour) {
    CustomButton b(NSMakeRect(28, 24, 128, 32));
    NSGraphicsContext none;
    b.display(none);
    // With no background colour set, display fills nothing.
    EXPECT_TRUE(none.fills.empty());  // no background colour, nothing drawn
    b.setBackgroundColor(NSColor::colorWithRed(0.30078125, 0.99609375, 0.78515625, 1));
    // Setting a colour marks the button for redisplay. The next display draws a single rounded
    // rectangle, radius 4, the full 128-point width of the frame.
    EXPECT_TRUE(b.needsDisplay());
    NSGraphicsContext ctx;
    b.display(ctx);
    ASSERT_EQ(ctx.fills.size(), 1u);
    EXPECT_EQ(ctx.fills[0].xRadius, 4);
    EXPECT_EQ(ctx.fills[0].yRadius, 4);
    EXPECT_DOUBLE_EQ(ctx.fills[0].rect.size.width, 128);
    EXPECT_EQ(ctx.fills[0].color, NSColor::colorWithRed(0.30078125, 0.99609375, 0.78515625, 1));
}

TEST(CustomButton, SetEnabledMovesTheActionAndAlphaButNotTheEnabledFlag) {
    CustomButton b(NSMakeRect(0, 0, 200, 16));
    // Disabling clears the action and halves the alpha but leaves NSControl's enabled flag set.
    // The hit test at (10, 8), inside the 200 by 16 frame, then returns null, so clicks fall
    // through. Enabling puts back "stabilizeDirectionLockButtonClicked:".
    b.setEnabled(false);
    EXPECT_EQ(b.action(), "");
    EXPECT_EQ(b.alphaValue(), 0.5);
    EXPECT_TRUE(b.NSControl::isEnabled());
    EXPECT_EQ(b.hitTest({10, 8}), nullptr);
    b.setEnabled(true);
    EXPECT_EQ(b.action(), "stabilizeDirectionLockButtonClicked:");
    EXPECT_EQ(b.alphaValue(), 1.0);
    EXPECT_EQ(b.hitTest({10, 8}), &b);
}

TEST(ModalLoop, AWindowThatCannotBeClosedIsAbortedNotHung) {
    // The window is titled but not closable, and the responder only counts calls.
    // runModalForWindow must call the responder once, return NSModalResponseAbort and leave the
    // modal state, instead of waiting on a window nothing can close.
    auto window = std::make_shared<NSWindow>(NSMakeRect(0, 0, 100, 100), NSWindowStyleMaskTitled,
                                             NSBackingStoreType::Buffered, false);
    int calls = 0;
    NSApplication::sharedApplication().setModalResponder([&](NSWindow&) { ++calls; });
    EXPECT_EQ(NSApplication::sharedApplication().runModalForWindow(window.get()), NSModalResponseAbort);
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(NSApplication::sharedApplication().isRunningModal());
    NSApplication::sharedApplication().setModalResponder(nullptr);
}
