// The headless AppKit model: view tree and hit testing, button clicks, window life, and the modal
// loop that hands a modal window to the scripted responder (see AppKit.h for the steps).
#include "appkit/AppKit.h"

#include <cstdio>
#include <utility>

// ---- NSView -----------------------------------------------------------------------------------

void NSView::addSubview(const std::shared_ptr<NSView>& view) {
    // Null views and the view itself are ignored. A view is taken out of its old superview's list
    // first, so it never has two parents. Adding a view that is already a subview of this one
    // moves it to the end of the list, which puts it on top for hit testing.
    if (!view || view.get() == this) return;
    if (view->superview_) {
        auto& siblings = view->superview_->subviews_;
        std::erase(siblings, view);
    }
    view->superview_ = this;
    subviews_.push_back(view);
}

NSWindow* NSView::window() const {
    const NSView* v = this;
    while (v->superview_) v = v->superview_;
    return v->window_;
}

NSView* NSView::hitTest(NSPoint p) {
    if (hidden_ || !frame_.contains(p)) return nullptr;
    // Subview frames are relative to this view, so the point is moved into its coordinates.
    // Example: frame origin (20,10) and point (25,15) give local (5,5).
    NSPoint local{p.x - frame_.origin.x, p.y - frame_.origin.y};
    // Later subviews lie on top of earlier ones.
    for (auto it = subviews_.rbegin(); it != subviews_.rend(); ++it) {
        if (NSView* hit = (*it)->hitTest(local)) return hit;
    }
    // A point inside this view that no visible subview claims lands on this view.
    return this;
}

void NSView::display(NSGraphicsContext& context) {
    // A hidden view skips its whole subtree and keeps its needsDisplay flag. Parents draw before
    // children, so a child's fills come later in context.fills.
    if (hidden_) return;
    drawRect(context, bounds());
    needsDisplay_ = false;
    for (auto& v : subviews_) v->display(context);
}

NSRect NSView::frameInWindow() const {
    NSRect r = frame_;
    // Adds each ancestor's origin. Example: a button at (10,5) inside a box at (20,30) gives
    // (30,35). The content view has no superview, so its own frame is already in window
    // coordinates.
    for (const NSView* v = superview_; v; v = v->superview_) {
        r.origin.x += v->frame_.origin.x;
        r.origin.y += v->frame_.origin.y;
    }
    return r;
}

// ---- Controls -------------------------------------------------------------------------------

bool NSControl::sendAction(const SEL& action, NSResponder* target) {
    if (action.empty() || !target || !target->respondsToSelector(action)) return false;
    target->performSelector(action, this);
    return true;
}

NSButton::NSButton(NSRect frame) : NSControl(frame) {}

void NSButton::ensureCell() {
    // The cell is made lazily on first draw, because a virtual makeCell called from the
    // constructor would not reach a subclass's override.
    if (!cell_) cell_ = makeCell();
}

void NSButton::mouseDown() {
    if (!isEnabled()) return;
    switch (buttonType_) {
    case NSButtonType::Switch:
    case NSButtonType::PushOnPushOff:
    case NSButtonType::Toggle:
    case NSButtonType::OnOff:
        // Any state other than on becomes on. For example, after setState(2) a toggle click gives
        // on.
        state_ = state_ == NSControlStateValueOn ? NSControlStateValueOff : NSControlStateValueOn;
        break;
    case NSButtonType::Radio:
        state_ = NSControlStateValueOn;
        break;
    default:  // momentary buttons keep their state
        break;
    }
    // The action is sent after the state change, so the target reads the new state. It goes out on
    // every enabled click, including one on a radio button that is already on.
    sendAction(action_, target_);
}

void NSButton::drawRect(NSGraphicsContext& context, NSRect) {
    ensureCell();
    cell_->drawBezelWithFrame(context, bounds(), this);
}

// ---- NSWindow ---------------------------------------------------------------------------------

