// The settings dialogs' controller and their custom button.
//
// PrefsSettingController is the window's delegate and the target of every control. Each action
// writes the blob's working fields at once; OK copies them into the committed copy, Cancel (and
// closing the window with its close button) copies the committed copy back; both end the modal
// loop. The controller never owns the blob.
//
// CustomButton draws its bezel through CustomButtonCell (a radius-4 rounded rectangle in the
// background colour). Its setEnabled does not use the platform's enabled flag: it attaches or
// removes the direction-lock action and shows the button at full or half alpha, and a button at
// half alpha lets clicks fall through its hit test.
#pragma once

#include <memory>

#include "LocalPrefsSetting.h"
#include "appkit/AppKit.h"

class CustomButtonCell : public NSButtonCell {
public:
    void drawBezelWithFrame(NSGraphicsContext& context, NSRect frame, NSView* controlView) override;
};

class CustomButton : public NSButton {
public:
    explicit CustomButton(NSRect frame) : NSButton(frame) {}
    void setBackgroundColor(const NSColor& color);
    void setEnabled(bool enabled) override;
    NSView* hitTest(NSPoint pointInSuperview) override;

protected:
    std::unique_ptr<NSButtonCell> makeCell() override { return std::make_unique<CustomButtonCell>(); }
};

class PrefsSettingController : public NSWindowController, public NSWindowDelegate {
public:
    explicit PrefsSettingController(std::shared_ptr<NSWindow> window);
    ~PrefsSettingController() override;

    LocalPrefsSetting* localPrefsSetting() const { return localPrefsSetting_; }
    void setLocalPrefsSetting(LocalPrefsSetting* prefs) { localPrefsSetting_ = prefs; }

    // Actions.
    void stabilizeStabilizeButtonClicked(NSView* sender);
    void stabilizeDirectionLockButtonClicked(NSView* sender);
    void stitchOptimizeChromaticAberrationCorrectButtonClicked(NSView* sender);
    void stitchOptimizeButtonClicked(NSView* sender);
    void shotStitchButtonClicked(NSView* sender);
    void ProjectionChoicesButtonClicked(NSView* sender);
    void okButtonClicked(NSView* sender);
    void cancelButtonClicked(NSView* sender);

    // Window delegate.
    void windowWillClose(const NSNotification&) override;
    void windowDidBecomeMain(const NSNotification&) override;
    void windowDidMiniaturize(const NSNotification&) override;
    void windowDidDeminiaturize(const NSNotification&) override;
    void windowDidMove(const NSNotification&) override;
    void windowDidResize(const NSNotification&) override;

    // Target-action dispatch by selector name.
    bool respondsToSelector(const SEL& sel) const override;
    void performSelector(const SEL& sel, NSView* sender) override;

private:
    void endDialog();
    LocalPrefsSetting* localPrefsSetting_ = nullptr;
    bool ended_ = false;
};
