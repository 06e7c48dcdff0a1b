// A headless model of the few AppKit pieces a modal settings dialog needs: windows with a content
// view, a view tree, push/check/radio buttons with cells, labels, colours and fonts, window
// controllers and delegates, and the application's modal loop.
//
// Nothing is drawn on a screen. The model keeps what a user would see and touch (frames, titles,
// states, alpha, targets and actions) so that a program can play the user:
//  1. A dialog builds its window and views and runs NSApplication::runModalForWindow.
//  2. The modal loop hands the window to the scripted responder installed with setModalResponder
//     (the host program, or a test). The responder finds controls and clicks them; a click goes
//     through the window's hit test exactly as a mouse click would, so a control that refuses the
//     hit ignores the click.
//  3. A control action is a selector name sent to the control's target (NSResponder::performSelector);
//     the dialog's controller answers it and may stop the modal loop.
//  4. If the responder returns with the loop still running, the user closes the window with its
//     close button (performClose). If even that leaves the loop running, the loop is aborted, so a
//     modal session never hangs a headless program.
// Coordinates run upwards from the bottom-left corner, as in AppKit.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct NSPoint {
    double x = 0, y = 0;
};
struct NSSize {
    double width = 0, height = 0;
};
struct NSRect {
    NSPoint origin;
    NSSize size;
    bool contains(NSPoint p) const {
        return p.x >= origin.x && p.y >= origin.y && p.x < origin.x + size.width && p.y < origin.y + size.height;
    }
};
inline NSRect NSMakeRect(double x, double y, double w, double h) { return NSRect{{x, y}, {w, h}}; }

// An RGBA colour with components in [0, 1].
struct NSColor {
    double red = 0, green = 0, blue = 0, alpha = 1;
    static NSColor colorWithWhite(double white, double alpha) { return {white, white, white, alpha}; }
    static NSColor colorWithRed(double r, double g, double b, double alpha) { return {r, g, b, alpha}; }
    static NSColor whiteColor() { return {1, 1, 1, 1}; }
    static NSColor blackColor() { return {0, 0, 0, 1}; }
    bool operator==(const NSColor&) const = default;
};

struct NSFont {
    std::string fontName;
    double pointSize = 0;
    static NSFont systemFontOfSize(double size) { return {".SystemFont", size}; }
    bool operator==(const NSFont&) const = default;
};

// A text with the one style the dialogs give it.
struct NSAttributedString {
    std::string string;
    NSFont font;
    NSColor foregroundColor;
};

// A selector: the name of an action method, for example "okButtonClicked:". Empty means none.
using SEL = std::string;

// One filled shape recorded by a drawing pass (the headless stand-in of a graphics context).
struct NSFillOperation {
    NSRect rect;
    double xRadius = 0, yRadius = 0;
    NSColor color;
};
struct NSGraphicsContext {
    std::vector<NSFillOperation> fills;
};
// A rounded-rectangle path; fill() records the fill in the context being drawn.
struct NSBezierPath {
    NSRect rect;
    double xRadius = 0, yRadius = 0;
    static NSBezierPath bezierPathWithRoundedRect(NSRect rect, double xRadius, double yRadius) {
        return {rect, xRadius, yRadius};
    }
    void fill(NSGraphicsContext& context, const NSColor& color) const {
        context.fills.push_back({rect, xRadius, yRadius, color});
    }
};

class NSWindow;
class NSView;

// Anything that can be the target of an action.
class NSResponder {
public:
    virtual ~NSResponder() = default;
    // Answers whether performSelector would handle the selector.
    virtual bool respondsToSelector(const SEL&) const { return false; }
    // Runs the action method named by the selector with the control that sent it.
    virtual void performSelector(const SEL&, NSView* sender) {}
};

class NSView : public NSResponder, public std::enable_shared_from_this<NSView> {
public:
    explicit NSView(NSRect frame) : frame_(frame) {}
    ~NSView() override = default;

    NSRect frame() const { return frame_; }
    void setFrame(NSRect frame) { frame_ = frame; }
    NSRect bounds() const { return NSRect{{0, 0}, frame_.size}; }

    void addSubview(const std::shared_ptr<NSView>& view);
    const std::vector<std::shared_ptr<NSView>>& subviews() const { return subviews_; }
    NSView* superview() const { return superview_; }
    NSWindow* window() const;

    double alphaValue() const { return alphaValue_; }
    void setAlphaValue(double alpha) { alphaValue_ = alpha; }
    bool isHidden() const { return hidden_; }
    void setHidden(bool hidden) { hidden_ = hidden; }
    int tag() const { return tag_; }
    void setTag(int tag) { tag_ = tag; }

    // The deepest view under the point, given in the superview's coordinates; null when the point
    // is outside this view (or the view is hidden).
    virtual NSView* hitTest(NSPoint pointInSuperview);
    // A click that landed on this view (after the hit test).
    virtual void mouseDown() {}

    void setNeedsDisplay(bool needs) { needsDisplay_ = needs; }
    bool needsDisplay() const { return needsDisplay_; }
    // Draws this view and its subviews into the context (bezels and backgrounds only).
    void display(NSGraphicsContext& context);
    virtual void drawRect(NSGraphicsContext& context, NSRect dirtyRect) {}