NSWindow::NSWindow(NSRect contentRect, unsigned styleMask, NSBackingStoreType backing, bool)
    : contentRect_(contentRect), styleMask_(styleMask), backing_(backing) {
    // The default content view starts at (0,0) with the content size, so window points and
    // content-view points coincide.
    setContentView(std::make_shared<NSView>(NSRect{{0, 0}, contentRect.size}));
}

NSWindow::~NSWindow() {
    // A content view that outlives the window, through another shared owner, stops reporting the
    // destroyed window.
    if (contentView_) contentView_->window_ = nullptr;
}

void NSWindow::setContentView(const std::shared_ptr<NSView>& view) {
    if (contentView_) contentView_->window_ = nullptr;
    contentView_ = view;
    if (contentView_) {
        // superview_ is cleared so that window() stops its walk at this view.
        contentView_->superview_ = nullptr;
        contentView_->window_ = this;
    }
}

void NSWindow::makeKeyAndOrderFront(NSResponder*) {
    visible_ = true;
    // Reopening clears closed_, so a later close notifies the delegate again.
    closed_ = false;
    // Only a change from not key to key notifies the delegate. A second call on a key window sends
    // nothing.
    bool becameMain = !key_;
    key_ = true;
    if (becameMain && delegate_) delegate_->windowDidBecomeMain(note("NSWindowDidBecomeMainNotification"));
}

void NSWindow::orderOut(NSResponder*) {
    visible_ = false;
    key_ = false;
}

void NSWindow::performClose(NSResponder*) {
    // A window without the closable style ignores the close button. The delegate may also veto the
    // close.
    if (!(styleMask_ & NSWindowStyleMaskClosable)) return;
    if (delegate_ && !delegate_->windowShouldClose(this)) return;
    close();
}

void NSWindow::close() {
    // windowWillClose is sent once per opening. The delegate hears it while the window is still
    // visible and key.
    if (closed_) return;
    closed_ = true;
    if (delegate_) delegate_->windowWillClose(note("NSWindowWillCloseNotification"));
    visible_ = false;
    key_ = false;
}

void NSWindow::miniaturize(NSResponder*) {
    // The miniaturize and deminiaturize notices fire only on a real change. Move and resize below
    // notify on every call, even when the value is unchanged.
    if (miniaturized_) return;
    miniaturized_ = true;
    if (delegate_) delegate_->windowDidMiniaturize(note("NSWindowDidMiniaturizeNotification"));
}

void NSWindow::deminiaturize(NSResponder*) {
    if (!miniaturized_) return;
    miniaturized_ = false;
    if (delegate_) delegate_->windowDidDeminiaturize(note("NSWindowDidDeminiaturizeNotification"));
}

void NSWindow::setFrameOrigin(NSPoint origin) {
    contentRect_.origin = origin;
    if (delegate_) delegate_->windowDidMove(note("NSWindowDidMoveNotification"));
}

void NSWindow::setContentSize(NSSize size) {
    contentRect_.size = size;
    if (delegate_) delegate_->windowDidResize(note("NSWindowDidResizeNotification"));
}

NSView* NSWindow::sendClick(NSPoint p) {
    // A window that is not visible drops clicks.
    if (!contentView_ || !visible_) return nullptr;
    NSView* hit = contentView_->hitTest(p);
    if (hit) hit->mouseDown();
    return hit;
}

// ---- NSScreen ---------------------------------------------------------------------------------

namespace {
std::mutex gScreenMutex;
// The screen is 1920x1080 until setMainScreenFrame changes it. std::nullopt makes mainScreen
// return null.
std::optional<NSRect> gMainScreenFrame = NSMakeRect(0, 0, 1920, 1080);
}  // namespace

std::shared_ptr<NSScreen> NSScreen::mainScreen() {
    std::lock_guard<std::mutex> lock(gScreenMutex);
    if (!gMainScreenFrame) return nullptr;
    // Each call builds a new screen that copies the frame current at that moment.
    auto screen = std::shared_ptr<NSScreen>(new NSScreen());
    screen->frame_ = *gMainScreenFrame;
    return screen;
}

