// The scripted user of the settings dialog (see DialogScript.h). Order of clicks: stitching,
// optimisation, colour correction, stabilize, then direction lock (stabilize resets it), then the
// projection, then the finishing button. A button that refuses the click (shown disabled) or is
// not in this dialog is reported, never fatal.
#include "DialogScript.h"

#include "appkit/AppKit.hpp"

namespace {

// The dialogs' English texts (the bundle's string table ships these).
constexpr const char* kNormal = "Normal";
constexpr const char* kProtector = "Lens Protector";
constexpr const char* kOpticalFlow = "Optical Flow Stitching";
constexpr const char* kColorCorrection = "Chromatic Aberration Correction";
constexpr const char* kStabilize = "Stabilization";
constexpr const char* kDirectionLock = "Direction Lock";
constexpr const char* kWide = "Wide";
constexpr const char* kUltraWide = "Ultra Wide";
constexpr const char* kDewarping = "Dewarping";
constexpr const char* kOK = "OK";
constexpr const char* kCancel = "Cancel";

void press(NSWindow& window, const char* title, const char* option, DialogReport* report) {
  NSButton* b = window.contentView() ? findButtonWithTitle(*window.contentView(), title) : nullptr;
  if (!b) {
    report->warnings.push_back(std::string(option) + ": this clip's settings dialog has no \"" + title + "\"");
    return;
  }
  if (!clickControl(*b)) {
    report->warnings.push_back(std::string(option) + ": \"" + title + "\" cannot be changed for this clip");
  }
}

void setCheck(NSWindow& window, const char* title, bool on, const char* option, DialogReport* report) {
  NSButton* b = window.contentView() ? findButtonWithTitle(*window.contentView(), title) : nullptr;
  if (!b) {
    report->warnings.push_back(std::string(option) + ": this clip's settings dialog has no \"" + title + "\"");
    return;
  }
  if ((b->state() == NSControlStateValueOn) == on) return;
  press(window, title, option, report);
}

}  // namespace

void installDialogScript(const DialogAnswers& answers, DialogReport* report) {
  NSApplication::sharedApplication().setModalResponder([answers, report](NSWindow& window) {
    ++report->dialogsShown;
    report->flatViewDialog = window.contentView() && findButtonWithTitle(*window.contentView(), kDewarping) != nullptr;
    if (answers.stitching) {
      press(window, *answers.stitching == "protector" ? kProtector : kNormal, "--stitching", report);
    }
    if (answers.opticalFlow) setCheck(window, kOpticalFlow, *answers.opticalFlow, "--optical-flow", report);
    if (answers.colorCorrection)
      setCheck(window, kColorCorrection, *answers.colorCorrection, "--color-correction", report);
    if (answers.stabilize) setCheck(window, kStabilize, *answers.stabilize, "--stabilize", report);
    if (answers.directionLock) setCheck(window, kDirectionLock, *answers.directionLock, "--direction-lock", report);
    if (answers.projection) {
      const char* title = *answers.projection == "dewarping"    ? kDewarping
                          : *answers.projection == "ultra-wide" ? kUltraWide
                                                                : kWide;
      press(window, title, "--projection", report);
    }
    if (answers.finish == "cancel") {
      press(window, kCancel, "--dialog", report);
    } else if (answers.finish == "close") {
      window.performClose(nullptr);
    } else {
      press(window, kOK, "--dialog", report);
    }
  });
}

void removeDialogScript() { NSApplication::sharedApplication().setModalResponder(nullptr); }