    // This view's frame in window coordinates.
    NSRect frameInWindow() const;

protected:
    friend class NSWindow;
    NSRect frame_;
    std::vector<std::shared_ptr<NSView>> subviews_;
    NSView* superview_ = nullptr;
    NSWindow* window_ = nullptr;  // set on the content view only
    double alphaValue_ = 1.0;
    bool hidden_ = false;
    int tag_ = 0;
    bool needsDisplay_ = false;
};

class NSControl : public NSView {
public:
    using NSView::NSView;
    NSResponder* target() const { return target_; }
    void setTarget(NSResponder* target) { target_ = target; }
    const SEL& action() const { return action_; }
    void setAction(const SEL& action) { action_ = action; }
    virtual bool isEnabled() const { return enabled_; }
    virtual void setEnabled(bool enabled) { enabled_ = enabled; }
    const NSFont& font() const { return font_; }
    void setFont(const NSFont& font) { font_ = font; }
    const std::string& stringValue() const { return stringValue_; }
    void setStringValue(const std::string& value) { stringValue_ = value; }
    // Sends the action to the target; false when there is no action or no target answers it.
    bool sendAction(const SEL& action, NSResponder* target);

protected:
    NSResponder* target_ = nullptr;  // not owned, as in AppKit
    SEL action_;
    bool enabled_ = true;
    NSFont font_ = NSFont::systemFontOfSize(13);
    std::string stringValue_;
};

// A non-editing text field used as a label.
class NSTextField : public NSControl {
public:
    using NSControl::NSControl;
    bool isBezeled() const { return bezeled_; }
    void setBezeled(bool v) { bezeled_ = v; }
    bool drawsBackground() const { return drawsBackground_; }
    void setDrawsBackground(bool v) { drawsBackground_ = v; }
    bool isEditable() const { return editable_; }
    void setEditable(bool v) { editable_ = v; }
    bool isSelectable() const { return selectable_; }
    void setSelectable(bool v) { selectable_ = v; }
    const NSColor& textColor() const { return textColor_; }
    void setTextColor(const NSColor& c) { textColor_ = c; }

private:
    bool bezeled_ = true, drawsBackground_ = true, editable_ = true, selectable_ = true;
    NSColor textColor_ = NSColor::blackColor();
};

enum class NSButtonType : int {
    MomentaryLight = 0,
    PushOnPushOff = 1,
    Toggle = 2,
    Switch = 3,  // check box
    Radio = 4,
    MomentaryChange = 5,
    OnOff = 6,
    MomentaryPushIn = 7,
};
enum NSControlStateValue : int { NSControlStateValueOff = 0, NSControlStateValueOn = 1 };

class NSButtonCell {
public:
    virtual ~NSButtonCell() = default;
    const std::optional<NSColor>& backgroundColor() const { return backgroundColor_; }
    void setBackgroundColor(const std::optional<NSColor>& color) { backgroundColor_ = color; }
    // Draws the button's bezel in the given frame (nothing in the plain cell).
    virtual void drawBezelWithFrame(NSGraphicsContext& context, NSRect frame, NSView* controlView) {}

protected:
    std::optional<NSColor> backgroundColor_;
};

class NSButton : public NSControl {
public:
    explicit NSButton(NSRect frame);
    NSButtonType buttonType() const { return buttonType_; }
    void setButtonType(NSButtonType type) { buttonType_ = type; }
    int state() const { return state_; }
    void setState(int state) { state_ = state; }
    const std::string& title() const { return title_; }
    void setTitle(const std::string& title) { title_ = title; }
    const std::optional<NSAttributedString>& attributedTitle() const { return attributedTitle_; }
    void setAttributedTitle(const NSAttributedString& title) {
        attributedTitle_ = title;
        title_ = title.string;
    }
    bool isBordered() const { return bordered_; }
    void setBordered(bool v) { bordered_ = v; }
    NSButtonCell* cell() const { return cell_.get(); }

    // A user click: check boxes toggle, radio buttons turn on, then the action goes to the target.
    // Disabled buttons ignore it.
    void mouseDown() override;
    void drawRect(NSGraphicsContext& context, NSRect dirtyRect) override;

protected:
    // The cell class of this button; subclasses give their own.
    virtual std::unique_ptr<NSButtonCell> makeCell() { return std::make_unique<NSButtonCell>(); }
    void ensureCell();

private:
    NSButtonType buttonType_ = NSButtonType::MomentaryPushIn;
    int state_ = NSControlStateValueOff;
    std::string title_;
    std::optional<NSAttributedString> attributedTitle_;
    bool bordered_ = true;
    std::unique_ptr<NSButtonCell> cell_;
};

struct NSNotification {
    std::string name;
    NSWindow* object = nullptr;
};