void NSScreen::setMainScreenFrame(std::optional<NSRect> frame) {
    std::lock_guard<std::mutex> lock(gScreenMutex);
    gMainScreenFrame = frame;
}

// ---- NSApplication ----------------------------------------------------------------------------

NSApplication& NSApplication::sharedApplication() {
    // A function-local static gives one instance, built once on first use even across threads.
    static NSApplication app;
    return app;
}

NSModalResponse NSApplication::runModalForWindow(NSWindow* window) {
    if (!window) return NSModalResponseAbort;
    ModalResponder responder;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        modalStack_.push_back(window);
        stopCode_.reset();
        ++sessions_;
        // The responder is copied so it can run outside the lock. It calls stopModal and
        // isRunningModal, which take this same mutex.
        responder = responder_;
    }
    window->makeKeyAndOrderFront(nullptr);
    if (responder) responder(*window);
    // The responder is done with the window; if it left it open, the user closes it.
    if (isRunningModal() && modalWindow() == window) window->performClose(nullptr);
    NSModalResponse result;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Example: a responder clicks nothing on a non-closable window. This message is printed
        // and the session returns NSModalResponseAbort (-1001).
        if (!stopCode_) {
            std::fprintf(stderr, "modal window \"%s\" was left open; the session is aborted\n",
                         window->title().c_str());
            stopCode_ = NSModalResponseAbort;
        }
        result = *stopCode_;
        // The stop code is cleared and this window's entry popped, so an enclosing session keeps
        // running.
        stopCode_.reset();
        if (!modalStack_.empty()) modalStack_.pop_back();
    }
    return result;
}

void NSApplication::stopModal() { stopModalWithCode(NSModalResponseStop); }

void NSApplication::stopModalWithCode(NSModalResponse code) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The first stop of a session wins, and later ones are ignored. With no session on the stack,
    // the call does nothing.
    if (!modalStack_.empty() && !stopCode_) stopCode_ = code;
}

void NSApplication::abortModal() { stopModalWithCode(NSModalResponseAbort); }

NSWindow* NSApplication::modalWindow() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return modalStack_.empty() ? nullptr : modalStack_.back();
}

bool NSApplication::isRunningModal() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // After a stop request this turns false, even though the window is still on the stack until
    // runModalForWindow pops it.
    return !modalStack_.empty() && !stopCode_;
}

void NSApplication::setModalResponder(ModalResponder responder) {
    std::lock_guard<std::mutex> lock(mutex_);
    responder_ = std::move(responder);
}

int NSApplication::modalSessionCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sessions_;
}

// ---- Script helpers -------------------------------------------------------------------------

NSButton* findButtonWithTitle(NSView& root, const std::string& title) {
    // The root is checked before its subviews, so the first match in pre-order wins. Hidden views
    // are searched too.
    if (auto* b = dynamic_cast<NSButton*>(&root); b && b->title() == title) return b;
    for (auto& v : root.subviews()) {
        if (NSButton* found = findButtonWithTitle(*v, title)) return found;
    }
    return nullptr;
}

std::vector<NSButton*> allButtons(NSView& root) {
    std::vector<NSButton*> out;
    if (auto* b = dynamic_cast<NSButton*>(&root)) out.push_back(b);
    for (auto& v : root.subviews()) {
        auto sub = allButtons(*v);
        out.insert(out.end(), sub.begin(), sub.end());
    }
    return out;
}

bool clickControl(NSControl& control) {
    NSWindow* window = control.window();
    if (!window) return false;
    NSRect r = control.frameInWindow();
    // Example: a frame in the window of (10,20,80,30) gives the centre (50,35). The result is
    // false if another view lies on top, a view is hidden, or the window is not visible.
    NSPoint centre{r.origin.x + r.size.width / 2, r.origin.y + r.size.height / 2};
    return window->sendClick(centre) == &control;
}
