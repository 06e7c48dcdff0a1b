// The scripted user of the settings dialog (see DialogScript.h). Order of clicks: stitching,
// optimisation, colour correction, stabilize, then direction lock (stabilize resets it), then the
// projection, then the finishing button. A button that refuses the click (shown disabled) or is
// not in this dialog is reported, never fatal.
#include "DialogScript.h"

#include "appkit/AppKit.h"
#include "foundation/Foundation.h"

namespace {

// A control's title as the dialog shows it: the importer bundle's string table when the bundle
// is loaded (so a translated table still matches), else the English text.
std::string dialogText(const char* key, const char* english) {
    // The bundle is looked up on every call, so a bundle loaded after the script is installed
    // still supplies the titles of later dialogs.
    if (NSBundle* bundle = NSBundle::bundleWithIdentifier(NSString("com.orbilux.importer"))) {
        // The English text is the lookup's fallback value, so a key missing from the table yields
        // the English title.
        NSString text = bundle->localizedStringForKey(NSString(key), NSString(english), NSString());
        // A null result falls through to the English text.
        if (text) return text.str();
    }
    return english;
}

std::string textNormal() { return dialogText("Str_ShotStitch_Normal", "Normal"); }
std::string textProtector() { return dialogText("Str_ShotStitch_ProtectiveLens", "Lens Protector"); }
std::string textOpticalFlow() { return dialogText("Str_StitchOptimize_OpticalFlow", "Optical Flow Stitching"); }
std::string textColorCorrection() {
    return dialogText("Str_StitchOptimize_ChromaticAberrationCorrect", "Chromatic Aberration Correction");
}
std::string textStabilize() { return dialogText("Str_Stabilize_Stabilize", "Stabilization"); }
std::string textDirectionLock() { return dialogText("Str_Stabilize_DirectionLock", "Direction Lock"); }
std::string textWide() { return dialogText("Str_Projection_Choices_Wide", "Wide"); }
std::string textUltraWide() { return dialogText("Str_Projection_Choices_Ultra_Wide", "Ultra Wide"); }
std::string textDewarping() { return dialogText("Str_Projection_Choices_Dewarping", "Dewarping"); }
std::string textOK() { return dialogText("Str_PrefsSetting_OK", "OK"); }
std::string textCancel() { return dialogText("Str_PrefsSetting_Cancel", "Cancel"); }

// A window without a content view is reported the same way as a missing button; report must not be
// null, as it is written without a check.
void press(NSWindow& window, const std::string& title, const char* option, DialogReport* report) {
    NSButton* b = window.contentView() ? findButtonWithTitle(*window.contentView(), title) : nullptr;
    if (!b) {
        report->warnings.push_back(std::string(option) + ": this clip's settings dialog has no \"" + title + "\"");
        return;
    }
    // A false result from clickControl, as for a disabled button, becomes a warning naming the
    // option, and the script goes on with the next answer.
    if (!clickControl(*b)) {
        report->warnings.push_back(std::string(option) + ": \"" + title + "\" cannot be changed for this clip");
    }
}

// Clicks only when the check box's state differs from the answer: for example, a box already on
// with on true gets no click and no warning.
void setCheck(NSWindow& window, const std::string& title, bool on, const char* option, DialogReport* report) {
    NSButton* b = window.contentView() ? findButtonWithTitle(*window.contentView(), title) : nullptr;
    if (!b) {
        report->warnings.push_back(std::string(option) + ": this clip's settings dialog has no \"" + title + "\"");
        return;
    }
    // Only the on state counts as checked, so any other state with on true leads to a click.
    if ((b->state() == NSControlStateValueOn) == on) return;
    press(window, title, option, report);
}

}  // namespace

void installDialogScript(const DialogAnswers& answers, DialogReport* report) {
    // The answers are copied into the responder, so later changes to the caller's answers are not
    // seen, while report is kept as a pointer and written on each dialog.
    NSApplication::sharedApplication().setModalResponder([answers, report](NSWindow& window) {
        ++report->dialogsShown;
        report->title = window.title();
        // The dialog counts as a flat-view dialog when a Dewarping button is found, whether or not
        // a projection was asked for.
        report->flatViewDialog =
            window.contentView() && findButtonWithTitle(*window.contentView(), textDewarping()) != nullptr;
        if (answers.stitching) {
            // Any stitching value other than "protector" presses Normal.
            press(window, *answers.stitching == "protector" ? textProtector() : textNormal(), "--stitching", report);
        }
        if (answers.opticalFlow) setCheck(window, textOpticalFlow(), *answers.opticalFlow, "--optical-flow", report);
        if (answers.colorCorrection)
            setCheck(window, textColorCorrection(), *answers.colorCorrection, "--color-correction", report);
        if (answers.stabilize) setCheck(window, textStabilize(), *answers.stabilize, "--stabilize", report);
        if (answers.directionLock)
            setCheck(window, textDirectionLock(), *answers.directionLock, "--direction-lock", report);
        if (answers.projection) {
            // Any other projection value, such as "wide" or a misspelling, picks Wide.
            const std::string choice = *answers.projection == "dewarping"    ? textDewarping()
                                       : *answers.projection == "ultra-wide" ? textUltraWide()
                                                                             : textWide();
            press(window, choice, "--projection", report);
        }
        // A finish value other than "cancel" or "close", such as "ok" or an empty string, presses
        // OK.
        if (answers.finish == "cancel") {
            press(window, textCancel(), "--dialog", report);
        } else if (answers.finish == "close") {
            // Closing the window clicks no button, so this path adds no warning.
            window.performClose(nullptr);
        } else {
            press(window, textOK(), "--dialog", report);
        }
    });
}

// The responder is cleared by setting it to nullptr.
void removeDialogScript() { NSApplication::sharedApplication().setModalResponder(nullptr); }