class NSWindowDelegate {
public:
    virtual ~NSWindowDelegate() = default;
    virtual bool windowShouldClose(NSWindow*) { return true; }
    virtual void windowWillClose(const NSNotification&) {}
    virtual void windowDidBecomeMain(const NSNotification&) {}
    virtual void windowDidMiniaturize(const NSNotification&) {}
    virtual void windowDidDeminiaturize(const NSNotification&) {}
    virtual void windowDidMove(const NSNotification&) {}
    virtual void windowDidResize(const NSNotification&) {}
};

enum NSWindowStyleMask : unsigned {
    NSWindowStyleMaskBorderless = 0,
    NSWindowStyleMaskTitled = 1u << 0,
    NSWindowStyleMaskClosable = 1u << 1,
    NSWindowStyleMaskMiniaturizable = 1u << 2,
    NSWindowStyleMaskResizable = 1u << 3,
};
enum class NSBackingStoreType : int { Retained = 0, Nonretained = 1, Buffered = 2 };
constexpr int NSFloatingWindowLevel = 3;

class NSWindow : public NSResponder, public std::enable_shared_from_this<NSWindow> {
public:
    NSWindow(NSRect contentRect, unsigned styleMask, NSBackingStoreType backing, bool defer);
    ~NSWindow() override;

    NSRect contentRect() const { return contentRect_; }
    unsigned styleMask() const { return styleMask_; }
    NSBackingStoreType backingType() const { return backing_; }
    const std::string& title() const { return title_; }
    void setTitle(const std::string& title) { title_ = title; }
    const NSColor& backgroundColor() const { return backgroundColor_; }
    void setBackgroundColor(const NSColor& color) { backgroundColor_ = color; }
    int level() const { return level_; }
    void setLevel(int level) { level_ = level; }
    const std::shared_ptr<NSView>& contentView() const { return contentView_; }
    void setContentView(const std::shared_ptr<NSView>& view);
    NSWindowDelegate* delegate() const { return delegate_; }
    void setDelegate(NSWindowDelegate* delegate) { delegate_ = delegate; }  // not owned

    bool isVisible() const { return visible_; }
    bool isKeyWindow() const { return key_; }
    bool isMiniaturized() const { return miniaturized_; }
    void makeKeyAndOrderFront(NSResponder* sender);
    void orderOut(NSResponder* sender);
    // The close button: asks the delegate, then closes.
    void performClose(NSResponder* sender);
    void close();
    void miniaturize(NSResponder* sender);
    void deminiaturize(NSResponder* sender);
    void setFrameOrigin(NSPoint origin);
    void setContentSize(NSSize size);

    // A mouse click at a point in window coordinates, delivered to the view the hit test finds.
    // Returns the view that received it, or null.
    NSView* sendClick(NSPoint pointInWindow);

private:
    NSNotification note(const char* name) { return {name, this}; }
    NSRect contentRect_;
    unsigned styleMask_;
    NSBackingStoreType backing_;
    std::string title_;
    NSColor backgroundColor_ = NSColor::colorWithWhite(0.93, 1);
    int level_ = 0;
    std::shared_ptr<NSView> contentView_;
    NSWindowDelegate* delegate_ = nullptr;
    bool visible_ = false, key_ = false, miniaturized_ = false, closed_ = false;
};

class NSWindowController : public NSResponder {
public:
    explicit NSWindowController(std::shared_ptr<NSWindow> window) : window_(std::move(window)) {}
    const std::shared_ptr<NSWindow>& window() const { return window_; }

protected:
    std::shared_ptr<NSWindow> window_;
};

class NSScreen {
public:
    NSRect frame() const { return frame_; }
    // The screen with the menu bar; null on a machine without one (the default when headless is
    // set with setMainScreenFrame(std::nullopt)).
    static std::shared_ptr<NSScreen> mainScreen();
    static void setMainScreenFrame(std::optional<NSRect> frame);

private:
    NSRect frame_;
};

enum NSModalResponse : long {
    NSModalResponseStop = -1000,
    NSModalResponseAbort = -1001,
    NSModalResponseContinue = -1002,
};

class NSApplication {
public:
    // Plays the user of a modal window: clicks its controls, presses its buttons.
    using ModalResponder = std::function<void(NSWindow&)>;

    static NSApplication& sharedApplication();

    // Runs a modal session for the window (see the file comment) and returns how it ended.
    NSModalResponse runModalForWindow(NSWindow* window);
    void stopModal();
    void stopModalWithCode(NSModalResponse code);
    void abortModal();
    NSWindow* modalWindow() const;
    bool isRunningModal() const;

    void setModalResponder(ModalResponder responder);
    // How many modal sessions have run (a script can check that a dialog was shown).
    int modalSessionCount() const;

private:
    NSApplication() = default;
    mutable std::mutex mutex_;
    ModalResponder responder_;
    std::vector<NSWindow*> modalStack_;
    std::optional<NSModalResponse> stopCode_;
    int sessions_ = 0;
};

// Finders for scripts: the first control below the view (depth first, in subview order).
NSButton* findButtonWithTitle(NSView& root, const std::string& title);
std::vector<NSButton*> allButtons(NSView& root);

// Clicks a control the way a user does: at the centre of its frame, through the window's hit test.
// Returns true when the click reached this control.
bool clickControl(NSControl& control);
